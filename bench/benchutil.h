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

} // namespace benchutil

#endif // ZUVODAV_BENCHUTIL_H
