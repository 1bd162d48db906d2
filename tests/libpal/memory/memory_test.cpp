// Page size, physical memory and byte-order loads and stores.
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpal/memory/memory.h"
#include "support/log_capture.h"

namespace {

TEST(MemInit, LearnsPageSizeAndPhysicalMemory) {
  // The capture must exist before mem_init and at the verbose level, or the page size line would
  // be missed.
  LogCapture cap(LOG2_VERB);
  EXPECT_EQ(mem_init(), 0);
  const long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(mem_pagesize, (uint32_t)page);
  // The factors are widened first, because the product can exceed 32 bits.
  EXPECT_EQ(mem_phys_bytes, (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)page);
  EXPECT_GT(mem_phys_bytes, 0u);
  EXPECT_TRUE(cap.contains("pagesize=" + std::to_string(page))) << cap.text();
  // The system's answer is taken as it is, on 32-bit targets too.
  EXPECT_FALSE(cap.contains("mem_pagesize get failed")) << cap.text();
}

// The leading 0xAA must not show up in a value loaded from offset 1.
const uint8_t kBytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(MemByteOrder, LoadsAtAnyOffsetInEitherOrder) {
  // Offset 1 is unaligned for every width.
  uint16_t h16;
  uint32_t h32;
  uint64_t h64;
  // Copying the bytes gives the expected value in the machine's own order without an unaligned
  // access.
  memcpy(&h16, kBytes + 1, 2);
  memcpy(&h32, kBytes + 1, 4);
  memcpy(&h64, kBytes + 1, 8);
  EXPECT_EQ(mem_load_u16(0, kBytes, 1), h16);
  EXPECT_EQ(mem_load_u32(0, kBytes, 1), h32);
  EXPECT_EQ(mem_load_u64(0, kBytes, 1), h64);
  EXPECT_EQ(mem_load_u16(1, kBytes, 1), __builtin_bswap16(h16));
  EXPECT_EQ(mem_load_u32(7, kBytes, 1), __builtin_bswap32(h32));  // any non-zero swap
  EXPECT_EQ(mem_load_u64(1, kBytes, 1), __builtin_bswap64(h64));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // On a little-endian machine a swapped load reads the bytes as big-endian, so 01 02 03 04 gives
  // 0x01020304.
  EXPECT_EQ(mem_load_u32(1, kBytes, 1), 0x01020304u);
  EXPECT_EQ(mem_load_u64(1, kBytes, 1), UINT64_C(0x0102030405060708));
#endif
}

// Loads swap for any non-zero argument but stores for 1 alone, so a value such as 2 must not be
// passed to both in the belief that they match.
TEST(MemByteOrder, StoresSwapOnlyForSwapOne) {
  const struct {
    int swap;
    bool reversed;
  } cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
  for (const auto &c : cases) {
    // The 64-bit store at offset 3 ends at 3 + 8 = 11, exactly the buffer's size.
    uint8_t buf[11] = {};
    mem_store_u16(c.swap, buf, 1, 0x0102);
    // Loading with the order the row expects gives the value back only if the store used that same
    // order.
    EXPECT_EQ(mem_load_u16(c.reversed, buf, 1), 0x0102) << c.swap;
    mem_store_u32(c.swap, buf, 3, 0x01020304u);
    EXPECT_EQ(mem_load_u32(c.reversed, buf, 3), 0x01020304u) << c.swap;
    mem_store_u64(c.swap, buf, 3, UINT64_C(0x0102030405060708));
    EXPECT_EQ(mem_load_u64(c.reversed, buf, 3), UINT64_C(0x0102030405060708)) << c.swap;
    EXPECT_EQ(buf[0], 0) << "no byte before the offset is written";
  }
}

}  // namespace
