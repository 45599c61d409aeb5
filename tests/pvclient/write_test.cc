// put and putWait: the trace line, the refusals, what reaches the IOC, and
// the wait for the server to process a write.
#include <string>

#include "support.h"

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

namespace {

// Reads through a new zuvodAV rather than the one that wrote, so the value has to come from the
// server and cannot be something the writing object still holds.
double readBack(const char* name, unsigned long index = 0) {
    zuvodAV pv(name, caTypeNative);
    return pv.get(2.0).toDouble(index);
}

} // namespace

TEST(Put, OneValueFormsTraceAndWrite) {
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    // The datatype in the trace follows the argument, not the channel: text gives STRING, 0.25
    // gives DOUBLE and -42L gives LONG, all on the same TEST:AO. The text reaches the record as
    // the number 12.5.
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
    // For a SHORT array the line ends with the space after the datatype and shows no value. The
    // DOUBLE array below shows 7.25 and leaves out 8.5.
    EXPECT_EQ(stdoutOf([&] { shorts.put(three, 3, caTypeShort, 1.0); }),
              "putting TEST:SHORTS, elements: 3, datatype: SHORT \n");
    const double two[] = {7.25, 8.5};
    EXPECT_EQ(stdoutOf([&] { wave.put(two, 2, caTypeDouble, 1.0); }),
              "putting TEST:WAVE, elements: 2, datatype: DOUBLE 7.25\n");
    // get has to come before the conversions, which read what it fetched. Index 2 of shorts and
    // index 1 of wave show that the whole array was written, not just the element in the trace.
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
    // Only readOnly is waited for, so that its refusal comes from the missing write access and not
    // from a channel that is still connecting.
    zuvodAV::waitForConnect(5.0, &readOnly);
    std::string out = stdoutOf([&] {
        EXPECT_THROW_TEXT(unlinked.put("1", 1.0), std::runtime_error,
                          "zuvodAV::put: PV not linked to a channel");
        EXPECT_THROW_TEXT(never.put("1", 0.0), std::runtime_error,
                          "zuvodAV::put: TEST:NO-SUCH-CHANNEL never connected");
        EXPECT_THROW_TEXT(readOnly.put("1", 1.0), std::runtime_error, "zuvodAV::put: TEST:RO not writable");
        double one = 1.0;
        // caTypeNative is fine for the constructor but not as the type of a put. The channel is
        // also read-only, so this message shows that the datatype is checked before write access.
        EXPECT_THROW_TEXT(readOnly.put(&one, 1, caTypeNative, 1.0), std::invalid_argument,
                          "zuvodAV::put: bad datatype");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(readBack("TEST:RO"), 7.0);
}

TEST(Put, TimeOutZeroGivesAConnectingChannelNoTime) {
    zuvodAV pv("TEST:AO", caTypeNative);
    // Unlike TEST:NO-SUCH-CHANNEL, this channel exists. It is refused because nothing waited for
    // the connection and a time-out of 0.0 leaves none to put itself.
    EXPECT_THROW_TEXT(pv.put("2", 0.0), std::runtime_error, "zuvodAV::put: TEST:AO never connected");
}

TEST(Put, MoreElementsThanTheChannelIsReportedAndReturns) {
    zuvodAV pv("TEST:AO", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    const double three[] = {1, 2, 3};
    std::string out;
    // The error does not come back as an exception: the trace line is printed, Channel Access
    // reports on standard error, and put returns. The two captures can nest because they take
    // different streams.
    std::string reports = stderrOf([&] { out = stdoutOf([&] { pv.put(three, 3, caTypeDouble, 1.0); }); });
    EXPECT_EQ(out, "putting TEST:AO, elements: 3, datatype: DOUBLE 1\n");
    EXPECT_THAT(reports, HasSubstr("Context: \"zuvodAV::put\""));
    // 1.5 is the value before the put. Other tests here write to TEST:AO, so this check needs a
    // record that still has its starting value.
    EXPECT_EQ(readBack("TEST:AO"), 1.5);
}

TEST(Put, TextIsCopiedIntoOneBoundedElement) {
    zuvodAV pv("TEST:STR", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    std::string longText(60, 'a');
    longText += "tail";
    std::string out = stdoutOf([&] { pv.put(longText.c_str(), 1.0); });
    // The text has 64 characters, but a Channel Access string element is 40 bytes with its
    // terminator, so 39 are kept. The trace shows the shortened text, not the argument.
    EXPECT_EQ(out, "putting TEST:STR, elements: 1, datatype: STRING " + std::string(39, 'a') + "\n");
    EXPECT_EQ(std::string(pv.get(2.0).toStr(0, 0)), std::string(39, 'a'));

    // A shorter text after the long one: characters left over from the 39 would show up in the
    // value read back.
    stdoutOf([&] { pv.put("short", 1.0); });
    EXPECT_STREQ(pv.get(2.0).toStr(0, 0), "short");
    EXPECT_THROW_TEXT(pv.put(static_cast<const char*>(nullptr), 1.0), std::invalid_argument,
                      "zuvodAV::put: null text");
}

TEST(Put, LongOutsideThirtyTwoBitsIsRefused) {
    zuvodAV pv("TEST:LONG", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    std::string out = stdoutOf([&] {
        // This and the next value lie one step outside the 32-bit range, while the two limits
        // after them are accepted. The refused pair leaves no trace line, so the range check comes
        // before the trace.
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

// --- putWait -----------------------------------------------------------------

TEST(PutWait, ReturnsOnceTheServerHasProcessedTheWrite) {
    zuvodAV pv("TEST:SLOW", caTypeNative);
    std::string trace = stdoutOf([&] {
        auto start = Clock::now();
        // No waitForConnect comes first, so the connection is made within putWait's own 5 seconds.
        // The address comparison checks that it returns the object itself.
        EXPECT_EQ(&pv.putWait(3.0, 5.0), &pv);
        // the record's processing takes a second, by the IOC's timer (which
        // starts half its 10 ms quantum early)
        EXPECT_GE(secondsSince(start), 0.98);
        // Far below the 5.0 time-out, so the return was caused by the server's answer.
        EXPECT_LT(secondsSince(start), 2.0);
    });
    EXPECT_EQ(trace, "putting TEST:SLOW, elements: 1, datatype: DOUBLE 3\n");
    EXPECT_EQ(pv.writeStatus(), ECA_NORMAL);
    EXPECT_EQ(pv.get(2.0).toDouble(0), 3.0);

    zuvodAV text("TEST:AO", caTypeNative);
    stdoutOf([&] {
        text.putWait("2.5", 2.0);
        text.putWait(7L, 2.0);
    });
    EXPECT_EQ(text.get(2.0).toDouble(0), 7.0);
}

TEST(PutWait, TimesOutWithinItsTimeOut) {
    zuvodAV pv("TEST:SLOW", caTypeNative);
    // Connecting first leaves the 0.3 seconds below to the wait for the write alone.
    zuvodAV::waitForConnect(5.0, &pv);
    stdoutOf([&] {
        auto start = Clock::now();
        EXPECT_THROW_TEXT(pv.putWait(4.0, 0.3), std::runtime_error, "zuvodAV::putWait: TEST:SLOW timed out");
        EXPECT_SECONDS(start, 0.3);
        // the late answer does not confuse the next write
        start = Clock::now();
        // About 0.7 seconds of the first write's processing may remain. Added to this write's own
        // second, that makes some 1.7, still under the limit of 3.0.
        EXPECT_NO_THROW(pv.putWait(5.0, 5.0));
        EXPECT_LT(secondsSince(start), 3.0);
    });
    EXPECT_EQ(pv.get(2.0).toDouble(0), 5.0);
}

TEST(PutWait, Failures) {
    zuvodAV unlinked(nullptr, caTypeNative);
    EXPECT_THROW_TEXT(unlinked.putWait(1.0, 1.0), std::runtime_error,
                      "zuvodAV::putWait: PV not linked to a channel");
    zuvodAV missing("TEST:NO-SUCH-CHANNEL", caTypeNative);
    EXPECT_THROW_TEXT(missing.putWait(1.0, 0.5), std::runtime_error,
                      "zuvodAV::putWait: TEST:NO-SUCH-CHANNEL never connected");
    zuvodAV ro("TEST:RO", caTypeNative);
    EXPECT_THROW_TEXT(ro.putWait(1.0, 2.0), std::runtime_error, "zuvodAV::putWait: TEST:RO not writable");
    zuvodAV ao("TEST:AO", caTypeNative);
    EXPECT_THROW_TEXT(ao.putWait(nullptr, 1, static_cast<caDatatype>(7), 2.0), std::invalid_argument,
                      "zuvodAV::putWait: bad datatype");
    // The range message starts with zuvodAV::put even when the call is putWait, unlike the other
    // messages in this test.
    EXPECT_THROW_TEXT(ao.putWait(3000000000L, 2.0), std::invalid_argument,
                      "zuvodAV::put: value out of range for LONG");
    // refused by the server: a text that is no number
    std::string reports = stderrOf([&] {
        stdoutOf([&] {
            EXPECT_THROW_TEXT(ao.putWait("abc", 2.0), std::runtime_error,
                              "zuvodAV::putWait: TEST:AO refused the write: Channel write request failed");
        });
    });
    EXPECT_EQ(reports, ""); // said by the exception alone
    // The failure can still be read from writeStatus after the exception.
    EXPECT_NE(ao.writeStatus(), ECA_NORMAL);
    EXPECT_EQ(ao.get(2.0).toDouble(0), 1.5);
}

TEST(PutWait, ServerGoneWhileWaiting) {
    zuvodAV pv("TEST:SLOW", caTypeNative);
    zuvodAV::waitForConnect(5.0, &pv);
    stdoutOf([&] {
        // A paused server gives no answer but keeps the channel connected, so the message is
        // "timed out". Only after "stop" does it become "disconnected".
        iocControl("pause");
        auto start = Clock::now();
        EXPECT_THROW_TEXT(pv.putWait(4.0, 1.0), std::runtime_error, "zuvodAV::putWait: TEST:SLOW timed out");
        EXPECT_SECONDS(start, 1.0);
        iocControl("stop");
    });
    // The state changes only while Channel Access handles its events, hence the polling. It is an
    // ASSERT because the last check means nothing until the loss has been noticed.
    ASSERT_TRUE(pendUntil([&] { return pv.connectionState() == cs_prev_conn; }, 10.0));
    EXPECT_THROW_TEXT(pv.putWait(4.0, 1.0), std::runtime_error, "zuvodAV::putWait: TEST:SLOW disconnected");
}
