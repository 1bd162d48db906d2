// Error classes, the failure record and the stop test of the engine.
#include <gtest/gtest.h>
#include <string.h>

#include <new>

#include "libcdir/cdir_imp.h"
#include "libpal/basic/verr_codes.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace {

struct ClassCase {
  int verr;
  int eno;
  bool stops;
};

constexpr ClassCase kClasses[] = {
    {VERR_FILE_NOT_FOUND, CDIR_ENO_OPEN_DIR, false},
    {VERR_PATH_NOT_FOUND, CDIR_ENO_OPEN_DIR, false},
    {VERR_ACCESS_DENIED, CDIR_ENO_OPEN_DIR, false},
    {VERR_TEXT_FILE_BUSY, CDIR_ENO_OPEN_DIR, false},
    {VERR_READ_ONLY_FS, CDIR_ENO_READONLY, true},
    {VERR_DISK_FULL, CDIR_ENO_DISK_FULL, true},
    {VERR_DEVICE_NOT_FOUND, CDIR_ENO_IO, true},
    {VERR_NO_SUCH_DEVICE_OR_ADDRESS, CDIR_ENO_IO, true},
    {VERR_TIMEOUT, CDIR_ENO_TIMEOUT, true},
    {VERR_CANCELLED, CDIR_ENO_CANCEL, false},  // a stopped daemon request: the run was cancelled
    {VERR_INVALID_DATA, 0, false},
    {VERR_GENERAL, 0, false},
};

TEST(EngineClasses, StatusCodesMapToTheirClassAndOnlyFourClassesStopTheRun) {
  for (const ClassCase &c : kClasses) {
    ZeroCtx t;
    EXPECT_EQ(libcdir_verr_2_eno(c.verr), c.eno) << c.verr;
    cdir_verr_check(&t.ctx->run, c.verr);
    EXPECT_EQ(t.ctx->run.result.load(), c.eno) << c.verr;
    EXPECT_EQ(t.ctx->run.last_verr.load(), c.verr);
    EXPECT_EQ(cdir_need_exit(&t.ctx->run), c.stops ? 1 : 0) << c.verr;
  }
}

// The failure itself has its own line where it happened: the code's lookup
// is debug detail, so a failed entry shows one line, not two.
TEST(EngineClasses, CodeWithoutClassIsLoggedAsDebugDetail) {
  {
    LogCapture cap(LOG2_DBG);
    EXPECT_EQ(libcdir_verr_2_eno(VERR_INVALID_DATA), 0);
    EXPECT_TRUE(cap.contains("verr=-9 [Invalid data.]")) << cap.text();
  }
  LogCapture cap(LOG2_INFO);
  libcdir_verr_2_eno(VERR_INVALID_DATA);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(EngineClasses, LaterFailureOfNoClassKeepsTheClassThatStoppedTheRun) {
  ZeroCtx t;
  cdir_verr_check(&t.ctx->run, VERR_DISK_FULL);
  cdir_verr_check(&t.ctx->run, VERR_GENERAL);
  EXPECT_EQ(t.ctx->run.result.load(), CDIR_ENO_DISK_FULL);
  // A later stopping failure replaces it.
  cdir_verr_check(&t.ctx->run, VERR_TIMEOUT);
  EXPECT_EQ(t.ctx->run.result.load(), CDIR_ENO_TIMEOUT);
}

// The result keeps the weightiest class recorded, in any order: a later
// failure of no class, or of a class that does not stop the run, never
// takes back a stop's class (the exit status would tell another story).
TEST(EngineClasses, ResultKeepsTheWeightiestClassRecorded) {
  struct Case {
    const char *what;
    int first;
    int later;
    int result;
  } cases[] = {
      {"no class after a stop", VERR_DISK_FULL, VERR_GENERAL, CDIR_ENO_DISK_FULL},
      {"an unopened entry after a stop", VERR_DISK_FULL, VERR_ACCESS_DENIED, CDIR_ENO_DISK_FULL},
      {"a cancelled request after a stop", VERR_READ_ONLY_FS, VERR_CANCELLED, CDIR_ENO_READONLY},
      {"no class after an unopened entry", VERR_ACCESS_DENIED, VERR_INVALID_DATA, CDIR_ENO_OPEN_DIR},
      {"a stop after an unopened entry", VERR_ACCESS_DENIED, VERR_TIMEOUT, CDIR_ENO_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZeroCtx t;
    cdir_verr_check(&t.ctx->run, c.first);
    cdir_verr_check(&t.ctx->run, c.later);
    EXPECT_EQ(t.ctx->run.result.load(), c.result);
  }
}

// Once a daemon is lost its stop holds: the time-outs of the requests that
// were waiting on it follow from the loss and do not turn it into another
// class.
TEST(EngineClasses, LostDaemonKeepsItsClassAgainstTheTimeOutsItCauses) {
  ZeroCtx t;
  t.ctx->run.daemon_lost.store(1);
  t.ctx->run.err_stop.store(1);
  t.ctx->run.result.store(CDIR_ENO_IO);
  t.ctx->run.last_verr.store(VERR_CONN_REFUSED);
  cdir_verr_check(&t.ctx->run, VERR_TIMEOUT);
  EXPECT_EQ(t.ctx->run.result.load(), CDIR_ENO_IO);
}

// A daemon lost while the run is still set up: set-up's one failure line
// names it as the user gave it (no password, no query of time-outs) and
// keeps the connection's code; later entries stay quiet.
TEST(EngineClasses, DaemonLostAtSetUpIsNamedInTheFailureRecord) {
  ZeroCtx t;
  vperror_t cerr{};
  VPERROR_SET(&cerr, VERR_CONN_ABORTED, "%s", "connection lost, reconnect failed");
  vperror_t errp{};
  cdir_side_lost_at_set_up(&t.ctx->run, "kmp://alice:s3cret@127.0.0.1:6688/tree?read_timeout=5", &cerr, &errp);
  EXPECT_EQ(errp.code, VERR_CONN_ABORTED);
  EXPECT_STREQ(vperror_str(&errp), "kmsd [kmp://alice@127.0.0.1:6688/tree] lost: connection lost, reconnect failed");
  EXPECT_EQ(t.ctx->run.daemon_lost.load(), 1);
}

// What an entry's console line says and at which level: a stopping run, a
// lost daemon and a cancelled request keep their entries off the console,
// and the catch-all code reads as words a user understands.
TEST(EngineClasses, EntryFailureLevelAndReason) {
  struct Case {
    const char *what;
    int code;
    bool lost, stop;
    int level;
  } cases[] = {
      {"plain failure", VERR_ACCESS_DENIED, false, false, LOG2_ERR},
      {"cancelled request", VERR_CANCELLED, false, false, LOG2_ERR | LOG2_NO_SHELL},
      {"daemon lost", VERR_ACCESS_DENIED, true, false, LOG2_ERR | LOG2_NO_SHELL},
      {"run stopping", VERR_ACCESS_DENIED, false, true, LOG2_ERR | LOG2_NO_SHELL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZeroCtx t;
    t.ctx->run.daemon_lost.store(c.lost ? 1 : 0);
    t.ctx->run.user_stop.store(c.stop ? 1 : 0);
    EXPECT_EQ(cdir_fail_level(&t.ctx->run, c.code), c.level);
  }
  EXPECT_STREQ(cdir_reason(VERR_GENERAL), "failed without a reason given");
  EXPECT_STREQ(cdir_reason(VERR_ACCESS_DENIED), verr2str(VERR_ACCESS_DENIED));
}

TEST(EngineClasses, ClassTextsAreFixed) {
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_GENERAL), "general error");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_WARNING), "completed with warnings");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_OPEN_DIR), "open dir error");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_READONLY), "disk readonly");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_DISK_FULL), "disk full");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_IO), "io error");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_CANCEL), "user cancel");
  EXPECT_STREQ(cdir_eno_str(CDIR_ENO_TIMEOUT), "timeout error");
}

TEST(EngineStop, UserStopIsSeenByTheStopTestAndNullIsIgnored) {
  ZeroCtx t;
  EXPECT_EQ(cdir_need_exit(&t.ctx->run), 0);
  EXPECT_EQ(libcdir_stop(nullptr), 0);
  EXPECT_EQ(libcdir_stop(t.ctx), 0);
  EXPECT_EQ(cdir_need_exit(&t.ctx->run), 1);
}

TEST(EngineOpen, RefusalsLeaveAReasonAndNoContext) {
  struct Case {
    const char *name;
    uint32_t kind;
    const char *in;
    const char *out;
    int bs;
    int sync_bs;
    const char *text;
  } cases[] = {
      {"no destination", CDIR_KIND_COPY, "/tmp", nullptr, 0, 0, "of="},
      {"same text", CDIR_KIND_SYNC, "/tmp/a", "/tmp/a", 0, 0,
       "The source url and destination url cannot be the same"},
      {"sync_bs zero", CDIR_KIND_SYNC, "/tmp/a", "/tmp/b", 0, -1, "sync_bs must > 0"},
      {"bs not a multiple", CDIR_KIND_SYNC, "/tmp/a", "/tmp/b", 0, 1000, "sync_bs=1000 bs/hash_bs Must be a multiple"},
      {"bs zero", CDIR_KIND_COPY, "/tmp/a", "/tmp/b", -1, 0, "bs=0 must > 0"},
  };
  for (const Case &c : cases) {
    libcdir_param_t p;
    libcdir_param_init(&p);
    p.kind = c.kind;
    p.i_url = const_cast<char *>(c.in);
    p.o_url = const_cast<char *>(c.out);
    if (c.bs < 0) p.bs = 0;
    if (c.sync_bs < 0) p.sync_bs = 0;
    if (c.sync_bs > 0) p.sync_bs = c.sync_bs;
    EXPECT_EQ(libcdir_open(&p), nullptr) << c.name;
    EXPECT_NE(p.err.code, 0) << c.name;
    EXPECT_NE(std::string(vperror_str(&p.err)).find(c.text), std::string::npos) << c.name << ": " << vperror_str(&p.err);
  }
}

// How a run's end is classed: a stop request wins, then a stopping
// failure, then a walk that ended before it was complete.
TEST(EngineWait, ClassOfTheRunEnd) {
  struct Case {
    const char *name;
    int user_stop;
    int err_verr;  // recorded through cdir_verr_check, 0 for none
    int walk_failed;
    int root_failed;
    int status;
  } cases[] = {
      {"clean", 0, 0, 0, 0, 0},
      {"file failure only", 0, VERR_ACCESS_DENIED, 0, 0, 0},
      {"user stop", 1, VERR_DISK_FULL, 1, 0, 7},
      {"disk full", 0, VERR_DISK_FULL, 0, 0, 5},
      {"walk cut below the root", 0, 0, 1, 0, 1},
      {"walk cut at the source root", 0, 0, 1, 1, 3},
      {"walk cut after a file failure", 0, VERR_ACCESS_DENIED, 1, 0, 1},
  };
  for (const Case &c : cases) {
    ZeroCtx t;
    t.ctx->cfg.kind = CDIR_KIND_COPY;
    t.ctx->cfg.start_ms = cdir_now_ms();
    cmder_param_t cp;
    memset(&cp, 0, sizeof(cp));
    cp.name = "test_cmder";
    t.ctx->walk.cmder = cmder_init(&cp);
    ASSERT_NE(t.ctx->walk.cmder, nullptr);
    if (c.err_verr != 0) cdir_verr_check(&t.ctx->run, c.err_verr);
    if (c.user_stop) t.ctx->run.user_stop.store(1);
    if (c.walk_failed) cdir_walk_failed(&t.ctx->run, c.root_failed);
    EXPECT_EQ(libcdir_wait_stop(t.ctx), c.status) << c.name;
    cmder_exit(t.ctx->walk.cmder);
  }
}

// Each side's listing reports into a record of its own: what a listing
// records while the command server's failure stands leaves the caller's
// record as the server left it, and reaches it only at the hand-over, once.
TEST(SideSetUp, EachListingRecordsApartAndHandsOverOnce) {
  ASSERT_EQ(libcdir_init(), 0);
  TempDir d;
  const std::string src = d.path() + "/src", dst = d.path() + "/dst";
  MakeDir(src);
  MakeDir(dst);
  ZeroCtx t(CDIR_KIND_SYNC);
  vperror_t caller;
  memset(&caller, 0, sizeof caller);
  t.ctx->run.errp = &caller;
  libcdir_param_t p;
  libcdir_param_init(&p);
  p.kind = CDIR_KIND_SYNC;
  p.i_url = const_cast<char *>(src.c_str());
  p.o_url = const_cast<char *>(dst.c_str());
  ASSERT_EQ(cdir_sides_init(t.ctx, &p), 0) << vperror_str(&caller);
  const struct {
    int side;
    librdir_param_t *opts;
    const char *text;
  } cases[] = {{CDIR_SRC, &p.i_rdir, "source listing cut"}, {CDIR_DST, &p.o_rdir, "destination listing cut"}};
  for (const auto &c : cases) {
    // The caller's options never point into the context, which goes first.
    EXPECT_EQ(c.opts->errp, nullptr) << c.text;
    VPERROR_SET(&caller, VERR_IO, "copy of f failed");
    VPERROR_SET(&t.ctx->walk.list_err[c.side], VERR_TIMEOUT, "%s", c.text);
    EXPECT_EQ(caller.code, VERR_IO) << c.text;
    EXPECT_STREQ(vperror_str(&caller), "copy of f failed") << c.text;
    cdir_walk_take_list_err(&t.ctx->walk, c.side, &caller);
    EXPECT_EQ(caller.code, VERR_TIMEOUT) << c.text;
    EXPECT_STREQ(vperror_str(&caller), c.text);
    // Handed over once: the next hand-over has nothing to give.
    VPERROR_SET(&caller, VERR_IO, "copy of g failed");
    cdir_walk_take_list_err(&t.ctx->walk, c.side, &caller);
    EXPECT_STREQ(vperror_str(&caller), "copy of g failed") << c.text;
  }
  cdir_sides_close(t.ctx);
}

// A context whose records disagree at a hand-over ends the process there,
// before a thread of the run works on the wrong table; a sound one passes.
TEST(CtxAssert, RecordsThatDisagreeEndTheProcessAtTheHandOver) {
  struct Case {
    const char *name;
    void (*spoil)(libcdir_ctx_t *ctx, vbfile_t *vb);
    int stage;
  };
  const Case cases[] = {
      {"a file object on the other side's table",
       [](libcdir_ctx_t *ctx, vbfile_t *vb) {
         vb->ops = &cdir_remote_side_ops;
         ctx->sides[CDIR_DST].file = vb;
       },
       CDIR_CHECK_END},
      {"a side combination the tables do not hold",
       [](libcdir_ctx_t *ctx, vbfile_t *) { ctx->cfg.side = CDIR_SIDE_LR; }, CDIR_CHECK_SET_UP},
      {"a side bound under the other index",
       [](libcdir_ctx_t *ctx, vbfile_t *) { ctx->sides[CDIR_SRC].index = CDIR_DST; }, CDIR_CHECK_END},
      {"a walk given another run's state",
       [](libcdir_ctx_t *ctx, vbfile_t *) {
         static cdir_run_state_t other;
         ctx->walk.env.run = &other;
       },
       CDIR_CHECK_SET_UP},
  };
  for (const Case &c : cases) {
    ZeroCtx t;
    t.ctx->copy.lane_count = 1;
    vperror_t err;
    memset(&err, 0, sizeof err);
    vbfile_t *vb = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
    ASSERT_NE(vb, nullptr);
    t.ctx->sides[CDIR_SRC].file = vb;
    cdir_ctx_assert(t.ctx, c.stage);  // sound as made
    t.ctx->sides[CDIR_SRC].file = nullptr;
    EXPECT_DEATH(
        {
          c.spoil(t.ctx, vb);
          cdir_ctx_assert(t.ctx, c.stage);
        },
        "assert failed")
        << c.name;
    vbfile_exit(vb);
  }
}

}  // namespace
