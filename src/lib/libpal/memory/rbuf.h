// Ring of fixed-size slots carrying length-prefixed blocks from writers to
// readers in other threads. Writers never block: a full ring drops its oldest
// block (counted in drop_count / drop_byte) to make room.
//
// A slot is the block's length (u16, or u32 when block_size > 65535, host
// byte order) followed by at most block_size data bytes. Invariants:
// write_idx - read_idx == count <= MaxQueueSize, and data_size is the sum of
// the lengths of the held blocks. Log records carry the tag "bsv".
#pragma once

#include <stdint.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"

typedef struct rbuf_s {
  uint32_t all_size;      // bytes of the data area
  uint32_t BlockSize;     // slot stride: block_size + bs_byte
  uint32_t count;         // blocks held
  uint32_t MaxQueueSize;  // slots: all_size / BlockSize, at least 2
  uint8_t *data;
  uint64_t read_idx;      // blocks taken out (read or dropped)
  uint64_t write_idx;     // blocks written
  uint64_t write_byte;
  uint64_t write_count;
  uint64_t read_byte;     // data bytes read, prefixes not counted
  uint64_t read_count;    // read calls that took the lock
  uint64_t drop_byte;
  uint64_t drop_count;
  uint32_t data_size;     // data bytes held; atomic, read without the lock
  pl_mutex_t *lock;       // guards everything but data_size
  pcond_t *data_event;    // signalled after each write
  pcond_t *space_event;   // signalled after each read call that took the lock
  uint8_t wide;           // block_size > 65535
  uint32_t bs_byte;       // prefix width: 2, or 4 when wide
} rbuf_t;

typedef struct rbuf_stat_s {
  uint64_t write_byte;
  uint64_t read_byte;
  uint64_t drop_byte;
  uint64_t write_count;
  uint64_t read_count;
  uint64_t drop_count;
} rbuf_stat_t;

// Walks a buffer filled by a raw read of a ring with 2-byte prefixes; set up
// with the filled length and offset 0.
typedef struct rbuf_iter_s {
  uint8_t *buffer;
  uint32_t length;  // bytes filled
  uint32_t offset;  // next prefix
} rbuf_iter_t;

typedef void (*rbuf_read_proc_t)(const void *data, uint32_t length);

// A ring over all_size bytes for blocks of up to block_size bytes, or NULL
// (soft assertion, or "MaxQueueSize=%d <2 error\n" when fewer than two slots
// fit).
rbuf_t *rbuf_init(uint32_t all_size, uint32_t block_size);
int rbuf_exit(rbuf_t *rb);
// Back to the state after creation; only while no other thread uses it.
int rbuf_clear(rbuf_t *rb);

// Reserves the next slot for `size` bytes (dropping the oldest block when
// full), writes its prefix, counts the block in data_size and returns its
// data part with the lock held; the caller fills it and calls rbuf_unlock,
// which releases the lock and wakes a reader. NULL (nothing locked) for size
// 0 or above block_size.
void *rbuf_alloc_lock(rbuf_t *rb, uint32_t size);
void rbuf_unlock(rbuf_t *rb);

// Copies one block in; never waits. 0 / -1.
int rbuf_write(rbuf_t *rb, const void *block, uint32_t size);
// Waits (at most twice ms) while the ring is full, then writes: 0, -1, or
// the wait's own code (-2 on time-out). A waiting writer keeps one slot free.
int rbuf_write_wait(rbuf_t *rb, const void *block, uint32_t size, int ms);

#define RBUF_READ_RAW 0   // prefix and data of each block, while a whole slot fits
#define RBUF_READ_ONE 1   // data of one block
#define RBUF_READ_PROC 2  // proc(data, length) for every held block, under the lock
#define RBUF_READ_DATA 3  // data of blocks back to back, while a whole block fits

// The one reader: bytes copied (types 0, 1, 3), 0 for type 2 and when the
// ring stays empty (types 0, 1, 3 wait on it at most twice ms), -1 when
// refused.
int rbuf_read_imp(rbuf_t *rb, void *buf_or_proc, uint32_t len, int type, int ms);
int rbuf_read_raw(rbuf_t *rb, void *buf, uint32_t len);
int rbuf_read_one(rbuf_t *rb, void *buf, uint32_t len);
int rbuf_read_one_wait(rbuf_t *rb, void *buf, uint32_t len, int ms);
int rbuf_read_proc(rbuf_t *rb, rbuf_read_proc_t proc);
int rbuf_read(rbuf_t *rb, void *buf, uint32_t len);
int rbuf_read_wait(rbuf_t *rb, void *buf, uint32_t len, int ms);

uint32_t rbuf_data_size(rbuf_t *rb);  // no lock
int rbuf_is_full(rbuf_t *rb);         // count + 1 >= MaxQueueSize
int rbuf_is_empty(rbuf_t *rb);
int rbuf_has_drop(rbuf_t *rb);        // no lock
uint64_t rbuf_get_drop_count(rbuf_t *rb);
int rbuf_get_stat(rbuf_t *rb, rbuf_stat_t *out);

// The next block of a raw-read buffer: its data with *len set, or NULL at
// the end of the filled part or when a prefix claims more than is filled.
void *rbuf_iter_next(rbuf_iter_t *it, uint32_t *len);
