// The records, print operations and monitor callback of setwait and setwaitmt,
// and what differs between the two programs.
//
// One dialogue (setwait.cc) and one set of records (records.cc) serve both.
// What differs has a file of its own, chosen by CMake: single.cc (setwait:
// libca calls back only while main waits inside it, nothing locks) and
// threads.cc (setwaitmt: preemptive callbacks on libca's own threads, the
// records under a mutex, an event that the callback signals after each update).
#ifndef SETWAIT_H
#define SETWAIT_H

#include <cadef.h>

namespace setwait {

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

//! "NAME = 12.500 mm" and the alarm ending, or "NAME <connection lost>".
void printDoublePV(const epicsDoublePV* pv);
//! "NAME = Done" (or the state number) and the alarm ending, or "NAME <not found>".
void printEnumPV(const epicsEnumPV* pv);
//! A read that gave no value this time, in the records' shape: "NAME <not
//! readable>" when `asked` (the request's status) says so, "NAME <no reply>"
//! when its reply did not come, or the channel's state when it is gone.
void printUnread(chid channel, int asked);
//! Notes which update type the subscription on `channel` asked for, before it
//! is made.  libca hands the callback whatever type and count the server sent;
//! an update of another type than its record's, or with no element, is never
//! copied into the record.
void noteSubscription(chid channel, long type);
//! The subscription callback: copies the update into the record (args.usr) and prints it.
void monitor(event_handler_args args);
//! Updates the callback has handled so far (read under RecordsLock).
unsigned long updatesSeen();

// --- what differs: single.cc (setwait) or threads.cc (setwaitmt) ---------------

//! Makes the Channel Access context (and what the variant needs beside it);
//! false, said on standard error, when it cannot.
bool startContext(const char* program);
//! Ends the context: no callback runs after it.
void endContext();
//! Asks for a channel; its search completes in the next ca_pend_io.
int createChannel(const char* name, chid* channel);
//! Subscribes the record to value and alarm changes of one element of `type`.
int subscribe(chtype type, chid channel, void* record);
//! Returns once the DONE record's value is non-zero.
void waitForDone(const epicsEnumPV& doneflag);
//! Returns once the callback has handled `count` updates, or `seconds` have passed.
void waitForUpdates(unsigned long count, double seconds);

//! Holds the records against the callback while it lives, and keeps each
//! record line whole (in setwait, where callbacks run only inside libca's
//! calls, it holds nothing).  It may nest.
class RecordsLock {
public:
    RecordsLock();
    ~RecordsLock();
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;
};
//! Called by the callback after each update it handled.
void updateHandled();

} // namespace setwait

#endif
