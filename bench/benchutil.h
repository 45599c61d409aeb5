// What the bench programs share: the channel names of the generated
// database, a timer, the one JSON line per measurement that bench/run.py
// reads, and the way they give up.
#ifndef ZUVODAV_BENCHUTIL_H
#define ZUVODAV_BENCHUTIL_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cadef.h>

namespace benchutil {

using Clock = std::chrono::steady_clock;

// BENCH:00000 and up, as tests/db/many.py writes them.
inline std::string channelName(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "BENCH:%05zu", i);
    return name;
}

inline double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// {"bench": ..., "reader": ..., "n": ..., "seconds": [...]}
inline void emit(const char* bench, const char* reader, size_t n, const std::vector<double>& seconds) {
    std::printf("{\"bench\": \"%s\", \"reader\": \"%s\", \"n\": %zu, \"seconds\": [", bench, reader, n);
    for (size_t i = 0; i < seconds.size(); ++i)
        std::printf("%s%.9f", i ? ", " : "", seconds[i]);
    std::printf("]}\n");
    std::fflush(stdout);
}

// Says what went wrong, named by the program, and ends it.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// One round of two readers side by side, each timed: they take turns at
// going first from round to round, so that a noisy moment costs both alike.
template <class First, class Second>
void inTurns(int round, First first, std::vector<double>& firstTimes, Second second,
             std::vector<double>& secondTimes) {
    for (int which = 0; which < 2; ++which) {
        auto t = Clock::now();
        if ((which == 0) == (round % 2 == 0)) {
            first();
            firstTimes.push_back(since(t));
        } else {
            second();
            secondTimes.push_back(since(t));
        }
    }
}

// The floor's read with a callback per reply: ask(i) queues channel i's read
// with its callback (false: none for it), and one plain read behind the
// last request on each circuit ends ca_pend_io once every reply has come
// (replies on a circuit come in order), as the library's list read waits;
// callbacks still running then are waited for until answered() has counted
// all that were asked.  True when all were answered in time.
template <class Ask, class Answered>
bool readWithCallbacks(const std::vector<chid>& channels, double timeout, Ask ask, Answered answered) {
    std::vector<std::string> hosts;
    std::vector<chid> lastOnCircuit;
    size_t asked = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (!ask(i))
            continue;
        ++asked;
        // a copy under libca's lock: its address-to-name thread rewrites the name
        char host[256] = "";
        ca_get_host_name(channels[i], host, sizeof host);
        size_t at = 0;
        while (at < hosts.size() && hosts[at] != host)
            ++at;
        if (at == hosts.size()) {
            hosts.emplace_back(host);
            lastOnCircuit.push_back(channels[i]);
        } else {
            lastOnCircuit[at] = channels[i];
        }
    }
    std::vector<dbr_string_t> behind(lastOnCircuit.size());
    for (size_t i = 0; i < lastOnCircuit.size(); ++i)
        ca_array_get(DBR_STRING, 1, lastOnCircuit[i], &behind[i]);
    bool inTime = ca_pend_io(timeout) == ECA_NORMAL;
    for (int waits = 0; answered() < asked && waits < 1000; ++waits)
        ca_pend_event(0.001);
    return inTime && answered() >= asked;
}

} // namespace benchutil

#endif // ZUVODAV_BENCHUTIL_H
