// pvmany: many PVs of the class library read with one getPVs, driven line by
// line from standard input, for the tests across many IOCs.  A set of PVs is
// PREFIX:OFFSET ... PREFIX:OFFSET+COUNT-1, and PV j holds j + 0.5 (tests/db/many.py).
//
//   link PREFIX COUNT OFFSET  link the COUNT PVs of the set
//   wait SECONDS              waitForConnect for all; prints "connected N"
//   read SECONDS              getPVs over all; prints "faults F fresh G seconds T",
//                             then "stale PREFIX N" for each set with PVs whose
//                             read failed or whose value is not their own
//   quit                      end
// Each command ends with "ok".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "zuvodAV.h"

namespace {

struct Entry {
    std::unique_ptr<zuvodAV> pv;
    std::string prefix;
    double expected;
};

bool fresh(const Entry& e) {
    if (e.pv->requestStatus() != ECA_NORMAL)
        return false;
    try {
        return e.pv->toDouble(0) == e.expected;
    } catch (...) {
        return false;
    }
}

} // namespace

int main() {
    std::vector<Entry> entries;
    std::vector<zuvodAV*> list;
    runCommands([&](const std::string& command, std::istringstream& args) {
        double seconds = 0.0;
        if (command == "link") {
            std::string prefix;
            unsigned long count = 0;
            long offset = 0;
            args >> prefix >> count >> offset;
            for (unsigned long i = 0; i < count; ++i) {
                long j = offset + static_cast<long>(i);
                char name[64];
                std::snprintf(name, sizeof name, "%s:%05ld", prefix.c_str(), j);
                entries.push_back({std::unique_ptr<zuvodAV>(new zuvodAV(name, caTypeNative)), prefix,
                                   static_cast<double>(j) + 0.5});
                list.push_back(entries.back().pv.get());
            }
        } else if (command == "wait" && args >> seconds) {
            zuvodAV::waitForConnect(seconds, nullptr);
            unsigned long connected = 0;
            for (const Entry& e : entries)
                connected += e.pv->connectionState() == cs_conn;
            std::cout << "connected " << connected << std::endl;
        } else if (command == "read" && args >> seconds) {
            auto start = std::chrono::steady_clock::now();
            int faults = zuvodAV::getPVs(seconds, list.data(), list.data() + list.size());
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::map<std::string, unsigned long> stale;
            unsigned long good = 0;
            for (const Entry& e : entries) {
                if (fresh(e))
                    ++good;
                else
                    ++stale[e.prefix];
            }
            std::cout << "faults " << faults << " fresh " << good << " seconds " << took << std::endl;
            for (const auto& s : stale)
                std::cout << "stale " << s.first << ' ' << s.second << std::endl;
        } else {
            std::cout << "error unknown command: " << command << std::endl;
        }
    });
    return 0;
}
