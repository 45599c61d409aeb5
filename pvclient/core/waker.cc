// A context's wake-up: see waker.h.
#include "core/waker.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace zuvodav {

Waker::~Waker() {
    for (int fd : pipe_)
        if (fd >= 0)
            ::close(fd);
}

bool Waker::open() {
    if (pipe_[0] >= 0)
        return true;
    if (::pipe(pipe_) != 0) {
        // Both ends go back to -1, so that a later open() tries again and the destructor closes
        // nothing.
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    // Non-blocking at both ends: wake() must not hang on a full pipe, and the loop in take() ends
    // when the pipe is empty.
    for (int fd : pipe_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}

void Waker::wake() {
    bool throughPipe, notify;
    {
        std::lock_guard<std::mutex> guard(lock);
        woken = true;
        // One byte is enough until take() clears piped: two wakes in a row while armed write only
        // once.
        throughPipe = armed && !piped;
        piped = piped || throughPipe;
        notify = sleeping;
    }
    if (throughPipe) {
        char byte = 1;
        ssize_t n = ::write(pipe_[1], &byte, 1);
        (void)n; // a full pipe wakes the reader all the same
    }
    if (notify)
        woken_.notify_one();
}

int Waker::arm() {
    std::lock_guard<std::mutex> guard(lock);
    // A wake that came before arming wrote no byte, so waiting on the descriptor would miss it; -1
    // tells the caller not to wait.
    if (woken)
        return -1;
    armed = true;
    return pipe_[0];
}

void Waker::disarm() {
    std::lock_guard<std::mutex> guard(lock);
    armed = false;
}

void Waker::sleep(double seconds) {
    // A timed wait, as pvAccess' own blocking calls wait: the waiting calls
    // sleep in slices of half a second or less.
    using Clock = std::chrono::steady_clock;
    seconds = std::min(std::max(seconds, 0.0), 3600.0);
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> guard(lock);
    // Tested under the lock that wake() takes: an earlier wake is seen here, a later one finds
    // sleeping set and notifies. woken stays set until take().
    if (woken || seconds == 0.0)
        return;
    sleeping = true;
    woken_.wait_until(guard, deadline, [this] { return woken; });
    sleeping = false;
}

bool Waker::take() {
    bool was, drain;
    {
        std::lock_guard<std::mutex> guard(lock);
        was = woken;
        woken = false;
        drain = piped;
        piped = false;
    }
    if (drain) {
        char bytes[64];
        while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
        }
    }
    return was;
}

} // namespace zuvodav
