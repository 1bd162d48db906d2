// Growable arrays with contiguous elements in insertion order: the generic
// array of fixed-size elements and six typed arrays of one value type each.
//
// Invariants of both kinds: the storage has room for cap + 1 elements and
// every slot from count on (the spare one included) holds zero bytes, so the
// slot after the last element always reads as zero. Growth, when an element
// is added at count == cap, doubles cap (a capacity of 0 first grows to 8);
// when it fails the array is unchanged. Removals keep the capacity. A pointer
// to an element stays valid only until the next call that can grow the
// array. No locking: one thread at a time.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_sort.h"

// ---- Generic array -----------------------------------------------------------
// Elements are elem_size bytes, compared byte-wise (memcmp).

typedef struct pl_array_s {
  void *data;
  uint32_t count;
  uint32_t cap;
  uint32_t elem_size;
} pl_array_t;

// The capacity is taken as given, 0 included. NULL when memory is short or
// elem_size is 0.
pl_array_t *pl_array_new(uint32_t cap, uint32_t elem_size);
void pl_array_free(pl_array_t *a);
// A zeroed slot appended for the caller to fill; NULL (nothing changed) when
// growth fails.
void *pl_array_push_slot(pl_array_t *a);
// Appends a copy of elem; the slot, or NULL.
void *pl_array_push(pl_array_t *a, const void *elem);
int pl_array_add(pl_array_t *a, const void *elem);  // 0 or -1
// Inserts before element i (i == count appends); -1 when i > count or growth
// fails. elem may point into the array itself.
int pl_array_insert(pl_array_t *a, uint32_t i, const void *elem);
// Removes element i (-1: the last). 0; also 0 on an empty array; -1 when i is
// out of range.
int pl_array_del(pl_array_t *a, int i);
// Removes n elements from i on (n == -1 or beyond the end: up to the end).
// 0; also 0 on an empty array; -1 when i >= count or n < -1.
int pl_array_del_range(pl_array_t *a, uint32_t i, int n);
// Removes the first element equal to elem; its former index, or -1.
int pl_array_del_val(pl_array_t *a, const void *elem);
void *pl_array_get(const pl_array_t *a, uint32_t i);  // NULL when i >= count
int pl_array_find(const pl_array_t *a, const void *elem);
int pl_array_count_val(const pl_array_t *a, const void *elem);
void pl_array_clear(pl_array_t *a);
void pl_array_sort(pl_array_t *a, cmp_proc_t cmp);
void pl_array_reverse(pl_array_t *a);
int pl_array_bsearch(const pl_array_t *a, const void *key, cmp_proc_t cmp);

// ---- Typed arrays ------------------------------------------------------------
// Values are taken, returned and compared as values of their type.

template <typename V>
struct pl_array_typed_s {
  V *data;
  uint32_t count;
  uint32_t cap;
};

typedef pl_array_typed_s<int8_t> pl_array_i8_t;
typedef pl_array_typed_s<int32_t> pl_array_i32_t;
typedef pl_array_typed_s<uint16_t> pl_array_u16_t;
typedef pl_array_typed_s<uint32_t> pl_array_u32_t;
typedef pl_array_typed_s<uint64_t> pl_array_u64_t;
typedef pl_array_typed_s<void *> pl_array_ptr_t;

// For each short name S (i8, i32, u16, u32, u64, ptr) with value type V:
//   pl_array_S_new(cap)             cap 0 means 8; NULL when memory is short
//   pl_array_S_push(a, v)           0, or -1 when growth fails
//   pl_array_S_insert(a, i, v)      -1 when i > count or growth fails
//   pl_array_S_del(a, i)            as pl_array_del
//   pl_array_S_del_range(a, i, n)   as pl_array_del_range
//   pl_array_S_del_val(a, v)        former index of the removed value, or -1
//   pl_array_S_find(a, v)           index of the first equal value, or -1
//   pl_array_S_count_val(a, v)
//   pl_array_S_free(a)              the pointed-to items of ptr are not freed
//   pl_array_S_clear(a)
//   pl_array_S_sort(a, desc)        ascending, or descending when desc != 0
//   pl_array_S_sorted(a)            as pl_sorted: 1, 2 (ascending), 3 or 0
//   pl_array_S_reverse(a)
//   pl_array_S_uniq(a)              drops each value equal to the last kept one
//   pl_array_S_bsearch(a, key)      index of an equal value in an ascending
//                                   array, or -1
//   pl_array_S_get(a, i, &out)      0, or -1 (out untouched) when i >= count
#define PL_ARRAY_TYPED_DECLARE(S, V)                                     \
  pl_array_##S##_t *pl_array_##S##_new(uint32_t cap);                    \
  int pl_array_##S##_push(pl_array_##S##_t *a, V v);                     \
  int pl_array_##S##_insert(pl_array_##S##_t *a, uint32_t i, V v);       \
  int pl_array_##S##_del(pl_array_##S##_t *a, int i);                    \
  int pl_array_##S##_del_range(pl_array_##S##_t *a, uint32_t i, int n);  \
  int pl_array_##S##_del_val(pl_array_##S##_t *a, V v);                  \
  int pl_array_##S##_find(const pl_array_##S##_t *a, V v);               \
  int pl_array_##S##_count_val(const pl_array_##S##_t *a, V v);          \
  void pl_array_##S##_free(pl_array_##S##_t *a);                         \
  void pl_array_##S##_clear(pl_array_##S##_t *a);                        \
  void pl_array_##S##_sort(pl_array_##S##_t *a, int desc);               \
  int pl_array_##S##_sorted(const pl_array_##S##_t *a);                  \
  void pl_array_##S##_reverse(pl_array_##S##_t *a);                      \
  void pl_array_##S##_uniq(pl_array_##S##_t *a);                         \
  int pl_array_##S##_bsearch(const pl_array_##S##_t *a, V key);          \
  int pl_array_##S##_get(const pl_array_##S##_t *a, uint32_t i, V *out);

PL_ARRAY_TYPED_DECLARE(i8, int8_t)
PL_ARRAY_TYPED_DECLARE(i32, int32_t)
PL_ARRAY_TYPED_DECLARE(u16, uint16_t)
PL_ARRAY_TYPED_DECLARE(u32, uint32_t)
PL_ARRAY_TYPED_DECLARE(u64, uint64_t)
PL_ARRAY_TYPED_DECLARE(ptr, void *)

// Sorts the pointers with the caller's comparator.
void pl_array_ptr_sort_fn(pl_array_ptr_t *a, cmp_proc_t cmp);

// Index of the first of the n values equal to key, or -1; a plain array.
int pl_int_array_find(const int32_t *values, int n, int32_t key);
