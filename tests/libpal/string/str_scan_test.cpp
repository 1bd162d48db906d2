/*
 * Checks a record scanner and printer driven by a schema of type words such as "str|u32|estr",
 * then substring, token and line lookups. The in-place scanner cuts the caller's text and hands
 * out pointers into it, so those tests use writable arrays and a fresh one where a cut line would
 * spoil the next call. The copying forms leave the text alone and return blocks the caller must
 * free. A record written by the printer is also read back by the scanner.
 */
#include "libpal/string/str_scan.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace str_scan_test {
namespace {

// Frees the string when the scope ends, even if an ASSERT leaves the test early. Give it only
// strings from the allocating calls, never a pointer into a scanned line. A copy would free the
// same block twice, so keep one owner for each string.
struct OwnedText {
  explicit OwnedText(char *s) : p(s) {}
  ~OwnedText() { os_free(p); }
  char *p;
};

// No string is copied: "name" starts at offset 0 and the third field at 4 + 1 + 2 + 1 = 8. An estr
// field has its escapes decoded in the same place, which works because the decoded text is
// shorter: four characters become three.
TEST(StrScan, InPlaceFieldsPointIntoTheTextAndEstrIsDecodedThere) {
  char line[] = "name\t12\ta\\tb";
  char *name = nullptr, *e = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(str_scanf_sep_val(line, "\t", 0, "str|u32|estr", &name, &n, &e), 3);
  EXPECT_EQ(name, line);
  EXPECT_STREQ(name, "name");
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(e, line + 8);
  EXPECT_STREQ(e, "a\tb");
}

// The result is the number of fields stored, which is the smaller of the fields present and the
// words in the schema. A target without a field keeps its old value, so callers must initialise it
// or check the count.
TEST(StrScan, FewerFieldsThanWordsStoresOnlyThoseFields) {
  char line[] = "name\t12";
  char *name = nullptr;
  uint32_t n = 0;
  char *untouched = line;
  ASSERT_EQ(str_scanf_sep_val(line, "\t", 0, "str|u32|estr", &name, &n, &untouched), 2);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(untouched, line);
  char extra[] = "a,b,c";
  char *first = nullptr;
  EXPECT_EQ(str_scanf_sep_val(extra, ",", 0, "str", &first), 1);
  EXPECT_STREQ(first, "a");
}

// In place, every separator of the record becomes a NUL, also those after
// the last field the schema reads; any character of the set separates.
TEST(StrScan, InPlaceSplitCutsTheWholeRecordAtEverySeparator) {
  struct Case {
    const char *seps, *schema;
    int n;
  } cases[] = {{",;", "str|str", 2}, {";", "str", 1}, {",;", "str|str|str|str|str", 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.schema);
    char line[] = "a,b;c,d";
    char *f[5] = {};
    // Five targets are passed for each schema. The scanner takes as many as its words ask for, and
    // surplus variadic arguments are ignored.
    ASSERT_EQ(str_scanf_sep_val(line, c.seps, 0, c.schema, &f[0], &f[1], &f[2], &f[3], &f[4]), c.n);
    EXPECT_STREQ(f[0], strcmp(c.seps, ";") == 0 ? "a,b" : "a");
    // The explicit length 8 covers seven characters and the final NUL; without it the string would
    // end at the first embedded NUL.
    const std::string want = strcmp(c.seps, ";") == 0 ? std::string("a,b\0c,d", 8) : std::string("a\0b\0c\0d", 8);
    EXPECT_EQ(std::string(line, sizeof line), want);
  }
  // An empty text still counts as one field, an empty one.
  char empty[] = "";
  char *s = nullptr;
  EXPECT_EQ(str_scanf_sep_val(empty, "\t", 0, "str|str", &s, &s), 1);
  EXPECT_STREQ(s, "");
}

// The two adjacent separators enclose an empty field, which counts and gives an empty string,
// making seven. The u words read decimal, and the x words read hexadecimal in either letter case.
// Targets start at values other than the expected ones, so a skipped store would show.
TEST(StrScan, EmptyFieldsCountAndEveryWordTypeConverts) {
  char line[] = "18446744073709551615|ff|4294967295|DEADbeef|-42||x";
  uint64_t u64 = 1, x64 = 1;
  uint32_t u32 = 1, x32 = 1;
  int i = 0;
  char *empty = nullptr, *s = nullptr;
  ASSERT_EQ(str_scanf_sep_val(line, "|", 0, "u64|x64|u32|x32|int|str|str", &u64, &x64, &u32, &x32, &i,
                              &empty, &s),
            7);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(x64, 0xffu);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(x32, 0xdeadbeefu);
  EXPECT_EQ(i, -42);
  EXPECT_STREQ(empty, "");
  EXPECT_STREQ(s, "x");
}

// With the flag set to 1, a size follows each target in the argument list, and these calls pass 0
// for strings. A width that does not match the word stops the scan with -1 before the store, but
// fields converted earlier remain stored, as name shows.
TEST(StrScan, SizeChecksRefuseATargetOfTheWrongWidth) {
  char line[] = "name\t12\tx";
  char *name = nullptr;
  uint64_t wide = 0;
  LogCapture cap;
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 1, "str|u32|estr", &name, 0, &wide, 8, &name, 0), -1);
  EXPECT_TRUE(cap.contains("expr[vlen==sizeof(uint32_t)]: chk_assert failed\n")) << cap.text();
  EXPECT_STREQ(name, "name");

  char line2[] = "7\t8\t9";
  uint64_t a = 0;
  uint32_t b = 0;
  int c = 0;
  EXPECT_EQ(str_scanf_sep_val(line2, "\t", 1, "u64|x32|int", &a, 8, &b, 4, &c, 4), 3);
  EXPECT_EQ(a + b + static_cast<uint64_t>(c), 24u);
  // A single field without separators is not cut, so the same line can be scanned again below.
  char line3[] = "7";
  cap.clear();
  EXPECT_EQ(str_scanf_sep_val(line3, "\t", 1, "x64", &a, 4), -1);
  EXPECT_TRUE(cap.contains("expr[vlen==sizeof(uint64_t)]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(str_scanf_sep_val(line3, "\t", 1, "int", &c, 8), -1);
  EXPECT_TRUE(cap.contains("expr[vlen==sizeof(int)]: chk_assert failed\n")) << cap.text();
}

// Errors are found word by word as the scan proceeds: the first u32 is already stored when the
// null target is met. A caller must therefore not rely on its targets being unchanged after -1.
TEST(StrScan, NullTargetAndUnknownWordGiveEinval) {
  LogCapture cap;
  char line[] = "1\t2";
  uint32_t a = 0;
  errno = 0;
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "u32|u32", &a, static_cast<uint32_t *>(nullptr)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a, 1u);
  errno = 0;
  // The first call has cut its line at the tab, so the second needs a new one.
  char line2[] = "1\t2";
  EXPECT_EQ(str_scanf_sep_val(line2, "\t", 0, "u32|u16", &a, &a), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(cap.contains("invalid param [u16]")) << cap.text();
}

// The text may be read-only because the split works on a copy. The escape \101 is octal for 65,
// the letter A. An empty field gives a null pointer here, not an empty string as in place, so only
// two strings need freeing.
TEST(StrScan, CopyModeLeavesTextAndHandsOutNewStrings) {
  const char *line = "name\t\\101b\t\t5";
  // A value that is neither null nor a usable address proves that the scanner really stored the
  // null.
  char *name = nullptr, *e = nullptr, *empty = reinterpret_cast<char *>(1);
  int n = 0;
  ASSERT_EQ(str_scanf_sep_val_dup(line, "\t", 0, "str|estr|estr|int", &name, &e, &empty, &n), 4);
  OwnedText o1(name), o2(e);
  EXPECT_STREQ(line, "name\t\\101b\t\t5");
  EXPECT_STREQ(name, "name");
  EXPECT_STREQ(e, "Ab");
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(n, 5);
}

// A listing line as the engine writes and reads it back.
TEST(StrScan, ListingLineRoundTripsThroughPrinterAndScanner) {
  // The printer returns the number of fields, 16, not a byte count. Its x words print hexadecimal,
  // so 1000 becomes 3e8. The last field is passed already escaped and printed as str; the scanner
  // reads it as estr and gets the real tab back. A raw tab there would split the field.
  char line[512];
  ASSERT_EQ(str_sprintf_sep_val(line, sizeof line, "\t",
                                "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|str", "dir/f",
                                "f", 0x81a4u, 1000u, 1000u, UINT64_C(123456789012), UINT64_C(0x1f),
                                UINT64_C(0x2f), UINT64_C(0x3f), 1u, 4294967295u, UINT64_C(0), UINT64_C(0xabc),
                                UINT64_C(0xdef), UINT64_MAX, "a\\tb"),
            16);
  EXPECT_STREQ(line,
               "dir/f\tf\t81a4\t3e8\t3e8\t123456789012\t1f\t2f\t3f\t1\t4294967295\t0\tabc\tdef\t"
               "ffffffffffffffff\ta\\tb");
  char *path, *name, *tail;
  uint32_t mode, uid, gid, nlink, dev;
  uint64_t size, t1, t2, t3, blocks, x1, x2, x3;
  ASSERT_EQ(str_scanf_sep_val(line, "\t", 0, "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|estr",
                              &path, &name, &mode, &uid, &gid, &size, &t1, &t2, &t3, &nlink, &dev, &blocks, &x1,
                              &x2, &x3, &tail),
            16);
  EXPECT_STREQ(path, "dir/f");
  EXPECT_EQ(mode, 0x81a4u);
  EXPECT_EQ(size, 123456789012u);
  EXPECT_EQ(t3, 0x3fu);
  EXPECT_EQ(dev, 4294967295u);
  EXPECT_EQ(x3, UINT64_MAX);
  EXPECT_STREQ(tail, "a\tb");
}

// The printer has no encoder behind estr and refuses the word, so callers escape the text first.
// "1234,5678" needs 10 bytes against 8 and leaves the buffer empty. The separator is written as a
// whole string, whereas the scanner takes its characters as a set.
TEST(StrScan, PrinterRefusesEstrAndARecordThatDoesNotFit) {
  LogCapture cap;
  char out[8];
  errno = 0;
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "int|estr", 1, "x"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(cap.contains("invalid param [estr]")) << cap.text();
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "int|int", 1234, 5678), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ", ", "int|int", 1, -2), 2);
  EXPECT_STREQ(out, "1, -2");
}

// The result is limited by the text, the length asked for and the buffer: from offset 2, "cdef"
// remains, and 4 bytes hold three characters of it. A start at or past the end is not an error and
// gives an empty string.
TEST(StrSubstr, BufferFormCutsToStartLengthAndSize) {
  char out[4];
  struct Case {
    const char *text;
    uint32_t start, n;
    const char *want;
  } cases[] = {{"abcdef", 1, 2, "bc"}, {"abcdef", 2, 10, "cde"}, {"abc", 3, 1, ""}, {"abc", 9, 1, ""},
               {"abc", 0, 3, "abc"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.start));
    EXPECT_STREQ(str_substr_buf(c.text, c.start, c.n, out, sizeof out), c.want);
  }
  OwnedText s(str_substr("abcdef", 4, 9));
  EXPECT_STREQ(s.p, "ef");
  // The allocating form answers the same start with null instead of an empty string.
  EXPECT_EQ(str_substr("abc", 3, 1), nullptr);
}

// These are caller errors and end the process. A separator cut needs at least 2 bytes, one for a
// character and one for the NUL.
TEST(StrSubstrDeathTest, ZeroLengthAndNullTextAreHardAssertions) {
  char out[4];
  EXPECT_DEATH(str_substr_buf("abc", 0, 0, out, sizeof out), "expr\\[length > 0\\]: assert failed");
  EXPECT_DEATH(str_substr(nullptr, 0, 1), "expr\\[srcstr != NULL\\]: assert failed");
  EXPECT_DEATH(str_get_sep_max_substr_buf("abc", '\n', out, 1), "expr\\[blen>=2\\]: assert failed");
}

// The text is first limited to blen - 1 characters and then cut before the last separator in that
// window. With 6 bytes the window is "l1\nl2" and "l1" remains; with 7 it includes the second line
// end, so both lines stay. The tail after the last separator is dropped even when everything fits,
// as "a\nb" shows. Without a separator the window itself is returned.
TEST(StrSubstr, SepMaxSubstrKeepsWholeLinesThatFit) {
  char out[100];
  EXPECT_STREQ(str_get_sep_max_substr_buf("l1\nl2\nl3", '\n', out, 6), "l1");
  EXPECT_STREQ(str_get_sep_max_substr_buf("l1\nl2\nl3", '\n', out, 7), "l1\nl2");
  EXPECT_STREQ(str_get_sep_max_substr_buf("a\nb", '\n', out, 100), "a");
  EXPECT_STREQ(str_get_sep_max_substr_buf("abcdef", '\n', out, 4), "abc");
  EXPECT_STREQ(str_get_sep_max_substr_buf("", '\n', out, 4), "");
}

// There are three answers: 1, 0 and -1 for a text that is no known word. The whole text must
// match, so a trailing blank or a shortened word gives -1, and so does null.
TEST(StrWords, BoolWordsIgnoreCase) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {{"Enabled", 1}, {"OFF", 0},     {"2", -1},        {"y", 1},    {"unavailable", 0},
               {"RUNNING", 1}, {"", -1},       {"yes ", -1},     {"availableavailab", -1},
               {"ye", -1},     {"Available", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str_to_bool(c.text), c.want);
  }
  EXPECT_EQ(str_to_bool(nullptr), -1);
}

// 0 means found, so the result must not be used directly as a truth value. Blanks around a token
// do not count, part of a token does not match, and empty tokens are skipped, so even an empty
// search word finds nothing.
TEST(StrWords, FindTokenComparesTrimmedNonEmptyTokens) {
  EXPECT_EQ(str_find_token("ext4, xfs ,,btrfs", ",", "xfs"), 0);
  EXPECT_EQ(str_find_token("ext4, xfs ,,btrfs", ",", "btrfs"), 0);
  EXPECT_EQ(str_find_token("ext4, xfs", ",", "ext"), -1);
  EXPECT_EQ(str_find_token("", ",", ""), -1);
}

// Tokens are counted from 0 and leading delimiters produce none, so index 2 is "c". The plain form
// is given writable arrays; the _dup form takes a constant text and returns a string to be freed.
TEST(StrWords, NthTokenTreatsDelimiterRunsAsOne) {
  char text[] = "  a  b\tc ";
  EXPECT_STREQ(str_get_nth_tok(text, " \t", 2), "c");
  char text2[] = "a b";
  EXPECT_EQ(str_get_nth_tok(text2, " ", 2), nullptr);
  OwnedText t(str_get_nth_tok_dup("x,,y", ",", 1));
  EXPECT_STREQ(t.p, "y");
  EXPECT_EQ(str_get_nth_tok_dup("x", ",", 1), nullptr);
}

// The two numbers are the column compared with the key and the column returned, both from 0. A
// matching row that is too short gives null: "/dev/sdb 5G" has no column 2. The substring lookup
// instead picks a line that contains the text anywhere.
TEST(StrWords, LineLookupsInCommandOutput) {
  const char *out =
      "Filesystem Size Used\n"
      "/dev/sda1 100G 20G\n"
      "/dev/sdb 5G\n"
      "tmpfs 1G 0\n";
  OwnedText used(str_get_line_col_by_key(out, " ", "/dev/sda1", 0, 2));
  EXPECT_STREQ(used.p, "20G");
  EXPECT_EQ(str_get_line_col_by_key(out, " ", "/dev/sdb", 0, 2), nullptr);
  EXPECT_EQ(str_get_line_col_by_key(out, " ", "nothing", 0, 1), nullptr);
  // No row has a column 3, so there is nothing to compare with the key.
  OwnedText key_later(str_get_line_col_by_key(out, " ", "0", 3, 0));
  EXPECT_EQ(key_later.p, nullptr);
  OwnedText tok(str_get_line_tok_by_substr(out, "tmp", " ", 1));
  EXPECT_STREQ(tok.p, "1G");
  EXPECT_EQ(str_get_line_tok_by_substr(out, "sdb", " ", 2), nullptr);
  // The key is given with the blank that stands before the colon, while the value " v " comes back
  // trimmed.
  OwnedText trimmed(str_get_line_col_by_key("k : v \n", ":", "k ", 0, 1));
  EXPECT_STREQ(trimmed.p, "v");
}

}  // namespace
}  // namespace str_scan_test
