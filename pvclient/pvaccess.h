// The pvAccess side of the library's context: what pvAccess' own threads
// hand over, applied on the caller's thread inside the waiting calls, as
// libca's callbacks are.  A build without pvAccess has none of it
// (pvaccess-absent.cc).  Private to the library: not installed.
#ifndef ZUVODAV_PVACCESS_H
#define ZUVODAV_PVACCESS_H

namespace zuvodav {

class caContext;

// True in a build that speaks pvAccess.
bool pvaBuiltIn();
// A descriptor that turns readable when pvAccess has handed something over;
// -1 while no pvAccess channel has been made.
int pvaWakeDescriptor();
// Applies what has arrived (connections, replies, updates, write answers)
// and runs the events they bring; true when anything arrived.
bool pvaRunArrived(caContext& context);
// Ends pvAccess' client, once every PV has let go of its channel.
void pvaShutdown();

} // namespace zuvodav

#endif // ZUVODAV_PVACCESS_H
