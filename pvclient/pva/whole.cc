// A structure held whole: its fields by path, and pvget's lines (whole.h).
#include "pva/whole.h"

#include <sstream>

#include <pv/typeCast.h>

#include "pva/path.h"

namespace zuvodav {

namespace {

// A union's chosen member, through unions of unions; null for none.
const pvd::PVField* throughUnions(const pvd::PVField* field) {
    // An empty union gives null from get() and ends the loop; the bound of 100 ends it for unions
    // nested without end.
    for (int depth = 0; field && field->getField()->getType() == pvd::union_ && depth < 100; ++depth)
        field = static_cast<const pvd::PVUnion*>(field)->get().get();
    // A field that is still a union here ran into that bound and counts as no member, so callers
    // get null or a field that is no union.
    return field && field->getField()->getType() == pvd::union_ ? nullptr : field;
}

// Counts one level: a structure gives the number of its direct fields, not of those below them. A
// union counts as its chosen member, so one holding an array of 5 gives 5, and one with nothing
// chosen gives 0.
unsigned long elementsOf(const pvd::PVField* field) {
    field = throughUnions(field);
    if (!field)
        return 0;
    switch (field->getField()->getType()) {
    case pvd::scalar:
        return 1;
    case pvd::scalarArray:
    case pvd::structureArray:
    case pvd::unionArray:
        return static_cast<const pvd::PVArray*>(field)->getLength();
    case pvd::structure:
        return static_cast<const pvd::PVStructure*>(field)->getPVFields().size();
    default:
        return 0;
    }
}

// Told by its fields and not by its type ID, the same test as shapeOf makes.
bool isEnum(const pvd::PVStructure& s) {
    return s.getSubField<pvd::PVScalar>("index") && s.getSubField<pvd::PVStringArray>("choices");
}

} // namespace

// `a` must be `r` itself or lie inside it: `at` is a plain pointer, and holding `root` is what
// keeps its target alive. A null `c` means that everything counts as changed; the bits of an
// earlier update then stay in `changed`, and print() passes over them.
void Whole::hold(const pvd::PVStructure::const_shared_pointer& r, const pvd::PVStructure& a,
                 const pvd::BitSet* c) {
    root = r;
    at = &a;
    allChanged = c == nullptr;
    if (c)
        changed = *c;
    // Compared by the address of the type description, so updates of an unchanged type skip
    // building the paths anew. Holding `listed` also keeps that address from being reused by
    // another type.
    if (listed != a.getStructure()) {
        entries.clear();
        list(a, std::string(), 1);
        listed = a.getStructure();
    }
}

// All four go together: `at` would dangle without `root`, and a `listed` left behind would make
// the next hold() of the same type keep the emptied list.
void Whole::clear() {
    root.reset();
    at = nullptr;
    listed.reset();
    entries.clear();
}

std::string Whole::id() const { return at ? at->getStructure()->getID() : std::string(); }

// Parents come before their children: an enumeration gives "value" at depth 1, then "value/index"
// and "value/choices" at depth 2. Unions and structure arrays get one entry and are not entered,
// since what they hold has no offsets in this structure.
void Whole::list(const pvd::PVStructure& s, const std::string& prefix, unsigned depth) {
    for (const pvd::PVFieldPtr& f : s.getPVFields()) {
        std::string path = prefix + f->getFieldName();
        entries.push_back(Entry{path, f->getFieldOffset(), depth});
        if (f->getField()->getType() == pvd::structure)
            list(static_cast<const pvd::PVStructure&>(*f), path + "/", depth + 1);
    }
}

// An index past the list throws std::out_of_range, also after clear(), before `root` is touched.
// Offsets count from the top structure, hence the lookup in `root` and not in `at`. For a union
// the type is the union's own, while the count is that of its chosen member.
zuvodAV::FieldInfo Whole::field(std::size_t index) const {
    const Entry& e = entries.at(index);
    const pvd::PVField* f = root->getSubFieldT(e.offset).get();
    return zuvodAV::FieldInfo{e.path, f->getField()->getID(), elementsOf(f), e.depth};
}

const pvd::PVField* Whole::find(const pvd::PVStructure& of, const std::string& path) {
    std::string dotted = dottedPath(path);
    const pvd::PVStructure* s = &of;
    std::size_t from = 0;
    // part by part, through unions' chosen members
    while (s && !dotted.empty()) {
        std::size_t dot = dotted.find('.', from);
        // For "a.bc", the first round takes "a" and moves `from` to 2; the second finds no further
        // dot and takes the rest, "bc".
        const pvd::PVField* f =
            s->getSubField(dotted.substr(from, dot == std::string::npos ? dot : dot - from)).get();
        // The last part is returned as found, null or a union included; elements() and element()
        // open the union themselves.
        if (dot == std::string::npos)
            return f;
        f = throughUnions(f);
        // A part in the middle that is no structure, or a union with nothing chosen, ends the
        // search with null.
        s = f && f->getField()->getType() == pvd::structure ? static_cast<const pvd::PVStructure*>(f)
                                                            : nullptr;
        from = dot + 1;
    }
    return nullptr;
}

// `count` is written only when the field is found.
WholeStructure::Found Whole::elements(const std::string& path, unsigned long* count) const {
    const pvd::PVField* f = at ? find(*at, path) : nullptr;
    if (!f)
        return noField;
    *count = elementsOf(f);
    return found;
}

// A null `number` asks for text, so `text` must then point to a string; otherwise `text` is left
// alone.
WholeStructure::Found Whole::element(const std::string& path, unsigned long index, double* number,
                                     std::string* text) const {
    const pvd::PVField* f = at ? find(*at, path) : nullptr;
    if (!f)
        return noField;
    f = throughUnions(f);
    // A union with nothing chosen and an empty array have no element, so even index 0 is out of
    // bounds.
    if (!f || index >= elementsOf(f))
        return outOfBounds;
    try {
        switch (f->getField()->getType()) {
        case pvd::scalar: {
            const auto& s = static_cast<const pvd::PVScalar&>(*f);
            if (!number)
                *text = s.getAs<std::string>();
            else if (s.getScalar()->getScalarType() == pvd::pvString)
                return notNumeric;
            else if (s.getScalar()->getScalarType() == pvd::pvBoolean) // pvData makes no number of it
                *number = static_cast<const pvd::PVBoolean&>(s).get() ? 1.0 : 0.0;
            else
                *number = s.getAs<double>();
            return found;
        }
        case pvd::scalarArray: {
            // the one element, converted where it lies: no copy of the array
            const auto& a = static_cast<const pvd::PVScalarArray&>(*f);
            pvd::ScalarType type = a.getScalarArray()->getElementType();
            // Texts are refused as numbers even when they spell one, as for a scalar.
            if (number && type == pvd::pvString)
                return notNumeric;
            pvd::shared_vector<const void> raw;
            a.getAs(raw);
            // The vector is untyped, so the place is counted in bytes: element 3 of a double array
            // starts at byte 24.
            const char* from =
                static_cast<const char*>(raw.data()) + index * pvd::ScalarTypeFunc::elementSize(type);
            if (number && type == pvd::pvBoolean)
                *number = *reinterpret_cast<const pvd::boolean*>(from) ? 1.0 : 0.0;
            else if (number)
                pvd::castUnsafeV(1, pvd::pvDouble, number, type, from);
            else
                pvd::castUnsafeV(1, pvd::pvString, text, type, from);
            return found;
        }
        case pvd::structure: {
            // an enumeration reads as its index, and as the name it chose
            const auto& s = static_cast<const pvd::PVStructure&>(*f);
            if (!isEnum(s)) {
                if (number)
                    return notNumeric;
                *text = s.getStructure()->getID();
                return found;
            }
            pvd::int32 chosen = s.getSubField<pvd::PVScalar>("index")->getAs<pvd::int32>();
            if (number) {
                *number = chosen;
                return found;
            }
            // An index without a name reads as its digits: 7 among three choices gives "7".
            pvd::PVStringArray::const_svector choices = s.getSubField<pvd::PVStringArray>("choices")->view();
            *text = chosen >= 0 && static_cast<std::size_t>(chosen) < choices.size()
                        ? choices[static_cast<std::size_t>(chosen)]
                        : std::to_string(chosen);
            return found;
        }
        default:
            if (number)
                return notNumeric;
            *text = f->getField()->getID();
            return found;
        }
    } catch (const std::exception&) {
        return notNumeric; // a value that pvData cannot convert
    }
}

std::string Whole::column(const std::string& label) const {
    // The 19 characters end after "1.", so every minor version of the type matches.
    if (!at || at->getStructure()->getID().compare(0, 19, "epics:nt/NTTable:1.") != 0)
        return std::string();
    pvd::PVStructure::const_shared_pointer value = at->getSubField<pvd::PVStructure>("value");
    pvd::PVStringArray::const_shared_pointer labels = at->getSubField<pvd::PVStringArray>("labels");
    if (!value || !labels)
        return std::string();
    pvd::PVStringArray::const_svector names = labels->view();
    const pvd::StringArray& columns = value->getStructure()->getFieldNames();
    // Labels and columns pair by position, up to the shorter of the two lists; of equal labels the
    // first wins. The result is a path that find() takes.
    for (std::size_t i = 0; i < names.size() && i < columns.size(); ++i)
        if (names[i] == label)
            return "value/" + columns[i];
    return std::string();
}

std::string Whole::print() const {
    if (!at)
        return std::string();
    std::ostringstream out;
    pvd::PVStructure::Formatter format = at->stream();
    format.mode(pvd::PVStructure::Formatter::Plain);
    // An update shows what it changed, as pvmonitor's lines do; a part
    // inside the structure is shown whole (its offsets are not the root's).
    // pvData's printer needs the root's bit, and takes it for all of the root's offsets
    pvd::BitSet shown;
    // With everything changed and the root shown, neither branch runs and the printer shows all
    // fields.
    if (!allChanged && at == root.get()) {
        format.show(changed);
    } else if (at != root.get()) {
        shown.set(0);
        for (std::size_t i = at->getFieldOffset(); i < at->getNextFieldOffset(); ++i)
            shown.set(static_cast<pvd::uint32>(i));
        // The formatter keeps the set's address, not a copy, so `shown` is declared outside this
        // block to live until the output below.
        format.show(shown);
    }
    out << format;
    std::string text = out.str();
    // An image's value by its type and element count: not every pixel.
    if (at->getStructure()->getID().compare(0, 21, "epics:nt/NTNDArray:1.") != 0)
        return text;
    const pvd::PVField* value = throughUnions(at->getSubField("value").get());
    // The line break and exactly four spaces tie the match to a direct field of the structure, not
    // to a deeper one of the same name.
    std::string line = "\n    union value\n";
    std::size_t begin = text.find(line);
    if (begin == std::string::npos)
        return text;
    // the union's own lines are indented deeper than the root's fields
    std::size_t end = begin + line.size();
    // Skips the lines indented by eight spaces or more; a last line without a line break ends at
    // the text's end.
    while (end < text.size() && text.compare(end, 8, "        ") == 0) {
        std::size_t next = text.find('\n', end);
        end = next == std::string::npos ? text.size() : next + 1;
    }
    std::string summary =
        line + "        " +
        (value ? value->getField()->getID() + " " + std::to_string(elementsOf(value)) + " elements"
               : std::string("(none)")) +
        "\n";
    // The replaced range begins at the line break before "union value", which the summary brings
    // back.
    return text.replace(begin, end - begin, summary);
}

} // namespace zuvodav
