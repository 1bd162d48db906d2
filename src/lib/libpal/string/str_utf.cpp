// Encoding conversion, one character at a time through its code point.
#include "libpal/string/str_utf.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

namespace {

// Decoder outcomes besides a code point.
enum : int { kIllegal = -1, kIncomplete = -2, kBadType = -3 };

// Decodes one character at p (left > 0 bytes); sets *used and returns the
// code point, or one of the outcomes above.
int64_t decode_utf8(const uint8_t *p, size_t left, size_t *used) {
  // The lead byte gives the length and the top bits of the code point. Its mask still lets through
  // 0xF5 to 0xF7 and values above 0x10FFFF, which str_utf_convert refuses after decoding.
  const uint8_t b = p[0];
  if (b < 0x80) {
    *used = 1;
    return b;
  }
  size_t len;
  uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return kIllegal;  // continuation byte, 5- and 6-byte leads, 0xFE, 0xFF
  }
  // Must come before any look at p[1] or p[2]. It also means that a cut-off sequence is reported
  // as incomplete even when its lead byte is illegal.
  if (left < len) return kIncomplete;
  if (b == 0xC0 || b == 0xC1) return kIllegal;                // overlong
  // Three bytes have to reach 0x800: E0 9F BF would give 0x7FF, which fits in two.
  if (b == 0xE0 && p[1] >= 0x80 && p[1] <= 0x9F) return kIllegal;  // overlong
  // Four bytes have to reach 0x10000: F0 8F BF BF would give 0xFFFF, which fits in three.
  if (b == 0xF0 && p[1] >= 0x80 && p[1] <= 0x8F) return kIllegal;  // overlong
  if (b == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF) return kIllegal;  // surrogates
  if (b == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return kIllegal;  // U+FFFE, U+FFFF
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return kIllegal;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  *used = len;
  return cp;
}

// Builds the unit from single bytes, so neither the alignment of p nor the byte order of the host
// matters.
uint16_t load16(const uint8_t *p, bool le) { return le ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]); }

// The result is 64 bits wide so that any 32-bit UCS-4 word stays distinct from the negative
// outcomes. *used is set only when a character was decoded.
int64_t decode(int type, const uint8_t *p, size_t left, size_t *used) {
  switch (type) {
    case STR_ENC_UTF8:
      return decode_utf8(p, left, used);
    case STR_ENC_ASCII:
      if (p[0] >= 0x80) return kIllegal;
      *used = 1;
      return p[0];
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
      const bool le = type == STR_ENC_UTF16LE;
      if (left < 2) return kIncomplete;
      const uint16_t u = load16(p, le);
      // A low surrogate may only follow a high one, which the branch below consumes together with
      // it.
      if (u >= 0xDC00 && u <= 0xDFFF) return kIllegal;
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate at the end of the input counts as incomplete, not illegal, since its
        // partner may come with the next block.
        if (left < 4) return kIncomplete;
        const uint16_t u2 = load16(p + 2, le);
        if (u2 < 0xDC00 || u2 > 0xDFFF) return kIllegal;
        *used = 4;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((int64_t)(u - 0xD800) << 10) + (u2 - 0xDC00);
      }
      *used = 2;
      return u;
    }
    case STR_ENC_UCS4: {
      if (left < 4) return kIncomplete;
      uint32_t w;
      // Copies the word in host byte order; memcpy also allows p to be unaligned.
      memcpy(&w, p, 4);
      *used = 4;
      return w;
    }
    case 2:
    case 3:
      if (left < 4) return kIncomplete;
      *used = 4;
      return p[0];
    default:
      return kBadType;
  }
}

// Encodes cp into out (at least 4 bytes); the byte count, or -1 for a type
// that cannot be a destination.
int encode(int type, uint32_t cp, uint8_t *out) {
  switch (type) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE:
      if (cp < 0x10000) {
        str_utf16_put(out, (uint16_t)cp, type);
        return 2;
      }
      // For 0x1F600 the difference is 0xF600, whose upper bits 0x3D give D83D. The low half can
      // use cp directly, because subtracting 0x10000 does not touch the lowest ten bits.
      str_utf16_put(out, (uint16_t)(0xD800 | ((cp - 0x10000) >> 10)), type);
      str_utf16_put(out + 2, (uint16_t)(0xDC00 | (cp & 0x3FF)), type);
      return 4;
    case STR_ENC_UCS4:
      memcpy(out, &cp, 4);
      return 4;
    case STR_ENC_UTF8:
      return str_utf8_put(out, cp);
    case STR_ENC_ASCII:
      str_utf16_put(out, cp < 0x80 ? (uint16_t)cp : (uint16_t)0xFFFD, 0);
      return 2;
    default:
      return -1;
  }
}

}  // namespace

void str_utf16_put(void *buf, uint16_t unit, int order) {
  uint8_t *b = static_cast<uint8_t *>(buf);
  // Only the lowest bit of order counts. The encoding constants are passed here as they are, so
  // STR_ENC_UTF16BE has to stay even and STR_ENC_UTF16LE odd.
  if ((order & 1) == 0) {
    b[0] = (uint8_t)(unit >> 8);
    b[1] = (uint8_t)unit;
  } else {
    b[0] = (uint8_t)unit;
    b[1] = (uint8_t)(unit >> 8);
  }
}

int str_utf8_put(void *buf, uint32_t cp) {
  uint8_t tmp[4];
  // With a NULL buf the bytes go to a scratch array and the caller learns just the length.
  uint8_t *b = buf != NULL ? static_cast<uint8_t *>(buf) : tmp;
  if (cp < 0x80) {
    b[0] = (uint8_t)cp;
    return 1;
  }
  // Splits the value into groups of six bits behind a lead byte: 0xE9 becomes C3 A9.
  if (cp < 0x800) {
    b[0] = (uint8_t)(0xC0 | (cp >> 6));
    b[1] = (uint8_t)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    b[0] = (uint8_t)(0xE0 | (cp >> 12));
    b[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
    b[2] = (uint8_t)(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp < 0x110000) {
    b[0] = (uint8_t)(0xF0 | (cp >> 18));
    b[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
    b[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
    b[3] = (uint8_t)(0x80 | (cp & 0x3F));
    return 4;
  }
  // Reached only by direct callers, since str_utf_convert refuses such values before encoding.
  b[0] = '?';
  return 1;
}

// Decodes one character, checks it, encodes it into a small buffer and copies that out. *in and
// *in_left move only after the whole character is done, so on failure they still stand at the
// character that caused it.
ssize_t str_utf_convert(int from, int to, const char **in, size_t *in_left, char **out, size_t *out_left) {
  if (in == NULL || *in == NULL || in_left == NULL || *in_left == 0) return 0;
  // Without an output the loop runs the same way and only adds up the bytes, but *in and *in_left
  // advance here too.
  const bool counting = out == NULL || *out == NULL;
  ssize_t count = 0;
  while (*in_left > 0) {
    size_t used = 0;
    const int64_t cp = decode(from, reinterpret_cast<const uint8_t *>(*in), *in_left, &used);
    // A cut-off character is not a failure: the count so far is returned with errno set, and the
    // caller sees the rest in *in_left.
    if (cp == kIncomplete) {
      errno = EINVAL;
      return count;
    }
    if (cp == kBadType) {
      errno = EBADF;
      return -1;
    }
    // One range check for every source encoding. It also catches kIllegal, which is negative, as
    // well as surrogates and oversized values in UCS-4 words.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      errno = EILSEQ;
      return -1;
    }
    uint8_t buf[4];
    const int n = encode(to, (uint32_t)cp, buf);
    if (n < 0) {
      errno = EBADF;
      return -1;
    }
    if (!counting) {
      // A character is written whole or not at all, so the output never ends in the middle of a
      // sequence.
      if (out_left == NULL || *out_left < (size_t)n) {
        errno = E2BIG;
        return -1;
      }
      memcpy(*out, buf, (size_t)n);
      *out += n;
      *out_left -= (size_t)n;
    }
    if (count > SSIZE_MAX - n) {  // a count that no longer fits its result
      errno = E2BIG;
      return -1;
    }
    count += n;
    *in += used;
    *in_left -= used;
  }
  return count;
}

size_t str_wlen(const uint16_t *s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

uint16_t *str_wcpy(uint16_t *dst, const uint16_t *src) {
  // The size is in bytes and includes the terminator. dst needs that much room and must not
  // overlap src.
  memcpy(dst, src, (str_wlen(src) + 1) * sizeof(uint16_t));
  return dst;
}

uint16_t *str_wcat(uint16_t *dst, const uint16_t *src) {
  str_wcpy(dst + str_wlen(dst), src);
  return dst;
}

namespace {

// Converts a whole string with its terminator; counting when dst is NULL.
ssize_t convert_string(int from, int to, const char *src, size_t src_bytes, void *dst, int dst_size) {
  const char *in = src;
  size_t in_left = src_bytes;
  char *out = static_cast<char *>(dst);
  // A negative size becomes 0, so the first character fails for lack of room instead of the size
  // turning into a huge one.
  size_t out_left = dst_size > 0 ? (size_t)dst_size : 0;
  const ssize_t r = str_utf_convert(from, to, &in, &in_left, dst != NULL ? &out : NULL, &out_left);
  // An incomplete tail cannot pass for success: the terminator was not reached.
  if (r >= 0 && in_left != 0) return -1;
  return r;
}

// The terminator is converted along with the text, so a successful result is terminated and its
// count includes that NUL.
ssize_t from_utf16(const uint16_t *src, char *dst, int dst_size) {
  return convert_string(STR_ENC_UTF16LE, STR_ENC_UTF8, reinterpret_cast<const char *>(src),
                        (str_wlen(src) + 1) * sizeof(uint16_t), dst, dst_size);
}

ssize_t from_utf8(const char *src, uint16_t *dst, int dst_size) {
  return convert_string(STR_ENC_UTF8, STR_ENC_UTF16LE, src, strlen(src) + 1, dst, dst_size);
}

}  // namespace

char *str_utf16_to_utf8(const uint16_t *src, char *dst, int dst_size) {
  // On failure dst may hold part of the text without a terminator, so it must not be used as a
  // string.
  return from_utf16(src, dst, dst_size) < 0 ? NULL : dst;
}

char *str_utf16_to_utf8_s(const uint16_t *src, char *dst, int dst_size) {
  if (dst_size <= 0) return dst;
  dst[0] = '\0';
  // The conversion may have overwritten the first NUL before it failed, so it is set again.
  if (from_utf16(src, dst, dst_size) < 0) dst[0] = '\0';
  return dst;
}

// The result includes the terminator: two ASCII characters give 3.
int str_utf16_to_utf8_len(const uint16_t *src) {
  const ssize_t r = from_utf16(src, NULL, 0);
  return r < 0 || r > INT_MAX ? -1 : (int)r;
}

// *size works both ways: with dst it is the room in bytes and stays as it is, without dst it
// receives the bytes needed, terminator included.
int str_utf16_to_utf8_size(char *dst, int *size, const uint16_t *src) {
  if (size == NULL) return 0;
  const ssize_t r = from_utf16(src, dst, dst != NULL ? *size : 0);
  if (r < 0 || r > INT_MAX) return 0;
  if (dst == NULL) *size = (int)r;
  return 1;
}

// dst_size counts bytes, not units: "AB" needs 6, two for each letter and two for the terminator.
uint16_t *str_utf8_to_utf16(const char *src, uint16_t *dst, int dst_size) {
  return from_utf8(src, dst, dst_size) < 0 ? NULL : dst;
}

uint16_t *str_utf8_to_utf16_s(const char *src, uint16_t *dst, int dst_size) {
  // Clears only the units the buffer holds.
  if (dst_size >= 2) dst[0] = 0;
  if (dst_size >= 4) dst[1] = 0;
  if (from_utf8(src, dst, dst_size) < 0 && dst_size >= 2) dst[0] = 0;
  return dst;
}

int str_utf8_to_utf16_len(const char *src) {
  // Also a count of bytes with the terminator, so it can be passed on as dst_size.
  const ssize_t r = from_utf8(src, NULL, 0);
  return r < 0 || r > INT_MAX ? -1 : (int)r;
}

char *str_iconv_to_utf8(int code_page, const char *text) {
  (void)code_page;
  (void)text;
  return NULL;
}
