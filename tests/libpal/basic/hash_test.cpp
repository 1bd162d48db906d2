/*
 * Compares checksums, fast hashes and the RC4 cipher with fixed answers, and then checks the
 * properties callers depend on. Those are that a CRC can be continued across pieces, that hashes
 * do not depend on alignment and use the tail bytes, and that an RC4 context carries its keystream
 * from one call to the next. Inputs are short texts or bytes from a simple formula, so each
 * expected value can be reproduced elsewhere. An RC4 context has to go through rc4_init before
 * rc4_crypt, and again whenever the keystream must restart.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libpal/basic/pl_hash.h"
#include "support/log_capture.h"

namespace {

const char kCheck[] = "123456789";
// The nine digits without the terminating NUL.
const int kCheckLen = 9;

std::vector<uint8_t> Bytes(int n) {
  std::vector<uint8_t> v(n);
  // Because 7 is odd, the low byte takes all 256 values before it repeats, starting with 3, 10,
  // 17.
  for (int i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 3);
  return v;
}

}  // namespace

TEST(HashCrc, CheckValuesOfTheNineDigits) {
  EXPECT_EQ(hash_crc8(kCheck, kCheckLen, 0), 0xF4);
  EXPECT_EQ(hash_crc16(kCheck, kCheckLen, 0), 0xE8FE);
  EXPECT_EQ(hash_crc32(kCheck, kCheckLen, 0), 0xCBF43926u);
  EXPECT_EQ(hash_crc64(kCheck, kCheckLen, 0), UINT64_C(0xE9C6D914C4B8D9CA));
  // The text form is lowercase hexadecimal.
  EXPECT_STREQ(hash_crc32_str(kCheck, kCheckLen), "cbf43926");
}

TEST(HashCrc, EmptyInputReturnsTheRegisterUnchanged) {
  EXPECT_EQ(hash_crc8(kCheck, 0, 0x5A), 0x5A);
  EXPECT_EQ(hash_crc16(kCheck, 0, 0x1234), 0x1234);
  // CRC-32 inverts its register on entry and on exit. With no bytes in between the two cancel,
  // which is also what lets one result be the start value of the next call.
  EXPECT_EQ(hash_crc32(kCheck, 0, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(hash_crc64(kCheck, 0, 77), 77u);
}

TEST(HashCrc, ChainedPiecesEqualOneCallOverTheWhole) {
  std::vector<uint8_t> d = Bytes(1000);
  const int n = (int)d.size();
  // Cuts of 4|5 for the check text and uneven cuts for a longer buffer.
  EXPECT_EQ(hash_crc16(kCheck + 4, 5, hash_crc16(kCheck, 4, 0)), hash_crc16(kCheck, kCheckLen, 0));
  // Cuts at 1 and 999 leave a single byte at the front or at the end, and 333 leaves two pieces of
  // odd length.
  for (int cut : {1, 333, 999}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(hash_crc8(d.data() + cut, n - cut, hash_crc8(d.data(), cut, 0)), hash_crc8(d.data(), n, 0));
    EXPECT_EQ(hash_crc16(d.data() + cut, n - cut, hash_crc16(d.data(), cut, 0)), hash_crc16(d.data(), n, 0));
    EXPECT_EQ(hash_crc32(d.data() + cut, n - cut, hash_crc32(d.data(), cut, 0)), hash_crc32(d.data(), n, 0));
    EXPECT_EQ(hash_crc64(d.data() + cut, n - cut, hash_crc64(d.data(), cut, 0)), hash_crc64(d.data(), n, 0));
  }
}

TEST(HashCrc, Crc8OfNullIsASoftAssertionGivingZero) {
  LogCapture cap;
  // The result is 0 rather than the start value 0x33, and the process carries on after logging.
  EXPECT_EQ(hash_crc8(NULL, 4, 0x33), 0);
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines()[0], "expr[data]: chk_assert failed\n");
}

TEST(HashCrc, Crc32TextIsSharedAndOverwritten) {
  const char *a = hash_crc32_str("a", 1);
  const char *b = hash_crc32_str("", 0);
  // Both calls return the same buffer, so the first result now reads "0" as well. A caller must
  // copy the text to keep it.
  EXPECT_EQ(a, b);
  // Empty input has checksum 0, printed without leading zeros.
  EXPECT_STREQ(b, "0");
}

TEST(HashFast, CheckValuesOfAbc) {
  EXPECT_EQ(hash_one_at_a_time("abc", 3), 0xED131F5Bu);
  EXPECT_EQ(hash_murmur2("abc", 3), 0xADA9691Cu);
  EXPECT_EQ(hash_murmur3_x86_128("abc", 3), UINT64_C(0xA2B006A575CDC6D1));
  EXPECT_EQ(hash_xxh64("abc", 3), UINT64_C(0x44BC2CF5AD770999));
}

TEST(HashFast, LongInputsTakeTheBlockPaths) {
  // 39 bytes: one 32-byte stripe, then a 4-byte word and three single bytes.
  EXPECT_EQ(hash_xxh64("Nobody inspects the spammish repetition", 39), UINT64_C(0xFBCEA83C8A378BF1));
  std::vector<uint8_t> d(100);
  for (int i = 0; i < 100; i++) d[i] = (uint8_t)i;
  // 100 bytes are three 32-byte stripes for xxh64 and six 16-byte blocks for murmur3, with four
  // bytes left over in both cases.
  EXPECT_EQ(hash_xxh64(d.data(), 100), UINT64_C(0x6AC1E58032166597));
  EXPECT_EQ(hash_murmur3_x86_128(d.data(), 100), UINT64_C(0xCEE0E2C52A3A0342));
  const char fox[] = "The quick brown fox jumps over the lazy dog";
  // The text has 43 bytes: two 16-byte blocks and a tail of 11.
  EXPECT_EQ(hash_murmur3_x86_128(fox, (int)strlen(fox)), UINT64_C(0xECEE2C672F1583C3));
}

TEST(HashFast, XxhReadsWordsAtAnyAlignment) {
  std::vector<uint8_t> buf(128);
  for (int i = 0; i < 128; i++) buf[i] = (uint8_t)(i * 13);
  const uint64_t aligned = hash_xxh64(buf.data() + 8, 64);
  std::vector<uint8_t> shifted(130);
  // The same 64 bytes are placed one byte further along, so word reads start at an odd offset.
  memcpy(shifted.data() + 1, buf.data() + 8, 64);
  EXPECT_EQ(hash_xxh64(shifted.data() + 1, 64), aligned);
  // Reading starts after the 0xFF. The first byte read, 0x01, becomes the lowest byte of the
  // result.
  const uint8_t le[9] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(hash_read64_le(le + 1), UINT64_C(0x0807060504030201));
}

TEST(HashFast, SiphashMatchesTheReferenceVectorsOfItsKey) {
  uint8_t m[15];
  for (int i = 0; i < 15; i++) m[i] = (uint8_t)i;
  // Lengths 0, 8 and 15 cover no full word, exactly one, and one followed by the longest tail of
  // seven bytes.
  EXPECT_EQ(hash_siphash24(m, 0), UINT64_C(0x726FDB47DD0E0E31));
  EXPECT_EQ(hash_siphash24(m, 8), UINT64_C(0x93F5F5799A932462));
  EXPECT_EQ(hash_siphash24(m, 15), UINT64_C(0xA129CA6149BE45E5));
}

TEST(HashFast, EmptyOrNullKeysHashToZero) {
  EXPECT_EQ(hash_murmur2("abc", 0), 0u);
  // The length is 3, so it is the null pointer alone that gives 0.
  EXPECT_EQ(hash_murmur2(NULL, 3), 0u);
  EXPECT_EQ(hash_one_at_a_time("abc", 0), 0u);
  EXPECT_EQ(hash_one_at_a_time(NULL, 3), 0u);
}

TEST(HashFast, Murmur2TailBytesAllCount) {
  // Keys differing only in the 1, 2 or 3 tail bytes must hash apart.
  const char a[] = "abcdXYZ", b[] = "abcdXYz", c[] = "abcdXzZ", d[] = "abcdzYZ";
  // Seven bytes are one 4-byte block and a tail of three. The variants change the last, the middle
  // and the first tail byte in turn.
  const uint32_t h = hash_murmur2(a, 7);
  EXPECT_NE(h, hash_murmur2(b, 7));
  EXPECT_NE(h, hash_murmur2(c, 7));
  EXPECT_NE(h, hash_murmur2(d, 7));
}

struct Rc4Vector {
  const char *key;
  const char *plain;
  std::vector<uint8_t> cipher;
};

class Rc4KnownAnswer : public ::testing::TestWithParam<Rc4Vector> {};

TEST_P(Rc4KnownAnswer, EncryptsToThePublishedBytes) {
  const Rc4Vector &v = GetParam();
  rc4_ctx_t ctx;
  rc4_init(&ctx, v.key, (int)strlen(v.key));
  // RC4 is a stream cipher, so the output is exactly as long as the input.
  std::vector<uint8_t> out(strlen(v.plain));
  rc4_crypt(&ctx, v.plain, out.data(), (int)out.size());
  EXPECT_EQ(out, v.cipher);
}

INSTANTIATE_TEST_SUITE_P(
    Rc4, Rc4KnownAnswer,
    ::testing::Values(Rc4Vector{"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
                      Rc4Vector{"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
                      Rc4Vector{"Secret", "Attack at dawn",
                                {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B,
                                 0x9B, 0xF5}}));

TEST(Rc4, DecryptingWithAFreshContextRestoresTheMessageInPlace) {
  std::vector<uint8_t> msg = Bytes(777), buf = msg;
  const char key[] = "0123456789abcdef";
  rc4_ctx_t ctx;
  rc4_init(&ctx, key, 16);
  // Source and destination are the same buffer, so each byte must be read before it is
  // overwritten.
  rc4_crypt(&ctx, buf.data(), buf.data(), (int)buf.size());
  EXPECT_NE(buf, msg);
  // Encrypting moved the context 777 bytes along the keystream. Only a new init restarts it, so
  // that the same bytes are XORed out again.
  rc4_init(&ctx, key, 16);
  rc4_crypt(&ctx, buf.data(), buf.data(), (int)buf.size());
  EXPECT_EQ(buf, msg);
}

TEST(Rc4, TwoCallsOnOneContextEqualOneCallOverTheWhole) {
  std::vector<uint8_t> msg = Bytes(300), whole(300), parts(300);
  rc4_ctx_t a, b;
  rc4_init(&a, "k", 1);
  rc4_init(&b, "k", 1);
  rc4_crypt(&a, msg.data(), whole.data(), 300);
  // After 255 bytes the index i stands at 255, so the second call begins with its wrap to 0 and
  // also needs j and S as the first call left them.
  rc4_crypt(&b, msg.data(), parts.data(), 255);
  rc4_crypt(&b, msg.data() + 255, parts.data() + 255, 45);
  EXPECT_EQ(parts, whole);
}

TEST(Rc4, MissingKeyIsRefusedAndLeavesAUsableIdentityState) {
  LogCapture cap;
  rc4_ctx_t ctx;
  // The fill ensures that the zeros and the identity table checked below were written by rc4_init
  // and are not leftovers.
  memset(&ctx, 0xAB, sizeof ctx);
  rc4_init(&ctx, "x", 0);
  EXPECT_TRUE(cap.contains("chk_assert failed")) << cap.text();
  for (int n = 0; n < 256; n++) ASSERT_EQ(ctx.S[n], n);
  EXPECT_EQ(ctx.i, 0);
  EXPECT_EQ(ctx.j, 0);
}
