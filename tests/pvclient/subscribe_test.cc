// Subscriptions (valueChangedEvent, waitForEvents, pendEvents) against the live test IOC.
#include <string>
#include <vector>

#include "support.h"

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

TEST(Subscribe, FromBeforeTheConnectionFollowsEveryChange) {
    WatchPV pv("TEST:AO");
    pv.subscribe(); // not yet connected: starts with the connection
    EXPECT_TRUE(pv.isSubscribed());
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    EXPECT_EQ(pv.seen[0], "1.50 V");
    zuvodAV writer("TEST:AO", caTypeNative);
    for (double v : {2.0, 3.0, 4.0})
        writer.put(v, 2.0);
    ASSERT_TRUE(updatesSeen(pv, 4, 5.0));
    EXPECT_EQ(pv.seen, (std::vector<std::string>{"1.50 V", "2.00 V", "3.00 V", "4.00 V"}));
    // the buffer holds the last update as a good reading
    EXPECT_EQ(pv.toDouble(0), 4.0);
    EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);

    pv.unsubscribe();
    EXPECT_FALSE(pv.isSubscribed());
    writer.put(5.0, 2.0);
    zuvodAV::waitForEvents(0.5);
    EXPECT_EQ(pv.seen.size(), 4u);
    EXPECT_EQ(pv.toDouble(0), 4.0); // the last reading stays
}

TEST(Subscribe, WaitForEventsReturnsOnArrivalOrAfterItsTimeOut) {
    WatchPV pv("TEST:AO");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    auto start = Clock::now();
    EXPECT_EQ(zuvodAV::waitForEvents(0.5), 0.0);
    EXPECT_SECONDS(start, 0.5);

    // A write of libca's own, which (unlike the library's calls) runs no event
    // on its way: the update arrives inside the timed wait.
    chid writer = nullptr;
    ASSERT_EQ(ca_create_channel("TEST:AO", nullptr, nullptr, 0, &writer), ECA_NORMAL);
    ASSERT_TRUE(pendUntil([&] { return ca_state(writer) == cs_conn; }, 5.0));
    ASSERT_EQ(pv.seen.size(), 1u);
    double value = 2.0;
    ASSERT_EQ(ca_array_put(DBR_DOUBLE, 1, writer, &value), ECA_NORMAL);
    ca_flush_io();
    start = Clock::now();
    EXPECT_GT(zuvodAV::waitForEvents(5.0), 4.0);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(pv.seen.size(), 2u);
    ca_clear_channel(writer);
}

TEST(Subscribe, PendEventsRunsEveryEventForTheWholeTime) {
    WatchPV pv("TEST:AO");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    // libca's own writes run no event on their way: every update arrives
    // inside the timed run
    chid writer = nullptr;
    ASSERT_EQ(ca_create_channel("TEST:AO", nullptr, nullptr, 0, &writer), ECA_NORMAL);
    ASSERT_TRUE(pendUntil([&] { return ca_state(writer) == cs_conn; }, 5.0));
    for (double value : {2.0, 3.0, 4.0})
        ASSERT_EQ(ca_array_put(DBR_DOUBLE, 1, writer, &value), ECA_NORMAL);
    ca_flush_io();
    auto start = Clock::now();
    zuvodAV::pendEvents(0.5);
    EXPECT_SECONDS(start, 0.5);
    EXPECT_EQ(pv.seen, (std::vector<std::string>{"1.50 V", "2.00 V", "3.00 V", "4.00 V"}));

    // 0 runs what is waiting and returns
    start = Clock::now();
    zuvodAV::pendEvents(0.0);
    EXPECT_LT(secondsSince(start), 0.1);

    // an event that throws ends it early
    pv.onUpdate = [](WatchPV&) { throw std::runtime_error("from the event"); };
    double value = 5.0;
    ASSERT_EQ(ca_array_put(DBR_DOUBLE, 1, writer, &value), ECA_NORMAL);
    ca_flush_io();
    start = Clock::now();
    EXPECT_THROW_TEXT(zuvodAV::pendEvents(5.0), std::runtime_error, "from the event");
    EXPECT_LT(secondsSince(start), 1.0);
    ca_clear_channel(writer);
}

TEST(Subscribe, Errors) {
    zuvodAV unlinked(nullptr, caTypeNative);
    EXPECT_THROW_TEXT(unlinked.subscribe(), std::runtime_error,
                      "zuvodAV::subscribe: PV not linked to a channel");
    EXPECT_NO_THROW(unlinked.unsubscribe());
    zuvodAV pv("TEST:AO", caTypeNative);
    for (unsigned mask : {0u, 16u, DBE_VALUE | 64u}) {
        SCOPED_TRACE(mask);
        EXPECT_THROW_TEXT(pv.subscribe(mask), std::invalid_argument, "zuvodAV::subscribe: bad event mask");
    }
}

TEST(Subscribe, EndsAtUnlink) {
    WatchPV pv("TEST:AO");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    pv.link("TEST:LONG", caTypeNative);
    EXPECT_FALSE(pv.isSubscribed());
    zuvodAV::waitForConnect(5.0, &pv);
    zuvodAV::waitForEvents(0.5);
    EXPECT_EQ(pv.seen.size(), 1u);
}

TEST(Subscribe, ResumesAfterTheServerRestarts) {
    WatchPV pv("TEST:AO");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    iocControl("stop");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    iocControl("start");
    // the restarted IOC's value comes without a new subscribe()
    ASSERT_TRUE(updatesSeen(pv, 2, 30.0));
    EXPECT_EQ(pv.seen[1], "1.50 V");
    EXPECT_TRUE(pv.isSubscribed());
    zuvodAV writer("TEST:AO", caTypeNative);
    writer.put(6.0, 5.0);
    ASSERT_TRUE(updatesSeen(pv, 3, 5.0));
    EXPECT_EQ(pv.seen[2], "6.00 V");
}

TEST(Subscribe, UpdatesCarryTheServersCurrentLength) {
    // three elements, two of them written: each update carries two
    zuvodAV writer("TEST:SHORTS", caTypeNative);
    const epicsInt16 two[] = {7, 8};
    writer.putWait(two, 2, caTypeShort, 5.0);
    WatchPV pv("TEST:SHORTS");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    EXPECT_EQ(pv.elements(), 3u);
    EXPECT_EQ(pv.replyElements(), 2u);
    EXPECT_EQ(pv.toDouble(1), 8.0);
    EXPECT_EQ(pv.toDouble(2), 0.0);
    // a shorter update: what lay past it reads as zero again
    const epicsInt16 one[] = {9};
    writer.putWait(one, 1, caTypeShort, 5.0);
    ASSERT_TRUE(updatesSeen(pv, 2, 5.0));
    EXPECT_EQ(pv.replyElements(), 1u);
    EXPECT_EQ(pv.toDouble(0), 9.0);
    EXPECT_EQ(pv.toDouble(1), 0.0);
    // a read asks for all elements
    pv.get(2.0);
    EXPECT_EQ(pv.replyElements(), 3u);
    pv.unlink();
    EXPECT_EQ(pv.replyElements(), 0u);
}

TEST(Subscribe, ALinkMadeInsideAnEventCanBeSubscribedAtOnce) {
    WatchPV other(nullptr);
    struct Linker : zuvodAV {
        explicit Linker(WatchPV& other) : zuvodAV("TEST:AO", caTypeNative), other(other) {}
        void connectionUpEvent() override {
            other.link("TEST:LONG", caTypeNative);
            other.subscribe(); // the link is made once libca has returned
            subscribedInEvent = other.isSubscribed();
        }
        WatchPV& other;
        bool subscribedInEvent = false;
    } linker(other);
    zuvodAV::waitForConnect(5.0, &linker);
    EXPECT_TRUE(linker.subscribedInEvent);
    ASSERT_TRUE(updatesSeen(other, 1, 5.0));
    EXPECT_EQ(other.seen[0], "-5 cts");
    // unlinked before its deferred link is made, the subscription goes with it
    WatchPV third(nullptr);
    struct Undo : zuvodAV {
        explicit Undo(WatchPV& pv) : zuvodAV("TEST:SHORT", caTypeNative), pv(pv) {}
        void connectionUpEvent() override {
            pv.link("TEST:AO", caTypeNative);
            pv.subscribe();
            pv.unlink();
        }
        WatchPV& pv;
    } undo(third);
    zuvodAV::waitForConnect(5.0, &undo);
    EXPECT_FALSE(third.isSubscribed());
    EXPECT_STREQ(third.name(), "");
}

// Unlinking and throwing from inside an update: the protocol table
// (protocols_test.cc).

TEST(Subscribe, ReadAccessTakenAwayLeavesNoValidReading) {
    WatchPV pv("TEST:GATED");
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    EXPECT_EQ(pv.seen[0], "2.50 V");
    zuvodAV gate("TEST:READGATE", caTypeNative);
    std::string reports = stderrOf([&] {
        gate.put(0L, 2.0);
        ASSERT_TRUE(updatesSeen(pv, 2, 5.0));
    });
    EXPECT_EQ(pv.seen[1], "<no valid reading>");
    EXPECT_THAT(reports, HasSubstr("zuvodAV::subscribe: TEST:GATED"));
    gate.put(1L, 2.0);
    ASSERT_TRUE(updatesSeen(pv, 3, 5.0));
    EXPECT_EQ(pv.seen[2], "2.50 V");
}
