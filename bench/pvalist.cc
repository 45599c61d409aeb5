// zuvodav_bench_pva: the list read over pvAccess, side by side with a raw
// pvac floor in the same process.
//
//   zuvodav_bench_pva list N ROUNDS   getPVs over N pva:// PVs against the floor
//   zuvodav_bench_pva table NAME      the heap that one PV of an NTTable takes,
//                                     against the table's own bytes
//
// The floor is what pvAccessCPP's simple client needs for the same work: one
// get per channel (pvac::ClientChannel::get, a callback each) issued at once,
// one wait for the last reply, each value copied out as a double.  Both
// readers' channels are created in turns of 100; the channels are
// BENCH:00000 and up.  Prints one JSON object per line, as zuvodav_bench does.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <epicsEvent.h>
#include <pv/clientFactory.h>
#include <pv/pvData.h>
#include <pva/client.h>

#include "benchutil.h"
#include "zuvodAV.h"

namespace {

using benchutil::channelName;
using benchutil::fail;
using benchutil::inTurns;
namespace pvd = epics::pvData;

void emit(const char* reader, size_t n, const std::vector<double>& seconds) {
    benchutil::emit("pvalist", reader, n, seconds);
}

// The floor's channels and one get callback each.
struct RawPva {
    struct Get final : pvac::ClientChannel::GetCallback {
        RawPva* owner = nullptr;
        double value = 0.0;
        void getDone(const pvac::GetEvent& evt) override {
            if (evt.event == pvac::GetEvent::Success && evt.value)
                if (auto v = evt.value->getSubField<pvd::PVScalar>("value"))
                    value = v->getAs<double>();
            if (evt.event != pvac::GetEvent::Cancel && owner->left.fetch_sub(1) == 1)
                owner->done.signal();
        }
    };

    pvac::ClientProvider provider{"pva"};
    std::vector<pvac::ClientChannel> channels;
    std::vector<Get> gets;
    std::vector<pvac::Operation> ops;
    std::atomic<size_t> left{0};
    epicsEvent done;

    void create(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            channels.push_back(provider.connect(channelName(i)));
    }
    void read() {
        gets.resize(channels.size());
        ops.resize(channels.size());
        left = channels.size();
        for (size_t i = 0; i < channels.size(); ++i) {
            gets[i].owner = this;
            ops[i] = channels[i].get(&gets[i]);
        }
        if (!done.wait(10.0))
            fail("raw pvAccess read timed out");
    }
};

struct LibraryPVs {
    std::vector<std::unique_ptr<zuvodAV>> pvs;
    std::vector<zuvodAV*> list;
    void create(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            pvs.emplace_back(new zuvodAV(("pva://" + channelName(i)).c_str(), caTypeNative));
            list.push_back(pvs.back().get());
        }
    }
    void readAll() {
        if (zuvodAV::getPVs(10.0, list.data(), list.data() + list.size()) != 0)
            fail("getPVs counted faults");
    }
};

void listReads(size_t n, int rounds) {
    epics::pvAccess::ClientFactory::start();
    LibraryPVs lib;
    RawPva raw;
    for (size_t from = 0; from < n; from += 100) {
        size_t to = std::min(n, from + 100);
        lib.create(from, to);
        raw.create(from, to);
    }
    if (zuvodAV::waitForConnect(10.0, nullptr) == 0.0)
        fail("library PVs did not connect");
    lib.readAll(); // first replies: connections and caches settle
    raw.read();
    std::vector<double> floor, list;
    for (int r = 0; r < rounds; ++r)
        inTurns(
            r, [&] { raw.read(); }, floor, [&] { lib.readAll(); }, list);
    emit("floor", n, floor);
    emit("getPVs", n, list);
}

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The heap that a PV holding a whole table takes (its reply, its list of
// fields, its buffers), against the table's own bytes as pvData holds them:
// each column's elements, a text as a std::string and what it holds beyond it.
void tableMemory(const char* name) {
    // the client and its connection to the server exist before: not the PV's
    zuvodAV warm((std::string("pva://") + name + "/labels").c_str(), caTypeNative);
    warm.get(10.0);
    size_t before = heapInUse();
    zuvodAV table((std::string("pva://") + name).c_str(), caTypeNative);
    table.get(10.0);
    if (table.fieldCount() == 0)
        fail(std::string(name) + " holds no whole structure");
    size_t pv = heapInUse() - before;
    size_t own = 0, rows = 0;
    for (unsigned long i = 0; i < table.fieldCount(); ++i) {
        zuvodAV::FieldInfo f = table.fieldAt(i);
        if (f.path.compare(0, 6, "value/") != 0)
            continue;
        rows = f.elements;
        if (f.type == "string[]") {
            for (unsigned long j = 0; j < f.elements; ++j) {
                size_t length = table.fieldStr(f.path.c_str(), j).size();
                own += sizeof(std::string) + (length > 15 ? length + 1 : 0);
            }
        } else {
            own += f.elements * (f.type == "double[]" || f.type == "long[]" ? 8 : f.type == "int[]" ? 4 : 1);
        }
    }
    std::printf("{\"bench\": \"table\", \"rows\": %zu, \"pv_bytes\": %zu, \"table_bytes\": %zu}\n", rows, pv,
                own);
}

} // namespace

int main(int argc, char* argv[]) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list" && argc == 4)
        listReads(std::stoul(argv[2]), std::stoi(argv[3]));
    else if (mode == "table" && argc == 3)
        tableMemory(argv[2]);
    else
        fail("usage: zuvodav_bench_pva list N ROUNDS | table NAME");
    return 0;
}
