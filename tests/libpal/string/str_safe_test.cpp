/*
 * Drives bounded copy, append, format and prepend routines with byte counts at and just past the
 * limit, checking the return code, the destination text and the logged sizes. Destinations with
 * guard bytes show whether a call wrote beyond the size it was given. Strict forms fail on
 * overflow, while truncating forms keep what fits. The second half swaps in an allocator that
 * refuses one size and expects the allocation helpers to exit with status 1. Those failures run
 * inside death-test child processes, so the swapped allocator does not reach the tests that
 * follow.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "support/log_capture.h"

namespace {

// A destination of `size` bytes followed by guard bytes that no call may touch.
struct Guarded {
  char mem[64];
  unsigned size;
  // The 'Z' fill must come before the copy, since it covers the whole array. The initial text with
  // its NUL has to fit in sz, or it would itself overwrite guard bytes and make guard_intact()
  // fail. A size below 64 is needed for there to be guard bytes at all.
  explicit Guarded(unsigned sz, const char *init = "") : size(sz) {
    memset(mem, 'Z', sizeof mem);
    memcpy(mem, init, strlen(init) + 1);
  }
  char *dst() { return mem; }
  // Scans from the first byte past the claimed size to the end of the array, so a single stray NUL
  // written there is caught too.
  bool guard_intact() const {
    for (size_t i = size; i < sizeof mem; ++i)
      if (mem[i] != 'Z') return false;
    return true;
  }
};

}  // namespace

// Nine characters and the NUL fill the 10 bytes exactly, which is the largest text that passes.
TEST(StrSafecopy, FitsWithItsNul) {
  Guarded g(10);
  EXPECT_EQ(str_safecopy(g.dst(), g.size, "123456789"), 0);
  EXPECT_STREQ(g.dst(), "123456789");
  EXPECT_TRUE(g.guard_intact());
}

// One byte less than the text needs. The return value 34 is ERANGE on Linux, the same code that
// goes into errno, and the old text is dropped rather than kept. More than one line is logged, and
// the first of them carries the sizes.
TEST(StrSafecopy, OverflowEmptiesDestinationAndReportsErange) {
  LogCapture cap;
  Guarded g(9, "old");
  errno = 0;
  EXPECT_EQ(str_safecopy(g.dst(), g.size, "123456789"), 34);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.guard_intact());
  ASSERT_GE(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0], "buf_size=9 need_size=10 head=[123456789]\n");
}

// The source has 6 + 40 = 46 characters, so need_size is 47. The head is cut to 31 source
// characters first and loses its line ends afterwards: "ab\r\ncd" and 25 x make 31, and without CR
// and LF 29 are printed.
TEST(StrSafecopy, OverflowHeadIsOneLineOfAtMost31Characters) {
  LogCapture cap;
  char buf[4];
  const std::string src = "ab\r\ncd" + std::string(40, 'x');
  EXPECT_EQ(str_safecopy(buf, sizeof buf, src.c_str()), 34);
  EXPECT_EQ(cap.lines().at(0), "buf_size=4 need_size=47 head=[abcd" + std::string(25, 'x') + "]\n");
}

// Truncation counts as success here: the result is 0, errno stays untouched and nothing is logged.
// The _len form takes the size last and returns the number of characters stored, 3 for the cut
// text and 2 for the one that fits.
TEST(StrSafecopy, TruncatingFormsKeepWhatFits) {
  LogCapture cap;
  Guarded g(4);
  errno = 0;
  EXPECT_EQ(str_safecopy2(g.dst(), g.size, "abcdef"), 0);
  EXPECT_STREQ(g.dst(), "abc");
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(g.guard_intact());
  Guarded h(4);
  EXPECT_EQ(str_safecopy2_len(h.dst(), "abcdef", h.size), 3u);
  EXPECT_EQ(str_safecopy2_len(h.dst(), "ab", h.size), 2u);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

// The count decides how much is copied, so a NUL inside the source does not end the copy; memcmp
// is used because a string comparison would stop at that NUL. The terminator comes on top of the
// count: 3 bytes need a buffer of 4. With 0 as its last argument the _imp form truncates instead
// of failing.
TEST(StrSafecopy, CountedCopyTakesNulBytesLikeOthers) {
  Guarded g(8);
  EXPECT_EQ(str_safecopy_n(g.dst(), g.size, "a\0b", 3), 0);
  EXPECT_EQ(memcmp(g.dst(), "a\0b\0", 4), 0);
  LogCapture cap;
  Guarded s(3, "xy");
  EXPECT_EQ(str_safecopy_n(s.dst(), s.size, "abc", 3), 34);
  EXPECT_STREQ(s.dst(), "");
  EXPECT_EQ(cap.lines().at(0), "buf_size=3 need_size=4 head=[abc]\n");
  EXPECT_TRUE(s.guard_intact());
  Guarded t(3);
  EXPECT_EQ(str_safecopy_imp(t.dst(), t.size, "abcdef", 5, 0), 0);
  EXPECT_STREQ(t.dst(), "ab");
  EXPECT_TRUE(t.guard_intact());
}

// The test for equal pointers comes before the size checks. Otherwise size 2 would overflow on
// "abc", and size 0 would trip the assertion on the destination.
TEST(StrSafecopy, SameBufferReturnsAtOnce) {
  char buf[4] = "abc";
  EXPECT_EQ(str_safecopy(buf, 2, buf), 0);
  EXPECT_EQ(str_safecopy(buf, 0, buf), 0);
  EXPECT_STREQ(buf, "abc");
}

// Old and new text count together: 3 + 3 + 1 = 7 bytes against 6. The logged head shows the
// appended part alone. The truncating form keeps the old text and adds the two characters that
// still fit.
TEST(StrSafecat, StrictOverflowLosesTheOldTextToo) {
  LogCapture cap;
  Guarded g(6, "abc");
  errno = 0;
  EXPECT_EQ(str_safecat(g.dst(), g.size, "def"), 34);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.guard_intact());
  EXPECT_EQ(cap.lines().at(0), "buf_size=6 need_size=7 head=[def]\n");

  Guarded t(6, "abc");
  EXPECT_EQ(str_safecat2(t.dst(), t.size, "def"), 0);
  EXPECT_STREQ(t.dst(), "abcde");
  EXPECT_TRUE(t.guard_intact());

  Guarded ok(7, "abc");
  EXPECT_EQ(str_safecat(ok.dst(), ok.size, "def"), 0);
  EXPECT_STREQ(ok.dst(), "abcdef");
}

// The strict form does not append a part of the counted bytes: 2 + 5 + 1 = 8 exceeds 6, so the
// destination ends up empty.
TEST(StrSafecat, CountedAppendNeedsRoomForEveryByte) {
  LogCapture cap;
  Guarded g(6, "ab");  // room for 3 more characters
  EXPECT_EQ(str_safecat_n(g.dst(), g.size, "12345", 5), 34);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_EQ(cap.lines().at(0), "buf_size=6 need_size=8 head=[12345]\n");
  Guarded t(6, "ab");
  EXPECT_EQ(str_safecat_imp(t.dst(), t.size, "12345", 5, 0), 0);
  EXPECT_STREQ(t.dst(), "ab123");
  EXPECT_TRUE(t.guard_intact());
  Guarded ok(6, "ab");
  EXPECT_EQ(str_safecat_n(ok.dst(), ok.size, "123", 3), 0);
  EXPECT_STREQ(ok.dst(), "ab123");
}

// The last byte belongs to the NUL, so a 3-byte buffer takes two characters and the third append
// empties it.
TEST(StrSafecat, CharacterAppendStopsAtTheLastByte) {
  LogCapture cap;
  Guarded g(3);
  EXPECT_EQ(str_safecat_chr(g.dst(), g.size, 'a'), 0);
  EXPECT_EQ(str_safecat_chr(g.dst(), g.size, 'b'), 0);
  EXPECT_STREQ(g.dst(), "ab");
  EXPECT_EQ(str_safecat_chr(g.dst(), g.size, 'c'), 34);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.guard_intact());
}

// The strict form returns the length the full text would have had, 20, as snprintf does, so a
// caller detects overflow by comparing it with the size. The truncating form returns the stored
// length, 9. The log line names the format, not the expanded text.
TEST(StrSprintf, StrictOverflowReturnsTheUntruncatedLength) {
  LogCapture cap;
  Guarded g(10, "old");
  EXPECT_EQ(str_sprintf_s(g.dst(), g.size, "%s", "01234567890123456789"), 20);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.guard_intact());
  EXPECT_EQ(cap.lines().at(0), "buf_size=10 need_size=21 fmt=[%s]\n");

  Guarded t(10);
  EXPECT_EQ(str_sprintf_s2(t.dst(), t.size, "%s", "01234567890123456789"), 9);
  EXPECT_STREQ(t.dst(), "012345678");
  EXPECT_TRUE(t.guard_intact());

  Guarded ok(10);
  EXPECT_EQ(str_sprintf_s(ok.dst(), ok.size, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(ok.dst(), "42-ab");
}

// Success returns the length of the whole text, 3 + 4 = 7. After that 3 bytes remain and "xyz"
// needs 4, so the log reports the space left and not the full buffer size. Unlike str_safecat, a
// failed append keeps the old text.
TEST(StrSprintf, FormattedAppendKeepsTheOldTextOnFailure) {
  LogCapture cap;
  Guarded g(10, "abc");
  EXPECT_EQ(strcat_printf(g.dst(), g.size, "%d", 1234), 7);
  EXPECT_STREQ(g.dst(), "abc1234");
  EXPECT_EQ(strcat_printf(g.dst(), g.size, "%s", "xyz"), -1);
  EXPECT_STREQ(g.dst(), "abc1234");
  EXPECT_TRUE(cap.contains("buf_size=3 need_size=4 fmt=[%s]\n")) << cap.text();
  EXPECT_EQ(strcat_printf2(g.dst(), g.size, "%s", "xyz"), 9);
  EXPECT_STREQ(g.dst(), "abc1234xy");
  EXPECT_TRUE(g.guard_intact());

  // Without a NUL in the buffer there is no end to append to, so the call fails and leaves the
  // four bytes as they are.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strcat_printf(full, sizeof full, "x"), -1);
  EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

// A bad argument is treated as a programming error and ends the process, while an overflow returns
// a code. An unterminated destination also falls under this for str_safecat, although
// strcat_printf answers it with -1.
TEST(StrSafeDeathTest, BoundedCallsAssertTheirArguments) {
  char buf[4] = "";
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_DEATH(str_safecopy(nullptr, 4, "a"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH(str_safecat(buf, 0, "a"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH(str_sprintf_s(buf, 0, "a"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH(strcat_printf(nullptr, 4, "a"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH(str_safecopy(buf, 4, nullptr), "expr\\[_Expr_val\\]: \\(src\\) != NULL");
  EXPECT_DEATH(str_safecat(full, sizeof full, "x"),
               "expr\\[_Expr_val\\]: \\(\"String is not null terminated\" && 0\\)");
}

// "ab/" before "tail" takes 3 + 4 + 1 = 8 bytes and fits exactly. One more character makes 9 and
// empties the buffer.
TEST(StrSafe, AddHeadPrependsOrEmptiesOnOverflow) {
  LogCapture cap;
  Guarded g(8, "tail");
  EXPECT_EQ(str_add_head(g.dst(), g.size, "ab/"), 0);
  EXPECT_STREQ(g.dst(), "ab/tail");
  EXPECT_EQ(str_add_head(g.dst(), g.size, "x"), 34);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.guard_intact());
  EXPECT_EQ(cap.lines().at(0), "buf_size=8 need_size=9 head=[x]\n");
  // A head that alone overflows must not leave the old text looking complete.
  Guarded h(4, "ab");
  EXPECT_EQ(str_add_head(h.dst(), h.size, "long-head"), 34);
  EXPECT_STREQ(h.dst(), "");
}

// ---- Allocation that ends the process -------------------------------------------

namespace {

// Only requests of kRefused bytes fail, so the log routine itself still
// allocates and the crit line can be checked.
constexpr unsigned kRefused = 777;

// errno must be set by hand, because the expected crit lines contain its text, "Cannot allocate
// memory".
void *picky_malloc(unsigned size) {
  if (size == kRefused) {
    errno = ENOMEM;
    return nullptr;
  }
  return malloc(size);
}
// A refusal leaves the old block p allocated, as the standard realloc does.
void *picky_realloc(void *p, unsigned size) {
  if (size == kRefused) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, size);
}
void plain_free(void *p) { free(p); }

// Replaces the allocator for the whole process, so call it only inside EXPECT_EXIT, where the
// child process takes the change and the parent keeps its own allocator.
void starve() { pl_malloc_init(picky_malloc, picky_realloc, plain_free); }

const std::string kLong(kRefused - 1, 'x');  // its copy needs kRefused bytes

// A bad level name leaves the level below crit, so the crit record is
// filtered and cannot end the process itself.
void filter_crit() { log2_ioctl(NULL, LOG2_IOC_SET_LEVEL_STR, (intptr_t) "bogus", 0); }

}  // namespace

// The comma expressions set up the child and then make the failing call. safe_calloc(7, 111) asks
// for 7 * 111 = 777 bytes and so meets the refused size. The null strdup and the -1 request fail
// without the refusing allocator. No message is expected, so exit status 1 is the whole check.
TEST(SafeAllocDeathTest, FailureEndsTheProcessEvenWhenTheCritRecordIsFiltered) {
  char *out = nullptr;
  EXPECT_EXIT((filter_crit(), starve(), safe_malloc(kRefused)), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), starve(), safe_calloc(7, 111)), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), starve(), safe_realloc(nullptr, kRefused)), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), starve(), safe_strdup(kLong.c_str())), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), safe_strdup(nullptr)), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), starve(), safe_asprintf(&out, "%s", kLong.c_str())), testing::ExitedWithCode(1), "");
  EXPECT_EXIT((filter_crit(), safe_malloc(-1)), testing::ExitedWithCode(1), "");
}

// The level is left alone here, so the crit line reaches stderr, where EXPECT_EXIT looks for it.
// The calloc message prints its two factors, "7-111", and not their product.
TEST(SafeAllocDeathTest, FailureLogsTheCritLine) {
  EXPECT_EXIT((starve(), safe_malloc(kRefused)), testing::ExitedWithCode(1),
              "Failed to malloc 777 bytes of memory: Cannot allocate memory. Bailing out");
  EXPECT_EXIT((starve(), safe_calloc(7, 111)), testing::ExitedWithCode(1),
              "Failed to calloc 7-111 bytes of memory: Cannot allocate memory. Bailing out");
  EXPECT_EXIT((starve(), safe_realloc(nullptr, kRefused)), testing::ExitedWithCode(1),
              "Failed to realloc buffer to 777 bytes of memory: Cannot allocate memory. Bailing out");
  EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
              "safe_strdup called with NULL which would have crashed strdup. Bailing out");
  EXPECT_EXIT((starve(), safe_strdup(kLong.c_str())), testing::ExitedWithCode(1),
              "Failed to duplicate a string: Cannot allocate memory. Bailing out");
  char *out = nullptr;
  EXPECT_EXIT((starve(), safe_asprintf(&out, "%s", kLong.c_str())), testing::ExitedWithCode(1),
              "Failed to vasprintf: Cannot allocate memory. Bailing out");
}

TEST(SafeAlloc, SuccessReturnsZeroFilledBlocks) {
  unsigned char *p = static_cast<unsigned char *>(safe_malloc(32));
  unsigned char *q = static_cast<unsigned char *>(safe_calloc(4, 8));
  // The OR of two bytes is 0 only if both are, so one check covers both blocks. It has to run
  // before p is resized.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(p[i] | q[i], 0);
  // The block may move, so p must take the returned pointer before it is used or freed.
  p = static_cast<unsigned char *>(safe_realloc(p, 64));
  char *s = safe_strdup("abc");
  EXPECT_STREQ(s, "abc");
  char *f = nullptr;
  EXPECT_EQ(safe_asprintf(&f, "%s-%d", "x", 7), 3);
  EXPECT_STREQ(f, "x-7");
  os_free(p);
  os_free(q);
  os_free(s);
  os_free(f);
}
