// The pvAccess side of the library's context: what pvAccess' own threads
// hand over, applied on the caller's thread inside the waiting calls, as
// libca's callbacks are.  A build without pvAccess has none of it
// (pvaccess-absent.cc).  Private to the library: not installed.
#ifndef ZUVODAV_PVACCESS_H
#define ZUVODAV_PVACCESS_H

namespace zuvodav {

class caContext;

// True once a pvAccess channel has been made: the waits serve pvAccess too.
bool pvaActive();
// For a wait that sleeps in poll() beside libca's socket: the descriptor that
// pvAccess' next hand-over makes readable, or -1 when something has arrived
// already (the wait should not sleep then); pvaDisarm() once it is awake.
int pvaArm();
void pvaDisarm();
// For a wait without a socket of libca's to watch (no Channel Access channel
// yet): sleeps until pvAccess hands something over, or `seconds` pass.
void pvaSleep(double seconds);
// Applies what has arrived (connections, replies, updates, write answers)
// and runs the events they bring; true when anything arrived.
bool pvaRunArrived(caContext& context);
// Ends pvAccess' client, once every PV has let go of its channel.
void pvaShutdown();

} // namespace zuvodav

#endif // ZUVODAV_PVACCESS_H
