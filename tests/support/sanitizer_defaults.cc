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
