// Directory nodes: one directory's listing as two stat arrays (files and
// subdirectories) with its source and destination paths, and the node
// copies that the messages of the command server carry.
#include <string.h>

#include <algorithm>

#include "cdir_ops.h"
#include "cdir_walk.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/path.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/string/str_safe.h"

namespace {

cdir_node_t *node_new(void) { return (cdir_node_t *)os_malloc0(sizeof(cdir_node_t)); }

char *dup_or_null(const char *s) { return s != nullptr ? os_strdup(s) : nullptr; }

// Copy of both paths; the arrays are the caller's business.
cdir_node_t *dup_paths(const cdir_node_t *node) {
  cdir_node_t *n = node_new();
  if (n == nullptr) return nullptr;
  n->src_path = dup_or_null(node->src_path);
  n->dst_path = dup_or_null(node->dst_path);
  n->attr = node->attr;  // the directory is judged by it before it is written into
  n->src_list_err = node->src_list_err;
  n->dst_list_err = node->dst_list_err;
  return n;
}

mstat_t *share(mstat_t *m) {
  if (m != nullptr) mstat_ref_add(m);
  return m;
}

}  // namespace

cdir_node_t *cdir_node_alloc_imp(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl,
                                 int with_arrays) {
  cdir_node_t *st = node_new();
  if (st == nullptr) return nullptr;
  const cdir_side_t &src = env->sides[CDIR_SRC];
  const cdir_side_t &dst = env->sides[CDIR_DST];
  st->src_path = os_strdup(dir != nullptr ? dir : src.path);
  if (dst.path[0] != '\0') {
    if (dir == nullptr) {
      st->dst_path = os_strdup(dst.path);
    } else {
      size_t n = strncmp(dir, src.path, src.path_len) == 0 ? src.path_len : dst.path_len;
      const char *rest = strlen(dir) >= n ? dir + n : "";
      char out[CDIR_PATH_SIZE];
      if (rest[0] == '\0')
        str_safecopy2(out, sizeof(out), dst.path);
      else
        path_build_child(out, sizeof(out), dst.path, rest[0] == '/' ? rest + 1 : rest);
      st->dst_path = os_strdup(out);
    }
  }
  if (with_arrays) {
    st->hstat_file = mstat_new(&env->cfg->mstat_conf);
    PL_ASSERT(st->hstat_file != NULL);
    st->hstat_dir = mstat_new(&env->cfg->mstat_conf);
    PL_ASSERT(st->hstat_dir != NULL);
  }
  if (tmpl != nullptr) {
    st->dst_exist = tmpl->dst_exist;
    st->attr = tmpl->attr;
    st->attr.link = nullptr;
    st->dst_listed = tmpl->dst_listed;
    st->dst_attr = tmpl->dst_attr;
  }
  return st;
}

cdir_node_t *cdir_node_alloc(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl) {
  return cdir_node_alloc_imp(env, dir, tmpl, 1);
}

cdir_node_t *cdir_node_alloc_noarray(const cdir_walk_env_t *env, const char *dir, const cdir_node_t *tmpl) {
  return cdir_node_alloc_imp(env, dir, tmpl, 0);
}

cdir_node_t *cdir_node_dup(const cdir_node_t *node) {
  cdir_node_t *n = dup_paths(node);
  if (n != nullptr) {
    n->attr = node->attr;
    n->dst_exist = node->dst_exist;
    n->dst_listed = node->dst_listed;
    n->dst_attr = node->dst_attr;
  }
  return n;
}

cdir_node_t *cdir_node_dup_dirs(const cdir_node_t *node) {
  cdir_node_t *n = cdir_node_dup(node);
  if (n != nullptr) n->hstat_dir = share(node->hstat_dir);
  return n;
}

cdir_node_t *cdir_node_dup_attr(const cdir_node_t *node, const mstat_item_t *item) {
  cdir_node_t *n = dup_paths(node);
  if (n != nullptr) {
    cdir_rstat_to_lstat(item, &n->attr);
    n->attr.link = nullptr;
  }
  return n;
}

cdir_node_t *cdir_node_dup_diff(const cdir_node_t *node, const cdir_node_t *dst) {
  cdir_node_t *n = node_new();
  if (n == nullptr) return nullptr;
  n->src_path = dup_or_null(node->src_path);
  n->dst_path = dup_or_null(node->dst_path);
  n->attr = node->attr;  // the directory is judged by it before it is written into
  n->src_list_err = node->src_list_err;
  n->dst_list_err = dst->dst_list_err;
  n->hstat_file = share(node->hstat_file);
  n->hstat_dir = share(node->hstat_dir);
  n->dst_hstat_file = share(dst->hstat_file);
  n->dst_hstat_dir = share(dst->hstat_dir);
  n->dst_exist = 1;
  return n;
}

cdir_node_t *cdir_node_dup_files(cdir_node_t *node, cdir_node_t *dst) {
  cdir_node_t *n = dup_paths(node);
  if (n == nullptr) return nullptr;
  n->attr = node->attr;  // the directory is judged by it before it is written into
  n->hstat_file = node->hstat_file;
  node->hstat_file = nullptr;
  // The subdirectories' own attributes go with the files.
  n->hstat_dir = share(node->hstat_dir);
  if (dst != nullptr) {
    n->dst_hstat_file = dst->hstat_file;
    n->dst_hstat_dir = dst->hstat_dir;
    dst->hstat_file = nullptr;
    dst->hstat_dir = nullptr;
    n->dst_list_err = dst->dst_list_err;
    n->dst_exist = 1;
  }
  return n;
}

int cdir_node_free(cdir_node_t *node) {
  if (node == nullptr) return -1;
  // A file list that ended early may leave its hard-link map behind.
  if (node->hardlinks != nullptr) cdir_hardlink_map_free(node);
  os_free(node->src_path);
  os_free(node->dst_path);
  mstat_free(node->hstat_file);
  mstat_free(node->hstat_dir);
  mstat_free(node->dst_hstat_file);
  mstat_free(node->dst_hstat_dir);
  os_free(node);
  return 0;
}

void cdir_node_release(void *user, void *node) {
  (void)user;
  if (node != nullptr) cdir_node_free((cdir_node_t *)node);
}

namespace {

struct name_key_s {
  const char *name;
  uint32_t at;
};

// Sorts items by name as cdir_rstat_cmp_name orders them. The keys (a name
// and an index) are sorted, not the items: an item is many times the size
// of its key, and each one then moves once, along its permutation cycle.
void sort_items(mstat_item_t *items, uint32_t count) {
  const uint64_t bytes = (uint64_t)sizeof(name_key_s) * count;
  name_key_s *keys = bytes <= UINT32_MAX ? (name_key_s *)os_malloc((unsigned)bytes) : nullptr;
  if (keys == nullptr) {
    pl_qsort(items, count, sizeof(mstat_item_t), cdir_rstat_cmp_name);
    return;
  }
  for (uint32_t i = 0; i < count; i++) keys[i] = {items[i].name, i};
  std::sort(keys, keys + count, [](const name_key_s &a, const name_key_s &b) { return strcmp(a.name, b.name) < 0; });
  // Slot i takes the item that was at keys[i].at; a done slot is marked by
  // pointing its key at itself.
  for (uint32_t i = 0; i < count; i++) {
    if (keys[i].at == i) continue;
    mstat_item_t held = items[i];
    uint32_t slot = i;
    while (keys[slot].at != i) {
      const uint32_t from = keys[slot].at;
      items[slot] = items[from];
      keys[slot].at = slot;
      slot = from;
    }
    items[slot] = held;
    keys[slot].at = slot;
  }
  os_free(keys);
}

}  // namespace

void cdir_sort_node(cdir_node_t *node, uint8_t *has_files, uint8_t *has_dirs) {
  mstat_t *arrays[2] = {node->hstat_file, node->hstat_dir};
  uint8_t *outs[2] = {has_files, has_dirs};
  for (int i = 0; i < 2; i++) {
    uint32_t count = 0;
    mstat_item_t *items = arrays[i] != nullptr ? mstat_get_item(arrays[i], &count) : nullptr;
    if (items != nullptr && count > 1) sort_items(items, count);
    if (outs[i] != nullptr) *outs[i] = count > 0 ? 1 : 0;
  }
}
