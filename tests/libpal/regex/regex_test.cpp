/*
 * Checks regex matching and search-and-replace by running tables of texts and patterns.
 * Replacement results pass through a helper that copies the returned text and frees it, so each
 * row can be compared as a plain string. Patterns that fail to compile and null arguments have
 * their own tests, with the log captured while they run.
 */
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/regex/pl_regex.h"
#include "support/log_capture.h"

namespace {

// cns_reg's result as a string; "<null>" for NULL.
std::string replaced(const char *text, const char *pattern, const char *rep) {
  // The caller owns the returned text, so it is copied before os_free; the null check comes first
  // because a std::string cannot be built from NULL.
  char *out = cns_reg(text, pattern, rep);
  if (out == nullptr) return "<null>";
  std::string s(out);
  os_free(out);
  return s;
}

}  // namespace

TEST(Regmatch, MatchesExtendedPatternsAnywhereInTheText) {
  struct Case {
    const char *text, *pattern;
    int plain, icase;
  } cases[] = {
      {"abc", "^b", 0, 0},
      {"abc", "b", 1, 1},
      {"abc", "B", 0, 1},
      {"abc", "^a(b|x)c$", 1, 1},
      {"abc", "b+c?$", 1, 1},
      {"a1b22", "[0-9]{2}", 1, 1},
      {"a1b2", "[0-9]{2}", 0, 0},
      // Lines of the text are anchored one by one.
      {"first\nsecond", "^second$", 1, 1},
      {"first\nsecond", "first.second", 0, 0},
      {"", "^$", 1, 1},
      {"", "a", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(regmatch(c.text, c.pattern), c.plain) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(regmatch_icase(c.text, c.pattern), c.icase) << c.text << " ~* " << c.pattern;
    // regmatch_imp takes the pattern first and the text second, the reverse of the two calls
    // above; with 0 as its last argument it must agree with regmatch.
    EXPECT_EQ(regmatch_imp(c.pattern, c.text, 0), c.plain) << c.text << " ~ " << c.pattern;
  }
}

TEST(Regmatch, PatternThatDoesNotCompileIsLoggedAndDoesNotMatch) {
  for (const char *pattern : {"(", "a{2,1}", "[z-a]"}) {
    // A new capture for each pattern keeps one pattern's log line from satisfying the check of the
    // next.
    LogCapture cap;
    EXPECT_EQ(regmatch("((((", pattern), 0) << pattern;
    EXPECT_EQ(regmatch_icase("((((", pattern), 0) << pattern;
    EXPECT_TRUE(cap.contains("regcomp")) << pattern << ": " << cap.text();
  }
}

TEST(CnsReg, ReplacesEveryMatch) {
  struct Case {
    const char *text, *pattern, *rep, *want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"a-b-c", "-", "-", "a-b-c"},
      {"a-b-c", "x", "+", "a-b-c"},
      {"", "x", "y", ""},
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement is not searched again
      {"one two  three", " +", "_", "one_two_three"},
      {"abcabc", "b(c)", "X", "aXaX"},
      {"abc", "abc", "", ""},
      {"x.y.z", "\\.", "", "xyz"},
      // An anchored pattern matches at the start of the text only.
      {"aaa", "^a", "b", "baa"},
      {"abc", "c$", "C", "abC"},
      // Empty matches are replaced once per place and the search moves on.
      {"abc", "x*", "-", "-a-b-c-"},
      {"abc", "x*", "", "abc"},
      {"ab", "b*", "-", "-a-"},
      {"bab", "b*", "-", "-a-"},
      {"", "x*", "-", "-"},
      {"abc", "^", ">", ">abc"},
      {"abc", "$", "<", "abc<"},
  };
  // For b* on "ab", the empty match before a gives -, a is copied, and the match of b gives the
  // second -; no further empty match is counted at the end, hence -a-.
  for (const Case &c : cases)
    EXPECT_EQ(replaced(c.text, c.pattern, c.rep), c.want) << c.text << " s/" << c.pattern << "/" << c.rep;
}

TEST(CnsReg, ResultIsAlwaysANewText) {
  const char text[] = "keep";
  for (const char *pattern : {"keep", "-", "zz"}) {
    // Only "keep" matches here; the other two patterns must still yield a separate block, since
    // the caller hands the result to os_free.
    char *out = cns_reg(text, pattern, "-");
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, text);
    os_free(out);
  }
}

TEST(CnsReg, PatternThatDoesNotCompileLeavesTheTextAndLogs) {
  LogCapture cap;
  EXPECT_EQ(replaced("a(b", "(", "x"), "a(b");
  ASSERT_FALSE(cap.lines().empty());
  const std::string &line = cap.lines()[0];
  EXPECT_NE(line.find(": regex '('\n"), std::string::npos) << line;
}

TEST(CnsReg, NullArgumentsAreRefused) {
  LogCapture cap;
  EXPECT_EQ(cns_reg(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(cns_reg("a", nullptr, "b"), nullptr);
  EXPECT_EQ(cns_reg("a", "a", nullptr), nullptr);
  EXPECT_EQ(regmatch(nullptr, "a"), 0);
  EXPECT_EQ(regmatch("a", nullptr), 0);
}
