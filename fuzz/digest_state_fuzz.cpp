// Digest states loaded from text (a saved partial hash is peer data): a
// loaded state writes back as a text that loads to the same state, and
// hashing on from it stays inside the context.
#include "fuzz_common.h"

#include "libpal/rt/hash/pl_digest.h"

namespace {

// The context type and text size are given by the caller, and the digest's own functions come in
// as pointers. A loaded state goes c, out1, d, out2, and the two written texts are compared.
template <typename Ctx, size_t TextSize>
void Round(const std::string &text, const std::string &more, int (*set)(Ctx *, const char *),
           int (*get)(const Ctx *, char *, uint32_t), void (*update)(Ctx *, const void *, size_t),
           void (*final)(Ctx *, uint8_t *)) {
  FuzzStr t(text);
  Ctx *c = (Ctx *)malloc(sizeof(Ctx));
  // The known fill lets the memcmp below notice a refused text that was partly stored. The context
  // is a heap block of its own size, so a bad buffer position taken from the text shows up as an
  // access outside it.
  memset(c, 0x5a, sizeof(Ctx));
  Ctx before;
  memcpy(&before, c, sizeof(Ctx));
  if (set(c, t.get()) != 0) {
    FUZZ_CHECK(memcmp(&before, c, sizeof(Ctx)) == 0);  // a refused text leaves it unchanged
    free(c);
    return;
  }
  char out1[TextSize], out2[TextSize];
  FUZZ_CHECK(get(c, out1, sizeof out1) == 0);
  Ctx *d = (Ctx *)malloc(sizeof(Ctx));
  // This context starts from zeros and the first from 0x5a, so a field that set skips but get
  // writes out would make the two texts differ.
  memset(d, 0, sizeof(Ctx));
  FUZZ_CHECK(set(d, out1) == 0);
  FUZZ_CHECK(get(d, out2, sizeof out2) == 0);
  FUZZ_CHECK(strcmp(out1, out2) == 0);
  update(c, more.data(), more.size());
  // 64 bytes hold the longest digest used here, SHA-512. Its value is not checked; the aim is to
  // run the update and the final step from the loaded state.
  uint8_t digest[64];
  final(c, digest);
  free(d);
  free(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  fuzz_init_once();
  FuzzIn in(data, n);
  const uint8_t sel = in.byte();
  const std::string text = in.text();
  const std::string more = in.rest();
  switch (sel % 6) {
    case 0:
      Round<pl_sha1_ctx_t, PL_SHA1_CTX_TEXT_SIZE>(text, more, pl_sha1_set_ctx, pl_sha1_get_ctx, pl_sha1_update,
                                                  pl_sha1_final);
      break;
    case 1:
      Round<pl_sm3_ctx_t, PL_SM3_CTX_TEXT_SIZE>(text, more, pl_sm3_set_ctx, pl_sm3_get_ctx, pl_sm3_update,
                                                pl_sm3_final);
      break;
    case 2:
      Round<pl_sha256_ctx_t, PL_SHA256_CTX_TEXT_SIZE>(text, more, pl_sha256_set_ctx, pl_sha256_get_ctx,
                                                      pl_sha256_update, pl_sha256_final);
      break;
    case 3:
      Round<pl_sha512_ctx_t, PL_SHA512_CTX_TEXT_SIZE>(text, more, pl_sha512_set_ctx, pl_sha512_get_ctx,
                                                      pl_sha512_update, pl_sha512_final);
      break;
    case 4:
      Round<pl_md5_ctx_t, PL_MD5_CTX_TEXT_SIZE>(text, more, pl_md5_set_ctx, pl_md5_get_ctx, pl_md5_update,
                                                pl_md5_final);
      break;
    default: {
      FuzzStr t(text);
      // This state comes from its own new and free calls, while Round allocates a context by its
      // size, so it is handled here. A refused text goes straight to the free.
      pl_xxh3_state_t *s = pl_xxh3_128_new();
      FUZZ_CHECK(s != NULL);
      if (pl_xxh3_128_set_ctx(s, t.get()) == 0) {
        static char out[PL_XXH3_128_CTX_TEXT_SIZE];
        FUZZ_CHECK(pl_xxh3_128_get_ctx(s, out, sizeof out) == 0);
        pl_xxh3_128_update(s, more.data(), more.size());
        uint8_t digest[16];
        pl_xxh3_128_final(s, digest);
      }
      pl_xxh3_128_free(s);
      break;
    }
  }
  return 0;
}
