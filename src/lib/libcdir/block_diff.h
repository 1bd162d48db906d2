// The block walk of one compare window: which byte ranges of the window
// differ, decided from the two ordered lists of per-block digests. Pure, so
// the rule can be tested without files or threads.
#pragma once

#include <stdint.h>

// Receives one differing range [off, off + len) relative to the window;
// non-zero stops the walk.
typedef int (*cdir_block_add_t)(void *user, int off, int len);

typedef struct cdir_block_walk_s {
  uint64_t equal_bytes;  // bytes of blocks whose digests matched
  uint64_t diff_bytes;   // bytes handed to add
  uint64_t walked;       // bytes of the window covered by the walk
} cdir_block_walk_t;

// Compares src[i] with dst[i] for i < min(src_n, dst_n) (digest texts; the
// order matters, so swapped blocks differ) over a window of window_len bytes
// cut into blocks of block bytes (the last may be short). Blocks past either
// list are not walked. stop (may be NULL) is polled between blocks. 0; -1
// when a list holds more digests than the window has blocks, or add failed.
int cdir_block_walk(const char *const *src, uint32_t src_n, const char *const *dst, uint32_t dst_n,
                    uint32_t window_len, uint32_t block, cdir_block_add_t add, void *user,
                    int (*stop)(void *), void *stop_user, cdir_block_walk_t *out);
