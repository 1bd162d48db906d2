/*
 * Checks the libpwd routines that work on texts alone, without a user table: the "{SHA}" form of a
 * password, the login key, the shape tests for certs and keys, text comparison, and the RC4 and
 * Base64 coding. Fixed vectors pin the exact output, because a client and a server must arrive at
 * the same bytes. Much of the rest is about edges: null and empty input, and buffers exactly large
 * enough or one byte short, where the content left in the buffer matters as much as the return
 * code.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libpwd/libpwd.h"
#include "support/log_capture.h"

namespace {

// Vectors computed outside this code base (sha1sum, base64 and an RC4 written
// from the published algorithm).
constexpr const char *kSecretForm = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";
// Sixteen times sixteen digits give the 256 characters that libpwd_cert_valid asks for.
const std::string kCert = [] {
  std::string c;
  for (int i = 0; i < 16; i++) c += "0123456789abcdef";
  return c;
}();
// sha1("QEZOL" "alice" "secret" cert)
constexpr const char *kAliceKey = "77dadb63f2f68d769772d2a1fb52cf21c157bd82";

// The result is copied into a string before the local buffer goes away. A failed build is reported
// here but does not stop the calling test.
std::string Key(const char *user, const char *pwd, const std::string &cert) {
  char key[LIBPWD_KEY_SIZE];
  EXPECT_EQ(libpwd_build_key(user, pwd, cert.c_str(), key, sizeof(key)), 0);
  return key;
}

TEST(PwdShaForm, FormsOfPasswords) {
  struct Case {
    const char *pwd;
    int cap;
    const char *want;
  };
  // With a cap of 5 not even the prefix fits, since "{SHA}" and its NUL take 6 bytes, so the
  // result is empty.
  const Case cases[] = {
      {nullptr, 64, ""},
      {"", 64, ""},
      {"secret", 64, kSecretForm},
      {"secret", LIBPWD_SHA_FORM_SIZE, kSecretForm},
      // Too little room for the digest leaves the bare prefix, which no
      // stored form equals.
      {"secret", LIBPWD_SHA_FORM_SIZE - 1, "{SHA}"},
      {"secret", 5, ""},
  };
  for (const Case &k : cases) {
    char out[64];
    // Filled with 'x' so that a routine that writes nothing, or forgets the NUL, cannot pass on
    // leftover zeros.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(libpwd_sha_form(k.pwd, out, k.cap), out);
    EXPECT_STREQ(out, k.want) << (k.pwd ? k.pwd : "(null)") << " cap " << k.cap;
  }
  // Five characters of prefix and 28 of Base64 for the 20-byte digest.
  EXPECT_EQ(strlen(kSecretForm), 33u);
  // The copy belongs to the caller and goes back through os_free. A null password also yields an
  // allocated text, an empty one, not a null pointer.
  char *dup = libpwd_sha_form_dup("secret");
  EXPECT_STREQ(dup, kSecretForm);
  os_free(dup);
  dup = libpwd_sha_form_dup(nullptr);
  EXPECT_STREQ(dup, "");
  os_free(dup);
}

TEST(PwdLoginKey, KnownKeyIsLowercaseHexOverJoinedParts) {
  EXPECT_EQ(Key("alice", "secret", kCert), kAliceKey);
  EXPECT_TRUE(libpwd_key_valid(kAliceKey));
  // Parts are joined without separators: only the boundary moves.
  EXPECT_EQ(Key("alices", "ecret", kCert), kAliceKey);
  EXPECT_EQ(Key("", "alicesecret", kCert), kAliceKey);
  EXPECT_EQ(Key(nullptr, "alicesecret", kCert), kAliceKey);
  std::string other = kCert;
  other[0] = '1';
  EXPECT_NE(Key("alice", "secret", other), kAliceKey);
  EXPECT_NE(Key("alice", "secreT", kCert), kAliceKey);
  // The server's variant over the stored form (sha1 of "QEZOL" "alice" form cert).
  EXPECT_EQ(Key("alice", kSecretForm, kCert), "ff197a53fca3f616f5846fe03d65fd433ebdf596");
}

TEST(PwdLoginKey, NeitherPasswordNorKeyReachesTheLog) {
  // Has to exist before the key is built, since the lines it looks for are written during that
  // call.
  LogCapture cap;
  const std::string key = Key("alice", "secret", kCert);
  EXPECT_TRUE(cap.contains("user=[alice] pwd=[***] cert=[" + kCert + "]")) << cap.text();
  EXPECT_TRUE(cap.contains("lkey=[***]")) << cap.text();
  // Neither the user name nor the cert contains this word, so a hit could come only from the
  // password.
  EXPECT_FALSE(cap.contains("secret")) << cap.text();
  EXPECT_FALSE(cap.contains(key)) << cap.text();
}

TEST(PwdLoginKeyDeathTest, KeyBufferBelow41BytesEndsTheProcess) {
  // Forty bytes hold the 40 digits of a key but not the NUL.
  char key[LIBPWD_KEY_SIZE - 1];
  EXPECT_DEATH(libpwd_build_key("a", "b", kCert.c_str(), key, sizeof(key)), "expr\\[ret != FALSE\\]: assert failed");
}

TEST(PwdTexts, CertAndKeyShapes) {
  const std::string upper(256, 'F');
  struct Case {
    std::string text;
    int cert;
    int key;
  };
  // A cert is exactly 256 hex digits in either case; a key is exactly 40 and lowercase only. The
  // refused texts miss by one character: one too few, one too many, or one of the wrong kind at
  // the end.
  const Case cases[] = {
      {kCert, 1, 0},
      {upper, 1, 0},
      {kCert.substr(1), 0, 0},
      {kCert + "0", 0, 0},
      {kCert.substr(0, 255) + "g", 0, 0},
      {kAliceKey, 0, 1},
      {"7dadb63f2f68d769772d2a1fb52cf21c157bd82", 0, 0},
      {"77dadb63f2f68d769772d2a1fb52cf21c157bd82a", 0, 0},
      {"77DADB63F2F68D769772D2A1FB52CF21C157BD82", 0, 0},
      {"77dadb63f2f68d769772d2a1fb52cf21c157bd8 ", 0, 0},
      {"", 0, 0},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(libpwd_cert_valid(k.text.c_str()), k.cert) << k.text;
    EXPECT_EQ(libpwd_key_valid(k.text.c_str()), k.key) << k.text;
  }
  EXPECT_EQ(libpwd_cert_valid(nullptr), 0);
  EXPECT_EQ(libpwd_key_valid(nullptr), 0);
}

TEST(PwdTexts, EqualityOfTexts) {
  struct Case {
    const char *a;
    const char *b;
    int want;
  };
  // Null counts as the empty text. The pairs "abc" and "ab" stand in both orders, so a comparison
  // that stops at the end of either text would be noticed.
  const Case cases[] = {
      {"abc", "abc", 1}, {"abc", "abd", 0}, {"abc", "ab", 0}, {"ab", "abc", 0},
      {"", "", 1},       {nullptr, "", 1},  {"", "a", 0},     {nullptr, nullptr, 1},
  };
  for (const Case &k : cases) EXPECT_EQ(libpwd_text_equal(k.a, k.b), k.want) << (k.a ? k.a : "(null)");
}

TEST(PwdRc4Form, EncodesKnownVectorAndDecodesBack) {
  char out[64];
  // RC4 keeps the length, so nine bytes become 4 * 3 = 12 Base64 characters with no padding.
  ASSERT_EQ(libpwd_encode("Plaintext", "Key", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "u/MW6NlArwrT");
  ASSERT_EQ(libpwd_encode("admin", kAliceKey, out, sizeof(out)), 0);
  char back[64];
  ASSERT_EQ(libpwd_decode(out, kAliceKey, back, sizeof(back)), 0);
  EXPECT_STREQ(back, "admin");
  // The empty text encodes to the empty text.
  ASSERT_EQ(libpwd_encode("", "Key", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
}

TEST(PwdRc4Form, RefusalsLeaveTheOutputEmpty) {
  struct Case {
    const char *b64;
    const char *key;
    int cap;
    const char *why;
  };
  // The empty text is refused here although libpwd_encode produces it from an empty input: the two
  // routines are not symmetric for it.
  const Case cases[] = {
      {"u/MW6NlArwrT", "Key", 9, "nine bytes fill the buffer: no room for the NUL"},
      {"u/MW6NlArwrT", "Key", 4, "longer than the buffer"},
      {"", "Key", 16, "empty result"},
      {"u/MW*NlArwrT", "Key", 16, "not Base64"},
      {"u/MW6NlArwrT", "", 16, "empty key"},
      {"u/MW6NlArwrT", nullptr, 16, "no key"},
      {nullptr, "Key", 16, "no text"},
  };
  for (const Case &k : cases) {
    char out[16];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(libpwd_decode(k.b64, k.key, out, k.cap), -1) << k.why;
    EXPECT_STREQ(out, "") << k.why;
  }
  char out[16];
  // Ten bytes is the smallest buffer that works: nine characters and the NUL.
  ASSERT_EQ(libpwd_decode("u/MW6NlArwrT", "Key", out, 10), 0);
  EXPECT_STREQ(out, "Plaintext");

  // Encoding: 9 bytes need 12 characters and a NUL.
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(libpwd_encode("Plaintext", "Key", out, 12), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(libpwd_encode("Plaintext", "Key", out, 13), 0);
  EXPECT_STREQ(out, "u/MW6NlArwrT");
  EXPECT_EQ(libpwd_encode("Plaintext", "", out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(libpwd_encode(nullptr, "Key", out, sizeof(out)), -1);
}

}  // namespace
