// Generic and typed dynamic arrays.
#include "libpal/basic/pl_array.h"

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "libpal/basic/pl_cmp.h"
#include "libpal/env/pl_alloc.h"

namespace {

// ---- Storage shared by both kinds -----------------------------------------------

// Zeroed storage for cap + 1 elements, or NULL (also when the size does not
// fit the allocator's 32-bit size).
void *storage_new(uint32_t cap, uint32_t width) {
  // Computed in 64 bits, since cap + 1 alone could wrap to 0. For cap 8 and width 4 this is 36
  // bytes. The extra element stays zero behind a full array.
  const uint64_t bytes = ((uint64_t)cap + 1) * width;
  if (bytes == 0 || bytes > UINT32_MAX) return NULL;
  return os_malloc0((unsigned)bytes);
}

// Called at count == cap: doubles cap, or takes it to 8 from 0 (doubling 0
// would store an element without making room for it). The new slots from
// count on are zeroed. -1 with nothing changed when memory is short.
int storage_grow(void **data, uint32_t count, uint32_t *cap, uint32_t width) {
  // From cap 8 the new cap is 16, which at width 4 takes 17 * 4 = 68 bytes. The size check below
  // also keeps new_cap within 32 bits, so the later cast loses nothing.
  const uint64_t new_cap = *cap == 0 ? 8 : 2 * (uint64_t)*cap;
  const uint64_t bytes = (new_cap + 1) * width;
  if (bytes > UINT32_MAX) return -1;
  // The result goes to a local first: on failure the old block is still valid and *data must keep
  // pointing to it.
  char *p = static_cast<char *>(os_realloc(*data, (unsigned)bytes));
  if (p == NULL) return -1;
  // Growing from 8 to 16 with 8 elements held clears 9 slots, 8 to 16, the spare one included.
  // This keeps the rule of this file that slots from count on are zero.
  memset(p + (size_t)count * width, 0, (size_t)(new_cap + 1 - count) * width);
  *data = p;
  *cap = (uint32_t)new_cap;
  return 0;
}

// Opens a hole at i by moving [i, count) up one element; room is assured.
void storage_open(char *data, uint32_t count, uint32_t i, uint32_t width) {
  // The ranges overlap, so this must be memmove. With i == count nothing moves, and the insert is
  // an append.
  memmove(data + (size_t)(i + 1) * width, data + (size_t)i * width, (size_t)(count - i) * width);
}

// Removal of element i (-1: the last). A negative index other than -1 is out
// of range: reading it as an offset would move memory before the array.
int storage_del(char *data, uint32_t *count, int i, uint32_t width) {
  // An empty array accepts any index as a removal of nothing, so this test comes before the range
  // check.
  if (*count == 0) return 0;
  if (i == -1) i = (int)(*count - 1);
  if (i < 0 || (uint32_t)i >= *count) return -1;
  const uint32_t at = (uint32_t)i;
  // Removing element 1 of 4 moves the 2 elements behind it; removing the last moves none.
  memmove(data + (size_t)at * width, data + (size_t)(at + 1) * width, (size_t)(*count - at - 1) * width);
  (*count)--;
  // The last slot still holds a copy of the moved element, or the removed one; clearing it keeps
  // slots from count on zero.
  memset(data + (size_t)*count * width, 0, width);
  return 0;
}

// Removal of n elements from i. n < -1 is refused: taken as a count it would
// make count grow past the elements held.
int storage_del_range(char *data, uint32_t *count, uint32_t i, int n, uint32_t width) {
  // As in storage_del, an empty array gives 0 whatever the arguments.
  if (*count == 0) return 0;
  if (i >= *count || n < -1) return -1;
  const uint32_t rest = *count - i;
  // A count past the end is cut to what is there: with 10 elements, i 7 and n 5, rest is 3 and 3
  // go. -1 means all from i on, and 0 removes nothing.
  const uint32_t k = (n == -1 || (uint32_t)n > rest) ? rest : (uint32_t)n;
  memmove(data + (size_t)i * width, data + (size_t)(i + k) * width, (size_t)(rest - k) * width);
  *count -= k;
  // The k slots given up at the end are cleared, as storage_del does for its one.
  memset(data + (size_t)*count * width, 0, (size_t)k * width);
  return 0;
}

// Works byte by byte, so any element width is exchanged without a temporary element.
void swap_bytes(char *a, char *b, uint32_t width) {
  for (uint32_t i = 0; i < width; i++) {
    char c = a[i];
    a[i] = b[i];
    b[i] = c;
  }
}

// ---- Typed arrays --------------------------------------------------------------

int cmp_u16_asc(const void *a, const void *b) {
  uint16_t x = *static_cast<const uint16_t *>(a), y = *static_cast<const uint16_t *>(b);
  return x < y ? -1 : x > y;
}
// Swapping the arguments reverses the order and keeps equal values equal.
int cmp_u16_desc(const void *a, const void *b) { return cmp_u16_asc(b, a); }
int cmp_u32_asc(const void *a, const void *b) {
  uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  // Compared, not subtracted: 0 - 0xFFFFFFFF wraps to 1 and would rank 0 above the largest value.
  return x < y ? -1 : x > y;
}
int cmp_u32_desc(const void *a, const void *b) { return cmp_u32_asc(b, a); }

// Maps an element type to its two comparators. The general form has no body, so sorting a type
// without a specialization below fails to compile.
template <typename V>
struct order;
template <>
struct order<int8_t> {
  static constexpr cmp_proc_t asc = cmp_char_asc, desc = cmp_char_desc;
};
template <>
struct order<int32_t> {
  static constexpr cmp_proc_t asc = cmp_int_asc, desc = cmp_int_desc;
};
template <>
struct order<uint16_t> {
  static constexpr cmp_proc_t asc = cmp_u16_asc, desc = cmp_u16_desc;
};
template <>
struct order<uint32_t> {
  static constexpr cmp_proc_t asc = cmp_u32_asc, desc = cmp_u32_desc;
};
template <>
struct order<uint64_t> {
  static constexpr cmp_proc_t asc = cmp_u64_asc, desc = cmp_u64_desc;
};
template <>
struct order<void *> {
  static constexpr cmp_proc_t asc = cmp_ptr_asc, desc = cmp_ptr_desc;
};

// Pointers order as unsigned addresses; the integer types by their value.
template <typename V>
inline auto key_of(V v) {
  // The branch is chosen at compile time, because the cast to uintptr_t would not compile for an
  // integer type such as int32_t.
  if constexpr (std::is_pointer_v<V>)
    return reinterpret_cast<uintptr_t>(v);
  else
    return v;
}

template <typename V>
using arr_t = pl_array_typed_s<V>;

// A cap of 0 becomes 8 here, whereas pl_array_new keeps 0 and leaves the first allocation of room
// to storage_grow. The caller owns the result and releases it with t_free.
template <typename V>
arr_t<V> *t_new(uint32_t cap) {
  if (cap == 0) cap = 8;
  arr_t<V> *a = static_cast<arr_t<V> *>(os_malloc0(sizeof(arr_t<V>)));
  if (a == NULL) return NULL;
  a->data = static_cast<V *>(storage_new(cap, sizeof(V)));
  if (a->data == NULL) {
    os_free(a);
    return NULL;
  }
  a->cap = cap;
  return a;
}

// Grows only when full, so a push may move the storage and invalidate pointers into it. On -1 the
// array is unchanged.
template <typename V>
int t_push(arr_t<V> *a, V v) {
  if (a->count == a->cap && storage_grow(reinterpret_cast<void **>(&a->data), a->count, &a->cap, sizeof(V)) != 0)
    return -1;
  a->data[a->count++] = v;
  return 0;
}

template <typename V>
int t_insert(arr_t<V> *a, uint32_t i, V v) {
  // i == count is allowed and appends; anything beyond would leave a gap.
  if (i > a->count) return -1;
  if (a->count == a->cap && storage_grow(reinterpret_cast<void **>(&a->data), a->count, &a->cap, sizeof(V)) != 0)
    return -1;
  // Runs after the growth, which may have changed a->data and which assures the free slot that the
  // move needs.
  storage_open(reinterpret_cast<char *>(a->data), a->count, i, sizeof(V));
  a->data[i] = v;
  a->count++;
  return 0;
}

template <typename V>
int t_del(arr_t<V> *a, int i) {
  return storage_del(reinterpret_cast<char *>(a->data), &a->count, i, sizeof(V));
}

template <typename V>
int t_del_range(arr_t<V> *a, uint32_t i, int n) {
  return storage_del_range(reinterpret_cast<char *>(a->data), &a->count, i, n, sizeof(V));
}

// Linear search for the first match, so the array need not be sorted.
template <typename V>
int t_find(const arr_t<V> *a, V v) {
  for (uint32_t i = 0; i < a->count; i++)
    if (a->data[i] == v) return (int)i;
  return -1;
}

// Removes only the first match and returns the index it had, or -1 when there is none.
template <typename V>
int t_del_val(arr_t<V> *a, V v) {
  int i = t_find(a, v);
  // The test is needed: t_del takes -1 as the last element, so a failed search would otherwise
  // delete it.
  if (i >= 0) t_del(a, i);
  return i;
}

template <typename V>
int t_count_val(const arr_t<V> *a, V v) {
  int n = 0;
  for (uint32_t i = 0; i < a->count; i++) n += a->data[i] == v;
  return n;
}

template <typename V>
void t_free(arr_t<V> *a) {
  if (a == NULL) return;
  os_free(a->data);
  os_free(a);
}

// Keeps the capacity for reuse. Clearing the first count elements is enough, as the slots behind
// them are zero already.
template <typename V>
void t_clear(arr_t<V> *a) {
  memset(static_cast<void *>(a->data), 0, (size_t)a->count * sizeof(V));
  a->count = 0;
}

template <typename V>
void t_sort(arr_t<V> *a, int desc) {
  pl_qsort(a->data, a->count, sizeof(V), desc ? order<V>::desc : order<V>::asc);
}

// Tests against the ascending order only, whichever way t_sort last ran.
template <typename V>
int t_sorted(const arr_t<V> *a) {
  return pl_sorted(a->data, a->count, sizeof(V), order<V>::asc);
}

template <typename V>
void t_reverse(arr_t<V> *a) {
  // k is one past the upper element, so an empty array needs no count - 1, which would wrap. With
  // 5 elements the swaps are 0 with 4 and 1 with 3, then j 2 and k 3 end the loop.
  for (uint32_t j = 0, k = a->count; j + 1 < k; j++, k--) {
    V t = a->data[j];
    a->data[j] = a->data[k - 1];
    a->data[k - 1] = t;
  }
}

// Copies rather than swaps, so the dropped values are gone.
template <typename V>
void t_uniq(arr_t<V> *a) {
  // Needed for the empty array too: the code below would set its count to 1.
  if (a->count < 2) return;
  uint32_t p = 0;
  // Each value is compared with the last one kept, so only neighbouring duplicates go: 1 1 2 1
  // becomes 1 2 1. Sort first to make all values distinct.
  for (uint32_t e = 1; e < a->count; e++)
    if (a->data[e] != a->data[p]) a->data[++p] = a->data[e];
  memset(static_cast<void *>(a->data + p + 1), 0, (size_t)(a->count - p - 1) * sizeof(V));
  a->count = p + 1;
}

// The halving of pl_bsearch, comparing values directly.
template <typename V>
int t_bsearch(const arr_t<V> *a, V key) {
  // The array must be in ascending order. Among equal values the index returned is that of the
  // first one probed, not necessarily the lowest.
  const auto k = key_of(key);
  uint32_t lo = 0, len = a->count;
  // The candidates are [lo, lo + len). For key 7 in 1 3 5 7, mid 2 holds 5, so lo becomes 3 and
  // len 1; the next probe finds index 3.
  while (len > 0) {
    uint32_t half = len >> 1, mid = lo + half;
    const auto m = key_of(a->data[mid]);
    if (k < m) {
      len = half;
    } else if (k == m) {
      return (int)mid;
    } else {
      lo = mid + 1;
      len = len - half - 1;
    }
  }
  return -1;
}

// On -1 *out is left untouched; the return value is needed to tell a stored 0 from a missing
// element.
template <typename V>
int t_get(const arr_t<V> *a, uint32_t i, V *out) {
  if (i >= a->count) return -1;
  *out = a->data[i];
  return 0;
}

}  // namespace

// ---- Generic array ----------------------------------------------------------------

pl_array_t *pl_array_new(uint32_t cap, uint32_t elem_size) {
  if (elem_size == 0) return NULL;
  pl_array_t *a = static_cast<pl_array_t *>(os_malloc0(sizeof(pl_array_t)));
  if (a == NULL) return NULL;
  // With cap 0 this still allocates the one spare element, so data is never NULL in a new array.
  a->data = storage_new(cap, elem_size);
  if (a->data == NULL) {
    os_free(a);
    return NULL;
  }
  a->cap = cap;
  a->elem_size = elem_size;
  return a;
}

void pl_array_free(pl_array_t *a) {
  if (a == NULL) return;
  os_free(a->data);
  os_free(a);
}

// The slot is counted before the caller fills it and reads as zero until then. The pointer holds
// only until the storage next grows or elements are shifted.
void *pl_array_push_slot(pl_array_t *a) {
  if (a->count == a->cap && storage_grow(&a->data, a->count, &a->cap, a->elem_size) != 0) return NULL;
  return static_cast<char *>(a->data) + (size_t)a->count++ * a->elem_size;
}

// Offset of p within the array's storage, or -1 when it lies outside.
static ptrdiff_t offset_in(const pl_array_t *a, const void *p) {
  const char *d = static_cast<const char *>(a->data), *q = static_cast<const char *>(p);
  // Covers the whole allocation, unused slots and the spare one included.
  const size_t span = ((size_t)a->cap + 1) * a->elem_size;
  return q >= d && q < d + span ? q - d : -1;
}

void *pl_array_push(pl_array_t *a, const void *elem) {
  // elem may be an element of this array: growth moves it.
  const ptrdiff_t off = offset_in(a, elem);
  char *slot = static_cast<char *>(pl_array_push_slot(a));
  if (slot == NULL) return NULL;
  // An element of this array is found again by its offset from the possibly new base; the old
  // pointer may refer to freed memory.
  memcpy(slot, off >= 0 ? static_cast<const char *>(a->data) + off : elem, a->elem_size);
  return slot;
}

int pl_array_add(pl_array_t *a, const void *elem) { return pl_array_push(a, elem) != NULL ? 0 : -1; }

int pl_array_insert(pl_array_t *a, uint32_t i, const void *elem) {
  if (i > a->count) return -1;
  // Taken before growth, while elem and a->data still refer to the same block.
  ptrdiff_t off = offset_in(a, elem);
  if (a->count == a->cap && storage_grow(&a->data, a->count, &a->cap, a->elem_size) != 0) return -1;
  char *d = static_cast<char *>(a->data);
  storage_open(d, a->count, i, a->elem_size);
  // With 4-byte elements and i 1, a source at offset 8 is now at 12. The cast keeps the comparison
  // signed, so that -1, an outside element, stays below every offset, 0 included.
  if (off >= (ptrdiff_t)((size_t)i * a->elem_size)) off += a->elem_size;  // it moved up with the rest
  memcpy(d + (size_t)i * a->elem_size, off >= 0 ? d + off : elem, a->elem_size);
  a->count++;
  return 0;
}

int pl_array_del(pl_array_t *a, int i) {
  return storage_del(static_cast<char *>(a->data), &a->count, i, a->elem_size);
}

int pl_array_del_range(pl_array_t *a, uint32_t i, int n) {
  return storage_del_range(static_cast<char *>(a->data), &a->count, i, n, a->elem_size);
}

// Gives a pointer into the storage, not a copy, so growth, inserts and removals can invalidate it
// or change what it shows.
void *pl_array_get(const pl_array_t *a, uint32_t i) {
  return i < a->count ? static_cast<char *>(a->data) + (size_t)i * a->elem_size : NULL;
}

// Equality is byte for byte over elem_size, so padding bytes in a struct count as well.
int pl_array_find(const pl_array_t *a, const void *elem) {
  const char *p = static_cast<const char *>(a->data);
  for (uint32_t i = 0; i < a->count; i++, p += a->elem_size)
    if (memcmp(p, elem, a->elem_size) == 0) return (int)i;
  return -1;
}

int pl_array_del_val(pl_array_t *a, const void *elem) {
  int i = pl_array_find(a, elem);
  // As in t_del_val, a -1 passed on would remove the last element.
  if (i >= 0) pl_array_del(a, i);
  return i;
}

// Uses the same bytewise equality as pl_array_find.
int pl_array_count_val(const pl_array_t *a, const void *elem) {
  const char *p = static_cast<const char *>(a->data);
  int n = 0;
  for (uint32_t i = 0; i < a->count; i++, p += a->elem_size) n += memcmp(p, elem, a->elem_size) == 0;
  return n;
}

// Capacity and storage are kept; only the used elements need zeroing.
void pl_array_clear(pl_array_t *a) {
  memset(a->data, 0, (size_t)a->count * a->elem_size);
  a->count = 0;
}

void pl_array_sort(pl_array_t *a, cmp_proc_t cmp) { pl_qsort(a->data, a->count, a->elem_size, cmp); }

// Swaps in place: no scratch element is needed, so nothing can fail.
void pl_array_reverse(pl_array_t *a) {
  char *d = static_cast<char *>(a->data);
  // The same pairing from both ends as in t_reverse; a middle element stays where it is.
  for (uint32_t j = 0, k = a->count; j + 1 < k; j++, k--)
    swap_bytes(d + (size_t)j * a->elem_size, d + (size_t)(k - 1) * a->elem_size, a->elem_size);
}

// The elements must already be in the order of cmp, as pl_array_sort with the same function leaves
// them.
int pl_array_bsearch(const pl_array_t *a, const void *key, cmp_proc_t cmp) {
  return pl_bsearch(key, a->data, a->count, a->elem_size, cmp);
}

// ---- Typed arrays: the named entry points -------------------------------------------

#define PL_ARRAY_TYPED_DEFINE(S, V)                                                                        \
  pl_array_##S##_t *pl_array_##S##_new(uint32_t cap) { return t_new<V>(cap); }                             \
  int pl_array_##S##_push(pl_array_##S##_t *a, V v) { return t_push(a, v); }                               \
  int pl_array_##S##_insert(pl_array_##S##_t *a, uint32_t i, V v) { return t_insert(a, i, v); }            \
  int pl_array_##S##_del(pl_array_##S##_t *a, int i) { return t_del(a, i); }                               \
  int pl_array_##S##_del_range(pl_array_##S##_t *a, uint32_t i, int n) { return t_del_range(a, i, n); }    \
  int pl_array_##S##_del_val(pl_array_##S##_t *a, V v) { return t_del_val(a, v); }                         \
  int pl_array_##S##_find(const pl_array_##S##_t *a, V v) { return t_find(a, v); }                         \
  int pl_array_##S##_count_val(const pl_array_##S##_t *a, V v) { return t_count_val(a, v); }               \
  void pl_array_##S##_free(pl_array_##S##_t *a) { t_free(a); }                                             \
  void pl_array_##S##_clear(pl_array_##S##_t *a) { t_clear(a); }                                           \
  void pl_array_##S##_sort(pl_array_##S##_t *a, int desc) { t_sort(a, desc); }                             \
  int pl_array_##S##_sorted(const pl_array_##S##_t *a) { return t_sorted(a); }                             \
  void pl_array_##S##_reverse(pl_array_##S##_t *a) { t_reverse(a); }                                      \
  void pl_array_##S##_uniq(pl_array_##S##_t *a) { t_uniq(a); }                                             \
  int pl_array_##S##_bsearch(const pl_array_##S##_t *a, V key) { return t_bsearch(a, key); }               \
  int pl_array_##S##_get(const pl_array_##S##_t *a, uint32_t i, V *out) { return t_get(a, i, out); }

// Each line generates the full set of functions for one suffix and element type. A new type also
// needs its order specialization, since the sort and sorted functions use it.
PL_ARRAY_TYPED_DEFINE(i8, int8_t)
PL_ARRAY_TYPED_DEFINE(i32, int32_t)
PL_ARRAY_TYPED_DEFINE(u16, uint16_t)
PL_ARRAY_TYPED_DEFINE(u32, uint32_t)
PL_ARRAY_TYPED_DEFINE(u64, uint64_t)
PL_ARRAY_TYPED_DEFINE(ptr, void *)

void pl_array_ptr_sort_fn(pl_array_ptr_t *a, cmp_proc_t cmp) { pl_qsort(a->data, a->count, sizeof(void *), cmp); }

// Works on a plain C array; with n 0 or negative, values is not read and the result is -1.
int pl_int_array_find(const int32_t *values, int n, int32_t key) {
  for (int i = 0; i < n; i++)
    if (values[i] == key) return i;
  return -1;
}
