/*
 * Checks conversion between bytes and hex text: single digits, encoding, plain and separated
 * decoding, masks with wildcards, and swapped digit pairs. Return conventions differ between the
 * helpers: some give a byte count or -1, some 1 for success, and str_hex_sep_decode gives 0 for
 * success. Several accept a NULL output to report only the size needed. Decoded bytes are turned
 * back into text by hexof for comparison, and allocated results are released with os_free.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_hex.h"
#include "support/log_capture.h"

namespace {

// Writes the high four bits and then the low four, so 0x1a becomes "1a". Comparing text makes a
// failed check readable.
std::string hexof(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

TEST(StrHexDigit, ValuesTableAndGetAgree) {
  const int *t = str_hex_digit_table();
  for (int c = 0; c < 256; c++) {
    int v = str_hex_digit_value(c);
    // The table marks a non-digit with -1 while the function returns 255, so the two are mapped
    // onto each other before comparing.
    EXPECT_EQ(t[c], v == 255 ? -1 : v) << c;
    // 99 is no digit value, so a helper that reports success without storing anything is caught.
    unsigned char got = 99;
    EXPECT_EQ(str_hex_digit_get(&got, c), v == 255 ? 0 : 1) << c;
    if (v != 255) {
      EXPECT_EQ(got, v);
    }
  }
  EXPECT_EQ(str_hex_digit_value('F'), 15);
  EXPECT_EQ(str_hex_digit_value('f'), 15);
  EXPECT_EQ(str_hex_digit_value('g'), 255);
}

TEST(StrBinEncodeHex, LowercaseDigitsSizeQueryAndTooSmallBuffer) {
  const unsigned char b[] = {0x00, 0xff, 0x1a};
  char out[8];
  // The size query counts the NUL (3 * 2 + 1 = 7), but a successful encode returns 6, the digits
  // alone.
  EXPECT_EQ(str_bin_encode_hex(b, 3, nullptr, 0), 7);
  EXPECT_EQ(str_bin_encode_hex(b, 3, out, 7), 6);
  EXPECT_STREQ(out, "00ff1a");
  strcpy(out, "keep");
  // Six digits leave no room for the NUL in 6 bytes, so the call fails and the old content stays.
  EXPECT_EQ(str_bin_encode_hex(b, 3, out, 6), -1);
  EXPECT_STREQ(out, "keep");
  // A length of -1 means the input is a NUL-terminated string.
  EXPECT_EQ(str_bin_encode_hex("AZ", -1, out, sizeof out), 4);
  EXPECT_STREQ(out, "415a");
  char *d = str_encode_hex_dup("AZ");
  EXPECT_STREQ(d, "415a");
  os_free(d);
  // No input bytes still gives an allocated empty string, which must be freed.
  d = str_bin_encode_hex_dup(b, 0);
  EXPECT_STREQ(d, "");
  os_free(d);
}

TEST(StrBinToHex, TooSmallBufferBecomesEmpty) {
  const unsigned char b[] = {0xab, 0x01};
  char out[8] = "xxxx";
  EXPECT_EQ(str_bin_to_hex(b, 2, out, 5), 1);
  EXPECT_STREQ(out, "ab01");
  // Four digits and the NUL need 5 bytes. Here a short buffer is emptied, whereas
  // str_bin_encode_hex leaves it alone.
  EXPECT_EQ(str_bin_to_hex(b, 2, out, 4), 0);
  EXPECT_STREQ(out, "");
}

TEST(StrHexDecodeBin, PairsOfEitherCase) {
  struct Case {
    const char *in;
    int add_nul;
    uint32_t size;
    int r;
    const char *bytes;  // hex of the expected bytes
  } cases[] = {
      {"0A1b", 0, 8, 2, "0a1b"}, {"0A1b", 1, 8, 2, "0a1b00"}, {"abc", 0, 8, -1, ""},
      {"zz", 0, 8, -1, ""},      {"", 0, 8, 0, ""},           {"0A1b", 0, 1, -1, ""},
      {"0A1b", 1, 2, -1, ""},    {"0A1b", 1, 3, 2, "0a1b00"},
  };
  for (const auto &c : cases) {
    unsigned char out[8];
    // The optional NUL needs room but is not counted in the result: "0A1b" with add_nul fails at
    // size 2, and at size 3 returns 2.
    EXPECT_EQ(str_hex_decode_bin(c.in, c.add_nul, out, c.size), c.r) << c.in;
    if (c.r >= 0) {
      EXPECT_EQ(hexof(out, (size_t)c.r + (c.add_nul ? 1 : 0)), c.bytes) << c.in;
    }
  }
  // The query includes the added NUL (2 + 1), and an odd number of digits fails even without an
  // output buffer.
  EXPECT_EQ(str_hex_decode_bin("0A1b", 1, nullptr, 0), 3);
  EXPECT_EQ(str_hex_decode_bin("abc", 0, nullptr, 0), -1);
}

TEST(StrHexDecodeDup, AllocatingFormsAndWhiteSpace) {
  int n = -1;
  unsigned char *b = str_hex_decode_dup("00ff", &n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(hexof(b, 2), "00ff");
  os_free(b);
  EXPECT_EQ(str_hex_decode_dup("0g", &n), nullptr);
  // This has to be a writable array, because the helper squeezes the white space out of the input
  // itself.
  char ws[] = " de ad\r\nbe\tef ";
  b = str_hex_decode_dup_ws(ws, &n);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(ws, "deadbeef");
  EXPECT_EQ(hexof(b, (size_t)n), "deadbeef");
  os_free(b);
  char *s = str_hex_decode_str_dup("414243");
  EXPECT_STREQ(s, "ABC");
  os_free(s);
}

TEST(StrHexDecodeSwapDigits, SwapsDecimalPairs) {
  struct Case {
    const char *in;
    int keep;
    const char *out;  // nullptr: NULL expected
  } cases[] = {
      {"32313433", 0, "1234"}, {"32313433", 1, "2143"}, {"323", 0, nullptr},
      {"333231", 0, nullptr},  {"", 0, nullptr},        {"3241", 0, nullptr},
      {"3241", 1, "2A"},
  };
  for (const auto &c : cases) {
    // "32313433" decodes to "2143"; swapping each pair gives "1234", and keep returns it
    // unswapped. "333231" fails because three digits cannot be paired, and "3241" because 'A' is
    // no decimal digit, unless keep is set.
    char *r = str_hex_decode_swap_digits(c.in, c.keep);
    if (c.out == nullptr) {
      EXPECT_EQ(r, nullptr) << c.in;
    } else {
      ASSERT_NE(r, nullptr) << c.in;
      EXPECT_STREQ(r, c.out) << c.in;
    }
    os_free(r);
  }
}

TEST(StrHexMaskDecode, LoneQuestionMarkIsAWholeWildcardByte) {
  struct Case {
    const char *in;
    int r;
    const char *bytes;
    const char *mask;
  } cases[] = {
      {"4d5a??00", 5, "4d5a000000", "__??_"},
      {"?", 1, "00", "?"},
      {"61?63", 3, "610063", "_?_"},
      {"", 0, "", ""},
      {"4d 5a", -1, "", ""},
      {"4", -1, "", ""},
      {"4?d", -1, "", ""},  // a '?' may not split a pair
      {"zz", -1, "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(str_hex_mask_decode(c.in, nullptr, nullptr), c.r) << c.in;
    unsigned char b[16];
    char m[16] = {0};
    ASSERT_EQ(str_hex_mask_decode(c.in, b, m), c.r) << c.in;
    if (c.r > 0) {
      EXPECT_EQ(hexof(b, (size_t)c.r), c.bytes) << c.in;
      EXPECT_EQ(std::string(m, (size_t)c.r), c.mask) << c.in;
    }
  }
}

TEST(StrHexMaskDecodeDup, AllocatesOnlyForAPositiveCount) {
  unsigned char *b = nullptr;
  char *m = nullptr;
  int n = -5;
  EXPECT_EQ(str_hex_mask_decode_dup("ab??", &b, &n, &m), 3);
  EXPECT_EQ(n, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hexof(b, 3), "ab0000");
  EXPECT_STREQ(m, "_??");
  os_free(b);
  os_free(m);
  // b and m still hold the freed addresses here, so the NULL checks below prove that the helper
  // resets its outputs when it allocates nothing.
  EXPECT_EQ(str_hex_mask_decode_dup("", &b, &n, &m), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(str_hex_mask_decode_dup("a", &b, &n, &m), -1);
  EXPECT_EQ(m, nullptr);
}

TEST(StrHexToBin, ReportsBadDigitFullBufferAndOddLength) {
  unsigned char out[4];
  int n = -1;
  EXPECT_EQ(str_hex_to_bin("0102", 4, out, 4, &n), 1);
  EXPECT_EQ(n, 2);
  n = -1;
  // Two full pairs are stored and counted although the leftover digit makes the call fail.
  EXPECT_EQ(str_hex_to_bin("01020", 5, out, 4, &n), 0);  // odd digit left over
  EXPECT_EQ(n, 2);
  n = -1;
  EXPECT_EQ(str_hex_to_bin("01x2", 4, out, 4, &n), 0);
  // After a bad digit the count is not written, so it keeps its start value.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(str_hex_to_bin("0102030405", 10, out, 4, &n), 0);
  EXPECT_EQ(str_hex_to_bin("0102ZZ", 4, out, 4, &n), 1);  // only len characters are read
}

TEST(StrHexSepDecode, SeparatedOrAdjacentPairsWithinTheBuffer) {
  struct Case {
    const char *in;
    const char *sep;
    uint32_t size;
    int r;
    const char *bytes;
  } cases[] = {
      {"00:1a", ":", 2, 0, "001a"},
      {"00:1a:2B", ":", 3, 0, "001a2b"},
      {"00-1a", ":", 2, 1, ""},
      {"001a", nullptr, 2, 0, "001a"},
      {"001a", "", 2, 0, "001a"},
      {"00:1", ":", 2, 1, ""},
      {"00:", ":", 2, 1, ""},   // a separator must lead to another pair
      {"0g", nullptr, 2, 1, ""},
      {"", ":", 0, 0, ""},
      {"00:1a:2b", ":", 2, 1, ""},  // more pairs than the buffer holds
  };
  for (const auto &c : cases) {
    unsigned char out[8];
    // The filler lets the last loop detect a write beyond the size that was passed in.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(str_hex_sep_decode(c.in, c.sep, out, c.size), c.r) << c.in;
    if (c.r == 0) {
      EXPECT_EQ(hexof(out, strlen(c.bytes) / 2), c.bytes) << c.in;
    }
    for (size_t i = c.size; i < sizeof out; i++) EXPECT_EQ(out[i], 0xEE) << c.in << " byte " << i;
  }
}

TEST(StrHexSepDecode, NullArgumentsAreFailures) {
  unsigned char out[4];
  EXPECT_EQ(str_hex_sep_decode(nullptr, ":", out, sizeof out), 1);
  EXPECT_EQ(str_hex_sep_decode("00", ":", nullptr, 4), 1);
}

TEST(StrHexDecodeSkipSep, SkipsSeparatorsBetweenPairs) {
  struct Case {
    const char *in;
    int size;
    int r;
    const char *bytes;
  } cases[] = {
      {"00:1a-2b.3c_4d 5e", 8, 6, "001a2b3c4d5e"},
      {"de:ad:b", 8, 2, "dead"},  // a digit in the last position is not read
      {"de:a:d", 8, -1, ""},      // a digit must be followed by a digit
      {"deadbeef", 3, -1, ""},    // more pairs than size
      {"dead", 1, -1, ""},        // len / 3 must be below size
      {"d", 4, -1, ""},
  };
  for (const auto &c : cases) {
    unsigned char out[8];
    // The early check len / 3 < size is only a lower bound. "deadbeef" with size 3 passes it (8 /
    // 3 = 2) and fails later, when a fourth pair finds no room; "dead" with size 1 is refused at
    // once because 4 / 3 = 1.
    EXPECT_EQ(str_hex_decode_skip_sep(c.in, (int)strlen(c.in), out, c.size), c.r) << c.in;
    if (c.r > 0) {
      EXPECT_EQ(hexof(out, (size_t)c.r), c.bytes) << c.in;
    }
  }
}

TEST(StrHex, DecodingLogsNothing) {
  LogCapture cap;
  unsigned char out[4];
  str_hex_decode_bin("zz", 0, out, sizeof out);
  str_hex_sep_decode("0g:11", ":", out, sizeof out);
  str_hex_mask_decode("4 d", nullptr, nullptr);
  // A successful decode is included as well, so silence is required on both outcomes.
  EXPECT_EQ(str_hex_sep_decode("0a:FF", ":", out, sizeof out), 0);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}
