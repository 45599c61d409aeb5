// What pvAccess' threads hand over to the caller's thread (pvaccess.h): they
// only queue it and wake that thread, through a pipe when it sleeps in poll()
// beside libca's socket, else through a condition with a timed wait; the
// caller's thread applies it, in order, inside the library's waiting calls.
// Writes whose PV has let go linger here until answered.
#include "pvaccess.h"

#include <fcntl.h>
#include <unistd.h>

namespace zuvodav {

ChannelEvents* core = nullptr;

PvaHub::PvaHub() : provider("pva") {
    if (::pipe(wake) != 0)
        throw std::runtime_error("zuvodAV::link: no pipe for pvAccess' wake-ups");
    for (int fd : wake) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

PvaHub::~PvaHub() {
    awaitLingering();
    provider.disconnect();
    ::close(wake[0]);
    ::close(wake[1]);
}

PvaHub* newHub() {
    static std::once_flag started;
    std::call_once(started, [] {
        // pvAccess prints its log on standard output, among the program's own
        // lines (a machine without broadcast interfaces gets a line at start):
        // only what ends it is let through; the library says what failed.
        epics::pvAccess::pvAccessSetLogLevel(epics::pvAccess::logLevelFatal);
        epics::pvAccess::ClientFactory::start();
    });
    return new PvaHub();
}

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
    // A timed wait, as pvAccess' own blocking calls wait: the waiting calls
    // sleep in slices of half a second or less.
    seconds = std::min(std::max(seconds, 0.0), 3600.0);
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> guard(lock);
    if (!queue.empty() || seconds == 0.0)
        return;
    sleeping = true;
    woken.wait_until(guard, deadline, [this] { return !queue.empty(); });
    sleeping = false;
}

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

void PvaHub::answered(PvaWrite& write, Arrival arrival) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!write.link) {
            write.answered = true;
            ++lingeringAnswered;
            lingeringEnded.notify_all();
            return;
        }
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
            p.link->apply(p.arrival);
    running = outer;
    arrived.clear();
    if (spare.capacity() == 0)
        spare.swap(arrived);
    return any;
}

} // namespace zuvodav
