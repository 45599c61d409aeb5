// Helpers for the class library's tests: the test IOC's controls, waits for
// events, a PV that records its connection events, one that keeps its
// updates, and a seam into the PV's buffers.
#ifndef ZUVODAV_TEST_SUPPORT_H
#define ZUVODAV_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/capture.h"
#include "../support/ioc_control.h"
#include "zuvodAV.h"

// The protocols that a case runs over, as a test parameter: the names'
// prefix ("" or "pva://") and the case's label.
struct Protocol {
    const char* prefix;
    const char* label;
};
inline void PrintTo(const Protocol& p, std::ostream* out) { *out << p.label; }
// A kit without pvAccess runs the Channel Access rows alone.
#ifdef ZUVODAV_TEST_PVA
#define ZUVODAV_PROTOCOLS testing::Values(Protocol{"", "ca"}, Protocol{"pva://", "pva"})
#else
#define ZUVODAV_PROTOCOLS testing::Values(Protocol{"", "ca"})
#endif

// Built with AddressSanitizer or ThreadSanitizer (gcc's macros, clang's features):
// their cases keep the checks but not the plain build's bounds of time and heap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Processes Channel Access events until `done` holds or `seconds` pass.
bool pendUntil(const std::function<bool()>& done, double seconds);
// The same through the library's own waits, which run pvAccess' events too.
bool eventsUntil(const std::function<bool()>& done, double seconds);

// No linked PV waits for its first connection: a wait for all of them
// returns at once, with its whole time-out left (it fails after 5 s otherwise).
inline bool noneConnecting() { return zuvodAV::waitForConnect(5.0, nullptr) == 5.0; }
// Some linked PV waits for its first connection: a short wait for all of them runs out.
inline bool someConnecting() { return zuvodAV::waitForConnect(0.2, nullptr) == 0.0; }
// The PV holds no buffers: what it shows before a connection.
inline bool holdsNoBuffers(zuvodAV& pv) {
    return std::string(pv.toStr(0, 0)) == "<not connected>" && *pv.units() == '\0' && pv.precision() == 0;
}

// Seconds since `start`.
double secondsSince(std::chrono::steady_clock::time_point start);

// A PV that records its events as "up TYPE" / "down".
class EventPV : public zuvodAV {
public:
    EventPV(const char* name, caDatatype type) : zuvodAV(name, type) {}
    ~EventPV() override;
    void connectionUpEvent() override { events.push_back(std::string("up ") + datatypeStr()); }
    void connectionDownEvent() override { events.push_back("down"); }
    std::vector<std::string> events;
};

// A PV whose connection event unlinks another PV, when it is given one.
class UnlinkingPV : public zuvodAV {
public:
    explicit UnlinkingPV(const std::string& name) : zuvodAV(name.c_str(), caTypeNative) {}
    void connectionUpEvent() override {
        if (other)
            other->unlink();
    }
    zuvodAV* other = nullptr;
};

// A PV that keeps the text of every update, and can be told to act in one.
class WatchPV : public zuvodAV {
public:
    explicit WatchPV(const char* name, caDatatype type = caTypeNative) : zuvodAV(name, type) {}
    ~WatchPV() override;
    void valueChangedEvent() override {
        seen.push_back(toStr(1, 0));
        if (onUpdate)
            onUpdate(*this);
    }
    std::vector<std::string> seen;
    std::function<void(WatchPV&)> onUpdate;
};

// Processes events until `pv` has seen `n` updates or `seconds` pass.
bool updatesSeen(const WatchPV& pv, size_t n, double seconds);

// A wait that should last `seconds`: every wait of a call is derived from one
// deadline, so not shorter, and longer only by the last slice's wake-up.
#define EXPECT_SECONDS(start, seconds) EXPECT_DURATION(secondsSince(start), seconds)
#define EXPECT_DURATION(elapsed, seconds)                                                                    \
    do {                                                                                                     \
        double elapsed_ = (elapsed);                                                                         \
        EXPECT_GE(elapsed_, (seconds)*0.99);                                                                 \
        EXPECT_LT(elapsed_, (seconds)*1.02 + 0.05);                                                          \
    } while (0)

// Asserts that `call` throws E whose what() is exactly `text`.
#define EXPECT_THROW_TEXT(call, E, text)                                                                     \
    do {                                                                                                     \
        try {                                                                                                \
            call;                                                                                            \
            ADD_FAILURE() << #call " did not throw";                                                         \
        } catch (const E& e) {                                                                               \
            EXPECT_EQ(std::string(e.what()), std::string(text));                                             \
        }                                                                                                    \
    } while (0)

#endif
