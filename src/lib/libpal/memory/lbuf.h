// Item pool: every item is its own heap block, linked on the pool's list of
// live items until it is freed, so a pool can be walked item by item and
// emptied or destroyed in one call. A pool may fix its item size (a slab),
// run hooks on every allocation and free, and be held by one thread.
//
// Locking: allocation, free, lbuf_contains and lbuf_lock take the pool's
// mutex. lbuf_clear, lbuf_exit, lbuf_count and the iterator take none: the
// caller owns the pool alone or holds it through lbuf_lock. The holder may
// free items (lbuf_free then skips the lock on the holder's thread only) but
// must not allocate from the pool it holds.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "libpal/basic/pl_list.h"
#include "libpal/env/pl_alloc.h"

typedef void (*lbuf_item_proc_t)(void *item, void *user);

typedef struct lbuf_param_s {
  const char *name;            // copied; NULL allowed
  lbuf_item_proc_t init_proc;  // run on every new item, or NULL
  lbuf_item_proc_t exit_proc;  // run on every item before it is freed, or NULL
  void *user;                  // second argument of both hooks
  uint32_t item_size;          // slab item size; 0 = no fixed size
} lbuf_param_t;

typedef struct lbuf_s {
  list_head_t list;  // live items in allocation order
  char *name;
  void *user;
  uint32_t item_size;
  lbuf_item_proc_t init_proc;
  lbuf_item_proc_t exit_proc;
  uint64_t count;    // live items; guarded by lock
  pl_mutex_t lock;   // guards list and count
  int held;          // 1 while a caller holds the pool through lbuf_lock
  int holder;        // thread id of that caller; meaningful only while held
} lbuf_t;

typedef struct lbuf_iter_s {
  list_node_t *cur;
  list_node_t *end;  // the pool's list head
} lbuf_iter_t;

lbuf_t *lbuf_init(const lbuf_param_t *p);
// Clears the pool, then frees the mutex, the name and the record.
void lbuf_exit(lbuf_t *l);
// Every live item, in list order: exit_proc, then freed. Takes no lock.
void lbuf_clear(lbuf_t *l);

// An item of size bytes (zero-filled when zero is set), or NULL.
void *lbuf_malloc_imp(lbuf_t *l, uint32_t size, int zero);
void *lbuf_malloc(lbuf_t *l, uint32_t size);
void *lbuf_malloc0(lbuf_t *l, uint32_t size);
// An item of item_size bytes; a pool without one is the soft assertion
// "B->item_size != 0" and gives NULL.
void *lbuf_slab_malloc(lbuf_t *l);
void *lbuf_slab_malloc0(lbuf_t *l);
// Runs exit_proc and frees the item; NULL is ignored.
void lbuf_free(lbuf_t *l, void *item);
// NULL item: a new one. Growing: a new item holding the old bytes, the old one
// freed (NULL and the old item kept when memory is short). Size 0: frees the
// item, NULL. Any other size: the same item, its stored size unchanged.
void *lbuf_realloc(lbuf_t *l, void *item, uint32_t size);
char *lbuf_strdup(lbuf_t *l, const char *s);
// At most n characters of s, NUL-terminated.
char *lbuf_strndup(lbuf_t *l, const char *s, uint32_t n);
char *lbuf_asprintf(lbuf_t *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The formatter's result (length or -1); the string in *out.
int lbuf_vasprintf(lbuf_t *l, char **out, const char *fmt, va_list ap);

uint64_t lbuf_count(const lbuf_t *l);
// 1 when a live item of the pool has this data address.
int lbuf_contains(lbuf_t *l, const void *item);

// Takes the mutex and marks the pool held by the calling thread; 1.
int lbuf_lock(lbuf_t *l);
void lbuf_unlock(lbuf_t *l);

// Iteration; the item just returned may be freed before the next call.
list_node_t *lbuf_iter_init(lbuf_t *l, lbuf_iter_t *it);
void *lbuf_iter_next(lbuf_iter_t *it);
