// The table of channel kinds, found by the prefix of a name, and what the
// kinds with threads of their own (pvAccess, loc://) hand over to a
// context's waits: applied on the context's thread inside the waiting calls,
// as libca's callbacks are.  Nothing is made, and the waits' calls here are
// no-ops, until a PV of the context names such a kind.
// Private to the library: not installed.
#ifndef ZUVODAV_KINDS_H
#define ZUVODAV_KINDS_H

#include "core/channel.h"
#include "core/context.h"

namespace zuvodav {

// A kind as the table holds it: the prefix that names it, and how a PV's
// channel of it is opened in the PV's room (throwing what link() throws).
struct NamedKind {
    const char* prefix; // "" for names without one
    std::size_t length;
    void (*open)(zuvodAV& pv, caContext& context, const char* name, const char* rest);
};
// A name split into its kind and the rest, in the one place that does it:
// "ca://NAME" and a plain "NAME" are Channel Access, "pva://NAME" pvAccess,
// "loc://NAME" a PV of the process itself, as the field's display managers
// write them.
struct SplitName {
    const NamedKind* kind;
    const char* rest;
};
SplitName splitName(const char* name);

// The slots of the kinds with an instance per context.
constexpr unsigned pvaSlot = 0;
constexpr unsigned locSlot = 1;
static_assert(locSlot < caContext::kindSlots, "a slot for each such kind");

// The context's instance of the kind in `slot`, made by `make` (which
// throws what link() throws, or gives null for a kind of another version)
// at the first channel.
ChannelKind& kindInstance(caContext& context, unsigned slot,
                          ChannelKind* (*make)(ChannelEvents& core, Wakeup& wakeup));

// True once a channel of such a kind has been made: the waits serve it too.
inline bool kindsActive(const caContext& context) { return context.anyKind; }
// For a wait that sleeps in poll() beside libca's socket: the descriptor that
// the next hand-over makes readable, or -1 when something has arrived already
// (the wait should not sleep then); kindsDisarm() once it is awake.
inline int kindsArm(caContext& context) { return context.anyKind ? context.waker.arm() : -1; }
inline void kindsDisarm(caContext& context) {
    if (context.anyKind)
        context.waker.disarm();
}
// For a wait without a socket of libca's to watch (no Channel Access channel
// yet): sleeps until something is handed over, or `seconds` pass.
inline void kindsSleep(caContext& context, double seconds) {
    if (context.anyKind)
        context.waker.sleep(seconds);
}
// Applies what has arrived (connections, replies, updates, write answers)
// and runs the events they bring; true when anything arrived.
inline bool kindsRunArrived(caContext& context) {
    if (!context.anyKind || !context.waker.take())
        return false;
    bool any = false;
    for (ChannelKind* kind : context.kinds)
        if (kind && kind->run())
            any = true;
    return any;
}
// Ends the kinds' clients for the context, once every PV of the context has
// let go of its channel; the instances are gone after.
inline void kindsShutdown(caContext& context) {
    for (ChannelKind*& kind : context.kinds)
        if (kind) {
            ChannelKind* ending = kind;
            kind = nullptr;
            ending->shutdown();
        }
    context.anyKind = false;
}

} // namespace zuvodav

#endif // ZUVODAV_KINDS_H
