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

#ifdef __clang__
#define SSL_SHUF(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define SSL_SHUF(a, b, i, j, k, l) __builtin_shuffle(a, b, v4u{i, j, k, l})
#endif

// A macro, not a function: a vector passed by value would change the call
// convention on a target without vector registers.
#define SSL_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

#define SSL_QR(a, b, c, d) \
  a += b;                  \
  d = SSL_ROTL(d ^ a, 16); \
  c += d;                  \
  b = SSL_ROTL(b ^ c, 12); \
  a += b;                  \
  d = SSL_ROTL(d ^ a, 8);  \
  c += d;                  \
  b = SSL_ROTL(b ^ c, 7)

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittle = true;
#else
constexpr bool kLittle = false;
#endif

// XORs four blocks of key stream from the state's counter on with in[0,
// 256) into out.
void four_blocks(const uint32_t st[16], const unsigned char *in, unsigned char *out) {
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
  for (int i = 0; i < 16; i++) x[i] += s[i];
  if (!kLittle) {
    for (int i = 0; i < 16; i++)
      for (uint32_t k = 0; k < kLanes; k++) {
        unsigned char w[4];
        store32(w, x[i][k]);
        for (int b = 0; b < 4; b++) out[k * kBlock + 4 * i + b] = in[k * kBlock + 4 * i + b] ^ w[b];
      }
    return;
  }
  // Lanes are blocks and registers words: each group of four words turns
  // around into one register per block, which meets 16 bytes of input.
  for (int j = 0; j < 16; j += 4) {
    const v4u t0 = SSL_SHUF(x[j], x[j + 1], 0, 4, 1, 5);
    const v4u t1 = SSL_SHUF(x[j], x[j + 1], 2, 6, 3, 7);
    const v4u t2 = SSL_SHUF(x[j + 2], x[j + 3], 0, 4, 1, 5);
    const v4u t3 = SSL_SHUF(x[j + 2], x[j + 3], 2, 6, 3, 7);
    const v4u r[4] = {SSL_SHUF(t0, t2, 0, 1, 4, 5), SSL_SHUF(t0, t2, 2, 3, 6, 7),
                      SSL_SHUF(t1, t3, 0, 1, 4, 5), SSL_SHUF(t1, t3, 2, 3, 6, 7)};
    for (uint32_t k = 0; k < kLanes; k++) {
      v4u v;
      memcpy(&v, in + k * kBlock + 4 * j, sizeof(v));
      v ^= r[k];
      memcpy(out + k * kBlock + 4 * j, &v, sizeof(v));
    }
  }
}

#undef SSL_QR
#undef SSL_ROTL
#undef SSL_SHUF

}  // namespace

void ssl_chacha20_xor(const unsigned char key[32], const unsigned char nonce[12], uint32_t counter,
                      const unsigned char *in, unsigned char *out, uint32_t n) {
  uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) st[4 + i] = load32(key + 4 * i);
  st[12] = counter;
  for (int i = 0; i < 3; i++) st[13 + i] = load32(nonce + 4 * i);
  unsigned char ks[kLanes * kBlock];
  for (; n >= sizeof(ks); n -= (uint32_t)sizeof(ks), in += sizeof(ks), out += sizeof(ks)) {
    four_blocks(st, in, out);
    st[12] += kLanes;
  }
  if (n > 0) {
    memset(ks, 0, sizeof(ks));
    four_blocks(st, ks, ks);
    for (uint32_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
  }
  // The key stream is key material.
  mbedtls_platform_zeroize(ks, sizeof(ks));
  mbedtls_platform_zeroize(st, sizeof(st));
}
