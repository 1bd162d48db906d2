// Three-way and explicit-stack quicksort, searching and order tests.
//
// The kernels are templates over the comparator form and the element swap so
// that the common widths (4 and 8 bytes) swap whole words and pl_qsort calls
// the caller's comparator directly instead of through the adapter. Every
// instantiation moves and compares elements exactly as the byte-wise form
// would, so the resulting order is the same.
#include "libpal/basic/pl_sort.h"

#include <stddef.h>
#include <string.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/env/pl_alloc.h"

namespace {

// ---- Element swaps ----------------------------------------------------------

template <typename W>
struct SwapWord {
  void operator()(char *a, char *b) const {
    W x, y;
    memcpy(&x, a, sizeof(W));
    memcpy(&y, b, sizeof(W));
    memcpy(a, &y, sizeof(W));
    memcpy(b, &x, sizeof(W));
  }
};

struct SwapAny {
  uint32_t width;
  void operator()(char *a, char *b) const {
    uint32_t i = 0;
    for (; i + sizeof(uint32_t) <= width; i += sizeof(uint32_t)) {
      uint32_t x, y;
      memcpy(&x, a + i, sizeof x);
      memcpy(&y, b + i, sizeof y);
      memcpy(a + i, &y, sizeof y);
      memcpy(b + i, &x, sizeof x);
    }
    for (; i < width; i++) {
      char c = a[i];
      a[i] = b[i];
      b[i] = c;
    }
  }
};

// ---- Comparator forms -------------------------------------------------------

struct PlainCmp {
  cmp_proc_t fn;
  int operator()(const void *a, const void *b) const { return fn(a, b); }
};

// The platform's own numeric comparators, compared inline. Only the sign of
// a comparator's result steers the sort, and these give the same sign as the
// functions they stand for.
template <typename T, bool Desc>
struct ValueCmp {
  int operator()(const void *a, const void *b) const {
    T x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    const int r = (x > y) - (x < y);
    return Desc ? -r : r;
  }
};

struct ArgCmp {
  cmp_arg_proc_t fn;
  void *arg;
  int operator()(const void *a, const void *b) const { return fn(a, b, arg); }
};

// ---- Three-way quicksort ----------------------------------------------------

// Exchanges the first s elements at a with the s elements at b (the two
// ranges do not overlap); the order inside each block may change.
template <typename Swap>
inline void sort_vecswap(char *a, char *b, uint32_t s, uint32_t width, Swap swp) {
  for (; s > 0; s--, a += width, b += width) swp(a, b);
}

template <typename Cmp, typename Swap>
void insertion_sort(char *a, uint32_t n, uint32_t width, Cmp cmp, Swap swp) {
  for (uint32_t i = 1; i < n; i++) {
    for (char *p = a + (size_t)i * width; p > a && cmp(p - width, p) > 0; p -= width) swp(p - width, p);
  }
}

template <typename Cmp, typename Swap>
void qsort3(char *a, uint32_t n, uint32_t width, Cmp cmp, Swap swp) {
  // Recursing into the smaller part and looping on the larger keeps the
  // depth under log2(n): adversarial input cannot overflow a small stack.
  for (;;) {
    if (n < 10) {
      insertion_sort(a, n, width, cmp, swp);
      return;
    }

    char *p1 = a + width;
    char *pm = a + (size_t)(n / 2) * width;
    char *pn = a + (size_t)(n - 2) * width;
    char *small = p1, *large = pm;
    if (cmp(p1, pm) > 0) {
      small = pm;
      large = p1;
    }
    char *pivot;
    if (cmp(large, pn) <= 0)
      pivot = large;
    else if (cmp(small, pn) <= 0)
      pivot = pn;
    else
      pivot = small;
    char *last = a + (size_t)(n - 1) * width;
    if (pivot != last) swp(pivot, last);
    pivot = last;

    // Markers in elements. Invariant: [0,pa) equal, [pa,pb) less,
    // [pb,pc) unscanned, [pc,pd) greater, [pd,n) equal with the pivot last.
    uint32_t pa = 0, pb = 0, pc = n - 1, pd = n - 1;
    while (pb < pc) {
      char *eb = a + (size_t)pb * width;
      int r = cmp(eb, pivot);
      if (r < 0) {
        pb++;
      } else if (r == 0) {
        if (pa < pb) swp(a + (size_t)pa * width, eb);
        pa++;
        pb++;
      } else {
        while (pb < pc) {
          pc--;
          char *ec = a + (size_t)pc * width;
          int r2 = cmp(ec, pivot);
          if (r2 == 0) {
            pd--;
            if (pc < pd) swp(ec, a + (size_t)pd * width);
          } else if (r2 < 0) {
            if (pb < pc) swp(eb, ec);
            pb++;
            break;
          }
        }
      }
    }

    uint32_t nless = pc - pa, ngreater = pd - pc;
    if (pa > 0 && nless > 0) {
      uint32_t s = pa < nless ? pa : nless;
      sort_vecswap(a, a + (size_t)(pc - s) * width, s, width, swp);
    }
    if (ngreater > 0 && n - pd > 0) {
      uint32_t s = ngreater < n - pd ? ngreater : n - pd;
      sort_vecswap(a + (size_t)pc * width, a + (size_t)(n - s) * width, s, width, swp);
    }

    char *greater = a + (size_t)(n - ngreater) * width;
    if (nless <= ngreater) {
      qsort3(a, nless, width, cmp, swp);
      a = greater;
      n = ngreater;
    } else {
      qsort3(greater, ngreater, width, cmp, swp);
      n = nless;
    }
  }
}

template <typename Cmp>
void qsort3_dispatch(void *base, uint32_t n, uint32_t width, Cmp cmp) {
  char *a = static_cast<char *>(base);
  if (n < 2 || width == 0) return;
  switch (width) {
    case 4:
      qsort3(a, n, width, cmp, SwapWord<uint32_t>{});
      break;
    case 8:
      qsort3(a, n, width, cmp, SwapWord<uint64_t>{});
      break;
    default:
      qsort3(a, n, width, cmp, SwapAny{width});
      break;
  }
}

}  // namespace

int pl_sort_cmp_adapter(const void *a, const void *b, void *arg) {
  return reinterpret_cast<cmp_proc_t>(arg)(a, b);
}

void quicksort3_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  qsort3_dispatch(base, n, width, ArgCmp{cmp, arg});
}

// Equivalent to quicksort3_r with pl_sort_cmp_adapter: the adapter only
// forwards, so calling cmp directly saves one indirect call per comparison.
// The typed arrays sort with the platform's numeric comparators; those are
// known here and compared inline, which is where most of the time goes.
void pl_qsort(void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  if (n < 2) return;
  char *a = static_cast<char *>(base);
  if (width == sizeof(int32_t)) {
    if (cmp == cmp_int_asc) return qsort3(a, n, width, ValueCmp<int32_t, false>{}, SwapWord<uint32_t>{});
    if (cmp == cmp_int_desc) return qsort3(a, n, width, ValueCmp<int32_t, true>{}, SwapWord<uint32_t>{});
  }
  if (width == sizeof(uint64_t)) {
    if (cmp == cmp_u64_asc) return qsort3(a, n, width, ValueCmp<uint64_t, false>{}, SwapWord<uint64_t>{});
    if (cmp == cmp_u64_desc) return qsort3(a, n, width, ValueCmp<uint64_t, true>{}, SwapWord<uint64_t>{});
  }
  if (width == sizeof(uintptr_t)) {
    if (cmp == cmp_ptr_asc) return qsort3(a, n, width, ValueCmp<uintptr_t, false>{}, SwapWord<uintptr_t>{});
    if (cmp == cmp_ptr_desc) return qsort3(a, n, width, ValueCmp<uintptr_t, true>{}, SwapWord<uintptr_t>{});
  }
  qsort3_dispatch(base, n, width, PlainCmp{cmp});
}

void pl_qsort_arg(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  quicksort3_r(base, n, width, cmp, arg);
}

// ---- Explicit-stack quicksort ------------------------------------------------

void quicksort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  if (n == 0 || width == 0) return;
  char *const a = static_cast<char *>(base);
  const SwapAny swp{width};
  const ptrdiff_t w = width;
  const ptrdiff_t thresh = 4 * w;  // ranges of up to 5 elements wait for the final pass

  if (n > 4) {
    struct range_t {
      char *lo, *hi;
    };
    // The larger part is pushed and the smaller one continued, so each pushed
    // range is at least twice the next: 32 entries cover any 32-bit n.
    range_t stack[32];
    range_t *top = stack;
    *top++ = range_t{NULL, NULL};  // marker: popping it ends the loop
    char *lo = a;
    char *hi = a + (ptrdiff_t)(n - 1) * w;
    while (top > stack) {
      char *mid = lo + ((hi - lo) / w / 2) * w;
      if (cmp(mid, lo, arg) < 0) swp(mid, lo);
      if (cmp(hi, mid, arg) < 0) {
        swp(mid, hi);
        if (cmp(mid, lo, arg) < 0) swp(mid, lo);
      }

      char *left = lo + w;
      char *right = hi - w;
      // With a consistent order the median of three stops both scans inside
      // [lo, hi]; the explicit bounds keep an inconsistent comparator there too.
      do {
        while (left < hi && cmp(left, mid, arg) < 0) left += w;
        while (right > lo && cmp(mid, right, arg) < 0) right -= w;
        if (left < right) {
          swp(left, right);
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left += w;
          right -= w;
        } else if (left == right) {
          left += w;
          right -= w;
          break;
        }
      } while (left <= right);

      if (right - lo <= thresh) {
        if (hi - left <= thresh) {
          --top;
          lo = top->lo;
          hi = top->hi;
        } else {
          lo = left;
        }
      } else if (hi - left <= thresh) {
        hi = right;
      } else if (right - lo > hi - left) {
        *top++ = range_t{lo, right};
        lo = left;
      } else {
        *top++ = range_t{left, hi};
        hi = right;
      }
    }
  }

  // Final insertion pass; the smallest of the first elements goes in front
  // first so that it stops every backward search.
  char *const end = a + (ptrdiff_t)(n - 1) * w;
  char *first_end = a + (n < 5 ? (ptrdiff_t)(n - 1) : 4) * w;
  char *cand = a;
  for (char *p = a + w; p <= first_end; p += w)
    if (cmp(p, cand, arg) < 0) cand = p;
  if (cand != a) swp(cand, a);

  for (char *run = a + 2 * w; run <= end; run += w) {
    char *t = run;
    while (t > a && cmp(run, t - w, arg) < 0) t -= w;
    if (t != run) {
      // Rotate [t, run] right by one element, byte column by byte column.
      const size_t k = (size_t)((run - t) / w);
      for (ptrdiff_t b = 0; b < w; b++) {
        char c = run[b];
        for (size_t m = k; m > 0; m--) t[m * w + b] = t[(m - 1) * w + b];
        t[b] = c;
      }
    }
  }
}

// ---- Searching and testing ----------------------------------------------------

int pl_bsearch_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                   void *arg) {
  const char *lo = static_cast<const char *>(base);
  uint32_t len = n;
  while (len > 0) {
    uint32_t half = len >> 1;
    const char *mid = lo + (size_t)half * width;
    int r = cmp(key, mid, arg);
    if (r == 0) return (int)((mid - static_cast<const char *>(base)) / (width ? width : 1));
    if (r < 0) {
      len = half;
    } else {
      lo = mid + width;
      len = len - half - 1;
    }
  }
  return -1;
}

int pl_bsearch(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  return pl_bsearch_arg(key, base, n, width, pl_sort_cmp_adapter, reinterpret_cast<void *>(cmp));
}

int pl_find_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                void *arg) {
  const char *p = static_cast<const char *>(base);
  for (uint32_t i = 0; i < n; i++, p += width)
    if (cmp(key, p, arg) == 0) return (int)i;
  return -1;
}

int pl_find(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  return pl_find_arg(key, base, n, width, pl_sort_cmp_adapter, reinterpret_cast<void *>(cmp));
}

int pl_count_arg(const void *key, const void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp,
                 void *arg) {
  const char *p = static_cast<const char *>(base);
  int count = 0;
  for (uint32_t i = 0; i < n; i++, p += width)
    if (cmp(key, p, arg) == 0) count++;
  return count;
}

int pl_count(const void *key, const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  return pl_count_arg(key, base, n, width, pl_sort_cmp_adapter, reinterpret_cast<void *>(cmp));
}

int pl_sorted(const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  const char *p = static_cast<const char *>(base);
  bool neg = false, pos = false;
  for (uint32_t i = 1; i < n; i++, p += width) {
    int r = cmp(p, p + width);
    if (r < 0)
      neg = true;
    else if (r > 0)
      pos = true;
    if (neg && pos) return 0;
  }
  return neg ? 2 : pos ? 3 : 1;
}

// Swaps instead of overwriting so the array stays a permutation of its input;
// the swap needs no scratch element, so nothing can fail.
uint32_t pl_uniq(void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  if (n < 2) return n;
  char *a = static_cast<char *>(base);
  const SwapAny swp{width};
  char *kept = a;
  char *e = a + width;
  for (uint32_t i = 1; i < n; i++, e += width) {
    if (cmp(kept, e) != 0) {
      kept += width;
      if (kept != e) swp(kept, e);
    }
  }
  return (uint32_t)((kept - a) / (width ? width : 1)) + 1;
}

int pl_all_distinct(const void *base, uint32_t n, uint32_t width, cmp_proc_t cmp) {
  if (n < 2) return 1;
  const uint64_t bytes = (uint64_t)n * width;
  char *copy = NULL;
  if (bytes > 0 && bytes <= UINT32_MAX) copy = static_cast<char *>(os_malloc((unsigned)bytes));
  if (copy == NULL) {
    // No room for a sorted copy: compare every pair in place instead.
    const char *a = static_cast<const char *>(base);
    for (uint32_t i = 0; i + 1 < n; i++)
      for (uint32_t j = i + 1; j < n; j++)
        if (cmp(a + (size_t)i * width, a + (size_t)j * width) == 0) return 0;
    return 1;
  }
  memcpy(copy, base, (size_t)bytes);
  pl_qsort(copy, n, width, cmp);
  int distinct = 1;
  for (uint32_t i = 1; i < n; i++) {
    if (cmp(copy + (size_t)(i - 1) * width, copy + (size_t)i * width) == 0) {
      distinct = 0;
      break;
    }
  }
  os_free(copy);
  return distinct;
}
