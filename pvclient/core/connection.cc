// A PV's channel: linking and unlinking, the connection handler, and the
// buffers sized at each connection.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "ca/cachannel.h"
#include "core/kinds.h"
#include "core/pvimpl.h"

using zuvodav::caContext;
using zuvodav::controlRequestType;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

const char* const zuvodAV::dataTypeStrings[9] = {
    "STRING", "SHORT", "FLOAT", "ENUM", "CHAR", "LONG", "DOUBLE", "NO_ACCESS", "UNDEFINED",
};

const char* const zuvodAV::connectionStateStrings[4] = {
    "never connected",
    "disconnected",
    "connected",
    "closed",
};

zuvodAV::zuvodAV(const char* channelName, caDatatype preferredDatatype) : state() {
    static_assert(sizeof(zuvodAV::state) >= sizeof(zuvodav::PvState), "the room holds the PV's state");
    new (zuvodav::PvAccess::room(*this)) zuvodav::PvState;
    if (channelName)
        link(channelName, preferredDatatype);
}

zuvodAV::~zuvodAV() {
    zuvodav::PvState& s = zuvodav::state(*this);
    // The context that this PV is linked in (or linked in by a deferred
    // link), or else the thread's own, whose list read may hold it.
    caContext* context = s.owner ? caContext::of(this) : caContext::usableHere();
    if (context && s.owner && context != caContext::here()) {
        // Another thread's PV: its context's state (and libca's callbacks,
        // running for it now) cannot be touched from here, nor its name
        // read.  As a joinable std::thread's destructor, this ends the
        // program rather than go on with a PV whose callbacks would find it freed.
        std::fprintf(stderr, "zuvodAV: a linked PV destroyed on a thread that does not own it (unlink it, or "
                             "destroy it, on the thread that linked it)\n");
        std::abort();
    }
    if (context) {
        // Neither a list read nor an event of this PV may touch it again.
        context->pvGone(*this, caContext::Gone::destroyed);
        s.dropDeferredLink(*this, *context);
        // Runs after any subclass part is gone: the event would be the class's own
        // empty one, by design, so none is called.
        if (s.linked())
            s.releaseChannel(*this, *context);
    } // else the context released our channel when it went
    s.~PvState();
}

// ---------------------------------------------------------------------------
// Linking

void zuvodAV::link(const char* channelName, caDatatype preferredDatatype) {
    zuvodav::PvState& s = zuvodav::state(*this);
    // The plain types and the channel's own; anything else would connect as
    // "not accessible" and hide the caller's mistake.
    bool badType =
        static_cast<unsigned>(preferredDatatype) > caTypeNative || preferredDatatype == caTypeNoAccess;
    if (badType)
        channelName = nullptr; // unlinked, as after every refused link
    s.requestedDatatype = badType ? caTypeNative : preferredDatatype;
    if (!channelName && !s.linked()) {
        if (caContext* context = caContext::of(this))
            s.dropDeferredLink(*this, *context);
        if (badType)
            throw std::invalid_argument("zuvodAV::link: bad datatype");
        return;
    }
    caContext& context = caContext::forCall("zuvodAV::link", this);
    // The name may be this PV's own (pv.link(pv.name(), ...)), which goes
    // with the channel released below.
    std::string given(channelName ? channelName : "");
    if (channelName)
        channelName = given.c_str();
    // A PV linked anew stays this thread's throughout: another thread's
    // call on it meanwhile is refused, not let in between.
    const bool relinking = channelName != nullptr;
    std::exception_ptr failure;
    if (s.linked()) {
        if (context.inDownEventOf(this))
            s.releaseChannel(*this, context, relinking); // its own down event is running: not again
        else
            failure = s.unlinkWithEvent(*this, context, relinking);
    }
    s.dropDeferredLink(*this, context); // this call wins over one that an event asked for
    // The down event of that unlink may have linked anew: this call wins.
    if (s.linked())
        s.releaseChannel(*this, context, relinking);
    try {
        if (failure)
            std::rethrow_exception(failure);
        if (badType)
            throw std::invalid_argument("zuvodAV::link: bad datatype");
        if (channelName) {
            if (context.inEvent())
                context.deferLink(this, channelName, preferredDatatype);
            else
                s.openChannel(*this, context, channelName);
        }
    } catch (...) {
        if (!s.linked() && !context.linkDeferred(this))
            s.owner = nullptr;
        throw;
    }
    // links that the down event asked for, of other PVs
    if (!context.inEvent())
        context.runDeferredLinks();
}

void zuvodav::PvState::openChannel(zuvodAV& pv, caContext& context, const char* givenName) {
    // its kind's callbacks find the context through the PV from the start
    owner = &context;
    connectsApart = false; // the kind says so
    try {
        zuvodav::SplitName split = zuvodav::splitName(givenName);
        split.kind->open(pv, context, givenName, split.rest);
    } catch (...) {
        eventMask = 0; // a subscription asked for while the link was deferred goes with it
        throw;
    }
    hasChannel = true;
    lostUpdates = 0;
    ++context.connecting;
    context.enlist(&pv);
}

const char* zuvodAV::name() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    if (!s.linked())
        return "";
    return s.prefixed ? s.givenName(*this) : s.channel().name();
}

channel_state zuvodAV::connectionState() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    return s.linked() ? s.channel().state() : cs_never_conn;
}

unsigned long zuvodAV::elements() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    return s.linked() ? s.channel().elementCount() : 0;
}

bool zuvodAV::hasReadAccess() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    return s.linked() && s.channel().readAccess();
}

bool zuvodAV::hasWriteAccess() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    return s.linked() && s.channel().writeAccess();
}

void zuvodav::PvState::dropDeferredLink(zuvodAV& pv, caContext& context) {
    // A subscription asked for on that link goes with it.
    if (context.cancelLink(&pv) && !linked()) {
        eventMask = 0;
        owner = nullptr;
    }
}

void zuvodAV::unlink() {
    zuvodav::PvState& s = zuvodav::state(*this);
    if (!s.linked()) {
        if (caContext* context = caContext::of(this)) {
            (void)caContext::forCall("zuvodAV::unlink", this);
            s.dropDeferredLink(*this, *context); // one that an event asked for
        }
        return;
    }
    caContext& context = caContext::forCall("zuvodAV::unlink", this);
    std::exception_ptr failure = s.unlinkWithEvent(*this, context, false);
    // The links that the down event asked for are made now, unless an outer
    // event runs: this thread may make no other call of the library before
    // it ends.
    if (!context.inEvent())
        context.runDeferredLinks(&failure);
    if (failure)
        std::rethrow_exception(failure);
}

std::exception_ptr zuvodav::PvState::unlinkWithEvent(zuvodAV& pv, caContext& context, bool keepOwner) {
    if (context.inDownEventOf(&pv)) {
        // asked from inside this PV's own down event: no second event
        releaseChannel(pv, context, keepOwner);
        return nullptr;
    }
    std::exception_ptr failure;
    bool destroyed;
    bool released;
    {
        caContext::Watch down(context, &pv, true);
        caContext::InEvent inEvent(context);
        try {
            pv.connectionDownEvent(); // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
        } catch (...) {
            failure = std::current_exception();
        }
        destroyed = down.destroyed();
        released = down.released();
    }
    // The event may have destroyed this PV (its destructor cleared the
    // channel), or unlinked or linked anew: then that channel is not ours to clear.
    if (!destroyed && !released)
        releaseChannel(pv, context, keepOwner);
    return failure;
}

void zuvodav::PvState::releaseChannel(zuvodAV& pv, caContext& context, bool keepOwner) {
    context.cancelLink(&pv);
    // Clearing cancels this channel's outstanding reads; a list read names
    // the entry by the name it has until now.
    context.pvGone(pv, caContext::Gone::released);
    context.delist(&pv);
    // Nothing of the channel is called back after: its reads, its writes'
    // answers and its subscription end with it.
    channel().close(pv);
    hasChannel = false;
    // nothing answers its reads and writes any more: an operation waiting
    // for one ends (an event released the channel), none is given up
    readsGivenUp = 0;
    eventMask = 0;
    writesUnawaited = 0;
    if (prefixed)
        context.forgetGivenName(&pv);
    prefixed = false;
    freeBuffers();
    if (usedDatatype == caTypeNative)
        --context.connecting;
    usedDatatype = caTypeNative;
    if (!keepOwner)
        owner = nullptr;
}

// ---------------------------------------------------------------------------
// Connection

bool zuvodav::PvState::runDownEvent(caContext& context, zuvodAV* pv) {
    caContext::Watch down(context, pv, true);
    context.runEvent([pv] { pv->connectionDownEvent(); });
    return down.kept();
}

namespace {

// The one block of a value of `count` elements of `type` (the used type) and
// its control information, aligned for its doubles at `controlAt`: its size,
// or 0 when it cannot be held.
std::size_t blockLayout(caDatatype type, unsigned long count, std::size_t& controlAt) {
    int valueType = valueRequestType(type);
    // Without a value type nothing is read: a zero-filled header that reads as
    // "no valid value", its elements counted for the index checks only.
    std::size_t valueSize = sizeof(dbr_time_double);
    std::size_t controlSize = 0;
    if (valueType >= 0) {
        valueSize = dbr_size[valueType];
        if (count > 1) {
            std::size_t extra = count - 1;
            // a count of 32 bits at most, as Channel Access carries it
            if (count > std::numeric_limits<epicsUInt32>::max() ||
                extra > (std::numeric_limits<std::size_t>::max() - valueSize) / dbr_value_size[valueType])
                return 0;
            valueSize += extra * dbr_value_size[valueType];
        }
        if (type != caTypeString)
            controlSize = dbr_size[controlRequestType(type)];
    }
    const std::size_t align = alignof(dbr_ctrl_double);
    controlAt = (valueSize + align - 1) / align * align;
    if (controlAt < valueSize || controlAt > std::numeric_limits<std::size_t>::max() - controlSize)
        return 0;
    return controlAt + controlSize;
}

// The block allocated ahead: one element of the type that a connection most
// likely chooses, the one asked for (DOUBLE for the channel's own).
std::size_t aheadSize(caDatatype requested) {
    std::size_t controlAt = 0;
    return blockLayout(requested == caTypeNative ? caTypeDouble : requested, 1, controlAt);
}

// The size of the block `s` holds: allocated ahead (before a first
// connection), or sized at the connection before; 0 for none.
std::size_t heldSize(const zuvodav::PvState& s) {
    if (!s.data)
        return 0;
    if (s.usedDatatype == caTypeNative)
        return aheadSize(s.requestedDatatype);
    std::size_t controlAt = 0;
    return blockLayout(s.usedDatatype, s.dataElements, controlAt);
}

} // namespace

void zuvodav::PvState::sizeAhead() {
    if (!data)
        data = std::malloc(aheadSize(requestedDatatype));
}

bool zuvodav::PvState::sizeAtConnection(caContext& context, caDatatype nativeType, unsigned long count) {
    std::size_t held = heldSize(*this); // before the used type changes
    if (usedDatatype == caTypeNative)
        --context.connecting;
    // A channel without a value type stays one whatever was asked for; a
    // type without request types still counts as connected, merely not
    // accessible.
    caDatatype used = requestedDatatype;
    if (used == caTypeNative || nativeType == caTypeNoAccess)
        used = nativeType;
    usedDatatype = valueRequestType(used) < 0 ? caTypeNoAccess : used;
    return sizeBuffers(count, held);
}

void zuvodav::PvState::connected(zuvodAV& pv, caContext& context, bool sized) {
    // Told even when out of memory: the list read then names the failure.
    if (zuvodav::ListRead* list = context.listRead())
        list->connected(pv);
    if (!sized)
        throw epicsExceptionOutOfMemory();
    pv.connectionUpEvent();
}

const char* zuvodav::PvState::givenName(const zuvodAV& pv) const {
    caContext* context = caContext::of(&pv);
    const char* given = context ? context->givenName(&pv) : nullptr;
    return given ? given : channel().name();
}

bool zuvodav::PvState::sizeBuffers(unsigned long count, std::size_t held) {
    // Every connection starts unread: whatever the buffers held belongs to the
    // channel as it was, possibly of another type or count.
    readingValid = false;
    controlWanted = false;
    controlPending = false;
    updateHeld = false;
    std::size_t controlAt = 0;
    std::size_t size = blockLayout(usedDatatype, count, controlAt);
    if (!size) {
        freeBuffers();
        return false;
    }
    void* block = data && size == held ? data : std::realloc(data, size);
    if (!block) {
        freeBuffers();
        return false;
    }
    std::memset(block, 0, size); // no units until the server's arrive
    data = block;
    info = size > controlAt ? static_cast<char*>(block) + controlAt : nullptr;
    dataElements = count;
    lastReplyElements = 0;
    if (valueRequestType(usedDatatype) < 0)
        static_cast<dbr_time_double*>(data)->severity = epicsSevInvalid;
    controlWanted = info != nullptr;
    return true;
}

void zuvodav::PvState::freeBuffers() {
    std::free(data);
    data = nullptr;
    info = nullptr;
    dataElements = 0;
    lastReplyElements = 0;
    readingValid = false;
    controlWanted = false;
    controlPending = false;
    updateHeld = false;
}

void zuvodAV::connectionUpEvent() {}
void zuvodAV::connectionDownEvent() {}

// ---------------------------------------------------------------------------
// Waiting for connections

double zuvodAV::waitForConnect(double timeoutSec, zuvodAV* pv) {
    caContext& context = caContext::forWait("zuvodAV::waitForConnect", pv);
    Deadline deadline(timeoutSec);
    auto connected = [pv, &context] {
        return pv ? pv->connectionState() != cs_never_conn || !zuvodav::state(*pv).linked()
                  : context.connecting == 0;
    };
    // Nothing to wait for after the wait's first poll: the whole time-out is left.
    bool waited = false;
    context.waitFor(deadline, [&] {
        if (connected())
            return true;
        waited = true;
        return false;
    });
    context.deliver();
    if (!waited)
        return timeoutSec > 0.0 || timeoutSec < 0.0 ? timeoutSec : 0.0;
    return deadline.remaining();
}

void zuvodav::PvState::waitConnected(zuvodAV& pv, caContext& context, const Deadline& deadline,
                                     const char* operation) {
    // A linked PV has no used type exactly until its first connection.
    if (usedDatatype == caTypeNative)
        context.waitFor(deadline, [this, &pv] { return !linked() || pv.connectionState() != cs_never_conn; });
    context.deliver();
    if (!linked())
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    if (pv.connectionState() != cs_conn)
        throw std::runtime_error(zuvodav::named(operation, pv.name()) + " " + pv.connectionStateStr());
}
