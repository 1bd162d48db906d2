// Out-of-line parts of the intrusive list: checked unlink, list joins and
// the ring check.
#include "libpal/basic/pl_list.h"

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"

// h serves only the emptiness check; whether n really belongs to h is not tested.
void list_del_from(list_head_t *h, list_node_t *n) {
  PL_ASSERT(!list_empty(h));
  list_del(n);
}

// Splices both rings into one, heads included. With to holding A B and from holding C D, the ring
// reads to, A, B, from, C, D until from's head is unlinked. An empty from works too, since its
// head is then its own last node.
void list_append_list(list_head_t *to, list_head_t *from) {
  list_node_t *ft = from->n.prev;
  list_node_t *tt = to->n.prev;
  to->n.prev = ft;
  ft->next = &to->n;
  tt->next = &from->n;
  from->n.prev = tt;
  // from's head now sits between tt and from's first node: take it out.
  list_del(&from->n);
  list_head_init(from);
}

// Same splice at the front: the ring reads to, from, C, D, A, B before from's head comes out.
void list_prepend_list(list_head_t *to, list_head_t *from) {
  list_node_t *ft = from->n.prev;
  list_node_t *th = to->n.next;
  to->n.next = &from->n;
  from->n.prev = &to->n;
  th->prev = ft;
  ft->next = th;
  list_del(&from->n);
  list_head_init(from);
}

static list_node_t *corrupt(const char *abortstr, const list_node_t *node, unsigned count,
                            const list_node_t *start) {
  if (abortstr == NULL) return NULL;
  pl_log_printf(LOG2_ERR, "pal", __FILE__, __LINE__, "corrupt", "%s: prev corrupt in node %p (%u) of %p\n",
                abortstr, (const void *)node, count, (const void *)start);
  pl_assert_abort();
}

list_node_t *list_check_node(const list_node_t *node, const char *abortstr) {
  const list_node_t *p = node;
  unsigned count = 0;
  // A next chain that rejoins an already visited node is caught as well, since that node's prev
  // still names its first predecessor.
  for (const list_node_t *n = node->next; n != node; p = n, n = n->next) {
    count++;
    if (n->prev != p) return corrupt(abortstr, n, count, node);
  }
  // Closes the ring; position 0 in the log means the start node itself.
  if (node->prev != p) return corrupt(abortstr, node, 0, node);
  return const_cast<list_node_t *>(node);
}

list_head_t *list_check(const list_head_t *h, const char *abortstr) {
  if (list_check_node(&h->n, abortstr) == NULL) return NULL;
  return const_cast<list_head_t *>(h);
}
