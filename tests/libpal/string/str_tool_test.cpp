/*
 * Exercises text editing that works mostly in the caller's own buffer: adding a final character,
 * trimming, deleting, erasing, changing case and wiping. Inputs are therefore copied into writable
 * arrays before the call, and the edited text is compared afterwards. Sizes and guard characters
 * matter where text can grow. Line-end conversion can double the length, so it returns a new block
 * that the test frees.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_tool.h"
#include "support/log_capture.h"

// With size 4, "abc" and its NUL leave no room, so the c is replaced by the line end. Each size is
// smaller than the array, which makes buf[k.size] the first byte the call must not touch.
TEST(StrAddChrTail, EndsTheTextWithTheCharacter) {
  struct Case { const char *in; uint32_t size; const char *out; };
  const Case cases[] = {
      {"abc", 10, "abc\n"},
      {"abc", 4, "ab\n"},     // the text fills the buffer: its last character gives way
      {"abc\n", 5, "abc\n"},  // already there
      {"", 2, "\n"},
  };
  for (const Case &k : cases) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    strcpy(buf, k.in);
    EXPECT_EQ(str_add_chr_not_exist_tail(buf, k.size, '\n'), 0) << k.in;
    EXPECT_STREQ(buf, k.out) << k.in;
    EXPECT_EQ(buf[k.size], 'Z') << k.in << ": wrote past the buffer";
  }
}

// A refusal returns -1 and changes nothing, neither the text nor the byte behind the claimed size.
TEST(StrAddChrTail, BufferWithoutRoomIsRefused) {
  LogCapture cap;
  char one[2] = {'\0', 'Z'};
  EXPECT_EQ(str_add_chr_not_exist_tail(one, 1, '\n'), -1);  // c and its NUL need 2 bytes
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'Z');
  EXPECT_EQ(cap.lines().at(0), "expr[len+1 <= slen || slen >= 2]: chk_assert failed\n");

  char text[8] = "abcdef";  // the text is longer than the size claimed
  EXPECT_EQ(str_add_chr_not_exist_tail(text, 4, '\n'), -1);
  EXPECT_STREQ(text, "abcdef");
  EXPECT_EQ(str_add_chr_not_exist_tail(text, 0, '\n'), -1);
}

// Bytes above 0x7F are negative where char is signed and must not be taken for blanks; 0xA0, a
// no-break space in Latin-1, has to survive.
TEST(StrTrim, StripsBothEndsButNotHighBytes) {
  struct Case { const char *in; const char *out; };
  const Case cases[] = {
      {"  x y \t", "x y"},
      {" \t\r\n ", ""},
      {"", ""},
      {"\xC3\xA9 x \xC3\xA9", "\xC3\xA9 x \xC3\xA9"},
      {" \xA0x\xA0 ", "\xA0x\xA0"},
  };
  for (const Case &k : cases) {
    char buf[32];
    strcpy(buf, k.in);
    EXPECT_STREQ(str_trim(buf), k.out) << k.in;
  }
  // Quotes of both kinds are stripped from each end separately, so they need not match or come in
  // pairs.
  char q[] = "'\"abc\"";
  EXPECT_STREQ(str_trim_quotes(q), "abc");
  char q2[] = "'abc";
  EXPECT_STREQ(str_trim_quotes(q2), "abc");
  char c[] = "//a/b//";
  EXPECT_STREQ(str_trim_chr(c, '/'), "a/b");
}

// A line end is not a blank for str_rtrim_space, so it also shields the blank before it. The set
// form takes its characters in whatever order they occur.
TEST(StrTrim, RightTrimsKeepLineEnds) {
  char a[] = "ab \t\v\f";
  EXPECT_STREQ(str_rtrim_space(a), "ab");
  char b[] = "ab \n";
  EXPECT_STREQ(str_rtrim_space(b), "ab \n");
  char c[] = "ab,;,";
  EXPECT_STREQ(str_rtrim_set(c, ";,"), "ab");
  char d[] = "a//";
  EXPECT_STREQ(str_rtrim_chr(d, '/'), "a");
}

// str_delchar removes every occurrence, while str_rdelchar removes just the last one and does
// nothing for a NUL character. Squeezing leaves one character of each run, even at the end of the
// text.
TEST(StrTool, DeletionsAndSqueeze) {
  char a[] = "a-b_c-d";
  EXPECT_STREQ(str_del_chrs(a, "-_"), "abcd");
  char b[] = "a-b_c-d";
  EXPECT_STREQ(str_del_each_chr(b, "-_"), "abcd");
  char c[] = "a-b-c";
  EXPECT_STREQ(str_delchar(c, '-'), "abc");
  char d[] = "a-b-c";
  EXPECT_STREQ(str_rdelchar(d, '-'), "a-bc");
  char e[] = "abc";
  EXPECT_STREQ(str_rdelchar(e, 0), "abc");
  char f[] = "a//b///c//";
  EXPECT_STREQ(str_squeeze_chr(f, '/'), "a/b/c/");
  char g[] = "name.tar.gz";
  EXPECT_STREQ(str_del_tail_str(g, ".gz"), "name.tar");
  EXPECT_STREQ(str_del_tail_str(g, ".GZ"), "name.tar");
}

TEST(StrToolDeathTest, RdelcharOfNullIsAHardAssertion) {
  EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "expr\\[str!=NULL\\]: assert failed");
}

// A pair is removed only if both ends match, and a lone "[" cannot serve as both. str_strip_ends
// does not look at the characters it drops, so two characters leave an empty text.
TEST(StrTool, StripEndsAndPairs) {
  struct Case { const char *in; const char *out; };
  const Case pairs[] = {{"[ab]", "ab"}, {"[]", ""}, {"[ab", "[ab"}, {"ab]", "ab]"}, {"[", "["}, {"", ""}};
  for (const Case &k : pairs) {
    char buf[8];
    strcpy(buf, k.in);
    EXPECT_STREQ(str_strip_pair(buf, '[', ']'), k.out) << k.in;
  }
  char two[] = "ab";
  EXPECT_STREQ(str_strip_ends(two), "");
  char three[] = "abc";
  EXPECT_STREQ(str_strip_ends(three), "b");
}

// A count that runs past the end is cut there, and a position at or past the length changes
// nothing. The copying form obeys the same limits but leaves its source as it was.
TEST(StrTool, EraseDeletesWithinTheText) {
  struct Case { uint32_t pos, n; const char *out; };
  const Case cases[] = {{2, 10, "ab"}, {6, 1, "abcdef"}, {9, 1, "abcdef"}, {0, 2, "cdef"}, {1, 0, "abcdef"}};
  for (const Case &k : cases) {
    char buf[8] = "abcdef";
    EXPECT_STREQ(str_erase(buf, k.pos, k.n), k.out) << k.pos << "," << k.n;
    char dst[8];
    EXPECT_STREQ(str_erase_copy(dst, "abcdef", k.pos, k.n), k.out) << k.pos << "," << k.n;
  }
}

// The search must restart correctly after a partial match: in "aaab" the "aab" begins at offset 1,
// which leaves "a". An empty pattern counts as found and deletes nothing.
TEST(StrTool, DelStrRemovesTheFirstOccurrence) {
  char a[] = "aaab";
  EXPECT_EQ(str_del_str(a, "aab"), 1);
  EXPECT_STREQ(a, "a");
  char b[] = "abc";
  EXPECT_EQ(str_del_str(b, "x"), 0);
  EXPECT_EQ(str_del_str(b, ""), 1);
  EXPECT_STREQ(b, "abc");
}

// Case changes affect ASCII letters only, so the bytes of a UTF-8 character pass through
// unchanged.
TEST(StrTool, CaseReverseAndWipe) {
  char a[] = "aZ-\xC3\xA9";
  EXPECT_STREQ(str_toupper(a), "AZ-\xC3\xA9");
  EXPECT_STREQ(str_tolower(a), "az-\xC3\xA9");
  char r[] = "abc";
  EXPECT_STREQ(str_reverse(r), "cba");
  char w[] = "key";
  str_wipe(w);
  // Comparing all 4 bytes shows that the whole text was cleared, where a string comparison would
  // be satisfied by a first NUL.
  EXPECT_EQ(memcmp(w, "\0\0\0\0", 4), 0);
  str_wipe(nullptr);
}

// CR LF is one line end and stays as it is, while a lone CR or LF becomes a pair. Treating the two
// characters separately would double the first line end.
TEST(StrTool, ToCrlfNormalisesEveryLineEnd) {
  char *s = str_to_crlf("a\r\nb\rc\nd\n\n");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "a\r\nb\r\nc\r\nd\r\n\r\n");
  os_free(s);
  s = str_to_crlf("\n\n\n");  // the worst case fills 2 * length + 1 bytes
  EXPECT_STREQ(s, "\r\n\r\n\r\n");
  os_free(s);
}
