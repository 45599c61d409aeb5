// The list read: see listread.h.  getPVs() is its interface.
#include "listread.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "pvimpl.h"

namespace zuvodav {

ListRead::ListRead(caContext& c, zuvodAV* const* first, zuvodAV* const* last) : context(c) {
    entries.reserve(static_cast<std::size_t>(last - first));
    for (zuvodAV* const* at = first; at != last; ++at)
        entries.push_back(Entry{*at, State::unlinked, 0});
    context.beginListRead(this);
}

ListRead::~ListRead() {
    // Whatever happened, no PV keeps its mark: the answered, released and
    // destroyed ones have lost it already (and the destroyed are not touched).
    for (Entry& entry : entries)
        if (entry.state == State::connecting || entry.state == State::asked ||
            entry.state == State::refused || entry.state == State::failed)
            entry.pv->listEntry = 0;
    context.endListRead();
}

int ListRead::run(const Deadline& deadline, const std::function<bool()>* also) {
    context.startRequests();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        zuvodAV* pv = entry.pv;
        if (!pv)
            continue; // a null entry counts as not linked
        if (!pv->channel) {
            pv->status = ECA_BADCHID;
            continue;
        }
        if (pv->listEntry) {
            entry.state = State::repeated;
            entry.first = pv->listEntry - 1;
            continue;
        }
        pv->listEntry = static_cast<unsigned>(i + 1);
        if (pv->usedDatatype == caTypeNative) {
            // Not connected yet: its connection asks for it, while the
            // others' replies come in.
            pv->status = ECA_TIMEOUT;
            entry.state = State::connecting;
            ++connecting;
            continue;
        }
        ask(entry);
    }
    if (connecting && !context.waitFor(deadline, [this, also] {
            if (also)
                (*also)(); // what it asks for meanwhile
            return connecting == 0;
        }))
        giveUpConnecting();
    context.waitForReplies(deadline, asked, [this, also] {
        bool otherDone = !also || (*also)();
        return asked == 0 && otherDone;
    });
    // the other work's own faults are its own to count
    bool answeredAll = asked == 0;
    int faults = count();
    if (!answeredAll) {
        // the PVs still asked for keep ECA_TIMEOUT: the common wait's fault
        reportStatus(ECA_TIMEOUT, "caget");
        ++faults;
    }
    return faults;
}

ListRead::Entry* ListRead::entryOf(const zuvodAV& pv) {
    std::size_t at = pv.listEntry;
    if (at == 0 || at > entries.size() || entries[at - 1].pv != &pv)
        return nullptr;
    return &entries[at - 1];
}

void ListRead::ask(Entry& entry) {
    if (entry.pv->askForList(context)) {
        entry.state = State::asked;
        ++asked;
    } else {
        entry.state = State::refused;
    }
}

void ListRead::leave(Entry& entry, State state) {
    if (entry.state == State::connecting)
        --connecting;
    else if (entry.state == State::asked)
        --asked;
    entry.state = state;
    entry.pv->listEntry = 0;
}

void ListRead::connected(zuvodAV& pv) {
    Entry* entry = entryOf(pv);
    if (!entry || entry->state != State::connecting)
        return;
    --connecting;
    ask(*entry);
    // The last connection it waits for: sent now, not once the caller's
    // thread has taken over again.
    if (connecting == 0)
        context.flush();
}

void ListRead::replied(zuvodAV& pv) {
    Entry* entry = entryOf(pv);
    if (!entry || entry->state != State::asked)
        return;
    --asked;
    if (pv.status != ECA_NORMAL) {
        entry->state = State::failed;
        return;
    }
    // A good reply ends the PV's part: it is not touched again.
    entry->state = State::answered;
    ++answered;
    pv.listEntry = 0;
}

void ListRead::released(zuvodAV& pv) {
    if (Entry* entry = entryOf(pv))
        leave(*entry, State::released);
    else
        departed.push_back(Departed{&pv, false});
}

void ListRead::destroyed(zuvodAV& pv) {
    if (Entry* entry = entryOf(pv))
        leave(*entry, State::destroyed);
    else
        departed.push_back(Departed{&pv, true});
}

void ListRead::giveUpConnecting() {
    // Those that did not connect in time are faults of their own, not
    // missing replies.
    for (Entry& entry : entries)
        if (entry.state == State::connecting) {
            entry.pv->listReadFailed(ECA_BADTYPE);
            entry.state = State::refused;
        }
    connecting = 0;
}

void ListRead::applyDeparted() {
    for (Entry& entry : entries)
        if (entry.state == State::answered)
            for (const Departed& d : departed)
                if (d.pv == entry.pv && entry.state != State::destroyed)
                    entry.state = d.destroyed ? State::destroyed : State::released;
}

int ListRead::count() {
    if (departed.empty()) {
        if (answered == entries.size())
            return 0;
    } else {
        applyDeparted();
    }
    int faults = 0;
    for (Entry& entry : entries) {
        // A repeated entry counts as what it repeats; its PV was reported once.
        bool own = entry.state != State::repeated;
        switch (own ? entry.state : entries[entry.first].state) {
        case State::connecting:
        case State::asked:
        case State::answered:
        case State::repeated:
            continue;
        case State::failed:
            if (own) {
                // Reported here rather than on libca's thread: in list order,
                // before the common wait's report.
                std::string what = std::string("caget: ") + entry.pv->name();
                if (entry.pv->status == ECA_DISCONN)
                    what += " disconnected";
                reportStatus(entry.pv->status, what.c_str());
            }
            break;
        case State::released:
            if (own) {
                entry.pv->status = ECA_BADCHID;
                reportStatus(ECA_BADCHID, (std::string("caget: ") + entry.pv->name()).c_str());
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

bool zuvodAV::askForList(caContext& context) {
    int type = valueRequestType(usedDatatype);
    // libca refuses a read of a channel that is not connected or not readable
    // by itself: the channel is asked about its state only to name a failure,
    // not on the way of every read.
    int rc = ECA_BADTYPE;
    if (data && type >= 0) {
        askControl();
        rc = ca_array_get_callback(type, dataElements, channel, readCallback, this);
    }
    if (!(rc & CA_M_SUCCESS)) {
        listReadFailed(rc);
        return false;
    }
    ++readsOutstanding;
    context.noteRequest(server, channel);
    status = ECA_TIMEOUT; // until the reply says otherwise
    return true;
}

// Why a list read could not ask for this PV's value, reported as caget would.
void zuvodAV::listReadFailed(int rc) {
    std::string what = std::string("caget: ") + name();
    if (usedDatatype == caTypeNative) {
        // the connection wait ran out: no circuit ever carried it
        status = ECA_TIMEOUT;
        zuvodav::reportStatus(status, (what + " never connected").c_str());
    } else if (connectionState() != cs_conn) {
        status = ECA_DISCONN;
        zuvodav::reportStatus(status, (what + " disconnected").c_str());
    } else if (!data) {
        status = ECA_ALLOCMEM;
        zuvodav::reportStatus(status, what.c_str());
    } else if (valueRequestType(usedDatatype) < 0) {
        status = ECA_BADTYPE; // not accessible: nothing to ask for
    } else if (rc == ECA_NORDACCESS || !hasReadAccess()) {
        status = ECA_NORDACCESS;
        readingValid = false;
        zuvodav::reportStatus(status, (what + " not readable").c_str());
    } else {
        status = rc;
        readingValid = false;
        zuvodav::reportStatus(rc, what.c_str());
    }
}

int zuvodAV::getPVs(double timeoutSec, zuvodAV* const* first, zuvodAV* const* last) {
    caContext& context = caContext::forWait("zuvodAV::getPVs");
    zuvodav::Deadline deadline(timeoutSec);
    if (hasPva(first, last)) {
        int faults = pvaGetPVs(context, deadline, first, last);
        context.deliver();
        return faults;
    }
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
