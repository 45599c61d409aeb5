// The ThreadSanitizer settings of the test programs, compiled in: ctest runs
// each program once without the tests' environment, to list its cases, and
// that run must know the suppressions too.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" ZUVODAV_TSAN_SUPPRESSIONS;
}
#endif
