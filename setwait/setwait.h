// The records, print operations and monitor callback of setwait and setwaitmt.
//
// One source serves both programs.  Built with SETWAIT_THREADS=1 (setwaitmt),
// the callback runs on libca's own threads: the print operations and the
// callback take accessMutex, and the callback signals monitorEvent after each
// update it handled.  Built with SETWAIT_THREADS=0 (setwait), nothing locks:
// libca calls back only while main waits inside it.
#ifndef SETWAIT_H
#define SETWAIT_H

#include <cadef.h>

#ifndef SETWAIT_THREADS
#define SETWAIT_THREADS 0
#endif

#if SETWAIT_THREADS
#include <epicsEvent.h>
#include <epicsMutex.h>
#endif

//! A channel whose value is a double: static information and latest reading.
struct epicsDoublePV {
    chid channel;
    dbr_ctrl_double info;
    dbr_sts_double data;
};

//! A channel whose value is an enumeration: state texts and latest reading.
struct epicsEnumPV {
    chid channel;
    dbr_ctrl_enum info;
    dbr_sts_enum data;
};

//! Connection-state texts, indexed by ca_state().
extern const char* const channel_state_str[4];

//! "NAME = 12.500 mm" and the alarm ending, or "NAME <connection lost>".
void printDoublePV(const epicsDoublePV* pv);
//! "NAME = Done" (or the state number) and the alarm ending, or "NAME <not found>".
void printEnumPV(const epicsEnumPV* pv);
//! Notes which update type the subscription on `channel` asked for, before it
//! is made.  libca hands the callback whatever type and count the server sent;
//! an update of another type than its record's, or with no element, is never
//! copied into the record.
void noteSubscription(chid channel, long type);
//! The subscription callback: copies the update into the record (args.usr) and prints it.
void monitor(event_handler_args args);

#if SETWAIT_THREADS
//! Guards the records' data against the callback, and keeps each record line whole.
extern epicsMutexId accessMutex;
//! Signalled after every update that the callback handled.
extern epicsEventId monitorEvent;
#endif

#endif
