// Slot table: pointer slots whose indexes stay valid while the pointer is in
// the table. A new pointer takes the first empty slot (so indexes stay small
// and dense), a removed one leaves its slot empty for reuse, and the table
// doubles when every slot is taken. An empty slot holds NULL, so NULL cannot
// be stored. The table never frees what its pointers point to.
#pragma once

#include <stdint.h>

#include "libpal/env/pl_alloc.h"

typedef struct mem_slot_table_s {
  void **slots;
  uint32_t used;  // one past the highest slot ever filled; never shrinks
  uint32_t cap;   // slots allocated
  int locked;     // set by the owner before mem_slot_init to get a mutex
  pl_mutex_t *lock;
} mem_slot_table_t;

#define MEM_SLOT_INIT_CAP 16u

// used 0, cap 16 empty slots, a mutex when locked is set. 0, or -1 when the
// slots cannot be allocated.
int mem_slot_init(mem_slot_table_t *t);
// Frees the slots and the mutex; 0.
int mem_slot_exit(mem_slot_table_t *t);

// Every call below runs under the table's mutex when it has one.

// Stores p in the first empty slot, growing the table when none is; *index
// (when given) receives the slot. 0, or -1 for a NULL p or a failed growth
// (table unchanged).
int mem_slot_add_index(mem_slot_table_t *t, void *p, int *index);
int mem_slot_add(mem_slot_table_t *t, void *p);

// Empties slot i (below used), its pointer in *out when out is given: 0, or -1.
int mem_slot_del_at_get(mem_slot_table_t *t, uint32_t i, void **out);
int mem_slot_del_at(mem_slot_table_t *t, uint32_t i);
// Empties the first slot holding p: 0, or -1 when none does.
int mem_slot_del(mem_slot_table_t *t, void *p);

// Slot i, NULL when i is not below used (or the slot is empty).
void *mem_slot_get(mem_slot_table_t *t, uint32_t i);
// Slot i = p when i is below used: 0, else -1.
int mem_slot_set(mem_slot_table_t *t, uint32_t i, void *p);
// Index of the first slot holding p, or -1.
int mem_slot_find(mem_slot_table_t *t, void *p);

// Grows the table to n slots when cap < n: 0. -1 when cap is already n or
// more, or the growth fails.
int mem_slot_reserve(mem_slot_table_t *t, uint32_t n);
