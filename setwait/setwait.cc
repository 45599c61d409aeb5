// setwait PREFIX (and setwaitmt PREFIX): show PREFIX:SET, ask for a new value,
// write it through a synchronous group, and wait until PREFIX:DONE is non-zero,
// while PREFIX:READ and PREFIX:DONE are followed by monitors.  setwait polls
// for DONE in its one thread; setwaitmt sleeps on an event that the monitor
// callback, run on libca's threads, signals.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "careport.h"
#include "output.h"
#include "setwait.h"

namespace {

const char* const sourceFile = "setwait.cc";

// No status ends the program: it reports and goes on.
void report(int status, const char* context, int line) { zuvodav::report(status, context, sourceFile, line); }

void createChannel(const char* name, chid* channel) {
#if SETWAIT_THREADS
    ca_create_channel(name, nullptr, nullptr, 0, channel);
#else
    ca_search_and_connect(name, channel, nullptr, nullptr);
#endif
}

void subscribe(chtype type, chid channel, void* record) {
    noteSubscription(channel, type);
#if SETWAIT_THREADS
    ca_create_subscription(type, 1, channel, DBE_VALUE | DBE_ALARM, monitor, record, nullptr);
#else
    ca_add_masked_array_event(type, 1, channel, monitor, record, 0.0, 0.0, 0.0, nullptr,
                              DBE_VALUE | DBE_ALARM);
#endif
}

// Until DONE is non-zero.  setwait gives libca 0.01 s at a time to deliver
// updates; setwaitmt tests under the lock and sleeps until the callback signals.
void waitForDone(const epicsEnumPV& doneflag) {
#if SETWAIT_THREADS
    for (;;) {
        epicsMutexLock(accessMutex);
        dbr_enum_t value = doneflag.data.value;
        epicsMutexUnlock(accessMutex);
        if (value != 0)
            return;
        epicsEventWait(monitorEvent);
    }
#else
    while (doneflag.data.value == 0)
        ca_pend_event(0.01);
#endif
}

// A set point is a number with blanks around it and nothing else: "52,5"
// or "7 8" is no set point, and its leading number must not move a device.
// NaN parses, but a device given NaN never arrives and the wait for DONE would
// never end.  Infinities are written like any value beyond the limits; the
// device clamps them.
bool parseSetPoint(const char* text, double* value) {
    char* end;
    *value = std::strtod(text, &end);
    if (end == text || std::isnan(*value))
        return false;
    // strtod also reads C's hexadecimal form; a set point is decimal
    for (const char* c = text; c != end; ++c)
        if (*c == 'x' || *c == 'X')
            return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        ++end;
    return *end == '\0';
}

// Names the channels that did not connect: a bare "searching channels" does
// not say which one is missing.
void reportMissing(const chid* channels, int count) {
    for (int i = 0; i < count; ++i)
        if (ca_state(channels[i]) != cs_conn) {
            char context[80];
            std::snprintf(context, sizeof context, "searching channels: %s not found", ca_name(channels[i]));
            report(ECA_TIMEOUT, context, __LINE__);
        }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <prefix>\nWhere <prefix> is a prefix to :SET, :READ and :DONE.\n",
                     argv[0]);
        return 1;
    }
    // A closed standard output ends the program here: the first socket would take its number.
    if (zuvodav::outputFailed(argv[0]))
        return 1;
    // Monitor lines arrive while the program waits: into a pipe too, each line
    // as it ends, and nothing left in a buffer when a signal stops the program.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const double search_timeout = 5.0;
    const double put_timeout = 1.0;
    const double get_timeout = 1.0;
    const char* prefix = argv[1];
    // Cut, it would name another device's channels.
    const size_t max_prefix = 19;
    if (std::strlen(prefix) > max_prefix) {
        std::fprintf(stderr, "%s: the prefix is %zu characters long; at most %zu fit a channel name here\n",
                     argv[0], std::strlen(prefix), max_prefix);
        return 1;
    }

    // Zero-filled, so that a read that never completes prints defined values.
    static epicsDoublePV setvalue, readvalue;
    static epicsEnumPV doneflag;
    CA_SYNC_GID gid = 0;
    char recordname[28];
    int status;
    int exitstatus = 1; // until the dialogue has begun
    bool writeRefused = false;

#if SETWAIT_THREADS
    ca_context_create(ca_enable_preemptive_callback);
#else
    ca_task_initialize();
#endif
    // libca's default handler would end the program on a server's error status.
    ca_add_exception_event(zuvodav::reportException, nullptr);

    std::snprintf(recordname, sizeof recordname, "%.19s:SET", prefix);
    createChannel(recordname, &setvalue.channel);
    std::snprintf(recordname, sizeof recordname, "%.19s:READ", prefix);
    createChannel(recordname, &readvalue.channel);
    std::snprintf(recordname, sizeof recordname, "%.19s:DONE", prefix);
    createChannel(recordname, &doneflag.channel);

    status = ca_pend_io(search_timeout);
    report(status, "searching channels", __LINE__);
    if (status != ECA_NORMAL) {
        const chid channels[] = {setvalue.channel, readvalue.channel, doneflag.channel};
        reportMissing(channels, 3);
        goto end;
    }

#if SETWAIT_THREADS
    monitorEvent = epicsEventCreate(epicsEventEmpty);
    accessMutex = epicsMutexOsiCreate(sourceFile, __LINE__);
    if (!monitorEvent || !accessMutex) {
        // The callback must find both: no subscription without them.
        std::fprintf(stderr, "%s: cannot create the %s\n", argv[0], monitorEvent ? "mutex" : "event");
        goto end;
    }
#endif

    ca_array_get(DBR_CTRL_DOUBLE, 1, setvalue.channel, &setvalue.info);
    ca_array_get(DBR_CTRL_DOUBLE, 1, readvalue.channel, &readvalue.info);
    ca_array_get(DBR_CTRL_ENUM, 1, doneflag.channel, &doneflag.info);

    subscribe(DBR_STS_DOUBLE, readvalue.channel, &readvalue);
    subscribe(DBR_STS_ENUM, doneflag.channel, &doneflag);

    status = ca_pend_io(5.0);
    report(status, "initializing channels", __LINE__);
    if (status != ECA_NORMAL)
        goto end;

    status = ca_sg_create(&gid);
    report(status, "creating synchronous group", __LINE__);
    if (status != ECA_NORMAL)
        goto end;

    exitstatus = 0; // end of input ends the dialogue as it should
    for (;;) {
        ca_array_get(DBR_STS_DOUBLE, 1, setvalue.channel, &setvalue.data);
        status = ca_pend_io(5.0);
        report(status, ca_name(setvalue.channel), __LINE__);

        printDoublePV(&setvalue);

        if (setvalue.info.upper_ctrl_limit > setvalue.info.lower_ctrl_limit)
            std::printf("Enter new value (range %.*f~%.*f): ", static_cast<int>(setvalue.info.precision),
                        setvalue.info.lower_ctrl_limit, static_cast<int>(setvalue.info.precision),
                        setvalue.info.upper_ctrl_limit);
        else
            std::printf("Enter new value: ");
        // Output nobody reads: stop before the next move (libca ignores SIGPIPE).
        if (zuvodav::outputFailed(argv[0])) {
            exitstatus = 1;
            break;
        }

        char userinput[40];
        // End of input (or a read error): there is no new value, and none to reuse.
        if (!std::fgets(userinput, sizeof userinput, stdin))
            break;
        // The rest of a longer line stays unread: it answers the next prompt.

        double newvalue;
        if (!parseSetPoint(userinput, &newvalue)) {
            std::printf("Invalid input \"%s\". Need a number.\n", userinput);
            continue;
        }

        // The reader may have gone while we waited for input.
        if (zuvodav::outputFailed(argv[0])) {
            exitstatus = 1;
            break;
        }
        // A write that was refused (no write access, or by the server) moves
        // nothing: there is no DONE to wait for.  The dialogue goes on, and its
        // end says that not every value was written.
        status = ca_sg_array_put(gid, DBR_DOUBLE, 1, setvalue.channel, &newvalue);
        report(status, ca_name(setvalue.channel), __LINE__);
        if (status != ECA_NORMAL) {
            ca_sg_reset(gid);
            writeRefused = true;
            continue;
        }
        status = ca_sg_block(gid, put_timeout);
        report(status, ca_name(setvalue.channel), __LINE__);
        if (status != ECA_NORMAL) {
            writeRefused = true;
            continue;
        }

        ca_array_get(DBR_STS_ENUM, 1, doneflag.channel, &doneflag.data);
        status = ca_pend_io(get_timeout);
        report(status, ca_name(doneflag.channel), __LINE__);

        printEnumPV(&doneflag);
        waitForDone(doneflag);
        printEnumPV(&doneflag);
    }
    if (writeRefused)
        exitstatus = 1;

end:
#if SETWAIT_THREADS
    // The context first: its threads, and with them the callback, end here.
    ca_context_destroy();
    if (accessMutex)
        epicsMutexDestroy(accessMutex);
    if (monitorEvent)
        epicsEventDestroy(monitorEvent);
#else
    ca_task_exit();
#endif
    return exitstatus;
}
