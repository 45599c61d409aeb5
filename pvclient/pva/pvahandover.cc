// What pvAccess' threads hand over to the caller's thread (pvaccess.h),
// through the hand-over of every kind (core/handover.h): they only queue it
// and wake that thread; the caller's thread applies it, in order, inside the
// library's waiting calls.  Writes whose PV has let go linger here until
// answered.
#include "pva/pvaccess.h"

namespace zuvodav {

ChannelEvents* core = nullptr;

PvaHub::PvaHub(Wakeup& wakeup) : provider("pva"), arrivals(wakeup) {}

PvaHub::~PvaHub() {
    awaitLingering();
    provider.disconnect();
}

PvaHub* newHub(Wakeup& wakeup) {
    static std::once_flag started;
    std::call_once(started, [] {
        // pvAccess prints its log on standard output, among the program's own
        // lines (a machine without broadcast interfaces gets a line at start):
        // only what ends it is let through; the library says what failed.
        epics::pvAccess::pvAccessSetLogLevel(epics::pvAccess::logLevelFatal);
        epics::pvAccess::ClientFactory::start();
    });
    return new PvaHub(wakeup);
}

void PvaHub::answered(PvaWrite& write, Arrival arrival) {
    // Handed under the lock: a link that lets its writes linger cannot be
    // forgotten between the look at it and the hand-over.
    std::lock_guard<std::mutex> guard(lock);
    if (!write.link) {
        write.answered = true;
        ++lingeringAnswered;
        lingeringEnded.notify_all();
        return;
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
    return arrivals.run([](PvaLink& link, Arrival& arrival) { link.apply(arrival); });
}

} // namespace zuvodav
