// Byte buffer, blob cursor and single-allocation helpers.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "support/fixtures.h"

namespace {

TEST(MemBuf, AppendGrowsInWholePagesAndKeepsTheNul) {
  mem_buf_t b;
  mem_buf_zero(&b);
  // Distinct letters make a misplaced or lost byte show up when the whole content is compared
  // below.
  const std::string ten(10, 'a'), more(5000, 'b');
  ASSERT_EQ(mem_buf_append(&b, ten.data(), 10), 0);
  // Ten bytes and the NUL need 11, and the capacity is raised to one 4096-byte page.
  EXPECT_EQ(b.cap, 4096u);
  EXPECT_EQ(b.len, 10u);
  EXPECT_EQ(b.data[10], '\0');
  ASSERT_EQ(mem_buf_append(&b, more.data(), 5000), 0);
  // The 5011 is 10 bytes held, 5000 added and the NUL. Doubled it is 10022, which takes three
  // pages.
  EXPECT_EQ(b.cap, 12288u);  // 2 * 5011 raised to whole pages
  EXPECT_EQ(b.len, 5010u);
  EXPECT_EQ(std::string(b.data), ten + more);
  ASSERT_EQ(mem_buf_append(&b, "", 0), 0);
  EXPECT_EQ(b.len, 5010u);
  // A write reports the number of bytes taken, while an append reports 0 or -1.
  EXPECT_EQ(mem_buf_write(&b, "xyz", 3), 3);
  EXPECT_EQ(std::string(b.data + 5010), "xyz");
  EXPECT_EQ(mem_buf_exit(&b), 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.cap, 0u);
}

TEST(MemBuf, FailedGrowthLeavesTheBufferUnchanged) {
  mem_buf_t b;
  ASSERT_EQ(mem_buf_init(&b, 10), 0);
  EXPECT_EQ(b.cap, 4096u);
  ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
  const std::string big(5000, 'z');
  {
    // The 3 bytes held, 5000 more and the NUL exceed the 4096 already allocated, so the append
    // must reallocate and meets the failure.
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_EQ(mem_buf_append(&b, big.data(), 5000), -1);
    EXPECT_EQ(mem_buf_write(&b, big.data(), 5000), 5000) << "the one failure is used up";
  }
  EXPECT_EQ(std::string(b.data, 3), "abc");
  mem_buf_exit(&b);
}

TEST(MemBuf, ReserveSetLenAndClear) {
  mem_buf_t b;
  mem_buf_zero(&b);
  EXPECT_EQ(mem_buf_reserve(&b, 0), 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(mem_buf_clear(&b), 0);  // no data: nothing to terminate
  EXPECT_EQ(mem_buf_reserve(&b, 4097), 0);
  // One byte over a page takes a second page. There is no doubling here: twice 4097 would have
  // needed 12288.
  EXPECT_EQ(b.cap, 8192u);
  EXPECT_EQ(mem_buf_reserve(&b, 100), 0);
  EXPECT_EQ(b.cap, 8192u);
  // Setting the length grows the buffer by itself. 9000 goes up to three pages, again without
  // doubling.
  EXPECT_EQ(mem_buf_set_len(&b, 9000), 0);
  EXPECT_EQ(b.len, 9000u);
  EXPECT_EQ(b.cap, 12288u);
  EXPECT_EQ(mem_buf_reset(&b), 0);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.data[0], '\0');
  EXPECT_EQ(b.cap, 12288u);
  // UINT32_MAX rounded up to a whole page no longer fits in 32 bits, so the request is refused and
  // the capacity stays.
  EXPECT_EQ(mem_buf_reserve(&b, UINT32_MAX), -1);
  EXPECT_EQ(b.cap, 12288u);
  mem_buf_exit(&b);
}

TEST(MemBuf, DetachHandsOverDataOrNull) {
  mem_buf_t *b = mem_buf_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cap, 4096u);
  // A non-null start value proves that detaching really stores NULL. The new buffer already has a
  // page, yet with length 0 no block is handed over.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(mem_buf_detach(b, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(b->data, nullptr);
  // A detached buffer stays usable, and the next append allocates again.
  ASSERT_EQ(mem_buf_append(b, "hi", 2), 0);
  EXPECT_EQ(mem_buf_detach(b, &out), 0);
  EXPECT_STREQ(out, "hi");
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->len, 0u);
  // The detached block now belongs to the caller, so it is freed separately from the buffer
  // object.
  os_free(out);
  mem_buf_free(b);
  mem_buf_free(NULL);
}

TEST(MemBlob, ReadsToTheEndThenGivesZero) {
  const char data[] = {1, 2, 3, 4};
  mem_blob_t *b = mem_blob_new(data, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->data, static_cast<const void *>(data));
  char buf[10];
  EXPECT_EQ(mem_blob_read(b, buf, 3), 3u);
  EXPECT_EQ(mem_blob_read(b, buf, 10), 1u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(mem_blob_read(b, buf, 10), 0u);

  mem_buf_t s;
  mem_buf_zero(&s);
  ASSERT_EQ(mem_buf_append(&s, "hello", 5), 0);
  // Taking over a buffer replaces the old content and rewinds the cursor. It stood at 4, yet the
  // next read gives all 5 bytes, and the source is left without data.
  EXPECT_EQ(mem_blob_take(b, &s), 0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(b->size, 5u);
  EXPECT_EQ(mem_blob_read(b, buf, 10), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  mem_blob_free(b);
}

TEST(MemCallocParts, CarvesZeroedPartsFromOneBlock) {
  void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  // The head size is followed by pairs of pointer and size up to a null pointer. That end mark is
  // cast because a bare NULL may be passed as an integer in a variable argument list. The total is
  // 8 + 16 + 0 + 4 = 28 bytes.
  char *block = static_cast<char *>(mem_calloc_parts(8, &p1, 16u, &p2, 0u, &p3, 4u, (void **)NULL));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(p1, block + 8);
  EXPECT_EQ(p2, block + 24);
  // The empty second part takes no room, so the third starts at the same address, 8 + 16 = 24.
  EXPECT_EQ(p3, block + 24);
  for (int i = 0; i < 28; i++) EXPECT_EQ(block[i], 0);
  os_free(block);
}

TEST(MemCallocParts, FailureLeavesEveryPartNull) {
  void *p1 = reinterpret_cast<void *>(1), *p2 = reinterpret_cast<void *>(1);
  {
    FailNthAlloc fail(1);
    EXPECT_EQ(mem_calloc_parts(8, &p1, 16u, (void **)NULL), nullptr);
  }
  EXPECT_EQ(p1, nullptr);
  p1 = reinterpret_cast<void *>(1);
  // In 32 bits the sum UINT32_MAX + 16 + 1 would wrap to 16 and give a block far too small.
  EXPECT_EQ(mem_calloc_parts(UINT32_MAX, &p1, 16u, &p2, 1u, (void **)NULL), nullptr);
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(p2, nullptr);
}

TEST(MemStrsPack, PacksStringsWithTheirNuls) {
  uint32_t len = 0;
  char *p = static_cast<char *>(mem_strs_pack(&len, "a", "bc", (char *)NULL));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 5u);
  // The explicit length is needed because the text holds a NUL in the middle: 2 bytes for "a" and
  // 3 for "bc".
  EXPECT_EQ(std::string(p, 5), std::string("a\0bc\0", 5));
  os_free(p);
  p = static_cast<char *>(mem_strs_pack(NULL, "", (char *)NULL));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], '\0');
  os_free(p);
  {
    FailNthAlloc fail(1);
    // A stale non-zero length shows that a failed call resets it.
    len = 9;
    EXPECT_EQ(mem_strs_pack(&len, "a", (char *)NULL), nullptr);
    EXPECT_EQ(len, 0u);
  }
}

}  // namespace
