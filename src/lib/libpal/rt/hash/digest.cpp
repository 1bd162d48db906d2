// The text form shared by the digest contexts, and one interface over all
// six algorithms.
#include <string.h>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"
#include "libpal/pal_log.h"

namespace pl_digest_imp {

// Digits come out of v lowest first and are copied backwards; a 64-bit value needs at most 16. The
// do-while gives 0 one digit, since TextReader::word refuses an empty field. Leading zeros are not
// written: 0x0a becomes "a".
void TextWriter::word(uint64_t v) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  // Counts the comma before each field but the first. With size_ 4, "abc" needs 3 and 4 - 0 <= 3
  // is false, so it fits with its NUL; a following "5" needs 2 against 4 - 3 = 1 and sets the
  // overflow. As len_ stays below size_ after a write, the subtraction does not wrap.
  const uint32_t need = (len_ != 0 ? 1u : 0u) + (uint32_t)n;
  if (overflow_ || size_ - len_ <= need) {  // keeps a byte for the NUL
    overflow_ = true;
    return;
  }
  if (len_ != 0) text_[len_++] = ',';
  while (n > 0) text_[len_++] = digits[--n];
}

int TextWriter::finish(const char *what) {
  // A buffer of no bytes cannot even take the NUL, so it has to be turned away before text_[0] is
  // touched.
  if (size_ == 0) return -1;
  if (overflow_) {
    text_[0] = '\0';
    PAL_LOG(LOG2_ERR, "%s: text buffer of %u bytes too small\n", what, (unsigned)size_);
    return -1;
  }
  text_[len_] = '\0';
  return 0;
}

size_t TextReader::count_fields(const char *text) {
  if (text == NULL) return 0;
  size_t n = 1;
  for (const char *p = text; (p = strchr(p, ',')) != NULL; p++) n++;
  return n;
}

// Reads one hex field, in either case, taking the comma before it unless it is the first. It stops
// at the first character that is no hex digit and leaves it in place: the next word() wants a
// comma there, and ok() wants the end of the text.
uint64_t TextReader::word(unsigned bits) {
  if (!ok_) return 0;
  if (!first_) {
    if (*p_ != ',') {
      ok_ = false;
      return 0;
    }
    p_++;
  }
  first_ = false;
  uint64_t v = 0;
  int digits = 0;
  // room marks the bits that one more digit would push out of the field. For bits 8 it is ~0 << 4:
  // "ff" passes, as v is 0xf before the second digit, but a third digit meets v = 0xff and fails.
  // bits must be at least 4 for the shift to be defined.
  const uint64_t room = bits >= 64 ? 0 : ~UINT64_C(0) << (bits - 4);
  for (;; p_++, digits++) {
    const char c = *p_;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = (unsigned)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = (unsigned)(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = (unsigned)(c - 'A' + 10);
    } else {
      break;
    }
    // Shifting in a digit must not push a set bit past the field's width.
    if ((bits >= 64 ? (v >> 60) : (v & room)) != 0) {
      ok_ = false;
      return 0;
    }
    v = v << 4 | d;
  }
  if (digits == 0) ok_ = false;
  return v;
}

}  // namespace pl_digest_imp

// ---- One interface over all six ---------------------------------------------

namespace {

struct AlgInfo {
  const char *name;
  int size;
  int text_size;
};

// Indexed by the PL_DIGEST_ value itself, so the rows must keep the order of those constants.
constexpr AlgInfo kAlgs[PL_DIGEST_COUNT] = {
    {"md5", PL_MD5_DIGEST_SIZE, PL_MD5_CTX_TEXT_SIZE},
    {"sha1", PL_SHA1_DIGEST_SIZE, PL_SHA1_CTX_TEXT_SIZE},
    {"sha256", PL_SHA256_DIGEST_SIZE, PL_SHA256_CTX_TEXT_SIZE},
    {"sha512", PL_SHA512_DIGEST_SIZE, PL_SHA512_CTX_TEXT_SIZE},
    {"sm3", PL_SM3_DIGEST_SIZE, PL_SM3_CTX_TEXT_SIZE},
    {"xxh3", PL_XXH3_128_DIGEST_SIZE, PL_XXH3_128_CTX_TEXT_SIZE},
};

bool known(int alg) { return alg >= 0 && alg < PL_DIGEST_COUNT; }

}  // namespace

const char *pl_digest_name(int alg) { return known(alg) ? kAlgs[alg].name : NULL; }

int pl_digest_find(const char *name) {
  if (name == NULL) return -1;
  for (int i = 0; i < PL_DIGEST_COUNT; i++) {
    if (strcmp(name, kAlgs[i].name) == 0) return i;
  }
  return -1;
}

int pl_digest_size(int alg) { return known(alg) ? kAlgs[alg].size : 0; }

int pl_digest_text_size(int alg) { return known(alg) ? kAlgs[alg].text_size : 0; }

int pl_digest_init(pl_digest_ctx_t *ctx, int alg) {
  // Set to a real algorithm only once the start has succeeded, so a context whose init failed is
  // ignored by update, final and free. An XXH3 state still held is not freed here; call
  // pl_digest_free first.
  ctx->alg = -1;
  switch (alg) {
    case PL_DIGEST_MD5:
      pl_md5_init(&ctx->u.md5);
      break;
    case PL_DIGEST_SHA1:
      pl_sha1_init(&ctx->u.sha1);
      break;
    case PL_DIGEST_SHA256:
      pl_sha256_init(&ctx->u.sha256);
      break;
    case PL_DIGEST_SHA512:
      pl_sha512_init(&ctx->u.sha512);
      break;
    case PL_DIGEST_SM3:
      pl_sm3_init(&ctx->u.sm3);
      break;
    case PL_DIGEST_XXH3_128:
      ctx->u.xxh3 = pl_xxh3_128_new();
      if (ctx->u.xxh3 == NULL) return -1;
      break;
    default:
      return -1;
  }
  ctx->alg = alg;
  return 0;
}

void pl_digest_update(pl_digest_ctx_t *ctx, const void *data, size_t len) {
  switch (ctx->alg) {
    case PL_DIGEST_MD5:
      pl_md5_update(&ctx->u.md5, data, len);
      break;
    case PL_DIGEST_SHA1:
      pl_sha1_update(&ctx->u.sha1, data, len);
      break;
    case PL_DIGEST_SHA256:
      pl_sha256_update(&ctx->u.sha256, data, len);
      break;
    case PL_DIGEST_SHA512:
      pl_sha512_update(&ctx->u.sha512, data, len);
      break;
    case PL_DIGEST_SM3:
      pl_sm3_update(&ctx->u.sm3, data, len);
      break;
    case PL_DIGEST_XXH3_128:
      pl_xxh3_128_update(ctx->u.xxh3, data, len);
      break;
    default:
      break;
  }
}

void pl_digest_final(pl_digest_ctx_t *ctx, uint8_t *out) {
  switch (ctx->alg) {
    case PL_DIGEST_MD5:
      pl_md5_final(&ctx->u.md5, out);
      break;
    case PL_DIGEST_SHA1:
      pl_sha1_final(&ctx->u.sha1, out);
      break;
    case PL_DIGEST_SHA256:
      pl_sha256_final(&ctx->u.sha256, out);
      break;
    case PL_DIGEST_SHA512:
      pl_sha512_final(&ctx->u.sha512, out);
      break;
    case PL_DIGEST_SM3:
      pl_sm3_final(&ctx->u.sm3, out);
      break;
    case PL_DIGEST_XXH3_128:
      pl_xxh3_128_final(ctx->u.xxh3, out);
      break;
    default:
      break;
  }
  // The context is spent afterwards and needs a new pl_digest_init; until then update does nothing
  // and get_ctx returns -1.
  pl_digest_free(ctx);
}

void pl_digest_free(pl_digest_ctx_t *ctx) {
  // Only XXH3 keeps its state behind a pointer from pl_xxh3_128_new. Resetting alg keeps a second
  // call from freeing it again.
  if (ctx->alg == PL_DIGEST_XXH3_128) pl_xxh3_128_free(ctx->u.xxh3);
  ctx->alg = -1;
}

int pl_digest_get_ctx(const pl_digest_ctx_t *ctx, char *text, uint32_t size) {
  switch (ctx->alg) {
    case PL_DIGEST_MD5:
      return pl_md5_get_ctx(&ctx->u.md5, text, size);
    case PL_DIGEST_SHA1:
      return pl_sha1_get_ctx(&ctx->u.sha1, text, size);
    case PL_DIGEST_SHA256:
      return pl_sha256_get_ctx(&ctx->u.sha256, text, size);
    case PL_DIGEST_SHA512:
      return pl_sha512_get_ctx(&ctx->u.sha512, text, size);
    case PL_DIGEST_SM3:
      return pl_sm3_get_ctx(&ctx->u.sm3, text, size);
    case PL_DIGEST_XXH3_128:
      return pl_xxh3_128_get_ctx(ctx->u.xxh3, text, size);
    default:
      return -1;
  }
}

// The parser is picked by ctx->alg, so the context must first be started with the algorithm the
// text came from.
int pl_digest_set_ctx(pl_digest_ctx_t *ctx, const char *text) {
  switch (ctx->alg) {
    case PL_DIGEST_MD5:
      return pl_md5_set_ctx(&ctx->u.md5, text);
    case PL_DIGEST_SHA1:
      return pl_sha1_set_ctx(&ctx->u.sha1, text);
    case PL_DIGEST_SHA256:
      return pl_sha256_set_ctx(&ctx->u.sha256, text);
    case PL_DIGEST_SHA512:
      return pl_sha512_set_ctx(&ctx->u.sha512, text);
    case PL_DIGEST_SM3:
      return pl_sm3_set_ctx(&ctx->u.sm3, text);
    case PL_DIGEST_XXH3_128:
      return pl_xxh3_128_set_ctx(ctx->u.xxh3, text);
    default:
      return -1;
  }
}

int pl_digest(int alg, const void *data, size_t len, uint8_t *out) {
  switch (alg) {
    case PL_DIGEST_MD5:
      pl_md5(data, len, out);
      break;
    case PL_DIGEST_SHA1:
      pl_sha1(data, len, out);
      break;
    case PL_DIGEST_SHA256:
      pl_sha256(data, len, out);
      break;
    case PL_DIGEST_SHA512:
      pl_sha512(data, len, out);
      break;
    case PL_DIGEST_SM3:
      pl_sm3(data, len, out);
      break;
    case PL_DIGEST_XXH3_128:
      pl_xxh3_128(data, len, out);
      break;
    default:
      return -1;
  }
  return 0;
}
