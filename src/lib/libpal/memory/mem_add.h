// Digest sum table: for one digest algorithm, the digest of every block of a
// file in its slot and the column sums of all digests added (sum i is the
// sum of byte i of every digest), which do not depend on the order in which
// blocks were digested. The sums travel as a "%x," text list so that an
// interrupted file hash can be resumed.
//
// Only mem_add_buf locks: workers may add digests at once; every other call
// runs on one thread while no digest is being added.
#pragma once

#include <stdint.h>

#include "libpal/env/pl_alloc.h"

typedef struct mem_add_s {
  int len;               // digest length in bytes
  int r_count;           // record slots (blocks); 0 = no per-block records
  uint32_t *sums;        // [len] column sums
  uint8_t *records;      // [r_count * len], digest of block i at i * len
  char *text;            // [2 * len + 1] scratch for one digest as hex
  uint32_t text_size;
  uint32_t sums_size;    // 4 * len
  int now_r_count;       // digests added since the last reset or rewind
  uint64_t adds;         // digests added since creation
  pl_mutex_t *lock;      // guards mem_add_buf
} mem_add_t;

// A table for len-byte digests with r_count record slots; sums restored from
// sum_text when it is given and not empty (a text that does not restore is
// logged with "set_sum [%s] failed\n" and the sums stay 0). NULL when len is
// not positive, the sizes do not fit 32 bits, or memory is short.
mem_add_t *mem_add_malloc(int len, int r_count, const char *sum_text);
void mem_add_free(mem_add_t *a);  // NULL ignored

void mem_add_reset(mem_add_t *a);   // sums 0, now_r_count 0
void mem_add_rewind(mem_add_t *a);  // now_r_count 0

// Stores the len-byte digest in slot r_idx and adds it to the sums. A NULL
// digest or a slot index outside 0..r_count-1 is a hard assertion.
void mem_add_buf(mem_add_t *a, const uint8_t *digest, int r_idx);

// out[i] = CRC-8 of the four bytes (host order) of sum i; -1 when outlen < len.
int mem_add_get_sum(mem_add_t *a, uint8_t *out, uint32_t outlen);
uint64_t mem_add_get_count(mem_add_t *a);

// The sums as lowercase hex joined by "," (31, 0, 255 give "1f,0,ff"). 0, or
// -1 with out empty when the text does not fit size.
int mem_add_get_sum_text(mem_add_t *a, char *out, uint32_t size);
// The first now_r_count slot digests as lowercase hex joined by "|". 0, or
// -1 with out empty when the text does not fit size.
int mem_add_get_record(mem_add_t *a, char *out, uint32_t size);

// Restores the sums from a text of mem_add_get_sum_text: exactly len fields,
// each a hex number that fits 32 bits. 0; or -1 with the sums unchanged when
// any field is refused. now_r_count becomes 0 either way.
int mem_add_set_sum(mem_add_t *a, const char *text);
