// Growable byte buffer, read cursor over a block, and single-allocation
// helpers. None of them locks.
#pragma once

#include <stdint.h>

#define MEM_BUF_PAGE 4096

// A NUL-terminated byte buffer: after every append data[len] is NUL. cap is
// 0 or a multiple of MEM_BUF_PAGE.
typedef struct mem_buf_s {
  char *data;
  uint32_t len;
  uint32_t cap;
} mem_buf_t;

void mem_buf_zero(mem_buf_t *b);  // data NULL, len and cap 0; frees nothing
// cap >= n: 0. Else reallocates to n raised to whole pages; -1 (the old block
// kept) when memory is short or the size does not fit 32 bits.
int mem_buf_reserve(mem_buf_t *b, uint32_t n);
int mem_buf_init(mem_buf_t *b, uint32_t cap);  // zero, then reserve cap
// Appends n bytes. Growth reserves twice the need (len + n + 1) so that
// appending is amortised constant time. 0, or -1 with the buffer unchanged.
int mem_buf_append(mem_buf_t *b, const void *p, uint32_t n);
int mem_buf_set_len(mem_buf_t *b, uint32_t n);  // reserve n, len = n; no NUL written
int mem_buf_clear(mem_buf_t *b);  // len 0, data[0] NUL when there is data; cap kept
int mem_buf_exit(mem_buf_t *b);   // frees data; zeroed
mem_buf_t *mem_buf_new(void);     // initialised with one page; NULL when memory is short
void mem_buf_free(mem_buf_t *b);  // NULL ignored
int mem_buf_write(mem_buf_t *b, const void *p, uint32_t n);  // n, or -1
// Hands a non-empty buffer's data to *out (freed by the caller with os_free);
// an empty buffer frees its data and gives NULL. b is zeroed. Returns 0.
int mem_buf_detach(mem_buf_t *b, char **out);
int mem_buf_reset(mem_buf_t *b);  // mem_buf_clear

// Read cursor over an owned copy of a block.
typedef struct mem_blob_s {
  void *data;
  uint32_t pos;   // next byte to read
  uint32_t size;
} mem_blob_t;

mem_blob_t *mem_blob_new(const void *data, uint32_t size);  // NULL when memory is short
void mem_blob_free(mem_blob_t *b);                           // NULL ignored
// Copies min(n, size - pos) bytes and advances; 0 at the end.
uint32_t mem_blob_read(mem_blob_t *b, void *buf, uint32_t n);
// Frees b's data and takes s's (size s->len, pos 0); s is zeroed. Returns 0.
int mem_blob_take(mem_blob_t *b, mem_buf_t *s);

// One zeroed block of size0 + size1 + ... + sizeN bytes, carved into parts:
// part 0 starts at the block, *pk at the block + size0 + ... + size(k-1).
// Arguments: u32 size0, then pairs (void **pk, u32 sizek), ended by a NULL
// part pointer. NULL, with every part pointer set to NULL, when memory is
// short or the total does not fit 32 bits. Free the block with os_free.
void *mem_calloc_parts(uint32_t size0, ...);
// Every string with its NUL packed into one new block (freed with os_free);
// *out_len, when given, receives the block's size. Arguments end with NULL.
// NULL, with *out_len 0, when memory is short or the size does not fit 32 bits.
void *mem_strs_pack(uint32_t *out_len, ...);
