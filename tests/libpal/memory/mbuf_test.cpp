/*
 * Checks two holders of fixed-size blocks. In the pipe a writer gets a block with mbuf_alloc,
 * fills it and commits it with mbuf_alloc_unref; a reader gets the oldest one with mbuf_read_ref
 * and gives it back with mbuf_read_unref, while mbuf_write and mbuf_read_wait join such steps with
 * a copy. The pipe works in passes: a block given back lowers the count in use, but its memory is
 * handed out again only after mbuf_reset. The array of mbuf2 just hands out blocks one after
 * another until its own reset.
 */
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "support/log_capture.h"

namespace {

// Closes the pipe at the end of the scope. The null check matters because mbuf_exit refuses a null
// pipe with a logged error.
struct Pipe {
  mbuf_t *m;
  Pipe(uint32_t all, uint32_t block) : m(mbuf_init(all, block)) {}
  ~Pipe() {
    if (m != nullptr) mbuf_exit(m);
  }
};

struct Array {
  mbuf2_t *m;
  Array(uint32_t all, uint32_t block) : m(mbuf2_init(all, block)) {}
  ~Array() { mbuf2_exit(m); }
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. Neighbouring bytes differ, which
// makes a shifted or cut copy show up in a comparison.
std::vector<uint8_t> bytes(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

}  // namespace

TEST(Mbuf, InitSizesThePipeOrRefuses) {
  {
    Pipe p(1 << 20, 65536);
    ASSERT_NE(p.m, nullptr);
    // 1048576 / 65536 = 16 blocks.
    EXPECT_EQ(p.m->max, 16u);
    EXPECT_EQ(p.m->all_size, 1u << 20);
    EXPECT_EQ(p.m->block_size, 65536u);
  }
  // 100 / 200 rounds down to no block at all. The other two rows stop at the checks on the sizes,
  // where 2 is still too small for the whole area.
  struct Case {
    uint32_t all, block;
    const char *line;
  } cases[] = {
      {100, 200, "max_queue_size=0 <=0 error\n"},
      {2, 1, "expr[all_size>2]: chk_assert failed\n"},
      {100, 0, "expr[block_size>0]: chk_assert failed\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(mbuf_init(c.all, c.block), nullptr) << c.all << "/" << c.block;
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines()[0], c.line);
  }
  LogCapture cap;
  EXPECT_EQ(mbuf_exit(nullptr), -1);
  EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed\n"));
}

TEST(Mbuf, FullPipeRefusesUntilABlockIsReleased) {
  Pipe p(16 * 64, 64);
  ASSERT_NE(p.m, nullptr);
  const std::vector<uint8_t> blk = bytes(64, 1);
  for (int i = 0; i < 16; i++) ASSERT_EQ(mbuf_write(p.m, blk.data(), 64), 0) << i;
  EXPECT_EQ(mbuf_alloc(p.m), nullptr);
  EXPECT_EQ(mbuf_is_full(p.m), 1);
  EXPECT_EQ(mbuf_write(p.m, blk.data(), 64), -1);
  // No one reads meanwhile, so the 5 ms run out and the result is the same as without waiting.
  EXPECT_EQ(mbuf_write_wait(p.m, blk.data(), 64, 5), -1);
  {
    // A commit with no block behind it counts nothing.
    LogCapture cap;
    // The commit gives the caller no result to test here, so its refusal shows only in the log and
    // in the unchanged counters.
    mbuf_alloc_unref(p.m, 64);
    EXPECT_TRUE(cap.contains("expr[ctx->write_idx<ctx->max && ctx->used<ctx->max]: chk_assert failed\n"));
    EXPECT_EQ(p.m->used, 16u);
    EXPECT_EQ(p.m->write_idx, 16);
  }

  uint32_t len = 0;
  ASSERT_NE(mbuf_read_ref(p.m, &len), nullptr);
  EXPECT_EQ(mbuf_read_unref(p.m), 0);
  // Full is judged by the blocks in use, now 15 of 16, and not by the write position, which is
  // still at the end.
  EXPECT_EQ(mbuf_is_full(p.m), 0);
  // The pass has used the whole area: the address past it is never handed
  // out, a released block is reused only after the reset.
  EXPECT_EQ(mbuf_alloc(p.m), nullptr);
  EXPECT_EQ(mbuf_write(p.m, blk.data(), 64), -1);
  mbuf_reset(p.m);
  // The reset drops the 15 blocks not yet read and starts again at the first address. The block
  // taken here leaves the pipe empty, because only a commit makes it readable.
  EXPECT_EQ(mbuf_alloc(p.m), p.m->data);
  EXPECT_EQ(mbuf_is_empty(p.m), 1);
}

TEST(Mbuf, BlocksAreReadInOrderWithTheShortLength) {
  Pipe p(4 * 65536, 65536);
  ASSERT_NE(p.m, nullptr);
  const uint32_t sizes[] = {65536, 65536, 100};
  for (uint32_t i = 0; i < 3; i++) {
    uint8_t *dst = static_cast<uint8_t *>(mbuf_alloc(p.m));
    ASSERT_NE(dst, nullptr);
    // Blocks lie a full block size apart whatever length is committed: the third one starts at
    // 131072.
    EXPECT_EQ(dst, p.m->data + (size_t)i * 65536);
    memset(dst, 'a' + (int)i, sizes[i]);
    mbuf_alloc_unref(p.m, sizes[i]);
  }
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t len = 0;
    uint8_t *b = static_cast<uint8_t *>(mbuf_read_ref(p.m, &len));
    ASSERT_NE(b, nullptr);
    // The length is the committed one: 65536 for the full blocks and 100 for the last.
    EXPECT_EQ(len, sizes[i]);
    EXPECT_EQ(b[0], 'a' + i);
    EXPECT_EQ(b[len - 1], 'a' + i);
    // A reference does not release: the same block comes again.
    EXPECT_EQ(mbuf_read_ref(p.m, &len), b);
    EXPECT_EQ(mbuf_read_unref(p.m), 0);
  }
  // With nothing to read, the length pointer may be null.
  EXPECT_EQ(mbuf_read_ref(p.m, nullptr), nullptr);
  EXPECT_EQ(mbuf_is_empty(p.m), 1);
  EXPECT_EQ(p.m->used, 0u);
}

TEST(Mbuf, RefusedCallsLeaveThePipeUntouched) {
  Pipe p(1024, 64);
  ASSERT_NE(p.m, nullptr);
  const std::vector<uint8_t> blk = bytes(65, 3);
  // One byte less than a block. The reader must offer room for a whole block, and the call is
  // refused even though the pipe is empty and nothing would be copied.
  char small[63];
  mbuf_t *m = p.m;
  const uint8_t *d = blk.data();
  struct Case {
    const char *what;
    std::function<int()> call;
    const char *line;
  } cases[] = {
      {"write NULL", [m] { return mbuf_write(m, nullptr, 10); }, "expr[block!=NULL]: chk_assert failed\n"},
      {"write 0", [m, d] { return mbuf_write(m, d, 0); }, "expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"},
      {"write 65", [m, d] { return mbuf_write(m, d, 65); }, "expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"},
      {"read small", [m, &small] { return mbuf_read_wait(m, small, sizeof small, 0); },
       "expr[len>=ctx->block_size]: chk_assert failed\n"},
      {"read NULL", [m] { return mbuf_read_wait(m, nullptr, 64, 0); }, "expr[buf!=NULL]: chk_assert failed\n"},
      {"read pipe NULL", [&small] { return mbuf_read_wait(nullptr, small, 64, 0); }, "expr[h!=NULL]: chk_assert failed\n"},
      // Releasing what was never committed would wrap the count in use.
      {"unref empty", [m] { return mbuf_read_unref(m); }, "expr[ctx->read_idx<ctx->write_idx]: chk_assert failed\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what << ": " << cap.text();
  }
  LogCapture cap;
  mbuf_alloc_unref(p.m, 0);
  EXPECT_TRUE(cap.contains("expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"));
  // Neither the calls of the table nor the commit of size 0 have moved a counter, so the pipe can
  // still be used from its first block.
  EXPECT_EQ(p.m->used, 0u);
  EXPECT_EQ(p.m->write_idx, 0);
  EXPECT_EQ(p.m->read_idx, 0);
  EXPECT_EQ(mbuf_is_empty(p.m), 1);
}

TEST(Mbuf, ReadWaitCopiesAndReleases) {
  Pipe p(256, 64);
  ASSERT_NE(p.m, nullptr);
  const std::vector<uint8_t> a = bytes(64, 5), b = bytes(10, 9);
  ASSERT_EQ(mbuf_write(p.m, a.data(), 64), 0);
  ASSERT_EQ(mbuf_write(p.m, b.data(), 10), 0);
  std::vector<uint8_t> out(64);
  // The result is the number of bytes copied: 64, then 10 for the short block, then 0 for an empty
  // pipe, which differs from the -1 of a refused call.
  EXPECT_EQ(mbuf_read_wait(p.m, out.data(), 64, 0), 64);
  EXPECT_EQ(out, a);
  EXPECT_EQ(mbuf_read_wait(p.m, out.data(), 64, 0), 10);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10), b);
  EXPECT_EQ(mbuf_read_wait(p.m, out.data(), 64, 0), 0);
  EXPECT_EQ(mbuf_wait_empty(p.m, 1), 1);
}

TEST(Mbuf, EmptyPipeWaitEndsByTimeOutOrByACommit) {
  Pipe p(256, 64);
  ASSERT_NE(p.m, nullptr);
  uint32_t len = 0;
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(mbuf_read_ref_wait(p.m, &len, 30), nullptr);
  uint64_t spent = os_monotonic_ms() - t0;
  // The lower limit leaves 5 ms for the coarseness of clocks and timers; the upper one is wide so
  // that a busy machine does not fail the test.
  EXPECT_GE(spent, 25u);
  EXPECT_LT(spent, 5000u);

  // A signal left pending by an earlier commit does not cut a later wait
  // short.
  const std::vector<uint8_t> blk = bytes(64, 2);
  ASSERT_EQ(mbuf_write(p.m, blk.data(), 64), 0);
  // The block is fetched without a wait, which is how the signal of its commit can remain pending.
  ASSERT_EQ(mbuf_read_ref(p.m, &len), p.m->data);
  ASSERT_EQ(mbuf_read_unref(p.m), 0);
  t0 = os_monotonic_ms();
  EXPECT_EQ(mbuf_read_ref_wait(p.m, &len, 30), nullptr);
  EXPECT_GE(os_monotonic_ms() - t0, 25u);

  std::thread producer([&p, &blk] {
    os_msleep(20);
    mbuf_write(p.m, blk.data(), 7);
  });
  t0 = os_monotonic_ms();
  // The commit comes after about 20 ms while the wait may last 20 s, so ending in under 10 s shows
  // that the commit woke the reader and not the time limit.
  void *b = mbuf_read_ref_wait(p.m, &len, 20000);
  spent = os_monotonic_ms() - t0;
  producer.join();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, 7u);
  EXPECT_LT(spent, 10000u);
}

TEST(Mbuf, ProducerAndConsumerThreadsPassAStreamThrough) {
  constexpr uint32_t kBlock = 512, kBlocks = 8;
  Pipe p(kBlock * kBlocks, kBlock);
  ASSERT_NE(p.m, nullptr);
  // One pass of the hand-over: at most max blocks, the last one short.
  std::vector<uint8_t> src;
  // 7 * 512 + 123 = 3707 bytes, which take all 8 blocks, the last holding 123.
  for (uint32_t i = 0; i < kBlock * (kBlocks - 1) + 123; i++) src.push_back((uint8_t)(i * 31 + 7));
  std::vector<uint8_t> got;
  std::thread consumer([&p, &got] {
    const uint64_t deadline = os_monotonic_ms() + 20000;
    while (os_monotonic_ms() < deadline) {
      uint32_t len = 0;
      const uint8_t *b = static_cast<const uint8_t *>(mbuf_read_ref_wait(p.m, &len, 1));
      if (b == nullptr) continue;
      // The bytes are copied before the release, since b points into the pipe's own memory.
      got.insert(got.end(), b, b + len);
      mbuf_read_unref(p.m);
      // A short block marks the end of the stream. The source length must therefore not be a
      // multiple of kBlock, or the consumer would run on to its deadline.
      if (len < kBlock) break;
    }
  });
  mbuf_reset(p.m);
  for (size_t off = 0; off < src.size(); off += kBlock) {
    void *dst = nullptr;
    // Each wait has a deadline, so a lost block ends in a failed check and not in a hanging test.
    const uint64_t deadline = os_monotonic_ms() + 20000;
    while ((dst = mbuf_alloc(p.m)) == nullptr && os_monotonic_ms() < deadline) os_msleep(1);
    ASSERT_NE(dst, nullptr);
    const uint32_t n = (uint32_t)std::min<size_t>(kBlock, src.size() - off);
    memcpy(dst, src.data() + off, n);
    mbuf_alloc_unref(p.m, n);
  }
  const uint64_t deadline = os_monotonic_ms() + 20000;
  int empty = 0;
  // The pipe is empty only when the consumer has released the last block. Each call waits 1 ms at
  // most, so the loop sets the overall limit.
  while (!(empty = mbuf_wait_empty(p.m, 1)) && os_monotonic_ms() < deadline) {
  }
  consumer.join();
  EXPECT_EQ(empty, 1);
  // Compared only after the join, because until then the consumer may still be adding to got.
  EXPECT_EQ(got, src);
}

TEST(Mbuf, WriteWaitGetsRoomFreedWhileItWaits) {
  Pipe p(128, 64);  // two blocks per pass
  ASSERT_NE(p.m, nullptr);
  const std::vector<uint8_t> blk = bytes(64, 4);
  ASSERT_EQ(mbuf_write(p.m, blk.data(), 64), 0);
  ASSERT_EQ(mbuf_write(p.m, blk.data(), 64), 0);
  // Room is freed, but the second block of the pass is at the end of the area:
  // mbuf_write_wait sees room and then fails on the end of the pass.
  std::thread consumer([&p] {
    os_msleep(20);
    uint32_t len;
    mbuf_read_ref(p.m, &len);
    mbuf_read_unref(p.m);
  });
  EXPECT_EQ(mbuf_write_wait(p.m, blk.data(), 64, 20000), -1);
  consumer.join();
  // The failed write has committed nothing, so one of the two blocks is in use.
  EXPECT_EQ(mbuf_is_full(p.m), 0);

  Pipe q(192, 64);  // three blocks per pass, two in use
  ASSERT_NE(q.m, nullptr);
  ASSERT_EQ(mbuf_write(q.m, blk.data(), 64), 0);
  // There is room at once and the pass has not ended, so the long limit is not needed.
  EXPECT_EQ(mbuf_write_wait(q.m, blk.data(), 64, 20000), 0);
  EXPECT_EQ(q.m->used, 2u);
}

TEST(Mbuf2, HandsOutWholeBlocksUntilTheEndOfThePass) {
  Array a(10, 4);
  ASSERT_NE(a.m, nullptr);
  // 10 / 4 rounds down: only 2 whole blocks are handed out, although the memory holds 12 bytes.
  EXPECT_EQ(a.m->max_idx, 2u);
  mbuf2_block_t *b0 = mbuf2_get_block(a.m);
  mbuf2_block_t *b1 = mbuf2_get_block(a.m);
  ASSERT_NE(b0, nullptr);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b0->data, a.m->data);
  EXPECT_EQ(b1->data, a.m->data + 4);
  EXPECT_NE(b0, b1);
  // The area rounds up to whole blocks: the third block exists in memory.
  memset(a.m->data, 0, 12);
  {
    LogCapture cap;
    EXPECT_EQ(mbuf2_get_block(a.m), nullptr);
    EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed\n")) << cap.text();
  }
  // Values left in a block from the earlier pass do not stop it from being handed out again. After
  // the reset the same block comes back, so pointers kept from before now refer to the new owner's
  // data.
  b0->len = 4;
  b0->idx = 0;
  mbuf2_reset(a.m);
  mbuf2_block_t *again = mbuf2_get_block(a.m);
  EXPECT_EQ(again, b0);
  EXPECT_EQ(again->data, a.m->data);
}

// The last call asks for 4294967295 bytes in blocks of 4294967294. That rounds up to two blocks,
// or 8589934588 bytes, which no longer fits in 32 bits.
TEST(Mbuf2, InitRefusesBadSizes) {
  struct Case {
    uint32_t all, block;
    const char *line;
  } cases[] = {
      {2, 1, "expr[all_size>2]: chk_assert failed\n"},
      {10, 0, "expr[block_size>0]: chk_assert failed\n"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(mbuf2_init(c.all, c.block), nullptr);
    EXPECT_TRUE(cap.contains(c.line)) << cap.text();
  }
  // Rounding up to whole blocks must not wrap the area's size.
  EXPECT_EQ(mbuf2_init(UINT32_MAX, UINT32_MAX - 1), nullptr);
}
