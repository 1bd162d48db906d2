// The hard-link table: first-link paths of regular files by device, inode
// and file id, for the whole run of one side.
#include <stddef.h>
#include <string.h>

#include "librdir/rdir.h"
#include "libpal/env/pl_alloc.h"

// Chained hash table whose bucket comes from the low 32 bits of device and inode mixed with the
// file id; the tag is not hashed, so keys differing only in it share a chain and are told apart by
// comparison. Adding puts the entry at the head without looking for an equal key, so a later
// duplicate hides the earlier path from lookups.
uint32_t hardlink_tab_bucket(const hardlink_key_t *key) {
  const uint32_t h = static_cast<uint32_t>(key->dev) ^ static_cast<uint32_t>(key->ino) ^
                     (static_cast<uint32_t>(key->file_id) << 16);
  return h % HARDLINK_TAB_SIZE;
}

hardlink_tab_t *hardlink_tab_new(void) {
  // Zeroed memory makes every bucket an empty chain.
  return static_cast<hardlink_tab_t *>(os_malloc0(sizeof(hardlink_tab_t)));
}

void hardlink_tab_free(hardlink_tab_t *t) {
  if (t == NULL) return;
  for (uint32_t i = 0; i < HARDLINK_TAB_SIZE; i++) {
    for (hardlink_entry_t *e = t->bucket[i]; e != NULL;) {
      hardlink_entry_t *next = e->next;
      os_free(e);
      e = next;
    }
  }
  os_free(t);
}

static bool key_equal(const hardlink_key_t *a, const hardlink_key_t *b) {
  return a->dev == b->dev && a->ino == b->ino && a->file_id == b->file_id && a->tag == b->tag;
}

const char *hardlink_tab_find(const hardlink_tab_t *t, const hardlink_key_t *key) {
  if (t == NULL || key == NULL) return NULL;
  // The returned path lies inside the entry and lasts until the table is freed.
  for (const hardlink_entry_t *e = t->bucket[hardlink_tab_bucket(key)]; e != NULL; e = e->next)
    if (key_equal(&e->key, key)) return e->path;
  return NULL;
}

void hardlink_tab_add(hardlink_tab_t *t, const hardlink_key_t *key, const char *path) {
  if (t == NULL || key == NULL) return;
  if (path == NULL) path = "";
  const size_t len = strlen(path);
  // Keeps the size from wrapping in the cast to unsigned below; such a path is silently not
  // recorded.
  if (len >= UINT32_MAX - 64 - sizeof(hardlink_entry_t)) return;
  hardlink_entry_t *e =
      static_cast<hardlink_entry_t *>(os_malloc(static_cast<unsigned>(sizeof(hardlink_entry_t) + len + 1)));
  if (e == NULL) return;
  e->key = *key;
  memcpy(e->path, path, len + 1);
  const uint32_t b = hardlink_tab_bucket(key);
  e->next = t->bucket[b];
  t->bucket[b] = e;
}
