// output.h: the programs' check of standard output.  A program whose output
// can no longer be written (a full disk, a reader that has gone) must stop
// before it does anything further, above all before it writes to a device.
// libca ignores SIGPIPE, so a closed pipe never ends a program by itself: a
// write into it only fails, and a failed write only sets the stream's error.
// POSIX only, like the rest of the kit's programs.
#ifndef ZUVODAV_OUTPUT_H
#define ZUVODAV_OUTPUT_H

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <poll.h>

namespace zuvodav {

//! Flushes standard output: 0 when that worked, otherwise the flush's errno
//! value (-1 when it left none).  A line-by-line writer's cheap check.
inline int flushError() {
    errno = 0;
    if (std::fflush(stdout) != 0)
        return errno ? errno : -1;
    return 0;
}

//! Flushes standard output and gives 0 while it works; otherwise an errno
//! value that says why: that of the failed flush, EPIPE for a pipe whose reader
//! has gone (seen before anything more is written into it), EBADF for a closed
//! standard output, or -1 for an earlier write that failed (its reason is gone).
//! std::cout, synchronised with stdio as by default, writes through stdout and
//! is covered too.
inline int outputError() {
    if (int error = flushError())
        return error;
    if (std::ferror(stdout))
        return -1;
    pollfd out = {fileno(stdout), POLLOUT, 0};
    if (::poll(&out, 1, 0) == 1) {
        if (out.revents & POLLNVAL)
            return EBADF;
        if (out.revents & POLLERR)
            return EPIPE;
    }
    return 0;
}

//! Says on standard error that standard output failed with outputError()'s
//! `error`: "PROGRAM: cannot write standard output: REASON".
inline void reportOutputError(const char* program, int error) {
    if (error > 0) // strerror is not safe beside setwaitmt's threads
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                     std::generic_category().message(error).c_str());
    else
        std::fprintf(stderr, "%s: cannot write standard output\n", program);
}

//! Checks standard output; when it fails, says so (reportOutputError) and gives true.
inline bool outputFailed(const char* program) {
    int error = outputError();
    if (error == 0)
        return false;
    reportOutputError(program, error);
    return true;
}

} // namespace zuvodav

#endif // ZUVODAV_OUTPUT_H
