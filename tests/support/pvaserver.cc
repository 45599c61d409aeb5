// zuvodav_pvaserver: the shapes that softIocPVA cannot serve, over pvAccess,
// on pvAccessCPP's server API (a SharedPV for each name under one
// StaticProvider), with the server settings of its environment (the
// launcher's loopback ones).  Started by tests/softioc.py (--server); prints
// its ready line once it serves.
//
//   SHAPE:TABLE     NTTable of 4 columns (labels "x", "y", "count", "name"), 3 rows
//   SHAPE:BIGTABLE  the same, 100,000 rows (ROWS in its environment: another number)
//   SHAPE:IMAGE     NTNDArray of 4 x 3 ubyte, codec "none"
//   SHAPE:NESTED    a device's nested structure, with an int array and an enumeration
//   SHAPE:UNION     a union that holds a double, then a text, then an int array
//   SHAPE:DEEP      100 levels deep, a double at the bottom
//   SHAPE:WIDE      10,000 double fields
//   SHAPE:RENAMED   fields alpha, beta; after each step gamma, delta (and back)
//   SHAPE:STEP      an NTScalar int: a write of it steps SHAPE:UNION's member
//                   (an update) and SHAPE:RENAMED's names (its channel closes and
//                   opens again with the other structure)
//   SHAPE:NESTED and the tables take writes as they come (a mailbox).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <epicsEvent.h>
#include <pv/pvData.h>
#include <pv/serverContext.h>
#include <pva/server.h>
#include <pva/sharedstate.h>

namespace pvd = epics::pvData;
namespace pva = epics::pvAccess;

namespace {

// Each call hands out a fresh builder, so the fields added for one structure cannot end up in
// another.
pvd::FieldBuilderPtr builder() { return pvd::getFieldCreate()->createFieldBuilder(); }

// Shared by the tables, the image and SHAPE:STEP. No code here fills these fields, so they are
// served at their defaults: severity 0, status 0, an empty message.
pvd::StructureConstPtr alarmType() {
    return builder()
        ->setId("alarm_t")
        ->add("severity", pvd::pvInt)
        ->add("status", pvd::pvInt)
        ->add("message", pvd::pvString)
        ->createStructure();
}

// Only table() sets a time in it; the image and SHAPE:STEP start with all three fields at 0.
pvd::StructureConstPtr timeType() {
    return builder()
        ->setId("time_t")
        ->add("secondsPastEpoch", pvd::pvLong)
        ->add("nanoseconds", pvd::pvInt)
        ->add("userTag", pvd::pvInt)
        ->createStructure();
}

// T has to be the field's exact element type (pvd::int32 for pvInt, std::string for pvString),
// since getSubFieldT throws for a missing path or another type. Callers that pass a braced list
// must name T, because it cannot be deduced from the braces.
template <class T>
void putArray(pvd::PVStructure& s, const std::string& field, const std::vector<T>& values) {
    // The values are copied into a vector of pvData's own kind because replace() takes a read-only
    // one. freeze() makes that without a second copy, but needs `out` to be the sole owner of its
    // elements.
    typename pvd::PVValueArray<T>::svector out(values.size());
    std::copy(values.begin(), values.end(), out.begin());
    s.getSubFieldT<pvd::PVValueArray<T>>(field)->replace(pvd::freeze(out));
}

// Every column gets exactly `rows` elements, so the columns always agree in length; 0 rows gives
// empty columns. With 3 rows: x is 0, 0.5, 1; y is -0, -1, -2; count is 0, 10, 20; name is r0, r1,
// r2.
pvd::PVStructurePtr table(std::size_t rows) {
    pvd::PVStructurePtr t = pvd::getPVDataCreate()->createPVStructure(builder()
                                                                          ->setId("epics:nt/NTTable:1.0")
                                                                          ->addArray("labels", pvd::pvString)
                                                                          ->addNestedStructure("value")
                                                                          ->addArray("x", pvd::pvDouble)
                                                                          ->addArray("y", pvd::pvDouble)
                                                                          ->addArray("count", pvd::pvInt)
                                                                          ->addArray("name", pvd::pvString)
                                                                          ->endNested()
                                                                          ->add("alarm", alarmType())
                                                                          ->add("timeStamp", timeType())
                                                                          ->createStructure());
    // One label for each column, in the order in which the columns were added under "value".
    putArray<std::string>(*t, "labels", {"x", "y", "count", "name"});
    std::vector<double> x(rows), y(rows);
    std::vector<pvd::int32> count(rows);
    std::vector<std::string> name(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        x[i] = 0.5 * static_cast<double>(i);
        // The minus sign is applied to a double, so row 0 holds negative zero, which compares
        // equal to 0 but can print as "-0".
        y[i] = -static_cast<double>(i);
        // The product is formed as size_t and then narrowed; it fits an int32 for i up to
        // 214,748,364. The default 100,000 rows end at 999,990.
        count[i] = static_cast<pvd::int32>(i * 10);
        name[i] = "r" + std::to_string(i);
    }
    putArray(*t, "value.x", x);
    putArray(*t, "value.y", y);
    putArray(*t, "value.count", count);
    putArray(*t, "value.name", name);
    // A constant, so the served time stamp is the same in every run.
    t->getSubFieldT<pvd::PVLong>("timeStamp.secondsPastEpoch")->put(1700000000);
    return t;
}

// The sizes depend on each other: dimensions 4 x 3 make 12 elements of one byte, hence 12 pixels
// and 12 for both the compressed and the uncompressed size. A change to one of them must be
// carried through to the others.
pvd::PVStructurePtr image() {
    pvd::PVStructurePtr i = pvd::getPVDataCreate()->createPVStructure(
        builder()
            ->setId("epics:nt/NTNDArray:1.0")
            ->addNestedUnion("value")
            ->addArray("ubyteValue", pvd::pvUByte)
            ->addArray("shortValue", pvd::pvShort)
            ->addArray("floatValue", pvd::pvFloat)
            ->endNested()
            ->addNestedStructure("codec")
            ->setId("codec_t")
            ->add("name", pvd::pvString)
            ->add("parameters", pvd::getFieldCreate()->createVariantUnion())
            ->endNested()
            ->add("compressedSize", pvd::pvLong)
            ->add("uncompressedSize", pvd::pvLong)
            ->addNestedStructureArray("dimension")
            ->setId("dimension_t")
            ->add("size", pvd::pvInt)
            ->add("offset", pvd::pvInt)
            ->add("fullSize", pvd::pvInt)
            ->add("binning", pvd::pvInt)
            ->add("reverse", pvd::pvBoolean)
            ->endNested()
            ->add("uniqueId", pvd::pvInt)
            ->add("alarm", alarmType())
            ->add("timeStamp", timeType())
            ->createStructure());
    pvd::PVUnionPtr value = i->getSubFieldT<pvd::PVUnion>("value");
    // A new union holds no member. select() makes ubyteValue the current one and returns it to be
    // filled; the short and float members exist in the type only.
    pvd::PVUByteArrayPtr pixels = value->select<pvd::PVUByteArray>("ubyteValue");
    pvd::PVUByteArray::svector p(12);
    // The pixels run 0, 20, 40 up to 11 * 20 = 220, which still fits in an unsigned byte.
    for (std::size_t n = 0; n < p.size(); ++n)
        p[n] = static_cast<pvd::uint8>(n * 20);
    pixels->replace(pvd::freeze(p));
    i->getSubFieldT<pvd::PVString>("codec.name")->put("none");
    i->getSubFieldT<pvd::PVLong>("compressedSize")->put(12);
    i->getSubFieldT<pvd::PVLong>("uncompressedSize")->put(12);
    pvd::PVStructureArrayPtr dims = i->getSubFieldT<pvd::PVStructureArray>("dimension");
    pvd::PVStructureArray::svector d;
    for (int size : {4, 3}) {
        // Each element is created from the array's own element type, so it matches what the
        // "dimension" field declares. offset and reverse keep their defaults, 0 and false.
        pvd::PVStructurePtr dim =
            pvd::getPVDataCreate()->createPVStructure(dims->getStructureArray()->getStructure());
        dim->getSubFieldT<pvd::PVInt>("size")->put(size);
        dim->getSubFieldT<pvd::PVInt>("fullSize")->put(size);
        dim->getSubFieldT<pvd::PVInt>("binning")->put(1);
        d.push_back(dim);
    }
    dims->replace(pvd::freeze(d));
    i->getSubFieldT<pvd::PVInt>("uniqueId")->put(7);
    return i;
}

// Each endNested() closes the innermost open structure, so their number and places decide the
// dotted paths used below: "limits" lies in "axis", "axis" and "mode" in "device", while "counts"
// and "ticks" are at the top level.
pvd::PVStructurePtr nested() {
    pvd::PVStructurePtr n = pvd::getPVDataCreate()->createPVStructure(builder()
                                                                          ->addNestedStructure("device")
                                                                          ->add("name", pvd::pvString)
                                                                          ->addNestedStructure("axis")
                                                                          ->add("position", pvd::pvDouble)
                                                                          ->addNestedStructure("limits")
                                                                          ->add("low", pvd::pvDouble)
                                                                          ->add("high", pvd::pvDouble)
                                                                          ->endNested()
                                                                          ->endNested()
                                                                          ->add("enabled", pvd::pvBoolean)
                                                                          ->addNestedStructure("mode")
                                                                          ->setId("enum_t")
                                                                          ->add("index", pvd::pvInt)
                                                                          ->addArray("choices", pvd::pvString)
                                                                          ->endNested()
                                                                          ->endNested()
                                                                          ->addArray("counts", pvd::pvInt)
                                                                          ->add("ticks", pvd::pvLong)
                                                                          ->createStructure());
    n->getSubFieldT<pvd::PVString>("device.name")->put("stage");
    n->getSubFieldT<pvd::PVDouble>("device.axis.position")->put(12.5);
    n->getSubFieldT<pvd::PVDouble>("device.axis.limits.low")->put(-100);
    n->getSubFieldT<pvd::PVDouble>("device.axis.limits.high")->put(100);
    n->getSubFieldT<pvd::PVBoolean>("device.enabled")->put(true);
    // Index 1 is the second of the choices put below, "auto".
    n->getSubFieldT<pvd::PVInt>("device.mode.index")->put(1);
    putArray<std::string>(*n, "device.mode.choices", {"off", "auto", "manual"});
    putArray<pvd::int32>(*n, "counts", {3, 1, 4, 1, 5});
    // past 2^53, where a double would hold 1152921504606846976
    n->getSubFieldT<pvd::PVLong>("ticks")->put(1152921504606846977LL);
    return n;
}

// No member is selected yet: the union is empty until selectMember() is called on the structure.
pvd::PVStructurePtr withUnion() {
    return pvd::getPVDataCreate()->createPVStructure(builder()
                                                         ->addNestedUnion("value")
                                                         ->add("number", pvd::pvDouble)
                                                         ->add("text", pvd::pvString)
                                                         ->addArray("counts", pvd::pvInt)
                                                         ->endNested()
                                                         ->createStructure());
}

// The union's member for step `n`: a double, a text, an int array, in turn.
void selectMember(pvd::PVStructure& u, unsigned n) {
    // Successive steps always differ in the member's type, not just its value. Step 0 gives the
    // double 2.5, step 1 the text "step 1", step 2 the array {1, 2, 2}, step 3 the double 5.5.
    pvd::PVUnionPtr value = u.getSubFieldT<pvd::PVUnion>("value");
    switch (n % 3) {
    case 0:
        value->select<pvd::PVDouble>("number")->put(2.5 + n);
        break;
    case 1:
        value->select<pvd::PVString>("text")->put("step " + std::to_string(n));
        break;
    default: {
        pvd::PVIntArray::svector c{1, 2, static_cast<pvd::int32>(n)};
        value->select<pvd::PVIntArray>("counts")->replace(pvd::freeze(c));
        break;
    }
    }
}

// `levels` counts the structures, the one holding the leaf included. With 3 levels the leaf's path
// is "n.n.leaf"; 100 levels put 99 "n." before it.
pvd::PVStructurePtr deep(unsigned levels) {
    pvd::StructureConstPtr s = builder()->add("leaf", pvd::pvDouble)->createStructure();
    // Built from the inside out: each pass wraps the structure so far as the single field "n" of a
    // new one.
    for (unsigned i = 1; i < levels; ++i)
        s = builder()->add("n", s)->createStructure();
    pvd::PVStructurePtr d = pvd::getPVDataCreate()->createPVStructure(s);
    std::string path;
    // This loop must run as often as the wrapping loop above, or the path would miss the leaf and
    // getSubFieldT would throw.
    for (unsigned i = 1; i < levels; ++i)
        path += "n.";
    d->getSubFieldT<pvd::PVDouble>(path + "leaf")->put(42);
    return d;
}

// `fields` must be at least 1, as the last field's name is made from fields - 1. Only that last
// field gets a value: with 10,000 fields, f9999 is 9999 and the rest stay 0.
pvd::PVStructurePtr wide(unsigned fields) {
    pvd::FieldBuilderPtr b = builder();
    for (unsigned i = 0; i < fields; ++i)
        b->add("f" + std::to_string(i), pvd::pvDouble);
    pvd::PVStructurePtr w = pvd::getPVDataCreate()->createPVStructure(b->createStructure());
    w->getSubFieldT<pvd::PVDouble>("f" + std::to_string(fields - 1))->put(fields - 1);
    return w;
}

// Even steps have two doubles; odd ones have a double and a string, so a field's type changes
// along with the names. The first field carries the step: renamed(3) has gamma = 3 and an empty
// delta.
pvd::PVStructurePtr renamed(unsigned n) {
    pvd::FieldBuilderPtr b = builder();
    if (n % 2 == 0)
        b->add("alpha", pvd::pvDouble)->add("beta", pvd::pvDouble);
    else
        b->add("gamma", pvd::pvDouble)->add("delta", pvd::pvString);
    pvd::PVStructurePtr r = pvd::getPVDataCreate()->createPVStructure(b->createStructure());
    // Reached as a plain scalar, with putFrom converting the unsigned step to the field's type.
    r->getSubFieldT<pvd::PVScalar>(n % 2 == 0 ? "alpha" : "gamma")->putFrom<double>(n);
    return r;
}

// The value starts at 0 and has no bearing on the steps: Stepper counts the writes, whatever
// number is written.
pvd::PVStructurePtr step() {
    pvd::PVStructurePtr s = pvd::getPVDataCreate()->createPVStructure(builder()
                                                                          ->setId("epics:nt/NTScalar:1.0")
                                                                          ->add("value", pvd::pvInt)
                                                                          ->add("alarm", alarmType())
                                                                          ->add("timeStamp", timeType())
                                                                          ->createStructure());
    return s;
}

// A write of SHAPE:STEP: the union's next member, the other names.
struct Stepper : pvas::SharedPV::Handler {
    // Both must be set before a client can write SHAPE:STEP, since onPut uses them unchecked;
    // serveAll() fills them before it creates the server.
    pvas::SharedPV::shared_pointer unionPV, renamedPV;
    // One structure is kept for all steps. Its type never changes, only the union's current
    // member, which is why a step can be posted as an ordinary update.
    pvd::PVStructurePtr unionValue = withUnion();
    // Step 0 is what serveAll() opens with. The member follows steps % 3 and the names steps % 2,
    // so the combination repeats after six writes.
    unsigned steps = 0;
    void onPut(const pvas::SharedPV::shared_pointer& pv, pvas::Operation& op) override {
        // Counted first, so the first write already shows step 1: the text "step 1" and the names
        // gamma and delta.
        ++steps;
        // Passes the written value on to SHAPE:STEP itself; a custom handler has to do this,
        // unlike the mailbox PVs.
        pv->post(op.value(), op.changed());
        selectMember(*unionValue, steps);
        pvd::BitSet changed;
        // Subscribers are told only of the fields marked here. Without this bit the new member
        // would be posted as no change.
        changed.set(unionValue->getSubFieldT("value")->getFieldOffset());
        unionPV->post(*unionValue, changed);
        // its channels closed too: the clients reconnect, and find the other names
        renamedPV->close(true);
        // A post must have the structure the PV was opened with, so other names need a close and a
        // new open.
        renamedPV->open(*renamed(steps));
        // Completed last: when a client's write returns, the server has already posted the union
        // and reopened SHAPE:RENAMED, though the client's own channels may still be catching up.
        op.complete();
    }
};

// A signal handler receives nothing but the signal's number, so it reaches the event through this
// pointer. The closing itself is left to serveAll(), which the trigger wakes.
epicsEvent* stopping = nullptr;
extern "C" void stop(int) { stopping->trigger(); }

} // namespace

static int serveAll() {
    static epicsEvent stopEvent; // a signal may come until the process ends
    // Set before the handlers are installed, as stop() dereferences it.
    stopping = &stopEvent;
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    const char* rowsText = std::getenv("ROWS");
    // Only SHAPE:BIGTABLE uses this. Text that does not start with a number reads as 0 and gives a
    // table with empty columns.
    std::size_t rows = rowsText ? std::strtoul(rowsText, nullptr, 10) : 100000;

    pvas::StaticProvider provider("zuvodav-test-shapes");
    // Keeps a reference to each PV, so that all of them can be closed at the end.
    std::vector<pvas::SharedPV::shared_pointer> held;
    // The PV is opened before its name is added, so a name always leads to a type and a value. It
    // is returned for the two that the stepper must hold.
    auto serve = [&](const char* name, const pvd::PVStructurePtr& value, pvas::SharedPV::shared_pointer pv) {
        pv->open(*value);
        provider.add(name, pv);
        held.push_back(pv);
        return pv;
    };
    // A mailbox PV accepts a client's write and posts it to the subscribers; a read-only one
    // refuses writes.
    serve("SHAPE:TABLE", table(3), pvas::SharedPV::buildMailbox());
    serve("SHAPE:BIGTABLE", table(rows), pvas::SharedPV::buildMailbox());
    serve("SHAPE:IMAGE", image(), pvas::SharedPV::buildReadOnly());
    serve("SHAPE:NESTED", nested(), pvas::SharedPV::buildMailbox());
    serve("SHAPE:DEEP", deep(100), pvas::SharedPV::buildReadOnly());
    serve("SHAPE:WIDE", wide(10000), pvas::SharedPV::buildReadOnly());
    std::shared_ptr<Stepper> stepper(new Stepper);
    // Before the open below, so that the first value clients see is step 0's double, 2.5, and not
    // an empty union.
    selectMember(*stepper->unionValue, 0);
    stepper->unionPV = serve("SHAPE:UNION", stepper->unionValue, pvas::SharedPV::buildReadOnly());
    stepper->renamedPV = serve("SHAPE:RENAMED", renamed(0), pvas::SharedPV::buildReadOnly());
    // Built with the stepper as its handler, after both PVs that the handler drives are in place.
    serve("SHAPE:STEP", step(), pvas::SharedPV::build(stepper));

    // the server's settings from the environment: the launcher's loopback ones
    pva::ServerContext::shared_pointer server(
        pva::ServerContext::create(pva::ServerContext::Config().provider(provider.provider())));
    // Printed only once the server exists, and flushed because output to a pipe is buffered and
    // the process now goes on waiting.
    std::printf("zuvodav_pvaserver: serving\n");
    std::fflush(stdout);
    // The main thread sleeps here until SIGTERM or SIGINT; clients are served on the server's own
    // threads.
    stopEvent.wait();
    for (const auto& pv : held)
        pv->close(true);
    return 0;
}

// Exceptions from building the shapes, such as a path that names no field, end here with the
// reason on standard error and exit status 1.
int main() {
    try {
        return serveAll();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zuvodav_pvaserver: %s\n", e.what());
        return 1;
    }
}
