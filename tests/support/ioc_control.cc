/*
 * Sends one command line to the test IOC over a Unix socket and waits for its "ok" line; a failed
 * assertion leaves only iocControl, and the calling test runs on.
 */
#include "ioc_control.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void iocControl(const std::string& command) {
    const char* path = std::getenv("ZUVODAV_IOC_CONTROL");
    ASSERT_NE(path, nullptr) << "run under tests/softioc.py run";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // returns only when there is no socket to close
    // cppcheck-suppress resourceLeak
    ASSERT_GE(fd, 0);
    // closed on every way out, the failed assertions' early returns included
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // With addr zeroed, copying one byte less than the field keeps the path terminated.
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string line = command + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string reply;
    char buf[256];
    ssize_t n;
    // A stream socket may deliver the reply in pieces, so reading goes on until a newline, the end
    // of the stream or an error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
        if (reply.find('\n') != std::string::npos)
            break;
    }
    ASSERT_EQ(reply, "ok\n") << "IOC control '" << command << "'";
}
