/*
 * Checks a recorder that compares two byte ranges and lists where they differ, along with two
 * helpers that test or replace bytes. One recorder takes a series of comparisons, each with its
 * own base offset, and keeps a difference count, a record list with a limit, an end offset and a
 * status. Depending on its flags it records single bytes or whole blocks, and another flag makes
 * it report when the limit is reached. In these tests the status is 0 for no difference, -2 for
 * unequal lengths, -3 for recorded differences and -4 for a stop at the limit.
 */
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_diff.h"
#include "support/log_capture.h"

namespace {

// Owns one recorder for the length of a test. Creation may give null, so each test asserts d
// before using it.
struct Recorder {
  mem_diff_t *d;
  Recorder(uint32_t flags, int limit) : d(mem_diff_init(flags, limit)) {}
  ~Recorder() { mem_diff_exit(d); }

  // The list yields untyped pointers, so this cast is right only for a recorder without
  // MDIFF_BS_MODE. Block recorders need block_offsets().
  std::vector<mem_diff_byte_rec_t> byte_records() const {
    std::vector<mem_diff_byte_rec_t> out;
    lbuf_iter_t it;
    lbuf_iter_init(mem_diff_get_records(d), &it);
    while (void *r = lbuf_iter_next(&it)) out.push_back(*static_cast<mem_diff_byte_rec_t *>(r));
    return out;
  }
  std::vector<uint64_t> block_offsets() const {
    std::vector<uint64_t> out;
    lbuf_iter_t it;
    lbuf_iter_init(mem_diff_get_records(d), &it);
    while (void *r = lbuf_iter_next(&it)) out.push_back(static_cast<mem_diff_bs_rec_t *>(r)->offset);
    return out;
  }
};

}  // namespace

TEST(MemDiff, ByteModeStopsAtTheLimitWhenAsked) {
  Recorder r(MDIFF_STOP_AT_LIMIT, 2);
  ASSERT_NE(r.d, nullptr);
  // The first and fourth bytes differ, giving offsets 100 and 103. The second record reaches the
  // limit of 2, which turns the result into -4.
  EXPECT_EQ(mem_diff_cmp(r.d, 100, "abcd", 4, "xbcy", 4), -4);
  EXPECT_EQ(mem_diff_get_status(r.d), -4);
  auto recs = r.byte_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].offset, 100u);
  EXPECT_EQ(recs[0].a, 'a');
  EXPECT_EQ(recs[0].b, 'x');
  EXPECT_EQ(recs[1].offset, 103u);
  EXPECT_EQ(recs[1].a, 'd');
  EXPECT_EQ(recs[1].b, 'y');
  EXPECT_EQ(r.d->full, 1);
}

TEST(MemDiff, ByteModeWithoutStopCountsBeyondTheLimit) {
  Recorder r(0, 1);
  ASSERT_NE(r.d, nullptr);
  EXPECT_EQ(mem_diff_cmp_bytes(r.d, 10, "abcd", 4, "xycd", 4), 0);
  // 'b' against 'y' is counted although the list was already full after 'a' against 'x'.
  EXPECT_EQ(mem_diff_get_count(r.d), 2u);
  EXPECT_EQ(mem_diff_get_record_count(r.d), 1u);
  // The end is the base offset plus the length compared, 10 + 4, so the full list did not cut the
  // comparison short.
  EXPECT_EQ(mem_diff_get_end(r.d), 14u);
  // The recorded difference shows in the status although it filled the list.
  EXPECT_EQ(mem_diff_get_status(r.d), -3);
}

TEST(MemDiff, EqualRangesOnlyMoveTheEnd) {
  for (uint32_t flags : {0u, (uint32_t)MDIFF_BS_MODE}) {
    Recorder r(flags, 10);
    ASSERT_NE(r.d, nullptr);
    EXPECT_EQ(mem_diff_cmp(r.d, 4096, "same", 4, "same", 4), 0);
    EXPECT_EQ(mem_diff_get_end(r.d), 4100u);
    EXPECT_EQ(mem_diff_get_count(r.d), 0u);
    EXPECT_EQ(mem_diff_get_status(r.d), 0);
  }
}

TEST(MemDiff, LengthMismatchIsReportedAndNothingRecorded) {
  Recorder r(0, 10);
  ASSERT_NE(r.d, nullptr);
  EXPECT_EQ(mem_diff_cmp(r.d, 0, "abcd", 4, "abcde", 5), -2);
  EXPECT_EQ(mem_diff_get_status(r.d), -2);
  EXPECT_EQ(mem_diff_get_record_count(r.d), 0u);
  // The end stays at 0, so a refused pair does not count as compared.
  EXPECT_EQ(mem_diff_get_end(r.d), 0u);
}

TEST(MemDiff, BlockModeRecordsOneOffsetPerDifferingBlock) {
  Recorder r(MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT, 2);
  ASSERT_NE(r.d, nullptr);
  std::vector<uint8_t> a(4096, 1), b(4096, 1);
  // A difference in the very last byte shows that the block is compared to its end, while the
  // record still holds the block's start, 8192.
  b[4095] = 2;
  EXPECT_EQ(mem_diff_cmp(r.d, 8192, a.data(), 4096, b.data(), 4096), 0);
  EXPECT_EQ(r.block_offsets(), (std::vector<uint64_t>{8192}));
  EXPECT_EQ(mem_diff_get_status(r.d), -3);
  EXPECT_EQ(mem_diff_get_end(r.d), 12288u);
  // A block can be added without comparing data. This second record reaches the limit and gives
  // -4.
  EXPECT_EQ(mem_diff_add_bs(r.d, 20000, 10), -4);
  EXPECT_EQ(mem_diff_add_bs(r.d, 30000, 10), 0);  // full: counted, not recorded
  EXPECT_EQ(mem_diff_get_count(r.d), 3u);
  EXPECT_EQ(mem_diff_get_record_count(r.d), 2u);
  // The end follows the last block, 30000 + 10, even though that block was not recorded.
  EXPECT_EQ(mem_diff_get_end(r.d), 30010u);
}

TEST(MemDiffDeathTest, BlockRecordOnAByteModeRecorderStopsTheProcess) {
  Recorder r(0, 1);
  ASSERT_NE(r.d, nullptr);
  // The expected text is a regular expression, hence the escaped brackets. The statement runs in a
  // child process, so the abort does not end the test run.
  EXPECT_DEATH(mem_diff_add_bs(r.d, 0, 1), "expr\\[ctx->flag & MDIFF_BS_MODE\\]: assert failed");
}

TEST(MemIsAll, ComparesEveryByteWithTheValue) {
  // The length is stored because the bytes may themselves be NUL.
  struct Case {
    const char *bytes;
    uint32_t len;
    int c;
    int want;
  } cases[] = {
      {"\0\0\0", 3, 0, 1},
      {"aab", 3, 'a', 0},
      {"baa", 3, 'a', 0},
      {"aaa", 3, 'a', 1},
      {"a", 1, 'a' + 256, 1},  // c counts as a byte
      {"", 0, 'z', 1},
  };
  for (const Case &c : cases) EXPECT_EQ(mem_is_all(c.bytes, c.c, c.len), c.want) << c.len << " " << c.c;
  // Length 0 reads nothing at all.
  EXPECT_EQ(mem_is_all(nullptr, 0, 0), 1);
}

TEST(MemReplaceByte, ReplacesEveryMatchAndCountsThem) {
  char s[] = "a.b.c.";
  // Length 6 leaves out the NUL, so the result still compares as a string.
  EXPECT_EQ(mem_replace_byte(s, 6, '.', '/'), 3);
  EXPECT_STREQ(s, "a/b/c/");
  EXPECT_EQ(mem_replace_byte(s, 6, '.', '/'), 0);
}
