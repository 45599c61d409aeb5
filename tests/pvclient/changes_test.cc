// What changes while a PV is followed, besides its value, over both protocols:
// its properties (their own event), updates lost while the thread is held
// (counted over pvAccess), and a flood beside a thousand slow PVs (their
// updates do not wait behind it).  Behind an IOC that serves the types,
// the counter and the flood databases.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/capture.h"
#include "support.h"

namespace {

class Changes : public testing::TestWithParam<Protocol> {
protected:
    std::string name(const char* record) const { return std::string(GetParam().prefix) + record; }
    bool overPva() const { return std::string(GetParam().prefix) == "pva://"; }
};

// A PV that notes its value and property events, in order.
class FollowedPV : public zuvodAV {
public:
    FollowedPV(const std::string& name, unsigned mask) : zuvodAV(name.c_str(), caTypeNative) {
        subscribe(mask);
    }
    void valueChangedEvent() override { events.push_back(std::string("value ") + toStr(1, 0)); }
    void propertyChangedEvent() override {
        events.push_back("properties " + std::string(units()) + " " + std::to_string(precision()) + " " +
                         std::to_string(limits().displayHigh) + (stateCount() ? stateName(0) : ""));
    }
    std::vector<std::string> events;
};

// A field of a record written over Channel Access, as an operator would.
void setField(const char* field, const char* value) {
    zuvodAV f(field, caTypeNative);
    stdoutOf([&] { f.putWait(value, 5.0); });
}

TEST_P(Changes, APropertyChangeRunsItsOwnEventWithTheNewValues) {
    FollowedPV pv(name("TEST:PROP"), DBE_VALUE | DBE_ALARM | DBE_PROPERTY);
    // without DBE_PROPERTY: no event of a property change, of either kind
    FollowedPV quiet(name("TEST:PROP"), DBE_VALUE | DBE_ALARM);
    ASSERT_TRUE(eventsUntil([&] { return !pv.events.empty() && !quiet.events.empty(); }, 5.0));
    EXPECT_EQ(pv.events, (std::vector<std::string>{"value 1.50 mm"}));
    setField("TEST:PROP.EGU", "cm");
    ASSERT_TRUE(eventsUntil([&] { return pv.events.size() == 2; }, 5.0));
    EXPECT_EQ(pv.events[1], "properties cm 2 10.000000");
    setField("TEST:PROP.PREC", "4");
    setField("TEST:PROP.HOPR", "20");
    ASSERT_TRUE(eventsUntil([&] { return pv.events.size() == 4; }, 5.0));
    EXPECT_EQ(pv.events[3], "properties cm 4 20.000000");
    // the value after them, with what they set
    setField("TEST:PROP", "2");
    ASSERT_TRUE(eventsUntil([&] { return pv.events.size() == 5; }, 5.0));
    EXPECT_EQ(pv.events[4], "value 2.0000 cm");
    zuvodAV::pendEvents(0.3);
    EXPECT_EQ(pv.events.size(), 5u);
    EXPECT_EQ(quiet.events.size(), 2u) << quiet.events.back(); // its first value and the write's

    FollowedPV states(name("TEST:PROPSTATES"), DBE_VALUE | DBE_PROPERTY);
    ASSERT_TRUE(eventsUntil([&] { return !states.events.empty(); }, 5.0));
    EXPECT_EQ(states.events, (std::vector<std::string>{"value on"}));
    setField("TEST:PROPSTATES.ZRST", "stopped");
    ASSERT_TRUE(eventsUntil([&] { return states.events.size() == 2; }, 5.0));
    EXPECT_EQ(states.events[1], "properties  0 0.000000stopped");
    EXPECT_STREQ(states.stateName(1), "on");
    EXPECT_THROW(states.stateName(2), epicsExceptionOutOfBounds);
}

TEST_P(Changes, UpdatesMergedWhileTheThreadIsHeldAreCountedOverPvAccess) {
    FollowedPV pv(name("COUNT:N"), DBE_VALUE);
    ASSERT_TRUE(eventsUntil([&] { return !pv.events.empty(); }, 5.0));
    // the thread makes no call for a while: a thousand updates come meanwhile
    std::this_thread::sleep_for(std::chrono::seconds(2));
    zuvodAV::pendEvents(0.5);
    if (overPva())
        EXPECT_GT(pv.lostUpdates(), 0u); // pvAccess' queue holds four
    else
        EXPECT_EQ(pv.lostUpdates(), 0u); // the server merges without a word
    pv.link(name("COUNT:N").c_str(), caTypeNative);
    EXPECT_EQ(pv.lostUpdates(), 0u) << "counted since the link";
}

// Follows FLOOD:N (about 10 kHz) and SLOW:00000 ... (10 Hz): the worst wait of
// a slow PV's update, from its processing at the IOC to its event.
class SlowPV : public zuvodAV {
public:
    SlowPV(const std::string& name, double& worst) : zuvodAV(name.c_str(), caTypeNative), worst(worst) {
        subscribe();
    }
    void valueChangedEvent() override {
        ++updates;
        if (measuring)
            worst = std::max(worst, epicsTime::getCurrent() - timestamp());
    }
    double& worst;
    unsigned long updates = 0;
    static bool measuring;
};
bool SlowPV::measuring = false;

TEST_P(Changes, AFloodDoesNotHoldUpAThousandSlowPvsOfTheSameThread) {
    double worst = 0.0, floodWorst = 0.0;
    SlowPV flood(name("FLOOD:N"), floodWorst);
    std::vector<std::unique_ptr<SlowPV>> slow;
    char record[32];
    for (int j = 0; j < 1000; ++j) {
        std::snprintf(record, sizeof record, "SLOW:%05d", j);
        slow.emplace_back(new SlowPV(name(record), worst));
    }
    ASSERT_TRUE(eventsUntil(
        [&] {
            for (const auto& pv : slow)
                if (pv->updates == 0)
                    return false;
            return true;
        },
        20.0));
    SlowPV::measuring = true;
    unsigned long floods = flood.updates;
    zuvodAV::pendEvents(3.0);
    SlowPV::measuring = false;
    EXPECT_GT(flood.updates - floods, 3000u) << "the flood was no flood";
    // The bound is the plain build's: sanitized, the thread may not keep up
    // with 20,000 updates a second on a loaded machine, and every update waits.
    if (!sanitized) {
        EXPECT_LT(worst, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Changes, ZUVODAV_PROTOCOLS,
                         [](const testing::TestParamInfo<Protocol>& info) { return info.param.label; });

} // namespace
