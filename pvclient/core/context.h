// A thread's client context and its waiting loop, for every kind of PV.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_CONTEXT_H
#define ZUVODAV_CONTEXT_H

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <cadef.h>

#include "ca/caclient.h"
#include "ca/careport.h"
#include "core/waker.h"

#include "core/pvstate.h"
#include "zuvodAV.h"

namespace zuvodav {

// A time-out turned once into a monotonic deadline; every wait of a call is
// derived from it, so a loaded machine cannot stretch the call.  0 polls
// once; a negative time-out has no limit.
class Deadline {
public:
    explicit Deadline(double timeoutSec);
    // Seconds left: 0 once passed, a large number when unlimited.
    double left() const;
    // What a caller gets back as its remaining time-out: the negative time-out
    // unchanged, 0 once used up.
    double remaining() const { return unlimited_ ? timeout_ : left(); }

private:
    std::chrono::steady_clock::time_point end_;
    double timeout_;
    bool unlimited_;
};

// What a waiting call waits for: one read (get) or one write with its answer
// (putWait).  It is asked, then answered or failed by its reply, or ended by
// a disconnection; registered with the context before the channel is asked,
// so that a kind may answer inside that call.  An operation that its call
// gives up (a time-out) is counted among the PV's given-up ones, whose
// replies land nowhere.  The list read's entries are operations of the same
// kind, kept by the list read.
struct Operation {
    enum class Of : unsigned char { read, write };
    enum class State : unsigned char { asked, answered, failed, ended };
    Operation(zuvodAV* p, Of o) : pv(p), of(o) {}
    zuvodAV* pv;
    Of of;
    State state = State::asked;
    bool expected = false; // the channel was asked: a reply will come
    bool done() const { return state != State::asked; }
    // Its reply's outcome, by the status it left.
    void complete(int status) {
        state = status == ECA_NORMAL ? State::answered : status == ECA_DISCONN ? State::ended : State::failed;
    }
};

// A thread's client context, without preemptive callbacks, and the
// hand-overs of the other channel kinds for that thread.  The main thread's
// is made at the first call that needs it (or, when nothing needs it earlier,
// during the library's static initialisation) and gone after main(): a PV
// made at namespace scope can neither use it before it exists nor after it
// is gone, whatever the order of static initialisation.  Any other thread's
// is made by its first call of the library and ends with the thread.  A
// linked PV belongs to the context that linked it (its owner); its callbacks,
// which libca's threads run, find the context through it.
class ListRead;
class ChannelKind;

class caContext {
public:
    // The calling thread's context for `operation` (e.g. "zuvodAV::get"),
    // made if it has none, checked: throws std::runtime_error "OPERATION:
    // ..." when it could not be made or is gone, or when `pv` belongs to
    // another thread's context.  Inside an event, the context that runs it.
    static caContext& forCall(const char* operation, const zuvodAV* pv = nullptr);
    // The same, and refused inside a connection event too: a waiting call there
    // would run libca's callbacks from inside one of them.
    static caContext& forWait(const char* operation, const zuvodAV* pv = nullptr);
    // Throws "OPERATION: the PV belongs to another thread ..." unless `pv`
    // is this context's or unlinked.  The owner is the one field of another
    // thread's PV that is read here (atomically): its name, channel and
    // flags are its own thread's and libca's to change meanwhile.
    void checkOwned(const char* operation, const zuvodAV* pv) const {
        const caContext* owner = zuvodav::state(*pv).owner.load(std::memory_order_relaxed);
        if (owner && owner != this)
            refuseForeign(operation);
    }
    // The same for the calling thread, which need have no context: the
    // accessors' check.
    static void checkHere(const char* operation, const zuvodAV* pv) {
        const caContext* owner = zuvodav::state(*pv).owner.load(std::memory_order_relaxed);
        if (owner && owner != here())
            refuseForeign(operation);
    }
    [[noreturn]] static void refuseForeign(const char* operation);
    // The context of a PV's channel while it exists, unchecked; null when the
    // PV has none (or its context is gone).  Inline: every reply's callback asks.
    static caContext* of(const zuvodAV* pv) {
        caContext* context = zuvodav::state(*pv).owner.load(std::memory_order_relaxed);
        return context && !context->gone ? context : nullptr;
    }
    // The calling thread's context (or the one whose event runs on it), if it
    // has one; not made.
    static caContext* here() { return running_ ? running_ : current_; }
    // The same, null once it is gone.
    static caContext* usableHere() {
        caContext* context = here();
        return context && !context->gone ? context : nullptr;
    }
    // Makes the main thread's context if nothing has yet; never throws
    // (forCall reports a failure).
    static bool make() noexcept;
    // In the child of a fork(): the contexts are the parent's, and no call may use them.
    static void forgetInChild();
    // The context of a thread other than the main one ends with the thread.
    static void endOfThread(caContext* context);

    // Runs libca's callbacks until done() holds or the deadline has passed;
    // true when done.  In slices of 1 ms growing by 1.2 up to 0.5 s, each spent
    // waiting on libca's wake-up socket, so that the call returns as soon as
    // what it waits for has arrived.  At least one round of callbacks always
    // runs.
    //
    // While replies keep coming (a list read, many connections), each round
    // instead lets libca's threads run callbacks for a short window, so that a
    // batch of replies is not handed over to this thread one by one.
    template <class Done>
    bool waitFor(const Deadline& deadline, Done done) {
        pollOnce();
        double slice = 0.001;
        unsigned long seen = activity;
        while (!done()) {
            double left = deadline.left();
            if (left <= 0.0)
                return false;
            if (activity != seen) {
                seen = activity;
                runCallbacksFor(left < drainWindow ? left : drainWindow);
                continue;
            }
            sleepForActivity(left < slice ? left : slice);
            pollOnce();
            slice *= 1.2;
            if (slice > 0.5)
                slice = 0.5;
        }
        return true;
    }
    // A call is about to queue its requests: the waits behind the last of
    // each circuit (waitForReplies) start anew; the kinds note them.
    void startRequests() { ca.startRequests(); }

    // Waits like waitFor for the replies to the requests a call has just
    // queued: first behind the last request of each Channel Access circuit
    // (ca/caclient.h), libca's threads running the callbacks throughout: no
    // hand-over per batch of replies, and the call returns the moment the
    // last one has come.  Whatever is outstanding after that short window (a
    // slow server, a lost channel) is waited for by waitFor, which sees a
    // lost channel at once.
    template <class Done>
    bool waitForReplies(const Deadline& deadline, std::size_t requests, Done done) {
        if (ca.hasRequests() && awaitBehind(deadline.left(), requests) && done())
            return true;
        flush();
        return waitFor(deadline, done);
    }
    // Lets libca's threads run callbacks as they come until the deadline
    // (libca's own timed wait, in slices), or until an event has thrown.
    void runCallbacksUntil(const Deadline& deadline);
    // One round of the callbacks that are waiting to run: other kinds' hand-overs,
    // and libca's unless `libcaToo` is false (only such a kind woke the wait).
    void pollOnce(bool libcaToo = true);
    // Told by each of the library's callbacks: replies are arriving, which
    // lets a wait drain them in a window instead of one hand-over each.
    void noteActivity() { ++activity; }
    // Connection and value events run so far, for waitForEvents.
    unsigned long eventCount() const { return eventsRun; }
    // Sends what is queued.
    void flush();

    // Runs a connection or value event, counted, marked as inside an event,
    // and keeping what it throws for the waiting call.
    template <class Event>
    void runEvent(Event event) {
        ++eventsRun;
        InEvent inEvent(*this);
        try {
            event();
        } catch (...) {
            park(std::current_exception());
        }
    }

    // The names that PVs were linked with where libca holds another (the
    // "ca://" prefix taken off): few, so kept here rather than in every PV.
    void keepGivenName(const zuvodAV* pv, const char* name) { givenNames[pv] = name; }
    const char* givenName(const zuvodAV* pv) const {
        auto it = givenNames.find(pv);
        return it == givenNames.end() ? nullptr : it->second.c_str();
    }
    void forgetGivenName(const zuvodAV* pv) { givenNames.erase(pv); }

    // Linked PVs: the context releases those still linked when it goes.
    void enlist(zuvodAV* pv);
    void delist(zuvodAV* pv);
    // The linked PV that `user` (a channel's user pointer) is, or null for
    // one that is not one of ours.
    zuvodAV* linkedPv(const void* user) const;

    // The one way to learn what an event did to its PV, which it may
    // destroy, or unlink (and link anew): an event of a PV runs watched.  An
    // unlink of a PV from inside its own down event releases the channel
    // without calling the event again.
    class Watch {
    public:
        Watch(caContext& c, const zuvodAV* pv, bool downEvent)
            : context(c), pv_(pv), down(downEvent), outer(c.watches) {
            context.watches = this;
        }
        ~Watch() { context.watches = outer; } // the PV itself may be gone by now
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // The event destroyed the PV: nothing may touch it any more.
        bool destroyed() const { return gone; }
        // The event released the PV's channel (it unlinked it, and may have
        // linked it anew): that one is not the event's to release.
        bool released() const { return releasedChannel; }
        // Neither: the PV and its channel are as they were.
        bool kept() const { return !gone && !releasedChannel; }

    private:
        friend class caContext;
        caContext& context;
        const zuvodAV* pv_;
        bool down;
        Watch* outer;
        bool gone = false;
        bool releasedChannel = false;
    };
    // True while pv's own down event runs.
    bool inDownEventOf(const zuvodAV* pv) const {
        for (const Watch* w = watches; w; w = w->outer)
            if (w->pv_ == pv && w->down)
                return true;
        return false;
    }
    // How a PV goes from under an event.
    enum class Gone : unsigned char { destroyed, released };
    // The one signal that a PV is being destroyed, or its channel released
    // (unlinked, maybe linked anew): the events of it that are running (their
    // watches), the waiting call's operation and the list read hear it.  The
    // channel's kind hears it as the channel's close().
    void pvGone(zuvodAV& pv, Gone how);

    // Connection events in progress (they may nest through link/unlink).
    // The thread that runs one (a libca thread, or the owner's) calls the
    // library for this context meanwhile.
    struct InEvent {
        explicit InEvent(caContext& c) : context(c), outer(running_) {
            ++context.eventDepth;
            running_ = &c;
        }
        ~InEvent() {
            --context.eventDepth;
            running_ = outer;
        }
        InEvent(const InEvent&) = delete;
        InEvent& operator=(const InEvent&) = delete;
        caContext& context;
        caContext* outer;
    };
    bool inEvent() const { return eventDepth != 0; }

    // An exception thrown by an event inside a waiting call, kept until that
    // call can throw it.  Only the first is kept; a later one is reported on
    // errlog with its text and dropped.
    void park(const std::exception_ptr& failure);
    // Rethrows the kept exception, if any.
    void deliver();

    // A link asked for inside an event is made once libca has returned: libca
    // may run the event on a thread of its own that cannot create channels
    // (one without the context, as when a circuit goes down).  It is made by
    // the waiting call (or the unlink) that ran the event, or else by the
    // next library call; one still waiting when the context ends is dropped,
    // said on standard error, and its PV is left unlinked, no thread's.
    void deferLink(zuvodAV* pv, const char* name, caDatatype type);
    // Makes the deferred links.  What one throws goes to *firstFailure when
    // that is given and still empty, else it is kept for the waiting call.
    void runDeferredLinks(std::exception_ptr* firstFailure = nullptr);
    // Forgets a PV's deferred link (it is unlinked, linked anew or destroyed);
    // true when there was one.
    bool cancelLink(const zuvodAV* pv);
    // True while a link of pv waits to be made.
    bool linkDeferred(const zuvodAV* pv) const;

    // PVs linked and not yet connected for the first time (waitForConnect
    // without a PV waits for none of them).
    unsigned long connecting = 0;

    // The instances of the kinds with threads of their own (pvAccess, loc://)
    // for this context, each made at its first channel, by its slot in the
    // table of kinds (kinds.h); and the wake-up that their threads call.
    static constexpr unsigned kindSlots = 2;
    ChannelKind* kinds[kindSlots] = {};
    bool anyKind = false;
    Waker waker;

    // The operation of the waiting call in progress, while it waits (one at
    // a time: waiting calls are refused inside events).
    // Given up when the call leaves it unanswered.
    class Awaiting {
    public:
        Awaiting(caContext& c, Operation& op) : context(c), operation(op) { context.awaited_ = &op; }
        ~Awaiting();
        Awaiting(const Awaiting&) = delete;
        Awaiting& operator=(const Awaiting&) = delete;

    private:
        caContext& context;
        Operation& operation;
    };
    // The waiting call's operation of pv, or null.
    Operation* awaiting(const zuvodAV* pv, Operation::Of of) const {
        Operation* op = awaited_;
        return op && op->pv == pv && op->of == of && !op->done() ? op : nullptr;
    }
    // True when pv's next read reply is waited for, by the waiting call or
    // the list read.
    bool awaitsRead(const zuvodAV* pv) const;

    // The thread's Channel Access client, on whose socket the waits sleep.
    CaClient ca;

    // The list read in progress, if any (one at a time: getPVs is a waiting
    // call, refused inside events).  The list read registers itself.
    ListRead* listRead() const { return listRead_; }
    void beginListRead(ListRead* list) { listRead_ = list; }
    void endListRead() { listRead_ = nullptr; }

    caContext(const caContext&) = delete;
    caContext& operator=(const caContext&) = delete;

private:
    caContext();
    ~caContext();
    // The main thread's context, made once.
    static caContext& instance();
    static thread_local caContext* current_;
    static thread_local caContext* running_;
    // Gone (or never to be used again): the main thread's after main(), a
    // thread's whose end could not release it.
    bool gone = false;
    // Releases every PV and ends the context, on its own thread and outside
    // events; false (nothing done) elsewhere.  Gone either way.
    bool release();
    // Waits on libca's socket and the other kinds' wake-up pipe; true unless only
    // the pipe woke it (libca has nothing waiting then).
    bool sleepForActivity(double seconds);
    // The reads behind the last requests (ca/caclient.h); false when they
    // were not used.
    bool awaitBehind(double left, std::size_t requests);
    // libca's own wait: its threads run callbacks throughout.
    void runCallbacksFor(double seconds);
    static constexpr double drainWindow = 50e-6;
    // The context ends: its deferred links are not made.
    void dropDeferredLinks();

    struct DeferredLink {
        zuvodAV* pv;
        std::string name;
        caDatatype type;
    };
    std::vector<DeferredLink> deferredLinks;
    std::unordered_map<const zuvodAV*, std::string> givenNames;

    unsigned long activity;
    unsigned long eventsRun;
    Watch* watches;
    ListRead* listRead_;
    Operation* awaited_ = nullptr;
    zuvodAV* firstLinked;
    unsigned eventDepth;
    std::exception_ptr parked;
};

} // namespace zuvodav

#endif // ZUVODAV_CONTEXT_H
