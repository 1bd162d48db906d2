/*
 * Computes 8, 16, 32 and 64-bit CRCs a byte at a time from tables built at compile time. A table
 * entry holds the effect of eight single-bit steps, so the loops need one look-up per byte. The
 * crc argument seeds the register, and passing in an earlier result continues the sum over split
 * data.
 */
#include <stdio.h>

#include <array>

#include "libpal/env/pl_alloc.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned n = 0; n < 256; n++) {
    unsigned c = n;
    for (int k = 0; k < 8; k++) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    // Bits shifted past the eighth are dropped only here; the loop tests just bit 7.
    t[n] = (uint8_t)c;
  }
  return t;
}

// Each entry of the most-significant-bit-first 0x8005 table with its two
// bytes exchanged, which lets the register shift right like a reflected CRC.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned n = 0; n < 256; n++) {
    unsigned c = n << 8;
    for (int k = 0; k < 8; k++) c = ((c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1)) & 0xFFFF;
    // For n = 1 the loop ends at 0x8005, stored as 0x0580.
    t[n] = (uint16_t)(((c & 0xFF) << 8) | (c >> 8));
  }
  return t;
}

template <typename T>
constexpr std::array<T, 256> make_reflected_table(T poly) {
  std::array<T, 256> t{};
  for (unsigned n = 0; n < 256; n++) {
    T c = n;
    // For n = 128, seven shifts leave 1 and the eighth yields poly itself.
    for (int k = 0; k < 8; k++) c = (c & 1) ? ((c >> 1) ^ poly) : (c >> 1);
    t[n] = c;
  }
  return t;
}

constexpr auto kCrc8 = make_crc8_table();
constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_reflected_table<uint32_t>(0xEDB88320u);
constexpr auto kCrc64 = make_reflected_table<uint64_t>(UINT64_C(0x95AC9329AC4BC9B5));

}  // namespace

uint8_t hash_crc8(const void *data, int len, uint8_t crc) {
  PL_CHK_ASSERT(data, 0);
  const uint8_t *p = (const uint8_t *)data;
  for (int n = 0; n < len; n++) crc = kCrc8[crc ^ p[n]];
  return crc;
}

uint16_t hash_crc16(const void *data, int len, uint16_t crc) {
  if (data == NULL) return crc;
  const uint8_t *p = (const uint8_t *)data;
  for (int n = 0; n < len; n++) crc = (uint16_t)(kCrc16[(crc ^ p[n]) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint32_t hash_crc32(const void *data, int len, uint32_t crc) {
  if (data == NULL || len <= 0) return crc;
  const uint8_t *p = (const uint8_t *)data;
  // The inversion here undoes the one on return, so chained calls match a single pass.
  crc = ~crc;
  for (int n = 0; n < len; n++) crc = kCrc32[(crc ^ p[n]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint64_t hash_crc64(const void *data, int len, uint64_t crc) {
  if (data == NULL) return crc;
  const uint8_t *p = (const uint8_t *)data;
  for (int n = 0; n < len; n++) crc = kCrc64[(crc ^ p[n]) & 0xFF] ^ (crc >> 8);
  return crc;
}

const char *hash_crc32_str(const void *data, int len) {
  // Shared by all calls, so the next one overwrites the text. Eight hex digits and the terminator
  // just fit.
  static char text[9];
  snprintf(text, sizeof text, "%x", (unsigned)hash_crc32(data, len, 0));
  return text;
}
