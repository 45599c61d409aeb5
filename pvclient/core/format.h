// The value operations of a PV on its buffers alone: units, precision, the
// elements as numbers and as text, the alarm fields and the time stamp.  No
// channel I/O and no state: the PV class checks what it holds (a connection,
// a valid reading, the index) and calls these; the format tests and the fuzz
// target call them directly, on buffers that no server would send.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_FORMAT_H
#define ZUVODAV_FORMAT_H

#include <cmath>
#include <cstring>

#include <alarm.h>
#include <db_access.h>
#include <epicsTime.h>

#include "zuvodAV.h"

namespace zuvodav {

// What the value operations read: the used type, the value buffer (a DBR_TIME_
// reply of that type, `elements` long) and the control buffer (a DBR_CTRL_
// reply of that type), which may be null.
struct Buffers {
    caDatatype type;
    const void* data;
    const void* info;
    unsigned long elements;
};

// The request types of a used type, by libca's own rule (dbf_text_dim is read
// at run time); -1 for a type that has none (DBF_NO_ACCESS, caTypeNative).
inline int valueRequestType(caDatatype type) { return dbf_type_to_DBR_TIME(type); }
inline int controlRequestType(caDatatype type) { return dbf_type_to_DBR_CTRL(type); }

// A type with a numeric value: every plain type but the text.
inline bool isNumeric(caDatatype type) { return type != caTypeString && valueRequestType(type) >= 0; }

// Engineering units ("" without a control buffer, for texts and enumerations);
// the field as the server filled it, which need not end inside it.
const char* units(const Buffers& b);
// Display precision of FLOAT and DOUBLE; 0 otherwise.
int precision(const Buffers& b);
// Whether two control buffers of `type` hold the same properties (units,
// precision, limits, state names), whatever their alarm, value and padding
// (a server's padding differs between replies).  A NaN limit is the same as
// another NaN: not a change.  Inline: the kind loaded apart calls it too.
template <class T>
bool sameLimit(T x, T y) {
    return x == y || (std::isnan(x) && std::isnan(y));
}
template <class Ctrl>
bool sameLimits(const Ctrl& a, const Ctrl& b) {
    return std::strncmp(a.units, b.units, sizeof a.units) == 0 &&
           sameLimit(a.upper_disp_limit, b.upper_disp_limit) &&
           sameLimit(a.lower_disp_limit, b.lower_disp_limit) &&
           sameLimit(a.upper_alarm_limit, b.upper_alarm_limit) &&
           sameLimit(a.upper_warning_limit, b.upper_warning_limit) &&
           sameLimit(a.lower_warning_limit, b.lower_warning_limit) &&
           sameLimit(a.lower_alarm_limit, b.lower_alarm_limit) &&
           sameLimit(a.upper_ctrl_limit, b.upper_ctrl_limit) &&
           sameLimit(a.lower_ctrl_limit, b.lower_ctrl_limit);
}
inline bool sameProperties(const void* a, const void* b, caDatatype type) {
    switch (type) {
    case caTypeShort:
        return sameLimits(*static_cast<const dbr_ctrl_short*>(a), *static_cast<const dbr_ctrl_short*>(b));
    case caTypeChar:
        return sameLimits(*static_cast<const dbr_ctrl_char*>(a), *static_cast<const dbr_ctrl_char*>(b));
    case caTypeLong:
        return sameLimits(*static_cast<const dbr_ctrl_long*>(a), *static_cast<const dbr_ctrl_long*>(b));
    case caTypeFloat: {
        const auto &x = *static_cast<const dbr_ctrl_float*>(a), &y = *static_cast<const dbr_ctrl_float*>(b);
        return x.precision == y.precision && sameLimits(x, y);
    }
    case caTypeDouble: {
        const auto &x = *static_cast<const dbr_ctrl_double*>(a), &y = *static_cast<const dbr_ctrl_double*>(b);
        return x.precision == y.precision && sameLimits(x, y);
    }
    case caTypeEnum: {
        const auto &x = *static_cast<const dbr_ctrl_enum*>(a), &y = *static_cast<const dbr_ctrl_enum*>(b);
        if (x.no_str != y.no_str)
            return false;
        for (int i = 0; i < x.no_str && i < MAX_ENUM_STATES; ++i)
            if (std::strncmp(x.strs[i], y.strs[i], MAX_ENUM_STRING_SIZE) != 0)
                return false;
        return true;
    }
    default:
        return true;
    }
}

// The control information's limits of a numeric type; all 0 otherwise.
zuvodAV::Limits limits(const Buffers& b);
// An enumeration's defined states, and the name of one below that count
// (terminated: in `text` when the server filled all of its field).
unsigned stateCount(const Buffers& b);
const char* stateName(const Buffers& b, unsigned index, char (&text)[MAX_STRING_SIZE]);

// Element `index` (below b.elements) of a numeric type, as floating point.
double elementAsDouble(const Buffers& b, unsigned long index);
// The same as an integer: floating point truncated toward zero, saturated at
// the limits of long, NaN as 0.
long elementAsLong(const Buffers& b, unsigned long index);
// That truncation of one number.
long truncateToLong(double value);

// Element `index` (below b.elements) of a type with a value type, as the text
// that zuvodAV::toStr() gives for a valid reading: written into `text` or
// pointing into the value or control buffer, terminated in either case, and
// shorter than MAX_STRING_SIZE.
const char* formatElement(const Buffers& b, unsigned long index, bool withUnits,
                          char (&text)[MAX_STRING_SIZE]);

// The alarm fields and time stamp of a value buffer (every DBR_TIME_ reply
// starts with them), read as the interface promises: a severity above INVALID
// reads as INVALID, a condition past the table as NO_ALARM, nanoseconds of a
// second or more carry into the seconds.
epicsAlarmSeverity severityOf(const void* data);
epicsAlarmCondition conditionOf(const void* data);
epicsTime stampOf(const void* data);

} // namespace zuvodav

#endif // ZUVODAV_FORMAT_H
