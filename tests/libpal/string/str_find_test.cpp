/*
 * Checks the C string helpers for prefix and suffix tests, substring, whole-word and character-set
 * search, separated lists and small bounded copies. Where the place of a match matters, the text
 * sits in a named variable and the result is compared with that pointer plus an offset, so the
 * helpers must return pointers into the caller's own text. Strings that the helpers allocate go
 * back through os_free. Tests that read log lines create a LogCapture before the call that writes
 * them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "support/log_capture.h"

TEST(StrSearch, PrefixAndSuffixTests) {
  // The four helpers share one signature, so a function pointer in each row lets a single loop
  // drive them all.
  struct Case { int (*fn)(const char *, const char *); const char *s, *a; int want; };
  const Case cases[] = {
      {str_begin_with, "abc", "", 1},         {str_begin_with, "abc", "ab", 1},
      {str_begin_with, "abc", "Ab", 0},       {str_begin_with, "ab", "abc", 0},
      {str_ibegin_with, "Ab Cd", "aB c", 1},  {str_ibegin_with, "a b", "a\tb", 0},
      {str_ibegin_with, "\xC3\xA9x", "\xC3\x89", 0},  // only ASCII letters fold
      {str_ibegin_with, "ab", "abc", 0},
      {str_end_with, "abc", "bc", 1},         {str_end_with, "bc", "abc", 0},
      {str_end_with, "abc", "", 1},           {str_iend_with, "a.TXT", ".txt", 1},
      {str_iend_with, "txt", "a.txt", 0},
  };
  for (const Case &k : cases) EXPECT_EQ(k.fn(k.s, k.a), k.want) << k.s << " / " << k.a;
}

TEST(StrSearch, EnclosedAndAllSame) {
  EXPECT_EQ(str_is_enclosed("[a]", '[', ']'), 1);
  EXPECT_EQ(str_is_enclosed("[]", '[', ']'), 1);
  // One character cannot be both the opening and the closing mark, so a text shorter than two
  // fails even when the marks are equal.
  EXPECT_EQ(str_is_enclosed("[", '[', '['), 0);
  EXPECT_EQ(str_is_enclosed("", '[', ']'), 0);
  EXPECT_EQ(str_is_all_chr("///", '/'), 1);
  // An empty text holds no character to compare and counts as a failure, not as trivially true.
  EXPECT_EQ(str_is_all_chr("", '/'), 0);
  EXPECT_EQ(str_is_all_chr("//a", '/'), 0);
}

TEST(StrSearch, FoldedAndLastOccurrence) {
  const char *s = "xHeLLo hello";
  EXPECT_EQ(str_istr(s, "hello"), s + 1);
  EXPECT_EQ(str_istr(s, "hellox"), nullptr);
  EXPECT_EQ(str_istr("ab", "abc"), nullptr);
  // An empty pattern is found at the start of a non-empty text, but not in an empty one.
  EXPECT_EQ(str_istr("", ""), nullptr);
  const char *one = "a";
  EXPECT_EQ(str_istr(one, ""), one);
  EXPECT_EQ(str_rstr(s, "hello"), s + 7);
  // Unlike str_istr, this search keeps case: "HeLL" matches only at offset 1, while "hello" above
  // matches only at offset 7.
  EXPECT_EQ(str_rstr(s, "HeLL"), s + 1);
  EXPECT_EQ(str_rstr(s, "zz"), nullptr);
  EXPECT_EQ(str_rstr("ab", "abc"), nullptr);
}

TEST(StrSearchDeathTest, NullTextsAreHardAssertions) {
  // The expected text is a regular expression, hence the escaped brackets. It includes the
  // asserted expression, so renaming a parameter in the helper breaks these checks.
  EXPECT_DEATH(str_istr(nullptr, "a"), "expr\\[pstr!=NULL\\]: assert failed");
  EXPECT_DEATH(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
  EXPECT_DEATH(str_rstr(nullptr, "a"), "expr\\[dst\\]: assert failed");
  EXPECT_DEATH(str_rstr("a", nullptr), "expr\\[src\\]: assert failed");
  char buf[4];
  EXPECT_DEATH(str_get_head(nullptr, buf, 4), "expr\\[info!=NULL\\]: assert failed");
  EXPECT_DEATH(str_get_head("a", nullptr, 4), "expr\\[buf!=NULL\\]: assert failed");
  EXPECT_DEATH(str_get_head("a", buf, 0), "expr\\[blen>0\\]: assert failed");
}

TEST(StrSearch, WholeWordSkipsLongerWords) {
  const char *s = "max_len maxi max";
  // The underscore is a word character, so "max_len" is passed over like "maxi", and the match is
  // the last word at offset 13. A dot is not one, which is why "a.max.b" matches below.
  EXPECT_EQ(str_find_word(s, "max"), s + 13);
  const char *u = "MAX_LEN Max";
  EXPECT_EQ(str_ifind_word(u, "max"), u + 8);
  EXPECT_EQ(str_find_word("maximum", "max"), nullptr);
  const char *d = "a.max.b";
  EXPECT_EQ(str_find_word(d, "max"), d + 2);
  EXPECT_EQ(str_find_word(s, ""), nullptr);
  // A later match inside a longer word is no whole word either.
  EXPECT_EQ(str_find_word("aaa", "aa"), nullptr);
  const char *t = "xmax max";
  char *next = nullptr;
  // The occurrence at offset 1 follows an 'x' and is rejected. The helper then returns NULL but
  // sets next one past that start, so a caller can resume there; a NULL next means no occurrence
  // is left.
  EXPECT_EQ(str_find_word_imp(t, "max", &next, 0), nullptr);
  EXPECT_EQ(next, t + 2);
  EXPECT_EQ(str_find_word_imp("none", "max", &next, 0), nullptr);
  EXPECT_EQ(next, nullptr);
}

TEST(StrSearch, PbrkFollowsSetOrder) {
  const char *s = "a;b,c";
  // The first character of the set wins, not the first hit in the text: ',' at offset 3 is
  // returned although ';' stands at offset 1. The standard strpbrk would return offset 1.
  EXPECT_EQ(str_pbrk(s, ",;"), s + 3);
  EXPECT_EQ(str_pbrk(s, "xy"), nullptr);
  const char *p = "a/b\\c/d";
  EXPECT_EQ(str_rpbrk(p, "/\\"), p + 5);
  EXPECT_EQ(str_rpbrk(p, "x"), nullptr);
}

TEST(StrSearch, CountsAndNthOccurrence) {
  const char *s = "a,b,,c";
  // Occurrences count from 1, so 0 finds nothing, just like a number above the count.
  EXPECT_EQ(str_nth_chr(s, ',', 1), s + 1);
  EXPECT_EQ(str_nth_chr(s, ',', 3), s + 4);
  EXPECT_EQ(str_nth_chr(s, ',', 4), nullptr);
  EXPECT_EQ(str_nth_chr(s, ',', 0), nullptr);
  EXPECT_EQ(str_count_chr(s, ','), 3);
  EXPECT_EQ(str_count_chrs(s, ",c"), 4);
}

TEST(StrSearch, SeparatedListMatchesWholeItemsOnly) {
  const char *list = "tcp|tcps|http|https|kmp|kmps";
  struct Case { const char *w; int want; };
  // The result is 0 for found and -1 for missing, not an index: "https" is the fourth item and
  // still gives 0.
  const Case cases[] = {{"tcp", 0}, {"https", 0}, {"kmps", 0}, {"htt", -1}, {"kmpss", -1}, {"", -1}, {"TCP", -1}};
  for (const Case &k : cases) EXPECT_EQ(str_sep_list_find(k.w, list, '|'), k.want) << k.w;
  // An empty word is found only because this list has an empty item between its two separators.
  EXPECT_EQ(str_sep_list_find("", "a||b", '|'), 0);
}

TEST(StrSearch, SpaceAndByteOrderMark) {
  const char *s = "ab\tc d";
  EXPECT_EQ(str_find_space(s), s + 2);
  const char *n = "abc";
  // With no space in the text the result points at the terminating NUL, not NULL.
  EXPECT_EQ(str_find_space(n), n + 3);
  const char *b = "\xEF\xBB\xBFx";
  EXPECT_EQ(str_skip_bom(b), b + 3);
  EXPECT_EQ(str_skip_bom(n), n);
  const char *half = "\xEF\xBB";
  EXPECT_EQ(str_skip_bom(half), half);
}

TEST(StrSmallCopy, HeadIsOneLine) {
  char buf[8];
  // The buffer takes 7 characters plus the NUL, and CR and LF use up two of those 7 before they
  // are dropped, which leaves "abcde".
  EXPECT_STREQ(str_get_head("ab\r\ncdefghij", buf, sizeof buf), "abcde");
  EXPECT_STREQ(str_get_head("ab", buf, sizeof buf), "ab");
}

TEST(StrSmallCopy, TokenCopiesUpToTheDelimiter) {
  LogCapture cap;
  char out[4];
  const char *s = "ab,cd";
  // The result points at the delimiter itself, or at the NUL when the token runs to the end of the
  // text.
  EXPECT_EQ(str_ctok(s, ",;", out, sizeof out), s + 2);
  EXPECT_STREQ(out, "ab");
  const char *e = "abc";
  EXPECT_EQ(str_ctok(e, ",", out, sizeof out), e + 3);
  EXPECT_STREQ(out, "abc");
  // "abcd" needs 5 bytes with its NUL, so a 4-byte buffer gives NULL and a log line instead of a
  // cut token.
  EXPECT_EQ(str_ctok("abcd;x", ";", out, sizeof out), nullptr);
  EXPECT_EQ(cap.lines().at(0), "need_len=5 req_len=4 head=[abcd;x]\n");
}

TEST(StrSmallCopy, CopyFromMemoryCutsToTheBuffer) {
  LogCapture cap;
  char buf[6];
  // The filler shows which bytes the copy touched.
  memset(buf, 'Z', sizeof buf);
  // Four bytes do not fit with a NUL, so three are copied, including the embedded NUL, and index 3
  // gets the terminator. Index 4 must still hold 'Z'.
  EXPECT_STREQ(str_copy_from_mem(buf, 4, "ab\0c", 4), "ab");
  EXPECT_EQ(memcmp(buf, "ab\0\0Z", 5), 0);
  EXPECT_EQ(cap.lines().at(0), "len >= bsize len=4 bsize=4\n");
  EXPECT_EQ(str_copy_from_mem(buf, 6, "xyz", 3), buf);
  EXPECT_STREQ(buf, "xyz");
  // No room even for the NUL: nothing is written.
  char one = 'Z';
  EXPECT_EQ(str_copy_from_mem(&one, 0, "xyz", 3), &one);
  EXPECT_EQ(one, 'Z');
}

TEST(StrSmallCopy, NewStrings) {
  char *s = str_concat_new("ab", "cd");
  EXPECT_STREQ(s, "abcd");
  os_free(s);
  // A NULL second part counts as empty, whereas a NULL first part gives NULL.
  s = str_concat_new("ab", nullptr);
  EXPECT_STREQ(s, "ab");
  os_free(s);
  EXPECT_EQ(str_concat_new(nullptr, "x"), nullptr);
  s = str_dup_add_chr("ab", '/');
  EXPECT_STREQ(s, "ab/");
  os_free(s);
  EXPECT_EQ(str_dup_add_chr("ab", 0), nullptr);
  EXPECT_EQ(str_dup_add_chr(nullptr, 'a'), nullptr);
}

TEST(StrSmallCopy, CompareDebugListsDifferencesUpToTheShorterEnd) {
  LogCapture cap;
  // Offset 2 differs (c against X) and offset 3 agrees. At offset 4 the second text ends, which is
  // logged as the last difference, so 'f' is not compared.
  str_cmp_show_dbg("abcdef", "abXd");
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "off=2 c=X\n");
  EXPECT_EQ(cap.lines()[1].substr(0, 8), "off=4 e=");
}
