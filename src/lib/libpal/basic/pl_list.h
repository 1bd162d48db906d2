// Intrusive doubly linked list.
//
// Objects embed a list_node_t; the list head is itself a node, so every list
// is a ring and no operation tests for NULL. Invariant of a sound ring: for
// every node, next->prev and prev->next are the node itself. The list owns
// nothing; an entry is found from its node by subtracting the node's byte
// offset within the entry (`off`). No operation locks: callers serialise.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct list_node_s {
  struct list_node_s *next;
  struct list_node_s *prev;
} list_node_t;

typedef struct list_head_s {
  list_node_t n;  // the head node; empty when it points at itself both ways
} list_head_t;

static inline void list_head_init(list_head_t *h) { h->n.next = h->n.prev = &h->n; }
static inline int list_empty(const list_head_t *h) { return h->n.next == &h->n; }

// Links n right after p; h is not used.
static inline void list_add_after(list_head_t *h, list_node_t *p, list_node_t *n) {
  (void)h;
  n->next = p->next;
  n->prev = p;
  p->next->prev = n;
  p->next = n;
}

// Links n right before p; h is not used.
static inline void list_add_before(list_head_t *h, list_node_t *p, list_node_t *n) {
  (void)h;
  n->next = p;
  n->prev = p->prev;
  p->prev->next = n;
  p->prev = n;
}

static inline void list_add(list_head_t *h, list_node_t *n) { list_add_after(h, &h->n, n); }
static inline void list_add_tail(list_head_t *h, list_node_t *n) { list_add_before(h, &h->n, n); }

// Unlinks n; n's own pointers are left stale.
static inline void list_del(list_node_t *n) {
  n->next->prev = n->prev;
  n->prev->next = n->next;
}

// Unlinks n and makes it read as an empty ring of its own.
static inline void list_del_init(list_node_t *n) {
  list_del(n);
  n->next = n->prev = n;
}

// Unlinks n from h; an empty h is a hard assertion "!list_empty(h)".
void list_del_from(list_head_t *h, list_node_t *n);

// n takes o's place in o's list; o's own pointers are left stale.
static inline void list_swap(list_node_t *o, list_node_t *n) {
  n->next = o->next;
  n->prev = o->prev;
  n->next->prev = n;
  n->prev->next = n;
}

static inline void *list_node_to_off(list_node_t *node, size_t off) { return (char *)node - off; }
static inline list_node_t *list_node_from_off(void *entry, size_t off) {
  return (list_node_t *)((char *)entry + off);
}

// NULL when n is h's head node, else the entry of n.
static inline void *list_entry_or_null(const list_head_t *h, const list_node_t *n, size_t off) {
  return n == &h->n ? NULL : (char *)n - off;
}

// First entry, or NULL when empty.
static inline void *list_top(const list_head_t *h, size_t off) { return list_entry_or_null(h, h->n.next, off); }
// Last entry, or NULL when empty.
static inline void *list_tail(const list_head_t *h, size_t off) { return list_entry_or_null(h, h->n.prev, off); }

// First entry, unlinked; NULL when empty.
static inline void *list_pop(list_head_t *h, size_t off) {
  list_node_t *n = h->n.next;
  if (n == &h->n) return NULL;
  list_del(n);
  return (char *)n - off;
}

// Moves every node of from, in order, to the end (append) or the front
// (prepend) of to; from is left empty. An empty from leaves to unchanged.
void list_append_list(list_head_t *to, list_head_t *from);
void list_prepend_list(list_head_t *to, list_head_t *from);

// Walks the ring from node checking every back link. Returns node when the
// ring is sound. On a broken link: NULL when abortstr is NULL, otherwise logs
// the node, its position and the start node, and stops the process.
list_node_t *list_check_node(const list_node_t *node, const char *abortstr);
// h when its ring is sound, else as list_check_node.
list_head_t *list_check(const list_head_t *h, const char *abortstr);
