// setwait: one thread.  libca calls back only while main waits inside it, so
// nothing locks; DONE is polled for by handing libca 0.01 s at a time.
#include <chrono>

#include "ca/careport.h"
#include "setwait.h"

namespace setwait {

namespace {
const double donePollSeconds = 0.01;
} // namespace

bool startContext(const char* program) {
    int status = ca_task_initialize();
    if (status != ECA_NORMAL) {
        zuvodav::report(status, program, "single.cc", __LINE__);
        return false;
    }
    // libca's default handler would end the program on a server's error status.
    ca_add_exception_event(zuvodav::reportException, nullptr);
    return true;
}

void endContext() { ca_task_exit(); }

int createChannel(const char* name, chid* channel) {
    return ca_search_and_connect(name, channel, nullptr, nullptr);
}

int subscribe(chtype type, chid channel, void* record) {
    noteSubscription(channel, type);
    return ca_add_masked_array_event(type, 1, channel, monitor, record, 0.0, 0.0, 0.0, nullptr,
                                     DBE_VALUE | DBE_ALARM);
}

void waitForDone(const epicsEnumPV& doneflag) {
    while (doneflag.data.value == 0)
        ca_pend_event(donePollSeconds);
}

void waitForUpdates(unsigned long count, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (updatesSeen() < count && std::chrono::steady_clock::now() < end)
        ca_pend_event(donePollSeconds);
}

RecordsLock::RecordsLock() {}
RecordsLock::~RecordsLock() {}

void updateHandled() {}

} // namespace setwait
