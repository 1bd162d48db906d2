// Hash dictionary: open addressing with perturbed probing over a power-of-two
// table, keys hashed with MurmurHash2, growth before the table is two thirds
// full. The back-end of pl_map_t type 1 (pl_map.h has the flag bits).
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map.h"

// A slot is three words {key, value, hash}. key NULL: empty; key all bits
// set: deleted. hash is the full 32-bit hash of the key.
typedef struct dict_slot_s {
  void *key;
  void *value;
  uint32_t hash;
} dict_slot_t;

#define DICT_KEY_DELETED ((void *)~(uintptr_t)0)
#define DICT_MIN_SIZE 8

typedef struct dict_s {
  uint32_t flags;
  int32_t fill;  // new keys stored since the last rebuild, deleted slots included
  int32_t used;  // live entries
  int32_t size;  // slots, a power of two
  dict_slot_t *table;
  pl_map_hash_key_proc_t hash_key_proc;
  cmp_proc_t cmp_proc;
  pl_map_free_proc_t key_free_proc;
  void *key_free_user;
  pl_map_free_proc_t value_free_proc;
  void *value_free_user;
} dict_t;

// Singly linked copy of a dictionary's string keys (dict_get_key_list); every
// node and every key copy is freed by the caller with os_free.
typedef struct dict_key_list_s {
  char *key;
  struct dict_key_list_s *next;
} dict_key_list_t;

// 8 empty slots; procedures from p or the defaults. NULL when memory is short.
dict_t *dict_new(const pl_map_param_t *p);
dict_t *dict_new_flags(unsigned flags);
// Releases live keys and values as the flags say, the table and d. A NULL d
// is a hard assertion.
void dict_exit(dict_t *d);

// The slot holding key, else the slot where it would go (the first deleted
// slot of its probe path, or the empty slot ending it); NULL when neither
// turned up within size probes. The key's hash goes to *hash_out when given.
dict_slot_t *dict_lookup(dict_t *d, const void *key, unsigned *hash_out);
// Insert or replace. 0 once the entry is stored (a failed growth is retried
// on the next insert); -1 with nothing changed when memory is short or the key
// is NULL or all bits set.
int dict_set(dict_t *d, void *key, void *value);
// The value of key, or def when d or key is NULL or key is absent.
void *dict_get_value(dict_t *d, const void *key, void *def);
// 0 removed, -1 absent.
int dict_del(dict_t *d, const void *key);
int dict_count(dict_t *d);
// From slot pos on, the first live entry: its key and value go to the outputs
// and the next position is returned. At the end both outputs become NULL and
// the result is -1. A NULL argument or pos < 0 gives -1, outputs untouched.
int dict_next(dict_t *d, int pos, void **key, void **value);
// Grows (never shrinks) so that the live entries stay far below two thirds of
// the table, dropping the deleted marks; 0, or -1 with the old table kept.
int dict_resize(dict_t *d);
// Copies of the string keys in table order into a new list at *out (NULL
// for a map whose keys are not strings, or when memory is short). Returns -1,
// the end mark of dict_next. A NULL d is a hard assertion.
int dict_get_key_list(dict_t *d, dict_key_list_t **out);
