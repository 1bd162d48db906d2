// Fan-out of one file list's copies: jobs run on the copy lanes of the copy
// pool, and their results come back to the calling thread in list order, so
// everything observable (trace lines, counters, the tree) is the same as
// when the jobs run one after the other.
#include <limits.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
  std::mutex lock;
  std::condition_variable ready;
};

struct lane_task_s {
  fanout_s *f;
  cdir_lane_t *lane;
};

int lane_worker(void *p) {
  lane_task_s *t = (lane_task_s *)p;
  fanout_s *f = t->f;
  for (;;) {
    uint32_t i = f->next.fetch_add(1);
    if (i >= f->count) break;
    int r = cdir_need_exit(f->ctx) ? -1 : f->proc(f->ctx, t->lane, f->arg, i);
    {
      std::lock_guard<std::mutex> g(f->lock);
      f->results[i] = r;
    }
    f->ready.notify_one();
  }
  return 0;
}

}  // namespace

int cdir_lanes_init(libcdir_ctx_t *ctx, uint32_t n) {
  if (n < 2) return 0;
  cdir_lane_t *lanes = (cdir_lane_t *)os_malloc0((unsigned)(sizeof(cdir_lane_t) * n));
  if (lanes == nullptr) return -1;
  ctx->lanes = lanes;
  ctx->lane_count = 1;
  lanes[0].vb[CDIR_SRC] = ctx->vbfile[CDIR_SRC];
  lanes[0].vb[CDIR_DST] = ctx->vbfile[CDIR_DST];
  lanes[0].buf[0] = ctx->data_buf[0];
  lanes[0].buf[1] = ctx->data_buf[1];
  lanes[0].limit.limit = ctx->max_rate;
  for (uint32_t i = 1; i < n; i++) {
    cdir_lane_t &l = lanes[i];
    l.index = i;
    l.limit.limit = ctx->max_rate;
    l.vb[CDIR_SRC] = vbfile_open_lane(ctx, ctx->url[CDIR_SRC].url, ctx->errp);
    l.vb[CDIR_DST] = vbfile_open_lane(ctx, ctx->url[CDIR_DST].url, ctx->errp);
    l.buf[0] = (char *)os_malloc((unsigned)ctx->bs + 1);
    l.buf[1] = (char *)os_malloc((unsigned)ctx->bs + 1);
    ctx->lane_count = i + 1;
    if (l.vb[CDIR_SRC] == nullptr || l.vb[CDIR_DST] == nullptr || l.buf[0] == nullptr || l.buf[1] == nullptr) {
      cdir_lanes_exit(ctx);
      return -1;
    }
  }
  thread_pool_param_t tp;
  memset(&tp, 0, sizeof(tp));
  tp.num = (int)n;
  tp.name = "cdir_copy_pool";
  tp.sigmask = ctx->param != nullptr ? ctx->param->thread_sigmask : nullptr;
  ctx->copy_pool = thread_pool_init(&tp);
  if (ctx->copy_pool == nullptr) {
    cdir_lanes_exit(ctx);
    return -1;
  }
  return 0;
}

void cdir_lanes_exit(libcdir_ctx_t *ctx) {
  thread_ctx_exit(ctx->copy_pool);
  ctx->copy_pool = nullptr;
  if (ctx->lanes != nullptr) {
    // Lane 0 is the context's own objects and buffers.
    for (uint32_t i = 1; i < ctx->lane_count; i++) {
      vbfile_exit(ctx->lanes[i].vb[CDIR_SRC]);
      vbfile_exit(ctx->lanes[i].vb[CDIR_DST]);
      os_free(ctx->lanes[i].buf[0]);
      os_free(ctx->lanes[i].buf[1]);
    }
    os_free(ctx->lanes);
  }
  ctx->lanes = nullptr;
  ctx->lane_count = 1;
}

int cdir_jobs_run(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg) {
  int failed = 0;
  if (count == 0) return 0;
  if (ctx->copy_pool == nullptr || ctx->lane_count < 2 || count == 1) {
    cdir_lane_t lane0;
    memset(&lane0, 0, sizeof(lane0));
    cdir_lane_t *lane = &lane0;
    if (ctx->lanes != nullptr) {
      lane = &ctx->lanes[0];
    } else {
      lane0.vb[CDIR_SRC] = ctx->vbfile[CDIR_SRC];
      lane0.vb[CDIR_DST] = ctx->vbfile[CDIR_DST];
      lane0.buf[0] = ctx->data_buf[0];
      lane0.buf[1] = ctx->data_buf[1];
      lane0.limit.limit = ctx->max_rate;
    }
    for (uint32_t i = 0; i < count; i++) {
      int r = cdir_need_exit(ctx) ? -1 : proc(ctx, lane, arg, i);
      if (r < 0) failed++;
      if (done != nullptr) done(ctx, arg, i, r);
    }
    return failed;
  }

  int *results = (int *)os_malloc((unsigned)(sizeof(int) * count));
  if (results == nullptr) {
    // No room to collect results out of order: run them one by one.
    thread_pool_t *pool = ctx->copy_pool;
    ctx->copy_pool = nullptr;
    failed = cdir_jobs_run(ctx, count, proc, done, arg);
    ctx->copy_pool = pool;
    return failed;
  }
  for (uint32_t i = 0; i < count; i++) results[i] = k_pending;
  fanout_s f;
  f.ctx = ctx;
  f.proc = proc;
  f.arg = arg;
  f.count = count;
  f.results = results;
  uint32_t workers = ctx->lane_count < count ? ctx->lane_count : count;
  lane_task_s tasks[8 + 1];
  if (workers > 8) workers = 8;
  uint32_t posted = 0;
  for (uint32_t w = 0; w < workers; w++) {
    tasks[w].f = &f;
    tasks[w].lane = &ctx->lanes[w];
    if (thead_ctx_create(ctx->copy_pool, lane_worker, &tasks[w]) == 0) posted++;
  }
  if (posted == 0) lane_worker(&tasks[0]);
  for (uint32_t i = 0; i < count; i++) {
    int r;
    {
      std::unique_lock<std::mutex> g(f.lock);
      f.ready.wait(g, [&] { return results[i] != k_pending; });
      r = results[i];
    }
    if (r < 0) failed++;
    if (done != nullptr) done(ctx, arg, i, r);
  }
  // Every job has reported; the workers may still be leaving lane_worker.
  thread_pool_wait_idle(ctx->copy_pool, -1);
  os_free(results);
  return failed;
}
