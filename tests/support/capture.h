// What a call writes to standard output or standard error, for the tests.
#ifndef ZUVODAV_CAPTURE_H
#define ZUVODAV_CAPTURE_H

#include <functional>
#include <string>

// Standard output of `call` (iostreams and stdio alike).
std::string stdoutOf(const std::function<void()>& call);

// Standard error of `call`, Channel Access reports included: libca writes
// them through errlog's own thread, which is flushed before reading.
std::string stderrOf(const std::function<void()>& call);

#endif
