// The list read: see listread.h.  getPVs() is its interface.
#include "core/listread.h"

#include <cstdarg>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/pvimpl.h"

namespace zuvodav {

ListRead::ListRead(caContext& c, zuvodAV* const* first, zuvodAV* const* last) : context(c) {
    std::size_t n = static_cast<std::size_t>(last - first);
    // A PV carries its entry's number in an unsigned.
    if (n >= std::numeric_limits<unsigned>::max())
        throw std::length_error("zuvodAV::getPVs: more PVs than a list read can number");
    // Zeroed at once, then only the pointers written: an entry built whole
    // and pushed is read back from the stack wider than it was written,
    // which stalls every entry.
    entries.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        entries[i].pv = first[i];
    states.assign(n, State::unlinked);
    context.beginListRead(this);
}

ListRead::~ListRead() {
    // A read still asked for is given up: its reply may yet come, and then
    // lands nowhere, not taken for the answer of a later read of the same PV.
    // Only the PVs whose reply did not come are written to here.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (states[i] == State::asked) {
            zuvodav::PvState& s = zuvodav::state(*entries[i].pv);
            s.status = ECA_TIMEOUT;
            ++s.readsGivenUp;
        }
    context.endListRead();
}

int ListRead::run(const Deadline& deadline) {
    context.startRequests();
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        prefetch(i);
        zuvodAV* pv = entries[i].pv;
        if (!pv)
            continue; // a null entry counts as not linked
        if (!zuvodav::state(*pv).linked()) {
            zuvodav::state(*pv).status = ECA_BADCHID;
            continue;
        }
        std::size_t at = entryOf(*pv);
        if (at < i) {
            states[i] = State::repeated;
            entries[i].first = at;
            continue;
        }
        // Written only when it changes: a PV read list after list keeps its
        // number, and its cache line stays shared with the receive threads.
        if (zuvodav::state(*pv).listEntry != i + 1)
            zuvodav::state(*pv).listEntry = static_cast<unsigned>(i + 1);
        if (zuvodav::state(*pv).usedDatatype == caTypeNative) {
            // Not connected yet: its connection asks for it, while the
            // others' replies come in.  A connection told on a receive
            // thread finds its block allocated here, on the caller's thread:
            // the list's blocks lie together, apart from the PVs' objects,
            // whose lines the caller's reads use while receive threads write
            // the blocks.
            if (zuvodav::state(*pv).connectsApart)
                zuvodav::state(*pv).sizeAhead();
            zuvodav::state(*pv).status = ECA_TIMEOUT;
            ++connecting;
            // A kind whose first reply tells the type: that reply answers
            // this read too, one round trip less.
            if (zuvodav::state(*pv).channel().readOnFirstReply()) {
                states[i] = State::introducing;
            } else {
                states[i] = State::connecting;
            }
            continue;
        }
        ask(i);
    }
    if (connecting && !context.waitFor(deadline, [this] { return connecting == 0; }))
        giveUpConnecting();
    context.waitForReplies(deadline, asked, [this] { return asked == 0; });
    bool answeredAll = asked == 0;
    int faults = count();
    if (!answeredAll) {
        // the PVs still asked for get ECA_TIMEOUT: the common wait's fault
        reportStatus(ECA_TIMEOUT, "caget");
        ++faults;
    }
    return faults;
}

namespace {

// A hint to the caches; nothing where the compiler has no such hint.
inline void prefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

} // namespace

void ListRead::prefetch(std::size_t at) const {
    // Each PV's read waits on its object, and a read answered inside the
    // call (loc://) then on what the object points to: the value's source
    // and the PV's buffer block.  One after the other, those misses add up
    // over a long list whose PVs the caches no longer hold.  Asked for
    // ahead, in two stages (the object far ahead, the rest once the object
    // is there), they overlap.
    constexpr std::size_t objectAhead = 16, blockAhead = 8, line = 64;
    const std::size_t n = entries.size();
    if (at + objectAhead < n && entries[at + objectAhead].pv) {
        // bytes at most a line apart, the last one too: every line it spans
        const char* object = reinterpret_cast<const char*>(entries[at + objectAhead].pv);
        for (std::size_t offset = 0; offset < sizeof(zuvodAV); offset += line)
            prefetchLine(object + offset);
        prefetchLine(object + sizeof(zuvodAV) - 1);
    }
    // Not the block of a PV whose reply a receive thread writes: it would
    // have to take the line back from this thread's cache first.
    if (at + blockAhead < n && entries[at + blockAhead].pv) {
        const zuvodav::PvState& s = zuvodav::state(*entries[at + blockAhead].pv);
        if (!s.linked())
            return;
        if (const void* from = s.channel().answeredFrom()) {
            prefetchLine(from);
            prefetchLine(s.data);
        }
    }
}

std::size_t ListRead::entryOf(const zuvodAV& pv) const {
    std::size_t at = zuvodav::state(pv).listEntry;
    if (at == 0 || at > entries.size() || entries[at - 1].pv != &pv)
        return none;
    return at - 1;
}

void ListRead::ask(std::size_t at) {
    // Asked before the channel is: a kind may answer inside the call.
    states[at] = State::asked;
    ++asked;
    if (!zuvodav::state(*entries[at].pv).askForList(*entries[at].pv)) {
        states[at] = State::refused;
        --asked;
    }
}

void ListRead::leave(std::size_t at, State state) {
    switch (states[at]) {
    case State::connecting:
    case State::introducing:
        --connecting;
        break;
    case State::asked:
        --asked;
        break;
    case State::answered:
        --answered; // an event unlinked or destroyed it after its reply
        break;
    default:
        break;
    }
    states[at] = state;
    zuvodav::state(*entries[at].pv).listEntry = 0;
}

void ListRead::connected(zuvodAV& pv) {
    std::size_t at = entryOf(pv);
    if (at == none || (states[at] != State::connecting && states[at] != State::introducing))
        return;
    --connecting;
    if (states[at] == State::introducing) {
        // that first reply answers it (a channel of no value type has nothing to give)
        if (zuvodav::state(pv).data && valueRequestType(zuvodav::state(pv).usedDatatype) >= 0) {
            states[at] = State::asked;
            ++asked;
        } else {
            zuvodav::state(pv).listReadFailed(pv, ECA_BADTYPE);
            states[at] = State::refused;
        }
    } else {
        ask(at);
    }
    // The last connection it waits for: sent now, not once the caller's
    // thread has taken over again.
    if (connecting == 0)
        context.flush();
}

void ListRead::replied(zuvodAV& pv) {
    // On a receive thread, once per PV: the PV's number is this list read's
    // (it asked for the read), so only the entry's state and number are looked at.
    if (!awaits(pv))
        return;
    std::size_t at = zuvodav::state(pv).listEntry - std::size_t{1};
    --asked;
    if (zuvodav::state(pv).status != ECA_NORMAL) {
        states[at] = State::failed;
        return;
    }
    states[at] = State::answered;
    ++answered;
}

void ListRead::lost(zuvodAV& pv) {
    std::size_t at = entryOf(pv);
    if (at == none || states[at] != State::asked)
        return;
    zuvodav::state(pv).status = ECA_DISCONN;
    --asked;
    states[at] = State::failed;
}

void ListRead::gone(zuvodAV& pv, bool destroyed) {
    std::size_t at = entryOf(pv);
    if (at == none)
        return;
    if (destroyed) {
        leave(at, State::destroyed);
        return;
    }
    // An entry that was not linked when the read began was not read: its
    // PV linked and unlinked by events meanwhile changes nothing.
    if (states[at] == State::unlinked)
        return;
    // named in the report by the name it had
    if (states[at] != State::released)
        releasedNames.emplace_back(at, pv.name());
    leave(at, State::released);
}

void ListRead::giveUpConnecting() {
    // Those that did not connect in time are faults of their own, not
    // missing replies.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (states[i] == State::connecting || states[i] == State::introducing) {
            zuvodav::PvState& s = zuvodav::state(*entries[i].pv);
            // a first reply that would have answered it now answers a read given up
            if (states[i] == State::introducing)
                ++s.readsGivenUp;
            s.listReadFailed(*entries[i].pv, ECA_BADTYPE);
            states[i] = State::refused;
        }
    connecting = 0;
}

int ListRead::count() {
    if (answered == entries.size())
        return 0;
    int faults = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // A repeated entry counts as what it repeats; its PV was reported once.
        bool own = states[i] != State::repeated;
        switch (own ? states[i] : states[entry.first]) {
        case State::connecting:
        case State::introducing:
        case State::asked:
        case State::answered:
        case State::repeated:
            continue;
        case State::failed:
            if (own) {
                // Reported here rather than on libca's thread: in list order,
                // before the common wait's report.
                std::string what = named("caget", entry.pv->name());
                if (zuvodav::state(*entry.pv).status == ECA_DISCONN)
                    what += " disconnected";
                reportStatus(zuvodav::state(*entry.pv).status, what.c_str());
            }
            break;
        case State::released:
            if (own) {
                zuvodav::state(*entry.pv).status = ECA_BADCHID;
                std::string name;
                for (const auto& r : releasedNames)
                    if (r.first == i)
                        name = r.second;
                reportStatus(ECA_BADCHID, named("caget", name.c_str()).c_str());
            }
            break;
        case State::unlinked:
        case State::refused:
        case State::destroyed:
            break;
        }
        ++faults;
    }
    return faults;
}

} // namespace zuvodav

// ---------------------------------------------------------------------------
// The PV's part: asking for its value, and naming why that failed

using zuvodav::caContext;
using zuvodav::valueRequestType;

bool zuvodav::PvState::askForList(zuvodAV& pv) {
    // The channel refuses a read of a channel that is not connected or not
    // readable by itself: it is asked about its state only to name a
    // failure, not on the way of every read.  A read the list read gives up
    // on keeps its number, which no later operation has; its status is
    // ECA_TIMEOUT from then on.
    int rc = ECA_BADTYPE;
    if (data && valueRequestType(usedDatatype) >= 0) {
        rc = channel().read(pv, true);
    }
    if (rc == ECA_NORMAL)
        return true;
    listReadFailed(pv, rc);
    return false;
}

// Why a list read could not ask for this PV's value, reported as caget would.
void zuvodav::PvState::listReadFailed(zuvodAV& pv, int rc) {
    std::string what = zuvodav::named("caget", pv.name());
    if (usedDatatype == caTypeNative) {
        // the connection wait ran out: no circuit ever carried it
        status = ECA_TIMEOUT;
        zuvodav::reportStatus(status, (what + " never connected").c_str());
    } else if (pv.connectionState() != cs_conn) {
        status = ECA_DISCONN;
        zuvodav::reportStatus(status, (what + " disconnected").c_str());
    } else if (!data) {
        status = ECA_ALLOCMEM;
        zuvodav::reportStatus(status, what.c_str());
    } else if (valueRequestType(usedDatatype) < 0) {
        status = ECA_BADTYPE; // not accessible: nothing to ask for
    } else if (rc == ECA_NORDACCESS || !pv.hasReadAccess()) {
        status = ECA_NORDACCESS;
        readingValid = false;
        zuvodav::reportStatus(status, (what + " not readable").c_str());
    } else {
        status = static_cast<epicsInt16>(rc);
        readingValid = false;
        zuvodav::reportStatus(rc, what.c_str());
    }
}

int zuvodAV::getPVs(double timeoutSec, zuvodAV* const* first, zuvodAV* const* last) {
    caContext& context = caContext::forWait("zuvodAV::getPVs");
    // one thread's PVs only: another's callbacks run in its own waits
    for (zuvodAV* const* at = first; at != last; ++at)
        if (*at)
            context.checkOwned("zuvodAV::getPVs", *at);
    zuvodav::Deadline deadline(timeoutSec);
    int faults;
    {
        zuvodav::ListRead list(context, first, last);
        faults = list.run(deadline);
    }
    context.deliver();
    return faults;
}

// The interface's C-style list, null-terminated; the range form is its typed twin.
int zuvodAV::getPVs(double timeoutSec, zuvodAV& pv1, ...) { // NOLINT(cert-dcl50-cpp)
    // Collect the list first; the range form does the work.  A short list
    // lives on the stack, so the common case allocates nothing.
    zuvodAV* few[16];
    std::vector<zuvodAV*> many;
    size_t n = 0;
    few[n++] = &pv1;
    va_list args;
    // The interface puts a reference before the "...".  Formally that leaves
    // va_start undefined; every ABI that EPICS supports passes the reference
    // as a pointer, and gcc and clang find the variable arguments after it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    // cppcheck-suppress va_start_referencePassed
    va_start(args, pv1);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    for (zuvodAV* pv = va_arg(args, zuvodAV*); pv; pv = va_arg(args, zuvodAV*)) {
        if (n < 16) {
            few[n++] = pv;
            continue;
        }
        if (many.empty())
            many.assign(few, few + n);
        many.push_back(pv);
    }
    va_end(args);
    if (!many.empty())
        return getPVs(timeoutSec, many.data(), many.data() + many.size());
    return getPVs(timeoutSec, few, few + n);
}
