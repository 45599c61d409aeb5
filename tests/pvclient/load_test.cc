// Many channels and many cycles against one IOC serving tests/db/many.py's
// records: everything linked is found, read with one wait and released again.
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace {

std::string channelName(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "BENCH:%05zu", i);
    return name;
}

// Fewer under valgrind, which runs the same cases about fifty times slower.
size_t fromEnvironment(const char* name, size_t otherwise) {
    const char* text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 10) : otherwise;
}

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(Load, TenThousandPVsLinkedReadWithOneWaitAndUnlinked) {
    const size_t n = fromEnvironment("ZUVODAV_LOAD_PVS", 10000);
    std::vector<std::unique_ptr<zuvodAV>> pvs;
    std::vector<zuvodAV*> list;
    for (size_t i = 0; i < n; ++i) {
        pvs.emplace_back(new zuvodAV(channelName(i).c_str(), caTypeNative));
        list.push_back(pvs.back().get());
    }
    ASSERT_EQ(zuvodAV::getPVs(30.0, list.data(), list.data() + list.size()), 0);
    EXPECT_TRUE(noneConnecting());
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(pvs[i]->connectionState(), cs_conn) << pvs[i]->name();
        ASSERT_EQ(pvs[i]->toDouble(0), static_cast<double>(i) + 0.5) << pvs[i]->name();
    }
    EXPECT_STREQ(pvs[n - 1]->toStr(1, 0), (std::to_string(n - 1) + ".5 mm").c_str());
    for (auto& pv : pvs)
        pv->unlink();
    for (auto& pv : pvs)
        EXPECT_TRUE(holdsNoBuffers(*pv)) << pv->name();
    EXPECT_TRUE(noneConnecting());
}

// Each cycle connects, reads and releases one PV.  After a warm-up (libca's
// free lists fill once), the heap must not grow with the cycles.  Another PV
// of the same IOC stays linked throughout, so that the cycles measure the
// PV's link and release, not libca's circuits: without it every unlink
// closes the circuit, and a link made while it closes is caught in the
// closing (libca says "Virtual circuit disconnect" and searches again, as
// support.cc's KeepCircuitOpen tells).  A slow machine (the set-up under
// strace) hit that race four times in a run, and the heap grew with what
// libca kept of it: no cost of the PV's.
TEST(Load, ThousandLinkUnlinkCyclesOfOnePV) {
    const size_t cycles = fromEnvironment("ZUVODAV_LOAD_CYCLES", 1000);
    zuvodAV circuit(channelName(10).c_str(), caTypeNative);
    ASSERT_GT(zuvodAV::waitForConnect(20.0, &circuit), 0.0);
    zuvodAV pv(nullptr, caTypeNative);
    auto cycle = [&pv](size_t i) {
        pv.link(channelName(i % 10).c_str(), caTypeNative);
        pv.get(20.0);
        ASSERT_EQ(pv.toDouble(0), static_cast<double>(i % 10) + 0.5);
        pv.unlink();
    };
    const size_t warmup = cycles / 10;
    for (size_t i = 0; i < warmup; ++i)
        cycle(i);
    size_t before = heapInUse();
    for (size_t i = warmup; i < cycles; ++i)
        cycle(i);
    ca_pend_event(0.1); // the last clearing's reply
    size_t after = heapInUse();
    // A leak of a single value buffer per cycle would be 32 bytes x cycles.
    EXPECT_LT(after, before + size_t{16} * 1024) << "heap grew by " << (after - before) << " bytes";
    EXPECT_TRUE(noneConnecting());
}

} // namespace
