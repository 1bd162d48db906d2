/*
 * Checks the text encoders and decoders of the string library: percent encoding, JSON, CSV, the
 * tab and screen escapes, backslash decoding and the input checks. Many encoders measure when
 * given a null destination, returning a size that includes the NUL, and the tests use that size to
 * allocate or to go one byte short. Decoders report a length that also counts the NUL, because
 * decoded text may hold NUL bytes itself. Round trips run over a shared list of awkward inputs,
 * and LogCapture shows which failures are logged and which decodes stay silent.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_escape.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

std::string bytes(const char *p, size_t n) { return std::string(p, n); }

// Decodes with str_unescape_cstr and returns the decoded bytes (NUL bytes kept).
std::string unescape(const std::string &esc, bool *ok = nullptr) {
  // The reported length counts the terminating NUL, hence the olen - 1 below. A null result also
  // becomes an empty string, so a caller that must tell the two apart passes ok.
  uint32_t olen = 0;
  char *r = str_unescape_cstr(esc.c_str(), &olen);
  if (ok) *ok = r != nullptr;
  if (r == nullptr) return std::string();
  std::string out(r, olen - 1);
  os_free(r);
  return out;
}

// Inputs that stress every escape family: controls, NUL next to digits,
// backslashes before escape letters, quotes, bytes of 0x7F and above.
const std::vector<std::string> &tricky_inputs() {
  // Explicit lengths keep the embedded NULs, and the split literals stop the compiler from reading
  // a NUL and the digit after it as one octal escape.
  static const std::vector<std::string> v = {
      std::string("a\0""1", 3),          std::string("\0""0", 2),
      std::string("\0""7x", 3),          std::string("\0""8", 2),
      std::string("x\0\0", 3),           std::string("\0\0""12", 4),
      std::string("\\0\\n\\\\", 6),      std::string("tab\there\nline\rcr", 16),
      std::string("\x01\x02\x1b\x1f", 4), std::string("q\"uo'te?", 8),
      std::string("\x7f\x80\xc3\xa9\xff", 5), std::string("%41%%2", 6),
      std::string("a b&c=d;e+f#g?h", 15),  std::string("\b\f\v\a", 4),
  };
  return v;
}

}  // namespace

// ---- Percent encoding -----------------------------------------------------------

TEST(StrEscapeUrlArgs, EscapesTheArgumentSetWithUppercaseHex) {
  // Bytes above 0x7F are escaped one by one, so the two bytes of a UTF-8 letter give two escapes.
  // The slash is not in the argument set and passes through.
  char out[64];
  ASSERT_EQ(str_escape_url_args("a b&c=d/\xc3\xa9", out, sizeof out), 0);
  EXPECT_STREQ(out, "a%20b%26c%3Dd/%C3%A9");
  ASSERT_EQ(str_escape_url_args("#%+;?\x7f:@!*',-._~", out, sizeof out), 0);
  EXPECT_STREQ(out, "%23%25%2B%3B%3F%7F:@!*',-._~");
}

TEST(StrEscapeUrlArgs, BufferOneByteTooSmallFailsAndLeavesItEmpty) {
  const char *src = "a b&c=d/\xc3\xa9";
  // With a null destination nothing is written and the result is the size needed, here 20
  // characters and the NUL.
  uintptr_t need = str_escape_uri_imp(nullptr, src, (uint32_t)strlen(src), STR_ESC_SET_ARGS);
  ASSERT_EQ(need, strlen("a%20b%26c%3Dd/%C3%A9") + 1);
  char out[64];
  // Filled beforehand, so the empty string after the failure has to come from the call itself.
  memset(out, 'Z', sizeof out);
  LogCapture cap;
  EXPECT_EQ(str_escape_url_args(src, out, (uint32_t)need - 1), -1);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(str_escape_url_args(src, out, (uint32_t)need), 0);
}

TEST(StrEscapeUriImp, ReturnsTheAddressOfTheNul) {
  char out[16];
  // With a real destination the same function returns an address in place of a size: "a%20b" has 5
  // characters, so its NUL is at out + 5.
  uintptr_t end = str_escape_uri_imp(out, "a b", 3, STR_ESC_SET_ARGS);
  EXPECT_EQ((char *)end, out + 5);
  EXPECT_STREQ(out, "a%20b");
}

// How much a broken escape loses depends on where it breaks. In %zz only the percent sign goes, in
// %4x the bad second digit goes as well, and a lone %4 at the end vanishes.
TEST(StrUnescapeUri, ArgumentModeDecodesEverythingAndDropsBrokenEscapes) {
  char out[64];
  ASSERT_EQ(str_unescape_url_args("a%2fb%3F%zz%4", out, sizeof out), 0);
  EXPECT_STREQ(out, "a/b?zz");
  ASSERT_EQ(str_unescape_url_args("%4x|%", out, sizeof out), 0);
  EXPECT_STREQ(out, "|");
}

// The question mark is still written, then decoding ends: the %41 after it is lost, and so is the
// b after a decoded %3F.
TEST(StrUnescapeUri, UriModeStopsAtQuestionMarkPlainOrDecoded) {
  char out[64];
  ASSERT_EQ(str_unescape_uri("x?%41", out, sizeof out), 0);
  EXPECT_STREQ(out, "x?");
  ASSERT_EQ(str_unescape_uri("a%3Fb", out, sizeof out), 0);
  EXPECT_STREQ(out, "a?");
  ASSERT_EQ(str_unescape_uri("%41%2F", out, sizeof out), 0);
  EXPECT_STREQ(out, "A/");
}

TEST(StrUnescapeUri, SafeModeKeepsEscapesOfBytesOutsideThePrintableRange) {
  char out[64];
  char *o = out;
  const char *src = "%41%0Ab%7e%3fzz";
  const char *in = src;
  // The length includes the NUL, and both pointers are passed by address so the call can advance
  // them. %0A is kept as an escape, %7e becomes '~', and the decoded question mark ends the text
  // before "zz".
  str_unescape_uri_imp(&o, &in, (uint32_t)strlen(src) + 1, STR_UNESC_SAFE);
  EXPECT_STREQ(out, "A%0Ab~?");
  EXPECT_EQ(o, out + strlen(out));
}

// The check compares the input size with its NUL against the buffer, before anything is decoded: 8
// + 1 bytes are refused for a buffer of 8, and 7 + 1 pass.
TEST(StrUnescapeUri, BufferShorterThanTheTextFails) {
  char out[8];
  memset(out, 'Z', sizeof out);
  LogCapture cap;
  EXPECT_EQ(str_unescape_url_args("abcdefgh", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("expr[len<=bsize]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(str_unescape_url_args("abcdefg", out, sizeof out), 0);
}

TEST(StrUnescapeUri, EscapeCutShortWithoutNulIsTerminatedWhereOutputStands) {
  char out[8];
  memset(out, 'Z', sizeof out);
  char *o = out;
  const char *in = "ab%4";
  // The length of 4 leaves the literal's NUL out, so the decoder meets the end of its input inside
  // an escape and must terminate the output itself.
  str_unescape_uri_imp(&o, &in, 4, STR_UNESC_ARGS);
  EXPECT_STREQ(out, "ab");
}

TEST(StrEscapeUrlArgs, RoundTripsEveryByteButNul) {
  std::string all;
  for (int c = 1; c < 256; c++) all += (char)c;
  char *esc = str_escape_url_args_dup(all.c_str());
  ASSERT_NE(esc, nullptr);
  for (const char *p = esc; *p; p++) {
    // The escaped text has to be printable ASCII without blanks, and free of the characters that
    // would split a query or end a URL.
    EXPECT_GT((unsigned char)*p, 0x20u);
    EXPECT_LT((unsigned char)*p, 0x7Fu);
    EXPECT_EQ(strchr("#&+;=?", *p), nullptr) << esc;
  }
  // Decoding never lengthens the text, so the size of the escaped form is enough for the result.
  std::vector<char> out(strlen(esc) + 1);
  ASSERT_EQ(str_unescape_url_args(esc, out.data(), (uint32_t)out.size()), 0);
  EXPECT_EQ(std::string(out.data()), all);
  os_free(esc);
}

// ---- JSON and CSV ---------------------------------------------------------------

TEST(StrEscapeJson, NamedControlsQuoteBackslashAndUnicodeForm) {
  struct Case {
    std::string in;
    const char *out;
  } cases[] = {
      {"a\"b\tc\x01", "a\\\"b\\tc\\u0001"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {"\x1b/\x7f\xc3\xa9", "\\u001B/\x7f\xc3\xa9"},
      {"plain", "plain"},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_STREQ(str_escape_json(c.in.c_str(), out, sizeof out), c.out);
    // A null destination with size 0 asks for the size alone, NUL included, so it is one more than
    // the length of the expected text.
    int need = str_escape_json_imp(c.in.c_str(), (int)c.in.size(), nullptr, 0);
    EXPECT_EQ(need, (int)strlen(c.out) + 1);
    char *d = str_escape_json_dup(c.in.c_str());
    EXPECT_STREQ(d, c.out);
    os_free(d);
  }
  char out[4] = "xy";
  // The buffer starts with text in it, which shows that a null input still writes an empty string.
  EXPECT_STREQ(str_escape_json(nullptr, out, sizeof out), "");
}

TEST(StrEscapeJson, EscapeThatDoesNotFitEmptiesTheBuffer) {
  char out[9];
  LogCapture cap;
  // "ab" fits, the six characters of \u0001 do not.
  EXPECT_EQ(str_escape_json_imp("ab\x01", 3, out, 8), -1);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("buf_size=8 need_size=9")) << cap.text();
  // Success returns the length without the NUL: 2 + 6 = 8 characters in 9 bytes. The measuring
  // call would count 9.
  EXPECT_EQ(str_escape_json_imp("ab\x01", 3, out, 9), 8);
  EXPECT_STREQ(out, "ab\\u0001");
}

// A null destination ends the process, unlike a short buffer, which is logged and reported through
// the result. The pattern is a regular expression, so the brackets are escaped.
TEST(StrEscapeJsonDeathTest, NullBufferIsAHardAssertion) {
  EXPECT_DEATH(str_escape_json("x", nullptr, 4), "expr\\[dst!=NULL\\]: assert failed");
}

TEST(StrEscapeCsv, QuotesOnlyTextsHoldingAComma) {
  char out[16];
  EXPECT_STREQ(str_escape_csv("a,b", out, sizeof out), "\"a,b\"");
  EXPECT_STREQ(str_escape_csv("ab", out, sizeof out), "ab");
  EXPECT_STREQ(str_escape_csv("", out, sizeof out), "");
  // The JSON escape is applied first and the quotes go around its result, so the tab is already
  // two characters inside them.
  char *d = str_escape_csv_dup("x\t,y");
  EXPECT_STREQ(d, "\"x\\t,y\"");
  os_free(d);
}

// A refusal here leaves the old content standing, whereas the JSON and tab forms empty the buffer.
// Six bytes are just enough for the quoted text and its NUL.
TEST(StrEscapeCsv, TooSmallBufferIsLeftUnchanged) {
  char out[6] = "keep";
  LogCapture cap;
  // "a,b" needs 4 bytes of JSON plus 2 for the quotes.
  EXPECT_STREQ(str_escape_csv("a,b", out, 5), "keep");
  EXPECT_TRUE(cap.contains("expr[dsize >= (nsize + 2)]: chk_assert failed\n")) << cap.text();
  EXPECT_STREQ(str_escape_csv("a,b", out, 6), "\"a,b\"");
}

// The order matters: backslashes are decoded first, so escaped quotes around q turn into plain
// ones and are then stripped as the enclosing pair. A single quote character is no pair and stays,
// and an empty input gives null.
TEST(StrUnescapeCsv, DecodesThenDropsOneEnclosingQuotePair) {
  struct Case {
    const char *in;
    const char *out;  // nullptr: NULL expected
  } cases[] = {
      {"\"a,b\"", "a,b"}, {"\"\"", ""}, {"\"", "\""}, {"a\\tb", "a\tb"},
      {"\\\"q\\\"", "q"}, {"", nullptr},
  };
  for (const auto &c : cases) {
    char *r = str_unescape_csv(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(r, nullptr) << c.in;
    } else {
      ASSERT_NE(r, nullptr) << c.in;
      EXPECT_STREQ(r, c.out) << c.in;
    }
    os_free(r);
  }
}

// ---- Tab escape -------------------------------------------------------------------

TEST(StrEscapeTab, WritesEachByteAsTheTableSays) {
  // A control byte that has no letter, such as 0x1B, is written raw behind a backslash. NUL takes
  // the short form \0 unless an octal digit follows, and 8 is not one. Quotes and bytes from 0x7F
  // up are untouched.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb\\c", "a\\tb\\\\c"},
      {"\b\n\f\r", "\\b\\n\\f\\r"},
      {"\x1b", std::string("\\\x1b", 2)},
      {std::string("\0A", 2), "\\0A"},
      {std::string("\0\0", 2), "\\0\\0"},
      {std::string("\0""8", 2), "\\08"},
      {"\"'\x7f\xff", "\"'\x7f\xff"},
  };
  for (const auto &c : cases) {
    char *e = str_escape_tab_n(c.in.data(), (int)c.in.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), c.out);
    EXPECT_EQ(str_escape_tab_imp(c.in.data(), (int)c.in.size(), nullptr, 0), (int)c.out.size() + 1);
    os_free(e);
  }
}

// The short form before a '1' would give \01, which a decoder reads as the single byte 1. Three
// octal digits are the most an escape may have, so \000 ends before the digit that belongs to the
// text.
TEST(StrEscapeTab, NulBeforeAnOctalDigitIsWrittenInFullAndReadsBack) {
  for (char d = '0'; d <= '7'; d++) {
    std::string in = std::string("a\0", 2) + d + "b";
    char *e = str_escape_tab_n(in.data(), (int)in.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), std::string("a\\000") + d + "b");
    EXPECT_EQ(str_escape_tab_imp(in.data(), (int)in.size(), nullptr, 0), (int)strlen(e) + 1);
    EXPECT_EQ(unescape(e), in);
    os_free(e);
  }
}

TEST(StrEscapeTab, EscapedTextHoldsNoFieldOrLineSeparatorAndRoundTrips) {
  for (const auto &in : tricky_inputs()) {
    char *e = str_escape_tab_n(in.data(), (int)in.size());
    ASSERT_NE(e, nullptr);
    std::string esc(e);
    os_free(e);
    // These bytes separate fields and lines in a tab-separated list, so a raw one left in an
    // escaped text would break the record it stands in.
    EXPECT_EQ(esc.find_first_of("\t\n\r"), std::string::npos) << esc;
    EXPECT_EQ(str_escape_tab_imp(in.data(), (int)in.size(), nullptr, 0), (int)esc.size() + 1);
    LogCapture cap;
    EXPECT_EQ(unescape(esc), in) << esc;
    EXPECT_EQ(cap.text(), "") << "the escape's own form decodes silently: " << esc;
  }
}

// The long form scans plain runs a word at a time: every byte value at
// every offset of a word, and across two words, must come out as the
// byte-by-byte form writes it.
TEST(StrEscapeTab, LongFormAgreesWithTheByteFormForEveryByteAtEveryOffset) {
  std::vector<char> ref(128);
  for (int b = 0; b < 256; b++) {
    // Stopping at 18 keeps the second special byte, at off + 5, inside the 24 characters.
    for (int off = 0; off < 19; off++) {
      std::string in(24, 'q');
      in[off] = (char)b;
      if (off % 3 == 0) in[off + 5] = '\\';  // a second escape in the same or the next word
      const int need = str_escape_tab_imp(in.data(), (int)in.size(), nullptr, 0);
      ASSERT_GT(need, 0);
      ref.resize((size_t)need);
      str_escape_tab_imp(in.data(), (int)in.size(), ref.data(), need);
      char *e = str_escape_tab_n(in.data(), (int)in.size());
      ASSERT_NE(e, nullptr);
      EXPECT_STREQ(e, ref.data()) << "byte " << b << " at " << off;
      os_free(e);
    }
  }
}

TEST(StrEscapeTab, BufferFormsAreBoundedEscapeByEscape) {
  char out[8];
  EXPECT_STREQ(str_escape_tab_buf("a\tb", out, sizeof out), "a\\tb");
  EXPECT_STREQ(str_escape_tab_buf(nullptr, out, sizeof out), "");
  LogCapture cap;
  // "abcdef" fills 7 bytes; the escape of the tab does not fit.
  EXPECT_STREQ(str_escape_tab_buf("abcdef\t", out, sizeof out), "");
  EXPECT_TRUE(cap.contains("buf_size=8 need_size=9")) << cap.text();
  // The six letters, the two characters of the escaped tab and the NUL need 9 bytes. The raw
  // function reports that as -1, while the buffer form above hands back an empty string.
  EXPECT_EQ(str_escape_tab_imp("abcdef\t", 7, out, 8), -1);
  char *e = str_escape_tab(nullptr);
  EXPECT_STREQ(e, "");
  os_free(e);
}

// The form that writes into a caller's buffer: the byte form's text when
// it fits with its NUL, -1 at every size one byte short of that.
TEST(StrEscapeTab, IntoFormWritesTheByteFormsTextOrRefusesWhatDoesNotFit) {
  struct Case {
    const char *what;
    std::string in;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain run longer than a word", std::string(37, 'x')},
      {"escapes at both ends", "\tmiddle of a line\n"},
      {"nul before a digit", std::string("a\0" "7b", 4)},
      {"backslash and control bytes", "a\\b\x01\r\x1f" + std::string(20, 'z')},
  };
  for (const Case &c : cases) {
    const int need = str_escape_tab_imp(c.in.data(), (int)c.in.size(), nullptr, 0);
    ASSERT_GT(need, 0) << c.what;
    std::vector<char> ref((size_t)need);
    str_escape_tab_imp(c.in.data(), (int)c.in.size(), ref.data(), need);
    // Eight spare bytes behind the stated size stay '#' unless the function writes too far.
    std::vector<char> out((size_t)need + 8, '#');
    EXPECT_EQ(str_escape_tab_into(c.in.data(), (int)c.in.size(), out.data(), (uint32_t)need), need - 1) << c.what;
    EXPECT_STREQ(out.data(), ref.data()) << c.what;
    EXPECT_EQ(out[(size_t)need], '#') << c.what << ": wrote past its size";
    // Tries each size below the needed one, so the bound is tested wherever it may fall: inside a
    // plain run, inside an escape, or just before the NUL.
    for (int size = 1; size < need; size++) {
      std::vector<char> small((size_t)size + 8, '#');
      EXPECT_EQ(str_escape_tab_into(c.in.data(), (int)c.in.size(), small.data(), (uint32_t)size), -1)
          << c.what << " in " << size;
      EXPECT_EQ(small[(size_t)size], '#') << c.what << " in " << size << ": wrote past its size";
    }
  }
  char one = '#';
  // A null text counts as empty whatever its length says, so one byte for the NUL is enough. A
  // size of 0 or a null buffer is refused, since not even the NUL has a place.
  EXPECT_EQ(str_escape_tab_into(nullptr, 5, &one, 1), 0);
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(str_escape_tab_into("a", 1, &one, 0), -1);
  EXPECT_EQ(str_escape_tab_into("a", 1, nullptr, 8), -1);
}

TEST(StrEscapeTabZz, EscapesTheWholeListWithItsClosingPair) {
  struct Case {
    std::string zz;
    const char *out;
  } cases[] = {
      {std::string("a\0bc\0\0", 6), "a\\0bc\\0\\0"},
      {std::string("\0\0", 2), "\\0\\0"},
      {std::string("\0", 1), "\\0\\0"},
      // A string starting with a digit after a separator.
      {std::string("dir\0""1.txt\0\0", 11), "dir\\0001.txt\\0\\0"},
  };
  for (const auto &c : cases) {
    char out[64];
    // A bound of 0 sets no limit, and the list is read up to its closing pair of NULs.
    EXPECT_STREQ(str_escape_tab_zz_buf(c.zz.data(), 0, out, sizeof out), c.out);
    // The one-byte list is an empty list, yet it is escaped with a full closing pair, so it reads
    // back as two NULs and not as the single one put in.
    EXPECT_EQ(unescape(out), c.zz.size() > 1 ? c.zz : std::string("\0\0", 2));
  }
}

// Within 4 bytes there are only the letters abcd and no closing pair, so the scan has to stop at
// the bound, log it and give an empty list. The bound of 8 just includes the pair.
TEST(StrEscapeTabZz, ListWithoutItsEndWithinTheBoundGivesTheEmptyList) {
  const char zz[] = {'a', 'b', 'c', 'd', 0, 'e', 0, 0};
  char out[64];
  LogCapture cap;
  EXPECT_STREQ(str_escape_tab_zz_buf(zz, 4, out, sizeof out), "\\0\\0");
  EXPECT_TRUE(cap.contains("[abcd] error: not zz end")) << cap.text();
  EXPECT_STREQ(str_escape_tab_zz_buf(zz, 8, out, sizeof out), "abcd\\0e\\0\\0");
}

// ---- Backslash decoding -------------------------------------------------------

TEST(StrUnescapeCstr, DecodesEveryEscapeForm) {
  // Worked values: \123 is 64 + 16 + 3 = 83, the letter S, and the 4 after it stays text. \777 is
  // 511, of which the low 8 bits give 255, and 0x4142 keeps 0x42, the letter B.
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
      {"\\\\\\\"\\'\\?", "\\\"'?"},
      {"\\101\\x41\\u41\\U0041", "AAAA"},
      {"\\1234", "S4"},            // at most three octal digits
      {"\\777", "\xff"},           // low 8 bits
      {"\\x", std::string("\0", 1)},  // no digits gives 0
      {"\\x4142", "B"},            // every hex digit counts; low 8 bits kept
      {"\\08", std::string("\0""8", 2)},
      {"end\\", "end\\"},          // a trailing backslash stands for itself
  };
  for (const auto &c : cases) {
    bool ok = false;
    EXPECT_EQ(unescape(c.in, &ok), c.out) << c.in;
    EXPECT_TRUE(ok) << c.in;
  }
}

TEST(StrUnescapeCstr, UnknownEscapeIsLoggedAndDecodedAsTheByte) {
  LogCapture cap;
  EXPECT_EQ(unescape("\\101\\x41\\u41\\q"), "AAAq");
  // Counting the lines shows that the three valid escapes in the same text are not logged along
  // with \q.
  size_t n = 0;
  for (const auto &l : cap.lines())
    if (l.find("unknown escape sequence") != std::string::npos) n++;
  EXPECT_EQ(n, 1u) << cap.text();
  EXPECT_TRUE(cap.contains("unknown escape sequence: '\\q'\n"));
  cap.clear();
  // Bytes that cannot be printed appear in the message as hex digits, so the log itself stays
  // readable.
  EXPECT_EQ(unescape("\\\x7f\\\xff"), "\x7f\xff");
  EXPECT_TRUE(cap.contains("unknown escape sequence: '\\x7f'")) << cap.text();
  EXPECT_TRUE(cap.contains("unknown escape sequence: '\\xff'")) << cap.text();
}

// The tab escape writes a control byte without a letter behind a
// backslash: that is a form of its own, decoded without a word.
TEST(StrUnescapeCstr, ControlByteAfterABackslashIsItselfAndNotLogged) {
  LogCapture cap;
  for (int c = 1; c < 0x20; c++) {
    const std::string esc = std::string("a\\") + (char)c + "b";
    EXPECT_EQ(unescape(esc), std::string("a") + (char)c + "b") << c;
  }
  EXPECT_EQ(cap.text(), "");
}

// The decoded NUL and the terminator make a length of 2, where strlen would see 0. Callers must
// therefore use the reported length. An empty text has no block to return, so null together with
// length 1 is not a failure.
TEST(StrUnescapeCstr, LengthCountsDecodedNulBytesAndEmptyGivesNull) {
  uint32_t olen = 0;
  char *r = str_unescape_cstr("\\0", &olen);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0], '\0');
  EXPECT_EQ(olen, 2u);
  os_free(r);
  EXPECT_EQ(str_unescape_cstr("", &olen), nullptr);
  EXPECT_EQ(olen, 1u);
  EXPECT_EQ(str_unescape_cstr(nullptr, &olen), nullptr);
}

TEST(StrUnescapeCstrBuf, DecodesIntoTheBufferOrReportsTooSmall) {
  char buf[4];
  uint32_t olen = 0;
  EXPECT_EQ(bytes(str_unescape_cstr_buf("\\0", buf, sizeof buf, &olen), 1), std::string("\0", 1));
  EXPECT_EQ(olen, 2u);
  // Four characters of escape decode to three, which with the NUL fill the 4 bytes exactly; "abcd"
  // needs a fifth and is refused.
  EXPECT_STREQ(str_unescape_cstr_buf("a\\tb", buf, sizeof buf, &olen), "a\tb");
  EXPECT_EQ(olen, 4u);
  LogCapture cap;
  EXPECT_STREQ(str_unescape_cstr_buf("abcd", buf, sizeof buf, &olen), "");
  EXPECT_EQ(olen, 1u);
  EXPECT_TRUE(cap.contains("blen=4 error: too small")) << cap.text();
  EXPECT_STREQ(str_unescape_cstr_buf(nullptr, buf, sizeof buf, &olen), "");
  EXPECT_EQ(olen, 1u);
  // Even an empty text needs a byte for its NUL.
  cap.clear();
  // The marker shows that with a size of 0 not even a terminating NUL is written.
  buf[0] = 'Z';
  str_unescape_cstr_buf("", buf, 0, &olen);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_TRUE(cap.contains("blen=0 error: too small")) << cap.text();
}

// The output can share the input's buffer because an escape is never shorter than the byte it
// stands for. The six decoded bytes, one of them a NUL, and the terminator give the length 7.
TEST(StrUnescapeCstrInplace, DecodesInItsOwnBuffer) {
  char s[] = "x\\101\\\\y\\000z";
  uint32_t olen = 0;
  char *r = str_unescape_cstr_inplace(s, &olen);
  EXPECT_EQ(r, s);
  EXPECT_EQ(olen, 7u);
  EXPECT_EQ(std::string(s, 7), std::string("xA\\y\0z", 7));
}

// ---- Tab-escape decoding --------------------------------------------------------

namespace {

// str_unescape_tab_buf into a buffer of size bytes: its result and the
// decoded bytes (NULs kept).
int tab_decode(const std::string &esc, std::string *out, uint32_t size = 64) {
  // The extra byte keeps the pointer valid when size is 0.
  std::vector<char> buf(size + 1, 'Z');
  // Starts at a value no case produces, so a call that left the length unset would show. Every
  // path must set at least 1, or the olen - 1 below would wrap.
  uint32_t olen = 99;
  const int rc = str_unescape_tab_buf(esc.c_str(), buf.data(), size, &olen);
  out->assign(buf.data(), olen - 1);
  if (rc != 0) {
    EXPECT_EQ(olen, 1u) << esc;
    // With no room at all the function may not write, so there is no empty string to look for.
    if (size > 0) {
      EXPECT_EQ(buf[0], '\0') << esc;
    }
  }
  return rc;
}

}  // namespace

// Every byte the escape writes, alone, between others and before each
// digit, reads back as itself, and silently.
TEST(StrUnescapeTabBuf, EveryTextTheTabEscapeWritesReadsBackExactly) {
  std::vector<std::string> inputs = tricky_inputs();
  for (int b = 0; b < 256; b++) {
    const char c = (char)b;
    // The digits 0 and 7 could be taken into an octal escape and 8 could not, so for a NUL both
    // the long and the short form are read back.
    inputs.push_back(std::string(1, c));
    inputs.push_back(std::string("x") + c + "y");
    for (char d : {'0', '7', '8'}) inputs.push_back(std::string(1, c) + d);
  }
  // Real NULs next to text that merely looks like their escapes: only the doubled backslashes keep
  // the two apart.
  inputs.push_back(std::string("\0\0", 2) + "\\0\\0");
  LogCapture cap;
  for (const std::string &in : inputs) {
    char *e = str_escape_tab_n(in.data(), (int)in.size());
    ASSERT_NE(e, nullptr);
    std::string got;
    EXPECT_EQ(tab_decode(e, &got, 256), 0) << e;
    EXPECT_EQ(got, in) << e;
    os_free(e);
  }
  EXPECT_EQ(cap.text(), "");
}

// Escapes the tab escape never writes are refused whole, not guessed at:
// each would give some other name than any entry was listed under.
TEST(StrUnescapeTabBuf, SequencesTheEscapeNeverWritesAreRefused) {
  // Some of these are valid in the general backslash decoder but have another spelling here: a tab
  // is written with its letter, so a backslash before a raw tab is refused, and a NUL before a
  // digit is written in full, so \01 and \007 cannot occur. The rest are cut short or unknown.
  const char *bad[] = {
      "a\\x41",   "\\x2fn", "\\a", "\\e",  "\\v",   "\\q",     "\\\"",   "\\'",     "\\?", "\\1",
      "\\01",     "\\007",  "\\00", "end\\", "\\\x7f", "\\\x80", "\\ ",     "\\\t",   "\\\n", "\\\r",
      "\\\b",    "\\\f",  "\\u41", "\\U41",
  };
  for (const char *esc : bad) {
    std::string got;
    EXPECT_EQ(tab_decode(esc, &got), VERR_INVALID_NAME) << esc;
  }
}

// The decoded size decides, not the escaped one: ab\t becomes three characters, which with the NUL
// do not fit 3 bytes. An empty or null text still needs one byte.
TEST(StrUnescapeTabBuf, ResultThatDoesNotFitIsTooLongAndEmpty) {
  std::string got;
  EXPECT_EQ(tab_decode("abc", &got, 4), 0);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(tab_decode("abcd", &got, 4), VERR_NAME_TOO_LONG);
  EXPECT_EQ(tab_decode("ab\\t", &got, 3), VERR_NAME_TOO_LONG);
  EXPECT_EQ(tab_decode("", &got, 0), VERR_NAME_TOO_LONG);
  EXPECT_EQ(tab_decode("", &got, 1), 0);
  char buf[4] = "Z";
  uint32_t olen = 0;
  EXPECT_EQ(str_unescape_tab_buf(nullptr, buf, sizeof buf, &olen), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(olen, 1u);
}

// Decoding in the text's own buffer, as a daemon decodes a received list:
// the runs between escapes move back over the bytes the escapes gave up,
// and the buffer needs no byte beyond the text's own NUL.
TEST(StrUnescapeTabBuf, DecodesInPlaceWithinTheTextsOwnBytes) {
  // Runs this long on both sides of an escape make the moves within the buffer overlap, which a
  // plain forward block copy would not allow.
  const std::string rs(300, 'r'), ss(300, 's');
  struct Case {
    std::string esc;
    int rc;
    std::string want;
  } cases[] = {
      {"plain Base64+/=", 0, "plain Base64+/="},
      {"a\\tb\\\\c\\nd", 0, "a\tb\\c\nd"},
      {"\\t\\\\\\n", 0, "\t\\\n"},
      {"name\\0\\0\\ttail", 0, std::string("name\0\0\ttail", 11)},
      {"x\\0000y", 0, std::string("x\0" "0y", 4)},
      {rs + "\\t" + ss + "\\n", 0, rs + "\t" + ss + "\n"},
      {"ends in a backslash\\\\", 0, "ends in a backslash\\"},
      {"good\\tthen\\q", VERR_INVALID_NAME, ""},
      {"cut\\", VERR_INVALID_NAME, ""},
  };
  for (const Case &c : cases) {
    // Exactly the text and its NUL, so a read or write past them shows
    // under the sanitizers.
    std::unique_ptr<char[]> buf(new char[c.esc.size() + 1]);
    memcpy(buf.get(), c.esc.c_str(), c.esc.size() + 1);
    uint32_t olen = 99;
    // Source and destination are the same block. A bad escape may come after part of the text was
    // already rewritten, so on failure the caller gets an empty string and has lost the input.
    EXPECT_EQ(str_unescape_tab_buf(buf.get(), buf.get(), (uint32_t)c.esc.size() + 1, &olen), c.rc) << c.esc;
    EXPECT_EQ(std::string(buf.get(), olen - 1), c.want) << c.esc;
    EXPECT_EQ(buf[olen - 1], '\0') << c.esc;
  }
}

// ---- Input checks -------------------------------------------------------------

TEST(StrInputChecks, DigitsIpv6NamesAndQueryParts) {
  // An empty text passes as digits, so a caller that needs a number must check for emptiness
  // separately. A single colon, as in a host with a port, is not enough for IPv6.
  EXPECT_EQ(str_is_digits("0123"), 1);
  EXPECT_EQ(str_is_digits(""), 1);
  EXPECT_EQ(str_is_digits("12a"), 0);
  EXPECT_EQ(str_is_ipv6("::1"), 1);
  EXPECT_EQ(str_is_ipv6("fe80::1:2"), 1);
  EXPECT_EQ(str_is_ipv6("a:1"), 0);
  EXPECT_EQ(str_check_name(nullptr), 1);
  EXPECT_EQ(str_check_name("my-file.txt"), 1);
  for (const char *bad : {"a;", "a/", "a\\", "a\"", "a'", "a?", "a:", "a@", "a#", "a b"})
    EXPECT_EQ(str_check_name(bad), 0) << bad;
  EXPECT_EQ(str_check_name("a&b=c"), 1);
  // A query key may hold neither the separator nor the equals sign. A value ends only at '&', so
  // an equals sign inside it is harmless.
  EXPECT_EQ(str_check_query_key("a&b"), 0);
  EXPECT_EQ(str_check_query_key("a=b"), 0);
  EXPECT_EQ(str_check_query_key("key_1"), 1);
  EXPECT_EQ(str_check_query_val("a=b"), 1);
  EXPECT_EQ(str_check_query_val("a&b"), 0);
}

// Where several flags are set, the order of the checks decides the message: for a=b the [&=] check
// speaks before the [&] one. With no flags even an empty text is accepted.
TEST(StrCheckInput, FirstFailingCheckWritesItsMessage) {
  struct Case {
    const char *text;
    uint32_t flags;
    int ok;
    const char *msg;
  } cases[] = {
      {"", STR_CHECK_NOT_EMPTY | STR_CHECK_NAME, 0, "Can't be empty"},
      {"a b", STR_CHECK_NOT_EMPTY | STR_CHECK_NAME, 0, "Can't Contain [;/\\\"'?:@# ]"},
      {"a=b", STR_CHECK_NO_AMP_EQ | STR_CHECK_NO_AMP, 0, "Can't Contain [&=]"},
      {"a&b", STR_CHECK_NO_AMP, 0, "Can't Contain [&]"},
      {"a[0]", STR_CHECK_NO_BRACKET, 0, "Can't Contain [[]]"},
      {"name", 0x1F, 1, ""},
      {"", 0, 1, ""},
  };
  for (const auto &c : cases) {
    // Zeroed first, so a text that passes and writes no message compares equal to the empty
    // string.
    std::vector<char> msg(4096, '\0');
    EXPECT_EQ(str_check_input(c.text, c.flags, msg.data()), c.ok) << c.text;
    EXPECT_STREQ(msg.data(), c.msg) << c.text;
  }
}

namespace {

// Reads a screen form back: "\#" and three octal digits give one byte.
std::string screen_decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The bound makes sure that all three digits exist before they are read, and a shorter tail is
    // copied as plain text.
    if (s.compare(i, 2, "\\#") == 0 && i + 4 < s.size()) {
      // Three bits per digit: \#012 gives 0, 8 and 2, which is 10, the newline. Stepping by 4 and
      // the loop's own increment skip the five characters.
      out += static_cast<char>(((s[i + 2] - '0') << 6) | ((s[i + 3] - '0') << 3) | (s[i + 4] - '0'));
      i += 4;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string screen(const std::string &in) {
  const int need = str_escape_screen_imp(in.data(), static_cast<int>(in.size()), nullptr, 0);
  // The measured size includes the NUL while the second call returns the length without it, hence
  // need - 1 and the final resize. A negative result is taken as 0 there, since converting it to
  // size_t would ask for a huge string.
  std::string out(static_cast<size_t>(need), '\0');
  const int n = str_escape_screen_imp(in.data(), static_cast<int>(in.size()), out.data(), need);
  EXPECT_EQ(n, need - 1);
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

}  // namespace

// A backslash is escaped only in front of '#', as \#134, because only that pair could be mistaken
// for an escape. Other backslashes stay readable, and bytes from 0x80 up are left alone so UTF-8
// names still show.
TEST(StrEscapeScreen, ControlsAndBackslashHashBecomeOctalEscapes) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"evil\n- etc-passwd", "evil\\#012- etc-passwd"},
      {std::string("\x01\x1f\x7f", 3), "\\#001\\#037\\#177"},
      {"tab\there\rcr", "tab\\#011here\\#015cr"},
      {"a\\#b", "a\\#134#b"},        // a name that looks like an escape
      {"a\\b\\", "a\\b\\"},          // other backslashes stay
      {"\\#012", "\\#134#012"},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // bytes above 0x7F as they are
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(screen(c.in), c.shown) << c.in;
}

// The added inputs end in a lone backslash or hold text close to an escape, where a wrong rule for
// the backslash would make two names look alike.
TEST(StrEscapeScreen, EveryFormReadsBackToItsName) {
  std::vector<std::string> inputs = tricky_inputs();
  inputs.push_back("\\#\\#\\");
  inputs.push_back("x\\#134#y\\");
  for (const std::string &in : inputs) {
    const std::string s = screen(in);
    EXPECT_EQ(s.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << s;
    EXPECT_EQ(screen_decode(s), in) << s;
  }
}

TEST(StrEscapeScreen, BufferedFormReturnsTheTextItselfTheBufferOrAnOwnedCopy) {
  char buf[16];
  // Starts as a non-null dummy, so the null checks below prove that the call sets it even when it
  // allocates nothing.
  char *owned = reinterpret_cast<char *>(1);
  const char *clean = "no/escape";
  // A text with nothing to escape is returned as it is, without a copy, so the result lives only
  // as long as the caller's own string.
  EXPECT_EQ(str_escape_screen(clean, buf, sizeof buf, &owned), clean);
  EXPECT_EQ(owned, nullptr);
  EXPECT_STREQ(str_escape_screen(nullptr, buf, sizeof buf, &owned), "");

  const char *r = str_escape_screen("a\nb", buf, sizeof buf, &owned);
  EXPECT_EQ(r, buf);
  EXPECT_STREQ(r, "a\\#012b");
  EXPECT_EQ(owned, nullptr);

  // Twenty characters, a five-character escape and the NUL need 26 bytes, more than the 16 given.
  // The result is then a heap block that the caller releases through owned.
  const std::string long_name = std::string(20, 'x') + "\n";
  r = str_escape_screen(long_name.c_str(), buf, sizeof buf, &owned);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(r, owned);
  EXPECT_EQ(std::string(r), std::string(20, 'x') + "\\#012");
  os_free(owned);

  // Short of memory: whole escapes that fit the buffer, never half of one.
  const std::string cut_name = std::string(11, 'y') + "\n\n";
  {
    // Eleven characters and one whole escape need 17 bytes with the NUL, one more than the buffer
    // has, so the fallback ends before the first newline. Nothing is owned then, and the result
    // lies in buf.
    FailNthAlloc fail(1);
    r = str_escape_screen(cut_name.c_str(), buf, sizeof buf, &owned);
  }
  EXPECT_EQ(owned, nullptr);
  EXPECT_STREQ(r, "yyyyyyyyyyy");
}
