// Binary heap of pointers ordered by a caller comparator, smallest on top.
//
// Invariant: for every position i > 0, cmp(items[i], items[(i-1)/2]) >= 0.
// The heap owns its items array, never the objects pointed to. It holds at
// most HEAP_MAX_ITEMS pointers and does not lock: callers serialise.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_sort.h"

#define HEAP_MAX_ITEMS (1u << 24)

typedef struct heap_s {
  void **items;  // NULL until the first growth
  uint32_t cap;
  uint32_t count;
  cmp_proc_t cmp;  // cmp(a, b) < 0: a comes out before b
} heap_t;

// An empty heap without an items array; NULL when memory is short.
heap_t *heap_new(cmp_proc_t cmp);
// Frees the array and the record; NULL is ignored.
void heap_free(heap_t *hp);
// Empties the heap, keeping the array.
void heap_clear(heap_t *hp);
uint32_t heap_count(const heap_t *hp);
uint32_t heap_capacity(const heap_t *hp);
// Room for n pointers: capacity doubles up to 1024 slots, then grows by 1024.
// -1 (nothing changed) when n > HEAP_MAX_ITEMS or memory is short.
int heap_reserve(heap_t *hp, uint32_t n);
// The top, or NULL when empty.
void *heap_peek(const heap_t *hp);
// 0, or -1 with the heap unchanged when no room can be had.
int heap_push(heap_t *hp, void *item);
// Removes and returns the top; NULL when empty.
void *heap_pop(heap_t *hp);
// Push then pop in one step: returns item untouched when the heap is empty or
// its top does not order before item; otherwise item replaces the top, which
// is returned.
void *heap_pushpop(heap_t *hp, void *item);
// item replaces the top, which is returned; an empty heap returns NULL and
// does not take item.
void *heap_replace(heap_t *hp, void *item);
// Removes and returns the pointer at position i; NULL when i >= count.
void *heap_remove_at(heap_t *hp, uint32_t i);
// Removes item (found by pointer equality); 0, or -1 when it is not held.
int heap_remove(heap_t *hp, void *item);
// Moves the pointer at i up, never past position floor nor an equal parent.
void heap_sift_up(heap_t *hp, uint32_t floor, uint32_t i);
// Restores the order below i: the hole left at i descends along the preferred
// children to a leaf, where the item is put and sifted back up.
void heap_sift_down(heap_t *hp, uint32_t i);
