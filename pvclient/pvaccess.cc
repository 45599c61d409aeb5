// The pvAccess kind of channel (channel.h), through pvAccessCPP's simple
// client (pvac), in a shared object of its own that the library loads at the
// first "pva://" name.  pvAccess calls back on threads of its own; those
// callbacks only record what arrived and wake the caller's thread, which
// applies it inside the library's waiting calls: the replies land in the
// same DBR_TIME_ and DBR_CTRL_ buffers as Channel Access ones, and every
// event runs on the caller's thread, as for Channel Access.
//
// What pvAccess' normative types become in those buffers: pvamapping.h.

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

#include "channel.h"
#include "format.h"
#include "names.h"
#include "pvamapping.h"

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
    bool run();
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
// The core that the kind reports to.
ChannelEvents* core = nullptr;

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
class PvaLink final : public Channel,
                      public pvac::ClientChannel::ConnectCallback,
                      public pvac::ClientChannel::MonitorCallback {
public:
    PvaLink(zuvodAV& owner, const char* givenName)
        : pv(owner), name_(givenName), shown_(shownName(givenName)),
          channel(theHub().provider.connect(name_.substr(6))) {
        channel.addConnectListener(this);
    }
    ~PvaLink() override {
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
    void apply(Arrival& a);

    // The channel as the core sees it
    const char* name() const override { return name_.c_str(); }
    channel_state state() const override { return state_; }
    bool isArray() const override { return isArray_; }
    bool readOnFirstReply() override {
        if (state_ != cs_never_conn || intro || readOnIntro)
            return false;
        readOnIntro = true;
        return true;
    }
    bool readWaitsForFirstReply() const override { return readOnIntro; }
    bool read() override { return ask(); }
    std::string convertible(const void* values, unsigned long count, caDatatype type) override;
    std::string write(const void* values, unsigned long count, caDatatype type, bool completion) override;
    const std::string& writeAnswer() const override { return writeMessage; }
    void subscribe() override {
        if (core->buffers(pv).data)
            startMonitor();
    }
    void unsubscribe() override { endMonitor(); }

    void startMonitor() {
        if (monitor.valid() || state_ != cs_conn)
            return;
        try {
            monitor = channel.monitor(this, monitorRequest());
        } catch (const std::exception& e) {
            errlogPrintf("zuvodAV::subscribe: %s: %s\n", shown_.c_str(), e.what());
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
    void introduce(const Fields& fields);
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
    std::string name_;
    std::string shown_; // as messages show it
    bool isEnum = false;
    bool isArray_ = false;
    // The structure of the last connection's first reply: a write's values
    // are converted into it on the caller's thread before they are sent.
    pvd::StructureConstPtr structure;
    // False once the link is gone: an event may unlink or destroy its PV.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    pvac::ClientChannel channel;
    channel_state state_ = cs_never_conn;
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

bool PvaHub::run() {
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
            p.link->apply(p.arrival);
    running = outer;
    arrived.clear();
    if (spare.capacity() == 0)
        spare.swap(arrived);
    return any;
}

void PvaLink::apply(Arrival& a) {
    // An event may unlink or destroy the PV, and this link with it.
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
            errlogPrintf("zuvodAV: %s: %s\n", shown_.c_str(), e.what());
            intro.reset();
        }
        return;
    case Arrival::disconnected:
        // also the first notice, before any connection, and a loss before the
        // first reply: the next connection asks again (a read waiting on it too)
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
        if (!a.ok || !a.value) {
            errlogPrintf("zuvodAV: %s: %s\n", shown_.c_str(), a.message.c_str());
            if (readOnIntro) {
                readOnIntro = false;
                core->readFailed(pv, failedReadStatus);
                core->readAnswered(pv);
            }
            return;
        }
        {
            Fields fields(*a.value);
            introduce(fields);
            // the connection event may have unlinked or destroyed the PV
            if (*token && readOnIntro) {
                readOnIntro = false;
                store(fields);
                core->readAnswered(pv);
            }
        }
        return;
    case Arrival::read: {
        std::unique_ptr<Read> done = take(reads, a.serial);
        if (!done)
            return;
        if (!a.ok || !a.value) {
            errlogPrintf("zuvodAV::get: %s: %s\n", shown_.c_str(), a.message.c_str());
            core->readFailed(pv, failedReadStatus);
        } else {
            store(Fields(*a.value));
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
        core->written(pv, a.ok);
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
        while (*token && monitor.valid() && monitor.poll()) {
            if (!monitor.root)
                continue;
            if (monitor.root != monitorRoot) {
                monitorFields.reset(new Fields(*monitor.root));
                monitorRoot = monitor.root;
            }
            store(*monitorFields, propertiesChanged(*monitorFields, monitor.changed));
            core->updated(pv, true);
        }
        return;
    }
}

void PvaLink::introduce(const Fields& fields) {
    const pvd::PVStructure& root = *fields.root;
    Shape shape = shapeOf(fields);
    isEnum = shape.isEnum;
    isArray_ = shape.isArray;
    structure = root.getStructure();
    choices = choicesOf(root);
    bool sized = core->sizeAtConnection(pv, shape.type, shape.count ? shape.count : 1);
    BufferView b = core->buffers(pv);
    if (sized && b.info)
        storeControl(root, b.type, b.info, choices);
    state_ = cs_conn;
    endMonitor();
    if (sized && core->subscribed(pv))
        startMonitor();
    core->connected(pv, sized);
}

bool PvaLink::store(const Fields& fields, bool withControl) {
    BufferView b = core->buffers(pv);
    int type = valueRequestType(b.type);
    if (type < 0 || !b.data)
        return false;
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

bool PvaLink::ask() {
    std::unique_ptr<Read> read(new Read(*this, Arrival::read, ++serials));
    try {
        read->op = channel.get(read.get());
    } catch (const std::exception& e) {
        errlogPrintf("zuvodAV::get: %s: %s\n", shown_.c_str(), e.what());
        core->readFailed(pv, failedReadStatus);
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
    try {
        pvd::BitSet marks;
        (void)putStructure(structure, static_cast<const char*>(values), type, count, choices, marks);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

std::string PvaLink::write(const void* values, unsigned long count, caDatatype type, bool completion) {
    std::unique_ptr<PvaWrite> w(new PvaWrite(*this, ++serials));
    const char* bytes = static_cast<const char*>(values);
    w->values.assign(bytes, bytes + count * dbr_value_size[type]);
    w->type = type;
    w->count = count;
    w->choices = choices;
    try {
        w->op = channel.put(w.get(), putRequest(completion));
    } catch (const std::exception& e) {
        std::string why = e.what();
        return why.empty() ? std::string("refused") : why;
    }
    writes.push_back(std::move(w));
    return std::string();
}

void PvaWrite::putBuild(const pvd::StructureConstPtr& build, Args& args) {
    args.root = putStructure(build, values.data(), type, count, choices, args.tosend);
}

// ---------------------------------------------------------------------------
// The kind, as the core sees it

namespace {

class PvaKind final : public ChannelKind {
public:
    Channel* open(zuvodAV& pv, const char* name) override {
        if (!name[6])
            throw std::runtime_error("zuvodAV::link: unknown error");
        // pvAccess' own bound, which it would throw as a runtime_error of its own words
        if (std::strlen(name + 6) > epics::pvAccess::MAX_CHANNEL_NAME_LENGTH)
            throw std::invalid_argument("zuvodAV::link: channel name too long");
        try {
            return new PvaLink(pv, name);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("zuvodAV::link: ") + e.what());
        }
    }
    int arm() override { return hub ? hub->arm() : -1; }
    void disarm() override {
        if (hub)
            hub->disarm();
    }
    void sleep(double seconds) override {
        if (hub)
            hub->sleep(seconds);
    }
    bool run() override { return hub && hub->run(); }
    void shutdown() override {
        delete hub;
        hub = nullptr;
    }
};

} // namespace

} // namespace zuvodav

extern "C" __attribute__((visibility("default"))) zuvodav::ChannelKind*
zuvodav_channel_kind(unsigned version, zuvodav::ChannelEvents& core) {
    if (version != zuvodav::kindInterfaceVersion)
        return nullptr;
    static zuvodav::PvaKind kind;
    zuvodav::core = &core;
    return &kind;
}
