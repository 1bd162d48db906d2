// Sorting and searching of arrays of fixed-size elements in memory.
//
// An array is a base pointer, an element count n and an element width in
// bytes; element i lives at base + i * width. The sorts reorder in place and
// leave the array ascending under the comparator. Nothing here keeps state
// between calls; everything is reentrant.
#pragma once

#include <stdint.h>

// Negative when a orders before b, 0 when equal, positive when after.
typedef int (*cmp_proc_t)(const void *a, const void *b);
// The same with a caller argument passed through unchanged.
typedef int (*cmp_arg_proc_t)(const void *a, const void *b, void *arg);

// Calls arg as a cmp_proc_t: ((cmp_proc_t)arg)(a, b).
int pl_sort_cmp_adapter(const void *a, const void *b, void *arg);

// The default sort: quicksort3_r with the two-argument comparator.
void pl_qsort(void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);
void pl_qsort_arg(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);

// Three-way quicksort: groups every element equal to the pivot in one pass,
// insertion-sorts ranges under 10 elements, needs no scratch memory. Its
// recursion depth is bounded by log2(n) whatever the input.
void quicksort3_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
// Quicksort over a fixed stack of 32 ranges, finished by one insertion pass.
// Needs a consistent order from cmp to stay inside the array.
void quicksort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);

// The search calls pass the caller's key unchanged as the first comparator
// argument and a pointer to an array element as the second.

// Index of an element equal to key in an array ascending under cmp, or -1.
// With duplicates, whichever equal element the halving reaches first.
int pl_bsearch_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                   void *arg);
int pl_bsearch(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);

// Index of the first element equal to key, scanning from 0, or -1.
int pl_find_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                void *arg);
int pl_find(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);

// Number of elements equal to key.
int pl_count_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                 void *arg);
int pl_count(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);

// 1: n < 2 or all adjacent pairs equal; 2: ascending (some pair strictly);
// 3: descending (some pair strictly); 0: neither.
int pl_sorted(const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);

// Drops each element equal to the last kept one and returns the new count.
// Elements are swapped, not overwritten: the array stays a permutation of its
// input, the dropped ones following the returned count in no defined order.
uint32_t pl_uniq(void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);

// 1 when no two elements compare equal (also for n < 2), else 0. Sorts a copy;
// the array itself is not changed.
int pl_all_distinct(const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp);
