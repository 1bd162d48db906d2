#include "libpal/memory/mbuf.h"

#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

// The lock-free readers of an index see it change under the other side's
// lock, so every index and `used` is loaded and stored atomically.
template <typename T>
T load(const T *v) {
  return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T *v, T x) {
  __atomic_store_n(v, x, __ATOMIC_RELEASE);
}

void free_pipe(mbuf_t *m) {
  mutex_free(m->lock);
  pcond_free(m->data_event);
  pcond_free(m->release_event);
  os_free(m->data);
  os_free(m);
}

}  // namespace

mbuf_t *mbuf_init(uint32_t all_size, uint32_t block_size) {
  PL_CHK_ASSERT_TXT(all_size > 2, "all_size>2", NULL);
  PL_CHK_ASSERT_TXT(block_size > 0, "block_size>0", NULL);
  uint8_t *data = static_cast<uint8_t *>(os_malloc(all_size));
  if (data == NULL) return NULL;
  mbuf_t *m = static_cast<mbuf_t *>(os_malloc0(sizeof(mbuf_t)));
  if (m == NULL) {
    os_free(data);
    return NULL;
  }
  m->data = data;
  const uint32_t max = all_size / block_size;
  if (max == 0) {
    PAL_LOG(LOG2_ERR, "max_queue_size=%d <=0 error\n", 0);
    free_pipe(m);
    return NULL;
  }
  m->all_size = all_size;
  m->block_size = block_size;
  m->max = max;
  m->lock = mutex_malloc();
  m->data_event = pcond_malloc();
  m->release_event = pcond_malloc();
  if (m->lock == NULL || m->data_event == NULL || m->release_event == NULL) {
    free_pipe(m);
    return NULL;
  }
  return m;
}

int mbuf_exit(mbuf_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", -1);
  free_pipe(m);
  return 0;
}

void mbuf_reset(mbuf_t *m) {
  PL_CHK_ASSERT_VOID(m != NULL);
  store(&m->read_idx, 0);
  store(&m->write_idx, 0);
  store(&m->used, 0u);
  m->short_block = NULL;
  m->short_len = 0;
  pcond_reset(m->data_event);
  pcond_reset(m->release_event);
}

void *mbuf_alloc(mbuf_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", NULL);
  if (load(&m->used) + 1 > m->max) return NULL;
  const int w = load(&m->write_idx);
  // Blocks released in this pass are not reused before the reset: the area
  // is filled linearly, so the end of the area is the end of the pass.
  if ((uint32_t)w >= m->max) return NULL;
  return m->data + (size_t)w * m->block_size;
}

void mbuf_alloc_unref(mbuf_t *m, uint32_t size) {
  PL_CHK_ASSERT_VOID(m != NULL);
  mbuf_t *ctx = m;
  PL_CHK_ASSERT_VOID(size>0 && size<=ctx->block_size);
  mutex_lock(m->lock);
  const int w = m->write_idx;
  // A commit without a block from mbuf_alloc would count a block past the
  // area or beyond max in use.
  if ((uint32_t)w >= m->max || m->used >= m->max) {
    mutex_unlock(m->lock);
    PL_CHK_REPORT("ctx->write_idx<ctx->max && ctx->used<ctx->max");
    return;
  }
  if (size < m->block_size) {
    m->short_block = m->data + (size_t)w * m->block_size;
    m->short_len = size;
  }
  store(&m->used, m->used + 1);
  store(&m->write_idx, w + 1);
  mutex_unlock(m->lock);
  pcond_signal(m->data_event);
}

int mbuf_write(mbuf_t *m, const void *block, uint32_t size) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", -1);
  mbuf_t *ctx = m;
  PL_CHK_ASSERT(block!=NULL, -1);
  PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
  void *dst = mbuf_alloc(m);
  if (dst == NULL) return -1;
  memcpy(dst, block, size);
  mbuf_alloc_unref(m, size);
  return 0;
}

int mbuf_write_wait(mbuf_t *m, const void *block, uint32_t size, int ms) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", -1);
  for (int i = 0; i < 2 && mbuf_is_full(m); i++) pcond_wait(m->release_event, ms);
  if (mbuf_is_full(m)) return -1;
  return mbuf_write(m, block, size);
}

int mbuf_is_full(mbuf_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", 0);
  mutex_lock(m->lock);
  const int full = m->used + 1 > m->max ? 1 : 0;
  mutex_unlock(m->lock);
  return full;
}

int mbuf_is_empty(mbuf_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", 1);
  mutex_lock(m->lock);
  const int empty = m->read_idx >= m->write_idx ? 1 : 0;
  mutex_unlock(m->lock);
  return empty;
}

int mbuf_wait_empty(mbuf_t *m, int ms) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", 0);
  pcond_wait(m->release_event, ms);
  return mbuf_is_empty(m);
}

void *mbuf_read_ref(mbuf_t *m, uint32_t *len) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", NULL);
  const int r = load(&m->read_idx);
  // The acquire load of the write index orders the short block, stored
  // before it under the lock, ahead of the reads below.
  if (r >= load(&m->write_idx)) return NULL;
  uint8_t *block = m->data + (size_t)r * m->block_size;
  if (len != NULL) {
    mutex_lock(m->lock);
    *len = block == m->short_block ? m->short_len : m->block_size;
    mutex_unlock(m->lock);
  }
  return block;
}

void *mbuf_read_ref_wait(mbuf_t *m, uint32_t *len, int ms) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", NULL);
  void *block = mbuf_read_ref(m, len);
  if (block != NULL || (ms <= 0 && ms != -1)) return block;
  // A commit whose signal nobody took leaves it pending, so a wake-up can
  // find the pipe still empty; wait again for the time left.
  const uint64_t t0 = os_monotonic_ms();
  int left = ms;
  for (;;) {
    const int r = pcond_wait(m->data_event, left);
    block = mbuf_read_ref(m, len);
    if (block != NULL || r == -1) return block;
    if (ms == -1) continue;
    const uint64_t spent = os_monotonic_ms() - t0;
    if (spent >= (uint64_t)ms) return NULL;
    left = ms - (int)spent;
  }
}

int mbuf_read_unref(mbuf_t *m) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", -1);
  mutex_lock(m->lock);
  if (m->read_idx >= m->write_idx) {
    // Releasing a block that was never committed would wrap `used`.
    mutex_unlock(m->lock);
    PL_CHK_REPORT("ctx->read_idx<ctx->write_idx");
    return -1;
  }
  store(&m->used, m->used - 1);
  store(&m->read_idx, m->read_idx + 1);
  mutex_unlock(m->lock);
  pcond_signal(m->release_event);
  return 0;
}

int mbuf_read_wait(mbuf_t *m, void *buf, uint32_t len, int ms) {
  PL_CHK_ASSERT_TXT(m != NULL, "h!=NULL", -1);
  mbuf_t *ctx = m;
  PL_CHK_ASSERT(buf!=NULL, -1);
  PL_CHK_ASSERT(len>=ctx->block_size, -1);
  uint32_t n = 0;
  void *block = mbuf_read_ref_wait(m, &n, ms);
  if (block == NULL) return 0;
  memcpy(buf, block, n);
  mbuf_read_unref(m);
  return (int)n;
}
