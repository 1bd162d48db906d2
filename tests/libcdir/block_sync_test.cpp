#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "libcdir/block_diff.h"
#include "libcdir/cdir_imp.h"
#include "libpal/basic/verr_codes.h"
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

}  // namespace
