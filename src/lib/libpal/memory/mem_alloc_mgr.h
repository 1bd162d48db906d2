// Allocation managers: a record of procedures over an item pool that a
// container calls without knowing the pool. A slab manager hands out items of
// one fixed size, a pool manager items of any size. Destroying a manager
// destroys its pool and every item still live in it.
#pragma once

#include <stdint.h>

#include "libpal/memory/lbuf.h"

typedef void *(*mem_slab_malloc_proc_t)(lbuf_t *pool);
typedef void *(*mem_pool_malloc_proc_t)(lbuf_t *pool, uint32_t size);
typedef void (*mem_free_proc_t)(lbuf_t *pool, void *item);
typedef void (*mem_pool_proc_t)(lbuf_t *pool);

typedef struct mem_alloc_mgr_s {
  int type;            // only 0 exists
  lbuf_t *pool;
  uint32_t item_size;  // slab managers only
  union {
    mem_slab_malloc_proc_t slab;  // slab manager: no size
    mem_pool_malloc_proc_t pool;  // pool manager: size in bytes
  } malloc;
  mem_free_proc_t free;
  mem_pool_proc_t clear;
  mem_pool_proc_t destroy;
} mem_alloc_mgr_t;

// Slab manager over a new pool of item_size items; reserved is ignored. NULL
// when memory is short. A type other than 0 is a hard assertion.
mem_alloc_mgr_t *mem_slab_mgr_init(int type, void *reserved, uint32_t item_size);
void mem_slab_mgr_exit(mem_alloc_mgr_t *m);
void mem_slab_mgr_clear(mem_alloc_mgr_t *m);
void *mem_slab_mgr_malloc(mem_alloc_mgr_t *m);
// item_size zero bytes.
void *mem_slab_mgr_malloc0(mem_alloc_mgr_t *m);
void mem_slab_mgr_free(mem_alloc_mgr_t *m, void *item);

// Pool manager over a new pool of items of any size.
mem_alloc_mgr_t *mem_pool_mgr_init(int type, void *reserved1, uint32_t reserved2);
void mem_pool_mgr_exit(mem_alloc_mgr_t *m);
void mem_pool_mgr_clear(mem_alloc_mgr_t *m);
void *mem_pool_mgr_malloc(mem_alloc_mgr_t *m, uint32_t size);
void mem_pool_mgr_free(mem_alloc_mgr_t *m, void *item);
char *mem_pool_mgr_strdup(mem_alloc_mgr_t *m, const char *s);
