// SHA-1 (FIPS 180-4).
#include <string.h>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"

using namespace pl_digest_imp;

namespace {

// Compresses n whole blocks; the state stays in registers across them.
void sha1_blocks_portable(uint32_t state[5], const uint8_t *p, size_t n) {
  // The chaining state is read once here and written back only after the last block, so state[]
  // holds stale values while the loop runs.
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3], e0 = state[4];
  for (; n > 0; n--, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load32_be(p + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0, e = e0;
// Sixteen words serve as a ring, since i+13, i+8 and i+2 modulo 16 are i-3, i-8 and i-14. For i =
// 16 it mixes w[13], w[8], w[2] and w[0], then overwrites w[0]. Because it stores its result, it
// must run once per step, in rising order.
#define SHA1_W(i) (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// wi appears once in the body, which matters because SHA1_W has a side effect. f is evaluated into
// t before any variable shifts.
#define SHA1_STEP(f, k, wi)                                 \
  do {                                                      \
    const uint32_t t = rotl32(a, 5) + (f) + e + (k) + (wi); \
    e = d;                                                  \
    d = c;                                                  \
    c = rotl32(b, 30);                                      \
    b = a;                                                  \
    a = t;                                                  \
  } while (0)
#pragma GCC unroll 80
    for (int i = 0; i < 16; i++) SHA1_STEP((b & c) | (~b & d), 0x5A827999u, w[i]);
#pragma GCC unroll 80
    for (int i = 16; i < 20; i++) SHA1_STEP((b & c) | (~b & d), 0x5A827999u, SHA1_W(i));
#pragma GCC unroll 80
    for (int i = 20; i < 40; i++) SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, SHA1_W(i));
#pragma GCC unroll 80
    // This is the bitwise majority of b, c and d.
    for (int i = 40; i < 60; i++) SHA1_STEP((b & c) | (d & (b | c)), 0x8F1BBCDCu, SHA1_W(i));
#pragma GCC unroll 80
    for (int i = 60; i < 80; i++) SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, SHA1_W(i));
#undef SHA1_STEP
#undef SHA1_W
    // Adding the block's starting state back chains it to the next block.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
    e0 += e;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
  state[4] = e0;
}

void pl_sha1_transform(uint32_t state[5], const uint8_t *p, size_t n) {
  if (n == 0) return;
#if PL_DIGEST_X86
  if (sha_ext_usable()) return sha1_blocks_x86(state, p, n);
#endif
  sha1_blocks_portable(state, p, n);
}

}  // namespace

void pl_sha1_init(pl_sha1_ctx_t *ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xC3D2E1F0u;
  ctx->count[0] = ctx->count[1] = 0;
}

void pl_sha1_update(pl_sha1_ctx_t *ctx, const void *data, size_t len) {
  if (len == 0) return;
  // Take the fill before add_count changes the bit count: 560 bits is 70 bytes, so 6 are buffered.
  const size_t fill = (ctx->count[0] >> 3) & 63;
  add_count(ctx->count, len, 8);
  block_update<64>(ctx->buffer, fill, static_cast<const uint8_t *>(data), len,
                   [ctx](const uint8_t *p, size_t n) { pl_sha1_transform(ctx->state, p, n); });
}

void pl_sha1_final(pl_sha1_ctx_t *ctx, uint8_t *out) {
  // The count is captured by value, as padding needs the message length alone.
  const uint64_t bits = (uint64_t)ctx->count[1] << 32 | ctx->count[0];
  block_final<64, 8, true>(ctx->buffer, (size_t)(bits >> 3) & 63, bits, 0,
                           [ctx](const uint8_t *p, size_t n) { pl_sha1_transform(ctx->state, p, n); });
  for (int i = 0; i < 5; i++) store32_be(out + 4 * i, ctx->state[i]);
  // The context is zeroed after the digest is out, so another message needs pl_sha1_init first.
  memset(ctx, 0, sizeof *ctx);
}

int pl_sha1_get_ctx(const pl_sha1_ctx_t *ctx, char *text, uint32_t size) {
  return words_to_text(text, size, "sha1", ctx->state, ctx->count, ctx->buffer);
}

int pl_sha1_set_ctx(pl_sha1_ctx_t *ctx, const char *text) {
  // Parsing into a local leaves *ctx unchanged when the text is refused.
  pl_sha1_ctx_t c;
  if (words_from_text(text, c.state, c.count, c.buffer) != 0) return -1;
  *ctx = c;
  return 0;
}

void pl_sha1(const void *data, size_t len, uint8_t *out) {
  pl_sha1_ctx_t ctx;
  pl_sha1_init(&ctx);
  pl_sha1_update(&ctx, data, len);
  pl_sha1_final(&ctx, out);
}
