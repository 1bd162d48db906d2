// Item pool: each item is one heap block, a header followed by the data.
#include "libpal/memory/lbuf.h"

#include <stddef.h>
#include <string.h>

#include <cstddef>

#include "libpal/os/os_assert.h"

namespace {

// Sits directly in front of the bytes the caller sees. The node has to stay at offset 0, because
// data_of and lbuf_clear use its address as the start of the heap block.
struct item_hdr_t {
  list_node_t node;
  // Tells lbuf_realloc whether a request still fits and how many bytes to copy when it moves the
  // item.
  uint32_t size;  // bytes asked for
};

// The header is padded to 16 bytes (32 with 64-bit pointers) so that the data
// keeps the allocator's alignment.
constexpr uint32_t kHdr = (sizeof(item_hdr_t) + 15u) & ~15u;
static_assert(sizeof(void *) != 4 || kHdr == 16, "16-byte item header on 32-bit targets");
static_assert(kHdr % alignof(std::max_align_t) == 0, "item data keeps the allocator's alignment");

inline item_hdr_t *hdr_of(const void *data) {
  return reinterpret_cast<item_hdr_t *>(const_cast<char *>(static_cast<const char *>(data)) - kHdr);
}
inline void *data_of(list_node_t *node) {
  // The node is the header's first member.
  return reinterpret_cast<char *>(node) + kHdr;
}

// Only the holding thread ever stores its own id in holder, so another
// thread can never mistake itself for the holder.
inline bool held_by_caller(const lbuf_t *l) {
  // This acquire load pairs with the release store in lbuf_lock, so a thread that sees held set
  // also sees the holder id stored before it.
  return __atomic_load_n(&l->held, __ATOMIC_ACQUIRE) != 0 &&
         __atomic_load_n(&l->holder, __ATOMIC_RELAXED) == os_gettid();
}

// Has the allocator-with-context signature, which lets the formatter in lbuf_vasprintf draw its
// string from the pool.
void *pool_alloc(void *ctx, unsigned size) { return lbuf_malloc(static_cast<lbuf_t *>(ctx), size); }

}  // namespace

lbuf_t *lbuf_init(const lbuf_param_t *p) {
  lbuf_t *l = static_cast<lbuf_t *>(os_malloc0(sizeof(lbuf_t)));
  if (l == NULL) return NULL;
  list_head_init(&l->list);
  if (p != NULL) {
    if (p->name != NULL && (l->name = os_strdup(p->name)) == NULL) {
      os_free(l);
      return NULL;
    }
    l->user = p->user;
    l->item_size = p->item_size;
    l->init_proc = p->init_proc;
    l->exit_proc = p->exit_proc;
  }
  mutex_init(&l->lock);
  return l;
}

void lbuf_exit(lbuf_t *l) {
  if (l == NULL) return;
  lbuf_clear(l);
  mutex_destroy(&l->lock);
  os_free(l->name);
  os_free(l);
}

void lbuf_clear(lbuf_t *l) {
  list_node_t *end = &l->list.n;
  for (list_node_t *n = end->next, *next; n != end; n = next) {
    // Read before the free, since the node lies inside the block being released.
    next = n->next;
    if (l->exit_proc != NULL) l->exit_proc(data_of(n), l->user);
    os_free(n);
  }
  // The head is relinked only after the walk, so an exit_proc must not use the pool's list while
  // the clear runs.
  list_head_init(&l->list);
  l->count = 0;
}

void *lbuf_malloc_imp(lbuf_t *l, uint32_t size, int zero) {
  // Keeps the sum below from wrapping: with a 32-byte header the largest size is 4294967263, and
  // one more would make size + kHdr equal 0.
  if (size > UINT32_MAX - kHdr) return NULL;
  item_hdr_t *h = static_cast<item_hdr_t *>(zero ? os_malloc0(size + kHdr) : os_malloc(size + kHdr));
  if (h == NULL) return NULL;
  h->size = size;
  void *data = reinterpret_cast<char *>(h) + kHdr;
  // Runs before the item is linked and outside the lock, so no other thread can meet a
  // half-prepared item on the list.
  if (l->init_proc != NULL) l->init_proc(data, l->user);
  mutex_lock(&l->lock);
  list_add_tail(&l->list, &h->node);
  l->count++;
  mutex_unlock(&l->lock);
  return data;
}

void *lbuf_malloc(lbuf_t *l, uint32_t size) { return lbuf_malloc_imp(l, size, 0); }
void *lbuf_malloc0(lbuf_t *l, uint32_t size) { return lbuf_malloc_imp(l, size, 1); }

void *lbuf_slab_malloc(lbuf_t *B) {
  PL_CHK_ASSERT(B->item_size != 0, NULL);
  return lbuf_malloc(B, B->item_size);
}

void *lbuf_slab_malloc0(lbuf_t *B) {
  PL_CHK_ASSERT(B->item_size != 0, NULL);
  return lbuf_malloc0(B, B->item_size);
}

// The item must be a live one of this pool, as its header is found by plain subtraction. The hook
// runs before the unlinking, so lbuf_contains can still find the item meanwhile.
void lbuf_free(lbuf_t *l, void *item) {
  if (item == NULL) return;
  // While the pool is held, only the holder's own frees may skip the lock
  // (it already has it); any other thread waits for lbuf_unlock.
  const bool skip_lock = held_by_caller(l);
  if (l->exit_proc != NULL) l->exit_proc(item, l->user);
  item_hdr_t *h = hdr_of(item);
  if (!skip_lock) mutex_lock(&l->lock);
  list_del(&h->node);
  l->count--;
  if (!skip_lock) mutex_unlock(&l->lock);
  os_free(h);
}

void *lbuf_realloc(lbuf_t *l, void *item, uint32_t size) {
  if (item == NULL) return lbuf_malloc(l, size);
  const uint32_t old = hdr_of(item)->size;
  // An item of 100 bytes asked down to 40 stays put and keeps size 100, so a later 80 also fits in
  // place; 101 moves it and copies 100 bytes. The bytes beyond the old size are not cleared.
  if (old < size) {
    void *n = lbuf_malloc(l, size);
    if (n == NULL) return NULL;
    memcpy(n, item, old);
    lbuf_free(l, item);
    return n;
  }
  if (size == 0) {
    lbuf_free(l, item);
    return NULL;
  }
  return item;
}

char *lbuf_strdup(lbuf_t *l, const char *s) {
  if (s == NULL) return NULL;
  const size_t len = strlen(s);
  // Room for the terminator: a length of UINT32_MAX plus 1 would wrap to 0.
  if (len >= UINT32_MAX) return NULL;
  char *p = static_cast<char *>(lbuf_malloc(l, (uint32_t)len + 1));
  if (p != NULL) memcpy(p, s, len + 1);
  return p;
}

char *lbuf_strndup(lbuf_t *l, const char *s, uint32_t n) {
  if (s == NULL) return NULL;
  const unsigned k = os_strnlen(s, n);
  if (k >= UINT32_MAX) return NULL;
  char *p = static_cast<char *>(lbuf_malloc(l, k + 1));
  if (p != NULL) {
    memcpy(p, s, k);
    p[k] = '\0';
  }
  return p;
}

int lbuf_vasprintf(lbuf_t *l, char **out, const char *fmt, va_list ap) {
  // The non-NULL context makes the formatter call pool_alloc with the pool, so the string is an
  // item to be released with lbuf_free.
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void *>(&pool_alloc), l);
}

char *lbuf_asprintf(lbuf_t *l, const char *fmt, ...) {
  char *out = NULL;
  va_list ap;
  va_start(ap, fmt);
  lbuf_vasprintf(l, &out, fmt, ap);
  va_end(ap);
  return out;
}

uint64_t lbuf_count(const lbuf_t *l) { return l->count; }

// Compares addresses without reading through item, so a pointer already freed may be asked about.
// The cost grows with the number of live items.
int lbuf_contains(lbuf_t *l, const void *item) {
  int found = 0;
  mutex_lock(&l->lock);
  for (list_node_t *n = l->list.n.next; n != &l->list.n; n = n->next) {
    if (data_of(n) == item) {
      found = 1;
      break;
    }
  }
  mutex_unlock(&l->lock);
  return found;
}

int lbuf_lock(lbuf_t *l) {
  mutex_lock(&l->lock);
  // The id goes in before held is set; the other order would let held be seen with a stale holder.
  __atomic_store_n(&l->holder, os_gettid(), __ATOMIC_RELAXED);
  __atomic_store_n(&l->held, 1, __ATOMIC_RELEASE);
  return 1;
}

void lbuf_unlock(lbuf_t *l) {
  // Both marks are cleared while the mutex is still owned; done later, they could wipe out those
  // of the next holder.
  __atomic_store_n(&l->held, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&l->holder, 0, __ATOMIC_RELAXED);
  mutex_unlock(&l->lock);
}

list_node_t *lbuf_iter_init(lbuf_t *l, lbuf_iter_t *it) {
  it->cur = l->list.n.next;
  it->end = &l->list.n;
  return it->cur;
}

void *lbuf_iter_next(lbuf_iter_t *iter) {
  PL_ASSERT(iter != NULL);
  // The end is the list head, not an item; cur stays there, so further calls keep giving NULL.
  if (iter->cur == iter->end) return NULL;
  // Only the item being returned may be freed: cur already points at the one after it, which must
  // stay alive until the next call.
  list_node_t *n = iter->cur;
  // Step first, so the caller may free the item it is given.
  iter->cur = n->next;
  return data_of(n);
}
