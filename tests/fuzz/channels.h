// The fuzz targets of the plain programs print records whose channels are
// real: one connected channel per native type, from the test IOC
// (tests/db/types.db), found once per process.
#ifndef ZUVODAV_FUZZ_CHANNELS_H
#define ZUVODAV_FUZZ_CHANNELS_H

#include <cstdio>
#include <cstdlib>

#include <cadef.h>

// Connects `names` (null-terminated list) into `channels`; ends the process
// when the test IOC does not serve them, and sends the programs' output to
// /dev/null (the checks are the sanitizers' and the return paths').
inline void connectFuzzChannels(const char* const* names, chid* channels) {
    if (ca_context_create(ca_disable_preemptive_callback) != ECA_NORMAL)
        std::abort();
    int n = 0;
    for (; names[n]; ++n)
        ca_create_channel(names[n], nullptr, nullptr, 0, &channels[n]);
    if (ca_pend_io(10.0) != ECA_NORMAL) {
        std::fprintf(stderr, "fuzz: the test IOC's channels did not connect (run under tests/softioc.py)\n");
        std::exit(2);
    }
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
}

#endif
