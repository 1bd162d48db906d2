// Binary heap of pointers.
#include "libpal/basic/pl_heap.h"

#include <stddef.h>

#include "libpal/env/pl_alloc.h"

// The heap starts with no item storage; the first push or reserve allocates it. The item for which
// cmp orders lowest sits at the root.
heap_t *heap_new(cmp_proc_t cmp) {
  heap_t *hp = static_cast<heap_t *>(os_malloc0(sizeof(heap_t)));
  if (hp != NULL) hp->cmp = cmp;
  return hp;
}

// Frees the pointer array and the heap, not the items pointed to.
void heap_free(heap_t *hp) {
  if (hp == NULL) return;
  if (hp->items != NULL) os_free(hp->items);
  os_free(hp);
}

void heap_clear(heap_t *hp) { hp->count = 0; }
uint32_t heap_count(const heap_t *hp) { return hp->count; }
uint32_t heap_capacity(const heap_t *hp) { return hp->cap; }

int heap_reserve(heap_t *hp, uint32_t n) {
  if (n > HEAP_MAX_ITEMS) return -1;
  if (hp->cap >= n) return 0;
  // Capacity doubles up to 1024 and then grows in steps of 1024: 8 slots asked for 9 become 16,
  // 2048 asked for 2049 become 3072. From 0 the step is 1, so the first reserve is exact.
  const uint32_t step = hp->cap == 0 ? 1 : hp->cap < 1024 ? hp->cap : 1024;
  // The smallest cap + k * step that reaches n; no overflow since n <= 2^24.
  const uint32_t cap = hp->cap + (n - hp->cap + step - 1) / step * step;
  void **items = static_cast<void **>(os_realloc(hp->items, cap * (unsigned)sizeof(void *)));
  if (items == NULL) return -1;
  hp->items = items;
  hp->cap = cap;
  return 0;
}

void *heap_peek(const heap_t *hp) { return hp->count > 0 ? hp->items[0] : NULL; }

// Moves the item at i towards the root, but never above floor, which must be i itself or one of
// its ancestors. Parents shift down into the hole and the item is written once at the end.
void heap_sift_up(heap_t *hp, uint32_t floor, uint32_t i) {
  void **a = hp->items;
  void *item = a[i];
  while (i > floor) {
    uint32_t parent = (i - 1) / 2;
    if (hp->cmp(item, a[parent]) >= 0) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i] = item;
}

void heap_sift_down(heap_t *hp, uint32_t i) {
  void **a = hp->items;
  const uint32_t count = hp->count;
  void *item = a[i];
  uint32_t hole = i;
  // 64-bit child index: 2 * hole + 2 stays exact for any 32-bit hole.
  for (uint64_t child = 2 * (uint64_t)hole + 1; child < count; child = 2 * (uint64_t)hole + 1) {
    // Picks the child that orders first, the right one on a tie. The hole runs to the bottom
    // without looking at item; the sift-up afterwards lifts item back to its place, no higher than
    // i.
    if (child + 1 < count && hp->cmp(a[child], a[child + 1]) >= 0) child++;
    a[hole] = a[child];
    hole = (uint32_t)child;
  }
  a[hole] = item;
  heap_sift_up(hp, i, hole);
}

int heap_push(heap_t *hp, void *item) {
  // The first test keeps count + 1 from wrapping to 0, which heap_reserve would accept without
  // making room.
  if (hp->count == UINT32_MAX || heap_reserve(hp, hp->count + 1) != 0) return -1;
  hp->items[hp->count] = item;
  hp->count++;
  heap_sift_up(hp, 0, hp->count - 1);
  return 0;
}

void *heap_pop(heap_t *hp) { return heap_remove_at(hp, 0); }

void *heap_pushpop(heap_t *hp, void *item) {
  // An item that orders no later than the root would come straight back out, so the heap is left
  // alone.
  if (hp->count == 0 || hp->cmp(hp->items[0], item) >= 0) return item;
  void *top = hp->items[0];
  hp->items[0] = item;
  heap_sift_down(hp, 0);
  return top;
}

void *heap_replace(heap_t *hp, void *item) {
  if (hp->count == 0) return NULL;
  void *top = hp->items[0];
  hp->items[0] = item;
  heap_sift_down(hp, 0);
  return top;
}

void *heap_remove_at(heap_t *hp, uint32_t i) {
  if (hp->count == 0 || i >= hp->count) return NULL;
  hp->count--;
  void *removed = hp->items[i];
  if (i == hp->count) return removed;  // the last slot: nothing to refill
  hp->items[i] = hp->items[hp->count];
  // The moved pointer may belong below i or above it, never both.
  heap_sift_down(hp, i);
  // If the sift-down moved the pointer, slot i now holds a former descendant and this stops at
  // once.
  heap_sift_up(hp, 0, i);
  return removed;
}

int heap_remove(heap_t *hp, void *item) {
  for (uint32_t i = 0; i < hp->count; i++) {
    // Matches by address, not with cmp, and removes only the first match.
    if (hp->items[i] == item) {
      heap_remove_at(hp, i);
      return 0;
    }
  }
  return -1;
}
