// setwaitmt: libca calls back on its own threads (preemptive callbacks).  The
// records are read and written under one mutex, and the wait for DONE sleeps
// on an event that the callback signals after each update.
#include <chrono>
#include <cstdio>
#include <new>

#include <epicsEvent.h>
#include <epicsGuard.h>
#include <epicsMutex.h>

#include "ca/careport.h"
#include "setwait.h"

namespace setwait {

namespace {
// Made before the context, gone after it: the callback always finds both.
epicsMutex* recordsMutex = nullptr;
epicsEvent* updateEvent = nullptr;
} // namespace

bool startContext(const char* program) {
    try {
        // Named explicitly: which constructors libCom has depends on the
        // compiler it was built with (gcc's has only this one).
        recordsMutex = new epicsMutex(__FILE__, __LINE__);
        updateEvent = new epicsEvent;
    } catch (...) {
        std::fprintf(stderr, "%s: cannot create the %s\n", program, recordsMutex ? "event" : "mutex");
        delete recordsMutex;
        recordsMutex = nullptr;
        return false;
    }
    int status = ca_context_create(ca_enable_preemptive_callback);
    if (status != ECA_NORMAL) {
        zuvodav::report(status, program, "threads.cc", __LINE__);
        return false;
    }
    // libca's default handler would end the program on a server's error status.
    ca_add_exception_event(zuvodav::reportException, nullptr);
    return true;
}

void endContext() {
    // The context first: its threads, and with them the callback, end here.
    if (ca_current_context())
        ca_context_destroy();
    delete updateEvent;
    updateEvent = nullptr;
    delete recordsMutex;
    recordsMutex = nullptr;
}

int createChannel(const char* name, chid* channel) {
    return ca_create_channel(name, nullptr, nullptr, 0, channel);
}

int subscribe(chtype type, chid channel, void* record) {
    noteSubscription(channel, type);
    return ca_create_subscription(type, 1, channel, DBE_VALUE | DBE_ALARM, monitor, record, nullptr);
}

void waitForDone(const epicsEnumPV& doneflag) {
    for (;;) {
        {
            epicsGuard<epicsMutex> guard(*recordsMutex);
            if (doneflag.data.value != 0)
                return;
        }
        updateEvent->wait();
    }
}

void waitForUpdates(unsigned long count, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        {
            epicsGuard<epicsMutex> guard(*recordsMutex);
            if (updatesSeen() >= count)
                return;
        }
        double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0.0)
            return;
        (void)updateEvent->wait(left);
    }
}

RecordsLock::RecordsLock() { recordsMutex->lock(); }
RecordsLock::~RecordsLock() { recordsMutex->unlock(); }

void updateHandled() { updateEvent->signal(); }

} // namespace setwait
