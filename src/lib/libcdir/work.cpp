// The work thread walks the source tree breadth-first, pairs each directory
// with its destination twin and posts the directory's work to the command
// server; the message handler runs that work on the server thread.
#include <string.h>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"

namespace {

// Posts a message carrying node; a node the server did not take is
// released here, so it never leaks.
void post(const cdir_walk_env_t *env, int id, const char *text, cdir_node_t *node) {
  if (node == nullptr) return;
  int r = cdir_post_wait(env, id, text, node);
  if (r != 0) {
    // A stopping run stops taking work: the node is dropped, not failed.
    CDIR_LOG(cdir_fail_level(env->run, 0), "cmder_post_msg3 id=%d ret=%d", id, r);
    cdir_node_free(node);
  }
}

int is_cp_or_sync(const cdir_walk_env_t *env) {
  return env->cfg->kind == CDIR_KIND_COPY || env->cfg->kind == CDIR_KIND_SYNC;
}

void set_state(mstat_item_t *item, uint32_t state) {
  item->flags = (uint16_t)((item->flags & ~MSTAT_ITEM_STATE_MASK) | state);
}

// 1 when the source listed an entry of node without attributes (its stat
// failed): the entry is there, of a kind nobody knows.
bool has_unknown_entries(cdir_node_t *node) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_file != nullptr ? mstat_get_item(node->hstat_file, &n) : nullptr;
  for (uint32_t i = 0; i < n; i++) {
    if ((items[i].type & OS_FILE_TYPE_MASK) == 0) return true;
  }
  return false;
}

// 1 when a subdirectory of node has attributes listed (they go with the
// node's files).
bool has_dir_attrs(cdir_node_t *node) {
  uint32_t n = 0;
  mstat_item_t *items = node->hstat_dir != nullptr ? mstat_get_item(node->hstat_dir, &n) : nullptr;
  for (uint32_t i = 0; i < n; i++) {
    if (cdir_item_is_dir_attr(&items[i])) return true;
  }
  return false;
}

// The walk ended before it was complete: a failure unless a stop asked for it.
int walk_cut(const cdir_walk_env_t *env, int root) {
  if (!cdir_need_exit(env->run)) {
    CDIR_LOG(LOG2_ERR, "walk ended early (%s)", root ? "source root" : "listing failed");
    cdir_walk_failed(env->run, root);
  }
  return 0;
}

}  // namespace

namespace {

// Subdirectories whose listings are asked for before the first of them is
// read: the listers work ahead while the work thread parses.
constexpr uint32_t k_window = 16;

struct pending_dir_s {
  cdir_dir_ask_t ask;
  char idir[CDIR_PATH_SIZE];
  char odir[CDIR_PATH_SIZE];
};

// The asked directories not yet taken: a ring of k_window slots, taken in
// the order they were asked, so that the listers always have the next
// directories under way while the oldest is parsed.
struct ask_ring_s {
  pending_dir_s *slot;
  uint32_t head;  // the oldest asked slot
  uint32_t n;     // asked and not taken
};

// Reads and queues the oldest asked directory. 0, 1 when the stop test
// ended it, -1 when its listing could not be read.
int take_oldest(const cdir_walk_env_t *env, ask_ring_s *r) {
  pending_dir_s &p = r->slot[r->head];
  r->head = (r->head + 1) % k_window;
  r->n--;
  int rr = cdir_dir_take(env, &p.ask);
  if (rr < 0) return -1;
  return cdir_need_exit(env->run) ? 1 : 0;
}

// Reads and queues every asked directory in order. 0, 1 stop, -1 a listing
// could not be read; after the first that ends it, the templates of the
// ones not taken are released.
int take_all(const cdir_walk_env_t *env, ask_ring_s *r, int ret = 0) {
  while (r->n > 0) {
    if (ret != 0) {
      cdir_node_free(r->slot[r->head].ask.tmpl);
      r->head = (r->head + 1) % k_window;
      r->n--;
      continue;
    }
    ret = take_oldest(env, r);
  }
  return ret;
}

// Fills ask for the subdirectory item it of node (dst: its destination
// twin or NULL; ditems its sorted subdirectories): paths into idir and
// odir (CDIR_PATH_SIZE each) and a template. false when the item is left
// out (logged and counted as before).
bool prepare_subdir(const cdir_walk_env_t *env, cdir_node_t *node, cdir_node_t *dst, mstat_item_t *ditems,
                    uint32_t dcount, mstat_item_t *it, char *idir, char *odir, cdir_dir_ask_t *ask) {
  path_build_unescape_name(idir, CDIR_PATH_SIZE, node->src_path, it->name);
  // A path below the root is limited to what the system and a daemon take
  // in one path; the root's own length is no limit.
  if (idir[0] != '\0' && strlen(idir) >= env->sides[CDIR_SRC].path_len + PL_PATH_SIZE) idir[0] = '\0';
  if (idir[0] == '\0') {
    CDIR_LOG(LOG2_ERR, "idir=[%s] name=[%.*s] too long\n", node->src_path, cdir_ename_len(it->name), it->name);
    env->run->stat.i_drop_name_too_long_count.fetch_add(1);
    return false;
  }
  cdir_node_t *tmpl = cdir_node_dup_attr(node, it);
  if (tmpl == nullptr) return false;
  memset(ask, 0, sizeof(*ask));
  ask->idir = idir;
  const int at = dst != nullptr && ditems != nullptr
                     ? pl_bsearch(it->name, ditems, dcount, sizeof(mstat_item_t), cdir_rstat_cmp_key_name)
                     : -1;
  if (at >= 0) {
    tmpl->dst_exist = 1;
    tmpl->dst_listed = 1;
    cdir_rstat_to_lstat(&ditems[at], &tmpl->dst_attr);
    tmpl->dst_attr.link = nullptr;
    path_build_unescape_name(odir, CDIR_PATH_SIZE, node->dst_path, it->name);
    if (odir[0] == '\0') {
      CDIR_LOG(LOG2_ERR, "odir=[%s] name=[%.*s] too long\n", node->dst_path, cdir_ename_len(it->name), it->name);
      env->run->stat.o_dir_fail_count.fetch_add(1);
      cdir_node_free(tmpl);
      return false;
    }
    ask->odir = odir;
  }
  ask->tmpl = tmpl;
  return true;
}

// Lists the subdirectories of node (dst: its destination twin or NULL) and
// queues their nodes. 0, 1 stop, -1 a listing could not be read.
// *seen_extra is set when an entry of type word 2 was met.
int list_subdirs(const cdir_walk_env_t *env, cdir_node_t *node, cdir_node_t *dst, pending_dir_s *win, int *seen_extra) {
  ask_ring_s ring = {win, 0, 0};
  uint32_t count = 0;
  mstat_item_t *items = mstat_get_item(node->hstat_dir, &count);
  uint32_t dcount = 0;
  mstat_item_t *ditems = dst != nullptr ? mstat_get_item(dst->hstat_dir, &dcount) : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    mstat_item_t *it = &items[i];
    if (it->type == 2) {
      *seen_extra = 1;
      continue;
    }
    // A full ring frees its oldest slot first.
    if (ring.n == k_window) {
      int r = take_oldest(env, &ring);
      if (r != 0) return take_all(env, &ring, r);
    }
    pending_dir_s &p = win[(ring.head + ring.n) % k_window];
    if (!prepare_subdir(env, node, dst, ditems, dcount, it, p.idir, p.odir, &p.ask)) continue;
    cdir_dir_ask(env, &p.ask);
    ring.n++;
  }
  return take_all(env, &ring);
}

// Subdirectories waiting to be listed, in walk order. A directory's listing
// is read only when the walk comes to it, so the walk holds the listings of
// a few directories rather than those of a whole level; the first
// k_window of them are asked for ahead, so that the listers work while the
// walk goes on.
struct defer_entry_s {
  cdir_dir_ask_t ask;
  char *idir;  // owned
  char *odir;  // owned, or NULL
};

struct defer_fifo_s {
  defer_entry_s *e = nullptr;
  uint32_t cap = 0;
  uint32_t head = 0;
  uint32_t n = 0;
  uint32_t asked = 0;  // the first asked entries have their listings under way

  defer_entry_s &at(uint32_t i) { return e[(head + i) % cap]; }
};

bool fifo_push(defer_fifo_s *f, const defer_entry_s &x) {
  if (f->n == f->cap) {
    uint32_t ncap = f->cap != 0 ? f->cap * 2 : 64;
    if (ncap <= f->cap || ncap > UINT32_MAX / sizeof(defer_entry_s)) return false;
    defer_entry_s *ne = (defer_entry_s *)os_malloc((unsigned)(ncap * sizeof(defer_entry_s)));
    if (ne == nullptr) return false;
    for (uint32_t i = 0; i < f->n; i++) ne[i] = f->at(i);
    os_free(f->e);
    f->e = ne;
    f->cap = ncap;
    f->head = 0;
  }
  f->e[(f->head + f->n) % f->cap] = x;
  f->n++;
  return true;
}

void entry_free(defer_entry_s *x) {
  cdir_node_free(x->ask.tmpl);
  os_free(x->idir);
  os_free(x->odir);
}

void fifo_free(defer_fifo_s *f) {
  for (uint32_t i = 0; i < f->n; i++) entry_free(&f->at(i));
  os_free(f->e);
  *f = defer_fifo_s();
}

// Adds the subdirectories of node to the walk's waiting list (not yet
// asked for). -1 when memory is short.
int defer_subdirs(const cdir_walk_env_t *env, cdir_node_t *node, cdir_node_t *dst, defer_fifo_s *f, char *idir,
                  char *odir) {
  uint32_t count = 0;
  mstat_item_t *items = mstat_get_item(node->hstat_dir, &count);
  uint32_t dcount = 0;
  mstat_item_t *ditems = dst != nullptr ? mstat_get_item(dst->hstat_dir, &dcount) : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    mstat_item_t *it = &items[i];
    if (it->type == 2) continue;
    defer_entry_s x;
    if (!prepare_subdir(env, node, dst, ditems, dcount, it, idir, odir, &x.ask)) continue;
    x.idir = os_strdup(idir);
    x.odir = x.ask.odir != nullptr ? os_strdup(odir) : nullptr;
    x.ask.idir = x.idir;
    x.ask.odir = x.odir;
    if (x.idir == nullptr || (x.ask.odir != nullptr && x.odir == nullptr) || !fifo_push(f, x)) {
      entry_free(&x);
      cdir_verr_check(env->run, VERR_NO_MEMORY);
      return -1;
    }
  }
  return 0;
}

// Reads the next waiting directory and queues its node (none when it is
// skipped), after asking for the listings of the ones behind it. 0, 1 stop,
// -1 its listing could not be read.
int take_next(const cdir_walk_env_t *env, defer_fifo_s *f) {
  while (f->asked < f->n && f->asked < k_window) cdir_dir_ask(env, &f->at(f->asked++).ask);
  defer_entry_s x = f->at(0);
  f->head = (f->head + 1) % f->cap;
  f->n--;
  f->asked--;
  int r = cdir_dir_take(env, &x.ask);
  entry_free(&x);
  if (r < 0) return -1;
  return cdir_need_exit(env->run) ? 1 : 0;
}

}  // namespace

namespace {

// Posts the message that ends the copies still under way: the server is
// idle only once their lines are out and their directories finished. It
// waits through a stop too, as the server still takes messages then.
void post_flush(const cdir_walk_env_t *env) {
  for (;;) {
    int r = cmder_post_msg3(env->walk->cmder, CDIR_MSG_FLUSH, nullptr, nullptr, CDIR_POST_WAIT_MS);
    if (r != -2) {
      if (r != 0) CDIR_LOG(LOG2_ERR, "cmder_post_msg3 id=%d ret=%d", CDIR_MSG_FLUSH, r);
      return;
    }
  }
}

}  // namespace

int cdir_worker(const cdir_walk_env_t *env) {
  int r = cdir_worker_walk(env);
  post_flush(env);
  return r;
}

int cdir_worker_walk(const cdir_walk_env_t *env) {
  int r = cdir_dir_list(env, nullptr, nullptr, nullptr);
  if (r < 0) {
    walk_cut(env, 1);
    return r;
  }
  // A listing run keeps its order of messages: its subdirectories' lines
  // go out as each subdirectory is read, right after its parent's.
  const bool defer = env->cfg->kind != CDIR_KIND_LS;
  defer_fifo_s fifo;
  pending_dir_s *win = (pending_dir_s *)os_malloc(sizeof(pending_dir_s) * k_window);
  if (win == nullptr) {
    cdir_verr_check(env->run, VERR_NO_MEMORY);
    return walk_cut(env, 0);
  }
  for (;;) {
    cdir_node_t *node = (cdir_node_t *)queue_pop(env->walk->dir_queue);
    if (node == nullptr) {
      if (fifo.n == 0) break;
      int rr = take_next(env, &fifo);
      if (rr != 0) {
        if (rr < 0) walk_cut(env, 0);
        break;
      }
      continue;
    }
    CDIR_LOG(LOG2_VERB, "[%s] [%d]", node->src_path, node->dst_exist);

    cdir_node_t *dst = nullptr;
    if (env->cfg->need_dst_list && node->dst_exist) {
      dst = cdir_get_odir_stat(env, node->dst_path);
      if (dst == nullptr) {
        cdir_node_free(node);
        walk_cut(env, 0);
        break;
      }
      cdir_sort_node(dst, nullptr, nullptr);
    }
    uint8_t has_files = 0;
    uint8_t has_dirs = 0;
    cdir_sort_node(node, &has_files, &has_dirs);

    if (is_cp_or_sync(env) && dst != nullptr) post(env, CDIR_MSG_DIFF, nullptr, cdir_node_dup_diff(node, dst));

    if (has_dirs) {
      if (is_cp_or_sync(env) && dst == nullptr) post(env, CDIR_MSG_NEW_DIRS, nullptr, cdir_node_dup_dirs(node));
      int seen_extra = 0;
      int rr = defer ? defer_subdirs(env, node, dst, &fifo, win[0].idir, win[0].odir)
                     : list_subdirs(env, node, dst, win, &seen_extra);
      if (rr != 0) {
        cdir_node_free(node);
        cdir_node_free(dst);
        if (rr < 0) walk_cut(env, 0);
        break;
      }
      if (env->cfg->kind == CDIR_KIND_LS && seen_extra) post(env, CDIR_MSG_LS_EXTRA, nullptr, cdir_node_dup_dirs(node));
    }
    const bool unknown = is_cp_or_sync(env) && has_unknown_entries(node);
    if (has_files || (is_cp_or_sync(env) && has_dir_attrs(node)))
      post(env, CDIR_MSG_FILES, nullptr, cdir_node_dup_files(node, dst));
    // The directory's own attributes go last, once its entries are written.
    // Entries listed without attributes leave its listing incomplete.
    if (is_cp_or_sync(env)) {
      cdir_node_t *done = cdir_node_dup(node);
      if (done != nullptr && unknown && done->src_list_err == 0) done->src_list_err = 1;
      if (done != nullptr && dst != nullptr) done->dst_list_err = dst->dst_list_err;
      post(env, CDIR_MSG_DIR_DONE, node->dst_path, done);
    }
    cdir_node_free(dst);
    cdir_node_free(node);
    if (cdir_need_exit(env->run)) break;
  }
  fifo_free(&fifo);
  os_free(win);
  return 0;
}

int cdir_work_thread(void *arg) {
  const cdir_walk_env_t *env = (const cdir_walk_env_t *)arg;
  CDIR_LOG(LOG2_DBG, "==>\n");
  int r = cdir_worker(env);
  if (r != 0) CDIR_LOG(LOG2_DBG, "ret=%d\n", r);
  CDIR_LOG(LOG2_DBG, "<==\n");
  return r;
}

void cdir_walk_bind(libcdir_ctx_t *ctx) {
  cdir_walk_env_t &env = ctx->walk.env;
  env.cfg = &ctx->cfg;
  env.run = &ctx->run;
  env.sides = ctx->sides;
  env.walk = &ctx->walk;
  ctx->walk.progress.cfg = &ctx->cfg;
  ctx->walk.progress.run = &ctx->run;
}

void cdir_walk_take_list_err(cdir_walk_t *walk, int s, vperror_t *into) {
  vperror_t *rec = &walk->list_err[s];
  if (into != nullptr && cdir_err_written(rec)) vperror_copy(into, rec);
  memset(rec, 0, sizeof(*rec));
}

void cdir_count_files(libcdir_ctx_t *ctx, mstat_t *files, int dir_attrs) {
  uint32_t count = 0;
  mstat_item_t *items = files != nullptr ? mstat_get_item(files, &count) : nullptr;
  const int overwrite = ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE;
  for (uint32_t i = 0; i < count && !cdir_need_exit(&ctx->run); i++) {
    mstat_item_t *it = &items[i];
    if (dir_attrs && !cdir_item_is_dir_attr(it)) continue;
    if (overwrite) set_state(it, CDIR_STATE_NEW);
    cdir_stat_enum(ctx, 1, it->name);
    cdir_stat_enum_size(ctx, 1, it->name, it->size);
    ctx->run.stat.enum_bytes.fetch_add(it->size, std::memory_order_relaxed);
  }
}

int cdir_diff_list(libcdir_ctx_t *ctx, cdir_node_t *node) {
  return cdir_sync_prune_dir(ctx, node);
}

int cdir_copy_file_list(libcdir_ctx_t *ctx, cdir_node_t *node) {
  return cdir_file_list_run(ctx, node);
}

int cdir_sync_file_list(libcdir_ctx_t *ctx, cdir_node_t *node) { return cdir_file_list_run(ctx, node); }

namespace {

// An overwriting copy makes every subdirectory as new.
void new_dirs_states(libcdir_ctx_t *ctx, cdir_node_t *node) {
  if (ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE) {
    uint32_t count = 0;
    mstat_item_t *items = mstat_get_item(node->hstat_dir, &count);
    for (uint32_t i = 0; i < count && !cdir_need_exit(&ctx->run); i++) set_state(&items[i], CDIR_STATE_NEW);
  }
}

}  // namespace

int cdir_new_dirs_list(libcdir_ctx_t *ctx, cdir_node_t *node) {
  new_dirs_states(ctx, node);
  return cdir_make_new_dirs(ctx, node);
}

int cdir_dir_done(libcdir_ctx_t *ctx, cdir_node_t *node) {
  // A dry run leaves every destination time as it is, and a stopping run
  // does not finish the directories it cut short. The attributes go onto
  // the directory held since its entries were written (one with no
  // entries is entered now, so that it is judged as any), then it is let
  // go. One left as it was listed is not entered at all.
  int rc = 0;
  if ((ctx->cfg.flags & CDIR_FLAG_DRY_RUN) == 0 && !cdir_need_exit(&ctx->run) && !cdir_dir_left_as_listed(ctx, node))
    rc = cdir_dir_enter(ctx, node) == 0 ? cdir_dir_finish(ctx, node, node->dst_path) : -1;
  cdir_dir_leave(ctx, node);
  return rc;
}

namespace {

// A message's node kept past its message (the server frees the one it
// posted): the copy takes the contents, the posted node keeps none. NULL
// when memory is short.
cdir_node_t *node_take(cdir_node_t *node) {
  cdir_node_t *kept = (cdir_node_t *)os_malloc(sizeof(cdir_node_t));
  if (kept == nullptr) return nullptr;
  *kept = *node;
  memset(node, 0, sizeof(*node));
  return kept;
}

// A directory's end step queued behind its files.
void dir_done_step(libcdir_ctx_t *ctx, void *arg, int failed) {
  (void)failed;
  cdir_node_t *node = (cdir_node_t *)arg;
  if (!cdir_need_exit(&ctx->run)) cdir_dir_done(ctx, node);
  cdir_node_free(node);
}

// The copies of a local-to-local run that performs go to the lanes without
// the server waiting for them.
bool hands_files(const libcdir_ctx_t *ctx) {
  return ctx->cfg.side == CDIR_SIDE_LL && (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) == 0 &&
         (ctx->copy.lane_threads != nullptr || ctx->copy.lane_want > 1);
}

// The small files of a run with a daemon side go in batches that need not
// be answered before the server takes further messages.
bool sends_batches(const libcdir_ctx_t *ctx) {
  return ctx->cfg.side != CDIR_SIDE_LL && (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) == 0;
}

// Lets every copy under way end: the lanes' lists and the batches on their
// way, with the steps queued behind them.
void settle(libcdir_ctx_t *ctx) {
  cdir_flow_drain(ctx);
  cdir_batch_drain(ctx);
}

// The steps of a copy or sync. Copies handed to the lanes, and batches of
// small files sent to a daemon, run while the server takes further
// messages: a directory's end step is queued behind its files, and every
// other step (directories made, a sync's pruning) first lets every copy
// under way end, so that what it writes and reports follows them as in a
// serial run.
void copy_msg(libcdir_ctx_t *ctx, int id, cdir_node_t *node) {
  // Nothing is written into a directory the run could not judge. The
  // files and the pruning of a directory enter it themselves, once they
  // know they write anything there: a directory a sync leaves alone costs
  // no request.
  if (id == CDIR_MSG_NEW_DIRS && cdir_dir_enter(ctx, node) != 0) return;
  switch (id) {
    case CDIR_MSG_FILES: {
      cdir_count_files(ctx, node->hstat_file, 0);
      cdir_count_files(ctx, node->hstat_dir, 1);
      cdir_node_t *kept = hands_files(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_file_list_hand(ctx, kept);
        break;
      }
      cdir_flow_drain(ctx);
      kept = sends_batches(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_file_list_send(ctx, kept);
        break;
      }
      cdir_batch_drain(ctx);
      if (ctx->cfg.kind == CDIR_KIND_COPY)
        cdir_copy_file_list(ctx, node);
      else
        cdir_sync_file_list(ctx, node);
      break;
    }
    case CDIR_MSG_DIR_DONE: {
      cdir_node_t *kept = cdir_flow_busy(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_flow_add(ctx, 0, nullptr, nullptr, dir_done_step, kept, 0);
        break;
      }
      cdir_flow_drain(ctx);
      kept = cdir_batch_busy(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_batch_after(ctx, dir_done_step, kept);
        break;
      }
      cdir_dir_done(ctx, node);
      break;
    }
    case CDIR_MSG_DIFF: {
      // A preparation with nothing to do waits for no copy under way: the
      // lanes go on with the lists before it while the next ones come.
      if (cdir_flow_busy(ctx) && cdir_sync_prune_idle(ctx, node)) break;
      cdir_flow_drain(ctx);
      cdir_node_t *kept = sends_batches(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_sync_prune_send(ctx, kept);
        break;
      }
      settle(ctx);
      cdir_diff_list(ctx, node);
      break;
    }
    case CDIR_MSG_NEW_DIRS: {
      cdir_pending_touch(ctx, node->dst_path);
      cdir_flow_drain(ctx);
      new_dirs_states(ctx, node);
      cdir_node_t *kept = sends_batches(ctx) ? node_take(node) : nullptr;
      if (kept != nullptr) {
        cdir_make_new_dirs_send(ctx, kept);
        break;
      }
      settle(ctx);
      cdir_make_new_dirs(ctx, node);
      break;
    }
    default:
      break;
  }
}

}  // namespace

int cdir_work_msg_proc(int id, void *data, cmder_proc_ctx_t *pctx) {
  libcdir_ctx_t *ctx = (libcdir_ctx_t *)pctx->user;
  if (ctx == nullptr) return 0;
  cdir_node_t *node = (cdir_node_t *)pctx->arg;
  if (id == CDIR_MSG_FLUSH || cdir_need_exit(&ctx->run)) {
    // After a stop the copies under way see it and end at once.
    settle(ctx);
    return 0;
  }
  if (node == nullptr) return 0;
  switch (ctx->cfg.kind) {
    case CDIR_KIND_COPY:
    case CDIR_KIND_SYNC:
      copy_msg(ctx, id, node);
      break;
    case CDIR_KIND_LS:
      switch (id) {
        case CDIR_MSG_FILES:
          cdir_count_files(ctx, node->hstat_file, 0);
          cdir_ls_files(ctx, node);
          break;
        case CDIR_MSG_LS_DIR:
          cdir_ls_dir_line(ctx, (const char *)data);
          break;
        case CDIR_MSG_LS_EXTRA:
          cdir_ls_extra(ctx, node);
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return 0;
}
