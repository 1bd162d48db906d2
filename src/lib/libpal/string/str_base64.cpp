#include "libpal/string/str_base64.h"

#include <string.h>

#include <array>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_base64_imp.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kBad = -1;  // outside both alphabets
constexpr int8_t kEnd = -2;  // NUL, padding of either alphabet: decoding ends

constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = kBad;
  for (int i = 0; i < 64; i++) {
    t[(unsigned char)kStdAlphabet[i]] = (int8_t)i;
    t[(unsigned char)kUrlAlphabet[i]] = (int8_t)i;
  }
  t[0] = kEnd;
  t['='] = kEnd;
  t[','] = kEnd;
  return t;
}();

// kDecode with each character's six bits already at their place in the
// group's 24 (position k of 4); a character that is not data (bad, NUL or
// padding) sets bit 31 instead, so that a group's four lookups ORed
// together are judged by one test.
constexpr uint32_t kNotData = 0x80000000u;
constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; k++)
    for (int c = 0; c < 256; c++) t[k][c] = kDecode[c] < 0 ? kNotData : (uint32_t)kDecode[c] << (18 - 6 * k);
  return t;
}();

// The two characters of every 12 bits, per alphabet: a group of three
// bytes is two lookups and one store (batch lists carry megabytes).
using Pairs = std::array<std::array<char, 2>, 4096>;
constexpr Pairs pairs_of(const char *a) {
  Pairs t{};
  for (int v = 0; v < 4096; v++) t[v] = {a[v >> 6], a[v & 63]};
  return t;
}
constexpr Pairs kStdPairs = pairs_of(kStdAlphabet);
constexpr Pairs kUrlPairs = pairs_of(kUrlAlphabet);

// The four bytes at p as a big-endian number.
inline uint32_t load_be32(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
#else
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
#endif
}

// The four characters of the 24 bits of g, into o.
inline void put_group(const Pairs &pairs, uint32_t g, char *o) {
  memcpy(o, pairs[g >> 12].data(), 2);
  memcpy(o + 2, pairs[g & 0xfff].data(), 2);
}

// Writes the 4 * ceil(n / 3) characters of n bytes (no NUL); returns the end.
char *encode_raw(const unsigned char *s, uint32_t n, char *o, const char *a, char pad) {
  const Pairs &pairs = a == kUrlAlphabet ? kUrlPairs : kStdPairs;
  uint32_t i = 0;
#if PL_BASE64_X86
  if (n >= 16 && pl_base64_imp::simd_usable()) {
    i = pl_base64_imp::encode_x86(s, n, o, a == kUrlAlphabet);
    o += i / 3 * 4;
  }
#endif
  // Four groups at a time from three words: a file's data is most of a
  // batch list, and byte-wise loads cost more than the lookups.
  for (; n - i >= 12; i += 12, o += 16) {
    const uint32_t w0 = load_be32(s + i);
    const uint32_t w1 = load_be32(s + i + 4);
    const uint32_t w2 = load_be32(s + i + 8);
    put_group(pairs, w0 >> 8, o);
    put_group(pairs, (w0 << 16 | w1 >> 16) & 0xffffff, o + 4);
    put_group(pairs, (w1 << 8 | w2 >> 24) & 0xffffff, o + 8);
    put_group(pairs, w2 & 0xffffff, o + 12);
  }
  for (; n - i >= 3; i += 3, o += 4) {
    const uint32_t v = (uint32_t)s[i] << 16 | (uint32_t)s[i + 1] << 8 | s[i + 2];
    char g[4];
    memcpy(g, pairs[v >> 12].data(), 2);
    memcpy(g + 2, pairs[v & 0xfff].data(), 2);
    memcpy(o, g, 4);
  }
  if (n - i == 1) {
    uint32_t v = (uint32_t)s[i] << 16;
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = pad;
    o[3] = pad;
    o += 4;
  } else if (n - i == 2) {
    uint32_t v = (uint32_t)s[i] << 16 | (uint32_t)s[i + 1] << 8;
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = pad;
    o += 4;
  }
  return o;
}

}  // namespace

int str_base64_encode_imp(const void *ib, uint32_t in, char *ob, uint32_t on, int url) {
  PL_CHK_ASSERT_TXT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)),
                    "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))", -1);
  char *end = url ? encode_raw((const unsigned char *)ib, in, ob, kUrlAlphabet, ',')
                  : encode_raw((const unsigned char *)ib, in, ob, kStdAlphabet, '=');
  *end = '\0';
  return (int)(end - ob);
}

int str_base64_encode(const void *ib, uint32_t in, char *ob, uint32_t on) {
  return str_base64_encode_imp(ib, in, ob, on, 0);
}

int str_base64_encode_url(const void *ib, uint32_t in, char *ob, uint32_t on) {
  return str_base64_encode_imp(ib, in, ob, on, 1);
}

char *str_base64_encode_buf_imp(const char *s, char *out, int size, int url) {
  uint32_t usize = size > 0 ? (uint32_t)size : 0;
  // A text too long to encode is passed on as the refused length rather than
  // as a count that wrapped around to something small.
  size_t n = s ? strlen(s) + 1 : 0;
  uint32_t in = n < UINT32_MAX / 4 ? (uint32_t)n : UINT32_MAX / 4;
  int r = str_base64_encode_imp(s, in, out, usize, url);
  if (r < 0) {
    if (out && usize > 0) out[0] = '\0';
    PAL_LOG(LOG2_ERR, "str_base64_encode ib=[%s] failed", s ? s : "(null)");
    pl_dump_stack();
  }
  return out;
}

char *str_base64_encode_buf(const char *s, char *out, int size) { return str_base64_encode_buf_imp(s, out, size, 0); }

char *str_base64_encode_url_buf(const char *s, char *out, int size) {
  return str_base64_encode_buf_imp(s, out, size, 1);
}

static char *encode_dup(const void *ib, uint32_t in, int url) {
  uint32_t n = in < UINT32_MAX / 4 ? PL_BASE64_ENCODE_LEN(in) : 0;
  char *p = n ? (char *)os_malloc0(n) : NULL;
  if (n && p == NULL) return NULL;
  if (str_base64_encode_imp(ib, in, p, n, url) < 0) {
    os_free(p);
    return NULL;
  }
  return p;
}

char *str_base64_encode_dup(const void *ib, uint32_t in) { return encode_dup(ib, in, 0); }

char *str_base64_encode_url_dup(const void *ib, uint32_t in) { return encode_dup(ib, in, 1); }

int str_base64_encode_text(const char *s, char *out, int size) {
  uint32_t usize = size > 0 ? (uint32_t)size : 0;
  str_safecopy(out, usize, "");
  if (s == NULL) return 0;
  uint64_t n = strlen(s);
  const unsigned char *b = (const unsigned char *)s;
  uint64_t need = (n + 2) / 3 * 4 + 1;
  if (need <= usize) {
    *encode_raw(b, (uint32_t)n, out, kStdAlphabet, '=') = '\0';
    return 0;
  }
  // Write the groups that fit, then let the strict append of the first group
  // that does not fit report the overflow and empty out.
  uint32_t groups = (usize - 1) / 4;
  char *o = encode_raw(b, groups * 3, out, kStdAlphabet, '=');
  *o = '\0';
  uint64_t rest = n - (uint64_t)groups * 3;
  char chunk[5];
  *encode_raw(b + groups * 3, rest < 3 ? (uint32_t)rest : 3, chunk, kStdAlphabet, '=') = '\0';
  str_safecat_n(out, usize, chunk, 4);
  return 0;
}

int str_base64_decode_n(const char *ib, uint32_t in, void *ob, uint32_t on) {
  PL_CHK_ASSERT(ib && ob, -1);
  const unsigned char *p = (const unsigned char *)ib;
  const unsigned char *const end = p + in;
  unsigned char *o = (unsigned char *)ob;
  uint32_t n = 0;
#if PL_BASE64_X86
  if (in >= 16 && pl_base64_imp::simd_usable()) {
    const uint32_t used = pl_base64_imp::decode_x86(p, in, o, on);
    p += used;
    n = used / 4 * 3;
  }
#endif
  // Whole groups of four while four characters are there and three bytes
  // fit; a group holding anything but data goes to the tail below whole.
  while (end - p >= 4 && on - n >= 3) {
    const uint32_t v = kPlaced[0][p[0]] | kPlaced[1][p[1]] | kPlaced[2][p[2]] | kPlaced[3][p[3]];
    if (v & kNotData) break;
    o[n] = (unsigned char)(v >> 16);
    o[n + 1] = (unsigned char)(v >> 8);
    o[n + 2] = (unsigned char)v;
    n += 3;
    p += 4;
  }
  // The rest one character at a time, from the start of a group.
  uint32_t acc = 0;
  int k = 0;
  for (; p < end; p++) {
    int v = kDecode[*p];
    if (v == kEnd) return (int)n;
    if (v == kBad) {
      PAL_LOG(LOG2_ERR, "invalid chr=0x%x [%c]", (unsigned)*p, (int)*p);
      pl_dump_stack();
      return -1;
    }
    acc = acc << 6 | (uint32_t)v;
    if (++k >= 2) {
      if (n >= on) return -1;
      o[n++] = (unsigned char)(acc >> (2 * (4 - k)));
      if (k == 4) {
        acc = 0;
        k = 0;
      }
    }
  }
  return (int)n;
}

int str_base64_decode(const char *ib, void *ob, uint32_t on) {
  PL_CHK_ASSERT(ib && ob, -1);
  const size_t len = strlen(ib);
  // Only 64-bit sizes reach this: more text than any output buffer.
  if (len >= UINT32_MAX) return -1;
  return str_base64_decode_n(ib, (uint32_t)len, ob, on);
}

char *str_base64_decode_buf(const char *ib, char *ob, uint32_t on) {
  if (ob && on > 0) ob[0] = '\0';
  if (str_base64_decode(ib, ob, on) < 0) {
    PAL_LOG(LOG2_ERR, "str_base64_decode ib=[%s] failed", ib ? ib : "(null)");
    pl_dump_stack();
  }
  return ob;
}

char *str_base64_decode_alloc(const char *ib, int *on) {
  PL_ASSERT(ib!=NULL);
  PL_ASSERT(on!=NULL);
  *on = 0;
  // Four characters give at most three bytes, so strlen bytes always suffice.
  uint32_t len = (uint32_t)strlen(ib);
  char *p = (char *)os_malloc(len ? len : 1);
  if (p == NULL) return NULL;
  int r = str_base64_decode(ib, p, len);
  if (r < 0) {
    os_free(p);
    return NULL;
  }
  *on = r;
  return p;
}
