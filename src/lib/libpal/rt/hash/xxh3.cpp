// XXH3-128 over the xxHash library, with its streaming state saved as text.
#include <stddef.h>
#include <string.h>

#define XXH_STATIC_LINKING_ONLY  // the state layout, to check a loaded state
#ifdef KMCP_XXHASH_INLINE
// No library for this target: the header carries the whole implementation.
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#include "libpal/rt/hash/pl_digest.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_hex.h"

static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "xxHash streaming state is not 576 bytes");

namespace {

// Inputs up to this length are hashed whole from the state's buffer.
constexpr uint64_t kMidsizeMax = 240;

XXH3_state_t *as_xxh(pl_xxh3_state_t *s) { return reinterpret_cast<XXH3_state_t *>(s); }
const XXH3_state_t *as_xxh(const pl_xxh3_state_t *s) { return reinterpret_cast<const XXH3_state_t *>(s); }

void write_canonical(XXH128_hash_t h, uint8_t *out) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  memcpy(out, c.digest, sizeof c.digest);
}

// A loaded state is fed straight to the library, which trusts its counters
// and its secret reference: a seed-0 default-secret state must keep the
// block geometry of a fresh reset and counters inside its buffer, and its
// secret reference is this process's own.
bool adopt_loaded(XXH3_state_t *loaded) {
  XXH3_state_t fresh;
  memset(&fresh, 0, sizeof fresh);
  XXH3_128bits_reset(&fresh);
  if (loaded->useSeed != 0 || loaded->seed != 0) return false;
  if (loaded->nbStripesPerBlock != fresh.nbStripesPerBlock || loaded->secretLimit != fresh.secretLimit) return false;
  if (loaded->nbStripesSoFar >= loaded->nbStripesPerBlock) return false;
  if (loaded->bufferedSize > sizeof loaded->buffer || loaded->bufferedSize > loaded->totalLen) return false;
  // Short inputs are digested from the buffer by the total length.
  if (loaded->totalLen <= kMidsizeMax && loaded->bufferedSize != loaded->totalLen) return false;
  loaded->extSecret = fresh.extSecret;
  return true;
}

}  // namespace

pl_xxh3_state_t *pl_xxh3_128_new(void) {
  XXH3_state_t *s = XXH3_createState();
  if (s == NULL) return NULL;
  memset(s, 0, sizeof *s);
  XXH3_128bits_reset(s);
  return reinterpret_cast<pl_xxh3_state_t *>(s);
}

void pl_xxh3_128_free(pl_xxh3_state_t *state) {
  if (state != NULL) XXH3_freeState(as_xxh(state));
}

void pl_xxh3_128_update(pl_xxh3_state_t *state, const void *data, size_t len) {
  XXH3_128bits_update(as_xxh(state), data, len);
}

void pl_xxh3_128_final(const pl_xxh3_state_t *state, uint8_t *out) {
  write_canonical(XXH3_128bits_digest(as_xxh(state)), out);
}

void pl_xxh3_128(const void *data, size_t len, uint8_t *out) { write_canonical(XXH3_128bits(data, len), out); }

int pl_xxh3_128_get_ctx(const pl_xxh3_state_t *state, char *text, uint32_t size) {
  XXH3_state_t copy;
  memcpy(&copy, as_xxh(state), sizeof copy);
  // An address means nothing to whoever loads the text, and it would tell
  // them where the library sits in this process.
  copy.extSecret = NULL;
  if (str_bin_encode_hex(&copy, (int)sizeof copy, text, size) < 0) {
    if (text != NULL && size > 0) text[0] = '\0';
    PAL_LOG(LOG2_ERR, "str_bin_encode_hex failed\n");
    return -1;
  }
  return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_state_t *state, const char *text) {
  XXH3_state_t loaded;
  if (text == NULL || strlen(text) != 2 * sizeof loaded ||
      str_hex_decode_bin(text, 0, &loaded, sizeof loaded) != (int)sizeof loaded) {
    PAL_LOG(LOG2_ERR, "str_hex_decode_bin failed\n");
    return -1;
  }
  if (!adopt_loaded(&loaded)) {
    PAL_LOG(LOG2_ERR, "xxh3 state refused: not a seed-0 state of this build\n");
    return -1;
  }
  memcpy(as_xxh(state), &loaded, sizeof loaded);
  return 0;
}
