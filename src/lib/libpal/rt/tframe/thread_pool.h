// Thread pool: small tasks (a function and one pointer) run on a fixed set
// of named workers, each with a queue of its own. Tasks are dealt to the
// workers in turn; tasks of one worker run in posting order.
//
// Idle means every task posted so far has finished: a worker lowers its
// pending count only after the task has returned, and a post raises it
// before the task can be seen by the worker. The counts change only by
// atomic increment and decrement and are summed without a lock.
//
// Any thread may post and wait; thread_ctx_exit is called once, by the
// owner, after its last post.
#pragma once

#include <stdint.h>

#include "libpal/basic/queue.h"
#include "libpal/env/cond.h"
#include "libpal/os/os_thread.h"

// How long thread_ctx_exit waits for each worker before cancelling it.
#define THREAD_POOL_EXIT_WAIT_MS 1000

// A task's function; its result is ignored.
typedef int (*thread_pool_func_t)(void *arg);

typedef struct thread_pool_param_s {
  int num;              // workers; 0 = one per processor (the count used is written back)
  const char *name;     // base of the worker names "%s_%d"; NULL means ""
  const void *sigmask;  // handed unchanged to the thread-creation call, or NULL
} thread_pool_param_t;

struct thread_pool_s;

typedef struct thread_pool_worker_s {
  int running;  // 1 while the worker should go on
  os_thread_t *hthread;
  queue_t *queue;  // unbounded; many producers, the worker consumes
  int pending;     // tasks queued to this worker and not yet finished; atomic
  char name[256];
  struct thread_pool_s *pool;
} thread_pool_worker_t;

typedef struct thread_pool_s {
  int num;
  int post_count;  // tasks posted so far; the next worker is the new count modulo num
  thread_pool_worker_t *workers;
  pcond_t *idle;  // auto-reset; signalled by workers that find nothing pending
} thread_pool_t;

// A running pool, or NULL (no memory, or an event, queue or thread that
// could not be made; nothing is left behind). p->num 0 becomes the
// processor count, stored back into p; a negative count is refused.
thread_pool_t *thread_pool_init(thread_pool_param_t *p);

// Stops every worker (each is woken and waited for up to 1000 ms, then
// cancelled as os_thread_wait_kill_exit does), drops the tasks still queued
// without running them, and frees the pool. Returns 0; NULL is ignored. -3
// when a cancelled worker still runs its task: the pool then stays
// allocated for it (logged), and so must whatever that task uses.
int thread_ctx_exit(thread_pool_t *pool);

// Queues func(arg) on the next worker; func NULL is allowed and does nothing.
// 0; -1 when no memory or the push failed (nothing queued, pending unchanged).
int thead_ctx_create(thread_pool_t *pool, thread_pool_func_t func, void *arg);

// 0 once nothing is pending; -2 when timeout_ms passed first (the tasks go on
// and can be waited for again). A negative timeout waits without limit; 0
// looks once.
int thread_pool_wait_idle(thread_pool_t *pool, int timeout_ms);

// Sum of the workers' pending counts; a momentary value.
int thread_pool_get_pending(thread_pool_t *pool);
int thread_pool_get_num(thread_pool_t *pool);

// A worker's thread function (started by thread_pool_init).
int thread_pool_worker(void *worker);
