// chanpoll's printing: every native type with and without static data, the
// connection states, and buffer contents that no server would send.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/capture.h"
#include "../support/ioc_control.h"
#include "chanpoll.h"

using namespace chanpoll; // the record under test

namespace {

// Fixture that runs chanpoll's calls against live TEST: channels and compares what they print, to
// the character. Tests obtain a filled record through record(), then either print it as it stands
// or first overwrite its buffers in memory, so impossible server data can be tried without writing
// to a channel. Each record is put in the records list, which TearDown empties of its resources
// after every test.
class ChanpollRecord : public testing::Test {
protected:
    // The context is shared by the tests of one suite. TearDown runs after each test, so channels
    // are cleared while the context still exists.
    static void SetUpTestSuite() { ca_task_initialize(); }
    static void TearDownTestSuite() { ca_task_exit(); }

    // chanpoll keeps its records for its whole run; a test gives them back.
    void TearDown() override {
        // The channel goes before the buffers that its requests were given to fill. info and data
        // may still be null here, which free accepts.
        for (zuvodAV* pv : records) {
            ca_clear_channel(pv->channel);
            std::free(pv->info);
            std::free(pv->data);
            std::free(pv);
        }
    }
    std::vector<zuvodAV*> records;

    // A record of `name`, connected (or given up on after 2 s), read with or without static data.
    zuvodAV* record(const char* name, bool withInfo, bool withData = true) {
        zuvodAV* pv = nullptr;
        // Captured only to keep the search line out of the test output; a test that checks such
        // lines has to call newPV itself.
        stdoutOf([&] { pv = newPV(name); });
        records.push_back(pv);
        // The connection has to be settled first: caget and cainfo on an unconnected channel just
        // report it and return ECA_DISCONN.
        ca_pend_io(2.0);
        stdoutOf([&] {
            if (withData)
                caget(pv);
            if (withInfo)
                cainfo(pv);
        });
        // Completes the requests queued above; until then the buffers exist but hold no reply.
        ca_pend_io(2.0);
        return pv;
    }
};

// One printed line to expect. The line member is the whole output, including its newline and the
// runs of spaces left where units are empty.
struct Case {
    const char* name;
    bool withInfo;
    const char* line;
};

// googletest finds this overload by argument type and uses it to describe the parameter, instead
// of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name << (c.withInfo ? " with" : " without") << " static data";
}

class ChanpollPrint : public ChanpollRecord, public testing::WithParamInterface<Case> {};

TEST_P(ChanpollPrint, Line) {
    const Case& c = GetParam();
    zuvodAV* pv = record(c.name, c.withInfo);
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), c.line);
}

// Pairs with and without static data show what cainfo adds. TEST:AO prints 1.500000 with the
// default six decimals and no units, but 1.50 V once its precision of 2 and its units are known.
// Strings print the same both ways, as they have no static data. TEST:MBBI5 has value 5 but only 2
// texts, so its text is empty.
INSTANTIATE_TEST_SUITE_P(
    Types, ChanpollPrint,
    testing::Values(
        Case{"TEST:STR", false, "TEST:STR (STRING) = \"hello world\"  NO_ALARM:NO_ALARM\n"},
        Case{"TEST:STR", true, "TEST:STR (STRING) = \"hello world\"  NO_ALARM:NO_ALARM\n"},
        Case{"TEST:SHORT", false, "TEST:SHORT (SHORT) = -7   NO_ALARM:NO_ALARM\n"},
        Case{"TEST:SHORT", true,
             "TEST:SHORT (SHORT) = -7 cnt  NO_ALARM:NO_ALARM  range:[0 ... 0]  setrange:[0 ... 0]\n"},
        Case{"TEST:FLOAT", false, "TEST:FLOAT (FLOAT) = -2.7000   NO_ALARM:NO_ALARM\n"},
        Case{"TEST:FLOAT", true,
             "TEST:FLOAT (FLOAT) = -2.70 A  NO_ALARM:NO_ALARM  range:[0.00 ... 0.00]  setrange:[0.00 ... "
             "0.00]\n"},
        Case{"TEST:BO", false, "TEST:BO (ENUM) = 1 NO_ALARM:NO_ALARM\n"},
        Case{"TEST:BO", true, "TEST:BO (ENUM) = 1 = \"On\"  NO_ALARM:NO_ALARM  2 strings:\"Off\",\"On\"\n"},
        Case{"TEST:MBBI5", true,
             "TEST:MBBI5 (ENUM) = 5 = \"\"  NO_ALARM:NO_ALARM  2 strings:\"Zero\",\"One\"\n"},
        Case{"TEST:CHAR", false, "TEST:CHAR (CHAR) = 65   NO_ALARM:NO_ALARM\n"},
        Case{"TEST:CHAR", true,
             "TEST:CHAR (CHAR) = 65   NO_ALARM:NO_ALARM  range:[0 ... 0]  setrange:[0 ... 0]\n"},
        Case{"TEST:LONG", false, "TEST:LONG (LONG) = -5   NO_ALARM:NO_ALARM\n"},
        Case{"TEST:LONG", true,
             "TEST:LONG (LONG) = -5 cts  NO_ALARM:NO_ALARM  range:[0 ... 0]  setrange:[0 ... 0]\n"},
        Case{"TEST:AO", false, "TEST:AO (DOUBLE) = 1.500000   NO_ALARM:NO_ALARM\n"},
        Case{"TEST:AO", true,
             "TEST:AO (DOUBLE) = 1.50 V  NO_ALARM:NO_ALARM  range:[-100.00 ... 100.00]  setrange:[-100.00 "
             "... 100.00]\n"},
        Case{"TEST:HIGH", true,
             "TEST:HIGH (DOUBLE) = 15.0 V  MINOR:HIGH  range:[0.0 ... 0.0]  setrange:[0.0 ... 0.0]\n"},
        Case{"TEST:NO-SUCH-CHANNEL", true, "TEST:NO-SUCH-CHANNEL: <not found>\n"}));

// Static data alone must not pass for a reading: the line says so and the severity is INVALID,
// while units and precision are already usable.
TEST_F(ChanpollRecord, ConnectedWithoutReadingEvenWithStaticData) {
    zuvodAV* pv = record("TEST:AO", true, false);
    ASSERT_NE(pv->info, nullptr);
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:AO: <caget never called>\n");
    EXPECT_EQ(PV_severity(pv), epicsSevInvalid);
    EXPECT_EQ(PV_status(pv), epicsAlarmNone);
    EXPECT_STREQ(PV_units(pv), "V");
    EXPECT_EQ(PV_precision(pv), 2);
}

// The accessors accept a null record. Without static data the precision depends on the native
// type, 4 for FLOAT and 6 for DOUBLE; a LONG gives 0 even with static data.
TEST_F(ChanpollRecord, AccessorDefaults) {
    EXPECT_EQ(PV_severity(nullptr), epicsSevInvalid);
    EXPECT_EQ(PV_status(nullptr), epicsAlarmNone);
    EXPECT_STREQ(PV_units(nullptr), "");
    EXPECT_EQ(PV_precision(nullptr), 0);
    EXPECT_EQ(PV_precision(record("TEST:FLOAT", false)), 4);
    EXPECT_EQ(PV_precision(record("TEST:AO", false)), 6);
    EXPECT_EQ(PV_precision(record("TEST:LONG", true)), 0);
    EXPECT_STREQ(PV_units(record("TEST:AO", false)), "");
    EXPECT_EQ(camonitor(nullptr, printPV), ECA_NORMAL);
}

// The record is made without any request, so the two calls here are its first. Both the printed
// reason and the returned status are checked.
TEST_F(ChanpollRecord, RequestsOnAMissingChannel) {
    zuvodAV* pv = record("TEST:NO-SUCH-CHANNEL", false, false);
    int get = 0, info = 0;
    EXPECT_EQ(stdoutOf([&] {
                  get = caget(pv);
                  info = cainfo(pv);
              }),
              "caget TEST:NO-SUCH-CHANNEL: not found\ncainfo TEST:NO-SUCH-CHANNEL: not found\n");
    EXPECT_EQ(get, ECA_DISCONN);
    EXPECT_EQ(info, ECA_DISCONN);
}

// Calls newPV directly because record() would swallow the lines under test. The first caget
// allocates and requests, and a second one only requests again; a second cainfo prints nothing and
// still returns ECA_NORMAL.
TEST_F(ChanpollRecord, RequestLinesAllocateOnceAndStringsHaveNoStaticData) {
    zuvodAV* pv = nullptr;
    EXPECT_EQ(stdoutOf([&] { pv = newPV("TEST:AO"); }), "searching for channel TEST:AO\n");
    // Listed before the first ASSERT, so that TearDown releases the record even when the test
    // stops early.
    records.push_back(pv);
    ASSERT_EQ(ca_pend_io(2.0), ECA_NORMAL);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(caget(pv), ECA_NORMAL); }),
              "caget TEST:AO: allocating memory for dynamic data\ncaget TEST:AO: requesting dynamic data\n");
    EXPECT_EQ(stdoutOf([&] { caget(pv); }), "caget TEST:AO: requesting dynamic data\n");
    EXPECT_EQ(stdoutOf([&] { cainfo(pv); }),
              "cainfo TEST:AO: allocating memory for static data\ncainfo TEST:AO: requesting static data\n");
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(cainfo(pv), ECA_NORMAL); }), "");

    // The ca_pend_io calls inside record() also complete the TEST:AO requests still outstanding
    // from above.
    zuvodAV* text = record("TEST:STR", false);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(cainfo(text), ECA_NORMAL); }), "");
    EXPECT_EQ(text->info, nullptr);
}

// The record still holds a good reading and static data, yet the channel state decides what is
// printed.
TEST_F(ChanpollRecord, ConnectionLost) {
    zuvodAV* pv = record("TEST:AO", true);
    iocControl("stop");
    // ca_pend_event lets libca notice the loss; 1000 rounds of 0.01 s bound the wait to about ten
    // seconds.
    for (int i = 0; i < 1000 && ca_state(pv->channel) == cs_conn; ++i)
        ca_pend_event(0.01);
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:AO: <connection lost>\n");
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(caget(pv), ECA_DISCONN); }), "caget TEST:AO: connection lost\n");
}

// Both codes are one past the last valid one. An unknown severity counts as NO_ALARM here, whereas
// setwait prints it as INVALID.
TEST_F(ChanpollRecord, AlarmCodesOutsideTheTablesPrintNoAlarm) {
    zuvodAV* pv = record("TEST:AO", false);
    pv->data->DOUBLE.status = 22;
    pv->data->DOUBLE.severity = 4;
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:AO (DOUBLE) = 1.500000   NO_ALARM:NO_ALARM\n");
    pv->data->DOUBLE.severity = -1; // read as unsigned: out of range too
    EXPECT_EQ(PV_severity(pv), epicsSevNone);
}

// With no decimals 1.5 rounds to 2 and is printed as "2.", so a DOUBLE still looks different from
// an integer.
TEST_F(ChanpollRecord, PrecisionZeroKeepsTheDecimalPoint) {
    zuvodAV* pv = record("TEST:AO", true);
    pv->info->DOUBLE.precision = 0;
    EXPECT_EQ(
        stdoutOf([&] { printPV(pv); }),
        "TEST:AO (DOUBLE) = 2. V  NO_ALARM:NO_ALARM  range:[-100. ... 100.]  setrange:[-100. ... 100.]\n");
}

TEST_F(ChanpollRecord, EnumCountsAndValuesBeyondTheTable) {
    zuvodAV* pv = record("TEST:MBBO", true);
    // A reference into the record's own buffer: changes made through it are what printPV sees
    // next.
    dbr_ctrl_enum& ctrl = pv->info->ENUM;
    ctrl.no_str = 0;
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:MBBO (ENUM) = 3 = \"\"  NO_ALARM:NO_ALARM  0 strings:\n");

    ctrl.no_str = 20; // more than the 16 texts that fit
    for (int i = 4; i < 16; ++i)
        std::snprintf(ctrl.strs[i], sizeof ctrl.strs[i], "S%d", i);
    // Below the claimed count of 20 but past the 16 texts, so checking the value against no_str
    // alone would read outside the table. The count is printed as received, while the list stops
    // at S15.
    pv->data->ENUM.value = 17;
    std::string line = stdoutOf([&] { printPV(pv); });
    EXPECT_EQ(
        line,
        "TEST:MBBO (ENUM) = 17 = \"\"  NO_ALARM:NO_ALARM  20 strings:\"Zero\",\"One\",\"Two\",\"Three\","
        "\"S4\",\"S5\",\"S6\",\"S7\",\"S8\",\"S9\",\"S10\",\"S11\",\"S12\",\"S13\",\"S14\",\"S15\"\n");

    // texts that fill their whole field are printed within it
    std::memset(ctrl.strs[3], 'T', sizeof ctrl.strs[3]);
    // With value 3 and 4 texts, the unterminated text is printed twice, as the value and as the
    // last list entry. Reading past its 26 characters would run on into "S4", the next text.
    ctrl.no_str = 4;
    pv->data->ENUM.value = 3;
    std::string t(26, 'T');
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }),
              "TEST:MBBO (ENUM) = 3 = \"" + t +
                  "\"  NO_ALARM:NO_ALARM  4 strings:\"Zero\",\"One\",\"Two\",\"" + t + "\"\n");
}

TEST_F(ChanpollRecord, UnitsAndTextsThatFillTheirField) {
    zuvodAV* lng = record("TEST:LONG", true);
    std::memset(lng->info->LONG.units, 'u', sizeof lng->info->LONG.units);
    // The first 40 characters end right after the first NO_ALARM, which covers the eight units
    // characters and leaves the ranges out.
    EXPECT_EQ(std::string(stdoutOf([&] { printPV(lng); })).substr(0, 40),
              "TEST:LONG (LONG) = -5 uuuuuuuu  NO_ALARM");
    zuvodAV* str = record("TEST:STR", false);
    std::memset(str->data->STRING.value, 's', sizeof str->data->STRING.value);
    EXPECT_EQ(stdoutOf([&] { printPV(str); }),
              "TEST:STR (STRING) = \"" + std::string(40, 's') + "\"  NO_ALARM:NO_ALARM\n");
}

TEST_F(ChanpollRecord, BufferOfAnotherNativeTypeIsNotRead) {
    // as after a reconnection with another type: the record must fetch anew
    zuvodAV* pv = record("TEST:AO", true);
    // Only the noted types change; the buffers still hold DOUBLE data and the channel is still
    // DOUBLE. The mismatch alone makes both count as absent, so the precision falls back from 2 to
    // the default 6.
    pv->dataType = DBF_SHORT;
    pv->infoType = DBF_SHORT;
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:AO: <caget never called>\n");
    EXPECT_EQ(PV_precision(pv), 6);
    // Both calls allocate again, as on a new record, and the full line returns once the replies
    // are in.
    EXPECT_EQ(stdoutOf([&] {
                  caget(pv);
                  cainfo(pv);
              }),
              "caget TEST:AO: allocating memory for dynamic data\ncaget TEST:AO: requesting dynamic data\n"
              "cainfo TEST:AO: allocating memory for static data\ncainfo TEST:AO: requesting static data\n");
    ca_pend_io(2.0);
    EXPECT_EQ(stdoutOf([&] { printPV(pv); }), "TEST:AO (DOUBLE) = 1.50 V  NO_ALARM:NO_ALARM  range:[-100.00 "
                                              "... 100.00]  setrange:[-100.00 ... 100.00]\n");
}

} // namespace
