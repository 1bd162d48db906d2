// Directory creation and the sync preparation of a directory present on
// both sides: remove what the source no longer has, make the subdirectories
// the destination lacks.
//
// Removals trust a listing only when it is complete: a node whose source or
// destination listing ended early runs no removal pass, since a name missing
// from an incomplete listing says nothing. An attribute item names one
// attribute of its entry, never the entry itself.
#include <errno.h>
#include <string.h>

#include "libcdir/cdir_imp.h"
#include "libcdir/cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"

namespace {

bool item_is_attr(const mstat_item_t *it) {
  return cdir_name_is_attr(it->name) != 0;
}

bool has_name(mstat_t *m, const char *name) {
  if (m == NULL) return false;
  uint32_t n = 0;
  mstat_item_t *items = mstat_get_item(m, &n);
  return n != 0 && pl_bsearch(name, items, n, sizeof(mstat_item_t), cdir_rstat_cmp_key_name) >= 0;
}

// 1 when the source listed the name without attributes (its stat failed):
// the entry is there, of a kind nobody knows, so nothing of that name goes.
bool has_unknown(mstat_t *m, const char *name) {
  if (m == NULL) return false;
  uint32_t n = 0;
  mstat_item_t *items = mstat_get_item(m, &n);
  const int i = n != 0 ? pl_bsearch(name, items, n, sizeof(mstat_item_t), cdir_rstat_cmp_key_name) : -1;
  return i >= 0 && (items[i].type & OS_FILE_TYPE_MASK) == 0;
}

// The destination path of an item, or false (logged) when it does not fit.
bool dst_path_of(libcdir_ctx_t *ctx, cdir_node_t *node, const mstat_item_t *it, char *out) {
  cdir_path_build_zz(out, CDIR_PATH_SIZE, node->dst_path, it->name);
  if (out[0] != '\0') return true;
  CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%s] too long\n", node->dst_path, it->name);
  ctx->run.stat.o_drop_name_too_long_count++;
  return false;
}

bool remove_entry(libcdir_ctx_t *ctx, const char *path) {
  char shown[CDIR_PATH_SIZE];
  cdir_url_info_t *out = &ctx->sides.url[CDIR_DST];
  if (out->ops->remove(out, path, ctx->cfg.del_flag) == 0) {
    cdir_stat_del(ctx, 0, path);
    return true;
  }
  const int e = errno;
  CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "remove [%s] error: ", cdir_pathzz_real(ctx, path, shown));
  cdir_verr_check(ctx, os_verr_get(e));
  cdir_stat_del_fail(ctx, 0, path);
  return false;
}

bool remove_tree(libcdir_ctx_t *ctx, const char *path) {
  cdir_url_info_t *out = &ctx->sides.url[CDIR_DST];
  if (out->ops->remove_tree(out, path) == 0) {
    cdir_stat_del(ctx, 0, path);
    return true;
  }
  const int e = errno;
  CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "rmdir2 [%s] error: ", path);
  cdir_verr_check(ctx, os_verr_get(e));
  cdir_stat_del_fail(ctx, 0, path);
  return false;
}

bool make_dir(libcdir_ctx_t *ctx, mstat_item_t *it, const char *path) {
  // A link or file standing where the directory goes would lead every file
  // below it elsewhere. The directory is the run's own until the run is done
  // with it; its attributes come then (cdir_dir_finish).
  cdir_url_info_t *out = &ctx->sides.url[CDIR_DST];
  if (out->ops->mkdir_private(out, path) != 0) {
    const int e = errno;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdir [%s] error: ", path);
    cdir_verr_check(ctx, os_verr_get(e));
    cdir_stat_o_fail(ctx, 0, path);
    return false;
  }
  os_file_lstat_t want;
  cdir_item_want_lstat(ctx, it, &want);
  cdir_pending_add(ctx, path, &want);
  return true;
}

// The trace says what was done: a dry run traces the plan, a real run an
// operation once it succeeded (a failure has its own line on the console).
template <typename Act>
void act_and_trace(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *it, int op, const char *path, Act act) {
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 || act()) cdir_trace_file_ops(ctx, node, it, op, NULL, path);
}

}  // namespace

int cdir_make_new_dirs(libcdir_ctx_t *ctx, cdir_node_t *node) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &n) : NULL;
  char path[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < n; i++) {
    if (cdir_need_exit(ctx)) break;
    mstat_item_t *it = &items[i];
    if (it->type == OS_FILE_TYPE_REG || item_is_attr(it)) continue;  // attributes of directories
    cdir_path_build_zz(path, sizeof path, node->dst_path, it->name);
    if (path[0] == '\0') {
      CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%s] err: path too long\n", node->dst_path, it->name);
      ctx->run.stat.o_drop_name_too_long_count++;
      continue;
    }
    act_and_trace(ctx, node, it, CDIR_OP_MKDIR, path, [&] { return cdir_make_dir_entry(ctx, it, path) == 0; });
  }
  return 0;
}

int cdir_sync_prune_dir(libcdir_ctx_t *ctx, cdir_node_t *node) {
  char path[CDIR_PATH_SIZE];
  uint32_t n = 0;
  mstat_item_t *items;
  const bool lists_complete = node->src_list_err == 0 && node->dst_list_err == 0;
  // The failed listing has its own line on the console.
  if (!lists_complete)
    CDIR_LOG(LOG2_WARN | LOG2_NO_SHELL, "[%s] listing incomplete (src=%d dst=%d): nothing removed here",
             node->dst_path, node->src_list_err, node->dst_list_err);

  // 1. Destination subdirectories the source lacks: the tree goes; an
  // attribute item of a directory takes only that attribute with it.
  if (lists_complete && node->dst_hstat_dir != NULL && node->hstat_dir != NULL) {
    items = mstat_get_item(node->dst_hstat_dir, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(ctx)) return -1;
      mstat_item_t *it = &items[i];
      if (has_name(node->hstat_dir, it->name) || has_unknown(node->hstat_file, it->name)) continue;
      if (!dst_path_of(ctx, node, it, path)) continue;
      const bool attr = it->type == OS_FILE_TYPE_REG || item_is_attr(it);
      act_and_trace(ctx, node, it, attr ? CDIR_OP_DEL_FILE : CDIR_OP_DEL_DIR, path,
                    [&] { return attr ? remove_entry(ctx, path) : remove_tree(ctx, path); });
    }
  }
  // 2. Destination files the source lacks.
  if (lists_complete && node->dst_hstat_file != NULL && node->hstat_file != NULL) {
    items = mstat_get_item(node->dst_hstat_file, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(ctx)) return -1;
      mstat_item_t *it = &items[i];
      if (has_name(node->hstat_file, it->name)) continue;
      if (!dst_path_of(ctx, node, it, path)) continue;
      act_and_trace(ctx, node, it, CDIR_OP_DEL_FILE, path, [&] { return remove_entry(ctx, path); });
    }
  }
  // 3. Source subdirectories the destination lacks.
  if (node->hstat_dir != NULL && node->dst_hstat_dir != NULL) {
    items = mstat_get_item(node->hstat_dir, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(ctx)) return -1;
      mstat_item_t *it = &items[i];
      if (it->type == OS_FILE_TYPE_REG || item_is_attr(it)) continue;
      if (has_name(node->dst_hstat_dir, it->name)) continue;
      if (!dst_path_of(ctx, node, it, path)) continue;
      act_and_trace(ctx, node, it, CDIR_OP_MKDIR, path, [&] { return make_dir(ctx, it, path); });
    }
  }
  return 0;
}
