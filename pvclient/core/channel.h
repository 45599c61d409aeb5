// A PV's channel, of one of the kinds in the table of kinds.h: Channel
// Access (ca/) and the process' own PVs (loc/), built into the library and
// living inside the PV, and pvAccess ("pva://" names, pva/), loaded apart
// from the library, so that a Channel Access program never loads pvAccess'
// libraries.
//
// Like libca's cacChannel and its notify interfaces (cacIO.h): the core asks
// through Channel, and every kind tells what happened through the one
// ChannelEvents, which the core implements (core/events.h), inside the call
// that asked or later, while the core applies what arrived.  The kind loaded
// apart calls nothing of the core but these virtual calls, so its shared
// object needs none of the library's symbols, whether the library is linked
// statically or shared.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_CHANNEL_H
#define ZUVODAV_CHANNEL_H

#include <cstddef>
#include <string>

#include <cadef.h>

#include "zuvodAV.h"

namespace zuvodav {

// A PV's buffers, as a kind fills them: the value buffer (a DBR_TIME_ reply of
// `type`, `elements` long) and the control buffer (DBR_CTRL_, or null).
struct BufferView {
    caDatatype type;
    void* data;
    void* info;
    unsigned long elements;
    unsigned long replyElements; // of the last good reply
};

class Channel;
class ChannelEvents;
// The core's side, for the built-in kinds.
ChannelEvents& coreEvents();

// What a kind tells the core about the PV whose channel it is.  Called on the
// caller's thread only, while the library applies what arrived; the event
// calls (connected, disconnected, updated) run the PV's events, which may
// unlink or destroy the PV and with it the channel.
class ChannelEvents {
public:
    // A first reply after a connection told the channel's own type and
    // count: the used type is chosen, the buffers sized (unread, zero-filled).
    // False when they could not be allocated.
    virtual bool sizeAtConnection(zuvodAV& pv, caDatatype nativeType, unsigned long count) = 0;
    // Then, once the kind has filled the control buffer: the connection
    // event (or the failure to allocate, for the waiting call to throw).
    //
    // These three run an event: each is true when the event neither
    // destroyed the PV nor released its channel; false, and the channel
    // (the kind's object) is gone.
    virtual bool connected(zuvodAV& pv, bool sized) = 0;
    // The connection is lost: reads and writes outstanding end with
    // ECA_DISCONN, and the down event runs.
    virtual bool disconnected(zuvodAV& pv) = 0;
    virtual BufferView buffers(zuvodAV& pv) = 0;
    // The PV's channel, as its kind made it.
    virtual Channel& channelOf(zuvodAV& pv) = 0;
    // The value buffer grows to `count` elements, the control part kept;
    // false when it could not (the waiting call then throws).
    virtual bool grow(zuvodAV& pv, unsigned long count) = 0;
    // A good reading of `count` elements is in the value buffer.
    virtual void stored(zuvodAV& pv, unsigned long count) = 0;
    // A read (or a reply's conversion) failed with `status`: no valid
    // reading, unless the status is ECA_DISCONN (the read ended, not the last value).
    virtual void readFailed(zuvodAV& pv, int status) = 0;
    // A read's reply has come (replies come in the order of the reads): true
    // when an operation still waits for it, and the kind then stores it (or
    // fails it) and calls readAnswered(); false, and the reply lands nowhere
    // (its read was given up).  May be called inside read() itself.
    virtual bool readArrived(zuvodAV& pv) = 0;
    // The reply's outcome is stored: the operation that waited for it is complete.
    virtual void readAnswered(zuvodAV& pv) = 0;
    // The answer to the next write (of those the kind answers), with its
    // Channel Access status; may be called inside write() itself.
    virtual void written(zuvodAV& pv, int status) = 0;
    // A write that the server refused after it was sent, without an answer
    // of its own (Channel Access' plain write): writeStatus() says so.
    virtual void writeRefused(zuvodAV& pv, int status) = 0;
    // The subscription's event mask (DBE_), 0 while the PV is not subscribed.
    virtual unsigned subscribed(const zuvodAV& pv) = 0;
    // An update arrives, before it is stored: an update held for the
    // control information runs its event first (see below).  False when
    // that event destroyed the PV or released its channel.
    virtual bool updateArriving(zuvodAV& pv) = 0;
    // An update arrived (stored, or failed: `valid` false leaves no valid
    // reading): the value event runs, or, while the control information is
    // asked for and not here, once it is (or the next update comes).
    virtual bool updated(zuvodAV& pv, bool valid) = 0;
    // An update brought control information other than the PV held, now in
    // the control buffer (the kind compares): the property event runs when
    // the mask holds DBE_PROPERTY.  False as for the event calls above.
    virtual bool propertiesChanged(zuvodAV& pv) = 0;
    // Updates lost before they reached the PV (a queue's overrun marks).
    virtual void lost(zuvodAV& pv, unsigned long count) = 0;
    // For a kind that reads the control information (units, precision,
    // states) apart from the connection's first reply: true while it is
    // still to be asked for (once per connection); controlAsked() once it
    // was asked for (`sent`: and the request went out), and controlArrived()
    // once it is in the control buffer (or its request ended).
    virtual bool controlWanted(const zuvodAV& pv) = 0;
    virtual void controlAsked(zuvodAV& pv, bool sent) = 0;
    virtual void controlArrived(zuvodAV& pv) = 0;
    // The number of the circuit (server) that carries the channel, as the
    // kind numbers them, kept in the PV for it.
    virtual unsigned short& circuit(zuvodAV& pv) = 0;

protected:
    ~ChannelEvents() = default;
};

// A structure that a channel holds whole (none of the shapes that land in
// the buffers): what zuvodAV's field calls read.  Paths are '/'-separated.
class WholeStructure {
public:
    enum Found { found, noField, notNumeric, outOfBounds };
    virtual std::size_t fieldCount() const = 0;
    virtual zuvodAV::FieldInfo field(std::size_t index) const = 0;
    // Element `index` of the field at `path`, as a number (`number` not
    // null) or as text.
    virtual Found element(const std::string& path, unsigned long index, double* number,
                          std::string* text) const = 0;
    virtual Found elements(const std::string& path, unsigned long* count) const = 0;
    virtual std::string column(const std::string& label) const = 0;
    virtual std::string print() const = 0;

protected:
    ~WholeStructure() = default;
};

class Channel {
public:
    // The calls that ask the server for something are given the PV whose
    // channel this is (a built-in channel does not keep it).
    //
    // Releases the channel and ends this object, as its kind made it;
    // nothing of it is called back after.
    virtual void close(zuvodAV& pv) = 0;
    // The name as given, a "pva://" prefix included.
    virtual const char* name() const = 0;
    virtual channel_state state() const = 0;
    // The channel's own number of elements.
    virtual unsigned long elementCount() const = 0;
    virtual bool readAccess() const = 0;
    virtual bool writeAccess() const = 0;
    // Before the first connection, and before its first reply is asked for:
    // that reply answers a read too (readAnswered, then stored or
    // readFailed).  False when it cannot.
    virtual bool readOnFirstReply() = 0;
    // True while a read waits for the first reply.
    virtual bool readWaitsForFirstReply() const = 0;
    // Asks for the value into the buffers as they are now (`forList`: for the
    // list read in progress).  ECA_NORMAL once asked, the answer coming as
    // the reply of a read, later or inside this call; else the status of
    // the refusal, which the core reports (and no reply comes).
    virtual int read(zuvodAV& pv, bool forList) = 0;
    // Where a read takes its answer from when the process holds it itself
    // (null for a channel whose answers come over the network): a list read
    // asks the caches for it ahead.
    virtual const void* answeredFrom() const { return nullptr; }
    // What a read says of a channel without a value type: "" when such a
    // channel merely has nothing to read.
    virtual const char* noValueText() const = 0;
    // "" when `count` values of `type` convert to the channel's type; the
    // reason otherwise.  Nothing is sent.
    virtual std::string convertible(const void* values, unsigned long count, caDatatype type) = 0;
    // Sends a write (`completion`: answered once the record has processed),
    // answered later or inside this call.  ECA_NORMAL once sent, else the
    // status of the refusal (its words, where the kind has them, in
    // writeAnswer()), and no answer comes.
    virtual int write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type,
                      bool completion) = 0;
    // True when every write sent is answered (written()), not only those with
    // completion: the core then counts each as outstanding.
    virtual bool answersEveryWrite() const = 0;
    // The server's words with the last write's answer or refusal; "" when
    // the kind has none (the status' text says it).
    virtual const std::string& writeAnswer() const = 0;
    // Follows the value once connected (now, when connected and sized), with
    // the core's event mask; `renew`: that mask is another than before.
    virtual void subscribe(zuvodAV& pv, bool renew) = 0;
    virtual void unsubscribe(zuvodAV& pv) = 0;
    // The structure held whole, while the channel holds one; else null
    // (a kind whose values are of the three shapes only).
    virtual const WholeStructure* whole() const { return nullptr; }
    // The field that the next write goes to ('/'-separated; "" for the
    // value): "" when it can be written so, else the reason.
    virtual std::string writeTo(const std::string& path) {
        return path.empty() ? std::string() : "no whole structure";
    }

protected:
    Channel() = default;
    ~Channel() = default; // close() ends it
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

// The context's wake-up, which a kind's own threads call once they have
// queued something for the context's thread (core/handover.h): it ends the
// wait that sleeps beside libca's socket, or without one.
class Wakeup {
public:
    virtual void wake() = 0;

protected:
    ~Wakeup() = default;
};

// A kind's instance for one context (one thread's PVs): its channels, and
// what its own threads hand over for them.
class ChannelKind {
public:
    // A channel for `name` (the name as given, its prefix included; `rest`
    // is the part after the prefix) of `pv`: made in `room`, the PV's own
    // room of `roomSize` bytes, where it fits (the channel is then at the
    // room's address, and needs no allocation), else elsewhere.  Throws
    // std::invalid_argument or std::runtime_error with the text for link()
    // to throw, or std::bad_alloc.
    virtual Channel* open(zuvodAV& pv, const char* name, const char* rest, void* room,
                          std::size_t roomSize) = 0;
    // Applies what its threads handed over, in order; true when anything had
    // arrived.  Called after each wake-up of the context.
    virtual bool run() = 0;
    // Ends the instance's client, once every channel of it is released, and
    // frees the instance.
    virtual void shutdown() = 0;

protected:
    ~ChannelKind() = default;
};

// The one symbol of a kind's shared object, ZUVODAV_KIND_ENTRY: a new
// instance of its kind for a context, reporting to the core's events and
// waking the context through `wakeup`, or null when `version` is not the one
// it was built for (or out of memory).
constexpr unsigned kindInterfaceVersion = 6;
using KindEntry = ChannelKind* (*)(unsigned version, ChannelEvents& core, Wakeup& wakeup);
#define ZUVODAV_KIND_ENTRY "zuvodav_channel_kind"

} // namespace zuvodav

#endif // ZUVODAV_CHANNEL_H
