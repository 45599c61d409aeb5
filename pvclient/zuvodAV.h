// zuvodAV: one EPICS process variable (PV) behind one object, over Channel Access, over pvAccess for a
// "pva://" name (docs/pvaccess.md), or in the process itself for a "loc://" name (docs/local.md).
//
//     zuvodAV pv("DEMO1-ID-GAP:READ", caTypeNative);   // links; connects in the background
//     std::cout << pv.get(2.0) << '\n';                // "DEMO1-ID-GAP:READ = 12.346 mm"
//     pv.put("15", 0.0);                               // one trace line, then the write
//
// Threads.  Each thread that uses the library has a client context of its own: a Channel Access context
// without preemptive callbacks, a pvAccess client for its "pva://" PVs, and the hand-over of its "loc://"
// PVs' updates.  The main thread's is made before main() runs (or earlier, by the first PV that needs it) and
// destroyed after main() returns; its creation is checked, and a failure is named by the first call that
// needs it.  PVs at namespace scope are fine in either order: a PV still linked when the context goes is
// released with it.  Any other thread's is made by its first call of the library and ends when the thread
// ends; the PVs still linked then are released with it, without events (as at the end of the process), and
// may be linked again by any thread.
//
// A linked PV belongs to the thread that linked it: its events run inside that thread's waiting calls only,
// and every call on it from another thread (get, put, link, unlink, subscribe, waitForConnect, a getPVs whose
// list holds it, the value accessors units(), precision(), alarmSeverity(), alarmStatus(), timestamp(),
// toLong(), toDouble(), toStr()) is refused with std::runtime_error "OPERATION: the PV belongs to another
// thread ..." (the refusal reads nothing of the PV but its owner: not even its name, which the owner thread
// may be changing meanwhile). An unlinked PV belongs to no thread: the next thread that links it makes it its
// own.  The other accessors (name(), connectionState(), datatype(), hasReading(), requestStatus(), ...) read
// the PV's own fields without a check, as any object's: call them on its thread. A linked PV must be
// destroyed (or unlinked first) on its own thread: destroyed on another, it ends the program with a message
// on standard error, as a joinable std::thread's destructor does, since its thread's callbacks would find it
// freed.  A link that an event asked for and that the thread's end overtakes (the event ran inside the
// program's own ca_pend_event) is not made, is said on standard error, and leaves the PV unlinked, no
// thread's.
//
//     std::vector<std::thread> workers;
//     for (const char* device : {"DEMO1", "DEMO2"})
//         workers.emplace_back([device] {             // a context of its own
//             zuvodAV gap((std::string(device) + "-ID-GAP:READ").c_str(), caTypeNative);
//             std::cout << gap.get(2.0) << '\n';      // its events run here only
//         });
//     for (auto& w : workers)
//         w.join();
//
// A thread not made by EPICS (a std::thread) leaves a small record in EPICS base 7.0.3.1 when it ends, as a
// plain libca program's does (base's "implicit" thread information, about 300 bytes, never freed); threads
// made with epicsThreadCreateOpt() leave nothing.
//
// Connection events run inside the library's waiting calls (waitForConnect, get, getPVs, put, putWait,
// waitForEvents, pendEvents), never in the middle of the program's own statements; libca runs them on its own
// thread while the caller's thread waits for it. Inside an event a PV may link and unlink itself or any other
// PV, and read everything the accessors give.  An unlink takes effect at once; a link is made once libca has
// returned, before the waiting call that ran the event goes on (before unlink() returns, for its own down
// event; when the program's own ca_pend_event ran it, by the next call of the library), and what it throws is
// thrown by that call.  A waiting call made inside an event is refused with std::runtime_error "OPERATION:
// not allowed inside a connection event ...". An event must not destroy the PV whose waiting call is running;
// it may destroy others, also those that a getPVs() is reading (they are then skipped). An exception thrown
// by an event is kept and rethrown by the waiting call that ran the event, once libca has returned; if a
// second one follows before that, its text is written on standard error and it is dropped.
//
// pvAccess calls back on threads of its own; what they bring is applied, and its events run, inside the same
// waiting calls, on the PV's own thread.
//
// No Channel Access status ends the process: the library reports through a routine of its own that prints
// libca's familiar text and returns, and installs its own handler for errors that servers send back.
//
// Every waiting call turns its time-out into one deadline and returns as soon as what it waits for has
// arrived.  A time-out of 0 polls once; a negative one has no limit, but a read returns at once when its
// channel disconnects.
//
// This header compiles as C++11 and later.
#ifndef ZUVODAV_H
#define ZUVODAV_H

#include <cstddef>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>

#include <alarm.h>
#include <cadef.h>
#include <epicsTime.h>

namespace zuvodav { // the library's own workings, not its interface
class PvAccess;
// The room in a PV for what the library keeps of it.
constexpr std::size_t pvStateSize = 144;
} // namespace zuvodav

// ---------------------------------------------------------------------------
// Errors
//
// Linking, reading and writing fail with std::invalid_argument or std::runtime_error, whose text starts with
// the operation's name ("zuvodAV::link: unknown error").  The four types below carry no text and are not
// derived from std::exception: a handler for std::exception does not catch them.

//! A channel, a value buffer or a control buffer could not be allocated.
class epicsExceptionOutOfMemory {};
//! A value was asked for, but the PV holds no valid reading (see "Readings").
class epicsExceptionNoData {};
//! An element index that is not below elements().
class epicsExceptionOutOfBounds {};
//! The PV's type has no numeric value (a text, or a channel without access).
class epicsExceptionInvalidConversion {};

// ---------------------------------------------------------------------------
// Types

//! The data types of a PV, numbered like Channel Access' DBF_ field types.
enum caDatatype {
    caTypeString = 0,   //!< 40-character text
    caTypeShort = 1,    //!< signed 16-bit integer
    caTypeFloat = 2,    //!< 32-bit floating point
    caTypeEnum = 3,     //!< unsigned 16-bit state index
    caTypeChar = 4,     //!< unsigned 8-bit integer
    caTypeLong = 5,     //!< signed 32-bit integer
    caTypeDouble = 6,   //!< 64-bit floating point
    caTypeNoAccess = 7, //!< a channel whose native type is DBF_NO_ACCESS
    caTypeNative = 8    //!< as a requested type: the channel's own; as a used type: none yet
};

// ---------------------------------------------------------------------------
// The PV

class zuvodAV {
public:
    //! Names of the caDatatype values: "STRING" ... "DOUBLE", "NO_ACCESS", "UNDEFINED".
    static const char* const dataTypeStrings[9];
    //! Names of the channel states: "never connected", "disconnected", "connected", "closed".
    static const char* const connectionStateStrings[4];

    // --- linking and connection -------------------------------------------

    //! Makes a PV and, when channelName is not null, links it (see link()).
    zuvodAV(const char* channelName, caDatatype preferredDatatype);
    //! Unlinks the PV.  A subclass's connectionDownEvent() is not called: that part is gone.
    virtual ~zuvodAV();

    // The library calls back with the object's address: identity matters.
    zuvodAV(const zuvodAV&) = delete;
    zuvodAV& operator=(const zuvodAV&) = delete;

    //! Unlinks the PV if linked, then asks Channel Access (pvAccess, for a "pva://" name) for the channel.
    //! The connection arrives later, inside a waiting call.  A null name only unlinks. A name may say its
    //! protocol: "ca://NAME" is NAME over Channel Access, "pva://NAME" is NAME over pvAccess, where the PV
    //! connects once a first reply has told its type; name() gives either as given, prefix included.
    //! "pva://NAME/a/b" is the part a.b of NAME's structure: a normative scalar, array or enumeration there
    //! (a group member, say) is read, written and followed as a PV of its own; a plain field there is read
    //! and written as the value, without alarm or time stamp.  The server is asked for that part only; a bad
    //! path is refused with std::invalid_argument "zuvodAV::link: NAME: REASON". A Channel Access name goes
    //! to libca whole, '/' and all. "loc://NAME" is a PV of the process itself, whose one value every PV
    //! linked to NAME shares, on any thread; it connects in the next waiting call and answers every read and
    //! write inside the call.  Its first link may define it: "loc://NAME(2.5)" a DOUBLE, "(3)" a LONG,
    //! "(\"auto\")" a STRING, "(1,2,3)" an array of DOUBLE (1000 elements at most); a bare name is one DOUBLE
    //! 0 when new.  A bad definition, and one that differs in type or count from the first link's, are
    //! refused with std::invalid_argument "zuvodAV::link: NAME: REASON". The preferred type is one of
    //! caTypeString ... caTypeDouble, or caTypeNative. Throws std::invalid_argument "zuvodAV::link: channel
    //! name too long", "zuvodAV::link: bad datatype" or "zuvodAV::link: pvAccess is not available in this
    //! build", std::runtime_error "zuvodAV::link: unknown error", or epicsExceptionOutOfMemory; the PV is
    //! then unlinked.
    void link(const char* channelName, caDatatype preferredDatatype);
    //! Releases the channel and both buffers, and ends a subscription; calls connectionDownEvent() first.
    void unlink();

    //! Processes events (of both protocols) until pv has connected once since its link (pv null: until no
    //! linked PV is waiting for its first connection), in slices of 1 ms growing by 1.2 up to 0.5 s, each
    //! ended early by libca's activity. Gives back what remains of timeoutSec, measured against one deadline:
    //! 0 when it ran out.  0 polls once; a negative time-out waits without limit and is given back unchanged.
    //! An unlinked pv is not waited for.
    static double waitForConnect(double timeoutSec, zuvodAV* pv);

    //! Called after each connection, once the buffers are sized (and unread).  Does nothing here.
    virtual void connectionUpEvent();
    //! Called at each loss of connection and at unlink.  Does nothing here.
    virtual void connectionDownEvent();

    //! The channel name as given to link(), a "ca://", "pva://" or "loc://" prefix (and a loc:// definition)
    //! included; "" when unlinked.
    const char* name() const;
    //! cs_never_conn, cs_prev_conn, cs_conn or cs_closed; cs_never_conn when unlinked.
    channel_state connectionState() const;
    //! Text of connectionState().
    const char* connectionStateStr() const { return connectionStateStr(connectionState()); }
    //! Text of a channel state; "closed" for a value outside the table.
    static const char* connectionStateStr(channel_state state) {
        return connectionStateStrings[static_cast<unsigned>(state) <= cs_closed ? state : cs_closed];
    }
    //! The type in which the value is read and held; caTypeNative before the first connection.
    caDatatype datatype() const;
    //! Text of datatype().
    const char* datatypeStr() const { return dataTypeStrings[datatype()]; }
    //! Number of elements of the channel; 0 when unlinked.  A pvAccess array has no fixed size: its PV counts
    //! the most elements a reply carried since the connection (the value buffer grows to them).
    unsigned long elements() const;
    //! True when the server grants read access.  pvAccess tells no access rights: a connected pvAccess PV
    //! counts as readable.
    bool hasReadAccess() const;
    //! True when the server grants write access.  A connected pvAccess PV counts as writable; a write its
    //! server refuses shows in writeStatus().
    bool hasWriteAccess() const;

    // --- reading -----------------------------------------------------------
    //
    // Readings.  A PV holds a valid reading from a good reply until one of:
    //   - a connection (the first, or a reconnection, whatever its type and
    //     count): the buffers start unread, and nothing of the old ones is kept;
    //   - a read that failed: refused by the library (no read access) or by
    //     libca, or answered by the server with an error (a conversion it
    //     cannot make, an array larger than it sends);
    //   - unlink.
    // A read whose reply misses the time-out, and a disconnection, keep the last good reading (with its own
    // time stamp); requestStatus() says why it is not current.  Without a valid reading (hasReading() false)
    // toStr() gives "<no valid reading>" ("<not connected>" before the first connection), toDouble()/toLong()
    // throw epicsExceptionNoData, alarmSeverity() is epicsSevInvalid, alarmStatus() epicsAlarmNone,
    // timestamp() the EPICS epoch.  A subscription's update is a good reply too.

    //! Reads all elements with alarm status and time stamp; waits for a first connection within the same
    //! time-out.  A reply that misses the time-out is not an error: the last good reading stays, and
    //! requestStatus() is ECA_TIMEOUT.  A reply the server refuses leaves no valid reading, with the server's
    //! status in requestStatus().  requestStatus() is ECA_NORMAL after a good reply.  Throws
    //! std::runtime_error "zuvodAV::get: PV not linked to a channel", "zuvodAV::get: NAME never connected"
    //! (or "disconnected", "closed"; also when the channel disconnects while the reply is awaited), or
    //! "zuvodAV::get: NAME not readable" when the server grants no read access (requestStatus()
    //! ECA_NORDACCESS, no valid reading).
    zuvodAV& get(double timeoutSec);

    //! Reads a list of PVs with one wait for all replies:
    //!     zuvodAV::getPVs(2.0, a, &b, &c, (zuvodAV*)NULL);
    //! PVs not connected yet share that wait: each is asked for the moment it connects, so one that never
    //! connects costs the time-out, not the others' readings. Gives the number of faults: PVs not linked
    //! (their requestStatus() is ECA_BADCHID, not reported), PVs not connected (ECA_TIMEOUT when the
    //! connection wait ran out, ECA_DISCONN when disconnected; reported as "caget: NAME never connected" or
    //! "... disconnected"), PVs without read access (ECA_NORDACCESS, "caget: NAME not readable"), requests
    //! refused and replies the server refused (reported as "caget: NAME"), plus one when the common wait ran
    //! out (reported as "caget"; the PVs without a reply then have ECA_TIMEOUT).
    static int getPVs(double timeoutSec, zuvodAV& pv1, ...);
    //! The same for any number of PVs: the null-free range [first, last) of PV pointers. Null pointers in the
    //! range count as not linked.
    static int getPVs(double timeoutSec, zuvodAV* const* first, zuvodAV* const* last);

    //! True while the PV holds a valid reading (see "Readings" above).
    bool hasReading() const;

    //! Elements that the last good reply carried; 0 without a valid reading. A read asks for elements() and
    //! gets them all; a subscription's update carries the server's current length (a waveform's NORD), which
    //! may be fewer.  The elements past it read as zero, as a server pads them.
    unsigned long replyElements() const;

    //! Channel Access status of this PV's last read, by get() or getPVs(): ECA_NORMAL when its reply arrived
    //! and was good.
    int requestStatus() const;

    // --- writing -----------------------------------------------------------

    //! Writes `elements` values of `datatype` from `value` (Channel Access converts them to the channel's
    //! type), after printing the trace line "putting NAME, elements: N, datatype: TYPE FIRSTVALUE" on
    //! standard output. Does not wait for the server to process the value: a write that the server refuses is
    //! learnt inside a later waiting call, and shows in writeStatus().  Throws std::runtime_error
    //! "zuvodAV::put: PV not linked to a channel", "zuvodAV::put: NAME never connected" (or "disconnected",
    //! "closed"), "zuvodAV::put: NAME not writable".
    zuvodAV& put(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec);

    //! Writes one LONG (signed 32-bit).  A value outside -2147483648..2147483647 is refused with
    //! std::invalid_argument "zuvodAV::put: value out of range for LONG" before anything is sent: it is never
    //! narrowed to another number.
    zuvodAV& put(long value, double timeoutSec);
    //! Writes one DOUBLE.
    zuvodAV& put(double value, double timeoutSec) { return put(&value, 1, caTypeDouble, timeoutSec); }
    //! Writes one STRING.  The text is copied into a zero-filled 40-character element first: a longer one is
    //! cut to its first 39 characters.  A null text is refused with std::invalid_argument "zuvodAV::put: null
    //! text".
    zuvodAV& put(const char* value, double timeoutSec);

    //! Writes like put(), with the same trace line first, and waits until the server reports the write
    //! processed (ca_array_put_callback, as caput -c), within the time-out, which also bounds the wait for a
    //! first connection. Throws std::runtime_error "zuvodAV::putWait: PV not linked to a channel",
    //! "zuvodAV::putWait: NAME never connected" (or "disconnected", "closed"; also when the channel
    //! disconnects before the server answers), "zuvodAV::putWait: NAME not writable", "zuvodAV::putWait: NAME
    //! timed out" (the write may still complete later), or "zuvodAV::putWait: NAME refused the write: REASON"
    //! (libca's text of the server's status, also in writeStatus()); std::invalid_argument "zuvodAV::putWait:
    //! bad datatype".
    zuvodAV& putWait(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec);
    //! putWait() of one LONG; refused like put(long, double) when out of range.
    zuvodAV& putWait(long value, double timeoutSec);
    //! putWait() of one DOUBLE.
    zuvodAV& putWait(double value, double timeoutSec) { return putWait(&value, 1, caTypeDouble, timeoutSec); }
    //! putWait() of one STRING, cut and refused like put(const char*, double).
    zuvodAV& putWait(const char* value, double timeoutSec);

    //! Channel Access status of this PV's last put(): ECA_NORMAL once sent, until the server refuses it
    //! (ECA_PUTFAIL, ECA_NOWTACCESS, ...), which the library learns inside a later waiting call (a get()
    //! after the put() is enough: replies come in order), or in put()'s own poll of what has arrived when the
    //! refusal is in by then.
    int writeStatus() const;
    //! Text of writeStatus(): the server's own words where its protocol sends them with a refusal (pvAccess:
    //! "Put not permitted"), else libca's text of the status.  Valid until the next write or unlink of this
    //! PV.
    const char* writeStatusText() const;

    // --- following changes -------------------------------------------------
    //
    // A subscription makes the server send the PV's value whenever it changes (by default: its value, or its
    // alarm state).  Each update lands in the value buffer as a good reading, and then valueChangedEvent()
    // runs.  Like the connection events, it runs inside the library's waiting calls (waitForEvents,
    // pendEvents, and also get, getPVs, put, putWait, waitForConnect) while the caller's thread waits in
    // them, and it may do what they may: read every accessor, link, unlink or subscribe itself or any other
    // PV; not make a waiting call.  What it throws is rethrown by the waiting call that ran it.  An update
    // that the server could not give (read access taken away) leaves no valid reading, is reported, and runs
    // the event too.  After each connection the first update's event waits for the channel's control
    // information (units, precision, states), which a server may answer after it; should the next update come
    // first, the event runs then, with what there is: every update runs its own event.
    //
    // A subscription asked for before the first connection starts with it; it survives disconnections (no
    // updates meanwhile) and is renewed by the library when the channel comes back with another type or
    // count, the buffer then sized anew; it ends at unsubscribe(), unlink() and in the destructor.
    //
    // Properties.  With DBE_PROPERTY in the mask the PV's control information (units, precision, limits,
    // state names) is kept current, and an update that brings other values than the PV holds runs
    // propertyChangedEvent() with them in the accessors: alone when the value did not change (a Channel
    // Access server sends such changes apart, a pvAccess server in an update that marks only them), else
    // before the update's valueChangedEvent().  Without DBE_PROPERTY, a pvAccess update that changed only
    // properties updates them and runs no event, as a Channel Access server sends none.
    //
    // Losses.  An update that pvAccess merged into a later one because its queue was full (the client fell
    // behind) is counted by lostUpdates(); ZUVODAV_PVA_QUEUE_SIZE (2 to 10000, default 4) sets that queue's
    // length.  A Channel Access server merges the updates of a slow client without telling it: none counted.

    //! Subscribes to the PV's changes: `mask` is a set of DBE_VALUE, DBE_ALARM, DBE_ARCHIVE and DBE_PROPERTY
    //! (caeventmask.h); asking again with another mask renews the subscription.  Throws std::runtime_error
    //! "zuvodAV::subscribe: PV not linked to a channel", std::invalid_argument "zuvodAV::subscribe: bad event
    //! mask".
    void subscribe(unsigned mask = DBE_VALUE | DBE_ALARM);
    //! Ends the subscription, if any; the last reading stays.
    void unsubscribe();
    //! True between subscribe() and its end.
    bool isSubscribed() const;

    //! Called after each update of a subscription.  Does nothing here.
    virtual void valueChangedEvent();
    //! Called when an update brought other properties (see above).  Does nothing here.
    virtual void propertyChangedEvent();
    //! Updates lost before they reached the PV since its link: each of pvAccess' overrun marks counts one
    //! (for one or more merged).
    unsigned long lostUpdates() const;

    //! Processes events (of both protocols) until at least one connection or value event has run, or the
    //! time-out has passed; returns at once when one arrives.  Gives back what remains of timeoutSec (0 when
    //! it ran out; a negative time-out waits without limit and is given back unchanged).
    static double waitForEvents(double timeoutSec);
    //! Runs connection and value events as they arrive, for the whole of `seconds`, then returns; 0 or less
    //! runs those that are waiting.  Each event runs the moment its update arrives, with nothing handed over
    //! in between, which makes this the cheapest way to follow changes that come often.  An exception from an
    //! event ends it early and is rethrown.
    static void pendEvents(double seconds);

    // --- whole structures (pvAccess) --------------------------------------
    //
    // A "pva://" PV whose structure (or the part its path names) is none of the three normative shapes (a
    // group of records, an NTTable, an NTNDArray, a nested structure, a union) holds all of it.  Its value is
    // one STRING, the type ID ("structure", "epics:nt/NTTable:1.0"), with the alarm and time stamp of its own
    // alarm and timeStamp fields where it has them.  Its fields are read by path ('/'-separated, as in
    // "pva://NAME/a/b"; a union's path reads its chosen member), from the last reading.  These calls check
    // the thread like the value accessors and throw std::invalid_argument "zuvodAV::field: NAME holds no
    // whole structure" or "... has no field PATH", epicsExceptionNoData without a reading,
    // epicsExceptionOutOfBounds past a field's elements, epicsExceptionInvalidConversion for a number of a
    // text.

    //! A field: its path, pvData's type name ("double", "string[]", "enum_t", "structure", "union"), its
    //! elements (a scalar 1, an array its length, a structure its fields, a union its member's) and depth (1:
    //! the top's own).
    struct FieldInfo {
        std::string path;
        std::string type;
        unsigned long elements;
        unsigned depth;
    };
    //! The fields, in pvget's order; 0 for a PV that holds no whole structure.
    unsigned long fieldCount() const;
    //! Field `index` of that list; throws epicsExceptionOutOfBounds past it.
    FieldInfo fieldAt(unsigned long index) const;
    //! Element `index` of the field at `path`: as a number (an enumeration's index), an integer (a 64-bit
    //! one exact where long holds it, others truncated like toLong()), text (its chosen name).
    double fieldDouble(const char* path, unsigned long index = 0) const;
    long fieldLong(const char* path, unsigned long index = 0) const;
    std::string fieldStr(const char* path, unsigned long index = 0) const;
    unsigned long fieldElements(const char* path) const; //!< its elements (see FieldInfo)
    //! The path of the NTTable column labelled `label` ("value/x"), "" for none.
    std::string tableColumn(const char* label) const;
    //! The structure as pvget prints it after the name and a space: one line a field, an NTTable as a table,
    //! an NTNDArray's value by type and count; after an update, as pvmonitor, the fields it changed.
    std::string structureText() const;
    //! Writes text into the field at `path` (a scalar, array or enumeration) and waits like putWait(), after
    //! the trace line "putting NAME/PATH, elements: 1, datatype: STRING VALUE"; throws like putWait() (as
    //! "zuvodAV::putField"), std::invalid_argument for such a path.
    zuvodAV& putField(const char* path, const char* value, double timeoutSec);

    // --- value access and formatting --------------------------------------

    //! Engineering units; "" for texts, enumerations and before the first connection.
    const char* units() const;
    //! Display precision of FLOAT and DOUBLE channels; 0 for other types.
    int precision() const;
    //! The limits of a numeric PV's control information (display, control, alarm LOLO/HIHI, warning
    //! LOW/HIGH), as the server sent them (NaN where a record's alarm severity is none); all 0 otherwise.
    struct Limits {
        double displayLow, displayHigh, controlLow, controlHigh, alarmLow, alarmHigh, warningLow, warningHigh;
    };
    Limits limits() const;
    //! An enumeration's state names: how many (0 for other types), and each (throws
    //! epicsExceptionOutOfBounds; the text, as toStr()'s, valid until the next such call).
    unsigned stateCount() const;
    const char* stateName(unsigned index) const;

    //! Severity of the last reading; epicsSevInvalid without one (or out of range).
    epicsAlarmSeverity alarmSeverity() const;
    //! Text of alarmSeverity().
    const char* alarmSeverityStr() const { return alarmSeverityStr(alarmSeverity()); }
    //! Text of a severity; "INVALID" for a value outside the table.
    static const char* alarmSeverityStr(epicsAlarmSeverity sevr) {
        return epicsAlarmSeverityStrings[static_cast<unsigned>(sevr) < ALARM_NSEV ? sevr : epicsSevInvalid];
    }
    //! Alarm condition of the last reading; epicsAlarmNone without one (or out of range).
    epicsAlarmCondition alarmStatus() const;
    //! Text of alarmStatus().
    const char* alarmStatusStr() const { return alarmStatusStr(alarmStatus()); }
    //! Text of a condition; "NO_ALARM" for a value outside the table.
    static const char* alarmStatusStr(epicsAlarmCondition stat) {
        return epicsAlarmConditionStrings[static_cast<unsigned>(stat) < ALARM_NSTATUS ? stat
                                                                                      : epicsAlarmNone];
    }
    //! Time stamp of the last reading; the EPICS epoch (1990-01-01) without one. Nanoseconds of a second or
    //! more (a server's) carry into the seconds.
    epicsTime timestamp() const;

    //! Element `index` as an integer; floating point is truncated toward zero (saturated at the limits of
    //! long; NaN gives 0).  Throws, in this order, epicsExceptionNoData (before the first connection),
    //! epicsExceptionOutOfBounds, epicsExceptionInvalidConversion (a text or a channel without access), or
    //! epicsExceptionNoData (no valid reading).
    long toLong(unsigned long index) const;
    //! Element `index` as floating point; throws like toLong().
    double toDouble(unsigned long index) const;
    //! Element `index` as text, formatted with the channel's precision, its enumeration state names and, when
    //! bit 0 of `flags` is set, its units. "<not connected>" before the first connection, "<not accessible>"
    //! for a channel without a value type, "<no valid reading>" otherwise when the PV holds none; throws
    //! epicsExceptionOutOfBounds. The text stays valid until the next toStr() or stream insertion of this PV
    //! (both write it into the same buffer of the PV).
    const char* toStr(int flags, unsigned long index) { return formatElement(flags, index); }

    //! The first element as floating point: toDouble(0).
    operator double() const { return toDouble(0); }
    //! Element `index` as floating point: toDouble(index).
    double operator[](unsigned long index) const { return toDouble(index); }

private:
    friend class zuvodav::PvAccess;
    friend std::ostream& operator<<(std::ostream& out, const zuvodAV& pv);
    const char* formatElement(int flags, unsigned long index) const;

    // What the library keeps per PV (its channel, buffers, statuses, operations and links: core/pvstate.h),
    // in the object itself, so that a Channel Access PV costs no allocation of its own.
    alignas(void*) unsigned char state[zuvodav::pvStateSize];
};

// ---------------------------------------------------------------------------
// Stream insertion; none writes a separator or line end of its own.

//! NAME = VALUE, with the value's units: "DEMO1-ID-GAP:READ = 12.346 mm".  Writes the text into the buffer
//! that toStr() gives back (the PV is const, the buffer scratch).
inline std::ostream& operator<<(std::ostream& out, const zuvodAV& pv) {
    return out << pv.name() << " = " << pv.formatElement(1, 0);
}
//! "NO_ALARM", "MINOR", "MAJOR", "INVALID".
inline std::ostream& operator<<(std::ostream& out, epicsAlarmSeverity sevr) {
    return out << zuvodAV::alarmSeverityStr(sevr);
}
//! "NO_ALARM", "READ", ..., "HIGH", ... (the EPICS alarm condition names).
inline std::ostream& operator<<(std::ostream& out, epicsAlarmCondition stat) {
    return out << zuvodAV::alarmStatusStr(stat);
}
//! "STRING", "SHORT", ..., "UNDEFINED"; "UNDEFINED" for a value outside the table too.
inline std::ostream& operator<<(std::ostream& out, caDatatype type) {
    return out << zuvodAV::dataTypeStrings[static_cast<unsigned>(type) <= caTypeNative ? type : caTypeNative];
}

#endif // ZUVODAV_H
