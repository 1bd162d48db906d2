// Block pipe: a single-producer, single-consumer pipe of equal-sized blocks
// over one area, filled linearly from its start in each pass. The producer
// fills the block at the write index in place (mbuf_alloc) and commits it
// (mbuf_alloc_unref); the consumer digests the oldest block in place
// (mbuf_read_ref) and releases it (mbuf_read_unref). A block shorter than
// block_size ends a stream. The owner resets the pipe between passes.
//
// Block data is touched without the lock: the producer writes only the block
// at the write index, the consumer reads only blocks between the read and
// write indexes. `used`, the indexes and the short block change only under
// the lock; both indexes only grow within a pass. Time-outs are milliseconds
// (0 does not wait, -1 waits without a limit).
#pragma once

#include <stdint.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"

typedef struct mbuf_s {
  uint32_t all_size;
  uint32_t block_size;
  uint32_t used;           // committed and not yet released
  uint32_t max;            // blocks per pass: all_size / block_size
  uint8_t *data;           // all_size bytes
  uint8_t *short_block;    // last block committed short of block_size, or NULL
  uint32_t short_len;
  int read_idx;            // blocks released in this pass
  int write_idx;           // blocks committed in this pass
  pl_mutex_t *lock;
  pcond_t *data_event;     // signalled after each commit
  pcond_t *release_event;  // signalled after each release
} mbuf_t;

// A pipe of all_size / block_size blocks, or NULL (soft assertion, or
// "max_queue_size=%d <=0 error\n" when not one block fits).
mbuf_t *mbuf_init(uint32_t all_size, uint32_t block_size);
// Frees the pipe; 0, or -1 for NULL.
int mbuf_exit(mbuf_t *m);
// Starts a new pass; only while the other side is idle.
void mbuf_reset(mbuf_t *m);

// Producer. The block to fill next, or NULL when max blocks are in use or
// the pass has reached the end of the area.
void *mbuf_alloc(mbuf_t *m);
// Commits the block from mbuf_alloc holding size (1..block_size) bytes.
void mbuf_alloc_unref(mbuf_t *m, uint32_t size);
// Copies one block in: 0, or -1 when refused or no block is free.
int mbuf_write(mbuf_t *m, const void *block, uint32_t size);
// mbuf_write after waiting (at most twice ms) for a release while full.
int mbuf_write_wait(mbuf_t *m, const void *block, uint32_t size, int ms);
int mbuf_is_full(mbuf_t *m);
int mbuf_is_empty(mbuf_t *m);
// Waits up to ms for a release, then answers mbuf_is_empty.
int mbuf_wait_empty(mbuf_t *m, int ms);

// Consumer. The oldest unreleased block with its length in *len, or NULL.
void *mbuf_read_ref(mbuf_t *m, uint32_t *len);
// The same, waiting up to ms for a commit while the pipe is empty.
void *mbuf_read_ref_wait(mbuf_t *m, uint32_t *len, int ms);
// Releases the oldest block: 0, or -1 when none is held.
int mbuf_read_unref(mbuf_t *m);
// Copies the oldest block into buf (len >= block_size) and releases it: its
// length, 0 when none came within ms, -1 when refused.
int mbuf_read_wait(mbuf_t *m, void *buf, uint32_t len, int ms);
