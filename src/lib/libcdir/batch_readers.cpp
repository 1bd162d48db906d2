// Reader threads of a batched upload: a small queue of jobs, each run with
// the reader's own file-data object on the local side.
//
// The command server posts a chunk's read-and-encode job and later waits
// for that one job; readers sleep on a condition variable while the queue
// is empty, and a finished job wakes the server only when it waits.
//
// A reader's object records failures in the reader's own error record. A
// job that recorded something leaves a copy of it on its ticket, and the
// server copies that into the run's record when it waits for the job: the
// run's record is written by the server alone, in the order it takes the
// jobs' work, as jobs.cpp does for the copy lanes.
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_sysinfo.h"

namespace {

constexpr uint32_t k_readers_max = 3;
// Jobs queued and not yet taken, at most: the batch pipe never has more
// chunks in flight than this.
constexpr uint32_t k_queue = 16;

struct Job {
  cdir_read_job_t fn;
  void *arg;
  cdir_read_ticket_t *ticket;
};

}  // namespace

struct cdir_readers_s {
  // What a reader may touch of the run: its settings, its run state and
  // its sides; the run's record only through the server's wait.
  cdir_side_env_t env;
  std::mutex lock;
  std::condition_variable work;  // a job was queued, or stop
  std::condition_variable done;  // a job ended while the server waits
  Job queue[k_queue];            // ring, under the lock
  uint32_t head = 0;
  uint32_t count = 0;
  bool stop = false;
  bool waiting = false;          // the server sleeps on done
  uint32_t started = 0;
  os_thread_t *threads[k_readers_max];
  vbfile_t *vb[k_readers_max];
  vperror_t err[k_readers_max];  // [i]: what reader i's object records; its own
  struct arg_s {
    cdir_readers_s *r;
    uint32_t index;
  } args[k_readers_max];
};

namespace {

int reader_thread(void *p) {
  cdir_readers_s::arg_s *a = static_cast<cdir_readers_s::arg_s *>(p);
  cdir_readers_s *r = a->r;
  vperror_t *err = &r->err[a->index];
  for (;;) {
    Job j;
    {
      std::unique_lock<std::mutex> g(r->lock);
      r->work.wait(g, [&] { return r->stop || r->count != 0; });
      if (r->count == 0) return 0;  // stopping with nothing queued
      j = r->queue[r->head];
      r->head = (r->head + 1) % k_queue;
      r->count--;
    }
    cdir_err_clean(err);
    j.fn(&r->env, r->vb[a->index], j.arg);
    vperror_t *kept = cdir_err_keep(err);
    bool wake;
    {
      std::lock_guard<std::mutex> g(r->lock);
      j.ticket->err = kept;
      std::atomic_ref<int>(j.ticket->done).store(1, std::memory_order_release);
      wake = r->waiting;
    }
    if (wake) r->done.notify_one();
  }
}

// False when a cancelled helper still runs: the helpers then stay
// allocated, objects and queue included, since it still uses them.
bool readers_free(cdir_readers_s *r) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->stop = true;
  }
  r->work.notify_all();
  bool left = false;
  for (uint32_t i = 0; i < r->started; i++)
    if (os_thread_may_run(os_thread_wait_kill_exit(r->threads[i], 2000, nullptr))) left = true;
  if (left) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "a batch reader still runs: the readers stay allocated\n");
    return false;
  }
  for (uint32_t i = 0; i < k_readers_max; i++) vbfile_exit(r->vb[i]);
  r->~cdir_readers_s();
  os_free(r);
  return true;
}

}  // namespace

cdir_readers_t *cdir_readers_of(libcdir_ctx_t *ctx) {
  if (ctx->copy.readers != nullptr || ctx->copy.readers_tried) return ctx->copy.readers;
  ctx->copy.readers_tried = true;
  // The one side of the run whose files are this process's, if it has
  // exactly one.
  const bool src_local = ctx->sides[CDIR_SRC].ops->local_files != 0;
  if (src_local == (ctx->sides[CDIR_DST].ops->local_files != 0)) return nullptr;
  const int side = src_local ? CDIR_SRC : CDIR_DST;
  const int cpus = os_get_cpu_usable();
  uint32_t n = cpus > 1 ? static_cast<uint32_t>(cpus - 1) : 0u;
  if (n > k_readers_max) n = k_readers_max;
  if (n == 0) return nullptr;
  void *mem = os_malloc0(sizeof(cdir_readers_s));
  if (mem == nullptr) return nullptr;
  cdir_readers_s *r = new (mem) cdir_readers_s();
  r->env = {&ctx->cfg, &ctx->run, ctx->sides};
  const void *mask = ctx->cfg.thread_sigmask;
  for (uint32_t i = 0; i < n; i++) {
    r->vb[i] = vbfile_open_lane(ctx, &ctx->sides[side], &r->err[i]);
    r->args[i] = {r, i};
    r->threads[i] = r->vb[i] != nullptr ? os_thread_init2("cdir_read", reader_thread, &r->args[i], 0, mask) : nullptr;
    if (r->threads[i] == nullptr) {
      // Fewer readers than hoped still help; none means the serial path.
      vbfile_exit(r->vb[i]);
      r->vb[i] = nullptr;
      break;
    }
    r->started = i + 1;
  }
  if (r->started == 0) {
    readers_free(r);
    CDIR_LOG(LOG2_WARN, "batch readers not made, small files are read serially");
    return nullptr;
  }
  ctx->copy.readers = r;
  return r;
}

uint32_t cdir_readers_count(const cdir_readers_t *r) { return r != nullptr ? r->started : 0; }

int cdir_readers_post(cdir_readers_t *r, cdir_read_job_t job, void *arg, cdir_read_ticket_t *ticket) {
  if (r == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(r->lock);
    if (r->count == k_queue) return -1;
    std::atomic_ref<int>(ticket->done).store(0, std::memory_order_relaxed);
    ticket->err = nullptr;
    r->queue[(r->head + r->count) % k_queue] = {job, arg, ticket};
    r->count++;
  }
  r->work.notify_one();
  return 0;
}

int cdir_readers_ran(cdir_read_ticket_t *ticket) {
  return std::atomic_ref<int>(ticket->done).load(std::memory_order_acquire);
}

void cdir_readers_wait(cdir_readers_t *r, cdir_read_ticket_t *ticket) {
  if (r == nullptr) return;
  vperror_t *err;
  {
    std::unique_lock<std::mutex> g(r->lock);
    r->waiting = true;
    r->done.wait(g, [&] { return cdir_readers_ran(ticket) != 0; });
    r->waiting = false;
    err = ticket->err;
    ticket->err = nullptr;
  }
  if (err == nullptr) return;
  if (r->env.run->errp != nullptr) vperror_copy(r->env.run->errp, err);
  os_free(err);
}

int cdir_readers_exit(libcdir_ctx_t *ctx) {
  const bool freed = ctx->copy.readers == nullptr || readers_free(ctx->copy.readers);
  ctx->copy.readers = nullptr;
  return freed ? 0 : -1;
}
