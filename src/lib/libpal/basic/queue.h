// Blocking first-in first-out queue for many producers and one consumer.
//
// Producers link items onto the producers' list under the mutex; the consumer
// moves that whole list to its own list in one locked step and then pops
// without locking. `count` is raised after an item is linked and lowered
// after it is unlinked, so a consumer that sees count > 0 finds an item.
// Time-outs are milliseconds: 0 does not wait, -1 waits without a limit.
#pragma once

#include <stdint.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"

typedef void (*queue_free_proc_t)(void *user, void *data);

typedef struct queue_param_s {
  void *user;                   // first argument of free_proc
  int32_t max;                  // bound on queued items; 0 = unbounded
  uint8_t not_alloc_node;       // items are their own nodes: their first word is the link
  queue_free_proc_t free_proc;  // called for items the queue discards (del, clear), or NULL
} queue_param_t;

// A node: the link first, so that an item that is its own node shares it.
typedef struct queue_node_s {
  struct queue_node_s *next;
  void *data;  // only in nodes of the queue's own
} queue_node_t;

typedef struct queue_s {
  queue_free_proc_t free_proc;
  queue_node_t *in_head;   // producers' list, under lock
  queue_node_t *in_tail;
  queue_node_t *out_head;  // consumer's list: older than every producer item
  int32_t max;
  int32_t count;           // queued items; atomic add and subtract only
  pl_mutex_t *lock;
  pcond_t *not_empty;
  pcond_t *not_full;
  uint8_t not_alloc_node;
  void *user;
} queue_t;

// A new empty queue, or NULL when its mutex or events cannot be made.
queue_t *queue_open(const queue_param_t *p);

// Appends data (never NULL). A full bounded queue is waited on once for up
// to ms: the wait's negative result is returned (-2 on time-out), and -1
// when it is still full afterwards. -1 when a node cannot be allocated.
int queue_push_wait(queue_t *hq, void *data, int ms);
int queue_push(queue_t *hq, void *data);

// The oldest item, waiting up to ms while the queue is empty; NULL when it
// stays empty. Only one thread pops from a queue.
void *queue_pop_wait(queue_t *hq, int ms);
void *queue_pop(queue_t *hq);

// Momentary values, read without the lock.
int queue_size(queue_t *hq);
int queue_isfull(queue_t *hq);
int queue_empty(queue_t *hq);

// Removes the oldest queued item equal to data, handing it to free_proc:
// 0, or -1 when it is not queued. Queues with nodes of their own only; runs
// on the consumer's thread or while no pop runs.
int queue_del(queue_t *hq, void *data);

// Removes data when it is still on the producers' list, that is pushed and
// not yet taken over by the consumer, handing it to free_proc as queue_del
// does: 0, or -1 when it is not there. Unlike queue_del it may run on any
// thread while the consumer pops, because the consumer touches the
// producers' list only under the lock.
int queue_withdraw(queue_t *hq, void *data);

// Discards every queued item (through free_proc when the queue owns its
// nodes); returns 0. Same thread rule as queue_del.
int queue_clear(queue_t *hq);

// queue_clear, then releases the queue.
void queue_close(queue_t *hq);

// Releases the mutex, the events and the queue without touching items.
void queue_free(queue_t *hq);
