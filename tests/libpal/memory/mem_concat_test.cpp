// Bounded concatenation of strings and pieces.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/memory/mem_str.h"
#include "support/log_capture.h"

namespace {

std::string bytes(const char *buf, size_t n) { return std::string(buf, n); }

TEST(MemAddStrs, CopiesEachStringWithItsNul) {
  char buf[8];
  // The filler marks bytes that were not written, here and in the tests below.
  memset(buf, 'x', sizeof buf);
  // Each string needs its length plus one, so 3 + 3 fills the room of 6 exactly.
  EXPECT_EQ(mem_add_strs(buf, 6, "ab", "cd", (char *)NULL), 6);
  EXPECT_EQ(bytes(buf, 7), std::string("ab\0cd\0x", 7));
  EXPECT_EQ(mem_add_strs(buf, 6, (char *)NULL), 0);
  EXPECT_EQ(mem_add_strs(buf, 1, "", (char *)NULL), 1);
}

TEST(MemAddStrs, RefusesAStringThatDoesNotFit) {
  LogCapture cap;
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // "ab" takes 3 of the 5 bytes and "cd" needs 3 more. The call fails, but the string already
  // copied stays in the buffer.
  EXPECT_EQ(mem_add_strs(buf, 5, "ab", "cd", (char *)NULL), -1);
  EXPECT_EQ(bytes(buf, 6), std::string("ab\0xxx", 6));
  EXPECT_TRUE(cap.contains("expr[slen <= blen]: chk_assert failed")) << cap.text();
  // Even an empty string needs one byte for its NUL.
  EXPECT_EQ(mem_add_strs(buf, 0, "", (char *)NULL), -1);
}

TEST(MemAddStrs2, CutsToTheRoomAndKeepsTheEndTerminated) {
  const struct {
    uint32_t blen;
    const char *a, *b;
    int result;
    std::string want;
  } cases[] = {
      {4, "abcdef", NULL, 4, std::string("abc\0", 4)},
      {4, "abc", NULL, 4, std::string("abc\0", 4)},
      {6, "ab", "cdef", 6, std::string("ab\0cd\0", 6)},
      {3, "ab", "cd", 3, std::string("ab\0", 3)},
      {8, "ab", "cd", 6, std::string("ab\0cd\0", 6)},
      {0, "ab", NULL, 0, ""},
  };
  // The result counts the bytes used, NULs included. With room 6, "ab" takes 3 and "cdef" is cut
  // to "cd" and a NUL. With room 3, "ab" uses everything and "cd" is dropped.
  for (const auto &c : cases) {
    // The largest room is 8, so a ninth byte is needed for the check just past the end.
    char buf[9];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mem_add_strs2(buf, c.blen, c.a, c.b, (char *)NULL), c.result) << c.blen << c.a;
    EXPECT_EQ(bytes(buf, c.want.size()), c.want);
    EXPECT_EQ(buf[c.blen], 'x') << "nothing written past blen";
  }
}

TEST(MemAddIovs, StrictAndCuttingForms) {
  const mem_iov_t v[] = {{"abc", 3}, {"de", 2}};
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // Pieces are copied without a NUL between or after them, so 3 + 2 bytes fit in 5.
  EXPECT_EQ(mem_add_iovs(buf, 5, v, 2), 5);
  EXPECT_EQ(bytes(buf, 6), "abcdex");
  {
    LogCapture cap;
    // "abc" leaves one byte and "de" needs two.
    EXPECT_EQ(mem_add_iovs(buf, 4, v, 2), -1);
    EXPECT_TRUE(cap.contains("expr[slen <= blen]: chk_assert failed"));
  }
  memset(buf, 'x', sizeof buf);
  // The cut form gives up the last byte for a NUL: "abcd" would fill the room, so the 'd' is
  // overwritten.
  EXPECT_EQ(mem_add_iovs2(buf, 4, v, 2), 4);
  EXPECT_EQ(bytes(buf, 5), std::string("abc\0x", 5));
  memset(buf, 'x', sizeof buf);
  // A piece ending exactly at the buffer's end also has its last byte cut.
  EXPECT_EQ(mem_add_iovs2(buf, 5, v, 2), 5);
  EXPECT_EQ(bytes(buf, 6), std::string("abcd\0x", 6));
  EXPECT_EQ(mem_add_iovs2(buf, 8, v, 2), 5);
  // A null array adds nothing, whatever its count says.
  EXPECT_EQ(mem_add_iovs2(buf, 8, NULL, 2), 0);
}

}  // namespace
