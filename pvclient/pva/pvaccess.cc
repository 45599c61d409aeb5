// The pvAccess kind of channel (channel.h), through pvAccessCPP's simple
// client (pvac), in a shared object of its own that the library loads at the
// first "pva://" name.  pvAccess calls back on threads of its own; those
// callbacks only record what arrived (pvahandover.cc), and the caller's
// thread applies it here, inside the library's waiting calls: the replies
// land in the same DBR_TIME_ and DBR_CTRL_ buffers as Channel Access ones,
// and every event runs on the caller's thread, as for Channel Access.
//
// What pvAccess' normative types become in those buffers: pvamapping.h.
#include "pva/pvaccess.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

namespace zuvodav {

// What a subscription asks for: the structure (or the part at the PV's
// path), and room in pvAccess' queue for four updates.  Its default of two
// folds the third update that arrives while the caller's thread is busy into
// the second (the first waits for the caller, the second is the last free
// one); four keeps three, as pvxs' default does, for one more copy of the
// structure or two.  A write with completion asks the server to answer once
// the record has processed (qsrv's block=true), as Channel Access' put with
// callback is answered; a plain write is answered once the value is taken.
// ZUVODAV_PVA_QUEUE_SIZE sets that room (2 to 10000): read once, a bad
// setting said once and the default kept.
static unsigned queueSize() {
    static const unsigned size = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): once, under the magic static's guard
        const char* text = std::getenv("ZUVODAV_PVA_QUEUE_SIZE");
        if (!text || !*text)
            return 4u;
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(text, &end, 10);
        if (errno || *end || n < 2 || n > 10000 || *text == '-' || *text == '+' || *text == ' ') {
            errlogPrintf("zuvodAV: ZUVODAV_PVA_QUEUE_SIZE=%s is no number 2 to 10000: 4 it is\n", text);
            return 4u;
        }
        return static_cast<unsigned>(n);
    }();
    return size;
}

Requests::Requests(const std::string& path)
    : get(path.empty() ? pvd::PVStructure::const_shared_pointer()
                       : pvd::createRequest("field(" + path + ")")),
      monitor(
          pvd::createRequest("record[queueSize=" + std::to_string(queueSize()) + "]field(" + path + ")")) {
    if (!monitor || (!path.empty() && !get))
        throw std::invalid_argument("zuvodAV::link: no request for the path " + path);
}

pvd::PVStructure::const_shared_pointer Requests::putOf(const std::string& valueAt, bool completion) {
    // made anew only when the field changes (a reconnection to another structure)
    if (!put || valueAt != putAt) {
        std::string field = "field(" + valueAt + ")";
        put = pvd::createRequest(field);
        putBlocking = pvd::createRequest("record[block=true]" + field);
        putAt = valueAt;
    }
    return completion ? putBlocking : put;
}

void PvaLink::apply(Arrival& a) {
    // An event may unlink or destroy the PV, and this link with it: the
    // core's calls that run one say whether it is still there.
    switch (a.kind) {
    case Arrival::connected:
        // What the channel holds now is learnt from a first reply.
        if (intro)
            return;
        introWhole = false;
        introduceWith(requests.get);
        return;
    case Arrival::disconnected:
        // also a loss before the first reply: the next connection asks again
        // (a read waiting on it too)
        intro.reset();
        if (state_ != cs_conn)
            return;
        endMonitor();
        reads.clear();
        writes.clear();
        state_ = cs_prev_conn;
        core->disconnected(pv);
        return;
    case Arrival::introduced:
        intro.reset();
        if (!a.ok && !path_.empty() && !introWhole) {
            // a server that refuses a request for a field it lacks (pvAccess'
            // own servers do; qsrv sends what it has): the whole structure
            // says whether the part is gone, and the PV connects so
            introWhole = true;
            introduceWith(pvd::PVStructure::const_shared_pointer());
            return;
        }
        if (!a.ok || !a.value) {
            errlogPrintf("zuvodAV: %s: %s\n", shown_.c_str(), a.message.c_str());
            if (readOnIntro) {
                readOnIntro = false;
                if (core->readArrived(pv)) {
                    core->readFailed(pv, failedReadStatus);
                    core->readAnswered(pv);
                }
            }
            return;
        }
        if (std::unique_ptr<Fields> fields = fieldsOf(*a.value)) {
            if (introduce(fields.get(), a.value->getStructure()) && readOnIntro) {
                readOnIntro = false;
                if (core->readArrived(pv)) {
                    store(*fields, a.value);
                    core->readAnswered(pv);
                }
            }
        } else if (introduce(nullptr, nullptr) && readOnIntro) {
            // nothing to read at its path: the read is answered, not accessible
            readOnIntro = false;
            if (core->readArrived(pv)) {
                core->readFailed(pv, ECA_BADTYPE);
                core->readAnswered(pv);
            }
        }
        return;
    case Arrival::read: {
        std::unique_ptr<Read> done = take(reads, a.serial);
        if (!done || !core->readArrived(pv))
            return; // its read was given up: the reply lands nowhere
        std::unique_ptr<Fields> fields = a.ok && a.value ? fieldsOf(*a.value) : nullptr;
        if (!a.ok || !a.value) {
            errlogPrintf("zuvodAV::get: %s: %s\n", shown_.c_str(), a.message.c_str());
            core->readFailed(pv, failedReadStatus);
        } else if (!fields) {
            core->readFailed(pv, ECA_BADTYPE); // its part is gone from the structure
        } else {
            store(*fields, a.value);
        }
        // the outcome first: a list read counts the reply by it
        core->readAnswered(pv);
        return;
    }
    case Arrival::written: {
        std::unique_ptr<PvaWrite> done = take(writes, a.serial);
        if (!done)
            return;
        writeMessage = a.message;
        core->written(pv, a.ok ? ECA_NORMAL : refusedStatus);
        return;
    }
    case Arrival::updated:
        if (!a.ok) {
            // the server ended the subscription: what the buffer holds is no
            // longer known to be the value; a subscribe() asks anew
            endMonitor();
            errlogPrintf("zuvodAV::subscribe: %s: %s\n", shown_.c_str(), a.message.c_str());
            core->updated(pv, false);
            return;
        }
        while (monitor.valid() && monitor.poll()) {
            if (!monitor.root)
                continue;
            if (monitor.root != monitorRoot) {
                std::unique_ptr<Fields> fields = fieldsOf(*monitor.root);
                if (!fields)
                    continue; // its part is gone from the structure: nothing to follow
                monitorFields = std::move(fields);
                monitorRoot = monitor.root;
            }
            if (!core->updateArriving(pv))
                return; // this link is gone with its PV's channel
            // pvAccess marks an update into which a full queue merged others
            if (!monitor.overrun.isEmpty())
                core->lost(pv, 1);
            if (!applyUpdate())
                return; // this link is gone with its PV's channel
        }
        return;
    }
}

void PvaLink::introduceWith(const pvd::PVStructure::const_shared_pointer& request) {
    intro.reset(new Read(*this, Arrival::introduced, 0));
    try {
        intro->op = channel.get(intro.get(), request);
    } catch (const std::exception& e) {
        errlogPrintf("zuvodAV: %s: %s\n", shown_.c_str(), e.what());
        intro.reset();
    }
}

bool PvaLink::applyUpdate() {
    if (holdsWhole) {
        store(*monitorFields, monitor.root, false, &monitor.changed);
        return core->updated(pv, true);
    }
    Changes changes = changesOf(*monitorFields, monitor.changed);
    BufferView b = core->buffers(pv);
    // what the PV held, to tell whether the update brought other properties
    std::size_t infoSize = b.info && changes.properties ? dbr_size[controlRequestType(b.type)] : 0;
    std::vector<char> before(static_cast<const char*>(b.info), static_cast<const char*>(b.info) + infoSize);
    store(*monitorFields, monitor.root, changes.properties, &monitor.changed);
    b = core->buffers(pv);
    bool other = infoSize && b.info && !sameProperties(before.data(), b.info, b.type);
    if (other && !core->propertiesChanged(pv))
        return false;
    // an update of its properties only: no value event, as a Channel Access
    // server sends the value's subscription none
    if (changes.properties && !changes.value)
        return true;
    return core->updated(pv, true);
}

std::unique_ptr<Fields> PvaLink::fieldsOf(const pvd::PVStructure& root) const {
    if (path_.empty())
        return std::unique_ptr<Fields>(new Fields(root));
    pvd::PVField::const_shared_pointer at = root.getSubField(path_);
    if (!at)
        return nullptr;
    if (at->getField()->getType() == pvd::structure)
        return std::unique_ptr<Fields>(new Fields(static_cast<const pvd::PVStructure&>(*at)));
    return std::unique_ptr<Fields>(new Fields(Fields::plain(*at)));
}

bool PvaLink::introduce(const Fields* fields, const pvd::StructureConstPtr& whole) {
    Shape shape = fields ? shapeOf(*fields) : Shape{caTypeNoAccess, 1, false, false};
    // A write converts into this structure's field `valueAt` (on the
    // caller's thread, before it is sent), and goes to that field.
    plain = fields && fields->root->getStructure()->getNumberFields() == 0;
    // a structure of none of the three shapes: held whole, read as its type ID
    holdsWhole = fields && !plain && shape.type == caTypeNoAccess;
    whole_.clear();
    if (holdsWhole)
        shape = Shape{caTypeString, 1, false, false};
    isEnum = shape.isEnum;
    isArray = shape.isArray;
    structure = fields ? whole : pvd::StructureConstPtr();
    valueAt = plain ? path_ : path_.empty() ? std::string() : path_ + ".value";
    valueAtFirst = valueAt;
    choices = fields ? choicesOf(*fields->root) : std::vector<std::string>();
    bool sized = core->sizeAtConnection(pv, shape.type, shape.count ? shape.count : 1);
    BufferView b = core->buffers(pv);
    if (sized && b.info && fields)
        storeControl(*fields->root, b.type, b.info, choices);
    state_ = cs_conn;
    endMonitor();
    if (sized && core->subscribed(pv))
        startMonitor();
    return core->connected(pv, sized);
}

bool PvaLink::store(const Fields& fields, const pvd::PVStructure::const_shared_pointer& reply,
                    bool withControl, const pvd::BitSet* changed) {
    BufferView b = core->buffers(pv);
    int type = valueRequestType(b.type);
    if (type < 0 || !b.data)
        return false;
    if (holdsWhole) {
        storeWhole(fields, reply, changed, b, type);
        return true;
    }
    const pvd::PVStructure& root = *fields.root;
    Shape shape = shapeOf(fields);
    if (shape.type == caTypeNoAccess || shape.isEnum != isEnum) {
        // the server's type changed under the same connection
        core->readFailed(pv, ECA_BADTYPE);
        return false;
    }
    if (shape.count > b.elements) {
        // a longer array than before: the buffer grows, the control part kept
        if (!core->grow(pv, shape.count))
            return false;
        b = core->buffers(pv);
    }
    if (isEnum)
        choices = choicesOf(root);
    unsigned long count;
    try {
        count = storeValue(fields, b.type, dbr_value_ptr(b.data, type), b.elements, choices);
    } catch (const std::exception& e) {
        // a text that is no number, say: no value of this type, as a Channel
        // Access server refuses such a read
        errlogPrintf("zuvodAV: %s: %s\n", shown_.c_str(), e.what());
        core->readFailed(pv, failedReadStatus);
        return false;
    }
    storeAlarmAndTime(fields, b.data);
    if (b.info && withControl)
        storeControl(root, b.type, b.info, choices);
    core->stored(pv, count);
    return true;
}

void PvaLink::storeWhole(const Fields& fields, const pvd::PVStructure::const_shared_pointer& root,
                         const pvd::BitSet* changed, const BufferView& b, int type) {
    whole_.hold(root, *fields.root, changed);
    char* text = static_cast<char*>(dbr_value_ptr(b.data, type));
    std::memset(text, 0, MAX_STRING_SIZE);
    std::strncpy(text, whole_.id().c_str(), MAX_STRING_SIZE - 1);
    storeAlarmAndTime(fields, b.data);
    core->stored(pv, 1);
}

std::string PvaLink::writeTo(const std::string& path) {
    targetChoices.clear();
    if (path.empty()) {
        valueAt = valueAtFirst;
        return std::string();
    }
    if (!holdsWhole || !structure)
        return "holds no whole structure";
    std::string dotted = dottedPath(path);
    std::string full = dotted.empty() ? dotted : path_.empty() ? dotted : path_ + "." + dotted;
    // the field as the structure of the last first reply has it, unions not followed
    pvd::FieldConstPtr at = full.empty() ? pvd::FieldConstPtr() : structure;
    for (std::size_t from = 0; at && from <= full.size();) {
        std::size_t dot = std::min(full.find('.', from), full.size());
        at = at->getType() == pvd::structure
                 ? static_cast<const pvd::Structure&>(*at).getField(full.substr(from, dot - from))
                 : pvd::FieldConstPtr();
        from = dot + 1;
    }
    if (!at)
        return "has no field " + shownName(path);
    bool enumeration = at->getType() == pvd::structure &&
                       static_cast<const pvd::Structure&>(*at).getField("index") &&
                       static_cast<const pvd::Structure&>(*at).getField("choices");
    if (at->getType() != pvd::scalar && at->getType() != pvd::scalarArray && !enumeration)
        return "its field " + shownName(path) + " is no scalar, array or enumeration";
    if (enumeration)
        if (const pvd::PVField* held = whole_.holds() ? Whole::find(*whole_.structure(), path) : nullptr)
            targetChoices = choicesOf(static_cast<const pvd::PVStructure&>(*held), "choices");
    valueAt = full;
    return std::string();
}

bool PvaLink::ask() {
    std::unique_ptr<Read> read(new Read(*this, Arrival::read, ++serials));
    try {
        read->op = channel.get(read.get(), requests.get);
    } catch (const std::exception& e) {
        errlogPrintf("zuvodAV::get: %s: %s\n", shown_.c_str(), e.what());
        return false;
    }
    reads.push_back(std::move(read));
    return true;
}

std::string PvaLink::convertible(const void* values, unsigned long count, caDatatype type) {
    // Converted into the structure of the last first reply, on the caller's
    // thread: pvAccess' own thread could only fail the write.
    if (!structure)
        return std::string();
    if (holdsWhole && valueAt == valueAtFirst)
        return "a whole structure is written by its fields (putField)";
    try {
        pvd::BitSet marks;
        (void)putStructure(structure, static_cast<const char*>(values), type, count, writeChoices(), marks,
                           valueAt);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

int PvaLink::write(zuvodAV&, const void* values, unsigned long count, caDatatype type, bool completion) {
    writeMessage.clear();
    // More elements than a scalar holds: refused before anything is sent, as
    // libca refuses them.
    if (count > 1 && !isArray)
        return ECA_BADCOUNT;
    std::unique_ptr<PvaWrite> w(new PvaWrite(*this, *hub, ++serials));
    const char* bytes = static_cast<const char*>(values);
    w->values.assign(bytes, bytes + count * dbr_value_size[type]);
    w->type = type;
    w->count = count;
    w->choices = writeChoices();
    w->valueAt = valueAt;
    try {
        w->op = channel.put(w.get(), requests.putOf(valueAt, completion));
    } catch (const std::exception& e) {
        writeMessage = e.what();
        if (writeMessage.empty())
            writeMessage = "refused";
        return refusedStatus;
    }
    writes.push_back(std::move(w));
    return ECA_NORMAL;
}

void PvaWrite::putBuild(const pvd::StructureConstPtr& build, Args& args) {
    args.root = putStructure(build, values.data(), type, count, choices, args.tosend, valueAt);
}

// ---------------------------------------------------------------------------
// The kind, as the core sees it

namespace {

class PvaKind final : public ChannelKind {
public:
    explicit PvaKind(Wakeup& w) : wakeup(w) {}
    // Its link holds pvAccess' shared pointers: it is made apart from the PV.
    Channel* open(zuvodAV& pv, const char* name, const char* rest, void*, std::size_t) override {
        if (!*rest)
            throw std::runtime_error("zuvodAV::link: unknown error");
        // pvAccess' own bound, which it would throw as a runtime_error of its own words
        if (std::strlen(rest) > epics::pvAccess::MAX_CHANNEL_NAME_LENGTH)
            throw std::invalid_argument("zuvodAV::link: channel name too long");
        PartName part = splitPart(rest, name);
        try {
            if (!hub)
                hub = newHub(wakeup);
            return new PvaLink(pv, *hub, name, part);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("zuvodAV::link: ") + e.what());
        }
    }
    bool run() override { return hub && hub->run(); }
    // The context's client goes, and with it this instance.
    void shutdown() override {
        delete hub;
        delete this;
    }

private:
    Wakeup& wakeup;
    PvaHub* hub = nullptr;
};

} // namespace

} // namespace zuvodav

extern "C" __attribute__((visibility("default"))) zuvodav::ChannelKind*
zuvodav_channel_kind(unsigned version, zuvodav::ChannelEvents& core, zuvodav::Wakeup& wakeup) {
    if (version != zuvodav::kindInterfaceVersion)
        return nullptr;
    static std::once_flag once;
    std::call_once(once, [&core] { zuvodav::core = &core; });
    // one for each context (each thread's PVs), with a client of its own
    return new (std::nothrow) zuvodav::PvaKind(wakeup);
}
