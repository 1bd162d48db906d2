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
  // Signed compares: a byte of 0x80 or more is negative and in no range.
  const auto in_range = [](__m128i c, char first, char last) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8((char)(first - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8((char)(last + 1)), c));
  };
  uint32_t i = 0;
  uint32_t w = 0;
  for (; n - i >= 16 && room - w >= 12; i += 16, w += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i upper = in_range(c, 'A', 'Z');
    const __m128i lower = in_range(c, 'a', 'z');
    const __m128i digit = in_range(c, '0', '9');
    const __m128i v62 = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('+')), _mm_cmpeq_epi8(c, _mm_set1_epi8('-')));
    const __m128i v63 = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('/')), _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
    const __m128i data = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(v62, v63)));
    if (_mm_movemask_epi8(data) != 0xffff) break;
    // The value of each character: its range's offset added, 62 and 63 set.
    __m128i off = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    off = _mm_or_si128(off, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    off = _mm_or_si128(off, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    __m128i v = _mm_and_si128(_mm_add_epi8(c, off), _mm_or_si128(upper, _mm_or_si128(lower, digit)));
    v = _mm_or_si128(v, _mm_or_si128(_mm_and_si128(v62, _mm_set1_epi8(62)), _mm_and_si128(v63, _mm_set1_epi8(63))));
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
