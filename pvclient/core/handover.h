// The hand-over that every kind with threads of its own uses (pvAccess'
// client threads, another thread's write of a loc:// PV): those threads only
// queue what they bring for a context's PVs and wake that context's thread
// (Wakeup, channel.h); the context's thread applies it, in order, inside the
// library's waiting calls, so that every event runs on the PV's own thread.
// A header of its own, compiled into the library and into the kind loaded
// apart alike: it needs nothing of the core but the Wakeup's virtual call.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_HANDOVER_H
#define ZUVODAV_HANDOVER_H

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace zuvodav {

// `Item`s for `Target`s (a kind's channels) of one context.
template <class Target, class Item>
class Handover {
public:
    explicit Handover(Wakeup& w) : wakeup(w) {}
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // From any thread: queued, and the context's thread woken by the first of a batch.
    void hand(Target* target, Item item) {
        bool first;
        {
            std::lock_guard<std::mutex> guard(lock);
            first = queue.empty();
            queue.push_back(Pending{target, std::move(item)});
        }
        if (first)
            wakeup.wake();
    }
    // On the context's thread: apply(target, item) for each, in order; true
    // when anything had arrived.  A target forgotten meanwhile (an event
    // destroyed its channel) is skipped.
    template <class Apply>
    bool run(Apply apply) {
        std::vector<Pending> arrived;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (queue.empty())
                return false;
            arrived.swap(queue);
            queue.swap(spare); // the room of an earlier batch: queueing allocates nothing
        }
        std::vector<Pending>* outer = running;
        running = &arrived;
        for (Pending& p : arrived)
            if (p.target)
                apply(*p.target, p.item);
        running = outer;
        arrived.clear();
        if (spare.capacity() == 0)
            spare.swap(arrived);
        return true;
    }
    // A target is going (on the context's thread): nothing more of it is applied.
    void forget(const Target* target) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.erase(std::remove_if(queue.begin(), queue.end(),
                                       [target](const Pending& p) { return p.target == target; }),
                        queue.end());
        }
        if (running)
            for (Pending& p : *running)
                if (p.target == target)
                    p.target = nullptr;
    }

private:
    struct Pending {
        Target* target;
        Item item;
    };
    Wakeup& wakeup;
    std::mutex lock;
    std::vector<Pending> queue;
    std::vector<Pending> spare;
    // What run() is going through.
    std::vector<Pending>* running = nullptr;
};

} // namespace zuvodav

#endif // ZUVODAV_HANDOVER_H
