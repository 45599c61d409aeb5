// PVs on many threads: each thread that uses the library gets a context of
// its own, a PV belongs to the thread that linked it, and its events run in
// that thread's waiting calls only.  Over both protocols, against the
// softIocPVA of the protocol cases.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <epicsEvent.h>
#include <epicsThread.h>

#include "support.h"

namespace {

class Threads : public testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        if (*GetParam().prefix)
            GTEST_SKIP()
                << "not under ThreadSanitizer: pvAccess' client closes a socket that its own receiving "
                   "thread still reads, which the sanitizer reports inside pvAccess; the pvAccess rows "
                   "run in every other build";
#endif
    }
    std::string name(const char* record) const { return std::string(GetParam().prefix) + record; }
};

// A PV that notes the thread on which each of its events ran.
class ThreadPV : public zuvodAV {
public:
    explicit ThreadPV(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
    ~ThreadPV() override { unlink(); }
    void connectionUpEvent() override { note(); }
    void valueChangedEvent() override {
        note();
        if (hasReading() && datatype() != caTypeString)
            values.push_back(toDouble(0));
        if (onUpdate)
            onUpdate(*this);
    }
    // An event outside the owner's waiting calls (libca runs Channel Access
    // ones on its own threads, but only while the owner waits in the library).
    void note() {
        if (!waiting || !*waiting)
            ++elsewhere;
        ++events;
    }
    const std::atomic<bool>* waiting = nullptr;
    int events = 0;
    int elsewhere = 0;
    std::vector<double> values;
    std::function<void(ThreadPV&)> onUpdate;
};

// The refusal names no PV: its name is its own thread's to change meanwhile.
std::string refusal(const char* operation) {
    return std::string(operation) +
           ": the PV belongs to another thread (a PV is used only from the thread that linked it)";
}

std::string thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Runs `work(i)` on `n` threads at once; what one throws fails the case.
void onThreads(int n, const std::function<void(int)>& work) {
    std::vector<std::string> failures(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            try {
                work(i);
            } catch (const std::exception& e) {
                failures[static_cast<size_t>(i)] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "thread " << i;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Both, Threads, ZUVODAV_PROTOCOLS,
                         [](const testing::TestParamInfo<Protocol>& info) { return info.param.label; });

TEST_P(Threads, EachLinksReadsWritesAndFollowsItsOwn) {
    const char* records[] = {"TEST:AO", "TEST:GAP", "TEST:FMT", "TEST:LONG"};
    // this thread's own PV is read throughout
    zuvodAV mine(name("TEST:STR").c_str(), caTypeNative);
    std::atomic<int> running{4};
    std::vector<std::thread> workers;
    workers.reserve(4);
    std::vector<std::string> failures(4);
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&, i] {
            try {
                std::atomic<bool> waiting{false};
                // marks the thread's waiting calls, where alone its events may run
                auto inWait = [&waiting](const std::function<void()>& call) {
                    waiting = true;
                    call();
                    waiting = false;
                };
                ThreadPV pv(name(records[i]));
                pv.waiting = &waiting;
                zuvodAV other(name("TEST:STR").c_str(), caTypeNative);
                inWait([&] { pv.get(5.0); });
                pv.subscribe();
                double value = 10.0 * (i + 1);
                inWait([&] { pv.putWait(value, 5.0); });
                bool updated = false;
                inWait([&] {
                    updated =
                        eventsUntil([&] { return !pv.values.empty() && pv.values.back() == value; }, 5.0);
                });
                if (!updated)
                    throw std::runtime_error("no update of its own write");
                zuvodAV* list[] = {&pv, &other};
                int faults = 0;
                inWait([&] { faults = zuvodAV::getPVs(5.0, list, list + 2); });
                if (faults != 0)
                    throw std::runtime_error("its list read failed");
                if (pv.toDouble(0) != value || std::string(other.toStr(0, 0)) != "hello world")
                    throw std::runtime_error("a value not its own");
                if (pv.elsewhere != 0 || pv.events < 2)
                    throw std::runtime_error("an event ran outside the thread's waiting calls");
                pv.unlink();
            } catch (const std::exception& e) {
                failures[static_cast<size_t>(i)] = e.what();
            }
            --running;
        });
    while (running > 0)
        EXPECT_STREQ(mine.get(5.0).toStr(0, 0), "hello world");
    for (auto& w : workers)
        w.join();
    for (const auto& f : failures)
        EXPECT_EQ(f, "");
}

TEST_P(Threads, APvOfAnotherThreadIsRefused) {
    const std::string ao = name("TEST:AO");
    zuvodAV pv(ao.c_str(), caTypeNative);
    pv.get(5.0);
    std::vector<std::string> got;
    std::thread other([&] {
        zuvodAV own(name("TEST:LONG").c_str(), caTypeNative);
        got.push_back(thrown([&] { pv.get(1.0); }));
        got.push_back(thrown([&] { pv.put(2.0, 1.0); }));
        got.push_back(thrown([&] { pv.putWait(2.0, 1.0); }));
        got.push_back(thrown([&] { pv.subscribe(); }));
        got.push_back(thrown([&] { pv.unlink(); }));
        got.push_back(thrown([&] { pv.link(name("TEST:GAP").c_str(), caTypeNative); }));
        got.push_back(thrown([&] { zuvodAV::waitForConnect(1.0, &pv); }));
        // its buffers are written by its own thread's waits
        got.push_back(thrown([&] { pv.toDouble(0); }));
        got.push_back(thrown([&] { pv.toStr(1, 0); }));
        got.push_back(thrown([&] { pv.units(); }));
        // a list of both threads' PVs
        got.push_back(thrown([&] { zuvodAV::getPVs(1.0, own, &pv, static_cast<zuvodAV*>(nullptr)); }));
        // its own are its own meanwhile
        got.push_back(thrown([&] { own.get(5.0); }));
        got.push_back(own.toStr(0, 0));
    });
    other.join();
    EXPECT_THAT(got, testing::ElementsAre(refusal("zuvodAV::get"), refusal("zuvodAV::put"),
                                          refusal("zuvodAV::putWait"), refusal("zuvodAV::subscribe"),
                                          refusal("zuvodAV::unlink"), refusal("zuvodAV::link"),
                                          refusal("zuvodAV::waitForConnect"), refusal("zuvodAV::toDouble"),
                                          refusal("zuvodAV::toStr"), refusal("zuvodAV::units"),
                                          refusal("zuvodAV::getPVs"), "", "-5"));
    // nothing of it changed: still linked, read, not subscribed, as written before
    EXPECT_STREQ(pv.get(5.0).toStr(0, 0), "1.50");
    EXPECT_FALSE(pv.isSubscribed());
}

TEST_P(Threads, AnUnlinkedPvBelongsToTheThreadThatLinksItNext) {
    zuvodAV pv(name("TEST:AO").c_str(), caTypeNative);
    pv.get(5.0);
    pv.unlink();
    std::string there;
    std::thread other([&] {
        pv.link(name("TEST:LONG").c_str(), caTypeNative);
        there = pv.get(5.0).toStr(0, 0);
    });
    other.join();
    // the thread has ended: its context released the PV with it
    EXPECT_EQ(there, "-5");
    EXPECT_EQ(pv.connectionState(), cs_never_conn);
    EXPECT_STREQ(pv.toStr(0, 0), "<not connected>");
    // and it is this thread's to link again
    pv.link(name("TEST:GAP").c_str(), caTypeNative);
    EXPECT_STREQ(pv.get(5.0).toStr(0, 0), "12.346");
}

TEST_P(Threads, ARefusalWhileTheOwnerLinksAnewReadsNothingOfThePv) {
    // The owner links its PV anew, over and over (each time its channel is
    // freed and another made), while another thread's calls on it are
    // refused: building a refusal must not read the channel being freed.
    const std::string names[] = {name("TEST:AO"), name("TEST:LONG")};
    zuvodAV pv(names[0].c_str(), caTypeNative);
    pv.get(5.0);
    std::atomic<bool> done{false};
    std::atomic<long> refused{0};
    std::string unexpected;
    std::thread other([&] {
        const std::string expected[] = {refusal("zuvodAV::toDouble"), refusal("zuvodAV::units"),
                                        refusal("zuvodAV::get")};
        while (!done && unexpected.empty())
            for (int call = 0; call < 3; ++call) {
                std::string got = thrown([&] {
                    if (call == 0)
                        pv.toDouble(0);
                    else if (call == 1)
                        pv.units();
                    else
                        pv.get(0.0);
                });
                if (got == expected[call])
                    ++refused;
                else if (unexpected.empty())
                    unexpected = got.empty() ? "a call that was let in" : got;
            }
    });
    for (int i = 0; i < 300 && unexpected.empty(); ++i) {
        pv.link(names[i % 2].c_str(), caTypeNative);
        if (i % 30 == 0)
            pv.get(5.0);
    }
    done = true;
    other.join();
    EXPECT_EQ(unexpected, "");
    EXPECT_GT(refused, 0);
    EXPECT_STREQ(pv.get(5.0).toStr(0, 0), "-5");
}

// A PV whose down event (or update) links a PV anew: itself, or another.
class RelinkingPV : public zuvodAV {
public:
    RelinkingPV(const std::string& name, zuvodAV* other, std::string targetName)
        : zuvodAV(name.c_str(), caTypeNative), target(other ? other : this), to(std::move(targetName)) {}
    ~RelinkingPV() override { unlink(); }
    void connectionDownEvent() override { relink(); }
    void valueChangedEvent() override {
        ++updates;
        if (linkOnUpdate)
            relink();
    }
    void relink() {
        if (!to.empty())
            target->link(to.c_str(), caTypeNative);
    }
    zuvodAV* target;
    std::string to;
    bool linkOnUpdate = false;
    int updates = 0;
};

TEST_P(Threads, ALinkAskedForInAnEventIsMadeBeforeTheThreadEnds) {
    // The worker unlinks its PV and ends with no other call of the library:
    // the link that the down event asked for is made before unlink returns,
    // then released with the thread's context; the PVs point at no context
    // after, and this thread links them as its own.
    for (bool itself : {true, false}) {
        SCOPED_TRACE(itself ? "the PV itself" : "another PV");
        zuvodAV other(nullptr, caTypeNative);
        std::unique_ptr<RelinkingPV> pv;
        std::string linkedAfterUnlink;
        std::thread worker([&] {
            pv.reset(new RelinkingPV(name("TEST:AO"), itself ? nullptr : &other, name("TEST:LONG")));
            pv->get(5.0);
            pv->unlink();
            linkedAfterUnlink = pv->target->name();
            pv->to.clear(); // the context's end relinks nothing
        });
        worker.join();
        EXPECT_EQ(linkedAfterUnlink, name("TEST:LONG"));
        for (zuvodAV* p : {static_cast<zuvodAV*>(pv.get()), &other}) {
            EXPECT_STREQ(p->name(), "");
            p->link(name("TEST:GAP").c_str(), caTypeNative);
            EXPECT_STREQ(p->get(5.0).toStr(0, 0), "12.346");
        }
    }
}

TEST_P(Threads, ALinkThatTheThreadsEndOvertakesIsDroppedAndSaid) {
    if (*GetParam().prefix)
        GTEST_SKIP() << "pvAccess' events run in the library's waits only, never in the program's own "
                        "ca_pend_event";
    // An update's event, run by the program's own ca_pend_event, links
    // another PV; the thread ends before any other call of the library.
    zuvodAV other(nullptr, caTypeNative);
    std::unique_ptr<RelinkingPV> pv; // destroyed here: its destructor's unlink is a call
    std::string said = stderrOf([&] {
        std::thread worker([&] {
            pv.reset(new RelinkingPV(name("TEST:AO"), &other, name("TEST:LONG")));
            pv->get(5.0);
            pv->linkOnUpdate = true;
            pv->subscribe();
            for (int i = 0; i < 100 && pv->updates == 0; ++i)
                ca_pend_event(0.05);
        });
        worker.join();
    });
    EXPECT_EQ(pv->updates, 1);
    EXPECT_STREQ(pv->name(), "");
    EXPECT_EQ(said, "zuvodAV::link: " + name("TEST:LONG") +
                        ": not made: the thread that asked for it inside an event ended first\n");
    EXPECT_STREQ(other.name(), "");
    other.link(name("TEST:GAP").c_str(), caTypeNative);
    EXPECT_STREQ(other.get(5.0).toStr(0, 0), "12.346");
}

TEST_P(Threads, AThreadThatEndsWithPvsLinkedReleasesThem) {
    std::vector<std::unique_ptr<ThreadPV>> left;
    std::thread other([&] {
        for (const char* record : {"TEST:AO", "TEST:LONG", "TEST:STR"}) {
            left.emplace_back(new ThreadPV(name(record)));
            left.back()->subscribe();
        }
        zuvodAV::getPVs(5.0, *left[0], left[1].get(), left[2].get(), static_cast<zuvodAV*>(nullptr));
    });
    other.join();
    for (auto& pv : left) {
        EXPECT_EQ(pv->connectionState(), cs_never_conn);
        EXPECT_FALSE(pv->isSubscribed());
    }
    // no event of theirs runs here, and they are destroyed on this thread
    std::vector<int> events;
    events.reserve(left.size());
    for (auto& pv : left)
        events.push_back(pv->events);
    zuvodAV::pendEvents(0.3);
    for (size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i]->events, events[i]);
    left.clear();
}

TEST_P(Threads, EventsUnlinkAndDestroyPvsOnTheirOwnThreads) {
    onThreads(3, [&](int) {
        // an update that unlinks its PV, and one that destroys another PV
        ThreadPV unlinking(name("TEST:AO"));
        auto* doomed = new ThreadPV(name("TEST:LONG"));
        ThreadPV destroying(name("TEST:STR"));
        unlinking.onUpdate = [](ThreadPV& pv) { pv.unlink(); };
        destroying.onUpdate = [&doomed](ThreadPV&) {
            delete doomed;
            doomed = nullptr;
        };
        std::atomic<bool> waiting{false};
        unlinking.waiting = destroying.waiting = doomed->waiting = &waiting;
        unlinking.subscribe();
        doomed->subscribe();
        destroying.subscribe();
        waiting = true;
        bool ran = eventsUntil([&] { return unlinking.connectionState() == cs_never_conn && !doomed; }, 5.0);
        waiting = false;
        if (!ran)
            throw std::runtime_error("the events did not run");
        if (unlinking.elsewhere || destroying.elsewhere)
            throw std::runtime_error("an event ran outside the thread's waiting calls");
    });
}

TEST_P(Threads, ALinkedPvDestroyedOnAnotherThreadEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string ao = name("TEST:AO");
    EXPECT_DEATH(
        {
            auto* pv = new zuvodAV(ao.c_str(), caTypeNative);
            std::thread([pv] { delete pv; }).join();
        },
        "zuvodAV: a linked PV destroyed on a thread that does not own it \\(unlink it, or destroy it, on "
        "the thread that linked it\\)");
}

namespace {

// An EPICS thread's job: its body, and the event that says the thread's
// thread_local objects (the library's context among them) are gone.
struct EpicsJob {
    const std::function<void()>* body;
    epicsEventId ended;
};

// Made before the body's first call of the library, so destroyed after the
// context that call makes: its destructor runs last of the thread's.
struct EndSignal {
    epicsEventId ended = nullptr;
    ~EndSignal() {
        if (ended)
            epicsEventMustTrigger(ended);
    }
};

// Heap in use after `threads` threads, one after the other, each running
// `body`: std::threads, or EPICS threads.  The EPICS threads are not made
// joinable: base 7.0.3.1's epicsThreadMustJoin() can free a thread's record
// twice when threads end side by side (it crashed in ellDelete here, on 2
// cores); the end of each is waited for through an event instead.
size_t heapAfter(int threads, bool epicsThreads, const std::function<void()>& body) {
    epicsEventId ended = epicsThreads ? epicsEventMustCreate(epicsEventEmpty) : nullptr;
    for (int i = 0; i < threads; ++i) {
        if (!epicsThreads) {
            std::thread(body).join();
            continue;
        }
        EpicsJob job{&body, ended};
        auto run = [](void* arg) {
            auto* job = static_cast<EpicsJob*>(arg);
            thread_local EndSignal signal;
            signal.ended = job->ended;
            (*job->body)();
        };
        epicsThreadMustCreate("zuvodav-test", epicsThreadPriorityLow,
                              epicsThreadGetStackSize(epicsThreadStackMedium), run, &job);
        epicsEventMustWait(ended);
    }
    if (ended)
        epicsEventDestroy(ended);
    return mallinfo2().uordblks;
}

// Bytes a thread leaves on the heap, over `n` threads after a first few (which
// grow what is kept for all of them: libca's and pvAccess' free lists).
double perThread(int n, bool epicsThreads, const std::function<void()>& body) {
    heapAfter(50, epicsThreads, body);
    size_t before = mallinfo2().uordblks;
    size_t after = heapAfter(n, epicsThreads, body);
    return (static_cast<double>(after) - static_cast<double>(before)) / n;
}

} // namespace

TEST_P(Threads, AThousandThreadsLeaveTheHeapWhereItWas) {
    if (sanitized)
        GTEST_SKIP() << "the sanitizers keep freed memory aside: the leak checker watches this build instead";
    const std::string ao = name("TEST:AO");
    // the heap is the measure here, not the time: a loaded machine may
    // take a search round or two to connect a new client
    std::atomic<int> failed{0};
    auto library = [&] {
        try {
            zuvodAV pv(ao.c_str(), caTypeNative);
            pv.get(20.0);
        } catch (const std::exception&) {
            ++failed;
        }
    };
    // EPICS threads: nothing of a thread stays
    EXPECT_LT(perThread(1000, true, library), 16.0);
    // Five copies of this case on 2 cores left a new pvAccess client's
    // channel unconnected after 20 s in 1 thread of 1,050: its searches
    // went unanswered that long.  Its heap counts all the same.
    EXPECT_LE(failed, 10) << "threads whose PV did not connect in 20 s";
    if (*GetParam().prefix)
        return;
    // Other threads: EPICS base keeps a record of each that used it (its
    // "implicit" thread information, never freed); the library adds nothing.
    auto plain = [&] {
        ca_context_create(ca_disable_preemptive_callback);
        chid channel = nullptr;
        dbr_double_t value = 0;
        ca_create_channel(ao.c_str(), nullptr, nullptr, 0, &channel);
        ca_pend_io(5.0);
        ca_get(DBR_DOUBLE, channel, &value);
        ca_pend_io(5.0);
        ca_clear_channel(channel);
        ca_context_destroy();
    };
    double floor = perThread(100, false, plain);
    EXPECT_LT(perThread(100, false, library), floor + 16.0) << "plain libca: " << floor;
}

// loc:// PVs of one name on several threads share one value: each thread's
// subscriber gets every write, in order, on its own thread.
TEST(LocalThreads, OneValueIsSharedByEveryThreadsPvs) {
    const int threads = 4, writes = 20;
    zuvodAV writer("loc://threads-shared(0)", caTypeNative);
    writer.get(0.0);
    std::atomic<int> ready{0};
    std::atomic<bool> written{false};
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            try {
                std::atomic<bool> waiting{false};
                ThreadPV pv("loc://threads-shared");
                pv.waiting = &waiting;
                pv.subscribe();
                waiting = true;
                bool first = eventsUntil([&] { return !pv.values.empty(); }, 5.0);
                waiting = false;
                if (!first)
                    throw std::runtime_error("no first update");
                ++ready;
                waiting = true;
                bool all = eventsUntil([&] { return written && pv.values.back() == writes; }, 10.0);
                waiting = false;
                if (!all)
                    throw std::runtime_error("not every write came");
                // the first update's value, then each write's, none merged
                std::vector<double> expected{0.0};
                for (int v = 1; v <= writes; ++v)
                    expected.push_back(v);
                if (pv.values != expected)
                    throw std::runtime_error("updates lost or out of order");
                if (pv.elsewhere != 0)
                    throw std::runtime_error("an event ran outside the thread's waiting calls");
            } catch (const std::exception& e) {
                failures[static_cast<size_t>(i)] = e.what();
            }
        });
    while (ready < threads &&
           std::all_of(failures.begin(), failures.end(), [](const std::string& f) { return f.empty(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stdoutOf([&] {
        for (int v = 1; v <= writes; ++v)
            writer.putWait(static_cast<double>(v), 0.0);
    });
    written = true;
    for (auto& w : workers)
        w.join();
    for (const auto& f : failures)
        EXPECT_EQ(f, "");
    EXPECT_EQ(writer.get(0.0).toDouble(0), writes);
}
