// PVs of the process itself ("loc://NAME"): the kind that answers every read
// and write inside the call that asks, through every waiting call; the types
// that a name defines, and the definitions refused.  Against a softIocPVA
// too, for a list that mixes loc://, Channel Access and pvAccess names.
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace {

// A name of this case's own: loc:// names live for the whole process.
std::string local(const char* name) {
    return std::string("loc://") + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

} // namespace

TEST(Local, EveryWaitingCallIsAnsweredInsideTheCall) {
    // A time-out of 0 polls once: every answer must have come within that poll.
    zuvodAV pv(local("gain(2.5)").c_str(), caTypeNative);
    EXPECT_DOUBLE_EQ(pv.get(0.0).toDouble(0), 2.5);
    EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(pv.connectionState(), cs_conn);

    stdoutOf([&] { pv.putWait(7.25, 0.0); });
    EXPECT_EQ(pv.writeStatus(), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(pv.get(0.0).toDouble(0), 7.25);
    stdoutOf([&] { pv.put("8.5", 0.0); });
    EXPECT_DOUBLE_EQ(pv.get(0.0).toDouble(0), 8.5);

    std::vector<std::unique_ptr<zuvodAV>> many;
    std::vector<zuvodAV*> list;
    for (int i = 0; i < 100; ++i) {
        many.emplace_back(new zuvodAV(
            local(("n" + std::to_string(i) + "(" + std::to_string(i) + ")").c_str()).c_str(), caTypeNative));
        list.push_back(many.back().get());
    }
    // not connected yet: each is asked at its connection, in the same poll
    EXPECT_EQ(zuvodAV::getPVs(0.0, list.data(), list.data() + list.size()), 0);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(list[i]->requestStatus(), ECA_NORMAL);
        EXPECT_EQ(list[i]->toLong(0), i);
    }
    EXPECT_EQ(zuvodAV::getPVs(0.0, list.data(), list.data() + list.size()), 0);

    WatchPV watched(local("gain").c_str()); // the same value, by its bare name
    watched.get(0.0);
    watched.subscribe(); // its first update comes in the next poll
    EXPECT_EQ(zuvodAV::waitForEvents(0.0), 0.0);
    ASSERT_EQ(watched.seen, std::vector<std::string>{"8.5"});
    stdoutOf([&] { pv.putWait(9.0, 0.0); });
    EXPECT_EQ(watched.seen, (std::vector<std::string>{"8.5", "9"})); // put's own poll ran it
}

TEST(Local, ADefinitionGivesTheTypeAndTheFirstValue) {
    struct Case {
        const char* definition; // after "loc://NAME"
        caDatatype type;
        unsigned long elements;
        const char* text; // toStr(1, last element)
    };
    const Case cases[] = {
        {"(2.5)", caTypeDouble, 1, "2.5"},
        {"(3)", caTypeLong, 1, "3"},
        {"(-5)", caTypeLong, 1, "-5"},
        {"(3.0)", caTypeDouble, 1, "3"},
        {"(1e3)", caTypeDouble, 1, "1000"},
        {"(0.1)", caTypeDouble, 1, "0.1"},
        {"(\"auto\")", caTypeString, 1, "auto"},
        {"(\"a/b\")", caTypeString, 1, "a/b"},
        {"(\"a \\\"b\\\" (c)\")", caTypeString, 1, "a \"b\" (c)"},
        {"(1,2,3)", caTypeDouble, 3, "3"},
        {"( 4 , 5.5 )", caTypeDouble, 2, "5.5"},
        {"", caTypeDouble, 1, "0"},
        {"(4294967296)", caTypeDouble, 1, "4294967296"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = local(("t" + std::to_string(n++) + c.definition).c_str());
        SCOPED_TRACE(name);
        zuvodAV pv(name.c_str(), caTypeNative);
        pv.get(0.0);
        EXPECT_STREQ(pv.name(), name.c_str()); // as given, the definition included
        EXPECT_EQ(pv.datatype(), c.type);
        EXPECT_EQ(pv.elements(), c.elements);
        EXPECT_STREQ(pv.toStr(1, c.elements - 1), c.text);
        EXPECT_STREQ(pv.units(), "");
        EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);
        EXPECT_TRUE(pv.hasReadAccess());
        EXPECT_TRUE(pv.hasWriteAccess());
    }
}

TEST(Local, ABadDefinitionIsRefusedClearly) {
    std::string tenThousand = "(0";
    for (int i = 1; i < 10000; ++i)
        tenThousand += ",0";
    tenThousand += ")";
    struct Case {
        std::string rest; // after "loc://"
        const char* reason;
    };
    const Case cases[] = {
        {"b(1", "unbalanced parentheses in the definition"},
        {"b1)", "unbalanced parentheses in the name"},
        {"b((1))", "unbalanced parentheses in the definition"},
        {"b(1)x", "unbalanced parentheses in the definition"},
        {"b(\"a)", "unbalanced quotes in the definition"},
        {"b(1,\"a\")", "an array is of numbers only"},
        {"b(\"a\",\"b\")", "an array is of numbers only"},
        {"b(1,,2)", "an empty element in the definition"},
        {"b(abc)", "not a number: \"abc\""},
        {"b()", "an empty definition"},
        {"b(\"" + std::string(40, 'x') + "\")", "a text of more than 39 characters"},
        {"b" + tenThousand, "more than 1000 elements"},
        {"", "no name after \"loc://\""},
        {"(1)", "no name before the definition"},
        {"dev/x", "a loc:// PV has no parts: no path after its name"},
        {"dev/x(1)", "a loc:// PV has no parts: no path after its name"},
    };
    for (const Case& c : cases) {
        std::string name = "loc://" + c.rest;
        SCOPED_TRACE(name.substr(0, 40));
        zuvodAV pv(nullptr, caTypeNative);
        try {
            pv.link(name.c_str(), caTypeNative);
            ADD_FAILURE() << "linked";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "zuvodAV::link: " + name + ": " + c.reason);
        }
        EXPECT_STREQ(pv.name(), ""); // unlinked, as after every refused link
    }
}

TEST(Local, ALaterLinkThatDefinesItOtherwiseIsRefused) {
    zuvodAV first(local("mode(\"auto\")").c_str(), caTypeNative);
    stdoutOf([&] { first.putWait("manual", 0.0); });
    // its own definition again, or none: the same PV, whatever was written since
    zuvodAV again(local("mode(\"auto\")").c_str(), caTypeNative);
    zuvodAV bare(local("mode").c_str(), caTypeNative);
    EXPECT_STREQ(again.get(0.0).toStr(0, 0), "manual");
    EXPECT_STREQ(bare.get(0.0).toStr(0, 0), "manual");
    zuvodAV other(nullptr, caTypeNative);
    std::string name = local("mode(1)");
    try {
        other.link(name.c_str(), caTypeNative);
        ADD_FAILURE() << "linked";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "zuvodAV::link: " + name + ": \"" + local("mode") + "\" is defined already, as 1 STRING");
    }
}

TEST(Local, ReadsAndWritesConvertAsAServerConverts) {
    zuvodAV asText(local("c(2.5)").c_str(), caTypeString);
    EXPECT_STREQ(asText.get(0.0).toStr(0, 0), "2.5");
    zuvodAV asLong(local("c").c_str(), caTypeLong);
    EXPECT_EQ(asLong.get(0.0).toLong(0), 2);
    std::string trace = stdoutOf([&] { asText.putWait("-7.75", 0.0); });
    EXPECT_EQ(trace, "putting " + local("c(2.5)") + ", elements: 1, datatype: STRING -7.75\n");
    EXPECT_EQ(asLong.get(0.0).toLong(0), -7); // toward zero
    try {
        stdoutOf([&] { asText.putWait("abc", 0.0); });
        ADD_FAILURE() << "written";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "zuvodAV::putWait: " + local("c(2.5)") +
                      ": the value does not convert to its type: not a number: \"abc\"");
    }
    // more elements than it holds: refused before anything is written, as libca refuses them
    const double two[] = {1.0, 2.0};
    EXPECT_THROW(stdoutOf([&] { asLong.putWait(two, 2, caTypeDouble, 0.0); }), std::runtime_error);
    EXPECT_EQ(asLong.writeStatus(), ECA_BADCOUNT);
    EXPECT_EQ(asLong.get(0.0).toLong(0), -7);

    // an array written shorter: the rest reads as zero, as a server pads it
    zuvodAV wave(local("w(1,2,3)").c_str(), caTypeNative);
    stdoutOf([&] { wave.putWait(two, 2, caTypeDouble, 0.0); });
    wave.get(0.0);
    EXPECT_EQ(wave.replyElements(), 2u);
    EXPECT_EQ(wave.toDouble(1), 2.0);
    EXPECT_EQ(wave.toDouble(2), 0.0);
}

TEST(Local, AListMixingTheKindsHasOneDeadlineAndExactFaults) {
    zuvodAV loc(local("x(4)").c_str(), caTypeNative);
    zuvodAV ca("TEST:AO", caTypeNative);
    zuvodAV missing("TEST:NO-SUCH-CHANNEL", caTypeNative);
    zuvodAV unlinked(nullptr, caTypeNative);
#ifdef ZUVODAV_TEST_PVA
    zuvodAV pva("pva://TEST:LONG", caTypeNative);
#else
    zuvodAV pva("TEST:LONG", caTypeNative);
#endif
    std::string err = stderrOf([&] {
        // the missing one never connects, the unlinked one is not read: two faults
        EXPECT_EQ(zuvodAV::getPVs(1.0, loc, &ca, &missing, &unlinked, &pva, (zuvodAV*)nullptr), 2);
    });
    EXPECT_EQ(loc.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(loc.toLong(0), 4);
    EXPECT_EQ(ca.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(pva.requestStatus(), ECA_NORMAL);
    EXPECT_EQ(pva.toLong(0), -5);
    EXPECT_EQ(missing.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(unlinked.requestStatus(), ECA_BADCHID);
    EXPECT_THAT(err, testing::HasSubstr("caget: TEST:NO-SUCH-CHANNEL never connected"));
}

TEST(Local, AnEventMayUnlinkOrDestroyItsPv) {
    zuvodAV writer(local("e(1)").c_str(), caTypeNative);
    WatchPV unlinks(local("e").c_str());
    unlinks.onUpdate = [](WatchPV& pv) { pv.unlink(); };
    unlinks.subscribe();
    auto* destroyed = new WatchPV(local("e").c_str());
    destroyed->onUpdate = [](WatchPV& pv) { delete &pv; };
    destroyed->subscribe();
    EXPECT_TRUE(eventsUntil([&] { return !unlinks.seen.empty(); }, 5.0));
    EXPECT_STREQ(unlinks.name(), "");
    // no update of theirs runs again
    stdoutOf([&] { writer.putWait(2L, 0.0); });
    EXPECT_EQ(zuvodAV::waitForEvents(0.2), 0.0);
    EXPECT_EQ(unlinks.seen.size(), 1u);
}

// The protocol cases that apply to a PV without a server.
TEST(Local, ThePvCasesOfTheProtocolsHoldToo) {
    // linked anew to its own name, which the link lets go of
    zuvodAV pv(local("own(1.5)").c_str(), caTypeNative);
    pv.get(0.0);
    pv.link(pv.name(), caTypeString);
    EXPECT_STREQ(pv.name(), local("own(1.5)").c_str());
    EXPECT_STREQ(pv.get(0.0).toStr(0, 0), "1.5");

    // the connection event sees unread buffers though a get waits on it
    class UpPV : public zuvodAV {
    public:
        explicit UpPV(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
        void connectionUpEvent() override { readAtUp = hasReading(); }
        bool readAtUp = true;
    };
    UpPV up(local("up(4)"));
    EXPECT_EQ(up.get(0.0).toLong(0), 4);
    EXPECT_FALSE(up.readAtUp);

    // a listed PV that another's connection event unlinks is a fault named as it was
    UnlinkingPV first(local("first(1)"));
    zuvodAV second(local("second(2)").c_str(), caTypeNative);
    first.other = &second;
    int faults = 0;
    std::string reports = stderrOf([&] { faults = zuvodAV::getPVs(0.0, first, &second, (zuvodAV*)nullptr); });
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(first.toLong(0), 1);
    EXPECT_EQ(second.requestStatus(), ECA_BADCHID);
    EXPECT_THAT(reports, testing::HasSubstr("caget: " + local("second(2)") + "\""));

    // an event's exception reaches the waiting call; the subscription goes on
    WatchPV watched(local("thrown(1)").c_str());
    watched.get(0.0);
    watched.onUpdate = [](WatchPV&) { throw std::runtime_error("from the update"); };
    watched.subscribe();
    EXPECT_THROW_TEXT(zuvodAV::waitForEvents(0.0), std::runtime_error, "from the update");
    watched.onUpdate = nullptr;
    stdoutOf([&] { watched.putWait(2L, 0.0); });
    EXPECT_EQ(watched.seen, (std::vector<std::string>{"1", "2"}));
}
