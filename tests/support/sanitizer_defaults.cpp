// Sanitizer defaults of the unit-test programs.
//
// Death tests stop the process the way the code under test does: a hard
// assertion stores through a null pointer to reach the panic handler. Under
// AddressSanitizer that store became a full crash report, and symbolising
// its stack in a 90 MB test program costs seconds per case, most of the
// sanitizer run of the platform tests. The deliberate crash needs no report:
// the death test checks the output and the status. A stray null dereference
// still stops its test, named by the test program; heap and stack errors,
// leaks and undefined behaviour keep their full, symbolised reports.
// ASAN_OPTIONS set in the environment still wins over these defaults.
// ThreadSanitizer catches the same signal first and ends the process with
// its own status, so a test expecting the kill by SIGSEGV (a guard page
// hit, a hard assertion) saw an exit instead: it leaves the signal alone too
// (TSAN_OPTIONS still wins).
#if defined(__SANITIZE_ADDRESS__)
#define KMCP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KMCP_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KMCP_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KMCP_TEST_TSAN 1
#endif
#endif

#ifdef KMCP_TEST_ASAN
extern "C" const char *__asan_default_options(void);
extern "C" const char *__asan_default_options(void) { return "handle_segv=0"; }
#endif

#ifdef KMCP_TEST_TSAN
extern "C" const char *__tsan_default_options(void);
extern "C" const char *__tsan_default_options(void) { return "handle_segv=0"; }
#endif
