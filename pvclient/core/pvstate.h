// What the library keeps per PV, in the room that the PV's object holds for
// it (zuvodAV.h): its channel, its buffers, the statuses of its last read
// and write, its operations by number, its part in a list read and in its
// context's list of linked PVs.  The PV's own steps on it (link, connect,
// size, read, write, release) are here too, beside the state they change.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_PVSTATE_H
#define ZUVODAV_PVSTATE_H

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include <cadef.h>

#include "core/channel.h"
#include "core/format.h"
#include "zuvodAV.h"

namespace zuvodav {

class caContext;
class Channel;
class Deadline;

// The room in a PV for its channel.
constexpr std::size_t channelRoomSize = 3 * sizeof(void*);

struct PvState {
    PvState() noexcept
        : channelRoom(), data(nullptr), info(nullptr), dataElements(0), lastReplyElements(0),
          usedDatatype(caTypeNative), status(ECA_NORMAL), putStatus(ECA_NORMAL), readsGivenUp(0),
          listEntry(0), readingValid(false), controlWanted(false), prefixed(false),
          requestedDatatype(caTypeNative), hasChannel(false), eventMask(0), controlPending(false),
          updateHeld(false), connectsApart(false), circuit(0), writesUnawaited(0), lostUpdates(0),
          owner(nullptr), prevLinked(nullptr), nextLinked(nullptr), stringrep() {}
    PvState(const PvState&) = delete;
    PvState& operator=(const PvState&) = delete;

    bool linked() const { return hasChannel; }
    // The channel in channelRoom while linked: each kind makes its channel
    // in the room with the Channel part first (one base, no other), so that
    // the room's address is the Channel's.
    Channel& channel() const {
        return *std::launder(reinterpret_cast<Channel*>(const_cast<unsigned char*>(channelRoom)));
    }

    // connection.cc: the channel and the buffers sized at each connection
    // The name of a "ca://" PV, as given.
    const char* givenName(const zuvodAV& pv) const;
    // Forgets a link that an event asked for, and a subscription asked for on it.
    void dropDeferredLink(zuvodAV& pv, caContext& context);
    // Makes the channel of the kind that the name's prefix names (kinds.h).
    void openChannel(zuvodAV& pv, caContext& context, const char* givenName);
    // Clears the channel (of any kind) and frees the buffers, without an
    // event; the PV stays the context's when it is linked anew at once.
    void releaseChannel(zuvodAV& pv, caContext& context, bool keepOwner = false);
    // Runs the down event, then releases the channel unless the event did;
    // gives back what the event threw.
    std::exception_ptr unlinkWithEvent(zuvodAV& pv, caContext& context, bool keepOwner);
    // A connection's first step: the used type chosen from the channel's
    // own, the buffers sized for `count` elements; false when they could not be.
    bool sizeAtConnection(caContext& context, caDatatype nativeType, unsigned long count);
    // Then, the buffers sized (or not): the list read hears of it, then the
    // connection event runs.
    static void connected(zuvodAV& pv, caContext& context, bool sized);
    // A loss of connection: the down event, which may unlink or destroy the
    // PV; true when it did neither.
    static bool runDownEvent(caContext& context, zuvodAV* pv);
    // Value and control buffers in one block for `count` elements, unread and
    // zero-filled; false (and none) when out of memory.  `held`: the size of
    // the block held now, if known, which a block of that size then reuses.
    bool sizeBuffers(unsigned long count, std::size_t held = 0);
    void freeBuffers();
    // For a channel that connectsApart: the block allocated ahead, on the
    // caller's thread, for one element of the type asked for (DOUBLE for the
    // channel's own, as most channels have), so that a connection that needs
    // that size allocates nothing.  Without memory, the connection allocates
    // as ever.
    void sizeAhead();
    // The block is sized for a connection (not merely allocated ahead).
    bool sized() const { return data && usedDatatype != caTypeNative; }
    // Waits within the deadline for a first connection; throws "OPERATION:
    // NAME STATE" unless connected.
    void waitConnected(zuvodAV& pv, caContext& context, const Deadline& deadline, const char* operation);

    // read.cc: reads as operations
    // A read's reply has come, the next in order: true when an operation
    // (of get() or of the list read) waits for it; false, and the reply
    // lands nowhere (its read was given up, or none was outstanding).
    bool readArrived(zuvodAV& pv);
    // Its outcome is in the buffers and the status: the operation waiting
    // for it is completed (the one place that completes a read).
    void readCompleted(zuvodAV& pv);
    // Every read outstanding ends with `why` (a disconnection).
    void endReads(zuvodAV& pv, int why);

    // listread.cc: this PV's part in a list read
    bool askForList(zuvodAV& pv);
    void listReadFailed(zuvodAV& pv, int rc);

    // write.cc
    // The answer to the next write in order that will be answered, with its
    // status: completes the operation waiting for it (putWait), if any.
    void writeAnswered(zuvodAV& pv, int answer);
    // Every write outstanding ends with `why` (a disconnection).
    void endWrites(zuvodAV& pv, int why);
    // The common checks of put() and putWait(); throws with `operation`'s name.
    void checkWritable(zuvodAV& pv, caContext& context, const Deadline& deadline, caDatatype datatype,
                       const char* operation);
    // Sends a write over the channel of any kind (one that will be answered
    // and that no operation waits for counted as unawaited); false, with the
    // refusal in putStatus (reported for a plain write), when it is not sent.
    // Throws std::invalid_argument, naming `operation`, for values that do
    // not convert to the channel's type.
    // putWait() and putField() (`path` not null: to that field of the
    // structure held), throwing with `operation`'s name.
    zuvodAV& waitedWrite(zuvodAV& pv, const void* value, unsigned long elements, caDatatype datatype,
                         double timeoutSec, const char* operation, const char* path);
    bool sendWrite(zuvodAV& pv, caContext& context, const void* value, unsigned long elements,
                   caDatatype datatype, bool completion, const char* operation);

    // value.cc: what format.cc works on, and the checks of the numeric
    // conversions in their documented order.
    Buffers buffers() const { return {usedDatatype, data, info, dataElements}; }
    void checkNumeric(const zuvodAV& pv, unsigned long index, const char* operation) const;

    // The PV's channel while linked: libca's (ca/cachannel.h), or the
    // reference to one of a kind with an instance per context (kinds.cc),
    // made in this room: a Channel Access PV needs no allocation for it.
    alignas(void*) unsigned char channelRoom[channelRoomSize];
    // One block: the value buffer (a DBR_TIME_ reply of the used type,
    // dataElements long), and in it the control buffer (DBR_CTRL_), or null.
    // Before the first connection, the block allocated ahead (sizeAhead()),
    // or null.
    void* data;
    void* info;
    // Elements the value buffer holds.  libca counts 0 elements for a
    // disconnected channel; the last value must stay readable all the same.
    unsigned long dataElements;
    // Elements the last good reply carried (a PV holds at most 2^32 - 1).
    epicsUInt32 lastReplyElements;
    caDatatype usedDatatype;
    // Channel Access statuses (ECA_ codes fit in 16 bits) of the last read and write.
    epicsInt16 status;
    epicsInt16 putStatus;
    // Reads given up (a get that timed out, a list read that ended) whose
    // replies are still to come.  Replies come in the order of the reads, so
    // the next ones are theirs: they land nowhere, and are never taken for
    // the answer to a later read.  Written only when a read is given up and
    // when such a reply comes, not on the way of every read.
    unsigned readsGivenUp;
    // Its entry (index + 1) in the last list read that read it; believed
    // only where that list read's entry holds this PV.
    unsigned listEntry;
    // The value buffer holds a good reply, for the type and count it has now.
    bool readingValid : 1;
    // Units, precision and states are still to be asked for (no read access yet).
    bool controlWanted : 1;
    // The context keeps the name as given: a Channel Access name given with
    // "ca://" (libca holds the name without it), a loc:// name (its channel
    // has no room for it).
    bool prefixed : 1;
    // The type asked for at link (caTypeNative: the channel's own).
    caDatatype requestedDatatype : 4;
    // channelRoom holds the channel.
    bool hasChannel : 1;
    // The subscribed DBE_ mask; 0 without a subscription.
    unsigned char eventMask : 4;
    // The connection's control information is asked for and not here yet:
    // an update's value event waits for it (a server that answers
    // asynchronously may send the subscription's first update before it).
    bool controlPending : 1;
    // An update arrived meanwhile: its event runs once the information is
    // here, or when the next update comes, whichever is first.
    bool updateHeld : 1;
    // Its connections are told on threads of the kind's own, one at a time
    // (libca's receive threads, under libca's callback lock), where whatever
    // a connection does adds up across a cold start: a list read that waits
    // for its connection sizes its block ahead.
    bool connectsApart : 1;
    // The circuit (server) that carries the channel, as its kind numbers
    // them; set at each connection.  Servers past 65535 share the last number
    // (the wait behind a call's requests is then less exact, nothing else).
    unsigned short circuit;
    // Writes that will be answered and that no operation waits for (a
    // pvAccess put, a putWait that timed out): their answers, which come
    // before a later write's, only tell writeStatus().
    unsigned short writesUnawaited;
    // Updates lost before they reached the PV, since its link.
    epicsUInt32 lostUpdates;
    // The context (of the thread) that linked it; null while unlinked.
    // Atomic: another thread's call reads it to be refused.
    std::atomic<caContext*> owner;
    // The context's list of linked PVs.
    zuvodAV* prevLinked;
    zuvodAV* nextLinked;
    // Formatting a const PV (operator<<) writes here too; it is scratch, not state.
    mutable char stringrep[MAX_STRING_SIZE];
};

// The core's way into a PV's room.
class PvAccess {
public:
    static PvState& of(zuvodAV& pv) { return *std::launder(reinterpret_cast<PvState*>(pv.state)); }
    static const PvState& of(const zuvodAV& pv) {
        return *std::launder(reinterpret_cast<const PvState*>(pv.state));
    }
    static unsigned char* room(zuvodAV& pv) { return pv.state; }
};
inline PvState& state(zuvodAV& pv) { return PvAccess::of(pv); }
inline const PvState& state(const zuvodAV& pv) { return PvAccess::of(pv); }

static_assert(sizeof(PvState) <= pvStateSize, "the PV's room holds what the library keeps of it");
static_assert(alignof(PvState) <= alignof(void*), "the PV's room is aligned for it");

} // namespace zuvodav

#endif // ZUVODAV_PVSTATE_H
