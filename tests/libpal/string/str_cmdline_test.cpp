/*
 * Checks how a command line is split into words and joined again, and how its program word is cut
 * off, copied or replaced. Splitting takes two passes over the same line: one with null outputs
 * that only counts, then one that fills arrays of the counted sizes. The helper split runs both
 * and compares them, and the remaining tests work on small fixed buffers to reach the truncation
 * and overflow results.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpal/string/str_cmdline.h"
#include "support/log_capture.h"

namespace {

// Splits with the counting pass, then the filling pass, and checks that both
// give the same counts.
std::vector<std::string> split(const char *line) {
  int argc = 0, nchars = 0;
  EXPECT_EQ(str_cmdline_to_argv(line, nullptr, nullptr, &argc, &nchars), 0);
  // The slots start out as a non-null string, so the null check on the last one shows that the
  // filling pass really wrote the closing null.
  std::vector<char *> argv((size_t)argc, (char *)"unset");
  // One byte more than counted, as a guard that must still hold 'Z' afterwards.
  std::vector<char> chars((size_t)nchars + 1, 'Z');
  int argc2 = 0, nchars2 = 0;
  EXPECT_EQ(str_cmdline_to_argv(line, argv.data(), chars.data(), &argc2, &nchars2), 0);
  EXPECT_EQ(argc2, argc) << line;
  EXPECT_EQ(nchars2, nchars) << line;
  EXPECT_EQ(chars[(size_t)nchars], 'Z') << "wrote past the counted size for " << line;
  EXPECT_EQ(argv[(size_t)argc - 1], nullptr) << line;
  std::vector<std::string> words;
  // argc includes the closing null slot, so the words end one before it.
  for (int i = 0; i + 1 < argc; i++) words.emplace_back(argv[(size_t)i]);
  return words;
}

}  // namespace

TEST(StrCmdlineToArgv, QuotesAndBackslashRunsFollowTheWordRules) {
  using W = std::vector<std::string>;
  struct Case {
    const char *line;
    W words;
  } cases[] = {
      {"prog \"a b\" c\\\"d \"x\"\"y\"", W{"prog", "a b", "c\"d", "x\"y"}},
      {"\"C:/Program Files/p\" -v", W{"C:/Program Files/p", "-v"}},
      {"p 'a b' \"it's\"", W{"p", "a b", "its"}},  // the apostrophe closes the double quote
      {"p \"a'", W{"p", "a"}},                        // either quote closes the other
      {"p a\\\\\"b c\"", W{"p", "a\\b c"}},           // even run: half, quote delimits
      {"p a\\\\\\\"b", W{"p", "a\\\"b"}},             // odd run: half, quote literal
      {"p a\\\\b c\\", W{"p", "a\\\\b", "c\\"}},      // run without a quote kept whole
      {"  p\t x  \t y  ", W{"", "p", "x", "y"}},      // the program word ends at once
      {"p\tx", W{"p", "x"}},
      {"", W{""}},
  };
  for (const auto &c : cases) EXPECT_EQ(split(c.line), c.words) << c.line;
}

// Four words and the null slot make 5. The characters are those left after quotes and backslashes
// are resolved, with a NUL per word: "prog" takes 5, and "a b", c"d and x"y take 4 each.
TEST(StrCmdlineToArgv, CountsIncludeTerminatorsAndTheNullSlot) {
  int argc = 0, nchars = 0;
  str_cmdline_to_argv("prog \"a b\" c\\\"d \"x\"\"y\"", nullptr, nullptr, &argc, &nchars);
  EXPECT_EQ(argc, 5);
  EXPECT_EQ(nchars, 5 + 4 + 4 + 4);
}

TEST(StrArgvToCmdline, QuotesWordsWithBlanksAndKeepsTheTrailingBlank) {
  char *argv[] = {(char *)"ls", (char *)"my dir"};
  char out[32];
  EXPECT_EQ(str_argv_to_cmdline(2, argv, out, sizeof out), 0);
  EXPECT_STREQ(out, "ls \"my dir\" ");
}

TEST(StrArgvToCmdline, OverflowStopsWithAnEmptyLine) {
  // "rm " fits, but the second word does not fit the rest of the 12 bytes. The short third word
  // would fit an emptied buffer, so it shows whether the loop really stops.
  char *argv[] = {(char *)"rm", (char *)"a-long-name", (char *)"x"};
  char out[12];
  LogCapture cap;
  EXPECT_EQ(str_argv_to_cmdline(3, argv, out, sizeof out), -1);
  // Later words must not be appended to the emptied buffer.
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("buf_size=12")) << cap.text();
}

TEST(StrCmdlineDropExe, CutsAfterTheProgramWord) {
  struct Case {
    const char *line;
    const char *exe;   // the line after the cut
    const char *rest;  // nullptr: nothing to cut
  } cases[] = {
      {"\"/opt/my app/run\" -x 1", "\"/opt/my app/run\"", "-x 1"},
      {"prog -x", "prog", "-x"},
      {"prog", "prog", nullptr},
      {"\"prog\"", "\"prog\"", nullptr},
      {"\"unterminated -x", "\"unterminated -x", nullptr},
  };
  for (const auto &c : cases) {
    char line[64];
    // The cut writes a NUL into the line, so it needs a writable copy and not the literal.
    strcpy(line, c.line);
    char *cut = str_cmdline_drop_exe(line);
    EXPECT_STREQ(line, c.exe) << c.line;
    if (c.rest == nullptr) {
      EXPECT_EQ(cut, nullptr) << c.line;
    } else {
      ASSERT_NE(cut, nullptr) << c.line;
      // The result points at the NUL that replaced the blank, so the arguments begin one byte
      // later.
      EXPECT_EQ(*cut, '\0');
      EXPECT_STREQ(cut + 1, c.rest);
    }
  }
}

// With a blank present, the word is truncated to 7 characters and the NUL. Without one the whole
// line is copied under a strict bound: 11 + 1 bytes do not fit 8, so the result is empty and
// logged.
TEST(StrCmdlineFirstWord, CutsToTheBufferButCopiesABlanklessLineStrictly) {
  char out[8];
  EXPECT_STREQ(str_cmdline_first_word("prog -x", out, sizeof out), "prog");
  EXPECT_STREQ(str_cmdline_first_word("programname -x", out, sizeof out), "program");
  EXPECT_STREQ(str_cmdline_first_word("single", out, sizeof out), "single");
  LogCapture cap;
  EXPECT_STREQ(str_cmdline_first_word("programname", out, sizeof out), "");
  EXPECT_TRUE(cap.contains("buf_size=8 need_size=12")) << cap.text();
}

TEST(StrCmdlineReplaceExe, KeepsTheArgumentsAfterTheFirstBlank) {
  char out[32];
  EXPECT_STREQ(str_cmdline_replace_exe("old -a b", "/usr/bin/new", out, sizeof out), "/usr/bin/new -a b");
  EXPECT_STREQ(str_cmdline_replace_exe("old", "/usr/bin/new", out, sizeof out), "/usr/bin/new");
}
