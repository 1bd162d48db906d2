// File-data objects of a side: one open file at a time, positioned
// transfers, close with attributes, block hashing for the block-compare
// sync. Every call goes to the object's back-end table (side_local.cpp,
// side_remote.cpp); this file holds the object's life and the dispatch.
#include <errno.h>
#include <string.h>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"

namespace {

// What an object uses of the run: the same as its side's (cdir_side_bind).
cdir_side_env_t env_of(libcdir_ctx_t *ctx) { return cdir_side_env_t{&ctx->cfg, &ctx->run, ctx->sides}; }

}  // namespace

// The fields are filled before file_init runs, so the back-end can read the url, env and error
// record during its own set-up. A null url becomes an empty string.
vbfile_t *vbfile_init_imp(libcdir_ctx_t *ctx, const char *url, const cdir_side_ops_t *ops, vperror_t *errp) {
  vbfile_t *vb = (vbfile_t *)os_malloc0(sizeof(vbfile_t));
  if (vb == nullptr) return nullptr;
  vb->ops = ops;
  vb->errp = errp;
  vb->env = env_of(ctx);
  vb->url = os_strdup(url != nullptr ? url : "");
  // A refused file_init is not followed by file_exit: only the url and the object are freed here,
  // so a back-end has to release whatever it took before it returns non-zero.
  if (ops->file_init(vb) != 0) {
    os_free(vb->url);
    os_free(vb);
    return nullptr;
  }
  return vb;
}

vbfile_t *vbfile_open_side(libcdir_ctx_t *ctx, cdir_side_t *side, vperror_t *errp) {
  vbfile_t *vb = vbfile_init_imp(ctx, side->url, side->ops, errp);
  if (vb == nullptr) return nullptr;
  // From here the object is fully initialised, so a failed attach goes through vbfile_exit, which
  // also runs file_close and file_exit on an object that never opened a file.
  if (side->ops->file_attach(vb, side) != 0) {
    vbfile_exit(vb);
    return nullptr;
  }
  return vb;
}

// Builds a further object on the side's back-end without file_attach. It points to the side's own
// file object through pool_owner, which is borrowed: vbfile_exit does not free it, and
// cdir_ctx_free ends the lanes before it exits the sides' files. A side with no file object yet
// gives a null owner and an empty url.
vbfile_t *vbfile_open_lane(libcdir_ctx_t *ctx, cdir_side_t *side, vperror_t *errp) {
  vbfile_t *vb = (vbfile_t *)os_malloc0(sizeof(vbfile_t));
  if (vb == nullptr) return nullptr;
  vbfile_t *owner = side->file;
  vb->ops = side->ops;
  vb->errp = errp;
  vb->env = env_of(ctx);
  vb->pool_owner = owner;
  vb->url = os_strdup(owner != nullptr && owner->url != nullptr ? owner->url : "");
  if (vb->ops->file_init(vb) != 0) {
    os_free(vb->url);
    os_free(vb);
    return nullptr;
  }
  return vb;
}

int vbfile_open_read(vbfile_t *vb, const char *path) {
  // Cleared before the call, so a mark left by the previous file is gone while one set during this
  // open stays for cdir_files_redo.
  vb->redo = 0;
  return vb->ops->file_open_read(vb, path);
}

int vbfile_open_write(vbfile_t *vb, const char *path, int keep) {
  vb->redo = 0;
  const int rc = vb->ops->file_open_write(vb, path, keep);
  // A sparse mark set before the call is seen by this one open and then dropped, on failure too,
  // so it cannot leak into the next file.
  vb->sparse = 0;
  return rc;
}

int vbfile_open_new(vbfile_t *vb, const char *path, const os_file_lstat_t *st) {
  vb->want_set = st != nullptr ? 1 : 0;
  if (st != nullptr) {
    vb->want = *st;
    // The copy outlives the call inside the object, so it must not keep a pointer to the caller's
    // link text.
    vb->want.link = nullptr;
  }
  vb->redo = 0;
  const int rc = vb->ops->file_open_write(vb, path, 0);
  // The wanted attributes count for this open alone; a later vbfile_open_write must not find them
  // still set.
  vb->want_set = 0;
  vb->sparse = 0;
  return rc;
}

int vbfile_discard(vbfile_t *vb) {
  if (vb == nullptr) return 0;
  // The flag is up only around this close. It lets the back-end tell an abandoned file from a
  // vbfile_close that merely passes no attributes.
  vb->discard = 1;
  const int rc = vb->ops->file_close(vb, nullptr);
  vb->discard = 0;
  return rc;
}

int vbfile_check_listed(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  return vb->ops->file_check_listed(vb, item, path);
}

int vbfile_changed(vbfile_t *vb, const mstat_item_t *item) { return vb->ops->file_changed(vb, item); }

int vbfile_read_check(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  return vb->ops->file_read_check(vb, item, path);
}

int vbfile_pread(vbfile_t *vb, void *buf, int len, uint64_t offset) { return vb->ops->file_pread(vb, buf, len, offset); }

int vbfile_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  return vb->ops->file_pwrite(vb, buf, len, offset);
}

int vbfile_pread_ahead(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t end) {
  return vb->ops->file_pread_ahead(vb, buf, len, offset, end);
}

int vbfile_pwrite_behind(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  return vb->ops->file_pwrite_behind(vb, buf, len, offset);
}

int vbfile_flush(vbfile_t *vb) { return vb->ops->file_flush(vb); }

int vbfile_cpread(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  return vb->ops->extent_read(vb, req, req_len, out, cap);
}

int vbfile_cpwrite(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  return vb->ops->extent_write(vb, req, req_len, out, cap);
}

int vbfile_ftruncate(vbfile_t *vb, uint64_t length) { return vb->ops->file_truncate(vb, length); }

int vbfile_close(vbfile_t *vb, const os_file_lstat_t *st) {
  if (vb == nullptr) return 0;
  return vb->ops->file_close(vb, st);
}

int vbfile_xattr_set(vbfile_t *vb, const char *name, const void *buf, int len) {
  // Data queued by vbfile_pwrite_behind goes out first, so a failed write is reported here and the
  // attribute is not set on an incomplete file. A flush that fails without an errno is given EIO,
  // so the caller has a reason to show.
  if (vb->ops->file_flush(vb) != 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return vb->ops->file_xattr_set(vb, name, buf, len);
}

void vbfile_exit(vbfile_t *vb) {
  if (vb == nullptr) return;
  CDIR_LOG(LOG2_DBG, "==>");
  // The file first: a connection's exit frees the handles it still holds,
  // and a close after it would use a freed handle. A file still open here
  // was never finished.
  vbfile_discard(vb);
  // The url is freed only after file_exit, which may still read it.
  vb->ops->file_exit(vb);
  os_free(vb->url);
  os_free(vb);
}

int vbfile_cancel(vbfile_t *vb) {
  // Null gives -1 here, where close and discard give 0; libcdir_stop passes each side's file
  // untested and ignores the result.
  if (vb == nullptr) return -1;
  return vb->ops->file_cancel(vb);
}

int vbfile_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg) { return vb->ops->hash_init(vb, cfg); }

int vbfile_hash_cal(vbfile_t *vb, uint64_t offset, int len, char *out, int cap) {
  return vb->ops->hash_window(vb, offset, len, out, cap);
}

int vbfile_hash_get_block_list(vbfile_t *vb, char *out, int cap) { return vb->ops->hash_block_list(vb, out, cap); }

int cdir_files_both_local(const vbfile_t *in, const vbfile_t *out) {
  // The tables are asked first, so file_local runs only when both back-ends deal in local files; a
  // null handle on either side still makes the answer 0.
  return in->ops->local_files && out->ops->local_files && in->ops->file_local(in) != nullptr &&
         out->ops->file_local(out) != nullptr;
}

int cdir_files_redo(const vbfile_t *in, const vbfile_t *out) { return in->redo != 0 || out->redo != 0; }

os_file_t *vbfile_local_file(const vbfile_t *vb) { return vb->ops->file_local(vb); }

int64_t vbfile_blocks(const vbfile_t *vb) { return vb->ops->file_blocks(vb); }

const char *vbfile_fail_text(const vbfile_t *vb, const cdir_run_state_t *run) {
  // This slot may be empty in a table. Without a text of its own the object falls back to the
  // run's last status code, which belongs to the run and not to this file.
  const char *text = vb->ops->file_fail_text != nullptr ? vb->ops->file_fail_text(vb) : nullptr;
  return text != nullptr ? text : verr2str(run->last_verr.load());
}
