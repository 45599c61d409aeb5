// setwait PREFIX (and setwaitmt PREFIX): show PREFIX:SET, ask for a new value,
// write it through a synchronous group, and wait until PREFIX:DONE is non-zero,
// while PREFIX:READ and PREFIX:DONE are followed by monitors.  setwait polls
// for DONE in its one thread; setwaitmt sleeps on an event that the monitor
// callback, run on libca's threads, signals.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ca/careport.h"
#include "ca/catool.h"
#include "setwait.h"
#include "tools/output.h"

namespace {

using namespace setwait; // the program's own records

const char* const sourceFile = "setwait.cc";

// Every time-out of the dialogue, in seconds.
const double searchTimeout = 5.0; // the three channels found
const double initTimeout = 5.0;   // static information and first updates
const double setReadTimeout = 5.0;
const double putTimeout = 1.0;
const double doneReadTimeout = 1.0;

// No status ends the program: it reports and goes on.
void report(int status, const char* context, int line) { zuvodav::report(status, context, sourceFile, line); }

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

// One line of input, read whole: at most 39 characters and its line end
// (kept, as the "Invalid input" message shows it).  False at end of input
// (or a read error).  A longer line, or one with a NUL in it, is refused whole
// (`whole` false): cut into pieces, or cut at the NUL, it would give set
// points that nobody typed.  The first 39 characters are kept then, a NUL
// shown as "\0", and the last three as "..." for a line cut short.
bool readLine(char (&line)[41], bool* whole) {
    const size_t most = 39;
    size_t length = 0;
    bool fits = true, nul = false, any = false;
    int c = EOF;
    while ((c = std::getc(stdin)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            nul = true;
        if (length + (c == '\0' ? 2 : 1) > most) {
            fits = false;
            continue;
        }
        if (c == '\0') {
            line[length++] = '\\';
            line[length++] = '0';
        } else {
            line[length++] = static_cast<char>(c);
        }
    }
    // A line cut short says so: its first characters alone would read as
    // the whole line that was refused.
    if (!fits) {
        length = most - 3;
        line[length++] = '.';
        line[length++] = '.';
        line[length++] = '.';
    }
    if (c == '\n')
        line[length++] = '\n';
    line[length] = '\0';
    *whole = fits && !nul;
    return any;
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

// Connects, subscribes and runs the dialogue until the end of input; gives the exit status.
int dialogue(const char* program, const char* prefix, epicsDoublePV& setvalue, epicsDoublePV& readvalue,
             epicsEnumPV& doneflag) {
    if (!startContext(program))
        return 1;
    char recordname[28];
    struct Named {
        const char* suffix;
        chid* channel;
    };
    for (const Named& n : {Named{"SET", &setvalue.channel}, Named{"READ", &readvalue.channel},
                           Named{"DONE", &doneflag.channel}}) {
        std::snprintf(recordname, sizeof recordname, "%.19s:%s", prefix, n.suffix);
        int status = createChannel(recordname, n.channel);
        report(status, recordname, __LINE__);
        if (status != ECA_NORMAL)
            return 1;
    }

    int status = ca_pend_io(searchTimeout);
    report(status, "searching channels", __LINE__);
    if (status != ECA_NORMAL) {
        const chid channels[] = {setvalue.channel, readvalue.channel, doneflag.channel};
        reportMissing(channels, 3);
        return 1;
    }

    // Requests that libca refuses here leave the records as they are: said,
    // and the program ends.
    status = zuvodav::getOne(DBR_CTRL_DOUBLE, setvalue.channel, &setvalue.info);
    if (status == ECA_NORMAL)
        status = zuvodav::getOne(DBR_CTRL_DOUBLE, readvalue.channel, &readvalue.info);
    if (status == ECA_NORMAL)
        status = zuvodav::getOne(DBR_CTRL_ENUM, doneflag.channel, &doneflag.info);
    if (status == ECA_NORMAL)
        status = subscribe(DBR_STS_DOUBLE, readvalue.channel, &readvalue);
    if (status == ECA_NORMAL)
        status = subscribe(DBR_STS_ENUM, doneflag.channel, &doneflag);
    report(status, "asking for static information and updates", __LINE__);
    if (status != ECA_NORMAL)
        return 1;
    status = ca_pend_io(initTimeout);
    report(status, "initializing channels", __LINE__);
    if (status != ECA_NORMAL)
        return 1;
    // Each monitor's first update carries the current value: shown before
    // the dialogue starts.  A server sends it from a queue of its own, after
    // replies to reads asked later; setwait, blocked in reading a line, would
    // show it only after the first input.
    waitForUpdates(2, initTimeout); // READ's and DONE's

    CA_SYNC_GID gid = 0;
    status = ca_sg_create(&gid);
    report(status, "creating synchronous group", __LINE__);
    if (status != ECA_NORMAL)
        return 1;

    bool writeRefused = false;
    for (;;) {
        status = zuvodav::getOne(DBR_STS_DOUBLE, setvalue.channel, &setvalue.data);
        int asked = status;
        if (status == ECA_NORMAL)
            status = ca_pend_io(setReadTimeout);
        report(status, ca_name(setvalue.channel), __LINE__);

        // What could not be read this time is not shown as the value now.
        if (status == ECA_NORMAL)
            printDoublePV(&setvalue);
        else
            printUnread(setvalue.channel, asked);

        if (setvalue.info.upper_ctrl_limit > setvalue.info.lower_ctrl_limit)
            std::printf("Enter new value (range %.*f~%.*f): ", static_cast<int>(setvalue.info.precision),
                        setvalue.info.lower_ctrl_limit, static_cast<int>(setvalue.info.precision),
                        setvalue.info.upper_ctrl_limit);
        else
            std::printf("Enter new value: ");
        // Output nobody reads: stop before the next move (libca ignores SIGPIPE).
        if (zuvodav::outputFailed(program))
            return 1;

        char userinput[41] = {};
        bool whole = true;
        // End of input (or a read error): there is no new value, and none to reuse.
        if (!readLine(userinput, &whole))
            break;

        double newvalue;
        if (!whole || !parseSetPoint(userinput, &newvalue)) {
            std::printf("Invalid input \"%s\". Need a number.\n", userinput);
            continue;
        }

        // The reader may have gone while we waited for input.
        if (zuvodav::outputFailed(program))
            return 1;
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
        status = ca_sg_block(gid, putTimeout);
        report(status, ca_name(setvalue.channel), __LINE__);
        if (status != ECA_NORMAL) {
            writeRefused = true;
            continue;
        }

        status = zuvodav::getOne(DBR_STS_ENUM, doneflag.channel, &doneflag.data);
        asked = status;
        if (status == ECA_NORMAL)
            status = ca_pend_io(doneReadTimeout);
        report(status, ca_name(doneflag.channel), __LINE__);

        if (status == ECA_NORMAL)
            printEnumPV(&doneflag);
        else
            printUnread(doneflag.channel, asked);
        waitForDone(doneflag);
        printEnumPV(&doneflag);
    }
    report(ca_sg_delete(gid), "deleting synchronous group", __LINE__);
    // end of input ends the dialogue as it should, unless a value was not written
    return writeRefused ? 1 : 0;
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
    int exitstatus = dialogue(argv[0], prefix, setvalue, readvalue, doneflag);
    endContext();
    return exitstatus;
}
