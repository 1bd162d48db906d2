// The block walk of one compare window.
#include "libcdir/block_diff.h"

#include <string.h>

// Walks both digest lists in step and reports each differing block by offset and length. A window
// of 10 with blocks of 4 has 3 blocks, of 4, 4 and 2 bytes. A NULL digest counts as different. A
// stop still returns 0, so callers must compare walked with the window length.
int cdir_block_walk(const char *const *src, uint32_t src_n, const char *const *dst, uint32_t dst_n,
                    uint32_t window_len, uint32_t block, cdir_block_add_t add, void *user,
                    int (*stop)(void *), void *stop_user, cdir_block_walk_t *out) {
  *out = {};
  if (block == 0) return -1;
  const uint32_t blocks = static_cast<uint32_t>((static_cast<uint64_t>(window_len) + block - 1) / block);
  const uint32_t n = src_n < dst_n ? src_n : dst_n;
  if (n > blocks) return -1;
  uint32_t left = window_len;
  for (uint32_t i = 0; i < n && left > 0; i++) {
    if (stop != NULL && stop(stop_user)) break;
    const uint32_t b = left < block ? left : block;
    if (src[i] != NULL && dst[i] != NULL && strcmp(src[i], dst[i]) == 0) {
      out->equal_bytes += b;
    } else {
      if (add(user, static_cast<int>(static_cast<uint64_t>(i) * block), static_cast<int>(b)) != 0) return -1;
      out->diff_bytes += b;
    }
    out->walked += b;
    left -= b;
  }
  return 0;
}
