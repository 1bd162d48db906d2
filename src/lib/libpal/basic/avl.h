// AVL tree: nodes from a slab manager, copied key and value strings from a
// pool manager, an explicit-stack iterator and a self-check. The back-end of
// pl_map_t type 2 (pl_map.h has the flag bits).
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map.h"
#include "libpal/memory/mem_alloc_mgr.h"

// balance = height(right) - height(left), always -1, 0 or 1. Smaller keys go
// left; a key occurs at most once. Five words on a 32-bit target.
typedef struct avl_node_s {
  void *key;
  void *value;
  struct avl_node_s *left;
  struct avl_node_s *right;
  int32_t balance;
} avl_node_t;

typedef struct avl_s {
  uint32_t flags;
  cmp_proc_t cmp_proc;
  pl_map_free_proc_t value_free_proc;
  void *value_free_user;
  mem_alloc_mgr_t *hslab;  // nodes
  mem_alloc_mgr_t *hpool;  // copied keys and values
  avl_node_t *root;
  uint64_t count;
} avl_t;

// NULL p: all defaults (integer keys in unsigned order). NULL when memory is
// short, with a soft assertion naming what could not be made.
avl_t *avl_new(const pl_map_param_t *p);
// Releases the values as the flags say (ascending), then every node and copy
// with the slab and the pool, then t. Keys not copied are not released.
void avl_exit(avl_t *t);

avl_node_t *avl_find(avl_t *t, const void *key);
void *avl_get(avl_t *t, const void *key);
uint64_t avl_count(avl_t *t);
// 1 when a node was added; 0 when an existing key's value was replaced or
// nothing could be stored.
int avl_insert(avl_t *t, void *key, void *value);
// As avl_insert, telling the two 0 cases apart: 1 added, 0 replaced, -1
// nothing stored (memory short, or a NULL key, which would end walks early).
// On -1 the tree is unchanged and the caller still owns key and value.
int avl_set(avl_t *t, void *key, void *value);
// 1 removed (key and value released as the flags say), 0 absent.
int avl_del(avl_t *t, const void *key);

// Walk: dir 0 ascending, 1 descending. it->key is NULL after the last node.
void avl_first(pl_map_iter_t *it, avl_t *t, int dir);
void avl_next(pl_map_iter_t *it);

// 1 when every balance matches its subtrees' heights and lies in -1..1, the
// keys are in order and the node count equals count; else 0.
int avl_check(avl_t *t);

// Value comparators: -1, 0 or 1.
int cmp_i64_asc(int64_t a, int64_t b);
int cmp_i64_desc(int64_t a, int64_t b);
int cmp_i64_ptr_asc(const void *a, const void *b);
int cmp_i64_ptr_desc(const void *a, const void *b);
// NaN on either side gives -1.
int cmp_double_asc(double a, double b);
