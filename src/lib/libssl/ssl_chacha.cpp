// ChaCha20 over four blocks at once: each vector lane holds one block's
// word, so a quarter round is a few vector adds, xors and rotates. On a
// processor without vectors the compiler runs the lanes one by one.
#include "libssl/ssl_chacha.h"

#include <string.h>

#include "mbedtls/platform_util.h"

namespace {

typedef uint32_t v4u __attribute__((vector_size(16)));

constexpr uint32_t kLanes = 4;
constexpr uint32_t kBlock = 64;

inline uint32_t load32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void store32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

template <int n>
inline v4u rotl(v4u x) {
  return (x << n) | (x >> (32 - n));
}

#define SSL_QR(a, b, c, d) \
  a += b;                  \
  d = rotl<16>(d ^ a);     \
  c += d;                  \
  b = rotl<12>(b ^ c);     \
  a += b;                  \
  d = rotl<8>(d ^ a);      \
  c += d;                  \
  b = rotl<7>(b ^ c)

// The key stream of four blocks from the state's counter on: block k's
// bytes at out + k * 64.
void four_blocks(const uint32_t st[16], unsigned char out[kLanes * kBlock]) {
  v4u x[16], s[16];
  for (int i = 0; i < 16; i++) {
    const uint32_t w = st[i];
    s[i] = v4u{w, w, w, w};
  }
  s[12] += v4u{0, 1, 2, 3};
  for (int i = 0; i < 16; i++) x[i] = s[i];
  for (int r = 0; r < 10; r++) {
    SSL_QR(x[0], x[4], x[8], x[12]);
    SSL_QR(x[1], x[5], x[9], x[13]);
    SSL_QR(x[2], x[6], x[10], x[14]);
    SSL_QR(x[3], x[7], x[11], x[15]);
    SSL_QR(x[0], x[5], x[10], x[15]);
    SSL_QR(x[1], x[6], x[11], x[12]);
    SSL_QR(x[2], x[7], x[8], x[13]);
    SSL_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) {
    const v4u w = x[i] + s[i];
    for (uint32_t k = 0; k < kLanes; k++) store32(out + k * kBlock + 4 * i, w[k]);
  }
}

#undef SSL_QR

}  // namespace

void ssl_chacha20_xor(const unsigned char key[32], const unsigned char nonce[12], uint32_t counter,
                      const unsigned char *in, unsigned char *out, uint32_t n) {
  uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) st[4 + i] = load32(key + 4 * i);
  st[12] = counter;
  for (int i = 0; i < 3; i++) st[13 + i] = load32(nonce + 4 * i);
  unsigned char ks[kLanes * kBlock];
  while (n > 0) {
    four_blocks(st, ks);
    st[12] += kLanes;
    const uint32_t k = n < sizeof(ks) ? n : (uint32_t)sizeof(ks);
    // Word-wide XOR; memcpy keeps it free of alignment and aliasing rules.
    uint32_t i = 0;
    for (; i + 8 <= k; i += 8) {
      uint64_t a, b;
      memcpy(&a, in + i, 8);
      memcpy(&b, ks + i, 8);
      a ^= b;
      memcpy(out + i, &a, 8);
    }
    for (; i < k; i++) out[i] = in[i] ^ ks[i];
    in += k;
    out += k;
    n -= k;
  }
  // The key stream is key material.
  mbedtls_platform_zeroize(ks, sizeof(ks));
  mbedtls_platform_zeroize(st, sizeof(st));
}
