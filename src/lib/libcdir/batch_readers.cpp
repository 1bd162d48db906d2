// Reader threads of a batched upload: a small queue of jobs, each run with
// the reader's own file-data object on the local source.
//
// The command server posts a chunk's read-and-encode job and later waits
// for that one job; readers sleep on a condition variable while the queue
// is empty, and a finished job wakes the server only when it waits.
#include <string.h>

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
  int *done;
};

}  // namespace

struct cdir_readers_s {
  libcdir_ctx_t *ctx;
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
  struct arg_s {
    cdir_readers_s *r;
    uint32_t index;
  } args[k_readers_max];
};

namespace {

int reader_thread(void *p) {
  cdir_readers_s::arg_s *a = static_cast<cdir_readers_s::arg_s *>(p);
  cdir_readers_s *r = a->r;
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
    j.fn(r->ctx, r->vb[a->index], j.arg);
    bool wake;
    {
      std::lock_guard<std::mutex> g(r->lock);
      *j.done = 1;
      wake = r->waiting;
    }
    if (wake) r->done.notify_one();
  }
}

void readers_free(cdir_readers_s *r) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->stop = true;
  }
  r->work.notify_all();
  for (uint32_t i = 0; i < r->started; i++) os_thread_wait_kill_exit(r->threads[i], 2000, nullptr);
  for (uint32_t i = 0; i < k_readers_max; i++) vbfile_exit(r->vb[i]);
  r->~cdir_readers_s();
  os_free(r);
}

// The readers of ctx, made on the first call; NULL when the run has none.
cdir_readers_s *readers_get(libcdir_ctx_t *ctx) {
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
  r->ctx = ctx;
  const void *mask = ctx->cfg.thread_sigmask;
  for (uint32_t i = 0; i < n; i++) {
    r->vb[i] = vbfile_open_lane(ctx, &ctx->sides[side], ctx->run.errp);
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

}  // namespace

uint32_t cdir_readers_count(libcdir_ctx_t *ctx) {
  const cdir_readers_s *r = readers_get(ctx);
  return r != nullptr ? r->started : 0;
}

int cdir_readers_post(libcdir_ctx_t *ctx, cdir_read_job_t job, void *arg, int *done) {
  cdir_readers_s *r = readers_get(ctx);
  if (r == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(r->lock);
    if (r->count == k_queue) return -1;
    *done = 0;
    r->queue[(r->head + r->count) % k_queue] = {job, arg, done};
    r->count++;
  }
  r->work.notify_one();
  return 0;
}

void cdir_readers_wait(libcdir_ctx_t *ctx, const int *done) {
  cdir_readers_s *r = ctx->copy.readers;
  if (r == nullptr) return;
  std::unique_lock<std::mutex> g(r->lock);
  r->waiting = true;
  r->done.wait(g, [&] { return *done != 0; });
  r->waiting = false;
}

void cdir_readers_exit(libcdir_ctx_t *ctx) {
  if (ctx->copy.readers != nullptr) readers_free(ctx->copy.readers);
  ctx->copy.readers = nullptr;
}
