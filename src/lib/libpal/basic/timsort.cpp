// Stable sort (timsort) and the sort dispatcher.
//
// The sort finds the runs already in the data, lengthens short ones by binary
// insertion to minrun, keeps them on a stack whose lengths obey the collapse
// rule, and merges neighbours, galloping once one side keeps winning. One
// template serves every kernel; only the element mover differs, so the 4-, 8-
// and 16-byte kernels move whole values with a constant width.
//
// Invariants: every scan is bounded by its run (the gallops by the run length,
// the insertion search by the sorted prefix), so an inconsistent comparator
// can scramble the order but never reads or writes outside the array, and the
// array always holds each of its elements exactly once.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/pal_log.h"

namespace {

constexpr uint32_t kMinMerge = 32;      // arrays below it are insertion-sorted whole
constexpr uint32_t kMinGallop = 7;      // wins in a row before a merge gallops
constexpr uint32_t kInitialScratch = 256;
constexpr uint32_t kRunStack = 85;      // enough for any 32-bit n under the collapse rule
constexpr uint32_t kStackElem = 256;    // widths up to this keep their spare element on the stack

// Element movers: the specialised kernels see a compile-time width.
template <uint32_t W>
struct FixedWidth {
  static constexpr uint32_t w = W;
  explicit FixedWidth(uint32_t) {}
};
struct AnyWidth {
  uint32_t w;
  explicit AnyWidth(uint32_t width) : w(width) {}
};

struct run_t {
  char *base;
  uint32_t len;
};

struct ts_state_t {
  char *base;
  uint32_t n;
  cmp_arg_proc_t cmp;
  void *arg;
  uint32_t min_gallop;
  char *scratch;
  uint32_t scratch_len;
  uint32_t pending;
  uint32_t capacity;
  run_t runs[kRunStack];
};

template <class M>
class TimSort {
 public:
  TimSort(uint32_t width, cmp_arg_proc_t cmp, void *arg, char *spare) : m_(width), cmp_(cmp), arg_(arg), spare_(spare) {}

  int sort(char *base, uint32_t n);

 private:
  char *at(char *p, int64_t i) const { return p + (ptrdiff_t)i * (ptrdiff_t)m_.w; }
  void cpy(char *dst, const char *src) const { memcpy(dst, src, m_.w); }
  void cpyn(char *dst, const char *src, uint32_t k) const { memcpy(dst, src, (size_t)k * m_.w); }
  void movn(char *dst, const char *src, uint32_t k) const { memmove(dst, src, (size_t)k * m_.w); }
  int cmp(const char *a, const char *b) const { return cmp_(a, b, arg_); }

  void reverse(char *lo, uint32_t len) const;
  uint32_t count_run(char *lo, uint32_t rem) const;
  void binary_insertion(char *a, uint32_t hi, uint32_t start) const;
  uint32_t gallop_left(const char *key, char *a, uint32_t len, uint32_t hint) const;
  uint32_t gallop_right(const char *key, char *a, uint32_t len, uint32_t hint) const;
  int ensure_scratch(uint32_t need);
  int merge_lo(char *base1, uint32_t len1, char *base2, uint32_t len2);
  int merge_hi(char *base1, uint32_t len1, char *base2, uint32_t len2);
  int merge_at(uint32_t i);
  int merge_collapse();
  int merge_force_collapse();

  M m_;
  cmp_arg_proc_t cmp_;
  void *arg_;
  char *spare_;  // one element for reversals and insertion
  ts_state_t st_{};
};

template <class M>
void TimSort<M>::reverse(char *lo, uint32_t len) const {
  if (len < 2) return;
  char *hi = at(lo, len - 1);
  while (lo < hi) {
    cpy(spare_, lo);
    cpy(lo, hi);
    cpy(hi, spare_);
    lo += m_.w;
    hi -= m_.w;
  }
}

// Length of the run starting at lo. A strictly descending run is reversed in
// place; equal neighbours count as ascending so that they keep their order.
template <class M>
uint32_t TimSort<M>::count_run(char *lo, uint32_t rem) const {
  if (rem < 2) return rem;
  uint32_t n = 2;
  if (cmp(at(lo, 1), lo) < 0) {
    while (n < rem && cmp(at(lo, n), at(lo, n - 1)) < 0) n++;
    reverse(lo, n);
  } else {
    while (n < rem && cmp(at(lo, n), at(lo, n - 1)) >= 0) n++;
  }
  return n;
}

// Sorts a[0, hi) given that a[0, start) is sorted. Each element goes after
// every element equal to it.
template <class M>
void TimSort<M>::binary_insertion(char *a, uint32_t hi, uint32_t start) const {
  if (start == 0) start = 1;
  for (uint32_t i = start; i < hi; i++) {
    char *elem = at(a, i);
    uint32_t left = 0, count = i;
    while (count > 0) {
      const uint32_t half = count >> 1;
      if (cmp(elem, at(a, left + half)) < 0) {
        count = half;
      } else {
        left += half + 1;
        count -= half + 1;
      }
    }
    if (left == i) continue;
    cpy(spare_, elem);
    movn(at(a, left + 1), at(a, left), i - left);
    cpy(at(a, left), spare_);
  }
}

inline int64_t mid_of(int64_t lo, int64_t hi) { return (lo & hi) + ((lo ^ hi) >> 1); }

// First p in [0, len] with cmp(key, a[p]) <= 0. key may lie in the scratch.
template <class M>
uint32_t TimSort<M>::gallop_left(const char *key, char *a, uint32_t len, uint32_t hint) const {
  int64_t last = 0, ofs = 1;
  if (cmp(key, at(a, hint)) > 0) {
    const int64_t max = (int64_t)len - hint;
    while (ofs < max && cmp(key, at(a, hint + ofs)) > 0) {
      last = ofs;
      ofs = 2 * ofs + 1;
    }
    if (ofs > max) ofs = max;
    last += hint;
    ofs += hint;
  } else {
    const int64_t max = (int64_t)hint + 1;
    while (ofs < max && cmp(key, at(a, hint - ofs)) <= 0) {
      last = ofs;
      ofs = 2 * ofs + 1;
    }
    if (ofs > max) ofs = max;
    const int64_t k = last;
    last = hint - ofs;
    ofs = hint - k;
  }
  // a[last] < key <= a[ofs], with last = -1 and ofs = len as the open ends.
  last++;
  while (last < ofs) {
    const int64_t mid = mid_of(last, ofs);
    if (cmp(key, at(a, mid)) > 0)
      last = mid + 1;
    else
      ofs = mid;
  }
  return (uint32_t)ofs;
}

// First p in [0, len] with cmp(key, a[p]) < 0.
template <class M>
uint32_t TimSort<M>::gallop_right(const char *key, char *a, uint32_t len, uint32_t hint) const {
  int64_t last = 0, ofs = 1;
  if (cmp(key, at(a, hint)) < 0) {
    const int64_t max = (int64_t)hint + 1;
    while (ofs < max && cmp(key, at(a, hint - ofs)) < 0) {
      last = ofs;
      ofs = 2 * ofs + 1;
    }
    if (ofs > max) ofs = max;
    const int64_t k = last;
    last = hint - ofs;
    ofs = hint - k;
  } else {
    const int64_t max = (int64_t)len - hint;
    while (ofs < max && cmp(key, at(a, hint + ofs)) >= 0) {
      last = ofs;
      ofs = 2 * ofs + 1;
    }
    if (ofs > max) ofs = max;
    last += hint;
    ofs += hint;
  }
  last++;
  while (last < ofs) {
    const int64_t mid = mid_of(last, ofs);
    if (cmp(key, at(a, mid)) < 0)
      ofs = mid;
    else
      last = mid + 1;
  }
  return (uint32_t)ofs;
}

// Room for need elements; the old contents are not kept.
template <class M>
int TimSort<M>::ensure_scratch(uint32_t need) {
  if (st_.scratch_len >= need) return 0;
  uint32_t len = need;
  len |= len >> 1;
  len |= len >> 2;
  len |= len >> 4;
  len |= len >> 8;
  len |= len >> 16;
  len++;
  if (len == 0)
    len = need;
  else if (len > st_.n / 2)
    len = st_.n / 2;
  if (len < need) len = need;
  const uint64_t bytes = (uint64_t)len * m_.w;
  os_free(st_.scratch);
  st_.scratch = NULL;
  st_.scratch_len = 0;
  if (bytes > UINT32_MAX) return -1;
  st_.scratch = static_cast<char *>(os_malloc((unsigned)bytes));
  if (st_.scratch == NULL) return -1;
  st_.scratch_len = len;
  return 0;
}

// Merges run 1 (the shorter, copied to the scratch) with run 2 from the left.
template <class M>
int TimSort<M>::merge_lo(char *base1, uint32_t len1, char *base2, uint32_t len2) {
  if (ensure_scratch(len1) != 0) return -1;
  char *t = st_.scratch;
  cpyn(t, base1, len1);
  char *a = base1;
  int64_t c1 = 0;              // next scratch element
  char *c2 = base2;            // next run 2 element
  char *dest = a;
  cpy(dest, c2);
  dest += m_.w;
  c2 += m_.w;
  if (--len2 == 0) {
    cpyn(dest, at(t, c1), len1);
    return 0;
  }
  if (len1 == 1) {
    movn(dest, c2, len2);
    cpy(at(dest, len2), at(t, c1));
    return 0;
  }
  uint32_t mg = st_.min_gallop;
  for (;;) {
    uint32_t count1 = 0, count2 = 0;
    bool done = false;
    // One element at a time until one side has won mg times in a row.
    for (;;) {
      if (cmp(c2, at(t, c1)) < 0) {
        cpy(dest, c2);
        dest += m_.w;
        c2 += m_.w;
        count2++;
        count1 = 0;
        if (--len2 == 0) {
          done = true;
          break;
        }
        if (count2 >= mg) break;
      } else {
        cpy(dest, at(t, c1));
        dest += m_.w;
        c1++;
        count1++;
        count2 = 0;
        if (--len1 == 1) {
          done = true;
          break;
        }
        if (count1 >= mg) break;
      }
    }
    if (done) break;
    // Galloping while it pays off.
    do {
      count1 = gallop_right(c2, at(t, c1), len1, 0);
      if (count1 != 0) {
        cpyn(dest, at(t, c1), count1);
        dest = at(dest, count1);
        c1 += count1;
        len1 -= count1;
        if (len1 <= 1) {
          done = true;
          break;
        }
      }
      cpy(dest, c2);
      dest += m_.w;
      c2 += m_.w;
      if (--len2 == 0) {
        done = true;
        break;
      }
      count2 = gallop_left(at(t, c1), c2, len2, 0);
      if (count2 != 0) {
        movn(dest, c2, count2);
        dest = at(dest, count2);
        c2 = at(c2, count2);
        len2 -= count2;
        if (len2 == 0) {
          done = true;
          break;
        }
      }
      cpy(dest, at(t, c1));
      dest += m_.w;
      c1++;
      if (--len1 == 1) {
        done = true;
        break;
      }
      if (mg > 0) mg--;
    } while (count1 >= kMinGallop || count2 >= kMinGallop);
    if (done) break;
    mg += 2;
  }
  st_.min_gallop = mg < 1 ? 1 : mg;
  if (len1 == 1) {
    movn(dest, c2, len2);
    cpy(at(dest, len2), at(t, c1));
  } else if (len1 == 0) {
    errno = EINVAL;  // the comparator is not a consistent order
    return -1;
  } else {
    cpyn(dest, at(t, c1), len1);
  }
  return 0;
}

// Mirror of merge_lo: run 2 (the shorter) goes to the scratch and the merge
// fills the array from the right. Indexes are relative to the run bases, so
// a cursor that steps past the front of a run is never turned into a pointer.
template <class M>
int TimSort<M>::merge_hi(char *base1, uint32_t len1, char *base2, uint32_t len2) {
  if (ensure_scratch(len2) != 0) return -1;
  char *t = st_.scratch;
  cpyn(t, base2, len2);
  char *a = base1;
  int64_t c1 = (int64_t)len1 - 1;                   // in run 1
  int64_t c2 = (int64_t)len2 - 1;                   // in the scratch
  int64_t dest = (int64_t)len1 + (int64_t)len2 - 1;  // in the array, from base1
  (void)base2;
  cpy(at(a, dest--), at(a, c1--));
  if (--len1 == 0) {
    cpyn(at(a, dest - (len2 - 1)), t, len2);
    return 0;
  }
  if (len2 == 1) {
    dest -= len1;
    c1 -= len1;
    movn(at(a, dest + 1), at(a, c1 + 1), len1);
    cpy(at(a, dest), at(t, c2));
    return 0;
  }
  uint32_t mg = st_.min_gallop;
  for (;;) {
    uint32_t count1 = 0, count2 = 0;
    bool done = false;
    for (;;) {
      if (cmp(at(t, c2), at(a, c1)) < 0) {
        cpy(at(a, dest--), at(a, c1--));
        count1++;
        count2 = 0;
        if (--len1 == 0) {
          done = true;
          break;
        }
        if (count1 >= mg) break;
      } else {
        cpy(at(a, dest--), at(t, c2--));
        count2++;
        count1 = 0;
        if (--len2 == 1) {
          done = true;
          break;
        }
        if (count2 >= mg) break;
      }
    }
    if (done) break;
    do {
      count1 = len1 - gallop_right(at(t, c2), a, len1, len1 - 1);
      if (count1 != 0) {
        dest -= count1;
        c1 -= count1;
        len1 -= count1;
        movn(at(a, dest + 1), at(a, c1 + 1), count1);
        if (len1 == 0) {
          done = true;
          break;
        }
      }
      cpy(at(a, dest--), at(t, c2--));
      if (--len2 == 1) {
        done = true;
        break;
      }
      count2 = len2 - gallop_left(at(a, c1), t, len2, len2 - 1);
      if (count2 != 0) {
        dest -= count2;
        c2 -= count2;
        len2 -= count2;
        cpyn(at(a, dest + 1), at(t, c2 + 1), count2);
        if (len2 <= 1) {
          done = true;
          break;
        }
      }
      cpy(at(a, dest--), at(a, c1--));
      if (--len1 == 0) {
        done = true;
        break;
      }
      if (mg > 0) mg--;
    } while (count1 >= kMinGallop || count2 >= kMinGallop);
    if (done) break;
    mg += 2;
  }
  st_.min_gallop = mg < 1 ? 1 : mg;
  if (len2 == 1) {
    dest -= len1;
    c1 -= len1;
    movn(at(a, dest + 1), at(a, c1 + 1), len1);
    cpy(at(a, dest), at(t, c2));
  } else if (len2 == 0) {
    errno = EINVAL;
    return -1;
  } else {
    cpyn(at(a, dest - (len2 - 1)), t, len2);
  }
  return 0;
}

template <class M>
int TimSort<M>::merge_at(uint32_t i) {
  char *base1 = st_.runs[i].base;
  uint32_t len1 = st_.runs[i].len;
  char *base2 = st_.runs[i + 1].base;
  uint32_t len2 = st_.runs[i + 1].len;
  st_.runs[i].len = len1 + len2;
  if (i + 3 == st_.pending) st_.runs[i + 1] = st_.runs[i + 2];
  st_.pending--;

  // Elements of run 1 not above run 2's first, and of run 2 not below run
  // 1's last, are already in place.
  const uint32_t k = gallop_right(base2, base1, len1, 0);
  base1 = at(base1, k);
  len1 -= k;
  if (len1 == 0) return 0;
  len2 = gallop_left(at(base1, len1 - 1), base2, len2, len2 - 1);
  if (len2 == 0) return 0;
  return len2 < len1 ? merge_hi(base1, len1, base2, len2) : merge_lo(base1, len1, base2, len2);
}

template <class M>
int TimSort<M>::merge_collapse() {
  run_t *r = st_.runs;
  while (st_.pending > 1) {
    uint32_t k = st_.pending - 2;
    if ((k >= 1 && r[k - 1].len <= (uint64_t)r[k].len + r[k + 1].len) ||
        (k >= 2 && r[k - 2].len <= (uint64_t)r[k - 1].len + r[k].len)) {
      if (r[k - 1].len < r[k + 1].len) k--;
    } else if (!(r[k].len <= r[k + 1].len)) {
      break;
    }
    if (merge_at(k) != 0) return -1;
  }
  return 0;
}

template <class M>
int TimSort<M>::merge_force_collapse() {
  run_t *r = st_.runs;
  while (st_.pending > 1) {
    uint32_t k = st_.pending - 2;
    if (k > 0 && r[k - 1].len < r[k + 1].len) k--;
    if (merge_at(k) != 0) return -1;
  }
  return 0;
}

template <class M>
int TimSort<M>::sort(char *base, uint32_t n) {
  if (n < 2 || m_.w == 0) return 0;
  if (n < kMinMerge) {
    binary_insertion(base, n, count_run(base, n));
    return 0;
  }
  st_.base = base;
  st_.n = n;
  st_.cmp = cmp_;
  st_.arg = arg_;
  st_.min_gallop = kMinGallop;
  st_.scratch_len = n < 2 * kInitialScratch ? n / 2 : kInitialScratch;
  st_.pending = 0;
  st_.capacity = kRunStack;
  const uint64_t bytes = (uint64_t)st_.scratch_len * m_.w;
  if (bytes > UINT32_MAX) return -1;
  st_.scratch = static_cast<char *>(os_malloc((unsigned)bytes));
  if (st_.scratch == NULL) return -1;

  const uint32_t minrun = timsort_minrun(n);
  char *lo = base;
  uint32_t rem = n;
  int rc = 0;
  while (rem > 0) {
    uint32_t len = count_run(lo, rem);
    if (len < minrun) {
      const uint32_t force = rem < minrun ? rem : minrun;
      binary_insertion(lo, force, len);
      len = force;
    }
    st_.runs[st_.pending].base = lo;
    st_.runs[st_.pending].len = len;
    st_.pending++;
    if (merge_collapse() != 0) {
      rc = -1;
      break;
    }
    lo = at(lo, len);
    rem -= len;
  }
  if (rc == 0 && merge_force_collapse() != 0) rc = -1;
  os_free(st_.scratch);
  st_.scratch = NULL;
  return rc;
}

template <class M>
int run_kernel(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  if (n < 2 || width == 0) return 0;
  // The spare element lives on the stack; only a width too large for it
  // takes one from the allocator, so an outsized element cannot overrun the
  // stack.
  alignas(16) char stack_elem[kStackElem];
  char *spare = stack_elem;
  if (width > kStackElem) {
    spare = static_cast<char *>(os_malloc(width));
    if (spare == NULL) return -1;
  }
  TimSort<M> ts(width, cmp, arg, spare);
  const int rc = ts.sort(static_cast<char *>(base), n);
  if (spare != stack_elem) os_free(spare);
  return rc;
}

}  // namespace

uint32_t timsort_minrun(uint32_t n) {
  uint32_t r = 0;
  while (n >= kMinMerge) {
    r |= n & 1;
    n >>= 1;
  }
  return n + r;
}

int timsort_any(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  return run_kernel<AnyWidth>(base, n, width, cmp, arg);
}
int timsort_w4(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  if (width != 4) return timsort_any(base, n, width, cmp, arg);
  return run_kernel<FixedWidth<4>>(base, n, width, cmp, arg);
}
int timsort_w8(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  if (width != 8) return timsort_any(base, n, width, cmp, arg);
  return run_kernel<FixedWidth<8>>(base, n, width, cmp, arg);
}
int timsort_w16(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  if (width != 16) return timsort_any(base, n, width, cmp, arg);
  return run_kernel<FixedWidth<16>>(base, n, width, cmp, arg);
}

int timsort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  switch (width) {
    case 4:
      return timsort_w4(base, n, width, cmp, arg);
    case 8:
      return timsort_w8(base, n, width, cmp, arg);
    case 16:
      return timsort_w16(base, n, width, cmp, arg);
    default:
      return timsort_any(base, n, width, cmp, arg);
  }
}

void nosort_r(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  (void)base;
  (void)n;
  (void)width;
  (void)cmp;
  (void)arg;
}

int pl_qsort_r(int type, void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  switch (type) {
    case PL_SORT_NONE:
      nosort_r(base, n, width, cmp, arg);
      return 0;
    case PL_SORT_QUICK3:
      quicksort3_r(base, n, width, cmp, arg);
      return 0;
    case PL_SORT_QUICK:
      quicksort_r(base, n, width, cmp, arg);
      return 0;
    case PL_SORT_TIM:
      return timsort_r(base, n, width, cmp, arg);
    default:
      // A crit record ends the process; should the log be gone already, the
      // array is still left untouched.
      PAL_LOG(LOG2_CRIT, "type=%d invalid type", type);
      return -1;
  }
}
