// SM3 (GB/T 32905-2016).
#include <string.h>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"

using namespace pl_digest_imp;

namespace {

// Mixes the new E value in each round; p1 has different rotations and serves the message
// expansion, so the two can't be swapped.
inline uint32_t p0(uint32_t x) { return x ^ rotl32(x, 9) ^ rotl32(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl32(x, 15) ^ rotl32(x, 23); }

// The round constants rotated by their round number, worked out once.
struct RoundConstants {
  uint32_t t[64];
  constexpr RoundConstants() : t() {
    for (int j = 0; j < 64; j++) {
      const uint32_t base = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      // Rotation counts repeat after 32 rounds, though the base constant changes at round 16.
      const int r = j % 32;
      // r = 0 is handled apart because a 32-bit shift by 32 is undefined. For j = 33, r is 1 and
      // 0x7A879D8A becomes 0xF50F3B14.
      t[j] = r == 0 ? base : (base << r) | (base >> (32 - r));
    }
  }
};
constexpr RoundConstants kT;

void pl_sm3_process(uint32_t state[8], const uint8_t *p, size_t n) {
  for (; n > 0; n--, p += 64) {
    // 68 words, not 64, because round j also reads w[j + 4], and the last round, 63, reaches
    // w[67].
    uint32_t w[68];
    for (int j = 0; j < 16; j++) w[j] = load32_be(p + 4 * j);
#pragma GCC unroll 52
    for (int j = 16; j < 68; j++) {
      // For j = 16 this reads w[0], w[7], w[13], w[3] and w[10], all already filled; the loop has
      // to run upwards.
      w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl32(w[j - 3], 15)) ^ rotl32(w[j - 13], 7) ^ w[j - 6];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The working variables rotate by renaming: a round writes the new A
    // into D and the new E into H.
#define SM3_ROUND(a, b, c, d, e, f, g, h, j, ff, gg)                   \
  do {                                                                 \
    const uint32_t a12 = rotl32(a, 12);                                \
    const uint32_t ss1 = rotl32(a12 + e + kT.t[j], 7);                 \
    const uint32_t tt1 = (ff) + d + (ss1 ^ a12) + (w[j] ^ w[(j) + 4]); \
    const uint32_t tt2 = (gg) + h + ss1 + w[j];                        \
    b = rotl32(b, 9);                                                  \
    f = rotl32(f, 19);                                                 \
    d = tt1;                                                           \
    h = p0(tt2);                                                       \
  } while (0)
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
// Majority of the three inputs, used from round 16 on. GG1 picks y where x is 1 and z where it is
// 0. The first 16 rounds use FF0 for both halves.
#define FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#pragma GCC unroll 4
    // Here a to d and e to h rotate as two separate groups of four, so the names are back in place
    // after four rounds.
    for (int j = 0; j < 16; j += 4) {
      // The ff and gg expressions are evaluated before the macro rotates b and f, so they see the
      // old values.
      SM3_ROUND(a, b, c, d, e, f, g, h, j, FF0(a, b, c), FF0(e, f, g));
      SM3_ROUND(d, a, b, c, h, e, f, g, j + 1, FF0(d, a, b), FF0(h, e, f));
      SM3_ROUND(c, d, a, b, g, h, e, f, j + 2, FF0(c, d, a), FF0(g, h, e));
      SM3_ROUND(b, c, d, a, f, g, h, e, j + 3, FF0(b, c, d), FF0(f, g, h));
    }
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4) {
      SM3_ROUND(a, b, c, d, e, f, g, h, j, FF1(a, b, c), GG1(e, f, g));
      SM3_ROUND(d, a, b, c, h, e, f, g, j + 1, FF1(d, a, b), GG1(h, e, f));
      SM3_ROUND(c, d, a, b, g, h, e, f, j + 2, FF1(c, d, a), GG1(g, h, e));
      SM3_ROUND(b, c, d, a, f, g, h, e, j + 3, FF1(b, c, d), GG1(f, g, h));
    }
#undef GG1
#undef FF1
#undef FF0
#undef SM3_ROUND
    // SM3 folds the old state in with XOR, where the SHA functions add.
    state[0] ^= a;
    state[1] ^= b;
    state[2] ^= c;
    state[3] ^= d;
    state[4] ^= e;
    state[5] ^= f;
    state[6] ^= g;
    state[7] ^= h;
  }
}

}  // namespace

void pl_sm3_init(pl_sm3_ctx_t *ctx) {
  static constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                      0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  ctx->total[0] = ctx->total[1] = 0;
  memcpy(ctx->state, kIv, sizeof kIv);
}

void pl_sm3_update(pl_sm3_ctx_t *ctx, const void *data, size_t len) {
  if (len == 0) return;
  // total counts bytes, so no shift is needed, and add_count gets a unit of 1 instead of 8. Read
  // the fill first, since add_count moves the total.
  const size_t fill = ctx->total[0] & 63;
  add_count(ctx->total, len, 1);
  block_update<64>(ctx->buffer, fill, static_cast<const uint8_t *>(data), len,
                   [ctx](const uint8_t *p, size_t n) { pl_sm3_process(ctx->state, p, n); });
}

void pl_sm3_final(pl_sm3_ctx_t *ctx, uint8_t *out) {
  // The two 32-bit halves are joined before scaling, so bits carried out of the low half aren't
  // lost. For 200 bytes the fill is 200 & 63 = 8 and the padded length is 1600 bits.
  const uint64_t bytes = (uint64_t)ctx->total[1] << 32 | ctx->total[0];
  block_final<64, 8, true>(ctx->buffer, (size_t)bytes & 63, bytes << 3, 0,
                           [ctx](const uint8_t *p, size_t n) { pl_sm3_process(ctx->state, p, n); });
  for (int i = 0; i < 8; i++) store32_be(out + 4 * i, ctx->state[i]);
}

int pl_sm3_get_ctx(const pl_sm3_ctx_t *ctx, char *text, uint32_t size) {
  // The total goes before the state here, the reverse of SHA-1, and pl_sm3_set_ctx must read them
  // in this order.
  return words_to_text(text, size, "sm3", ctx->total, ctx->state, ctx->buffer);
}

int pl_sm3_set_ctx(pl_sm3_ctx_t *ctx, const char *text) {
  // The caller's context is replaced only after the whole text has parsed.
  pl_sm3_ctx_t c;
  if (words_from_text(text, c.total, c.state, c.buffer) != 0) return -1;
  *ctx = c;
  return 0;
}

// One-shot form that writes 32 bytes to out; an empty input skips the update and still gives a
// valid digest.
void pl_sm3(const void *data, size_t len, uint8_t *out) {
  pl_sm3_ctx_t ctx;
  pl_sm3_init(&ctx);
  pl_sm3_update(&ctx, data, len);
  pl_sm3_final(&ctx, out);
}
