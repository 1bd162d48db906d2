// Fan-out of file lists' copies to the copy lanes, one thread per lane.
//
// The lists go into one queue (the flow) in the order the command server
// hands them over; the lanes take jobs from the oldest lists that still
// have some, and the command server hands each list's results back in list
// order, list after list, so everything observable (trace lines, counters,
// the tree) is the same as when the jobs run one after the other. The
// server does not wait for a list it handed over: it goes on with its next
// messages while the lanes work, and collects results whenever it adds to
// the flow, when the flow is full, and when it drains it.
//
// Lane threads sleep on a condition variable while no job can start (no
// polling), and a finished job wakes the collector only when it is the one
// the collector waits for.
//
// A lane thread's file objects record failures in the lane's own error
// record. A job that recorded something leaves a copy of it with its
// result (a job may record a failure and still succeed, e.g. a source that
// changed under its copy), and the collector copies it to the run's record
// in list order: the run's record is written by the collecting thread
// alone, and ends as a serial run leaves it.
#include <limits.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"

namespace {

constexpr int k_pending = INT_MIN;

// Jobs handed over and not yet collected, at most: the lists behind them
// hold their nodes' listings. A list longer than this goes alone.
constexpr uint32_t k_flow_jobs = 8192;
// Lists whose jobs are taken side by side: lanes spread over the first two
// lists that have jobs left, so that they create files in two directories
// rather than all queueing on one directory's lock.
constexpr uint32_t k_spread = 2;
// A collector that must wait is woken once this many more jobs of the list
// it waits on are finished (or the list is).
constexpr uint32_t k_wake_run = 64;

// One list of the flow: count jobs (none for a step that only runs end).
struct flow_list_s {
  flow_list_s *next_list;
  cdir_job_proc_t proc;
  cdir_job_done_t done;
  cdir_flow_end_t end;
  void *arg;
  uint32_t count;
  uint32_t taken;      // jobs handed to lanes; under the lock
  uint32_t finished;   // jobs whose result is in; under the lock
  uint32_t collected;  // results handed to done; collector only
  uint32_t failed;     // negative results collected
  unsigned flags;
  int *results;        // under the lock
  // What jobs recorded, by index (made on the first job that recorded
  // something; NULL slots for the others): under the lock; each copy is the
  // collector's once the job's result is in.
  vperror_t **errs;
};

}  // namespace

struct cdir_lane_threads_s {
  // What a lane thread may touch of the run: its settings, its run state
  // and its own lane.
  const cdir_settings_t *cfg;
  cdir_run_state_t *run;
  cdir_lane_t *lanes;
  std::mutex lock;
  std::condition_variable work;      // a list was added, a list became first, or stop
  std::condition_variable progress;  // a result the collector waits for
  flow_list_s *head = nullptr;       // the oldest list not yet collected
  flow_list_s *tail = nullptr;
  // Jobs of the queued lists not yet collected, and one for each queued
  // step without jobs; under the lock.
  uint32_t in_flight = 0;
  // What the collector waits for, under the lock: the slot waiting_for in
  // and wake_at jobs of waiting_list finished.
  const flow_list_s *waiting_list = nullptr;
  const int *waiting_for = nullptr;
  uint32_t wake_at = 0;
  bool stop = false;
  uint32_t started = 0;
  os_thread_t *threads[8];
  struct arg_s {
    cdir_lane_threads_s *lt;
    uint32_t lane;
  } args[8];
};

namespace {

// The list a lane takes its next job from: one of the first k_spread lists
// with jobs left, by the lane's number. A list that must wait for every
// earlier one (CDIR_FLOW_AFTER) is open only at the head, and nothing behind
// it starts before it. NULL when no job may start. Under the lock.
flow_list_s *pick(cdir_lane_threads_s *lt, uint32_t lane) {
  flow_list_s *open[k_spread];
  uint32_t n = 0;
  for (flow_list_s *l = lt->head; l != nullptr && n < k_spread; l = l->next_list) {
    if ((l->flags & CDIR_FLOW_AFTER) != 0 && l != lt->head) break;
    if (l->taken < l->count) open[n++] = l;
  }
  return n == 0 ? nullptr : open[lane % n];
}

// Keeps what job i of l recorded on its lane for the collector. Without
// memory the copy is dropped: the run's record then misses this one text,
// nothing else. Lane thread.
void keep_err(cdir_lane_threads_s *lt, flow_list_s *l, uint32_t i, const vperror_t *e) {
  vperror_t *copy = cdir_err_keep(e);
  if (copy == nullptr) return;
  std::lock_guard<std::mutex> g(lt->lock);
  if (l->errs == nullptr) l->errs = (vperror_t **)os_malloc0((unsigned)(sizeof(vperror_t *) * l->count));
  if (l->errs == nullptr) {
    os_free(copy);
    return;
  }
  l->errs[i] = copy;
}

int lane_thread(void *p) {
  cdir_lane_threads_s::arg_s *a = (cdir_lane_threads_s::arg_s *)p;
  cdir_lane_threads_s *lt = a->lt;
  cdir_lane_t *lane = &lt->lanes[a->lane];
  for (;;) {
    flow_list_s *l = nullptr;
    uint32_t i;
    {
      std::unique_lock<std::mutex> g(lt->lock);
      lt->work.wait(g, [&] { return lt->stop || (l = pick(lt, a->lane)) != nullptr; });
      if (lt->stop) return 0;
      i = l->taken++;
    }
    cdir_err_clean(&lane->err);
    int r = cdir_need_exit(lt->run) ? -1 : l->proc(lt->cfg, lt->run, lane, l->arg, i);
    keep_err(lt, l, i, &lane->err);
    bool wake;
    {
      std::lock_guard<std::mutex> g(lt->lock);
      l->results[i] = r;
      l->finished++;
      wake = lt->waiting_list == l && l->finished >= lt->wake_at && *lt->waiting_for != k_pending;
    }
    if (wake) lt->progress.notify_one();
  }
}

// False when a cancelled lane thread still runs (its record and lane are
// then still in use).
bool threads_stop(cdir_lane_threads_s *lt) {
  {
    std::lock_guard<std::mutex> g(lt->lock);
    lt->stop = true;
  }
  lt->work.notify_all();
  bool ended = true;
  for (uint32_t i = 0; i < lt->started; i++)
    if (os_thread_may_run(os_thread_wait_kill_exit(lt->threads[i], 2000, nullptr))) ended = false;
  return ended;
}

void threads_free(cdir_lane_threads_s *lt) {
  lt->~cdir_lane_threads_s();
  os_free(lt);
}

// Runs the list on lane 0, whose objects record straight into the run's
// record.
int run_serial(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg) {
  cdir_lane_t scratch;
  cdir_lane_t *lane = cdir_lane_main(ctx, &scratch);
  int failed = 0;
  for (uint32_t i = 0; i < count; i++) {
    int r = cdir_need_exit(&ctx->run) ? -1 : proc(&ctx->cfg, &ctx->run, lane, arg, i);
    if (r < 0) failed++;
    if (done != nullptr) done(ctx, arg, i, r);
  }
  return failed;
}

// Hands out the head list's finished results in order; with wait, waits
// for the next one when it is not in yet. Returns once the head list is
// collected and ended (its record freed), or, without wait, when the next
// result is not in. true when a list was ended. Collector only.
bool collect_head(libcdir_ctx_t *ctx, cdir_lane_threads_s *lt, bool wait) {
  flow_list_s *l = lt->head;
  if (l == nullptr) return false;
  while (l->collected < l->count) {
    int r;
    vperror_t *e;
    {
      std::unique_lock<std::mutex> g(lt->lock);
      const int *slot = &l->results[l->collected];
      if (*slot == k_pending) {
        if (!wait) return false;
        // Woken once for a run of results rather than for each.
        const uint32_t want = l->count - l->collected < k_wake_run ? l->count : l->collected + k_wake_run;
        lt->waiting_list = l;
        lt->waiting_for = slot;
        lt->wake_at = want;
        lt->progress.wait(g, [&] { return *slot != k_pending && l->finished >= want; });
        lt->waiting_list = nullptr;
        lt->waiting_for = nullptr;
      }
      r = *slot;
      e = l->errs != nullptr ? l->errs[l->collected] : nullptr;
      lt->in_flight--;
    }
    if (e != nullptr) {
      if (ctx->run.errp != nullptr) vperror_copy(ctx->run.errp, e);
      os_free(e);
    }
    if (r < 0) l->failed++;
    if (l->done != nullptr) l->done(ctx, l->arg, l->collected, r);
    l->collected++;
  }
  // Every job reported, so no lane holds the record any more.
  {
    std::lock_guard<std::mutex> g(lt->lock);
    lt->head = l->next_list;
    if (lt->head == nullptr) lt->tail = nullptr;
    if (l->count == 0) lt->in_flight--;
  }
  // A list that waited for its elders may start now.
  lt->work.notify_all();
  if (l->end != nullptr) l->end(ctx, l->arg, (int)l->failed);
  os_free(l->errs);
  os_free(l->results);
  os_free(l);
  return true;
}

}  // namespace

void cdir_lane_fill_main(libcdir_ctx_t *ctx, cdir_lane_t *lane) {
  memset(lane, 0, sizeof *lane);
  for (int s = 0; s < 2; s++) {
    lane->side[s] = &ctx->sides[s];
    lane->vb[s] = ctx->sides[s].file;
    lane->buf[s] = ctx->copy.data_buf[s];
  }
  lane->sync = ctx->copy.sync;
  lane->pool = ctx->copy.pool;
  lane->errp = ctx->run.errp;
}

cdir_lane_t *cdir_lane_main(libcdir_ctx_t *ctx, cdir_lane_t *scratch) {
  if (ctx->copy.lanes != NULL) return &ctx->copy.lanes[0];
  cdir_lane_fill_main(ctx, scratch);
  return scratch;
}

void cdir_err_clean(vperror_t *e) {
  e->file = nullptr;
  e->code = 0;
  e->msg[0] = '\0';
}

int cdir_err_written(const vperror_t *e) { return e->file != nullptr || e->code != 0 || e->msg[0] != '\0' ? 1 : 0; }

vperror_t *cdir_err_keep(const vperror_t *e) {
  if (!cdir_err_written(e)) return nullptr;
  vperror_t *copy = static_cast<vperror_t *>(os_malloc(sizeof(vperror_t)));
  if (copy != nullptr) vperror_copy(copy, e);
  return copy;
}

int cdir_lanes_init(libcdir_ctx_t *ctx, uint32_t n) {
  if (n < 2) return 0;
  if (n > 8) n = 8;
  // Lane 0 is the context's own objects, left to the command server; the
  // threads run lanes 1..n.
  cdir_lane_t *lanes = (cdir_lane_t *)os_malloc0((unsigned)(sizeof(cdir_lane_t) * (n + 1)));
  if (lanes == nullptr) return -1;
  ctx->copy.lanes = lanes;
  ctx->copy.lane_count = 1;
  cdir_lane_fill_main(ctx, &lanes[0]);
  for (uint32_t i = 1; i <= n; i++) {
    cdir_lane_t &l = lanes[i];
    l.index = i;
    l.side[CDIR_SRC] = &ctx->sides[CDIR_SRC];
    l.side[CDIR_DST] = &ctx->sides[CDIR_DST];
    l.sync = ctx->copy.sync;
    l.pool = ctx->copy.pool;
    l.errp = &l.err;
    l.vb[CDIR_SRC] = vbfile_open_lane(ctx, &ctx->sides[CDIR_SRC], l.errp);
    l.vb[CDIR_DST] = vbfile_open_lane(ctx, &ctx->sides[CDIR_DST], l.errp);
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
  lt->cfg = &ctx->cfg;
  lt->run = &ctx->run;
  lt->lanes = lanes;
  const void *mask = ctx->cfg.thread_sigmask;
  for (uint32_t i = 0; i < n; i++) {
    lt->args[i] = {lt, i + 1};
    lt->threads[i] = os_thread_init2("cdir_copy", lane_thread, &lt->args[i], 0, mask);
    if (lt->threads[i] == nullptr) {
      threads_stop(lt);
      threads_free(lt);
      cdir_lanes_exit(ctx);
      return -1;
    }
    lt->started = i + 1;
  }
  ctx->copy.lane_threads = lt;
  return 0;
}

int cdir_lanes_exit(libcdir_ctx_t *ctx) {
  cdir_lane_threads_s *lt = ctx->copy.lane_threads;
  if (lt != nullptr) {
    // Lists still queued (a run cut before its server drained the flow)
    // finish here: their jobs see the stop, their ends free their records.
    cdir_flow_drain(ctx);
    if (!threads_stop(lt)) {
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "a lane thread still runs: the lanes stay allocated\n");
      return -1;
    }
    threads_free(lt);
  }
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
  return 0;
}

int cdir_flow_add(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, cdir_flow_end_t end,
                  void *arg, unsigned flags) {
  if (count > 1 && ctx->copy.lane_want > 1) {
    const uint32_t n = ctx->copy.lane_want;
    ctx->copy.lane_want = 0;
    if (cdir_lanes_init(ctx, n) != 0) CDIR_LOG(LOG2_WARN, "copy lanes not made, copies run serially");
  }
  cdir_lane_threads_s *lt = ctx->copy.lane_threads;
  flow_list_s *l = nullptr;
  int *results = nullptr;
  if (lt != nullptr) {
    l = (flow_list_s *)os_malloc0(sizeof(flow_list_s));
    results = count != 0 ? (int *)os_malloc((unsigned)(sizeof(int) * count)) : nullptr;
    if (l == nullptr || (count != 0 && results == nullptr)) {
      os_free(l);
      os_free(results);
      l = nullptr;
    }
  }
  if (l == nullptr) {
    // No lanes, or no memory for the list's record: the flow is run out and
    // the list runs here, in its place.
    cdir_flow_drain(ctx);
    int failed = run_serial(ctx, count, proc, done, arg);
    if (end != nullptr) end(ctx, arg, failed);
    return 0;
  }
  for (uint32_t i = 0; i < count; i++) results[i] = k_pending;
  l->proc = proc;
  l->done = done;
  l->end = end;
  l->arg = arg;
  l->count = count;
  l->flags = flags;
  l->results = results;
  // Room first: the oldest lists are collected while the flow is full.
  const uint32_t weight = count != 0 ? count : 1;
  for (;;) {
    uint32_t in;
    {
      std::lock_guard<std::mutex> g(lt->lock);
      in = lt->in_flight;
    }
    if (lt->head == nullptr || in + weight <= k_flow_jobs) break;
    collect_head(ctx, lt, true);
  }
  {
    std::lock_guard<std::mutex> g(lt->lock);
    if (lt->tail != nullptr) lt->tail->next_list = l;
    else lt->head = l;
    lt->tail = l;
    lt->in_flight += weight;
  }
  if (count != 0) lt->work.notify_all();
  // What is already in goes out now rather than at the next wait.
  while (collect_head(ctx, lt, false)) {
  }
  return 0;
}

void cdir_flow_drain(libcdir_ctx_t *ctx) {
  cdir_lane_threads_s *lt = ctx->copy.lane_threads;
  if (lt == nullptr) return;
  while (collect_head(ctx, lt, true)) {
  }
}

int cdir_flow_busy(libcdir_ctx_t *ctx) {
  const cdir_lane_threads_s *lt = ctx->copy.lane_threads;
  return lt != nullptr && lt->head != nullptr ? 1 : 0;
}

namespace {

// cdir_jobs_run's list: the caller's job and done, and the failures
// counted.
struct run_s {
  cdir_job_proc_t proc;
  cdir_job_done_t done;
  void *arg;
  int failed;
};

int run_job(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *a, uint32_t i) {
  run_s *r = static_cast<run_s *>(a);
  return r->proc(cfg, run, lane, r->arg, i);
}

void run_done(libcdir_ctx_t *ctx, void *a, uint32_t i, int result) {
  run_s *r = static_cast<run_s *>(a);
  if (r->done != nullptr) r->done(ctx, r->arg, i, result);
}

void run_end(libcdir_ctx_t *ctx, void *a, int failed) {
  (void)ctx;
  static_cast<run_s *>(a)->failed = failed;
}

}  // namespace

int cdir_jobs_run(libcdir_ctx_t *ctx, uint32_t count, cdir_job_proc_t proc, cdir_job_done_t done, void *arg) {
  if (count == 0) return 0;
  cdir_flow_drain(ctx);
  if (count == 1) return run_serial(ctx, count, proc, done, arg);
  run_s r = {proc, done, arg, 0};
  cdir_flow_add(ctx, count, run_job, run_done, run_end, &r, 0);
  cdir_flow_drain(ctx);
  return r.failed;
}
