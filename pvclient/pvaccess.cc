// A PV over pvAccess: the same calls as over Channel Access, through
// pvAccessCPP's simple client (pvac).  pvAccess calls back on threads of its
// own; those callbacks only record what arrived and wake the caller's
// thread, which applies it inside the library's waiting calls: the replies
// land in the same DBR_TIME_ and DBR_CTRL_ buffers as Channel Access ones,
// and every event runs on the caller's thread, as for Channel Access.
//
// What pvAccess' normative types become in those buffers: pvamapping.h.
#include "pvaccess.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <pv/clientFactory.h>
#include <pv/createRequest.h>
#include <pv/logger.h>
#include <pv/pvaConstants.h>
#include <pv/pvData.h>
#include <pva/client.h>

#include <db_access.h>
#include <errlog.h>

#include "pvamapping.h"
#include "pvimpl.h"

namespace zuvodav {

// ---------------------------------------------------------------------------
// What pvAccess' threads hand over

namespace {

// One thing that arrived for a PV's channel.
struct Arrival {
    enum Kind { connected, disconnected, introduced, read, written, updated } kind;
    explicit Arrival(Kind k) : kind(k) {}
    // How an operation ended: in success or not, with pvAccess' words.
    Arrival(Kind k, bool succeeded, const std::string& words, unsigned long of = 0)
        : kind(k), ok(succeeded), message(words), serial(of) {}
    bool ok = true;
    std::string message;
    pvd::PVStructure::const_shared_pointer value;
    unsigned long serial = 0; // of the read or write it answers
};

} // namespace

class PvaLink;
class PvaWrite;

// The client: one provider, the wake-up pipe, and what has arrived.
class PvaHub {
public:
    PvaHub() : provider("pva") {
        if (::pipe(wake) != 0)
            throw std::runtime_error("zuvodAV::link: no pipe for pvAccess' wake-ups");
        for (int fd : wake) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ~PvaHub() {
        awaitLingering();
        provider.disconnect();
        ::close(wake[0]);
        ::close(wake[1]);
    }
    PvaHub(const PvaHub&) = delete;
    PvaHub& operator=(const PvaHub&) = delete;

    // From pvAccess' threads (and the caller's, when pvac calls back at once):
    // queues, and wakes the caller's thread if it sleeps, through the pipe
    // when it sleeps in poll(), else through a condition.
    void hand(PvaLink* link, Arrival arrival);
    int arm();
    void disarm();
    void sleep(double seconds);
    // On the caller's thread: applies what has arrived, in order.
    bool run(caContext& context);
    // A link is going: nothing of it is applied any more.
    void forget(const PvaLink* link);
    // A write's answer, from pvAccess' thread: to its link, or, once the
    // link has gone, the end of its lingering.
    void answered(PvaWrite& write, Arrival arrival);
    // A link is going with writes not yet answered: they are kept, with the
    // channel, until answered (a write whose PV is unlinked, destroyed or
    // linked anew at once is still written, as libca writes it), and waited
    // for a while when the program ends.
    void linger(const pvac::ClientChannel& channel, std::vector<std::unique_ptr<PvaWrite>>& writes);

    pvac::ClientProvider provider;
    int wake[2] = {-1, -1};

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        PvaLink* link;
        Arrival arrival;
    };
    std::mutex lock;
    std::condition_variable woken;
    bool armed = false;    // the caller's thread sleeps in poll() on the pipe
    bool sleeping = false; // ... or on `woken`
    bool piped = false;    // a byte is in the pipe
    std::vector<Pending> queue;
    // The caller's thread's: the room of an earlier queue, handed back to it
    // so that queueing an update does not allocate.
    std::vector<Pending> spare;
    // What run() is going through, so that a link that an event destroys is skipped.
    std::vector<Pending>* running = nullptr;

    struct Lingering {
        pvac::ClientChannel channel;
        std::unique_ptr<PvaWrite> write;
    };
    // Ends the lingering writes that are answered (the caller's thread).
    void endAnswered();
    // At the end: the lingering writes' answers, for as long as a write
    // may take (the time-out of a waiting call, at most).
    void awaitLingering();
    std::vector<Lingering> lingering;
    std::size_t lingeringAnswered = 0; // under the lock
    std::condition_variable lingeringEnded;
};

namespace {
PvaHub* hub = nullptr;

PvaHub& theHub() {
    if (!hub) {
        // pvAccess prints its log on standard output, among the program's own
        // lines (a machine without broadcast interfaces gets a line at start):
        // only what ends it is let through; the library says what failed.
        epics::pvAccess::pvAccessSetLogLevel(epics::pvAccess::logLevelFatal);
        epics::pvAccess::ClientFactory::start();
        hub = new PvaHub();
    }
    return *hub;
}

// What a subscription asks for: the whole structure, and room in pvAccess'
// queue for four updates.  Its default of two folds the third update that
// arrives while the caller's thread is busy into the second (the first waits
// for the caller, the second is the last free one); four keeps three, as
// pvxs' default does, for one more copy of the structure or two.
const pvd::PVStructure::const_shared_pointer& monitorRequest() {
    static const pvd::PVStructure::const_shared_pointer request =
        pvd::createRequest("record[queueSize=4]field()");
    return request;
}

// A write with completion asks the server to answer once the record has
// processed (qsrv's block=true), as Channel Access' put with callback is
// answered; a plain write is answered once the value is taken.
const pvd::PVStructure::const_shared_pointer& putRequest(bool completion) {
    static const pvd::PVStructure::const_shared_pointer plain = pvd::createRequest("field()");
    static const pvd::PVStructure::const_shared_pointer blocking =
        pvd::createRequest("record[block=true]field()");
    return completion ? blocking : plain;
}

// Channel Access' statuses for what pvAccess reports in words.
constexpr int refusedStatus = ECA_PUTFAIL;
constexpr int failedReadStatus = ECA_GETFAIL;
} // namespace

// A write: its values as the caller gave them, turned into the server's
// structure on pvAccess' thread.
class PvaWrite final : public pvac::ClientChannel::PutCallback {
public:
    PvaWrite(PvaLink& l, unsigned long s) : link(&l), serial(s) {}
    ~PvaWrite() override { op.cancel(); }
    PvaWrite(const PvaWrite&) = delete;
    PvaWrite& operator=(const PvaWrite&) = delete;
    void putBuild(const pvd::StructureConstPtr& build, Args& args) override;
    void putDone(const pvac::PutEvent& evt) override {
        if (evt.event == pvac::PutEvent::Cancel)
            return;
        hub->answered(*this,
                      Arrival(Arrival::written, evt.event == pvac::PutEvent::Success, evt.message, serial));
    }
    // Its PV's link; null once lingering (the hub's lock guards it).
    PvaLink* link;
    bool answered = false; // while lingering, under the hub's lock
    unsigned long serial;
    std::vector<char> values;
    caDatatype type = caTypeDouble;
    unsigned long count = 0;
    std::vector<std::string> choices; // of an enumeration, for a text
    pvac::Operation op;
};

// One PV's pvAccess channel.  Its callbacks run on pvAccess' threads and only
// hand over; the rest runs on the caller's thread.
class PvaLink final : public pvac::ClientChannel::ConnectCallback,
                      public pvac::ClientChannel::MonitorCallback {
public:
    PvaLink(zuvodAV& owner, const char* givenName)
        : pv(owner), name(givenName), channel(theHub().provider.connect(name.substr(6))) {
        channel.addConnectListener(this);
    }
    ~PvaLink() {
        // pvac waits for callbacks in progress: none runs after these
        channel.removeConnectListener(this);
        endMonitor();
        intro.reset();
        reads.clear(); // each cancels its operation
        hub->linger(channel, writes);
        hub->forget(this);
        *alive = false;
    }
    PvaLink(const PvaLink&) = delete;
    PvaLink& operator=(const PvaLink&) = delete;

    // A get, of the introduction at each connection or of a read.
    struct Read final : pvac::ClientChannel::GetCallback {
        Read(PvaLink& l, Arrival::Kind k, unsigned long s) : link(l), kind(k), serial(s) {}
        ~Read() override { op.cancel(); }
        void getDone(const pvac::GetEvent& evt) override {
            if (evt.event == pvac::GetEvent::Cancel)
                return;
            Arrival a(kind, evt.event == pvac::GetEvent::Success, evt.message, serial);
            a.value = evt.value;
            hub->hand(&link, std::move(a));
        }
        PvaLink& link;
        Arrival::Kind kind;
        unsigned long serial;
        pvac::Operation op;
    };

    void connectEvent(const pvac::ConnectEvent& evt) override {
        hub->hand(this, Arrival{evt.connected ? Arrival::connected : Arrival::disconnected});
    }
    void monitorEvent(const pvac::MonitorEvent& evt) override {
        if (evt.event == pvac::MonitorEvent::Data)
            hub->hand(this, Arrival{Arrival::updated});
        else if (evt.event == pvac::MonitorEvent::Fail)
            hub->hand(this, Arrival(Arrival::updated, false, evt.message));
    }

    // Applies one arrival on the caller's thread, running the events it brings.
    void apply(caContext& context, Arrival& a);

    void startMonitor() {
        if (monitor.valid() || state != cs_conn)
            return;
        try {
            monitor = channel.monitor(this, monitorRequest());
        } catch (const std::exception& e) {
            errlogPrintf("zuvodAV::subscribe: %s: %s\n", name.c_str(), e.what());
        }
    }
    void endMonitor() {
        if (!monitor.valid())
            return;
        monitor.cancel();
        monitor = pvac::Monitor();
        monitorFields.reset();
        monitorRoot.reset();
    }

    // The first reply after a connection: the buffers sized and the control
    // information read; then the connection event.
    void introduce(caContext& context, const Fields& fields);
    // A reply or update into the value buffer (and the control buffer, unless
    // an update says it did not change); false when it could not be.
    bool store(const Fields& fields, bool withControl = true);
    // Asks for the value; false when pvAccess refused at once.
    bool ask();
    template <class Op>
    static std::unique_ptr<Op> take(std::vector<std::unique_ptr<Op>>& ops, unsigned long serial) {
        for (auto it = ops.begin(); it != ops.end(); ++it)
            if ((*it)->serial == serial) {
                std::unique_ptr<Op> op = std::move(*it);
                ops.erase(it);
                return op;
            }
        return nullptr;
    }

    zuvodAV& pv;
    std::string name;
    bool isEnum = false;
    bool isArray = false;
    // The structure of the last connection's first reply: a write's values
    // are converted into it on the caller's thread before they are sent.
    pvd::StructureConstPtr structure;
    // False once the link is gone: an event may unlink or destroy its PV.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    pvac::ClientChannel channel;
    channel_state state = cs_never_conn;
    std::unique_ptr<Read> intro;
    // A get() made before the connection: the first reply, asked for after
    // it, answers it too (after the connection event has seen the buffers unread).
    bool readOnIntro = false;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::unique_ptr<PvaWrite>> writes;
    pvac::Monitor monitor;
    // The fields of the monitor's structure, while pvac keeps it.
    pvd::PVStructure::const_shared_pointer monitorRoot;
    std::unique_ptr<Fields> monitorFields;
    unsigned long serials = 0;
    // The answer to the last write, in words.
    std::string writeMessage;
    // State names of an enumeration, as the last reply gave them.
    std::vector<std::string> choices;
};

void PvaHub::hand(PvaLink* link, Arrival arrival) {
    bool throughPipe = false, notify = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (queue.empty()) {
            throughPipe = armed && !piped;
            piped = piped || throughPipe;
            notify = sleeping;
        }
        queue.push_back(Pending{link, std::move(arrival)});
    }
    if (throughPipe) {
        char byte = 1;
        ssize_t n = ::write(wake[1], &byte, 1);
        (void)n; // a full pipe wakes the reader all the same
    }
    if (notify)
        woken.notify_one();
}

int PvaHub::arm() {
    std::lock_guard<std::mutex> guard(lock);
    if (!queue.empty())
        return -1;
    armed = true;
    return wake[0];
}

void PvaHub::disarm() {
    std::lock_guard<std::mutex> guard(lock);
    armed = false;
}

void PvaHub::sleep(double seconds) {
    // A timed wait, as pvAccess' own blocking calls wait: the waiting calls
    // sleep in slices of half a second or less.
    seconds = std::min(std::max(seconds, 0.0), 3600.0);
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> guard(lock);
    if (!queue.empty() || seconds == 0.0)
        return;
    sleeping = true;
    woken.wait_until(guard, deadline, [this] { return !queue.empty(); });
    sleeping = false;
}

void PvaHub::forget(const PvaLink* link) {
    {
        std::lock_guard<std::mutex> guard(lock);
        queue.erase(
            std::remove_if(queue.begin(), queue.end(), [link](const Pending& p) { return p.link == link; }),
            queue.end());
    }
    if (running)
        for (Pending& p : *running)
            if (p.link == link)
                p.link = nullptr;
}

void PvaHub::answered(PvaWrite& write, Arrival arrival) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!write.link) {
            write.answered = true;
            ++lingeringAnswered;
            lingeringEnded.notify_all();
            return;
        }
    }
    hand(write.link, std::move(arrival));
}

void PvaHub::linger(const pvac::ClientChannel& channel, std::vector<std::unique_ptr<PvaWrite>>& writes) {
    if (writes.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (std::unique_ptr<PvaWrite>& w : writes)
            w->link = nullptr;
    }
    for (std::unique_ptr<PvaWrite>& w : writes)
        lingering.push_back(Lingering{channel, std::move(w)});
    writes.clear();
}

void PvaHub::endAnswered() {
    if (lingering.empty())
        return;
    std::vector<Lingering> ended;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (lingeringAnswered == 0)
            return;
        auto kept = std::stable_partition(lingering.begin(), lingering.end(),
                                          [](const Lingering& l) { return !l.write->answered; });
        std::move(kept, lingering.end(), std::back_inserter(ended));
        lingering.erase(kept, lingering.end());
        lingeringAnswered = 0;
    }
    // destroyed without the lock: pvac may wait for the callback that answered
}

void PvaHub::awaitLingering() {
    {
        std::unique_lock<std::mutex> guard(lock);
        lingeringEnded.wait_for(guard, std::chrono::seconds(2), [this] {
            return std::all_of(lingering.begin(), lingering.end(),
                               [](const Lingering& l) { return l.write->answered; });
        });
    }
    lingering.clear();
}

bool PvaHub::run(caContext& context) {
    endAnswered();
    std::vector<Pending> arrived;
    bool drain;
    {
        std::lock_guard<std::mutex> guard(lock);
        arrived.swap(queue);
        queue.swap(spare);
        drain = piped;
        piped = false;
    }
    if (drain) {
        char bytes[64];
        while (::read(wake[0], bytes, sizeof bytes) > 0) {
        }
    }
    bool any = !arrived.empty();
    std::vector<Pending>* outer = running;
    running = &arrived;
    for (Pending& p : arrived)
        if (p.link)
            p.link->apply(context, p.arrival);
    running = outer;
    arrived.clear();
    if (spare.capacity() == 0)
        spare.swap(arrived);
    return any;
}

void PvaLink::apply(caContext& context, Arrival& a) {
    zuvodAV& p = pv;
    std::shared_ptr<bool> token = alive;
    switch (a.kind) {
    case Arrival::connected:
        // What the channel holds now is learnt from a first reply.
        if (intro)
            return;
        intro.reset(new Read(*this, Arrival::introduced, 0));
        try {
            intro->op = channel.get(intro.get());
        } catch (const std::exception& e) {
            errlogPrintf("zuvodAV: %s: %s\n", name.c_str(), e.what());
            intro.reset();
        }
        return;
    case Arrival::disconnected: {
        // also the first notice, before any connection, and a loss before the
        // first reply: the next connection asks again (a read waiting on it too)
        intro.reset();
        if (state != cs_conn)
            return;
        endMonitor();
        reads.clear();
        writes.clear();
        if (p.readsOutstanding) {
            p.readsOutstanding = 0;
            p.status = ECA_DISCONN;
        }
        if (p.putsOutstanding) {
            p.putsOutstanding = 0;
            p.putStatus = ECA_DISCONN;
        }
        state = cs_prev_conn;
        zuvodAV* pvp = &p;
        caContext::InDownEvent down(context, pvp);
        context.runEvent([pvp] { pvp->connectionDownEvent(); });
        return;
    }
    case Arrival::introduced:
        intro.reset();
        if (!a.ok || !a.value) {
            errlogPrintf("zuvodAV: %s: %s\n", name.c_str(), a.message.c_str());
            if (readOnIntro) {
                readOnIntro = false;
                --p.readsOutstanding;
                p.status = failedReadStatus;
            }
            return;
        }
        {
            Fields fields(*a.value);
            introduce(context, fields);
            // the connection event may have unlinked or destroyed the PV
            if (*token && readOnIntro) {
                readOnIntro = false;
                --p.readsOutstanding;
                store(fields);
            }
        }
        return;
    case Arrival::read: {
        std::unique_ptr<Read> done = take(reads, a.serial);
        if (!done)
            return;
        if (p.readsOutstanding)
            --p.readsOutstanding;
        if (!a.ok || !a.value) {
            p.status = failedReadStatus;
            p.readingValid = false;
            errlogPrintf("zuvodAV::get: %s: %s\n", name.c_str(), a.message.c_str());
        } else {
            store(Fields(*a.value));
        }
        return;
    }
    case Arrival::written: {
        std::unique_ptr<PvaWrite> done = take(writes, a.serial);
        if (!done)
            return;
        if (p.putsOutstanding)
            --p.putsOutstanding;
        p.putStatus = a.ok ? ECA_NORMAL : refusedStatus;
        writeMessage = a.message;
        return;
    }
    case Arrival::updated:
        if (!a.ok) {
            // the server ended the subscription: what the buffer holds is no
            // longer known to be the value; a subscribe() asks anew
            endMonitor();
            p.readingValid = false;
            errlogPrintf("zuvodAV::subscribe: %s: %s\n", name.c_str(), a.message.c_str());
            zuvodAV* pvp = &p;
            context.runEvent([pvp] { pvp->valueChangedEvent(); });
            return;
        }
        while (*token && monitor.valid() && monitor.poll()) {
            if (!monitor.root)
                continue;
            if (monitor.root != monitorRoot) {
                monitorFields.reset(new Fields(*monitor.root));
                monitorRoot = monitor.root;
            }
            store(*monitorFields, propertiesChanged(*monitorFields, monitor.changed));
            zuvodAV* pvp = &p;
            context.runEvent([pvp] { pvp->valueChangedEvent(); });
        }
        return;
    }
}

void PvaLink::introduce(caContext& context, const Fields& fields) {
    zuvodAV& p = pv;
    if (p.usedDatatype == caTypeNative)
        --zuvodAV::nconnecting;
    const pvd::PVStructure& root = *fields.root;
    Shape shape = shapeOf(fields);
    isEnum = shape.isEnum;
    isArray = shape.isArray;
    structure = root.getStructure();
    caDatatype used = shape.type;
    if (used != caTypeNoAccess && p.requestedDatatype != caTypeNative)
        used = p.requestedDatatype;
    p.usedDatatype = used;
    choices = choicesOf(root);
    bool sized = p.sizeBuffers(shape.count ? shape.count : 1);
    if (sized && p.info)
        storeControl(root, used, p.info, choices);
    state = cs_conn;
    endMonitor();
    if (sized && p.eventMask)
        startMonitor();
    zuvodAV* pvp = &p;
    context.runEvent([pvp, sized] {
        if (!sized)
            throw epicsExceptionOutOfMemory();
        pvp->connectionUpEvent();
    });
}

bool PvaLink::store(const Fields& fields, bool withControl) {
    zuvodAV& p = pv;
    int type = valueRequestType(p.usedDatatype);
    if (type < 0 || !p.data)
        return false;
    const pvd::PVStructure& root = *fields.root;
    Shape shape = shapeOf(fields);
    if (shape.type == caTypeNoAccess || shape.isEnum != isEnum) {
        // the server's type changed under the same connection
        p.status = ECA_BADTYPE;
        p.readingValid = false;
        return false;
    }
    if (shape.count > p.dataElements) {
        // a longer array than before: the buffer grows, the control part kept
        std::vector<char> control;
        if (p.info) {
            const char* at = static_cast<const char*>(p.info);
            control.assign(at, at + dbr_size[controlRequestType(p.usedDatatype)]);
        }
        if (!p.sizeBuffers(shape.count))
            throw epicsExceptionOutOfMemory();
        if (p.info && !control.empty())
            std::memcpy(p.info, control.data(), control.size());
    }
    if (isEnum)
        choices = choicesOf(root);
    unsigned long count;
    try {
        count = storeValue(fields, p.usedDatatype, dbr_value_ptr(p.data, type), p.dataElements, choices);
    } catch (const std::exception& e) {
        // a text that is no number, say: no value of this type, as a Channel
        // Access server refuses such a read
        errlogPrintf("zuvodAV: %s: %s\n", name.c_str(), e.what());
        p.status = failedReadStatus;
        p.readingValid = false;
        return false;
    }
    // elements past a shorter reply read as zero
    if (count < p.lastReplyElements)
        std::memset(static_cast<char*>(p.data) + dbr_size_n(type, count), 0,
                    dbr_size_n(type, p.lastReplyElements) - dbr_size_n(type, count));
    storeAlarmAndTime(fields, p.data);
    if (p.info && withControl)
        storeControl(root, p.usedDatatype, p.info, choices);
    p.lastReplyElements = count;
    p.readingValid = true;
    p.status = ECA_NORMAL;
    return true;
}

bool PvaLink::ask() {
    std::unique_ptr<Read> read(new Read(*this, Arrival::read, ++serials));
    try {
        read->op = channel.get(read.get());
    } catch (const std::exception& e) {
        errlogPrintf("zuvodAV::get: %s: %s\n", name.c_str(), e.what());
        pv.status = failedReadStatus;
        pv.readingValid = false;
        return false;
    }
    reads.push_back(std::move(read));
    ++pv.readsOutstanding;
    pv.status = ECA_TIMEOUT; // until the reply says otherwise
    return true;
}

void PvaWrite::putBuild(const pvd::StructureConstPtr& build, Args& args) {
    args.root = putStructure(build, values.data(), type, count, choices, args.tosend);
}

// ---------------------------------------------------------------------------
// The context's side

bool pvaActive() { return hub != nullptr; }

int pvaArm() { return hub ? hub->arm() : -1; }

void pvaDisarm() {
    if (hub)
        hub->disarm();
}

void pvaSleep(double seconds) {
    if (hub)
        hub->sleep(seconds);
}

bool pvaRunArrived(caContext& context) { return hub && hub->run(context); }

void pvaShutdown() {
    delete hub;
    hub = nullptr;
}

} // namespace zuvodav

// ---------------------------------------------------------------------------
// The PV's calls over pvAccess

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::PvaLink;

void zuvodAV::pvaOpen(caContext& context, const char* channelName) {
    if (!channelName[6])
        throw std::runtime_error("zuvodAV::link: unknown error");
    // pvAccess' own bound, which it would throw as a runtime_error of its own words
    if (std::strlen(channelName + 6) > epics::pvAccess::MAX_CHANNEL_NAME_LENGTH)
        throw std::invalid_argument("zuvodAV::link: channel name too long");
    try {
        pva = new PvaLink(*this, channelName);
    } catch (const std::bad_alloc&) {
        throw epicsExceptionOutOfMemory();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("zuvodAV::link: ") + e.what());
    }
    ++nconnecting;
    context.enlist(this);
}

void zuvodAV::pvaRelease(caContext& context) {
    context.cancelLink(this);
    context.delist(this);
    PvaLink* link = pva;
    pva = nullptr;
    readsOutstanding = 0;
    eventMask = 0;
    putsOutstanding = 0;
    delete link;
    freeBuffers();
    if (usedDatatype == caTypeNative)
        --nconnecting;
    usedDatatype = caTypeNative;
}

const char* zuvodAV::pvaName() const { return pva->name.c_str(); }

channel_state zuvodAV::pvaState() const { return pva->state; }

void zuvodAV::pvaGet(caContext& context, const Deadline& deadline) {
    // Not connected yet, and its first reply not yet asked for: that reply,
    // which comes after this call, is this read's too (one round trip less).
    bool onIntro = pva->state == cs_never_conn && !pva->intro && !pva->readOnIntro;
    if (onIntro) {
        pva->readOnIntro = true;
        ++readsOutstanding;
        status = ECA_TIMEOUT;
    }
    waitConnected(context, deadline, "zuvodAV::get");
    if (!data)
        throw epicsExceptionOutOfMemory();
    if (zuvodav::valueRequestType(usedDatatype) < 0)
        throw std::runtime_error(std::string("zuvodAV::get: ") + name() +
                                 " has no value of a normative type (NTScalar, NTScalarArray, NTEnum)");
    // waitConnected() leaves it linked (or throws); an event may unlink it in the wait below
    // cppcheck-suppress nullPointerRedundantCheck
    bool answered = onIntro && !pva->readOnIntro;
    if (!answered && !pva->ask()) {
        context.deliver();
        return;
    }
    context.waitFor(deadline, [this] { return !pva || readsOutstanding == 0; });
    context.deliver();
    if (!pva)
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    if (status == ECA_DISCONN)
        throw std::runtime_error(std::string("zuvodAV::get: ") + name() + " " + connectionStateStr());
}

void zuvodAV::pvaPut(caContext& context, const Deadline& deadline, const void* value, unsigned long elements,
                     caDatatype datatype, bool wait) {
    const char* operation = wait ? "zuvodAV::putWait" : "zuvodAV::put";
    // checkWritable() left it linked (or threw); an event may unlink it in the wait below
    // cppcheck-suppress nullPointerRedundantCheck
    PvaLink& link = *pva;
    // More elements than a scalar holds: refused before anything is sent, as
    // libca refuses them.
    if (elements > 1 && !link.isArray) {
        putStatus = ECA_BADCOUNT;
        if (!wait) {
            zuvodav::reportStatus(ECA_BADCOUNT, operation);
            context.deliver();
            return;
        }
        context.deliver();
        throw std::runtime_error(std::string(operation) + ": " + name() +
                                 " refused the write: " + ca_message(ECA_BADCOUNT));
    }
    // A value that does not convert into the server's type is the caller's
    // mistake, not a refusal of the server's: said so, and nothing is sent.
    if (link.structure) {
        try {
            epics::pvData::BitSet marks;
            (void)zuvodav::putStructure(link.structure, static_cast<const char*>(value), datatype, elements,
                                        link.choices, marks);
        } catch (const std::exception& e) {
            context.deliver();
            throw std::invalid_argument(std::string(operation) + ": " + name() +
                                        ": the value does not convert to its type: " + e.what());
        }
    }
    std::unique_ptr<zuvodav::PvaWrite> write(new zuvodav::PvaWrite(link, ++link.serials));
    const char* bytes = static_cast<const char*>(value);
    write->values.assign(bytes, bytes + elements * dbr_value_size[datatype]);
    write->type = datatype;
    write->count = elements;
    write->choices = link.choices;
    try {
        write->op = link.channel.put(write.get(), zuvodav::putRequest(wait));
    } catch (const std::exception& e) {
        putStatus = ECA_PUTFAIL;
        context.deliver();
        throw std::runtime_error(std::string(operation) + ": " + name() + " refused the write: " + e.what());
    }
    link.writes.push_back(std::move(write));
    ++putsOutstanding;
    putStatus = ECA_NORMAL;
    if (!wait) {
        context.pollOnce();
        context.deliver();
        return;
    }
    std::string what = std::string(operation) + ": " + name();
    context.waitFor(deadline, [this] { return !pva || putsOutstanding == 0; });
    context.deliver();
    if (!pva)
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    if (putsOutstanding)
        throw std::runtime_error(what + " timed out");
    if (putStatus == ECA_DISCONN || pva->state != cs_conn)
        throw std::runtime_error(what + " " + connectionStateStr());
    if (putStatus != ECA_NORMAL)
        throw std::runtime_error(what + " refused the write: " + pva->writeMessage);
}

void zuvodAV::pvaSubscribe() {
    if (data)
        pva->startMonitor();
}

void zuvodAV::pvaUnsubscribe() { pva->endMonitor(); }

bool zuvodAV::hasPva(zuvodAV* const* first, zuvodAV* const* last) {
    if (!zuvodav::pvaActive())
        return false; // no pvAccess channel was ever made
    return std::any_of(first, last, [](const zuvodAV* pv) { return pv && pv->pva; });
}

int zuvodAV::pvaGetPVs(caContext& context, const Deadline& deadline, zuvodAV* const* first,
                       zuvodAV* const* last) {
    struct Entry {
        zuvodAV* pv;
        std::shared_ptr<bool> alive; // false once the PV's link is gone (unlinked or destroyed)
        std::size_t first;           // the entry it repeats; itself when listed once
        bool asked;
    };
    std::vector<zuvodAV*> overCa;
    std::vector<Entry> entries;
    std::unordered_map<const zuvodAV*, std::size_t> firstEntry;
    for (zuvodAV* const* at = first; at != last; ++at) {
        zuvodAV* pv = *at;
        if (!pv || !pv->pva) {
            overCa.push_back(pv);
            continue;
        }
        // a PV listed again shares the outcome of its first entry
        std::size_t repeats = firstEntry.emplace(pv, entries.size()).first->second;
        entries.push_back(Entry{pv, pv->pva->alive, repeats, false});
    }
    // Asks those that are connected now, the others the moment they connect.
    auto askConnected = [&entries] {
        bool all = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& e = entries[i];
            if (e.first != i || e.asked || !*e.alive)
                continue;
            channel_state state = e.pv->pva->state;
            if (state == cs_conn && e.pv->data && zuvodav::valueRequestType(e.pv->usedDatatype) >= 0) {
                e.asked = true;
                if (!e.pv->pva->ask())
                    continue;
            } else if (state == cs_never_conn) {
                all = false;
            }
        }
        return all;
    };
    // True once every PV is answered, or cannot be: asks those that connect meanwhile.
    std::function<bool()> answered = [&] {
        if (!askConnected())
            return false;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == i && *entries[i].alive && entries[i].asked &&
                entries[i].pv->readsOutstanding)
                return false;
        return true;
    };
    askConnected();
    int faults = 0;
    // one wait for both protocols' replies
    if (!overCa.empty()) {
        zuvodav::ListRead list(context, overCa.data(), overCa.data() + overCa.size());
        faults = list.run(deadline, &answered);
    }
    context.waitFor(deadline, answered);
    bool late = false; // a reply asked for and not come: the common wait ran out
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[entries[i].first];
        bool own = entries[i].first == i;
        if (!*e.alive) {
            ++faults; // unlinked or destroyed by an event meanwhile
            continue;
        }
        zuvodAV& pv = *e.pv;
        std::string what = std::string("caget: ") + pv.name();
        if (!e.asked) {
            ++faults; // never connected, disconnected, or no value to ask for: said as over Channel Access
            if (own)
                pv.listReadFailed(ECA_BADTYPE);
        } else if (pv.readsOutstanding) {
            ++faults; // the common wait ran out: said once, below
            late = true;
        } else if (pv.status != ECA_NORMAL) {
            ++faults;
            if (own)
                zuvodav::reportStatus(pv.status,
                                      (what + (pv.status == ECA_DISCONN ? " disconnected" : "")).c_str());
        }
    }
    if (late) {
        ++faults;
        zuvodav::reportStatus(ECA_TIMEOUT, "caget");
    }
    return faults;
}
