// zuvodav_bench: list reads, cold starts and memory of the class library,
// each measured side by side with the raw libca floor in the same process.
//
//   zuvodav_bench list   SIZES ROUNDS   getPVs, N x get and the floor, connected PVs
//   zuvodav_bench cold   SIZES ROUNDS   create N PVs and read them once: library, floor, and the
//                                       floor asking for control information too
//   zuvodav_bench pair   SIZES ROUNDS   floor, getPVs and the callback floor only, taking turns
//   zuvodav_bench memory lib|raw N      resident and heap memory per linked and read PV
//   zuvodav_bench first lib|raw NAME    one PV from a fresh process: when it connected,
//                                       when its value was in hand
//   zuvodav_bench putwait NAME VALUE    one write with completion, the whole process (as caput -c)
//   zuvodav_bench threads T N ROUNDS    list reads per second of one thread and of T threads
//                                       at once, each reading N PVs of its own with getPVs
//
// SIZES is a comma-separated list; the channels are BENCH:00000 and up.
// Prints one JSON object per line: {"bench":..., "reader":..., "n":..., "seconds":[...]}.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "benchutil.h"
#include "zuvodAV.h"

namespace {

using benchutil::channelName;
using benchutil::Clock;
using benchutil::emit;
using benchutil::fail;
using benchutil::inTurns;
using benchutil::since;

// The floor: what libca itself needs for the same work.
struct RawChannels {
    std::vector<chid> channels;
    std::vector<dbr_time_double> values;
    std::vector<dbr_ctrl_double> controls;

    RawChannels() = default;
    // n channels, connected
    explicit RawChannels(size_t n) {
        create(0, n);
        connected();
    }
    ~RawChannels() {
        for (chid c : channels)
            if (c)
                ca_clear_channel(c);
        ca_pend_io(1e-12);
    }
    void create(size_t from, size_t to) {
        channels.resize(to, nullptr);
        values.resize(to);
        for (size_t i = from; i < to; ++i)
            if (ca_create_channel(channelName(i).c_str(), nullptr, nullptr, 0, &channels[i]) != ECA_NORMAL)
                fail("ca_create_channel " + channelName(i));
    }
    void connected() {
        if (ca_pend_io(10.0) != ECA_NORMAL)
            fail("raw channels did not connect");
    }
    // withControl: each channel's units, limits and precision too, asked
    // for before its value, as the library does at connection.
    // The cheapest read with a callback per reply: the callback copies the
    // reply and counts it (benchutil::readWithCallbacks).
    void readWithCallbacks() {
        answered = 0;
        bool complete = benchutil::readWithCallbacks(
            channels, 10.0,
            [this](size_t i) {
                if (ca_array_get_callback(DBR_TIME_DOUBLE, 1, channels[i], copied, &values[i]) != ECA_NORMAL)
                    fail("ca_array_get_callback " + channelName(i));
                return true;
            },
            [] { return answered.load(); });
        if (!complete)
            fail("callback read timed out or lost replies");
    }
    static void copied(event_handler_args args) {
        if (args.status == ECA_NORMAL && args.dbr)
            *static_cast<dbr_time_double*>(args.usr) = *static_cast<const dbr_time_double*>(args.dbr);
        ++answered;
    }
    static std::atomic<size_t> answered;

    void read(bool withControl = false) {
        if (withControl)
            controls.resize(channels.size());
        for (size_t i = 0; i < channels.size(); ++i) {
            if (withControl)
                ca_array_get(DBR_CTRL_DOUBLE, 1, channels[i], &controls[i]);
            ca_array_get(DBR_TIME_DOUBLE, 1, channels[i], &values[i]);
        }
        if (ca_pend_io(10.0) != ECA_NORMAL)
            fail("raw read timed out");
    }
};

std::atomic<size_t> RawChannels::answered{0};

struct LibraryPVs {
    std::vector<std::unique_ptr<zuvodAV>> pvs;
    std::vector<zuvodAV*> list;

    LibraryPVs() = default;
    explicit LibraryPVs(size_t n) { create(0, n); }
    void create(size_t from, size_t to) {
        pvs.reserve(to);
        list.reserve(to);
        for (size_t i = from; i < to; ++i) {
            pvs.emplace_back(new zuvodAV(channelName(i).c_str(), caTypeNative));
            list.push_back(pvs.back().get());
        }
    }
    void readAll() {
        if (zuvodAV::getPVs(10.0, list.data(), list.data() + list.size()) != 0)
            fail("getPVs counted faults");
    }
};

// Both readers' channels, created in turns of 100.  The IOC puts each new
// channel at the head of a hash chain that all its clients share, and every
// read walks that chain: the set created first would read slower.
void createInterleaved(LibraryPVs& lib, RawChannels& raw, size_t n) {
    const size_t batch = 100;
    for (size_t from = 0; from < n; from += batch) {
        size_t to = std::min(n, from + batch);
        lib.create(from, to);
        raw.create(from, to);
    }
    if (zuvodAV::waitForConnect(10.0, nullptr) == 0.0)
        fail("library PVs did not connect");
    raw.connected();
}

std::vector<size_t> parseSizes(const char* text) {
    std::vector<size_t> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        sizes.push_back(std::stoul(item));
    return sizes;
}

void listReads(const std::vector<size_t>& sizes, int rounds, bool withSingle) {
    for (size_t n : sizes) {
        LibraryPVs lib;
        RawChannels raw;
        createInterleaved(lib, raw, n);
        std::vector<double> floor, list, single, callbacks;
        lib.readAll(); // first replies: control data and caches settle
        raw.read();
        for (int r = 0; r < rounds; ++r) {
            if (!withSingle) {
                // the three take turns at every place of a round
                for (int which = 0; which < 3; ++which) {
                    int reader = (which + r) % 3;
                    auto t = Clock::now();
                    if (reader == 0)
                        raw.read();
                    else if (reader == 1)
                        lib.readAll();
                    else
                        raw.readWithCallbacks();
                    (reader == 0 ? floor : reader == 1 ? list : callbacks).push_back(since(t));
                }
                continue;
            }
            inTurns(
                r, [&] { raw.read(); }, floor, [&] { lib.readAll(); }, list);
            auto t = Clock::now();
            for (zuvodAV* pv : lib.list)
                pv->get(10.0);
            single.push_back(since(t));
        }
        emit("list", "floor", n, floor);
        emit("list", "getPVs", n, list);
        if (!withSingle)
            emit("list", "floor+callback", n, callbacks);
        if (withSingle)
            emit("list", "get", n, single);
    }
}

// getPVs of N loc:// PVs, the process' own, against the floor's list read of
// N channels of the IOC, in turns: what a read costs that never leaves the process.
void localReads(const std::vector<size_t>& sizes, int rounds) {
    for (size_t n : sizes) {
        RawChannels raw;
        raw.create(0, n);
        raw.connected();
        LibraryPVs local;
        for (size_t i = 0; i < n; ++i) {
            std::string name = "loc://bench-" + std::to_string(n) + "-" + std::to_string(i) + "(" +
                               std::to_string(i) + ".5)";
            local.pvs.emplace_back(new zuvodAV(name.c_str(), caTypeNative));
            local.list.push_back(local.pvs.back().get());
        }
        local.readAll(); // connected in its first poll
        raw.read();
        std::vector<double> floor, list;
        for (int r = 0; r < rounds; ++r)
            inTurns(
                r, [&] { raw.read(); }, floor, [&] { local.readAll(); }, list);
        emit("local", "floor", n, floor);
        emit("local", "getPVs loc://", n, list);
    }
}

void coldStarts(const std::vector<size_t>& sizes, int rounds) {
    for (size_t n : sizes) {
        std::vector<double> floor, floorWithControl, lib;
        {
            // the process's first circuit to the IOC is no reader's cost
            RawChannels warm(1);
            warm.read();
        }
        // Each reader starts from the same state: the others' channels gone
        // and their clearing processed.  The three take turns at going first,
        // second and last: a place in the round is no reader's own.
        for (int r = 0; r < rounds; ++r) {
            for (int which = 0; which < 3; ++which) {
                int reader = (which + r) % 3;
                auto t = Clock::now();
                if (reader == 0) {
                    LibraryPVs pvs(n);
                    pvs.readAll();
                    lib.push_back(since(t));
                } else {
                    RawChannels raw(n);
                    raw.read(reader == 2);
                    (reader == 2 ? floorWithControl : floor).push_back(since(t));
                }
                ca_pend_event(0.05);
            }
        }
        emit("cold", "floor", n, floor);
        emit("cold", "floor+control", n, floorWithControl);
        emit("cold", "library", n, lib);
    }
}

long residentBytes() {
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    if (!(statm >> pages >> resident))
        fail("cannot read /proc/self/statm");
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes malloc has handed out and not yet taken back, its block headers included.
long heapBytes() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

void memory(const std::string& reader, size_t n) {
    // One channel first, so that the context's own threads and buffers are
    // paid for before the measurement starts.
    {
        zuvodAV warm(channelName(0).c_str(), caTypeNative);
        warm.get(10.0);
    }
    long before = residentBytes();
    long heapBefore = heapBytes();
    auto perPV = [n](long now, long then) {
        return static_cast<double>(now - then) / static_cast<double>(n);
    };
    double resident, heap;
    if (reader == "lib") {
        LibraryPVs pvs(n);
        pvs.readAll();
        resident = perPV(residentBytes(), before);
        heap = perPV(heapBytes(), heapBefore);
    } else {
        // what a PV keeps: each channel's value and its control information
        RawChannels raw(n);
        raw.read(true);
        resident = perPV(residentBytes(), before);
        heap = perPV(heapBytes(), heapBefore);
    }
    // What a PV holds itself, with malloc's 16 bytes per block: the object and
    // the one block of its value and control buffers (a DOUBLE channel of one element).
    size_t pvBytes = sizeof(zuvodAV) + dbr_size[DBR_TIME_DOUBLE] + dbr_size[DBR_CTRL_DOUBLE] + size_t{2} * 16;
    std::printf("{\"bench\": \"memory\", \"reader\": \"%s\", \"n\": %zu, \"bytes_per_pv\": %.1f, "
                "\"heap_per_pv\": %.1f, \"pv_bytes\": %zu, \"object_bytes\": %zu}\n",
                reader == "lib" ? "library" : "floor", n, resident, heap, pvBytes, sizeof(zuvodAV));
}

// One PV the way pvshow and caget meet it: a fresh process, one channel, one
// read.  Times from the start of main.
struct TimedPV : zuvodAV {
    Clock::time_point start;
    double connectedAt = -1.0;
    TimedPV(const char* name, Clock::time_point t) : zuvodAV(name, caTypeNative), start(t) {}
    void connectionUpEvent() override {
        if (connectedAt < 0.0)
            connectedAt = since(start);
    }
};

void firstRead(const std::string& reader, const char* name) {
    Clock::time_point start = Clock::now();
    double connected = -1.0, read = -1.0;
    if (reader == "lib") {
        TimedPV pv(name, start);
        pv.get(2.0); // what pvshow does
        read = since(start);
        connected = pv.connectedAt;
        if (pv.connectionState() != cs_conn)
            fail(std::string(name) + " did not connect");
    } else {
        // what caget does: create, wait in ca_pend_io, get, wait again
        chid channel;
        if (ca_create_channel(name, nullptr, nullptr, 0, &channel) != ECA_NORMAL ||
            ca_pend_io(2.0) != ECA_NORMAL)
            fail(std::string(name) + " did not connect");
        connected = since(start);
        dbr_time_double value;
        ca_array_get(DBR_TIME_DOUBLE, 1, channel, &value);
        if (ca_pend_io(2.0) != ECA_NORMAL)
            fail(std::string(name) + ": read timed out");
        read = since(start);
        ca_clear_channel(channel);
    }
    std::printf("{\"bench\": \"first\", \"reader\": \"%s\", \"connected\": %.9f, \"read\": %.9f}\n",
                reader == "lib" ? "library" : "floor", connected, read);
}

// List reads per second of `threads` threads at once, each with `n` PVs of
// its own (BENCH:t*n ...) read with getPVs in a loop for `seconds`: each
// thread makes its PVs (its context of its own) and reads them once before
// the clock starts.
double threadReads(int threads, size_t n, double seconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<unsigned long> reads(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<std::unique_ptr<zuvodAV>> pvs;
            std::vector<zuvodAV*> list;
            for (size_t i = 0; i < n; ++i) {
                pvs.emplace_back(
                    new zuvodAV(channelName(static_cast<size_t>(t) * n + i).c_str(), caTypeNative));
                list.push_back(pvs.back().get());
            }
            if (zuvodAV::getPVs(10.0, list.data(), list.data() + list.size()) != 0)
                fail("a thread's PVs did not connect");
            ++ready;
            while (!go)
                std::this_thread::yield();
            while (!stop) {
                zuvodAV::getPVs(10.0, list.data(), list.data() + list.size());
                ++reads[static_cast<size_t>(t)];
            }
        });
    while (ready < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double took = since(start);
    for (auto& w : workers)
        w.join();
    unsigned long total = 0;
    for (unsigned long r : reads)
        total += r;
    return static_cast<double>(total) / took;
}

// One thread against `threads` threads, in turns: list reads per second
// (the "seconds" field holds rates here).
void threadRounds(int threads, size_t n, int rounds) {
    std::vector<double> one, many;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            if ((which == 0) == (round % 2 == 0))
                one.push_back(threadReads(1, n, 2.0));
            else
                many.push_back(threadReads(threads, n, 2.0));
        }
    }
    emit("threads", "1 thread", n, one);
    emit("threads", (std::to_string(threads) + " threads").c_str(), n, many);
}

// One write with completion from a fresh process: timed from outside.
void putWaitOnce(const char* name, const char* value) {
    zuvodAV pv(name, caTypeNative);
    pv.putWait(value, 10.0);
}

} // namespace

int main(int argc, char* argv[]) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list" && argc == 4)
        listReads(parseSizes(argv[2]), std::stoi(argv[3]), true);
    else if (mode == "pair" && argc == 4)
        listReads(parseSizes(argv[2]), std::stoi(argv[3]), false);
    else if (mode == "local" && argc == 4)
        localReads(parseSizes(argv[2]), std::stoi(argv[3]));
    else if (mode == "cold" && argc == 4)
        coldStarts(parseSizes(argv[2]), std::stoi(argv[3]));
    else if (mode == "memory" && argc == 4)
        memory(argv[2], std::stoul(argv[3]));
    else if (mode == "first" && argc == 4)
        firstRead(argv[2], argv[3]);
    else if (mode == "putwait" && argc == 4)
        putWaitOnce(argv[2], argv[3]);
    else if (mode == "threads" && argc == 5)
        threadRounds(std::stoi(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]));
    else
        fail("usage: zuvodav_bench list|pair|local|cold SIZES ROUNDS | memory lib|raw N | first lib|raw NAME "
             "| "
             "putwait NAME VALUE | threads THREADS N ROUNDS");
    return 0;
}
