// The stat array of one listing: items in a growable array, their names and
// links in a string pool, shared by extra references.
#include <stddef.h>
#include <string.h>

#include "librdir/rdir.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr uint32_t kFirstCapacity = 16;

}  // namespace

mstat_t *mstat_new(const mstat_pool_conf_t *conf) {
  const int type = conf != NULL ? conf->type : 0;
  if (type != 0) return NULL;
  mstat_t *m = static_cast<mstat_t *>(os_malloc0(sizeof(mstat_t)));
  if (m == NULL) return NULL;
  m->item_size = sizeof(mstat_item_t);
  m->pool = mem_pool_mgr_init(0, NULL, 0);
  m->items = pl_array_new(kFirstCapacity, sizeof(mstat_item_t));
  if (m->pool == NULL || m->items == NULL) {
    if (m->pool != NULL) mem_pool_mgr_exit(m->pool);
    if (m->items != NULL) pl_array_free(m->items);
    os_free(m);
    return NULL;
  }
  return m;
}

int mstat_ref_add(mstat_t *m) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  __atomic_add_fetch(&m->ref, 1, __ATOMIC_ACQ_REL);
  return 0;
}

int mstat_free(mstat_t *m) {
  if (m == NULL) return -1;
  // Only a holder that finds no other reference frees: each other holder
  // takes one extra reference away instead.
  int32_t r = __atomic_load_n(&m->ref, __ATOMIC_ACQUIRE);
  while (r > 0) {
    if (__atomic_compare_exchange_n(&m->ref, &r, r - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 0;
  }
  mem_pool_mgr_exit(m->pool);
  pl_array_free(m->items);
  os_free(m);
  return 0;
}

mstat_item_t *mstat_cp_alloc(mstat_t *m, const mstat_item_t *item) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  if (item == NULL) {
    m->fail_count++;
    return NULL;
  }
  if (item->flags & MSTAT_ITEM_HARDLINK) m->hardlink_count++;
  char *name = mem_pool_mgr_strdup(m->pool, item->name != NULL ? item->name : "");
  char *link = NULL;
  bool ok = name != NULL;
  if (ok && item->link != NULL && item->link[0] != '\0') {
    link = mem_pool_mgr_strdup(m->pool, item->link);
    ok = link != NULL;
  }
  mstat_item_t *slot = ok ? static_cast<mstat_item_t *>(pl_array_push_slot(m->items)) : NULL;
  if (slot == NULL) {
    m->fail_count++;
    return NULL;
  }
  *slot = *item;
  slot->name = name;
  slot->link = link;
  m->count++;
  return slot;
}

mstat_item_t *mstat_get_item(mstat_t *m, uint32_t *count) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  if (count != NULL) *count = m->count;
  return static_cast<mstat_item_t *>(m->items->data);
}

void mstat_clear(mstat_t *m) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  m->count = 0;
  m->fail_count = 0;
  mem_pool_mgr_clear(m->pool);
  pl_array_clear(m->items);
}

uint32_t mstat_get_fail_count(mstat_t *m) { return m != NULL ? m->fail_count : 0; }
uint32_t mstat_get_hardlink_count(mstat_t *m) { return m != NULL ? m->hardlink_count : 0; }

pl_map_t *mstat_split_hardlinks(mstat_t *m) {
  if (m == NULL) return NULL;
  mstat_item_t *items = static_cast<mstat_item_t *>(m->items->data);
  // The hard-link counter also counts items that failed to be stored and is
  // kept across mstat_clear, so the kept items are counted from the array.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < m->count; i++)
    if (!(items[i].flags & MSTAT_ITEM_HARDLINK)) kept++;
  pl_map_t *map = pl_map_new_flags(PL_MAP_KEY_STR);
  pl_array_t *next = map != NULL ? pl_array_new(kept, sizeof(mstat_item_t)) : NULL;
  if (next == NULL) {
    if (map != NULL) pl_map_exit(map);
    return NULL;
  }
  for (uint32_t i = 0; i < m->count; i++) {
    mstat_item_t *it = &items[i];
    const bool ok = (it->flags & MSTAT_ITEM_HARDLINK)
                        ? pl_map_set(map, it->name, it->link != NULL ? it->link : const_cast<char *>("")) == 0
                        : pl_array_push(next, it) != NULL;
    if (!ok) {
      // Failing the split leaves every item where it was.
      pl_array_free(next);
      pl_map_exit(map);
      return NULL;
    }
  }
  pl_array_free(m->items);
  m->items = next;
  m->count = kept;
  return map;
}
