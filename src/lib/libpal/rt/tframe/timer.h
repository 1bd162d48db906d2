// Timer thread: one named thread that runs callbacks at given monotonic
// times, once or periodically, each task with a period of its own.
//
// Tasks wait in a min-heap ordered by due time; the thread sleeps on an
// auto-reset event until the earliest task is due and runs one task per pass.
// A task made through a handle form is shared by the timer (while queued) and
// the caller (until pl_timer_task_exit); the task word counts both holders.
//
// Locking: one mutex per timer guards the heap, the task pool and every task
// word. Callbacks run on the timer thread with that mutex released, so they
// may create, kill and release tasks of their own timer.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_heap.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"

// Bits of the task word.
#define PL_TIMER_PERIOD_MASK 0x0FFFFFFFu  // period in ms
#define PL_TIMER_PERIODIC 0x10000000u     // re-armed after each run
#define PL_TIMER_KILLED 0x20000000u       // set by pl_timer_task_kill; handed to the callback
#define PL_TIMER_REFN_SHIFT 30            // bits 30-31: holders of the task (1 or 2)
#define PL_TIMER_REFN_MASK 0xC0000000u

// Slow-callback threshold used when the creation record gives 0.
#define PL_TIMER_SLOW_MS_DEFAULT 3000
// How long pl_timer_exit waits for the thread before it logs that a callback
// still runs (it then waits on).
#define PL_TIMER_EXIT_WAIT_MS 2000

typedef struct pl_timer_param_s {
  const char *name;     // thread name; NULL means ""
  int slow_ms;          // report callbacks running at least this long; 0 = 3000, -1 = never
  const void *sigmask;  // handed unchanged to the thread-creation call, or NULL
} pl_timer_param_t;

// What a callback gets. `name` stays valid for the whole call, even when the
// task is released meanwhile; it must not be kept past the call.
typedef struct pl_timer_cb_arg_s {
  const char *name;
  uint8_t killed;  // 1 when the task was killed: this is its last run
  void *arg;
} pl_timer_cb_arg_t;

// The result is ignored.
typedef int (*pl_timer_func_t)(pl_timer_cb_arg_t *a);

typedef struct pl_timer_task_s {
  char *name;  // copy allocated from the timer's task pool
  pl_timer_func_t func;
  void *arg;
  uint64_t when;   // due time, monotonic ms
  uint32_t flags;  // task word: period, PL_TIMER_PERIODIC, PL_TIMER_KILLED, holders
} pl_timer_task_t;

typedef struct pl_timer_s {
  int stop;            // non-zero once pl_timer_exit began; atomic
  pl_mutex_t *lock;
  lbuf_t *pool;        // task records and their name copies
  heap_t *heap;        // queued tasks, earliest due first
  pcond_t *event;      // wakes the thread: earlier task, kill, stop
  os_thread_t *hthread;
  int slow_ms;
} pl_timer_t;

// A running timer. NULL only when the record cannot be allocated. A timer
// whose task pool or heap could not be made refuses every task; one whose
// thread could not be started queues tasks that never run (both logged).
pl_timer_t *pl_timer_init(const pl_timer_param_t *p);

// Stops the thread and frees the timer with every task; handles held by
// callers are void. The thread ends after the callback in progress, which is
// waited for however long it runs (a warning after PL_TIMER_EXIT_WAIT_MS):
// never call it from a callback of the same timer, nor holding a lock a
// callback takes. 0; -1 for NULL.
int pl_timer_exit(pl_timer_t *timer);

// Drops every task, handles included (they are void afterwards). A callback
// in progress finishes normally. NULL is ignored.
void pl_timer_clear(pl_timer_t *timer);

// Queues a task due at the absolute monotonic time `when` (ms); a periodic
// task is then re-armed `period_ms` after each run starts (the period is
// held in 28 bits: values are clamped to 0..PL_TIMER_PERIOD_MASK). With
// post 0 the caller gets a handle to give up with pl_timer_task_exit; with
// post 1 the timer alone owns the task and the returned pointer must not be
// used. NULL for a NULL timer or callback, a timer without pool or heap, a
// stopping timer, or no memory.
pl_timer_task_t *pl_timer_task_init_at(pl_timer_t *timer, const char *name, uint64_t when, int period_ms,
                                       uint8_t periodic, uint8_t post, pl_timer_func_t func, void *arg);

// Handle forms: first run period_ms (or delay_ms) from now.
pl_timer_task_t *pl_timer_task_init(pl_timer_t *timer, const char *name, int period_ms, uint8_t periodic,
                                    pl_timer_func_t func, void *arg);
pl_timer_task_t *pl_timer_task_init_after(pl_timer_t *timer, const char *name, uint64_t delay_ms,
                                          int period_ms, uint8_t periodic, pl_timer_func_t func, void *arg);

// Post forms: as above, owned by the timer; a one-shot task is released after
// its run, a periodic one lives until pl_timer_clear or pl_timer_exit.
pl_timer_task_t *pl_timer_task_post(pl_timer_t *timer, const char *name, int period_ms, uint8_t periodic,
                                    pl_timer_func_t func, void *arg);
pl_timer_task_t *pl_timer_task_post_after(pl_timer_t *timer, const char *name, uint64_t delay_ms,
                                          int period_ms, uint8_t periodic, pl_timer_func_t func, void *arg);

// Gives the handle up. A task still queued is disarmed (no further call) and
// released by the thread when it comes due; otherwise it is released now.
// 0; -1 when refused (NULL timer or task, timer without pool).
int pl_timer_task_exit(pl_timer_t *timer, pl_timer_task_t *task);

// Makes a queued task run once more, now, with killed = 1, and never again;
// the caller still gives the handle up afterwards. 0 when the task was
// queued and is now killed; -1 when refused or not queued (already run).
int pl_timer_task_kill(pl_timer_t *timer, pl_timer_task_t *task);

// Heap order of tasks: earlier due time first; equal times compare equal.
int timer_comp_by_when(const void *a, const void *b);

// The thread's function (started by pl_timer_init), and its two steps:
// sleep until the earliest task is due or the event fires (0 after a wait or
// none needed, -1 without a heap), and run the earliest task when it is due
// (1 when a task was taken, 0 when none was due, -1 without pool or heap).
int pl_timer_loop_thread(void *timer);
int pl_timer_delay(pl_timer_t *timer);
int pl_timer_spak(pl_timer_t *timer);
