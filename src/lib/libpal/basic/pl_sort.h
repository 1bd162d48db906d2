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

// ---- Sort dispatcher and stable sort -------------------------------------------

// Algorithm types of pl_qsort_r.
#define PL_SORT_NONE 0    // nosort_r: the array is left as it is
#define PL_SORT_QUICK3 1  // quicksort3_r
#define PL_SORT_QUICK 2   // quicksort_r
#define PL_SORT_TIM 3     // timsort_r (stable)

// Runs the kernel of `type` and returns its result (0 for the kernels that
// report nothing). Any other type writes the crit record "type=%d invalid
// type", which ends the process; the array is not touched.
int pl_qsort_r(int type, void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
void nosort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);

// Stable sort: elements that compare equal keep their input order. Ascending
// or strictly descending input takes n - 1 comparisons. Arrays under 32
// elements need no memory; larger ones a scratch buffer of at most n/2
// elements (256 at first), released before the call returns.
// 0; -1 when the scratch cannot be allocated, or with errno EINVAL when the
// comparator turns out not to be a consistent order. After -1 the array holds
// each of its elements once, not necessarily in order (untouched when the
// first allocation fails).
int timsort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
// The kernels timsort_r picks by width: 4, 8, 16 bytes, and any other width.
int timsort_any(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
int timsort_w4(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
int timsort_w8(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
int timsort_w16(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg);
// The run length short runs are extended to: n itself below 32, else between
// 16 and 32 so that n / minrun is a power of two or just below one.
uint32_t timsort_minrun(uint32_t n);
