// Difference recorder: compares pairs of equal-length buffers standing for
// the same place in two files and records where they differ, and two byte
// tools. The recorder takes no lock: one thread uses it.
#pragma once

#include <stdint.h>

#include "libpal/memory/lbuf.h"

#define MDIFF_STOP_AT_LIMIT 0x1  // stop (status -4) once `limit` records are kept
#define MDIFF_BS_MODE 0x4        // one record per differing block, else per byte

// Status values; a comparison that finds nothing leaves the status alone.
#define MDIFF_ST_NOMEM (-1)      // a record could not be allocated
#define MDIFF_ST_LEN (-2)        // the two lengths differ
#define MDIFF_ST_DIFF (-3)       // a difference was recorded
#define MDIFF_ST_LIMIT (-4)      // the limit was reached with MDIFF_STOP_AT_LIMIT

typedef struct mem_diff_s {
  uint32_t flag;
  int64_t limit;     // records to keep
  uint8_t full;      // limit reached: later differences are counted only
  uint64_t count;    // differences seen (blocks or bytes), recorded or not
  int status;
  uint64_t end;      // offset just past the last range compared
  lbuf_t *records;   // records in the order found
} mem_diff_t;

// Block-mode record.
typedef struct mem_diff_bs_rec_s {
  uint64_t offset;
} mem_diff_bs_rec_t;

// Byte-mode record.
typedef struct mem_diff_byte_rec_s {
  uint64_t offset;
  uint8_t a;  // the byte of the first buffer
  uint8_t b;  // the byte of the second buffer
  uint8_t pad[6];
} mem_diff_byte_rec_t;

static_assert(sizeof(mem_diff_bs_rec_t) == 8, "block record size");
static_assert(sizeof(mem_diff_byte_rec_t) == 16, "byte record size");

// A new recorder, or NULL when it or its record pool cannot be made.
mem_diff_t *mem_diff_init(uint32_t flags, int limit);
void mem_diff_exit(mem_diff_t *d);

// Block mode only (hard assertion): one differing block of len bytes at
// offset. 0, -1 (no memory) or -4 (limit reached with MDIFF_STOP_AT_LIMIT).
int mem_diff_add_bs(mem_diff_t *d, uint64_t offset, uint32_t len);

// Compares a and b, which stand at `offset`. 0, -1, -2 (lengths differ) or
// -4. quick: test the whole range with one memcmp first in byte mode.
int mem_diff_cmp_imp(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen,
                     int quick);
int mem_diff_cmp(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen);
int mem_diff_cmp_bytes(mem_diff_t *d, uint64_t offset, const void *a, uint32_t alen, const void *b, uint32_t blen);

int mem_diff_set_status(mem_diff_t *d, int status);
int mem_diff_get_status(const mem_diff_t *d);
lbuf_t *mem_diff_get_records(const mem_diff_t *d);
uint64_t mem_diff_get_record_count(const mem_diff_t *d);
uint64_t mem_diff_get_count(const mem_diff_t *d);
uint64_t mem_diff_get_end(const mem_diff_t *d);

// 1 when each of the len bytes equals (uint8_t)c; len 0 gives 1 and reads
// nothing.
int mem_is_all(const void *buf, int c, uint32_t len);
// Replaces every byte equal to from by to; returns how many were replaced.
int mem_replace_byte(void *buf, uint32_t len, int from, int to);
