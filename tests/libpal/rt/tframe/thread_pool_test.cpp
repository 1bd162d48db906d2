#include "libpal/rt/tframe/thread_pool.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/env/tid_name.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace thread_pool_test {
namespace {

constexpr int kLongMs = 10000;  // bound for anything that should happen soon

thread_pool_t *make_pool(const char *name, int num) {
  thread_pool_param_t p = {num, name, NULL};
  return thread_pool_init(&p);
}

// Tasks that hold their worker until the gate opens.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  static int hold(void *arg) {
    Gate *g = static_cast<Gate *>(arg);
    g->entered++;
    for (int i = 0; i < kLongMs && !g->open; i++) os_msleep(1);
    return 0;
  }
};

int count_up(void *arg) {
  ++*static_cast<std::atomic<int> *>(arg);
  return 0;
}

}  // namespace

// The default log context and the thread-name registry are made on first
// use, meant to happen on the main thread before other threads exist (as
// platform start-up does); each test here makes them first too, so that
// threads starting together do not race to make them.
class ThreadPool : public ::testing::Test {
 protected:
  void SetUp() override {
    log2_get_ctx(NULL);
    os_thread_name_init();
  }
};

TEST_F(ThreadPool, WorkerCountZeroBecomesTheProcessorCountAndWorkersAreNamed) {
  thread_pool_param_t p = {0, "cpus", NULL};
  thread_pool_t *pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(p.num, online > 0 ? (int)online : 1);
  EXPECT_EQ(thread_pool_get_num(pool), p.num);
  for (int i = 0; i < p.num; i++) EXPECT_EQ(std::string(pool->workers[i].name), "cpus_" + std::to_string(i));
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST_F(ThreadPool, TasksAreDealtInTurnStartingAtWorkerOne) {
  struct Where {
    std::string thread;  // registered name of the thread that ran the task
    Gate *gate;
    static int run(void *arg) {
      Where *w = static_cast<Where *>(arg);
      char buf[128];
      os_thread_name_get(buf, sizeof(buf));
      w->thread = buf;
      return Gate::hold(w->gate);
    }
  };
  const struct {
    int num;
    std::vector<int> pending;  // per worker after five posts
  } cases[] = {{3, {1, 2, 2}}, {1, {5}}, {2, {2, 3}}};
  for (const auto &c : cases) {
    thread_pool_t *pool = make_pool("rr", c.num);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    Where where[5];
    for (int i = 0; i < 5; i++) {
      where[i].gate = &gate;
      ASSERT_EQ(thead_ctx_create(pool, Where::run, &where[i]), 0);
    }
    // Pending counts include running tasks, so they show the deal whatever ran.
    for (int w = 0; w < c.num; w++) EXPECT_EQ(pool->workers[w].pending, c.pending[w]) << c.num << " " << w;
    EXPECT_EQ(thread_pool_get_pending(pool), 5);
    gate.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
    EXPECT_EQ(thread_pool_get_pending(pool), 0);
    for (int i = 0; i < 5; i++) {
      const std::string want = "rr_" + std::to_string((i + 1) % c.num) + "_";
      EXPECT_EQ(where[i].thread.compare(0, want.size(), want), 0) << where[i].thread << " task " << i << " of "
                                                                   << c.num;
    }
    thread_ctx_exit(pool);
  }
}

TEST_F(ThreadPool, TasksOfOneWorkerRunInPostingOrder) {
  struct Order {
    std::mutex mu;
    std::vector<int> seen;
    int next = 0;
  } order;
  struct Item {
    Order *o;
    int i;
    static int run(void *arg) {
      Item *it = static_cast<Item *>(arg);
      std::lock_guard<std::mutex> lk(it->o->mu);
      it->o->seen.push_back(it->i);
      return 0;
    }
  };
  thread_pool_t *pool = make_pool("order", 1);
  ASSERT_NE(pool, nullptr);
  std::vector<Item> items(300);
  for (int i = 0; i < 300; i++) {
    items[i] = {&order, i};
    ASSERT_EQ(thead_ctx_create(pool, Item::run, &items[i]), 0);
  }
  ASSERT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  ASSERT_EQ(order.seen.size(), 300u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(order.seen[i], i);
  thread_ctx_exit(pool);
}

TEST_F(ThreadPool, ManyPostersAllTasksRunAndTheWaitSeesThemAllFinished) {
  thread_pool_t *pool = make_pool("many", 3);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; t++)
      posters.emplace_back([&] {
        for (int i = 0; i < 250; i++)
          if (thead_ctx_create(pool, count_up, &done) != 0) refused++;
      });
    for (auto &t : posters) t.join();
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(done, (round + 1) * 1000);
    EXPECT_EQ(thread_pool_get_pending(pool), 0);
  }
  thread_ctx_exit(pool);
}

TEST_F(ThreadPool, WaitIdleTimesOutWhileATaskRunsAndSucceedsOnceItEnds) {
  thread_pool_t *pool = make_pool("wait", 2);
  ASSERT_NE(pool, nullptr);
  Gate gate;
  ASSERT_EQ(thead_ctx_create(pool, Gate::hold, &gate), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool, 0), -2);  // a single look
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(thread_pool_wait_idle(pool, 40), -2);
  EXPECT_GE(os_monotonic_ms() - t0, 40u);
  EXPECT_EQ(thread_pool_get_pending(pool), 1);
  gate.open = true;
  EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  thread_ctx_exit(pool);
}

TEST_F(ThreadPool, FreshPoolIsIdleAndNullTasksAreAllowed) {
  thread_pool_t *pool = make_pool("fresh", 2);
  ASSERT_NE(pool, nullptr);
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  EXPECT_LT(os_monotonic_ms() - t0, (uint64_t)kLongMs);
  const int once = thread_pool_wait_idle(pool, 0);
  EXPECT_TRUE(once == 0 || once == -2) << once;
  for (int i = 0; i < 4; i++) EXPECT_EQ(thead_ctx_create(pool, NULL, NULL), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  EXPECT_EQ(thread_pool_get_pending(pool), 0);
  thread_ctx_exit(pool);
}

// Both workers are busy when the pool stops; the tasks queued behind them
// are dropped unrun, on every worker, not only on the first one stopped.
TEST_F(ThreadPool, TasksStillQueuedAtExitNeverRun) {
  struct UntilStopped {
    thread_pool_worker_t *w;
    std::atomic<int> *entered;
    static int run(void *arg) {
      UntilStopped *u = static_cast<UntilStopped *>(arg);
      ++*u->entered;
      for (int i = 0; i < kLongMs && __atomic_load_n(&u->w->running, __ATOMIC_SEQ_CST); i++) os_msleep(1);
      return 0;
    }
  };
  thread_pool_t *pool = make_pool("drop", 2);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> entered{0}, ran{0};
  UntilStopped on1{&pool->workers[1], &entered}, on0{&pool->workers[0], &entered};
  ASSERT_EQ(thead_ctx_create(pool, UntilStopped::run, &on1), 0);  // worker 1
  ASSERT_EQ(thead_ctx_create(pool, UntilStopped::run, &on0), 0);  // worker 0
  for (int i = 0; i < 6; i++) ASSERT_EQ(thead_ctx_create(pool, count_up, &ran), 0);
  for (int i = 0; i < kLongMs && entered < 2; i++) os_msleep(1);
  ASSERT_EQ(entered, 2);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  EXPECT_EQ(ran, 0);
}

TEST_F(ThreadPool, TaskStillRunningAfterTheExitWaitHasItsThreadCancelled) {
  static std::atomic<int> started{0}, finished{0};
  struct Stuck {
    static int run(void *) {
      started = 1;
      for (int i = 0; i < 2000; i++) os_msleep(10);  // cancellation points
      finished = 1;
      return 0;
    }
  };
  started = 0;
  finished = 0;
  thread_pool_t *pool = make_pool("stuck", 1);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(thead_ctx_create(pool, Stuck::run, NULL), 0);
  for (int i = 0; i < kLongMs && !started; i++) os_msleep(1);
  ASSERT_EQ(started, 1);
  LogCapture cap;
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  const uint64_t took = os_monotonic_ms() - t0;
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, (uint64_t)kLongMs);
  EXPECT_TRUE(cap.contains("os_thread_wait_kill_exit [stuck_0] ret=-2")) << cap.text();
  EXPECT_EQ(finished, 0);
}

// A log output as slow as a busy disk: each line sleeps under the log's
// lock, in a call where a cancelled thread would stop.
void slow_output(int, const char *, const char *, int) { os_msleep(1); }

// A task still logging when the pool's wait for it runs out: its cancel
// acts between two lines, never inside the log's lock, so the stop returns
// and every later record of the process is still written. Run in a child
// that an alarm ends if the log is left locked.
TEST_F(ThreadPool, StopWhileATaskLogsCutsItBetweenLinesAndLeavesTheLogUsable) {
  static std::atomic<int> started{0}, finished{0};
  const ChildEnd end = RunInChild([]() -> int {
    alarm(30);
    struct Logger {
      static int run(void *) {
        started = 1;
        // Longer than the stop's first wait.
        const uint64_t until = os_monotonic_ms() + THREAD_POOL_EXIT_WAIT_MS + 3000;
        for (int n = 0; os_monotonic_ms() < until; n++) {
          PAL_LOG(LOG2_INFO, "task line %d\n", n);
          pthread_testcancel();
        }
        finished = 1;
        return 0;
      }
    };
    LogCapture cap;
    log2_ctx_t *log = log2_get_ctx(NULL);
    log2_ioctl(log, LOG2_IOC_SET_HOOK_HI, reinterpret_cast<intptr_t>(slow_output), 0);
    log2_ioctl(log, LOG2_IOC_SET_HOOK_LO, reinterpret_cast<intptr_t>(slow_output), 0);
    thread_pool_t *pool = make_pool("logging", 1);
    if (pool == nullptr || thead_ctx_create(pool, Logger::run, NULL) != 0) return 10;
    for (int i = 0; i < kLongMs && !started; i++) os_msleep(1);
    if (!started) return 11;
    const uint64_t t0 = os_monotonic_ms();
    if (thread_ctx_exit(pool) != 0) return 12;
    if (os_monotonic_ms() - t0 >= (uint64_t)THREAD_POOL_EXIT_WAIT_MS + OS_THREAD_CANCEL_WAIT_MS) return 13;
    if (finished) return 14;  // the task was not cut
    if (mutex_trylock(log->lock) == 0) return 15;  // held by a thread that no longer runs
    mutex_unlock(log->lock);
    return PAL_LOG(LOG2_INFO, "after the stop\n") == 0 ? 0 : 16;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST_F(ThreadPool, PostWithoutMemoryIsRefusedAndLeavesNothingPending) {
  thread_pool_t *pool = make_pool("nomem", 1);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> done{0};
  // One task first, so the worker has finished its start-up allocations and
  // idles without allocating while the hooks fail.
  ASSERT_EQ(thead_ctx_create(pool, count_up, &done), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  {
    FailNthAlloc fail(1);  // the task record
    EXPECT_EQ(thead_ctx_create(pool, count_up, &done), -1);
  }
  EXPECT_EQ(thread_pool_get_pending(pool), 0);
  {
    LogCapture cap;
    FailNthAlloc fail(2);  // the queue's link
    EXPECT_EQ(thead_ctx_create(pool, count_up, &done), -1);
    EXPECT_TRUE(cap.contains("Failed to push task to queue"));
  }
  EXPECT_EQ(thread_pool_get_pending(pool), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(thead_ctx_create(pool, count_up, &done), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool, kLongMs), 0);
  EXPECT_EQ(done, 2);
  thread_ctx_exit(pool);
}

TEST_F(ThreadPool, CreationRefusesANegativeCountAndMissingMemory) {
  EXPECT_EQ(make_pool("neg", -1), nullptr);
  {
    LogCapture cap;
    FailNthAlloc fail(2);  // the worker array
    EXPECT_EQ(make_pool("nomem", 2), nullptr);
    EXPECT_TRUE(cap.contains("malloc workq failed!"));
  }
  {
    FailNthAlloc fail(1);  // the pool record
    EXPECT_EQ(make_pool("nomem", 2), nullptr);
  }
  EXPECT_EQ(thread_ctx_exit(NULL), 0);
  EXPECT_EQ(thread_pool_get_pending(NULL), 0);
  EXPECT_EQ(thread_pool_get_num(NULL), 0);
}

// A queue that cannot be made half-way through leaves no worker behind.
TEST_F(ThreadPool, CreationFailingHalfWayStopsTheWorkersAlreadyStarted) {
  // Allocations: pool, workers, idle event (its record and mutex), then per
  // worker the queue; failing a late one hits a later worker's queue.
  for (int nth = 3; nth <= 12; nth++) {
    thread_pool_t *pool;
    {
      FailNthAlloc fail(nth);
      pool = make_pool("half", 3);
    }
    if (pool != NULL) thread_ctx_exit(pool);  // the failure hit a thread's own start-up instead
  }
  SUCCEED();  // the sanitizer build checks for leaks and stray threads
}
}  // namespace thread_pool_test
