// Number text: character classes, strict parsers and the literal parser.
#include "libpal/string/str_number.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr unsigned kStrictScratch = 4096;
constexpr unsigned kLiteralScratch = 8192;
constexpr unsigned kLiteralMax = 1024;  // characters of one literal

inline bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Value 0..15 of a hexadecimal digit of either case, else -1.
inline int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_digit_of(unsigned char c, int base) {
  int v = hex_val(c);
  return v >= 0 && v < base;
}

// Signed decimal with one optional sign; T is int32_t or int64_t.
template <typename T>
T parse_signed(const char *s) {
  char buf[kStrictScratch];
  str_safecopy(buf, sizeof buf, s);
  str_trim(buf);
  if (buf[0] == '\0') {
    PAL_LOG(LOG2_WARN, "null str [%s]", s);
    return 0;
  }
  const char *p = buf;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  if (*p == '\0') return 0;
  if (!str_is_class(p, STR_CLASS_DIGIT)) {
    PAL_LOG(LOG2_WARN, "illegal char [%s]", buf);
    return 0;
  }
  // The magnitude may reach 2^(bits-1) for the most negative value.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (neg ? 1u : 0u);
  uint64_t mag = 0;
  for (; *p; p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (mag > (limit - d) / 10) {
      PAL_LOG(LOG2_ERR, "overflow [%s]", buf);
      pl_dump_stack();
      return 0;
    }
    mag = mag * 10 + d;
  }
  // Two's complement negation in u64 keeps the most negative value exact.
  return static_cast<T>(neg ? 0 - mag : mag);
}

// Copies and trims s into buf, checks its characters against `cls` and that
// something is left. Returns false (logged) when the text is refused.
bool strict_prepare(char *buf, unsigned size, const char *s, uint32_t cls) {
  str_safecopy(buf, size, s);
  str_trim(buf);
  if (!str_is_class(buf, cls)) {
    PAL_LOG(LOG2_WARN, "illegal char [%s]", buf);
    return false;
  }
  if (buf[0] == '\0') {
    PAL_LOG(LOG2_WARN, "null str [%s]", s);
    return false;
  }
  return true;
}

template <typename T>
T parse_unsigned(const char *s) {
  char buf[kStrictScratch];
  if (!strict_prepare(buf, sizeof buf, s, STR_CLASS_DIGIT)) return 0;
  const uint64_t limit = std::numeric_limits<T>::max();
  uint64_t v = 0;
  for (const char *p = buf; *p; p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (limit - d) / 10) {
      PAL_LOG(LOG2_ERR, "overflow [%s]", buf);
      pl_dump_stack();
      return 0;
    }
    v = v * 10 + d;
  }
  return static_cast<T>(v);
}

template <typename T>
T parse_hex(const char *s) {
  char buf[kStrictScratch];
  if (!strict_prepare(buf, sizeof buf, s, STR_CLASS_XDIGIT)) return 0;
  str_tolower(buf);
  constexpr size_t kDigits = sizeof(T) * 2;
  size_t len = strlen(buf);
  uint64_t v = 0;
  bool reported = false;
  // Weighted from the right: digit k (0 = last) carries 16^k.
  for (size_t k = 0; k < len; k++) {
    unsigned d = static_cast<unsigned>(hex_val(static_cast<unsigned char>(buf[len - 1 - k])));
    if (k < kDigits) {
      v |= static_cast<uint64_t>(d) << (4 * k);
    } else if (d != 0 && !reported) {
      PAL_LOG(LOG2_ERR, "overlimit [%s]", buf);
      pl_dump_stack();
      reported = true;
    }
  }
  return static_cast<T>(v);
}

void set_invalid(value2_t *out) {
  memset(out, 0, sizeof *out);
  out->type = VALUE_TYPE_U64;
}

// Logs a refusal of the literal parser when asked to.
#define LIT_FAIL(verbose, fmt, text)      \
  do {                                    \
    if (verbose) {                        \
      PAL_LOG(LOG2_ERR, fmt, text);       \
      pl_dump_stack();                    \
    }                                     \
  } while (0)

int bits_per_digit(int base) {
  switch (base) {
    case 2: return 1;
    case 8: return 3;
    case 16: return 4;
    default: return 0;
  }
}

// Decimal floating number from `lit` (the digits before the point, possibly
// none) and p (at '.', 'e' or 'E'). Returns the position after the literal,
// or NULL when refused. Whatever was collected goes to strtod as it is, so a
// point without digits on either side reads as 0.0.
const char *parse_decimal_float(value2_t *out, const char *text, const char *p, char *lit,
                                unsigned len, int verbose) {
  auto put = [&](char c) {
    if (len >= kLiteralMax) return false;
    lit[len++] = c;
    return true;
  };
  if (*p == '.') {
    if (!put('.')) goto too_long;
    for (p++; is_digit(static_cast<unsigned char>(*p)); p++) {
      if (!put(*p)) goto too_long;
    }
  }
  if (*p == 'e' || *p == 'E') {
    if (!put('e')) goto too_long;
    p++;
    if (*p == '+' || *p == '-') {
      if (!put(*p)) goto too_long;
      p++;
    }
    if (!is_digit(static_cast<unsigned char>(*p))) {
      LIT_FAIL(verbose, "[%s] exponent digits\n", text);
      return NULL;
    }
    for (; is_digit(static_cast<unsigned char>(*p)); p++)
      if (!put(*p)) goto too_long;
  }
  lit[len] = '\0';
  out->type = VALUE_TYPE_DOUBLE;
  out->value.d = strtod(lit, NULL);
  return p;
too_long:
  LIT_FAIL(verbose, "[%s] number too long\n", text);
  return NULL;
}

// Binary-exponent floating number: the mantissa digits of `lit` in `base`
// (2, 8 or 16), p at '.', 'p' or 'P'.
const char *parse_binary_float(value2_t *out, const char *text, const char *p, const char *lit,
                               int base, int verbose) {
  const int shift = bits_per_digit(base);
  uint64_t m = 0;
  int scale = 0;  // power of two the mantissa stands for
  // Digits that no longer fit 64 bits are dropped, keeping the most
  // significant ones; a dropped integer digit still counts in the scale.
  auto add = [&](int d, bool fraction) {
    if ((m >> (64 - shift)) != 0) {
      if (!fraction) scale += shift;
      return;
    }
    m = (m << shift) | static_cast<uint64_t>(d);
    if (fraction) scale -= shift;
  };
  for (const char *q = lit; *q; q++) add(hex_val(static_cast<unsigned char>(*q)), false);
  if (*p == '.') {
    for (p++; hex_val(static_cast<unsigned char>(*p)) >= 0; p++) {
      int d = hex_val(static_cast<unsigned char>(*p));
      if (d >= base) {
        LIT_FAIL(verbose, "[%s] invalid digit\n", text);
        return NULL;
      }
      add(d, true);
    }
  }
  if (*p != 'p' && *p != 'P') {
    LIT_FAIL(verbose, "[%s] exponent\n", text);
    return NULL;
  }
  p++;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  if (!is_digit(static_cast<unsigned char>(*p))) {
    LIT_FAIL(verbose, "[%s] exponent digits\n", text);
    return NULL;
  }
  // Saturates far beyond the range of a double, so huge exponents give
  // infinity or zero instead of overflowing the int.
  long exp = 0;
  for (; is_digit(static_cast<unsigned char>(*p)); p++)
    if (exp < 100000) exp = exp * 10 + (*p - '0');
  if (neg) exp = -exp;
  double v = static_cast<double>(static_cast<uint32_t>(m >> 32)) * 4294967296.0 +
             static_cast<double>(static_cast<uint32_t>(m));
  out->type = VALUE_TYPE_DOUBLE;
  out->value.d = ldexp(v, static_cast<int>(exp + scale));
  return p;
}

// Integer from the digit run `lit` in `base`.
bool parse_integer(value2_t *out, const char *text, const char *lit, int base, int verbose) {
  const char *q = lit;
  if (base == 10 && *q == '0') {
    base = 8;
    q++;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; *q; q++) {
    int d = hex_val(static_cast<unsigned char>(*q));
    if (d < 0 || d >= base) {
      LIT_FAIL(verbose, "[%s] invalid digit\n", text);
      return false;
    }
    const uint64_t b = static_cast<uint64_t>(base), u = static_cast<uint64_t>(d);
    if (v > (UINT64_MAX - u) / b) overflow = true;
    v = v * b + u;  // wraps to the low 64 bits once overflowed
  }
  if (overflow) LIT_FAIL(verbose, "[%s] integer constant overflow", text);
  uint32_t hi = static_cast<uint32_t>(v >> 32);
  if (hi != 0) {
    out->type = (hi & 0x80000000u) ? VALUE_TYPE_U64 : VALUE_TYPE_I64;
    out->value.u64 = v;
  } else if (v >= 0x80000000u) {
    out->type = VALUE_TYPE_U32;
    out->value.u32 = static_cast<uint32_t>(v);
  } else {
    out->type = VALUE_TYPE_I32;
    out->value.i32 = static_cast<int32_t>(v);
  }
  return true;
}

}  // namespace

int str_is_class(const char *s, uint32_t classes) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    bool ok = ((classes & STR_CLASS_ALPHA) && is_alpha(*p)) ||
              ((classes & STR_CLASS_DIGIT) && is_digit(*p)) ||
              ((classes & STR_CLASS_XDIGIT) && hex_val(*p) >= 0);
    if (!ok) return 0;
  }
  return 1;
}

int32_t str_atoi(const char *s) { return parse_signed<int32_t>(s); }
int64_t str_atoll(const char *s) { return parse_signed<int64_t>(s); }

uint64_t str_ato64u(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_unsigned<uint64_t>(s);
}
uint32_t str_ato32u(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_unsigned<uint32_t>(s);
}
uint16_t str_ato16u(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_unsigned<uint16_t>(s);
}
uint8_t str_ato8u(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_unsigned<uint8_t>(s);
}

uint64_t str_ato64x(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_hex<uint64_t>(s);
}
uint32_t str_ato32x(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_hex<uint32_t>(s);
}
uint16_t str_ato16x(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_hex<uint16_t>(s);
}
uint8_t str_ato8x(const char *s) {
  PL_ASSERT(s!=NULL);
  return parse_hex<uint8_t>(s);
}

int str_parse_all_number_imp(value2_t *out, const char *s, int base, int verbose) {
  set_invalid(out);
  // Only these bases have digits the run can collect and a meaning for the
  // binary exponent; anything else would read garbage.
  if (base != 2 && base != 8 && base != 10 && base != 16) return -1;
  if (*s == '\0') return -1;

  const char *p = s;
  char lit[kLiteralMax + 1];
  unsigned len = 0;
  const bool leading_point = *p == '.';
  if (!leading_point) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
      base = 2;
      p += 2;
    } else if (!is_digit_of(static_cast<unsigned char>(*p), base)) {
      LIT_FAIL(verbose, "[%s] invalid digit\n", s);
      return -1;
    }
    for (; is_digit_of(static_cast<unsigned char>(*p), base); p++) {
      if (len >= kLiteralMax) {
        LIT_FAIL(verbose, "[%s] number too long\n", s);
        return -1;
      }
      lit[len++] = *p;
    }
  }
  lit[len] = '\0';

  const char *end;
  bool is_float = false;
  if (leading_point || (base == 10 && (*p == '.' || *p == 'e' || *p == 'E'))) {
    end = parse_decimal_float(out, s, p, lit, len, verbose);
    is_float = true;
  } else if (*p == '.' || ((*p == 'p' || *p == 'P') && (base == 16 || base == 2))) {
    end = parse_binary_float(out, s, p, lit, base, verbose);
    is_float = true;
  } else {
    end = parse_integer(out, s, lit, base, verbose) ? p : NULL;
  }
  if (end == NULL) {
    set_invalid(out);
    return -1;
  }

  // U and L suffixes; the first other character ends the literal.
  int us = 0, ls = 0;
  for (p = end; *p; p++) {
    if (*p == 'u' || *p == 'U') {
      if (++us > 1) {
        set_invalid(out);
        return -1;
      }
      if (out->type == VALUE_TYPE_I32) out->type = VALUE_TYPE_U32;
      else if (out->type == VALUE_TYPE_I64) out->type = VALUE_TYPE_U64;
    } else if (*p == 'l' || *p == 'L') {
      if (++ls > 2) {
        set_invalid(out);
        return -1;
      }
      if (ls == 2 && !is_float) {
        if (out->type == VALUE_TYPE_I32) {
          out->value.i64 = out->value.i32;
          out->type = VALUE_TYPE_I64;
        } else if (out->type == VALUE_TYPE_U32) {
          out->value.u64 = out->value.u32;
          out->type = VALUE_TYPE_U64;
        }
      }
    } else {
      break;
    }
  }
  return 0;
}

value2_t *str_parse_all_number_s(value2_t *out, const char *s, int base, int verbose) {
  memset(out, 0, sizeof *out);
  char buf[kLiteralScratch];
  str_safecopy(buf, sizeof buf, s);
  str_trim(buf);
  const char *p = buf;
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
      base = 16;
    else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
      base = 2;
    else if (p[0] == '0')
      base = 8;
    else
      base = 10;
  }
  bool neg = false;
  if (*p == '-') {
    neg = true;
    p++;
  }
  if (str_parse_all_number_imp(out, p, base, verbose) == 0 && neg) value2_minus(out);
  return out;
}

uint64_t str_parse_u64(const char *s) {
  value2_t v;
  return value2_get_u64(str_parse_all_number_s(&v, s, 10, 0));
}

int64_t str_parse_i64(const char *s) {
  value2_t v;
  return value2_get_i64(str_parse_all_number_s(&v, s, 10, 0));
}

double str_parse_double(const char *s) {
  value2_t v;
  return value2_get_double(str_parse_all_number_s(&v, s, 10, 0));
}

uint64_t str_parse_x64(const char *s) {
  value2_t v;
  return value2_get_u64(str_parse_all_number_s(&v, s, 16, 0));
}
