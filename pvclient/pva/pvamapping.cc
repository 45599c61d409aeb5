// What pvAccess' normative types become in the buffers that Channel Access
// replies land in (DBR_TIME_ and DBR_CTRL_ of the PV's type), and a write's
// values in the server's structure: see pvamapping.h.
#include "pva/pvamapping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <pv/typeCast.h>

#include <db_access.h>

namespace zuvodav {

// Helpers of this file only: static.
// The type a pvData scalar type is read and held in.
static caDatatype typeOf(pvd::ScalarType type) {
    switch (type) {
    case pvd::pvDouble:
        return caTypeDouble;
    case pvd::pvFloat:
        return caTypeFloat;
    case pvd::pvInt:
    case pvd::pvUShort:
        return caTypeLong;
    case pvd::pvShort:
        return caTypeShort;
    case pvd::pvByte:
    case pvd::pvUByte:
    case pvd::pvBoolean:
        return caTypeChar;
    case pvd::pvString:
        return caTypeString;
    default: // uint, long, ulong
        return caTypeDouble;
    }
}

// The pvData type of a caDatatype's element, as a DBR_ buffer holds it.
pvd::ScalarType scalarTypeOf(caDatatype type) {
    switch (type) {
    case caTypeString:
        return pvd::pvString;
    case caTypeShort:
        return pvd::pvShort;
    case caTypeFloat:
        return pvd::pvFloat;
    case caTypeEnum:
        return pvd::pvUShort;
    case caTypeChar:
        return pvd::pvUByte;
    case caTypeLong:
        return pvd::pvInt;
    default:
        return pvd::pvDouble;
    }
}

Fields::Fields(const pvd::PVStructure& of)
    : root(&of), value(of.getSubField("value").get()),
      precision(of.getSubField<pvd::PVScalar>("display.precision").get()),
      severity(of.getSubField<pvd::PVScalar>("alarm.severity").get()),
      status(of.getSubField<pvd::PVScalar>("alarm.status").get()),
      message(of.getSubField<pvd::PVString>("alarm.message").get()),
      seconds(of.getSubField<pvd::PVScalar>("timeStamp.secondsPastEpoch").get()),
      nanoseconds(of.getSubField<pvd::PVScalar>("timeStamp.nanoseconds").get()), ranges() {
    const char* names[parts] = {"display", "control", "valueAlarm", "value.choices", "value", "alarm"};
    for (int i = 0; i < parts; ++i)
        if (pvd::PVField::const_shared_pointer field = of.getSubField(names[i])) {
            ranges[i][0] = field->getFieldOffset();
            ranges[i][1] = field->getNextFieldOffset();
        }
}

Fields Fields::plain(const pvd::PVField& value) {
    static const pvd::PVStructurePtr none = pvd::getPVDataCreate()->createPVStructure(
        pvd::getFieldCreate()->createFieldBuilder()->createStructure());
    Fields fields(*none);
    fields.value = &value;
    return fields;
}

Shape shapeOf(const Fields& fields) {
    const pvd::PVField* value = fields.value;
    if (!value)
        return {caTypeNoAccess, 1, false, false};
    switch (value->getField()->getType()) {
    case pvd::scalar:
        return {typeOf(static_cast<const pvd::PVScalar&>(*value).getScalar()->getScalarType()), 1, false,
                false};
    case pvd::scalarArray: {
        const auto& array = static_cast<const pvd::PVScalarArray&>(*value);
        return {typeOf(array.getScalarArray()->getElementType()), array.getLength(), false, true};
    }
    case pvd::structure: {
        const auto& s = static_cast<const pvd::PVStructure&>(*value);
        if (s.getSubField<pvd::PVScalar>("index") && s.getSubField<pvd::PVStringArray>("choices"))
            return {caTypeEnum, 1, true, false};
        return {caTypeNoAccess, 1, false, false};
    }
    default:
        return {caTypeNoAccess, 1, false, false};
    }
}

// A text into a 40-character element, cut to 39 and zero-filled.
static void putText(const std::string& text, char* element) {
    std::memset(element, 0, MAX_STRING_SIZE);
    std::strncpy(element, text.c_str(), MAX_STRING_SIZE - 1);
}

template <class T>
static void copyArray(const pvd::PVScalarArray& array, void* dest, std::size_t n) {
    pvd::shared_vector<const T> values;
    array.getAs(values);
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size())),
              static_cast<T*>(dest));
}

// The value field's elements as `type` into dest (room for `room`); gives
// how many.  Throws std::exception for a value that does not convert.
unsigned long storeValue(const Fields& fields, caDatatype type, void* dest, unsigned long room,
                         const std::vector<std::string>& choices) {
    const pvd::PVField* value = fields.value;
    switch (value->getField()->getType()) {
    case pvd::scalar: {
        const auto& scalar = static_cast<const pvd::PVScalar&>(*value);
        pvd::ScalarType from = scalar.getScalar()->getScalarType();
        const pvd::PVScalar* precision = fields.precision;
        if (type == caTypeString && precision && (from == pvd::pvDouble || from == pvd::pvFloat)) {
            // as an IOC turns its number into text: with the display precision
            char text[MAX_STRING_SIZE];
            int digits = std::min(std::max(precision->getAs<int>(), 0), 17);
            std::snprintf(text, sizeof text, "%.*f", digits, scalar.getAs<double>());
            putText(text, static_cast<char*>(dest));
        } else if (type == caTypeString) {
            putText(scalar.getAs<std::string>(), static_cast<char*>(dest));
        } else if (from == pvd::pvBoolean) {
            // pvData converts a boolean to no number: 0 or 1, as a CHAR holds it
            pvd::uint8 bit = static_cast<const pvd::PVBoolean&>(scalar).get() ? 1 : 0;
            pvd::castUnsafeV(1, scalarTypeOf(type), dest, pvd::pvUByte, &bit);
        } else {
            pvd::AnyScalar element;
            scalar.getAs(element);
            pvd::castUnsafeV(1, scalarTypeOf(type), dest, element.type(), element.unsafe());
        }
        return 1;
    }
    case pvd::scalarArray: {
        const auto& array = static_cast<const pvd::PVScalarArray&>(*value);
        std::size_t n = std::min<std::size_t>(array.getLength(), room);
        if (array.getScalarArray()->getElementType() == pvd::pvBoolean && type != caTypeString) {
            pvd::shared_vector<const pvd::boolean> bits;
            array.getAs(bits);
            n = std::min(n, bits.size());
            std::vector<pvd::uint8> numbers(n);
            for (std::size_t i = 0; i < n; ++i)
                numbers[i] = bits[i] ? 1 : 0;
            pvd::castUnsafeV(n, scalarTypeOf(type), dest, pvd::pvUByte, numbers.data());
            return n;
        }
        switch (type) {
        case caTypeString: {
            pvd::shared_vector<const std::string> texts;
            array.getAs(texts);
            n = std::min(n, texts.size());
            for (std::size_t i = 0; i < n; ++i)
                putText(texts[i], static_cast<char*>(dest) + i * MAX_STRING_SIZE);
            return n;
        }
        case caTypeShort:
            copyArray<pvd::int16>(array, dest, n);
            break;
        case caTypeFloat:
            copyArray<float>(array, dest, n);
            break;
        case caTypeEnum:
            copyArray<pvd::uint16>(array, dest, n);
            break;
        case caTypeChar:
            copyArray<pvd::uint8>(array, dest, n);
            break;
        case caTypeLong:
            copyArray<pvd::int32>(array, dest, n);
            break;
        default:
            copyArray<double>(array, dest, n);
            break;
        }
        return n;
    }
    default: { // an enumeration: its index, or the name of its state
        pvd::int32 index = static_cast<const pvd::PVStructure&>(*value)
                               .getSubFieldT<pvd::PVScalar>("index")
                               ->getAs<pvd::int32>();
        if (type == caTypeString) {
            bool named = index >= 0 && static_cast<std::size_t>(index) < choices.size();
            putText(named ? choices[static_cast<std::size_t>(index)] : std::to_string(index),
                    static_cast<char*>(dest));
        } else {
            pvd::castUnsafeV(1, scalarTypeOf(type), dest, pvd::pvInt, &index);
        }
        return 1;
    }
    }
}

// A number field's value; 0 for one that is missing or not a number.
static double numberOf(const pvd::PVScalar* field) {
    if (!field)
        return 0.0;
    double value = field->getAs<double>();
    return std::isnan(value) ? 0.0 : value;
}

static double numberAt(const pvd::PVStructure& root, const char* path) {
    return numberOf(root.getSubField<pvd::PVScalar>(path).get());
}

// A limit in the element type of a control buffer, saturated; one that is no
// number (a record's alarm limit of no severity) stays NaN in a floating
// type, as the record's Channel Access reply carries it, and is 0 in an integer.
template <class V>
static V limitAs(double value) {
    if (std::numeric_limits<V>::is_integer) {
        if (std::isnan(value))
            return 0;
        if (value <= static_cast<double>(std::numeric_limits<V>::min()))
            return std::numeric_limits<V>::min();
        if (value >= static_cast<double>(std::numeric_limits<V>::max()))
            return std::numeric_limits<V>::max();
    }
    return static_cast<V>(value);
}

// A limit field's value, NaN kept; 0 for one that is missing.
static double limitAt(const pvd::PVStructure& root, const char* path) {
    pvd::PVScalar::const_shared_pointer field = root.getSubField<pvd::PVScalar>(path);
    return field ? field->getAs<double>() : 0.0;
}

template <class Ctrl>
static void fillLimits(Ctrl& c, const pvd::PVStructure& root) {
    using V = decltype(c.upper_disp_limit);
    c.upper_disp_limit = limitAs<V>(limitAt(root, "display.limitHigh"));
    c.lower_disp_limit = limitAs<V>(limitAt(root, "display.limitLow"));
    c.upper_alarm_limit = limitAs<V>(limitAt(root, "valueAlarm.highAlarmLimit"));
    c.upper_warning_limit = limitAs<V>(limitAt(root, "valueAlarm.highWarningLimit"));
    c.lower_warning_limit = limitAs<V>(limitAt(root, "valueAlarm.lowWarningLimit"));
    c.lower_alarm_limit = limitAs<V>(limitAt(root, "valueAlarm.lowAlarmLimit"));
    c.upper_ctrl_limit = limitAs<V>(limitAt(root, "control.limitHigh"));
    c.lower_ctrl_limit = limitAs<V>(limitAt(root, "control.limitLow"));
    std::memset(c.units, 0, sizeof c.units);
    if (pvd::PVString::const_shared_pointer units = root.getSubField<pvd::PVString>("display.units"))
        std::strncpy(c.units, units->get().c_str(), sizeof c.units - 1);
}

template <class Ctrl>
static void fillPrecision(Ctrl& c, const pvd::PVStructure& root) {
    c.precision = limitAs<dbr_short_t>(numberAt(root, "display.precision"));
}

// The choices of an enumeration value, as they came.
std::vector<std::string> choicesOf(const pvd::PVStructure& root, const char* field) {
    std::vector<std::string> names;
    if (pvd::PVStringArray::const_shared_pointer choices = root.getSubField<pvd::PVStringArray>(field)) {
        pvd::PVStringArray::const_svector view = choices->view();
        names.assign(view.begin(), view.end());
    }
    return names;
}

// The control buffer of `type` from the structure's display, control and
// valueAlarm fields, or an enumeration's choices.
void storeControl(const pvd::PVStructure& root, caDatatype type, void* info,
                  const std::vector<std::string>& choices) {
    switch (type) {
    case caTypeShort:
        fillLimits(*static_cast<dbr_ctrl_short*>(info), root);
        break;
    case caTypeFloat:
        fillLimits(*static_cast<dbr_ctrl_float*>(info), root);
        fillPrecision(*static_cast<dbr_ctrl_float*>(info), root);
        break;
    case caTypeChar:
        fillLimits(*static_cast<dbr_ctrl_char*>(info), root);
        break;
    case caTypeLong:
        fillLimits(*static_cast<dbr_ctrl_long*>(info), root);
        break;
    case caTypeDouble:
        fillLimits(*static_cast<dbr_ctrl_double*>(info), root);
        fillPrecision(*static_cast<dbr_ctrl_double*>(info), root);
        break;
    case caTypeEnum: {
        auto& c = *static_cast<dbr_ctrl_enum*>(info);
        std::memset(c.strs, 0, sizeof c.strs);
        std::size_t n = std::min<std::size_t>(choices.size(), MAX_ENUM_STATES);
        c.no_str = static_cast<dbr_short_t>(n);
        for (std::size_t i = 0; i < n; ++i)
            std::strncpy(c.strs[i], choices[i].c_str(), MAX_ENUM_STRING_SIZE - 1);
        break;
    }
    default:
        break;
    }
}

// pvData's alarm.status, for a message that names no EPICS alarm condition:
// NONE, DEVICE, DRIVER, RECORD, DB, CONF, UNDEFINED, CLIENT.
static const epicsAlarmCondition alarmStatusTable[8] = {
    epicsAlarmNone, epicsAlarmRead, epicsAlarmComm, epicsAlarmSoft,
    epicsAlarmSoft, epicsAlarmSoft, epicsAlarmUDF,  epicsAlarmComm,
};

// Alarm and time stamp into the head that every DBR_TIME_ buffer starts with.
void storeAlarmAndTime(const Fields& fields, void* data) {
    auto& head = *static_cast<dbr_time_double*>(data);
    double severity = numberOf(fields.severity);
    bool known = severity >= 0.0 && severity <= static_cast<double>(epicsSevInvalid);
    head.severity = static_cast<dbr_short_t>(known ? severity : static_cast<double>(epicsSevInvalid));
    epicsAlarmCondition condition = epicsAlarmNone;
    const std::string empty;
    const std::string& text = fields.message ? fields.message->get() : empty;
    bool named = false;
    for (unsigned i = 0; i < ALARM_NSTATUS && !text.empty(); ++i)
        if (text == epicsAlarmConditionStrings[i]) {
            condition = static_cast<epicsAlarmCondition>(i);
            named = true;
            break;
        }
    if (!named) {
        double status = numberOf(fields.status);
        condition =
            status >= 0.0 && status < 8.0 ? alarmStatusTable[static_cast<int>(status)] : epicsAlarmUDF;
        if (head.severity == epicsSevNone && status == 0.0)
            condition = epicsAlarmNone;
    }
    head.status = static_cast<dbr_short_t>(condition);
    double seconds = numberOf(fields.seconds) - POSIX_TIME_AT_EPICS_EPOCH;
    double nanoseconds = numberOf(fields.nanoseconds);
    head.stamp.secPastEpoch = limitAs<epicsUInt32>(seconds);
    head.stamp.nsec = limitAs<epicsUInt32>(nanoseconds);
}

// Whether an update changed units, limits or precision: the control buffer is
// read anew only then (an update that changes the value alone is the common case).
Changes changesOf(const Fields& fields, const pvd::BitSet& changed) {
    // a set bit stands for its field and all below it: the root's (the
    // structure at the PV's path, or bit 0 above it) for everything
    auto any = [&changed](std::size_t first, std::size_t end) {
        if (end <= first)
            return false;
        pvd::int32 bit = changed.nextSetBit(static_cast<pvd::uint32>(first));
        return bit >= 0 && static_cast<std::size_t>(bit) < end;
    };
    std::size_t top = fields.root->getFieldOffset();
    if (changed.get(0) || changed.get(static_cast<pvd::uint32>(top)))
        return {true, true};
    const auto& r = fields.ranges;
    bool properties = any(r[Fields::display][0], r[Fields::display][1]) ||
                      any(r[Fields::control][0], r[Fields::control][1]) ||
                      any(r[Fields::valueAlarm][0], r[Fields::valueAlarm][1]) ||
                      any(r[Fields::choices][0], r[Fields::choices][1]);
    // the value's own bit, or any below it but its choices
    std::size_t value = r[Fields::valueField][0], valueEnd = r[Fields::valueField][1];
    bool valueChanged = changed.get(static_cast<pvd::uint32>(value)) ||
                        (r[Fields::choices][1] > r[Fields::choices][0]
                             ? any(value + 1, r[Fields::choices][0]) || any(r[Fields::choices][1], valueEnd)
                             : any(value + 1, valueEnd)) ||
                        any(r[Fields::alarm][0], r[Fields::alarm][1]);
    if (!fields.value || valueEnd <= value)
        valueChanged = true; // a plain field read as the value: any change is its
    return {valueChanged, properties};
}

pvd::PVStructurePtr putStructure(const pvd::StructureConstPtr& build, const char* values, caDatatype type,
                                 unsigned long count, const std::vector<std::string>& choices,
                                 pvd::BitSet& tosend, const std::string& valueAt) {
    pvd::PVStructurePtr root = pvd::getPVDataCreate()->createPVStructure(build);
    const std::string at = valueAt.empty() ? std::string("value") : valueAt;
    pvd::PVFieldPtr value = root->getSubField(at);
    if (!value)
        throw std::runtime_error("no value field to write");
    if (count == 0)
        throw std::runtime_error("no element to write");
    // the caller's elements, texts as pvData holds them
    std::vector<std::string> texts;
    if (type == caTypeString)
        for (unsigned long i = 0; i < count; ++i) {
            const char* at = values + i * MAX_STRING_SIZE;
            texts.emplace_back(at, strnlen(at, MAX_STRING_SIZE));
        }
    const void* from = type == caTypeString ? static_cast<const void*>(texts.data()) : values;
    pvd::ScalarType fromType = scalarTypeOf(type);
    switch (value->getField()->getType()) {
    case pvd::scalar: {
        auto& scalar = static_cast<pvd::PVScalar&>(*value);
        if (scalar.getScalar()->getScalarType() == pvd::pvBoolean) {
            // pvData converts no number to a boolean: any other than 0 is true
            double number = 0.0;
            pvd::castUnsafeV(1, pvd::pvDouble, &number, fromType, from);
            static_cast<pvd::PVBoolean&>(scalar).put(static_cast<pvd::boolean>(number != 0.0 ? 1 : 0));
        } else {
            scalar.putFrom(from, fromType);
        }
        tosend.set(scalar.getFieldOffset());
        break;
    }
    case pvd::scalarArray: {
        auto& array = static_cast<pvd::PVScalarArray&>(*value);
        pvd::ScalarType to = array.getScalarArray()->getElementType();
        pvd::shared_vector<void> out(pvd::ScalarTypeFunc::allocArray(to, count));
        if (to == pvd::pvBoolean) {
            std::vector<double> numbers(count);
            pvd::castUnsafeV(count, pvd::pvDouble, numbers.data(), fromType, from);
            auto* bits = static_cast<pvd::boolean*>(out.data());
            for (unsigned long i = 0; i < count; ++i)
                bits[i] = static_cast<pvd::boolean>(numbers[i] != 0.0 ? 1 : 0);
        } else {
            pvd::castUnsafeV(count, to, out.data(), fromType, from);
        }
        array.putFrom(pvd::freeze(out));
        tosend.set(array.getFieldOffset());
        break;
    }
    case pvd::structure: {
        pvd::PVScalarPtr index = root->getSubField<pvd::PVScalar>(at + ".index");
        if (!index)
            throw std::runtime_error("not an enumeration");
        pvd::int32 state = 0;
        if (type == caTypeString) {
            auto named = std::find(choices.begin(), choices.end(), texts[0]);
            if (named != choices.end())
                state = static_cast<pvd::int32>(named - choices.begin());
            else
                state = pvd::castUnsafe<pvd::int32>(texts[0]);
        } else {
            double number = 0.0;
            pvd::castUnsafeV(1, pvd::pvDouble, &number, fromType, from);
            if (!(number >= 0.0 && number <= 65535.0))
                throw std::range_error("state index out of range 0..65535");
            pvd::castUnsafeV(1, pvd::pvInt, &state, fromType, from);
        }
        // qsrv would cut it to the 16 bits of the record's field
        if (state < 0 || state > 65535)
            throw std::range_error("state index out of range 0..65535");
        index->putFrom(state);
        tosend.set(index->getFieldOffset());
        break;
    }
    default:
        throw std::runtime_error("not a value of a normative type");
    }
    return root;
}

} // namespace zuvodav
