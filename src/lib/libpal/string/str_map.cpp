// String map: entry blocks that hold key and value together, one allocation
// per entry.
#include "libpal/string/str_map.h"

#include <stddef.h>
#include <string.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/basic/ptr_vector.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

// The pointer-vector calls (sort, truncate) are shared with the map.
static_assert(sizeof(str_map_t) == sizeof(ptr_vector_t));
static_assert(offsetof(str_map_t, slots) == offsetof(ptr_vector_t, items));
static_assert(offsetof(str_map_t, len) == offsetof(ptr_vector_t, count));
static_assert(offsetof(str_map_t, cap) == offsetof(ptr_vector_t, cap));
static_assert(offsetof(str_map_t, flags) == offsetof(ptr_vector_t, flags));

namespace {

constexpr uint32_t kFirstSlots = 16;
// Capacities run 16, 64, 256, 1024, 4096, 16384, 65536; that last one is no longer below the
// bound, so the next step is 131072.
constexpr uint32_t kFourfoldBelow = 64001;
constexpr uint32_t kCmpModeMask = 0xFFu;

inline bool inline_key(uint32_t flags) { return (flags & STR_MAP_INLINE_KEY) != 0; }
inline bool inline_val(uint32_t flags) { return (flags & STR_MAP_INLINE_VAL) != 0; }
// Both bits are tested together because with the inline bit set the bytes after the key are text,
// and freeing them as a pointer would corrupt the heap.
inline bool own_val(uint32_t flags) {
  return (flags & (STR_MAP_OWN_VAL | STR_MAP_INLINE_VAL)) == STR_MAP_OWN_VAL;
}

// The pointers inside an entry follow a key text of any length, so they sit
// at any address: always move them with memcpy (strict-alignment targets
// fault on a plain load).
inline void *load_ptr(const char *at) {
  void *p;
  memcpy(&p, at, sizeof p);
  return p;
}
inline void store_ptr(char *at, const void *p) { memcpy(at, &p, sizeof p); }

// With an inline key the result points into the entry and ends with it; otherwise it is the
// pointer the caller passed in.
inline const char *entry_key(uint32_t flags, const char *entry) {
  return inline_key(flags) ? entry : static_cast<const char *>(load_ptr(entry));
}

// Bytes of the key part, which the value part follows.
inline size_t key_part(uint32_t flags, const char *entry) {
  // No length is stored, so it is measured each time: the inline key "ab" takes 3 bytes and the
  // value starts at offset 3.
  return inline_key(flags) ? strlen(entry) + 1 : sizeof(char *);
}

inline char *slot_entry(const str_map_t *map, uint32_t i) { return static_cast<char *>(map->slots[i]); }

void *entry_val(uint32_t flags, char *entry) {
  char *v = entry + key_part(flags, entry);
  return inline_val(flags) ? static_cast<void *>(v) : load_ptr(v);
}

// Room for one more slot. -1 with the map unchanged when memory is short.
int reserve_slot(str_map_t *map) {
  if (map->slots == NULL) {
    void **s = static_cast<void **>(os_calloc(kFirstSlots, sizeof(void *)));
    if (s == NULL) return -1;
    map->slots = s;
    map->cap = kFirstSlots;
    return 0;
  }
  if (map->len < map->cap) return 0;
  const uint64_t ncap = static_cast<uint64_t>(map->cap) * (map->cap < kFourfoldBelow ? 4 : 2);
  const uint64_t bytes = ncap * sizeof(void *);
  // The products are formed in 64 bits so that they cannot wrap before this test. With 8-byte
  // pointers a full array of 2^28 slots cannot grow, since 2^29 * 8 is 2^32.
  if (ncap > UINT32_MAX || bytes > UINT32_MAX) return -1;
  void **s = static_cast<void **>(os_realloc_zero(map->slots, map->cap * static_cast<unsigned>(sizeof(void *)),
                                                 static_cast<unsigned>(bytes)));
  if (s == NULL) return -1;
  map->slots = s;
  map->cap = static_cast<uint32_t>(ncap);
  return 0;
}

// After str_map_set appended an entry to a sorted map: moves it to its place
// with one bisection and one slot move, which leaves the same order a full
// sort gives. Entries appended by str_map_add may have left the older ones
// out of order; then, as for a compare mode the entries do not hold, the
// whole map is sorted.
void place_last(str_map_t *map) {
  const uint32_t flags = map->flags;
  const uint32_t mode = flags & kCmpModeMask;
  const uint32_t last = map->len - 1;
  bool in_order = mode == STR_MAP_INLINE_KEY || mode == STR_MAP_CMP_KEYPTR;
  // Compares the older entries only, indexes 0 to last - 1, because the new one is expected to be
  // out of place. The bisection below is valid only if this holds.
  for (uint32_t i = 1; in_order && i < last; i++)
    in_order = strcmp(entry_key(flags, slot_entry(map, i - 1)), entry_key(flags, slot_entry(map, i))) <= 0;
  if (!in_order) {
    str_map_sort(map);
    return;
  }
  const char *key = entry_key(flags, slot_entry(map, last));
  uint32_t lo = 0;
  uint32_t hi = last;
  // Finds the first key greater than the new one, so an equal key stays ahead of it. With a, c, e
  // and d appended, last is 3: mid 1 (c) gives lo 2, mid 2 (e) gives hi 2, and d goes to slot 2.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (strcmp(entry_key(flags, slot_entry(map, mid)), key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == last) return;
  // Saved first, because the move overwrites slot last.
  void *entry = map->slots[last];
  memmove(&map->slots[lo + 1], &map->slots[lo], (last - lo) * sizeof(void *));
  map->slots[lo] = entry;
}

}  // namespace

str_map_t *str_map_new(uint32_t flags) {
  str_map_t *map = static_cast<str_map_t *>(os_malloc0(sizeof(str_map_t)));
  if (map == NULL) return NULL;
  // The header is zeroed, so cap is 0 and this call allocates nothing; its result needs no check.
  str_map_init(map, flags);
  return map;
}

int str_map_init(str_map_t *map, uint32_t flags) {
  if ((flags & 0xFu) == 0) flags |= STR_MAP_CMP_KEYPTR;
  map->flags = flags;
  map->len = 0;
  // With cap 0 the slots field is left as found, so it must already be NULL: reserve_slot takes a
  // non-NULL array as a live one.
  if (map->cap != 0) {
    map->slots = static_cast<void **>(os_calloc(map->cap, sizeof(void *)));
    if (map->slots == NULL) {
      map->cap = 0;
      return -1;
    }
  }
  return 0;
}

int str_map_add(str_map_t *map, const char *key, const void *val) {
  if (key == NULL) return -1;
  const uint32_t flags = map->flags;
  const char *vtext = NULL;
  const size_t klen = inline_key(flags) ? strlen(key) + 1 : sizeof(char *);
  size_t vlen = sizeof(void *);
  if (inline_val(flags)) {
    // From here a non-NULL vtext also marks the inline form, even for a NULL val, and picks the
    // copy made below.
    vtext = val != NULL ? static_cast<const char *>(val) : "";
    vlen = strlen(vtext) + 1;
  }
  if (static_cast<uint64_t>(klen) + vlen > UINT32_MAX) return -1;
  // The slot is reserved before the entry block exists, so a failure here leaves nothing to free.
  if (reserve_slot(map) != 0) return -1;

  char *p = static_cast<char *>(os_malloc(static_cast<unsigned>(klen + vlen)));
  PL_CHK_ASSERT(p, -1);
  if (inline_key(flags))
    memcpy(p, key, klen);
  else
    store_ptr(p, key);
  if (vtext != NULL)
    memcpy(p + klen, vtext, vlen);
  else
    store_ptr(p + klen, val);
  // Stored only once the block is complete, so every slot below len refers to a finished entry.
  map->slots[map->len++] = p;
  return 0;
}

// When this returns -1, val has not been stored or freed, so an owned value still belongs to the
// caller.
int str_map_set(str_map_t *map, const char *key, const void *val) {
  const int i = str_map_find(map, key);
  if (i < 0) {
    const int rc = str_map_add(map, key, val);
    // A sorted map is searched by bisection, which could miss a key left at the end.
    if (rc == 0 && (map->flags & STR_MAP_SORTED) != 0) place_last(map);
    return rc;
  }
  const uint32_t flags = map->flags;
  char *entry = slot_entry(map, static_cast<uint32_t>(i));
  const size_t kpart = key_part(flags, entry);
  if (!inline_val(flags)) {
    void *old = load_ptr(entry + kpart);
    // Setting the same pointer again must not free it, or the entry would keep a dangling value.
    if (own_val(flags) && old != val) os_free(old);
    store_ptr(entry + kpart, val);
    return 0;
  }
  const char *vtext = val != NULL ? static_cast<const char *>(val) : "";
  const size_t nlen = strlen(vtext) + 1;
  char *old = entry + kpart;
  // The room is judged by the current text, not by the block's first size: after "abcd" is
  // replaced by "x", "abc" needs 4 bytes against 2 and gets a new block. The move allows val to
  // point into the old text, as a str_map_get result does.
  if (nlen <= strlen(old) + 1) {
    memmove(old, vtext, nlen);
    return 0;
  }
  if (static_cast<uint64_t>(kpart) + nlen > UINT32_MAX) return -1;
  char *nval = static_cast<char *>(os_malloc(static_cast<unsigned>(kpart + nlen)));
  PL_CHK_ASSERT(nval, -1);
  // Copies the key part as raw bytes, which suits both the key text and the unaligned key pointer.
  memcpy(nval, entry, kpart);
  memcpy(nval + kpart, vtext, nlen);
  map->slots[i] = nval;
  // Freed last, since val may lie inside the old entry. Pointers into it from str_map_key_at or
  // str_map_val_at are invalid from here on.
  os_free(entry);
  return 0;
}

int str_map_find(const str_map_t *map, const char *key) {
  if (map == NULL || key == NULL || map->len == 0) return -1;
  const uint32_t flags = map->flags;
  // The comparator must match the entry form: the searched key is plain text, while an element is
  // a slot whose entry starts with either the text or a pointer to it.
  if ((flags & STR_MAP_SORTED) != 0)
    return pl_bsearch(key, map->slots, map->len, sizeof(void *),
                      inline_key(flags) ? cmp2_find_str : cmp2_find_pstr);
  for (uint32_t i = 0; i < map->len; i++)
    if (strcmp(entry_key(flags, slot_entry(map, i)), key) == 0) return static_cast<int>(i);
  return -1;
}

// A NULL result can also mean a stored NULL pointer; str_map_find tells the two cases apart.
void *str_map_get(const str_map_t *map, const char *key) {
  const int i = str_map_find(map, key);
  return i < 0 ? NULL : str_map_val_at(map, static_cast<uint32_t>(i));
}

int str_map_del(str_map_t *map, const char *key) {
  const int found = str_map_find(map, key);
  if (found < 0) return -1;
  const uint32_t i = static_cast<uint32_t>(found);
  str_map_free_entry(map, i);
  // With len 5 and i 2 this moves two pointers down. Slot 4 then still repeats slot 3, so it is
  // cleared below to keep unused slots NULL.
  memmove(&map->slots[i], &map->slots[i + 1], (map->len - i - 1) * sizeof(void *));
  map->slots[--map->len] = NULL;
  return 0;
}

const char *str_map_key_at(const str_map_t *map, uint32_t index) {
  if (map == NULL || index >= map->len) return NULL;
  return entry_key(map->flags, slot_entry(map, index));
}

void *str_map_val_at(const str_map_t *map, uint32_t index) {
  if (map == NULL || index >= map->len) return NULL;
  return entry_val(map->flags, slot_entry(map, index));
}

void str_map_sort(str_map_t *map) {
  const uint32_t mode = map->flags & kCmpModeMask;
  // Only these two modes compare what the entry forms hold: the key text at
  // the start of the entry, or the key pointer there.
  PL_CHK_ASSERT_VOID(mode == STR_MAP_INLINE_KEY || mode == STR_MAP_CMP_KEYPTR);
  const cmp_proc_t cmp = cmp_array_get_proc(mode, NULL, 0);
  if (cmp == NULL) return;
  // Set even for an empty or one-entry map, so that later str_map_set calls keep the order from
  // the start.
  map->flags |= STR_MAP_SORTED;
  if (map->len > 1) pl_qsort(map->slots, map->len, sizeof(void *), cmp);
}

void str_map_free_entry(str_map_t *map, uint32_t index) {
  // A slot that is already NULL is skipped, so an entry freed by index is not freed again by
  // str_map_clear.
  if (map == NULL || index >= map->len || map->slots[index] == NULL) return;
  char *entry = slot_entry(map, index);
  // The value goes first, because its pointer is stored in the entry block.
  if (own_val(map->flags)) os_free(load_ptr(entry + key_part(map->flags, entry)));
  os_free(entry);
  // The NULL stays below len until the caller closes the gap; a lookup must not run before that,
  // as it would read the key through this slot.
  map->slots[index] = NULL;
}

void str_map_clear(str_map_t *map) {
  if (map == NULL) return;
  for (uint32_t i = 0; i < map->len; i++) str_map_free_entry(map, i);
  map->len = 0;
}

// The flags survive, and with slots NULL the next add allocates a first array again, so the map
// can be refilled.
int str_map_exit(str_map_t *map) {
  if (map == NULL) return 0;
  str_map_clear(map);
  if (map->slots != NULL) os_free(map->slots);
  map->slots = NULL;
  map->cap = 0;
  return 0;
}

int str_map_free(str_map_t *map) {
  if (map == NULL) return 0;
  str_map_exit(map);
  os_free(map);
  return 0;
}
