// setwait's records: printing and the monitor callback (see setwait.h).
#include "setwait.h"

#include "careport.h"

#include <cstdio>
#include <cstring>

#include <alarm.h>
#include <db_access.h>

const char* const channel_state_str[4] = {
    "not found",
    "connection lost",
    "connected",
    "closed",
};

#if SETWAIT_THREADS
epicsMutexId accessMutex = nullptr;
epicsEventId monitorEvent = nullptr;
#define LOCK() epicsMutexLock(accessMutex)
#define UNLOCK() epicsMutexUnlock(accessMutex)
#else
#define LOCK() ((void)0)
#define UNLOCK() ((void)0)
#endif

namespace {

// Texts from the server need not be terminated inside their field.
int width(const char* text, size_t size) {
    const void* end = std::memchr(text, '\0', size);
    return static_cast<int>(end ? static_cast<const char*>(end) - text : static_cast<long>(size));
}

// Severity and condition come from the server: an unknown severity is still
// an alarm (shown as INVALID), an unknown condition is shown as NO_ALARM.
void printAlarmEnding(dbr_short_t severity, dbr_short_t status) {
    epicsUInt16 sevr = static_cast<epicsUInt16>(severity);
    epicsUInt16 stat = static_cast<epicsUInt16>(status);
    if (sevr == 0) {
        std::printf("\n");
        return;
    }
    std::printf(
        " <%s %s>\n",
        epicsAlarmSeverityStrings[sevr < ALARM_NSEV ? sevr : static_cast<epicsUInt16>(epicsSevInvalid)],
        epicsAlarmConditionStrings[stat < ALARM_NSTATUS ? stat : static_cast<epicsUInt16>(epicsAlarmNone)]);
}

// The two subscriptions and the update type each asked for.  Written by main
// before the subscription exists, only read by the callback.
struct Subscription {
    chid channel;
    long type;
};
Subscription subscriptions[2];

bool isSubscribedUpdate(const event_handler_args& args) {
    if (args.count < 1)
        return false;
    for (const Subscription& s : subscriptions)
        if (s.channel && s.channel == args.chid)
            return s.type == args.type;
    return false;
}

// The status of an update comes from the server: reported, never fatal; an
// update whose status is worse than a warning is not used.
void reportUpdateStatus(int status, int line) {
    zuvodav::report(status,
                    CA_EXTRACT_SEVERITY(status) == CA_K_WARNING ? "monitor" : "monitor: update ignored",
                    "records.cc", line);
}

bool printedAsDisconnected(chid channel) {
    if (ca_state(channel) == cs_conn)
        return false;
    unsigned state = static_cast<unsigned>(ca_state(channel));
    std::printf("%s <%s>\n", ca_name(channel), channel_state_str[state < 4 ? state : 3u]);
    return true;
}

} // namespace

void printDoublePV(const epicsDoublePV* pv) {
    LOCK();
    if (!printedAsDisconnected(pv->channel)) {
        std::printf("%s = %.*f %.*s", ca_name(pv->channel), static_cast<int>(pv->info.precision),
                    pv->data.value, width(pv->info.units, sizeof pv->info.units), pv->info.units);
        printAlarmEnding(pv->data.severity, pv->data.status);
    }
    UNLOCK();
}

void printEnumPV(const epicsEnumPV* pv) {
    LOCK();
    if (!printedAsDisconnected(pv->channel)) {
        int value = pv->data.value;
        // no_str comes from the server: never past the 16 texts of the table
        int states = pv->info.no_str < MAX_ENUM_STATES ? pv->info.no_str : MAX_ENUM_STATES;
        if (value < states)
            std::printf("%s = %.*s", ca_name(pv->channel), width(pv->info.strs[value], MAX_ENUM_STRING_SIZE),
                        pv->info.strs[value]);
        else
            std::printf("%s = %d", ca_name(pv->channel), value);
        printAlarmEnding(pv->data.severity, pv->data.status);
    }
    UNLOCK();
}

void noteSubscription(chid channel, long type) {
    for (Subscription& s : subscriptions)
        if (!s.channel || s.channel == channel) {
            s.channel = channel;
            s.type = type;
            return;
        }
}

void monitor(event_handler_args args) {
    std::printf("Monitor: ");
    LOCK();
    if (args.status != ECA_NORMAL) {
        reportUpdateStatus(args.status, __LINE__);
        UNLOCK();
        return;
    }
    // One element is all that was asked for, and all a record holds; an update
    // of another type would be copied into a record of the wrong shape.
    switch (isSubscribedUpdate(args) ? args.type : -1) {
    case DBR_STS_DOUBLE: {
        epicsDoublePV* pv = static_cast<epicsDoublePV*>(args.usr);
        std::memcpy(&pv->data, args.dbr, sizeof pv->data);
        printDoublePV(pv);
        break;
    }
    case DBR_STS_ENUM: {
        epicsEnumPV* pv = static_cast<epicsEnumPV*>(args.usr);
        std::memcpy(&pv->data, args.dbr, sizeof pv->data);
        printEnumPV(pv);
        break;
    }
    default:
        std::printf("%s unsupported data type\n", ca_name(args.chid));
        break;
    }
    UNLOCK();
#if SETWAIT_THREADS
    epicsEventSignal(monitorEvent);
#endif
}
