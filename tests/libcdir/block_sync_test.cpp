#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "libcdir/block_diff.h"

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

}  // namespace
