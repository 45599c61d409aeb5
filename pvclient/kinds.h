// The channel kinds loaded apart from the library (channel.h) as the
// context's waits see them: what their own threads hand over, applied on the
// caller's thread inside the waiting calls, as libca's callbacks are.
// Nothing is loaded, and all of these are no-ops, until a PV names such a
// kind.  Private to the library: not installed.
#ifndef ZUVODAV_KINDS_H
#define ZUVODAV_KINDS_H

namespace zuvodav {

// True once a channel of such a kind has been made: the waits serve it too.
bool kindsActive();
// For a wait that sleeps in poll() beside libca's socket: the descriptor that
// the next hand-over makes readable, or -1 when something has arrived already
// (the wait should not sleep then); kindsDisarm() once it is awake.
int kindsArm();
void kindsDisarm();
// For a wait without a socket of libca's to watch (no Channel Access channel
// yet): sleeps until something is handed over, or `seconds` pass.
void kindsSleep(double seconds);
// Applies what has arrived (connections, replies, updates, write answers)
// and runs the events they bring; true when anything arrived.
bool kindsRunArrived();
// Ends the kinds' clients, once every PV has let go of its channel.
void kindsShutdown();

} // namespace zuvodav

#endif // ZUVODAV_KINDS_H
