// The library's context against the live test IOC: the thread that may call,
// waits that always end, errors a server sends back, and what a connection
// event may do.
#include <atomic>
#include <string>
#include <thread>

#include "support.h"

using Clock = std::chrono::steady_clock;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;

namespace {

// What a call from inside an event did: "ok", or the text of what it threw.
template <class Call>
std::string outcome(Call call) {
    try {
        call();
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A PV that runs a caller's action inside its connection events.
class HookPV : public zuvodAV {
public:
    HookPV(const char* name, caDatatype type) : zuvodAV(name, type) {}
    std::function<void(HookPV&)> onUp, onDown;
    std::vector<std::string> seen;
    void connectionUpEvent() override {
        seen.push_back("up");
        if (onUp) {
            auto action = std::move(onUp); // once: a re-link connects again
            onUp = nullptr;
            action(*this);
        }
    }
    void connectionDownEvent() override {
        seen.push_back("down");
        if (onDown) {
            auto action = std::move(onDown);
            onDown = nullptr;
            action(*this);
        }
    }
};

} // namespace

TEST(Context, AnotherThreadWaitsForItsOwnPvsOnly) {
    // one of this thread's PVs never connects
    zuvodAV missing("TEST:NO-SUCH-CHANNEL", caTypeNative);
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    double left = 0;
    std::string read;
    std::thread other([&] {
        zuvodAV own("TEST:LONG", caTypeNative);
        // a wait for all PVs is a wait for the thread's own
        left = zuvodAV::waitForConnect(2.0, nullptr);
        read = own.get(2.0).toStr(0, 0);
    });
    other.join();
    EXPECT_GT(left, 1.0);
    EXPECT_EQ(read, "-5");
    EXPECT_TRUE(someConnecting());
    // and this thread's context is untouched
    EXPECT_EQ(pv.get(2.0).toDouble(0), 1.5);
}

TEST(Waits, ZeroPollsEvenWithTheServerHeld) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    iocControl("pause");
    auto start = Clock::now();
    EXPECT_NO_THROW(pv.get(0.0));
    EXPECT_EQ(zuvodAV::getPVs(0.0, pv, static_cast<zuvodAV*>(nullptr)), 1);
    EXPECT_LT(secondsSince(start), 0.2);
    EXPECT_EQ(pv.requestStatus(), ECA_TIMEOUT);
    EXPECT_EQ(pv.toDouble(0), 1.5);
    iocControl("resume");
}

TEST(Waits, NoLimitEndsWhenTheChannelIsLost) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    iocControl("pause");
    // the server dies while the read without limit waits for its reply
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        iocControl("stop");
    });
    auto start = Clock::now();
    EXPECT_THROW_TEXT(pv.get(-1.0), std::runtime_error, "zuvodAV::get: TEST:AO disconnected");
    killer.join();
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(pv.toDouble(0), 1.5); // the last value stays
}

TEST(Waits, ListReadWithoutLimitEndsWhenAChannelIsLost) {
    zuvodAV a("TEST:AO", caTypeNative), b("TEST:LONG", caTypeNative);
    ASSERT_EQ(zuvodAV::getPVs(2.0, a, &b, static_cast<zuvodAV*>(nullptr)), 0);
    iocControl("pause");
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        iocControl("stop");
    });
    int faults = -1;
    std::string reports =
        stderrOf([&] { faults = zuvodAV::getPVs(-1.0, a, &b, static_cast<zuvodAV*>(nullptr)); });
    killer.join();
    EXPECT_EQ(faults, 2);
    EXPECT_EQ(a.requestStatus(), ECA_DISCONN);
    EXPECT_THAT(reports, HasSubstr("Context: \"caget: TEST:AO disconnected\""));
}

// The program's own plain reads share the context: a read of the library that
// times out meanwhile must not abandon them.
TEST(Waits, APlainReadOfTheProgramOutlivesALibraryReadThatTimesOut) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    chid own = nullptr;
    ASSERT_EQ(ca_create_channel("TEST:LONG", nullptr, nullptr, 0, &own), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(2.0), ECA_NORMAL);
    iocControl("pause");
    dbr_long_t value = 0;
    ASSERT_EQ(ca_array_get(DBR_LONG, 1, own, &value), ECA_NORMAL);
    EXPECT_NO_THROW(pv.get(0.3));
    EXPECT_EQ(pv.requestStatus(), ECA_TIMEOUT);
    iocControl("resume");
    EXPECT_EQ(ca_pend_io(2.0), ECA_NORMAL);
    EXPECT_EQ(value, -5);
    ca_clear_channel(own);
}

TEST(ServerErrors, AReadTheServerCannotServeDoesNotEndTheProcess) {
    // text that is no number, asked for as DOUBLE: the server refuses the conversion
    zuvodAV text("TEST:STR", caTypeDouble);
    text.get(2.0);
    EXPECT_NE(text.requestStatus(), ECA_NORMAL);
    EXPECT_NE(text.requestStatus(), ECA_TIMEOUT);
    // and the process, and its context, go on
    zuvodAV ao("TEST:AO", caTypeNative);
    EXPECT_EQ(ao.get(2.0).toDouble(0), 1.5);
    EXPECT_EQ(ao.requestStatus(), ECA_NORMAL);
}

TEST(ServerErrors, AWriteTheServerRefusesShowsOnItsPV) {
    zuvodAV pv("TEST:AO", caTypeNative);
    pv.get(2.0);
    std::string reports = stderrOf([&] {
        stdoutOf([&] { pv.put("not a number", 1.0); });
        // Sent, not waited for: the refusal is in already only when it came
        // within put()'s own poll of what has arrived (a fast server).
        EXPECT_THAT(pv.writeStatus(), AnyOf(ECA_NORMAL, ECA_PUTFAIL));
        pv.get(2.0); // replies come in order: the refusal has come by now
    });
    EXPECT_EQ(pv.writeStatus(), ECA_PUTFAIL);
    EXPECT_EQ(pv.toDouble(0), 1.5);
    EXPECT_THAT(reports, Not(HasSubstr("CA.Client.Exception"))); // the caller hears of it, not stderr
    // a good write clears it
    stdoutOf([&] { pv.put("2.5", 1.0); });
    pv.get(2.0);
    EXPECT_EQ(pv.writeStatus(), ECA_NORMAL);
    EXPECT_EQ(pv.toDouble(0), 2.5);
}

// --- what an event may call -------------------------------------------------

struct EventCase {
    const char* name;
    bool down; // in connectionDownEvent (the IOC is stopped), else connectionUpEvent
    // The action, on the event's PV and a second, connected PV.
    std::function<std::string(HookPV&, zuvodAV&)> action;
    std::string expected;
    // What the event's PV is afterwards: its name ("" when unlinked), and the
    // events it saw (an unlink from inside its own down event calls no second one).
    std::string nameAfter;
    std::vector<std::string> seenAfter;
};

// A table of cases: built once, before any test runs.
// NOLINTNEXTLINE(cert-err58-cpp)
const std::string refused = ": not allowed inside a connection event (it would wait inside libca's callback)";

// NOLINTNEXTLINE(cert-err58-cpp)
const EventCase eventCases[] = {
    {"up_get",
     false,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.get(1.0); }); },
     "zuvodAV::get" + refused,
     "TEST:AO",
     {"up"}},
    {"up_getPVs",
     false,
     [](HookPV& pv, zuvodAV&) {
         return outcome([&] { zuvodAV::getPVs(1.0, pv, static_cast<zuvodAV*>(nullptr)); });
     },
     "zuvodAV::getPVs" + refused,
     "TEST:AO",
     {"up"}},
    {"up_put",
     false,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.put("2", 1.0); }); },
     "zuvodAV::put" + refused,
     "TEST:AO",
     {"up"}},
    {"up_waitForConnect_other",
     false,
     [](HookPV&, zuvodAV& other) { return outcome([&] { zuvodAV::waitForConnect(-1.0, &other); }); },
     "zuvodAV::waitForConnect" + refused,
     "TEST:AO",
     {"up"}},
    {"up_waitForEvents",
     false,
     [](HookPV&, zuvodAV&) { return outcome([&] { zuvodAV::waitForEvents(1.0); }); },
     "zuvodAV::waitForEvents" + refused,
     "TEST:AO",
     {"up"}},
    {"up_pendEvents",
     false,
     [](HookPV&, zuvodAV&) { return outcome([&] { zuvodAV::pendEvents(1.0); }); },
     "zuvodAV::pendEvents" + refused,
     "TEST:AO",
     {"up"}},
    {"up_unlink_self",
     false,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.unlink(); }); },
     "ok",
     "",
     {"up", "down"}},
    {"up_unlink_other",
     false,
     [](HookPV&, zuvodAV& other) { return outcome([&] { other.unlink(); }); },
     "ok",
     "TEST:AO",
     {"up"}},
    {"up_link_self_elsewhere",
     false,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.link("TEST:LONG", caTypeNative); }); },
     "ok",
     "TEST:LONG",
     {"up", "down", "up"}},
    {"down_unlink_self",
     true,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.unlink(); }); },
     "ok",
     "",
     {"up", "down"}},
    {"down_link_self_elsewhere",
     true,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.link("BACKUP:AO", caTypeNative); }); },
     "ok",
     "BACKUP:AO",
     {"up", "down"}},
    {"down_get",
     true,
     [](HookPV& pv, zuvodAV&) { return outcome([&] { pv.get(1.0); }); },
     "zuvodAV::get" + refused,
     "TEST:AO",
     {"up", "down"}},
};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

class Events : public testing::TestWithParam<EventCase> {};

TEST_P(Events, FromInsideAnEvent) {
    const EventCase& c = GetParam();
    zuvodAV other("TEST:LONG", caTypeNative);
    ASSERT_EQ(other.get(2.0).requestStatus(), ECA_NORMAL);
    std::string result = "not run";
    auto hook = [&](HookPV& self) { result = c.action(self, other); };
    HookPV pv(nullptr, caTypeNative);
    if (!c.down)
        pv.onUp = hook; // before the link: the connection may come in any wait
    pv.link("TEST:AO", caTypeNative);
    if (c.down) {
        ASSERT_GT(zuvodAV::waitForConnect(5.0, &pv), 0.0);
        pv.onDown = hook;
        iocControl("stop");
        ASSERT_TRUE(pendUntil([&] { return result != "not run"; }, 10.0));
        // a link asked for inside an event is made by the next library call
        zuvodAV::waitForConnect(0.0, nullptr);
    } else {
        auto start = Clock::now();
        zuvodAV::waitForConnect(5.0, &pv);
        EXPECT_LT(secondsSince(start), 2.0); // no spin, no hang
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(pv.name(), c.nameAfter);
    EXPECT_EQ(pv.seen, c.seenAfter);
    // the PV is usable afterwards: unlink (and the destructor) end cleanly
    pv.unlink();
}

INSTANTIATE_TEST_SUITE_P(Table, Events, testing::ValuesIn(eventCases),
                         [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

TEST(Events, APVDestroyedByAnEventDuringAListReadIsNotTouchedAgain) {
    auto* victim = new zuvodAV("TEST:LONG", caTypeNative);
    HookPV late("TEST:AO", caTypeNative);
    // late connects inside the list read's connection wait and destroys the
    // victim, which comes after it in the list
    late.onUp = [&](HookPV&) {
        delete victim;
        victim = nullptr;
    };
    zuvodAV* list[] = {&late, victim};
    int faults = zuvodAV::getPVs(2.0, list, list + 2);
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(faults, 1); // the one it could not read
    EXPECT_EQ(late.toDouble(0), 1.5);
}

TEST(Events, APVUnlinkedByAnEventAfterItsReadWasAskedForIsNotUsedAgain) {
    zuvodAV first("TEST:LONG", caTypeNative);
    first.get(2.0);
    HookPV late(nullptr, caTypeNative);
    // late connects inside the list read's connection wait, after first's
    // read has gone out, and unlinks both
    late.onUp = [&](HookPV& self) {
        first.unlink();
        self.unlink();
    };
    late.link("TEST:AO", caTypeNative);
    zuvodAV* list[] = {&first, &late};
    auto start = Clock::now();
    int faults = zuvodAV::getPVs(2.0, list, list + 2);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(late.seen, (std::vector<std::string>{"up", "down"}));
    EXPECT_EQ(faults, 2);
    EXPECT_EQ(std::string(first.name()), "");
}

TEST(Events, AnExceptionGoesToTheCallThatRanTheEventAndASecondIsSaid) {
    struct Throwing : zuvodAV {
        Throwing(const char* name, const char* text) : zuvodAV(name, caTypeNative), text(text) {}
        void connectionUpEvent() override { throw std::runtime_error(text); }
        const char* text;
    };
    Throwing a("TEST:AO", "first"), b("TEST:LONG", "second");
    std::string reports;
    std::string got = stderrOf([&] {
        reports = outcome([&] { zuvodAV::waitForConnect(5.0, nullptr); });
        // both connections ran inside that one call
    });
    EXPECT_TRUE(reports == "first" || reports == "second") << reports;
    EXPECT_THAT(got, HasSubstr("a second exception from a connection event was dropped: "));
    // nothing is left over for a later call
    zuvodAV c("TEST:SHORT", caTypeNative);
    EXPECT_EQ(outcome([&] { c.get(2.0); }), "ok");
}
