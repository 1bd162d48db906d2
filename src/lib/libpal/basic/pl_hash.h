// Checksums, non-cryptographic hashes and the RC4 stream cipher.
//
// All calls are stateless one-shots (RC4 keeps its state in the caller's
// context) and reentrant, except hash_crc32_str, which shares one buffer.
// A len of 0 or below hashes nothing.
#pragma once

#include <stdint.h>

// CRCs, one table lookup per byte. crc is the previous result (0 for a new
// checksum), so calls over consecutive pieces chain to the CRC of the whole.
// A NULL data pointer gives the crc argument back (hash_crc8: a soft
// assertion "data", result 0).

// CRC-8, polynomial 0x07, most significant bit first, no final XOR.
uint8_t hash_crc8(const void *data, int len, uint8_t crc);
// CRC-16/UMTS (polynomial 0x8005, no reflection, no final XOR) kept in a
// byte-swapped register: crc on entry and the result are the CRC with its
// two bytes exchanged ("123456789" gives 0xE8FE).
uint16_t hash_crc16(const void *data, int len, uint16_t crc);
// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, register inverted before and
// after).
uint32_t hash_crc32(const void *data, int len, uint32_t crc);
// CRC-64, reflected polynomial 0x95AC9329AC4BC9B5, no final XOR.
uint64_t hash_crc64(const void *data, int len, uint64_t crc);
// hash_crc32 from 0 as "%x", in one static buffer shared by every caller and
// overwritten by the next call.
const char *hash_crc32_str(const void *data, int len);

// Hashes with fixed seeds; NULL data or len 0 gives 0.
uint32_t hash_one_at_a_time(const void *data, int len);       // Jenkins, from 0
uint32_t hash_murmur2(const void *key, int len);              // seed 0x0BADCAFE
uint64_t hash_siphash24(const void *data, int len);           // one fixed 128-bit key
uint64_t hash_murmur3_x86_128(const void *data, int len);     // seed 0; h2 << 32 | h1
uint64_t hash_xxh64(const void *data, int len);               // seed 0

// 8 bytes at any alignment, little-endian.
uint64_t hash_read64_le(const void *p);

typedef struct rc4_ctx_s {
  uint8_t S[256];  // the permutation
  int32_t i;       // keystream indices
  int32_t j;
} rc4_ctx_t;

// The standard key schedule; i and j start at 0. A NULL key or keylen below 1
// is a soft assertion that leaves the identity permutation.
void rc4_init(rc4_ctx_t *ctx, const void *key, int keylen);
// XORs len bytes of in with the keystream into out (in == out allowed). The
// keystream continues across calls: two calls equal one over the joined data.
void rc4_crypt(rc4_ctx_t *ctx, const void *in, void *out, int len);
