// AVL tree.
#include "libpal/basic/avl.h"

#include <string.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/os/os_assert.h"

static_assert(sizeof(avl_node_t) == 5 * sizeof(void *), "tree node is 5 words");
static_assert(sizeof(void *) != 4 || sizeof(avl_node_t) == 20, "tree node is 20 bytes");

namespace {

// Returns the link itself, not a copy, so rotations can assign to it and the recursive functions
// can take its address. side must be -1 or 1; a 0 would pick the right child.
inline avl_node_t *&child(avl_node_t *n, int side) { return side < 0 ? n->left : n->right; }

// Comparators may return values of other sizes, as strcmp does, while the result here serves as a
// side and as a balance step, so it must be exactly -1, 0 or 1.
inline int sign_of(int c) { return (c > 0) - (c < 0); }

inline bool keys_are_strings(const avl_t *t) { return (t->flags & (PL_MAP_KEY_DUP | PL_MAP_KEY_STR)) != 0; }

// Rebalances *link after its subtree on side d (-1 left, 1 right) grew, or
// after the opposite subtree shrank. Returns the new subtree root's balance.
int rebalance(avl_node_t **link, int d) {
  avl_node_t *n = *link;
  // No rotation is needed while the node leans the other way or not at all: with d = 1, a balance
  // of -1 becomes 0 and 0 becomes 1.
  if (n->balance != d) {
    n->balance += d;
    return n->balance;
  }
  avl_node_t *s = child(n, d);
  const int c = s->balance;
  // Single rotation: s rises and n takes its inner subtree. For d = 1, c = 1 leaves both balances
  // 0. c = 0, which arises only when the opposite side shrank, leaves s at -1 and n at 1, so the
  // height stays as it was.
  if (c != -d) {
    child(n, d) = child(s, -d);
    child(s, -d) = n;
    s->balance = c - d;
    n->balance = d - c;
    *link = s;
    return s->balance;
  }
  // Double rotation: s leans inward, so its inner child g exists. g rises above both, and its two
  // subtrees are shared out between n and s.
  avl_node_t *g = child(s, -d);
  child(s, -d) = child(g, d);
  child(n, d) = child(g, -d);
  child(g, -d) = n;
  child(g, d) = s;
  // The node that receives g's shorter subtree ends up leaning outward. With d = 1 and g at 1, n
  // gets the shorter one and becomes -1 while s becomes 0.
  n->balance = g->balance == d ? -d : 0;
  s->balance = g->balance == -d ? d : 0;
  g->balance = 0;
  *link = g;
  return 0;
}

// Releases a value the tree owns; `keep` is the value taking its place, which
// must survive when the caller stores the value already held.
void release_value(avl_t *t, void *value, const void *keep) {
  if (value == nullptr || value == keep) return;
  // The pool flag is tested first, so a pool copy does not reach os_free even when several flags
  // are set.
  if (t->flags & PL_MAP_VAL_DUP)
    mem_pool_mgr_free(t->hpool, value);
  else if (t->flags & PL_MAP_VAL_FREE)
    os_free(value);
  else if ((t->flags & PL_MAP_VAL_FREE_PROC) && t->value_free_proc != nullptr)
    t->value_free_proc(t->value_free_user, value);
}

// Copies of key and value as the flags ask; false (nothing kept) when the
// pool is short.
bool copy_entry(avl_t *t, void **key, void **value) {
  void *k = *key;
  void *v = *value;
  if (t->flags & PL_MAP_KEY_DUP) {
    k = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(*key));
    if (k == nullptr) return false;
  }
  if ((t->flags & PL_MAP_VAL_DUP) && v != nullptr) {
    v = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(*value));
    if (v == nullptr) {
      // k differs from *key only when a copy was made above; it goes back to the pool so that
      // failure leaves nothing allocated.
      if (k != *key) mem_pool_mgr_free(t->hpool, k);
      return false;
    }
  }
  *key = k;
  *value = v;
  return true;
}

// 1 added, 0 replaced, -1 nothing stored; *grew tells whether the subtree
// at *link got taller.
int insert_at(avl_t *t, avl_node_t **link, void *key, void *value, bool *grew) {
  avl_node_t *n = *link;
  *grew = false;
  if (n == nullptr) {
    n = static_cast<avl_node_t *>(mem_slab_mgr_malloc(t->hslab));
    if (n == nullptr) {
      PL_CHK_REPORT("node != NULL");
      return -1;
    }
    // The node is linked and counted only after the copies succeed, so a failure has just the slab
    // node to give back.
    if (!copy_entry(t, &key, &value)) {
      mem_slab_mgr_free(t->hslab, n);
      return -1;
    }
    n->key = key;
    n->value = value;
    n->left = n->right = nullptr;
    n->balance = 0;
    t->count++;
    *link = n;
    *grew = true;
    return 1;
  }
  const int c = sign_of(t->cmp_proc(key, n->key));
  if (c == 0) {
    void *const old_key = n->key;
    void *const old_value = n->value;
    // The new copies are made before the old ones are released. A failure then leaves the entry
    // intact, and the caller may pass in pointers the node already holds.
    if (!copy_entry(t, &key, &value)) return -1;
    if ((t->flags & PL_MAP_KEY_DUP) && old_key != key) mem_pool_mgr_free(t->hpool, old_key);
    release_value(t, old_value, value);
    n->key = key;
    n->value = value;
    return 0;
  }
  const int r = insert_at(t, &child(n, c), key, value, grew);
  // A nonzero balance after growth means this subtree got taller too, so the parent must adjust. A
  // zero stops the climb, as does a replacement or a failure, where *grew stays false.
  if (*grew) *grew = rebalance(link, c) != 0;
  return r;
}

// Unlinks the outermost node on `side` of the subtree at *link.
avl_node_t *detach_extreme(avl_node_t **link, int side, bool *shrank) {
  avl_node_t *n = *link;
  // The outermost node has no child on this side, so its other child, possibly null, can take its
  // place directly.
  if (child(n, side) == nullptr) {
    *link = child(n, -side);
    *shrank = true;
    return n;
  }
  avl_node_t *x = detach_extreme(&child(n, side), side, shrank);
  // Losing height on one side counts as growth on the other, hence -side. Only a resulting balance
  // of 0 means that the whole subtree became shorter.
  if (*shrank) *shrank = rebalance(link, -side) == 0;
  return x;
}

// Recurses to the matching node, then repairs balances on the way back up through the caller's
// links. *shrank tells each caller whether its child lost height.
int del_at(avl_t *t, avl_node_t **link, const void *key, bool *shrank) {
  avl_node_t *n = *link;
  *shrank = false;
  if (n == nullptr) return 0;
  const int c = sign_of(t->cmp_proc(key, n->key));
  if (c != 0) {
    const int r = del_at(t, &child(n, c), key, shrank);
    if (*shrank) *shrank = rebalance(link, -c) == 0;
    return r;
  }
  // The key argument is not read after the match, so it may be the very pointer stored in the
  // node.
  if (t->flags & PL_MAP_KEY_DUP) mem_pool_mgr_free(t->hpool, n->key);
  release_value(t, n->value, nullptr);
  t->count--;
  if (n->left == nullptr || n->right == nullptr) {
    *link = n->left != nullptr ? n->left : n->right;
    *shrank = true;
  } else {
    // The replacement comes from the taller side, so this node never needs
    // a rotation of its own.
    const int side = n->balance > 0 ? 1 : -1;
    bool sub_shrank = false;
    // With balance 1 this takes the smallest node on the right, otherwise the largest on the left.
    // Either one keeps the key order when it replaces n.
    avl_node_t *r = detach_extreme(&child(n, side), -side, &sub_shrank);
    // The child links are read only after the detach, which may have changed n's own link. If r
    // was n's direct child, copying earlier would make r point to itself.
    r->left = n->left;
    r->right = n->right;
    r->balance = n->balance;
    if (sub_shrank) {
      // A balance of 1 or -1 drops to 0 and the subtree is shorter. From 0, side is -1 and the
      // balance becomes 1, so the height is kept.
      r->balance -= side;
      *shrank = r->balance == 0;
    }
    *link = r;
  }
  mem_slab_mgr_free(t->hslab, n);
  return 1;
}

// Height of the subtree, or -1 when something in it is wrong. lo and hi bound
// its keys (NULL: unbounded).
int check_at(const avl_t *t, const avl_node_t *n, const avl_node_t *lo, const avl_node_t *hi, uint64_t *nodes) {
  if (n == nullptr) return 0;
  // Using >= also rejects equal keys, not just misplaced ones.
  if (lo != nullptr && t->cmp_proc(lo->key, n->key) >= 0) return -1;
  if (hi != nullptr && t->cmp_proc(n->key, hi->key) >= 0) return -1;
  const int hl = check_at(t, n->left, lo, n, nodes);
  if (hl < 0) return -1;
  const int hr = check_at(t, n->right, n, hi, nodes);
  if (hr < 0) return -1;
  if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) return -1;
  ++*nodes;
  return (hl > hr ? hl : hr) + 1;
}

// The stack holds the passed nodes that are still to be visited, nearest on top.
void push(pl_map_iter_t *it, avl_node_t *n) {
  PL_ASSERT(it->depth < PL_MAP_ITER_DEPTH);
  it->stack[it->depth++] = n;
}

// From n, descend along the walk's near side, stacking the nodes passed.
void descend(pl_map_iter_t *it, avl_node_t *n) {
  const int side = it->dir ? 1 : -1;
  while (child(n, side) != nullptr) {
    push(it, n);
    n = child(n, side);
  }
  it->node = n;
}

void iter_show(pl_map_iter_t *it) {
  it->key = it->node != nullptr ? it->node->key : nullptr;
  it->value = it->node != nullptr ? it->node->value : nullptr;
}

}  // namespace

avl_t *avl_new(const pl_map_param_t *p) {
  static const pl_map_param_t kDefaults = {};
  if (p == nullptr) p = &kDefaults;
  // root and count are not assigned below; the new tree relies on this block being zeroed.
  avl_t *avl = static_cast<avl_t *>(os_malloc0(sizeof(avl_t)));
  PL_CHK_ASSERT(avl != NULL, nullptr);
  mem_alloc_mgr_t *hslab = mem_slab_mgr_init(p->slab_type, nullptr, sizeof(avl_node_t));
  // Clean-up has to come before the check, which leaves the function on failure.
  if (hslab == nullptr) os_free(avl);
  PL_CHK_ASSERT_TXT(hslab != nullptr, "avl->hslab != NULL", nullptr);
  mem_alloc_mgr_t *hpool = mem_pool_mgr_init(p->pool_type, nullptr, 0);
  if (hpool == nullptr) {
    mem_slab_mgr_exit(hslab);
    os_free(avl);
  }
  PL_CHK_ASSERT_TXT(hpool != nullptr, "avl->hpool != NULL", nullptr);
  avl->flags = p->flags;
  avl->hslab = hslab;
  avl->hpool = hpool;
  if (p->cmp_proc != nullptr)
    avl->cmp_proc = p->cmp_proc;
  else
    avl->cmp_proc = keys_are_strings(avl) ? cmp_str_asc : cmp_ptr_val_asc;
  avl->value_free_proc = p->value_free_proc;
  avl->value_free_user = p->value_free_user;
  return avl;
}

void avl_exit(avl_t *t) {
  if (t == nullptr) return;
  // Pool copies go with the pool; only values owned elsewhere need a call.
  if (!(t->flags & PL_MAP_VAL_DUP) && (t->flags & (PL_MAP_VAL_FREE | PL_MAP_VAL_FREE_PROC))) {
    pl_map_iter_t it;
    // Only values are released during the walk. The nodes stay in the slab until it ends, so the
    // links the iterator follows remain valid.
    for (avl_first(&it, t, 0); it.node != nullptr; avl_next(&it)) release_value(t, it.node->value, nullptr);
  }
  mem_slab_mgr_exit(t->hslab);
  mem_pool_mgr_exit(t->hpool);
  os_free(t);
}

avl_node_t *avl_find(avl_t *t, const void *key) {
  if (t == nullptr) return nullptr;
  // A null string key must not reach the string comparator. With integer keys null is simply the
  // number 0, which avl_set refuses to store.
  if (key == nullptr && keys_are_strings(t)) return nullptr;
  avl_node_t *n = t->root;
  while (n != nullptr) {
    const int c = t->cmp_proc(key, n->key);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

void *avl_get(avl_t *t, const void *key) {
  avl_node_t *n = avl_find(t, key);
  // A stored null value and an absent key give the same result; avl_find tells them apart.
  return n != nullptr ? n->value : nullptr;
}

uint64_t avl_count(avl_t *t) { return t != nullptr ? t->count : 0; }

int avl_set(avl_t *t, void *key, void *value) {
  if (t == nullptr || key == nullptr) return -1;
  bool grew;
  return insert_at(t, &t->root, key, value, &grew);
}

int avl_insert(avl_t *t, void *key, void *value) { return avl_set(t, key, value) == 1 ? 1 : 0; }

int avl_del(avl_t *t, const void *key) {
  if (t == nullptr || key == nullptr) return 0;
  bool shrank;
  return del_at(t, &t->root, key, &shrank);
}

void avl_first(pl_map_iter_t *it, avl_t *t, int dir) {
  it->depth = 0;
  it->dir = dir ? 1 : 0;
  it->node = nullptr;
  if (t != nullptr && t->root != nullptr) descend(it, t->root);
  iter_show(it);
}

void avl_next(pl_map_iter_t *it) {
  avl_node_t *n = it->node;
  if (n == nullptr) return;
  // The next node is the nearest one in the far subtree, or else the top of the stack. For 2 with
  // children 1 and 3, ascending: 1 is shown with 2 stacked, 2 is popped, 3 comes from 2's far
  // side, then the empty stack ends the walk.
  avl_node_t *far = child(n, it->dir ? -1 : 1);
  if (far != nullptr)
    descend(it, far);
  else
    it->node = it->depth > 0 ? it->stack[--it->depth] : nullptr;
  iter_show(it);
}

int avl_check(avl_t *t) {
  if (t == nullptr) return 0;
  uint64_t nodes = 0;
  if (check_at(t, t->root, nullptr, nullptr, &nodes) < 0) return 0;
  return nodes == t->count ? 1 : 0;
}

int cmp_i64_asc(int64_t a, int64_t b) { return (a > b) - (a < b); }

int cmp_i64_desc(int64_t a, int64_t b) { return (a < b) - (a > b); }

int cmp_i64_ptr_asc(const void *a, const void *b) {
  int64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return cmp_i64_asc(x, y);
}

// Plain negation works because the ascending result is only -1, 0 or 1.
int cmp_i64_ptr_desc(const void *a, const void *b) { return -cmp_i64_ptr_asc(a, b); }

int cmp_double_asc(double a, double b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}
