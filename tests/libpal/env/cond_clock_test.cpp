// Event waits must not follow the real-time clock. The test program
// interposes clock_gettime so that, while a test asks for it, the real-time
// clock reads an hour behind (as after the system clock was set back); every
// other read goes to the system's own call unchanged.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include <gtest/gtest.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"

#if !defined(KMCP_STATIC_EXE)
namespace {

std::atomic<long> g_realtime_shift_sec{0};

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

clock_gettime_fn system_clock_gettime() {
  static std::atomic<clock_gettime_fn> fn{nullptr};
  clock_gettime_fn f = fn.load(std::memory_order_acquire);
  if (f == nullptr) {
    // With 64-bit time on a 32-bit target the header maps clock_gettime to
    // the C library's 64-bit entry (this definition becomes that entry too):
    // the next one is looked up under that name, not the 32-bit call's.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    f = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
#else
    f = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
#endif
    fn.store(f, std::memory_order_release);
  }
  return f;
}

struct RealtimeShift {
  explicit RealtimeShift(long sec) { g_realtime_shift_sec = sec; }
  ~RealtimeShift() { g_realtime_shift_sec = 0; }
};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *tp) {
  clock_gettime_fn f = system_clock_gettime();
  if (f == nullptr) return -1;
  int r = f(id, tp);
  long shift = g_realtime_shift_sec.load(std::memory_order_relaxed);
  if (r == 0 && shift != 0 && id == CLOCK_REALTIME) tp->tv_sec += shift;
  return r;
}
#endif

TEST(PcondClock, RealtimeClockSetBackDoesNotCutAWaitShort) {
#if defined(KMCP_STATIC_EXE)
  GTEST_SKIP() << "a static program cannot interpose the C library's clock_gettime";
#else
  pcond_t *e = pcond_malloc();
  ASSERT_NE(e, nullptr);
  os_timespec_t real_before, shifted;
  os_time_now(&real_before);
  {
    RealtimeShift back(-3600);
    os_time_now(&shifted);
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(pcond_wait(e, 200), -2);
    uint64_t took = os_monotonic_ms() - t0;
    EXPECT_GE(took, 199u);
    EXPECT_LT(took, 10000u);
  }
  // The interposition reached the library's clock reads.
  EXPECT_LT(shifted.sec, real_before.sec - 3000);
  pcond_free(e);
#endif
}
