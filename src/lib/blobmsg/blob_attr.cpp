// Reading an attribute's header, name header and values; comparing and
// copying whole attributes.
#include <string.h>

#include "blobmsg/blob_imp.h"
#include "blobmsg/blobmsg.h"
#include "libpal/env/pl_alloc.h"

using namespace blob_imp;

// Decodes attributes in place. A 32-bit header word holds the raw length, the type and the named
// flag; the payload follows, and in a named attribute it begins with a 16-bit name length and the
// name, padded, before the data. The lengths build on each other: raw, payload, then data. The
// typed reads check no length, so the caller must know that the data is long enough.
uint32_t blob_attr_raw_len(const blob_attr_t *attr) { return load32(attr) & BLOB_ATTR_LEN_MASK; }

unsigned blob_attr_type(const blob_attr_t *attr) {
  return (load32(attr) & BLOB_ATTR_TYPE_MASK) >> BLOB_ATTR_TYPE_SHIFT;
}

bool blob_attr_named(const blob_attr_t *attr) { return (load32(attr) & BLOB_ATTR_NAMED) != 0; }

// A raw length below the header's size gives 0 instead of wrapping round.
uint32_t blob_attr_len(const blob_attr_t *attr) {
  uint32_t raw = blob_attr_raw_len(attr);
  return raw < BLOB_ATTR_HDR_LEN ? 0 : raw - BLOB_ATTR_HDR_LEN;
}

uint32_t blob_attr_pad_len(const blob_attr_t *attr) { return align4(blob_attr_raw_len(attr)); }

void *blob_attr_data(const blob_attr_t *attr) { return payload(attr); }

// Two length bytes, the name and its terminator, rounded up to 4: a name of 1 byte takes 4, one of
// 2 takes 8.
uint32_t blobmsg_hdr_len(uint32_t name_len) { return (name_len + 6) & ~(uint32_t)3; }

uint32_t blobmsg_name_len(const blob_attr_t *attr) {
  if (!blob_attr_named(attr) || blob_attr_len(attr) < 2) return 0;
  return load16(payload(attr));
}

const char *blobmsg_name(const blob_attr_t *attr) {
  if (!blob_attr_named(attr) || blob_attr_len(attr) < 2) return "";
  return reinterpret_cast<const char *>(payload(attr) + 2);
}

// Offset of the data in the payload, never past the payload's end.
static uint32_t data_offset(const blob_attr_t *attr) {
  if (!blob_attr_named(attr)) return 0;
  uint32_t plen = blob_attr_len(attr);
  if (plen < 2) return plen;
  uint32_t hdr = blobmsg_hdr_len(load16(payload(attr)));
  // Without the limit the data length would wrap: a 6-byte payload claiming a 9-byte name has a
  // 12-byte header, so the offset becomes 6 and the data length 0.
  return hdr > plen ? plen : hdr;
}

void *blobmsg_attr_data(const blob_attr_t *attr) { return payload(attr) + data_offset(attr); }

uint32_t blobmsg_attr_data_len(const blob_attr_t *attr) {
  return blob_attr_len(attr) - data_offset(attr);
}

uint8_t blobmsg_get_u8(const blob_attr_t *attr) {
  return *static_cast<const uint8_t *>(blobmsg_attr_data(attr));
}

uint16_t blobmsg_get_u16(const blob_attr_t *attr) { return load16(blobmsg_attr_data(attr)); }

uint32_t blobmsg_get_u32(const blob_attr_t *attr) { return load32(blobmsg_attr_data(attr)); }

uint64_t blobmsg_get_u64(const blob_attr_t *attr) {
  const uint8_t *d = static_cast<const uint8_t *>(blobmsg_attr_data(attr));
  // The high word comes first; 8 data bytes are needed.
  return ((uint64_t)load32(d) << 32) | load32(d + 4);
}

const char *blobmsg_get_string(const blob_attr_t *attr) {
  return static_cast<const char *>(blobmsg_attr_data(attr));
}

bool blob_attr_same(const blob_attr_t *a, const blob_attr_t *b) {
  if (a == NULL || b == NULL) return a == b;
  // Padding is compared too, so it has to be zeroed when written.
  uint32_t n = blob_attr_pad_len(a);
  return n == blob_attr_pad_len(b) && memcmp(a, b, n) == 0;
}

blob_attr_t *blob_attr_dup(const blob_attr_t *attr) {
  if (attr == NULL) return NULL;
  uint32_t n = blob_attr_pad_len(attr);
  void *p = os_malloc(n);
  if (p != NULL) memcpy(p, attr, n);
  return static_cast<blob_attr_t *>(p);
}
