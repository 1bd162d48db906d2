// The two codecs: "none" copies, "lz4" is block compression with a stream
// state created once per instance and reused for every call.
#include <lz4.h>
#include <stdint.h>
#include <string.h>

#include "libpack/pack.h"

namespace {

void *none_open(void *) { return reinterpret_cast<void *>((uintptr_t)1); }

void none_close(void *) {}

// The copy fails rather than write past cap.
int none_copy(void *, const void *src, int n, void *dst, int cap) {
  if (n < 0 || n > cap || (n > 0 && (src == NULL || dst == NULL))) return -1;
  if (n > 0) memmove(dst, src, (size_t)n);
  return n;
}

int none_stored(const void *src, int n, const void **data) {
  *data = src;
  return n;
}

void *lz4_open(void *) { return LZ4_createStream(); }

void lz4_close(void *state) { LZ4_freeStream(static_cast<LZ4_stream_t *>(state)); }

// Data that does not compress goes as one sequence of literals: a valid
// block for every decoder, made by a copy rather than a search for matches
// that are not there. The first kLz4Probe bytes are packed to tell; a
// block saving less than 1/64 of them counts as not compressing.
constexpr int kLz4Probe = 64 * 1024;

// The header of the literal-only block of n bytes: the token and the
// length's extra bytes (255 each, then the rest). Its size, and written to
// p when p is not NULL.
int lz4_stored_head(int n, uint8_t *p) {
  const int size = n >= 15 ? 2 + (n - 15) / 255 : 1;
  if (p == NULL) return size;
  *p++ = (uint8_t)((n >= 15 ? 15 : n) << 4);
  if (n >= 15) {
    int rest = n - 15;
    for (; rest >= 255; rest -= 255) *p++ = 255;
    *p = (uint8_t)rest;
  }
  return size;
}

// The literal-only block of n bytes in dst: its length, or 0 when it does
// not fit cap.
int lz4_stored(const void *src, int n, void *dst, int cap) {
  const int head = lz4_stored_head(n, NULL);
  if ((int64_t)head + n > cap) return 0;
  uint8_t *p = static_cast<uint8_t *>(dst);
  lz4_stored_head(n, p);
  memcpy(p + head, src, (size_t)n);
  return head + n;
}

// True when n bytes at src go as a stored block: their first kLz4Probe
// bytes, packed into out (cap bytes), save too little.
bool lz4_not_worth(void *state, const void *src, int n, void *out, int cap) {
  if (n <= 2 * kLz4Probe) return false;
  const int probe = LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(out),
                                               kLz4Probe, cap, ZCOMP_LZ4_ACCELERATION);
  return probe > kLz4Probe - kLz4Probe / 64;
}

int lz4_compress(void *state, const void *src, int n, void *dst, int cap) {
  if (state == NULL || n < 0 || cap <= 0 || (n > 0 && src == NULL) || dst == NULL) return -1;
  if (n > 2 * kLz4Probe) {
    if (lz4_not_worth(state, src, n, dst, cap)) {
      const int r = lz4_stored(src, n, dst, cap);
      return r > 0 ? r : -1;
    }
  }
  int r = LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst), n,
                                     cap, ZCOMP_LZ4_ACCELERATION);
  // The block codec reports a too small destination as 0 bytes written;
  // even an empty input packs to one byte, so 0 is never a packed length.
  return r > 0 ? r : -1;
}

// A block of literals alone (lz4_stored's form, also how the block codec
// writes what has no match): a token without a match length, the literal
// count's extra bytes, then exactly that many bytes to the block's end.
// Decoding it gives those bytes, so they can be used where they lie.
int lz4_stored_view(const void *src, int n, const void **data) {
  const uint8_t *p = static_cast<const uint8_t *>(src);
  if (n < 1 || (p[0] & 0x0F) != 0) return -1;
  int64_t lit = p[0] >> 4;
  int i = 1;
  if (lit == 15) {
    uint8_t b;
    do {
      if (i >= n) return -1;
      b = p[i++];
      lit += b;
    } while (b == 255 && lit <= n);
  }
  if (lit != (int64_t)(n - i)) return -1;
  *data = p + i;
  return (int)lit;
}

int lz4_decompress(void *, const void *src, int n, void *dst, int cap) {
  if (n <= 0 || cap < 0 || src == NULL || (cap > 0 && dst == NULL)) return -1;
  int r = LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), n, cap);
  return r < 0 ? -1 : r;
}

int lz4_pack_in_place(void *state, uint8_t *dst, int head, int n, int cap, void *scratch, int scratch_cap) {
  // The trial of the first bytes goes to the scratch: the decision is
  // lz4_compress's own.
  if (scratch == NULL || scratch_cap < LZ4_COMPRESSBOUND(kLz4Probe)) return -1;
  const uint8_t *data = dst + head;
  if (lz4_not_worth(state, data, n, scratch, scratch_cap)) {
    // lz4_stored's block, its header put before the bytes where they lie.
    const int h = lz4_stored_head(n, NULL);
    if (h > head || (int64_t)h + n > cap) return -1;
    if (h < head) memmove(dst + h, data, (size_t)n);
    lz4_stored_head(n, dst);
    return h + n;
  }
  // The block codec reads its input while it writes its output, so the
  // block is made in the scratch and moved: it is the smaller of the two.
  const int r = LZ4_compress_fast_extState(state, reinterpret_cast<const char *>(data), static_cast<char *>(scratch),
                                           n, scratch_cap, ZCOMP_LZ4_ACCELERATION);
  if (r > 0 && r <= cap) {
    memcpy(dst, scratch, (size_t)r);
    return r;
  }
  // A block that does not fit the scratch: the input goes aside instead.
  if (scratch_cap < n) return -1;
  memcpy(scratch, data, (size_t)n);
  return lz4_compress(state, scratch, n, dst, cap);
}

const zcomp_ops_t kNone = {"none", ZCOMP_ID_NONE, none_open, none_close, none_copy, none_copy, none_stored, NULL};
const zcomp_ops_t kLz4 = {
    "lz4", ZCOMP_ID_LZ4, lz4_open, lz4_close, lz4_compress, lz4_decompress, lz4_stored_view, NULL};

}  // namespace

const zcomp_ops_t *const zcomp_table[] = {&kNone, &kLz4, NULL};

int zcomp_stored_head(const zcomp_ctx_t *ctx, uint32_t n) {
  if (ctx == NULL || ctx->h == NULL) return -1;
  if (ctx->h->ops != &kLz4) return 0;
  return n > (uint32_t)INT32_MAX ? -1 : lz4_stored_head((int)n, NULL);
}

int zcomp_pack_in_place(zcomp_ctx_t *ctx, void *dst, int head, int n, int cap, void *scratch, int scratch_cap) {
  if (ctx == NULL || ctx->h == NULL || dst == NULL || head < 0 || n < 0 || cap < 0 || (int64_t)head + n > cap)
    return -1;
  if (n == 0) return 0;
  uint8_t *d = static_cast<uint8_t *>(dst);
  if (ctx->h->ops == &kLz4) return lz4_pack_in_place(ctx->h->state, d, head, n, cap, scratch, scratch_cap);
  // Any other codec packs from scratch; "none" only moves the bytes down.
  if (ctx->h->ops == &kNone) {
    if (head > 0) memmove(d, d + head, (size_t)n);
    return n;
  }
  if (scratch == NULL || scratch_cap < n) return -1;
  memcpy(scratch, d + head, (size_t)n);
  return zcomp_pack(ctx, scratch, n, dst, cap);
}
