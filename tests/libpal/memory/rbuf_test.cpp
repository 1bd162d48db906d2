/*
 * Exercises a ring buffer of fixed-size slots, each holding a length prefix and one block, through
 * its plain, waiting, in-place and iterator calls. Tests write short texts, read them back in one
 * of the read forms and compare the ring's counters. A plain write to a full ring evicts the
 * oldest block, while a waiting write needs room and otherwise fails, so the two are tested apart.
 * Threads are used where one side has to wake the other.
 */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/rbuf.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace rbuf_test {
namespace {

// Owns the ring for one test. rb is null when rbuf_init refuses the sizes, so tests assert on it
// first and the destructor skips it. Do not copy a Ring: both copies would call rbuf_exit on one
// pointer.
struct Ring {
  rbuf_t *rb;
  Ring(uint32_t all, uint32_t block) : rb(rbuf_init(all, block)) {}
  ~Ring() {
    if (rb != nullptr) rbuf_exit(rb);
  }
};

int write_str(rbuf_t *rb, const std::string &s) { return rbuf_write(rb, s.data(), (uint32_t)s.size()); }

rbuf_stat_t stat_of(rbuf_t *rb) {
  rbuf_stat_t st{};
  rbuf_get_stat(rb, &st);
  return st;
}

}  // namespace

TEST(Rbuf, GeometryFollowsTheSizes) {
  struct Case {
    uint32_t all, block, bs_byte, stride, slots;
  } cases[] = {
      {1048576, 1024, 2, 1026, 1022},
      {10, 3, 2, 5, 2},
      {200000, 65535, 2, 65537, 3},
      {200000, 65536, 4, 65540, 3},
  };
  // The stride is the block size plus the prefix, and the slot count is the total divided by it,
  // rounded down: 1048576 / 1026 gives 1022. A 65535-byte block still fits a 2-byte length; 65536
  // does not, so the prefix grows to 4 and wide is set.
  for (const Case &c : cases) {
    Ring r(c.all, c.block);
    ASSERT_NE(r.rb, nullptr) << c.all << "/" << c.block;
    EXPECT_EQ(r.rb->bs_byte, c.bs_byte) << c.block;
    EXPECT_EQ(r.rb->wide, c.bs_byte == 4 ? 1 : 0) << c.block;
    EXPECT_EQ(r.rb->BlockSize, c.stride) << c.block;
    EXPECT_EQ(r.rb->MaxQueueSize, c.slots) << c.block;
  }
}

TEST(Rbuf, RefusedSizesLogWhy) {
  // For 9 and 3 the stride is 5, and 9 / 5 leaves one slot where two are required. In 32 bits,
  // UINT32_MAX - 1 plus a 4-byte prefix would wrap to 2 and pass as 50 slots, and UINT32_MAX - 3
  // would wrap to 0, a zero divisor.
  struct Case {
    uint32_t all, block;
    const char *line;
  } cases[] = {
      {9, 3, "MaxQueueSize=1 <2 error\n"},
      {2, 3, "expr[all_size>2]: chk_assert failed\n"},
      {10, 2, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed\n"},
      // A stride that would wrap 32 bits must not become a tiny slot.
      {100, UINT32_MAX - 1, "MaxQueueSize=0 <2 error\n"},
      {UINT32_MAX, UINT32_MAX - 3, "MaxQueueSize=0 <2 error\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(rbuf_init(c.all, c.block), nullptr) << c.all << "/" << c.block;
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines()[0], c.line);
  }
}

TEST(Rbuf, FullRingDropsTheOldestBlock) {
  Ring r(10, 3);  // two slots
  ASSERT_NE(r.rb, nullptr);
  ASSERT_EQ(write_str(r.rb, "a"), 0);
  ASSERT_EQ(write_str(r.rb, "bb"), 0);
  // The third write succeeds by evicting "a", the oldest. Of the 1 + 2 + 3 bytes written one is
  // dropped and 5 stay; prefixes are not counted.
  ASSERT_EQ(write_str(r.rb, "ccc"), 0);
  EXPECT_EQ(r.rb->count, 2u);
  EXPECT_EQ(rbuf_get_drop_count(r.rb), 1u);
  EXPECT_EQ(rbuf_has_drop(r.rb), 1);
  EXPECT_EQ(stat_of(r.rb).drop_byte, 1u);
  EXPECT_EQ(rbuf_data_size(r.rb), 5u);

  char buf[16] = {};
  EXPECT_EQ(rbuf_read(r.rb, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "bbccc");
  EXPECT_EQ(rbuf_data_size(r.rb), 0u);
  EXPECT_EQ(rbuf_is_empty(r.rb), 1);
  // One call took out both blocks, so read_count is 1 although read_byte is 5. write_byte still
  // includes the dropped byte.
  rbuf_stat_t st = stat_of(r.rb);
  EXPECT_EQ(st.write_byte, 6u);
  EXPECT_EQ(st.write_count, 3u);
  EXPECT_EQ(st.read_byte, 5u);
  EXPECT_EQ(st.read_count, 1u);
}

TEST(Rbuf, EmptyOrOversizedWritesChangeNothing) {
  // The stride is 6 with a 2-byte prefix, so 4 bytes is the largest block: "abcde" is refused and
  // "abcd" below just fits.
  Ring r(100, 4);
  ASSERT_NE(r.rb, nullptr);
  LogCapture cap;
  EXPECT_EQ(rbuf_write(r.rb, "x", 0), -1);
  EXPECT_EQ(rbuf_write(r.rb, "abcde", 5), -1);
  EXPECT_EQ(rbuf_write(r.rb, nullptr, 1), -1);
  EXPECT_TRUE(cap.contains("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed\n"));
  EXPECT_TRUE(cap.contains("expr[block!=NULL]: chk_assert failed\n"));
  EXPECT_EQ(rbuf_is_empty(r.rb), 1);
  EXPECT_EQ(stat_of(r.rb).write_count, 0u);
  EXPECT_EQ(rbuf_data_size(r.rb), 0u);
  // The ring's own lock was not left taken by a refused reservation.
  EXPECT_EQ(write_str(r.rb, "abcd"), 0);
}

TEST(Rbuf, ReadTypesDeliverBlocksTheirWay) {
  Ring r(1000, 4);  // BlockSize 6
  ASSERT_NE(r.rb, nullptr);
  for (const char *s : {"ab", "cde", "f"}) write_str(r.rb, s);

  // Raw with room for exactly one slot: one block with its prefix.
  uint8_t raw[6] = {};
  // The result counts the prefix too: 2 bytes of length plus "ab". The 2 bytes left over cannot
  // hold another slot.
  EXPECT_EQ(rbuf_read_raw(r.rb, raw, 6), 4);
  uint16_t n;
  memcpy(&n, raw, 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string((char *)raw + 2, 2), "ab");

  // One: the data of the next block only.
  char one[4] = {};
  EXPECT_EQ(rbuf_read_one(r.rb, one, 4), 3);
  EXPECT_EQ(std::string(one, 3), "cde");

  // Data: blocks back to back while a whole block still fits.
  write_str(r.rb, "gh");
  write_str(r.rb, "ijkl");
  char data[5] = {};
  EXPECT_EQ(rbuf_read(r.rb, data, 5), 3);  // f, gh; 2 bytes left cannot hold every block
  EXPECT_EQ(std::string(data, 3), "fgh");
  EXPECT_EQ(rbuf_read(r.rb, data, 4), 4);
  EXPECT_EQ(std::string(data, 4), "ijkl");

  // The ring is empty by now, yet the results are -1 and not 0, so the buffer length is checked
  // before the ring is looked at. A raw read needs the whole stride of 6; a read without prefixes
  // needs 4.
  LogCapture cap;
  EXPECT_EQ(rbuf_read_raw(r.rb, raw, 5), -1);
  EXPECT_EQ(rbuf_read_one(r.rb, one, 3), -1);
  EXPECT_EQ(cap.lines().at(0), "expr[len>=ctx->BlockSize]: chk_assert failed\n");
  EXPECT_TRUE(cap.contains("expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed\n"));
}

namespace {
// The callback gets no context argument, so the blocks are gathered in a global. Clear it before
// each use, or blocks of an earlier read remain.
std::vector<std::string> g_delivered;
void collect(const void *data, uint32_t len) { g_delivered.emplace_back((const char *)data, len); }
}  // namespace

TEST(Rbuf, ProcReadDeliversEveryBlockAndCountsOneCall) {
  Ring r(1000, 8);
  ASSERT_NE(r.rb, nullptr);
  for (const char *s : {"one", "two", "three"}) write_str(r.rb, s);
  g_delivered.clear();
  EXPECT_EQ(rbuf_read_proc(r.rb, collect), 0);
  EXPECT_EQ(g_delivered, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(stat_of(r.rb).read_count, 1u);
  EXPECT_EQ(rbuf_read_proc(r.rb, collect), 0);  // an empty ring is read too, without waiting
  EXPECT_EQ(stat_of(r.rb).read_count, 2u);
}

TEST(Rbuf, EmptyReadReturnsAtOnceWithoutTakingTheLock) {
  Ring r(100, 8);
  ASSERT_NE(r.rb, nullptr);
  char buf[16];
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(rbuf_read(r.rb, buf, sizeof(buf)), 0);
  EXPECT_LT(os_monotonic_ms() - t0, 1000u);
  // Unlike rbuf_read_proc, which counts a call on an empty ring, this read leaves read_count alone
  // when there is nothing to take.
  EXPECT_EQ(stat_of(r.rb).read_count, 0u);

  t0 = os_monotonic_ms();
  EXPECT_EQ(rbuf_read_wait(r.rb, buf, sizeof(buf), 40), 0);
  uint64_t took = os_monotonic_ms() - t0;
  // Both clock readings are whole milliseconds, so a wait of 40 can show as 39.
  EXPECT_GE(took, 39u);
  EXPECT_LT(took, 5000u);
}

TEST(Rbuf, WideRingCarriesLargeBlocks) {
  // 70000 bytes need a 4-byte prefix, which makes the stride 70004 and the ring exactly three
  // slots.
  Ring r(3 * 70004, 70000);
  ASSERT_NE(r.rb, nullptr);
  std::string big(70000, 'z');
  // A different last byte shows that the copy reaches the end of the block.
  big[69999] = 'e';
  ASSERT_EQ(write_str(r.rb, big), 0);
  std::string out(70000, '\0');
  EXPECT_EQ(rbuf_read_one(r.rb, out.data(), 70000), 70000);
  EXPECT_EQ(out, big);
}

TEST(Rbuf, WaitingWriterTimesOutOnAFullRing) {
  Ring r(10, 3);
  ASSERT_NE(r.rb, nullptr);
  ASSERT_EQ(write_str(r.rb, "a"), 0);  // one of two slots taken: full for a waiting writer
  EXPECT_EQ(rbuf_is_full(r.rb), 1);
  // -2 means the time ran out. A plain rbuf_write would have gone into the second slot; the
  // waiting form keeps off it, and nothing is dropped.
  EXPECT_EQ(rbuf_write_wait(r.rb, "b", 1, 30), -2);
  EXPECT_EQ(rbuf_get_drop_count(r.rb), 0u);
}

TEST(Rbuf, WaitingWriterGivesUpAfterTwoWakeUpsThatMadeNoRoom) {
  Ring r(10, 3);
  ASSERT_NE(r.rb, nullptr);
  ASSERT_EQ(write_str(r.rb, "a"), 0);
  // Room signals that free nothing (stale ones, or another writer's room
  // taken first): the writer wakes twice, still finds the ring full, and
  // refuses rather than dropping a block.
  std::atomic<bool> done{false};
  // One signal cannot cause two wake-ups, so the thread keeps signalling until told to stop. The
  // expected -1 differs from the time-out's -2, which shows that the writer gave up long before
  // its 10 seconds. done must be set before the join, or the loop never ends.
  std::thread waker([&] {
    while (!done) {
      pcond_signal(r.rb->space_event);
      os_msleep(1);
    }
  });
  EXPECT_EQ(rbuf_write_wait(r.rb, "b", 1, 10000), -1);
  done = true;
  waker.join();
  EXPECT_EQ(r.rb->count, 1u);
  EXPECT_EQ(rbuf_get_drop_count(r.rb), 0u);
}

TEST(Rbuf, WaitingWriterAndReaderPassEveryBlockInOrder) {
  Ring r(64, 6);  // 8 slots
  ASSERT_NE(r.rb, nullptr);
  constexpr int kBlocks = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kBlocks; i++) {
      std::string s = std::to_string(i);
      // A non-zero result means the block was not stored. The same number is tried again before
      // the next one, which keeps the order the reader checks.
      while (rbuf_write_wait(r.rb, s.data(), (uint32_t)s.size(), 1000) != 0) {
      }
    }
  });
  int next = 0;
  char buf[8];
  while (next < kBlocks) {
    int n = rbuf_read_one_wait(r.rb, buf, sizeof(buf), 1000);
    ASSERT_GE(n, 0);
    // Zero is a wait that ended without data, not an error; only negative results fail the test.
    if (n == 0) continue;
    ASSERT_EQ(std::string(buf, n), std::to_string(next));
    next++;
  }
  writer.join();
  EXPECT_EQ(rbuf_get_drop_count(r.rb), 0u);
  EXPECT_EQ(rbuf_data_size(r.rb), 0u);
}

TEST(Rbuf, SlotFilledInPlaceIsCountedReadBackAndWakesAReader) {
  Ring r(100, 8);
  ASSERT_NE(r.rb, nullptr);
  // The reservation returns the place for the data, behind the prefix, and keeps the ring locked.
  // Fill the slot before rbuf_unlock, which releases it to readers.
  char *slot = static_cast<char *>(rbuf_alloc_lock(r.rb, 3));
  ASSERT_NE(slot, nullptr);
  memcpy(slot, "abc", 3);
  rbuf_unlock(r.rb);
  EXPECT_EQ(rbuf_data_size(r.rb), 3u);
  char buf[8];
  EXPECT_EQ(rbuf_read(r.rb, buf, sizeof(buf)), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Taking the block out subtracts what the reservation added; the count
  // must not wrap below zero.
  EXPECT_EQ(rbuf_data_size(r.rb), 0u);

  // Clears any signal left by the first half, so that the read below depends on the thread's own
  // unlock.
  pcond_reset(r.rb->data_event);
  std::thread writer([&] {
    os_msleep(30);
    void *s = rbuf_alloc_lock(r.rb, 2);
    if (s != nullptr) memcpy(s, "xy", 2);
    rbuf_unlock(r.rb);
  });
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(rbuf_read_wait(r.rb, buf, sizeof(buf), 5000), 2);
  EXPECT_LT(os_monotonic_ms() - t0, 5000u);  // woken by the unlock, not by the time-out
  writer.join();
  EXPECT_EQ(std::string(buf, 2), "xy");
}

TEST(Rbuf, ClearReturnsTheRingToItsFreshState) {
  Ring r(100, 8);
  ASSERT_NE(r.rb, nullptr);
  // 100 / 10 gives ten slots, so twenty writes also drop blocks and the clear has a drop counter
  // to reset.
  for (int i = 0; i < 20; i++) write_str(r.rb, "block");
  EXPECT_EQ(rbuf_clear(r.rb), 0);
  EXPECT_EQ(rbuf_is_empty(r.rb), 1);
  EXPECT_EQ(rbuf_data_size(r.rb), 0u);
  rbuf_stat_t st = stat_of(r.rb);
  EXPECT_EQ(st.write_count + st.drop_count + st.read_count, 0u);
  write_str(r.rb, "x");
  char c;
  EXPECT_EQ(rbuf_read_one(r.rb, &c, 8), 1);
}

TEST(RbufIter, WalksARawReadAndStopsAtTheFilledLength) {
  Ring r(1000, 8);
  ASSERT_NE(r.rb, nullptr);
  for (const char *s : {"one", "", "three"})
    if (*s) write_str(r.rb, s);
  uint8_t buf[64];
  int n = rbuf_read_raw(r.rb, buf, sizeof(buf));
  ASSERT_EQ(n, 2 + 3 + 2 + 5);
  // The walk is bounded by the n bytes the read filled, not by sizeof(buf), whose tail was never
  // written.
  rbuf_iter_t it = {buf, (uint32_t)n, 0};
  uint32_t len = 0;
  std::vector<std::string> seen;
  while (void *p = rbuf_iter_next(&it, &len)) seen.emplace_back((char *)p, len);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));

  // A prefix that claims more than was filled, or half a prefix, ends the walk.
  struct Case {
    // In the first case the prefix 2, 0 yields "ab"; the next claims 9 bytes with one left, so one
    // block is counted. The prefixes are written low byte first, as a little-endian machine stores
    // them.
    std::vector<uint8_t> bytes;
    size_t blocks;
  } cases[] = {
      {{2, 0, 'a', 'b', 9, 0, 'c'}, 1},
      {{2, 0, 'a', 'b', 1}, 1},
      {{200, 0, 'x'}, 0},
  };
  for (auto &c : cases) {
    rbuf_iter_t bad = {c.bytes.data(), (uint32_t)c.bytes.size(), 0};
    size_t blocks = 0;
    while (rbuf_iter_next(&bad, &len) != nullptr) blocks++;
    EXPECT_EQ(blocks, c.blocks);
    // A finished walk stays finished: asking again must not step past the bad prefix.
    EXPECT_EQ(rbuf_iter_next(&bad, &len), nullptr);
  }
}
}  // namespace rbuf_test
