#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "libcdir/block_diff.h"
#include "libcdir/cdir_imp.h"
#include "libpal/basic/verr_codes.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace {

struct Collect {
  std::vector<std::pair<int, int>> ranges;
  static int Add(void *user, int off, int len) {
    static_cast<Collect *>(user)->ranges.emplace_back(off, len);
    return 0;
  }
};

TEST(BlockWalk, SwappedBlocksDifferEvenWithTheSameSetOfDigests) {
  const char *src[] = {"aa", "bb", "cc"};
  const char *dst[] = {"bb", "aa", "cc"};
  Collect c;
  cdir_block_walk_t w;
  ASSERT_EQ(cdir_block_walk(src, 3, dst, 3, 3 * 4, 4, Collect::Add, &c, nullptr, nullptr, &w), 0);
  EXPECT_EQ(c.ranges, (std::vector<std::pair<int, int>>{{0, 4}, {4, 4}}));
  EXPECT_EQ(w.equal_bytes, 4u);
  EXPECT_EQ(w.diff_bytes, 8u);
  EXPECT_EQ(w.walked, 12u);
}

TEST(BlockWalk, ShortLastBlockIsCountedByItsLength) {
  const char *src[] = {"aa", "bb"};
  const char *dst[] = {"aa", "xx"};
  Collect c;
  cdir_block_walk_t w;
  ASSERT_EQ(cdir_block_walk(src, 2, dst, 2, 6, 4, Collect::Add, &c, nullptr, nullptr, &w), 0);
  EXPECT_EQ(c.ranges, (std::vector<std::pair<int, int>>{{4, 2}}));
  EXPECT_EQ(w.walked, 6u);
}

TEST(BlockWalk, ShorterListLeavesTheRestOfTheWindowUnwalked) {
  const char *src[] = {"aa", "bb", "cc"};
  const char *dst[] = {"aa"};
  Collect c;
  cdir_block_walk_t w;
  ASSERT_EQ(cdir_block_walk(src, 3, dst, 1, 12, 4, Collect::Add, &c, nullptr, nullptr, &w), 0);
  EXPECT_TRUE(c.ranges.empty());
  EXPECT_EQ(w.walked, 4u);
}

TEST(BlockWalk, MoreDigestsThanBlocksIsRefused) {
  const char *src[] = {"aa", "bb", "cc"};
  Collect c;
  cdir_block_walk_t w;
  EXPECT_EQ(cdir_block_walk(src, 3, src, 3, 8, 4, Collect::Add, &c, nullptr, nullptr, &w), -1);
}

TEST(BlockWalk, StopEndsTheWalkEarly) {
  const char *src[] = {"aa", "bb"};
  const char *dst[] = {"xx", "yy"};
  Collect c;
  cdir_block_walk_t w;
  int calls = 0;
  auto stop = [](void *u) { return ++*static_cast<int *>(u) > 1 ? 1 : 0; };
  ASSERT_EQ(cdir_block_walk(src, 2, dst, 2, 8, 4, Collect::Add, &c, stop, &calls, &w), 0);
  EXPECT_EQ(c.ranges.size(), 1u);
  EXPECT_EQ(w.walked, 4u);
}

// Batched extent transfers are the daemon's: a local side refuses them with
// "not supported", and a remote object with no file open fails them,
// instead of answering with an empty success that the chain would take as
// data read or written.
TEST(BlockBatch, BatchedReadAndWriteRefuseAsNotSupported) {
  using Proc = int (*)(vbfile_t *, const void *, int, void *, int);
  const struct {
    const char *url;
    int is_local;
    Proc proc;
    const char *text;
  } cases[] = {
      {"kmp://u:secret@host/data", 0, vbfile_cpread, nullptr},
      {"kmp://u:secret@host/data", 0, vbfile_cpwrite, nullptr},
      {"/data", 1, vbfile_cpread, "remote side not supported yet: /data"},
  };
  for (const auto &c : cases) {
    ZeroCtx t(CDIR_KIND_SYNC);
    vperror_t err;
    memset(&err, 0, sizeof err);
    vbfile_t *vb = vbfile_init_imp(t.ctx, c.url, c.is_local ? &cdir_local_side_ops : &cdir_remote_side_ops, &err);
    ASSERT_NE(vb, nullptr);
    const char req[12] = {};
    char rsp[64];
    EXPECT_EQ(c.proc(vb, req, sizeof req, rsp, sizeof rsp), -1) << c.url;
    if (c.text != nullptr) {
      EXPECT_EQ(err.code, VERR_NOT_SUPPORTED) << c.url;
      EXPECT_STREQ(err.msg, c.text);
      EXPECT_EQ(t.ctx->run.last_verr.load(), VERR_NOT_SUPPORTED);
    }
    vbfile_exit(vb);
  }
}

// A batched extent exchange whose reply the chain cannot read (it says so
// without a path): the file fails by name with the reason, counted, and
// the run records that reason; never a silent failure, nor "Success.".
int g_bad_replies = 0;
int MalformedExtentReply(vbfile_t *, const void *, int, void *out, int cap) {
  g_bad_replies++;
  if (cap < 2) return -1;
  memcpy(out, "xy", 2);
  return 2;
}

TEST(BlockSync, AnUnreadableExtentReplyFailsTheFileByNameWithItsReason) {
  struct Case {
    const char *what;
    bool read_side;
    const char *line;  // after the operation's name
  } cases[] = {{"write reply", false, "cpwrite [%s] error: Invalid data."},
               {"read reply", true, "cpread [%s] error: Invalid data."}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string data(512 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string old = data;
    for (size_t i = 0; i < 65536; i++) old[(2 << 16) + i] = 'Z';
    WriteFile(dir / "src", data);
    WriteFile(dir / "dst", old);
    ZeroCtx t(CDIR_KIND_SYNC);
    vperror_t err{};
    t.ctx->run.errp = &err;
    t.ctx->cfg.bs = 1 << 20;
    t.ctx->cfg.sync_bs = 65536;
    t.ctx->cfg.sync_win = 65536 * 16;
    t.ctx->cfg.sync_cal_timeout = 30000;
    ASSERT_EQ(cdir_sync_rec_init(t.ctx), 0);
    (c.read_side ? t.ctx->copy.sync->src_remote_flags : t.ctx->copy.sync->dst_remote_flags) = 1;
    static cdir_side_ops_t ops;
    ops = cdir_local_side_ops;
    ops.batched_extents = 1;
    ops.extent_read = MalformedExtentReply;
    ops.extent_write = MalformedExtentReply;
    std::string bufs[2] = {std::string((1 << 20) + 1, '\0'), std::string((1 << 20) + 1, '\0')};
    cdir_lane_t lane;
    memset(&lane, 0, sizeof lane);
    lane.vb[CDIR_SRC] = vbfile_init_imp(t.ctx, "", c.read_side ? &ops : &cdir_local_side_ops, &err);
    lane.vb[CDIR_DST] = vbfile_init_imp(t.ctx, "", c.read_side ? &cdir_local_side_ops : &ops, &err);
    ASSERT_NE(lane.vb[CDIR_SRC], nullptr);
    ASSERT_NE(lane.vb[CDIR_DST], nullptr);
    lane.buf[CDIR_SRC] = bufs[0].data();
    lane.buf[CDIR_DST] = bufs[1].data();
    lane.side[CDIR_SRC] = &t.ctx->sides[CDIR_SRC];
    lane.side[CDIR_DST] = &t.ctx->sides[CDIR_DST];
    lane.sync = t.ctx->copy.sync;
    const std::string spath = (dir / "src") + std::string(2, '\0');
    const std::string dpath = (dir / "dst") + std::string(2, '\0');
    ASSERT_EQ(vbfile_open_read(lane.vb[CDIR_SRC], spath.c_str()), 0);
    ASSERT_EQ(vbfile_open_write(lane.vb[CDIR_DST], dpath.c_str(), 1), 0);
    mstat_item_t it;
    memset(&it, 0, sizeof it);
    it.name = const_cast<char *>("f");
    it.type = OS_FILE_TYPE_REG;
    it.size = data.size();
    it.dst_size = old.size();
    g_bad_replies = 0;
    LogCapture log;
    EXPECT_EQ(cdir_sync_file_on(&t.ctx->cfg, &t.ctx->run, &lane, &it, spath.c_str(), dpath.c_str()), -1);
    EXPECT_GT(g_bad_replies, 0);
    char line[512];
    snprintf(line, sizeof line, c.line, (dir / (c.read_side ? "src" : "dst")).c_str());
    EXPECT_TRUE(log.contains(line)) << log.text();
    EXPECT_FALSE(log.contains("Success.")) << log.text();
    EXPECT_EQ(t.ctx->run.last_verr.load(), VERR_INVALID_DATA);
    const cdir_stat_group_t &g = t.ctx->run.stat.group[0];
    EXPECT_EQ((c.read_side ? g.i_fail : g.o_fail).load(), 1u);
    vbfile_close(lane.vb[CDIR_SRC], nullptr);
    vbfile_discard(lane.vb[CDIR_DST]);
    EXPECT_TRUE(ReadFile(dir / "dst") == old) << "the old copy stays";
    vbfile_exit(lane.vb[CDIR_SRC]);
    vbfile_exit(lane.vb[CDIR_DST]);
    cdir_sync_rec_exit(t.ctx);
  }
}

}  // namespace
