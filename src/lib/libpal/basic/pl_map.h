// The associative container: one handle over two back-ends chosen at
// creation, a hash dictionary (dict.h) or an AVL tree (avl.h), optionally
// guarded by a mutex of its own.
//
// Keys and values are untyped words. Without PL_MAP_KEY_DUP or PL_MAP_KEY_STR
// a key is an integer carried in the pointer: the dictionary hashes its low
// 32 bits and the tree orders it as an unsigned value. In a dictionary the
// keys NULL and all-bits-set cannot be stored (they mark empty and deleted
// slots).
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"

// Flag bits; what each back-end does with them:
//   dictionary                               tree
// 0x1     string keys, copied (os_malloc)    string keys, copied (pool), strcmp
// 0x2     keys released via key_free_proc    -
// 0x10    string keys, not copied            strcmp order
// 0x10000 string values copied (os_malloc)   string values copied (pool)
// 0x20000 values released via value proc     values released with os_free
// 0x40000 -                                  values released via value proc
// Dictionary keys are released through key_free_proc whenever 0x1 or 0x2 is
// set; a copied value goes through value_free_proc on delete and exit.
#define PL_MAP_KEY_DUP 0x1
#define PL_MAP_KEY_FREE 0x2
#define PL_MAP_KEY_STR 0x10
#define PL_MAP_VAL_DUP 0x10000
#define PL_MAP_VAL_FREE 0x20000
#define PL_MAP_VAL_FREE_PROC 0x40000

#define PL_MAP_TYPE_DEFAULT 0
#define PL_MAP_TYPE_HASH 1
#define PL_MAP_TYPE_AVL 2

// Deepest tree an iterator can walk; an AVL tree of 2^64 nodes is shallower.
#define PL_MAP_ITER_DEPTH 100

// Bytes of a key to hash and their length.
typedef const void *(*pl_map_hash_key_proc_t)(const void *key, int *len);
typedef void (*pl_map_free_proc_t)(void *user, void *p);

// Creation parameters; a zeroed record asks for an unlocked dictionary with
// the default procedures.
typedef struct pl_map_param_s {
  int32_t type;       // 0 or 1 dictionary, 2 tree
  uint32_t flags;     // PL_MAP_*
  int32_t lock;       // not 0: the map makes and uses its own mutex
  int32_t slab_type;  // tree node allocator kind; only 0 exists
  int32_t pool_type;  // tree string pool kind; only 0 exists
  int32_t reserved[2];
  pl_map_hash_key_proc_t hash_key_proc;  // dictionary only
  cmp_proc_t cmp_proc;                   // compares two keys
  pl_map_free_proc_t key_free_proc;      // dictionary only
  void *key_free_user;
  pl_map_free_proc_t value_free_proc;
  void *value_free_user;
} pl_map_param_t;

struct dict_s;
struct avl_s;
struct avl_node_s;

typedef struct pl_map_s {
  int32_t type;  // 1 dictionary, 2 tree
  void *imp;     // dict_t or avl_t
  pl_mutex_t *lock;
} pl_map_t;

// Caller-owned walk position; key is NULL once the walk has ended.
typedef struct pl_map_iter_s {
  union {
    int pos;                  // dictionary: next slot index
    struct avl_node_s *node;  // tree: current node
  };
  struct avl_node_s *stack[PL_MAP_ITER_DEPTH];  // tree: ancestors still to visit
  int depth;
  int dir;  // tree: 0 ascending, 1 descending
  void *key;
  void *value;
} pl_map_iter_t;

// NULL for a type other than 0, 1 and 2, or when memory is short.
pl_map_t *pl_map_new(const pl_map_param_t *p);
// An unlocked dictionary with the default procedures.
pl_map_t *pl_map_new_flags(unsigned flags);
// Releases keys and values as the flags say, then the mutex and the handle.
void pl_map_exit(pl_map_t *m);

// Take or release the map's mutex; nothing for an unlocked map. Hold it across
// a first/next walk of a shared map.
void pl_map_lock(pl_map_t *m);
void pl_map_unlock(pl_map_t *m);

// Insert, or replace the value of an existing key (the stored key stays; the
// caller's key is then neither stored nor released). 0, or -1 when nothing
// was stored: the caller still owns key and value.
int pl_map_set(pl_map_t *m, void *key, void *value);
// Removes key and releases its key and value as the flags say; 0, or -1 when
// absent.
int pl_map_del(pl_map_t *m, const void *key);
// Lookup without the lock: the value, or NULL.
void *pl_map_get_imp(pl_map_t *m, const void *key);
void *pl_map_get(pl_map_t *m, const void *key);
// A stored NULL value looks absent: def is returned for it too.
void *pl_map_get_def(pl_map_t *m, const void *key, void *def);
// Entries; -1 for an unknown type. Not locked.
int64_t pl_map_count(pl_map_t *m);

// Walks without the lock: dictionary in table order, tree ascending (or
// descending when reverse is 1). it->key is NULL after the last entry.
void pl_map_first(pl_map_t *m, pl_map_iter_t *it, int reverse);
void pl_map_next(pl_map_t *m, pl_map_iter_t *it);
// Calls fn for every entry (tree ascending) under the lock; returns 0. fn must
// not change the map.
int pl_map_foreach(pl_map_t *m, void (*fn)(void *user, void *key, void *value), void *user);
// Stores the key and value at position index of the walk order; 0, or -1 with
// the outputs untouched when index is outside the map. Not locked.
int pl_map_get_at(pl_map_t *m, int index, void **key, void **value);
