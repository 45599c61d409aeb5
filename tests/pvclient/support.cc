#include "support.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <errlog.h>

void iocControl(const std::string& command) {
    const char* path = std::getenv("ZUVODAV_IOC_CONTROL");
    ASSERT_NE(path, nullptr) << "run under tests/softioc.py run";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string line = command + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
        if (reply.find('\n') != std::string::npos)
            break;
    }
    ::close(fd);
    ASSERT_EQ(reply, "ok\n") << "IOC control '" << command << "'";
}

bool pendUntil(const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (secondsSince(start) > seconds)
            return false;
        ca_pend_event(0.01);
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

EventPV::~EventPV() = default;

std::string stderrOf(const std::function<void()>& call) {
    errlogFlush();
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (...) {
        errlogFlush();
        testing::internal::GetCapturedStderr();
        throw;
    }
    errlogFlush();
    return testing::internal::GetCapturedStderr();
}
