// MD5 (RFC 1321), and the MD5 of a text and of a file.
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"

using namespace pl_digest_imp;

namespace {

// Folds n consecutive 64-byte blocks into state. Each block starts from the state the previous one
// left, so blocks must arrive in message order.
void pl_md5_transform(uint32_t state[4], const uint8_t *p, size_t n) {
  for (; n > 0; n--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load32_le(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// Instead of moving four values along after each step, the calls rotate the variable names (a, d,
// c, b), so four steps update each variable once. Every step uses the result of the one before it,
// so the order is fixed.
#define MD5_STEP(f, a, b, c, d, xk, s, t) a = b + rotl32(a + (f) + (xk) + (t), s)
// Bitwise choice: where a bit of b is 1 the xor with d cancels and c remains, where it is 0 the
// result is d.
#define F(b, c, d) (d ^ (b & (c ^ d)))
// The same choice with d as selector: b where d is 1, c where it is 0.
#define G(b, c, d) (c ^ (d & (b ^ c)))
#define H(b, c, d) (b ^ c ^ d)
#define I(b, c, d) (c ^ (b | ~d))
    MD5_STEP(F(b, c, d), a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F(a, b, c), d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F(d, a, b), c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F(c, d, a), b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F(b, c, d), a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F(a, b, c), d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F(d, a, b), c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F(c, d, a), b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F(b, c, d), a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F(a, b, c), d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F(d, a, b), c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F(c, d, a), b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F(b, c, d), a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F(a, b, c), d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F(d, a, b), c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F(c, d, a), b, c, d, a, x[15], 22, 0x49b40821);

    // The second round starts at word 1 and steps by 5 modulo 16: 1, 6, 11, 0, 5 and so on, so
    // each word is used once.
    MD5_STEP(G(b, c, d), a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G(a, b, c), d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G(d, a, b), c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G(c, d, a), b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G(b, c, d), a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G(a, b, c), d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G(d, a, b), c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G(c, d, a), b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G(b, c, d), a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G(a, b, c), d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G(d, a, b), c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G(c, d, a), b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G(b, c, d), a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G(a, b, c), d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G(d, a, b), c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G(c, d, a), b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Word order starts at 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP(H(b, c, d), a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H(a, b, c), d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H(d, a, b), c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H(c, d, a), b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H(b, c, d), a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H(a, b, c), d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H(d, a, b), c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H(c, d, a), b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H(b, c, d), a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H(a, b, c), d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H(d, a, b), c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H(c, d, a), b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H(b, c, d), a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H(a, b, c), d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H(d, a, b), c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H(c, d, a), b, c, d, a, x[2], 23, 0xc4ac5665);

    // Word order starts at 0 and steps by 7 modulo 16: 0, 7, 14, 5, 12.
    MD5_STEP(I(b, c, d), a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I(a, b, c), d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I(d, a, b), c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I(c, d, a), b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I(b, c, d), a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I(a, b, c), d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I(d, a, b), c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I(c, d, a), b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I(b, c, d), a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I(a, b, c), d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I(d, a, b), c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I(c, d, a), b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I(b, c, d), a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I(a, b, c), d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I(d, a, b), c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I(c, d, a), b, c, d, a, x[9], 21, 0xeb86d391);
#undef F
#undef G
#undef H
#undef I
#undef MD5_STEP
    // Adding the block's result to the incoming state, modulo 2^32, chains the blocks and keeps
    // the steps from simply being run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

}  // namespace

void pl_md5_init(pl_md5_ctx_t *ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->count[0] = ctx->count[1] = 0;
  // The text state carries all 64 buffer bytes, so clearing them gives a fresh context the same
  // text each time.
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_md5_update(pl_md5_ctx_t *ctx, const void *data, size_t len) {
  if (len == 0) return;
  // The count is in bits, so the shift gives bytes and the mask the position in the block: after
  // 70 bytes, 560 >> 3 = 70 and 70 & 63 = 6. The low word suffices because 2^32 bits is a whole
  // number of blocks. This must be read before add_count moves the count.
  const size_t fill = (ctx->count[0] >> 3) & 63;
  add_count(ctx->count, len, 8);
  block_update<64>(ctx->buffer, fill, static_cast<const uint8_t *>(data), len,
                   [ctx](const uint8_t *p, size_t n) { pl_md5_transform(ctx->state, p, n); });
}

void pl_md5_final(pl_md5_ctx_t *ctx, uint8_t *out) {
  const size_t fill = (ctx->count[0] >> 3) & 63;
  const uint64_t bits = (uint64_t)ctx->count[1] << 32 | ctx->count[0];
  // MD5 padding ends in an 8-byte length, which leaves 56 bytes of the last block for data and the
  // 0x80 marker. With 56 or more bytes waiting, the padding therefore runs into an extra block.
  block_final<64, 8, false>(ctx->buffer, fill, bits, 0,
                            [ctx](const uint8_t *p, size_t n) { pl_md5_transform(ctx->state, p, n); });
  for (int i = 0; i < 4; i++) store32_le(out + 4 * i, ctx->state[i]);
  // A zeroed state is not MD5's starting state, so the context needs pl_md5_init before it can
  // hash again.
  memset(ctx, 0, sizeof *ctx);
}

int pl_md5_get_ctx(const pl_md5_ctx_t *ctx, char *text, uint32_t size) {
  // Writes 4 state words, 2 count words and 64 buffer bytes, 70 fields in all. With separators the
  // longest text is 6 * 9 + 64 * 3 = 246 characters, and the NUL makes PL_MD5_CTX_TEXT_SIZE.
  return words_to_text(text, size, "md5", ctx->state, ctx->count, ctx->buffer);
}

int pl_md5_set_ctx(pl_md5_ctx_t *ctx, const char *text) {
  // Parsed into a local first, so a text that fails halfway leaves the caller's context as it was.
  pl_md5_ctx_t c;
  if (words_from_text(text, c.state, c.count, c.buffer) != 0) return -1;
  *ctx = c;
  return 0;
}

void pl_md5(const void *data, size_t len, uint8_t *out) {
  pl_md5_ctx_t ctx;
  pl_md5_init(&ctx);
  pl_md5_update(&ctx, data, len);
  pl_md5_final(&ctx, out);
}

char *pl_md5_str(const char *text, char *out) {
  // Written before text is measured, so out must not share memory with text.
  out[0] = '\0';
  const size_t len = strlen(text);
  if (len == 0) return out;
  uint8_t digest[PL_MD5_DIGEST_SIZE];
  pl_md5(text, len, digest);
  str_bin_to_hex(digest, sizeof digest, out, 2 * PL_MD5_DIGEST_SIZE + 1);
  return out;
}

int pl_md5_file(const char *path, uint8_t *out) {
  os_file_t *f = os_file_open(path, OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL);
  if (f == NULL) return -1;
  const uint32_t piece = 2u << 20;
  uint8_t *buf = static_cast<uint8_t *>(os_malloc(piece));
  int ret = buf != NULL ? 0 : -1;
  pl_md5_ctx_t ctx;
  pl_md5_init(&ctx);
  // Without a buffer the loop is skipped and control falls through to the shared cleanup, with ret
  // already -1.
  while (buf != NULL) {
    const int n = os_file_read(f, buf, piece);
    if (n < 0) {
      ret = -1;
      break;
    }
    // n can be 0 here: a 4 MiB file gives two full pieces and then an empty one, which adds
    // nothing to the hash and ends the loop as a short piece.
    pl_md5_update(&ctx, buf, (size_t)n);
    if ((uint32_t)n < piece) break;
  }
  os_free(buf);
  os_file_close(f);
  // The digest is finished only on success, so a failed read never leaves the hash of a partial
  // file in out.
  if (ret == 0) pl_md5_final(&ctx, out);
  return ret;
}

int pl_md5_file_str(const char *path, char *out) {
  // Emptied first, so on failure the caller finds an empty string rather than old contents.
  out[0] = '\0';
  uint8_t digest[PL_MD5_DIGEST_SIZE];
  if (pl_md5_file(path, digest) != 0) return -1;
  str_bin_to_hex(digest, sizeof digest, out, 2 * PL_MD5_DIGEST_SIZE + 1);
  return 0;
}
