// Encoding conversion, 16-bit strings, and rate and count texts.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/string/str_utf.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
  ssize_t rc;
  int err;
  Bytes out;
  size_t in_left;  // input bytes left after the call
};

Result convert(int from, int to, const Bytes &in, size_t out_size = 64) {
  std::vector<char> buf(out_size + 1, '\x55');
  const char *ip = reinterpret_cast<const char *>(in.data());
  size_t in_left = in.size();
  char *op = buf.data();
  size_t out_left = out_size;
  errno = 0;
  Result r;
  r.rc = str_utf_convert(from, to, &ip, &in_left, &op, &out_left);
  r.err = errno;
  r.out.assign(buf.data(), op);
  EXPECT_EQ(out_left, out_size - r.out.size());
  EXPECT_EQ(ip, reinterpret_cast<const char *>(in.data()) + (in.size() - in_left));
  r.in_left = in_left;
  return r;
}

TEST(StrUtfConvert, ValidTextConvertsBetweenEncodings) {
  const struct {
    int from, to;
    Bytes in, out;
  } cases[] = {
      {STR_ENC_UTF8, STR_ENC_UTF16LE, {'A'}, {0x41, 0x00}},
      {STR_ENC_UTF8, STR_ENC_UTF16LE, {'A', 0}, {0x41, 0, 0, 0}},
      {STR_ENC_UTF8, STR_ENC_UTF16BE, {0xC3, 0xA9}, {0x00, 0xE9}},
      {STR_ENC_UTF8, STR_ENC_UTF16LE, {0xF0, 0x9F, 0x98, 0x80}, {0x3D, 0xD8, 0x00, 0xDE}},
      {STR_ENC_UTF16LE, STR_ENC_UTF8, {0x3D, 0xD8, 0x00, 0xDE}, {0xF0, 0x9F, 0x98, 0x80}},
      {STR_ENC_UTF16BE, STR_ENC_UTF8, {0x20, 0xAC}, {0xE2, 0x82, 0xAC}},
      {STR_ENC_UTF16BE, STR_ENC_UTF16LE, {0xD8, 0x3D, 0xDE, 0x00}, {0x3D, 0xD8, 0x00, 0xDE}},
      {STR_ENC_UTF8, STR_ENC_UTF8, {0xF4, 0x8F, 0xBF, 0xBF}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {STR_ENC_ASCII, STR_ENC_UTF8, {'h', 'i'}, {'h', 'i'}},
      {STR_ENC_UTF8, STR_ENC_ASCII, {'a', 0xC3, 0xA9}, {0x00, 'a', 0xFF, 0xFD}},
      {2, STR_ENC_UTF8, {'x', 0xAA, 0xBB, 0xCC}, {'x'}},
  };
  for (const auto &c : cases) {
    Result r = convert(c.from, c.to, c.in);
    EXPECT_EQ(r.rc, (ssize_t)c.out.size()) << c.from << "->" << c.to;
    EXPECT_EQ(r.out, c.out) << c.from << "->" << c.to;
    EXPECT_EQ(r.in_left, 0u);
  }
}

TEST(StrUtfConvert, CodePointsRoundTripThroughUcs4) {
  const uint32_t cps[] = {0x24, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFF};
  Bytes ucs(reinterpret_cast<const uint8_t *>(cps), reinterpret_cast<const uint8_t *>(cps) + sizeof cps);
  Result utf8 = convert(STR_ENC_UCS4, STR_ENC_UTF8, ucs);
  ASSERT_EQ(utf8.rc, 1 + 2 + 3 + 3 + 4 + 4);
  Result back = convert(STR_ENC_UTF8, STR_ENC_UCS4, utf8.out);
  EXPECT_EQ(back.out, ucs);
}

TEST(StrUtfConvert, InvalidInputStopsAtTheFailingCharacter) {
  const struct {
    int from;
    Bytes in;
    size_t good;  // bytes converted before the bad character (one output byte each)
  } cases[] = {
      {STR_ENC_UTF8, {0xC0, 0x80}, 0},            // overlong
      {STR_ENC_UTF8, {'a', 0xC1, 0xBF}, 1},       // overlong
      {STR_ENC_UTF8, {0xE0, 0x80, 0x80}, 0},      // overlong
      {STR_ENC_UTF8, {0xF0, 0x8F, 0xBF, 0xBF}, 0},  // overlong
      {STR_ENC_UTF8, {0xED, 0xA0, 0x80}, 0},      // surrogate
      {STR_ENC_UTF8, {0xEF, 0xBF, 0xBE}, 0},      // U+FFFE
      {STR_ENC_UTF8, {0xEF, 0xBF, 0xBF}, 0},      // U+FFFF
      {STR_ENC_UTF8, {0xF4, 0x90, 0x80, 0x80}, 0},  // above U+10FFFF
      {STR_ENC_UTF8, {0xF5, 0x80, 0x80, 0x80}, 0},
      {STR_ENC_UTF8, {'x', 'y', 0x80}, 2},        // lone continuation
      {STR_ENC_UTF8, {0xF8, 0x88, 0x80, 0x80, 0x80}, 0},  // 5-byte lead
      {STR_ENC_UTF8, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0},
      {STR_ENC_UTF8, {0xFE}, 0},
      {STR_ENC_UTF8, {0xFF}, 0},
      {STR_ENC_UTF8, {0xE2, 0x41, 0x41}, 0},      // not a continuation
      {STR_ENC_ASCII, {'o', 'k', 0x80}, 2},
      {STR_ENC_UTF16LE, {0x00, 0xDC, 0x41, 0x00}, 0},  // lone low surrogate
      {STR_ENC_UTF16BE, {0x00, 0x41, 0xD8, 0x00, 0x00, 0x41}, 1},  // high without low
      {STR_ENC_UCS4, {0x00, 0xD8, 0x00, 0x00}, 0},     // surrogate code point
      {STR_ENC_UCS4, {0x00, 0x00, 0x11, 0x00}, 0},     // 0x110000
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const auto &c = cases[i];
    Result r = convert(c.from, STR_ENC_UTF8, c.in);
    EXPECT_EQ(r.rc, -1) << i;
    EXPECT_EQ(r.err, EILSEQ) << i;
    EXPECT_EQ(r.out.size(), c.good) << i;
    const size_t in_used = c.from == STR_ENC_UTF16BE ? 2 * c.good : c.good;
    EXPECT_EQ(r.in_left, c.in.size() - in_used) << i;
  }
}

TEST(StrUtfConvert, IncompleteTailGivesEinvalAndTheCountSoFar) {
  const struct {
    int from;
    Bytes in;
    ssize_t count;
    size_t left;
  } cases[] = {
      {STR_ENC_UTF8, {'a', 0xE2, 0x82}, 2, 2},
      {STR_ENC_UTF8, {0xF0, 0x9F, 0x98}, 0, 3},
      {STR_ENC_UTF16LE, {0x41, 0x00, 0x3D, 0xD8}, 2, 2},  // high surrogate last
      {STR_ENC_UTF16LE, {0x41, 0x00, 0x42}, 2, 1},
      {STR_ENC_UCS4, {0x41, 0, 0, 0, 0x42, 0}, 2, 2},
      {3, {'a', 0, 0}, 0, 3},
  };
  for (const auto &c : cases) {
    Result r = convert(c.from, STR_ENC_UTF16LE, c.in);
    EXPECT_EQ(r.rc, c.count);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.in_left, c.left);
  }
}

TEST(StrUtfConvert, FullOutputGivesE2bigAndKeepsWhatWasConverted) {
  // "a" then U+00E9: the second character needs 2 bytes where 1 is left.
  Result r = convert(STR_ENC_UTF8, STR_ENC_UTF8, {'a', 0xC3, 0xA9}, 2);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, E2BIG);
  EXPECT_EQ(r.out, (Bytes{'a'}));
  EXPECT_EQ(r.in_left, 2u);
  r = convert(STR_ENC_UTF8, STR_ENC_UTF16LE, {'a', 'b'}, 3);
  EXPECT_EQ(r.err, E2BIG);
  EXPECT_EQ(r.out, (Bytes{'a', 0}));
  r = convert(STR_ENC_UTF8, STR_ENC_UTF16LE, {0xF0, 0x9F, 0x98, 0x80}, 3);
  EXPECT_EQ(r.err, E2BIG);
  EXPECT_TRUE(r.out.empty());
}

TEST(StrUtfConvert, UnsupportedTypesGiveEbadf) {
  const struct {
    int from, to;
  } cases[] = {{7, STR_ENC_UTF8}, {-1, STR_ENC_UTF8}, {STR_ENC_UTF8, 2}, {STR_ENC_UTF8, 3}, {STR_ENC_UTF8, 9}};
  for (const auto &c : cases) {
    Result r = convert(c.from, c.to, {'a'});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EBADF);
    EXPECT_EQ(r.in_left, 1u);
  }
}

TEST(StrUtfConvert, CountsWithoutOutputAndIgnoresEmptyInput) {
  const char text[] = "a\xC3\xA9\xF0\x9F\x98\x80";
  const char *ip = text;
  size_t left = strlen(text);
  EXPECT_EQ(str_utf_convert(STR_ENC_UTF8, STR_ENC_UTF16LE, &ip, &left, NULL, NULL), 2 + 2 + 4);
  EXPECT_EQ(left, 0u);
  left = 0;
  EXPECT_EQ(str_utf_convert(STR_ENC_UTF8, 9, &ip, &left, NULL, NULL), 0);
  EXPECT_EQ(str_utf_convert(STR_ENC_UTF8, STR_ENC_UTF8, NULL, &left, NULL, NULL), 0);
  const char *null_text = NULL;
  left = 3;
  EXPECT_EQ(str_utf_convert(STR_ENC_UTF8, STR_ENC_UTF8, &null_text, &left, NULL, NULL), 0);
  EXPECT_EQ(str_utf_convert(STR_ENC_UTF8, STR_ENC_UTF8, &ip, NULL, NULL, NULL), 0);
}

TEST(StrUtf8Put, EncodesEachLengthAndMarksValuesBeyondUnicode) {
  const struct {
    uint32_t cp;
    Bytes out;
  } cases[] = {{0x41, {0x41}},
               {0x7FF, {0xDF, 0xBF}},
               {0xFFFF, {0xEF, 0xBF, 0xBF}},
               {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
               {0x110000, {'?'}}};
  for (const auto &c : cases) {
    uint8_t buf[4] = {};
    EXPECT_EQ(str_utf8_put(NULL, c.cp), (int)c.out.size());
    ASSERT_EQ(str_utf8_put(buf, c.cp), (int)c.out.size());
    EXPECT_EQ(Bytes(buf, buf + c.out.size()), c.out);
  }
  uint8_t u[2];
  str_utf16_put(u, 0x1234, 2);
  EXPECT_EQ(Bytes(u, u + 2), (Bytes{0x12, 0x34}));
  str_utf16_put(u, 0x1234, 3);
  EXPECT_EQ(Bytes(u, u + 2), (Bytes{0x34, 0x12}));
}

TEST(StrUtf16Wrappers, ConvertWholeStringsWithTheirTerminator) {
  const uint16_t w[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
  const char want[] = "h\xC3\xA9\xF0\x9F\x98\x80";
  char out[16];
  EXPECT_EQ(str_utf16_to_utf8_len(w), (int)sizeof want);
  ASSERT_EQ(str_utf16_to_utf8(w, out, sizeof out), out);
  EXPECT_STREQ(out, want);
  EXPECT_EQ(str_utf16_to_utf8(w, out, sizeof want - 1), nullptr);  // no room for the NUL
  EXPECT_EQ(str_utf16_to_utf8_s(w, out, sizeof want - 1), out);
  EXPECT_STREQ(out, "");

  int size = 0;
  EXPECT_EQ(str_utf16_to_utf8_size(NULL, &size, w), 1);
  EXPECT_EQ(size, (int)sizeof want);
  memset(out, 'x', sizeof out);
  EXPECT_EQ(str_utf16_to_utf8_size(out, &size, w), 1);
  EXPECT_STREQ(out, want);
  size = 3;
  EXPECT_EQ(str_utf16_to_utf8_size(out, &size, w), 0);
  EXPECT_EQ(str_utf16_to_utf8_size(out, NULL, w), 0);

  uint16_t back[8];
  EXPECT_EQ(str_utf8_to_utf16_len(want), (int)sizeof w);
  ASSERT_EQ(str_utf8_to_utf16(want, back, sizeof back), back);
  EXPECT_EQ(memcmp(back, w, sizeof w), 0);
  EXPECT_EQ(str_utf8_to_utf16(want, back, sizeof w - 2), nullptr);
  EXPECT_EQ(str_utf8_to_utf16_s(want, back, sizeof w - 2), back);
  EXPECT_EQ(back[0], 0);
}

TEST(StrUtf16Wrappers, InvalidSourcesFail) {
  const uint16_t lone_low[] = {'a', 0xDC00, 0};
  const uint16_t high_last[] = {'a', 0xD83D, 0};
  char out[16] = "junk";
  EXPECT_EQ(str_utf16_to_utf8_len(lone_low), -1);
  EXPECT_EQ(str_utf16_to_utf8_len(high_last), -1);
  EXPECT_EQ(str_utf16_to_utf8(high_last, out, sizeof out), nullptr);
  EXPECT_STREQ(str_utf16_to_utf8_s(lone_low, out, sizeof out), "");
  uint16_t w[8] = {'j', 'u', 0};
  EXPECT_EQ(str_utf8_to_utf16_len("a\xC0\x80"), -1);
  EXPECT_EQ(str_utf8_to_utf16_s("a\xC0\x80", w, sizeof w), w);
  EXPECT_EQ(w[0], 0);
}

TEST(StrUtf16Wrappers, TextEndingInsideACharacterIsRefused) {
  // The terminator is swallowed into the unfinished character, so the
  // output would lack its own.
  uint16_t w[8];
  errno = 0;
  EXPECT_EQ(str_utf8_to_utf16("ab\xE2", w, sizeof w), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(str_utf8_to_utf16_len("ab\xF0\x9F"), -1);
  EXPECT_EQ(str_utf8_to_utf16_s("ab\xE2", w, sizeof w), w);
  EXPECT_EQ(w[0], 0);
}

TEST(StrWide, LengthCopyAndAppend) {
  const uint16_t a[] = {'a', 0x4E2D, 0};
  const uint16_t b[] = {'b', 0};
  const uint16_t empty[] = {0};
  uint16_t buf[8];
  EXPECT_EQ(str_wlen(a), 2u);
  EXPECT_EQ(str_wlen(empty), 0u);
  EXPECT_EQ(str_wcpy(buf, a), buf);
  EXPECT_EQ(str_wcat(buf, b), buf);
  EXPECT_EQ(str_wcat(buf, empty), buf);
  const uint16_t want[] = {'a', 0x4E2D, 'b', 0};
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
}

TEST(StrIconv, NoCodePageConverts) {
  EXPECT_EQ(str_iconv_to_utf8(936, "abc"), nullptr);
  EXPECT_EQ(str_iconv_to_utf8(65001, "abc"), nullptr);
}

TEST(StrFmtRate, PicksTheUnitStrictlyAboveItsSize) {
  const struct {
    double rate;
    const char *text;
  } cases[] = {{0, "0B/S"},          {1024, "1024B/S"},         {1025, "1.0KB/S"},
               {2048, "2.0KB/S"},    {1048576, "1024.0KB/S"},   {1572864, "1.50MB/S"},
               {1073741824, "1024.00MB/S"}, {3221225472.0, "3.000GB/S"}};
  for (const auto &c : cases) {
    char buf[32];
    EXPECT_STREQ(str_fmt_rate(c.rate, buf, sizeof buf), c.text);
  }
}

TEST(StrFmtCount, PicksQWAndY) {
  const struct {
    uint64_t n;
    const char *text;
  } cases[] = {{0, "0 B"},         {999, "999 B"},        {1000, "1.00 Q"},
               {9999, "10.00 Q"},  {12500, "1.25 W"},     {99999999, "10000.00 W"},
               {250000000, "2.50 Y"}, {UINT64_C(10000000000000), "100000.00 Y"}};
  for (const auto &c : cases) {
    char buf[32];
    EXPECT_STREQ(str_fmt_count(c.n, buf, sizeof buf), c.text);
  }
}

}  // namespace
