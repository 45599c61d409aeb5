// The list read: getPVs' one operation over many PVs of any kind of
// channel, with one state for each PV that it reads.  The PVs' callbacks tell
// it what happened to them (connected, replied, lost, unlinked, destroyed); it
// asks, waits once for all, reports and counts the faults.
// Private to the library: not installed.
#ifndef ZUVODAV_LISTREAD_H
#define ZUVODAV_LISTREAD_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/pvstate.h"
#include "zuvodAV.h"

namespace zuvodav {

class caContext;
class Deadline;

class ListRead {
public:
    // Registers with the context; the PVs are read by run().
    ListRead(caContext& context, zuvodAV* const* first, zuvodAV* const* last);
    // Leaves no PV marked, whatever happened, and unregisters.
    ~ListRead();
    ListRead(const ListRead&) = delete;
    ListRead& operator=(const ListRead&) = delete;

    // Asks for every PV (those not yet connected at their connection), waits
    // once for all within the deadline, and gives the number of faults.
    int run(const Deadline& deadline);

    // From the PVs' callbacks and destructors, while the list read waits.
    void connected(zuvodAV& pv);
    // True when pv's next reply answers this list read's request.
    bool awaits(const zuvodAV& pv) const {
        std::size_t at = zuvodav::state(pv).listEntry - std::size_t{1};
        return at < states.size() && states[at] == State::asked;
    }
    // That reply, its outcome in the PV's status.
    void replied(zuvodAV& pv);
    // The connection was lost with the read outstanding (a kind whose
    // requests end without a reply).
    void lost(zuvodAV& pv);
    // The PV is destroyed, or its channel released (caContext::pvGone).
    void gone(zuvodAV& pv, bool destroyed);

private:
    enum class State : unsigned char {
        unlinked,    // not linked, or a null entry: a fault, not reported
        connecting,  // not connected yet: asked for the moment it connects
        introducing, // not connected yet: its first reply, asked for then, answers it
        asked,       // its read is asked for
        answered,    // a good reply
        refused,     // could not be asked for: a fault, reported then
        failed,      // its reply was a failure: a fault, reported at the end
        released,    // unlinked by an event: a fault, reported at the end
        destroyed,   // destroyed by an event: a fault, never touched again
        repeated,    // listed before: shares the outcome of that entry
    };
    struct Entry {
        zuvodAV* pv = nullptr;
        std::size_t first = 0; // of a repeated entry: the entry it repeats
    };

    // Asks the caches for the PVs a few entries after `at`.
    void prefetch(std::size_t at) const;

    // The entry that a PV of this list read carries, or `none`.  A PV keeps
    // its entry's number after a list read (clearing it would cost a write
    // to every PV at every read): the number is only believed when that
    // entry holds the PV.
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t entryOf(const zuvodAV& pv) const;
    void ask(std::size_t at);
    void leave(std::size_t at, State state);
    void giveUpConnecting();
    int count();

    caContext& context;
    std::vector<Entry> entries;
    // The entries' states apart from them: the replies' callbacks, on
    // libca's receive threads, write these bytes and nothing else of the
    // list read's but its counters, so the entries stay in the caller's cache.
    std::vector<State> states;
    std::size_t connecting = 0; // entries in State::connecting or introducing
    std::size_t asked = 0;      // entries in State::asked
    std::size_t answered = 0;   // entries in State::answered
    // The names of the entries that events unlinked, for their report.
    std::vector<std::pair<std::size_t, std::string>> releasedNames;
};

} // namespace zuvodav

#endif // ZUVODAV_LISTREAD_H
