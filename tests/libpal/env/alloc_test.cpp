/*
 * Tests the allocation functions, the mutex wrappers, time arithmetic and the sleeps. The
 * allocation tests look at block contents, refused requests and log lines, and use CountAllocs to
 * see whether a call went through the installed hooks. For the uptime test the program defines
 * sysinfo itself, steered by two globals that a test must put back because they act on the whole
 * process. Sleeps are timed with the monotonic clock, and the endless ones run in a child process
 * that the parent kills.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

TEST(Alloc, AlignedBlockIsAlignedAndReleasable) {
  for (unsigned align : {4u, 8u, 16u, 64u, 4096u}) {
    // Leaves out alignments smaller than a pointer; where pointers have 8 bytes, this skips 4.
    if (align < sizeof(void *)) continue;
    void *p = os_malloc0_align(100, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % align, 0u) << align;
    // The last of the 100 bytes shows that the clearing reaches the end of the block.
    EXPECT_EQ(static_cast<unsigned char *>(p)[99], 0);
    os_free_align(p);
  }
  os_free_align(nullptr);
}

TEST(Alloc, AlignmentThatIsNoPowerOfTwoIsRefused) {
  // Zero needs its own condition because 0 & (0 - 1) is 0. The others fail the bit test: 12 & 11
  // is 8, and 0x80000001 keeps its top bit.
  for (unsigned align : {0u, 3u, 12u, 0x80000001u}) {
    LogCapture cap;
    EXPECT_EQ(os_malloc_align(16, align), nullptr) << align;
    EXPECT_EQ(cap.lines().at(0), "expr[align!=0 && (align & (align - 1))==0]: chk_assert failed\n");
  }
}

TEST(Alloc, ReallocZeroClearsOnlyTheExtension) {
  unsigned char *p = static_cast<unsigned char *>(os_malloc(8));
  // A non-zero fill lets the loops below tell kept bytes from cleared ones. The old size, 8, is
  // passed in by the caller and marks where clearing starts.
  memset(p, 0xAB, 8);
  p = static_cast<unsigned char *>(os_realloc_zero(p, 8, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], 0xAB);
  for (int i = 8; i < 16; i++) EXPECT_EQ(p[i], 0);
  os_free(p);
}

TEST(Alloc, ReallocToZeroBytesGivesABlockNotAFailure) {
  LogCapture cap;
  void *p = os_malloc(32);
  ASSERT_NE(p, nullptr);
  void *q = os_realloc(p, 0);
  ASSERT_NE(q, nullptr);  // NULL would tell the caller that p is still its own
  // After a successful resize p is no longer valid, so q alone is freed.
  os_free(q);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(Alloc, CallocRefusesAProductThatWraps) {
  LogCapture cap;
  // The product is 0x100010000, which wraps to 0x10000 in 32 bits. Without the check the caller
  // would get 64 KiB in place of the 4 GiB it asked for.
  EXPECT_EQ(os_calloc(0x10000, 0x10001), nullptr);
  void *p = os_calloc(16, 4);
  ASSERT_NE(p, nullptr);
  os_free(p);
}

// Zeroed blocks are zero however they are made: by the system allocator
// (small and large, also where a dirtied block was just freed) and through
// installed hooks, which still see the allocation.
TEST(Alloc, ZeroedBlocksAreZeroAndPassTheHooks) {
  for (unsigned size : {0u, 24u, 4096u, 3u << 20}) {
    // Dirties and frees a block of nearly the same size, so that the allocator may hand the same
    // memory back to os_malloc0. The extra byte keeps the request above zero when size is 0.
    void *dirty = os_malloc(size + 1);
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xa5, size + 1);
    os_free(dirty);
    unsigned char *p = static_cast<unsigned char *>(os_malloc0(size));
    ASSERT_NE(p, nullptr) << size;
    // Counts the bad bytes so that a failure gives one report, not one for each byte.
    unsigned nonzero = 0;
    for (unsigned i = 0; i < size; i++) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    os_free(p);
  }
  CountAllocs count;
  unsigned char *p = static_cast<unsigned char *>(os_calloc(64, 1024));
  ASSERT_NE(p, nullptr);
  unsigned nonzero = 0;
  for (unsigned i = 0; i < 64 * 1024; i++) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  os_free(p);
  // os_calloc must reach the hooks as exactly one allocation, even though the block has to be
  // zeroed.
  EXPECT_EQ(count.mallocs(), 1u);
}

TEST(Alloc, StringCopies) {
  EXPECT_EQ(os_strdup(nullptr), nullptr);
  char *s = os_strndup("abc", 2);
  EXPECT_STREQ(s, "ab");
  os_free(s);
  // The empty string is a block of its own and has to be freed like any other copy.
  s = os_strdup_empty();
  EXPECT_STREQ(s, "");
  os_free(s);
  // The result is capped at the limit, so 3 can mean a longer string; 2 is the true length.
  EXPECT_EQ(os_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(os_strnlen("ab", 3), 2u);
}

TEST(Alloc, AsprintfFormatsIntoANewBlock) {
  // Starts as a non-null dummy, so the text below can come only from a pointer that os_asprintf
  // stored. The result 4 leaves out the NUL.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(os_asprintf(&out, "%s-%d", "x", 42), 4);
  EXPECT_STREQ(out, "x-42");
  os_free(out);
}

TEST(Alloc, HooksSeeEveryAllocation) {
  CountAllocs count;
  char *s = os_strdup("hello");
  os_free(s);
  EXPECT_EQ(count.mallocs(), 1u);
}

// EXPECT_DEATH runs each call in a child process, so the hooks of the test program stay as they
// were. The brackets are escaped because the message is matched as a regular expression.
TEST(AllocDeathTest, NullHookIsAHardAssertionNamingTheHook) {
  EXPECT_DEATH(pl_malloc_init(nullptr, _realloc, _free), "expr\\[m!=NULL\\]: assert failed");
  EXPECT_DEATH(pl_malloc_init(_malloc, nullptr, _free), "expr\\[r!=NULL\\]: assert failed");
  EXPECT_DEATH(pl_malloc_init(_malloc, _realloc, nullptr), "expr\\[f!=NULL\\]: assert failed");
}

TEST(Alloc, Realloc0SaysOnEveryCallThatItCannotClear) {
  LogCapture cap;
  char *p = static_cast<char *>(os_realloc0(nullptr, 8));
  ASSERT_NE(p, nullptr);
  p = static_cast<char *>(os_realloc0(p, 16));
  ASSERT_NE(p, nullptr);
  os_free(p);
  // Two calls give two equal lines, so the notice is not limited to the first use. Both calls
  // still return a usable block.
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "_realloc not support extend mem clear 0\n");
  EXPECT_EQ(cap.lines()[1], cap.lines()[0]);
}

TEST(Mutex, NullHandleIsANoOp) {
  // For mutex_lock, 1 means that the lock was taken; the 0 for a null handle says that nothing was
  // locked.
  EXPECT_EQ(mutex_lock(nullptr), 0);
  EXPECT_EQ(mutex_unlock(nullptr), 0);
  EXPECT_EQ(mutex_trylock(nullptr), 0);
  mutex_free(nullptr);
  pl_mutex_t *m = mutex_malloc();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mutex_lock(m), 1);
  // The mutex is already held by this same thread, so the attempt must fail: it is not recursive.
  EXPECT_EQ(mutex_trylock(m), 0);
  EXPECT_EQ(mutex_unlock(m), 1);
  EXPECT_EQ(mutex_trylock(m), 1);
  EXPECT_EQ(mutex_unlock(m), 1);
  mutex_free(m);
}

TEST(Clock, AddMillisecondsCarriesIntoSeconds) {
  struct Case { int64_t sec; int32_t nsec; int64_t ms; int64_t want_sec; int32_t want_nsec; };
  // In the first row 0.6 s plus 1500 ms is 2.1 s, so 10 becomes 12 and 100000000 ns remain. The
  // fourth row reaches exactly one full second, which must carry. A negative time means no limit
  // and gives the largest second count with zero nanoseconds.
  const Case cases[] = {
      {10, 600000000, 1500, 12, 100000000},
      {10, 0, 0, 10, 0},
      {0, 999999999, 1, 1, 999999},
      {5, 500000000, 500, 6, 0},
      {1, 0, -1, INT64_MAX, 0},
  };
  for (const Case &c : cases) {
    os_timespec_t t{c.sec, c.nsec};
    EXPECT_EQ(os_timespec_add_ms(&t, c.ms), c.want_sec);
    EXPECT_EQ(t.sec, c.want_sec);
    EXPECT_EQ(t.nsec, c.want_nsec);
  }
}

TEST(Clock, NoLimitDeadlineIsTheFarthestInstant) {
  struct timespec ts;
  os_timespec_after_ms(&ts, -1);
  // Comparing with INT32_MAX - 1 lets the check hold for a 32-bit time_t too, whose largest value
  // is INT32_MAX.
  EXPECT_GT((int64_t)ts.tv_sec, (int64_t)INT32_MAX - 1);
  EXPECT_EQ(ts.tv_nsec, 0);
}

TEST(Clock, DeadlineIsNowPlusTheMilliseconds) {
  struct timespec before, deadline;
  // Read before the call, so time passing in between can only widen the gap, which is why 1500 is
  // a lower bound.
  clock_gettime(CLOCK_REALTIME, &before);
  os_timespec_after_ms(&deadline, 1500);
  const int64_t gap_ms = ((int64_t)deadline.tv_sec - before.tv_sec) * 1000 + (deadline.tv_nsec - before.tv_nsec) / 1000000;
  EXPECT_GE(gap_ms, 1500);
  EXPECT_LT(gap_ms, 1500 + 5000);  // generous: a loaded machine
  EXPECT_LT(deadline.tv_nsec, 1000000000);
}

TEST(Clock, MonotonicAndUptimeAdvance) {
  uint64_t a = os_monotonic_ms();
  os_msleep(20);
  uint64_t b = os_monotonic_ms();
  // Allows 5 ms less than the sleep, which leaves room for rounding to whole milliseconds.
  EXPECT_GE(b - a, 15u);
  EXPECT_GT(os_uptime_ms(), 0u);
  // The uptime is made from whole seconds, so it is a multiple of 1000.
  EXPECT_EQ(os_uptime_ms() % 1000, 0u);
}

namespace {

// A fixed 64-byte store that hands out consecutive pieces and takes none back. The count of calls
// includes refused ones.
struct Arena {
  char mem[64];
  unsigned used = 0;
  unsigned calls = 0;
};

void *arena_alloc(void *ctx, unsigned size) {
  Arena *a = static_cast<Arena *>(ctx);
  ++a->calls;
  if (a->used + size > sizeof a->mem) return nullptr;
  void *p = a->mem + a->used;
  a->used += size;
  return p;
}

// Turns variable arguments into the va_list that os_vasprintf_imp expects. The allocator travels
// as void *, so the compiler cannot check its signature: a change to the parameters of arena_alloc
// would still build.
int vasprintf_into(Arena *a, char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void *>(&arena_alloc), a);
  va_end(ap);
  return n;
}

}  // namespace

TEST(Alloc, VasprintfTakesItsBlockFromTheCallersAllocator) {
  Arena a;
  char *out = nullptr;
  EXPECT_EQ(vasprintf_into(&a, &out, "%d/%s", 7, "seven"), 7);
  EXPECT_EQ(out, a.mem);
  EXPECT_STREQ(out, "7/seven");
  // Seven characters plus the NUL.
  EXPECT_EQ(a.used, 8u);
  // The allocator has no room: -1 and no text, nothing logged by the formatter.
  LogCapture cap;
  // The text needs 101 bytes, but 56 of the 64 are left, so arena_alloc returns nullptr.
  std::string big(100, 'b');
  // Must be reset to nullptr by the failing call, so that a caller never sees a stale pointer.
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(vasprintf_into(&a, &out, "%s", big.c_str()), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(Alloc, VasprintfFormatterFailureIsLoggedWithTheFormat) {
  LogCapture cap;
  char *out = reinterpret_cast<char *>(1);
  // A wide character the C locale cannot encode makes the formatter fail.
  const wchar_t bad[] = {(wchar_t)0xD800, 0};
  EXPECT_EQ(os_asprintf(&out, "%ls", bad), -1);
  EXPECT_EQ(out, nullptr);
  // A lower bound, as more lines may follow the two that are checked.
  ASSERT_GE(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0], "fmt=[%ls] vsnprintf failed\n");
  EXPECT_EQ(cap.lines()[1], "[release no stack info]\n");
}

TEST(Alloc, ImplausiblyLongStringIsLoggedButStillCopied) {
  LogCapture cap;
  // 33554431 characters plus the NUL make the 33554432 that the log line reports as len.
  std::string big(0x2000000 - 1, 'q');  // 32 MiB with its NUL
  char *s = os_strdup(big.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(strlen(s), big.size());
  os_free(s);
  ASSERT_GE(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0], "len=33554432, str is too long, may invalid\n");
  // Drops the earlier lines so that the last check concerns the short string alone.
  cap.clear();
  s = os_strdup("short");
  os_free(s);
  EXPECT_TRUE(cap.lines().empty());
}

// ---- Uptime -----------------------------------------------------------------------
// This definition stands in for the system library's sysinfo in the test
// program, so that an uptime beyond what a 32-bit product of milliseconds
// holds (49.7 days) can be reported. It passes through unless a test sets
// g_fake_uptime.

namespace {
long g_fake_uptime = -1;    // seconds; -1: report the real value
// Makes sysinfo below fail with EFAULT while set.
bool g_fail_sysinfo = false;
}  // namespace

extern "C" int sysinfo(struct sysinfo *info) noexcept {
  if (g_fail_sysinfo) {
    errno = EFAULT;
    return -1;
  }
  // Goes straight to the kernel, because calling sysinfo by name here would call this function
  // again.
  const int r = (int)syscall(SYS_sysinfo, info);
  if (r == 0 && g_fake_uptime >= 0) info->uptime = g_fake_uptime;
  return r;
}

TEST(Clock, UptimeBeyond50DaysDoesNotWrap) {
  struct Case { long sec; uint64_t want_ms; };
  // 4294967 s gives 4294967000 ms, just under the 32-bit limit of 4294967295. Fifty days are
  // 4320000 s, and their 4320000000 ms exceed it.
  const Case cases[] = {
      {1, 1000u},
      {4294967, 4294967000u},                  // the last second a 32-bit product holds
      {50L * 86400, 4320000000ull},            // 50 days
      {2000000, 2000000000ull},
  };
  for (const Case &c : cases) {
    g_fake_uptime = c.sec;
    EXPECT_EQ(os_uptime_ms(), c.want_ms) << c.sec;
  }
  g_fake_uptime = -1;
  g_fail_sysinfo = true;
  // A failed reading gives 0. Being an EXPECT, the check lets the reset below run even when it
  // fails.
  EXPECT_EQ(os_uptime_ms(), 0u);
  g_fail_sysinfo = false;
}

// ---- Sleeps ---------------------------------------------------------------------------

namespace {

// The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 3.1 s it
// is 2000 - 800 = 1200 ms.
int64_t elapsed_ms(const struct timespec &a) {
  struct timespec b;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return ((int64_t)b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

}  // namespace

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  os_msleep(1050);  // whole seconds, then the rest in microseconds
  EXPECT_GE(elapsed_ms(t0), 1050);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  os_sleep_f(0.25);
  const int64_t ms = elapsed_ms(t0);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
}

TEST(Sleep, MinusOneNeverReturns) {
  for (int which = 0; which < 2; ++which) {
    // The sleeps under test must not return, so each runs in a child and cannot hang the test
    // program.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // os_msleep takes an unsigned value, so -1 arrives as 4294967295. That must mean no limit,
      // not a wait of about 49.7 days.
      if (which == 0)
        os_sleep(-1);
      else
        os_msleep((unsigned)-1);
      _exit(7);  // returned: the parent sees 7
    }
    usleep(300 * 1000);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child is still running, and its pid if it has
    // already ended.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the sleeper returned, which " << which;
    kill(pid, SIGKILL);
    // Collects the killed child so that no zombie is left behind; its status must show an end by
    // signal, not the exit code 7.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << which;
  }
}
