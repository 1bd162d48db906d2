// Directory creation and the sync preparation of a directory present on
// both sides: remove what the source no longer has, make the subdirectories
// the destination lacks.
//
// Removals trust a listing only when it is complete: a node whose source or
// destination listing ended early runs no removal pass, since a name missing
// from an incomplete listing says nothing. An attribute item names one
// attribute of its entry, never the entry itself.
//
// A destination whose table batches its directory steps gets each step as
// one batch request per piece (command 2 to make directories, command 8 for
// the sync preparation), one status code per line, traced as the entry
// operations are.
#include <errno.h>
#include <string.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_zz.h"
#include "libpal/string/path.h"

namespace {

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
  CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
  ctx->run.stat.o_drop_name_too_long_count++;
  return false;
}

// A name that is not one entry of this directory never reaches a path.
bool name_ok(libcdir_ctx_t *ctx, cdir_node_t *node, const mstat_item_t *it) {
  if (cdir_batch_name_ok(node->dst_path, it->name)) return true;
  cdir_stat_o_fail(ctx, 1, it->name);
  return false;
}

bool remove_entry(libcdir_ctx_t *ctx, const char *path) {
  char shown[CDIR_PATH_SIZE];
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  if (out->ops->remove(out, path, ctx->cfg.del_flag) == 0) {
    cdir_stat_del(ctx, 0, path);
    return true;
  }
  const int e = errno;
  CDIR_LOG(cdir_fail_level(&ctx->run, os_verr_get(e)) | LOG2_ERRNO, "remove [%s] not done: ",
           cdir_pathzz_real(&ctx->cfg, path, shown));
  cdir_verr_check(&ctx->run, os_verr_get(e));
  cdir_stat_del_fail(ctx, 0, path);
  return false;
}

bool remove_tree(libcdir_ctx_t *ctx, const char *path) {
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  if (out->ops->remove_tree(out, path) == 0) {
    cdir_stat_del(ctx, 0, path);
    return true;
  }
  const int e = errno;
  CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "rmdir2 [%s] error: ", path);
  cdir_verr_check(&ctx->run, os_verr_get(e));
  cdir_stat_del_fail(ctx, 0, path);
  return false;
}

bool make_dir(libcdir_ctx_t *ctx, mstat_item_t *it, const char *path) {
  // A link or file standing where the directory goes would lead every file
  // below it elsewhere. The directory is the run's own until the run is done
  // with it; its attributes come then (cdir_dir_finish).
  cdir_side_t *out = &ctx->sides[CDIR_DST];
  if (out->ops->mkdir_private(out, path) != 0) {
    const int e = errno;
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "mkdir [%s] error: ", path);
    cdir_verr_check(&ctx->run, os_verr_get(e));
    cdir_stat_o_fail(ctx, CDIR_NAME_DIR, path);
    if (os_verr_get(e) != VERR_EXISTS) cdir_pending_unmade(ctx, path);
    return false;
  }
  os_file_lstat_t want;
  cdir_item_want_lstat(&ctx->cfg, it, &want);
  cdir_pending_add(ctx, path, &want);
  return true;
}

// The trace says what was done: a dry run traces the plan, a real run an
// operation once it succeeded (a failure has its own line on the console).
template <typename Act>
void act_and_trace(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *it, int op, const char *path, Act act) {
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 || act()) cdir_trace_file_ops(ctx, node, it, op, NULL, path);
}

bool dirs_batched(libcdir_ctx_t *ctx) {
  return ctx->sides[CDIR_DST].ops->batched_dirs && (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) == 0 &&
         ctx->sides[CDIR_DST].batch != NULL;
}

// One line of a batched directory step: the entry, its destination path
// and what the line asks (CDIR_OP_*).
struct Line {
  mstat_item_t *it;
  int op;
  char *path;  // zz path (entry, or entry, kind, attribute); os_free
};

// The lines of a batched step and their text.
struct Batch {
  libcdir_ctx_t *ctx;
  cdir_node_t *node;
  str_builder_t *sb;
  Line *lines;
  uint32_t count;
  uint32_t cap;
  bool failed;
};

bool batch_init(Batch &b, libcdir_ctx_t *ctx, cdir_node_t *node) {
  memset(&b, 0, sizeof b);
  b.ctx = ctx;
  b.node = node;
  b.sb = str_builder_new();
  if (b.sb == NULL) cdir_verr_check(&ctx->run, VERR_NO_MEMORY);
  return b.sb != NULL;
}

void batch_free(Batch &b) {
  for (uint32_t i = 0; i < b.count; i++) os_free(b.lines[i].path);
  os_free(b.lines);
  str_builder_free(b.sb);
}

// Adds the line text of item it (already formatted in text). false when
// memory is short (recorded).
bool batch_add(Batch &b, mstat_item_t *it, int op, const char *path, const char *text) {
  if (b.count == b.cap) {
    const uint32_t cap = b.cap != 0 ? b.cap * 2 : 16;
    Line *v = static_cast<Line *>(os_realloc(b.lines, cap * static_cast<uint32_t>(sizeof(Line))));
    if (v == NULL) goto fail;
    b.lines = v;
    b.cap = cap;
  }
  {
    // An attribute's path is a three-part zz list: a plain copy would keep
    // only the entry's name.
    char *p = str_zz_dup(path, 3);
    if (p == NULL) goto fail;
    if (str_builder_append(b.sb, text) != 0 || str_builder_append_chr(b.sb, '\n') != 0) {
      os_free(p);
      goto fail;
    }
    b.lines[b.count++] = Line{it, op, p};
  }
  return true;
fail:
  cdir_verr_check(&b.ctx->run, VERR_NO_MEMORY);
  b.failed = true;
  return false;
}

// Sends the step's text with send and collects one code per line into
// codes (lines without a reply keep VERR_TIMEOUT). false when nothing could
// be sent. A channel that lost its session midway gets the lines without a
// code again on its new one (once): the old session may have done them,
// so a removal that finds nothing there now is done.
// sent: the whole text went out already (its codes are the next on the
// channel).
bool batch_run(Batch &b, int (*send)(vmfile_t *, const char *, const char *), const char *what, int32_t *codes,
               bool sent_already) {
  libcdir_ctx_t *ctx = b.ctx;
  for (uint32_t i = 0; i < b.count; i++) codes[i] = VERR_TIMEOUT;
  vmfile_t *h = ctx->sides[CDIR_DST].batch;
  const uint32_t limit = ctx->cfg.batch_bs > 1 ? static_cast<uint32_t>(ctx->cfg.batch_bs - 1) : 1;
  char name[CDIR_PATH_SIZE + 32];
  snprintf(name, sizeof name, "%s [%s]", what, b.node->dst_path);
  const char *text = str_builder_data(b.sb);
  uint32_t len = b.sb->len;
  uint32_t done = 0;
  for (int pass = 0; pass < 2; pass++) {
    const int sent = pass == 0 && sent_already ? static_cast<int>(b.count)
                                               : cdir_batch_send(ctx, h, send, b.node->dst_path, text, len, limit);
    if (sent < 0 || static_cast<uint32_t>(sent) != b.count - done) return pass > 0;
    const int got = cdir_batch_codes(ctx, h, name, codes + done, b.count - done);
    if (pass > 0) {
      for (uint32_t i = done; i < b.count; i++) {
        const bool gone = codes[i] == VERR_FILE_NOT_FOUND || codes[i] == VERR_PATH_NOT_FOUND;
        if (gone && b.lines[i].op != CDIR_OP_MKDIR) codes[i] = 0;
      }
    }
    if (got < 0 || static_cast<uint32_t>(got) == b.count - done || cdir_need_exit(&ctx->run)) break;
    // The text of the lines still without a code.
    for (int k = 0; k < got; k++) {
      const char *nl = static_cast<const char *>(memchr(text, '\n', len));
      if (nl == NULL) return true;
      len -= static_cast<uint32_t>(nl + 1 - text);
      text = nl + 1;
    }
    done += static_cast<uint32_t>(got);
    CDIR_LOG(LOG2_DBG, "%s: %u lines sent again on a new session", name, b.count - done);
  }
  return true;
}

// A directory made by a batch line: private until the run is done with it
// as the local form's (its wanted attributes come at its done step).
void made_dir(libcdir_ctx_t *ctx, mstat_item_t *it, const char *path) {
  os_file_lstat_t want;
  cdir_item_want_lstat(&ctx->cfg, it, &want);
  cdir_pending_add(ctx, path, &want);
}

// The outcome of one line of a batched step, as the local form reports it.
void line_done(libcdir_ctx_t *ctx, cdir_node_t *node, const Line &l, int32_t code, bool sent) {
  char shown[CDIR_PATH_SIZE];
  if (l.op == CDIR_OP_MKDIR) {
    if (code == 0 || code == VERR_EXISTS) {
      // The line does not say whether the directory was there. A daemon
      // that agreed drops the ACLs of each directory a line makes or
      // finds; else the service keeps what a new one inherits: a run that
      // lists no destination resets the ACLs of each, a sync those of the
      // directories its listing lacks, the only ones it makes
      // (cdir_make_dir_entry). The source's follow as attribute items.
      if (cdir_has_attr_items(&ctx->cfg) && !cdir_side_drops_inherited_acls(&ctx->sides[CDIR_DST]))
        cdir_acls_reset(ctx, l.path, true);
      // Nor does it keep a user attribute the source dropped: a run that
      // lists no destination removes those it has.
      cdir_xattrs_reset(ctx, l.path);
      made_dir(ctx, l.it, l.path);
      cdir_trace_file_ops(ctx, node, l.it, l.op, NULL, l.path);
      return;
    }
    // The service makes no directory over another entry (a file answers
    // access denied, a link its loop code): the type change is this side's
    // to make, as the entry form does, by clearing the name first. A line
    // the request never brought to the service goes the entry way too.
    const bool refused = !sent && !cdir_side_need_reconnect(code) && !cdir_need_exit(&ctx->run);
    if (code == VERR_ACCESS_DENIED || code == os_verr_get(ELOOP) || refused) {
      if (make_dir(ctx, l.it, l.path)) cdir_trace_file_ops(ctx, node, l.it, l.op, NULL, l.path);
      return;
    }
    CDIR_LOG(cdir_fail_level(&ctx->run, code), "mkdir [%s] error: %s", cdir_pathzz_real(&ctx->cfg, l.path, shown),
             cdir_reason(code));
    if (code == VERR_NAME_TOO_LONG) ctx->run.stat.o_drop_name_too_long_count++;
    else cdir_stat_o_fail(ctx, 0, l.path);
    cdir_verr_check(&ctx->run, code);
    return;
  }
  if (code == 0) {
    cdir_stat_del(ctx, 0, l.path);
    cdir_trace_file_ops(ctx, node, l.it, l.op, NULL, l.path);
    return;
  }
  CDIR_LOG(cdir_fail_level(&ctx->run, code), "%s [%s] error: %s", l.op == CDIR_OP_DEL_DIR ? "rmdir2" : "remove",
           cdir_pathzz_real(&ctx->cfg, l.path, shown), cdir_reason(code));
  cdir_verr_check(&ctx->run, code);
  cdir_stat_del_fail(ctx, 0, l.path);
}

// pre: 0 the step's request is sent now; 1 it went out already, its codes
// are the next on the channel; -1 it could not be sent.
void batch_finish(Batch &b, int (*send)(vmfile_t *, const char *, const char *), const char *what, int pre = 0) {
  if (b.count == 0) return;
  int32_t *codes = static_cast<int32_t *>(os_malloc(b.count * static_cast<uint32_t>(sizeof(int32_t))));
  if (codes == NULL) {
    cdir_verr_check(&b.ctx->run, VERR_NO_MEMORY);
    b.failed = true;
  } else if (pre < 0 || !batch_run(b, send, what, codes, pre > 0)) {
    b.failed = true;
  }
  // Lines of a request that failed take its reason (a refusal's code).
  const vmfile_t *h = b.ctx->sides[CDIR_DST].batch;
  const int32_t why = h != NULL && h->cerr.code != 0 ? h->cerr.code : VERR_GENERAL;
  const bool sent = codes != NULL && !b.failed;
  for (uint32_t i = 0; i < b.count; i++) line_done(b.ctx, b.node, b.lines[i], sent ? codes[i] : why, sent);
  os_free(codes);
}

// A step whose request rides the batch pipe (cdir_batch_request): held
// with its node until its results are collected.
struct SentStep {
  Batch b;
  int (*send)(vmfile_t *, const char *, const char *);
  const char *what;
};

int sent_step_request(libcdir_ctx_t *ctx, void *arg) {
  SentStep *s = static_cast<SentStep *>(arg);
  const uint32_t limit = ctx->cfg.batch_bs > 1 ? static_cast<uint32_t>(ctx->cfg.batch_bs - 1) : 1;
  const int sent = cdir_batch_send(ctx, ctx->sides[CDIR_DST].batch, s->send, s->b.node->dst_path,
                                   str_builder_data(s->b.sb), s->b.sb->len, limit);
  return sent >= 0 && static_cast<uint32_t>(sent) == s->b.count ? 0 : -1;
}

void sent_step_end(libcdir_ctx_t *ctx, void *arg, int state) {
  SentStep *s = static_cast<SentStep *>(arg);
  // Lost results are asked again on the channel's new session: each line
  // is one the daemon may do twice. A request a stop kept back has no
  // outcome to report.
  if (state != 1 || !cdir_need_exit(&ctx->run))
    batch_finish(s->b, s->send, s->what, state == 0 ? 1 : state == 2 ? 0 : -1);
  cdir_node_t *node = s->b.node;
  batch_free(s->b);
  os_free(s);
  cdir_node_free(node);
}

// Hands the step's batch b (its node taken) to the pipe, or, where the run
// has none, drains it and runs the step now. Frees b and the node.
void batch_sent_or_run(libcdir_ctx_t *ctx, Batch &b, int (*send)(vmfile_t *, const char *, const char *),
                       const char *what) {
  cdir_node_t *node = b.node;
  SentStep *s = b.count != 0 && !b.failed ? static_cast<SentStep *>(os_malloc(sizeof(SentStep))) : NULL;
  if (s != NULL) {
    s->b = b;
    s->send = send;
    s->what = what;
    if (cdir_batch_request(ctx, sent_step_request, sent_step_end, s) == 0) return;
    os_free(s);
  }
  cdir_batch_drain(ctx);
  batch_finish(b, send, what);
  batch_free(b);
  cdir_node_free(node);
}

// Directory creation as one request (command 2). A link standing as a
// directory item carries no target in a directory line: it is made as an
// entry, as the local form does.
void new_dir_lines(libcdir_ctx_t *ctx, cdir_node_t *node, Batch &b) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &n) : NULL;
  char path[CDIR_PATH_SIZE];
  char line[CDIR_PATH_SIZE * 2 + 256];
  for (uint32_t i = 0; i < n && !b.failed; i++) {
    if (cdir_need_exit(&ctx->run)) break;
    mstat_item_t *it = &items[i];
    if (cdir_item_is_dir_attr(it)) continue;
    if (!cdir_batch_name_ok(node->dst_path, it->name)) {
      cdir_stat_o_fail(ctx, 1, it->name);
      continue;
    }
    cdir_path_build_zz(path, sizeof path, node->dst_path, it->name);
    if (path[0] == '\0') {
      CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.*s] err: path too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
      ctx->run.stat.o_drop_name_too_long_count++;
      continue;
    }
    if ((it->type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR || (it->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION))) {
      act_and_trace(ctx, node, it, CDIR_OP_MKDIR, path, [&] { return cdir_make_dir_entry(ctx, it, path) == 0; });
      continue;
    }
    os_file_lstat_t st;
    cdir_rstat_to_new_lstat(&ctx->cfg, it, &st);
    st.link = NULL;
    cdir_own_ids_unless_root(&ctx->cfg, &st);
    // Private until its done step, as the local form makes it; the mode it
    // ends with rides in mode_alt, so that one found there is closed only
    // to what that mode keeps from group and others.
    const uint32_t end_mode = ((st.type & OS_FILE_FLAG_MODE_ALT) ? st.mode_alt : st.mode) & 07777u;
    st.type &= ~OS_FILE_FLAG_MODE_ALT;
    st.mode = (st.mode & ~07777u) | 0700u;
    st.mode_alt = (st.mode_alt & ~07777u) | end_mode;
    libmfile_dir_sprintf(it->name, &st, line, static_cast<int>(sizeof line));
    if (line[0] == '\0') {
      CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.*s] err: path too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
      ctx->run.stat.o_drop_name_too_long_count++;
      continue;
    }
    batch_add(b, it, CDIR_OP_MKDIR, path, line);
  }
}

int make_new_dirs_batched(libcdir_ctx_t *ctx, cdir_node_t *node) {
  Batch b;
  if (!batch_init(b, ctx, node)) return -1;
  new_dir_lines(ctx, node, b);
  batch_finish(b, vmfile_create_dir_list, "create_dir_add_list");
  const int rc = b.failed ? -1 : 0;
  batch_free(b);
  return rc;
}

// A directory step may ride the batch pipe where no outcome of its lines
// is needed before the next step goes out: no ACLs to reset on what it
// makes before files are made there (they would inherit them; a daemon
// that drops them does so before the line's result).
bool may_ride_pipe(libcdir_ctx_t *ctx) {
  return dirs_batched(ctx) &&
         (!cdir_has_attr_items(&ctx->cfg) || cdir_side_drops_inherited_acls(&ctx->sides[CDIR_DST]));
}

// Every subdirectory item of node is a plain directory: none is made as an
// entry (at once, on another connection).
bool only_plain_dirs(cdir_node_t *node) {
  uint32_t n = 0;
  const mstat_item_t *items = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &n) : NULL;
  for (uint32_t i = 0; i < n; i++) {
    const mstat_item_t *it = &items[i];
    if (cdir_item_is_dir_attr(it)) continue;
    if ((it->type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR || (it->type & (OS_FILE_FLAG_LINK | OS_FILE_FLAG_JUNCTION)))
      return false;
  }
  return true;
}

}  // namespace

void cdir_make_new_dirs_send(libcdir_ctx_t *ctx, cdir_node_t *node) {
  // A line refused because something else stands at the name (answered at
  // its collection, when files may have gone into that name already) is
  // made the entry way, by clearing the name first: that needs the answer
  // before anything is written below it, unless the destination did not
  // exist when the run began, so that nothing stands in it but what the
  // run made.
  Batch b;
  if (!may_ride_pipe(ctx) || !ctx->sides[CDIR_DST].not_exist || !only_plain_dirs(node) || !batch_init(b, ctx, node)) {
    cdir_batch_drain(ctx);
    cdir_make_new_dirs(ctx, node);
    cdir_node_free(node);
    return;
  }
  new_dir_lines(ctx, node, b);
  batch_sent_or_run(ctx, b, vmfile_create_dir_list, "create_dir_add_list");
}

int cdir_make_new_dirs(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (dirs_batched(ctx)) {
    make_new_dirs_batched(ctx, node);
    return 0;
  }
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_dir != NULL ? mstat_get_item(node->hstat_dir, &n) : NULL;
  char path[CDIR_PATH_SIZE];
  for (uint32_t i = 0; i < n; i++) {
    if (cdir_need_exit(&ctx->run)) break;
    mstat_item_t *it = &items[i];
    if (cdir_item_is_dir_attr(it)) continue;  // attributes of directories
    if (!name_ok(ctx, node, it)) continue;
    cdir_path_build_zz(path, sizeof path, node->dst_path, it->name);
    if (path[0] == '\0') {
      CDIR_LOG(LOG2_ERR, "dir=[%s] name=[%.*s] err: path too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
      ctx->run.stat.o_drop_name_too_long_count++;
      continue;
    }
    act_and_trace(ctx, node, it, CDIR_OP_MKDIR, path, [&] { return cdir_make_dir_entry(ctx, it, path) == 0; });
  }
  return 0;
}

namespace {

// The entries the three passes of the sync preparation look at, in order:
// fn(it, op) for each (false stops the walk). Destination subdirectories
// and files the source lacks (only where both listings are complete), then
// source subdirectories the destination lacks. -1 on a stop (or when fn
// stopped it), else 0.
template <typename Fn>
int each_prune_entry(libcdir_ctx_t *ctx, cdir_node_t *node, bool lists_complete, Fn fn) {
  uint32_t n = 0;
  mstat_item_t *items;
  // 1. Destination subdirectories the source lacks: the tree goes; an
  // attribute item of a directory takes only that attribute with it.
  if (lists_complete && node->dst_hstat_dir != NULL && node->hstat_dir != NULL) {
    items = mstat_get_item(node->dst_hstat_dir, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(&ctx->run)) return -1;
      mstat_item_t *it = &items[i];
      if (has_name(node->hstat_dir, it->name) || has_unknown(node->hstat_file, it->name)) continue;
      if (!fn(it, cdir_item_is_dir_attr(it) ? CDIR_OP_DEL_FILE : CDIR_OP_DEL_DIR)) return -1;
    }
  }
  // 2. Destination files the source lacks.
  if (lists_complete && node->dst_hstat_file != NULL && node->hstat_file != NULL) {
    items = mstat_get_item(node->dst_hstat_file, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(&ctx->run)) return -1;
      mstat_item_t *it = &items[i];
      if (has_name(node->hstat_file, it->name)) continue;
      if (!fn(it, CDIR_OP_DEL_FILE)) return -1;
    }
  }
  // 3. Source subdirectories the destination lacks.
  if (node->hstat_dir != NULL && node->dst_hstat_dir != NULL) {
    items = mstat_get_item(node->hstat_dir, &n);
    for (uint32_t i = 0; i < n; i++) {
      if (cdir_need_exit(&ctx->run)) return -1;
      mstat_item_t *it = &items[i];
      if (cdir_item_is_dir_attr(it)) continue;
      if (has_name(node->dst_hstat_dir, it->name)) continue;
      if (!fn(it, CDIR_OP_MKDIR)) return -1;
    }
  }
  return 0;
}

bool lists_complete(const cdir_node_t *node) { return node->src_list_err == 0 && node->dst_list_err == 0; }

// The three passes of the sync preparation, in order; act(it, op, path)
// does (or batches) one entry, of a directory then marked as changing.
// -1 on a stop.
// The directory is entered before its first entry is done; one that may
// not be written has none done (said once, by the enter).
template <typename Act>
int prune_passes(libcdir_ctx_t *ctx, cdir_node_t *node, Act act) {
  int entered = 0;  // 1 entered, -1 refused
  char path[CDIR_PATH_SIZE];
  const bool complete = lists_complete(node);
  // The failed listing has its own line on the console.
  if (!complete)
    CDIR_LOG(LOG2_WARN | LOG2_NO_SHELL, "[%s] listing incomplete (src=%d dst=%d): nothing removed here",
             node->dst_path, node->src_list_err, node->dst_list_err);
  return each_prune_entry(ctx, node, complete, [&](mstat_item_t *it, int op) {
    if (!name_ok(ctx, node, it) || !dst_path_of(ctx, node, it, path)) return true;
    cdir_pending_touch(ctx, node->dst_path);
    if (entered == 0) entered = cdir_dir_enter(ctx, node) == 0 ? 1 : -1;
    if (entered > 0) act(it, op, path);
    return true;
  });
}

// The sync preparation's lines into b, one request (command 8): "D"
// removes a tree, "F" an entry, "C" makes a directory. -1 on a stop.
int prune_lines(libcdir_ctx_t *ctx, cdir_node_t *node, Batch &b) {
  char line[CDIR_PATH_SIZE * 2 + 8];
  return prune_passes(ctx, node, [&](mstat_item_t *it, int op, const char *path) {
    const char letter = op == CDIR_OP_MKDIR ? 'C' : op == CDIR_OP_DEL_DIR ? 'D' : 'F';
    if (snprintf(line, sizeof line, "%c %s", letter, it->name) >= static_cast<int>(sizeof line)) {
      CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
      ctx->run.stat.o_drop_name_too_long_count++;
      return;
    }
    if (!b.failed) batch_add(b, it, op, path, line);
  });
}

}  // namespace

bool cdir_sync_prune_idle(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (!lists_complete(node)) return false;
  bool any = false;
  each_prune_entry(ctx, node, true, [&](mstat_item_t *, int) {
    any = true;
    return false;
  });
  return !any && !cdir_need_exit(&ctx->run);
}

int cdir_sync_prune_dir(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (!dirs_batched(ctx)) {
    return prune_passes(ctx, node, [&](mstat_item_t *it, int op, const char *path) {
      act_and_trace(ctx, node, it, op, path, [&] {
        if (op == CDIR_OP_MKDIR) return make_dir(ctx, it, path);
        return op == CDIR_OP_DEL_DIR ? remove_tree(ctx, path) : remove_entry(ctx, path);
      });
    });
  }
  Batch b;
  if (!batch_init(b, ctx, node)) return -1;
  const int rc = prune_lines(ctx, node, b);
  if (rc == 0) batch_finish(b, vmfile_init_sync_list, "init_sync_list");
  batch_free(b);
  return rc != 0 || b.failed ? -1 : 0;
}

void cdir_sync_prune_send(libcdir_ctx_t *ctx, cdir_node_t *node) {
  // A directory the pruning leaves as it is waits for nothing: the batches
  // on their way (a block compare's digests of every file) stay in flight.
  if (cdir_sync_prune_idle(ctx, node)) {
    cdir_node_free(node);
    return;
  }
  // What the pruning removes is what the source lacks, so no file of this
  // directory is written there; a "C" line is for a name the destination's
  // listing lacks.
  Batch b;
  if (!may_ride_pipe(ctx) || !batch_init(b, ctx, node)) {
    cdir_batch_drain(ctx);
    cdir_sync_prune_dir(ctx, node);
    cdir_node_free(node);
    return;
  }
  if (prune_lines(ctx, node, b) != 0) {
    // A stop: nothing sent, as the step run at once.
    batch_free(b);
    cdir_node_free(node);
    return;
  }
  batch_sent_or_run(ctx, b, vmfile_init_sync_list, "init_sync_list");
}
