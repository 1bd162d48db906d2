// Thread pool: per-worker queues, round-robin posting, wait for idleness.
#include "libpal/rt/tframe/thread_pool.h"

#include <stdio.h>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// Owned by the pool from the post until the worker has run or dropped it.
struct pool_task_t {
  thread_pool_func_t func;
  void *arg;
};

// Frees the task the worker is running also when its thread is cancelled
// inside the task (the cancellation unwinds through this frame).
class TaskGuard {
 public:
  explicit TaskGuard(pool_task_t *t) : t_(t) {}
  ~TaskGuard() { os_free(t_); }
  TaskGuard(const TaskGuard &) = delete;
  TaskGuard &operator=(const TaskGuard &) = delete;

 private:
  pool_task_t *t_;
};

// Pushed by the release to wake a worker blocked on its empty queue; never
// counted as pending, never run, never freed.
pool_task_t g_wake = {NULL, NULL};

// An idle worker blocks this long on its queue before it looks again; a
// post or the release wakes it at once.
constexpr int kIdleWaitMs = 1000;

inline int is_running(thread_pool_worker_t *w) { return __atomic_load_n(&w->running, __ATOMIC_ACQUIRE); }

inline void pending_add(thread_pool_worker_t *w, int d) { __atomic_add_fetch(&w->pending, d, __ATOMIC_ACQ_REL); }

int total_pending(thread_pool_t *pool) {
  int sum = 0;
  for (int i = 0; i < pool->num; i++) sum += __atomic_load_n(&pool->workers[i].pending, __ATOMIC_ACQUIRE);
  return sum;
}

// Tasks left in a stopped worker's queue are dropped unrun.
void drop_queued(thread_pool_worker_t *w) {
  while (pool_task_t *t = static_cast<pool_task_t *>(queue_pop(w->queue))) {
    if (t == &g_wake) continue;
    pending_add(w, -1);
    os_free(t);
  }
}

// Stops and releases whatever workers exist (a worker of a pool whose
// creation failed half-way may lack its thread or queue), then the pool.
// Every running flag is cleared before the first join, so no worker starts
// another task while an earlier one is being waited for. A worker still
// running after its cancel keeps its queue and the pool allocated (it
// touches both until it ends): -3 then, else 0.
int pool_release(thread_pool_t *pool) {
  for (int i = 0; i < pool->num; i++) {
    thread_pool_worker_t *w = &pool->workers[i];
    if (w->hthread == NULL) continue;
    PAL_LOG(LOG2_VERB, "[%s]\n", w->name);
    __atomic_store_n(&w->running, 0, __ATOMIC_RELEASE);
    if (w->queue != NULL) queue_push(w->queue, &g_wake);
  }
  bool left = false;
  for (int i = 0; i < pool->num; i++) {
    thread_pool_worker_t *w = &pool->workers[i];
    if (w->hthread != NULL) {
      const int ret = os_thread_wait_kill_exit(w->hthread, THREAD_POOL_EXIT_WAIT_MS, NULL);
      if (ret < 0) PAL_LOG(LOG2_DBG, "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
      w->hthread = NULL;
      if (os_thread_may_run(ret)) {
        left = true;
        continue;
      }
    }
    if (w->queue != NULL) {
      drop_queued(w);
      queue_close(w->queue);
      w->queue = NULL;
    }
  }
  if (left) {
    PAL_LOG(LOG2_ERR | LOG2_NO_SHELL, "a worker still runs: the pool stays allocated\n");
    return -3;
  }
  pcond_free(pool->idle);
  os_free(pool->workers);
  os_free(pool);
  return 0;
}

}  // namespace

thread_pool_t *thread_pool_init(thread_pool_param_t *p) {
  PL_CHK_ASSERT(p != NULL, NULL);
  PL_CHK_ASSERT(p->num >= 0, NULL);
  thread_pool_t *pool = static_cast<thread_pool_t *>(os_malloc0(sizeof(thread_pool_t)));
  if (pool == NULL) return NULL;
  if (p->num == 0) p->num = os_get_cpu_count();
  const int n = p->num;
  pool->workers = static_cast<thread_pool_worker_t *>(os_calloc((unsigned)n, sizeof(thread_pool_worker_t)));
  if (pool->workers == NULL) {
    PAL_LOG(LOG2_ERR, "malloc workq failed!\n");
    os_free(pool);
    return NULL;
  }
  // Workers sum the pending counts over num from their first pass on.
  pool->num = n;
  pool->idle = pcond_malloc();
  if (pool->idle == NULL) {
    pool_release(pool);
    return NULL;
  }

  const char *base = p->name != NULL ? p->name : "";
  for (int i = 0; i < n; i++) {
    thread_pool_worker_t *w = &pool->workers[i];
    // A base name too long for the field is cut; the index stays readable
    // in the thread's own registered name only when it fits.
    if (snprintf(w->name, sizeof(w->name), "%s_%d", base, i) < 0) w->name[0] = '\0';
    queue_param_t qp = {};
    w->queue = queue_open(&qp);
    if (w->queue == NULL) {
      pool_release(pool);
      return NULL;
    }
    w->pool = pool;
    w->running = 1;
    w->hthread = os_thread_init2(w->name, thread_pool_worker, w, 0, p->sigmask);
    if (w->hthread == NULL) {
      pool_release(pool);
      return NULL;
    }
  }
  pool->post_count = 0;
  return pool;
}

int thread_ctx_exit(thread_pool_t *pool) { return pool != NULL ? pool_release(pool) : 0; }

int thead_ctx_create(thread_pool_t *pool, thread_pool_func_t func, void *arg) {
  PL_CHK_ASSERT(pool != NULL, -1);
  if (total_pending(pool) == 0) pcond_reset(pool->idle);
  // Concurrent posts may pick the same worker; that only skews the spread.
  // The counter wraps (atomic arithmetic is modular) and the unsigned
  // remainder keeps the index in range.
  const unsigned count = (unsigned)__atomic_add_fetch(&pool->post_count, 1, __ATOMIC_RELAXED);
  thread_pool_worker_t *w = &pool->workers[count % (unsigned)pool->num];

  pool_task_t *t = static_cast<pool_task_t *>(os_malloc(sizeof(pool_task_t)));
  if (t == NULL) return -1;
  t->func = func;
  t->arg = arg;
  // Counted before it is queued: the worker may finish the task before the
  // push returns, and a count that dipped below zero meanwhile would let a
  // waiter see the pool idle while another task still runs.
  pending_add(w, 1);
  if (queue_push(w->queue, t) != 0) {
    pending_add(w, -1);
    PAL_LOG(LOG2_ERR, "Failed to push task to queue");
    os_free(t);
    return -1;
  }
  return 0;
}

int thread_pool_wait_idle(thread_pool_t *pool, int timeout_ms) {
  PL_CHK_ASSERT(pool != NULL, -1);
  const uint64_t start = os_monotonic_ms();
  pcond_wait(pool->idle, timeout_ms < 0 ? -1 : timeout_ms);
  for (;;) {
    if (total_pending(pool) == 0) return 0;
    if (timeout_ms >= 0 && os_monotonic_ms() - start >= (uint64_t)timeout_ms) return -2;
    pcond_wait(pool->idle, 1);
  }
}

int thread_pool_get_pending(thread_pool_t *pool) { return pool != NULL ? total_pending(pool) : 0; }

int thread_pool_get_num(thread_pool_t *pool) { return pool != NULL ? pool->num : 0; }

int thread_pool_worker(void *arg) {
  thread_pool_worker_t *w = static_cast<thread_pool_worker_t *>(arg);
  thread_pool_t *pool = w->pool;
  PAL_LOG(LOG2_VERB, "==>\n");
  while (is_running(w)) {
    pool_task_t *t = static_cast<pool_task_t *>(queue_pop(w->queue));
    if (t == NULL) {
      if (total_pending(pool) == 0) pcond_signal(pool->idle);
      t = static_cast<pool_task_t *>(queue_pop_wait(w->queue, kIdleWaitMs));
      if (t == NULL) continue;
    }
    if (t == &g_wake) continue;
    if (!is_running(w)) {
      // Taken while the pool was being stopped: dropped like the rest.
      pending_add(w, -1);
      os_free(t);
      break;
    }
    {
      TaskGuard guard(t);
      if (t->func != NULL) t->func(t->arg);
    }
    pending_add(w, -1);
  }
  PAL_LOG(LOG2_VERB, "<==\n");
  return 0;
}
