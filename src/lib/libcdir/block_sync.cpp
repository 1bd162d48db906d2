// Block-compare sync of one file: the common part of source and destination
// is compared window by window from per-block digests that each side
// computes next to its data, only differing blocks are moved, then the tail
// is copied or the destination cut to the source's size. The destination
// object is the new version being built (its back-end's update open: a new
// file that starts as the old one's data, put in place by the close), so
// the file at the destination's name is never written and a stop at any
// point leaves it as it was.
//
// Window equality is decided from the ordered block lists, never from the
// whole-window state texts: those are column sums of the block digests and
// cannot see blocks that changed places.
#include <errno.h>
#include <mutex>
#include <string.h>

#include "libcdir/block_diff.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_vector.h"

namespace {

// Window of a block sync between two local files.
constexpr uint64_t kLocalWindow = 4u << 20;

// The block record and the pool are the context's: one block sync at a time.
std::mutex g_sync_lock;

struct HashTask {
  vbfile_t *vb;
  uint64_t off;
  int len;
  char *state;
  int *ret;
};

int hash_task(void *arg) {
  HashTask *t = static_cast<HashTask *>(arg);
  *t->ret = vbfile_hash_cal(t->vb, t->off, t->len, t->state, CDIR_HASH_STATE_SIZE);
  return 0;
}

int chain_add(void *user, int off, int len) { return file_chain_add(static_cast<file_chain_t *>(user), off, len); }

int stop_test(void *user) { return cdir_need_exit(static_cast<const cdir_run_state_t *>(user)); }

int chain_check(file_chain_t *chain, file_chain_rec_t *rec) {
  cdir_sync_rec_t *s = static_cast<cdir_sync_rec_t *>(chain->user);
  s->run->stat.total_read += static_cast<uint64_t>(rec->rd_bytes);
  s->run->stat.total_write += static_cast<uint64_t>(rec->wr_bytes);
  if (s->file_written != NULL) *s->file_written += static_cast<uint64_t>(rec->wr_bytes);
  const int paced = rec->wr_bytes > 0 ? cdir_pace(s->run, static_cast<uint64_t>(rec->wr_bytes)) : 0;
  rec->rd_bytes = 0;
  rec->wr_bytes = 0;
  if (paced != 0 || cdir_need_exit(s->run)) {
    chain->err = -1;
    return 1;
  }
  return 0;
}

// A transfer failed under a session started anew is no failure of the
// file: the caller does it again, so nothing is said or counted here.
// One failed step of a block update, said once with its path and reason
// and counted: code is the step's own reason, or 0 for the one the side's
// call recorded (an input/output error when it recorded none, never the
// text of success).
void sync_fail(cdir_sync_rec_t *s, const char *op, bool read, int code) {
  if (s->files[0] != NULL && cdir_files_redo(s->files[0], s->files[1])) return;
  if (code == 0) code = s->run->last_verr.load();
  if (code == 0) code = VERR_IO;
  cdir_verr_check(s->run, code);
  const char *path = read ? s->src_path : s->dst_path;
  char buf[CDIR_PATH_SIZE];
  CDIR_LOG(LOG2_ERR, "%s [%s] error: %s", op, cdir_pathzz_real(s->cfg, path, buf), verr2str(code));
  if (read)
    cdir_run_stat_i_fail(s->cfg, s->run, 0, s->src_path);
  else
    cdir_run_stat_o_fail(s->cfg, s->run, 0, s->dst_path);
}

void chain_error(file_chain_t *chain, file_chain_rec_t *rec) {
  cdir_sync_rec_t *s = static_cast<cdir_sync_rec_t *>(chain->user);
  chain->err = -1;
  s->chain_said = 1;
  sync_fail(s, rec->op != NULL ? rec->op : "", rec->fail_read != 0, 0);
}

// A transfer of the chain that failed: a malformed reply (logged by the
// chain without a path) is said here as the file's failure.
void chain_failed(cdir_sync_rec_t *s, bool read) {
  if (s->chain_said) return;
  const uint8_t batched = read ? s->chain.batch_read : s->chain.batch_write;
  sync_fail(s, read ? (batched ? "cpread" : "pread") : (batched ? "cpwrite" : "pwrite"), read, VERR_INVALID_DATA);
}

int chain_pread(void *h, void *buf, int len, uint64_t off) { return vbfile_pread(static_cast<vbfile_t *>(h), buf, len, off); }
int chain_pwrite(void *h, const void *buf, int len, uint64_t off) {
  return vbfile_pwrite(static_cast<vbfile_t *>(h), buf, len, off);
}
int chain_cpread(void *h, const void *req, int len, void *rsp, int cap) {
  return vbfile_cpread(static_cast<vbfile_t *>(h), req, len, rsp, cap);
}
int chain_cpwrite(void *h, const void *req, int len, void *rsp, int cap) {
  return vbfile_cpwrite(static_cast<vbfile_t *>(h), req, len, rsp, cap);
}

// Counts the daemon's copy of the old data against the limit before the
// first step that makes it. 0, or -1 when the run was stopped meanwhile.
int pay_old_copy(cdir_sync_rec_t *s) {
  const uint64_t owed = s->copy_owed;
  s->copy_owed = 0;
  return cdir_pace(s->run, owed);
}

// Splits one side's block list into digests; -1 when it holds none. A
// daemon's list came over the wire: its bytes count against the limit.
int fetch_list(cdir_sync_rec_t *s, vbfile_t *vb, char *buf, int cap, str_vector_t *v) {
  if (vbfile_hash_get_block_list(vb, buf, cap) != 0) return -1;
  // A stop during the wait is the caller's next look at the run.
  if (!vb->ops->local_files) cdir_pace(s->run, strnlen(buf, static_cast<size_t>(cap)));
  if (file_hash_split_list(buf, v) != 0) {
    CDIR_LOG(LOG2_ERR, "return hash_item error");
    return -2;
  }
  return 0;
}

// Hashes one window on both sides at once. 0, or -1 (recorded).
int hash_window(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, const char *src_path,
                const char *dst_path) {
  cdir_sync_rec_t *s = lane->sync;
  HashTask ts = {lane->vb[CDIR_SRC], s->win_off, static_cast<int>(s->win_len), s->src_state, &s->src_ret};
  HashTask td = {lane->vb[CDIR_DST], s->win_off, static_cast<int>(s->win_len), s->dst_state, &s->dst_ret};
  s->src_ret = -1;
  s->dst_ret = -1;
  if (lane->pool == NULL || thead_ctx_create(lane->pool, hash_task, &ts) != 0) {
    hash_task(&ts);
  }
  if (lane->pool == NULL || thead_ctx_create(lane->pool, hash_task, &td) != 0) {
    hash_task(&td);
  }
  if (lane->pool != NULL) {
    const int tries = (cfg->sync_cal_timeout > 0 ? cfg->sync_cal_timeout : 1000);
    int idle = -2;
    int i = 0;
    for (; i < tries; i++) {
      idle = thread_pool_wait_idle(lane->pool, 1);
      if (idle == 0) break;
      if (cdir_need_exit(run)) {
        // The tasks point into this frame: let them end before leaving.
        thread_pool_wait_idle(lane->pool, -1);
        return -1;
      }
    }
    if (idle != 0) {
      CDIR_LOG(LOG2_ERR, "thread_pool_wait_idle timeout=%d\n", i);
      cdir_verr_check(run, VERR_TIMEOUT);
      thread_pool_wait_idle(lane->pool, -1);
      return -1;
    }
  }
  // A side whose session was started anew has the file done again.
  if ((s->src_ret != 0 || s->dst_ret != 0) && cdir_files_redo(lane->vb[CDIR_SRC], lane->vb[CDIR_DST])) return -1;
  if (s->src_ret != 0) {
    CDIR_LOG(LOG2_ERR, "[%s] i_ioerr=%d [%s]", src_path, s->src_ret, verr2str(s->src_ret));
    cdir_verr_check(run, s->src_ret);
    cdir_run_stat_i_fail(cfg, run, 0, src_path);
    return -1;
  }
  if (s->dst_ret != 0) {
    CDIR_LOG(LOG2_ERR, "[%s] o_ioerr=%d [%s]", dst_path, s->dst_ret, verr2str(s->dst_ret));
    cdir_verr_check(run, s->dst_ret);
    cdir_run_stat_o_fail(cfg, run, 0, dst_path);
    return -1;
  }
  return 0;
}

// Compares one hashed window and moves its differing blocks. The bytes of
// the window now known to be in sync in *done (the whole window only when
// every block was walked), or -1.
int sync_window(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, uint64_t *done,
                bool *wrote) {
  cdir_sync_rec_t *s = lane->sync;
  *done = 0;
  str_vector_t sv, dv;
  str_vector_init(&sv, 0);
  str_vector_init(&dv, 0);
  char *dbuf = s->list_buf + s->list_size / 2;
  const int half = static_cast<int>(s->list_size / 2);
  int rc = fetch_list(s, lane->vb[CDIR_SRC], s->list_buf, half, &sv);
  if (rc == -1) sync_fail(s, "hash_get", true, 0);
  if (rc == -2) sync_fail(s, "hash_get", true, VERR_INVALID_DATA);
  if (rc == 0) {
    rc = fetch_list(s, lane->vb[CDIR_DST], dbuf, half, &dv);
    if (rc == -1) sync_fail(s, "hash_get", false, 0);
    if (rc == -2) sync_fail(s, "hash_get", false, VERR_INVALID_DATA);
  }
  if (rc == 0) {
    file_chain_list_init(&s->chain);
    cdir_block_walk_t w;
    rc = cdir_block_walk(sv.items, sv.count, dv.items, dv.count, s->win_len, static_cast<uint32_t>(cfg->sync_bs),
                         chain_add, &s->chain, stop_test, run, &w);
    if (rc != 0) {
      CDIR_LOG(LOG2_ERR, "return hash_item too more error");
      // A stop ends the walk too: that is no failure of the file.
      if (!cdir_need_exit(run)) sync_fail(s, "hash_get", true, VERR_INVALID_DATA);
    } else {
      file_chain_add(&s->chain, 0, 0);
      int nread = 0, nwritten = 0;
      s->chain_said = 0;
      rc = file_chain_pread(lane->vb[CDIR_SRC], &s->chain, s->win_off, &nread);
      if (rc < 0) chain_failed(s, true);
      if (rc == 0 && w.diff_bytes != 0) rc = pay_old_copy(s);
      if (rc == 0 && w.diff_bytes != 0) {
        *wrote = true;
        s->chain_said = 0;
        rc = file_chain_pwrite(lane->vb[CDIR_DST], &s->chain, s->win_off, &nwritten);
        if (rc < 0) chain_failed(s, false);
      }
      // A short read or write, or a stop inside the chain, leaves the window
      // unfinished; the tail copy then restarts at the window's offset.
      if (rc == 0 && s->chain.stop == 0 && static_cast<uint64_t>(nwritten) == w.diff_bytes) *done = w.walked;
    }
    file_chain_list_free(&s->chain);
  }
  str_vector_exit(&sv);
  str_vector_exit(&dv);
  return rc < 0 ? -1 : rc;
}

}  // namespace

int cdir_sync_rec_init(libcdir_ctx_t *ctx) {
  cdir_sync_rec_t *s = static_cast<cdir_sync_rec_t *>(os_calloc(1, sizeof(cdir_sync_rec_t)));
  if (s == NULL) return -1;
  const int win_blocks = ctx->cfg.sync_bs > 0 ? ctx->cfg.sync_win / ctx->cfg.sync_bs : 0;
  s->big_bs = static_cast<uint32_t>(win_blocks > 0 ? win_blocks : 1);
  // Two halves, one per side; 256 bytes per block leaves room for any digest.
  // Made with the chain's buffers by the first file synced block by block
  // (sync_bufs): a run that syncs none, an unchanged tree, neither zeroes
  // nor maps their megabytes.
  s->list_size = s->big_bs * 256u * 2u;
  s->chain_mode = 1;
  s->chain.pread = chain_pread;
  s->chain.pwrite = chain_pwrite;
  s->chain.cpread = chain_cpread;
  s->chain.cpwrite = chain_cpwrite;
  s->chain.check = chain_check;
  s->chain.error = chain_error;
  s->cfg = &ctx->cfg;
  s->run = &ctx->run;
  s->chain.user = s;
  s->chain.buf_size = ctx->cfg.bs > 0 ? ctx->cfg.bs : (2 << 20);
  s->src_cfg.flags = FILE_HASH_PXXH3;
  s->src_cfg.block_size = static_cast<uint32_t>(ctx->cfg.sync_bs);
  // Each side hashes in its own task of the context's pool, the two at
  // once, reading and hashing block by block: a further pool per side only
  // added wake-ups for every window and a buffer of a whole window.
  s->src_cfg.threaded = 0;
  s->src_cfg.state = s->src_state;
  s->dst_cfg = s->src_cfg;
  s->dst_cfg.state = s->dst_state;
  ctx->copy.sync = s;
  return 0;
}

void cdir_sync_rec_exit(libcdir_ctx_t *ctx) {
  cdir_sync_rec_t *s = ctx->copy.sync;
  if (s == NULL) return;
  file_chain_exit(&s->chain);
  os_free(s->list_buf);
  os_free(s);
  ctx->copy.sync = NULL;
}

namespace {

// The block-list buffer and the chain's buffers of s, made once (under
// g_sync_lock). false when memory is short (logged and recorded).
bool sync_bufs(cdir_run_state_t *run, cdir_sync_rec_t *s) {
  if (s->list_buf != NULL) return true;
  s->list_buf = static_cast<char *>(os_calloc(1, s->list_size));
  if (s->list_buf != NULL && file_chain_init(&s->chain) == 0) return true;
  os_free(s->list_buf);
  s->list_buf = NULL;
  CDIR_LOG(LOG2_ERR, "sync record buffers: out of memory");
  cdir_verr_check(run, VERR_NO_MEMORY);
  return false;
}

}  // namespace

int cdir_sync_file_on(const cdir_settings_t *cfg, cdir_run_state_t *run, cdir_lane_t *lane, mstat_item_t *item,
                      const char *src_path, const char *dst_path) {
  std::lock_guard<std::mutex> guard(g_sync_lock);
  lane->data_same = 0;
  cdir_sync_rec_t *s = lane->sync;
  if (s == NULL || !sync_bufs(run, s)) return -1;
  const uint64_t src_size = item->size;
  const uint64_t dst_size = item->dst_size;
  const uint64_t common = src_size < dst_size ? src_size : dst_size;
  uint64_t synced = 0;  // the prefix known to be equal on both sides
  bool wrote = false;   // a block, a tail or a cut went to the destination
  s->src_path = src_path;
  s->dst_path = dst_path;
  // A daemon starts the new version from the old one's data, written at
  // its disk's speed inside one request, when the first block, tail or cut
  // reaches it: those bytes count against the rate as the blocks do, before
  // that step. A local update paces its copy itself.
  s->copy_owed = lane->vb[CDIR_DST]->ops->local_files ? 0 : dst_size;
  s->files[0] = lane->vb[CDIR_SRC];
  s->files[1] = lane->vb[CDIR_DST];
  s->file_written = &lane->file_written;
  // The record outlives this file; its debt and file pointers must not.
  struct LimitReset {
    cdir_sync_rec_t *s;
    ~LimitReset() {
      s->copy_owed = 0;
      s->files[0] = s->files[1] = NULL;
      s->file_written = NULL;
    }
  } limit_reset{s};
  // Batched extent transfers are a daemon's only, and only one that takes
  // them; a local file is always read and written block by block.
  s->chain.batch_read = lane->vb[CDIR_SRC]->ops->batched_extents ? (s->src_remote_flags & 1u) : 0;
  s->chain.batch_write = lane->vb[CDIR_DST]->ops->batched_extents ? (s->dst_remote_flags & 1u) : 0;

  // A side without block hashing (a daemon that has none: -2) has the
  // whole file copied over instead.
  bool whole = false;
  if (common != 0) {
    CDIR_LOG(LOG2_DBG, "[%s]->[%s] size=%lld", src_path, dst_path, static_cast<long long>(common));
    const int hs = vbfile_hash_init(lane->vb[CDIR_SRC], &s->src_cfg);
    const int hd = hs == 0 ? vbfile_hash_init(lane->vb[CDIR_DST], &s->dst_cfg) : 0;
    if ((hs == -1 || hd == -1) && cdir_files_redo(lane->vb[CDIR_SRC], lane->vb[CDIR_DST])) return -1;
    if (hs == -1 || hd == -1) {
      // A side that cannot hash this file fails it (counted): its
      // destination keeps no listed times, the next sync tries again.
      char buf[CDIR_PATH_SIZE];
      CDIR_LOG(LOG2_ERR, "[%s] hash error: %s", cdir_pathzz_real(cfg, hs == -1 ? src_path : dst_path, buf),
               verr2str(run->last_verr.load()));
      if (hs == -1)
        cdir_run_stat_i_fail(cfg, run, 0, src_path);
      else
        cdir_run_stat_o_fail(cfg, run, 0, dst_path);
      return -1;
    }
    whole = hs == -2 || hd == -2;
  }
  if (common != 0 && !whole) {
    uint64_t win = static_cast<uint64_t>(cfg->sync_win);
    // Between two local files a window costs no round trip, but its differing
    // blocks are held in memory until they are written: small windows keep
    // that small.
    if (lane->vb[CDIR_SRC]->ops->local_files && lane->vb[CDIR_DST]->ops->local_files) {
      const uint64_t blocks = kLocalWindow / static_cast<uint64_t>(cfg->sync_bs);
      const uint64_t local = (blocks > 0 ? blocks : 1) * static_cast<uint64_t>(cfg->sync_bs);
      if (local < win) win = local;
    }
    while (synced < common) {
      const uint64_t left = common - synced;
      s->win_off = synced;
      s->win_len = static_cast<uint32_t>(left < win ? left : win);
      if (hash_window(cfg, run, lane, src_path, dst_path) != 0) return -1;
      uint64_t done = 0;
      if (sync_window(cfg, run, lane, &done, &wrote) != 0) return -1;
      if (done < s->win_len) break;  // unfinished: the tail copy takes over here
      synced += s->win_len;
      if (synced < common && cdir_need_exit(run)) return -1;
    }
  }

  int rc = 0;
  if (synced < src_size || dst_size > src_size) rc = pay_old_copy(s);
  if (rc == 0 && synced < src_size) {
    uint64_t copied = 0;
    // Up to the destination's old end its data is copied over byte for
    // byte; past it nothing is there, so a sparse source's holes are left
    // out. A source that shrank meanwhile fails there (reported): the
    // destination keeps no listed times for it.
    const uint64_t old_end = dst_size > synced ? (dst_size < src_size ? dst_size : src_size) : synced;
    rc = cdir_lane_copy_data(cfg, run, lane, src_path, dst_path, synced, old_end - synced, &copied);
    if (rc == 0 && old_end < src_size)
      rc = cdir_lane_copy_holes(cfg, run, lane, src_path, dst_path, old_end, src_size - old_end);
  }
  if (rc >= 0 && dst_size >= src_size) {
    CDIR_LOG(LOG2_DBG, "TRUT [%s] size=%lld", dst_path, static_cast<long long>(src_size));
    if (vbfile_ftruncate(lane->vb[CDIR_DST], src_size) != 0) {
      if (cdir_files_redo(lane->vb[CDIR_SRC], lane->vb[CDIR_DST])) return -1;  // done again by the caller
      char buf[CDIR_PATH_SIZE];
      CDIR_LOG(LOG2_ERR, "ftruncate [%s] error: %s", cdir_pathzz_real(cfg, dst_path, buf),
               verr2str(run->last_verr.load()));
      cdir_run_stat_o_fail(cfg, run, 0, dst_path);
      return -1;
    }
  }
  if (rc < 0) return -1;
  lane->data_same = !wrote && synced == src_size && dst_size == src_size ? 1 : 0;
  cdir_run_stat_open(cfg, run, 0, src_path);
  return 0;
}
