#include "libpal/basic/queue.h"

#include <string.h>

#include "libpal/os/os_assert.h"

namespace {

int32_t count_of(const queue_t *hq) { return __atomic_load_n(&hq->count, __ATOMIC_SEQ_CST); }
void count_add(queue_t *hq, int32_t n) { __atomic_add_fetch(&hq->count, n, __ATOMIC_SEQ_CST); }

// The link is the first word of every node. Items that are their own nodes
// are of the caller's type, so the word is reached by copying, not through a
// queue_node_t lvalue.
queue_node_t *next_of(const queue_node_t *node) {
  queue_node_t *next;
  memcpy(&next, node, sizeof(next));
  return next;
}

void set_next(queue_node_t *node, queue_node_t *next) { memcpy(static_cast<void *>(node), &next, sizeof(next)); }

// Unlinks `node` (preceded by `prev`, NULL for the head) from a list.
void unlink_node(queue_node_t **head, queue_node_t **tail, queue_node_t *prev, queue_node_t *node) {
  if (prev == NULL)
    *head = next_of(node);
  else
    set_next(prev, next_of(node));
  if (tail != NULL && *tail == node) *tail = prev;
}

// Waits on `ev` until ready() holds, for up to ms in all. A signal can be
// stale (left by a push or pop that nobody waited for), so a wake-up that
// finds the queue unchanged waits again for the time left. Returns 0 when
// ready, the wait's negative result, or -1 when ms 0 (a single look) found
// only a stale signal.
template <typename Ready>
int wait_for(pcond_t *ev, int ms, Ready ready) {
  const uint64_t t0 = os_monotonic_ms();
  int left = ms;
  for (;;) {
    int r = pcond_wait(ev, left);
    if (r < 0) return r;
    if (ready()) return 0;
    if (ms == -1) continue;
    if (ms <= 0) return -1;
    uint64_t spent = os_monotonic_ms() - t0;
    if (spent >= (uint64_t)ms) return -2;
    left = ms - (int)spent;
  }
}

void discard(queue_t *hq, queue_node_t *node) {
  if (hq->not_alloc_node) return;  // the item stays with its owner
  if (hq->free_proc != NULL) hq->free_proc(hq->user, node->data);
  os_free(node);
}

}  // namespace

queue_t *queue_open(const queue_param_t *p) {
  PL_CHK_ASSERT(p!=NULL, NULL);
  queue_t *hq = static_cast<queue_t *>(os_malloc0(sizeof(queue_t)));
  if (hq == NULL) return NULL;
  hq->user = p->user;
  hq->max = p->max;
  hq->not_alloc_node = p->not_alloc_node;
  hq->free_proc = p->free_proc;
  hq->lock = mutex_malloc();
  hq->not_empty = pcond_malloc();
  hq->not_full = pcond_malloc();
  if (hq->lock == NULL || hq->not_empty == NULL || hq->not_full == NULL) {
    queue_free(hq);
    return NULL;
  }
  return hq;
}

void queue_free(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  mutex_free(hq->lock);
  pcond_free(hq->not_empty);
  pcond_free(hq->not_full);
  os_free(hq);
}

void queue_close(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  queue_clear(hq);
  queue_free(hq);
}

int queue_push_wait(queue_t *hq, void *data, int ms) {
  PL_ASSERT(hq!=NULL);
  PL_ASSERT_TXT(data != NULL, "node!=NULL");
  if (hq->max != 0 && count_of(hq) >= hq->max) {
    int r = wait_for(hq->not_full, ms, [hq] { return count_of(hq) < hq->max; });
    if (r < 0) return r;
  }
  queue_node_t *node;
  if (hq->not_alloc_node) {
    node = static_cast<queue_node_t *>(data);
    set_next(node, NULL);
  } else {
    node = static_cast<queue_node_t *>(os_malloc0(sizeof(queue_node_t)));
    if (node == NULL) return -1;
    node->data = data;
  }
  mutex_lock(hq->lock);
  if (hq->in_head == NULL)
    hq->in_head = node;
  else
    set_next(hq->in_tail, node);
  hq->in_tail = node;
  mutex_unlock(hq->lock);
  count_add(hq, 1);
  pcond_signal(hq->not_empty);
  return 0;
}

int queue_push(queue_t *hq, void *data) { return queue_push_wait(hq, data, 0); }

void *queue_pop_wait(queue_t *hq, int ms) {
  PL_ASSERT(hq!=NULL);
  if (count_of(hq) <= 0 && wait_for(hq->not_empty, ms, [hq] { return count_of(hq) > 0; }) < 0) return NULL;
  if (hq->out_head == NULL) {
    mutex_lock(hq->lock);
    hq->out_head = hq->in_head;
    hq->in_head = NULL;
    hq->in_tail = NULL;
    mutex_unlock(hq->lock);
    if (hq->out_head == NULL) return NULL;
  }
  queue_node_t *node = hq->out_head;
  hq->out_head = next_of(node);
  void *item = node;
  if (!hq->not_alloc_node) {
    item = node->data;
    os_free(node);
  }
  count_add(hq, -1);
  // Only a bounded queue has producers waiting for room.
  if (hq->max != 0) pcond_signal(hq->not_full);
  return item;
}

void *queue_pop(queue_t *hq) { return queue_pop_wait(hq, 0); }

int queue_size(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  return count_of(hq);
}

int queue_isfull(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  return hq->max != 0 && count_of(hq) >= hq->max ? 1 : 0;
}

int queue_empty(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  return count_of(hq) == 0 ? 1 : 0;
}

int queue_del(queue_t *hq, void *data) {
  PL_ASSERT(hq!=NULL);
  PL_ASSERT_TXT(!hq->not_alloc_node, "ctx->not_alloc_node == FALSE");
  mutex_lock(hq->lock);
  // The consumer's list holds the older items, so it is searched first.
  queue_node_t **heads[2] = {&hq->out_head, &hq->in_head};
  queue_node_t **tails[2] = {NULL, &hq->in_tail};
  for (int l = 0; l < 2; l++) {
    queue_node_t *prev = NULL;
    for (queue_node_t *n = *heads[l]; n != NULL; prev = n, n = next_of(n)) {
      if (n->data != data) continue;
      unlink_node(heads[l], tails[l], prev, n);
      discard(hq, n);
      count_add(hq, -1);
      mutex_unlock(hq->lock);
      return 0;
    }
  }
  mutex_unlock(hq->lock);
  return -1;
}

int queue_withdraw(queue_t *hq, void *data) {
  PL_ASSERT(hq!=NULL);
  mutex_lock(hq->lock);
  queue_node_t *prev = NULL;
  for (queue_node_t *n = hq->in_head; n != NULL; prev = n, n = next_of(n)) {
    void *item = hq->not_alloc_node ? static_cast<void *>(n) : n->data;
    if (item != data) continue;
    unlink_node(&hq->in_head, &hq->in_tail, prev, n);
    discard(hq, n);
    count_add(hq, -1);
    mutex_unlock(hq->lock);
    if (hq->max != 0) pcond_signal(hq->not_full);
    return 0;
  }
  mutex_unlock(hq->lock);
  return -1;
}

int queue_clear(queue_t *hq) {
  PL_ASSERT(hq!=NULL);
  mutex_lock(hq->lock);
  int32_t discarded = 0;
  queue_node_t *lists[2] = {hq->out_head, hq->in_head};
  for (queue_node_t *n : lists) {
    while (n != NULL) {
      queue_node_t *next = next_of(n);
      discard(hq, n);
      discarded++;
      n = next;
    }
  }
  hq->out_head = hq->in_head = hq->in_tail = NULL;
  // Only what was discarded leaves the count: a push that links after the
  // lock is released keeps its item counted.
  count_add(hq, -discarded);
  mutex_unlock(hq->lock);

  pcond_reset(hq->not_empty);
  // A push whose signal the reset swallowed has raised the count already.
  if (count_of(hq) > 0) pcond_signal(hq->not_empty);
  // The room just made is offered to a producer waiting for it.
  if (hq->max != 0)
    pcond_signal(hq->not_full);
  else
    pcond_reset(hq->not_full);
  return 0;
}
