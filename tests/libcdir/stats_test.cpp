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
    rdir_stat_t node;
    memset(&node, 0, sizeof(node));
    node.dst_path = const_cast<char *>("/d");
    mstat_item_t it = Item("x\\0\\0", c.type, c.state);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cdir_trace_file_ops(t.ctx, &node, &it, c.op, nullptr, nullptr), 1);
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
  libcdir_dump_stat(t.ctx);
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
  libcdir_dump_stat(t.ctx);
  EXPECT_TRUE(cap.contains("i_fail_count=1")) << cap.text();
  EXPECT_FALSE(cap.contains("o_fail_count=0")) << cap.text();
  EXPECT_EQ(cdir_has_failures(t.ctx), 1);
}

TEST(Stats, AttributeItemsCountInTheStreamGroup) {
  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->i_rdir_flags = RDIR_FLAG_ON | RDIR_FLAG_XATTR;
  cdir_stat_enum(t.ctx, 1, "f\\0\\0");
  cdir_stat_enum(t.ctx, 1, "f\\0X\\0user.a\\0\\0");
  EXPECT_EQ(t.ctx->stat.group[CDIR_GROUP_FILE].count.load(), 1u);
  EXPECT_EQ(t.ctx->stat.group[CDIR_GROUP_STREAM].count.load(), 1u);
  LogCapture cap(LOG2_ERR);
  EXPECT_EQ(cdir_stat_enum(t.ctx, 1, "f\\0Q\\0what\\0\\0"), -1);
  EXPECT_TRUE(cap.contains("invalid type=")) << cap.text();
}

TEST(Stats, ProgressLineOfACopy) {
  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->stat.enum_bytes.store(2048);
  t.ctx->stat.group[CDIR_GROUP_FILE].count.store(2);
  t.ctx->stat.group[CDIR_GROUP_FILE].open.store(1);
  char line[512];
  int n = cdir_progress_line(t.ctx, line, sizeof(line));
  EXPECT_EQ(n, (int)strlen(line));
  EXPECT_EQ(std::string(line).rfind("\rEnumSize=", 0), 0u) << line;
  EXPECT_NE(std::string(line).find(" EnumFCount=2 WriteFCount=1 ErrFCount=0 FileRate="), std::string::npos) << line;
}

}  // namespace
