#include "support.h"

bool pendUntil(const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > seconds)
            return false;
        ca_pend_event(0.01);
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

EventPV::~EventPV() = default;
