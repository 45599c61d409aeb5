// zuvodav_site: the client of the site-scale run.  Every name of a names file
// (tests/db/siteiocs.py) is followed twice in one process, by a PV of the library
// and by a plain libca channel (the floor), created interleaved; each side
// counts, per PV, its updates, the steps of the counters it missed or saw
// twice, and its connection events, so that the two sides can be compared
// through partitions and reboots.  Driven line by line from standard input
// (tests/support/commands.h); each command ends with "ok".
//
//   names FILE         the names to follow (pva:// ones have no floor)
//   link lib|raw|both  creates the PVs, the channels, or both interleaved
//                      (the first connection asks for no value)
//   cold SECONDS       links both, then each side's time until every value of
//                      the Channel Access names is in hand (the floor asking
//                      for the control information as the library does), and
//                      the library's for all names, pva:// ones too: "cold lib
//                      T faults F raw T missing M all T faults F"
//   read ROUNDS        warm list reads in turns of the Channel Access names,
//                      the library's getPVs and the floor's reads with
//                      callbacks, then the library's of all: one JSON line each
//   unlink             destroys what link made
//   follow             subscribes every PV and channel (once)
//   wait SECONDS       lets the updates come for that long
//   zero               starts the counts anew
//   mark               from now on, a PV is fresh once an update follows a
//                      new connection
//   fresh SECONDS PREFIX...  waits until every PV of those IOCs is fresh on
//                      both sides: "fresh SIDE T missing M" (T: mark to last)
//   report             "side SIDE pvs N connected C updates U gaps G repeats R
//                      backwards B late L" (L: steps the other side saw at the
//                      start of a connection and this side did not), then "events SIDE PREFIX downs D ups U
//                      pvs N" for each IOC and each count of events seen there
//   stats              "rss KB cpu SECONDS" of this process
#include <cadef.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include "benchutil.h"
#include "commands.h"
#include "tools/namelist.h"
#include "zuvodAV.h"

namespace {

using benchutil::Clock;
using benchutil::since;

Clock::time_point started = Clock::now();
double now() { return since(started); }

// One side's counts for one PV.
struct Tally {
    unsigned long updates = 0, gaps = 0, repeats = 0, backwards = 0, downs = 0, ups = 0;
    bool connected = false;
    // the counter's last value in this connection
    bool haveLast = false;
    long long last = 0;
    // the first value of the last connection
    long long first = 0;
    // after mark: an up event came, and then (freshAt >= 0) an update
    bool upSinceMark = false;
    double freshAt = -1;

    void up(bool marked) {
        ++ups;
        connected = true;
        haveLast = false; // a new connection's first update starts the count anew
        if (marked) {
            upSinceMark = true;
            freshAt = -1;
        }
    }
    void down() {
        ++downs;
        connected = false;
    }
    void update(bool counter, bool valid, double value, double markedAt) {
        ++updates;
        if (upSinceMark && freshAt < 0)
            freshAt = now() - markedAt;
        if (!counter || !valid)
            return;
        auto v = static_cast<long long>(std::llround(value));
        if (haveLast) {
            if (v == last)
                ++repeats;
            else if (v < last)
                ++backwards;
            else
                gaps += static_cast<unsigned long>(v - last - 1);
        }
        if (!haveLast)
            first = v;
        last = v;
        haveLast = true;
    }
    void zero() { updates = gaps = repeats = backwards = downs = ups = 0; }
};

struct Site;
Site* site = nullptr;

struct Name {
    std::string name;   // as listed
    std::string prefix; // the IOC's: "S007"
    bool counter;
    bool pva;
};

enum Side { lib = 0, raw = 1 };
const char* sideName[] = {"lib", "raw"};

class FollowedPV;

struct Site {
    std::vector<Name> names;
    std::vector<Tally> tallies[2];
    std::vector<std::unique_ptr<FollowedPV>> pvs;
    std::vector<chid> channels;
    // The floor's last value of each channel, in its own type and count, and
    // its control information (units, limits, states) behind it in the same
    // block, as the library holds them.
    std::vector<std::unique_ptr<char[]>> values;
    std::vector<chtype> types;
    std::vector<unsigned long> counts;
    bool marked = false;
    double markedAt = 0;
    bool following = false;
    bool coldRead = false; // the floor reads at its first connection
    unsigned long coldAnswers = 0;
    double lastColdAnswer = 0;
    std::vector<evid> subscriptions;
};

class FollowedPV : public zuvodAV {
public:
    FollowedPV(const char* name, size_t index) : zuvodAV(name, caTypeNative), index(index) {}
    void connectionUpEvent() override { site->tallies[lib][index].up(site->marked); }
    void connectionDownEvent() override { site->tallies[lib][index].down(); }
    void valueChangedEvent() override {
        bool valid = hasReading();
        double value = 0;
        if (valid && site->names[index].counter)
            value = toDouble(0);
        site->tallies[lib][index].update(site->names[index].counter, valid, value, site->markedAt);
    }
    size_t index;
};

// libca's user pointer of channel i: its name's entry (the names stay put
// while anything is linked).
size_t indexOf(void* user) {
    return static_cast<size_t>(static_cast<const Name*>(user) - site->names.data());
}
void* userOf(size_t index) { return &site->names[index]; }

// A reply of the channel's type and count into its value: false when none.
bool rawStore(const event_handler_args& args, size_t i) {
    if (args.status != ECA_NORMAL || !args.dbr || args.type != static_cast<long>(site->types[i]) ||
        static_cast<unsigned long>(args.count) > site->counts[i])
        return false;
    std::memcpy(site->values[i].get(), args.dbr, dbr_size_n(args.type, args.count));
    return true;
}

void rawUpdate(event_handler_args args) {
    size_t i = indexOf(args.usr);
    bool valid = rawStore(args, i);
    double value =
        valid && args.type == DBR_TIME_DOUBLE ? static_cast<const dbr_time_double*>(args.dbr)->value : 0;
    site->tallies[raw][i].update(site->names[i].counter, valid, value, site->markedAt);
}

void rawColdAnswer(event_handler_args args) {
    rawStore(args, indexOf(args.usr));
    ++site->coldAnswers;
    site->lastColdAnswer = now();
}

void rawGet(size_t i, caEventCallBackFunc* callback) {
    ca_array_get_callback(site->types[i], site->counts[i], site->channels[i], callback, userOf(i));
}

void rawControl(event_handler_args args) {
    size_t i = indexOf(args.usr);
    if (args.status == ECA_NORMAL && args.dbr)
        std::memcpy(site->values[i].get() + dbr_size_n(site->types[i], site->counts[i]), args.dbr,
                    dbr_size_n(args.type, 1));
}

void subscribeRaw(size_t i) {
    if (site->subscriptions[i])
        return;
    // libca renews it at each connection by itself
    if (ca_create_subscription(site->types[i], site->counts[i], site->channels[i], DBE_VALUE | DBE_ALARM,
                               rawUpdate, userOf(i), &site->subscriptions[i]) != ECA_NORMAL)
        benchutil::fail("ca_create_subscription " + site->names[i].name);
}

void rawConnection(connection_handler_args args) {
    size_t i = indexOf(ca_puser(args.chid));
    Tally& t = site->tallies[raw][i];
    if (args.op == CA_OP_CONN_UP) {
        bool first = !site->values[i];
        t.up(site->marked);
        if (first) {
            // the room for the value and the control information, once:
            // these records keep their type and count
            auto control = static_cast<chtype>(dbf_type_to_DBR_CTRL(ca_field_type(args.chid)));
            site->types[i] = static_cast<chtype>(dbf_type_to_DBR_TIME(ca_field_type(args.chid)));
            site->counts[i] = ca_element_count(args.chid);
            site->values[i].reset(
                new char[dbr_size_n(site->types[i], site->counts[i]) + dbr_size_n(control, 1)]);
            // what the library asks for at a first connection
            ca_array_get_callback(control, 1, args.chid, rawControl, userOf(i));
            if (site->coldRead)
                rawGet(i, rawColdAnswer);
        }
        if (site->following)
            subscribeRaw(i);
    } else {
        t.down();
    }
}

void loadNames(const char* path) {
    // the channels' user pointers point into the names
    if (!site->pvs.empty() || !site->channels.empty())
        throw std::runtime_error("names: unlink first");
    zuvodav::NameList list;
    std::string error;
    if (!list.addFile(path, error))
        throw std::runtime_error(error);
    site->names.clear();
    for (const auto& e : list.entries()) {
        Name n;
        n.name = e.name;
        n.pva = e.name.compare(0, 6, "pva://") == 0;
        std::string bare = n.pva ? e.name.substr(6) : e.name;
        n.prefix = bare.substr(0, bare.find(':'));
        n.counter = bare.find(":CNT") != std::string::npos;
        site->names.push_back(std::move(n));
    }
}

void link(bool withLib, bool withRaw) {
    size_t n = site->names.size();
    for (auto& t : site->tallies)
        t.assign(n, Tally());
    site->pvs.resize(n);
    site->channels.assign(n, nullptr);
    site->subscriptions.assign(n, nullptr);
    site->values.clear();
    site->values.resize(n);
    site->types.assign(n, DBR_TIME_DOUBLE);
    site->counts.assign(n, 0);
    site->coldAnswers = 0;
    for (size_t i = 0; i < n; ++i) {
        const Name& name = site->names[i];
        if (withLib)
            site->pvs[i].reset(new FollowedPV(name.name.c_str(), i));
        if (withRaw && !name.pva &&
            ca_create_channel(name.name.c_str(), rawConnection, userOf(i), 0, &site->channels[i]) !=
                ECA_NORMAL)
            benchutil::fail("ca_create_channel " + name.name);
    }
    ca_flush_io();
}

void unlinkAll() {
    site->following = false;
    site->pvs.clear();
    site->pvs.shrink_to_fit();
    for (chid& c : site->channels)
        if (c)
            ca_clear_channel(c);
    site->channels.clear();
    site->subscriptions.clear();
    ca_flush_io();
}

// The library's PVs: those that the floor follows too (Channel Access), or
// those over pvAccess, or all.
enum Which { caOnly, pvaOnly, all };
std::vector<zuvodAV*> libList(Which which = caOnly) {
    std::vector<zuvodAV*> list;
    for (size_t i = 0; i < site->pvs.size(); ++i)
        if (site->pvs[i] && (which == all || site->names[i].pva == (which == pvaOnly)))
            list.push_back(site->pvs[i].get());
    return list;
}

unsigned long rawCount() {
    return static_cast<unsigned long>(
        std::count_if(site->channels.begin(), site->channels.end(), [](chid c) { return c != nullptr; }));
}

void cold(double seconds) {
    site->coldRead = true;
    auto start = now();
    link(true, true);
    // the same work as the floor's first, then the rest
    auto list = libList(caOnly);
    int faults = zuvodAV::getPVs(seconds, list.data(), list.data() + list.size());
    double libTime = now() - start;
    auto others = libList(pvaOnly);
    int othersFaults =
        others.empty() ? 0 : zuvodAV::getPVs(seconds, others.data(), others.data() + others.size());
    double allTime = now() - start;
    unsigned long expected = rawCount();
    while (site->coldAnswers < expected && now() - start < seconds)
        zuvodAV::pendEvents(0.01);
    site->coldRead = false;
    std::printf("cold lib %.6f faults %d raw %.6f missing %lu all %.6f faults %d\n", libTime, faults,
                site->coldAnswers ? site->lastColdAnswer - start : -1.0, expected - site->coldAnswers,
                allTime, faults + othersFaults);
}

// The floor with callbacks (benchutil::readWithCallbacks): one read per
// connected channel, its callback copying the reply.
void rawRead() {
    site->coldAnswers = 0;
    benchutil::readWithCallbacks(
        site->channels, 30.0,
        [](size_t i) {
            chid c = site->channels[i];
            if (!c || ca_state(c) != cs_conn)
                return false;
            rawGet(i, rawColdAnswer);
            return true;
        },
        [] { return site->coldAnswers; });
}

void warmReads(int rounds) {
    auto list = libList();
    std::vector<double> libTimes, rawTimes;
    for (int round = 0; round < rounds; ++round)
        benchutil::inTurns(
            round, [&] { zuvodAV::getPVs(30.0, list.data(), list.data() + list.size()); }, libTimes, rawRead,
            rawTimes);
    benchutil::emit("site-read", "lib", list.size(), libTimes);
    benchutil::emit("site-read", "floor+callback", rawCount(), rawTimes);
    // the list of both protocols, as a mixed site's client reads it
    auto mixed = libList(all);
    if (mixed.size() == list.size())
        return;
    std::vector<double> mixedTimes;
    for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        zuvodAV::getPVs(30.0, mixed.data(), mixed.data() + mixed.size());
        mixedTimes.push_back(since(t));
    }
    benchutil::emit("site-read", "lib mixed", mixed.size(), mixedTimes);
}

void follow() {
    if (site->following)
        return;
    site->following = true;
    // interleaved, as the channels were made
    for (size_t i = 0; i < site->names.size(); ++i) {
        if (site->pvs[i])
            site->pvs[i]->subscribe();
        if (site->channels[i] && ca_state(site->channels[i]) == cs_conn)
            subscribeRaw(i);
    }
    ca_flush_io();
}

bool exists(Side side, size_t i) {
    return side == lib ? site->pvs[i] != nullptr : site->channels[i] != nullptr;
}

void fresh(double seconds, const std::vector<std::string>& prefixes) {
    auto wanted = [&](size_t i) {
        return std::find(prefixes.begin(), prefixes.end(), site->names[i].prefix) != prefixes.end();
    };
    auto missing = [&](Side side) {
        unsigned long m = 0;
        for (size_t i = 0; i < site->names.size(); ++i)
            if (wanted(i) && exists(side, i) && site->tallies[side][i].freshAt < 0)
                ++m;
        return m;
    };
    double start = now();
    while ((missing(lib) || missing(raw)) && now() - start < seconds)
        zuvodAV::pendEvents(0.05);
    for (Side side : {lib, raw}) {
        double last = -1;
        for (size_t i = 0; i < site->names.size(); ++i)
            if (wanted(i) && exists(side, i))
                last = std::max(last, site->tallies[side][i].freshAt);
        std::printf("fresh %s %.3f missing %lu\n", sideName[side], last, missing(side));
    }
}

void report() {
    for (Side side : {lib, raw}) {
        Tally sum;
        unsigned long late = 0;
        unsigned long pvs = 0, connected = 0;
        // (prefix, downs, ups) -> PVs
        std::map<std::tuple<std::string, unsigned long, unsigned long>, unsigned long> events;
        for (size_t i = 0; i < site->names.size(); ++i) {
            if (!exists(side, i))
                continue;
            const Tally& t = site->tallies[side][i];
            ++pvs;
            connected += side == lib ? site->pvs[i]->connectionState() == cs_conn
                                     : ca_state(site->channels[i]) == cs_conn;
            sum.updates += t.updates;
            sum.gaps += t.gaps;
            sum.repeats += t.repeats;
            sum.backwards += t.backwards;
            const Tally& other = site->tallies[1 - side][i];
            if (site->names[i].counter && exists(Side(1 - side), i) && t.haveLast && other.haveLast &&
                t.ups == other.ups && t.first > other.first)
                late += static_cast<unsigned long>(t.first - other.first);
            ++events[std::make_tuple(site->names[i].prefix, t.downs, t.ups)];
        }
        std::printf("side %s pvs %lu connected %lu updates %lu gaps %lu repeats %lu backwards %lu late %lu\n",
                    sideName[side], pvs, connected, sum.updates, sum.gaps, sum.repeats, sum.backwards, late);
        for (const auto& e : events)
            std::printf("events %s %s downs %lu ups %lu pvs %lu\n", sideName[side],
                        std::get<0>(e.first).c_str(), std::get<1>(e.first), std::get<2>(e.first), e.second);
    }
}

void stats() {
    long rss = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            rss = std::stol(line.substr(6));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("rss %ld cpu %.3f\n", rss, cpu);
}

} // namespace

int main() {
    Site state;
    site = &state;
    runCommands([&](const std::string& command, std::istringstream& args) {
        double seconds = 0;
        int rounds = 0;
        std::string word;
        if (command == "names" && args >> word) {
            loadNames(word.c_str());
            std::printf("names %zu\n", site->names.size());
        } else if (command == "link" && args >> word && (word == "lib" || word == "raw" || word == "both")) {
            link(word != "raw", word != "lib");
        } else if (command == "cold" && args >> seconds) {
            cold(seconds);
        } else if (command == "read" && args >> rounds) {
            warmReads(rounds);
        } else if (command == "unlink") {
            unlinkAll();
        } else if (command == "follow") {
            follow();
        } else if (command == "wait" && args >> seconds) {
            double until = now() + seconds;
            while (now() < until)
                zuvodAV::pendEvents(std::min(0.1, until - now()));
        } else if (command == "zero") {
            for (auto& side : site->tallies)
                for (Tally& t : side)
                    t.zero();
        } else if (command == "mark") {
            site->marked = true;
            site->markedAt = now();
            for (auto& side : site->tallies)
                for (Tally& t : side) {
                    t.upSinceMark = false;
                    t.freshAt = -1;
                }
        } else if (command == "fresh" && args >> seconds) {
            std::vector<std::string> prefixes;
            while (args >> word)
                prefixes.push_back(word);
            fresh(seconds, prefixes);
        } else if (command == "report") {
            report();
        } else if (command == "stats") {
            stats();
        } else {
            std::printf("error unknown command: %s\n", command.c_str());
        }
        std::fflush(stdout);
    });
    unlinkAll();
    site = nullptr;
    return 0;
}
