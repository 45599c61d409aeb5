// chanpoll's channel record, its printing and its requests, on the plain
// Channel Access interface.  The record is chanpoll's own, in a namespace of
// its own: it shares its name with the class library's PV class, which
// chanpoll does not use, and the two can never meet in one binary.
#ifndef CHANPOLL_H
#define CHANPOLL_H

#include <alarm.h>
#include <cadef.h>

namespace chanpoll {

//! One channel with its latest reading (data) and its static information (info).
struct zuvodAV {
    chid channel;
    //! What the last caget() asked: ECA_NORMAL once its read is queued, or why it is not.
    epicsInt32 status;
    //! Static data, of the channel's native type; null until cainfo() allocates it.
    union {
        dbr_ctrl_short SHORT;
        dbr_ctrl_float FLOAT;
        dbr_ctrl_enum ENUM;
        dbr_ctrl_char CHAR;
        dbr_ctrl_long LONG;
        dbr_ctrl_double DOUBLE;
    } * info;
    //! Dynamic data, of the channel's native type; null until caget() allocates it.
    union {
        dbr_sts_string STRING;
        dbr_sts_short SHORT;
        dbr_sts_float FLOAT;
        dbr_sts_enum ENUM;
        dbr_sts_char CHAR;
        dbr_sts_long LONG;
        dbr_sts_double DOUBLE;
    } * data;
    // The native types the buffers were sized and filled for.  A channel may
    // reconnect with another type; a buffer of the old one is never read as the new.
    short infoType;
    short dataType;
};

//! Prints one line about the record: its state, or its reading with alarm, units, limits.
void printPV(const zuvodAV* pv);

//! Severity of the reading; epicsSevInvalid without record or reading.
epicsAlarmSeverity PV_severity(const zuvodAV* pv);
//! Alarm condition of the reading; epicsAlarmNone without record or reading.
epicsAlarmCondition PV_status(const zuvodAV* pv);
//! Engineering units of the static data; "" without it.
const char* PV_units(const zuvodAV* pv);
//! Display precision of the static data; without it 4 for FLOAT, 6 for DOUBLE, else 0.
epicsInt16 PV_precision(const zuvodAV* pv);

//! A new record searched under `name` (the search completes in the next ca_pend_io), or null.
zuvodAV* newPV(const char* name);
//! Queues a status read into the dynamic data, allocated on first use.
int caget(zuvodAV* pv);
//! Queues a control read into the static data, once per record (and channel type).
int cainfo(zuvodAV* pv);
//! Placeholder: subscribes nothing and gives ECA_NORMAL.
int camonitor(zuvodAV* pv, void (*monitor)(const zuvodAV*));

} // namespace chanpoll

#endif
