// Run counters, the statistics lines, the progress line and the
// file-operation trace.
#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <string>

#include "libcdir/cdir_imp.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace {

mstat_item_t Item(const char *name, uint32_t type, uint32_t state) {
  mstat_item_t it;
  memset(&it, 0, sizeof(it));
  it.name = const_cast<char *>(name);
  it.type = type;
  it.flags = (uint16_t)state;
  return it;
}

struct TraceCase {
  uint32_t state;
  int op;
  uint32_t type;
  const char *line;
};

TEST(Trace, LetterOfTheStateThenThePathWithASlashForDirectories) {
  const TraceCase cases[] = {
      {CDIR_STATE_NONE, CDIR_OP_COPY, OS_FILE_TYPE_REG, "+ /d/x\n"},
      {CDIR_STATE_NEW, CDIR_OP_MKDIR, OS_FILE_TYPE_DIR, "+ /d/x/\n"},
      {CDIR_STATE_NONE, CDIR_OP_DEL_FILE, OS_FILE_TYPE_REG, "- /d/x\n"},
      {CDIR_STATE_NONE, CDIR_OP_DEL_DIR, OS_FILE_TYPE_DIR, "- /d/x/\n"},
      {CDIR_STATE_TYPE, CDIR_OP_COPY, OS_FILE_TYPE_REG, "P /d/x\n"},
      {CDIR_STATE_LINK, CDIR_OP_COPY, OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, "K /d/x\n"},
      {CDIR_STATE_SIZE, CDIR_OP_COPY, OS_FILE_TYPE_REG, "L /d/x\n"},
      {CDIR_STATE_TIME, CDIR_OP_COPY, OS_FILE_TYPE_REG, "T /d/x\n"},
      {9, CDIR_OP_COPY, OS_FILE_TYPE_REG, "? /d/x\n"},
  };
  for (const TraceCase &c : cases) {
    ZeroCtx t(CDIR_KIND_SYNC, CDIR_FLAG_FILE_OPS);
    cdir_node_t node;
    memset(&node, 0, sizeof(node));
    node.dst_path = const_cast<char *>("/d");
    mstat_item_t it = Item("x\\0\\0", c.type, c.state);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cdir_trace_file_ops(t.ctx, &node, &it, c.op, nullptr, nullptr), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// One operation, one line: the path shows in the screen form, so a name
// holding a line break cannot pass for a second operation.
TEST(Trace, PathShowsInTheScreenForm) {
  struct Case {
    const char *dst;
    const char *line;
  } cases[] = {
      {"/d/evil\n- /etc/passwd", "+ /d/evil\\#012- /etc/passwd\n"},
      {"/d/a\\#b", "+ /d/a\\#134#b\n"},
      {"/d/t\tab\x7f", "+ /d/t\\#011ab\\#177\n"},
      {"/d/caf\xc3\xa9 a\\b", "+ /d/caf\xc3\xa9 a\\b\n"},
  };
  for (const Case &c : cases) {
    ZeroCtx t(CDIR_KIND_COPY, CDIR_FLAG_FILE_OPS);
    mstat_item_t it = Item("n\\0\\0", OS_FILE_TYPE_REG, CDIR_STATE_NEW);
    testing::internal::CaptureStdout();
    cdir_trace_file_ops(t.ctx, nullptr, &it, CDIR_OP_COPY, nullptr, c.dst);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST(Trace, DryRunTracesAndSaysDoNotCarryOut) {
  ZeroCtx t(CDIR_KIND_SYNC, CDIR_FLAG_FILE_OPS | CDIR_FLAG_DRY_RUN);
  mstat_item_t it = Item("y\\0\\0", OS_FILE_TYPE_REG, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cdir_trace_file_ops(t.ctx, nullptr, &it, CDIR_OP_DEL_FILE, nullptr, "/d/x/y"), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "- /d/x/y\n");
}

TEST(Trace, WithoutFileOpsNothingIsPrinted) {
  ZeroCtx t(CDIR_KIND_COPY, CDIR_FLAG_DRY_RUN);
  mstat_item_t it = Item("y\\0\\0", OS_FILE_TYPE_REG, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cdir_trace_file_ops(t.ctx, nullptr, &it, CDIR_OP_COPY, nullptr, "/d/y"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Stats, CopyOfThreeFilesLogsTheCountsAndZeroFailLinesAtDbg) {
  ZeroCtx t(CDIR_KIND_COPY);
  for (const char *n : {"a\\0\\0", "b\\0\\0", "c\\0\\0"}) {
    cdir_stat_enum(t.ctx, 1, n);
    cdir_stat_open(t.ctx, 1, n);
  }
  cdir_stat_enum_size(t.ctx, 1, "a\\0\\0", 10);
  LogCapture cap(LOG2_DBG);
  cdir_dump_stat(t.ctx);
  const std::vector<std::string> want = {
      "total_open=3", "total_read=0 (0)", "total_write=0 (0)", "enum_file_count=3", "enum_file_size=10 (10)",
      "i_fail_count=0", "o_fail_count=0", "o_dir_fail_count=0", "enum_dir_count=0", "open_dir_fail_count=0"};
  for (const std::string &w : want) EXPECT_TRUE(cap.contains(w)) << w << "\n" << cap.text();
  EXPECT_FALSE(cap.contains("sync_del_count")) << cap.text();
  EXPECT_EQ(cdir_has_failures(t.ctx), 0);
}

TEST(Stats, NonZeroFailLineIsAWarningAndMakesAFailure) {
  ZeroCtx t(CDIR_KIND_COPY);
  cdir_stat_i_fail(t.ctx, 0, "/s/x");
  LogCapture cap(LOG2_WARN);
  cdir_dump_stat(t.ctx);
  EXPECT_TRUE(cap.contains("i_fail_count=1")) << cap.text();
  EXPECT_FALSE(cap.contains("o_fail_count=0")) << cap.text();
  EXPECT_EQ(cdir_has_failures(t.ctx), 1);
}

// Entries a run left out are entries it did not do, whatever its kind.
TEST(Stats, EveryFailOrDropCounterMakesAFailure) {
  struct Case {
    const char *name;
    uint32_t kind;
    void (*bump)(libcdir_ctx_t *);
  } cases[] = {
      {"i_fail", CDIR_KIND_COPY, [](libcdir_ctx_t *c) { cdir_stat_i_fail(c, 0, "/s/x"); }},
      {"o_fail", CDIR_KIND_SYNC, [](libcdir_ctx_t *c) { cdir_stat_o_fail(c, 0, "/d/x"); }},
      {"del_fail", CDIR_KIND_SYNC, [](libcdir_ctx_t *c) { cdir_stat_del_fail(c, 0, "/d/x"); }},
      {"o_dir_fail", CDIR_KIND_COPY, [](libcdir_ctx_t *c) { c->run.stat.o_dir_fail_count++; }},
      {"open_dir_fail", CDIR_KIND_LS, [](libcdir_ctx_t *c) { c->run.stat.open_dir_fail_count++; }},
      {"i_drop_too_long", CDIR_KIND_LS, [](libcdir_ctx_t *c) { c->run.stat.i_drop_name_too_long_count++; }},
      {"o_drop_too_long", CDIR_KIND_SYNC, [](libcdir_ctx_t *c) { c->run.stat.o_drop_name_too_long_count++; }},
      {"unsupported_file", CDIR_KIND_COPY, [](libcdir_ctx_t *c) { c->run.stat.o_drop_unsupport_files = 1; }},
      {"unsupported_dir", CDIR_KIND_COPY, [](libcdir_ctx_t *c) { c->run.stat.o_drop_unsupport_dirs = 1; }},
  };
  for (const Case &c : cases) {
    ZeroCtx t(c.kind);
    EXPECT_EQ(cdir_has_failures(t.ctx), 0) << c.name;
    c.bump(t.ctx);
    EXPECT_EQ(cdir_has_failures(t.ctx), 1) << c.name;
  }
}

// In the log the fail lines stay off the console: the user reads them in
// the summary, which they bring out.
TEST(Stats, FailLinesOfTheLogStayOffTheConsole) {
  ZeroCtx t(CDIR_KIND_COPY);
  cdir_stat_o_fail(t.ctx, 0, "/d/x");
  log2_ctx_t *c = log2_get_ctx(NULL);
  const int tags = c->tags, level = c->level, shell_level = c->shell_level;
  const uint8_t shell_on = c->shell_on;
  c->tags = 0;
  c->level = c->shell_level = LOG2_DBG;
  c->shell_on = 1;
  testing::internal::CaptureStderr();
  cdir_dump_stat(t.ctx);
  const std::string console = testing::internal::GetCapturedStderr();
  c->tags = tags;
  c->level = level;
  c->shell_level = shell_level;
  c->shell_on = shell_on;
  EXPECT_EQ(console.find("o_fail_count=1"), std::string::npos) << console;
  EXPECT_NE(console.find("total_open=0"), std::string::npos) << "no statistics at all: " << console;
}

// The run's progress task drawing into memory: a copy run with progress
// on, the console set, the lines it draws kept in text.
struct ProgressTask {
  ZeroCtx t{CDIR_KIND_COPY, CDIR_FLAG_PROGRESS};
  char *text = nullptr;
  size_t len = 0;
  cdir_progress_t progress{};
  pl_timer_cb_arg_t arg{};
  explicit ProgressTask(uint8_t tty) {
    t.ctx->run.opened.store(1);
    t.ctx->cfg.console = 1;
    t.ctx->cfg.stderr_tty = tty;
    t.ctx->cfg.progress_fp = open_memstream(&text, &len);
    progress = {&t.ctx->cfg, &t.ctx->run, 0};
    arg.arg = &progress;
  }
  ~ProgressTask() {
    if (t.ctx->cfg.progress_fp != nullptr) fclose(t.ctx->cfg.progress_fp);
    t.ctx->cfg.progress_fp = nullptr;
    free(text);
  }
  void Tick() { cdir_stat_timer(&arg); }
  // All it drew; the stream is closed.
  std::string Drawn() {
    fclose(t.ctx->cfg.progress_fp);
    t.ctx->cfg.progress_fp = nullptr;
    const std::string all(text, len);
    free(text);
    text = nullptr;
    return all;
  }
};

TEST(Stats, ProgressLineIsDrawnOnlyOnATerminal) {
  for (uint8_t tty : {0, 1}) {
    ProgressTask p(tty);
    ASSERT_NE(p.t.ctx->cfg.progress_fp, nullptr);
    p.Tick();
    const std::string text = p.Drawn();
    EXPECT_EQ(text.rfind("\r0/0 files  ", 0) == 0, tty == 1) << int(tty) << ": " << text;
  }
}

// The line is redrawn in place: a shorter line is padded with blanks over
// what the longer one before it left on the terminal.
TEST(Stats, ARedrawBlanksWhatALongerLineBeforeLeft) {
  ProgressTask p(1);
  ASSERT_NE(p.t.ctx->cfg.progress_fp, nullptr);
  p.t.ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.store(2);
  p.Tick();
  const int first = p.progress.len;
  p.t.ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.store(0);
  p.Tick();
  const std::string all = p.Drawn();
  ASSERT_GT(first, p.progress.len);
  ASSERT_EQ(all.size(), (size_t)first * 2) << all;
  const std::string second = all.substr((size_t)first);
  EXPECT_EQ(second.find("failed"), std::string::npos) << second;
  EXPECT_EQ(second.substr((size_t)p.progress.len), std::string((size_t)(first - p.progress.len), ' ')) << second;
}

// The last frame on the terminal is true: a run that went through shows
// its final counts; one that stopped early would show the lists it cut
// short as done ("4/4 files  200.0/200.0 MiB" after 30 MiB), so its line
// is blanked and ended, and the summary below says how far it got.
TEST(Stats, LastFrameOfARunStoppedEarlyIsBlanked) {
  struct Case {
    const char *what;
    int user_stop, err_stop, walk_failed;
    bool blank;
  } cases[] = {
      {"went through", 0, 0, 0, false},
      {"cancelled", 1, 0, 0, true},
      {"disk full", 0, 1, 0, true},
      {"walk cut short", 0, 0, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProgressTask p(1);
    ASSERT_NE(p.t.ctx->cfg.progress_fp, nullptr);
    cdir_stat_t &s = p.t.ctx->run.stat;
    s.group[CDIR_GROUP_FILE].count.store(4);
    s.done_files.store(4);
    s.enum_bytes.store(200u << 20);
    s.done_bytes.store(200u << 20);
    s.total_write.store(30u << 20);
    p.Tick();
    const int drawn = p.progress.len;
    p.t.ctx->run.user_stop.store(c.user_stop);
    p.t.ctx->run.err_stop.store(c.err_stop);
    p.t.ctx->run.walk_failed.store(c.walk_failed);
    cdir_progress_end(&p.progress);
    EXPECT_EQ(p.progress.len, 0);
    const std::string all = p.Drawn();
    const std::string last = all.substr((size_t)drawn);
    if (c.blank)
      EXPECT_EQ(last, "\r" + std::string((size_t)drawn - 1, ' ') + "\r\n") << all;
    else
      EXPECT_EQ(last.rfind("\r4/4 files  200.0/200.0 MiB", 0), 0u) << all;
  }
}

TEST(Stats, AttributeItemsCountInTheStreamGroup) {
  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->cfg.i_rdir_flags = RDIR_FLAG_ON | RDIR_FLAG_XATTR;
  cdir_stat_enum(t.ctx, 1, "f\\0\\0");
  cdir_stat_enum(t.ctx, 1, "f\\0X\\0user.a\\0\\0");
  EXPECT_EQ(t.ctx->run.stat.group[CDIR_GROUP_FILE].count.load(), 1u);
  EXPECT_EQ(t.ctx->run.stat.group[CDIR_GROUP_STREAM].count.load(), 1u);
  LogCapture cap(LOG2_ERR);
  EXPECT_EQ(cdir_stat_enum(t.ctx, 1, "f\\0Q\\0what\\0\\0"), -1);
  EXPECT_TRUE(cap.contains("invalid type=")) << cap.text();
}

// The line reads at a glance: done of listed, in grouped digits and in the
// unit of the total, the rate, and failures or deletes once there are any.
TEST(Stats, ProgressLineShowsHowFarTheRunIs) {
  struct Case {
    const char *what;
    uint8_t kind;
    uint8_t is_file;
    uint64_t listed, done_files, open, listed_bytes, done_bytes, written, o_fail, del, dirs, dir_fail;
    const char *line;
  } cases[] = {
      {"copy under way", CDIR_KIND_COPY, 0, 5000, 1000, 1234, 40u << 20, 10u << 20, 2u << 20, 0, 0, 0, 0,
       "\r1,234/5,000 files  10.0/40.0 MiB  2.0 MiB/s"},
      {"copy with failures", CDIR_KIND_COPY, 0, 12, 12, 3, 2048, 2048, 2u << 20, 2, 0, 0, 0,
       "\r12/12 files  2.0/2.0 KiB  2.0 MiB/s  2 failed"},
      {"sync of equal files and deletes", CDIR_KIND_SYNC, 0, 1234567, 1000000, 5, 5ull << 30, 4ull << 30, 2u << 20, 0,
       7, 0, 0, "\r1,000,000/1,234,567 files  4.0/5.0 GiB  2.0 MiB/s  7 deleted"},
      {"small files", CDIR_KIND_SYNC, 0, 2, 2, 2, 900, 0, 2u << 20, 0, 0, 0, 0, "\r2/2 files  900/900 B  2.0 MiB/s"},
      {"listing", CDIR_KIND_LS, 0, 5000, 0, 0, 40u << 20, 0, 0, 0, 0, 120, 3,
       "\r5,000 files  40.0 MiB  120 dirs  3 unreadable"},
      {"one file", CDIR_KIND_COPY, 1, 1, 0, 0, 40u << 20, 0, 2u << 20, 0, 0, 0, 0, "\r2.0/40.0 MiB  2.0 MiB/s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZeroCtx t(c.kind);
    t.ctx->cfg.is_file = c.is_file;
    // One second of run: the rate is what was written.
    t.ctx->cfg.start_ms = cdir_now_ms() - 1000;
    cdir_stat_t &s = t.ctx->run.stat;
    s.group[CDIR_GROUP_FILE].count.store(c.listed);
    s.done_files.store(c.done_files);
    s.group[CDIR_GROUP_FILE].open.store(c.open);
    s.enum_bytes.store(c.listed_bytes);
    s.done_bytes.store(c.done_bytes);
    s.total_write.store(c.written);
    s.group[CDIR_GROUP_FILE].o_fail.store(c.o_fail);
    s.group[CDIR_GROUP_FILE].del.store(c.del);
    s.enum_dir_count.store(c.dirs);
    s.open_dir_fail_count.store(c.dir_fail);
    char line[512];
    const int n = cdir_progress_line(&t.ctx->cfg, &t.ctx->run, line, sizeof(line));
    EXPECT_EQ(n, (int)strlen(line));
    EXPECT_EQ(std::string(line), c.line);
  }
}

}  // namespace
