/*
 * Runs a call while GoogleTest captures one standard stream and returns the text, with captured
 * doing the work for both streams through the functions it is handed.
 */
#include "capture.h"

#include <cstdio>
#include <iostream>

#include <errlog.h>
#include <gtest/gtest.h>

namespace {

std::string captured(const std::function<void()>& call, void (*start)(), std::string (*finish)(),
                     void (*flush)()) {
    // Output still buffered from earlier would otherwise end up in the result.
    flush();
    start();
    try {
        call();
    } catch (...) {
        flush();
        // Ends the capture before the exception goes on; the text is dropped.
        finish();
        throw;
    }
    flush();
    return finish();
}

void flushOut() {
    std::cout.flush();
    std::fflush(stdout);
}

void flushErr() {
    errlogFlush();
    std::cerr.flush();
    std::fflush(stderr);
}

} // namespace

std::string stdoutOf(const std::function<void()>& call) {
    return captured(call, testing::internal::CaptureStdout, testing::internal::GetCapturedStdout, flushOut);
}

std::string stderrOf(const std::function<void()>& call) {
    return captured(call, testing::internal::CaptureStderr, testing::internal::GetCapturedStderr, flushErr);
}
