// The stat array of one listing: items in a growable array, their names and
// links packed in blocks of an arena, shared by extra references.
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "librdir/rdir.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

// One block of names: bytes used of cap, then the bytes.
struct mstat_arena_block_s {
  mstat_arena_block_t *next;
  uint32_t used;
  uint32_t cap;
  char data[];
};

namespace {

constexpr uint32_t kFirstCapacity = 16;
// Blocks start small (most directories are) and double up to this size;
// a longer string gets a block of its own.
constexpr uint32_t kFirstBlock = 512;
constexpr uint32_t kMaxBlock = 64 * 1024;

// Adds delta (may be negative) to the bytes the array and its
// configuration's count hold.
void hold(mstat_t *m, int64_t delta) {
  m->held_bytes += static_cast<uint64_t>(delta);
  // std::atomic_ref: a 32-bit target has no lock-free 64-bit add, and the
  // library's fallback serves it where a builtin would not.
  if (m->held != NULL)
    std::atomic_ref<uint64_t>(*m->held).fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
}

void arena_free(mstat_arena_block_t *b) {
  while (b != NULL) {
    mstat_arena_block_t *next = b->next;
    os_free(b);
    b = next;
  }
}

// A copy of s in the arena of m, or NULL when memory is short.
char *arena_strdup(mstat_t *m, const char *s) {
  const size_t len = strlen(s) + 1;
  mstat_arena_block_t *b = m->arena;
  if (b == NULL || b->cap - b->used < len) {
    if (len > UINT32_MAX - sizeof(mstat_arena_block_t)) return NULL;
    uint32_t cap = b == NULL ? kFirstBlock : (b->cap < kMaxBlock ? b->cap * 2 : kMaxBlock);
    if (cap < len) cap = static_cast<uint32_t>(len);
    mstat_arena_block_t *nb = static_cast<mstat_arena_block_t *>(os_malloc(sizeof(mstat_arena_block_t) + cap));
    if (nb == NULL) return NULL;
    nb->used = 0;
    nb->cap = cap;
    hold(m, static_cast<int64_t>(sizeof(mstat_arena_block_t) + cap));
    if (b != NULL && b->cap - b->used >= nb->cap - static_cast<uint32_t>(len)) {
      // A long string in its own block keeps the current one for the next.
      nb->next = b->next;
      b->next = nb;
    } else {
      nb->next = b;
      m->arena = nb;
    }
    b = nb;
  }
  char *p = b->data + b->used;
  memcpy(p, s, len);
  b->used += static_cast<uint32_t>(len);
  m->text_bytes += len;
  return p;
}

// Room for one more item; false when memory is short.
bool reserve_one(mstat_t *m) {
  if (m->count < m->cap) return true;
  const uint64_t cap = m->cap == 0 ? kFirstCapacity : 2 * static_cast<uint64_t>(m->cap);
  const uint64_t bytes = cap * sizeof(mstat_item_t);
  if (bytes > UINT32_MAX) return false;
  mstat_item_t *p = static_cast<mstat_item_t *>(os_realloc(m->items, static_cast<unsigned>(bytes)));
  if (p == NULL) return false;
  hold(m, static_cast<int64_t>((cap - m->cap) * sizeof(mstat_item_t)));
  m->items = p;
  m->cap = static_cast<uint32_t>(cap);
  return true;
}

}  // namespace

mstat_t *mstat_new(const mstat_pool_conf_t *conf) {
  const int type = conf != NULL ? conf->type : 0;
  if (type != 0) return NULL;
  mstat_t *m = static_cast<mstat_t *>(os_malloc0(sizeof(mstat_t)));
  if (m == NULL) return NULL;
  m->item_size = sizeof(mstat_item_t);
  m->held = conf != NULL ? conf->held : NULL;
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
  hold(m, -static_cast<int64_t>(m->held_bytes));
  arena_free(m->arena);
  os_free(m->items);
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
  char *name = reserve_one(m) ? arena_strdup(m, item->name != NULL ? item->name : "") : NULL;
  char *link = NULL;
  bool ok = name != NULL;
  if (ok && item->link != NULL && item->link[0] != '\0') {
    link = arena_strdup(m, item->link);
    ok = link != NULL;
  }
  if (!ok) {
    m->fail_count++;
    return NULL;
  }
  mstat_item_t *slot = &m->items[m->count++];
  *slot = *item;
  slot->name = name;
  slot->link = link;
  return slot;
}

void mstat_shrink(mstat_t *m) {
  if (m == NULL || m->cap == m->count || m->count == 0) return;
  mstat_item_t *p =
      static_cast<mstat_item_t *>(os_realloc(m->items, static_cast<unsigned>(m->count * sizeof(mstat_item_t))));
  if (p == NULL) return;
  hold(m, -static_cast<int64_t>((static_cast<uint64_t>(m->cap) - m->count) * sizeof(mstat_item_t)));
  m->items = p;
  m->cap = m->count;
}

mstat_item_t *mstat_get_item(mstat_t *m, uint32_t *count) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  if (count != NULL) *count = m->count;
  return m->items;
}

void mstat_clear(mstat_t *m) {
  PL_ASSERT_TXT(m != NULL, "h!=NULL");
  m->count = 0;
  m->fail_count = 0;
  // The items' room is kept; the name blocks go.
  hold(m, -static_cast<int64_t>(m->held_bytes - static_cast<uint64_t>(m->cap) * sizeof(mstat_item_t)));
  arena_free(m->arena);
  m->arena = NULL;
  m->text_bytes = 0;
}

uint64_t mstat_get_bytes(const mstat_t *m) {
  return m != NULL ? static_cast<uint64_t>(m->count) * sizeof(mstat_item_t) + m->text_bytes : 0;
}

uint32_t mstat_get_fail_count(mstat_t *m) { return m != NULL ? m->fail_count : 0; }
uint32_t mstat_get_hardlink_count(mstat_t *m) { return m != NULL ? m->hardlink_count : 0; }

pl_map_t *mstat_split_hardlinks(mstat_t *m) {
  if (m == NULL) return NULL;
  pl_map_t *map = pl_map_new_flags(PL_MAP_KEY_STR);
  if (map == NULL) return NULL;
  // The map is filled first, and the array compacted only once every
  // hard-link item is in it: failing the split leaves every item where it
  // was. Names and links stay in the arena, which the map points into.
  for (uint32_t i = 0; i < m->count; i++) {
    mstat_item_t *it = &m->items[i];
    if (!(it->flags & MSTAT_ITEM_HARDLINK)) continue;
    if (pl_map_set(map, it->name, it->link != NULL ? it->link : const_cast<char *>("")) != 0) {
      pl_map_exit(map);
      return NULL;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < m->count; i++)
    if (!(m->items[i].flags & MSTAT_ITEM_HARDLINK)) m->items[kept++] = m->items[i];
  m->count = kept;
  return map;
}

static_assert(sizeof(void *) != 8 || sizeof(mstat_item_t) == 128, "a stat item holds no padding on 64-bit targets");
