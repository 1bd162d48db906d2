// Base64 blocks with SSSE3, taken when the CPU has it (see simd_usable).
#include "libpal/string/str_base64_imp.h"

#if PL_BASE64_X86

#include <cpuid.h>
#include <string.h>
#include <tmmintrin.h>

namespace pl_base64_imp {

namespace {

bool cpu_has_ssse3() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 9)) != 0;
}

}  // namespace

int g_simd_allowed = 1;

bool simd_usable() {
  static const bool has = cpu_has_ssse3();
  return has && g_simd_allowed;
}

__attribute__((target("ssse3"))) uint32_t encode_x86(const unsigned char *s, uint32_t n, char *o, int url) {
  // Each 32-bit lane gets the three bytes of one group (as b1 b0 b2 b1),
  // the four six-bit values are moved to a byte each by two multiplies,
  // and a value becomes its character by adding the offset of its range
  // (A-Z, a-z, 0-9, the two last ones), picked by a 16-entry shuffle.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, url ? '-' - 62 : '+' - 62,
                                        url ? '_' - 63 : '/' - 63, 'A', 0, 0);
  uint32_t i = 0;
  for (; n - i >= 16; i += 12, o += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i v = _mm_or_si128(hi, lo);
    // 0..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12; then 0..25 -> 13.
    __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), v), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_add_epi8(v, _mm_shuffle_epi8(offsets, range)));
  }
  return i;
}

__attribute__((target("ssse3"))) uint32_t decode_x86(const unsigned char *p, uint32_t n, unsigned char *o,
                                                     uint32_t room) {
  // A character is data when the entry of its low nibble has the bit of its
  // high nibble (bit k: high nibble k + 2; none above 7, so no byte of 0x80
  // or more); its value is itself plus the offset of its high nibble, or,
  // for "+-/" (high nibble 2) and "_", an offset of its own.
  const __m128i bit_of_hi = _mm_setr_epi8(0, 0, 1, 2, 4, 8, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i bits_of_lo =
      _mm_setr_epi8(0x2a, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3c, 0x15, 0x14, 0x15, 0x14, 0x1d);
  const __m128i offset_of_hi = _mm_setr_epi8(0, 0, 0, 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i offset_of_sign =
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 62 - '+', 0, 62 - '-', 0, 63 - '/');
  uint32_t i = 0;
  uint32_t w = 0;
  for (; n - i >= 16 && room - w >= 12; i += 16, w += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), _mm_set1_epi8(0x0f));
    const __m128i lo = _mm_and_si128(c, _mm_set1_epi8(0x0f));
    const __m128i data = _mm_and_si128(_mm_shuffle_epi8(bits_of_lo, lo), _mm_shuffle_epi8(bit_of_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(data, _mm_setzero_si128())) != 0) break;
    const __m128i sign = _mm_cmpeq_epi8(hi, _mm_set1_epi8(2));
    const __m128i under = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
    __m128i off = _mm_shuffle_epi8(offset_of_hi, hi);
    off = _mm_or_si128(_mm_andnot_si128(sign, off), _mm_and_si128(sign, _mm_shuffle_epi8(offset_of_sign, lo)));
    off = _mm_or_si128(_mm_andnot_si128(under, off), _mm_and_si128(under, _mm_set1_epi8(63 - '_')));
    const __m128i v = _mm_add_epi8(c, off);
    // Four values to 24 bits per lane, then the lanes' three bytes in order.
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + w), bytes);
    const int last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
    memcpy(o + w + 8, &last, 4);
  }
  return i;
}

}  // namespace pl_base64_imp

#endif
