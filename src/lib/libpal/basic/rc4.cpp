#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"

void rc4_init(rc4_ctx_t *ctx, const void *key, int keylen) {
  for (int n = 0; n < 256; n++) ctx->S[n] = (uint8_t)n;
  ctx->i = 0;
  ctx->j = 0;
  // Without key bytes the schedule would divide by zero; the context is left
  // well defined (identity permutation) so a later rc4_crypt stays in bounds.
  PL_CHK_ASSERT_VOID(key != NULL && keylen > 0);
  const uint8_t *k = (const uint8_t *)key;
  unsigned j = 0;
  for (int n = 0; n < 256; n++) {
    j = (j + ctx->S[n] + k[n % keylen]) & 0xFF;
    uint8_t t = ctx->S[n];
    ctx->S[n] = ctx->S[j];
    ctx->S[j] = t;
  }
}

void rc4_crypt(rc4_ctx_t *ctx, const void *in, void *out, int len) {
  const uint8_t *src = (const uint8_t *)in;
  uint8_t *dst = (uint8_t *)out;
  // Indices are masked on load so a context with out-of-range i or j (the
  // record is plain data) can never index outside S.
  unsigned i = (unsigned)ctx->i & 0xFF, j = (unsigned)ctx->j & 0xFF;
  for (int n = 0; n < len; n++) {
    i = (i + 1) & 0xFF;
    j = (j + ctx->S[i]) & 0xFF;
    uint8_t t = ctx->S[i];
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = t;
    dst[n] = src[n] ^ ctx->S[(ctx->S[i] + ctx->S[j]) & 0xFF];
  }
  ctx->i = (int32_t)i;
  ctx->j = (int32_t)j;
}
