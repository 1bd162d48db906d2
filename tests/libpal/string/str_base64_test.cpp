#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_base64_imp.h"
#include "support/log_capture.h"

namespace {

std::string decode(const char *text, uint32_t cap, int *r) {
  std::vector<char> out(cap + 1, 'Z');
  *r = str_base64_decode(text, out.data(), cap);
  EXPECT_EQ(out[cap], 'Z') << "wrote past the buffer for " << text;
  return *r > 0 ? std::string(out.data(), (size_t)*r) : std::string();
}

}  // namespace

TEST(StrBase64Encode, StandardAndUrlSafeAlphabetsWithTheirPadding) {
  struct Case {
    std::string in;
    const char *std_out;
    const char *url_out;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg,,"},
      {"fo", "Zm8=", "Zm8,"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"abc", "YWJj", "YWJj"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto &c : cases) {
    char out[32];
    EXPECT_EQ(str_base64_encode(c.in.data(), (uint32_t)c.in.size(), out, sizeof out), (int)strlen(c.std_out));
    EXPECT_STREQ(out, c.std_out);
    EXPECT_EQ(str_base64_encode_url(c.in.data(), (uint32_t)c.in.size(), out, sizeof out), (int)strlen(c.url_out));
    EXPECT_STREQ(out, c.url_out);
    char *d = str_base64_encode_dup(c.in.data(), (uint32_t)c.in.size());
    EXPECT_STREQ(d, c.std_out);
    os_free(d);
    d = str_base64_encode_url_dup(c.in.data(), (uint32_t)c.in.size());
    EXPECT_STREQ(d, c.url_out);
    os_free(d);
  }
}

TEST(StrBase64Encode, BufferWithoutRoomForTheNulIsRefused) {
  char out[8];
  LogCapture cap;
  EXPECT_EQ(str_base64_encode("foo", 3, out, 4), -1);
  EXPECT_TRUE(cap.contains(
      "expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]: chk_assert failed\n"))
      << cap.text();
  EXPECT_EQ(str_base64_encode("foo", 3, out, 5), 4);
  EXPECT_EQ(str_base64_encode(nullptr, 0, out, 5), -1);
  EXPECT_EQ(str_base64_encode("x", 0x3FFFFFFF, out, 8), -1);
  EXPECT_EQ(str_base64_encode_dup("x", 0x3FFFFFFF), nullptr);
}

TEST(StrBase64EncodeBuf, EncodesTheTextWithItsNul) {
  char out[16];
  EXPECT_STREQ(str_base64_encode_buf("abc", out, sizeof out), "YWJjAA==");
  EXPECT_STREQ(str_base64_encode_url_buf("abc", out, sizeof out), "YWJjAA,,");
  LogCapture cap;
  EXPECT_STREQ(str_base64_encode_buf("abc", out, 8), "");
  EXPECT_TRUE(cap.contains("str_base64_encode ib=[abc] failed")) << cap.text();
}

TEST(StrBase64EncodeText, EncodesWithoutTheNulAndReportsOverflowByEmptying) {
  char out[16];
  EXPECT_EQ(str_base64_encode_text("abc", out, sizeof out), 0);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(str_base64_encode_text("ab", out, sizeof out), 0);
  EXPECT_STREQ(out, "YWI=");
  EXPECT_EQ(str_base64_encode_text("user:pass", out, 13), 0);
  EXPECT_STREQ(out, "dXNlcjpwYXNz");
  LogCapture cap;
  // Eight characters fit in 10 bytes; the third group of four does not.
  EXPECT_EQ(str_base64_encode_text("user:pass", out, 10), 0);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("buf_size=10 need_size=13")) << cap.text();
}

TEST(StrBase64Decode, ReadsBothAlphabetsAndStopsAtPaddingOrNul) {
  struct Case {
    const char *in;
    int r;
    std::string out;
  } cases[] = {
      {"YWJjAA==", 4, std::string("abc\0", 4)},
      {"YWJj", 3, "abc"},
      {"YWI", 2, "ab"},              // padding is optional
      {"YWI=garbage!", 2, "ab"},     // nothing after padding is read
      {"YWJjAA,,", 4, std::string("abc\0", 4)},
      {"-_-_", 3, "\xfb\xff\xbf"},
      {"+/+/", 3, "\xfb\xff\xbf"},
      {"", 0, ""},
      {"Q", 0, ""},
      {"Zm9vYmFy", 6, "foobar"},
  };
  for (const auto &c : cases) {
    int r = 0;
    std::string got = decode(c.in, 16, &r);
    EXPECT_EQ(r, c.r) << c.in;
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(StrBase64Decode, InvalidCharacterIsLoggedAndFails) {
  LogCapture cap;
  int r = 0;
  decode("YW Jj", 16, &r);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(cap.contains("invalid chr=0x20 [ ]")) << cap.text();
  cap.clear();
  decode("YWJj\x80", 16, &r);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(cap.contains("invalid chr=0x80")) << cap.text();
}

TEST(StrBase64Decode, OutputThatWouldOverflowFailsSilently) {
  // 30 characters decode to 22 bytes; the group-at-a-time path and the
  // character-at-a-time tail must both respect the bound.
  const char *text = "AAECAwQFBgcICQoLDA0ODxAREhMUFQ";
  int r = 0;
  decode(text, 22, &r);
  EXPECT_EQ(r, 22);
  for (uint32_t cap_bytes : {0u, 1u, 2u, 3u, 20u, 21u}) {
    LogCapture cap;
    decode(text, cap_bytes, &r);
    EXPECT_EQ(r, -1) << cap_bytes;
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
  }
  char out[4];
  LogCapture cap;
  EXPECT_EQ(str_base64_decode(nullptr, out, sizeof out), -1);
  EXPECT_EQ(str_base64_decode("QQ", nullptr, 4), -1);
  EXPECT_TRUE(cap.contains("expr[ib && ob]: chk_assert failed\n")) << cap.text();
}

TEST(StrBase64Decode, BadCharacterAnywhereInALongTextFails) {
  // Whole groups are judged at once: a bad character at any place of any
  // group, or in the tail, fails the text, whatever the others are.
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFQ";
  for (const char bad : {' ', '\x80', '\xff', '\t', '.'}) {
    for (size_t at = 0; at < good.size(); at++) {
      std::string text = good;
      text[at] = bad;
      LogCapture cap;
      int r = 0;
      decode(text.c_str(), 64, &r);
      EXPECT_EQ(r, -1) << "bad=" << (int)(unsigned char)bad << " at=" << at;
      EXPECT_TRUE(cap.contains("invalid chr=")) << cap.text();
    }
  }
}

TEST(StrBase64DecodeN, ReadsOnlyTheGivenLength) {
  struct Case {
    const char *in;
    uint32_t len;
    int r;
    std::string out;
  } cases[] = {
      {"Zm9vYmFy", 8, 6, "foobar"},
      {"Zm9vYmFy", 4, 3, "foo"},                    // the length ends the text
      {"Zm9vYmFy", 6, 4, "foob"},                   // ... inside a group
      {"Zm9vYmFy", 0, 0, ""},
      {"Zm9v\0mFy", 8, 3, "foo"},                   // a NUL ends it like padding
      {"Zm9vYm==Zm9v", 12, 4, "foob"},              // nothing after padding is read
      {"Zm9vYmFy*", 8, 6, "foobar"},                // the bad character is past the length
      {"Zm9v*mFy", 8, -1, ""},                      // ... or within it
  };
  for (const auto &c : cases) {
    // No NUL after the given length: the decoder must not look for one.
    std::vector<char> in(c.in, c.in + c.len);
    in.reserve(1);  // a real pointer for the empty text too
    std::vector<char> out(17, 'Z');
    LogCapture cap;
    const int r = str_base64_decode_n(in.data(), c.len, out.data(), 16);
    EXPECT_EQ(r, c.r) << c.in << " len=" << c.len;
    if (r > 0) {
      EXPECT_EQ(std::string(out.data(), (size_t)r), c.out) << c.in;
    }
    EXPECT_EQ(out[16], 'Z');
  }
}

// Every value of every six bits at each of the four places of a group
// encodes as the alphabet says, in both alphabets.
TEST(StrBase64Encode, EveryGroupValueAtEveryPlaceMatchesTheAlphabet) {
  const char *alphabets[] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};
  std::string data;
  for (int v = 0; v < 4096; v++) {
    // The 12 bits v at the front of one group and at the back of the next.
    data += (char)(v >> 4);
    data += (char)((v & 15) << 4 | (v >> 8));
    data += (char)(v & 255);
  }
  for (int url = 0; url < 2; url++) {
    std::string want;
    for (size_t i = 0; i < data.size(); i += 3) {
      const uint32_t g = (uint32_t)(unsigned char)data[i] << 16 | (uint32_t)(unsigned char)data[i + 1] << 8 |
                         (unsigned char)data[i + 2];
      for (int k = 3; k >= 0; k--) want += alphabets[url][(g >> (6 * k)) & 63];
    }
    std::vector<char> enc(PL_BASE64_ENCODE_LEN(data.size()));
    ASSERT_EQ(str_base64_encode_imp(data.data(), (uint32_t)data.size(), enc.data(), (uint32_t)enc.size(), url),
              (int)want.size());
    EXPECT_EQ(std::string(enc.data()), want) << url;
  }
}

// Data of every length around the four-group step, starting at every
// offset of a word, encodes as group by group from the alphabet: the step
// and the groups after it meet without a byte lost, doubled or moved.
TEST(StrBase64Encode, EveryLengthAtEveryOffsetIsTheGroupByGroupEncoding) {
  const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  for (int i = 0; i < 80; i++) data += (char)(i * 97 + 29);
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; off + n <= data.size(); n++) {
      const unsigned char *s = (const unsigned char *)data.data() + off;
      std::string want;
      for (size_t i = 0; i < n; i += 3) {
        const size_t k = n - i < 3 ? n - i : 3;
        uint32_t g = 0;
        for (size_t j = 0; j < 3; j++) g = g << 8 | (j < k ? s[i + j] : 0);
        for (size_t c = 0; c < 4; c++) want += c <= k ? alphabet[(g >> (18 - 6 * c)) & 63] : '=';
      }
      std::vector<char> enc(PL_BASE64_ENCODE_LEN(n));
      ASSERT_EQ(str_base64_encode(s, (uint32_t)n, enc.data(), (uint32_t)enc.size()), (int)want.size());
      EXPECT_EQ(std::string(enc.data()), want) << "offset " << off << " length " << n;
    }
  }
}

TEST(StrBase64, RoundTripsEveryLengthInBothAlphabets) {
  std::string data;
  for (int i = 0; i < 200; i++) data += (char)(i * 37 + 11);
  for (uint32_t n = 0; n <= data.size(); n++) {
    for (int url = 0; url < 2; url++) {
      std::vector<char> enc(PL_BASE64_ENCODE_LEN(n));
      ASSERT_EQ(str_base64_encode_imp(data.data(), n, enc.data(), (uint32_t)enc.size(), url),
                (int)enc.size() - 1);
      int count = -1;
      char *dec = str_base64_decode_alloc(enc.data(), &count);
      ASSERT_NE(dec, nullptr);
      ASSERT_EQ(count, (int)n);
      EXPECT_EQ(memcmp(dec, data.data(), n), 0) << n;
      os_free(dec);
    }
  }
}

TEST(StrBase64DecodeBuf, ClearsTheBufferAndLogsFailure) {
  char out[16];
  memset(out, 'Z', sizeof out);
  EXPECT_STREQ(str_base64_decode_buf("YWJjAA==", out, sizeof out), "abc");
  memset(out, 'Z', sizeof out);
  LogCapture cap;
  EXPECT_EQ(str_base64_decode_buf("*", out, sizeof out)[0], '\0');
  EXPECT_TRUE(cap.contains("str_base64_decode ib=[*] failed")) << cap.text();
}

TEST(StrBase64DecodeAllocDeathTest, NullArgumentsAreHardAssertions) {
  int n = 0;
  EXPECT_DEATH(str_base64_decode_alloc(nullptr, &n), "expr\\[ib!=NULL\\]: assert failed");
  EXPECT_DEATH(str_base64_decode_alloc("QQ", nullptr), "expr\\[on!=NULL\\]: assert failed");
}

#if PL_BASE64_X86
namespace {

// What the decoder gives for a text: its result, the bytes written, and
// whether it logged a bad character.
struct Decoded {
  int r;
  std::string out;
  bool logged;
  bool operator==(const Decoded &o) const { return r == o.r && out == o.out && logged == o.logged; }
};

Decoded decode_with(bool simd, const std::string &text, uint32_t room) {
  const int saved = pl_base64_imp::g_simd_allowed;
  pl_base64_imp::g_simd_allowed = simd ? 1 : 0;
  std::vector<char> out(room + 16, 'Z');
  LogCapture cap;
  const int r = str_base64_decode_n(text.data(), (uint32_t)text.size(), out.data(), room);
  pl_base64_imp::g_simd_allowed = saved;
  for (size_t i = room; i < out.size(); i++) EXPECT_EQ(out[i], 'Z') << "wrote past the room of " << room;
  return {r, r > 0 ? std::string(out.data(), (size_t)r) : std::string(), cap.contains("invalid chr=")};
}

std::string show(const std::string &s) {
  std::string o;
  for (unsigned char c : s) o += c >= 0x20 && c < 0x7f ? std::string(1, (char)c) : "\\x" + std::to_string(c);
  return o;
}

}  // namespace

// The block decoder takes a long text's whole blocks and leaves the rest to
// the group code: the two together give what the group code gives alone,
// whatever stands at any place of a block, in either alphabet or both, and
// whatever room the output has.
TEST(StrBase64DecodeBlocks, GivesWhatTheGroupDecoderGives) {
  if (!pl_base64_imp::simd_usable()) GTEST_SKIP() << "the CPU has no SSSE3";
  // Every character of both alphabets, mixed, over three blocks and a bit.
  const std::string good =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_Zz09AzaZ+_/-9a";
  ASSERT_EQ(good.size() % 4, 0u);
  std::vector<std::string> texts;
  for (size_t n = 0; n <= good.size(); n++) texts.push_back(good.substr(0, n));
  // Padding of either alphabet, NUL and bad characters (below, between and
  // above the ranges, bytes with the high bit) at every place.
  const std::string odd[] = {"=", ",", std::string(1, '\0'), " ", ".", "@", "[", "`", "{", "*", ":", "\x7f",
                             "\x80", "\xc0", "\xff", "\t", "\n"};
  for (const std::string &o : odd)
    for (size_t at = 0; at < good.size(); at++) texts.push_back(good.substr(0, at) + o + good.substr(at + 1));
  // Padding variants at the end of a long text.
  for (const char *end : {"QQ==", "QQ=", "QQ", "QUI=", "QUI", "QUI,", "QQ,,", "Q", "Q==="})
    texts.push_back(good.substr(0, 64) + end);
  // A large text: the data of a small file.
  std::string big;
  for (int i = 0; i < 5464; i++) big += good[(size_t)(i * 7) % good.size()];
  texts.push_back(big);
  for (const std::string &t : texts) {
    for (uint32_t room : {0u, 11u, 12u, 13u, 23u, 24u, 35u, 36u, 47u, 48u, 58u, 59u, 60u, 4096u}) {
      const Decoded group = decode_with(false, t, room);
      const Decoded block = decode_with(true, t, room);
      EXPECT_TRUE(group == block) << show(t) << " room " << room << ": " << group.r << " vs " << block.r;
    }
  }
  // Every byte value at every place of a block.
  for (int b = 0; b < 256; b++) {
    for (size_t at = 0; at < 16; at++) {
      std::string t = good.substr(0, 32);
      t[at] = (char)b;
      EXPECT_TRUE(decode_with(false, t, 64) == decode_with(true, t, 64)) << "byte " << b << " at " << at;
    }
  }
}

// Data of every length around the block, from every offset, holding every
// byte value: the block encoder and the group code give the same text.
TEST(StrBase64EncodeBlocks, GivesWhatTheGroupEncoderGives) {
  if (!pl_base64_imp::simd_usable()) GTEST_SKIP() << "the CPU has no SSSE3";
  std::string data;
  for (int i = 0; i < 256 + 64; i++) data += (char)(i < 256 ? i : i * 151 + 3);
  const int saved = pl_base64_imp::g_simd_allowed;
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; off + n <= data.size(); n += n < 64 ? 1 : 37) {
      for (int url = 0; url < 2; url++) {
        std::string got[2];
        for (int simd = 0; simd < 2; simd++) {
          pl_base64_imp::g_simd_allowed = simd;
          std::vector<char> enc(PL_BASE64_ENCODE_LEN(n) + 1, 'Z');
          const int r = str_base64_encode_imp(data.data() + off, (uint32_t)n, enc.data(), (uint32_t)enc.size() - 1, url);
          EXPECT_EQ(enc.back(), 'Z');
          got[simd] = std::to_string(r) + ":" + enc.data();
        }
        EXPECT_EQ(got[1], got[0]) << "offset " << off << " length " << n << " url " << url;
      }
    }
  }
  pl_base64_imp::g_simd_allowed = saved;
}
#endif
