/*
 * Checks helpers that quote, unquote and replace text. They differ in where the result goes: a
 * caller's buffer with a size limit, the input itself, or a new string the caller releases with
 * os_free. The buffer tests use exact sizes to show that the NUL must fit as well, and what the
 * buffer holds after a refusal.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "support/log_capture.h"

TEST(StrQuote, QuotesOnlyWhenNeeded) {
  struct Case { char *(*fn)(const char *, char *, unsigned); const char *in; const char *out; };
  // Each variant has its own trigger characters: $ matters only to the var_chr forms, and a tab
  // does not trigger the comment form. Text that already begins with the quote is left alone,
  // while empty or null text becomes an empty pair.
  const Case cases[] = {
      {str_dquote_if_need, "a b", "\"a b\""},     {str_dquote_if_need, "a;b", "\"a;b\""},
      {str_dquote_if_need, "ab", "ab"},           {str_dquote_if_need, "\"a b", "\"a b"},
      {str_dquote_if_need, "", "\"\""},           {str_dquote_if_need, nullptr, "\"\""},
      {str_squote_if_need, "a\tb", "'a\tb'"},     {str_squote_if_need, "a$b", "a$b"},
      {str_dquote_if_var_chr, "a$b", "\"a$b\""},  {str_squote_if_var_chr, "5%", "'5%'"},
      {str_dquote_if_comment_chr, "a#b", "\"a#b\""}, {str_dquote_if_comment_chr, "a\tb", "a\tb"},
  };
  for (const Case &k : cases) {
    char out[16];
    EXPECT_STREQ(k.fn(k.in, out, sizeof out), k.out) << (k.in ? k.in : "(null)");
  }
  LogCapture cap;
  char small[4];
  // The quoted text needs 5 characters plus the NUL, more than the 4 available.
  EXPECT_STREQ(str_dquote_if_need("a b", small, sizeof small), "");  // strict: no cut text
}

TEST(StrQuote, ShellQuoteReadsBackUnchanged) {
  struct Case { const char *in; const char *out; };
  // A single quote cannot appear inside single quotes, so the quoted run is closed, the quote is
  // written as \' and a new run opens. Two in a row go inside double quotes instead. Empty input
  // stays empty, without a pair of quotes.
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"a''b", "'a'\"''\"'b'"},
      {"'x", "\\''x'"},
      {"x'", "'x'\\'"},
      {"", ""},
  };
  for (const Case &k : cases) {
    char out[32];
    EXPECT_STREQ(str_shell_quote(k.in, out, sizeof out), k.out) << k.in;
  }
}

TEST(StrQuote, ShellQuoteRefusesWhatDoesNotFit) {
  char out[16];
  // The fill shows which bytes were written: a refusal empties the text but must not touch out[5],
  // just past the stated size.
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(str_shell_quote("abc", out, 5), nullptr);  // needs 'abc' + NUL = 6
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[5], 'Z');
  EXPECT_STREQ(str_shell_quote("abc", out, 6), "'abc'");
  // The result is 9 characters, so 10 bytes would be needed.
  EXPECT_EQ(str_shell_quote("it's", out, 9), nullptr);
  EXPECT_EQ(str_shell_quote("", out, 0), nullptr);
}

TEST(StrQuote, TrimSpaceQuoteUnwrapsNestedLayers) {
  struct Case { const char *in; const char *out; };
  // Spaces and matching quotes are peeled in turn until neither is left. A lone quote has no
  // partner and stays.
  const Case cases[] = {
      {" ' \"word\" ' ", "word"},
      {"  \"a b\"  ", "a b"},
      {"'\"'", "\""},
      {"\"", "\""},
      {"\"\"", ""},
  };
  for (const Case &k : cases) {
    char buf[32];
    // Trimming takes writable text, so the literal is copied first.
    strcpy(buf, k.in);
    EXPECT_STREQ(str_trim_space_quote(buf), k.out) << k.in;
  }
}

TEST(StrReplace, CharacterReplacement) {
  char a[] = "a/b/c/d";
  EXPECT_STREQ(str_replace_chr(a, '/', '\\'), "a\\b\\c\\d");
  char b[] = "a/b/c/d";
  EXPECT_STREQ(str_replace_chr_n(b, 2, '/', '.'), "a.b.c/d");
  char c[] = "a/b/c";
  // A count of 0 means no limit.
  EXPECT_STREQ(str_replace_chr_n(c, 0, '/', '.'), "a.b.c");
  uint32_t w[] = {'a', '\\', 'b', '\\', 0};
  str_replace_chr32(w, '\\', '/');
  EXPECT_EQ(w[1], (uint32_t)'/');
  EXPECT_EQ(w[3], (uint32_t)'/');
  char d[] = "abc";
  // Overwrites the last character rather than appending; empty text has none and stays empty.
  EXPECT_STREQ(str_set_last_chr(d, '/'), "ab/");
  char e[] = "";
  EXPECT_STREQ(str_set_last_chr(e, '/'), "");
}

TEST(StrReplace, SubstringReplacement) {
  char *s = str_replace("aXbXc", "X", "--");
  EXPECT_STREQ(s, "a--b--c");
  os_free(s);
  // A limit of 1 replaces the first match only; with no buffer given, the result is allocated.
  s = str_replace_imp("aXbXc", "X", "--", 1, nullptr, 0);
  EXPECT_STREQ(s, "a--bXc");
  os_free(s);
  s = str_replace("aaaa", "aa", "b");  // non-overlapping, left to right
  EXPECT_STREQ(s, "bb");
  os_free(s);
  s = str_replace("abc", "abc", "");
  EXPECT_STREQ(s, "");
  os_free(s);
  // Even without a match the result is a separate string that must be freed.
  s = str_replace("abc", "x", "y");
  EXPECT_STREQ(s, "abc");
  os_free(s);
}

TEST(StrReplace, BufferMustHoldTheResultAndItsNul) {
  char out[8];
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(str_replace_buf("aXbXc", "X", "--", out, 7), nullptr);  // 7 characters, no room for the NUL
  // Unlike str_shell_quote, a refusal here leaves the buffer untouched.
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(str_replace_buf("aXbXc", "X", "--", out, 8), out);
  EXPECT_STREQ(out, "a--b--c");
}
