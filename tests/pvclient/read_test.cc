// get and getPVs against the live test IOC.
#include <string>

#include "support.h"

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;

namespace {
const char* const missing = "TEST:NO-SUCH-CHANNEL";
// The first name is a prefix of this one, so a search of the reports for either must include what
// follows the name, such as " never connected", or a search for the first would count both.
const char* const missing2 = "TEST:NO-SUCH-CHANNEL-2";

// Counts matches that may overlap, since the search resumes one character after the last match:
// "aa" in "aaa" is found at 0 and at 1, which gives 2.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
} // namespace

TEST(Get, ReadsValueWithAlarmAndWaitsForTheConnection) {
    zuvodAV pv("TEST:GAP", caTypeNative);
    EXPECT_EQ(&pv.get(2.0), &pv);
    EXPECT_EQ(pv.toDouble(0), 12.3456);
    EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);
    EXPECT_EQ(pv.alarmStatus(), epicsAlarmNone);
    // A default epicsTime is also what a PV without a valid reading gives as its timestamp, so a
    // later time shows that the stamp came with the reply.
    EXPECT_GT(pv.timestamp(), epicsTime());
}

TEST(Get, NotLinked) {
    // A null name makes a PV without a channel. The constructor accepts it, and the error comes
    // from the read.
    zuvodAV pv(nullptr, caTypeNative);
    EXPECT_THROW_TEXT(pv.get(2.0), std::runtime_error, "zuvodAV::get: PV not linked to a channel");
}

TEST(Get, NeverConnectedWaitsTheTimeOut) {
    zuvodAV pv(missing, caTypeNative);
    auto start = Clock::now();
    EXPECT_THROW_TEXT(pv.get(2.0), std::runtime_error,
                      std::string("zuvodAV::get: ") + missing + " never connected");
    EXPECT_SECONDS(start, 2.0);
}

TEST(Get, DisconnectedThrowsAtOnce) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    iocControl("stop");
    // The loss must have been noticed before the read, for it is the state cs_prev_conn, connected
    // once and lost, that is refused at once. A PV still in its first search waits out the
    // time-out instead, as in the test above.
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    auto start = Clock::now();
    EXPECT_THROW_TEXT(pv.get(2.0), std::runtime_error, "zuvodAV::get: TEST:AO disconnected");
    EXPECT_LT(secondsSince(start), 0.2);
    // the last value stays readable
    EXPECT_EQ(pv.toDouble(0), 1.5);
}

TEST(Get, LateReplyIsNoError) {
    zuvodAV pv("TEST:AO", caTypeNative);
    // This read makes the connection and leaves a value behind, so that the paused read below can
    // fail only for want of a reply and has an old value to keep.
    pv.get(2.0);
    iocControl("pause");
    auto start = Clock::now();
    // A time-out while connected does not throw. The caller learns of it from requestStatus(),
    // which is then ECA_TIMEOUT.
    EXPECT_NO_THROW(pv.get(0.5));
    EXPECT_SECONDS(start, 0.5);
    EXPECT_EQ(pv.toDouble(0), 1.5); // the old value
    iocControl("resume");
}

TEST(GetPVs, ThreeConnectedPVs) {
    zuvodAV a("TEST:AO", caTypeNative), b("TEST:LONG", caTypeNative), c("TEST:STR", caTypeNative);
    // The first PV is passed by reference and the others by address, and a null zuvodAV pointer
    // ends the list.
    EXPECT_EQ(zuvodAV::getPVs(2.0, a, &b, &c, static_cast<zuvodAV*>(nullptr)), 0);
    EXPECT_EQ(a.toDouble(0), 1.5);
    EXPECT_EQ(b.toLong(0), -5);
    EXPECT_STREQ(c.toStr(0, 0), "hello world");
    EXPECT_EQ(a.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(c.requestStatus(), ECA_NORMAL);
}

TEST(GetPVs, UnlinkedPVCountsOneFaultWithoutReport) {
    // The unlinked PV stands in the middle, so that the value read from the one after it shows
    // that the fault does not end the list read.
    zuvodAV a("TEST:AO", caTypeNative), b(nullptr, caTypeNative), c("TEST:LONG", caTypeNative);
    int faults = -1;
    EXPECT_EQ(stderrOf([&] { faults = zuvodAV::getPVs(2.0, a, &b, &c, static_cast<zuvodAV*>(nullptr)); }),
              "");
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(b.requestStatus(), ECA_BADCHID);
    // The number itself is pinned too: libca puts the message number 51 above three bits of
    // severity, here 2, and 51 * 8 + 2 = 410.
    EXPECT_EQ(b.requestStatus(), 410);
    EXPECT_EQ(a.toDouble(0), 1.5);
    EXPECT_EQ(c.toLong(0), -5);
}

TEST(GetPVs, ConnectionWaitsShareOneTimeOut) {
    zuvodAV a(missing, caTypeNative), b(missing2, caTypeNative);
    auto start = Clock::now();
    int faults = -1;
    double elapsed = 0.0;
    std::string reports = stderrOf([&] {
        // Two waits of 2 s one after the other would take 4 s. The time is taken inside the
        // captured call, so that collecting stderr does not add to it.
        faults = zuvodAV::getPVs(2.0, a, &b, static_cast<zuvodAV*>(nullptr));
        elapsed = secondsSince(start);
    });
    EXPECT_DURATION(elapsed, 2.0);
    EXPECT_EQ(faults, 2);
    // reported as what happened: the connection wait ran out, no circuit was lost
    EXPECT_EQ(a.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(b.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(count(reports, std::string("Context: \"caget: ") + missing + " never connected\""), 1);
    EXPECT_EQ(count(reports, std::string("Context: \"caget: ") + missing2 + " never connected\""), 1);
    // This is libca's text for ECA_DISCONN, which would be a wrong account of a channel that was
    // never connected.
    EXPECT_EQ(count(reports, "Virtual circuit disconnect"), 0);
}

// A channel that never connects costs the list read its time-out, but not
// the readings of the others, whether they were connected before the read or
// connect during it.
class GetPVsWithAMissingChannel : public testing::TestWithParam<bool> {};

TEST_P(GetPVsWithAMissingChannel, CostsOnlyItself) {
    // The missing PV is listed first, so that a read that waited for its PVs one by one in list
    // order would spend the whole second before it asked for the other two.
    zuvodAV never(missing, caTypeNative), a("TEST:AO", caTypeNative), b("TEST:LONG", caTypeNative);
    if (GetParam()) {
        // Only the first of the others is waited for here. The second may or may not be connected
        // by the time the read starts, and its result must be the same.
        ASSERT_GT(zuvodAV::waitForConnect(5.0, &a), 0.0);
    }
    auto start = Clock::now();
    int faults = -1;
    double elapsed = 0.0;
    std::string reports = stderrOf([&] {
        faults = zuvodAV::getPVs(1.0, never, &a, &b, static_cast<zuvodAV*>(nullptr));
        elapsed = secondsSince(start);
    });
    EXPECT_DURATION(elapsed, 1.0);
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(never.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(count(reports, std::string("Context: \"caget: ") + missing + " never connected\""), 1);
    // A context without a PV's name belongs to the common wait for replies. None here means that
    // the replies of the connected PVs came in time.
    EXPECT_EQ(count(reports, "Context: \"caget\""), 0);
    EXPECT_EQ(a.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(b.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(a.toDouble(0), 1.5);
    EXPECT_EQ(b.toLong(0), -5);
}

INSTANTIATE_TEST_SUITE_P(OthersConnected, GetPVsWithAMissingChannel, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The label ends the test's name, so that true runs as
                             // OthersConnected/GetPVsWithAMissingChannel.CostsOnlyItself/BeforeTheRead.
                             return info.param ? "BeforeTheRead" : "DuringTheRead";
                         });

TEST(GetPVs, CommonWaitThatTimesOut) {
    zuvodAV a("TEST:AO", caTypeNative), b("TEST:LONG", caTypeNative);
    // Both PVs are connected and read before the pause, so that the time-out below falls in the
    // wait for replies and there is a good reading to keep.
    ASSERT_EQ(zuvodAV::getPVs(2.0, a, &b, static_cast<zuvodAV*>(nullptr)), 0);
    iocControl("pause");
    auto start = Clock::now();
    int faults = -1;
    double elapsed = 0.0;
    std::string reports = stderrOf([&] {
        faults = zuvodAV::getPVs(0.5, a, &b, static_cast<zuvodAV*>(nullptr));
        elapsed = secondsSince(start);
    });
    EXPECT_EQ(a.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(b.requestStatus(), ECA_TIMEOUT);
    EXPECT_TRUE(a.hasReading()); // the last good reading stays
    iocControl("resume");
    // At least one, because the failed common wait counts as a fault. The test does not fix
    // whether the PVs it left without a reply add more.
    EXPECT_GE(faults, 1);
    EXPECT_DURATION(elapsed, 0.5);
    // The common wait is reported once for the whole list and names no PV, unlike a failed
    // connection, which is reported by name.
    EXPECT_EQ(count(reports, "Context: \"caget\""), 1);
    EXPECT_THAT(reports, HasSubstr("timeout"));
    // The replies given up on come first, and are not taken for the answers
    // of the reads after them: those are waited for, and nothing is left over.
    EXPECT_EQ(zuvodAV::getPVs(2.0, a, &b, static_cast<zuvodAV*>(nullptr)), 0);
    EXPECT_EQ(a.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(b.requestStatus(), ECA_NORMAL);
    a.get(2.0);
    EXPECT_EQ(a.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(zuvodAV::getPVs(2.0, a, &b, static_cast<zuvodAV*>(nullptr)), 0);
}

TEST(GetPVs, ConnectionWaitThatUsesUpTheBudgetDoesNotLeaveTheReplyWaitUnbounded) {
    // libca reads a pend of 0 as "no limit": with the IOC holding its replies
    // that would never return.
    zuvodAV good("TEST:AO", caTypeNative), never(missing, caTypeNative);
    ASSERT_EQ(zuvodAV::getPVs(2.0, good, static_cast<zuvodAV*>(nullptr)), 0);
    iocControl("pause");
    auto start = Clock::now();
    int faults = -1;
    double elapsed = 0.0;
    stderrOf([&] {
        // The missing PV uses up the full second, which leaves 0 s for the reply of the connected
        // one. That remainder must not reach libca as it is.
        faults = zuvodAV::getPVs(1.0, never, &good, static_cast<zuvodAV*>(nullptr));
        elapsed = secondsSince(start);
    });
    // The IOC is resumed before the checks, so that it runs again whatever they find.
    iocControl("resume");
    EXPECT_DURATION(elapsed, 1.0);
    EXPECT_EQ(faults, 2); // the refused request and the failed wait
}

TEST(GetPVs, APVListedTwiceCountsEachListingAndIsReportedOnce) {
    // one rule for every outcome: each listing counts its PV's fault
    zuvodAV noaccess("TEST:NOACC", caTypeNative), never(missing, caTypeNative), good("TEST:AO", caTypeNative);
    // Connected beforehand, the PV is refused when the read asks for it. The refusal found while
    // the list read is still connecting has a test of its own below.
    zuvodAV::waitForConnect(5.0, &noaccess);
    zuvodAV* list[] = {&noaccess, &good, &noaccess, &never, &never};
    int faults = 0;
    std::string reports = stderrOf([&] { faults = zuvodAV::getPVs(1.0, list, list + 5); });
    // Two listings of the unreadable PV and two of the missing one make 4, and the good one adds
    // nothing. The reports go by PV, so each text is found once.
    EXPECT_EQ(faults, 4);
    EXPECT_EQ(count(reports, "caget: TEST:NOACC not readable"), 1);
    EXPECT_EQ(count(reports, std::string("caget: ") + missing + " never connected"), 1);
    EXPECT_EQ(good.requestStatus(), ECA_NORMAL);
    // and a second list read starts afresh
    zuvodAV* again[] = {&good, &good};
    EXPECT_EQ(zuvodAV::getPVs(2.0, again, again + 2), 0);
}

TEST(Names, ControlBytesInANameAreShownEscapedInMessages) {
    // over both protocols: neither connects, and each message shows the name
    // with its control bytes escaped
    for (std::string prefix : {"", "pva://"}) {
#ifndef ZUVODAV_TEST_PVA
        if (!prefix.empty())
            continue;
#endif
        std::string name = prefix + "TEST:\x1b[2J\n\x7f";
        // The backslashes are doubled, so this holds the escapes as visible text: the one byte
        // 0x1b becomes the four characters \x1b, and the newline becomes \x0a.
        std::string shown = prefix + "TEST:\\x1b[2J\\x0a\\x7f";
        zuvodAV pv(name.c_str(), caTypeNative);
        EXPECT_STREQ(pv.name(), name.c_str()); // the name itself is as given
        EXPECT_THROW_TEXT(pv.get(0.2), std::runtime_error, "zuvodAV::get: " + shown + " never connected");
        std::string reports = stderrOf([&] { zuvodAV::getPVs(0.2, pv, static_cast<zuvodAV*>(nullptr)); });
        EXPECT_THAT(reports, HasSubstr("caget: " + shown + " never connected"));
        // Only the escape byte can be looked for in the raw report, since the report has newlines
        // of its own.
        EXPECT_THAT(reports, Not(HasSubstr("\x1b")));
    }
}

TEST(GetPVs, AReportWithAVeryLongNameIsWrittenWhole) {
    // longer than one errlog message: the block still ends as libca's does
    std::string name = "TEST:" + std::string(600, 'L');
    zuvodAV pv(name.c_str(), caTypeNative);
    std::string reports = stderrOf([&] { zuvodAV::getPVs(0.3, pv, static_cast<zuvodAV*>(nullptr)); });
    // The closing quote is part of the search, so the 605 characters of the name and all the text
    // after it must have come through.
    EXPECT_THAT(reports, HasSubstr("caget: " + name + " never connected\""));
    // errlog puts this word at the end of a message that it cuts short.
    EXPECT_THAT(reports, Not(HasSubstr("TRUNCATED")));
    EXPECT_THAT(reports, HasSubstr("\n..................................................................\n"));
}

TEST(GetPVs, RangeFormBehavesLikeTheListForm) {
    zuvodAV a("TEST:AO", caTypeNative), b(nullptr, caTypeNative), c("TEST:LONG", caTypeNative);
    zuvodAV* list[] = {&a, &b, &c};
    // The end pointer is one past the last PV, as with standard iterators, and no null ends the
    // range.
    EXPECT_EQ(zuvodAV::getPVs(2.0, list, list + 3), 1);
    EXPECT_EQ(b.requestStatus(), ECA_BADCHID);
    EXPECT_EQ(a.toDouble(0), 1.5);
    EXPECT_EQ(c.toLong(0), -5);
    EXPECT_EQ(zuvodAV::getPVs(2.0, list, list), 0); // empty range: just the wait

    // more PVs than the list form keeps on its stack
    std::vector<std::unique_ptr<zuvodAV>> many;
    many.reserve(40);
    for (int i = 0; i < 40; ++i)
        many.emplace_back(new zuvodAV(i % 2 ? "TEST:AO" : "TEST:LONG", caTypeNative));
    // Twenty of the forty PVs are listed. Those with an odd index read TEST:AO and those with an
    // even one TEST:LONG, so number 19 must give 1.5 and number 38, in the range read below, -5.
    EXPECT_EQ(zuvodAV::getPVs(5.0, *many[0], many[1].get(), many[2].get(), many[3].get(), many[4].get(),
                              many[5].get(), many[6].get(), many[7].get(), many[8].get(), many[9].get(),
                              many[10].get(), many[11].get(), many[12].get(), many[13].get(), many[14].get(),
                              many[15].get(), many[16].get(), many[17].get(), many[18].get(), many[19].get(),
                              static_cast<zuvodAV*>(nullptr)),
              0);
    EXPECT_EQ(many[19]->toDouble(0), 1.5);
    std::vector<zuvodAV*> pointers;
    pointers.reserve(many.size());
    for (auto& pv : many)
        pointers.push_back(pv.get());
    EXPECT_EQ(zuvodAV::getPVs(5.0, pointers.data(), pointers.data() + pointers.size()), 0);
    EXPECT_EQ(many[38]->toLong(0), -5);
}

TEST(Arrays, WaveformReadsAllElements) {
    zuvodAV pv("TEST:WAVE", caTypeNative);
    pv.get(2.0);
    ASSERT_EQ(pv.elements(), 5u);
    for (unsigned long i = 0; i < 5; ++i)
        EXPECT_EQ(pv[i], 1.5 + static_cast<double>(i));
    // The first argument asks for the units and the second is the index. With five elements, index
    // 4 gives 1.5 + 4 = 5.5, and 5 is the first index out of bounds.
    EXPECT_STREQ(pv.toStr(0, 4), "5.5");
    EXPECT_THROW(pv.toStr(0, 5), epicsExceptionOutOfBounds);
    EXPECT_THROW(pv.toDouble(5), epicsExceptionOutOfBounds);
    EXPECT_THROW(pv[5], epicsExceptionOutOfBounds);
}

// --- Readings: a PV without a good reply never shows one ----------------------

namespace {

// What every accessor says of a PV without a valid reading.
void expectNoValidReading(zuvodAV& pv) {
    // The PV must be connected when this is called, because an unconnected one gives a different
    // text, "<not connected>".
    EXPECT_FALSE(pv.hasReading());
    EXPECT_STREQ(pv.toStr(1, 0), "<no valid reading>");
    EXPECT_THROW(pv.toDouble(0), epicsExceptionNoData);
    EXPECT_THROW(pv.toLong(0), epicsExceptionNoData);
    // The severity alone marks the missing reading. The condition stays epicsAlarmNone, so code
    // that looks only at alarmStatus() would not notice it.
    EXPECT_EQ(pv.alarmSeverity(), epicsSevInvalid);
    EXPECT_EQ(pv.alarmStatus(), epicsAlarmNone);
    EXPECT_EQ(pv.timestamp(), epicsTime());
}

// Records what the accessors give inside the connection event.
class UpEventPV : public zuvodAV {
public:
    UpEventPV(const char* name, caDatatype type) : zuvodAV(name, type) {}
    void connectionUpEvent() override {
        text = toStr(1, 0);
        severity = alarmSeverity();
    }
    std::string text;
    // The starting values differ from what the test expects, so that an event that never ran fails
    // the checks: the text would be empty and the severity epicsSevNone.
    epicsAlarmSeverity severity = epicsSevNone;
};

// Returns whether the gate record holds the new value. That does not mean that a PV on TEST:GATED
// has heard of its changed access, so callers wait for hasReadAccess() as well.
bool gateOpen(bool open) {
    zuvodAV gate("TEST:READGATE", caTypeNative);
    gate.put(open ? 1L : 0L, 2.0);
    gate.get(2.0);
    return gate.toLong(0) == (open ? 1 : 0);
}

} // namespace

TEST(Readings, ConnectedButNotYetRead) {
    UpEventPV pv("TEST:AO", caTypeNative);
    // This wait connects without asking for a value, which leaves the PV in the state under test.
    zuvodAV::waitForConnect(5.0, &pv);
    ASSERT_EQ(pv.connectionState(), cs_conn);
    EXPECT_EQ(pv.text, "<no valid reading>");
    EXPECT_EQ(pv.severity, epicsSevInvalid);
    expectNoValidReading(pv);
    pv.get(2.0);
    EXPECT_TRUE(pv.hasReading());
    EXPECT_STREQ(pv.toStr(1, 0), "1.50 V");
    EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);
}

TEST(Readings, FirstReplyLateLeavesNoReading) {
    zuvodAV pv("TEST:AO", caTypeNative);
    // The connection comes before the pause, so that the read lacks its reply and not its channel.
    // Unlike in LateReplyIsNoError there is no older value to fall back on.
    zuvodAV::waitForConnect(5.0, &pv);
    iocControl("pause");
    pv.get(0.5);
    EXPECT_EQ(pv.requestStatus(), ECA_TIMEOUT);
    expectNoValidReading(pv);
    iocControl("resume");
    pv.get(5.0);
    EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(pv.toDouble(0), 1.5);
}

TEST(Readings, NoReadAccess) {
    zuvodAV pv("TEST:NOACC", caTypeNative);
    std::string reports = stderrOf(
        [&] { EXPECT_THROW_TEXT(pv.get(2.0), std::runtime_error, "zuvodAV::get: TEST:NOACC not readable"); });
    // nothing is asked of a server that would refuse it
    EXPECT_EQ(reports, "");
    EXPECT_EQ(pv.requestStatus(), ECA_NORDACCESS);
    expectNoValidReading(pv);
    // The units are refused along with the value, so they stay empty.
    EXPECT_STREQ(pv.units(), "");

    zuvodAV good("TEST:AO", caTypeNative);
    zuvodAV* list[] = {&good, &pv};
    int faults = 0;
    reports = stderrOf([&] { faults = zuvodAV::getPVs(2.0, list, list + 2); });
    EXPECT_EQ(faults, 1);
    EXPECT_THAT(reports, HasSubstr("Read access denied"));
    EXPECT_THAT(reports, HasSubstr("caget: TEST:NOACC not readable"));
    // libca heads each of its reports with this, so one match means that the refusal is reported
    // in a single block.
    EXPECT_EQ(count(reports, "CA.Client.Exception"), 1);
    EXPECT_EQ(pv.requestStatus(), ECA_NORDACCESS);
    EXPECT_EQ(good.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(good.toDouble(0), 1.5);
}

TEST(Readings, NoReadAccessFoundAtTheConnectionOfAListedPV) {
    zuvodAV good("TEST:AO", caTypeNative), pv("TEST:NOACC", caTypeNative);
    // Neither PV is connected yet, so the missing read access is learned inside the list read. The
    // outcome must be the same as for a PV that was known to be unreadable.
    zuvodAV* list[] = {&pv, &good};
    int faults = 0;
    std::string reports = stderrOf([&] { faults = zuvodAV::getPVs(2.0, list, list + 2); });
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(count(reports, "caget: TEST:NOACC not readable"), 1);
    EXPECT_EQ(count(reports, "CA.Client.Exception"), 1);
    EXPECT_EQ(pv.requestStatus(), ECA_NORDACCESS);
    expectNoValidReading(pv);
    EXPECT_EQ(good.toDouble(0), 1.5);
}

TEST(Readings, ReadAccessTakenAwayWhileConnected) {
    zuvodAV pv("TEST:GATED", caTypeNative);
    pv.get(2.0);
    ASSERT_STREQ(pv.toStr(1, 0), "2.50 V");
    ASSERT_TRUE(gateOpen(false));
    // The change of access rights reaches the client as an event, so it is seen only after libca
    // has been given time to handle it.
    ASSERT_TRUE(pendUntil([&] { return !pv.hasReadAccess(); }, 5.0));
    auto start = Clock::now();
    EXPECT_THROW_TEXT(pv.get(2.0), std::runtime_error, "zuvodAV::get: TEST:GATED not readable");
    EXPECT_LT(secondsSince(start), 0.2); // refused here, not after the time-out
    // Losing read access drops the reading although the channel stays connected, whereas losing
    // the connection keeps it.
    expectNoValidReading(pv);
    // units were read with access and stay
    EXPECT_STREQ(pv.units(), "V");

    ASSERT_TRUE(gateOpen(true));
    ASSERT_TRUE(pendUntil([&] { return pv.hasReadAccess(); }, 5.0));
    pv.get(2.0);
    EXPECT_STREQ(pv.toStr(1, 0), "2.50 V");
}

TEST(Readings, AccessGrantedLaterBringsTheUnits) {
    ASSERT_TRUE(gateOpen(false));
    zuvodAV pv("TEST:GATED", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_THROW(pv.get(2.0), std::runtime_error);
    EXPECT_STREQ(pv.units(), "");
    ASSERT_TRUE(gateOpen(true));
    ASSERT_TRUE(pendUntil([&] { return pv.hasReadAccess(); }, 5.0));
    pv.get(2.0);
    // The units and the precision could not be read at the connection, so this text comes out
    // right only if they are asked for once access is granted.
    EXPECT_STREQ(pv.toStr(1, 0), "2.50 V");
}

TEST(Readings, ReplyTheServerCannotGiveReplacesTheOldReading) {
    // Two PVs on one string record: this one writes text, and the other asks for a double, which
    // the server must make from that text.
    zuvodAV text("TEST:STRABC", caTypeNative);
    zuvodAV pv("TEST:STRABC", caTypeDouble);
    text.put("1.25", 2.0);
    pv.get(2.0);
    ASSERT_EQ(pv.toDouble(0), 1.25);

    text.put("abc", 2.0);
    // The server answers, but cannot make a number of "abc". get does not throw for that, yet the
    // old 1.25 must go, while a reply that is merely late leaves the old value in place.
    pv.get(2.0);
    EXPECT_EQ(pv.requestStatus(), ECA_GETFAIL);
    expectNoValidReading(pv);

    zuvodAV* list[] = {&pv};
    // The list read counts the failed conversion as a fault and reports it by name, where get left
    // it to the request status.
    std::string reports = stderrOf([&] { EXPECT_EQ(zuvodAV::getPVs(2.0, list, list + 1), 1); });
    EXPECT_THAT(reports, HasSubstr("caget: TEST:STRABC"));
    EXPECT_EQ(pv.requestStatus(), ECA_GETFAIL);
    expectNoValidReading(pv);
}

TEST(Readings, ReconnectionStartsUnreadAndDisconnectionKeepsTheLast) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    iocControl("stop");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    EXPECT_STREQ(pv.toStr(1, 0), "1.50 V");
    EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);
    iocControl("start");
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_conn; }, 30.0));
    // The reading kept through the disconnection ends with the new connection. Until the next read
    // the PV is as unread as a new one, so an old value cannot pass for a current one.
    expectNoValidReading(pv);
    pv.get(2.0);
    EXPECT_STREQ(pv.toStr(1, 0), "1.50 V");
}
