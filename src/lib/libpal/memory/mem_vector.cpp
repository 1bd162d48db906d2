// Locked pointer vector over the basic pointer array.
#include "libpal/memory/mem_vector.h"

#include <string.h>

#include "libpal/basic/pl_array.h"
#include "libpal/env/mutex_guard.h"

namespace {

// The vector's mutex, or NULL (no lock) for a vector made without one.
inline pl_mutex_t *lock_of(mem_vector_t *v) { return v->locked ? v->lock : NULL; }

// The vector seen as the basic pointer array, and its changes written back.
pl_array_ptr_t as_array(const mem_vector_t *v) { return pl_array_ptr_t{v->items, v->len, v->cap}; }
// The array helpers work on a local copy of the three fields. A push may move the items and raise
// cap, so without this step the vector would keep a stale pointer.
void take_back(mem_vector_t *v, const pl_array_ptr_t &a) {
  v->items = a.data;
  v->len = a.count;
  v->cap = a.cap;
}

int find_locked(const mem_vector_t *v, void *p) {
  for (uint32_t i = 0; i < v->len; i++)
    if (v->items[i] == p) return (int)i;
  return -1;
}

}  // namespace

// Reads locked but writes neither it nor flags, so both must be set beforehand. The item array is
// stored only after the last step that can fail, so each -1 leaves items NULL and cap 0.
int mem_vector_init(mem_vector_t *v, uint32_t cap) {
  if (cap == 0) cap = 16;
  v->len = 0;
  v->cap = 0;
  v->items = NULL;
  v->lock = NULL;
  // One spare slot beyond cap, as the basic array keeps it.
  const uint64_t bytes = ((uint64_t)cap + 1) * sizeof(void *);
  if (bytes > UINT32_MAX) return -1;
  void **items = static_cast<void **>(os_malloc0((unsigned)bytes));
  if (items == NULL) return -1;
  if (v->locked) {
    v->lock = mutex_malloc();
    if (v->lock == NULL) {
      os_free(items);
      return -1;
    }
  }
  v->items = items;
  v->cap = cap;
  return 0;
}

void mem_vector_init_default(mem_vector_t *v) { mem_vector_init(v, 16); }

// Takes no lock, since it frees the mutex itself: no other call on the vector may be running.
int mem_vector_exit(mem_vector_t *v) {
  os_free(v->items);
  v->items = NULL;
  if (v->lock != NULL) mutex_free(v->lock);
  v->lock = NULL;
  v->len = 0;
  v->cap = 0;
  return 0;
}

// flags and locked survive, as neither step writes them, but the capacity does not: a vector made
// for 100 items is set up again for 16.
void mem_vector_reset(mem_vector_t *v) {
  mem_vector_exit(v);
  mem_vector_init_default(v);
}

int mem_vector_push_index(mem_vector_t *v, void *p, int *index) {
  MutexGuard g(lock_of(v));
  // The search runs under the same lock hold as the push, so two threads cannot both add the same
  // pointer. A duplicate returns 0 like an append; a caller that must tell them apart can preset
  // *index to -1.
  if ((v->flags & MEM_VECTOR_UNIQUE) != 0 && find_locked(v, p) >= 0) return 0;
  pl_array_ptr_t a = as_array(v);
  if (pl_array_ptr_push(&a, p) != 0) return -1;
  take_back(v, a);
  // len already counts the new item: a push onto three items gives len 4 and index 3.
  if (index != NULL) *index = (int)(v->len - 1);
  return 0;
}

void mem_vector_push(mem_vector_t *v, void *p) { mem_vector_push_index(v, p, NULL); }

int mem_vector_del_at_get(mem_vector_t *v, uint32_t i, void **out) {
  MutexGuard g(lock_of(v));
  if (i >= v->len) return -1;
  // Read before the removal, which moves later items into this slot.
  if (out != NULL) *out = v->items[i];
  pl_array_ptr_t a = as_array(v);
  pl_array_ptr_del(&a, (int)i);
  take_back(v, a);
  return 0;
}

void mem_vector_del_at(mem_vector_t *v, uint32_t i) { mem_vector_del_at_get(v, i, NULL); }

int mem_vector_del(mem_vector_t *v, void *p) {
  MutexGuard g(lock_of(v));
  pl_array_ptr_t a = as_array(v);
  const int i = pl_array_ptr_del_val(&a, p);
  take_back(v, a);
  return i;
}

int mem_vector_del_head(mem_vector_t *v, int n) {
  MutexGuard g(lock_of(v));
  pl_array_ptr_t a = as_array(v);
  const int rc = pl_array_ptr_del_range(&a, 0, n);
  take_back(v, a);
  return rc;
}

void *mem_vector_get(mem_vector_t *v, uint32_t i) {
  MutexGuard g(lock_of(v));
  return i < v->len ? v->items[i] : NULL;
}

int mem_vector_set(mem_vector_t *v, uint32_t i, void *p) {
  MutexGuard g(lock_of(v));
  if (i >= v->len) return -1;
  // The old pointer is overwritten without being returned; a caller that owns what it points to
  // must fetch it first.
  v->items[i] = p;
  return 0;
}

int mem_vector_find(mem_vector_t *v, void *p) {
  MutexGuard g(lock_of(v));
  return find_locked(v, p);
}

int mem_vector_reserve(mem_vector_t *v, uint32_t n) {
  MutexGuard g(lock_of(v));
  if (v->cap >= n) return -1;
  const uint64_t bytes = ((uint64_t)n + 1) * sizeof(void *);
  if (bytes > UINT32_MAX) return -1;
  // The new slots are zeroed too: the basic array's growth and its readers
  // rely on every slot from len on being NULL.
  void **items = static_cast<void **>(
      os_realloc_zero(v->items, v->items != NULL ? (v->cap + 1) * (unsigned)sizeof(void *) : 0, (unsigned)bytes));
  if (items == NULL) return -1;
  v->items = items;
  // Only the capacity changes; len and the positions of the items stay the same.
  v->cap = n;
  return 0;
}

int mem_vector_clear(mem_vector_t *v) {
  MutexGuard g(lock_of(v));
  // Slots from len on must be NULL, so the used ones are zeroed before len drops to 0. The array
  // and cap are kept for reuse.
  if (v->items != NULL) memset(v->items, 0, (size_t)v->len * sizeof(void *));
  v->len = 0;
  return 0;
}
