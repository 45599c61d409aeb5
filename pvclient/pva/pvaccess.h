// The pvAccess kind's own declarations (channel.h): its client and what
// pvAccess' threads hand over (PvaHub, pvahandover.cc), and a PV's channel with its reads and
// writes (PvaLink, pvaccess.cc).  Private to the kind's shared object.
#ifndef ZUVODAV_PVACCESS_H
#define ZUVODAV_PVACCESS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pv/clientFactory.h>
#include <pv/createRequest.h>
#include <pv/logger.h>
#include <pv/pvData.h>
#include <pv/pvaConstants.h>
#include <pva/client.h>

#include <db_access.h>
#include <errlog.h>

#include "core/channel.h"
#include "core/format.h"
#include "core/handover.h"
#include "core/names.h"
#include "pva/path.h"
#include "pva/pvamapping.h"
#include "pva/whole.h"

namespace zuvodav {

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

class PvaLink;
class PvaWrite;

// The client of one context: one provider, and what its threads hand over.
class PvaHub {
public:
    explicit PvaHub(Wakeup& wakeup);
    ~PvaHub();
    PvaHub(const PvaHub&) = delete;
    PvaHub& operator=(const PvaHub&) = delete;

    // From pvAccess' threads (and the caller's, when pvac calls back at once).
    void hand(PvaLink* link, Arrival arrival) { arrivals.hand(link, std::move(arrival)); }
    // On the caller's thread: applies what has arrived, in order.
    bool run();
    // A link is going: nothing of it is applied any more.
    void forget(const PvaLink* link) { arrivals.forget(link); }
    // A write's answer, from pvAccess' thread: to its link, or, once the
    // link has gone, the end of its lingering.
    void answered(PvaWrite& write, Arrival arrival);
    // A link is going with writes not yet answered: they are kept, with the
    // channel, until answered (a write whose PV is unlinked, destroyed or
    // linked anew at once is still written, as libca writes it), and waited
    // for a while when the program ends.
    void linger(const pvac::ClientChannel& channel, std::vector<std::unique_ptr<PvaWrite>>& writes);

    pvac::ClientProvider provider;

private:
    Handover<PvaLink, Arrival> arrivals;
    // Guards the writes' links against their lingering.
    std::mutex lock;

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

// The core that the kind reports to.
extern ChannelEvents* core;
// A client for one context (one thread's PVs): made at its first channel.
PvaHub* newHub(Wakeup& wakeup);

// What a read, a subscription and a write ask the server for: all of the
// structure, or only the part at `path` (pvData's dotted form).
struct Requests {
    explicit Requests(const std::string& path);
    pvd::PVStructure::const_shared_pointer get, monitor;
    // A write's: to the field `valueAt` ("" for the structure's value).
    pvd::PVStructure::const_shared_pointer putOf(const std::string& valueAt, bool completion);

private:
    std::string putAt;
    pvd::PVStructure::const_shared_pointer put, putBlocking;
};

// Channel Access' statuses for what pvAccess reports in words.
constexpr int refusedStatus = ECA_PUTFAIL;
constexpr int failedReadStatus = ECA_GETFAIL;

// A write: its values as the caller gave them, turned into the server's
// structure on pvAccess' thread.
class PvaWrite final : public pvac::ClientChannel::PutCallback {
public:
    PvaWrite(PvaLink& l, PvaHub& h, unsigned long s) : link(&l), hub(&h), serial(s) {}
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
    PvaHub* hub;
    bool answered = false; // while lingering, under the hub's lock
    unsigned long serial;
    std::vector<char> values;
    caDatatype type = caTypeDouble;
    unsigned long count = 0;
    std::vector<std::string> choices; // of an enumeration, for a text
    std::string valueAt;              // the field written, "" for the structure's own value
    pvac::Operation op;
};

// One PV's pvAccess channel.  Its callbacks run on pvAccess' threads and only
// hand over; the rest runs on the caller's thread.
class PvaLink final : public Channel,
                      public pvac::ClientChannel::ConnectCallback,
                      public pvac::ClientChannel::MonitorCallback {
public:
    // `part`: the name after its "pva://", split into the channel's name and a path.
    PvaLink(zuvodAV& owner, PvaHub& h, const char* givenName, const PartName& part)
        : hub(&h), pv(owner), name_(givenName), shown_(shownName(givenName)), path_(part.path),
          requests(part.path), channel(hub->provider.connect(part.channel)) {
        if (!path_.empty())
            noValue_ += " at its part " + shownName(part.shown);
        struct Registering {
            explicit Registering(std::atomic<std::thread::id>& t) : by(t) { by = std::this_thread::get_id(); }
            ~Registering() { by = std::thread::id(); }
            std::atomic<std::thread::id>& by;
        } during(registrar_);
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
            link.hub->hand(&link, std::move(a));
        }
        PvaLink& link;
        Arrival::Kind kind;
        unsigned long serial;
        pvac::Operation op;
    };

    void connectEvent(const pvac::ConnectEvent& evt) override {
        // addConnectListener() tells the new listener the state it read under
        // pvac's lock, after that lock: a change made in between can reach
        // the link from pvAccess' thread first, and the stale notice queued
        // behind it would undo it.  So that call's own notice is handed over
        // only while no other has come, and never a "not connected", which
        // tells a new link nothing.
        std::lock_guard<std::mutex> inOrder(noticeLock_);
        if (registrar_.load() == std::this_thread::get_id()) {
            if (!evt.connected || noticed_)
                return;
        } else {
            noticed_ = true;
        }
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
    void close(zuvodAV&) override { delete this; }
    const char* name() const override { return name_.c_str(); }
    channel_state state() const override { return state_; }
    // No fixed size: the most elements a reply carried since the connection.
    unsigned long elementCount() const override { return core->buffers(pv).elements; }
    // pvAccess tells no access rights: a connected channel counts as both.
    bool readAccess() const override { return state_ == cs_conn; }
    bool writeAccess() const override { return state_ == cs_conn; }
    bool readOnFirstReply() override {
        if (state_ != cs_never_conn || intro || readOnIntro)
            return false;
        readOnIntro = true;
        return true;
    }
    bool readWaitsForFirstReply() const override { return readOnIntro; }
    int read(zuvodAV&, bool) override {
        if (state_ != cs_conn)
            return ECA_DISCONN;
        return ask() ? ECA_NORMAL : failedReadStatus;
    }
    const char* noValueText() const override { return noValue_.c_str(); }
    std::string convertible(const void* values, unsigned long count, caDatatype type) override;
    int write(zuvodAV&, const void* values, unsigned long count, caDatatype type, bool completion) override;
    // Plain writes are answered too (pvAccess answers every put).
    bool answersEveryWrite() const override { return true; }
    const std::string& writeAnswer() const override { return writeMessage; }
    void subscribe(zuvodAV&, bool) override {
        if (core->buffers(pv).data)
            startMonitor();
    }
    void unsubscribe(zuvodAV&) override { endMonitor(); }
    const WholeStructure* whole() const override { return holdsWhole && whole_.holds() ? &whole_ : nullptr; }
    std::string writeTo(const std::string& path) override;

    void startMonitor() {
        if (monitor.valid() || state_ != cs_conn)
            return;
        try {
            monitor = channel.monitor(this, requests.monitor);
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
    // information read; then the connection event.  False when the event
    // unlinked or destroyed the PV: this link is gone.  Null fields: the
    // reply has no structure at the PV's path, and it connects as not accessible.
    bool introduce(const Fields* fields, const pvd::StructureConstPtr& whole);
    // Asks for the first reply, with `request`.
    void introduceWith(const pvd::PVStructure::const_shared_pointer& request);
    // What the PV reads of a reply: the normative structure at its path, or
    // a plain field there read as the value; null when there is neither.
    std::unique_ptr<Fields> fieldsOf(const pvd::PVStructure& root) const;
    // A reply or update into the value buffer (and the control buffer, unless
    // an update says it did not change); false when it could not be.
    // `reply`: the reply or update it is part of, which a whole structure
    // keeps (`changed`: an update's changed fields).
    bool store(const Fields& fields, const pvd::PVStructure::const_shared_pointer& reply,
               bool withControl = true, const pvd::BitSet* changed = nullptr);
    // A whole structure's reply: its type ID as the value, its alarm and time stamp.
    void storeWhole(const Fields& fields, const pvd::PVStructure::const_shared_pointer& root,
                    const pvd::BitSet* changed, const BufferView& b, int type);
    // The update that monitor.poll() gave: stored, and its events run; false
    // when an event unlinked or destroyed the PV.
    bool applyUpdate();
    // Asks for the value; false when pvAccess refused at once (said on the
    // error log: the core reports only the status).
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

    // The client of the context that the PV belongs to.
    PvaHub* hub;
    zuvodAV& pv;
    std::string name_;
    std::string shown_; // as messages show it
    std::string path_;  // of the part it reads, "" for all of the structure
    // What the last first reply found at the path: a plain field (no
    // normative structure), and the field a write goes to.
    bool plain = false;
    std::string valueAt, valueAtFirst; // the field a write goes to; the first, of the value
    // None of the three shapes there: the structure is held whole.
    bool holdsWhole = false;
    Whole whole_;
    std::string noValue_ = " has no value of a normative type (NTScalar, NTScalarArray, NTEnum)";
    Requests requests;
    bool isEnum = false;
    bool isArray = false; // more than one element is refused otherwise
    // The structure of the last connection's first reply: a write's values
    // are converted into it on the caller's thread before they are sent.
    pvd::StructureConstPtr structure;
    pvac::ClientChannel channel;
    // The thread registering the connect listener, while it does.  (A member,
    // not a thread_local: this kind is loaded with dlopen(), and its dynamic
    // TLS throws LeakSanitizer's exit-time scan off.)
    std::atomic<std::thread::id> registrar_{};
    // Whether a notice came from pvAccess' thread, and the order in which
    // the two threads' notices are handed over.
    std::mutex noticeLock_;
    bool noticed_ = false;
    channel_state state_ = cs_never_conn;
    std::unique_ptr<Read> intro;
    // A get() made before the connection: the first reply, asked for after
    // it, answers it too (after the connection event has seen the buffers unread).
    bool readOnIntro = false;
    // This connection's first reply was asked for again, whole: the server
    // refused the request for the PV's part.
    bool introWhole = false;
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
    // Those of the enumeration that writeTo() chose, for its one write.
    std::vector<std::string> targetChoices;
    const std::vector<std::string>& writeChoices() const {
        return valueAt == valueAtFirst ? choices : targetChoices;
    }
};

} // namespace zuvodav

#endif // ZUVODAV_PVACCESS_H
