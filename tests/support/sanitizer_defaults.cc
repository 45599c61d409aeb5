// The sanitizers' settings of the test programs, compiled in (from
// tests/CMakeLists.txt, where the Python-run tests get the same ones through
// their environment): ctest runs each program once without the tests'
// environment, to list its cases, and gives each listed case one setting.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return ZUVODAV_ASAN_OPTIONS; }
extern "C" const char* __lsan_default_options() { return ZUVODAV_LSAN_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return ZUVODAV_UBSAN_OPTIONS; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return ZUVODAV_TSAN_OPTIONS; }
#endif

#if defined(__SANITIZE_THREAD__)
// A thread that joins itself.  EPICS base 7.0.3.1 ends a Channel Access
// circuit on the circuit's own thread, whose epicsThreadMustJoin() then
// joins itself, takes glibc's EDEADLK and detaches the thread instead.
// ThreadSanitizer's pthread_join forgets the thread before glibc refuses,
// and its pthread_detach then stops the program ("CHECK failed" in
// ThreadDetach).  The test programs answer a self-join with glibc's EDEADLK
// themselves, before the sanitizer sees it.
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

extern "C" int pthread_join(pthread_t thread, void** result) {
    if (pthread_equal(thread, pthread_self()))
        return EDEADLK;
    using Join = int (*)(pthread_t, void**);
    static const Join next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    return next(thread, result);
}
#endif
