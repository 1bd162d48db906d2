// The ordered fan-out of one file list's copies: results come back in list
// order on the calling thread whatever order the lanes finish in, a stop
// leaves the jobs not yet started unrun, and the lanes are made only when a
// fan-out of two or more jobs first needs them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcdir/cdir_imp.h"
#include "support/zero_ctx.h"

namespace jobs_test {
namespace {

// One fan-out's observations, shared by the jobs (any lane) and the done
// calls (the caller's thread).
struct Record {
  std::mutex lock;
  std::vector<uint32_t> ran;  // indices whose proc was called
  std::vector<std::thread::id> proc_threads;
  std::vector<uint32_t> done_index;
  std::vector<int> done_result;
  std::vector<std::thread::id> done_threads;
  uint32_t count = 0;
  uint32_t stop_at = UINT32_MAX;  // this job raises the user stop
  std::atomic<int> stopped{0};
};

// Later jobs finish sooner, so lanes hand their results back out of order;
// every third job fails.
int SlowFirstJob(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  (void)cfg;
  (void)run;
  (void)lane;
  Record *r = static_cast<Record *>(arg);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * (r->count - index)));
  std::lock_guard<std::mutex> g(r->lock);
  r->ran.push_back(index);
  r->proc_threads.push_back(std::this_thread::get_id());
  return index % 3 == 0 ? -1 : static_cast<int>(index);
}

// Job stop_at raises the stop; every other job that started holds its lane
// until then, so no lane can run ahead of the stop.
int StoppingJob(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  (void)cfg;
  (void)lane;
  Record *r = static_cast<Record *>(arg);
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->ran.push_back(index);
  }
  if (index == r->stop_at) {
    run->user_stop.store(1);
    r->stopped.store(1);
  } else if (index > r->stop_at) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r->stopped.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

void Done(libcdir_ctx_t *ctx, void *arg, uint32_t index, int result) {
  (void)ctx;
  Record *r = static_cast<Record *>(arg);
  r->done_index.push_back(index);
  r->done_result.push_back(result);
  r->done_threads.push_back(std::this_thread::get_id());
}

struct LaneCase {
  const char *name;
  uint32_t lane_want;  // 1: serial on the caller's thread
};

constexpr LaneCase kLaneCases[] = {{"serial", 1}, {"four_lanes", 4}};

class JobsRun : public ::testing::TestWithParam<LaneCase> {
 protected:
  JobsRun() : t_(CDIR_KIND_COPY) {
    t_.ctx->cfg.bs = 64;
    t_.ctx->copy.lane_count = 1;
    t_.ctx->copy.lane_want = GetParam().lane_want;
  }
  ~JobsRun() override { cdir_lanes_exit(t_.ctx); }
  ZeroCtx t_;
};

TEST_P(JobsRun, ResultsComeBackInListOrderOnTheCallersThreadAndFailuresAreCounted) {
  Record r;
  r.count = 12;
  const int failed = cdir_jobs_run(t_.ctx, r.count, SlowFirstJob, Done, &r);

  EXPECT_EQ(failed, 4);  // indices 0, 3, 6, 9
  ASSERT_EQ(r.done_index.size(), r.count);
  for (uint32_t i = 0; i < r.count; i++) {
    EXPECT_EQ(r.done_index[i], i);
    EXPECT_EQ(r.done_result[i], i % 3 == 0 ? -1 : static_cast<int>(i)) << i;
    EXPECT_EQ(r.done_threads[i], std::this_thread::get_id()) << i;
  }
  EXPECT_EQ(r.ran.size(), r.count);
  // With lanes the caller only collects; serially it runs every job itself.
  for (std::thread::id id : r.proc_threads)
    EXPECT_EQ(id == std::this_thread::get_id(), GetParam().lane_want == 1);
}

TEST_P(JobsRun, StopLeavesTheJobsNotStartedUnrunWithResultMinusOne) {
  Record r;
  r.count = 40;
  r.stop_at = 2;
  // Serially the stop comes from job 2; with lanes from job 0, so that each
  // lane can have started at most one job before it.
  if (GetParam().lane_want > 1) r.stop_at = 0;
  const int failed = cdir_jobs_run(t_.ctx, r.count, StoppingJob, Done, &r);

  std::vector<bool> ran(r.count, false);
  for (uint32_t i : r.ran) ran[i] = true;
  ASSERT_TRUE(ran[r.stop_at]);
  int unrun = 0;
  ASSERT_EQ(r.done_index.size(), r.count);
  for (uint32_t i = 0; i < r.count; i++) {
    EXPECT_EQ(r.done_index[i], i);
    EXPECT_EQ(r.done_result[i], ran[i] ? 0 : -1) << i;
    if (!ran[i]) unrun++;
  }
  EXPECT_EQ(failed, unrun);
  if (GetParam().lane_want == 1) {
    EXPECT_EQ(r.ran, (std::vector<uint32_t>{0, 1, 2}));
  } else {
    EXPECT_LE(r.ran.size(), GetParam().lane_want);
    for (uint32_t i : r.ran) EXPECT_LT(i, GetParam().lane_want) << "job " << i << " started after the stop";
  }
}

// Job 0 finishes last by far. Jobs 0 and 2 fail with a text, job 3
// records a text and still succeeds, job 4 fails without one: the run's
// record must end as a serial run leaves it, whichever lane finished last.
int RecordingJob(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  (void)cfg;
  (void)run;
  (void)arg;
  switch (index) {
    case 0:
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      VPERROR_SET(lane->errp, VERR_IO, "job 0 failed");
      return -1;
    case 2:
      VPERROR_SET(lane->errp, VERR_IO, "job 2 failed");
      return -1;
    case 3:
      VPERROR_SET(lane->errp, VERR_TIMEOUT, "job 3 retried");
      return 0;
    case 4:
      return -1;
    default:
      return 0;
  }
}

TEST_P(JobsRun, TheRunsRecordEndsWithWhatTheLastJobInListOrderRecorded) {
  const struct {
    const char *name;
    uint32_t count;
    int code;  // of the run's record afterwards
    const char *text;
  } cases[] = {
      {"a failure last", 3, VERR_IO, "job 2 failed"},
      {"a success that recorded, then a failure without a text", 6, VERR_TIMEOUT, "job 3 retried"},
  };
  for (const auto &c : cases) {
    vperror_t err = {};
    VPERROR_SET(&err, VERR_GENERAL, "before the run");
    t_.ctx->run.errp = &err;
    Record r;
    cdir_jobs_run(t_.ctx, c.count, RecordingJob, Done, &r);
    EXPECT_EQ(err.code, c.code) << c.name;
    EXPECT_STREQ(err.msg, c.text) << c.name;
    t_.ctx->run.errp = nullptr;
  }
}

// Lists handed to the flow: what they report comes out list after list in
// the order they were handed over, each list's end after its results, and
// a list that waits for its elders (with everything behind it) starts only
// once they ended. With lanes the caller does not wait for a list it hands
// over.
struct FlowList {
  const char *name;
  uint32_t count;
  std::vector<std::string> *log;  // done and end calls, caller's thread
  std::atomic<int> *first_ended;  // set by the first list's end
  std::atomic<int> early{0};      // jobs that started before first_ended
};

int FlowJob(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  (void)cfg;
  (void)run;
  (void)lane;
  FlowList *l = static_cast<FlowList *>(arg);
  if (l->first_ended->load() == 0) l->early.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * (l->count - index)));
  return index % 4 == 1 ? -1 : 0;
}

void FlowDone(libcdir_ctx_t *ctx, void *arg, uint32_t index, int result) {
  (void)ctx;
  FlowList *l = static_cast<FlowList *>(arg);
  l->log->push_back(std::string(l->name) + std::to_string(index) + (result < 0 ? "-" : "+"));
}

void FlowEnd(libcdir_ctx_t *ctx, void *arg, int failed) {
  (void)ctx;
  FlowList *l = static_cast<FlowList *>(arg);
  l->log->push_back(std::string("end ") + l->name + " " + std::to_string(failed));
  if (l->log->size() > 0 && std::string(l->name) == "a") l->first_ended->store(1);
}

TEST_P(JobsRun, FlowListsReportInTheOrderHandedAndAnAfterListWaitsForItsElders) {
  std::vector<std::string> log;
  std::atomic<int> first_ended{0};
  FlowList a{"a", 12, &log, &first_ended};
  FlowList step{"step", 0, &log, &first_ended};
  FlowList b{"b", 6, &log, &first_ended};
  FlowList c{"c", 5, &log, &first_ended};
  const bool lanes = GetParam().lane_want > 1;

  EXPECT_EQ(cdir_flow_add(t_.ctx, a.count, FlowJob, FlowDone, FlowEnd, &a, 0), 0);
  // Job 0 of a takes the longest: with lanes nothing of a is out yet.
  if (lanes) {
    EXPECT_TRUE(log.empty());
  }
  cdir_flow_add(t_.ctx, 0, nullptr, nullptr, FlowEnd, &step, 0);
  cdir_flow_add(t_.ctx, b.count, FlowJob, FlowDone, FlowEnd, &b, CDIR_FLOW_AFTER);
  cdir_flow_add(t_.ctx, c.count, FlowJob, FlowDone, FlowEnd, &c, 0);
  EXPECT_EQ(cdir_flow_busy(t_.ctx), lanes ? 1 : 0);
  cdir_flow_drain(t_.ctx);
  EXPECT_EQ(cdir_flow_busy(t_.ctx), 0);

  std::vector<std::string> want;
  for (FlowList *l : {&a, &step, &b, &c}) {
    int failed = 0;
    for (uint32_t i = 0; i < l->count; i++) {
      want.push_back(std::string(l->name) + std::to_string(i) + (i % 4 == 1 ? "-" : "+"));
      if (i % 4 == 1) failed++;
    }
    want.push_back(std::string("end ") + l->name + " " + std::to_string(failed));
  }
  EXPECT_EQ(log, want);
  EXPECT_EQ(b.early.load(), 0);
  EXPECT_EQ(c.early.load(), 0);
}

int QuickJob(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  (void)cfg;
  (void)run;
  (void)lane;
  (void)arg;
  (void)index;
  return 0;
}

int g_quick_collected;

void QuickDone(libcdir_ctx_t *, void *, uint32_t, int) { g_quick_collected++; }

// The flow holds at most CDIR_FLOW_MAX jobs not yet collected: a list that
// would go past it has the oldest list's results collected first, as many
// as make room (the lanes may have let some be collected already).
TEST_P(JobsRun, AFullFlowCollectsItsOldestListsBeforeTakingMore) {
  std::vector<std::string> log;
  std::atomic<int> first_ended{0};
  FlowList a{"a", CDIR_FLOW_MAX - 1, &log, &first_ended};
  FlowList b{"b", 2, &log, &first_ended};
  g_quick_collected = 0;
  cdir_flow_add(t_.ctx, a.count, QuickJob, QuickDone, FlowEnd, &a, 0);
  cdir_flow_add(t_.ctx, b.count, QuickJob, QuickDone, FlowEnd, &b, 0);
  EXPECT_GE(g_quick_collected, static_cast<int>(a.count + b.count - CDIR_FLOW_MAX));
  cdir_flow_drain(t_.ctx);
  EXPECT_EQ(g_quick_collected, static_cast<int>(a.count + b.count));
  EXPECT_EQ(log, (std::vector<std::string>{"end a 0", "end b 0"}));
}

INSTANTIATE_TEST_SUITE_P(Lanes, JobsRun, ::testing::ValuesIn(kLaneCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JobsLanes, MadeOnlyByTheFirstFanOutOfTwoOrMoreJobsAndKept) {
  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->cfg.bs = 64;
  t.ctx->copy.lane_count = 1;
  t.ctx->copy.lane_want = 3;

  Record none;
  EXPECT_EQ(cdir_jobs_run(t.ctx, 0, SlowFirstJob, Done, &none), 0);
  Record one;
  one.count = 1;
  EXPECT_EQ(cdir_jobs_run(t.ctx, 1, SlowFirstJob, Done, &one), 1);
  EXPECT_EQ(t.ctx->copy.lane_threads, nullptr);
  EXPECT_EQ(t.ctx->copy.lane_want, 3u);
  ASSERT_EQ(one.proc_threads.size(), 1u);
  EXPECT_EQ(one.proc_threads[0], std::this_thread::get_id());

  Record two;
  two.count = 2;
  EXPECT_EQ(cdir_jobs_run(t.ctx, 2, SlowFirstJob, Done, &two), 1);
  ASSERT_NE(t.ctx->copy.lane_threads, nullptr);
  // Three lanes with threads beside lane 0, the server's own.
  EXPECT_EQ(t.ctx->copy.lane_count, 4u);
  EXPECT_EQ(t.ctx->copy.lane_want, 0u);
  const cdir_lane_threads_s *made = t.ctx->copy.lane_threads;

  Record again;
  again.count = 5;
  EXPECT_EQ(cdir_jobs_run(t.ctx, 5, SlowFirstJob, Done, &again), 2);
  EXPECT_EQ(t.ctx->copy.lane_threads, made);
  EXPECT_EQ(again.done_index, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  cdir_lanes_exit(t.ctx);
  EXPECT_EQ(t.ctx->copy.lanes, nullptr);
  EXPECT_EQ(t.ctx->copy.lane_count, 1u);
}

}  // namespace
}  // namespace jobs_test
