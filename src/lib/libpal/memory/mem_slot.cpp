/*
 * Keeps pointers at fixed indexes in an array that grows on demand. Adding takes the first NULL
 * slot, deleting only writes NULL, and lookups stop at used, above which the slots are all NULL.
 * Init must come first and reads locked, which it does not set; exit takes no lock, so no other
 * call may still be running.
 */
#include "libpal/memory/mem_slot.h"

#include <string.h>

#include "libpal/env/mutex_guard.h"
#include "libpal/os/os_assert.h"

namespace {

// Grows to new_cap empty-extended slots; false (table unchanged) when the
// size does not fit the allocator or memory is short.
bool grow(mem_slot_table_t *t, uint32_t new_cap) {
  // Formed in 64 bits so the product cannot wrap: with 8-byte pointers, 2^29 slots need 2^32
  // bytes, one more than the limit.
  const uint64_t bytes = (uint64_t)new_cap * sizeof(void *);
  if (new_cap <= t->cap || bytes > UINT32_MAX) return false;
  void **slots = static_cast<void **>(os_realloc0(t->slots, (unsigned)bytes));
  if (slots == NULL) return false;
  for (uint32_t i = t->cap; i < new_cap; i++) slots[i] = NULL;
  t->slots = slots;
  t->cap = new_cap;
  return true;
}

int find_locked(const mem_slot_table_t *t, const void *p) {
  for (uint32_t i = 0; i < t->used; i++)
    if (t->slots[i] == p) return (int)i;
  return -1;
}

}  // namespace

int mem_slot_init(mem_slot_table_t *t) {
  t->used = 0;
  t->cap = 0;
  t->lock = NULL;
  t->slots = static_cast<void **>(os_malloc0(MEM_SLOT_INIT_CAP * sizeof(void *)));
  if (t->slots == NULL) return -1;
  t->cap = MEM_SLOT_INIT_CAP;
  if (t->locked) {
    t->lock = mutex_malloc();
    if (t->lock == NULL) {
      os_free(t->slots);
      // A failed init leaves no array and cap 0, not a table that lacks the lock it was asked for.
      t->slots = NULL;
      t->cap = 0;
      return -1;
    }
  }
  return 0;
}

int mem_slot_exit(mem_slot_table_t *t) {
  os_free(t->slots);
  mutex_free(t->lock);
  t->slots = NULL;
  t->lock = NULL;
  t->used = 0;
  t->cap = 0;
  return 0;
}

int mem_slot_add_index(mem_slot_table_t *t, void *p, int *index) {
  // NULL marks an empty slot: stored, it would hand its index out twice.
  PL_CHK_ASSERT(p!=NULL, -1);
  MutexGuard lk(t->lock);
  uint32_t i = 0;
  while (i < t->cap && t->slots[i] != NULL) i++;
  if (i == t->cap) {
    // Doubling 0 would stay 0, so a table without slots starts at the initial capacity. With 16
    // slots taken, i is 16, the table grows to 32 and p lands in slot 16.
    if (t->cap > UINT32_MAX / 2 || !grow(t, t->cap == 0 ? MEM_SLOT_INIT_CAP : 2 * t->cap)) return -1;
  }
  if (i > (uint32_t)INT32_MAX) return -1;
  t->slots[i] = p;
  if (index != NULL) *index = (int)i;
  if (t->used < i + 1) t->used = i + 1;
  return 0;
}

int mem_slot_add(mem_slot_table_t *t, void *p) { return mem_slot_add_index(t, p, NULL); }

int mem_slot_del_at_get(mem_slot_table_t *t, uint32_t i, void **out) {
  MutexGuard lk(t->lock);
  // A slot that is already empty still gives 0, with NULL in *out.
  if (i >= t->used) return -1;
  if (out != NULL) *out = t->slots[i];
  t->slots[i] = NULL;
  return 0;
}

int mem_slot_del_at(mem_slot_table_t *t, uint32_t i) { return mem_slot_del_at_get(t, i, NULL); }

int mem_slot_del(mem_slot_table_t *t, void *p) {
  if (p == NULL) return -1;
  MutexGuard lk(t->lock);
  int i = find_locked(t, p);
  if (i < 0) return -1;
  t->slots[i] = NULL;
  return 0;
}

void *mem_slot_get(mem_slot_table_t *t, uint32_t i) {
  MutexGuard lk(t->lock);
  return i < t->used ? t->slots[i] : NULL;
}

int mem_slot_set(mem_slot_table_t *t, uint32_t i, void *p) {
  MutexGuard lk(t->lock);
  if (i >= t->used) return -1;
  t->slots[i] = p;
  return 0;
}

int mem_slot_find(mem_slot_table_t *t, void *p) {
  if (p == NULL) return -1;  // empty slots are not items
  MutexGuard lk(t->lock);
  return find_locked(t, p);
}

int mem_slot_reserve(mem_slot_table_t *t, uint32_t n) {
  MutexGuard lk(t->lock);
  if (t->cap >= n) return -1;
  // used stays as it was, so get and set cannot reach the added slots until an add fills them.
  return grow(t, n) ? 0 : -1;
}
