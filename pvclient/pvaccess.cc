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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/timerfd.h>
#endif

#include <pv/clientFactory.h>
#include <pv/createRequest.h>
#include <pv/logger.h>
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
        provider.disconnect();
        if (alarm.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock);
                closing = true;
                setAlarm(Clock::now());
            }
            alarm.join();
        }
#ifdef __linux__
        if (timer >= 0)
            ::close(timer);
#endif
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

    pvac::ClientProvider provider;
    int wake[2] = {-1, -1};

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        PvaLink* link;
        Arrival arrival;
    };
    // The alarm's thread: rings `woken` at the deadline it is set to.
    void ringAtDeadlines();
    // Sets the alarm's clock to `at` (the lock held), and how its thread
    // waits for it: on Linux a timer descriptor that the thread reads, so that
    // setting it wakes nothing; elsewhere a condition.
    void setAlarm(Clock::time_point at);
    void awaitAlarm(std::unique_lock<std::mutex>& guard);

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

    // A timed wait costs the kernel a timer set and cancelled at each wake-up,
    // one per update when updates come every millisecond; once the caller's
    // thread waits often, it waits without one, and a thread of the hub's own
    // ends that wait at its deadline: one timer for a waiting call's slice.
    std::thread alarm;
#ifdef __linux__
    int timer = -1;
#else
    std::condition_variable alarmSet;
#endif
    Clock::time_point alarmAt = Clock::time_point::max(); // max: not set
    // Sleeps timed by the kernel, before the alarm's thread is made.
    static constexpr unsigned sleepsBeforeAlarm = 100;
    unsigned timedSleeps = 0;
    bool rang = false;
    bool closing = false;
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

// Channel Access' statuses for what pvAccess reports in words.
constexpr int refusedStatus = ECA_PUTFAIL;
constexpr int failedReadStatus = ECA_GETFAIL;
} // namespace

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
        writes.clear();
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

    // A write: its values as the caller gave them, turned into the server's
    // structure on pvAccess' thread.
    struct Write final : pvac::ClientChannel::PutCallback {
        Write(PvaLink& l, unsigned long s) : link(l), serial(s) {}
        ~Write() override { op.cancel(); }
        void putBuild(const pvd::StructureConstPtr& build, Args& args) override;
        void putDone(const pvac::PutEvent& evt) override {
            if (evt.event == pvac::PutEvent::Cancel)
                return;
            hub->hand(&link,
                      Arrival(Arrival::written, evt.event == pvac::PutEvent::Success, evt.message, serial));
        }
        PvaLink& link;
        unsigned long serial;
        std::vector<char> values;
        caDatatype type = caTypeDouble;
        unsigned long count = 0;
        std::vector<std::string> choices; // of an enumeration, for a text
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
    // False once the link is gone: an event may unlink or destroy its PV.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    pvac::ClientChannel channel;
    channel_state state = cs_never_conn;
    std::unique_ptr<Read> intro;
    // A get() made before the connection: the first reply, asked for after
    // it, answers it too (after the connection event has seen the buffers unread).
    bool readOnIntro = false;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::unique_ptr<Write>> writes;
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
    // the waiting calls sleep in slices of a second or less
    seconds = std::min(std::max(seconds, 0.0), 3600.0);
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> guard(lock);
    if (!queue.empty() || seconds == 0.0)
        return;
    if (!alarm.joinable() && ++timedSleeps <= sleepsBeforeAlarm) {
        // The alarm's thread costs more to make and to end than a few timed
        // waits (a few hundred microseconds of a program that reads one PV):
        // it is made for a caller that goes on waking often.
        sleeping = true;
        woken.wait_until(guard, deadline, [this] { return !queue.empty(); });
        sleeping = false;
        return;
    }
    if (!alarm.joinable()) {
#ifdef __linux__
        timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (timer < 0)
            throw std::runtime_error("zuvodAV: no timer for pvAccess' waits: " +
                                     std::generic_category().message(errno));
#endif
        alarm = std::thread([this] { ringAtDeadlines(); });
    }
    // An alarm set earlier than this deadline ends this wait early, as any
    // wake-up may: the waiting calls sleep again for what is left.  One set
    // for a little later serves as it is, as a timer's slack lets the kernel
    // end a timed wait late: each slice of a waiting call asks anew for what
    // is left of one deadline, and gets it a few microseconds apart.
    rang = false;
    if (deadline + std::chrono::microseconds(50) < alarmAt)
        setAlarm(deadline);
    // the alarm rings by the deadline (within its slack): no clock is read per wake-up
    sleeping = true;
    woken.wait(guard, [this] { return !queue.empty() || rang; });
    sleeping = false;
}

void PvaHub::ringAtDeadlines() {
    std::unique_lock<std::mutex> guard(lock);
    while (!closing) {
        if (alarmAt != Clock::time_point::max() && Clock::now() >= alarmAt) {
            alarmAt = Clock::time_point::max();
            rang = true;
            woken.notify_one();
        }
        awaitAlarm(guard);
    }
}

#ifdef __linux__
void PvaHub::setAlarm(Clock::time_point at) {
    alarmAt = at;
    // steady_clock is CLOCK_MONOTONIC
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void PvaHub::awaitAlarm(std::unique_lock<std::mutex>& guard) {
    guard.unlock();
    std::uint64_t expirations;
    ssize_t n = ::read(timer, &expirations, sizeof expirations);
    (void)n; // the clock is looked at either way
    guard.lock();
}
#else
void PvaHub::setAlarm(Clock::time_point at) {
    alarmAt = at;
    alarmSet.notify_one();
}

void PvaHub::awaitAlarm(std::unique_lock<std::mutex>& guard) {
    if (alarmAt == Clock::time_point::max())
        alarmSet.wait(guard);
    else
        alarmSet.wait_until(guard, alarmAt);
}
#endif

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

bool PvaHub::run(caContext& context) {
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
        std::unique_ptr<Write> done = take(writes, a.serial);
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

void PvaLink::Write::putBuild(const pvd::StructureConstPtr& build, Args& args) {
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
    std::unique_ptr<PvaLink::Write> write(new PvaLink::Write(link, ++link.serials));
    const char* bytes = static_cast<const char*>(value);
    write->values.assign(bytes, bytes + elements * dbr_value_size[datatype]);
    write->type = datatype;
    write->count = elements;
    write->choices = link.choices;
    try {
        write->op = link.channel.put(write.get());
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
