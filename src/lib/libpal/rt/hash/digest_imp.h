// Shared pieces of the digest implementations: byte-order loads and stores,
// block buffering and padding, and the comma-separated hex text of a context.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#define PL_DIGEST_X86 1
#else
#define PL_DIGEST_X86 0
#endif

namespace pl_digest_imp {

#if PL_DIGEST_X86
// Block compression with the CPU's SHA extensions; only when
// sha_ext_usable(). Tests clear g_sha_ext_allowed to run the portable code.
extern int g_sha_ext_allowed;
bool sha_ext_usable();
void sha1_blocks_x86(uint32_t state[5], const uint8_t *p, size_t n);
void sha256_blocks_x86(uint32_t state[8], const uint8_t *p, size_t n, const uint32_t k[64]);
#endif

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> ((32 - r) & 31)); }
inline uint32_t rotr32(uint32_t x, int r) { return (x >> r) | (x << ((32 - r) & 31)); }
inline uint64_t rotr64(uint64_t x, int r) { return (x >> r) | (x << ((64 - r) & 63)); }

// Whole-word loads that the compiler turns into one (byte-swapping) load on
// either byte order.
inline uint32_t load32_be(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}
inline uint32_t load32_le(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}
inline uint64_t load64_be(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
inline void store32_be(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  memcpy(p, &v, 4);
}
inline void store32_le(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  memcpy(p, &v, 4);
}
inline void store64_be(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}
inline void store64_le(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

// Block buffering shared by the Merkle-Damgard digests. compress(p, n)
// compresses n whole blocks at p (n may be 0); it is inlined, so whole
// blocks go from the input to the compression without a copy or a call per
// byte.

// Adds len bytes to a buffer holding fill bytes: completes the partial
// block, compresses the whole blocks straight from the input and keeps the
// tail. Returns the new fill (below kBlock).
template <size_t kBlock, typename Compress>
inline size_t block_update(uint8_t *buffer, size_t fill, const uint8_t *p, size_t len, Compress compress) {
  static_assert((kBlock & (kBlock - 1)) == 0, "block size is a power of two");
  if (fill != 0) {
    const size_t take = len < kBlock - fill ? len : kBlock - fill;
    memcpy(buffer + fill, p, take);
    p += take;
    len -= take;
    if (fill + take < kBlock) return fill + take;
    compress(buffer, (size_t)1);
  }
  compress(p, len / kBlock);
  p += len & ~(kBlock - 1);
  memcpy(buffer, p, len & (kBlock - 1));
  return len & (kBlock - 1);
}

// Pads the fill bytes in the buffer with 0x80 and zeros and ends the last
// block with the message length in bits: kLenBytes 8 holds bits_lo alone,
// 16 holds bits_hi:bits_lo, in big or little endian byte order. Compresses
// one or two blocks.
template <size_t kBlock, size_t kLenBytes, bool kBigEndian, typename Compress>
inline void block_final(uint8_t *buffer, size_t fill, uint64_t bits_lo, uint64_t bits_hi, Compress compress) {
  static_assert(kLenBytes == 8 || kLenBytes == 16, "length field of 64 or 128 bits");
  constexpr size_t kLenAt = kBlock - kLenBytes;
  buffer[fill++] = 0x80;
  if (fill > kLenAt) {
    memset(buffer + fill, 0, kBlock - fill);
    compress(buffer, (size_t)1);
    fill = 0;
  }
  memset(buffer + fill, 0, kLenAt - fill);
  uint8_t *at = buffer + kLenAt;
  if constexpr (kBigEndian) {
    if constexpr (kLenBytes == 16) {
      store64_be(at, bits_hi);
      at += 8;
    }
    store64_be(at, bits_lo);
  } else {
    store64_le(at, bits_lo);
    if constexpr (kLenBytes == 16) store64_le(at + 8, bits_hi);
  }
  compress(buffer, (size_t)1);
}

// Adds len bytes to a 64-bit counter kept as two 32-bit words, low first,
// in units of 8 (bits) or 1 (bytes). Returns the new value.
inline uint64_t add_count(uint32_t count[2], size_t len, unsigned unit) {
  uint64_t v = ((uint64_t)count[1] << 32 | count[0]) + (uint64_t)len * unit;
  count[0] = (uint32_t)v;
  count[1] = (uint32_t)(v >> 32);
  return v;
}

// Builds the text state field by field into a caller buffer. Overflow is
// remembered and reported by finish(), which empties the text.
class TextWriter {
 public:
  TextWriter(char *text, uint32_t size) : text_(text), size_(size) {}
  void word(uint64_t v);
  void bytes(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) word(p[i]);
  }
  // 0, or -1 with text "" and the overflow logged.
  int finish(const char *what);

 private:
  char *text_;
  uint32_t size_;
  uint32_t len_ = 0;
  bool overflow_ = false;
};

// Reads the fields of a text state in order. Every field is checked; the
// first bad one makes ok() false for good.
class TextReader {
 public:
  explicit TextReader(const char *text) : p_(text) {}
  // Number of fields (commas + 1) of a text; 0 for NULL.
  static size_t count_fields(const char *text);
  uint64_t word(unsigned bits);
  void bytes(uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = (uint8_t)word(8);
  }
  bool ok() const { return ok_ && *p_ == '\0'; }

 private:
  const char *p_;
  bool ok_ = true;
  bool first_ = true;
};

// Text state of a context made of two 32-bit word arrays and a byte buffer,
// in that field order (MD5, SHA-1, SM3).
template <size_t A, size_t B, size_t N>
int words_to_text(char *text, uint32_t size, const char *what, const uint32_t (&a)[A], const uint32_t (&b)[B],
                  const uint8_t (&buf)[N]) {
  TextWriter w(text, size);
  for (uint32_t v : a) w.word(v);
  for (uint32_t v : b) w.word(v);
  w.bytes(buf, N);
  return w.finish(what);
}

// The reverse of words_to_text into a scratch context: 0 with every field
// read, else -1 with the scratch context left partly filled (the caller's
// own context is only assigned on success).
template <size_t A, size_t B, size_t N>
int words_from_text(const char *text, uint32_t (&a)[A], uint32_t (&b)[B], uint8_t (&buf)[N]) {
  if (TextReader::count_fields(text) != A + B + N) return -1;
  TextReader r(text);
  for (uint32_t &v : a) v = (uint32_t)r.word(32);
  for (uint32_t &v : b) v = (uint32_t)r.word(32);
  r.bytes(buf, N);
  return r.ok() ? 0 : -1;
}

}  // namespace pl_digest_imp
