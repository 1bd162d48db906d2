// Fan-out of one file list's copies: jobs run on the copy lanes, one thread
// per lane, and their results come back to the calling thread in list
// order, so everything observable (trace lines, counters, the tree) is the
// same as when the jobs run one after the other.
//
// Lane threads sleep on a condition variable between fan-outs (no polling),
// and a finished job wakes the collector only when it is the one the
// collector waits for.
#include <limits.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "cdir_imp.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"

namespace {

constexpr int k_pending = INT_MIN;

struct fanout_s {
  libcdir_ctx_t *ctx;
  cdir_job_proc_t proc;
  void *arg;
  uint32_t count;
  std::atomic<uint32_t> next{0};
  int *results;
  uint32_t waiting_for = UINT32_MAX;  // under the lanes' lock
};

}  // namespace

struct cdir_lane_threads_s {
  libcdir_ctx_t *ctx;
  std::mutex lock;
  std::condition_variable work;     // a fan-out started, or stop
  std::condition_variable progress; // a result the collector waits for, or a lane went idle
  fanout_s *cur = nullptr;
  uint64_t generation = 0;
  uint32_t busy = 0;  // lanes still inside the current fan-out
  bool stop = false;
  uint32_t started = 0;
  os_thread_t *threads[8];
  struct arg_s {
    cdir_lane_threads_s *lt;
    uint32_t lane;
  } args[8];
};

namespace {

void run_jobs(cdir_lane_threads_s *lt, fanout_s *f, cdir_lane_t *lane) {
  for (;;) {
    uint32_t i = f->next.fetch_add(1);
    if (i >= f->count) break;
    int r = cdir_need_exit(f->ctx) ? -1 : f->proc(f->ctx, lane, f->arg, i);
    bool wake;
    {
      std::lock_guard<std::mutex> g(lt->lock);
      f->results[i] = r;
      wake = f->waiting_for == i;
    }
    if (wake) lt->progress.notify_one();
  }
}

int lane_thread(void *p) {
  cdir_lane_threads_s::arg_s *a = (cdir_lane_threads_s::arg_s *)p;
  cdir_lane_threads_s *lt = a->lt;
  cdir_lane_t *lane = &lt->ctx->copy.lanes[a->lane];
  uint64_t seen = 0;
  for (;;) {
    fanout_s *f;
    {
      std::unique_lock<std::mutex> g(lt->lock);
      lt->work.wait(g, [&] { return lt->stop || lt->generation != seen; });
      if (lt->stop) return 0;
      seen = lt->generation;
      f = lt->cur;
    }
    run_jobs(lt, f, lane);
    bool last;
    {
      std::lock_guard<std::mutex> g(lt->lock);
      last = --lt->busy == 0;
    }
    if (last) lt->progress.notify_all();
  }
}

void threads_stop(cdir_lane_threads_s *lt) {
  {
    std::lock_guard<std::mutex> g(lt->lock);
    lt->stop = true;
  }
  lt->work.notify_all();
  for (uint32_t i = 0; i < lt->started; i++) os_thread_wait_kill_exit(lt->threads[i], 2000, nullptr);
  lt->~cdir_lane_threads_s();
  os_free(lt);
}

}  // namespace

int cdir_lanes_init(libcdir_ctx_t *ctx, uint32_t n) {
  if (n < 2) return 0;
  if (n > 8) n = 8;
  cdir_lane_t *lanes = (cdir_lane_t *)os_malloc0((unsigned)(sizeof(cdir_lane_t) * n));
  if (lanes == nullptr) return -1;
  ctx->copy.lanes = lanes;
  ctx->copy.lane_count = 1;
  lanes[0].vb[CDIR_SRC] = ctx->sides.vbfile[CDIR_SRC];
  lanes[0].vb[CDIR_DST] = ctx->sides.vbfile[CDIR_DST];
  lanes[0].buf[0] = ctx->copy.data_buf[0];
  lanes[0].buf[1] = ctx->copy.data_buf[1];
  lanes[0].limit.limit = ctx->cfg.max_rate;
  for (uint32_t i = 1; i < n; i++) {
    cdir_lane_t &l = lanes[i];
    l.index = i;
    l.limit.limit = ctx->cfg.max_rate;
    l.vb[CDIR_SRC] = vbfile_open_lane(ctx, ctx->sides.vbfile[CDIR_SRC], ctx->run.errp);
    l.vb[CDIR_DST] = vbfile_open_lane(ctx, ctx->sides.vbfile[CDIR_DST], ctx->run.errp);
    l.buf[0] = (char *)os_malloc((unsigned)ctx->cfg.bs + 1);
    l.buf[1] = (char *)os_malloc((unsigned)ctx->cfg.bs + 1);
    ctx->copy.lane_count = i + 1;
    if (l.vb[CDIR_SRC] == nullptr || l.vb[CDIR_DST] == nullptr || l.buf[0] == nullptr || l.buf[1] == nullptr) {
      cdir_lanes_exit(ctx);
      return -1;
    }
  }
  void *mem = os_malloc0(sizeof(cdir_lane_threads_s));
  if (mem == nullptr) {
    cdir_lanes_exit(ctx);
    return -1;
  }
  cdir_lane_threads_s *lt = new (mem) cdir_lane_threads_s();
  lt->ctx = ctx;
  const void *mask = ctx->cfg.param != nullptr ? ctx->cfg.param->thread_sigmask : nullptr;
  for (uint32_t i = 0; i < n; i++) {
    lt->args[i] = {lt, i};
    lt->threads[i] = os_thread_init2("cdir_copy", lane_thread, &lt->args[i], 0, mask);
    if (lt->threads[i] == nullptr) {
      threads_stop(lt);
      cdir_lanes_exit(ctx);
      return -1;
    }
    lt->started = i + 1;
  }
  ctx->copy.lane_threads = lt;
  return 0;
}

void cdir_lanes_exit(libcdir_ctx_t *ctx) {
  if (ctx->copy.lane_threads != nullptr) threads_stop(ctx->copy.lane_threads);
  ctx->copy.lane_threads = nullptr;
  if (ctx->copy.lanes != nullptr) {
    // Lane 0 is the context's own objects and buffers.
    for (uint32_t i = 1; i < ctx->copy.lane_count; i++) {
      vbfile_exit(ctx->copy.lanes[i].vb[CDIR_SRC]);
      vbfile_exit(ctx->copy.lanes[i].vb[CDIR_DST]);
      os_free(ctx->copy.lanes[i].buf[0]);
      os_free(ctx->copy.lanes[i].buf[1]);
    }
    os_free(ctx->copy.lanes);
  }
  ctx->copy.lanes = nullptr;
  ctx->copy.lane_count = 1;
}

namespace {

int run_serial(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg) {
  cdir_lane_t lane0;
  memset(&lane0, 0, sizeof(lane0));
  cdir_lane_t *lane = &lane0;
  if (ctx->copy.lanes != nullptr) {
    lane = &ctx->copy.lanes[0];
  } else {
    lane0.vb[CDIR_SRC] = ctx->sides.vbfile[CDIR_SRC];
    lane0.vb[CDIR_DST] = ctx->sides.vbfile[CDIR_DST];
    lane0.buf[0] = ctx->copy.data_buf[0];
    lane0.buf[1] = ctx->copy.data_buf[1];
    lane0.limit.limit = ctx->cfg.max_rate;
  }
  int failed = 0;
  for (uint32_t i = 0; i < count; i++) {
    int r = cdir_need_exit(ctx) ? -1 : proc(ctx, lane, arg, i);
    if (r < 0) failed++;
    if (done != nullptr) done(ctx, arg, i, r);
  }
  return failed;
}

}  // namespace

int cdir_jobs_run(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg) {
  if (count == 0) return 0;
  if (count > 1 && ctx->copy.lane_want > 1) {
    const uint32_t n = ctx->copy.lane_want;
    ctx->copy.lane_want = 0;
    if (cdir_lanes_init(ctx, n) != 0) CDIR_LOG(LOG2_WARN, "copy lanes not made, copies run serially");
  }
  cdir_lane_threads_s *lt = ctx->copy.lane_threads;
  if (lt == nullptr || count == 1) return run_serial(ctx, count, proc, done, arg);
  int *results = (int *)os_malloc((unsigned)(sizeof(int) * count));
  if (results == nullptr) return run_serial(ctx, count, proc, done, arg);
  for (uint32_t i = 0; i < count; i++) results[i] = k_pending;

  fanout_s f;
  f.ctx = ctx;
  f.proc = proc;
  f.arg = arg;
  f.count = count;
  f.results = results;
  {
    std::lock_guard<std::mutex> g(lt->lock);
    lt->cur = &f;
    lt->busy = lt->started;
    lt->generation++;
  }
  lt->work.notify_all();

  int failed = 0;
  for (uint32_t i = 0; i < count; i++) {
    int r;
    {
      std::unique_lock<std::mutex> g(lt->lock);
      f.waiting_for = i;
      lt->progress.wait(g, [&] { return results[i] != k_pending; });
      r = results[i];
    }
    if (r < 0) failed++;
    if (done != nullptr) done(ctx, arg, i, r);
  }
  // Every job has reported; wait for the lanes to leave this fan-out before
  // its record goes out of scope.
  {
    std::unique_lock<std::mutex> g(lt->lock);
    lt->progress.wait(g, [&] { return lt->busy == 0; });
    lt->cur = nullptr;
  }
  os_free(results);
  return failed;
}
