#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/cond.h"
#include "libpal/env/mutex_guard.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_thread.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// A thread function that ends when its gate is signalled and returns 42.
struct Gate {
  pcond_t *ev = pcond_malloc();
  std::atomic<bool> passed{false};  // set as the thread's last touch of the gate
  ~Gate() { pcond_free(ev); }
  static int run(void *arg) {
    Gate *g = static_cast<Gate *>(arg);
    pcond_wait(g->ev, -1);
    g->passed = true;
    return 42;
  }
  bool wait_passed() {
    for (int i = 0; i < 10000 && !passed; i++) os_msleep(1);
    return passed;
  }
};

int return_7(void *) { return 7; }

// Waits up to 10 s for the thread's `finished` flag, without joining.
bool wait_finished(os_thread_t *t) {
  for (int i = 0; i < 10000; i++) {
    if (__atomic_load_n(&t->finished, __ATOMIC_SEQ_CST)) return true;
    os_msleep(1);
  }
  return false;
}

}  // namespace

TEST(OsThread, WaitZeroOnARunningThreadTimesOutAtOnceThenJoinsOnceFinished) {
  Gate gate;
  os_thread_t *t = os_thread_init("gate", Gate::run, &gate, 0);
  ASSERT_NE(t, nullptr);
  int ret = -1;
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(os_thread_wait(t, 0, &ret), -2);
  EXPECT_EQ(os_thread_wait(t, 30, &ret), -2);
  EXPECT_LT(os_monotonic_ms() - t0, 5000u);
  EXPECT_EQ(ret, -1);

  pcond_signal(gate.ev);
  ASSERT_TRUE(wait_finished(t));
  EXPECT_EQ(os_thread_wait(t, 0, &ret), 0);
  EXPECT_EQ(ret, 42);
  // A joined handle: a second wait gives 0 and stores 0.
  EXPECT_EQ(os_thread_wait(t, 0, &ret), 0);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(OsThread, UnlimitedWaitReturnsTheThreadsResult) {
  os_thread_t *t = os_thread_init("seven", return_7, nullptr, 0);
  ASSERT_NE(t, nullptr);
  int ret = 0;
  EXPECT_EQ(os_thread_wait(t, -1, &ret), 0);
  EXPECT_EQ(ret, 7);
  EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(OsThread, ExitOfARunningThreadLeavesTheFreeingToTheThread) {
  Gate gate;
  os_thread_t *t = os_thread_init("gate", Gate::run, &gate, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_exit(t), -1);
  pcond_signal(gate.ev);
  // The thread frees its handle when it ends; the sanitizer reports a leak
  // or a double free otherwise. The gate must outlive the thread's use of it.
  EXPECT_TRUE(gate.wait_passed());
  os_msleep(50);
}

TEST(OsThread, ReleaseRacingTheThreadsEndFreesEachHandleOnce) {
  for (int i = 0; i < 300; i++) {
    os_thread_t *t = os_thread_init("short", return_7, nullptr, 0);
    ASSERT_NE(t, nullptr);
    if (i % 3 == 0) os_sched_yield();
    int r = os_thread_exit(t);
    ASSERT_TRUE(r == 0 || r == -1) << r;
  }
  os_msleep(200);
}

TEST(OsThread, WaitKillExitJoinsAThreadThatEndsInTime) {
  int ret = 0;
  os_thread_t *t = os_thread_init("seven", return_7, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, &ret), 0);
  EXPECT_EQ(ret, 7);
}

namespace {
std::atomic<bool> g_unwound;
std::atomic<bool> g_spinning;

int spin_forever(void *) {
  struct Unwind {
    ~Unwind() { g_unwound = true; }
  } guard;
  g_spinning = true;
  for (;;) os_msleep(5);
  return 0;
}
}  // namespace

TEST(OsThread, WaitKillExitCancelsAThreadThatDoesNotEnd) {
  g_unwound = false;
  g_spinning = false;
  os_thread_t *t = os_thread_init("spin", spin_forever, nullptr, 0);
  ASSERT_NE(t, nullptr);
  while (!g_spinning) os_msleep(1);
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(os_thread_wait_kill_exit(t, 50, nullptr), -2);
  EXPECT_GE(os_monotonic_ms() - t0, 49u);
  for (int i = 0; i < 10000 && !g_unwound; i++) os_msleep(1);
  EXPECT_TRUE(g_unwound.load());
  os_msleep(20);  // the cancelled thread's end steps free its handle
}

namespace {
// A thread caught by its stop in a critical section: it stays there for
// hold_ms over cancellation points (sleeps), then sleeps until cancelled.
struct StopSection {
  pl_mutex_t *lock = mutex_malloc();
  pcond_t *ev = pcond_malloc();
  int hold_ms = 0;
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};  // the section ran to its end
  std::atomic<bool> unwound{false};
  ~StopSection() {
    pcond_free(ev);
    mutex_free(lock);
  }
  void hold() {
    inside = true;
    const uint64_t end = os_monotonic_ms() + (uint64_t)hold_ms;
    while (os_monotonic_ms() < end) os_msleep(1);
    left = true;
  }
  struct Unwind {
    StopSection *s;
    ~Unwind() { s->unwound = true; }
  };
  [[noreturn]] static void sleep_on() {
    for (;;) os_msleep(5);
  }
  static int in_mutex(void *arg) {
    StopSection *s = static_cast<StopSection *>(arg);
    Unwind u{s};
    mutex_lock(s->lock);
    s->hold();
    mutex_unlock(s->lock);
    sleep_on();
  }
  static int in_cancel_off(void *arg) {
    StopSection *s = static_cast<StopSection *>(arg);
    Unwind u{s};
    {
      CancelOffGuard no_cancel;
      s->hold();
    }
    sleep_on();
  }
  // A wait nobody signals; the event's own lock is held around it.
  static int in_event_wait(void *arg) {
    StopSection *s = static_cast<StopSection *>(arg);
    Unwind u{s};
    s->inside = true;
    pcond_wait(s->ev, -1);
    s->left = true;
    sleep_on();
  }
};
}  // namespace

namespace {
constexpr int kStopMs = 50;

struct StopCase {
  const char *where;
  os_thread_fn_t fn;
  int hold_ms;
  int result;
  bool section_ends;  // before the stop returns
};

// Stops a thread caught in c's section after kStopMs and checks what the
// stop returned and what the thread left behind once it ended.
void stop_in_section(const StopCase &c) {
  SCOPED_TRACE(c.where);
  StopSection s;
  s.hold_ms = c.hold_ms;
  ASSERT_TRUE(s.lock != nullptr && s.ev != nullptr);
  os_thread_t *t = os_thread_init("section", c.fn, &s, 0);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 10000 && !s.inside; i++) os_msleep(1);
  ASSERT_TRUE(s.inside.load());
  os_msleep(5);  // well inside the wait or the sleeps
  LogCapture cap;
  EXPECT_EQ(os_thread_wait_kill_exit(t, kStopMs, nullptr), c.result);
  EXPECT_EQ(s.left.load(), c.section_ends);
  EXPECT_TRUE(cap.contains("a thread still runs after 50 ms: cancelled")) << cap.text();
  if (c.result == -2) {
    EXPECT_TRUE(s.unwound.load()) << "returned before the thread ended";
  }
  for (int i = 0; i < 10000 && !s.unwound; i++) os_msleep(1);
  ASSERT_TRUE(s.unwound.load());
  EXPECT_TRUE(s.left.load() || c.fn == StopSection::in_event_wait) << "cancelled inside the section";
  EXPECT_EQ(mutex_trylock(s.lock), 1) << "the mutex is held by a thread that no longer runs";
  mutex_unlock(s.lock);
  EXPECT_EQ(mutex_trylock(s.ev->lock), 1) << "the event's lock is held by a thread that no longer runs";
  mutex_unlock(s.ev->lock);
  EXPECT_EQ(pcond_signal(s.ev), 0);
  EXPECT_EQ(pcond_wait(s.ev, 0), 0);
  os_msleep(20);  // the cancelled thread's end steps free its handle
}
}  // namespace

// The cancel of a thread still running when its stop's wait ends acts only
// outside its critical sections: a lock left held by a cancelled thread
// would stop every later user of it for ever. The stop returns once the
// thread has ended.
TEST(OsThread, WaitKillExitCancelsOnlyOutsideCriticalSections) {
  const StopCase cases[] = {
      {"platform mutex", StopSection::in_mutex, 400, -2, true},
      {"cancel-off section", StopSection::in_cancel_off, 400, -2, true},
      {"event wait", StopSection::in_event_wait, 0, -2, false},
  };
  for (const StopCase &c : cases) stop_in_section(c);
}

// A section that outlasts the cancel's own wait too: the stop returns and
// says the thread still runs; the cancel acts once the section is left.
TEST(OsThread, WaitKillExitReportsAThreadThatOutlivesItsCancel) {
  SKIP_UNDER_TSAN(kCancelUnderTsan);
  stop_in_section({"platform mutex past the cancel's wait", StopSection::in_mutex,
                   kStopMs + OS_THREAD_CANCEL_WAIT_MS + 500, -3, false});
}

namespace {
struct StackProbe {
  size_t stack = 0;
  std::string name;
  static int run(void *arg) {
    StackProbe *p = static_cast<StackProbe *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &p->stack);
      pthread_attr_destroy(&attr);
    }
    char buf[256];
    p->name = os_thread_name_get(buf, sizeof(buf));
    return 0;
  }
};

StackProbe probe(const char *name, uint32_t stack_size) {
  StackProbe p;
  os_thread_t *t = os_thread_init(name, StackProbe::run, &p, stack_size);
  EXPECT_NE(t, nullptr);
  if (t != nullptr) os_thread_wait_kill_exit(t, -1, nullptr);
  return p;
}
}  // namespace

// Reports the stack of a fresh thread and ends the process.
[[noreturn]] void report_stack(uint32_t stack_size) {
  StackProbe p = probe("stack", stack_size);
  fprintf(stderr, "stack=%zu\n", p.stack);
  exit(0);
}

TEST(OsThread, StackSizeComesFromTheArgumentTheEnvironmentOrTheDefault) {
  struct Case {
    uint32_t arg;
    const char *env;  // NULL: unset
    const char *stack;
    const char *logged;  // NULL: nothing logged
  } cases[] = {
      {0, nullptr, "stack=262144\n", nullptr},
      {0, "0", "stack=262144\n", nullptr},
      {0, "512K", "stack=524288\n", "KM_ENV_STACK_SIZE=524288"},
      {524288, "1048576", "stack=524288\n", nullptr},
      {0, "1048576", "stack=1048576\n", "KM_ENV_STACK_SIZE=1048576"},
  };
  EnvGuard stack_env("KM_THREAD_STACK_SIZE");
  {
    // The thread library hands a new thread the stack of an ended one when
    // it is large enough, and then reports that larger size. Each case runs
    // in a newly started process (the child reruns this test up to its own
    // statement, so no thread may be started before the last of them), with
    // the library's stack cache turned off there.
    EnvGuard tunables("GLIBC_TUNABLES");
    std::string no_cache = "glibc.pthread.stack_cache_size=0";
    if (tunables.old() != nullptr) no_cache = std::string(tunables.old()) + ":" + no_cache;
    tunables.set(no_cache.c_str());
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case &c : cases) {
      stack_env.set(c.env);
      EXPECT_EXIT(report_stack(c.arg), testing::ExitedWithCode(0), c.stack)
          << c.arg << " " << (c.env ? c.env : "unset");
    }
    GTEST_FLAG_SET(death_test_style, style);
  }
  for (const Case &c : cases) {
    stack_env.set(c.env);
    LogCapture cap;
    probe("stack", c.arg);
    if (c.logged != nullptr)
      EXPECT_TRUE(cap.contains(c.logged)) << cap.text();
    else
      EXPECT_FALSE(cap.contains("KM_ENV_STACK_SIZE")) << cap.text();
  }
}

namespace {
// Fills a 64 KiB local with 'k' and notes where it lies.
int fill_frame(void *arg) {
  volatile char frame[64 * 1024];
  for (size_t i = 0; i < sizeof(frame); i++) frame[i] = 'k';
  *static_cast<uintptr_t *>(arg) = reinterpret_cast<uintptr_t>(frame);
  return 5;
}
}  // namespace

TEST(OsThread, ThreadOnACallersStackRunsThereAndLeavesItsPagesAsTheyAre) {
  const size_t size = 256 * 1024;
  char *stack = static_cast<char *>(os_thread_stack_new(size));
  ASSERT_NE(stack, nullptr);
  // Twice on the same stack: the caller takes it back after each join.
  for (int round = 0; round < 2; round++) {
    uintptr_t at = 0;
    os_thread_t *t = os_thread_init_on("own_stack", fill_frame, &at, stack, size);
    ASSERT_NE(t, nullptr) << round;
    int ret = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &ret), 0);
    EXPECT_EQ(ret, 5);
    EXPECT_EQ(os_thread_exit(t), 0);
    const volatile char *frame = reinterpret_cast<const volatile char *>(at);
    ASSERT_TRUE((const char *)frame >= stack && (const char *)frame + 64 * 1024 <= stack + size) << round;
    // Nothing gave the pages back: what the thread wrote is still there,
    // but for what its last calls wrote over at the bottom. (A stack of the
    // library loses all its pages from 16 KiB below where the thread ended.)
    size_t kept = 0;
    for (size_t i = 0; i < 64 * 1024; i++) kept += frame[i] == 'k';
    EXPECT_GE(kept, 60u * 1024u) << round;
  }
  // Below the stack lies its guard page.
  EXPECT_EQ(RunInChild([&]() -> int {
              static_cast<volatile char *>(stack)[-1] = 1;
              return 0;
            }),
            ChildEnd::Killed(SIGSEGV));
  os_thread_stack_free(stack, size);
  LogCapture cap;
  EXPECT_EQ(os_thread_init_on("no_stack", fill_frame, nullptr, nullptr, size), nullptr);
  EXPECT_TRUE(cap.contains("chk_assert failed")) << cap.text();
}

TEST(OsThread, ThreadRunsUnderItsRegisteredName) {
  StackProbe p = probe("work", 0);
  EXPECT_TRUE(std::regex_match(p.name, std::regex("work_[0-9a-f]{4}_[0-9]+"))) << p.name;

  // A name that does not fit the 256-byte start block reaches the thread empty.
  std::string long_name(256, 'n');
  LogCapture cap;
  p = probe(long_name.c_str(), 0);
  EXPECT_TRUE(std::regex_match(p.name, std::regex("_[0-9a-f]{4}_[0-9]+"))) << p.name;
}

TEST(OsThreadDeathTest, NullNameOrFunctionStopsTheProcess) {
  EXPECT_DEATH(os_thread_init(nullptr, return_7, nullptr, 0), "expr\\[name!=NULL\\]: assert failed");
  EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "expr\\[func!=NULL\\]: assert failed");
}
