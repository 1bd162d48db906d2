// Copy and sync file lists: which files of a directory node must go, and
// moving them by side combination (the batched forms of rl, lr and rr are
// in file_list_batch.cpp). The per-file copies of one node fan out to the
// copy lanes; their trace lines and results are
// handed back in list order, so a run reads the same whether its copies ran
// side by side or one after the other.
//
// Plain entries go first and attribute items after them, so an attribute
// never arrives before its file. A hard-link item never goes as a file: it
// is linked after the node's files (hardlink.cpp).
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"

namespace {

// The items of one node selected to go, in the order they are handled.
struct FileList {
  cdir_node_t *node;
  mstat_item_t **items;
  uint32_t count;
  uint8_t perform;  // 0 in a dry run: trace only
};

int cmp_size(const void *a, const void *b) {
  const mstat_item_t *x = *static_cast<mstat_item_t *const *>(a);
  const mstat_item_t *y = *static_cast<mstat_item_t *const *>(b);
  if (x->size != y->size) return x->size < y->size ? -1 : 1;
  return strcmp(x->name, y->name);
}

// Sorts plain entries by size (names break ties, for a stable trace), then
// the attribute items likewise, behind them. Returns the number of plain
// entries.
uint32_t order_items(mstat_item_t **v, uint32_t n) {
  uint32_t plain = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!cdir_name_is_attr(v[i]->name)) {
      mstat_item_t *t = v[plain];
      v[plain] = v[i];
      v[i] = t;
      plain++;
    }
  }
  // The swap above keeps neither group's order; the sorts restore one.
  if (plain > 1) qsort(v, plain, sizeof(*v), cmp_size);
  if (n - plain > 1) qsort(v + plain, n - plain, sizeof(*v), cmp_size);
  return plain;
}

bool src_stat_failed(const mstat_item_t *it) { return (it->type & OS_FILE_TYPE_MASK) == 0; }

// Whether the device node it, listed equal in size and time on both sides,
// has other device numbers at the destination: the listing carries none,
// so both entries are asked (devices are few).
bool device_moved(libcdir_ctx_t *ctx, const cdir_node_t *node, const mstat_item_t *it) {
  if ((it->type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_SPECIAL || (it->type & OS_FILE_FLAG_LINK) ||
      (!S_ISCHR(it->mode) && !S_ISBLK(it->mode)) || node->dst_path == NULL)
    return false;
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  cdir_path_build_zz(src, sizeof src, node->src_path, it->name);
  cdir_path_build_zz(dst, sizeof dst, node->dst_path, it->name);
  if (src[0] == '\0' || dst[0] == '\0') return false;
  cdir_side_t *in = &ctx->sides[CDIR_SRC];
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  struct stat ss, ds;
  // An entry that cannot be asked is left to the copy, which reports it.
  if (in->ops->lstat(in, src, &ss) != 0 || out->ops->lstat(out, dst, &ds) != 0) return false;
  return (ss.st_mode & S_IFMT) == (ds.st_mode & S_IFMT) && ss.st_rdev != ds.st_rdev;
}

// Whether the attribute item it belongs to an entry of items[0..n) (sorted
// by name) that goes as a new file: its value must go too, equal or not.
// Whether the destination's entry of that name is a file with further
// names: a change of its permission bits or owner alone then gets a new
// file all the same (the shared one would change under its other names),
// which takes none of the old one's attributes.
bool dst_shares_data(const mstat_item_t *it, mstat_item_t *dst_items, uint32_t dst_count) {
  if (dst_items == NULL) return false;
  const int i = pl_bsearch(it->name, dst_items, dst_count, sizeof(mstat_item_t), cdir_rstat_cmp_key_name);
  return i >= 0 && dst_items[i].nlink > 1 && (dst_items[i].type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG &&
         !(dst_items[i].type & OS_FILE_FLAG_LINK);
}

// The entry an attribute item it belongs to among items[0..n) (sorted by
// name), or NULL.
const mstat_item_t *entry_of(const mstat_item_t *it, mstat_item_t *items, uint32_t n) {
  const char *name = it->name;
  size_t len = 0;
  while (name[len] != '\0') {
    if (name[len] != '\\') {
      len++;
      continue;
    }
    if (name[len + 1] == '0') break;  // the end of the entry's part
    if (name[len + 1] == '\0') return NULL;
    len += 2;  // any other escape pair is part of the name
  }
  // The entry's own name is its escaped zz form: the name and an end of
  // list ("\\0\\0").
  if (name[len] == '\0' || len == 0 || len + 5 > CDIR_PATH_SIZE || items == NULL) return NULL;
  char entry[CDIR_PATH_SIZE];
  memcpy(entry, name, len);
  memcpy(entry + len, "\\0\\0", 5);
  const int i = pl_bsearch(entry, items, n, sizeof(mstat_item_t), cdir_rstat_cmp_key_name);
  return i >= 0 ? &items[i] : NULL;
}

// Whether it is an attribute item whose entry took its attributes with
// its copy (before its name): nothing is left for it to do.
bool entry_attrs_set(const cdir_node_t *node, const mstat_item_t *it) {
  if (!cdir_name_is_attr(it->name) || node->hstat_file == NULL) return false;
  uint32_t n = 0;
  mstat_item_t *items = mstat_get_item(node->hstat_file, &n);
  const mstat_item_t *e = entry_of(it, items, n);
  return e != NULL && (e->flags & CDIR_ITEM_ATTRS_SET) != 0;
}

bool entry_rewritten(const mstat_item_t *it, mstat_item_t *items, uint32_t n) {
  const mstat_item_t *e = entry_of(it, items, n);
  return e != NULL && (e->flags & CDIR_ITEM_REWRITTEN) != 0;
}

// Whether it is an attribute item of a file of node that was not written:
// its value would land on whatever stays at the name.
bool entry_not_written(const cdir_node_t *node, const mstat_item_t *it) {
  if (!cdir_name_is_attr(it->name) || node->hstat_file == NULL) return false;
  uint32_t n = 0;
  mstat_item_t *items = mstat_get_item(node->hstat_file, &n);
  const mstat_item_t *e = entry_of(it, items, n);
  return e != NULL && (e->flags & CDIR_ITEM_NOT_WRITTEN) != 0;
}

// Whether it is an attribute item with nothing to do: its value is listed
// the same on both sides and its entry kept its file (it was not rewritten
// in this run, or its copy found the data equal and left it). It is then
// not set again, so that an entry whose data and attributes all agree
// keeps its change time; it is no operation, and is said as none.
bool attr_settled(const cdir_node_t *node, mstat_item_t *it) {
  if (!(it->flags & CDIR_ITEM_VALUE_SAME) || !cdir_name_is_attr(it->name)) return false;
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_file != NULL ? mstat_get_item(node->hstat_file, &n) : NULL;
  const mstat_item_t *e = entry_of(it, items, n);
  if (e != NULL && (e->flags & (CDIR_ITEM_REWRITTEN | CDIR_ITEM_NOT_WRITTEN)) != 0) return false;
  cdir_item_set_state(it, CDIR_STATE_NONE);
  return true;
}

int copy_job(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, void *arg, uint32_t index) {
  FileList *fl = static_cast<FileList *>(arg);
  mstat_item_t *it = fl->items[index];
  cdir_node_t *node = fl->node;
  // Never run: the entry's own line said why.
  if (entry_not_written(node, it)) return -1;
  if (attr_settled(node, it)) return 0;
  char src[CDIR_PATH_SIZE];
  char dst[CDIR_PATH_SIZE];
  cdir_path_build_zz(src, sizeof src, node->src_path, it->name);
  // Done with its entry's copy, before the entry took its name.
  if (src[0] != '\0' && entry_attrs_set(node, it)) {
    cdir_run_stat_open(cfg, run, 0, src);
    return 0;
  }
  if (src[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "idir=[%s] name=[%.*s] too long\n", node->src_path, cdir_ename_len(it->name), it->name);
    run->stat.i_drop_name_too_long_count.fetch_add(1);
    return -1;
  }
  cdir_path_build_zz(dst, sizeof dst, node->dst_path, it->name);
  if (dst[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
    run->stat.o_drop_name_too_long_count.fetch_add(1);
    return -1;
  }
  return cdir_lane_copy_sync_file(cfg, run, lane, it, src, dst, 0);
}

// The trace says what was done: a copy that failed (its own line on the
// console says why) or never ran gets no line.
void copy_done(libcdir_ctx_t *ctx, void *arg, uint32_t index, int result) {
  FileList *fl = static_cast<FileList *>(arg);
  if (result < 0) {
    fl->items[index]->flags |= CDIR_ITEM_NOT_WRITTEN;
    return;
  }
  cdir_trace_file_ops(ctx, fl->node, fl->items[index], CDIR_OP_COPY, NULL, NULL);
}

// The copies of items[0..n), each through both sides' file-data objects,
// fanned out; trace lines in order.
void copy_each(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t **items, uint32_t n) {
  if (n == 0) return;
  FileList part = {node, items, n, static_cast<uint8_t>((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) ? 0 : 1)};
  if (!part.perform) {
    for (uint32_t i = 0; i < n && !cdir_need_exit(&ctx->run); i++) copy_done(ctx, &part, i, 0);
    return;
  }
  cdir_jobs_run(ctx, n, copy_job, copy_done, &part);
}

// The side combination picks how the files move: ll copies each file end to
// end; rl, lr and rr move small files in batches on the remote side(s).
int copy_range(libcdir_ctx_t *ctx, FileList *fl, uint32_t first, uint32_t n) {
  if (n == 0) return 0;
  mstat_item_t **items = fl->items + first;
  switch (ctx->cfg.side) {
    case CDIR_SIDE_RL:
      return cdir_rl_file_list(ctx, fl->node, items, n, copy_each);
    case CDIR_SIDE_LR:
      return cdir_lr_file_list(ctx, fl->node, items, n, copy_each);
    case CDIR_SIDE_RR:
      return cdir_rr_file_list(ctx, fl->node, items, n, copy_each);
    default:
      copy_each(ctx, fl->node, items, n);
      return 0;
  }
}

// Plain entries first, their attribute items after them. A batch that
// failed (no reply, a malformed one) ends the node's list: its hard links
// are not made.
int copy_file_list(libcdir_ctx_t *ctx, FileList *fl) {
  const uint32_t plain = order_items(fl->items, fl->count);
  if (copy_range(ctx, fl, 0, plain) != 0 || cdir_need_exit(&ctx->run)) return -1;
  // The new entries of a daemon that did not agree to drop what they
  // inherit from their directory's default ACL keep it: it goes before
  // the source's ACLs follow.
  const cdir_side_t *out = &ctx->sides[CDIR_DST];
  if (fl->perform && cdir_has_attr_items(&ctx->cfg) && !cdir_side_drops_inherited_acls(out)) {
    char dst[CDIR_PATH_SIZE];
    for (uint32_t i = 0; i < plain && !cdir_need_exit(&ctx->run); i++) {
      const mstat_item_t *it = fl->items[i];
      if (!(it->flags & CDIR_ITEM_REWRITTEN) || (it->flags & (CDIR_ITEM_NOT_WRITTEN | CDIR_ITEM_ATTRS_SET)) ||
          (it->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION)) || (it->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR)
        continue;
      cdir_path_build_zz(dst, sizeof dst, fl->node->dst_path, it->name);
      if (dst[0] != '\0') cdir_acls_reset(ctx, dst, false);
    }
  }
  // A batch takes its items as they are: the attribute items of entries
  // not written, and those with nothing to do, leave the list here.
  uint32_t kept = plain;
  for (uint32_t i = plain; i < fl->count; i++)
    if (!entry_not_written(fl->node, fl->items[i]) && !attr_settled(fl->node, fl->items[i]))
      fl->items[kept++] = fl->items[i];
  fl->count = kept;
  // Those whose entry's copy set them are traced as done, in their place
  // among the others, which go in runs between them.
  for (uint32_t i = plain; i < fl->count;) {
    uint32_t j = i;
    while (j < fl->count && !entry_attrs_set(fl->node, fl->items[j])) j++;
    if (copy_range(ctx, fl, i, j - i) != 0) return -1;
    for (; j < fl->count && entry_attrs_set(fl->node, fl->items[j]); j++) {
      char src[CDIR_PATH_SIZE];
      cdir_path_build_zz(src, sizeof src, fl->node->src_path, fl->items[j]->name);
      if (fl->perform && src[0] != '\0') cdir_stat_open(ctx, 0, src);
      cdir_trace_file_ops(ctx, fl->node, fl->items[j], CDIR_OP_COPY, NULL, NULL);
    }
    i = j;
  }
  return cdir_need_exit(&ctx->run) ? -1 : 0;
}

// Picks the items of node that must go into fl (its items array made here;
// the caller frees it). 0, or -1 when a stop or no memory cut it.
int select_items(libcdir_ctx_t *ctx, cdir_node_t *node, FileList *fl_out) {
  const bool all_go = (ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE) ||
                      node->dst_hstat_file == NULL;
  if (all_go) {
    if (!(ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE))
      cdir_sync_file_reason(ctx, "sync_dir [%s]", node->dst_path != NULL ? node->dst_path : "");
    // Further links of a file go as links, never as files of their own,
    // whether or not the destination was listed.
    cdir_hardlink_split(ctx, node);
  }
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_file != NULL ? mstat_get_item(node->hstat_file, &n) : NULL;
  uint32_t dn = 0;
  mstat_item_t *ditems = (!all_go && node->dst_hstat_file != NULL) ? mstat_get_item(node->dst_hstat_file, &dn) : NULL;
  // A subdirectory's own attributes are listed with the subdirectories; they
  // travel as attribute items of this directory's list, after the
  // subdirectories were made (the node's earlier messages).
  uint32_t an = 0;
  mstat_item_t *aitems = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &an) : NULL;
  uint32_t adn = 0;
  mstat_item_t *aditems =
      (!all_go && node->dst_hstat_dir != NULL) ? mstat_get_item(node->dst_hstat_dir, &adn) : NULL;

  FileList &fl = *fl_out;
  fl = {node, NULL, 0, static_cast<uint8_t>((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) ? 0 : 1)};
  if (n + an != 0) {
    fl.items = static_cast<mstat_item_t **>(os_malloc((n + an) * static_cast<unsigned>(sizeof(mstat_item_t *))));
    if (fl.items == NULL) {
      cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
      return -1;
    }
  }
  // Adds it to the list when it must go.
  // force: an attribute item whose entry goes as a new file goes too.
  auto select = [&](mstat_item_t *it, mstat_item_t *dst_items, uint32_t dst_count, bool force) {
    // An entry the listing could not stat is present but unknown: copying
    // it would put an empty entry over whatever the destination holds.
    // A name that is not one entry of this directory never reaches a path.
    if (!cdir_batch_name_ok(node->src_path, it->name)) {
      cdir_stat_i_fail(ctx, 1, it->name);
      return;
    }
    if (src_stat_failed(it)) {
      char src[CDIR_PATH_SIZE];
      cdir_path_build_zz(src, sizeof src, node->src_path, it->name);
      CDIR_LOG(LOG2_ERR, "[%s] error: no attributes listed, not copied", src);
      cdir_stat_i_fail(ctx, 0, src);
      return;
    }
    // Equal data: nothing goes, unless the permission bits or the owner
    // differ (the copy job then sets only those), or the name is a further
    // link of a file whose first name gets a new file in this run.
    if (!all_go && !cdir_cmp_item(ctx, it, node->src_path, dst_items, dst_count)) {
      if (device_moved(ctx, node, it)) {
        cdir_sync_file_reason(ctx, "[%s] device numbers differ", it->name);
        cdir_item_set_state(it, CDIR_STATE_TYPE);
      } else if (cdir_item_state(it) != CDIR_STATE_ATTR && !cdir_hardlink_first_written(ctx, it) && !force) {
        return;
      }
    }
    if (!all_go && (it->flags & MSTAT_ITEM_HARDLINK)) {
      cdir_hardlink_add(ctx, node, it);
      return;
    }
    cdir_hardlink_note_written(ctx, it);
    // An entry that goes as a new file (every one a run that compares
    // nothing sends; else all but a change of permission bits or owner on a
    // name of its own, on either side) has none of the old one's attributes.
    if (!cdir_name_is_attr(it->name) &&
        (all_go || cdir_item_state(it) != CDIR_STATE_ATTR || it->nlink > 1 || dst_shares_data(it, dst_items, dst_count)))
      it->flags |= CDIR_ITEM_REWRITTEN;
    // An entry with attribute items to go takes them with its copy.
    if (cdir_name_is_attr(it->name) && items != NULL) {
      const mstat_item_t *e = entry_of(it, items, n);
      if (e != NULL) const_cast<mstat_item_t *>(e)->flags |= CDIR_ITEM_HAS_ATTRS;
    }
    fl.items[fl.count++] = it;
  };
  // Further links after the other files, so that a first name listed later
  // in the same directory is noted before them; attribute items last, once
  // it is known which of their entries get new files.
  for (int pass = 0; pass < 3; pass++) {
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(&ctx->run)) return -1;
      mstat_item_t *it = &items[i];
      const int its = cdir_name_is_attr(it->name) ? 2 : (it->flags & MSTAT_ITEM_HARDLINK) ? 1 : 0;
      if (its != pass) continue;
      select(it, ditems, dn, pass == 2 && !all_go && entry_rewritten(it, items, n));
    }
  }
  for (uint32_t i = 0; i < an; i++) {
    if (cdir_need_exit(&ctx->run)) return -1;
    if (!cdir_item_is_dir_attr(&aitems[i])) continue;
    select(&aitems[i], aditems, adn, false);
  }
  return 0;
}

// select_items, and the directory marked as one whose entries change when
// anything of it goes (or the pick was cut short), and entered then: -1
// with nothing left to go when it may not be written (said once there).
int select_list(libcdir_ctx_t *ctx, cdir_node_t *node, FileList *fl) {
  const int rc = select_items(ctx, node, fl);
  const bool goes = fl->count != 0 || node->hardlinks != NULL;
  if (rc != 0 || goes) cdir_pending_touch(ctx, node->dst_path);
  if (rc == 0 && goes && cdir_dir_enter(ctx, node) != 0) {
    fl->count = 0;
    cdir_hardlink_map_free(node);
    return -1;
  }
  return rc;
}

// A node's list handed to the copy lanes: plain entries, then attribute
// items once every plain entry (and every earlier list) is done, then the
// node's hard links, and last the node and this record are freed.
struct HandedList {
  FileList plain;
  FileList attrs;
  mstat_item_t **items;
  cdir_node_t *node;
};

void handed_end(libcdir_ctx_t *ctx, void *arg, int failed) {
  (void)failed;
  HandedList *h = static_cast<HandedList *>(arg);
  cdir_stat_node_done(ctx, h->node);
  // A list cut by a stop makes no links.
  if (!cdir_need_exit(&ctx->run)) cdir_hardlink_make_all(ctx, h->node);
  else cdir_hardlink_map_free(h->node);
  os_free(h->items);
  cdir_node_free(h->node);
  os_free(h);
}

}  // namespace

void cdir_file_list_hand(libcdir_ctx_t *ctx, cdir_node_t *node) {
  HandedList *h = static_cast<HandedList *>(os_malloc0(sizeof(HandedList)));
  if (h == NULL) {
    cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
    cdir_node_free(node);
    return;
  }
  h->node = node;
  FileList fl;
  if (select_list(ctx, node, &fl) != 0) {
    os_free(fl.items);
    h->items = NULL;
    handed_end(ctx, h, 0);
    return;
  }
  h->items = fl.items;
  const uint32_t plain = order_items(fl.items, fl.count);
  h->plain = {node, fl.items, plain, fl.perform};
  h->attrs = {node, fl.items + plain, fl.count - plain, fl.perform};
  if (plain != 0) cdir_flow_add(ctx, plain, copy_job, copy_done, NULL, &h->plain, 0);
  if (fl.count - plain != 0) cdir_flow_add(ctx, fl.count - plain, copy_job, copy_done, NULL, &h->attrs, CDIR_FLOW_AFTER);
  cdir_flow_add(ctx, 0, NULL, NULL, handed_end, h, 0);
}

namespace {

// Copies the selected list fl of node, then counts the node done and makes
// its hard links; frees fl's items.
int run_selected(libcdir_ctx_t *ctx, cdir_node_t *node, FileList *fl) {
  int rc = copy_file_list(ctx, fl);
  os_free(fl->items);
  fl->items = NULL;
  cdir_stat_node_done(ctx, node);
  if (rc == 0) rc = cdir_hardlink_make_all(ctx, node);
  else cdir_hardlink_map_free(node);
  return rc;
}

// The end of a node whose batches went without waiting, once they are
// collected.
void sent_end(libcdir_ctx_t *ctx, void *arg, int failed) {
  (void)failed;
  cdir_node_t *node = static_cast<cdir_node_t *>(arg);
  cdir_stat_node_done(ctx, node);
  cdir_node_free(node);
}

}  // namespace

int cdir_file_list_run(libcdir_ctx_t *ctx, cdir_node_t *node) {
  FileList fl;
  if (select_list(ctx, node, &fl) != 0) {
    os_free(fl.items);
    return -1;
  }
  return run_selected(ctx, node, &fl);
}

void cdir_file_list_send(libcdir_ctx_t *ctx, cdir_node_t *node) {
  FileList fl;
  if (select_list(ctx, node, &fl) != 0) {
    os_free(fl.items);
    cdir_node_free(node);
    return;
  }
  const uint32_t plain = order_items(fl.items, fl.count);
  // What must follow the plain entries' results (attribute items, the ACLs
  // a daemon's new entries inherit, hard links) waits for them as in
  // cdir_file_list_run.
  const bool acls = cdir_has_attr_items(&ctx->cfg) && !cdir_side_drops_inherited_acls(&ctx->sides[CDIR_DST]);
  if (!fl.perform || ctx->cfg.side == CDIR_SIDE_LL || plain != fl.count || acls || node->hardlinks != NULL) {
    cdir_batch_drain(ctx);
    run_selected(ctx, node, &fl);
    cdir_node_free(node);
    return;
  }
  if (plain != 0) cdir_batch_file_list_send(ctx, node, fl.items, plain, copy_each);
  os_free(fl.items);
  cdir_batch_after(ctx, sent_end, node);
}
