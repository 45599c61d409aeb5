#include "support.h"

bool pendUntil(const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > seconds)
            return false;
        ca_pend_event(0.01);
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool eventsUntil(const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > seconds)
            return false;
        zuvodAV::waitForEvents(0.05);
    }
    return true;
}

EventPV::~EventPV() = default;
WatchPV::~WatchPV() = default;

bool updatesSeen(const WatchPV& pv, size_t n, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (pv.seen.size() < n && secondsSince(start) < seconds)
        zuvodAV::waitForEvents(seconds - secondsSince(start));
    return pv.seen.size() >= n;
}

namespace {

// libca closes a circuit when its last channel is cleared, and a channel
// created at that moment for the same server is caught in the closing: it is
// found again only at the next beacon, seconds later.  Tests clear and create
// channels all the time (a PV made for one write, then the next); a channel
// of our own, made before the first test and kept to the end, holds the
// circuit open, so that what a test measures is the library, not that race.
class KeepCircuitOpen : public testing::Environment {
public:
    void SetUp() override {
        zuvodAV::waitForConnect(0.0, nullptr); // the library's context, made and checked
        if (ca_create_channel("TEST:LONG", nullptr, nullptr, 0, &channel) == ECA_NORMAL)
            ca_pend_io(10.0);
    }
    void TearDown() override {
        if (channel)
            ca_clear_channel(channel);
        channel = nullptr;
    }

private:
    chid channel = nullptr;
};

// gtest owns and deletes it; registered before main, as gtest asks.
#ifndef ZUVODAV_TEST_NO_CA_SERVER // a server of pvAccess only has no circuit to keep
// NOLINTNEXTLINE(cert-err58-cpp)
[[maybe_unused]] testing::Environment* const keepCircuitOpen =
    testing::AddGlobalTestEnvironment(new KeepCircuitOpen);
#endif

} // namespace
