// A thread's client context: see context.h.
#include "core/context.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <errlog.h>

#include "core/channel.h"
#include "core/kinds.h"
#include "core/listread.h"
#include "core/names.h"
#include "zuvodAV.h"

namespace zuvodav {

// ---------------------------------------------------------------------------
// Deadlines

Deadline::Deadline(double timeoutSec)
    : end_(std::chrono::steady_clock::now()), timeout_(timeoutSec), unlimited_(timeoutSec < 0.0) {
    // NaN counts as 0: it bounds nothing, so it must not mean "no limit"
    if (timeoutSec > 0.0)
        end_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(timeoutSec, 1e9)));
}

double Deadline::left() const {
    if (unlimited_)
        return 1e9;
    double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    return left > 0.0 ? left : 0.0;
}

namespace {
// Set in the child of a fork(): libca's threads and sockets are the parent's.
bool forkedChild = false;

void inForkedChild() {
    forkedChild = true;
    caContext::forgetInChild();
}
} // namespace

thread_local caContext* caContext::current_ = nullptr;
thread_local caContext* caContext::running_ = nullptr;

void caContext::forgetInChild() {
    // the forking thread's is the only one the child has; it is the parent's
    if (current_)
        current_->gone = true;
}

// ---------------------------------------------------------------------------
// The context

namespace {
// A standard stream that the program was started without (a closed fd 0, 1
// or 2) would be given to the first socket that libca opens, and the
// program's output would go into it: each is held by /dev/null, opened the
// wrong way round, so that the stream still fails (EBADF) as a closed one does.
void holdClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd)
            ::close(held); // a lower one was closed too, and is held by now
    }
}
} // namespace

caContext::caContext()
    : activity(0), eventsRun(0), watches(nullptr), listRead_(nullptr), firstLinked(nullptr), eventDepth(0) {
    holdClosedStandardStreams();
    current_ = this;
    if (ca.create(*this) != ECA_NORMAL)
        return;
    static pthread_once_t atFork = PTHREAD_ONCE_INIT;
    (void)::pthread_once(&atFork, [] { (void)::pthread_atfork(nullptr, nullptr, inForkedChild); });
}

caContext::~caContext() { release(); }

bool caContext::release() {
    gone = true;
    if (!ca.exists())
        return true;
    // Whatever follows, the PVs waiting for a link made here belong to none.
    dropDeferredLinks();
    // The thread ends from inside an event (exit() there), or on a thread
    // other than the one that holds the context, or in the child of a
    // fork(): destroying the context would pull it from under the libca
    // thread that runs the event, or wait for threads that the child does
    // not have, and ending the other kind's client would speak on the
    // parent's connections.  The process is ending: nothing is released.
    if (forkedChild || eventDepth != 0 || !ca.isCurrent())
        return false;
    // PVs that outlive the context (at namespace scope, destroyed later; or
    // still linked when their thread ends) give up their channels now,
    // without events: program code may be gone by now.
    while (firstLinked)
        zuvodav::state(*firstLinked).releaseChannel(*firstLinked, *this);
    kindsShutdown(*this);
    ca.destroy();
    return true;
}

caContext& caContext::instance() {
    static caContext context;
    return context;
}

namespace {
// The context of a thread other than the main one: ended with the thread (a
// thread_local's destructor runs before libca's thread-private data goes).
struct ThreadsContext {
    caContext* context = nullptr;
    ~ThreadsContext() {
        if (context)
            caContext::endOfThread(context);
    }
};
thread_local ThreadsContext threadsContext;
// Set once the main thread's context is made: any other context is a thread's.
bool mainMade = false;
} // namespace

void caContext::endOfThread(caContext* context) {
    // One that could not be released stays, gone: libca may still call back into it.
    if (context->release())
        delete context;
    if (current_ == context)
        current_ = nullptr;
}

bool caContext::make() noexcept {
    // A failure here (no memory) is named by the first call that needs the context.
    try {
        if (!mainMade) {
            mainMade = true;
            instance();
        }
    } catch (...) {
        return false;
    }
    return true;
}

caContext& caContext::forCall(const char* operation, const zuvodAV* pv) {
    if (forkedChild)
        throw std::runtime_error(std::string(operation) +
                                 ": the Channel Access context belongs to the parent process (libca is not "
                                 "fork-safe: a child of fork() uses no PV of the parent's)");
    caContext* context = here();
    if (!context) {
        if (!mainMade) {
            make();
            context = current_;
        } else {
            // this thread's first call: a context of its own
            try {
                threadsContext.context = new caContext;
            } catch (const std::bad_alloc&) {
                throw epicsExceptionOutOfMemory();
            }
            context = threadsContext.context;
        }
        if (!context)
            throw epicsExceptionOutOfMemory();
    }
    if (context->gone)
        throw std::runtime_error(std::string(operation) +
                                 ": the Channel Access context is gone (the program is ending)");
    if (context->ca.createStatus() != ECA_NORMAL)
        throw std::runtime_error(std::string(operation) +
                                 ": no Channel Access context: " + statusText(context->ca.createStatus()));
    if (pv)
        context->checkOwned(operation, pv);
    // links asked for by events that ran inside the program's own ca_pend_event
    if (!context->inEvent())
        context->runDeferredLinks();
    return *context;
}

void caContext::refuseForeign(const char* operation) {
    // A PV's callbacks run in its own context's waits only.  Its name is not
    // said: the owner thread may be releasing the channel that holds it.
    throw std::runtime_error(std::string(operation) +
                             ": the PV belongs to another thread (a PV is used only from the thread that "
                             "linked it)");
}

caContext& caContext::forWait(const char* operation, const zuvodAV* pv) {
    caContext& context = forCall(operation, pv);
    if (context.inEvent())
        throw std::runtime_error(std::string(operation) +
                                 ": not allowed inside a connection event (it would wait inside libca's "
                                 "callback)");
    return context;
}

void caContext::pollOnce(bool libcaToo) {
    if (libcaToo)
        ca.poll();
    if (kindsRunArrived(*this))
        noteActivity();
    runDeferredLinks();
}

void caContext::deferLink(zuvodAV* pv, const char* name, caDatatype type) {
    cancelLink(pv);
    zuvodav::state(*pv).owner = this; // the PV stays this context's until the link is made or dropped
    deferredLinks.push_back(DeferredLink{pv, name, type});
}

bool caContext::cancelLink(const zuvodAV* pv) {
    if (deferredLinks.empty())
        return false;
    auto kept = std::remove_if(deferredLinks.begin(), deferredLinks.end(),
                               [pv](const DeferredLink& d) { return d.pv == pv; });
    bool cancelled = kept != deferredLinks.end();
    deferredLinks.erase(kept, deferredLinks.end());
    return cancelled;
}

bool caContext::linkDeferred(const zuvodAV* pv) const {
    return std::any_of(deferredLinks.begin(), deferredLinks.end(),
                       [pv](const DeferredLink& d) { return d.pv == pv; });
}

void caContext::runDeferredLinks(std::exception_ptr* firstFailure) {
    while (!deferredLinks.empty()) {
        DeferredLink next = deferredLinks.front();
        deferredLinks.erase(deferredLinks.begin());
        // what the link throws (a bad name) is the waiting call's to throw
        try {
            next.pv->link(next.name.c_str(), next.type);
        } catch (...) {
            if (firstFailure && !*firstFailure)
                *firstFailure = std::current_exception();
            else
                park(std::current_exception());
        }
    }
}

void caContext::dropDeferredLinks() {
    for (const DeferredLink& d : deferredLinks) {
        // on standard error: errlog may be gone when the main thread's ends
        std::fprintf(stderr,
                     "zuvodAV::link: %s: not made: the thread that asked for it inside an event ended "
                     "first\n",
                     shownName(d.name).c_str());
        zuvodav::state(*d.pv).eventMask = 0;
        zuvodav::state(*d.pv).owner = nullptr;
    }
    deferredLinks.clear();
}

void caContext::flush() { ca.flush(); }

void caContext::runCallbacksFor(double seconds) {
    if (kindsActive(*this)) {
        // other kinds' hand-overs are ours to run: wait on both at once,
        // and ask libca only when its socket woke the wait (or none did)
        pollOnce(sleepForActivity(seconds));
        return;
    }
    ca.pendFor(seconds);
    runDeferredLinks();
}

void caContext::runCallbacksUntil(const Deadline& deadline) {
    pollOnce();
    // Slices bounded, so that a deferred link is made and a parked exception
    // delivered within a tenth of a second.
    for (;;) {
        double left = deadline.left();
        if (left <= 0.0 || parked)
            return;
        runCallbacksFor(left < 0.1 ? left : 0.1);
    }
}

bool caContext::sleepForActivity(double seconds) {
    bool kinds = kindsActive(*this);
    std::vector<pollfd>& fds = ca.descriptors();
    if (fds.empty() && !kinds) {
        // No socket handed over (yet): libca's own timed wait.
        ca.pendFor(seconds);
        return true;
    }
    if (fds.empty()) {
        // libca registers its socket with its first channel: none yet, so
        // only another kind's hand-over can wake this wait
        kindsSleep(*this, seconds);
        return false;
    }
    int ms = static_cast<int>(seconds * 1000.0);
    if (ms < 1)
        ms = 1;
    int kindFd = kinds ? kindsArm(*this) : -1;
    if (kinds && kindFd < 0)
        return false; // something is handed over already
    if (kindFd >= 0) {
        pollfd p = {};
        p.fd = kindFd;
        p.events = POLLIN;
        fds.push_back(p);
    }
    // readable, timed out or interrupted: callbacks run next either way
    int ready = ::poll(fds.data(), fds.size(), ms);
    if (kindFd >= 0) {
        fds.pop_back();
        kindsDisarm(*this);
    }
    if (ready <= 0 || kindFd < 0)
        return true;
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
}

bool caContext::awaitBehind(double left, std::size_t requests) {
    if (!ca.awaitBehind(left, requests))
        return false;
    runDeferredLinks();
    return true;
}

void caContext::enlist(zuvodAV* pv) {
    zuvodav::state(*pv).prevLinked = nullptr;
    zuvodav::state(*pv).nextLinked = firstLinked;
    if (firstLinked)
        zuvodav::state(*firstLinked).prevLinked = pv;
    firstLinked = pv;
}

void caContext::delist(zuvodAV* pv) {
    if (zuvodav::state(*pv).prevLinked)
        zuvodav::state(*zuvodav::state(*pv).prevLinked).nextLinked = zuvodav::state(*pv).nextLinked;
    else if (firstLinked == pv)
        firstLinked = zuvodav::state(*pv).nextLinked;
    if (zuvodav::state(*pv).nextLinked)
        zuvodav::state(*zuvodav::state(*pv).nextLinked).prevLinked = zuvodav::state(*pv).prevLinked;
    zuvodav::state(*pv).prevLinked = zuvodav::state(*pv).nextLinked = nullptr;
}

void caContext::pvGone(zuvodAV& pv, Gone how) {
    for (Watch* w = watches; w; w = w->outer)
        if (w->pv_ == &pv)
            (how == Gone::destroyed ? w->gone : w->releasedChannel) = true;
    // nothing answers its operation any more; none is given up
    if (awaited_ && awaited_->pv == &pv && !awaited_->done())
        awaited_->state = Operation::State::ended;
    if (listRead_)
        listRead_->gone(pv, how == Gone::destroyed);
}

zuvodAV* caContext::linkedPv(const void* user) const {
    for (zuvodAV* pv = firstLinked; pv; pv = zuvodav::state(*pv).nextLinked)
        if (pv == user)
            return pv;
    return nullptr;
}

bool caContext::awaitsRead(const zuvodAV* pv) const {
    return awaiting(pv, Operation::Of::read) || (listRead_ && listRead_->awaits(*pv));
}

caContext::Awaiting::~Awaiting() {
    context.awaited_ = nullptr;
    // Its reply may yet come: not the answer of a later operation.
    if (!operation.expected || operation.done())
        return;
    PvState& s = state(*operation.pv);
    if (!s.linked())
        return; // its channel is gone, and the reply with it
    if (operation.of == Operation::Of::read)
        ++s.readsGivenUp;
    else
        ++s.writesUnawaited;
}

void caContext::park(const std::exception_ptr& failure) {
    if (!parked) {
        parked = failure;
        return;
    }
    // Only one exception can leave the waiting call; say what the other was.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        errlogPrintf("zuvodAV: a second exception from a connection event was dropped: %s\n", e.what());
    } catch (...) {
        errlogPrintf("zuvodAV: a second exception from a connection event was dropped\n");
    }
}

void caContext::deliver() {
    if (parked) {
        std::exception_ptr failure = parked;
        parked = nullptr;
        std::rethrow_exception(failure);
    }
}

namespace {
// Made during the library's static initialisation when nothing needed it
// earlier: the context exists before main(), as the interface promises.
[[maybe_unused]] const bool madeAtStart = caContext::make();
} // namespace

} // namespace zuvodav
