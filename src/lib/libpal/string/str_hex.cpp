/*
 * Turns bytes into lowercase hexadecimal text and back. Digits are checked through one constant
 * table, where a negative entry marks a byte that is not a digit. The allocating calls run their
 * buffer counterpart twice, first with a NULL buffer to learn the size and then into new memory of
 * that size, so the input must not change in between. The decoders differ in what they accept:
 * plain pairs, pairs with separators, or patterns with wildcard bytes.
 */
#include "libpal/string/str_hex.h"

#include <limits.h>
#include <string.h>

#include <array>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_tool.h"

namespace {

// Built at compile time, so concurrent first users never race on it.
constexpr std::array<int, 256> kHexDigits = [] {
  std::array<int, 256> t{};
  // The zeros from t{} would read as the digit 0, so each entry is set to -1 before the real
  // digits go in.
  for (int i = 0; i < 256; i++) t[i] = -1;
  for (int i = 0; i < 10; i++) t['0' + i] = i;
  for (int i = 0; i < 6; i++) {
    t['a' + i] = 10 + i;
    t['A' + i] = 10 + i;
  }
  return t;
}();

constexpr char kLowerDigits[] = "0123456789abcdef";

// The cast matters where char is signed: byte 0xE9 would otherwise index the table at -23.
inline int hexval(char c) { return kHexDigits[(unsigned char)c]; }

// Writes 2n lowercase digits (no NUL).
inline void encode_digits(const unsigned char *s, size_t n, char *o) {
  for (size_t i = 0; i < n; i++) {
    // High half first: 0x3A gives 3 and then 10, written as "3a".
    o[2 * i] = kLowerDigits[s[i] >> 4];
    o[2 * i + 1] = kLowerDigits[s[i] & 0xF];
  }
}

// Decodes n pairs; false at the first character that is not a hex digit.
inline bool decode_pairs(const char *hex, size_t n, unsigned char *o) {
  for (size_t i = 0; i < n; i++) {
    int hi = hexval(hex[2 * i]);
    int lo = hexval(hex[2 * i + 1]);
    // -1 has all its bits set, so the OR is negative when either digit is bad. For "4F" it is 4 |
    // 15, and the byte becomes 4 << 4 | 15 = 79. Pairs before a bad one have already been written.
    if ((hi | lo) < 0) return false;
    o[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}

}  // namespace

int str_hex_digit_value(int c) {
  // c may be a sign-extended char or any other int, so the range is checked before it is used as
  // an index.
  if (c < 0 || c > 255) return 255;
  int v = kHexDigits[c];
  return v < 0 ? 255 : v;
}

const int *str_hex_digit_table(void) { return kHexDigits.data(); }

int str_hex_digit_get(unsigned char *v, int c) {
  int d = str_hex_digit_value(c);
  if (d == 255) return 0;
  if (v) *v = (unsigned char)d;
  return 1;
}

// ---- Encoding -----------------------------------------------------------------

int str_bin_encode_hex(const void *data, int len, char *buf, uint32_t size) {
  if (len == -1) len = data ? (int)strlen((const char *)data) : 0;
  if (len < 0 || (data == NULL && len > 0)) return -1;
  // Computed in 64 bits so that doubling len cannot wrap. The result must also fit the int return
  // value, which makes 1073741823 the largest len accepted.
  uint64_t need = 2 * (uint64_t)len + 1;
  if (need > INT_MAX) return -1;
  if (buf == NULL) return (int)need;
  if (size < need) return -1;
  encode_digits((const unsigned char *)data, (size_t)len, buf);
  buf[2 * len] = '\0';
  return 2 * len;
}

char *str_bin_encode_hex_dup(const void *data, int len) {
  // The size includes the NUL, so even empty data asks for one byte, never zero.
  int need = str_bin_encode_hex(data, len, NULL, 0);
  if (need < 0) return NULL;
  char *p = (char *)os_malloc((unsigned)need);
  if (p == NULL) return NULL;
  str_bin_encode_hex(data, len, p, (uint32_t)need);
  return p;
}

char *str_encode_hex_dup(const char *s) { return str_bin_encode_hex_dup(s, -1); }

int str_bin_to_hex(const void *data, int n, char *buf, uint32_t size) {
  if (buf == NULL) return 0;
  // n < 0 is tested first because the cast to uint64_t would turn a negative n into a huge number.
  if (n < 0 || (data == NULL && n > 0) || size < 2 * (uint64_t)n + 1) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  encode_digits((const unsigned char *)data, (size_t)n, buf);
  buf[2 * n] = '\0';
  return 1;
}

// ---- Decoding -----------------------------------------------------------------

int str_hex_decode_bin(const char *hex, int add_nul, void *buf, uint32_t size) {
  if (hex == NULL) return -1;
  size_t len = strlen(hex);
  // The limit on len / 2 keeps n + 1, the size with a NUL, within int.
  if ((len & 1) || len / 2 >= INT_MAX) return -1;
  size_t n = len / 2;
  size_t need = n + (add_nul ? 1 : 0);
  // A size query does not look at the digits: "zz" reports 1 here and is refused once there is a
  // buffer to decode into.
  if (buf == NULL) return (int)need;
  if (size < need) return -1;
  unsigned char *o = (unsigned char *)buf;
  if (!decode_pairs(hex, n, o)) return -1;
  if (add_nul) o[n] = 0;
  return (int)n;
}

unsigned char *str_hex_decode_dup(const char *hex, int *olen) {
  int n = str_hex_decode_bin(hex, 0, NULL, 0);
  if (n < 0) return NULL;
  // Empty text decodes to zero bytes; asking for at least one keeps that success apart from the
  // NULL of a failure.
  unsigned char *p = (unsigned char *)os_malloc(n > 0 ? (unsigned)n : 1u);
  if (p == NULL) return NULL;
  // The digits are checked for the first time here, so a failure still has the new buffer to
  // release.
  if (str_hex_decode_bin(hex, 0, p, (uint32_t)n) < 0) {
    os_free(p);
    return NULL;
  }
  if (olen) *olen = n;
  return p;
}

unsigned char *str_hex_decode_dup_ws(char *hex, int *olen) {
  if (hex == NULL) return NULL;
  str_del_chrs(hex, " \t\r\n");
  return str_hex_decode_dup(hex, olen);
}

char *str_hex_decode_str_dup(const char *hex) {
  int need = str_hex_decode_bin(hex, 1, NULL, 0);
  if (need < 0) return NULL;
  char *p = (char *)os_malloc((unsigned)need);
  if (p == NULL) return NULL;
  if (str_hex_decode_bin(hex, 1, p, (uint32_t)need) < 0) {
    os_free(p);
    return NULL;
  }
  return p;
}

char *str_hex_decode_swap_digits(const char *hex, int keep) {
  char *s = str_hex_decode_str_dup(hex);
  if (s == NULL) return NULL;
  // A decoded 00 byte ends the string early: "3100" counts as one character and is refused as odd.
  size_t n = strlen(s);
  if (n == 0 || (n & 1)) {
    os_free(s);
    return NULL;
  }
  // Returned before the decimal check, so with keep the characters may be anything.
  if (keep) return s;
  for (size_t i = 0; i < n; i += 2) {
    // "32313433" decodes to "2143"; swapping within each pair gives "1234".
    char a = s[i], b = s[i + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') {
      os_free(s);
      return NULL;
    }
    s[i] = b;
    s[i + 1] = a;
  }
  return s;
}

int str_hex_mask_decode(const char *pat, unsigned char *bytes, char *mask) {
  if (pat == NULL) return -1;
  int n = 0;
  // Holds the first digit of a half-read pair, or -1 between pairs. "4f?a0" gives the bytes 4f,
  // 00, a0 with mask "_?_" and returns 3.
  int pending = -1;
  for (const char *p = pat; *p; p++) {
    int v = hexval(*p);
    if (pending < 0) {
      if (v >= 0) {
        pending = v;
        continue;
      }
      if (*p != '?') return -1;
      if (bytes) bytes[n] = 0;
      if (mask) mask[n] = '?';
      n++;
    } else {
      // A pair's two digits must be adjacent: "4?d" has no settled meaning.
      if (v < 0) return -1;
      if (bytes) bytes[n] = (unsigned char)(pending << 4 | v);
      if (mask) mask[n] = '_';
      n++;
      pending = -1;
    }
  }
  // A digit still pending has no partner, so "4f5" is invalid.
  return pending < 0 ? n : -1;
}

int str_hex_mask_decode_dup(const char *pat, unsigned char **bytes, int *count, char **mask) {
  // Outputs are cleared before any check, so every early return leaves NULL pointers and a zero
  // count.
  if (bytes) *bytes = NULL;
  if (mask) *mask = NULL;
  if (count) *count = 0;
  if (bytes == NULL || mask == NULL) return -1;
  int n = str_hex_mask_decode(pat, NULL, NULL);
  if (n <= 0) return n;
  unsigned char *b = (unsigned char *)os_malloc((unsigned)n);
  // str_hex_mask_decode writes n mask characters and no NUL; the extra zeroed byte ends the
  // string.
  char *m = (char *)os_malloc0((unsigned)n + 1);
  if (b == NULL || m == NULL) {
    os_free(b);
    os_free(m);
    return -1;
  }
  n = str_hex_mask_decode(pat, b, m);
  *bytes = b;
  *mask = m;
  if (count) *count = n;
  return n;
}

int str_hex_to_bin(const char *hex, uint32_t len, void *out, int size, int *count) {
  if (hex == NULL || out == NULL) return 0;
  unsigned char *o = (unsigned char *)out;
  // A negative size becomes no room at all instead of a huge unsigned value.
  uint32_t room = size > 0 ? (uint32_t)size : 0;
  uint32_t n = 0;
  uint32_t i = 0;
  // i never passes len, so the subtraction cannot wrap, while i + 2 could for a len near the
  // uint32_t limit.
  for (; len - i >= 2; i += 2) {
    int hi = hexval(hex[i]);
    if (hi < 0) return 0;
    int lo = hexval(hex[i + 1]);
    if (lo < 0 || n >= room) return 0;
    o[n++] = (unsigned char)(hi << 4 | lo);
  }
  // Set before the odd-length test: "0a1b2" with len 5 stores 2 and still returns 0. The earlier
  // returns leave *count alone.
  if (count) *count = (int)n;
  return i == len ? 1 : 0;
}

int str_hex_sep_decode(const char *hex, const char *sep, void *out, uint32_t out_size) {
  if (hex == NULL || out == NULL) return 1;
  char sc = sep ? *sep : '\0';
  unsigned char *o = (unsigned char *)out;
  uint32_t n = 0;
  const char *p = hex;
  while (*p) {
    // A separator is required before each pair except the first, so a leading one is refused as a
    // bad digit.
    if (n > 0 && sc) {
      if (*p != sc) return 1;
      p++;
    }
    // hexval('\0') is -1, so a digit left over or a trailing separator fails here.
    if (hexval(p[0]) < 0 || hexval(p[1]) < 0) return 1;
    if (n >= out_size) return 1;
    char pair[3] = {p[0], p[1], '\0'};
    o[n++] = str_ato8x(pair);
    p += 2;
  }
  return 0;
}

int str_hex_decode_skip_sep(const char *s, int len, void *out, int size) {
  // len / 3 allows for one separator per pair: "00:1a:2b" has len 8, and 8 / 3 = 2 passes for size
  // 3. Unseparated pairs can pass this test and still be too many, so the loop checks n again.
  if (s == NULL || len <= 1 || out == NULL || size <= 0 || len / 3 >= size) return -1;
  unsigned char *o = (unsigned char *)out;
  int n = 0;
  // Stopping one short of len keeps s[i + 1] inside the text.
  for (int i = 0; i < len - 1;) {
    char c = s[i];
    if (c == '_' || c == ' ' || c == '-' || c == '.' || c == ':') {
      i++;
      continue;
    }
    int hi = hexval(c);
    if (hi < 0) return -1;
    int lo = hexval(s[i + 1]);
    if (lo < 0 || n >= size) return -1;
    o[n++] = (unsigned char)(hi << 4 | lo);
    i += 2;
  }
  return n;
}
