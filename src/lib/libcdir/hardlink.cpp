// Hard links: the hard-link items of a directory node are collected while
// its file list is selected and made on the destination after the node's
// files are in place, so every first link exists before its further links.
// A destination whose table batches its directory steps gets them as one
// batch request (command 9) per piece, one status code per line. A group
// whose first name could not be made is left to its next name, copied in
// its place.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"

namespace {

struct Entry {
  const char *name;
  const char *first;  // the name linked to: the group's first, or the one that stands for it
  const char *group;  // the group's first name as listed
  uint8_t orphan;     // the first name is no file here: the name is copied instead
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
    v[i].first = v[i].group = static_cast<const char *>(it.value);
    v[i].orphan = 0;
    i++;
  }
  if (i > 1) qsort(v, i, sizeof(Entry), cmp_entry);
  *count = i;
  return v;
}

// The trace wants an item: a hard-link item made from the entry.
void link_item(const Entry &e, mstat_item_t *item) {
  memset(item, 0, sizeof *item);
  item->name = const_cast<char *>(e.name);
  item->type = OS_FILE_TYPE_REG;
  item->flags = CDIR_STATE_NEW;
}

// The owner the run gives the file the link name of node joins: the
// source's owner of that name (the group's) where the run gives owners,
// else the running user; (uint32_t)-1 when not known. Asked only of a
// destination that judges names itself (dir_enter): others take no owner.
uint32_t link_owner(libcdir_ctx_t *ctx, cdir_node_t *node, const char *name) {
  cdir_side_t *in = &ctx->sides[CDIR_SRC];
  char src[CDIR_PATH_SIZE];
  struct stat st;
  if (ctx->sides[CDIR_DST].ops->dir_enter == NULL || node->src_path == NULL) return UINT32_MAX;
  cdir_path_build_zz(src, sizeof src, node->src_path, name);
  if (src[0] == '\0' || in->ops->lstat(in, src, &st) != 0) return UINT32_MAX;
  os_file_lstat_t want;
  memset(&want, 0, sizeof want);
  want.type = OS_FILE_TYPE_REG;
  want.uid = static_cast<uint32_t>(st.st_uid);
  want.gid = static_cast<uint32_t>(st.st_gid);
  cdir_lstat_take_settings(&ctx->cfg, &want);
  cdir_own_ids_unless_root(&ctx->cfg, &want);
  return want.uid;
}

// Whether target, a first name on the destination, is no file there: it
// is missing (its copy failed, or its directory could not be made) or
// another type stayed at its name (a directory that still held entries).
bool first_not_there(libcdir_ctx_t *ctx, const char *target) {
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  struct stat ts;
  if (out->ops->lstat(out, target, &ts) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISREG(ts.st_mode);
}

// Links one name; 1 (nothing done, nothing said) when orphans may be
// taken and the first name is no file here, else 0 (done, or the failure
// logged and counted).
int link_one(libcdir_ctx_t *ctx, cdir_node_t *node, const Entry &e, bool orphans) {
  char target[CDIR_PATH_SIZE];
  char link[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  if (!cdir_batch_name_ok(node->dst_path, e.name)) {
    cdir_stat_o_fail(ctx, 1, e.name);
    return 0;
  }
  cdir_path_build_zz(target, sizeof target, ctx->sides[CDIR_DST].path, e.first);
  cdir_path_build_zz(link, sizeof link, node->dst_path, e.name);
  if (target[0] == '\0' || link[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(e.name), e.name);
    ctx->run.stat.o_drop_name_too_long_count++;
    return 0;
  }
  mstat_item_t item;
  link_item(e, &item);
  // A dry run traces the plan; a real run traces the link once it is made.
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0) {
    cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
    return 0;
  }

  cdir_side_t *out = &ctx->sides[CDIR_DST];
  // The name goes only once its new file is known to be there: a first
  // name whose copy failed must not cost the group's other names as well.
  struct stat ts;
  const int got = out->ops->lstat(out, target, &ts);
  if (got != 0 || !S_ISREG(ts.st_mode)) {
    const int e2 = got != 0 ? errno : S_ISDIR(ts.st_mode) ? EISDIR : EINVAL;
    if (orphans && (got == 0 || e2 == ENOENT || e2 == ENOTDIR)) return 1;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s] <- [%s] eno=%d error: ", target, link, os_verr_get(e2));
    cdir_stat_o_fail(ctx, 0, link);
    cdir_verr_check(&ctx->run, os_verr_get(e2));
    return 0;
  }
  // A name that already is that file stays: removing it first would lose
  // it should the link fail.
  struct stat ls;
  if (out->ops->lstat(out, link, &ls) == 0 && ls.st_dev == ts.st_dev && ls.st_ino == ts.st_ino) {
    cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
    return 0;
  }
  if (out->ops->remove(out, link, ctx->cfg.del_flag) != 0 && errno != ENOENT) {
    const int e2 = errno;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "remove [%s] not done: ", cdir_pathzz_real(&ctx->cfg, link, shown));
    cdir_verr_check(&ctx->run, os_verr_get(e2));
    cdir_stat_del_fail(ctx, 0, link);
    return 0;
  }
  CDIR_LOG(LOG2_DBG, "link [%s] <- [%s]", target, link);
  if (out->ops->hard_link(out, target, link, link_owner(ctx, node, e.name)) != 0) {
    const int e2 = errno;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "link [%s] <- [%s] eno=%d error: ", target, link, os_verr_get(e2));
    cdir_stat_o_fail(ctx, 0, link);
    cdir_verr_check(&ctx->run, os_verr_get(e2));
    return 0;
  }
  cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
  return 0;
}

// The node's destination directory below the destination root, without a
// leading slash ("" for the root).
const char *rel_dir(libcdir_ctx_t *ctx, cdir_node_t *node) {
  const char *root = ctx->sides[CDIR_DST].path;
  const char *dir = node->dst_path != NULL ? node->dst_path : root;
  const size_t rl = strlen(root);
  const char *rel = dir;
  if (strncmp(dir, root, rl) == 0 && (dir[rl] == '\0' || dir[rl] == '/' || (rl > 0 && root[rl - 1] == '/'))) rel = dir + rl;
  while (*rel == '/') rel++;
  return rel;
}

// The path part of a link request: the destination root, the node's
// directory relative to it and, unless owner is UINT32_MAX, the owner the
// files linked to must have (in decimal), each with its NUL, tab-escaped as
// one text. os_free; NULL without memory.
char *link_request_path(libcdir_ctx_t *ctx, cdir_node_t *node, uint32_t owner) {
  const char *root = ctx->sides[CDIR_DST].path;
  const char *rel = rel_dir(ctx, node);
  uint32_t plen = 0;
  char uid[16];
  snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(owner));
  char *packed = static_cast<char *>(mem_strs_pack(&plen, root, rel, owner != UINT32_MAX ? uid : NULL, NULL));
  if (packed == NULL) return NULL;
  char *esc = str_escape_tab_n(packed, static_cast<int>(plen));
  os_free(packed);
  return esc;
}

// The links of v[0..n) whose file the run gives owner (owners[i]) as one
// batch request (command 9) on the destination's channel; each traced once
// its code says it was made. The daemon links only a file of that owner (or
// its own): another put at the first link's name is refused.
void link_batched_owner(libcdir_ctx_t *ctx, cdir_node_t *node, Entry *v, uint32_t n, const uint32_t *owners,
                        uint32_t owner, bool orphans) {
  vmfile_t *h = ctx->sides[CDIR_DST].batch;
  str_builder_t *sb = str_builder_new();
  uint32_t *line_entry = static_cast<uint32_t *>(os_malloc((n + 1) * static_cast<uint32_t>(sizeof(uint32_t))));
  int32_t *codes = static_cast<int32_t *>(os_malloc((n + 1) * static_cast<uint32_t>(sizeof(int32_t))));
  char *path = link_request_path(ctx, node, owner);
  uint32_t lines = 0;
  bool ok = sb != NULL && line_entry != NULL && codes != NULL && path != NULL && h != NULL;
  for (uint32_t i = 0; ok && i < n; i++) {
    if (owners[i] != owner) continue;
    // The first link's path is checked by the service, which keeps it below
    // the root; the new link's name must be one entry of this directory.
    if (!cdir_batch_name_ok(node->dst_path, v[i].name) || v[i].first[0] == '\0') {
      cdir_stat_o_fail(ctx, 1, v[i].name);
      continue;
    }
    if (str_builder_printf(sb, "%s\t%s\n", v[i].name, v[i].first) < 0) ok = false;
    line_entry[lines++] = i;
  }
  if (!ok) cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
  uint32_t got = 0;
  if (ok && lines != 0) {
    const uint32_t limit = ctx->cfg.batch_bs > 1 ? static_cast<uint32_t>(ctx->cfg.batch_bs - 1) : 1;
    const int sent = cdir_batch_send(ctx, h, vmfile_create_hardlink_list, path, str_builder_data(sb), sb->len, limit);
    if (sent >= 0 && static_cast<uint32_t>(sent) == lines) {
      char name[CDIR_PATH_SIZE + 32];
      snprintf(name, sizeof name, "init_sync_list [%s]", node->dst_path != NULL ? node->dst_path : "");
      for (uint32_t i = 0; i < lines; i++) codes[i] = INT32_MIN;
      cdir_batch_codes(ctx, h, name, codes, lines);
      while (got < lines && codes[got] != INT32_MIN) got++;
    }
  }
  char link[CDIR_PATH_SIZE];
  char target[CDIR_PATH_SIZE];
  char shown_link[CDIR_PATH_SIZE];
  char shown_target[CDIR_PATH_SIZE];
  for (uint32_t k = 0; k < lines; k++) {
    Entry &e = v[line_entry[k]];
    cdir_path_build_zz(link, sizeof link, node->dst_path != NULL ? node->dst_path : "", e.name);
    if (k < got && codes[k] == 0) {
      mstat_item_t item;
      link_item(e, &item);
      cdir_trace_file_ops(ctx, node, &item, CDIR_OP_LINK, NULL, link);
      continue;
    }
    const int code = k < got ? codes[k] : VERR_TIMEOUT;
    cdir_path_build_zz(target, sizeof target, ctx->sides[CDIR_DST].path, e.first);
    if (orphans && k < got && target[0] != '\0' && first_not_there(ctx, target)) {
      e.orphan = 1;
      continue;
    }
    // Named as the local links are: both paths as the user reads them.
    CDIR_LOG(cdir_fail_level(&ctx->run, code), "link [%s] <- [%s] error: %s", cdir_pathzz_real(&ctx->cfg, target, shown_target),
             cdir_pathzz_real(&ctx->cfg, link, shown_link), k < got ? cdir_reason(code) : "no reply");
    cdir_stat_o_fail(ctx, 0, link);
    if (k < got) cdir_verr_check(&ctx->run, code);
  }
  os_free(path);
  os_free(codes);
  os_free(line_entry);
  str_builder_free(sb);
}

// The name that stands for the group whose first name as listed is group,
// or NULL: the first of its further names copied because the first name
// was no file on the destination.
const char *stand_in(libcdir_ctx_t *ctx, const char *group) {
  pl_map_t *m = ctx->walk.stand_ins;
  return m != NULL ? static_cast<const char *>(pl_map_get(m, group)) : NULL;
}

// Records e's name (in node) as the one standing for its group, in the
// listing's form of a first name: the escaped path below the root. Kept
// once made (the entries of a node point at it). Without memory the
// record is lost: each further name is then copied on its own.
void stand_in_set(libcdir_ctx_t *ctx, cdir_node_t *node, const Entry &e) {
  if (ctx->walk.stand_ins == NULL) ctx->walk.stand_ins = pl_map_new_flags(PL_MAP_KEY_DUP | PL_MAP_VAL_DUP);
  pl_map_t *m = ctx->walk.stand_ins;
  if (m == NULL || pl_map_get(m, e.group) != NULL) return;
  char path[CDIR_PATH_SIZE];
  const char *rel = rel_dir(ctx, node);
  size_t used = 0;
  path[used++] = '/';
  if (rel[0] != '\0') {
    const int len = str_escape_tab_into(rel, static_cast<int>(strlen(rel)), path + used, sizeof path - used);
    if (len < 0) return;
    used += static_cast<size_t>(len);
    path[used++] = '/';
  }
  const size_t nl = strlen(e.name);
  if (used + nl + 1 > sizeof path) return;
  memcpy(path + used, e.name, nl + 1);
  pl_map_set(m, const_cast<char *>(e.group), path);
}

// Copies e's name from the source as a file of its own (data, then
// attributes), as the group's first name would have been. 0, or -1
// (logged, counted).
int copy_orphan(libcdir_ctx_t *ctx, cdir_node_t *node, const Entry &e) {
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  char shown[CDIR_PATH_SIZE];
  cdir_path_build_zz(src, sizeof src, node->src_path, e.name);
  cdir_path_build_zz(dst, sizeof dst, node->dst_path, e.name);
  if (src[0] == '\0' || dst[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(e.name), e.name);
    ctx->run.stat.o_drop_name_too_long_count++;
    return -1;
  }
  os_dirent_t *ent = static_cast<os_dirent_t *>(os_malloc0(sizeof(os_dirent_t)));
  if (ent == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    return -1;
  }
  cdir_side_t *in = &ctx->sides[CDIR_SRC];
  int rc = in->ops->ldirent(in, src, ent);
  if (rc != 0) {
    const int e2 = errno;
    errno = e2;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "i_open [%s] error: ", cdir_pathzz_real(&ctx->cfg, src, shown));
    cdir_stat_i_fail(ctx, 0, src);
    cdir_verr_check(&ctx->run, os_verr_get(e2));
  } else if ((ent->st.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_REG ||
             (ent->st.type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION)) != 0) {
    CDIR_LOG(LOG2_ERR, "i_open [%s] error: changed during the copy", cdir_pathzz_real(&ctx->cfg, src, shown));
    cdir_stat_i_fail(ctx, 0, src);
    rc = -1;
  }
  if (rc == 0) {
    mstat_item_t item;
    cdir_dirent_to_rstat(ent, 0, &item);
    item.name = const_cast<char *>(e.name);
    item.link = NULL;
    cdir_item_set_state(&item, CDIR_STATE_NEW);
    item.flags |= CDIR_ITEM_REWRITTEN;
    cdir_lane_t scratch;
    rc = cdir_lane_copy_sync_file(&ctx->cfg, &ctx->run, cdir_lane_main(ctx, &scratch), &item, src, dst, 0);
    if (rc == 0) {
      cdir_trace_file_ops(ctx, node, &item, CDIR_OP_COPY, NULL, NULL);
      rc = cdir_copy_entry_attrs(ctx, src, dst, false);
    }
  }
  os_free(ent);
  return rc;
}

void link_batched(libcdir_ctx_t *ctx, cdir_node_t *node, Entry *v, uint32_t n, bool orphans);

// The names of v[0..n) whose first name is no file on the destination (a
// directory that still held entries stayed at its name, or its copy
// failed): the first of a group is copied from the source and stands for
// the group from then on, the others are linked to it.
void take_orphans(libcdir_ctx_t *ctx, cdir_node_t *node, Entry *v, uint32_t n, bool batched) {
  Entry *again = static_cast<Entry *>(os_malloc(n * static_cast<uint32_t>(sizeof(Entry))));
  uint32_t m = 0;
  for (uint32_t i = 0; i < n && !cdir_need_exit(&ctx->run); i++) {
    if (!v[i].orphan) continue;
    const char *by = stand_in(ctx, v[i].group);
    if (by != NULL && by != v[i].first && again != NULL) {
      again[m] = v[i];
      again[m].first = by;
      again[m++].orphan = 0;
      continue;
    }
    if (copy_orphan(ctx, node, v[i]) == 0 && by == NULL) stand_in_set(ctx, node, v[i]);
  }
  if (batched && m != 0) link_batched(ctx, node, again, m, false);
  for (uint32_t i = 0; !batched && i < m && !cdir_need_exit(&ctx->run); i++) link_one(ctx, node, again[i], false);
  os_free(again);
}

// The links of v[0..n), one request per owner of the files they join.
void link_batched(libcdir_ctx_t *ctx, cdir_node_t *node, Entry *v, uint32_t n, bool orphans) {
  // The owners of the lines, then the distinct ones in the order met.
  uint32_t *owners = static_cast<uint32_t *>(os_malloc(2 * (n + 1) * static_cast<uint32_t>(sizeof(uint32_t))));
  if (owners == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    return;
  }
  uint32_t *distinct = owners + n + 1;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; i++) {
    owners[i] = link_owner(ctx, node, v[i].name);
    bool seen = false;
    for (uint32_t j = 0; j < k && !seen; j++) seen = distinct[j] == owners[i];
    if (!seen) distinct[k++] = owners[i];
  }
  for (uint32_t j = 0; j < k; j++) link_batched_owner(ctx, node, v, n, owners, distinct[j], orphans);
  os_free(owners);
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

namespace {

// Source files are told apart as the listing reader tells them.
hardlink_key_t group_key(const mstat_item_t *item) { return {item->dev, item->ino, item->file_id, 0}; }

}  // namespace

// A destination name that shares its file with others is never written
// through (cdir_dst_must_go): its first name gets a new file, and the
// group's other names, which compare equal by their first-link path, would
// stay on the old one.
void cdir_hardlink_note_written(libcdir_ctx_t *ctx, const mstat_item_t *item) {
  if (ctx->walk.rewritten == NULL || (item->flags & MSTAT_ITEM_HARDLINK) || item->nlink < 2 ||
      (item->type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_REG || (item->type & OS_FILE_FLAG_LINK) ||
      cdir_name_is_attr(item->name))
    return;
  const hardlink_key_t key = group_key(item);
  if (hardlink_tab_find(ctx->walk.rewritten, &key) != NULL) return;
  hardlink_tab_add(ctx->walk.rewritten, &key, "");
  // A group that could not be noted must not be missed: without the record
  // every further name is linked again.
  if (hardlink_tab_find(ctx->walk.rewritten, &key) == NULL) {
    hardlink_tab_free(ctx->walk.rewritten);
    ctx->walk.rewritten = NULL;
    ctx->walk.rewritten_lost = 1;
  }
}

int cdir_hardlink_first_written(const libcdir_ctx_t *ctx, const mstat_item_t *item) {
  if (!(item->flags & MSTAT_ITEM_HARDLINK)) return 0;
  // Without the record every further name is linked again: more work,
  // never a name left on old data.
  if (ctx->walk.rewritten == NULL) return ctx->walk.rewritten_lost;
  const hardlink_key_t key = group_key(item);
  return hardlink_tab_find(ctx->walk.rewritten, &key) != NULL ? 1 : 0;
}

int cdir_hardlink_make_all(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (node->hardlinks == NULL) return 0;
  uint32_t n = 0;
  Entry *v = sorted_entries(node->hardlinks, &n);
  // A dry run traces the plan the same way for every destination.
  const bool real = (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) == 0;
  const bool batched = ctx->sides[CDIR_DST].ops->batched_dirs && real;
  for (uint32_t i = 0; i < n; i++) {
    const char *by = stand_in(ctx, v[i].group);
    if (by != NULL) v[i].first = by;
  }
  if (batched && n != 0) link_batched(ctx, node, v, n, real);
  for (uint32_t i = 0; !batched && i < n && !cdir_need_exit(&ctx->run); i++)
    v[i].orphan = link_one(ctx, node, v[i], real) == 1 ? 1 : 0;
  if (real && n != 0) take_orphans(ctx, node, v, n, batched);
  os_free(v);
  cdir_hardlink_map_free(node);
  return 0;
}
