// Timer thread: tasks in a min-heap by due time, run one per pass.
#include "libpal/rt/tframe/timer.h"

#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

constexpr uint64_t kNever = UINT64_MAX;
// Longest single sleep; the thread looks at the heap again afterwards, so a
// task due further ahead is reached in several sleeps.
constexpr uint64_t kMaxWaitMs = 0x7FFFFFFF;

inline uint32_t refn_of(uint32_t flags) { return flags >> PL_TIMER_REFN_SHIFT; }

inline uint32_t with_refn(uint32_t flags, uint32_t n) {
  return (flags & ~PL_TIMER_REFN_MASK) | (n << PL_TIMER_REFN_SHIFT);
}

// The period word holds 28 bits; a larger period saturates rather than
// wrapping to a short one (0x10000000 would become 0, a busy loop).
inline uint32_t period_bits(int period_ms) {
  if (period_ms <= 0) return 0;
  return (uint32_t)period_ms > PL_TIMER_PERIOD_MASK ? PL_TIMER_PERIOD_MASK : (uint32_t)period_ms;
}

// now + delay, held at the far end instead of wrapping to a time already past.
inline uint64_t due_after(uint64_t delay_ms) {
  const uint64_t now = os_monotonic_ms();
  return delay_ms > kNever - now ? kNever : now + delay_ms;
}

inline int stopping(pl_timer_t *timer) { return __atomic_load_n(&timer->stop, __ATOMIC_ACQUIRE); }

// Under the timer's lock.
void task_release(pl_timer_t *timer, pl_timer_task_t *task) {
  lbuf_free(timer->pool, task->name);
  lbuf_free(timer->pool, task);
}

// Soft check that logs and goes on: creation keeps a timer that lacks a part.
void report_missing(bool ok, const char *what) {
  if (ok) return;
  PL_CHK_REPORT(what);
}

// The callback's copy of the task name. The task may be released while its
// callback runs (pl_timer_task_exit of a handle whose one-shot run has begun,
// pl_timer_clear), so the callback never sees the task's own copy.
class NameCopy {
 public:
  NameCopy() { small_[0] = '\0'; }
  ~NameCopy() { os_free(big_); }
  NameCopy(const NameCopy &) = delete;
  NameCopy &operator=(const NameCopy &) = delete;

  void set(const char *name) {
    const size_t len = strlen(name);
    if (len < sizeof(small_)) {
      memcpy(small_, name, len + 1);
      return;
    }
    big_ = os_strdup(name);
    if (big_ == NULL) {  // keep the head of the name rather than none
      memcpy(small_, name, sizeof(small_) - 1);
      small_[sizeof(small_) - 1] = '\0';
    }
  }
  const char *get() const { return big_ != NULL ? big_ : small_; }

 private:
  char small_[64];
  char *big_ = NULL;
};

}  // namespace

int timer_comp_by_when(const void *a, const void *b) {
  const uint64_t wa = static_cast<const pl_timer_task_t *>(a)->when;
  const uint64_t wb = static_cast<const pl_timer_task_t *>(b)->when;
  return wa < wb ? -1 : (wa > wb ? 1 : 0);
}

pl_timer_t *pl_timer_init(const pl_timer_param_t *p) {
  pl_timer_t *timer = static_cast<pl_timer_t *>(os_malloc0(sizeof(pl_timer_t)));
  PL_CHK_ASSERT(timer, NULL);
  const int slow = p != NULL ? p->slow_ms : 0;
  timer->slow_ms = slow == 0 ? PL_TIMER_SLOW_MS_DEFAULT : slow;

  timer->event = pcond_malloc();
  PL_ASSERT_TXT(timer->event != NULL, "timer->event!=NULL");
  timer->lock = mutex_malloc();
  PL_ASSERT_TXT(timer->lock != NULL, "timer->lock!=NULL");

  lbuf_param_t lp = {};
  lp.item_size = sizeof(pl_timer_task_t);
  timer->pool = lbuf_init(&lp);
  report_missing(timer->pool != NULL, "timer->pool");
  timer->heap = heap_new(timer_comp_by_when);
  report_missing(timer->heap != NULL, "timer->heap");

  const char *name = p != NULL && p->name != NULL ? p->name : "";
  timer->hthread = os_thread_init2(name, pl_timer_loop_thread, timer, 0, p != NULL ? p->sigmask : NULL);
  report_missing(timer->hthread != NULL, "timer->hthread");
  return timer;
}

int pl_timer_exit(pl_timer_t *timer) {
  PL_CHK_ASSERT_TXT(timer != NULL, "handle", -1);
  __atomic_add_fetch(&timer->stop, 1, __ATOMIC_ACQ_REL);
  pcond_signal(timer->event);
  if (timer->hthread != NULL) {
    PL_CHK_ASSERT(!pthread_equal(timer->hthread->tid, pthread_self()), -1);
    // The thread is never cancelled: a callback may hold any lock (the log's
    // among them), and a thread cancelled inside one leaves it held for
    // ever. The stop word and the wake end the thread after the callback in
    // progress; a slow one is named and waited for.
    int ret = os_thread_wait(timer->hthread, PL_TIMER_EXIT_WAIT_MS, NULL);
    if (ret == -2) {
      PAL_LOG(LOG2_WARN, "timer: a callback still runs after %d ms; waiting for it\n", PL_TIMER_EXIT_WAIT_MS);
      ret = os_thread_wait(timer->hthread, -1, NULL);
    }
    if (ret < 0) PAL_LOG(LOG2_ERR, "os_thead_wait failed ret=%d\n", ret);
    os_thread_exit(timer->hthread);
    timer->hthread = NULL;
  }
  mutex_free(timer->lock);
  heap_free(timer->heap);
  lbuf_exit(timer->pool);
  pcond_free(timer->event);
  os_free(timer);
  return 0;
}

void pl_timer_clear(pl_timer_t *timer) {
  if (timer == NULL) return;
  mutex_lock(timer->lock);
  if (timer->heap != NULL) heap_clear(timer->heap);
  // Every pool access happens under the timer's lock, which stands in for
  // the pool holding that lbuf_clear asks for.
  if (timer->pool != NULL) lbuf_clear(timer->pool);
  mutex_unlock(timer->lock);
}

pl_timer_task_t *pl_timer_task_init_at(pl_timer_t *timer, const char *name, uint64_t when, int period_ms,
                                       uint8_t periodic, uint8_t post, pl_timer_func_t func, void *arg) {
  PL_CHK_ASSERT_TXT(timer != NULL && timer->pool != NULL && timer->heap != NULL && func != NULL,
                    "timer && timer->pool && timer->heap && func", NULL);
  PL_CHK_ASSERT_TXT(!stopping(timer), "!timer->stop", NULL);

  mutex_lock(timer->lock);
  pl_timer_task_t *task = static_cast<pl_timer_task_t *>(lbuf_slab_malloc0(timer->pool));
  if (task == NULL) {
    mutex_unlock(timer->lock);
    return NULL;
  }
  const pl_timer_task_t *top = static_cast<const pl_timer_task_t *>(heap_peek(timer->heap));
  const uint64_t top_when = top != NULL ? top->when : kNever;
  task->name = lbuf_strdup(timer->pool, name != NULL ? name : "");
  task->func = func;
  task->arg = arg;
  task->when = when;
  task->flags = with_refn(period_bits(period_ms) | (periodic ? PL_TIMER_PERIODIC : 0u), post ? 1u : 2u);
  if (task->name == NULL || heap_push(timer->heap, task) != 0) {
    task_release(timer, task);
    mutex_unlock(timer->lock);
    return NULL;
  }
  mutex_unlock(timer->lock);

  if (when < top_when) pcond_signal(timer->event);
  return task;
}

pl_timer_task_t *pl_timer_task_init(pl_timer_t *timer, const char *name, int period_ms, uint8_t periodic,
                                    pl_timer_func_t func, void *arg) {
  const uint64_t delay = period_ms > 0 ? (uint64_t)period_ms : 0;
  return pl_timer_task_init_at(timer, name, due_after(delay), period_ms, periodic, 0, func, arg);
}

pl_timer_task_t *pl_timer_task_init_after(pl_timer_t *timer, const char *name, uint64_t delay_ms,
                                          int period_ms, uint8_t periodic, pl_timer_func_t func, void *arg) {
  return pl_timer_task_init_at(timer, name, due_after(delay_ms), period_ms, periodic, 0, func, arg);
}

pl_timer_task_t *pl_timer_task_post(pl_timer_t *timer, const char *name, int period_ms, uint8_t periodic,
                                    pl_timer_func_t func, void *arg) {
  const uint64_t delay = period_ms > 0 ? (uint64_t)period_ms : 0;
  return pl_timer_task_init_at(timer, name, due_after(delay), period_ms, periodic, 1, func, arg);
}

pl_timer_task_t *pl_timer_task_post_after(pl_timer_t *timer, const char *name, uint64_t delay_ms,
                                          int period_ms, uint8_t periodic, pl_timer_func_t func, void *arg) {
  return pl_timer_task_init_at(timer, name, due_after(delay_ms), period_ms, periodic, 1, func, arg);
}

int pl_timer_task_exit(pl_timer_t *timer, pl_timer_task_t *task) {
  PL_CHK_ASSERT_TXT(timer != NULL && timer->pool != NULL && task != NULL, "timer && timer->pool && timer_task",
                    -1);
  mutex_lock(timer->lock);
  if (refn_of(task->flags) == 2) {
    // Still queued: the thread drops it, without a call, when it comes due.
    task->flags = with_refn(task->flags & ~PL_TIMER_PERIODIC, 1);
    task->func = NULL;
    task->arg = NULL;
  } else {
    task_release(timer, task);
  }
  mutex_unlock(timer->lock);
  return 0;
}

int pl_timer_task_kill(pl_timer_t *timer, pl_timer_task_t *task) {
  PL_CHK_ASSERT_TXT(timer != NULL && timer->pool != NULL && task != NULL, "timer && timer->pool && timer_task",
                    -1);
  mutex_lock(timer->lock);
  // Two holders means queued; a one-shot task that has run has only one.
  if (timer->heap == NULL || refn_of(task->flags) != 2) {
    mutex_unlock(timer->lock);
    return -1;
  }
  const int ret = heap_remove(timer->heap, task);
  if (ret == 0) {
    task->flags = (task->flags | PL_TIMER_KILLED) & ~PL_TIMER_PERIODIC;
    task->when = os_monotonic_ms();
    // Cannot fail: the slot just freed is still allocated.
    heap_push(timer->heap, task);
  }
  mutex_unlock(timer->lock);
  PL_CHK_ASSERT(ret == 0, -1);
  pcond_signal(timer->event);
  return 0;
}

int pl_timer_delay(pl_timer_t *timer) {
  PL_CHK_ASSERT(timer != NULL, -1);
  if (timer->heap == NULL) {
    report_missing(false, "timer && timer->heap");
    pcond_wait(timer->event, -1);
    return -1;
  }
  int wait_ms = -1;
  mutex_lock(timer->lock);
  const pl_timer_task_t *top = static_cast<const pl_timer_task_t *>(heap_peek(timer->heap));
  if (top != NULL) {
    const uint64_t now = os_monotonic_ms();
    const uint64_t left = top->when > now ? top->when - now : 0;
    wait_ms = (int)(left > kMaxWaitMs ? kMaxWaitMs : left);
  }
  mutex_unlock(timer->lock);
  if (wait_ms != 0) pcond_wait(timer->event, wait_ms);
  return 0;
}

int pl_timer_spak(pl_timer_t *timer) {
  PL_CHK_ASSERT_TXT(timer != NULL && timer->pool != NULL && timer->heap != NULL,
                    "timer && timer->pool && timer->heap", -1);
  NameCopy name;
  pl_timer_cb_arg_t cb = {};
  pl_timer_func_t func = NULL;
  bool taken = false;

  mutex_lock(timer->lock);
  pl_timer_task_t *task = static_cast<pl_timer_task_t *>(heap_peek(timer->heap));
  const uint64_t now = os_monotonic_ms();
  if (task != NULL && task->when <= now) {
    heap_pop(timer->heap);
    taken = true;
    const uint32_t flags = task->flags;
    PL_ASSERT_TXT(refn_of(flags) != 0, "timer_task->refn");
    func = task->func;
    if (func != NULL) {
      name.set(task->name);
      cb.name = name.get();
      cb.killed = (flags & PL_TIMER_KILLED) ? 1 : 0;
      cb.arg = task->arg;
    }
    if (flags & PL_TIMER_PERIODIC) {
      task->when = now + (flags & PL_TIMER_PERIOD_MASK);
      heap_push(timer->heap, task);  // cannot fail: the popped slot is still allocated
    } else if (refn_of(flags) == 2) {
      task->flags = with_refn(flags, 1);  // the caller's handle remains
    } else {
      task_release(timer, task);
    }
  }
  mutex_unlock(timer->lock);

  if (func != NULL) {
    const uint64_t t0 = os_monotonic_ms();
    func(&cb);
    const uint64_t took = os_monotonic_ms() - t0;
    if (timer->slow_ms != -1 && took >= (uint64_t)(int64_t)timer->slow_ms)
      PAL_LOG(LOG2_WARN, "timer:[%s] call func time=%lld ms", cb.name, (long long)took);
  }
  return taken ? 1 : 0;
}

int pl_timer_loop_thread(void *arg) {
  pl_timer_t *timer = static_cast<pl_timer_t *>(arg);
  PAL_LOG(LOG2_DBG, "==>");
  while (!stopping(timer)) {
    pl_timer_delay(timer);
    if (stopping(timer)) break;
    if (pl_timer_spak(timer) < 0) break;
  }
  PAL_LOG(LOG2_DBG, "<==");
  return 0;
}
