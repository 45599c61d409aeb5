// loc:// definitions and conversions: see values.h.
#include "loc/values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <db_access.h>

#include "core/names.h"

namespace zuvodav {

namespace {

// Throws on every path, so a caller goes on after its check knowing that the check held.
[[noreturn]] void refuse(const char* given, const std::string& why) {
    throw std::invalid_argument("zuvodAV::link: " + shownName(given) + ": " + why);
}

// Only blanks and tabs count: a text of nothing else gives "", which the callers take for an empty
// definition or element.
std::string trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A whole number of text: true, and its value.
bool wholeNumber(const std::string& text, double& value) {
    if (text.empty())
        return false;
    // strtod sets errno on a range error but never clears it: an ERANGE left by earlier code would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // No progress means no number at all; ERANGE refuses a value too large for a double, such as
    // "1e999".
    if (end == text.c_str() || errno == ERANGE)
        return false;
    // strtod skips leading blanks but not trailing ones: "3 " passes here, while "3 V" stops at
    // the V and is refused.
    while (*end == ' ' || *end == '\t')
        ++end;
    return *end == '\0';
}

// An integer literal that a LONG holds ("3", "-5"; not "3.0" nor "1e3").
bool longLiteral(const std::string& text, double value) {
    // One sign at most is skipped; a sign without digits is no literal.
    std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos)
        return false;
    // A double holds every whole number in this range exactly, so the bounds are exact: 2147483647
    // is a LONG, 2147483648 stays a DOUBLE.
    return value >= -2147483648.0 && value <= 2147483647.0;
}

// The quoted text of a definition, its escapes (\" and \\) undone.
std::string quotedText(const std::string& body, const char* given) {
    std::string text;
    // body[0] is the opening quote, which the caller has seen.
    std::size_t at = 1;
    for (; at < body.size() && body[at] != '"'; ++at) {
        // The character after a backslash is taken as it stands, whatever it is: a\"b gives a"b,
        // and \n gives a plain n.
        if (body[at] == '\\' && at + 1 < body.size())
            ++at;
        text += body[at];
    }
    if (at >= body.size())
        refuse(given, "unbalanced quotes in the definition");
    if (!trimmed(body.substr(at + 1)).empty()) {
        // The comma only chooses the clearer message: "a","b" was meant as an array, "a" b was
        // not.
        if (body.find(',', at + 1) != std::string::npos)
            refuse(given, "an array is of numbers only");
        refuse(given, "text after the quoted text of the definition");
    }
    // One byte of the fixed-size STRING is kept for its terminating zero.
    if (text.size() >= MAX_STRING_SIZE)
        refuse(given, "a text of more than " + std::to_string(MAX_STRING_SIZE - 1) + " characters");
    return text;
}

} // namespace

// Cuts the name at its first '(', finds the ')' that closes the definition, then takes the type
// from the form of the body: quoted text is a STRING, a single integer literal a LONG, other
// numbers DOUBLE. For a bare name `values` stays empty, and recordOf() copies values only when
// `defined` is set.
LocalDefinition parseLocalName(const char* rest, const char* given) {
    LocalDefinition d;
    std::string whole(rest);
    std::size_t open = whole.find('(');
    d.name = whole.substr(0, open);
    if (d.name.empty())
        refuse(given,
               open == std::string::npos ? "no name after \"loc://\"" : "no name before the definition");
    // The name ends before the first '(', so a ')' in it closes nothing.
    if (d.name.find(')') != std::string::npos)
        refuse(given, "unbalanced parentheses in the name");
    // a path names a part of a structure, which only pvAccess carries
    if (d.name.find('/') != std::string::npos)
        refuse(given, "a loc:// PV has no parts: no path after its name");
    if (open == std::string::npos)
        return d; // a bare name: one DOUBLE 0 when it is new
    // The definition runs to a ')' that ends the name; a quoted text may hold any character.
    std::string body = whole.substr(open + 1);
    bool quoted = false;
    std::size_t close = std::string::npos;
    for (std::size_t at = 0; at < body.size(); ++at) {
        char c = body[at];
        // Skips the escaped character, so that \" does not end the quoted state and a ')' after it
        // still counts as text.
        if (quoted && c == '\\') {
            ++at;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '(' || c == ')')) {
            // Nothing nests, and the closing ')' must be the last character: "x(1)y" and "x((1))"
            // are refused, "x(\"a)b\")" is accepted.
            if (c == '(' || at + 1 != body.size())
                refuse(given, "unbalanced parentheses in the definition");
            close = at;
        }
    }
    if (quoted)
        refuse(given, "unbalanced quotes in the definition");
    if (close == std::string::npos)
        refuse(given, "unbalanced parentheses in the definition");
    body = trimmed(body.substr(0, close));
    // Refuses "x()" and "x( )", and so makes sure that body[0] exists below.
    if (body.empty())
        refuse(given, "an empty definition");
    d.defined = true;
    if (body[0] == '"') {
        std::string text = quotedText(body, given);
        d.type = caTypeString;
        // Zero-filled to the full STRING size first, so the shorter text copied in stays
        // terminated; `count` keeps its default of 1.
        d.values.assign(MAX_STRING_SIZE, '\0');
        std::memcpy(d.values.data(), text.data(), text.size());
        return d;
    }
    std::vector<double> numbers;
    std::size_t from = 0;
    std::string first;
    // Takes one element a turn: for "1,2,3" `from` is 0, 2, then 4. A trailing comma, as in "1,",
    // leaves an empty last element, which is refused.
    for (;;) {
        std::size_t comma = body.find(',', from);
        std::string item =
            trimmed(body.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        // The first element's text is kept because its number cannot tell "3" (a LONG) from "3.0"
        // (a DOUBLE).
        if (numbers.empty())
            first = item;
        double value;
        if (!item.empty() && item[0] == '"')
            refuse(given, "an array is of numbers only");
        if (!wholeNumber(item, value))
            refuse(given, item.empty() ? "an empty element in the definition"
                                       : "not a number: \"" + shownName(item) + "\"");
        // Checked before the element is added, so a list of exactly maxLocalElements passes.
        if (numbers.size() == maxLocalElements)
            refuse(given, "more than " + std::to_string(maxLocalElements) + " elements");
        numbers.push_back(value);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    d.count = numbers.size();
    // An array is of DOUBLE even when all its elements are integers, as in "1,2,3".
    if (d.count == 1 && longLiteral(first, numbers[0])) {
        d.type = caTypeLong;
        epicsInt32 value = static_cast<epicsInt32>(numbers[0]);
        d.values.assign(reinterpret_cast<const char*>(&value),
                        reinterpret_cast<const char*>(&value) + sizeof value);
        return d;
    }
    d.type = caTypeDouble;
    d.values.assign(reinterpret_cast<const char*>(numbers.data()),
                    reinterpret_cast<const char*>(numbers.data() + numbers.size()));
    return d;
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// A double holds every value of these types exactly. STRING must not come here: it would be read
// as a DOUBLE by the default case.
double numberAt(caDatatype type, const char* at) {
    switch (type) {
    case caTypeShort:
        return *reinterpret_cast<const dbr_short_t*>(at);
    case caTypeFloat:
        return *reinterpret_cast<const dbr_float_t*>(at);
    case caTypeEnum:
        return *reinterpret_cast<const dbr_enum_t*>(at);
    case caTypeChar:
        return *reinterpret_cast<const dbr_char_t*>(at);
    case caTypeLong:
        return *reinterpret_cast<const dbr_long_t*>(at);
    default:
        return *reinterpret_cast<const dbr_double_t*>(at);
    }
}

// Toward zero, and within the type's limits (NaN gives 0), as a cast without
// its undefined cases.
template <class T>
T integer(double value) {
    // NaN compares false with both limits and would reach the cast, so it is dealt with first.
    if (std::isnan(value))
        return 0;
    // Limits are tested before the cast: 40000 into a SHORT gives 32767, -1 into an unsigned type
    // gives 0, and 2.9 gives 2.
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

void putNumber(caDatatype type, double value, char* at) {
    switch (type) {
    case caTypeShort:
        *reinterpret_cast<dbr_short_t*>(at) = integer<dbr_short_t>(value);
        break;
    case caTypeFloat:
        *reinterpret_cast<dbr_float_t*>(at) = static_cast<dbr_float_t>(value);
        break;
    case caTypeEnum:
        *reinterpret_cast<dbr_enum_t*>(at) = integer<dbr_enum_t>(value);
        break;
    case caTypeChar:
        *reinterpret_cast<dbr_char_t*>(at) = integer<dbr_char_t>(value);
        break;
    case caTypeLong:
        *reinterpret_cast<dbr_long_t*>(at) = integer<dbr_long_t>(value);
        break;
    default:
        *reinterpret_cast<dbr_double_t*>(at) = value;
        break;
    }
}

void putText(caDatatype type, const char* from, char* at) {
    char text[MAX_STRING_SIZE] = {};
    double value = numberAt(type, from);
    // The digits follow the source type: a FLOAT 0.1 widened to double would show as
    // 0.100000001490116 with 15 digits, but as 0.1 with 7.
    if (type == caTypeDouble)
        std::snprintf(text, sizeof text, "%.15g", value);
    else if (type == caTypeFloat)
        std::snprintf(text, sizeof text, "%.7g", value);
    else
        std::snprintf(text, sizeof text, "%.0f", value);
    // Copies the whole zero-filled buffer, so no old bytes remain in the STRING after the text.
    std::memcpy(at, text, sizeof text);
}

} // namespace

std::string convertValues(caDatatype from, const void* src, unsigned long count, caDatatype to, void* dst) {
    // As unsigned, a negative type becomes a large number, so one comparison bounds both ends
    // before the types index dbr_value_size.
    if (static_cast<unsigned>(from) > caTypeDouble || static_cast<unsigned>(to) > caTypeDouble)
        return "no such type";
    const char* in = static_cast<const char*>(src);
    char* out = static_cast<char*>(dst);
    const std::size_t inSize = dbr_value_size[from];
    const std::size_t outSize = dbr_value_size[to];
    // Equal numeric types are copied byte for byte. STRING goes through the loop instead, which
    // ends and zero-fills each text.
    if (from == to && from != caTypeString) {
        std::memcpy(out, in, count * inSize);
        return std::string();
    }
    // A failure at one element returns with the earlier ones already in dst; LocalLink::write()
    // therefore converts into a buffer of its own before it touches the record.
    for (unsigned long i = 0; i < count; ++i, in += inSize, out += outSize) {
        if (from == caTypeString) {
            // strnlen stops at the field's end, since a source STRING may fill it without a
            // terminating zero.
            std::string text(in, strnlen(in, MAX_STRING_SIZE));
            if (to == caTypeString) {
                // cut to 39 characters, the rest zero-filled, as a server's STRING is
                std::size_t kept = text.size() < MAX_STRING_SIZE ? text.size() : MAX_STRING_SIZE - 1;
                std::memset(out, 0, MAX_STRING_SIZE);
                text.copy(out, kept);
                continue;
            }
            double value;
            // An empty or blank text is no number and fails the whole conversion, rather than
            // giving 0.
            if (!wholeNumber(trimmed(text), value))
                return "not a number: \"" + shownName(text) + "\"";
            putNumber(to, value, out);
        } else if (to == caTypeString) {
            putText(from, in, out);
        } else {
            // Numbers of different types meet in a double, so putNumber() alone decides rounding
            // and limits.
            putNumber(to, numberAt(from, in), out);
        }
    }
    return std::string();
}

} // namespace zuvodav
