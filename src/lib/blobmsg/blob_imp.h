// Byte-wise big-endian loads and stores of the encoding, shared by the
// building and the reading side. Byte access keeps them independent of the
// host's byte order and of the message's alignment.
#pragma once

#include <stdint.h>

#include "blobmsg/blobmsg.h"

namespace blob_imp {

inline uint16_t load16(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint16_t)((b[0] << 8) | b[1]);
}

inline uint32_t load32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

inline void store16(void *p, uint16_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}

inline void store32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}

inline uint32_t align4(uint32_t n) { return (n + (BLOB_ATTR_ALIGN - 1)) & ~(uint32_t)(BLOB_ATTR_ALIGN - 1); }

inline uint8_t *payload(const blob_attr_t *a) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(a)) + BLOB_ATTR_HDR_LEN;
}

// Header word of a new attribute: the named flag is set separately.
inline void put_header(blob_attr_t *a, int type, uint32_t raw) {
  store32(a, (((uint32_t)type << BLOB_ATTR_TYPE_SHIFT) & BLOB_ATTR_TYPE_MASK) | (raw & BLOB_ATTR_LEN_MASK));
}

// Replaces the raw length, keeping the flag and type bits.
inline void set_raw_len(blob_attr_t *a, uint32_t raw) {
  store32(a, (load32(a) & ~BLOB_ATTR_LEN_MASK) | (raw & BLOB_ATTR_LEN_MASK));
}

}  // namespace blob_imp
