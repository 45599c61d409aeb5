// The value operations on a PV's buffers.  See format.h.
#include "core/format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zuvodav {

// The code indexes libca's tables by these numbers.
static_assert(caTypeString == DBF_STRING && caTypeShort == DBF_SHORT && caTypeFloat == DBF_FLOAT &&
                  caTypeEnum == DBF_ENUM && caTypeChar == DBF_CHAR && caTypeLong == DBF_LONG &&
                  caTypeDouble == DBF_DOUBLE && caTypeNoAccess == DBF_NO_ACCESS,
              "caDatatype is numbered like the DBF_ field types");

namespace {

// Texts that a server fills need not be terminated inside their field.
size_t fieldLength(const char* text, size_t width) {
    // The search stops at `width`, so a field filled to its last byte is not read past; its length
    // is then the whole width.
    const void* end = std::memchr(text, '\0', width);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : width;
}

// The value array of a DBR_TIME_ reply.
template <typename T>
const T* values(const Buffers& b) {
    // The value's offset behind the alarm and time fields depends on the type, so T must be the
    // element type that belongs to b.type.
    return static_cast<const T*>(dbr_value_ptr(b.data, valueRequestType(b.type)));
}

// A server's text into `text`, cut to what the field holds.
const char* fieldText(const char* field, size_t width, char (&text)[MAX_STRING_SIZE]) {
    // A terminated field is returned in place without a copy, so the result lasts no longer than
    // the buffer it points into.
    if (fieldLength(field, width) < width)
        return field;
    // One byte is kept for the terminator: a full 26-byte state name is copied whole, a full
    // 40-byte string loses its last character.
    std::snprintf(text, sizeof text, "%.*s",
                  static_cast<int>(width < MAX_STRING_SIZE ? width : MAX_STRING_SIZE - 1), field);
    return text;
}

} // namespace

// Truncation toward zero, saturated where long cannot hold the value.
long truncateToLong(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // With a 64-bit long, max() becomes 2^63 as a double, one more than long holds. The comparison
    // therefore includes equality: 2^63 itself must not reach the cast.
    if (value >= static_cast<double>(std::numeric_limits<long>::max()))
        return std::numeric_limits<long>::max();
    if (value <= static_cast<double>(std::numeric_limits<long>::min()))
        return std::numeric_limits<long>::min();
    return static_cast<long>(value);
}

const char* units(const Buffers& b) {
    if (!b.info)
        return "";
    // Each control structure has its own layout, so the cast has to follow the type. Those of
    // texts and enumerations have no units field.
    switch (b.type) {
    case caTypeShort:
        return static_cast<const dbr_ctrl_short*>(b.info)->units;
    case caTypeFloat:
        return static_cast<const dbr_ctrl_float*>(b.info)->units;
    case caTypeChar:
        return static_cast<const dbr_ctrl_char*>(b.info)->units;
    case caTypeLong:
        return static_cast<const dbr_ctrl_long*>(b.info)->units;
    case caTypeDouble:
        return static_cast<const dbr_ctrl_double*>(b.info)->units;
    default:
        return "";
    }
}

int precision(const Buffers& b) {
    if (!b.info)
        return 0;
    // The number is passed on as the server sent it, negative or very large; formatElement()
    // bounds it before use.
    switch (b.type) {
    case caTypeFloat:
        return static_cast<const dbr_ctrl_float*>(b.info)->precision;
    case caTypeDouble:
        return static_cast<const dbr_ctrl_double*>(b.info)->precision;
    default:
        return 0;
    }
}

namespace {
template <class Ctrl>
zuvodAV::Limits limitsIn(const void* info) {
    const Ctrl* c = static_cast<const Ctrl*>(info);
    // The values are matched to the members of Limits by position: display, control, alarm,
    // warning, the lower before the upper in each pair. A change of order here compiles and swaps
    // limits silently.
    return {static_cast<double>(c->lower_disp_limit),    static_cast<double>(c->upper_disp_limit),
            static_cast<double>(c->lower_ctrl_limit),    static_cast<double>(c->upper_ctrl_limit),
            static_cast<double>(c->lower_alarm_limit),   static_cast<double>(c->upper_alarm_limit),
            static_cast<double>(c->lower_warning_limit), static_cast<double>(c->upper_warning_limit)};
}
} // namespace

zuvodAV::Limits limits(const Buffers& b) {
    if (b.info)
        switch (b.type) {
        case caTypeShort:
            return limitsIn<dbr_ctrl_short>(b.info);
        case caTypeFloat:
            return limitsIn<dbr_ctrl_float>(b.info);
        case caTypeChar:
            return limitsIn<dbr_ctrl_char>(b.info);
        case caTypeLong:
            return limitsIn<dbr_ctrl_long>(b.info);
        case caTypeDouble:
            return limitsIn<dbr_ctrl_double>(b.info);
        default:
            break;
        }
    return zuvodAV::Limits();
}

unsigned stateCount(const Buffers& b) {
    if (!b.info || b.type != caTypeEnum)
        return 0;
    // The server's count is signed and unchecked: -1 gives 0 states and 20 gives 16, so an index
    // below the result stays inside strs.
    dbr_short_t defined = static_cast<const dbr_ctrl_enum*>(b.info)->no_str;
    return defined < 0 ? 0 : defined < MAX_ENUM_STATES ? static_cast<unsigned>(defined) : MAX_ENUM_STATES;
}

const char* stateName(const Buffers& b, unsigned index, char (&text)[MAX_STRING_SIZE]) {
    // The index must be below stateCount(), which also means that the control buffer is there and
    // belongs to an enumeration; neither is tested here.
    return fieldText(static_cast<const dbr_ctrl_enum*>(b.info)->strs[index], MAX_ENUM_STRING_SIZE, text);
}

double elementAsDouble(const Buffers& b, unsigned long index) {
    // DOUBLE is read by the default branch, so a text must not come here: its bytes would be taken
    // for doubles.
    switch (b.type) {
    case caTypeShort:
        return values<dbr_short_t>(b)[index];
    case caTypeFloat:
        return values<dbr_float_t>(b)[index];
    case caTypeEnum:
        return values<dbr_enum_t>(b)[index];
    case caTypeChar:
        return values<dbr_char_t>(b)[index];
    case caTypeLong:
        return values<dbr_long_t>(b)[index];
    default:
        return values<dbr_double_t>(b)[index];
    }
}

long elementAsLong(const Buffers& b, unsigned long index) {
    // Going through double loses nothing for the integer types, as the widest of them, dbr_long_t,
    // has 32 bits.
    double value = elementAsDouble(b, index);
    // Every other numeric type converts to double exactly.
    return b.type == caTypeFloat || b.type == caTypeDouble ? truncateToLong(value) : static_cast<long>(value);
}

const char* formatElement(const Buffers& b, unsigned long index, bool withUnits,
                          char (&text)[MAX_STRING_SIZE]) {
    const char* unitText = withUnits ? units(b) : "";
    // The units may fill their field without a terminator, so their length is measured here and
    // every print below limits them with %.*s.
    int unitLength = static_cast<int>(fieldLength(unitText, MAX_UNITS_SIZE));

    switch (b.type) {
    case caTypeString:
        // Texts take no units, and one that is terminated is returned from the value buffer
        // itself.
        return fieldText(values<dbr_string_t>(b)[index], MAX_STRING_SIZE, text);
    case caTypeEnum: {
        long state = values<dbr_enum_t>(b)[index];
        if (b.info) {
            const dbr_ctrl_enum* ctrl = static_cast<const dbr_ctrl_enum*>(b.info);
            // Bounds the lookup by both the server's count and the table. With no_str 2, state 1
            // gives its name and state 5 gives "5"; a negative no_str leaves every state as a
            // number.
            long defined = ctrl->no_str < MAX_ENUM_STATES ? ctrl->no_str : MAX_ENUM_STATES;
            if (state < defined)
                return fieldText(ctrl->strs[state], MAX_ENUM_STRING_SIZE, text);
        }
        std::snprintf(text, sizeof text, "%ld", state);
        return text;
    }
    case caTypeShort:
    case caTypeChar:
    case caTypeLong: {
        long value = elementAsLong(b, index);
        // The longest case fits: 11 characters for -2147483648, a space and 8 of units make 20 of
        // the 39 available.
        if (unitLength > 0)
            std::snprintf(text, sizeof text, "%ld %.*s", value, unitLength, unitText);
        else
            std::snprintf(text, sizeof text, "%ld", value);
        return text;
    }
    default: { // FLOAT and DOUBLE
        double value = elementAsDouble(b, index);
        // A precision of 0 to 17 means that many decimals. A negative one means significant
        // digits: -3 prints 1234.5 as 1.23e+03. Anything beyond 17 either way becomes 17
        // significant digits.
        int prec = precision(b);
        if (prec > 17 || prec < -17)
            prec = -17;
        int written;
        if (prec >= 0) {
            // snprintf returns the length the whole text would need, which shows a cut. 1e30 with
            // 10 decimals needs 31 + 1 + 10 = 42 characters, so that result is dropped and printed
            // again below.
            written = unitLength > 0
                          ? std::snprintf(text, sizeof text, "%.*f %.*s", prec, value, unitLength, unitText)
                          : std::snprintf(text, sizeof text, "%.*f", prec, value);
            if (written >= 0 && static_cast<size_t>(written) < sizeof text)
                return text;
            // Too long for fixed point (1e30 with 10 decimals): the shortest
            // form with all the digits a double has, which always fits.
            prec = -17;
        }
        // `prec` is negative by now, so -prec is the digit count. At 17 digits a number takes at
        // most 24 characters, and a space and 8 of units bring it to 33.
        if (unitLength > 0)
            std::snprintf(text, sizeof text, "%.*g %.*s", -prec, value, unitLength, unitText);
        else
            std::snprintf(text, sizeof text, "%.*g", -prec, value);
        return text;
    }
    }
}

epicsAlarmSeverity severityOf(const void* data) {
    // The cast to unsigned lets one comparison catch both ends: a severity of -1 becomes 65535 and
    // reads as INVALID.
    epicsUInt16 sevr = static_cast<epicsUInt16>(static_cast<const dbr_time_short*>(data)->severity);
    return sevr <= epicsSevInvalid ? static_cast<epicsAlarmSeverity>(sevr) : epicsSevInvalid;
}

epicsAlarmCondition conditionOf(const void* data) {
    // Unsigned for the same reason as the severity, but what lies outside the table reads as no
    // alarm.
    epicsUInt16 stat = static_cast<epicsUInt16>(static_cast<const dbr_time_short*>(data)->status);
    return stat < ALARM_NSTATUS ? static_cast<epicsAlarmCondition>(stat) : epicsAlarmNone;
}

epicsTime stampOf(const void* data) {
    // A copy is corrected, and the buffer keeps what the server sent. With nsec 2500000000, the
    // seconds grow by 2 and 500000000 nanoseconds remain.
    epicsTimeStamp stamp = static_cast<const dbr_time_short*>(data)->stamp;
    // epicsTime refuses such a stamp with std::logic_error
    stamp.secPastEpoch += stamp.nsec / 1000000000u;
    // Must follow the carry, which needs the nanoseconds still whole.
    stamp.nsec %= 1000000000u;
    return epicsTime(stamp);
}

} // namespace zuvodav
