// The channel kind loaded apart from the library (channel.h) as a context's
// waits see it: what its own threads hand over for that context's PVs,
// applied on the context's thread inside the waiting calls, as libca's
// callbacks are.  Nothing is loaded, and all of these are no-ops, until a PV
// of the context names such a kind.  Private to the library: not installed.
#ifndef ZUVODAV_KINDS_H
#define ZUVODAV_KINDS_H

#include "channel.h"
#include "context.h"

namespace zuvodav {

// True once a channel of such a kind has been made: the waits serve it too.
inline bool kindsActive(const caContext& context) { return context.kind != nullptr; }
// For a wait that sleeps in poll() beside libca's socket: the descriptor that
// the next hand-over makes readable, or -1 when something has arrived already
// (the wait should not sleep then); kindsDisarm() once it is awake.
inline int kindsArm(caContext& context) { return context.kind ? context.kind->arm() : -1; }
inline void kindsDisarm(caContext& context) {
    if (context.kind)
        context.kind->disarm();
}
// For a wait without a socket of libca's to watch (no Channel Access channel
// yet): sleeps until something is handed over, or `seconds` pass.
inline void kindsSleep(caContext& context, double seconds) {
    if (context.kind)
        context.kind->sleep(seconds);
}
// Applies what has arrived (connections, replies, updates, write answers)
// and runs the events they bring; true when anything arrived.
inline bool kindsRunArrived(caContext& context) { return context.kind && context.kind->run(); }
// Ends the kind's client for the context, once every PV of the context has
// let go of its channel; the instance is gone after.
inline void kindsShutdown(caContext& context) {
    if (context.kind) {
        ChannelKind* kind = context.kind;
        context.kind = nullptr;
        kind->shutdown();
    }
}

} // namespace zuvodav

#endif // ZUVODAV_KINDS_H
