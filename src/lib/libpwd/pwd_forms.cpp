// The "{SHA}" form, the login key and the RC4 text forms.
#include <string.h>

#include "libpal/rt/hash/pl_digest.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_imp.h"
#include "libpwd/pwd_log.h"

namespace {

// Reading the pointer through volatile makes the compiler load it at each call, so it cannot
// assume the target is memset and drop the store to memory that is about to die.
void *(*const volatile g_wipe)(void *, int, size_t) = memset;

// True for n of 0, so both callers test the exact length before asking.
bool all_hex(const char *s, size_t n, bool lower_only) {
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!(digit || lower || (upper && !lower_only))) return false;
  }
  return true;
}

}  // namespace

void pwd_wipe(void *p, size_t n) {
  if (p != nullptr && n > 0) g_wipe(p, 0, n);
}

void libpwd_wipe(void *p, size_t n) { pwd_wipe(p, n); }

char *libpwd_sha_form(const char *pwd, char *out, int cap) {
  if (out == nullptr || cap <= 0) return out;
  out[0] = '\0';
  if (pwd == nullptr || pwd[0] == '\0') return out;
  if (str_safecopy(out, static_cast<unsigned>(cap), LIBPWD_SHA_PREFIX) != 0) return out;
  uint8_t digest[PL_SHA1_DIGEST_SIZE];
  pl_sha1(pwd, strlen(pwd), digest);
  // The prefix copy succeeded, so cap is at least 6 and cap - pre cannot wrap below 1. A whole
  // form takes 5 prefix characters, 28 of Base64 for the 20 digest bytes and the NUL: 34.
  const size_t pre = sizeof(LIBPWD_SHA_PREFIX) - 1;
  // Too little room leaves the bare prefix: it matches no stored form.
  str_base64_encode(digest, sizeof(digest), out + pre, static_cast<uint32_t>(cap) - pre);
  pwd_wipe(digest, sizeof(digest));
  return out;
}

char *libpwd_sha_form_dup(const char *pwd) {
  char buf[256];
  libpwd_sha_form(pwd, buf, sizeof(buf));
  char *copy = safe_strdup(buf);
  pwd_wipe(buf, sizeof(buf));
  return copy;
}

int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *key, int cap) {
  PWD_LOG(LOG2_VERB, "user=[%s] pwd=[%s] cert=[%s]\n", StrShown(user).c_str(), PWD_MASK, StrShown(cert).c_str());
  str_builder_t *sb = str_builder_new();
  PL_ASSERT_TXT(sb != nullptr, "sb != NULL");
  // Joined with | rather than ||, so each append runs and one failure is enough to make rc
  // non-zero.
  const int rc = str_builder_append(sb, LIBPWD_KEY_PREFIX) | str_builder_append(sb, str_or_empty(user)) |
                 str_builder_append(sb, str_or_empty(pwd)) | str_builder_append(sb, str_or_empty(cert));
  if (rc != 0) {
    // A key over part of the text would be wrong; none at all is safer.
    str_builder_wipe_free(sb);
    PL_ASSERT_TXT(rc == 0, "str_builder_append == 0");
  }
  uint8_t digest[PL_SHA1_DIGEST_SIZE];
  pl_sha1(sb->data, sb->len, digest);
  str_builder_wipe_free(sb);
  // A NULL key or an empty buffer becomes ret 0, as a failed conversion does; the assertion waits
  // until the digest is wiped.
  const int ret = key != nullptr && cap > 0 ? str_bin_to_hex(digest, sizeof(digest), key, static_cast<uint32_t>(cap)) : 0;
  pwd_wipe(digest, sizeof(digest));
  PWD_LOG(LOG2_VERB, "lkey=[%s]\n", PWD_MASK);
  PL_ASSERT_TXT(ret != 0, "ret != FALSE");
  return 0;
}

int libpwd_cert_valid(const char *cert) {
  if (cert == nullptr) return 0;
  // Reads at most 257 bytes of a peer's text: one of 300 characters yields 257 and fails the test
  // for 256, and a pass proves the NUL sits at cert[256].
  const size_t n = strnlen(cert, LIBPWD_CERT_SIZE);
  return n == LIBPWD_CERT_SIZE - 1 && all_hex(cert, n, false);
}

int libpwd_key_valid(const char *key) {
  if (key == nullptr) return 0;
  const size_t n = strnlen(key, LIBPWD_KEY_SIZE);
  return n == LIBPWD_KEY_SIZE - 1 && all_hex(key, n, true);
}

int libpwd_text_equal(const char *a, const char *b) {
  a = str_or_empty(a);
  b = str_or_empty(b);
  const size_t la = strlen(a);
  const size_t lb = strlen(b);
  const size_t n = la > lb ? la : lb;
  unsigned diff = la != lb;
  // Runs to the longer length with no early exit, the shorter text reading as zeros. Differences
  // gather in diff: 'a' against 'c' leaves bit 2 set whatever follows.
  for (size_t i = 0; i < n; i++) {
    const unsigned ca = i < la ? static_cast<unsigned char>(a[i]) : 0u;
    const unsigned cb = i < lb ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= ca ^ cb;
  }
  return diff == 0;
}

int libpwd_encode(const char *text, const char *key, char *out, int cap) {
  if (out == nullptr || cap <= 0) return -1;
  out[0] = '\0';
  if (text == nullptr || key == nullptr || key[0] == '\0') return -1;
  const size_t n = strlen(text);
  // The bound on n is tested first: it keeps the Base64 length within 32 bits and the later casts
  // of n to int in range.
  if (n >= 0x3FFFFFFFu || PL_BASE64_ENCODE_LEN(n) > static_cast<uint32_t>(cap)) return -1;
  // Only the enciphered bytes are ever copied; the plain text stays where
  // the caller keeps it.
  uint8_t *buf = static_cast<uint8_t *>(os_malloc(n > 0 ? static_cast<unsigned>(n) : 1u));
  if (buf == nullptr) return -1;
  rc4_ctx_t rc4;
  rc4_init(&rc4, key, static_cast<int>(strlen(key)));
  rc4_crypt(&rc4, text, buf, static_cast<int>(n));
  const int w = str_base64_encode(buf, static_cast<uint32_t>(n), out, static_cast<uint32_t>(cap));
  pwd_wipe(&rc4, sizeof(rc4));
  pwd_wipe(buf, n);
  os_free(buf);
  if (w < 0) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int libpwd_decode(const char *b64, const char *key, char *out, int cap) {
  if (out == nullptr || cap <= 0) return -1;
  if (b64 == nullptr || key == nullptr || key[0] == '\0') {
    out[0] = '\0';
    return -1;
  }
  // out serves as the work buffer: it holds the enciphered bytes first, then the plain text.
  const int n = str_base64_decode(b64, out, static_cast<uint32_t>(cap));
  if (n < 1 || n >= cap) {
    out[0] = '\0';
    return -1;
  }
  // Lies just past the n bytes that are deciphered, so the NUL survives the next step.
  out[n] = '\0';
  rc4_ctx_t rc4;
  rc4_init(&rc4, key, static_cast<int>(strlen(key)));
  // RC4 XORs a key stream over the data, so the enciphering call also deciphers, and in place. A
  // wrong key goes unnoticed here: it gives other bytes and still returns 0.
  rc4_crypt(&rc4, out, out, n);
  pwd_wipe(&rc4, sizeof(rc4));
  return 0;
}
