// zuvodAV: the PV class.  See zuvodAV.h for the interface.
#include "zuvodAV.h"

#include "context.h"
#include "format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <db_access.h>

namespace {

using zuvodav::caContext;
using zuvodav::Deadline;

const char sourceFile[] = "zuvodAV.cc";

// The reporting convention: only a status without the success bit is
// reported, and no status ends the process.
void report(int status, const char* context, int line) { zuvodav::report(status, context, sourceFile, line); }

using zuvodav::controlRequestType;
using zuvodav::valueRequestType;

// Resizes a buffer; on failure releases it and leaves null, as if never allocated.
bool resize(void*& buffer, size_t size) {
    void* resized = std::realloc(buffer, size);
    if (!resized) {
        std::free(buffer);
        buffer = nullptr;
        return false;
    }
    buffer = resized;
    return true;
}

// Runs a connection event, keeping what it throws for the waiting call.
template <class Event>
void runEvent(caContext& context, Event event) {
    ++context.eventsRun;
    caContext::InEvent inEvent(context);
    try {
        event();
    } catch (...) {
        context.park(std::current_exception());
    }
}

} // namespace

const char* const zuvodAV::dataTypeStrings[9] = {
    "STRING", "SHORT", "FLOAT", "ENUM", "CHAR", "LONG", "DOUBLE", "NO_ACCESS", "UNDEFINED",
};

const char* const zuvodAV::connectionStateStrings[4] = {
    "never connected",
    "disconnected",
    "connected",
    "closed",
};

unsigned long zuvodAV::nconnecting = 0;

// ---------------------------------------------------------------------------
// Linking and connection

zuvodAV::zuvodAV(const char* channelName, caDatatype preferredDatatype)
    : channel(nullptr), data(nullptr), info(nullptr), dataElements(0), usedDatatype(caTypeNative),
      requestedDatatype(caTypeNative), status(ECA_NORMAL), putStatus(ECA_NORMAL), readsOutstanding(0),
      inListRead(false), readAtConnection(false), readingValid(false), controlWanted(false), eventMask(0),
      subscription(nullptr), putsOutstanding(0), server(0), prevLinked(nullptr), nextLinked(nullptr),
      stringrep() {
    if (channelName)
        link(channelName, preferredDatatype);
}

zuvodAV::~zuvodAV() {
    caContext* context = caContext::live();
    if (!context)
        return; // the context released our channel when it went
    // A list read that holds this PV must not touch it again.
    if (context->listRead)
        context->listRead->destroyed.push_back(this);
    context->cancelLink(this);
    // Runs after any subclass part is gone: the event would be the class's own
    // empty one, by design, so none is called.
    if (channel)
        releaseChannel(*context);
}

void zuvodAV::link(const char* channelName, caDatatype preferredDatatype) {
    // The plain types and the channel's own; anything else would connect as
    // "not accessible" and hide the caller's mistake.
    bool badType =
        static_cast<unsigned>(preferredDatatype) > caTypeNative || preferredDatatype == caTypeNoAccess;
    if (badType)
        channelName = nullptr; // unlinked, as after every refused link
    requestedDatatype = badType ? caTypeNative : preferredDatatype;
    if (!channelName && !channel) {
        if (caContext* context = caContext::live())
            context->cancelLink(this);
        if (badType)
            throw std::invalid_argument("zuvodAV::link: bad datatype");
        return;
    }
    caContext& context = caContext::forCall("zuvodAV::link");
    if (channel) {
        if (context.inDownEventOf == this)
            releaseChannel(context); // its own down event is running: not again
        else
            unlink();
    }
    context.cancelLink(this); // this call wins over one that an event asked for
    if (badType)
        throw std::invalid_argument("zuvodAV::link: bad datatype");
    if (!channelName)
        return;
    // The down event of that unlink may have linked anew: this call wins.
    if (channel)
        releaseChannel(context);
    if (context.inEvent()) {
        context.deferLink(this, channelName, preferredDatatype);
        return;
    }
    int rc = ca_create_channel(channelName, connectCallback, this, 0, &channel);
    if (rc == ECA_NORMAL) {
        ++nconnecting;
        context.enlist(this);
        return;
    }
    channel = nullptr;
    switch (rc) {
    case ECA_ALLOCMEM:
        throw epicsExceptionOutOfMemory();
    case ECA_STRTOBIG:
        throw std::invalid_argument("zuvodAV::link: channel name too long");
    case ECA_BADTYPE:
        throw std::invalid_argument("zuvodAV::link: bad datatype");
    case ECA_BADSTR:
        // EPICS 7 refuses an over-long name this way; an empty one too.
        if (*channelName)
            throw std::invalid_argument("zuvodAV::link: channel name too long");
        throw std::runtime_error("zuvodAV::link: unknown error");
    default:
        throw std::runtime_error("zuvodAV::link: unknown error");
    }
}

void zuvodAV::unlink() {
    if (!channel) {
        if (caContext* context = caContext::live())
            context->cancelLink(this); // one that an event asked for
        return;
    }
    caContext& context = caContext::forCall("zuvodAV::unlink");
    if (context.inDownEventOf == this) {
        // asked from inside this PV's own down event: no second event
        releaseChannel(context);
        return;
    }
    chid linked = channel;
    std::exception_ptr failure;
    {
        caContext::InDownEvent down(context, this);
        caContext::InEvent inEvent(context);
        try {
            connectionDownEvent(); // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The event may have unlinked or linked anew; then that channel is not ours to clear.
    if (channel == linked)
        releaseChannel(context);
    if (failure)
        std::rethrow_exception(failure);
}

void zuvodAV::releaseChannel(caContext& context) {
    context.cancelLink(this);
    context.delist(this);
    chid linked = channel;
    channel = nullptr;
    // Clearing cancels this channel's outstanding reads: a list read waiting
    // for one must not wait for it any longer.
    if (readAtConnection && context.listRead) {
        --context.listRead->connecting;
        --context.listRead->outstanding;
    } else if (inListRead && readsOutstanding && context.listRead && context.listRead->outstanding)
        --context.listRead->outstanding;
    readAtConnection = false;
    if (inListRead)
        status = ECA_BADCHID;
    if (context.listRead)
        context.listRead->released.push_back(this);
    readsOutstanding = 0;
    readingValid = false;
    context.forgetRequestsOn(linked);
    // Clearing the channel ends its subscription and its writes' answers.
    subscription = nullptr;
    eventMask = 0;
    putsOutstanding = 0;
    ca_clear_channel(linked);
    std::free(data);
    data = nullptr;
    dataElements = 0;
    std::free(info);
    info = nullptr;
    if (usedDatatype == caTypeNative)
        --nconnecting;
    usedDatatype = caTypeNative;
}

void zuvodAV::connectCallback(connection_handler_args args) {
    caContext* context = caContext::live();
    if (!context)
        return;
    ++context->activity;
    zuvodAV* pv = static_cast<zuvodAV*>(ca_puser(args.chid));
    if (args.op == CA_OP_CONN_UP) {
        runEvent(*context, [pv] { pv->connectionUp(); });
        return;
    }
    caContext::InDownEvent down(*context, pv);
    runEvent(*context, [pv] { pv->connectionDown(); });
}

void zuvodAV::connectionUp() {
    if (usedDatatype == caTypeNative)
        --nconnecting;
    // The list read in progress waits for this connection; it waits for the
    // reply instead once the read below is asked for.
    caContext* context = caContext::live();
    bool forList = readAtConnection && context && context->listRead;
    if (forList) {
        --context->listRead->connecting;
        --context->listRead->outstanding;
        inListRead = false; // until the read is asked for: no mark is left behind if that fails
    }
    readAtConnection = false;

    // Every connection starts unread: whatever the buffers held belongs to the
    // channel as it was, possibly of another type or count.
    readingValid = false;
    controlWanted = false;
    caDatatype oldType = usedDatatype;
    unsigned long oldCount = dataElements;
    if (context)
        server = context->serverOf(channel);
    caDatatype used = requestedDatatype;
    if (used == caTypeNative)
        used = static_cast<caDatatype>(ca_field_type(channel));
    // A type without request types (DBF_NO_ACCESS, or a requested type out of
    // range) still counts as connected; it is merely not accessible.
    if (valueRequestType(used) < 0)
        used = caTypeNoAccess;
    usedDatatype = used;

    int valueType = valueRequestType(used);
    if (valueType < 0) {
        // No size to read from libca's tables: a zero-filled header that reads
        // as "no valid value", so that the value operations say "not accessible".
        // Its elements are counted for the index checks, never read.
        dataElements = 0;
        if (!resize(data, sizeof(dbr_time_double)))
            throw epicsExceptionOutOfMemory();
        dataElements = ca_element_count(channel);
        std::memset(data, 0, sizeof(dbr_time_double));
        static_cast<dbr_time_double*>(data)->severity = epicsSevInvalid;
        std::free(info);
        info = nullptr;
        endSubscription(); // nothing it could deliver fits
        if (forList)
            readAtConnectionFor(*context);
        connectionUpEvent();
        return;
    }

    unsigned long count = ca_element_count(channel);
    size_t size = dbr_size[valueType];
    dataElements = 0;
    if (count > 0) {
        size_t extra = count - 1;
        if (extra > (std::numeric_limits<size_t>::max() - size) / dbr_value_size[valueType]) {
            std::free(data);
            data = nullptr;
            throw epicsExceptionOutOfMemory();
        }
        size += extra * dbr_value_size[valueType];
    }
    if (!resize(data, size))
        throw epicsExceptionOutOfMemory();
    std::memset(data, 0, size);
    dataElements = count;

    if (used == caTypeString) {
        std::free(info);
        info = nullptr;
    } else {
        int controlType = controlRequestType(used);
        if (!resize(info, dbr_size[controlType]))
            throw epicsExceptionOutOfMemory();
        std::memset(info, 0, dbr_size[controlType]); // no units until the server's arrive
        controlWanted = true;
        askControl();
    }
    // libca renews a subscription by itself after a reconnection, with the
    // type and count it was made with: those must still fit the buffer.
    if (subscription && (used != oldType || count != oldCount))
        endSubscription();
    if (eventMask && !subscription)
        startSubscription();
    if (forList)
        readAtConnectionFor(*context);
    connectionUpEvent();
}

void zuvodAV::askControl() {
    // Without read access the server would refuse it: asked again by the
    // first read that has access.
    if (!controlWanted || !info || !ca_read_access(channel))
        return;
    controlWanted = false;
    int rc = ca_array_get_callback(controlRequestType(usedDatatype), 1, channel, controlCallback, this);
    report(rc, "zuvodAV::connectionUp", __LINE__);
}

void zuvodAV::connectionDown() { connectionDownEvent(); }

void zuvodAV::connectionUpEvent() {}
void zuvodAV::connectionDownEvent() {}
void zuvodAV::valueChangedEvent() {}

// ---------------------------------------------------------------------------
// Following changes

void zuvodAV::subscribe(unsigned mask) {
    (void)caContext::forCall("zuvodAV::subscribe");
    if (!channel)
        throw std::runtime_error("zuvodAV::subscribe: PV not linked to a channel");
    const unsigned known = DBE_VALUE | DBE_ARCHIVE | DBE_ALARM | DBE_PROPERTY;
    if (mask == 0 || (mask & ~known) != 0)
        throw std::invalid_argument("zuvodAV::subscribe: bad event mask");
    if (eventMask == mask && (subscription || ca_state(channel) != cs_conn))
        return; // as asked already
    endSubscription();
    eventMask = static_cast<unsigned char>(mask);
    if (ca_state(channel) == cs_conn && usedDatatype != caTypeNative)
        startSubscription();
}

void zuvodAV::unsubscribe() {
    if (!channel)
        return;
    (void)caContext::forCall("zuvodAV::unsubscribe");
    endSubscription();
    eventMask = 0;
}

void zuvodAV::startSubscription() {
    int type = valueRequestType(usedDatatype);
    if (type < 0 || !data)
        return; // no value type: nothing a server could send
    int rc =
        ca_create_subscription(type, dataElements, channel, eventMask, updateCallback, this, &subscription);
    if (rc != ECA_NORMAL) {
        subscription = nullptr;
        report(rc, (std::string("zuvodAV::subscribe: ") + ca_name(channel)).c_str(), __LINE__);
        return;
    }
    if (caContext* context = caContext::live())
        context->flush();
}

void zuvodAV::endSubscription() {
    if (!subscription)
        return;
    evid ending = subscription;
    subscription = nullptr;
    report(ca_clear_subscription(ending), "zuvodAV::unsubscribe", __LINE__);
}

void zuvodAV::updateCallback(event_handler_args args) { static_cast<zuvodAV*>(args.usr)->updated(args); }

void zuvodAV::updated(const event_handler_args& args) {
    caContext* context = caContext::live();
    if (!context)
        return;
    ++context->activity;
    if (args.status == ECA_DISCONN)
        return; // the connection event says so
    if (args.status != ECA_NORMAL) {
        // The server could not give the value (read access taken away): what
        // the buffer holds is no longer the PV's value.
        readingValid = false;
        report(args.status, (std::string("zuvodAV::subscribe: ") + name()).c_str(), __LINE__);
    } else if (!fitsBuffer(args)) {
        return; // from before a reconnection with another type or count
    } else {
        std::memcpy(data, args.dbr, dbr_size_n(args.type, args.count));
        readingValid = true;
    }
    runEvent(*context, [this] { valueChangedEvent(); });
}

void zuvodAV::pendEvents(double seconds) {
    caContext& context = caContext::forWait("zuvodAV::pendEvents");
    context.runCallbacksUntil(Deadline(seconds > 0.0 ? seconds : 0.0));
    context.deliver();
}

double zuvodAV::waitForEvents(double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::waitForEvents");
    Deadline deadline(timeoutSec);
    unsigned long seen = context.eventsRun;
    context.flush();
    context.waitFor(deadline, [&context, seen] { return context.eventsRun != seen; });
    context.deliver();
    return deadline.remaining();
}

void zuvodAV::controlCallback(event_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(args.usr);
    if (args.status != ECA_NORMAL) {
        // a disconnection says so on its own; anything else is worth a line
        if (args.status != ECA_DISCONN)
            report(args.status, "zuvodAV::connectionUp", __LINE__);
        return;
    }
    // A reply of a type the PV no longer uses (it reconnected meanwhile) does
    // not fit the buffer it has now.
    if (!pv->info || !args.dbr || static_cast<int>(args.type) != controlRequestType(pv->usedDatatype))
        return;
    std::memcpy(pv->info, args.dbr, dbr_size[args.type]);
}

double zuvodAV::waitForConnect(double timeoutSec, zuvodAV* pv) {
    caContext& context = caContext::forWait("zuvodAV::waitForConnect");
    Deadline deadline(timeoutSec);
    context.waitFor(deadline, [pv] {
        return pv ? !pv->channel || ca_state(pv->channel) != cs_never_conn : nconnecting == 0;
    });
    context.deliver();
    return deadline.remaining();
}

// ---------------------------------------------------------------------------
// Reading

void zuvodAV::waitConnected(caContext& context, const Deadline& deadline, const char* operation) {
    // A linked PV has no used type exactly until its first connection.
    if (usedDatatype == caTypeNative)
        context.waitFor(deadline, [this] { return !channel || ca_state(channel) != cs_never_conn; });
    context.deliver();
    if (!channel)
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    if (ca_state(channel) != cs_conn)
        throw std::runtime_error(std::string(operation) + ": " + ca_name(channel) + " " +
                                 connectionStateStr());
}

bool zuvodAV::fitsBuffer(const event_handler_args& args) const {
    return data && args.dbr && static_cast<int>(args.type) == valueRequestType(usedDatatype) &&
           args.count >= 0 && static_cast<unsigned long>(args.count) <= (dataElements ? dataElements : 1);
}

void zuvodAV::readCallback(event_handler_args args) { static_cast<zuvodAV*>(args.usr)->readReplied(args); }

void zuvodAV::readReplied(const event_handler_args& args) {
    if (readsOutstanding)
        --readsOutstanding;
    if (args.status != ECA_NORMAL) {
        status = args.status;
        // A disconnection ends the read, not the last good value; any other
        // failure means the server could not say what the value is now.
        if (args.status != ECA_DISCONN)
            readingValid = false;
    } else if (!fitsBuffer(args)) {
        // asked before a reconnection with another type or count
        status = ECA_BADTYPE;
    } else {
        std::memcpy(data, args.dbr, dbr_size_n(args.type, args.count));
        status = ECA_NORMAL;
        readingValid = true;
    }
    caContext* context = caContext::live();
    if (context)
        ++context->activity;
    if (!readsOutstanding && inListRead && context && context->listRead) {
        caContext::ListRead& list = *context->listRead;
        if (list.outstanding)
            --list.outstanding;
        // A good reply ends this PV's part; any other is the list read's to report.
        if (status == ECA_NORMAL)
            inListRead = false;
        else
            list.review = true;
    }
}

zuvodAV& zuvodAV::get(double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::get");
    if (!channel)
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    Deadline deadline(timeoutSec);
    waitConnected(context, deadline, "zuvodAV::get");
    if (!data) // connected, but its value buffer could not be allocated
        throw epicsExceptionOutOfMemory();
    int type = valueRequestType(usedDatatype);
    if (type < 0)
        return *this; // not accessible: nothing to read
    if (!hasReadAccess()) {
        status = ECA_NORDACCESS;
        readingValid = false;
        context.deliver();
        throw std::runtime_error(std::string("zuvodAV::get: ") + ca_name(channel) + " not readable");
    }
    askControl();
    // The count the value buffer was sized for: the channel's own while connected.
    int rc = ca_array_get_callback(type, dataElements, channel, readCallback, this);
    if (!(rc & CA_M_SUCCESS)) {
        report(rc, "zuvodAV::get", __LINE__);
        status = rc;
        readingValid = false;
        context.deliver();
        return *this;
    }
    ++readsOutstanding;
    status = ECA_TIMEOUT; // until the reply says otherwise
    // An event may unlink this PV meanwhile; a disconnection answers the read.
    context.startRequests();
    context.noteRequest(server, channel);
    context.waitForReplies(deadline, 1, [this] { return readsOutstanding == 0 || !channel; });
    context.deliver();
    if (!channel)
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    if (status == ECA_DISCONN)
        throw std::runtime_error(std::string("zuvodAV::get: ") + ca_name(channel) + " " +
                                 connectionStateStr());
    return *this;
}

// Why a list read could not ask for this PV's value, reported as caget would.
void zuvodAV::listReadFailed(int rc) {
    channel_state state = ca_state(channel);
    std::string what = std::string("caget: ") + ca_name(channel);
    if (usedDatatype == caTypeNative) {
        // the connection wait ran out: no circuit ever carried it
        status = ECA_TIMEOUT;
        report(status, (what + " never connected").c_str(), __LINE__);
    } else if (state != cs_conn) {
        status = ECA_DISCONN;
        report(status, (what + " disconnected").c_str(), __LINE__);
    } else if (!data) {
        status = ECA_ALLOCMEM;
        report(status, what.c_str(), __LINE__);
    } else if (valueRequestType(usedDatatype) < 0) {
        status = ECA_BADTYPE; // not accessible: nothing to ask for
    } else if (rc == ECA_NORDACCESS || !hasReadAccess()) {
        status = ECA_NORDACCESS;
        readingValid = false;
        report(status, (what + " not readable").c_str(), __LINE__);
    } else {
        status = rc;
        readingValid = false;
        report(rc, what.c_str(), __LINE__);
    }
}

// Asks for a listed PV's value; false (the failure reported) when it cannot.
bool zuvodAV::askForList(caContext& context) {
    int type = valueRequestType(usedDatatype);
    // libca refuses a read of a channel that is not connected or not readable
    // by itself: the channel is asked about its state only to name a failure,
    // not on the way of every read.
    int rc = ECA_BADTYPE;
    if (data && type >= 0) {
        askControl();
        rc = ca_array_get_callback(type, dataElements, channel, readCallback, this);
    }
    if (!(rc & CA_M_SUCCESS)) {
        listReadFailed(rc);
        return false;
    }
    ++readsOutstanding;
    context.noteRequest(server, channel);
    status = ECA_TIMEOUT; // until the reply says otherwise
    return true;
}

// At the first connection of a PV that the list read in progress found
// unconnected (while that list read runs).
void zuvodAV::readAtConnectionFor(caContext& context) {
    caContext::ListRead& list = *context.listRead;
    if (askForList(context)) {
        inListRead = true;
        ++list.outstanding;
        // The last one it waits for: sent now, not once the caller's thread
        // has taken over again.
        if (list.connecting == 0)
            context.flush();
        return;
    }
    ++list.faults; // reported here
}

int zuvodAV::getPVs(double timeoutSec, zuvodAV* const* first, zuvodAV* const* last) {
    caContext& context = caContext::forWait("zuvodAV::getPVs");
    Deadline deadline(timeoutSec);
    caContext::ListRead list;
    context.listRead = &list;
    int faults = 0;
    context.startRequests();
    // Whatever happens, the list read ends here: no PV keeps its mark (the
    // last loop below takes them off on the way out without an exception).
    struct End {
        caContext& context;
        zuvodAV* const* first;
        zuvodAV* const* last;
        bool marksOff;
        ~End() {
            if (!marksOff)
                for (zuvodAV* const* at = first; at != last; ++at)
                    if (*at && !context.listRead->wasDestroyed(*at))
                        (*at)->inListRead = (*at)->readAtConnection = false;
            context.listRead = nullptr;
        }
    } end{context, first, last, false};

    for (zuvodAV* const* at = first; at != last; ++at) {
        zuvodAV* pv = *at;
        if (!pv) {
            ++faults;
            continue;
        }
        if (list.wasDestroyed(pv))
            continue; // counted at the end, with those that events destroy meanwhile
        if (!pv->channel) {
            if (list.wasReleased(pv))
                continue; // by an event meanwhile: counted at the end
            pv->status = ECA_BADCHID;
            ++faults;
            continue;
        }
        if (pv->readAtConnection)
            continue; // listed twice: its connection asks for it once
        if (pv->usedDatatype == caTypeNative) {
            // Not connected yet: its connection event asks for it, the moment
            // it connects, while the others' replies come in.
            pv->inListRead = pv->readAtConnection = true;
            pv->status = ECA_TIMEOUT;
            ++list.outstanding;
            ++list.connecting;
            continue;
        }
        if (!pv->askForList(context)) {
            ++faults;
            continue;
        }
        if (!pv->inListRead) {
            pv->inListRead = true;
            ++list.outstanding;
        }
    }
    if (list.connecting && !context.waitFor(deadline, [&list] { return list.connecting == 0; })) {
        // Those that did not connect in time are faults of their own, not
        // missing replies; each time it is listed, as a read of each would be.
        for (zuvodAV* const* at = first; at != last; ++at)
            if (*at && !list.wasDestroyed(*at) && (*at)->readAtConnection) {
                (*at)->listReadFailed(ECA_BADTYPE);
                ++faults;
            }
        for (zuvodAV* const* at = first; at != last; ++at)
            if (*at && !list.wasDestroyed(*at) && (*at)->readAtConnection) {
                (*at)->inListRead = (*at)->readAtConnection = false;
                --list.connecting;
                --list.outstanding;
            }
    }
    bool answered =
        context.waitForReplies(deadline, list.outstanding, [&list] { return list.outstanding == 0; });

    // Each good reply has taken its PV's mark off already: the PVs are looked
    // at again only when something else happened (touching every PV again
    // would move it between this thread's cache and libca's once more).
    bool review = list.review || !answered || !list.destroyed.empty() || !list.released.empty();
    for (zuvodAV* const* at = first; review && at != last; ++at) {
        zuvodAV* pv = *at;
        if (!pv)
            continue; // counted above
        if (list.wasDestroyed(pv)) {
            ++faults;
            continue;
        }
        if (list.wasReleased(pv)) {
            // unlinked by an event after it was asked for (or even answered)
            pv->status = ECA_BADCHID;
            pv->inListRead = true;
        }
        if (!pv->inListRead)
            continue;
        pv->inListRead = false;
        if (pv->status == ECA_NORMAL || pv->status == ECA_TIMEOUT)
            continue; // a missing reply is the common wait's fault
        std::string what = std::string("caget: ") + pv->name();
        if (pv->status == ECA_DISCONN)
            what += " disconnected";
        report(pv->status, what.c_str(), __LINE__);
        ++faults;
    }
    end.marksOff = true;
    faults += list.faults;
    if (!answered) {
        report(ECA_TIMEOUT, "caget", __LINE__);
        ++faults;
    }
    context.deliver();
    return faults;
}

// The interface's C-style list, null-terminated; the range form is its typed twin.
int zuvodAV::getPVs(double timeoutSec, zuvodAV& pv1, ...) { // NOLINT(cert-dcl50-cpp)
    // Collect the list first; the range form does the work.  A short list
    // lives on the stack, so the common case allocates nothing.
    zuvodAV* few[16];
    std::vector<zuvodAV*> many;
    size_t n = 0;
    few[n++] = &pv1;
    va_list args;
    // The interface puts a reference before the "...".  Formally that leaves
    // va_start undefined; every ABI that EPICS supports passes the reference
    // as a pointer, and gcc and clang find the variable arguments after it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    // cppcheck-suppress va_start_referencePassed
    va_start(args, pv1);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    for (zuvodAV* pv = va_arg(args, zuvodAV*); pv; pv = va_arg(args, zuvodAV*)) {
        if (n < 16) {
            few[n++] = pv;
            continue;
        }
        if (many.empty())
            many.assign(few, few + n);
        many.push_back(pv);
    }
    va_end(args);
    if (!many.empty())
        return getPVs(timeoutSec, many.data(), many.data() + many.size());
    return getPVs(timeoutSec, few, few + n);
}

// ---------------------------------------------------------------------------
// Writing

void zuvodAV::throwLongOutOfRange() {
    throw std::invalid_argument("zuvodAV::put: value out of range for LONG");
}

void zuvodAV::throwNullText() { throw std::invalid_argument("zuvodAV::put: null text"); }

void zuvodAV::checkWritable(caContext& context, const Deadline& deadline, caDatatype datatype,
                            const char* operation) {
    if (!channel)
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    // Only the plain types 0..6 are write types.
    if (static_cast<unsigned>(datatype) > caTypeDouble)
        throw std::invalid_argument(std::string(operation) + ": bad datatype");
    waitConnected(context, deadline, operation);
    if (!hasWriteAccess())
        throw std::runtime_error(std::string(operation) + ": " + ca_name(channel) + " not writable");
}

void zuvodAV::printPutTrace(const void* value, unsigned long elements, caDatatype datatype) const {
    std::cout << "putting " << name() << ", elements: " << elements << ", datatype: " << datatype << ' ';
    if (elements > 0) {
        switch (datatype) {
        case caTypeString: {
            const char* text = static_cast<const char*>(value);
            std::cout.write(text, static_cast<std::streamsize>(strnlen(text, MAX_STRING_SIZE)));
            break;
        }
        case caTypeLong:
            std::cout << *static_cast<const epicsInt32*>(value);
            break;
        case caTypeDouble:
            std::cout << *static_cast<const epicsFloat64*>(value);
            break;
        default:
            break;
        }
    }
    std::cout << std::endl;
}

zuvodAV& zuvodAV::put(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::put");
    Deadline deadline(timeoutSec);
    checkWritable(context, deadline, datatype, "zuvodAV::put");
    printPutTrace(value, elements, datatype);

    int rc = ca_array_put(datatype, elements, channel, value);
    putStatus = rc;
    report(rc, "zuvodAV::put", __LINE__);
    // Sent now; the server's answer, if it refuses, comes in a later wait.
    context.flush();
    context.pollOnce();
    context.deliver();
    return *this;
}

void zuvodAV::putCallback(event_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(args.usr);
    if (pv->putsOutstanding)
        --pv->putsOutstanding;
    pv->putStatus = args.status;
    if (caContext* context = caContext::live())
        ++context->activity;
}

zuvodAV& zuvodAV::putWait(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::putWait");
    Deadline deadline(timeoutSec);
    checkWritable(context, deadline, datatype, "zuvodAV::putWait");
    printPutTrace(value, elements, datatype);

    std::string what = std::string("zuvodAV::putWait: ") + ca_name(channel);
    int rc = ca_array_put_callback(datatype, elements, channel, value, putCallback, this);
    if (rc != ECA_NORMAL) {
        putStatus = rc;
        context.deliver();
        throw std::runtime_error(what + " refused the write: " + ca_message(rc));
    }
    ++putsOutstanding;
    putStatus = ECA_NORMAL;
    context.flush();
    // Answers come in order: once none is outstanding, this one has come.
    context.waitFor(deadline, [this] { return putsOutstanding == 0 || !channel; });
    context.deliver();
    if (!channel)
        throw std::runtime_error("zuvodAV::putWait: PV not linked to a channel");
    if (putsOutstanding)
        throw std::runtime_error(what + " timed out");
    if (putStatus == ECA_DISCONN || ca_state(channel) != cs_conn)
        throw std::runtime_error(what + " " + connectionStateStr());
    if (putStatus != ECA_NORMAL)
        throw std::runtime_error(what + " refused the write: " + ca_message(putStatus));
    return *this;
}

// ---------------------------------------------------------------------------
// Value access and formatting: the checks of what the PV holds; the rest is
// format.cc's, on the buffers alone.

const char* zuvodAV::units() const { return zuvodav::units(buffers()); }

int zuvodAV::precision() const { return zuvodav::precision(buffers()); }

epicsAlarmSeverity zuvodAV::alarmSeverity() const {
    return data && readingValid ? zuvodav::severityOf(data) : epicsSevInvalid;
}

epicsAlarmCondition zuvodAV::alarmStatus() const {
    return data && readingValid ? zuvodav::conditionOf(data) : epicsAlarmNone;
}

epicsTime zuvodAV::timestamp() const { return data && readingValid ? zuvodav::stampOf(data) : epicsTime(); }

zuvodav::Buffers zuvodAV::buffers() const { return {usedDatatype, data, info, dataElements}; }

void zuvodAV::checkNumeric(unsigned long index) const {
    if (!data)
        throw epicsExceptionNoData();
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (!zuvodav::isNumeric(usedDatatype))
        throw epicsExceptionInvalidConversion();
    if (!readingValid)
        throw epicsExceptionNoData();
}

double zuvodAV::toDouble(unsigned long index) const {
    checkNumeric(index);
    return zuvodav::elementAsDouble(buffers(), index);
}

long zuvodAV::toLong(unsigned long index) const {
    checkNumeric(index);
    return zuvodav::elementAsLong(buffers(), index);
}

const char* zuvodAV::formatElement(int flags, unsigned long index) const {
    if (!data)
        return "<not connected>";
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (valueRequestType(usedDatatype) < 0)
        return "<not accessible>";
    if (!readingValid)
        return "<no valid reading>";
    return zuvodav::formatElement(buffers(), index, (flags & 1) != 0, stringrep);
}
