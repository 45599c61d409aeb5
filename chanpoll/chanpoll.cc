// chanpoll: polls the undulator gap's read-back and done channels, three turns
// without and three turns with their static information, then serves Channel
// Access until it is stopped by a signal.
#include <cstdio>
#include <initializer_list>

#include "ca/careport.h"
#include "chanpoll.h"
#include "tools/output.h"

namespace {

using chanpoll::zuvodAV;

const char* const sourceFile = "chanpoll.cc";

// No status ends the program: it reports and goes on.
void report(int status, const char* context, int line) { zuvodav::report(status, context, sourceFile, line); }

struct Channel {
    zuvodAV* pv;
    const char* cagetContext;
    const char* cainfoContext;
};

// One polling turn: read both, one wait, print both.  False when the lines
// could not be written: polling for nobody is pointless.
bool turn(const Channel (&channels)[2], int i, int num_turns, double get_timeout) {
    std::printf("\nTurn %d/%d\n", i, num_turns);
    for (const Channel& c : channels)
        if (c.pv)
            report(chanpoll::caget(c.pv), c.cagetContext, __LINE__);
    report(ca_pend_io(get_timeout), "caget", __LINE__);
    for (const Channel& c : channels)
        if (c.pv)
            chanpoll::printPV(c.pv);
    return !zuvodav::outputFailed("chanpoll");
}

// The turns of one loop, `loop_period` apart; false as soon as a turn's lines could not be written.
bool loop(const Channel (&channels)[2], const char* which, int num_turns, double get_timeout,
          double loop_period) {
    std::printf("\nEntering loop %s\n", which);
    for (int i = 1; i <= num_turns; ++i) {
        if (!turn(channels, i, num_turns, get_timeout))
            return false;
        ca_pend_event(loop_period);
    }
    std::printf("\nFinished loop\n");
    return true;
}

int endOnOutputFailure() {
    ca_task_exit();
    return 1;
}

} // namespace

int main() {
    // A closed standard output ends the program here: the first socket would take its number.
    if (zuvodav::outputFailed("chanpoll"))
        return 1;
    // chanpoll ends by a signal: every line must be out by then, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const double search_timeout = 5.0;
    const double get_timeout = 1.0;
    const double loop_period = 5.0;
    const int num_turns = 3;

    ca_task_initialize();
    // libca's default handler would end the program on a server's error status.
    ca_add_exception_event(zuvodav::reportException, nullptr);

    zuvodAV* gapread = chanpoll::newPV("DEMO1-ID-GAP:READ");
    zuvodAV* gapdone = chanpoll::newPV("DEMO1-ID-GAP:DONE");
    const Channel channels[2] = {
        {gapread, "caget gapread", "cainfo gapread"},
        {gapdone, "caget gapdone", "cainfo gapdone"},
    };
    // A channel without a record is left out of every step, and said so once.
    for (const char* missing :
         {gapread ? nullptr : "DEMO1-ID-GAP:READ", gapdone ? nullptr : "DEMO1-ID-GAP:DONE"})
        if (missing)
            std::fprintf(stderr, "chanpoll: no record for channel %s: left out\n", missing);
    if (!gapread && !gapdone) {
        ca_task_exit();
        return 1;
    }

    std::printf("sending search request\n");
    ca_flush_io();
    std::printf("doing other stuff ...\n");
    std::printf("finishing search request ...\n");
    report(ca_pend_io(search_timeout), "search", __LINE__);
    std::printf("searching done\n");

    if (!loop(channels, "without static infos", num_turns, get_timeout, loop_period))
        return endOnOutputFailure();

    for (const Channel& c : channels)
        if (c.pv)
            report(chanpoll::cainfo(c.pv), c.cainfoContext, __LINE__);
    report(ca_pend_io(get_timeout), "cainfo", __LINE__);

    if (!loop(channels, "with static infos", num_turns, get_timeout, loop_period))
        return endOnOutputFailure();

    for (const Channel& c : channels) {
        if (c.pv) {
            chanpoll::cainfo(c.pv);
            chanpoll::caget(c.pv);
        }
    }
    ca_pend_io(get_timeout);
    for (const Channel& c : channels)
        if (c.pv)
            chanpoll::printPV(c.pv);

    std::printf("doing channel access forever ...\n");
    if (zuvodav::outputFailed("chanpoll"))
        return endOnOutputFailure();
    ca_pend_event(0.0);

    std::printf("Done\n");
    ca_task_exit();
    return 0;
}
