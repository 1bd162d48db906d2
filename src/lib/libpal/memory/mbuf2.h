// Block array: blocks of one area handed out one after another, each with a
// descriptor that travels with it to a worker. No lock and no events: one
// thread hands out the blocks, each worker alone touches its block until the
// owner's pass is over, and the owner resets the array between passes.
#pragma once

#include <stdint.h>

typedef struct mbuf2_block_s {
  uint8_t *data;  // the block; set by mbuf2_get_block
  uint32_t len;   // the caller's: bytes in the block
  uint32_t idx;   // the caller's: the block's number in the pass
  void *ctx;      // the caller's: the owner's pointer
} mbuf2_block_t;

typedef struct mbuf2_s {
  uint32_t block_size;
  uint32_t max_idx;    // blocks handed out per pass: all_size / block_size
  uint32_t alloc_idx;  // blocks handed out in this pass
  uint8_t *data;       // whole blocks covering all_size
  mbuf2_block_t *blocks;  // one per block of the area, allocated with the record
} mbuf2_t;

// An array over all_size bytes of block_size blocks, or NULL.
mbuf2_t *mbuf2_init(uint32_t all_size, uint32_t block_size);
int mbuf2_exit(mbuf2_t *m);
// The next pass hands out the blocks from the first again.
void mbuf2_reset(mbuf2_t *m);
// The next block's descriptor, or NULL once max_idx blocks are out.
mbuf2_block_t *mbuf2_get_block(mbuf2_t *m);
