#include "libpal/rt/tframe/timer.h"

#include <limits.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/tid_name.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace timer_test {
namespace {

constexpr int kLongMs = 10000;  // bound for anything that should happen soon

// One call of a callback, as it saw its record.
struct Call {
  std::string name;
  int killed;
  void *arg;
  uint64_t at_ms;
};

// Collects the calls of every task whose argument it is.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  pcond_t *ev = pcond_malloc();  // signalled after each call
  ~Recorder() { pcond_free(ev); }

  static int record(pl_timer_cb_arg_t *a) {
    Recorder *r = static_cast<Recorder *>(a->arg);
    {
      std::lock_guard<std::mutex> lk(r->mu);
      r->calls.push_back({a->name, a->killed, a->arg, os_monotonic_ms()});
    }
    pcond_signal(r->ev);
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  // Waits until at least n calls were recorded.
  bool wait_for(size_t n) {
    const uint64_t end = os_monotonic_ms() + kLongMs;
    while (count() < n) {
      if (os_monotonic_ms() >= end) return false;
      pcond_wait(ev, 10);
    }
    return true;
  }
};

// A callback that reports it has started, then waits for the gate before it
// records its name: the test acts on the timer while the call is in progress.
struct Blocker {
  pcond_t *started = pcond_malloc();
  pcond_t *gate = pcond_malloc();
  std::atomic<int> done{0};
  std::string seen_name;
  ~Blocker() {
    pcond_free(started);
    pcond_free(gate);
  }
  static int run(pl_timer_cb_arg_t *a) {
    Blocker *b = static_cast<Blocker *>(a->arg);
    pcond_signal(b->started);
    pcond_wait(b->gate, kLongMs);
    b->seen_name = a->name;
    b->done = 1;
    return 0;
  }
  bool wait_done() {
    for (int i = 0; i < kLongMs && !done; i++) os_msleep(1);
    return done != 0;
  }
};

// Whatever a callback touches is declared before the guard, so that the
// timer thread has been joined before it goes.
struct TimerGuard {
  pl_timer_t *t;
  explicit TimerGuard(const char *name = "ttimer", int slow_ms = 0) {
    pl_timer_param_t p = {name, slow_ms, NULL};
    t = pl_timer_init(&p);
  }
  ~TimerGuard() {
    if (t != NULL) pl_timer_exit(t);
  }
};

uint32_t word_of(pl_timer_t *t, pl_timer_task_t *task) {
  mutex_lock(t->lock);
  const uint32_t w = task->flags;
  mutex_unlock(t->lock);
  return w;
}

uint32_t refn_of(uint32_t word) { return word >> PL_TIMER_REFN_SHIFT; }

// Items of the task pool: two per live task (the record and its name).
uint64_t pool_items(pl_timer_t *t) {
  mutex_lock(t->lock);
  const uint64_t n = lbuf_count(t->pool);
  mutex_unlock(t->lock);
  return n;
}

uint32_t queued(pl_timer_t *t) {
  mutex_lock(t->lock);
  const uint32_t n = heap_count(t->heap);
  mutex_unlock(t->lock);
  return n;
}

bool wait_pool_empty(pl_timer_t *t) {
  for (int i = 0; i < kLongMs; i++) {
    if (pool_items(t) == 0) return true;
    os_msleep(1);
  }
  return false;
}

}  // namespace

// The default log context and the thread-name registry are made on first
// use, meant to happen on the main thread before other threads exist (as
// platform start-up does); each test here makes them first too, so that
// threads starting together do not race to make them.
class PlTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    log2_get_ctx(NULL);
    os_thread_name_init();
  }
};

TEST_F(PlTimer, SlowThresholdZeroBecomes3000AndOtherValuesAreKept) {
  const struct {
    int given, kept;
  } cases[] = {{0, 3000}, {-1, -1}, {50, 50}, {3000, 3000}};
  for (const auto &c : cases) {
    TimerGuard g("slow", c.given);
    ASSERT_NE(g.t, nullptr);
    EXPECT_EQ(g.t->slow_ms, c.kept) << c.given;
  }
  pl_timer_t *t = pl_timer_init(NULL);  // no record: defaults, name ""
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slow_ms, 3000);
  EXPECT_EQ(pl_timer_exit(t), 0);
}

TEST_F(PlTimer, TaskWordHoldsPeriodFlagAndHolders) {
  Recorder rec;
  TimerGuard g;
  pl_timer_task_t *h = pl_timer_task_init_after(g.t, "h", 600000, 250, 1, Recorder::record, &rec);
  pl_timer_task_t *p = pl_timer_task_post_after(g.t, "p", 600000, 70, 0, Recorder::record, &rec);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(word_of(g.t, h), (2u << 30) | PL_TIMER_PERIODIC | 250u);
  EXPECT_EQ(word_of(g.t, p), (1u << 30) | 70u);
  EXPECT_STREQ(h->name, "h");
  EXPECT_EQ(queued(g.t), 2u);
  EXPECT_EQ(pl_timer_task_exit(g.t, h), 0);
}

// The period has 28 bits; a longer one saturates instead of wrapping to a
// short (or zero: busy) period.
TEST_F(PlTimer, PeriodIsClampedToTwentyEightBits) {
  const struct {
    int period;
    uint32_t stored;
  } cases[] = {{1000, 1000},          {0x0FFFFFFF, 0x0FFFFFFF}, {0x10000000, 0x0FFFFFFF},
               {INT_MAX, 0x0FFFFFFF}, {0, 0},                   {-5, 0}};
  Recorder rec;
  TimerGuard g;
  for (const auto &c : cases) {
    pl_timer_task_t *h = pl_timer_task_init_after(g.t, "c", 600000, c.period, 1, Recorder::record, &rec);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(word_of(g.t, h) & PL_TIMER_PERIOD_MASK, c.stored) << c.period;
    pl_timer_task_exit(g.t, h);
  }
}

TEST_F(PlTimer, OneShotHandleRunsOnceThenOnlyTheCallerHoldsIt) {
  Recorder rec;
  TimerGuard g;
  const uint64_t t0 = os_monotonic_ms();
  pl_timer_task_t *h = pl_timer_task_init(g.t, "once", 20, 0, Recorder::record, &rec);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(rec.wait_for(1));
  const std::vector<Call> calls = rec.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "once");
  EXPECT_EQ(calls[0].killed, 0);
  EXPECT_EQ(calls[0].arg, &rec);
  EXPECT_GE(calls[0].at_ms, t0 + 20);
  EXPECT_EQ(refn_of(word_of(g.t, h)), 1u);
  EXPECT_EQ(queued(g.t), 0u);
  EXPECT_EQ(pool_items(g.t), 2u);
  EXPECT_EQ(pl_timer_task_kill(g.t, h), -1);  // no longer queued: nothing to kill
  EXPECT_EQ(pl_timer_task_exit(g.t, h), 0);
  EXPECT_EQ(pool_items(g.t), 0u);
  EXPECT_EQ(rec.count(), 1u);
}

TEST_F(PlTimer, PostedOneShotIsReleasedAfterItsRunAndANullNameReadsEmpty) {
  Recorder rec;
  TimerGuard g;
  ASSERT_NE(pl_timer_task_post(g.t, NULL, 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(rec.snapshot()[0].name, "");
  EXPECT_TRUE(wait_pool_empty(g.t));
}

TEST_F(PlTimer, TasksRunInDueOrderAndTasksDueTogetherAllRun) {
  Recorder rec;
  // The thread is held in a callback while the tasks are made, so a stall of
  // this thread cannot let an early-made task run before a later-made one.
  Blocker b;
  TimerGuard g;
  ASSERT_NE(pl_timer_task_post(g.t, "hold", 0, 0, Blocker::run, &b), nullptr);
  ASSERT_EQ(pcond_wait(b.started, kLongMs), 0);
  const uint64_t now = os_monotonic_ms();
  // Given out of order; "b1" and "b2" share a due time.
  const struct {
    const char *name;
    uint64_t due;
  } tasks[] = {{"c", now + 90}, {"a", now + 30}, {"b1", now + 60}, {"b2", now + 60}};
  for (const auto &t : tasks)
    ASSERT_NE(pl_timer_task_init_at(g.t, t.name, t.due, 0, 0, 1, Recorder::record, &rec), nullptr);
  pcond_signal(b.gate);
  ASSERT_TRUE(rec.wait_for(4));
  const std::vector<Call> calls = rec.snapshot();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_TRUE((calls[1].name == "b1" && calls[2].name == "b2") ||
              (calls[1].name == "b2" && calls[2].name == "b1"));
  EXPECT_EQ(calls[3].name, "c");
  for (size_t i = 0; i < calls.size(); i++) {
    for (const auto &t : tasks) {
      if (calls[i].name == t.name) {
        EXPECT_GE(calls[i].at_ms, t.due) << t.name;
      }
    }
  }
}

// Each re-arm counts from the moment the run was taken: the due time seen
// from inside a run lies one period after a point no earlier than the
// previous due time and no later than the run itself.
TEST_F(PlTimer, PeriodicTaskIsReArmedOnePeriodAfterEachRunIsTaken) {
  struct Probe {
    pl_timer_t *timer;
    pl_timer_task_t *task = NULL;
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // {run start, next due}
    static int run(pl_timer_cb_arg_t *a) {
      Probe *p = static_cast<Probe *>(a->arg);
      const uint64_t at = os_monotonic_ms();
      std::lock_guard<std::mutex> lk(p->mu);
      if (p->task == NULL) return 0;
      mutex_lock(p->timer->lock);
      const uint64_t due = p->task->when;
      mutex_unlock(p->timer->lock);
      p->runs.push_back({at, due});
      return 0;
    }
    size_t count() {
      std::lock_guard<std::mutex> lk(mu);
      return runs.size();
    }
  };
  Probe probe;
  TimerGuard g;
  probe.timer = g.t;
  const uint64_t created = os_monotonic_ms();
  {
    std::lock_guard<std::mutex> lk(probe.mu);
    probe.task = pl_timer_task_init_after(g.t, "stat", 20, 100, 1, Probe::run, &probe);
    ASSERT_NE(probe.task, nullptr);
  }
  for (int i = 0; i < kLongMs && probe.count() < 3; i++) os_msleep(1);
  ASSERT_GE(probe.count(), 3u);
  EXPECT_EQ(pl_timer_task_exit(g.t, probe.task), 0);
  std::lock_guard<std::mutex> lk(probe.mu);
  uint64_t prev_due = created + 20;
  for (size_t i = 0; i < 3; i++) {
    const uint64_t at = probe.runs[i].first, due = probe.runs[i].second;
    EXPECT_GE(at, prev_due) << "run " << i << " came early";
    EXPECT_GE(due - 100, prev_due) << i;
    EXPECT_LE(due - 100, at) << i;
    prev_due = due;
  }
}

TEST_F(PlTimer, KilledPeriodicTaskRunsOnceMoreAtOnceWithKilledSetThenNever) {
  Recorder rec;
  TimerGuard g;
  pl_timer_task_t *h = pl_timer_task_init_after(g.t, "k", 600000, 10, 1, Recorder::record, &rec);
  ASSERT_NE(h, nullptr);
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(pl_timer_task_kill(g.t, h), 0);
  ASSERT_TRUE(rec.wait_for(1));
  const Call c = rec.snapshot()[0];
  EXPECT_EQ(c.name, "k");
  EXPECT_EQ(c.killed, 1);
  EXPECT_LT(c.at_ms - t0, (uint64_t)kLongMs);
  const uint32_t w = word_of(g.t, h);
  EXPECT_EQ(refn_of(w), 1u);
  EXPECT_EQ(w & PL_TIMER_PERIODIC, 0u);
  EXPECT_NE(w & PL_TIMER_KILLED, 0u);
  EXPECT_EQ(queued(g.t), 0u);  // nothing left to run it again
  EXPECT_EQ(pl_timer_task_exit(g.t, h), 0);
  EXPECT_EQ(rec.count(), 1u);
}

// The handle is given up while its run is in progress; the run finishes and
// the task, disarmed, is dropped without a further call when it comes due.
TEST_F(PlTimer, GivingUpAQueuedPeriodicTaskStopsItWithoutAFurtherCall) {
  Blocker b;
  TimerGuard g;
  pl_timer_task_t *h = pl_timer_task_init_after(g.t, "per", 0, 20, 1, Blocker::run, &b);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(pcond_wait(b.started, kLongMs), 0);
  EXPECT_EQ(pl_timer_task_exit(g.t, h), 0);  // re-armed already: disarmed, still queued
  pcond_signal(b.gate);
  ASSERT_TRUE(b.wait_done());
  EXPECT_TRUE(wait_pool_empty(g.t));
  EXPECT_EQ(queued(g.t), 0u);
  EXPECT_EQ(pcond_wait(b.started, 0), -2);  // no second run began
}

// The callback's name must outlive the task: here the one-shot run has
// begun, so giving up the handle releases the task during the call.
TEST_F(PlTimer, CallbackNameStaysValidWhenTheHandleIsGivenUpDuringTheCall) {
  Blocker b;
  TimerGuard g;
  const std::string long_name(200, 'n');  // longer than the callback's inline copy
  for (const std::string &name : {std::string("held"), long_name}) {
    b.done = 0;
    pl_timer_task_t *h = pl_timer_task_init_after(g.t, name.c_str(), 0, 0, 0, Blocker::run, &b);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pcond_wait(b.started, kLongMs), 0);
    EXPECT_EQ(pl_timer_task_exit(g.t, h), 0);
    EXPECT_EQ(pool_items(g.t), 0u);
    pcond_signal(b.gate);
    ASSERT_TRUE(b.wait_done());
    EXPECT_EQ(b.seen_name, name);
  }
}

// Clearing while a posted one-shot task runs must not release it twice.
TEST_F(PlTimer, ClearDuringAPostedCallbackLeavesTheTimerWorking) {
  Blocker b;
  TimerGuard g;
  ASSERT_NE(pl_timer_task_post(g.t, "posted", 0, 0, Blocker::run, &b), nullptr);
  ASSERT_EQ(pcond_wait(b.started, kLongMs), 0);
  pl_timer_clear(g.t);
  pcond_signal(b.gate);
  ASSERT_TRUE(b.wait_done());
  EXPECT_EQ(b.seen_name, "posted");
  Recorder rec;
  ASSERT_NE(pl_timer_task_post(g.t, "after", 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_TRUE(wait_pool_empty(g.t));
}

TEST_F(PlTimer, ClearDropsEveryTaskHandlesIncluded) {
  Recorder rec, after;
  Blocker b;  // holds the thread while the tasks are made and dropped
  TimerGuard g;
  ASSERT_NE(pl_timer_task_post(g.t, "hold", 0, 0, Blocker::run, &b), nullptr);
  ASSERT_EQ(pcond_wait(b.started, kLongMs), 0);
  ASSERT_NE(pl_timer_task_init_after(g.t, "h", 0, 10, 1, Recorder::record, &rec), nullptr);
  ASSERT_NE(pl_timer_task_post_after(g.t, "p", 0, 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_NE(pl_timer_task_post_after(g.t, "pp", 0, 10, 1, Recorder::record, &rec), nullptr);
  pl_timer_clear(g.t);
  EXPECT_EQ(queued(g.t), 0u);
  EXPECT_EQ(pool_items(g.t), 0u);
  pcond_signal(b.gate);
  // Due after the dropped tasks would have been: once it has run, they would have too.
  ASSERT_NE(pl_timer_task_post_after(g.t, "after", 1, 0, 0, Recorder::record, &after), nullptr);
  ASSERT_TRUE(after.wait_for(1));
  EXPECT_EQ(rec.count(), 0u);
  pl_timer_clear(NULL);
}

TEST_F(PlTimer, CallbacksMayCreateTasksOnTheirOwnTimer) {
  struct Chain {
    pl_timer_t *timer;
    Recorder rec;
    static int first(pl_timer_cb_arg_t *a) {
      Chain *c = static_cast<Chain *>(a->arg);
      pl_timer_task_post(c->timer, "second", 0, 0, Recorder::record, &c->rec);
      return 0;
    }
  };
  Chain chain;
  TimerGuard g;
  chain.timer = g.t;
  ASSERT_NE(pl_timer_task_post(g.t, "first", 0, 0, Chain::first, &chain), nullptr);
  ASSERT_TRUE(chain.rec.wait_for(1));
  EXPECT_EQ(chain.rec.snapshot()[0].name, "second");
}

// A due time past the end of the clock is held there rather than wrapping
// into the past, and a task that far ahead does not delay an earlier one.
TEST_F(PlTimer, FarFutureTaskNeverRunsAndDoesNotDelayEarlierOnes) {
  Recorder far_rec, rec;
  TimerGuard g;
  pl_timer_task_t *far = pl_timer_task_init_after(g.t, "far", UINT64_MAX, 0, 0, Recorder::record, &far_rec);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->when, UINT64_MAX);
  os_msleep(20);  // the thread now sleeps towards the far task
  ASSERT_NE(pl_timer_task_post_after(g.t, "near", 10, 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(far_rec.count(), 0u);
  EXPECT_EQ(pl_timer_task_exit(g.t, far), 0);
}

TEST_F(PlTimer, SlowCallbacksAreReportedWithTheirDurationUnlessSwitchedOff) {
  struct Sleeper {
    Recorder rec;
    static int run(pl_timer_cb_arg_t *a) {
      os_msleep(60);
      return Recorder::record(a);
    }
  };
  const std::regex line(R"(timer:\[slow\] call func time=(\d+) ms)");
  const struct {
    int threshold;
    int reports;
  } cases[] = {{30, 2}, {-1, 0}, {0, 0}};  // 0: the 3000 ms default
  for (const auto &c : cases) {
    LogCapture cap;
    {
      Sleeper s;
      TimerGuard g("slowt", c.threshold);
      ASSERT_NE(pl_timer_task_post(g.t, "slow", 0, 0, Sleeper::run, &s.rec), nullptr);
      ASSERT_NE(pl_timer_task_post(g.t, "slow", 0, 0, Sleeper::run, &s.rec), nullptr);
      ASSERT_TRUE(s.rec.wait_for(2));
    }  // pl_timer_exit joins the thread: its report, if any, is written
    int reports = 0;
    for (const std::string &l : cap.lines()) {
      std::smatch m;
      if (std::regex_search(l, m, line)) {
        reports++;
        EXPECT_GE(std::stoll(m[1]), 60) << l;
      }
    }
    EXPECT_EQ(reports, c.reports) << c.threshold << "\n" << cap.text();
  }
}

// A log output as slow as a busy disk: each line sleeps under the log's
// lock, in a call where a cancelled thread would stop.
void slow_output(int, const char *, const char *, int) { os_msleep(1); }

// A callback still logging when the timer stops: the stop waits for it to
// finish rather than cancelling the thread inside the log's lock, which
// would leave every later record of the process waiting for ever.
TEST_F(PlTimer, StopWhileACallbackLogsWaitsForItAndLeavesTheLogUsable) {
  struct Logger {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    static int run(pl_timer_cb_arg_t *a) {
      Logger *l = static_cast<Logger *>(a->arg);
      l->started = 1;
      // Longer than the stop's first wait.
      const uint64_t end = os_monotonic_ms() + PL_TIMER_EXIT_WAIT_MS + 1000;
      for (int n = 0; os_monotonic_ms() < end; n++) PAL_LOG(LOG2_INFO, "callback line %d\n", n);
      l->finished = 1;
      return 0;
    }
  };
  Logger logger;
  LogCapture cap;
  log2_ctx_t *log = log2_get_ctx(NULL);
  ASSERT_EQ(log2_ioctl(log, LOG2_IOC_SET_HOOK_HI, reinterpret_cast<intptr_t>(slow_output), 0), 0);
  ASSERT_EQ(log2_ioctl(log, LOG2_IOC_SET_HOOK_LO, reinterpret_cast<intptr_t>(slow_output), 0), 0);
  pl_timer_param_t p = {"logging", -1, NULL};
  pl_timer_t *t = pl_timer_init(&p);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(pl_timer_task_post(t, "log", 0, 0, Logger::run, &logger), nullptr);
  for (int i = 0; i < kLongMs && !logger.started; i++) os_msleep(1);
  ASSERT_EQ(logger.started, 1);
  EXPECT_EQ(pl_timer_exit(t), 0);
  EXPECT_EQ(logger.finished, 1) << "the callback was cut short";
  bool lock_free = false;
  for (int i = 0; i < kLongMs && !lock_free; i++) {
    lock_free = mutex_trylock(log->lock) != 0;
    if (lock_free)
      mutex_unlock(log->lock);
    else
      os_msleep(1);
  }
  // Without it, the capture's restore below waits for ever.
  ASSERT_TRUE(lock_free) << "the log's lock is held by a thread that no longer runs";
  EXPECT_EQ(PAL_LOG(LOG2_INFO, "after the stop\n"), 0);
}

TEST_F(PlTimer, StoppingTimerRefusesNewTasks) {
  Recorder rec;
  TimerGuard g;
  LogCapture cap;
  __atomic_store_n(&g.t->stop, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(pl_timer_task_post(g.t, "late", 0, 0, Recorder::record, &rec), nullptr);
  EXPECT_TRUE(cap.contains("expr[!timer->stop]: chk_assert failed")) << cap.text();
}

TEST_F(PlTimer, InvalidArgumentsAreRefusedAndLogged) {
  Recorder rec;
  TimerGuard g;
  LogCapture cap;
  EXPECT_EQ(pl_timer_task_post(NULL, "x", 0, 0, Recorder::record, &rec), nullptr);
  EXPECT_EQ(pl_timer_task_init(g.t, "x", 0, 0, NULL, &rec), nullptr);
  EXPECT_TRUE(cap.contains("expr[timer && timer->pool && timer->heap && func]: chk_assert failed"));
  cap.clear();
  EXPECT_EQ(pl_timer_task_exit(g.t, NULL), -1);
  EXPECT_EQ(pl_timer_task_kill(NULL, NULL), -1);
  EXPECT_TRUE(cap.contains("expr[timer && timer->pool && timer_task]: chk_assert failed"));
  cap.clear();
  EXPECT_EQ(pl_timer_exit(NULL), -1);
  EXPECT_TRUE(cap.contains("expr[handle]: chk_assert failed"));
  EXPECT_EQ(queued(g.t), 0u);
}

TEST_F(PlTimer, TaskCreationWithoutMemoryGivesNullAndLeavesNothing) {
  Recorder rec;
  TimerGuard g;
  // One run first, so the timer thread has finished its own start-up
  // allocations and sleeps without allocating while the hooks fail.
  ASSERT_NE(pl_timer_task_post(g.t, "warm", 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(wait_pool_empty(g.t));
  for (int nth : {1, 2}) {  // the task record, then its name copy
    {
      FailNthAlloc fail(nth);
      EXPECT_EQ(pl_timer_task_init_after(g.t, "x", 0, 0, 0, Recorder::record, &rec), nullptr) << nth;
    }
    EXPECT_EQ(pool_items(g.t), 0u) << nth;
    EXPECT_EQ(queued(g.t), 0u) << nth;
  }
}

TEST_F(PlTimer, ExitWithQueuedTasksReleasesThemUnrun) {
  Recorder rec;
  pl_timer_param_t p = {"exitq", 0, NULL};
  pl_timer_t *t = pl_timer_init(&p);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(pl_timer_task_init_after(t, "h", 600000, 0, 0, Recorder::record, &rec), nullptr);
  ASSERT_NE(pl_timer_task_post_after(t, "p", 600000, 5, 1, Recorder::record, &rec), nullptr);
  LogCapture cap;
  EXPECT_EQ(pl_timer_exit(t), 0);
  EXPECT_FALSE(cap.contains("os_thead_wait failed")) << cap.text();  // ended on its own
  EXPECT_EQ(rec.count(), 0u);
}

TEST_F(PlTimer, CreationWithoutMemoryForTheRecordGivesNull) {
  LogCapture cap;
  pl_timer_t *t;
  {
    FailNthAlloc fail(1);
    t = pl_timer_init(NULL);
  }
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(cap.contains("expr[timer]: chk_assert failed")) << cap.text();
}

// A timer that lacks its task pool or its heap is still returned and can be
// destroyed; it refuses every task.
TEST_F(PlTimer, CreationWithoutPoolOrHeapKeepsARefusingTimer) {
  unsigned event_and_lock;
  {
    CountAllocs count;
    pcond_t *e = pcond_malloc();
    pl_mutex_t *m = mutex_malloc();
    event_and_lock = count.mallocs();
    pcond_free(e);
    mutex_free(m);
  }
  const struct {
    unsigned after;  // allocations after the record, the event and the lock
    const char *logged;
  } cases[] = {{1, "expr[timer->pool]: chk_assert failed"}, {2, "expr[timer->heap]: chk_assert failed"}};
  for (const auto &c : cases) {
    Recorder rec;
    LogCapture cap;
    pl_timer_param_t p = {"lame", 0, NULL};
    pl_timer_t *t;
    {
      FailNthAlloc fail((int)(1 + event_and_lock + c.after));
      t = pl_timer_init(&p);
    }
    ASSERT_NE(t, nullptr) << c.logged;
    EXPECT_TRUE(cap.contains(c.logged)) << cap.text();
    EXPECT_EQ(pl_timer_task_post(t, "x", 0, 0, Recorder::record, &rec), nullptr);
    EXPECT_EQ(pl_timer_exit(t), 0);
    EXPECT_FALSE(cap.contains("os_thead_wait failed")) << cap.text();  // the thread still heard the stop
    EXPECT_EQ(rec.count(), 0u);
  }
}
}  // namespace timer_test
