// The same cases over both protocols, against one softIocPVA that serves the
// test databases over Channel Access and pvAccess at once.  A case runs once
// with plain names and once with "pva://" names; where the protocols must
// differ, the table says so in a column of its own.
#include <memory>
#include <string>
#include <vector>

#include <cadef.h>
#include <epicsThread.h>

#include "support.h"

using Clock = std::chrono::steady_clock;

namespace {

class Protocols : public testing::TestWithParam<Protocol> {
protected:
    std::string name(const char* record) const { return std::string(GetParam().prefix) + record; }
    bool overPva() const { return *GetParam().prefix != '\0'; }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Both, Protocols, ZUVODAV_PROTOCOLS,
                         [](const testing::TestParamInfo<Protocol>& info) { return info.param.label; });

TEST_P(Protocols, EachRecordTypeReadsAndFormatsAlike) {
    struct Case {
        const char* record;
        const char* text; // toStr(1, 0)
        const char* units;
        caDatatype type;
        int precision;
        epicsAlarmSeverity severity;
        epicsAlarmCondition condition;
    };
    const Case cases[] = {
        {"TEST:AO", "1.50 V", "V", caTypeDouble, 2, epicsSevNone, epicsAlarmNone},
        {"TEST:GAP", "12.346 mm", "mm", caTypeDouble, 3, epicsSevNone, epicsAlarmNone},
        {"TEST:HIGH", "15.0 V", "V", caTypeDouble, 1, epicsSevMinor, epicsAlarmHigh},
        {"TEST:LONG", "-5 cts", "cts", caTypeLong, 0, epicsSevNone, epicsAlarmNone},
        {"TEST:STR", "hello world", "", caTypeString, 0, epicsSevNone, epicsAlarmNone},
        {"TEST:BO", "On", "", caTypeEnum, 0, epicsSevNone, epicsAlarmNone},
        {"TEST:MBBO", "Three", "", caTypeEnum, 0, epicsSevNone, epicsAlarmNone},
        {"TEST:MBBI5", "5", "", caTypeEnum, 0, epicsSevNone, epicsAlarmNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        zuvodAV pv(name(c.record).c_str(), caTypeNative);
        pv.get(5.0);
        EXPECT_STREQ(pv.name(), name(c.record).c_str()); // as given
        EXPECT_EQ(pv.connectionState(), cs_conn);
        EXPECT_EQ(pv.datatype(), c.type);
        EXPECT_EQ(pv.elements(), 1u);
        EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
        EXPECT_STREQ(pv.toStr(1, 0), c.text);
        EXPECT_STREQ(pv.units(), c.units);
        EXPECT_EQ(pv.precision(), c.precision);
        EXPECT_EQ(pv.alarmSeverity(), c.severity);
        EXPECT_EQ(pv.alarmStatus(), c.condition);
        EXPECT_TRUE(pv.hasReadAccess());
        // the IOC's own clock, read over either protocol
        double age = epicsTime::getCurrent() - pv.timestamp();
        EXPECT_GT(age, 0.0);
        EXPECT_LT(age, 600.0);
    }
}

TEST_P(Protocols, ARequestedTypeIsConvertedTo) {
    zuvodAV asText(name("TEST:AO").c_str(), caTypeString);
    EXPECT_STREQ(asText.get(5.0).toStr(0, 0), "1.50"); // with the record's precision
    EXPECT_EQ(asText.datatype(), caTypeString);
    zuvodAV asNumber(name("TEST:BO").c_str(), caTypeLong);
    EXPECT_EQ(asNumber.get(5.0).toLong(0), 1);
    zuvodAV asDouble(name("TEST:LONG").c_str(), caTypeDouble);
    EXPECT_EQ(asDouble.get(5.0).toDouble(0), -5.0);
}

TEST_P(Protocols, WritesAndWritesWithCompletion) {
    zuvodAV pv(name("TEST:FMT").c_str(), caTypeNative);
    testing::internal::CaptureStdout();
    pv.putWait(2.25, 5.0);
    EXPECT_STREQ(pv.get(5.0).toStr(1, 0), "2.250 mm");
    pv.put("7.5", 5.0);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace, "putting " + name("TEST:FMT") + ", elements: 1, datatype: DOUBLE 2.25\n" + "putting " +
                         name("TEST:FMT") + ", elements: 1, datatype: STRING 7.5\n");
    EXPECT_STREQ(pv.get(5.0).toStr(1, 0), "7.500 mm");
    EXPECT_EQ(pv.writeStatus(), ECA_NORMAL);

    // an enumeration by its state's name and by its number
    zuvodAV state(name("TEST:MBBO").c_str(), caTypeNative);
    testing::internal::CaptureStdout();
    state.putWait("One", 5.0);
    EXPECT_STREQ(state.get(5.0).toStr(0, 0), "One");
    state.putWait(2L, 5.0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(state.get(5.0).toStr(0, 0), "Two");
}

TEST_P(Protocols, AWriteTheServerRefusesIsSaid) {
    // Over Channel Access the server converts a text, and refuses one that is
    // no number, and libca knows the access rights before a write is sent;
    // over pvAccess the client converts, and the server alone knows them.
    struct Case {
        const char* record;
        const char* value;
        bool refusedByServer; // else refused before anything is sent
        const char* refusal;  // the exception's text after "OPERATION: NAME"
    };
    const Case overCa[] = {
        {"TEST:AO", "abc", true, " refused the write: "},
        {"TEST:RO", "1", false, " not writable"},
    };
    const Case overPvAccess[] = {
        {"TEST:AO", "abc", false, ": the value does not convert to its type: "},
        {"TEST:RO", "1", true, " refused the write: "},
    };
    for (const Case& c : overPva() ? overPvAccess : overCa) {
        SCOPED_TRACE(c.record);
        zuvodAV pv(name(c.record).c_str(), caTypeNative);
        std::string before = pv.get(5.0).toStr(1, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text;
        bool runtime = false;
        try {
            pv.putWait(c.value, 5.0);
        } catch (const std::runtime_error& e) {
            text = e.what();
            runtime = true;
        } catch (const std::invalid_argument& e) {
            text = e.what();
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(text, testing::StartsWith("zuvodAV::putWait: " + name(c.record) + c.refusal));
        if (c.refusedByServer) {
            EXPECT_TRUE(runtime);
            EXPECT_NE(pv.writeStatus(), ECA_NORMAL);
            // the exception's reason is the status's text: the server's
            // words where it sends them
            EXPECT_THAT(text, testing::EndsWith(std::string(c.refusal) + pv.writeStatusText()));
        } else if (std::string(c.refusal).find("convert") != std::string::npos) {
            EXPECT_FALSE(runtime); // the caller's value: std::invalid_argument
        }
        EXPECT_EQ(pv.get(5.0).toStr(1, 0), before); // the value stays
    }
}

TEST_P(Protocols, WhatNoChannelHoldsIsRefusedAlike) {
    // more elements than a scalar has, and a state past the 16 bits of an ENUM
    zuvodAV scalar(name("TEST:AO").c_str(), caTypeNative), state(name("TEST:MBBO").c_str(), caTypeNative);
    ASSERT_EQ(zuvodAV::getPVs(5.0, scalar, &state, static_cast<zuvodAV*>(nullptr)), 0);
    std::string stateBefore = state.toStr(0, 0);
    const double five[5] = {1, 2, 3, 4, 5};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW_TEXT(scalar.putWait(five, 5, caTypeDouble, 5.0), std::runtime_error,
                      "zuvodAV::putWait: " + name("TEST:AO") +
                          " refused the write: Invalid element count requested");
    EXPECT_EQ(scalar.writeStatus(), ECA_BADCOUNT);
    for (const char* index : {"65536", "-1"}) {
        SCOPED_TRACE(index);
        bool thrown = false;
        try {
            state.putWait(index, 5.0);
        } catch (const std::exception&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(scalar.get(5.0).toStr(1, 0), "1.50 V");
    EXPECT_EQ(state.get(5.0).toStr(0, 0), stateBefore);
}

TEST_P(Protocols, AWriteWithCompletionWaitsForTheRecordToProcess) {
    // TEST:SLOW's forward link takes a second
    zuvodAV pv(name("TEST:SLOW").c_str(), caTypeNative);
    pv.get(5.0);
    testing::internal::CaptureStdout();
    auto start = Clock::now();
    pv.putWait(3.0, 5.0);
    double took = secondsSince(start);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
}

TEST_P(Protocols, AWriteIsSentThoughThePVLetsGoAtOnce) {
    // put() returns before the server has the value; unlinking, destroying or
    // linking the PV anew right after must not lose it
    zuvodAV reader(name("TEST:FMT").c_str(), caTypeNative);
    reader.get(5.0);
    testing::internal::CaptureStdout();
    double value = 10.0;
    for (const char* how : {"unlink", "destroy", "link anew"}) {
        SCOPED_TRACE(how);
        value += 1.0;
        std::unique_ptr<zuvodAV> pv(new zuvodAV(name("TEST:FMT").c_str(), caTypeNative));
        pv->get(5.0);
        pv->put(value, 0.0);
        if (std::string(how) == "unlink")
            pv->unlink();
        else if (std::string(how) == "destroy")
            pv.reset();
        else
            pv->link(name("TEST:AO").c_str(), caTypeNative);
        double target = value;
        EXPECT_TRUE(eventsUntil([&] { return reader.get(5.0).toDouble(0) == target; }, 5.0));
    }
    testing::internal::GetCapturedStdout();
}

TEST_P(Protocols, APVLinkedAnewToItsOwnName) {
    // name() points into what the link lets go of
    zuvodAV pv(name("TEST:AO").c_str(), caTypeNative);
    pv.get(5.0);
    pv.link(pv.name(), caTypeString);
    EXPECT_STREQ(pv.name(), name("TEST:AO").c_str());
    EXPECT_STREQ(pv.get(5.0).toStr(0, 0), "1.50");
}

TEST_P(Protocols, ASubscriptionSeesEveryUpdateInOrder) {
    WatchPV pv(name("TEST:LONG").c_str());
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    zuvodAV writer(name("TEST:LONG").c_str(), caTypeNative);
    std::vector<std::string> expected{"-5 cts"};
    testing::internal::CaptureStdout();
    for (long v = 1; v <= 20; ++v) {
        writer.putWait(v, 5.0);
        expected.push_back(std::to_string(v) + " cts");
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updatesSeen(pv, expected.size(), 5.0));
    EXPECT_EQ(pv.seen, expected);
    pv.unsubscribe();
    testing::internal::CaptureStdout();
    writer.putWait(99L, 5.0);
    testing::internal::GetCapturedStdout();
    zuvodAV::waitForEvents(0.3);
    EXPECT_EQ(pv.seen.size(), expected.size());
}

// Writes `values` to `record` over plain Channel Access from a thread and a
// context of its own, while the caller's thread does something else.  An
// EPICS thread: libCom keeps a record of its own for any other thread that
// makes a context, and never frees it.
struct Writes {
    const char* record;
    const std::vector<long>* values;
};

extern "C" void writeThem(void* arg) {
    const Writes& w = *static_cast<const Writes*>(arg);
    ca_context_create(ca_disable_preemptive_callback);
    chid channel;
    ca_create_channel(w.record, nullptr, nullptr, CA_PRIORITY_DEFAULT, &channel);
    if (ca_pend_io(5.0) == ECA_NORMAL)
        for (long v : *w.values) {
            dbr_long_t element = static_cast<dbr_long_t>(v);
            ca_put(DBR_LONG, channel, &element);
            ca_flush_io();
        }
    ca_pend_io(5.0);
    ca_clear_channel(channel);
    ca_context_destroy();
}

static void writeElsewhere(const char* record, const std::vector<long>& values) {
    Writes writes{record, &values};
    epicsThreadOpts options = EPICS_THREAD_OPTS_INIT;
    options.joinable = 1;
    epicsThreadId writer = epicsThreadCreateOpt("writer", writeThem, &writes, &options);
    ASSERT_NE(writer, nullptr);
    epicsThreadMustJoin(writer);
}

TEST_P(Protocols, UpdatesThatArriveWhileTheCallerIsBusyAreKept) {
    // pvAccess queues a subscription's updates until the caller's thread
    // takes them; a queue of two would fold the third of these into the second
    WatchPV pv(name("TEST:LONG").c_str());
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    writeElsewhere("TEST:LONG", {1, 2, 3});
    epicsThreadSleep(0.3); // busy: no waiting call
    zuvodAV::pendEvents(0.3);
    EXPECT_EQ(pv.seen, (std::vector<std::string>{"-5 cts", "1 cts", "2 cts", "3 cts"}));
}

TEST_P(Protocols, WaitsWithNothingArrivingLastTheirTime) {
    // a followed PV that does not change: nothing wakes the waits but their deadlines
    WatchPV pv(name("TEST:LONG").c_str());
    pv.subscribe();
    ASSERT_TRUE(updatesSeen(pv, 1, 5.0));
    for (double seconds : {0.05, 0.3}) {
        auto start = Clock::now();
        zuvodAV::pendEvents(seconds);
        EXPECT_SECONDS(start, seconds);
        start = Clock::now();
        EXPECT_EQ(zuvodAV::waitForEvents(seconds), 0.0);
        EXPECT_SECONDS(start, seconds);
    }
    EXPECT_EQ(pv.seen.size(), 1u);
}

TEST_P(Protocols, AChannelThatNeverConnects) {
    zuvodAV pv(name("TEST:NOWHERE").c_str(), caTypeNative);
    auto start = Clock::now();
    EXPECT_THROW_TEXT(pv.get(0.5), std::runtime_error,
                      "zuvodAV::get: " + name("TEST:NOWHERE") + " never connected");
    EXPECT_SECONDS(start, 0.5);
    EXPECT_EQ(pv.connectionState(), cs_never_conn);
    EXPECT_STREQ(pv.toStr(1, 0), "<not connected>");
    EXPECT_FALSE(pv.hasReadAccess());
}

TEST_P(Protocols, AnIocStoppedAndStartedAgain) {
    EventPV pv(name("TEST:AO").c_str(), caTypeNative);
    pv.get(5.0);
    iocControl("stop");
    ASSERT_TRUE(eventsUntil([&] { return pv.connectionState() == cs_prev_conn; }, 40.0));
    EXPECT_STREQ(pv.toStr(1, 0), "1.50 V"); // the last good reading stays
    EXPECT_THROW_TEXT(pv.get(0.2), std::runtime_error, "zuvodAV::get: " + name("TEST:AO") + " disconnected");
    iocControl("start");
    ASSERT_TRUE(eventsUntil([&] { return pv.connectionState() == cs_conn; }, 40.0));
    EXPECT_EQ(pv.events, (std::vector<std::string>{"up DOUBLE", "down", "up DOUBLE"}));
    EXPECT_STREQ(pv.get(5.0).toStr(1, 0), "1.50 V");
}

#ifdef ZUVODAV_TEST_PVA
TEST(ProtocolsMixed, OneListReadOverBoth) {
    zuvodAV caAo("TEST:AO", caTypeNative);
    zuvodAV pvaLong("pva://TEST:LONG", caTypeNative);
    zuvodAV pvaStr("pva://TEST:STR", caTypeNative);
    zuvodAV caBo("TEST:BO", caTypeNative);
    zuvodAV pvaNowhere("pva://TEST:NOWHERE", caTypeNative);
    testing::internal::CaptureStderr();
    auto start = Clock::now();
    int faults =
        zuvodAV::getPVs(1.0, caAo, &pvaLong, &pvaStr, &caBo, &pvaNowhere, &pvaLong, (zuvodAV*)nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LT(secondsSince(start), 1.1);
    EXPECT_EQ(faults, 1);
    EXPECT_THAT(said, testing::HasSubstr("caget: pva://TEST:NOWHERE never connected"));
    EXPECT_STREQ(caAo.toStr(1, 0), "1.50 V");
    EXPECT_STREQ(pvaLong.toStr(1, 0), "-5 cts");
    EXPECT_STREQ(pvaStr.toStr(1, 0), "hello world");
    EXPECT_STREQ(caBo.toStr(1, 0), "On");
    EXPECT_EQ(pvaNowhere.requestStatus(), ECA_TIMEOUT);
    // all connected now: no fault, and quick
    start = Clock::now();
    EXPECT_EQ(zuvodAV::getPVs(5.0, caAo, &pvaLong, &pvaStr, &caBo, (zuvodAV*)nullptr), 0);
    EXPECT_LT(secondsSince(start), 1.0);
}
#endif

#ifdef ZUVODAV_TEST_PVA
TEST(ProtocolsMixed, EventsRunOnTheCallersThread) {
    // pvAccess calls back on threads of its own; the events must not
    class ThreadPV : public zuvodAV {
    public:
        ThreadPV() : zuvodAV("pva://TEST:AO", caTypeNative), caller(epicsThreadGetIdSelf()) {}
        void connectionUpEvent() override {
            onCaller = onCaller && epicsThreadGetIdSelf() == caller;
            ++events;
        }
        void valueChangedEvent() override {
            onCaller = onCaller && epicsThreadGetIdSelf() == caller;
            ++events;
        }
        epicsThreadId caller;
        bool onCaller = true;
        int events = 0;
    };
    ThreadPV pv;
    pv.subscribe();
    // the connection and the first update first: a write that reached the
    // record before the subscription did would be that first update itself
    ASSERT_TRUE(eventsUntil([&] { return pv.events >= 2; }, 5.0));
    zuvodAV writer("pva://TEST:AO", caTypeNative);
    testing::internal::CaptureStdout();
    writer.putWait(3.0, 5.0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(eventsUntil([&] { return pv.events >= 3; }, 5.0));
    EXPECT_TRUE(pv.onCaller);
}
#endif

TEST_P(Protocols, TheConnectionEventSeesUnreadBuffersThoughAGetWaits) {
    // over pvAccess the first reply after the connection also answers a get
    // made before it: the event still runs first, on unread buffers
    class UpPV : public zuvodAV {
    public:
        explicit UpPV(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
        void connectionUpEvent() override {
            readAtUp = hasReading();
            unitsAtUp = units();
        }
        bool readAtUp = true;
        std::string unitsAtUp;
    };
    UpPV pv(name("TEST:AO"));
    EXPECT_STREQ(pv.get(5.0).toStr(1, 0), "1.50 V");
    EXPECT_FALSE(pv.readAtUp);
    // pvAccess' first reply brought the control information; Channel Access
    // asks for it at the connection, and it comes after the event
    EXPECT_EQ(pv.unitsAtUp, overPva() ? "V" : "");
    EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
}

#ifdef ZUVODAV_TEST_PVA
TEST(ProtocolsPva, AGroupOfRecordsIsHeldWhole) {
    // softIocPVA's group: one member "a", an NTScalar of the record TEST:GROUPED
    EventPV pv("pva://TEST:GROUP", caTypeNative);
    ASSERT_GT(zuvodAV::waitForConnect(5.0, &pv), 0.0);
    EXPECT_EQ(pv.events, (std::vector<std::string>{"up STRING"}));
    pv.get(5.0);
    EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
    EXPECT_STREQ(pv.toStr(1, 0), "structure");
    EXPECT_THROW(pv.toDouble(0), epicsExceptionInvalidConversion);
    ASSERT_GT(pv.fieldCount(), 2u);
    EXPECT_EQ(pv.fieldAt(0).path, "record");
    EXPECT_EQ(pv.fieldDouble("a/value"), 4.0);
    EXPECT_EQ(pv.fieldStr("a/display/units"), "");
    // pvget's lines for it
    std::string text = pv.structureText();
    EXPECT_EQ(text.compare(0, 11, "structure \n"), 0) << text;
    EXPECT_NE(text.find("\n    epics:nt/NTScalar:1.0 a\n        double value 4\n"), std::string::npos)
        << text;
    // written by its member's path, read back through the record
    stdoutOf([&] { pv.putField("a/value", "6", 5.0); });
    zuvodAV record("pva://TEST:GROUPED", caTypeNative);
    EXPECT_EQ(record.get(5.0).toDouble(0), 6.0);
    EXPECT_EQ(zuvodAV::getPVs(2.0, pv, (zuvodAV*)nullptr), 0);
    EXPECT_EQ(pv.fieldDouble("a/value"), 6.0);
    stdoutOf([&] { record.putWait(4.0, 5.0); });
}
#endif

#ifdef ZUVODAV_TEST_PVA
TEST(ProtocolsPva, APartOfAStructureByItsPathIsAPvOfItsOwn) {
    // the group's member "a" is an NTScalar, as QSRV maps the record TEST:GROUPED
    WatchPV part("pva://TEST:GROUP/a");
    part.get(5.0);
    EXPECT_STREQ(part.name(), "pva://TEST:GROUP/a");
    EXPECT_EQ(part.datatype(), caTypeDouble);
    EXPECT_EQ(part.toDouble(0), 4.0);
    EXPECT_EQ(part.alarmSeverity(), epicsSevNone);
    part.subscribe();
    ASSERT_TRUE(updatesSeen(part, 1, 5.0));
    // written through its part, read back through the record itself
    stdoutOf([&] { part.putWait(7.5, 5.0); });
    ASSERT_TRUE(updatesSeen(part, 2, 5.0));
    EXPECT_EQ(part.toDouble(0), 7.5);
    zuvodAV record("pva://TEST:GROUPED", caTypeNative);
    EXPECT_EQ(record.get(5.0).toDouble(0), 7.5);

    // a plain field read as the value, without alarm or time stamp; written as itself
    zuvodAV precision("pva://TEST:AO/display/precision", caTypeNative);
    EXPECT_EQ(precision.get(5.0).datatype(), caTypeLong);
    EXPECT_EQ(precision.toLong(0), 2);
    EXPECT_EQ(precision.alarmSeverity(), epicsSevNone);
    EXPECT_EQ(precision.timestamp(), epicsTime());
    zuvodAV value("pva://TEST:GROUP/a/value", caTypeNative);
    EXPECT_EQ(value.get(5.0).toDouble(0), 7.5);
    stdoutOf([&] { value.putWait(2.5, 5.0); });
    EXPECT_EQ(record.get(5.0).toDouble(0), 2.5);

    // a structure of none of the shapes at the path: held whole
    zuvodAV stamp("pva://TEST:AO/timeStamp", caTypeNative);
    EXPECT_STREQ(stamp.get(5.0).toStr(0, 0), "time_t");
    EXPECT_GT(stamp.fieldLong("secondsPastEpoch"), 0);
    // nothing at the path: connected, and said so
    zuvodAV missing("pva://TEST:GROUP/b", caTypeNative);
    EXPECT_THROW_TEXT(missing.get(5.0), std::runtime_error,
                      "zuvodAV::get: pva://TEST:GROUP/b has no value of a normative type (NTScalar, "
                      "NTScalarArray, NTEnum) at its part b");
}

TEST(ProtocolsPva, ABadPathIsRefusedAtTheLink) {
    std::string deep = "pva://TEST:GROUP";
    for (int i = 0; i < 101; ++i)
        deep += "/a";
    struct Case {
        std::string name;
        const char* reason;
    };
    const Case cases[] = {
        {"pva://TEST:GROUP/", "an empty part in its path"},
        {"pva://TEST:GROUP//a", "an empty part in its path"},
        {"pva:///a", "no channel name before its path"},
        {"pva://TEST:GROUP/a b", "\"a b\" is no field name (letters, digits and '_')"},
        {"pva://TEST:GROUP/1a", "\"1a\" is no field name (letters, digits and '_')"},
        {deep, "more than 100 parts in its path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        zuvodAV pv(nullptr, caTypeNative);
        EXPECT_THROW_TEXT(pv.link(c.name.c_str(), caTypeNative), std::invalid_argument,
                          "zuvodAV::link: " + c.name + ": " + c.reason);
        EXPECT_STREQ(pv.name(), "");
    }
    // a Channel Access name goes to libca whole: a gateway may serve names with '/'
    zuvodAV ca("TEST:AO/x", caTypeNative);
    EXPECT_STREQ(ca.name(), "TEST:AO/x");
}
#endif

#ifdef ZUVODAV_TEST_PVA
TEST(ProtocolsMixed, OneThatNeverConnectsHoldsUpNoOtherProtocolsReads) {
    // both linked just now: each is asked for the moment it connects, within
    // the one wait that the missing one spends
    zuvodAV caMissing("TEST:NOWHERE", caTypeNative);
    zuvodAV pvaLong("pva://TEST:LONG", caTypeNative);
    zuvodAV caAo("TEST:AO", caTypeNative);
    testing::internal::CaptureStderr();
    auto start = Clock::now();
    int faults = zuvodAV::getPVs(1.0, caMissing, &pvaLong, &caAo, (zuvodAV*)nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_SECONDS(start, 1.0);
    EXPECT_EQ(faults, 1);
    EXPECT_THAT(said, testing::HasSubstr("caget: TEST:NOWHERE never connected"));
    EXPECT_STREQ(pvaLong.toStr(1, 0), "-5 cts");
    EXPECT_STREQ(caAo.toStr(1, 0), "1.50 V");
}
#endif

TEST_P(Protocols, ArraysReadWithTheirElements) {
    zuvodAV wave(name("TEST:WAVE").c_str(), caTypeNative);
    wave.get(5.0);
    EXPECT_EQ(wave.datatype(), caTypeDouble);
    EXPECT_EQ(wave.elements(), 5u);
    EXPECT_EQ(wave.replyElements(), 5u);
    for (unsigned long i = 0; i < 5; ++i)
        EXPECT_EQ(wave.toDouble(i), 1.5 + static_cast<double>(i));
    const double three[] = {7.0, 8.0, 9.0};
    testing::internal::CaptureStdout();
    wave.putWait(three, 3, caTypeDouble, 5.0);
    testing::internal::GetCapturedStdout();
    wave.get(5.0);
    EXPECT_EQ(wave.elements(), 5u);
    // Channel Access reads the elements asked for, the server padding them;
    // a pvAccess reply carries the array as it is now
    EXPECT_EQ(wave.replyElements(), overPva() ? 3u : 5u);
    EXPECT_EQ(wave.toDouble(2), 9.0);
    EXPECT_EQ(wave.toDouble(3), 0.0);
    EXPECT_EQ(wave.toDouble(4), 0.0);
}

TEST_P(Protocols, EventsMayUnlinkAndDestroyPVs) {
    class SelfUnlinking : public zuvodAV {
    public:
        explicit SelfUnlinking(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
        void valueChangedEvent() override {
            ++updates;
            delete victim; // another PV, destroyed by this one's event
            victim = nullptr;
            unlink();
        }
        zuvodAV* victim = nullptr;
        int updates = 0;
    };
    SelfUnlinking pv(name("TEST:AO"));
    pv.victim = new zuvodAV(name("TEST:LONG").c_str(), caTypeNative);
    pv.subscribe();
    ASSERT_TRUE(eventsUntil([&] { return pv.updates > 0; }, 5.0));
    zuvodAV::waitForEvents(0.3);
    EXPECT_EQ(pv.updates, 1);
    EXPECT_STREQ(pv.name(), "");
    EXPECT_FALSE(pv.isSubscribed());

    // a down event that destroys its own PV, run by the IOC's stop
    class SelfDestroying : public zuvodAV {
    public:
        SelfDestroying(const std::string& name, bool& gone)
            : zuvodAV(name.c_str(), caTypeNative), gone_(gone) {}
        void connectionDownEvent() override {
            gone_ = true;
            delete this;
        }
        bool& gone_;
    };
    bool gone = false;
    auto* doomed = new SelfDestroying(name("TEST:AO"), gone);
    ASSERT_GT(zuvodAV::waitForConnect(5.0, doomed), 0.0);
    iocControl("stop");
    ASSERT_TRUE(eventsUntil([&] { return gone; }, 40.0));
}

TEST_P(Protocols, AListedPVThatAnEventUnlinksIsAFaultNamedAsItWas) {
    // both connect inside the list read; the first one's event unlinks the other
    UnlinkingPV first(name("TEST:AO"));
    zuvodAV second(name("TEST:LONG").c_str(), caTypeNative);
    first.other = &second;
    int faults = 0;
    std::string reports = stderrOf([&] { faults = zuvodAV::getPVs(5.0, first, &second, (zuvodAV*)nullptr); });
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(first.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(first.toDouble(0), 1.5);
    EXPECT_EQ(second.requestStatus(), ECA_BADCHID);
    EXPECT_FALSE(second.hasReading());
    EXPECT_THAT(reports, testing::HasSubstr("caget: " + name("TEST:LONG") + "\""));
}

TEST_P(Protocols, AnUpdateMayUnlinkItsOwnPVOrAnother) {
    WatchPV self(name("TEST:AO").c_str());
    self.onUpdate = [](WatchPV& pv) { pv.unlink(); };
    self.subscribe();
    ASSERT_TRUE(updatesSeen(self, 1, 5.0));
    EXPECT_STREQ(self.name(), "");
    EXPECT_FALSE(self.isSubscribed());
    zuvodAV writer(name("TEST:AO").c_str(), caTypeNative);
    stdoutOf([&] { writer.put(2.0, 2.0); });
    zuvodAV::waitForEvents(0.3);
    EXPECT_EQ(self.seen.size(), 1u);

    // whichever update came first unlinked the other PV, whose update never ran
    WatchPV first(name("TEST:LONG").c_str());
    WatchPV second(name("TEST:LONG").c_str());
    first.onUpdate = [&second](WatchPV&) { second.unlink(); };
    second.onUpdate = [&first](WatchPV&) { first.unlink(); };
    first.subscribe();
    second.subscribe();
    ASSERT_TRUE(eventsUntil([&] { return !first.seen.empty() || !second.seen.empty(); }, 5.0));
    zuvodAV::waitForEvents(0.3);
    EXPECT_EQ(first.seen.size() + second.seen.size(), 1u);
}

TEST_P(Protocols, AnEventsExceptionReachesTheWaitingCall) {
    class Throwing : public zuvodAV {
    public:
        explicit Throwing(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
        void connectionUpEvent() override { throw std::runtime_error("thrown by the event"); }
    };
    Throwing pv(name("TEST:AO"));
    EXPECT_THROW_TEXT(zuvodAV::waitForConnect(5.0, &pv), std::runtime_error, "thrown by the event");
    EXPECT_EQ(pv.connectionState(), cs_conn);

    // an update's: rethrown by the waiting call, and the subscription goes on
    WatchPV watched(name("TEST:AO").c_str());
    watched.onUpdate = [](WatchPV&) { throw std::runtime_error("from the update"); };
    watched.subscribe();
    auto start = Clock::now();
    EXPECT_THROW_TEXT(while (secondsSince(start) < 5.0) zuvodAV::waitForEvents(5.0), std::runtime_error,
                      "from the update");
    EXPECT_EQ(watched.seen.size(), 1u);
    watched.onUpdate = nullptr;
    zuvodAV writer(name("TEST:AO").c_str(), caTypeNative);
    stdoutOf([&] { writer.put(2.0, 2.0); });
    ASSERT_TRUE(updatesSeen(watched, 2, 5.0));
}
