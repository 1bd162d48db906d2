// String map: a small map from string keys to values, kept in insertion order
// or sorted by key.
//
// Each slot points to one entry block from os_malloc holding the key and the
// value together (no padding), in one of four forms chosen by the flags:
//   INLINE_KEY  INLINE_VAL   block
//   set         set          key text, NUL, value text, NUL
//   set         clear        key text, NUL, value pointer (unaligned)
//   clear       set          key pointer, value text, NUL
//   clear       clear        key pointer, value pointer
// Without STR_MAP_INLINE_KEY the map keeps the caller's key pointer, so the
// key text must outlive the map. Keys compare byte-wise (case matters).
//
// No locks: a map belongs to one thread at a time.
#pragma once

#include <stdint.h>

// The key text is copied into the entry; also the compare mode that compares
// entries as strings.
#define STR_MAP_INLINE_KEY 0x1u
// The compare mode over the key pointer that leads each entry; added by
// str_map_init when the low four bits of the flags are 0.
#define STR_MAP_CMP_KEYPTR 0x40u
// Slots are kept sorted by key and lookups bisect.
#define STR_MAP_SORTED 0x400u
// The value text is copied into the entry.
#define STR_MAP_INLINE_VAL 0x10000u
// The value is a pointer the map owns (os_free on replace and removal).
// Ignored when STR_MAP_INLINE_VAL is set.
#define STR_MAP_OWN_VAL 0x20000u

// The first four fields have the layout of the pointer vector, whose compare
// modes (low byte of flags) sort the slots.
typedef struct str_map_s {
  void **slots;   // entries 0 .. len - 1 in use; the rest NULL
  uint32_t len;
  uint32_t cap;
  uint32_t flags;
} str_map_t;

// A new map (zeroed header, then str_map_init) without slots; NULL when
// memory is short.
str_map_t *str_map_new(uint32_t flags);
// For a map inside a zeroed structure: stores the flags (adding
// STR_MAP_CMP_KEYPTR when their low four bits are 0) and sets len to 0. A
// caller that preset cap gets that many zeroed slots now. 0, or -1 when that
// allocation fails.
int str_map_init(str_map_t *map, uint32_t flags);

// Appends an entry without looking for the key and without sorting. The first
// entry allocates 16 slots; a full array grows 4x while cap < 64001, then 2x.
// 0, or -1 (map unchanged) when memory is short. A NULL key is refused (-1);
// a NULL inline value is stored as "".
int str_map_add(str_map_t *map, const char *key, const void *val);
// Replaces the value of an existing key (the entry keeps its position) or
// appends a new entry, re-sorting a sorted map. 0 or -1 (memory short: the
// old entry stays).
int str_map_set(str_map_t *map, const char *key, const void *val);
// Index of the entry with this key, or -1. A sorted map bisects; otherwise
// the first equal entry from index 0.
int str_map_find(const str_map_t *map, const char *key);
// str_map_val_at of that entry, or NULL.
void *str_map_get(const str_map_t *map, const char *key);
// Frees the entry and closes the gap, keeping the order of the others. 0, or
// -1 when absent.
int str_map_del(str_map_t *map, const char *key);

// The key text of entry index, or NULL when index >= len.
const char *str_map_key_at(const str_map_t *map, uint32_t index);
// With STR_MAP_INLINE_VAL the address of the value text in the entry, else the
// stored pointer; NULL when index >= len.
void *str_map_val_at(const str_map_t *map, uint32_t index);

// Sets STR_MAP_SORTED and sorts the slots by key. From then on every
// appending str_map_set re-sorts; str_map_add does not.
void str_map_sort(str_map_t *map);

// Frees the owned value and the entry block of index and clears its slot;
// len is not changed.
void str_map_free_entry(str_map_t *map, uint32_t index);
// Frees every entry; len 0, the slot array stays.
void str_map_clear(str_map_t *map);
// str_map_clear, then frees the slot array (cap 0); the header stays. 0.
int str_map_exit(str_map_t *map);
// str_map_exit, then frees the header (NULL ignored). 0.
int str_map_free(str_map_t *map);
