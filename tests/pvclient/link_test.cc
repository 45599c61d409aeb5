// Linking, connection tracking and waiting, against the live test IOC.
#include <string>
#include <vector>

#include "support.h"

using Events = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {
const char* const missing = "TEST:NO-SUCH-CHANNEL";
}

TEST(Types, TablesAndStreamInsertion) {
    EXPECT_STREQ(zuvodAV::dataTypeStrings[caTypeNoAccess], "NO_ACCESS");
    EXPECT_STREQ(zuvodAV::dataTypeStrings[caTypeNative], "UNDEFINED");
    EXPECT_STREQ(zuvodAV::connectionStateStrings[cs_prev_conn], "disconnected");
    EXPECT_EQ(sizeof zuvodAV::dataTypeStrings / sizeof *zuvodAV::dataTypeStrings, 9u);
    EXPECT_EQ(sizeof zuvodAV::connectionStateStrings / sizeof *zuvodAV::connectionStateStrings, 4u);
    EXPECT_EQ(sizeof(caDatatype), 4u);

    std::ostringstream out;
    out << caTypeDouble << '|' << epicsSevMinor << '|' << epicsAlarmHigh;
    EXPECT_EQ(out.str(), "DOUBLE|MINOR|HIGH");
}

TEST(Types, LibraryExceptionsAreNotStandardExceptions) {
    auto throwsThrough = [](auto exception) {
        try {
            try {
                throw exception;
            } catch (const std::exception&) {
                return false;
            }
        } catch (const decltype(exception)&) {
            return true;
        }
    };
    EXPECT_TRUE(throwsThrough(epicsExceptionOutOfMemory()));
    EXPECT_TRUE(throwsThrough(epicsExceptionNoData()));
    EXPECT_TRUE(throwsThrough(epicsExceptionOutOfBounds()));
    EXPECT_TRUE(throwsThrough(epicsExceptionInvalidConversion()));
}

TEST(Link, UnlinkedPVAccessors) {
    zuvodAV pv(nullptr, caTypeDouble);
    EXPECT_STREQ(pv.name(), "");
    EXPECT_EQ(pv.connectionState(), cs_never_conn);
    EXPECT_STREQ(pv.connectionStateStr(), "never connected");
    EXPECT_EQ(pv.datatype(), caTypeNative);
    EXPECT_STREQ(pv.datatypeStr(), "UNDEFINED");
    EXPECT_EQ(pv.elements(), 0u);
    EXPECT_FALSE(pv.hasReadAccess());
    EXPECT_FALSE(pv.hasWriteAccess());
    EXPECT_TRUE(noneConnecting());

    std::ostringstream out;
    out << pv;
    EXPECT_EQ(out.str(), " = <not connected>");
}

TEST(Link, EventsAndCountForOneConnectingAndOneMissingPV) {
    EventPV good("TEST:AO", caTypeNative);
    EventPV bad(missing, caTypeNative);
    EXPECT_STREQ(good.datatypeStr(), "UNDEFINED");
    EXPECT_TRUE(holdsNoBuffers(good));

    EXPECT_GT(zuvodAV::waitForConnect(5.0, &good), 0.0);
    EXPECT_EQ(good.events, Events{"up DOUBLE"});
    EXPECT_EQ(good.connectionState(), cs_conn);
    EXPECT_EQ(good.datatype(), caTypeDouble);
    EXPECT_EQ(good.elements(), 1u);
    EXPECT_TRUE(good.hasReadAccess());
    EXPECT_TRUE(good.hasWriteAccess());

    // with null it waits for the one still missing, and runs out
    EXPECT_EQ(zuvodAV::waitForConnect(0.3, nullptr), 0.0);
    EXPECT_TRUE(someConnecting());

    // unlinking a PV that never connected: a down event without an up, and
    // nothing is waited for any more
    bad.unlink();
    EXPECT_EQ(bad.events, Events{"down"});
    EXPECT_TRUE(noneConnecting());
    bad.unlink(); // unlinked already: nothing
    EXPECT_EQ(bad.events, Events{"down"});

    // unlinking a connected PV leaves the count alone
    good.unlink();
    EXPECT_EQ(good.events, (Events{"up DOUBLE", "down"}));
    EXPECT_TRUE(noneConnecting());
    EXPECT_EQ(good.datatype(), caTypeNative);
    EXPECT_TRUE(holdsNoBuffers(good));
}

TEST(Link, RequestedTypeIsUsedAndNullNameUnlinks) {
    EventPV pv("TEST:AO", caTypeLong);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(pv.datatype(), caTypeLong);
    EXPECT_STREQ(pv.get(2.0).units(), "V"); // its control information, in the requested type

    pv.link(nullptr, caTypeString);
    EXPECT_EQ(pv.events, (Events{"up LONG", "down"}));
    EXPECT_EQ(pv.connectionState(), cs_never_conn);
    EXPECT_TRUE(holdsNoBuffers(pv));

    // the recorded requested type is the one of the last link
    pv.link("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(pv.datatype(), caTypeDouble);
    pv.link("TEST:AO", caTypeString);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(pv.datatype(), caTypeString);
    EXPECT_EQ(pv.events, (Events{"up LONG", "down", "up DOUBLE", "down", "up STRING"}));
}

TEST(Link, StringChannelHasNoControlBuffer) {
    zuvodAV pv("TEST:STR", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(pv.datatype(), caTypeString);
    EXPECT_STREQ(pv.toStr(1, 0), "<no valid reading>"); // a value buffer, unread
    EXPECT_STREQ(pv.units(), "");
    EXPECT_EQ(pv.precision(), 0);
    EXPECT_STREQ(pv.get(2.0).toStr(1, 0), "hello world");
}

TEST(Link, ArrayChannelCountsItsElements) {
    zuvodAV pv("TEST:WAVE", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(pv.datatype(), caTypeDouble);
    EXPECT_EQ(pv.elements(), 5u);
}

TEST(Link, OnlyThePlainTypesAndNativeArePreferredTypes) {
    // Anything else used to connect as "not accessible" and hide the mistake.
    for (int type : {int(caTypeNoAccess), 9, 42, -1}) {
        SCOPED_TRACE(type);
        zuvodAV fresh(nullptr, caTypeNative);
        EXPECT_THROW_TEXT(fresh.link("TEST:AO", static_cast<caDatatype>(type)), std::invalid_argument,
                          "zuvodAV::link: bad datatype");
        EXPECT_STREQ(fresh.name(), "");
        EXPECT_TRUE(noneConnecting());
    }
    // a linked PV is unlinked first, as by every refused link
    EventPV linked("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &linked);
    EXPECT_THROW_TEXT(linked.link("TEST:LONG", static_cast<caDatatype>(42)), std::invalid_argument,
                      "zuvodAV::link: bad datatype");
    EXPECT_EQ(linked.events, (Events{"up DOUBLE", "down"}));
    EXPECT_EQ(linked.connectionState(), cs_never_conn);
    EXPECT_THROW_TEXT(zuvodAV("TEST:AO", static_cast<caDatatype>(42)), std::invalid_argument,
                      "zuvodAV::link: bad datatype");
    // every good one links
    for (int type = caTypeString; type <= caTypeNative; ++type) {
        if (type == caTypeNoAccess)
            continue;
        zuvodAV pv("TEST:AO", static_cast<caDatatype>(type));
        EXPECT_STREQ(pv.name(), "TEST:AO");
    }
}

TEST(Link, FailureTexts) {
    std::string tooLong(2000, 'x');
    zuvodAV pv(nullptr, caTypeNative);
    EXPECT_THROW_TEXT(pv.link(tooLong.c_str(), caTypeDouble), std::invalid_argument,
                      "zuvodAV::link: channel name too long");
    EXPECT_EQ(pv.connectionState(), cs_never_conn);
    EXPECT_TRUE(noneConnecting());
    EXPECT_THROW_TEXT(pv.link("", caTypeDouble), std::runtime_error, "zuvodAV::link: unknown error");
    EXPECT_THROW_TEXT(zuvodAV(tooLong.c_str(), caTypeNative), std::invalid_argument,
                      "zuvodAV::link: channel name too long");

    // a failed link after a good one: the old channel is gone first
    EventPV linked("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &linked);
    EXPECT_THROW(linked.link(tooLong.c_str(), caTypeLong), std::invalid_argument);
    EXPECT_EQ(linked.events, (Events{"up DOUBLE", "down"}));
    EXPECT_STREQ(linked.name(), "");
}

TEST(Link, NamesThatSayTheirProtocol) {
    // "ca://" is Channel Access said outright; the name is kept as given
    zuvodAV ca("ca://TEST:AO", caTypeNative);
    ASSERT_GT(zuvodAV::waitForConnect(5.0, &ca), 0.0);
    EXPECT_STREQ(ca.name(), "ca://TEST:AO");
    ca.link(ca.name(), caTypeNative); // linked anew to its own name
    EXPECT_STREQ(ca.name(), "ca://TEST:AO");
    EXPECT_DOUBLE_EQ(ca.get(2.0).toDouble(0), 1.5);

    // "pva://" goes over pvAccess, whose channel replaces the old one; a build
    // without pvAccess refuses it as any bad name: the old channel goes first
    EventPV linked("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &linked);
#ifdef ZUVODAV_TEST_PVA
    linked.link("pva://TEST:AO", caTypeNative);
    EXPECT_EQ(linked.events, (Events{"up DOUBLE", "down"}));
    EXPECT_STREQ(linked.name(), "pva://TEST:AO");
#else
    EXPECT_THROW_TEXT(linked.link("pva://TEST:AO", caTypeNative), std::invalid_argument,
                      "zuvodAV::link: pvAccess is not available in this build");
    EXPECT_EQ(linked.events, (Events{"up DOUBLE", "down"}));
    EXPECT_STREQ(linked.name(), "");
    EXPECT_THROW_TEXT(zuvodAV("pva://TEST:AO", caTypeDouble), std::invalid_argument,
                      "zuvodAV::link: pvAccess is not available in this build");
#endif
    // only the whole prefix says a protocol
    zuvodAV plain("pva:/TEST:AO", caTypeNative);
    EXPECT_STREQ(plain.name(), "pva:/TEST:AO");
}

TEST(WaitForConnect, ZeroPollsOnceAndGivesZero) {
    zuvodAV pv(missing, caTypeNative);
    auto start = Clock::now();
    EXPECT_EQ(zuvodAV::waitForConnect(0.0, &pv), 0.0);
    EXPECT_LT(secondsSince(start), 0.2);
}

TEST(WaitForConnect, NullWithNothingWaitingGivesTheTimeOutBack) {
    // nothing to wait for: back at once, after the one poll, with all of it
    auto start = Clock::now();
    EXPECT_EQ(zuvodAV::waitForConnect(1.5, nullptr), 1.5);
    EXPECT_LT(secondsSince(start), 0.2);
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(zuvodAV::waitForConnect(1.5, &pv), 1.5); // connected already
}

TEST(WaitForConnect, NegativeTimeOutIsGivenBackUnchanged) {
    zuvodAV pv("TEST:AO", caTypeNative);
    EXPECT_EQ(zuvodAV::waitForConnect(-1.0, &pv), -1.0);
    EXPECT_EQ(pv.connectionState(), cs_conn);
}

TEST(WaitForConnect, MissingChannelUsesUpExactlyTheTimeOut) {
    zuvodAV pv(missing, caTypeNative);
    auto start = Clock::now();
    EXPECT_EQ(zuvodAV::waitForConnect(2.0, &pv), 0.0);
    EXPECT_SECONDS(start, 2.0);
}

TEST(WaitForConnect, ExceptionFromAnEventReachesTheCallerNotLibca) {
    struct Throwing : zuvodAV {
        Throwing() : zuvodAV("TEST:AO", caTypeNative) {}
        void connectionUpEvent() override { throw epicsExceptionOutOfMemory(); }
    } pv;
    EXPECT_THROW(zuvodAV::waitForConnect(5.0, &pv), epicsExceptionOutOfMemory);
    EXPECT_EQ(pv.connectionState(), cs_conn);
    // delivered once
    EXPECT_EQ(zuvodAV::waitForConnect(0.0, &pv), 0.0);
}

TEST(Destroy, SubclassOverrideIsNotRun) {
    std::vector<std::string> seen;
    struct Reporting : zuvodAV {
        explicit Reporting(std::vector<std::string>& s) : zuvodAV("TEST:AO", caTypeNative), seen(s) {}
        void connectionUpEvent() override { seen.push_back("up"); }
        void connectionDownEvent() override { seen.push_back("down"); }
        std::vector<std::string>& seen;
    };
    {
        Reporting pv(seen);
        zuvodAV::waitForConnect(5.0, &pv);
    }
    EXPECT_EQ(seen, Events{"up"});
    EXPECT_TRUE(noneConnecting());

    // destroyed before it connected: nothing is waited for any more
    auto* waiting = new Reporting(seen);
    EXPECT_EQ(waiting->connectionState(), cs_never_conn);
    delete waiting;
    EXPECT_EQ(seen, Events{"up"});
    EXPECT_TRUE(noneConnecting());
}

TEST(Destroy, ADownEventMayDeleteItsPVDuringUnlink) {
    // unlink() is no waiting call: its PV's own down event may destroy it
    struct SelfDeleting : zuvodAV {
        explicit SelfDeleting(bool* gone) : zuvodAV("TEST:AO", caTypeNative), gone(gone) {}
        ~SelfDeleting() override { *gone = true; }
        void connectionDownEvent() override { delete this; }
        bool* gone;
    };
    bool gone = false;
    auto* pv = new SelfDeleting(&gone);
    zuvodAV::waitForConnect(5.0, pv);
    pv->unlink();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(noneConnecting());
    zuvodAV other("TEST:AO", caTypeNative);
    EXPECT_EQ(other.get(2.0).toDouble(0), 1.5); // the context is whole
}

TEST(Reconnect, ServerGoneThenBack) {
    EventPV pv("TEST:AO", caTypeNative);
    EventPV never(missing, caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    pv.get(2.0);
    ASSERT_STREQ(pv.units(), "V");
    EXPECT_TRUE(someConnecting()); // the missing one

    iocControl("stop");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    EXPECT_EQ(pv.events, (Events{"up DOUBLE", "down"}));
    EXPECT_STREQ(pv.connectionStateStr(), "disconnected");
    // the last value, units and type stay readable
    EXPECT_EQ(pv.datatype(), caTypeDouble);
    EXPECT_STREQ(pv.toStr(1, 0), "1.50 V");
    // a disconnected PV is not waited for
    auto start = Clock::now();
    EXPECT_NEAR(zuvodAV::waitForConnect(3.0, &pv), 3.0, 0.2);
    EXPECT_LT(secondsSince(start), 0.2);

    iocControl("start");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_conn; }, 30.0));
    EXPECT_EQ(pv.events, (Events{"up DOUBLE", "down", "up DOUBLE"}));
    // a reconnection is no first connection: only the missing one is waited for
    EXPECT_TRUE(someConnecting());
    never.unlink();
    EXPECT_TRUE(noneConnecting());
}

TEST(Reconnect, ControlInformationIsAskedForAgain) {
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV egu("TEST:AO.EGU", caTypeNative);
    pv.get(2.0);
    ASSERT_STREQ(pv.units(), "V");
    egu.put("kV", 2.0);
    // the control buffer was read at connection: it still says V
    pv.get(2.0);
    EXPECT_STREQ(pv.units(), "V");

    // a restarted IOC serves the database's V again; a link reads the new units
    pv.link("TEST:AO", caTypeNative);
    pv.get(2.0);
    EXPECT_STREQ(pv.units(), "kV");
    iocControl("stop");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    iocControl("start");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_conn; }, 30.0));
    pv.get(2.0);
    EXPECT_STREQ(pv.units(), "V");
}
