// SHA-256 and SHA-512 (FIPS 180-4).
#include <string.h>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"

using namespace pl_digest_imp;

namespace {

// One constant per round. The table is also handed to sha256_blocks_x86, which loads it four
// entries at a time, so the order must stay by round number.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// Portable path: each 64-byte block is expanded into a full 64-word schedule, run through 64
// rounds and added into state, which is therefore up to date after every block.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *p, size_t n) {
  for (; n > 0; n--, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load32_be(p + 4 * i);
#pragma GCC unroll 48
    for (int i = 16; i < 64; i++) {
      // The last term of s0 and s1 is a plain shift, not a rotation, so bits fall off there.
      // Turning it into a rotation would change every digest.
      const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Each word depends on four earlier ones, so the loop must run upwards. For i = 16 it reads
      // w[0], w[1] (through s0), w[9] and w[14] (through s1).
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The eight working variables rotate by renaming, not by moves.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                                     \
  do {                                                                                                              \
    const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) + kK256[i] + w[i]; \
    d += t1;                                                                                                        \
    h = t1 + (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));                            \
  } while (0)
#pragma GCC unroll 8
    // Eight rounds make one pass because the names come back to their starting places after eight
    // shifts. The round count must stay a multiple of eight for the additions below to match up.
    for (int i = 0; i < 64; i += 8) {
      SHA256_ROUND(a, b, c, d, e, f, g, h, i);
      // The previous round left the new a in h and the new e in d, so each call shifts the
      // argument list by one place instead of copying eight variables.
      SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
      SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
      SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
      SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
      SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
      SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
      SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
#undef SHA256_ROUND
    // The working variables are added to the state they started from, and the sums seed the next
    // block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void pl_sha256_transform(uint32_t state[8], const uint8_t *p, size_t n) {
  if (n == 0) return;
#if PL_DIGEST_X86
  // Both paths take and leave state as eight words in a to h order, so a message may switch
  // between them from one call to the next.
  if (sha_ext_usable()) return sha256_blocks_x86(state, p, n, kK256);
#endif
  sha256_blocks_portable(state, p, n);
}

// Works like the portable SHA-256 code but with 64-bit words, 128-byte blocks and 80 rounds. There
// is no x86 branch here, and n = 0 falls straight through the loop with state unchanged.
void pl_sha512_transform(uint64_t state[8], const uint8_t *p, size_t n) {
  for (; n > 0; n--, p += 128) {
    uint64_t w[80];
    for (int i = 0; i < 16; i++) w[i] = load64_be(p + 8 * i);
#pragma GCC unroll 64
    for (int i = 16; i < 80; i++) {
      // The rotation and shift counts differ from the SHA-256 ones, so the two schedules can't
      // share code by changing only the word type.
      const uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
// g ^ (e & (f ^ g)) takes the bit of f where e is 1 and of g where e is 0: with e = 1, f = 1, g =
// 0 it gives 0 ^ (1 & 1) = 1. The last term of h is the majority of a, b and c. d must be updated
// before h, as t1 reads the old h.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                                      \
  do {                                                                                                               \
    const uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + kK512[i] + w[i]; \
    d += t1;                                                                                                         \
    h = t1 + (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) | (c & (a | b)));                            \
  } while (0)
#pragma GCC unroll 10
    // Ten passes of eight rounds cover the 80 words, and each pass ends with the names back in
    // place.
    for (int i = 0; i < 80; i += 8) {
      SHA512_ROUND(a, b, c, d, e, f, g, h, i);
      SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1);
      SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2);
      SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3);
      SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4);
      SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5);
      SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6);
      SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
#undef SHA512_ROUND
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace

// ---- SHA-256 ----------------------------------------------------------------

void pl_sha256_init(pl_sha256_ctx_t *ctx) {
  static constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // length counts message bits, while fill counts the bytes waiting in buffer. They are stored
  // separately, so both must be reset together.
  ctx->length = 0;
  memcpy(ctx->state, kIv, sizeof kIv);
  ctx->fill = 0;
}

void pl_sha256_update(pl_sha256_ctx_t *ctx, const void *data, size_t len) {
  if (len == 0) return;
  // The total is kept in bits and wraps modulo 2^64, which is the width of the length field in the
  // padding.
  ctx->length += (uint64_t)len * 8;
  // block_update returns the new fill. Whole blocks go to pl_sha256_transform through the lambda,
  // which updates ctx->state in place.
  ctx->fill = (uint32_t)block_update<64>(ctx->buffer, ctx->fill, static_cast<const uint8_t *>(data), len,
                                         [ctx](const uint8_t *p, size_t n) { pl_sha256_transform(ctx->state, p, n); });
}

void pl_sha256_final(pl_sha256_ctx_t *ctx, uint8_t *out) {
  // Pads with a 64-byte block and an 8-byte big-endian length. The zero is the high half of the
  // length, which this hash has no room for.
  block_final<64, 8, true>(ctx->buffer, ctx->fill, ctx->length, 0,
                           [ctx](const uint8_t *p, size_t n) { pl_sha256_transform(ctx->state, p, n); });
  ctx->fill = 0;
  // A null out skips only the output: the padding has already been compressed into state by then.
  // Either way the context needs pl_sha256_init before a new message.
  if (out == NULL) return;
  for (int i = 0; i < 8; i++) store32_be(out + 4 * i, ctx->state[i]);
}

int pl_sha256_get_ctx(const pl_sha256_ctx_t *ctx, char *text, uint32_t size) {
  TextWriter w(text, size);
  // The field order is length, state, fill, buffer, and pl_sha256_set_ctx reads it back in the
  // same order. Change the two together.
  w.word(ctx->length);
  for (uint32_t v : ctx->state) w.word(v);
  w.word(ctx->fill);
  w.bytes(ctx->buffer, sizeof ctx->buffer);
  return w.finish("sha256");
}

int pl_sha256_set_ctx(pl_sha256_ctx_t *ctx, const char *text) {
  // 74 fields are 1 length, 8 state words, 1 fill and 64 buffer bytes.
  if (TextReader::count_fields(text) != 74) return -1;
  // Everything is read into a local and checked once at the end, so refused text leaves *ctx as it
  // was.
  pl_sha256_ctx_t c;
  TextReader r(text);
  c.length = r.word(64);
  for (uint32_t &v : c.state) v = (uint32_t)r.word(32);
  c.fill = (uint32_t)r.word(32);
  r.bytes(c.buffer, sizeof c.buffer);
  // The fill indexes the buffer on the next update or final.
  if (!r.ok() || c.fill >= sizeof c.buffer) return -1;
  *ctx = c;
  return 0;
}

// One-shot form. With len = 0 the update returns at once without touching data, and the result is
// the digest of the empty message.
void pl_sha256(const void *data, size_t len, uint8_t *out) {
  pl_sha256_ctx_t ctx;
  pl_sha256_init(&ctx);
  pl_sha256_update(&ctx, data, len);
  pl_sha256_final(&ctx, out);
}

// ---- SHA-512 ----------------------------------------------------------------

void pl_sha512_init(pl_sha512_ctx_t *ctx) {
  static constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                      0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                      0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
  if (ctx == NULL) return;
  memcpy(ctx->state, kIv, sizeof kIv);
  ctx->bitcount[0] = ctx->bitcount[1] = 0;
  // pl_sha512_get_ctx writes out all 128 buffer bytes, so clearing them keeps old memory contents
  // out of the text saved from a fresh context.
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sha512_update(pl_sha512_ctx_t *ctx, const void *data, size_t len) {
  if (len == 0) return;
  // There is no stored fill: it is worked out from the bit count, so it must be read before the
  // count moves on. For example, 1600 bits is 200 bytes, and 200 & 127 = 72 bytes are buffered.
  const size_t fill = (size_t)(ctx->bitcount[0] >> 3) & 127;
  const uint64_t add = (uint64_t)len << 3;
  ctx->bitcount[0] += add;
  // An unsigned sum smaller than the value just added means the low half wrapped, so one is
  // carried into the high half.
  if (ctx->bitcount[0] < add) ctx->bitcount[1]++;
  // len << 3 loses the top three bits of a 64-bit length, and this puts them in the high half.
  // With len = 2^61, add is 0 and the high half grows by 1.
  ctx->bitcount[1] += (uint64_t)len >> 61;
  block_update<128>(ctx->buffer, fill, static_cast<const uint8_t *>(data), len,
                    [ctx](const uint8_t *p, size_t n) { pl_sha512_transform(ctx->state, p, n); });
}

void pl_sha512_final(pl_sha512_ctx_t *ctx, uint8_t *out) {
  // Unlike pl_sha256_final, a null out returns before any padding, so the context can still be
  // updated or finished later.
  if (out == NULL) return;
  // The 16-byte length field takes both halves of the bit count, passed low half first.
  block_final<128, 16, true>(ctx->buffer, (size_t)(ctx->bitcount[0] >> 3) & 127, ctx->bitcount[0], ctx->bitcount[1],
                             [ctx](const uint8_t *p, size_t n) { pl_sha512_transform(ctx->state, p, n); });
  for (int i = 0; i < 8; i++) store64_be(out + 8 * i, ctx->state[i]);
}

int pl_sha512_get_ctx(const pl_sha512_ctx_t *ctx, char *text, uint32_t size) {
  TextWriter w(text, size);
  for (uint64_t v : ctx->state) w.word(v);
  for (uint64_t v : ctx->bitcount) w.word(v);
  w.bytes(ctx->buffer, sizeof ctx->buffer);
  return w.finish("sha512");
}

int pl_sha512_set_ctx(pl_sha512_ctx_t *ctx, const char *text) {
  // 138 fields are 8 state words, 2 count words and 128 buffer bytes.
  if (TextReader::count_fields(text) != 138) return -1;
  pl_sha512_ctx_t c;
  TextReader r(text);
  for (uint64_t &v : c.state) v = r.word(64);
  for (uint64_t &v : c.bitcount) v = r.word(64);
  r.bytes(c.buffer, sizeof c.buffer);
  // No range check on a fill is needed here, because update and final derive it from bitcount
  // masked with 127, which can't pass the end of the buffer.
  if (!r.ok()) return -1;
  *ctx = c;
  return 0;
}

void pl_sha512(const void *data, size_t len, uint8_t *out) {
  pl_sha512_ctx_t ctx;
  pl_sha512_init(&ctx);
  pl_sha512_update(&ctx, data, len);
  pl_sha512_final(&ctx, out);
}
