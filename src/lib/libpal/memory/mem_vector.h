// Pointer vector with an optional lock and an optional uniqueness rule. It
// stores pointers only and never frees what they point to. The owner embeds
// the record, sets `locked` (and flags) before mem_vector_init, and the vector
// owns its item array and mutex. With locked set every call but init, exit
// and reset runs under the vector's mutex; without it the owner serialises.
#pragma once

#include <stdint.h>

#include "libpal/env/pl_alloc.h"

#define MEM_VECTOR_UNIQUE 0x200  // pushing a pointer already held does nothing

// The first three fields have the layout of the basic pointer array, whose
// growth (doubling) and removal rules the vector follows. Like it, the item
// array holds cap + 1 slots and every slot from len on is NULL.
typedef struct mem_vector_s {
  void **items;
  uint32_t len;
  uint32_t cap;
  uint32_t flags;
  int locked;
  pl_mutex_t *lock;
} mem_vector_t;

// len 0 and a zeroed item array of cap pointers (cap 0 means 16), and a mutex
// when locked is set. -1 when memory is short (nothing is kept then).
int mem_vector_init(mem_vector_t *v, uint32_t cap);
void mem_vector_init_default(mem_vector_t *v);
// Frees the item array and the mutex; len and cap 0. Returns 0.
int mem_vector_exit(mem_vector_t *v);
void mem_vector_reset(mem_vector_t *v);  // exit, then init_default

// Appends p (0), or with MEM_VECTOR_UNIQUE and p already held does nothing
// and leaves *index untouched (0). -1 when growth fails. *index, when given,
// is the new item's position.
int mem_vector_push_index(mem_vector_t *v, void *p, int *index);
void mem_vector_push(mem_vector_t *v, void *p);
// Removes item i (*out, when given, receives it); later items move down.
// -1 when i >= len.
int mem_vector_del_at_get(mem_vector_t *v, uint32_t i, void **out);
void mem_vector_del_at(mem_vector_t *v, uint32_t i);
// Removes the first item equal to p; its former index, or -1.
int mem_vector_del(mem_vector_t *v, void *p);
// Removes the first n items (n -1 or n >= len: all). 0; 0 on an empty
// vector; -1 for n below -1.
int mem_vector_del_head(mem_vector_t *v, int n);
void *mem_vector_get(mem_vector_t *v, uint32_t i);  // NULL when i >= len
int mem_vector_set(mem_vector_t *v, uint32_t i, void *p);  // -1 when i >= len
int mem_vector_find(mem_vector_t *v, void *p);  // first equal pointer, or -1
// Grows the item array to n pointers when cap < n (0); -1 when cap is already
// n or more, or memory is short.
int mem_vector_reserve(mem_vector_t *v, uint32_t n);
int mem_vector_clear(mem_vector_t *v);  // len 0; returns 0
