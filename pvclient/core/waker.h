// A context's wake-up (channel.h's Wakeup): a kind's threads wake the
// context's thread, through a pipe when it sleeps in poll() beside libca's
// socket, else through a condition with a timed wait.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_WAKER_H
#define ZUVODAV_WAKER_H

#include <condition_variable>
#include <mutex>

#include "core/channel.h"

namespace zuvodav {

class Waker final : public Wakeup {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Makes the pipe; false when it could not be (out of descriptors).
    bool open();
    // From any thread.
    void wake() override;
    // For a wait that sleeps in poll(): the descriptor that the next wake-up
    // makes readable, or -1 when one has come already (the wait should not
    // sleep then); disarm() once awake.
    int arm();
    void disarm();
    // For a wait without a socket of libca's: sleeps until woken, or `seconds` pass.
    void sleep(double seconds);
    // On the context's thread: true when woken since the last take(); the
    // kinds' queues are then to be run.
    bool take();

private:
    std::mutex lock;
    std::condition_variable woken_;
    int pipe_[2] = {-1, -1};
    bool woken = false;
    bool armed = false;    // the context's thread sleeps in poll() on the pipe
    bool sleeping = false; // ... or on the condition
    bool piped = false;    // a byte is in the pipe
};

} // namespace zuvodav

#endif // ZUVODAV_WAKER_H
