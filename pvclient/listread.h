// The list read: getPVs' one operation over many PVs, with one state for
// each PV that it reads.  The PVs' callbacks tell it what happened to them
// (connected, replied, unlinked, destroyed); it asks, waits, reports and
// counts the faults.  Private to the library: not installed.
#ifndef ZUVODAV_LISTREAD_H
#define ZUVODAV_LISTREAD_H

#include <cstddef>
#include <functional>
#include <vector>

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
    // `also`, when given, is other work that the same wait serves (the list's
    // pvAccess PVs): asked at every turn of the wait, true once it is done.
    int run(const Deadline& deadline, const std::function<bool()>* also = nullptr);

    // From the PVs' callbacks and destructors, while the list read waits.
    void connected(zuvodAV& pv);
    void replied(zuvodAV& pv);
    void released(zuvodAV& pv);
    void destroyed(zuvodAV& pv);

private:
    enum class State : unsigned char {
        unlinked,   // not linked, or a null entry: a fault, not reported
        connecting, // not connected yet: asked for the moment it connects
        asked,      // its read is asked for
        answered,   // a good reply
        refused,    // could not be asked for: a fault, reported then
        failed,     // its reply was a failure: a fault, reported at the end
        released,   // unlinked by an event: a fault, reported at the end
        destroyed,  // destroyed by an event: a fault, never touched again
        repeated,   // listed before: shares the outcome of that entry
    };
    struct Entry {
        zuvodAV* pv;
        State state;
        std::size_t first; // of a repeated entry: the entry it repeats
    };
    // A PV that an event unlinked or destroyed after its good reply, when it
    // no longer carries its entry.
    struct Departed {
        const zuvodAV* pv;
        bool destroyed;
    };

    Entry* entryOf(const zuvodAV& pv);
    void ask(Entry& entry);
    void leave(Entry& entry, State state);
    void giveUpConnecting();
    // Answered PVs that an event unlinked or destroyed afterwards.
    void applyDeparted();
    int count();

    caContext& context;
    std::vector<Entry> entries;
    std::vector<Departed> departed;
    std::size_t connecting = 0; // entries in State::connecting
    std::size_t asked = 0;      // entries in State::asked
    std::size_t answered = 0;   // entries in State::answered
};

} // namespace zuvodav

#endif // ZUVODAV_LISTREAD_H
