// A build against a base without pvAccess (EPICS 3.15, or 7 without its
// modules): Channel Access only, and a "pva://" name is refused at link().
#include <stdexcept>

#include "pvaccess.h"
#include "pvimpl.h"

namespace zuvodav {

bool pvaActive() { return false; }
int pvaArm() { return -1; }
void pvaDisarm() {}
void pvaSleep(double) {}
bool pvaRunArrived(caContext&) { return false; }
void pvaShutdown() {}

} // namespace zuvodav

using zuvodav::caContext;
using zuvodav::Deadline;

void zuvodAV::pvaOpen(caContext&, const char*) {
    throw std::invalid_argument("zuvodAV::link: pvAccess is not available in this build");
}

// No PV ever has a pvAccess channel here: none of these is reached.
void zuvodAV::pvaRelease(caContext&) { pva = nullptr; }
const char* zuvodAV::pvaName() const { return ""; }
channel_state zuvodAV::pvaState() const { return cs_never_conn; }
void zuvodAV::pvaGet(caContext&, const Deadline&) {}
void zuvodAV::pvaPut(caContext&, const Deadline&, const void*, unsigned long, caDatatype, bool) {}
void zuvodAV::pvaSubscribe() {}
void zuvodAV::pvaUnsubscribe() {}
bool zuvodAV::hasPva(zuvodAV* const*, zuvodAV* const*) { return false; }
int zuvodAV::pvaGetPVs(caContext&, const Deadline&, zuvodAV* const*, zuvodAV* const*) { return 0; }
