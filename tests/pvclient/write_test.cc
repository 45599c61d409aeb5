// put: its trace line, its refusals, and what reaches the IOC.
#include <string>

#include "support.h"

using testing::HasSubstr;

namespace {

double readBack(const char* name, unsigned long index = 0) {
    zuvodAV pv(name, caTypeNative);
    return pv.get(2.0).toDouble(index);
}

} // namespace

TEST(Put, OneValueFormsTraceAndWrite) {
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    EXPECT_EQ(stdoutOf([&] { pv.put("12.5", 1.0); }),
              "putting TEST:AO, elements: 1, datatype: STRING 12.5\n");
    EXPECT_EQ(readBack("TEST:AO"), 12.5);
    EXPECT_EQ(stdoutOf([&] { pv.put(0.25, 1.0); }), "putting TEST:AO, elements: 1, datatype: DOUBLE 0.25\n");
    EXPECT_EQ(readBack("TEST:AO"), 0.25);
    EXPECT_EQ(stdoutOf([&] { pv.put(-42L, 1.0); }), "putting TEST:AO, elements: 1, datatype: LONG -42\n");
    EXPECT_EQ(readBack("TEST:AO"), -42.0);
    // the default stream notation: six significant digits
    EXPECT_EQ(stdoutOf([&] { pv.put(12.3456789, 1.0); }),
              "putting TEST:AO, elements: 1, datatype: DOUBLE 12.3457\n");
}

TEST(Put, ArraysShowOnlyTheFirstValue) {
    zuvodAV shorts("TEST:SHORTS", caTypeNative), wave("TEST:WAVE", caTypeNative);
    zuvodAV::waitForConnect(5.0, nullptr);
    const epicsInt16 three[] = {1, 2, 3};
    EXPECT_EQ(stdoutOf([&] { shorts.put(three, 3, caTypeShort, 1.0); }),
              "putting TEST:SHORTS, elements: 3, datatype: SHORT \n");
    const double two[] = {7.25, 8.5};
    EXPECT_EQ(stdoutOf([&] { wave.put(two, 2, caTypeDouble, 1.0); }),
              "putting TEST:WAVE, elements: 2, datatype: DOUBLE 7.25\n");
    shorts.get(2.0);
    wave.get(2.0);
    EXPECT_EQ(shorts.toLong(0), 1);
    EXPECT_EQ(shorts.toLong(2), 3);
    EXPECT_EQ(wave.toDouble(0), 7.25);
    EXPECT_EQ(wave.toDouble(1), 8.5);
}

TEST(Put, RefusalsPrintNoTraceLine) {
    zuvodAV unlinked(nullptr, caTypeNative);
    zuvodAV never("TEST:NO-SUCH-CHANNEL", caTypeNative);
    zuvodAV readOnly("TEST:RO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &readOnly);
    std::string out = stdoutOf([&] {
        EXPECT_THROW_TEXT(unlinked.put("1", 1.0), std::runtime_error,
                          "zuvodAV::put: PV not linked to a channel");
        EXPECT_THROW_TEXT(never.put("1", 0.0), std::runtime_error,
                          "zuvodAV::put: TEST:NO-SUCH-CHANNEL never connected");
        EXPECT_THROW_TEXT(readOnly.put("1", 1.0), std::runtime_error, "zuvodAV::put: TEST:RO not writable");
        double one = 1.0;
        EXPECT_THROW_TEXT(readOnly.put(&one, 1, caTypeNative, 1.0), std::invalid_argument,
                          "zuvodAV::put: bad datatype");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(readBack("TEST:RO"), 7.0);
}

TEST(Put, TimeOutZeroGivesAConnectingChannelNoTime) {
    zuvodAV pv("TEST:AO", caTypeNative);
    EXPECT_THROW_TEXT(pv.put("2", 0.0), std::runtime_error, "zuvodAV::put: TEST:AO never connected");
}

TEST(Put, MoreElementsThanTheChannelIsReportedAndReturns) {
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    const double three[] = {1, 2, 3};
    std::string out;
    std::string reports = stderrOf([&] { out = stdoutOf([&] { pv.put(three, 3, caTypeDouble, 1.0); }); });
    EXPECT_EQ(out, "putting TEST:AO, elements: 3, datatype: DOUBLE 1\n");
    EXPECT_THAT(reports, HasSubstr("Context: \"zuvodAV::put\""));
    EXPECT_EQ(readBack("TEST:AO"), 1.5);
}

TEST(Put, TextIsCopiedIntoOneBoundedElement) {
    zuvodAV pv("TEST:STR", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    std::string longText(60, 'a');
    longText += "tail";
    std::string out = stdoutOf([&] { pv.put(longText.c_str(), 1.0); });
    EXPECT_EQ(out, "putting TEST:STR, elements: 1, datatype: STRING " + std::string(39, 'a') + "\n");
    EXPECT_EQ(std::string(pv.get(2.0).toStr(0, 0)), std::string(39, 'a'));

    stdoutOf([&] { pv.put("short", 1.0); });
    EXPECT_STREQ(pv.get(2.0).toStr(0, 0), "short");
    EXPECT_THROW_TEXT(pv.put(static_cast<const char*>(nullptr), 1.0), std::invalid_argument,
                      "zuvodAV::put: null text");
}

TEST(Put, LongOutsideThirtyTwoBitsIsRefused) {
    zuvodAV pv("TEST:LONG", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    std::string out = stdoutOf([&] {
        EXPECT_THROW_TEXT(pv.put(2147483648L, 1.0), std::invalid_argument,
                          "zuvodAV::put: value out of range for LONG");
        EXPECT_THROW(pv.put(-2147483649L, 1.0), std::invalid_argument);
        pv.put(2147483647L, 1.0);
        pv.put(-2147483647L - 1, 1.0);
    });
    EXPECT_EQ(out, "putting TEST:LONG, elements: 1, datatype: LONG 2147483647\n"
                   "putting TEST:LONG, elements: 1, datatype: LONG -2147483648\n");
    EXPECT_EQ(pv.get(2.0).toLong(0), -2147483647L - 1);
}
