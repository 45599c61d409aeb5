// The set-and-wait records: printing and the monitor callback (see setwait.h).
#include "setwait.h"

#include "ca/careport.h"
#include "ca/catool.h"

#include <cstdio>
#include <cstring>

#include <alarm.h>
#include <db_access.h>

namespace setwait {

namespace {

using zuvodav::fieldWidth;

// Severity and condition come from the server: an unknown severity is still
// an alarm (shown as INVALID), an unknown condition is shown as NO_ALARM.
void printAlarmEnding(dbr_short_t severity, dbr_short_t status) {
    if (severity == 0) {
        std::printf("\n");
        return;
    }
    std::printf(" <%s %s>\n", epicsAlarmSeverityStrings[zuvodav::severityOf(severity, epicsSevInvalid)],
                epicsAlarmConditionStrings[zuvodav::conditionOf(status)]);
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
    std::printf("%s <%s>\n", ca_name(channel), zuvodav::channelStateText(channel));
    return true;
}

} // namespace

void printDoublePV(const epicsDoublePV* pv) {
    RecordsLock lock;
    if (!printedAsDisconnected(pv->channel)) {
        std::printf("%s = %.*f %.*s", ca_name(pv->channel), static_cast<int>(pv->info.precision),
                    pv->data.value, fieldWidth(pv->info.units, sizeof pv->info.units), pv->info.units);
        printAlarmEnding(pv->data.severity, pv->data.status);
    }
}

void printEnumPV(const epicsEnumPV* pv) {
    RecordsLock lock;
    if (!printedAsDisconnected(pv->channel)) {
        int value = pv->data.value;
        // no_str comes from the server: never past the 16 texts of the table
        int states = pv->info.no_str < MAX_ENUM_STATES ? pv->info.no_str : MAX_ENUM_STATES;
        if (value < states)
            std::printf("%s = %.*s", ca_name(pv->channel),
                        fieldWidth(pv->info.strs[value], MAX_ENUM_STRING_SIZE), pv->info.strs[value]);
        else
            std::printf("%s = %d", ca_name(pv->channel), value);
        printAlarmEnding(pv->data.severity, pv->data.status);
    }
}

void printUnread(chid channel, int asked) {
    RecordsLock lock;
    if (printedAsDisconnected(channel))
        return;
    std::printf("%s <%s>\n", ca_name(channel),
                asked == ECA_NORDACCESS || !ca_read_access(channel) ? "not readable" : "no reply");
}

void noteSubscription(chid channel, long type) {
    for (Subscription& s : subscriptions)
        if (!s.channel || s.channel == channel) {
            s.channel = channel;
            s.type = type;
            return;
        }
}

namespace {
unsigned long updates = 0; // under RecordsLock
} // namespace

unsigned long updatesSeen() { return updates; }

void monitor(event_handler_args args) {
    {
        RecordsLock lock;
        ++updates;
        // A failed update is reported, and prints no line of its own.
        if (args.status != ECA_NORMAL) {
            reportUpdateStatus(args.status, __LINE__);
            return;
        }
        std::printf("Monitor: ");
        // One element is all that was asked for, and all a record holds; an
        // update of another type would be copied into a record of the wrong shape.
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
    }
    updateHandled();
}

} // namespace setwait
