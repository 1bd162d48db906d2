// Byte buffer, blob cursor and single-allocation helpers.
#include "libpal/memory/mem_buf.h"

#include <stdarg.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"

void mem_buf_zero(mem_buf_t *b) {
  b->data = NULL;
  b->len = 0;
  b->cap = 0;
}

// Grows only, and in whole pages: n 4097 gives cap 8192. A request for 0 bytes succeeds without
// allocating, so data may still be NULL afterwards. Any growth can move the block, which makes
// pointers into the old data stale.
int mem_buf_reserve(mem_buf_t *b, uint32_t n) {
  if (b->cap >= n) return 0;
  const uint64_t cap = ((uint64_t)n + MEM_BUF_PAGE - 1) / MEM_BUF_PAGE * MEM_BUF_PAGE;
  if (cap > UINT32_MAX) return -1;
  // The result goes to p first, so that a failed call does not lose the old block.
  char *p = static_cast<char *>(os_realloc(b->data, (unsigned)cap));
  if (p == NULL) return -1;
  b->data = p;
  b->cap = (uint32_t)cap;
  return 0;
}

// Overwrites the fields without freeing, so a buffer that still owns data must go through
// mem_buf_exit first.
int mem_buf_init(mem_buf_t *b, uint32_t cap) {
  mem_buf_zero(b);
  return mem_buf_reserve(b, cap);
}

// The source must not lie in b's own data, because growth may move the block before the copy. With
// len 4000 and n 200 the need is 4201, the doubled wish 8402, and the new cap 12288.
int mem_buf_append(mem_buf_t *b, const void *p, uint32_t n) {
  // Gives even an append of 0 bytes a block to hold its NUL.
  if (b->cap == 0 && mem_buf_reserve(b, MEM_BUF_PAGE) != 0) return -1;
  const uint64_t need = (uint64_t)b->len + n + 1;
  if (need > UINT32_MAX) return -1;
  if (b->cap < need) {
    // Twice the need, or the need alone where the double no longer fits.
    const uint64_t want = 2 * need <= UINT32_MAX - (MEM_BUF_PAGE - 1) ? 2 * need : need;
    if (mem_buf_reserve(b, (uint32_t)want) != 0) return -1;
  }
  if (n > 0) memcpy(b->data + b->len, p, n);
  b->len += n;
  b->data[b->len] = '\0';
  return 0;
}

// Bytes between the old and the new length are whatever the block held; the caller fills them.
// With n equal to cap there is no room behind them for a NUL.
int mem_buf_set_len(mem_buf_t *b, uint32_t n) {
  if (mem_buf_reserve(b, n) != 0) return -1;
  b->len = n;
  return 0;
}

int mem_buf_clear(mem_buf_t *b) {
  b->len = 0;
  if (b->data != NULL) b->data[0] = '\0';
  return 0;
}

int mem_buf_exit(mem_buf_t *b) {
  os_free(b->data);
  mem_buf_zero(b);
  return 0;
}

mem_buf_t *mem_buf_new(void) {
  mem_buf_t *b = static_cast<mem_buf_t *>(os_malloc0(sizeof(mem_buf_t)));
  if (b == NULL) return NULL;
  if (mem_buf_init(b, MEM_BUF_PAGE) != 0) {
    os_free(b);
    return NULL;
  }
  return b;
}

void mem_buf_free(mem_buf_t *b) {
  if (b == NULL) return;
  mem_buf_exit(b);
  os_free(b);
}

int mem_buf_write(mem_buf_t *b, const void *p, uint32_t n) {
  if (mem_buf_append(b, p, n) != 0) return -1;
  return (int)n;
}

int mem_buf_detach(mem_buf_t *b, char **out) {
  if (b->len > 0) {
    *out = b->data;
  } else {
    os_free(b->data);
    *out = NULL;
  }
  // Ownership has passed to the caller; forgetting the pointer keeps a later mem_buf_exit from
  // freeing it again.
  mem_buf_zero(b);
  return 0;
}

int mem_buf_reset(mem_buf_t *b) { return mem_buf_clear(b); }

mem_blob_t *mem_blob_new(const void *data, uint32_t size) {
  mem_blob_t *b = static_cast<mem_blob_t *>(os_malloc0(sizeof(mem_blob_t)));
  if (b == NULL) return NULL;
  b->data = os_memdup(data, size);
  // An empty blob may have NULL data; only a missing copy of real bytes is a failure.
  if (b->data == NULL && size > 0) {
    os_free(b);
    return NULL;
  }
  b->size = size;
  return b;
}

void mem_blob_free(mem_blob_t *b) {
  if (b == NULL) return;
  os_free(b->data);
  os_free(b);
}

uint32_t mem_blob_read(mem_blob_t *b, void *buf, uint32_t n) {
  const uint32_t left = b->pos < b->size ? b->size - b->pos : 0;
  const uint32_t k = n < left ? n : left;
  if (k > 0) memcpy(buf, static_cast<const char *>(b->data) + b->pos, k);
  b->pos += k;
  return k;
}

int mem_blob_take(mem_blob_t *b, mem_buf_t *s) {
  os_free(b->data);
  b->data = s->data;
  b->size = s->len;
  b->pos = 0;
  mem_buf_zero(s);
  return 0;
}

// Parts follow each other without padding: sizes 16, 8 and 4 make a block of 28 bytes with parts
// at 16 and 24, so the sizes decide each part's alignment. Arguments are read by type, so every
// size must be passed as a uint32_t and the list must end in a null pointer.
void *mem_calloc_parts(uint32_t size0, ...) {
  // First pass: the total, checked against the allocator's 32-bit size.
  uint64_t total = size0;
  va_list ap;
  va_start(ap, size0);
  for (void **pk = va_arg(ap, void **); pk != NULL; pk = va_arg(ap, void **)) total += va_arg(ap, uint32_t);
  va_end(ap);
  char *block = NULL;
  // An all-empty list still gets a block of its own, so NULL always means failure.
  if (total <= UINT32_MAX) block = static_cast<char *>(os_malloc0(total > 0 ? (unsigned)total : 1u));
  // Second pass: the part pointers, all NULL when there is no block.
  uint64_t at = size0;
  va_start(ap, size0);
  for (void **pk = va_arg(ap, void **); pk != NULL; pk = va_arg(ap, void **)) {
    *pk = block != NULL ? block + at : NULL;
    // The size is consumed even when there is no block, to keep the pointer and size pairs in
    // step.
    at += va_arg(ap, uint32_t);
  }
  va_end(ap);
  return block;
}

// Measures in a first pass and copies in a second, so the strings must not change in between. "ab"
// and "" pack into 4 bytes. An empty list gives NULL as a failure does.
void *mem_strs_pack(uint32_t *out_len, ...) {
  uint64_t total = 0;
  va_list ap;
  va_start(ap, out_len);
  for (const char *s = va_arg(ap, const char *); s != NULL; s = va_arg(ap, const char *)) total += strlen(s) + 1;
  va_end(ap);
  if (out_len != NULL) *out_len = 0;
  if (total == 0 || total > UINT32_MAX) return NULL;
  char *block = static_cast<char *>(os_malloc((unsigned)total));
  if (block == NULL) return NULL;
  char *p = block;
  va_start(ap, out_len);
  for (const char *s = va_arg(ap, const char *); s != NULL; s = va_arg(ap, const char *)) {
    const size_t n = strlen(s) + 1;
    memcpy(p, s, n);
    p += n;
  }
  va_end(ap);
  if (out_len != NULL) *out_len = (uint32_t)total;
  return block;
}
