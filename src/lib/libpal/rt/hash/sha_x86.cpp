// SHA-1 and SHA-256 block compression with the x86 SHA extensions, taken
// when the CPU has them (see sha_ext_usable).
#include "libpal/rt/hash/digest_imp.h"

#if PL_DIGEST_X86

#include <cpuid.h>
#include <immintrin.h>

namespace pl_digest_imp {

namespace {

// Tests the CPUID bits for SSSE3 and SSE4.1 as well as SHA, since the block functions below use
// all three. A CPU that doesn't report leaf 1 or leaf 7 counts as having no support.
bool cpu_has_sha_ext() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // These bits must be taken out now, because the next query overwrites c.
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

}  // namespace

// Setting this to 0 sends later calls down the portable path. It can't turn the instructions on
// for a CPU that lacks them.
int g_sha_ext_allowed = 1;

bool sha_ext_usable() {
  // The CPU is probed once, on the first call, while the flag is read on each call and so can
  // change at run time.
  static const bool has = cpu_has_sha_ext();
  return has && g_sha_ext_allowed;
}

// The target attribute enables these instructions for this function only. Call it only after
// sha_ext_usable() returns true, or the CPU may fault on an illegal instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_x86(uint32_t state[5], const uint8_t *p, size_t n) {
  // Reverses all 16 bytes, which both byte-swaps the big-endian words and puts the first one in
  // the top lane, where the SHA-1 instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
  for (; n > 0; n--, p += 64) {
    const __m128i abcd_save = abcd, e0_save = e0;
    __m128i m[4], e1;
    for (int i = 0; i < 4; i++) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
    }
    // Four rounds per group; the round function changes every five groups,
    // and E alternates between e0 and e1.
#define SHA1_NEXT_W(g)                                                                                           \
  m[(g)&3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[(g)&3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), \
                                m[((g) + 3) & 3])
// sha1nexte rotates the a saved one group earlier by 30, giving the current e, and adds it to the
// message words. The old abcd must be saved before the rounds replace it.
#define SHA1_GROUP_ODD(g, f)              \
  e1 = _mm_sha1nexte_epu32(e1, m[(g)&3]); \
  e0 = abcd;                              \
  abcd = _mm_sha1rnds4_epu32(abcd, e1, f)
#define SHA1_GROUP_EVEN(g, f)             \
  e0 = _mm_sha1nexte_epu32(e0, m[(g)&3]); \
  e1 = abcd;                              \
  abcd = _mm_sha1rnds4_epu32(abcd, e0, f)
    // The first e comes straight from the state, so it is added plainly; sha1nexte would rotate
    // it.
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    SHA1_GROUP_ODD(1, 0);
    SHA1_GROUP_EVEN(2, 0);
    SHA1_GROUP_ODD(3, 0);
    // Groups 0 to 3 use the loaded words. From here each group's words are made just before use,
    // overwriting the oldest vector: group 4 replaces m[0] with words 16 to 19.
    SHA1_NEXT_W(4);
    SHA1_GROUP_EVEN(4, 0);
    SHA1_NEXT_W(5);
    // Group 5 starts at round 20, where the function selector changes; groups 10 and 15 do the
    // same at rounds 40 and 60.
    SHA1_GROUP_ODD(5, 1);
    SHA1_NEXT_W(6);
    SHA1_GROUP_EVEN(6, 1);
    SHA1_NEXT_W(7);
    SHA1_GROUP_ODD(7, 1);
    SHA1_NEXT_W(8);
    SHA1_GROUP_EVEN(8, 1);
    SHA1_NEXT_W(9);
    SHA1_GROUP_ODD(9, 1);
    SHA1_NEXT_W(10);
    SHA1_GROUP_EVEN(10, 2);
    SHA1_NEXT_W(11);
    SHA1_GROUP_ODD(11, 2);
    SHA1_NEXT_W(12);
    SHA1_GROUP_EVEN(12, 2);
    SHA1_NEXT_W(13);
    SHA1_GROUP_ODD(13, 2);
    SHA1_NEXT_W(14);
    SHA1_GROUP_EVEN(14, 2);
    SHA1_NEXT_W(15);
    SHA1_GROUP_ODD(15, 3);
    SHA1_NEXT_W(16);
    SHA1_GROUP_EVEN(16, 3);
    SHA1_NEXT_W(17);
    SHA1_GROUP_ODD(17, 3);
    SHA1_NEXT_W(18);
    SHA1_GROUP_EVEN(18, 3);
    SHA1_NEXT_W(19);
    SHA1_GROUP_ODD(19, 3);
#undef SHA1_GROUP_EVEN
#undef SHA1_GROUP_ODD
#undef SHA1_NEXT_W
    // e0 holds abcd from before the last group, so this rotates its a into the final e and adds
    // the saved one.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_x86(uint32_t state[8], const uint8_t *p, size_t n,
                                                                   const uint32_t k[64]) {
  // Swaps bytes within each 32-bit word but keeps the word order, unlike the SHA-1 mask.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
  // Both halves are needed here, so s0 must be built before the next line overwrites s1.
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  for (; n > 0; n--, p += 64) {
    const __m128i abef_save = s0, cdgh_save = s1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), mask);
      } else {
        // The aligned pair supplies the words seven back: for g = 4 these are words 9 to 12, taken
        // from m[2] and m[3].
        const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                                        _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(x, m[(g + 3) & 3]);
      }
      __m128i msg = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 4 * g)));
      // Each instruction does two rounds using the low two lanes of msg. The shuffle then brings
      // down the upper two, and after the second call s0 is ABEF and s1 CDGH again.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    }
    s0 = _mm_add_epi32(s0, abef_save);
    s1 = _mm_add_epi32(s1, cdgh_save);
  }
  // Undoes the entry shuffles, so state leaves in plain a to h order.
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, s1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(s1, tmp, 8));
}

}  // namespace pl_digest_imp

#endif  // PL_DIGEST_X86
