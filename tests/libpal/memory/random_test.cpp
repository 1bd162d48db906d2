/*
 * Checks random fills word by word: a test seeds the generator, draws the expected 32-bit words,
 * seeds again and compares the filled buffer with them.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "libpal/memory/random.h"
#include "libpal/basic/pl_random.h"
#include "support/log_capture.h"

TEST(MemoryRandom, FastFillTakesWholeWordsThenTheHeadOfOneMore) {
  pl_rand_fast_seed(12345);
  uint32_t w1 = pl_rand_fast(), w2 = pl_rand_fast();
  pl_rand_fast_seed(12345);

  // The 0xEE filler exposes writes past the request: seven bytes take w1 and three bytes of w2, so
  // buf[7] must stay.
  uint8_t buf[8];
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(memory_random_imp(0, buf, 7), 7);
  EXPECT_EQ(memcmp(buf, &w1, 4), 0);
  EXPECT_EQ(memcmp(buf + 4, &w2, 3), 0);
  EXPECT_EQ(buf[7], 0xEE);
}

TEST(MemoryRandom, OtherTypesDrawFromTheSystemGenerator) {
  srand(99);
  uint32_t w1 = pl_rand32_proc(), w2 = pl_rand32_proc();
  srand(99);
  uint8_t buf[8];
  EXPECT_EQ(memory_random_imp(5, buf, 8), 8);
  EXPECT_EQ(memcmp(buf, &w1, 4), 0);
  EXPECT_EQ(memcmp(buf + 4, &w2, 4), 0);
}

TEST(MemoryRandom, EmptyAndNullBuffers) {
  uint8_t b = 0x55;
  EXPECT_EQ(memory_random(&b, 0), 0);
  EXPECT_EQ(b, 0x55);
  LogCapture cap;
  EXPECT_EQ(memory_random(nullptr, 4), -1);
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines()[0], "expr[buf]: chk_assert failed\n");
}

TEST(MemoryRandom, SeededFillFillsTheWholeBuffer) {
  uint8_t buf[64] = {};
  EXPECT_EQ(memory_random_srand(buf, sizeof(buf)), 64);
  // A random byte is zero once in 256, so 16 zeros among 64 practically means an unfilled stretch.
  int zeros = 0;
  for (uint8_t c : buf) zeros += c == 0;
  EXPECT_LT(zeros, 16);
}
