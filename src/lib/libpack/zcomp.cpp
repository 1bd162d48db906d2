// Codec instances, the codec context of a connection and its scratch buffer.
#include <limits.h>
#include <string.h>

#include "libpack/pack.h"
#include "libpack/pack_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/memory.h"

// Builds codec instances from zcomp_table and carries a connection's context through reopen, pack,
// unpack and close. An instance pairs an ops table with the state its open returned, and calls are
// forwarded through that pair. A context needs a successful reopen first; until then packing and
// unpacking return -1. The context also owns one scratch buffer, which exact unpacking fills and
// hands out, so the next exact unpack may overwrite or free those bytes, and closing or reopening
// frees them.
int zcomp_init(void) { return 0; }

// The sum cannot wrap and still fits an int: at the limit, 2113929216 + 8289918 + 16 = 2122219150.
uint32_t zcomp_bound(uint32_t n) {
  if (n > ZCOMP_INPUT_MAX) return 0;
  return n + n / 255 + 16;
}

zcomp_handle_t *zcomp_handle_new(const zcomp_ops_t *ops, void *arg) {
  if (ops == NULL || ops->open == NULL) return NULL;
  zcomp_handle_t *h = static_cast<zcomp_handle_t *>(os_malloc(sizeof(zcomp_handle_t)));
  if (h == NULL) return NULL;
  h->ops = ops;
  h->state = ops->open(arg);
  // NULL is the only sign of a failed open, so a codec without state must still return something
  // else, as none_open does with 1.
  if (h->state == NULL) {
    os_free(h);
    return NULL;
  }
  return h;
}

zcomp_handle_t *zcomp_open_by_name(const char *name, void *arg) {
  if (name == NULL) return NULL;
  for (const zcomp_ops_t *const *p = zcomp_table; *p != NULL; p++) {
    if (strcmp((*p)->name, name) == 0) return zcomp_handle_new(*p, arg);
  }
  return NULL;
}

zcomp_handle_t *zcomp_open_by_id(int id, void *arg) {
  for (const zcomp_ops_t *const *p = zcomp_table; *p != NULL; p++) {
    if ((*p)->id == id) return zcomp_handle_new(*p, arg);
  }
  return NULL;
}

void zcomp_close(zcomp_handle_t *h) {
  if (h == NULL) return;
  if (h->ops->close != NULL) h->ops->close(h->state);
  os_free(h);
}

int zcomp_id(const zcomp_handle_t *h) { return h != NULL ? h->ops->id : -1; }

int zcomp_compress(zcomp_handle_t *h, const void *src, int n, void *dst, int cap) {
  if (h == NULL) return -1;
  return h->ops->compress(h->state, src, n, dst, cap);
}

int zcomp_decompress(zcomp_handle_t *h, const void *src, int n, void *dst, int cap) {
  if (h == NULL) return -1;
  return h->ops->decompress(h->state, src, n, dst, cap);
}

int zcomp_ctx_close(zcomp_ctx_t *ctx) {
  if (ctx == NULL) return 0;
  zcomp_close(ctx->h);
  ctx->h = NULL;
  os_free_align(ctx->scratch);
  ctx->scratch = NULL;
  ctx->scratch_cap = 0;
  return 0;
}

int zcomp_ctx_reopen(zcomp_ctx_t *ctx) {
  if (ctx == NULL) return -1;
  // This also frees the scratch buffer, so pointers handed out earlier end here. It leaves h NULL,
  // which is what a failed open below relies on.
  zcomp_ctx_close(ctx);
  // The name field need not hold a terminator when all 16 bytes are used.
  char name[ZCOMP_NAME_MAX + 1];
  memcpy(name, ctx->name, ZCOMP_NAME_MAX);
  name[ZCOMP_NAME_MAX] = 0;
  zcomp_handle_t *h = name[0] != 0 ? zcomp_open_by_name(name, ctx->arg) : zcomp_open_by_id(ctx->id, ctx->arg);
  if (h == NULL) return -1;
  ctx->h = h;
  ctx->id = h->ops->id;
  return 0;
}

int zcomp_pack(zcomp_ctx_t *ctx, const void *src, int n, void *dst, int cap) {
  if (ctx == NULL || ctx->h == NULL) return -1;
  return zcomp_compress(ctx->h, src, n, dst, cap);
}

int zcomp_unpack(zcomp_ctx_t *ctx, const void *src, int n, void *dst, int cap) {
  if (ctx == NULL || ctx->h == NULL) return -1;
  return zcomp_decompress(ctx->h, src, n, dst, cap);
}

int zcomp_unpack_view(const zcomp_ctx_t *ctx, const void *src, int n, const void **data) {
  if (ctx == NULL || ctx->h == NULL || ctx->h->ops->stored == NULL || src == NULL || n < 0 || data == NULL) return -1;
  return ctx->h->ops->stored(src, n, data);
}

void *zcomp_alloc_align_pagesize(zcomp_ctx_t *ctx, uint32_t size) {
  if (ctx == NULL) return NULL;
  if (mem_pagesize < 2) {
    PACK_LOG(LOG2_WARN, "align must >=2\n");
    return NULL;
  }
  if (ctx->scratch != NULL && ctx->scratch_cap >= size) {
    static_cast<uint8_t *>(ctx->scratch)[0] = 0;
    return ctx->scratch;
  }
  // At least one byte, so that the first byte can always be set.
  void *p = os_malloc_align(size == 0 ? 1 : size, mem_pagesize);
  // The old bytes are not carried over; the buffer only ever holds one result.
  os_free_align(ctx->scratch);
  ctx->scratch = NULL;
  ctx->scratch_cap = 0;
  if (p == NULL) return NULL;
  static_cast<uint8_t *>(p)[0] = 0;
  ctx->scratch = p;
  ctx->scratch_cap = size == 0 ? 1 : size;
  return p;
}

int zcomp_unpack_exact(zcomp_ctx_t *ctx, const void *src, int n, void **out, uint32_t expect) {
  if (ctx == NULL || out == NULL || expect > (uint32_t)INT_MAX) return -1;
  void *buf = zcomp_alloc_align_pagesize(ctx, expect);
  if (buf == NULL) return -1;
  *out = buf;
  // *out is already set here, so it points at the scratch buffer even when unpacking fails;
  // callers must go by the return value.
  int r = zcomp_unpack(ctx, src, n, buf, (int)expect);
  return r == (int)expect ? 0 : -1;
}
