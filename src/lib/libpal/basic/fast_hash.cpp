/*
 * Turns byte buffers into 32-bit or 64-bit hashes with five independent algorithms that share
 * small load and rotate helpers and keep no state between calls. Multi-byte words are read as
 * little-endian from any alignment, so a result does not depend on the machine's byte order. The
 * two 32-bit hashes return 0 for NULL or empty input, while the 64-bit ones treat NULL or a
 * negative length as zero bytes and still run their final mixing. Changing a constant, a rotation
 * or the order of steps changes the results, so values kept from earlier would no longer match.
 */
#include <string.h>

#include "libpal/basic/pl_hash.h"

namespace {

// r must stay within 1..31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// The casts come before the shifts because p[3] << 24 as an int would overflow for bytes from 0x80
// up. Bytes 78 56 34 12 give 0x12345678.
inline uint32_t read32_le(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

uint64_t hash_read64_le(const void *p) {
  uint64_t v;
  // memcpy allows any alignment; p must have 8 readable bytes.
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The state starts at 0 and the length is not mixed in, so a run of zero bytes hashes to 0
// whatever its length. The single byte 0x01 leaves the loop as 0x411 and ends as 0x124EA49D.
uint32_t hash_one_at_a_time(const void *data, int len) {
  if (data == NULL || len <= 0) return 0;
  const uint8_t *p = (const uint8_t *)data;
  uint32_t h = 0;
  for (int n = 0; n < len; n++) {
    h += p[n];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

uint32_t hash_murmur2(const void *key, int len) {
  // An empty key hashes to 0 rather than to the mixed seed.
  if (key == NULL || len <= 0) return 0;
  const uint32_t m = 0x5BD1E995;
  const int r = 24;
  const uint8_t *p = (const uint8_t *)key;
  // The length goes into the starting value, so keys that differ only in trailing zero bytes start
  // apart. A 5-byte key starts from 0x0BADCAFB, takes one 4-byte round and leaves one byte for the
  // switch.
  uint32_t h = 0x0BADCAFEu ^ (uint32_t)len;
  while (len >= 4) {
    uint32_t k = read32_le(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // len is now 0..3. The cases fall through so that the leftover bytes are all xored in before the
  // one multiply; 0 skips both.
  switch (len) {
    case 3: h ^= (uint32_t)p[2] << 16; [[fallthrough]];
    case 2: h ^= (uint32_t)p[1] << 8; [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// One fixed key for every call: the reference test key, so that results can
// be checked against the published vectors.
uint64_t hash_siphash24(const void *data, int len) {
  static const uint8_t kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  if (data == NULL || len < 0) len = 0;
  const uint8_t *p = (const uint8_t *)data;
  const uint64_t k0 = hash_read64_le(kKey), k1 = hash_read64_le(kKey + 8);
  uint64_t v0 = k0 ^ UINT64_C(0x736f6d6570736575);
  uint64_t v1 = k1 ^ UINT64_C(0x646f72616e646f6d);
  uint64_t v2 = k0 ^ UINT64_C(0x6c7967656e657261);
  uint64_t v3 = k1 ^ UINT64_C(0x7465646279746573);
  auto round = [&] {
    v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
    v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
  };
  // Rounds len down to a multiple of 8: 13 bytes give one full word and 5 tail bytes.
  const int full = len & ~7;
  for (int n = 0; n < full; n += 8) {
    uint64_t m = hash_read64_le(p + n);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last word holds the low 8 bits of the length in its top byte and up to 7 tail bytes below
  // it, so the two never overlap. It is absorbed even when there is no tail.
  uint64_t b = (uint64_t)(uint32_t)len << 56;
  for (int n = len - full - 1; n >= 0; n--) b |= (uint64_t)p[full + n] << (8 * n);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int n = 0; n < 4; n++) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

// Each step can be inverted, so two different lanes never become equal here; 0 stays 0.
inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint64_t hash_murmur3_x86_128(const void *data, int len) {
  if (data == NULL || len < 0) len = 0;
  const uint8_t *p = (const uint8_t *)data;
  const uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  const int nblocks = len / 16;
  for (int n = 0; n < nblocks; n++) {
    const uint8_t *b = p + 16 * n;
    uint32_t k1 = read32_le(b), k2 = read32_le(b + 4), k3 = read32_le(b + 8), k4 = read32_le(b + 12);
    k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
  }
  const uint8_t *tail = p + 16 * nblocks;
  uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  // Entry is at the last tail byte and falls through down to the first; a lane is multiplied and
  // merged only after its lowest byte is in. With 20 bytes the remainder is 4, so only k1 is used.
  switch (len & 15) {
    case 15: k4 ^= (uint32_t)tail[14] << 16; [[fallthrough]];
    case 14: k4 ^= (uint32_t)tail[13] << 8; [[fallthrough]];
    case 13:
      k4 ^= tail[12];
      k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
      [[fallthrough]];
    case 12: k3 ^= (uint32_t)tail[11] << 24; [[fallthrough]];
    case 11: k3 ^= (uint32_t)tail[10] << 16; [[fallthrough]];
    case 10: k3 ^= (uint32_t)tail[9] << 8; [[fallthrough]];
    case 9:
      k3 ^= tail[8];
      k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
      [[fallthrough]];
    case 8: k2 ^= (uint32_t)tail[7] << 24; [[fallthrough]];
    case 7: k2 ^= (uint32_t)tail[6] << 16; [[fallthrough]];
    case 6: k2 ^= (uint32_t)tail[5] << 8; [[fallthrough]];
    case 5:
      k2 ^= tail[4];
      k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
      [[fallthrough]];
    case 4: k1 ^= (uint32_t)tail[3] << 24; [[fallthrough]];
    case 3: k1 ^= (uint32_t)tail[2] << 16; [[fallthrough]];
    case 2: k1 ^= (uint32_t)tail[1] << 8; [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
  }
  const uint32_t ulen = (uint32_t)len;
  h1 ^= ulen; h2 ^= ulen; h3 ^= ulen; h4 ^= ulen;
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1;
  // Only two of the four lanes are returned, but the sums above have already spread h3 and h4 into
  // both.
  return ((uint64_t)h2 << 32) | h1;
}

namespace {

constexpr uint64_t kP1 = UINT64_C(0x9E3779B185EBCA87);
constexpr uint64_t kP2 = UINT64_C(0xC2B2AE3D27D4EB4F);
constexpr uint64_t kP3 = UINT64_C(0x165667B19E3779F9);
constexpr uint64_t kP4 = UINT64_C(0x85EBCA77C2B2AE63);
constexpr uint64_t kP5 = UINT64_C(0x27D4EB2F165667C5);

inline uint64_t xxh_round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = rotl64(acc, 31);
  return acc * kP1;
}

inline uint64_t xxh_merge(uint64_t h, uint64_t v) {
  h ^= xxh_round(0, v);
  return h * kP1 + kP4;
}

}  // namespace

uint64_t hash_xxh64(const void *data, int len) {
  if (data == NULL || len < 0) len = 0;
  const uint8_t *p = (const uint8_t *)data;
  const uint8_t *end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    // The last position where a whole 32-byte stripe still fits. For 70 bytes it is offset 38:
    // stripes run at 0 and 32, and the 6 bytes left take one 4-byte step and two single-byte steps
    // below.
    const uint8_t *limit = end - 32;
    do {
      v1 = xxh_round(v1, hash_read64_le(p));
      v2 = xxh_round(v2, hash_read64_le(p + 8));
      v3 = xxh_round(v3, hash_read64_le(p + 16));
      v4 = xxh_round(v4, hash_read64_le(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
    h = xxh_merge(h, v1);
    h = xxh_merge(h, v2);
    h = xxh_merge(h, v3);
    h = xxh_merge(h, v4);
  } else {
    h = kP5;
  }
  h += (uint64_t)(uint32_t)len;
  for (; end - p >= 8; p += 8) {
    h ^= xxh_round(0, hash_read64_le(p));
    h = rotl64(h, 27) * kP1 + kP4;
  }
  if (end - p >= 4) {
    h ^= (uint64_t)read32_le(p) * kP1;
    h = rotl64(h, 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; p++) {
    h ^= *p * kP5;
    h = rotl64(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}
