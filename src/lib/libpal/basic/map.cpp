// The map handle over the dictionary and the tree.
#include <string.h>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/mutex_guard.h"

namespace {

// These casts hold only for the matching m->type, so callers switch on the type first.
inline dict_t *dict_of(pl_map_t *m) { return static_cast<dict_t *>(m->imp); }
inline avl_t *avl_of(pl_map_t *m) { return static_cast<avl_t *>(m->imp); }

}  // namespace

pl_map_t *pl_map_new(const pl_map_param_t *p) {
  static const pl_map_param_t kDefaults = {};
  // NULL parameters act like an all-zero set: no lock and no flags.
  if (p == nullptr) p = &kDefaults;
  int32_t type;
  switch (p->type) {
    case PL_MAP_TYPE_DEFAULT:
    case PL_MAP_TYPE_HASH: type = PL_MAP_TYPE_HASH; break;
    case PL_MAP_TYPE_AVL: type = PL_MAP_TYPE_AVL; break;
    default: return nullptr;
  }
  pl_map_t *m = static_cast<pl_map_t *>(os_malloc0(sizeof(pl_map_t)));
  if (m == nullptr) return nullptr;
  m->type = type;
  if (p->lock != 0) {
    // Without a requested lock, m->lock stays NULL, and that NULL is what the later lock calls
    // receive.
    m->lock = mutex_malloc();
    if (m->lock == nullptr) {
      os_free(m);
      return nullptr;
    }
  }
  m->imp = type == PL_MAP_TYPE_HASH ? static_cast<void *>(dict_new(p)) : static_cast<void *>(avl_new(p));
  if (m->imp == nullptr) {
    mutex_free(m->lock);
    os_free(m);
    return nullptr;
  }
  return m;
}

pl_map_t *pl_map_new_flags(unsigned flags) {
  pl_map_param_t p = {};
  p.flags = flags;
  return pl_map_new(&p);
}

// Takes no lock, so no other thread may still be using the map.
void pl_map_exit(pl_map_t *m) {
  if (m == nullptr) return;
  switch (m->type) {
    case PL_MAP_TYPE_HASH: dict_exit(dict_of(m)); break;
    case PL_MAP_TYPE_AVL: avl_exit(avl_of(m)); break;
    default: break;
  }
  mutex_free(m->lock);
  os_free(m);
}

// Lets a caller hold the map across several calls. pl_map_get_imp, pl_map_count, pl_map_first,
// pl_map_next and pl_map_get_at do not lock by themselves.
void pl_map_lock(pl_map_t *m) { mutex_lock(m->lock); }

void pl_map_unlock(pl_map_t *m) { mutex_unlock(m->lock); }

int pl_map_set(pl_map_t *m, void *key, void *value) {
  MutexGuard g(m->lock);
  switch (m->type) {
    case PL_MAP_TYPE_HASH: return dict_set(dict_of(m), key, value);
    // A replaced value counts as stored, as in the dictionary.
    case PL_MAP_TYPE_AVL: return avl_set(avl_of(m), key, value) >= 0 ? 0 : -1;
    default: return -1;
  }
}

int pl_map_del(pl_map_t *m, const void *key) {
  MutexGuard g(m->lock);
  switch (m->type) {
    case PL_MAP_TYPE_HASH: return dict_del(dict_of(m), key);
    // The tree reports a removal as 1; this turns it into the dictionary's 0 or -1.
    case PL_MAP_TYPE_AVL: return avl_del(avl_of(m), key) == 1 ? 0 : -1;
    default: return -1;
  }
}

void *pl_map_get_imp(pl_map_t *m, const void *key) {
  switch (m->type) {
    case PL_MAP_TYPE_HASH: return dict_get_value(dict_of(m), key, nullptr);
    case PL_MAP_TYPE_AVL: return avl_get(avl_of(m), key);
    default: return nullptr;
  }
}

void *pl_map_get(pl_map_t *m, const void *key) {
  MutexGuard g(m->lock);
  return pl_map_get_imp(m, key);
}

void *pl_map_get_def(pl_map_t *m, const void *key, void *def) {
  void *v = pl_map_get(m, key);
  // A key stored with a NULL value also yields def, as it cannot be told from an absent key here.
  return v != nullptr ? v : def;
}

int64_t pl_map_count(pl_map_t *m) {
  switch (m->type) {
    case PL_MAP_TYPE_HASH: return dict_count(dict_of(m));
    case PL_MAP_TYPE_AVL: return (int64_t)avl_count(avl_of(m));
    default: return -1;
  }
}

// A NULL it->key marks the end of the walk, and the memset provides it for an unknown type. For a
// hash map it->pos is the slot to continue from, and reverse has no effect.
void pl_map_first(pl_map_t *m, pl_map_iter_t *it, int reverse) {
  memset(it, 0, sizeof *it);
  switch (m->type) {
    case PL_MAP_TYPE_HASH: it->pos = dict_next(dict_of(m), 0, &it->key, &it->value); break;
    case PL_MAP_TYPE_AVL: avl_first(it, avl_of(m), reverse); break;
    default: break;
  }
}

void pl_map_next(pl_map_t *m, pl_map_iter_t *it) {
  switch (m->type) {
    case PL_MAP_TYPE_HASH:
      // dict_next leaves its outputs untouched for a negative position, so the entry is cleared
      // here; otherwise a loop testing it->key would see the old key forever.
      if (it->pos < 0) {
        it->key = it->value = nullptr;
        return;
      }
      it->pos = dict_next(dict_of(m), it->pos, &it->key, &it->value);
      break;
    case PL_MAP_TYPE_AVL: avl_next(it); break;
    default: it->key = it->value = nullptr; break;
  }
}

// The lock is held for the whole walk, fn included. An insertion made by fn can rebuild the hash
// table, after which the saved slot position no longer matches the entries already visited.
int pl_map_foreach(pl_map_t *m, void (*fn)(void *user, void *key, void *value), void *user) {
  MutexGuard g(m->lock);
  pl_map_iter_t it;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) fn(user, it.key, it.value);
  return 0;
}

// Walks from the start on each call, so fetching all entries by index takes quadratic time. For a
// hash map the index follows table order, which can change when the table grows. The outputs stay
// untouched on -1.
int pl_map_get_at(pl_map_t *m, int index, void **key, void **value) {
  if (index < 0) return -1;
  pl_map_iter_t it;
  int i = 0;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it), i++) {
    if (i == index) {
      *key = it.key;
      *value = it.value;
      return 0;
    }
  }
  return -1;
}
