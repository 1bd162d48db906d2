// Slab and pool managers over an item pool.
#include "libpal/memory/mem_alloc_mgr.h"

#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

// A record over a new pool made from an all-zero creation record but for
// item_size; NULL when either allocation fails.
mem_alloc_mgr_t *mgr_new(int type, uint32_t item_size) {
  // Sets everything the two kinds of manager share. The malloc union is left for the caller to
  // fill, and nothing in the record tells which member is in use, so a manager must only be passed
  // to the functions of its own kind.
  mem_alloc_mgr_t *m = static_cast<mem_alloc_mgr_t *>(os_malloc0(sizeof(mem_alloc_mgr_t)));
  if (m == NULL) return NULL;
  // Type 0 is the only manager there is.
  PL_ASSERT_TXT(type == 0, "0");
  lbuf_param_t p;
  memset(&p, 0, sizeof p);
  p.item_size = item_size;
  m->pool = lbuf_init(&p);
  if (m->pool == NULL) {
    os_free(m);
    return NULL;
  }
  m->type = type;
  m->free = lbuf_free;
  m->clear = lbuf_clear;
  m->destroy = lbuf_exit;
  return m;
}

void mgr_exit(mem_alloc_mgr_t *m) {
  if (m == NULL) return;
  // The pool goes first, since its pointer is kept in the record freed next.
  m->destroy(m->pool);
  os_free(m);
}

}  // namespace

mem_alloc_mgr_t *mem_slab_mgr_init(int type, void *reserved, uint32_t item_size) {
  (void)reserved;
  mem_alloc_mgr_t *m = mgr_new(type, item_size);
  if (m == NULL) return NULL;
  m->malloc.slab = lbuf_slab_malloc;
  // Kept for mem_slab_mgr_malloc0, which has to know how many bytes to clear.
  m->item_size = item_size;
  return m;
}

void mem_slab_mgr_exit(mem_alloc_mgr_t *m) { mgr_exit(m); }
void mem_slab_mgr_clear(mem_alloc_mgr_t *m) { m->clear(m->pool); }
void *mem_slab_mgr_malloc(mem_alloc_mgr_t *m) { return m->malloc.slab(m->pool); }

void *mem_slab_mgr_malloc0(mem_alloc_mgr_t *m) {
  void *p = m->malloc.slab(m->pool);
  if (p != NULL) memset(p, 0, m->item_size);
  return p;
}

void mem_slab_mgr_free(mem_alloc_mgr_t *m, void *item) { m->free(m->pool, item); }

mem_alloc_mgr_t *mem_pool_mgr_init(int type, void *reserved1, uint32_t reserved2) {
  (void)reserved1;
  (void)reserved2;
  // Item size 0 because each mem_pool_mgr_malloc call brings its own size; m->item_size stays 0
  // too.
  mem_alloc_mgr_t *m = mgr_new(type, 0);
  if (m == NULL) return NULL;
  m->malloc.pool = lbuf_malloc;
  return m;
}

void mem_pool_mgr_exit(mem_alloc_mgr_t *m) { mgr_exit(m); }
void mem_pool_mgr_clear(mem_alloc_mgr_t *m) { m->clear(m->pool); }
void *mem_pool_mgr_malloc(mem_alloc_mgr_t *m, uint32_t size) { return m->malloc.pool(m->pool, size); }

void mem_pool_mgr_free(mem_alloc_mgr_t *m, void *item) {
  // With no free procedure the item simply stays in the pool until the manager is cleared or
  // destroyed.
  if (m->free != NULL) m->free(m->pool, item);
}

char *mem_pool_mgr_strdup(mem_alloc_mgr_t *m, const char *s) {
  const size_t len = strlen(s);
  // The size passed on is len + 1 in 32 bits; a length of UINT32_MAX would wrap it to 0.
  if (len >= UINT32_MAX) return NULL;
  char *p = static_cast<char *>(m->malloc.pool(m->pool, (uint32_t)len + 1));
  if (p != NULL) memcpy(p, s, len + 1);
  return p;
}
