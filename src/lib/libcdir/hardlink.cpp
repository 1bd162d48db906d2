// Hard links: the hard-link items of a directory node are collected while
// its file list is selected and made on the destination after the node's
// files are in place, so every first link exists before its further links.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "libcdir/cdir_imp.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"

namespace {

struct Entry {
  const char *name;
  const char *first;
};

int cmp_entry(const void *a, const void *b) {
  return strcmp(static_cast<const Entry *>(a)->name, static_cast<const Entry *>(b)->name);
}

// The map's entries sorted by name, so the links (and their trace lines)
// come in a stable order. NULL when memory is short.
Entry *sorted_entries(pl_map_t *map, uint32_t *count) {
  const int64_t n = pl_map_count(map);
  *count = 0;
  if (n <= 0) return NULL;
  Entry *v = static_cast<Entry *>(os_malloc(static_cast<unsigned>(n) * sizeof(Entry)));
  if (v == NULL) return NULL;
  pl_map_iter_t it;
  uint32_t i = 0;
  for (pl_map_first(map, &it, 0); it.key != NULL && i < static_cast<uint32_t>(n); pl_map_next(map, &it)) {
    v[i].name = static_cast<const char *>(it.key);
    v[i].first = static_cast<const char *>(it.value);
    i++;
  }
  if (i > 1) qsort(v, i, sizeof(Entry), cmp_entry);
  *count = i;
  return v;
}

void link_one(libcdir_ctx_t *ctx, cdir_node_t *node, const Entry &e) {
  char target[CDIR_PATH_SIZE];
  char link[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  cdir_path_build_zz(target, sizeof target, ctx->sides.url[CDIR_DST].path, e.first);
  cdir_path_build_zz(link, sizeof link, node->dst_path, e.name);
  if (target[0] == '\0' || link[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%s] too long\n", node->dst_path, e.name);
    ctx->run.stat.o_drop_name_too_long_count++;
    return;
  }
  // The trace wants an item: a hard-link item made from the entry.
  mstat_item_t item;
  memset(&item, 0, sizeof item);
  item.name = const_cast<char *>(e.name);
  item.type = OS_FILE_TYPE_REG;
  item.flags = CDIR_STATE_NEW;
  // A dry run traces the plan; a real run traces the link once it is made.
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0) {
    cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
    return;
  }

  cdir_url_info_t *out = &ctx->sides.url[CDIR_DST];
  if (out->ops->remove(out, link, ctx->cfg.del_flag) != 0 && errno != ENOENT) {
    const int e2 = errno;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "remove [%s] error: ", cdir_pathzz_real(ctx, link, shown));
    cdir_verr_check(ctx, os_verr_get(e2));
    cdir_stat_del_fail(ctx, 0, link);
    return;
  }
  CDIR_LOG(LOG2_DBG, "link [%s] <- [%s]", target, link);
  if (out->ops->hard_link(out, target, link) != 0) {
    const int e2 = errno;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s] <- [%s] eno=%d error: ", target, link, os_verr_get(e2));
    cdir_stat_o_fail(ctx, 0, link);
    cdir_verr_check(ctx, os_verr_get(e2));
    return;
  }
  cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
}

}  // namespace

int cdir_hardlink_split(libcdir_ctx_t *ctx, cdir_node_t *node) {
  (void)ctx;
  if (node->hstat_file == NULL || mstat_get_hardlink_count(node->hstat_file) == 0) return 0;
  pl_map_t *map = mstat_split_hardlinks(node->hstat_file);
  if (map == NULL) return 0;
  if (node->hardlinks == NULL) {
    node->hardlinks = map;
    return 0;
  }
  // Merge into the map the node already has.
  pl_map_iter_t it;
  for (pl_map_first(map, &it, 0); it.key != NULL; pl_map_next(map, &it)) pl_map_set(node->hardlinks, it.key, it.value);
  pl_map_exit(map);
  return 0;
}

int cdir_hardlink_add(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item) {
  (void)ctx;
  if (node->hardlinks == NULL) {
    node->hardlinks = pl_map_new_flags(PL_MAP_KEY_STR);
    if (node->hardlinks == NULL) return -1;
  }
  return pl_map_set(node->hardlinks, item->name, item->link != NULL ? item->link : const_cast<char *>(""));
}

void cdir_hardlink_map_free(cdir_node_t *node) {
  if (node == NULL || node->hardlinks == NULL) return;
  pl_map_exit(node->hardlinks);
  node->hardlinks = NULL;
}

int cdir_hardlink_make_all(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (node->hardlinks == NULL) return 0;
  uint32_t n = 0;
  Entry *v = sorted_entries(node->hardlinks, &n);
  for (uint32_t i = 0; i < n && !cdir_need_exit(ctx); i++) link_one(ctx, node, v[i]);
  os_free(v);
  cdir_hardlink_map_free(node);
  return 0;
}
