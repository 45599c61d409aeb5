// The set-and-wait records' printing and monitor callback, with buffers
// filled directly; the channels are real, for their names and states.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/capture.h"
#include "../support/ioc_control.h"
#include "setwait.h"

using namespace setwait; // the records under test

namespace {

class SetwaitRecord : public testing::Test {
protected:
    static void SetUpTestSuite() { ca_task_initialize(); }
    static void TearDownTestSuite() { ca_task_exit(); }
    void TearDown() override {
        for (chid channel : channels)
            ca_clear_channel(channel);
    }
    std::vector<chid> channels;

    template <class Record>
    Record connected(const char* name) {
        Record pv{};
        ca_search_and_connect(name, &pv.channel, nullptr, nullptr);
        channels.push_back(pv.channel);
        ca_pend_io(2.0);
        return pv;
    }
    epicsDoublePV gap(short precision, const char* units, double value, short severity = 0,
                      short status = 0) {
        auto pv = connected<epicsDoublePV>("TEST:GAP");
        pv.info.precision = precision;
        std::snprintf(pv.info.units, sizeof pv.info.units, "%s", units);
        pv.data.value = value;
        pv.data.severity = severity;
        pv.data.status = status;
        return pv;
    }
};

struct DoubleCase {
    short precision;
    const char* units;
    double value;
    short severity, status;
    const char* line;
};

void PrintTo(const DoubleCase& c, std::ostream* out) {
    *out << "PREC " << c.precision << " EGU '" << c.units << "' SEVR " << c.severity << " STAT " << c.status;
}

class DoubleLine : public SetwaitRecord, public testing::WithParamInterface<DoubleCase> {};

TEST_P(DoubleLine, Printed) {
    const DoubleCase& c = GetParam();
    epicsDoublePV pv = gap(c.precision, c.units, c.value, c.severity, c.status);
    EXPECT_EQ(stdoutOf([&] { printDoublePV(&pv); }), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleLine,
    testing::Values(DoubleCase{3, "mm", 2.5, 0, 0, "TEST:GAP = 2.500 mm\n"},
                    DoubleCase{3, "mm", 2.5, 1, 4, "TEST:GAP = 2.500 mm <MINOR HIGH>\n"},
                    DoubleCase{3, "mm", 2.5, 0, 4,
                               "TEST:GAP = 2.500 mm\n"}, // the ending follows severity alone
                    DoubleCase{3, "", 2.5, 0, 0, "TEST:GAP = 2.500 \n"},
                    DoubleCase{3, "", 2.5, 2, 3, "TEST:GAP = 2.500  <MAJOR HIHI>\n"},
                    DoubleCase{-2, "mm", 2.5, 0, 0, "TEST:GAP = 2.500000 mm\n"},
                    DoubleCase{0, "mm", 2.5, 0, 0, "TEST:GAP = 2 mm\n"},
                    // codes outside the tables
                    DoubleCase{1, "mm", 2.5, 9, 99, "TEST:GAP = 2.5 mm <INVALID NO_ALARM>\n"},
                    DoubleCase{1, "mm", 2.5, -1, -1, "TEST:GAP = 2.5 mm <INVALID NO_ALARM>\n"}));

TEST_F(SetwaitRecord, UnitsThatFillTheirField) {
    epicsDoublePV pv = gap(1, "", 2.5);
    std::memset(pv.info.units, 'u', sizeof pv.info.units);
    EXPECT_EQ(stdoutOf([&] { printDoublePV(&pv); }), "TEST:GAP = 2.5 uuuuuuuu\n");
}

TEST_F(SetwaitRecord, EnumLines) {
    auto pv = connected<epicsEnumPV>("TEST:BO");
    pv.info.no_str = 3;
    std::strcpy(pv.info.strs[0], "Moving");
    std::strcpy(pv.info.strs[1], "Done");
    pv.data.value = 1;
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&pv); }), "TEST:BO = Done\n");
    pv.data.value = 3; // beyond the defined states: the number
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&pv); }), "TEST:BO = 3\n");
    pv.info.no_str = -2;
    pv.data.value = 0;
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&pv); }), "TEST:BO = 0\n");
    pv.info.no_str = 300; // more than the table holds
    pv.data.value = 200;
    pv.data.severity = 3;
    pv.data.status = 17;
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&pv); }), "TEST:BO = 200 <INVALID UDF>\n");
    pv.data.value = 2;
    pv.data.severity = 0;
    std::memset(pv.info.strs[2], 'x', sizeof pv.info.strs[2]);
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&pv); }), "TEST:BO = " + std::string(26, 'x') + "\n");
}

TEST_F(SetwaitRecord, NotFoundAndConnectionLost) {
    auto missing = connected<epicsDoublePV>("TEST:NO-SUCH-CHANNEL");
    EXPECT_EQ(stdoutOf([&] { printDoublePV(&missing); }), "TEST:NO-SUCH-CHANNEL <not found>\n");
    auto done = connected<epicsEnumPV>("TEST:BO");
    epicsDoublePV pv = gap(3, "mm", 2.5);
    iocControl("stop");
    for (int i = 0; i < 1000 && ca_state(pv.channel) == cs_conn; ++i)
        ca_pend_event(0.01);
    EXPECT_EQ(stdoutOf([&] { printDoublePV(&pv); }), "TEST:GAP <connection lost>\n");
    EXPECT_EQ(stdoutOf([&] { printEnumPV(&done); }), "TEST:BO <connection lost>\n");
}

TEST_F(SetwaitRecord, MonitorCopiesOneElementAndPrints) {
    epicsDoublePV pv = gap(3, "mm", 0.0);
    dbr_sts_double update[2] = {};
    update[0].value = 2.5;
    update[0].severity = 1;
    update[0].status = 4;
    update[1].value = 99; // a second element must never land in the record
    event_handler_args args{};
    args.usr = &pv;
    args.chid = pv.channel;
    args.type = DBR_STS_DOUBLE;
    args.count = 2;
    args.dbr = update;
    args.status = ECA_NORMAL;
    noteSubscription(pv.channel, DBR_STS_DOUBLE);
    EXPECT_EQ(stdoutOf([&] { monitor(args); }), "Monitor: TEST:GAP = 2.500 mm <MINOR HIGH>\n");
    EXPECT_EQ(pv.data.value, 2.5);

    args.type = DBR_STS_LONG;
    EXPECT_EQ(stdoutOf([&] { monitor(args); }), "Monitor: TEST:GAP unsupported data type\n");

    // an update with a failure status changes nothing and prints only the prefix
    args.type = DBR_STS_DOUBLE;
    update[0].value = 7.0;
    args.status = ECA_GETFAIL;
    EXPECT_EQ(stdoutOf([&] { monitor(args); }), ""); // a failed update prints no line
    EXPECT_EQ(pv.data.value, 2.5);
}

// libca hands the callback the type, count and status that the server sent.
// None of these may be copied into the record, nor end the program.
TEST_F(SetwaitRecord, MonitorRefusesWhatTheSubscriptionDidNotAskFor) {
    epicsDoublePV pv = gap(3, "mm", 1.0);
    epicsEnumPV done{};
    done.channel = pv.channel; // the DONE subscription, on a channel of its own in the programs
    noteSubscription(pv.channel, DBR_STS_ENUM);
    dbr_sts_double update[1] = {};
    update[0].value = 2.5;
    event_handler_args args{};
    args.usr = &done;
    args.chid = pv.channel;
    args.count = 1;
    args.dbr = update;
    args.status = ECA_NORMAL;

    // a DOUBLE update on the enumeration's subscription: 16 bytes for a 6-byte field
    args.type = DBR_STS_DOUBLE;
    EXPECT_EQ(stdoutOf([&] { monitor(args); }), "Monitor: TEST:GAP unsupported data type\n");
    EXPECT_EQ(done.data.value, 0);

    // an update of the right type with no element in it
    args.type = DBR_STS_ENUM;
    args.count = 0;
    EXPECT_EQ(stdoutOf([&] { monitor(args); }), "Monitor: TEST:GAP unsupported data type\n");

    // a status of error severity, which libca's report would end the process on
    args.count = 1;
    args.status = ECA_BADTYPE;
    std::string err = stderrOf([&] { EXPECT_EQ(stdoutOf([&] { monitor(args); }), ""); });
    EXPECT_THAT(err, testing::HasSubstr("The data type specifed is invalid"));
    EXPECT_THAT(err, testing::HasSubstr("update ignored"));
    EXPECT_EQ(done.data.value, 0);
}

} // namespace
