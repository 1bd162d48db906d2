// Pointer vector.
#include "libpal/basic/ptr_vector.h"

#include <string.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"

namespace {

// Capacity given to a vector created with none, at its first push.
constexpr uint32_t kFirstGrowth = 8;

cmp_proc_t compare_of(const ptr_vector_t *v) { return cmp_array_get_proc(v->flags & 0xFF, nullptr, 0); }

}  // namespace

ptr_vector_t *ptr_vector_new(uint32_t capacity, uint32_t flags) {
  // The sum is widened to 64 bits so that a capacity of 0xFFFFFFFF cannot wrap to 0 slots. With
  // 8-byte pointers the largest capacity accepted is 536870910.
  if ((uint64_t)capacity + 1 > 0xFFFFFFFFu / sizeof(void *)) return nullptr;
  ptr_vector_t *v = static_cast<ptr_vector_t *>(os_malloc0(sizeof(ptr_vector_t)));
  if (v == nullptr) return nullptr;
  v->items = static_cast<void **>(os_calloc(capacity + 1, sizeof(void *)));
  if (v->items == nullptr) {
    os_free(v);
    return nullptr;
  }
  // The extra slot is not counted in cap, so a push grows the array once count reaches the
  // requested capacity.
  v->cap = capacity;
  v->flags = (flags & 0xF) == 0 ? flags | 0x20 : flags;
  return v;
}

int ptr_vector_push_back(ptr_vector_t *v, void *item) {
  if (v == nullptr) return -1;
  if (v->count == v->cap) {
    // Starting from capacity 0 the array grows to 8, 32, 128 and so on up to 131072, then doubles
    // to 262144.
    const uint32_t factor = v->count < 64001 ? 4 : 2;
    const uint64_t cap = v->count == 0 ? kFirstGrowth : (uint64_t)v->count * factor;
    // The byte size is checked in 64 bits because the cast to unsigned below would otherwise cut
    // it short.
    if (cap * sizeof(void *) > 0xFFFFFFFFu) return -1;
    void **items = static_cast<void **>(os_realloc(v->items, (unsigned)(cap * sizeof(void *))));
    if (items == nullptr) return -1;
    v->items = items;
    v->cap = (uint32_t)cap;
  }
  // Copying comes after growth, so a failed growth leaves no copy to release. A NULL item is
  // stored as NULL.
  if ((v->flags & PTR_VECTOR_OWN_STR) && item != nullptr) {
    item = os_strdup(static_cast<const char *>(item));
    if (item == nullptr) return -1;
  }
  v->items[v->count++] = item;
  return 0;
}

void ptr_vector_truncate(ptr_vector_t *v, uint32_t n) {
  if (v == nullptr || n >= v->count) return;
  for (uint32_t i = n; i < v->count; i++) {
    if (v->flags & PTR_VECTOR_OWN_STR) os_free(v->items[i]);
    v->items[i] = nullptr;
  }
  v->count = n;
}

void ptr_vector_free(ptr_vector_t *v) {
  if (v == nullptr) return;
  ptr_vector_truncate(v, 0);
  os_free(v->items);
  os_free(v);
}

void ptr_vector_sort(ptr_vector_t *v) {
  if (v == nullptr || v->count == 0) return;
  cmp_proc_t cmp = compare_of(v);
  if (cmp != nullptr) pl_qsort(v->items, v->count, sizeof(void *), cmp);
}

int ptr_vector_uniq(ptr_vector_t *v) {
  if (v == nullptr || v->count == 0) return 0;
  cmp_proc_t cmp = compare_of(v);
  if (cmp == nullptr) return 0;
  // pl_uniq swaps rather than overwrites, so each dropped pointer still sits once behind the new
  // count and truncation frees an owned string exactly once.
  ptr_vector_truncate(v, pl_uniq(v->items, v->count, sizeof(void *), cmp));
  return 0;
}

ptr_vector_t *ptr_vector_split(const char *text, const char *delims) {
  ptr_vector_t *v = ptr_vector_new(16, PTR_VECTOR_OWN_STR);
  if (v == nullptr || text == nullptr) return v;
  char *copy = os_strdup(text);
  if (copy == nullptr) {
    ptr_vector_free(v);
    return nullptr;
  }
  char *rest = copy;
  char *piece;
  // strsep cuts the copy in place and advances rest, so copy keeps the start for os_free.
  // Splitting "a,,b" at "," pushes "a", "" and "b".
  while ((piece = strsep(&rest, delims != nullptr ? delims : "")) != nullptr) {
    if (ptr_vector_push_back(v, piece) != 0) {
      ptr_vector_free(v);
      v = nullptr;
      break;
    }
  }
  os_free(copy);
  return v;
}
