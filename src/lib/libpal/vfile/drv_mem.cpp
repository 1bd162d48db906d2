// The memory-text driver: a read-only stream over a caller's NUL-terminated
// text, referenced and never copied.
#include <stdio.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/vfile/vfile.h"

namespace {
vfile_drv_t g_drv_mem;
}

void *kmfile_mem_open(void *ctx, const char *text, os_pf_flags_t flags) {
  (void)ctx;
  (void)flags;
  if (!text) return nullptr;
  const size_t len = strlen(text);
  if (len > UINT32_MAX) return nullptr;  // the position is 32-bit
  auto *b = static_cast<mem_blob_t *>(os_malloc0(sizeof(mem_blob_t)));
  if (!b) return nullptr;
  b->data = const_cast<char *>(text);
  b->pos = 0;
  b->size = static_cast<uint32_t>(len);
  return b;
}

// The text belongs to the caller: only the cursor is freed.
int kmfile_mem_close(void *h) {
  os_free(h);
  return 0;
}

int64_t kmfile_mem_size(void *h) { return static_cast<mem_blob_t *>(h)->size; }

int64_t kmfile_mem_seek(void *h, int64_t offset, int whence) {
  auto *b = static_cast<mem_blob_t *>(h);
  switch (whence) {
    case SEEK_SET: b->pos = static_cast<uint32_t>(offset); break;
    case SEEK_CUR: b->pos = static_cast<uint32_t>(b->pos + offset); break;
    case SEEK_END: b->pos = static_cast<uint32_t>(b->size + offset); break;
    default: break;
  }
  return b->pos;
}

// mem_blob_read treats a position past the end like the end.
int kmfile_mem_read(void *h, void *buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int>(mem_blob_read(static_cast<mem_blob_t *>(h), buf, n));
}

vfile_drv_t *kmfile_drv_mem_init(void) {
  g_drv_mem = vfile_drv_t{};
  g_drv_mem.open = kmfile_mem_open;
  g_drv_mem.close = kmfile_mem_close;
  g_drv_mem.size = kmfile_mem_size;
  g_drv_mem.seek = kmfile_mem_seek;
  g_drv_mem.read = kmfile_mem_read;
  return &g_drv_mem;
}
