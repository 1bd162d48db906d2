/*
 * Checks the wildcard matcher, first on single patterns and then on lists whose items are split at
 * '|'. A pattern has to cover the whole text, and the result is 1 or 0. The single matcher takes
 * the pattern first, while the list forms take the text first. A debug flag or a _dbg variant
 * turns on log lines that tell why a match failed.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libpal/string/str_glob.h"
#include "support/log_capture.h"

TEST(PlGlobMatch, PatternsMatchTheWholeText) {
  // A ']' right after '[' and a '-' right before the closing ']' are ordinary members of the
  // class. '?' and a class each consume one character, so they fail on an empty text, even when
  // the class is negated.
  struct Case {
    const char *pat;
    const char *text;
    int nocase;
    int match;
  } cases[] = {
      {"*.ini", "a.ini", 0, 1},
      {"*.ini", "a.INI", 0, 0},
      {"*.ini", "a.INI", 1, 1},
      {"*.ini", "a.ini.bak", 0, 0},
      {"?:*", "C:/x", 0, 1},
      {"?:*", "C", 0, 0},
      {"[!a-c]x", "dx", 0, 1},
      {"[!a-c]x", "bx", 0, 0},
      {"[]]", "]", 0, 1},
      {"[a-]", "a", 0, 1},
      {"[a-]", "-", 0, 1},
      {"[a-]", "b", 0, 0},
      {"[ab", "[ab", 0, 1},  // no closing bracket: "[" is an ordinary character
      {"[ab", "a", 0, 0},
      {"[a-", "[a-", 0, 1},
      {"a\\*b", "a*b", 0, 1},
      {"a\\*b", "axb", 0, 0},
      {"a\\", "a", 0, 1},  // a trailing backslash stands for the end
      {"*", "", 0, 1},
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {"?", "", 0, 0},
      {"[a]", "", 0, 0},
      {"[!a]", "", 0, 0},
      {"[A-Z]x", "qX", 1, 1},
      {"[A-Z]x", "qx", 0, 0},
      {"a*b*c", "aXbYbZc", 0, 1},
      {"a*b*c", "aXbYbZ", 0, 0},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0},
      {"*/*.txt", "dir/sub/f.txt", 0, 1},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", 1, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pl_glob_match(c.pat, c.text, c.nocase, 0), c.match) << c.pat << " vs " << c.text;
  EXPECT_EQ(pl_glob_match(nullptr, "", 0, 0), 0);
  // NULL is no match even for "*", which does accept an empty text.
  EXPECT_EQ(pl_glob_match("*", nullptr, 0, 0), 0);
}

TEST(PlGlobMatch, LongTextsMatchWithoutRecursion) {
  // The text is long enough that one stack frame for each character, or retrying every combination
  // of stars, would overflow or run far too long.
  std::string text(100000, 'a');
  EXPECT_EQ(pl_glob_match("*a*a*a*a*b", text.c_str(), 0, 0), 0);
  text += 'b';
  EXPECT_EQ(pl_glob_match("*a*a*a*a*b", text.c_str(), 0, 0), 1);
}

TEST(PlGlobMatch, DebugLogsWhyAMatchFailed) {
  LogCapture cap;
  EXPECT_EQ(pl_glob_match("?", "", 0, 1), 0);
  // contains looks through all captured lines, so the capture is cleared between cases to keep an
  // earlier message from satisfying a later check.
  EXPECT_TRUE(cap.contains("Wildcard: anything but nul")) << cap.text();
  cap.clear();
  EXPECT_EQ(pl_glob_match("[a]", "", 0, 1), 0);
  EXPECT_TRUE(cap.contains("Character class: No possible match")) << cap.text();
  cap.clear();
  EXPECT_EQ(pl_glob_match("ab", "ax", 0, 1), 0);
  // 'a' matches and then 'b' meets 'x'. No star came before, so there is no place to go back to
  // and back_pat is 0.
  EXPECT_TRUE(cap.contains("d=[b] c=[x] back_pat=0 return false")) << cap.text();
  cap.clear();
  EXPECT_EQ(pl_glob_match("ab", "ax", 0, 0), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(PlGlobMatchList, AnyItemMatchesAndTheListIsUnchanged) {
  struct Case {
    const char *text;
    const char *list;
    int nocase;
    int match;
  } cases[] = {
      {"a.CFG", "*.ini|*.cfg", 1, 1},
      {"a.CFG", "*.ini|*.cfg", 0, 0},
      {"a.ini", "*.ini|*.cfg", 0, 1},
      {"", "*.ini||*.cfg", 0, 1},  // an empty item matches the empty text
      {"", "", 0, 1},
      {"x", "", 0, 0},
      {"x", "a|b|", 0, 0},
      {"b", "a|[b|c]", 0, 0},  // "|" splits even inside a bracket: "[b" is literal
      {"[b", "a|[b|c]", 0, 1},
      {"[b|c]", "[b|c]", 0, 0},
  };
  for (const auto &c : cases) {
    // The copy is taken before the call, so a matcher that wrote NULs over the '|' separators
    // would be noticed.
    std::string before(c.list);
    int r = c.nocase ? pl_glob_match_list_nocase(c.text, c.list) : pl_glob_match_list(c.text, c.list);
    EXPECT_EQ(r, c.match) << c.text << " in " << c.list;
    EXPECT_EQ(before, c.list);
  }
  EXPECT_EQ(pl_glob_match_list_dbg("a.ini", "*.cfg|*.ini"), 1);
  EXPECT_EQ(pl_glob_match_list_nocase_dbg("A.INI", "*.cfg|*.ini"), 1);
  EXPECT_EQ(pl_glob_match_list(nullptr, "*"), 0);
  EXPECT_EQ(pl_glob_match_list("a", nullptr), 0);
}
