// What pvAccess' normative types (NTScalar, NTScalarArray, NTEnum) become in
// a PV's buffers, the same DBR_TIME_ and DBR_CTRL_ buffers that Channel Access
// replies land in, and what a write's values become in the server's structure.
// Private to the library: not installed.
//
//   value    double, float, int, short, byte, string: DOUBLE, FLOAT, LONG,
//            SHORT, CHAR, STRING; ubyte CHAR, ushort LONG (exact); uint, long,
//            ulong DOUBLE (exact up to 2^53); boolean CHAR.  An enumeration is
//            ENUM with its first 16 choices as the state names (each cut to
//            25 characters).  A text is cut to 39 characters; a byte below 0
//            reads as 256 more, as Channel Access' CHAR reads it.
//   alarm    severity as it is; the condition is the EPICS one that
//            alarm.message names (qsrv sends "HIGH", "LOLO", ...), else from
//            alarm.status by alarmStatusTable (pvamapping.cc).
//   time     secondsPastEpoch counts from 1970, EPICS time from 1990.
//   control  display.units, display.precision, display and control limits,
//            valueAlarm's limits; a limit the server does not send reads as 0.
// Any other structure connects as not accessible (caTypeNoAccess): get()
// says so, and nothing is read from it.
#ifndef ZUVODAV_PVAMAPPING_H
#define ZUVODAV_PVAMAPPING_H

#include <cstddef>
#include <string>
#include <vector>

#include <pv/bitSet.h>
#include <pv/pvData.h>

#include "zuvodAV.h"

namespace zuvodav {

namespace pvd = epics::pvData;

// What a structure's value field is: its type, its element count, and
// whether it is an enumeration or an array; caTypeNoAccess for no normative type.
struct Shape {
    caDatatype type;
    unsigned long count;
    bool isEnum;
    bool isArray;
};

// The fields of a structure that every reply and update reads, looked up
// once.  pvac keeps a monitor's structure from one update to the next while
// the channel's type stays, so its updates are read through the same
// lookups.  Valid while the structure is.
struct Fields {
    explicit Fields(const pvd::PVStructure& of);
    // A plain field read as the value, without alarm, time stamp or
    // control information (its root an empty structure).
    static Fields plain(const pvd::PVField& value);
    const pvd::PVStructure* root;
    const pvd::PVField* value;
    const pvd::PVScalar* precision;
    const pvd::PVScalar* severity;
    const pvd::PVScalar* status;
    const pvd::PVString* message;
    const pvd::PVScalar* seconds;
    const pvd::PVScalar* nanoseconds;
    // The field offsets [first, end) of display, control, valueAlarm and an
    // enumeration's choices, then of the value and the alarm (empty for one
    // the structure lacks).
    enum { display, control, valueAlarm, choices, valueField, alarm, parts };
    std::size_t ranges[parts][2];
};

// The value field of a structure: its type, count, and whether an enumeration.
Shape shapeOf(const Fields& fields);
// The pvData type of a caDatatype's element, as a DBR_ buffer holds it.
pvd::ScalarType scalarTypeOf(caDatatype type);
// The value field's elements as `type` into dest (room for `room`); gives
// how many.  Throws std::exception for a value that does not convert.
unsigned long storeValue(const Fields& fields, caDatatype type, void* dest, unsigned long room,
                         const std::vector<std::string>& choices);
// The choices of an enumeration value (its field `field`), as they came.
std::vector<std::string> choicesOf(const pvd::PVStructure& root, const char* field = "value.choices");
// The control buffer of `type` from the display, control and valueAlarm
// fields, or an enumeration's choices.
void storeControl(const pvd::PVStructure& root, caDatatype type, void* info,
                  const std::vector<std::string>& choices);
// Alarm and time stamp into the head that every DBR_TIME_ buffer starts with.
void storeAlarmAndTime(const Fields& fields, void* data);
// What an update changed: the value or its alarm (an enumeration's index, not
// its choices), and the control information (units, precision, limits, an
// enumeration's choices).  A time stamp alone is neither.
struct Changes {
    bool value;
    bool properties;
};
Changes changesOf(const Fields& fields, const pvd::BitSet& changed);
// The server's structure `build` with `count` values of `type` (DBR_ elements)
// in its value field (an enumeration's state by name or number), and the
// fields to send marked; throws std::exception for values that do not convert
// (an enumeration's state past 0..65535, the range of Channel Access' ENUM, among them).
// `valueAt`: the path (pvData's dotted form) of the field written, "" for
// the root's "value".
pvd::PVStructurePtr putStructure(const pvd::StructureConstPtr& build, const char* values, caDatatype type,
                                 unsigned long count, const std::vector<std::string>& choices,
                                 pvd::BitSet& tosend, const std::string& valueAt = std::string());

} // namespace zuvodav

#endif // ZUVODAV_PVAMAPPING_H
