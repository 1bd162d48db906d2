/*
 * Sets up one data area and one record with the block descriptors directly behind it, then hands
 * the blocks out in order. mbuf2_get_block advances alloc_idx by one per call and mbuf2_reset puts
 * it back to 0. A descriptor's data pointer is filled in only when its block is handed out.
 */
#include "libpal/memory/mbuf2.h"

#include <stddef.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

mbuf2_t *mbuf2_init(uint32_t all_size, uint32_t block_size) {
  PL_CHK_ASSERT(all_size>2, NULL);
  PL_CHK_ASSERT(block_size>0, NULL);
  const uint64_t n = ((uint64_t)all_size + block_size - 1) / block_size;
  const uint64_t data_bytes = n * block_size;
  const uint64_t rec_bytes = sizeof(mbuf2_t) + n * sizeof(mbuf2_block_t);
  // The allocator takes an unsigned size; an area that rounds up past it
  // cannot be made.
  if (data_bytes > UINT32_MAX || rec_bytes > UINT32_MAX) return NULL;
  uint8_t *data = static_cast<uint8_t *>(os_malloc((unsigned)data_bytes));
  if (data == NULL) return NULL;
  mbuf2_t *m = static_cast<mbuf2_t *>(os_malloc0((unsigned)rec_bytes));
  if (m == NULL) {
    os_free(data);
    return NULL;
  }
  m->block_size = block_size;
  // Rounded down, where the area above is rounded up: all_size 10 and block_size 4 allocate 3
  // blocks (12 bytes) but hand out 2.
  m->max_idx = all_size / block_size;
  m->alloc_idx = 0;
  m->data = data;
  m->blocks = reinterpret_cast<mbuf2_block_t *>(reinterpret_cast<uint8_t *>(m) + sizeof(mbuf2_t));
  return m;
}

int mbuf2_exit(mbuf2_t *m) {
  if (m == NULL) return 0;
  os_free(m->data);
  os_free(m);
  return 0;
}

void mbuf2_reset(mbuf2_t *m) {
  PL_CHK_ASSERT_VOID(m != NULL);
  m->alloc_idx = 0;
}

mbuf2_block_t *mbuf2_get_block(mbuf2_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", NULL);
  mbuf2_t *ctx = m;
  PL_CHK_ASSERT(ctx->alloc_idx<ctx->max_idx, NULL);
  mbuf2_block_t *b = &m->blocks[m->alloc_idx];
  b->data = m->data + (size_t)m->alloc_idx * m->block_size;
  m->alloc_idx++;
  return b;
}
