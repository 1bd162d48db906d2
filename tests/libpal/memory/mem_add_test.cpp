/*
 * Checks a table that adds byte records column by column into 32-bit sums and keeps the hex text
 * of each record in a numbered slot. The sums can be written as comma-separated hex and read back
 * into another table, or folded to one byte per column. Rewinding forgets the record texts, while
 * a reset zeroes the sums. Several threads may add at once, as long as each record has a slot of
 * its own.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_hash.h"
#include "libpal/memory/mem_add.h"
#include "support/log_capture.h"

namespace {

struct Table {
  mem_add_t *a;
  Table(int len, int r_count, const char *text = nullptr) : a(mem_add_malloc(len, r_count, text)) {}
  ~Table() { mem_add_free(a); }
};

// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot stand in a
// function that returns a string.
std::string sum_text(mem_add_t *a) {
  char buf[256];
  EXPECT_EQ(mem_add_get_sum_text(a, buf, sizeof(buf)), 0);
  return buf;
}

const uint8_t kD0[] = {0x01, 0xff};
const uint8_t kD1[] = {0x02, 0x01};

}  // namespace

TEST(MemAdd, SumsRecordsAndTheirTexts) {
  Table t(2, 4);
  ASSERT_NE(t.a, nullptr);
  mem_add_buf(t.a, kD0, 0);
  mem_add_buf(t.a, kD1, 1);
  // Column 0 is 1 + 2 = 3. Column 1 is 0xff + 1 = 256, printed as 100: the carry stays in its own
  // column.
  EXPECT_EQ(t.a->sums[0], 3u);
  EXPECT_EQ(t.a->sums[1], 256u);
  EXPECT_EQ(sum_text(t.a), "3,100");
  char rec[64];
  EXPECT_EQ(mem_add_get_record(t.a, rec, sizeof(rec)), 0);
  EXPECT_STREQ(rec, "01ff|0201");
  EXPECT_EQ(mem_add_get_count(t.a), 2u);

  // Rewinding leaves the sums alone, and the count of added records stays 2 through both the
  // rewind and the reset.
  mem_add_rewind(t.a);
  EXPECT_EQ(mem_add_get_record(t.a, rec, sizeof(rec)), 0);
  EXPECT_STREQ(rec, "");
  EXPECT_EQ(sum_text(t.a), "3,100");
  mem_add_reset(t.a);
  EXPECT_EQ(sum_text(t.a), "0,0");
  EXPECT_EQ(mem_add_get_count(t.a), 2u);
}

TEST(MemAdd, SumTextRestoresIntoAFreshTable) {
  Table src(3, 1);
  ASSERT_NE(src.a, nullptr);
  src.a->sums[0] = 31;
  src.a->sums[1] = 0;
  src.a->sums[2] = 0xffffffff;
  EXPECT_EQ(sum_text(src.a), "1f,0,ffffffff");

  Table dst(3, 1, "1f,0,ffffffff");
  ASSERT_NE(dst.a, nullptr);
  // Three sums of 4 bytes each.
  EXPECT_EQ(memcmp(dst.a->sums, src.a->sums, 12), 0);
  // Blanks around a field and leading zeros read as the parser reads them.
  EXPECT_EQ(mem_add_set_sum(dst.a, " 1F ,000000000a,0"), 0);
  EXPECT_EQ(dst.a->sums[0], 0x1fu);
  EXPECT_EQ(dst.a->sums[1], 0xau);
}

TEST(MemAdd, RefusedSumTextLeavesEverySumAlone) {
  Table t(2, 1);
  ASSERT_NE(t.a, nullptr);
  ASSERT_EQ(mem_add_set_sum(t.a, "3,100"), 0);
  LogCapture cap;
  // The rows have too few or too many fields, empty ones, and fields with a wrong letter, a
  // prefix, a sign or a blank inside. 100000000 in hex is 2^32, one more than a sum can hold.
  for (const char *bad : {"3", "3,100,5", "", ",100", "3,", "3,zz", "3,0x10", "3,-1", "3,100000000", "3,1 2"}) {
    EXPECT_EQ(mem_add_set_sum(t.a, bad), -1) << "[" << bad << "]";
    EXPECT_EQ(t.a->sums[0], 3u) << "[" << bad << "]";
    EXPECT_EQ(t.a->sums[1], 0x100u) << "[" << bad << "]";
  }
}

TEST(MemAdd, CreationWithABadSumTextLogsAndKeepsZeroSums) {
  LogCapture cap;
  Table t(2, 1, "3");
  // A bad start text does not make the creation fail. The caller still gets a table, and only the
  // log tells that its sums start at zero.
  ASSERT_NE(t.a, nullptr);
  EXPECT_TRUE(cap.contains("set_sum [3] failed\n")) << cap.text();
  EXPECT_EQ(sum_text(t.a), "0,0");
}

TEST(MemAdd, FoldedSumIsTheCrc8OfEachColumn) {
  Table t(2, 2);
  ASSERT_NE(t.a, nullptr);
  mem_add_buf(t.a, kD0, 0);
  mem_add_buf(t.a, kD1, 1);
  uint8_t out[2];
  // The output needs one byte per column, so one byte for two columns is refused.
  EXPECT_EQ(mem_add_get_sum(t.a, out, 1), -1);
  ASSERT_EQ(mem_add_get_sum(t.a, out, 2), 0);
  uint32_t s0 = 3, s1 = 256;
  // The checksum runs over the 4 bytes of the sum as they lie in memory, so the result depends on
  // the machine's byte order.
  EXPECT_EQ(out[0], hash_crc8(&s0, 4, 0));
  EXPECT_EQ(out[1], hash_crc8(&s1, 4, 0));
}

TEST(MemAdd, TextThatDoesNotFitIsRefusedWhole) {
  Table t(3, 2);
  ASSERT_NE(t.a, nullptr);
  t.a->sums[0] = t.a->sums[1] = t.a->sums[2] = 0xabcdef;
  LogCapture cap;
  // Three times "abcdef" with two commas and the NUL need 21 bytes. The first field would fit in
  // 12, yet nothing of it is left in the buffer.
  char buf[12];
  EXPECT_EQ(mem_add_get_sum_text(t.a, buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "");
  mem_add_buf(t.a, (const uint8_t *)"abc", 0);
  mem_add_buf(t.a, (const uint8_t *)"def", 1);
  // "616263|646566" and its NUL need 14 bytes.
  char rec[10];
  EXPECT_EQ(mem_add_get_record(t.a, rec, sizeof(rec)), -1);
  EXPECT_STREQ(rec, "");
}

TEST(MemAdd, ConcurrentAddsGiveTheSameSums) {
  constexpr int kBlocks = 400;
  Table t(4, kBlocks);
  ASSERT_NE(t.a, nullptr);
  // Worker 0 takes records 0, 4, 8 and so on, worker 1 takes 1, 5, 9. No slot is shared, but all
  // four threads add to the same sums.
  auto worker = [&](int first) {
    for (int i = first; i < kBlocks; i += 4) {
      uint8_t d[4] = {(uint8_t)i, (uint8_t)(i >> 8), 0xff, 1};
      mem_add_buf(t.a, d, i);
    }
  };
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; w++) ws.emplace_back(worker, w);
  for (auto &w : ws) w.join();
  uint32_t want0 = 0, want1 = 0;
  for (int i = 0; i < kBlocks; i++) {
    want0 += (uint8_t)i;
    // The second byte is 1 for the records 256 to 399 and 0 below, so this column adds up to 144.
    want1 += (uint8_t)(i >> 8);
  }
  EXPECT_EQ(t.a->sums[0], want0);
  EXPECT_EQ(t.a->sums[1], want1);
  EXPECT_EQ(t.a->sums[2], 255u * kBlocks);
  EXPECT_EQ(t.a->sums[3], (uint32_t)kBlocks);
  EXPECT_EQ(mem_add_get_count(t.a), (uint64_t)kBlocks);
}

// 0x40000000 columns of 4 bytes are 2^32 bytes, which would wrap to 0 in 32 bits. A table with no
// columns is refused too.
TEST(MemAdd, SizesThatWouldWrapAreRefused) {
  LogCapture cap;
  EXPECT_EQ(mem_add_malloc(0, 1, nullptr), nullptr);
  EXPECT_EQ(mem_add_malloc(64, 0x7fffffff, nullptr), nullptr);
  EXPECT_EQ(mem_add_malloc(0x40000000, 0, nullptr), nullptr);
}

TEST(MemAddDeathTest, DigestOutsideTheSlotsStopsTheProcess) {
  Table t(2, 1);
  ASSERT_NE(t.a, nullptr);
  // With one slot, 0 is the only valid index.
  EXPECT_DEATH(mem_add_buf(t.a, kD0, 1), "expr\\[r_idx >= 0 && r_idx < ctx->r_count\\]: assert failed");
  EXPECT_DEATH(mem_add_buf(t.a, nullptr, 0), "expr\\[buf != NULL\\]: assert failed");
  // A table without slots can be created, but it has no valid index, so even 0 stops the process.
  Table none(2, 0);
  ASSERT_NE(none.a, nullptr);
  EXPECT_DEATH(mem_add_buf(none.a, kD0, 0), "assert failed");
}
