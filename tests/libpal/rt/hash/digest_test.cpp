/*
 * Checks the digest library against known answers and against itself: one-shot calls, streaming in
 * pieces, and hashing that is saved as text and resumed in another context. Small helpers produce
 * hex, repeatable input bytes and saved states, which the tests then compare. Tests built on the
 * parameterized fixture run once per compression code path by switching a global flag that the
 * fixture restores afterwards. The saved texts come in two forms, comma-separated hex fields for
 * the block digests and a plain hex dump of the state for XXH3, so malformed input is tested
 * separately for each. The last tests cover MD5 of strings and files.
 */
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Writes the high four bits of each byte first and keeps leading zeros, so 0x0f becomes "0f" and n
// bytes always give 2n digits.
std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}

// The 64-byte buffer fits the longest digest, SHA-512's; only the first pl_digest_size(alg) bytes
// are turned into hex, because a shorter digest leaves the rest unset.
std::string OneShot(int alg, const std::string &msg) {
  uint8_t out[64];
  EXPECT_EQ(pl_digest(alg, msg.data(), msg.size(), out), 0);
  return Hex(out, (size_t)pl_digest_size(alg));
}

// Fills the vector from a linear congruential generator with a fixed seed, so every run sees the
// same data and a shorter result is a prefix of a longer one. The top byte of x is used because
// the low bits of such a generator repeat after short periods.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x12345678;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = (uint8_t)(x >> 24);
  }
  return v;
}

// The buffer has the size of the XXH3 text, the longest of the saved states, so it serves every
// algorithm. The resize cuts the string at its NUL; otherwise the unused zero bytes would count as
// part of it.
std::string GetText(const pl_digest_ctx_t &ctx) {
  std::string t(PL_XXH3_128_CTX_TEXT_SIZE, '\0');
  EXPECT_EQ(pl_digest_get_ctx(&ctx, &t[0], (uint32_t)t.size()), 0);
  t.resize(strlen(t.c_str()));
  return t;
}

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// One known answer. The message is held by pointer, so it must refer to a string that lives as
// long as the table, as the namespace-level constants do.
struct Vector {
  int alg;
  const std::string *msg;
  const char *hex;
};

const std::string kEmpty;
const std::string kAbc = "abc";
const std::string kAbcd16 = "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd";

const Vector kVectors[] = {
    {PL_DIGEST_MD5, &kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
    {PL_DIGEST_MD5, &kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {PL_DIGEST_MD5, &k448, "8215ef0796a20bcaaae116d3876c664a"},
    {PL_DIGEST_SHA1, &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {PL_DIGEST_SHA1, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {PL_DIGEST_SHA1, &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {PL_DIGEST_SHA1, &k896, "a49b2446a02c645bf419f995b67091253a04a259"},
    {PL_DIGEST_SHA256, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {PL_DIGEST_SHA256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {PL_DIGEST_SHA256, &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {PL_DIGEST_SHA256, &k896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {PL_DIGEST_SHA512, &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {PL_DIGEST_SHA512, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {PL_DIGEST_SHA512, &k448,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {PL_DIGEST_SHA512, &k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {PL_DIGEST_SM3, &kEmpty, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    {PL_DIGEST_SM3, &kAbc, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {PL_DIGEST_SM3, &kAbcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {PL_DIGEST_XXH3_128, &kEmpty, "99aa06d3014798d86001c324468d497f"},
};

// Runs a test once with the CPU's SHA extensions where it has them and once
// with the portable compression code.
class DigestCode : public ::testing::TestWithParam<bool> {
 protected:
#if PL_DIGEST_X86
  // The old flag is saved before anything can skip the test, because TearDown still runs after a
  // skip in SetUp and writes saved_ back.
  void SetUp() override {
    saved_ = pl_digest_imp::g_sha_ext_allowed;
    pl_digest_imp::g_sha_ext_allowed = GetParam() ? 1 : 0;
    if (GetParam() && !pl_digest_imp::sha_ext_usable()) GTEST_SKIP() << "this CPU lacks the SHA extensions";
  }
  // The flag is global, so without this the tests that run later would inherit the code path of
  // the last parameter.
  void TearDown() override { pl_digest_imp::g_sha_ext_allowed = saved_; }
  int saved_ = 1;
#else
  // Without the x86 code there is no flag to switch, so the true parameter is skipped and only the
  // portable run does any work.
  void SetUp() override {
    if (GetParam()) GTEST_SKIP() << "no CPU-specific digest code for this architecture";
  }
#endif
};

std::string CodeName(const ::testing::TestParamInfo<bool> &info) { return info.param ? "CpuExtensions" : "Portable"; }

}  // namespace

// Bool() supplies false and true, so each TEST_P body below runs under both names that CodeName
// returns.
INSTANTIATE_TEST_SUITE_P(Code, DigestCode, ::testing::Bool(), CodeName);

TEST_P(DigestCode, PublishedVectors) {
  for (const Vector &v : kVectors) {
    EXPECT_EQ(OneShot(v.alg, *v.msg), v.hex) << pl_digest_name(v.alg) << " of \"" << *v.msg << "\"";
  }
}

TEST(Digest, OneShotCallsOfEachAlgorithmGiveTheAbcVectors) {
  uint8_t out[64];
  pl_sha1("abc", 3, out);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  pl_sha256("abc", 3, out);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  pl_sm3("abc", 3, out);
  EXPECT_EQ(Hex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  pl_md5("abc", 3, out);
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  pl_sha512("abc", 3, out);
  // Only the first 8 of the 64 bytes are compared here; the full value is in kVectors.
  EXPECT_EQ(Hex(out, 64).substr(0, 16), "ddaf35a193617aba");
}

// One million "a" fed in uneven pieces crosses every buffer boundary and the
// 32-bit bit-count carry of none; the pieces check the streaming path.
TEST_P(DigestCode, OneMillionAInUnevenPieces) {
  const struct {
    int alg;
    const char *hex;
  } cases[] = {
      {PL_DIGEST_MD5, "7707d6ae4e027c70eea2a935c2296f21"},
      {PL_DIGEST_SHA1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {PL_DIGEST_SHA256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {PL_DIGEST_SHA512,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {PL_DIGEST_SM3, "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"},
  };
  const std::string a(1000000, 'a');
  for (const auto &c : cases) {
    pl_digest_ctx_t ctx;
    ASSERT_EQ(pl_digest_init(&ctx, c.alg), 0);
    size_t done = 0;
    // The piece grows as 1, 4, 13, 40, 121 and so on, and the remainder keeps each update at 70000
    // bytes or less: 88573 becomes 18572. The min cuts the last piece to what is left of the
    // million bytes.
    for (size_t piece = 1; done < a.size(); piece = piece * 3 + 1) {
      const size_t n = std::min(piece % 70001, a.size() - done);
      pl_digest_update(&ctx, a.data() + done, n);
      done += n;
    }
    uint8_t out[64];
    pl_digest_final(&ctx, out);
    EXPECT_EQ(Hex(out, (size_t)pl_digest_size(c.alg)), c.hex) << pl_digest_name(c.alg);
  }
}

TEST(Digest, Xxh3StreamingEqualsOneShotAcrossItsBlockSizes) {
  const std::vector<uint8_t> d = Bytes(5000);
  // The lengths sit on both sides of the points where XXH3 changes method (16, 128 and 240 bytes)
  // and around its 256-byte buffer and 1024-byte block.
  for (size_t n : {0u, 1u, 16u, 17u, 128u, 129u, 240u, 241u, 256u, 1024u, 1025u, 4096u, 5000u}) {
    uint8_t one[16], streamed[16];
    pl_xxh3_128(d.data(), n, one);
    pl_xxh3_state_t *s = pl_xxh3_128_new();
    ASSERT_NE(s, nullptr);
    // 97 divides none of the block sizes, so the pieces drift across the boundaries. For n = 0 the
    // loop makes no update and the state is finalized as it was created.
    for (size_t i = 0; i < n; i += 97) pl_xxh3_128_update(s, d.data() + i, std::min<size_t>(97, n - i));
    pl_xxh3_128_final(s, streamed);
    pl_xxh3_128_free(s);
    EXPECT_EQ(Hex(streamed, 16), Hex(one, 16)) << n;
  }
}

// A hash saved as text after any prefix and resumed in a fresh context gives
// the one-shot digest. 1100 bytes cross the 64- and 128-byte blocks many
// times and XXH3's 256-byte buffer and 1024-byte block.
TEST_P(DigestCode, ResumeFromTextAtEverySplitEqualsOneShot) {
  const std::vector<uint8_t> d = Bytes(1100);
  for (int alg = 0; alg < PL_DIGEST_COUNT; alg++) {
    uint8_t want[64];
    ASSERT_EQ(pl_digest(alg, d.data(), d.size(), want), 0);
    const size_t size = (size_t)pl_digest_size(alg);
    // Both ends are included: split 0 saves a context that has hashed nothing, and split 1100
    // leaves nothing to add after loading.
    for (size_t split = 0; split <= d.size(); split++) {
      pl_digest_ctx_t a, b;
      ASSERT_EQ(pl_digest_init(&a, alg), 0);
      pl_digest_update(&a, d.data(), split);
      const std::string text = GetText(a);
      pl_digest_free(&a);
      // The context must be initialized with the same algorithm before loading, since
      // pl_digest_set_ctx picks the parser from the context and the field list does not name its
      // algorithm.
      ASSERT_EQ(pl_digest_init(&b, alg), 0);
      ASSERT_EQ(pl_digest_set_ctx(&b, text.c_str()), 0) << pl_digest_name(alg) << " split " << split;
      pl_digest_update(&b, d.data() + split, d.size() - split);
      uint8_t got[64];
      pl_digest_final(&b, got);
      ASSERT_EQ(Hex(got, size), Hex(want, size)) << pl_digest_name(alg) << " split " << split;
    }
  }
}

// 200 bytes in pieces of 1, 63, 64 and 72 bytes, saved and loaded into a
// fresh context between every two pieces.
TEST(DigestState, ChainOfSavesBetweenUnevenUpdates) {
  const std::vector<uint8_t> d = Bytes(200);
  // The running totals are 1, 64, 128 and 200, so saves happen with one byte buffered, exactly on
  // 64-byte boundaries, and 8 bytes into a block. For SHA-512 with its 128-byte block, 64 is a
  // half-full buffer.
  const size_t pieces[] = {1, 63, 64, 72};
  for (int alg = 0; alg < PL_DIGEST_COUNT; alg++) {
    pl_digest_ctx_t ctx;
    ASSERT_EQ(pl_digest_init(&ctx, alg), 0);
    size_t at = 0;
    for (size_t n : pieces) {
      pl_digest_update(&ctx, d.data() + at, n);
      at += n;
      const std::string text = GetText(ctx);
      pl_digest_free(&ctx);
      ASSERT_EQ(pl_digest_init(&ctx, alg), 0);
      // This also runs after the last piece, so the final digest is computed from a loaded state.
      ASSERT_EQ(pl_digest_set_ctx(&ctx, text.c_str()), 0);
    }
    // Guards the piece table: if its sum no longer matched the data length, the comparison below
    // would be between different messages.
    ASSERT_EQ(at, d.size());
    uint8_t got[64], want[64];
    pl_digest_final(&ctx, got);
    pl_digest(alg, d.data(), d.size(), want);
    const size_t size = (size_t)pl_digest_size(alg);
    EXPECT_EQ(Hex(got, size), Hex(want, size)) << pl_digest_name(alg);
  }
}

TEST(DigestState, TextListsEveryFieldInOrderWithoutLeadingZeros) {
  pl_sha1_ctx_t sha1;
  // The text lists all 64 buffer bytes, filled or not, so the context is zeroed first to make the
  // expected run of zeros independent of what init clears.
  memset(&sha1, 0, sizeof sha1);
  pl_sha1_init(&sha1);
  pl_sha1_update(&sha1, "abc", 3);
  char text[PL_SHA1_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha1_get_ctx(&sha1, text, sizeof text), 0);
  // Five state words come first, then the bit count with its low word first: 3 bytes are 24 bits,
  // written as hex 18. The buffered "abc" follows as 61, 62, 63, and 61 zeros complete the 71
  // fields.
  std::string want = "67452301,efcdab89,98badcfe,10325476,c3d2e1f0,18,0,61,62,63";
  for (int i = 3; i < 64; i++) want += ",0";
  EXPECT_EQ(text, want);

  pl_sha256_ctx_t sha256;
  memset(&sha256, 0, sizeof sha256);
  pl_sha256_init(&sha256);
  pl_sha256_update(&sha256, "\x0f", 1);
  char text256[PL_SHA256_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha256_get_ctx(&sha256, text256, sizeof text256), 0);
  // SHA-256 puts the bit count first (8 for one byte), then eight state words, then the buffer
  // fill of 1. The byte 0x0f appears as "f" because leading zeros are dropped.
  want = "8,6a09e667,bb67ae85,3c6ef372,a54ff53a,510e527f,9b05688c,1f83d9ab,5be0cd19,1,f";
  for (int i = 1; i < 64; i++) want += ",0";
  EXPECT_EQ(text256, want);

  // SM3 counts bytes, not bits.
  pl_sm3_ctx_t sm3;
  memset(&sm3, 0, sizeof sm3);
  pl_sm3_init(&sm3);
  pl_sm3_update(&sm3, "ab", 2);
  char text_sm3[PL_SM3_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sm3_get_ctx(&sm3, text_sm3, sizeof text_sm3), 0);
  EXPECT_EQ(std::string(text_sm3).substr(0, 13), "2,0,7380166f,");
}

// All-ones contexts give the longest texts; the tabled buffer sizes hold
// them with two bytes to spare, and one byte less than the text plus its NUL
// is refused with an empty text.
TEST(DigestState, LongestTextsFitTheTabledSizesAndShorterBuffersAreRefused) {
  pl_digest_ctx_t ctx;
  const struct {
    int alg;
    // The length is the hex digits plus the commas. For MD5 that is 6 words of 8 digits, 64 bytes
    // of 2 digits and 69 commas: 48 + 128 + 69 = 245.
    size_t longest;
  } cases[] = {{PL_DIGEST_MD5, 245},
               {PL_DIGEST_SHA1, 254},
               {PL_DIGEST_SHA256, 289},
               {PL_DIGEST_SHA512, 553},
               {PL_DIGEST_SM3, 281}};
  for (const auto &c : cases) {
    // The context is not initialized here; setting alg by hand is enough to select the formatter,
    // and the bytes of the union are then forced to 0xff.
    ctx.alg = c.alg;
    memset(&ctx.u, 0xff, sizeof ctx.u);
    std::vector<char> text((size_t)pl_digest_text_size(c.alg), 'x');
    ASSERT_EQ(pl_digest_get_ctx(&ctx, text.data(), (uint32_t)text.size()), 0);
    EXPECT_EQ(strlen(text.data()), c.longest) << pl_digest_name(c.alg);
    EXPECT_EQ(text.size(), c.longest + 2);
    LogCapture cap;
    // A size equal to the text length leaves no room for the NUL, so this is the largest size that
    // must fail.
    EXPECT_EQ(pl_digest_get_ctx(&ctx, text.data(), (uint32_t)c.longest), -1);
    EXPECT_STREQ(text.data(), "");
    EXPECT_TRUE(cap.contains("too small")) << cap.text();
  }
}

TEST(DigestState, MalformedTextsAreRefusedAndLeaveTheContextAlone) {
  pl_sha1_ctx_t ctx;
  memset(&ctx, 0, sizeof ctx);
  pl_sha1_init(&ctx);
  pl_sha1_update(&ctx, "hello", 5);
  char good[PL_SHA1_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha1_get_ctx(&ctx, good, sizeof good), 0);
  const std::string g = good;
  const size_t first_comma = g.find(',');
  // Keeping the first comma lets a case put a bad first field in front while the count stays at
  // 71, so the refusal comes from that field's content and not from the number of fields.
  const std::string tail = g.substr(first_comma);  // ",efcdab89,..."
  // Dropping the last field gives 70 fields; adding ",100" to it restores the count with a final
  // byte of 256, one more than a byte can hold.
  const std::string seventy = g.substr(0, g.rfind(','));

  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"70 fields", seventy},
      {"72 fields", g + ",0"},
      {"trailing comma", g + ","},
      {"empty text", ""},
      {"empty field", "," + tail.substr(1)},
      {"not hex", "6745230g" + tail},
      {"sign", "-1" + tail},
      {"prefix", "0x1" + tail},
      {"blank", " 1" + tail},
      {"word wider than 32 bits", "100000000" + tail},
      {"byte wider than 8 bits", seventy + ",100"},
  };
  for (const auto &c : cases) {
    // The snapshot is compared byte by byte after the call, so a parser that stored the early
    // fields before finding a bad later one would fail here.
    pl_sha1_ctx_t before = ctx;
    EXPECT_EQ(pl_sha1_set_ctx(&ctx, c.text.c_str()), -1) << c.what;
    EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0) << c.what;
  }
  EXPECT_EQ(pl_sha1_set_ctx(&ctx, NULL), -1);

  // Either case and leading zeros read back to the same context.
  std::string upper = g;
  for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
  pl_sha1_ctx_t loaded;
  // loaded is not initialized, so the equality below also requires the loader to fill the whole
  // struct. The first word arrives as 15 digits, which shows that the limit is on the value and
  // not on the digit count.
  ASSERT_EQ(pl_sha1_set_ctx(&loaded, ("0000000" + upper).c_str()), 0);
  EXPECT_EQ(memcmp(&loaded, &ctx, sizeof ctx), 0);
}

TEST(DigestState, FieldCountsOfEachAlgorithmAreExact) {
  const struct {
    int alg;
    int fields;
  } cases[] = {
      {PL_DIGEST_MD5, 70}, {PL_DIGEST_SHA1, 71}, {PL_DIGEST_SHA256, 74}, {PL_DIGEST_SHA512, 138}, {PL_DIGEST_SM3, 74}};
  for (const auto &c : cases) {
    // Zero is valid in every field, so the count alone decides: one too few, exact, and one too
    // many.
    for (int n = c.fields - 1; n <= c.fields + 1; n++) {
      std::string text = "0";
      for (int i = 1; i < n; i++) text += ",0";
      pl_digest_ctx_t ctx;
      ASSERT_EQ(pl_digest_init(&ctx, c.alg), 0);
      EXPECT_EQ(pl_digest_set_ctx(&ctx, text.c_str()), n == c.fields ? 0 : -1)
          << pl_digest_name(c.alg) << " with " << n << " fields";
    }
  }
}

// The fill indexes the 64-byte buffer; 64 or more would write past it.
TEST(DigestState, Sha256FillOutsideTheBufferIsRefused) {
  pl_sha256_ctx_t ctx;
  memset(&ctx, 0, sizeof ctx);
  pl_sha256_init(&ctx);
  char text[PL_SHA256_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha256_get_ctx(&ctx, text, sizeof text), 0);
  std::string t = text;
  size_t pos = 0;
  // Each step moves just past the next comma. Nine steps skip the bit count and eight state words,
  // leaving pos at the first digit of the fill field.
  for (int i = 0; i < 9; i++) pos = t.find(',', pos) + 1;  // past length and the state
  for (const char *fill : {"3f", "40", "ffffffff"}) {
    std::string bad = t.substr(0, pos) + fill + t.substr(t.find(',', pos));
    pl_sha256_ctx_t loaded = ctx;
    // 3f is 63, the last index of the buffer, and is accepted; 40 is 64, the first value outside
    // it.
    EXPECT_EQ(pl_sha256_set_ctx(&loaded, bad.c_str()), strcmp(fill, "3f") == 0 ? 0 : -1) << fill;
  }
}

TEST(DigestFinal, ContextsAfterFinal) {
  uint8_t out[64];
  pl_sha1_ctx_t sha1;
  pl_sha1_init(&sha1);
  pl_sha1_update(&sha1, "abc", 3);
  pl_sha1_final(&sha1, out);
  pl_md5_ctx_t md5;
  pl_md5_init(&md5);
  pl_md5_update(&md5, "abc", 3);
  pl_md5_final(&md5, out);
  // The array is sized for the SHA-1 context but is also compared with the MD5 one, which works
  // only while the MD5 context is no larger.
  static const uint8_t zeros[sizeof(pl_sha1_ctx_t)] = {};
  EXPECT_EQ(memcmp(&sha1, zeros, sizeof sha1), 0);
  EXPECT_EQ(memcmp(&md5, zeros, sizeof md5), 0);

  // NULL outputs: SHA-256 pads and writes nothing, SHA-512 does nothing.
  pl_sha256_ctx_t sha256;
  pl_sha256_init(&sha256);
  pl_sha256_update(&sha256, "abc", 3);
  pl_sha256_final(&sha256, NULL);
  // This is the initial first word of SHA-256; a different value shows that the padded block was
  // compressed even though no digest was written.
  EXPECT_NE(sha256.state[0], 0x6a09e667u);
  pl_sha512_ctx_t sha512;
  pl_sha512_init(&sha512);
  pl_sha512_update(&sha512, "abc", 3);
  const pl_sha512_ctx_t before = sha512;
  pl_sha512_final(&sha512, NULL);
  EXPECT_EQ(memcmp(&before, &sha512, sizeof before), 0);
  // There is no result to check; the call passes by returning.
  pl_sha512_init(NULL);
}

TEST(DigestUpdate, NoAllocationOnTheUpdatePath) {
  const std::vector<uint8_t> d = Bytes(4096);
  pl_digest_ctx_t ctx[PL_DIGEST_COUNT];
  // Initialization comes before the counter exists, so allocations made while setting up a context
  // are not counted.
  for (int alg = 0; alg < PL_DIGEST_COUNT; alg++) ASSERT_EQ(pl_digest_init(&ctx[alg], alg), 0);
  {
    CountAllocs count;
    for (int alg = 0; alg < PL_DIGEST_COUNT; alg++) {
      // 4096 is not a multiple of 100, so the last update has 96 bytes and the pieces keep
      // crossing block boundaries.
      for (size_t at = 0; at < d.size(); at += 100)
        pl_digest_update(&ctx[alg], d.data() + at, std::min<size_t>(100, d.size() - at));
    }
    EXPECT_EQ(count.mallocs(), 0u);
    EXPECT_EQ(count.reallocs(), 0u);
  }
  // These contexts are never finalized, so they are released explicitly.
  for (auto &c : ctx) pl_digest_free(&c);
}

TEST(DigestDispatch, NamesAndSizes) {
  // The order of both tables is the numeric order of the algorithm constants, so a new algorithm
  // needs an entry at the matching index.
  const char *names[] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3"};
  const int sizes[] = {16, 20, 32, 64, 32, 16};
  for (int alg = 0; alg < PL_DIGEST_COUNT; alg++) {
    EXPECT_STREQ(pl_digest_name(alg), names[alg]);
    EXPECT_EQ(pl_digest_find(names[alg]), alg);
    EXPECT_EQ(pl_digest_size(alg), sizes[alg]);
  }
  EXPECT_EQ(pl_digest_name(PL_DIGEST_COUNT), nullptr);
  // Lookup by name is case-sensitive: "sha1" is found and "SHA1" is not.
  EXPECT_EQ(pl_digest_find("SHA1"), -1);
  EXPECT_EQ(pl_digest_find(NULL), -1);
  EXPECT_EQ(pl_digest_size(-1), 0);
  pl_digest_ctx_t ctx;
  EXPECT_EQ(pl_digest_init(&ctx, 6), -1);
  // A failed init still writes alg, and the -1 makes the get and set calls below refuse the
  // context instead of acting on an arbitrary value.
  EXPECT_EQ(ctx.alg, -1);
  char text[8];
  EXPECT_EQ(pl_digest_get_ctx(&ctx, text, sizeof text), -1);
  EXPECT_EQ(pl_digest_set_ctx(&ctx, "0"), -1);
  uint8_t out[64];
  EXPECT_EQ(pl_digest(-1, "", 0, out), -1);
}

// ---- XXH3-128 text state ------------------------------------------------------

namespace {

std::string XxhText(const pl_xxh3_state_t *s) {
  char text[PL_XXH3_128_CTX_TEXT_SIZE];
  EXPECT_EQ(pl_xxh3_128_get_ctx(s, text, sizeof text), 0);
  return text;
}

// Replaces the bytes of one field in a text state.
std::string Patch(std::string text, size_t offset, const void *value, size_t n) {
  // Each state byte takes two digits, so a field at byte 8 starts at character 16. The value is
  // copied in the machine's own byte order, the same order in which the text dumps the state, and
  // n must be the field's size.
  const uint8_t *p = static_cast<const uint8_t *>(value);
  return text.replace(2 * offset, 2 * n, Hex(p, n));
}

}  // namespace

TEST(Xxh3State, TextIsTheWholeStateAndCarriesNoAddress) {
  pl_xxh3_state_t *s = pl_xxh3_128_new();
  ASSERT_NE(s, nullptr);
  pl_xxh3_128_update(s, "abc", 3);
  const std::string text = XxhText(s);
  // Two digits per byte make this a dump of 576 bytes.
  EXPECT_EQ(text.size(), 1152u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // extSecret holds a pointer, which has no meaning in another process, so its digits must be zero
  // in the saved text.
  const size_t at = offsetof(XXH3_state_t, extSecret);
  EXPECT_EQ(text.substr(2 * at, 2 * sizeof(void *)), std::string(2 * sizeof(void *), '0'));
  // The secret reference is restored on loading: the state hashes on.
  pl_xxh3_state_t *t = pl_xxh3_128_new();
  ASSERT_EQ(pl_xxh3_128_set_ctx(t, text.c_str()), 0);
  const std::vector<uint8_t> d = Bytes(3000);
  // The 3000 bytes push both states past the 1024-byte block, where hashing depends on the secret
  // that the pointer refers to.
  pl_xxh3_128_update(t, d.data(), d.size());
  pl_xxh3_128_update(s, d.data(), d.size());
  uint8_t a[16], b[16];
  pl_xxh3_128_final(s, a);
  pl_xxh3_128_final(t, b);
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));
  pl_xxh3_128_free(s);
  pl_xxh3_128_free(t);
}

TEST(Xxh3State, MalformedTextsAreRefusedAndLeaveTheStateAlone) {
  pl_xxh3_state_t *s = pl_xxh3_128_new();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> d = Bytes(300);
  // 300 bytes exceed the 256-byte buffer, so the state has already consumed stripes and its total
  // differs from its buffered count.
  pl_xxh3_128_update(s, d.data(), d.size());
  const std::string good = XxhText(s);

  // One more than the 256 bytes the buffer can hold.
  const uint32_t big_buffered = 257;
  const uint32_t one = 1;
  const uint64_t seed = 7;
  // A 1024-byte block has 16 stripes of 64 bytes, so a count within a block runs from 0 to 15.
  const size_t stripes_so_far = 16;
  // A total of 10 fits in the buffer, so all 10 bytes would have to be buffered; the state here
  // holds 44, the rest after 256 of the 300 bytes.
  const uint64_t short_total = 10;
  const struct {
    const char *what;
    std::string text;
    // Tells the two stages of refusal apart: true when the text cannot be decoded to exactly one
    // state, false when it decodes but a field has an unacceptable value.
    bool hex_error;
  } cases[] = {
      {"odd length", good.substr(1), true},
      {"one byte short", good.substr(2), true},
      {"one byte long", good + "00", true},
      {"not hex", "g" + good.substr(1), true},
      {"empty", "", true},
      {"buffered past the buffer",
       Patch(good, offsetof(XXH3_state_t, bufferedSize), &big_buffered, sizeof big_buffered), false},
      {"seeded", Patch(good, offsetof(XXH3_state_t, useSeed), &one, sizeof one), false},
      {"seed", Patch(good, offsetof(XXH3_state_t, seed), &seed, sizeof seed), false},
      {"stripes past the block",
       Patch(good, offsetof(XXH3_state_t, nbStripesSoFar), &stripes_so_far, sizeof stripes_so_far), false},
      {"short total with other buffered count",
       Patch(good, offsetof(XXH3_state_t, totalLen), &short_total, sizeof short_total), false},
  };
  std::vector<uint8_t> before(PL_XXH3_STATE_SIZE);
  memcpy(before.data(), s, before.size());
  for (const auto &c : cases) {
    LogCapture cap;
    EXPECT_EQ(pl_xxh3_128_set_ctx(s, c.text.c_str()), -1) << c.what;
    EXPECT_EQ(memcmp(before.data(), s, before.size()), 0) << c.what;
    // Checked in both directions, so a bad field value must not be reported as a decoding failure
    // either.
    EXPECT_EQ(cap.contains("str_hex_decode_bin failed"), c.hex_error) << c.what << ": " << cap.text();
  }
  LogCapture cap;
  EXPECT_EQ(pl_xxh3_128_set_ctx(s, NULL), -1);
  pl_xxh3_128_free(s);
}

TEST(Xxh3State, ShortTextBufferIsRefusedWithTheLogLine) {
  pl_xxh3_state_t *s = pl_xxh3_128_new();
  ASSERT_NE(s, nullptr);
  // One byte short: the 1152 digits would fit, but not their NUL.
  char text[PL_XXH3_128_CTX_TEXT_SIZE - 1];
  memset(text, 'x', sizeof text);
  LogCapture cap;
  EXPECT_EQ(pl_xxh3_128_get_ctx(s, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(cap.contains("str_bin_encode_hex failed")) << cap.text();
  pl_xxh3_128_free(s);
}

// ---- MD5 of texts and files ---------------------------------------------------

TEST(Md5Text, HexOfTheTextAndEmptyForAnEmptyText) {
  char out[33];
  memset(out, 'x', sizeof out);
  // The call returns the caller's buffer. An empty string gives empty text here and not the MD5 of
  // zero bytes that pl_digest produces.
  EXPECT_EQ(pl_md5_str("", out), out);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5File, WholeFilesInTwoMiBPieces) {
  TempDir dir;
  const std::vector<uint8_t> d = Bytes((2u << 20) + 5);
  const struct {
    const char *name;
    size_t size;
  } cases[] = {{"empty", 0}, {"small", 1000}, {"two_mib", 2u << 20}, {"past_two_mib", (2u << 20) + 5}};
  // The sizes cover no data, less than one piece, exactly one piece, and a full piece followed by
  // 5 bytes.
  for (const auto &c : cases) {
    WriteFile(dir / c.name, std::string(d.begin(), d.begin() + (ptrdiff_t)c.size));
    uint8_t want[16], got[16];
    pl_md5(d.data(), c.size, want);
    ASSERT_EQ(pl_md5_file((dir / c.name).c_str(), got), 0) << c.name;
    EXPECT_EQ(Hex(got, 16), Hex(want, 16)) << c.name;
    char text[33];
    ASSERT_EQ(pl_md5_file_str((dir / c.name).c_str(), text), 0);
    // For the empty file this is the MD5 of zero bytes, unlike pl_md5_str, which returns empty
    // text for an empty string.
    EXPECT_EQ(text, Hex(want, 16));
  }
}

TEST(Md5File, MissingOrUnreadablePathGivesMinusOneAndNoDigest) {
  TempDir dir;
  for (const std::string &path : {dir / "missing", dir.path()}) {
    uint8_t out[16];
    memset(out, 0xAA, sizeof out);
    LogCapture cap;
    EXPECT_EQ(pl_md5_file(path.c_str(), out), -1) << path;
    // Each 0xAA byte prints as "aa", so 32 letters a mean that the 16 bytes were not touched.
    EXPECT_EQ(Hex(out, 16), std::string(32, 'a')) << path;
    char text[33] = "junk";
    EXPECT_EQ(pl_md5_file_str(path.c_str(), text), -1);
    // The text form differs from the binary one on failure: it clears the caller's buffer to an
    // empty string.
    EXPECT_STREQ(text, "");
  }
}
