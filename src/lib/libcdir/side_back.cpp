// Side records (set-up picks each side's back-end table; whether the side
// as written names a directory) and the per-side directory enumerator and
// batch channel, which call through the table of the side they were opened
// on (the enumerator is opened by the side's set-up, side.cpp).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// side must be one of the context's own two records: it is compared with the destination's
// address, and any other address is set up as the source. The result is the back-end's own, so
// set-up can still fail after the url has resolved.
int cdir_side_init(libcdir_ctx_t *ctx, const char *url, int read_timeout_s, cdir_side_t *side,
                          vperror_t *errp) {
  str_safecopy(side->url_as_given, sizeof(side->url_as_given), url);
  if (conf_client_url_resolve(url, side->url, errp) != 0) {
    char buf[CDIR_URL_SIZE];
    const char *shown = cdir_url_for_log(url, buf);
    // The record says why, and the run's end prints it: one line.
    CDIR_LOG(LOG2_DBG, "url [%s] resolve failed", shown);
    // A reason the resolver has already recorded is kept, since it says more than this general
    // one. errp is read here without a null test, so callers must pass a record.
    if (errp->code == 0) VPERROR_SET(errp, VERR_INVALID_PARAM, "url [%s] cannot be resolved", shown);
    return -1;
  }
  for (char *p = side->url; *p != '\0'; p++)
    if (*p == '\\') *p = '/';
  // The one place the kind of a side is looked at: a resolved text without
  // "://" is a local path, and that picks the back-end.
  const bool local = strstr(side->url, "://") == nullptr;
  // Binding comes first because side_init is reached through side->ops, which is set only here.
  cdir_side_bind(ctx, side == &ctx->sides[CDIR_DST] ? CDIR_DST : CDIR_SRC,
                 local ? &cdir_local_side_ops : &cdir_remote_side_ops);
  return side->ops->side_init(side, &ctx->cfg, read_timeout_s, errp);
}

// The side gets pointers into the context, not copies: settings that set-up changes later
// (is_file, may_chown) are seen through env, and the context must stay in place for as long as its
// sides are used.
void cdir_side_bind(libcdir_ctx_t *ctx, int s, const cdir_side_ops_t *ops) {
  cdir_side_t &side = ctx->sides[s];
  side.ops = ops;
  side.env.cfg = &ctx->cfg;
  side.env.run = &ctx->run;
  side.env.sides = ctx->sides;
  side.index = static_cast<uint8_t>(s);
}

// Neither table pointer is tested, so both sides must have been bound by now, even in a run that
// was given no destination url.
void cdir_sides_close(libcdir_ctx_t *ctx) {
  for (int s = 0; s < 2; s++) ctx->sides[s].ops->side_close(&ctx->sides[s]);
}

// Judged from the text alone, without asking the file system, so it also answers for a destination
// that does not exist yet: single_target then puts the file inside it under the source's name.
int cdir_side_names_dir(const cdir_side_t *side) {
  if (side->ops->local_files) return path_end_with_sep(side->url_as_given);
  // A URL's query comes after its path: "kmp://h/d/?pack=lz4" names d/.
  char path[CDIR_PATH_SIZE];
  // The whole && expression is the condition of ?:, so a url whose path cannot be extracted gives
  // 0.
  return url_get_path(side->url_as_given, path, sizeof(path)) == 0 && path_end_with_sep(path) ? 1 : 0;
}

// ---- Enumerator -----------------------------------------------------------------------

int vrdir_enum(vrdir_t *h, const char *dir) {
  if (h == nullptr) return -1;
  return h->ops->dir_enum(h, dir);
}

// The last parameter has no effect.
int vrdir_read_item_list(vrdir_t *h, char *buf, int blen, int ignored) {
  (void)ignored;
  if (h == nullptr) {
    CDIR_LOG(LOG2_CRIT, "h!=NULL");
    return -1;
  }
  return h->ops->dir_read(h, buf, blen);
}

// 0 says only that the back-end was called; it reports no outcome of its own.
int vrdir_cancel(vrdir_t *h) {
  if (h == nullptr) return -1;
  h->ops->dir_cancel(h);
  return 0;
}

// The back-end closes first, while url and root are still valid. The handle and both strings are
// freed here, so dir_close must leave them alone.
void vrdir_close(vrdir_t *h) {
  if (h == nullptr) return;
  h->ops->dir_close(h);
  os_free(h->url);
  os_free(h->root);
  os_free(h);
}

// ---- Batch channel ---------------------------------------------------------------------

vmfile_t *vmfile_open(cdir_side_t *side, libmfile_param_t *opts) {
  // Only the open goes through the side's table; later calls use the one in the handle.
  return side->ops->batch_open(side, opts);
}

namespace {

// The list calls below differ only in the command they pass; a null handle gives -1 for all of
// them.
int mfile_call(vmfile_t *h, int cmd, const char *path, const char *list) {
  if (h == nullptr) return -1;
  return h->ops->batch_call(h, cmd, path, list);
}

}  // namespace

int vmfile_read_file_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_READ_FILE_LIST, path, list);
}
int vmfile_create_dir_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_CREATE_DIR_LIST, path, list);
}
int vmfile_write_file_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_WRITE_FILE_LIST, path, list);
}
int vmfile_del_list(vmfile_t *h, const char *path, const char *list, int is_dir) {
  return mfile_call(h, is_dir ? MFILE_CMD_DEL_DIR_LIST : MFILE_CMD_DEL_FILE_LIST, path, list);
}
// Unlike vmfile_del_list, the caller names no entries, only the directory and which kind of entry
// is meant.
int vmfile_del_dir_entries(vmfile_t *h, const char *path, int is_dir) {
  return mfile_call(h, is_dir ? MFILE_CMD_DEL_DIR_DIRS : MFILE_CMD_DEL_DIR_FILES, path, "");
}
int vmfile_init_sync_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_INIT_SYNC_LIST, path, list);
}
int vmfile_create_hardlink_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_CREATE_HARDLINK_LIST, path, list);
}
int vmfile_hash_file_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_HASH_FILE_LIST, path, list);
}

// A back-end may leave the request entries of its table null. Null therefore means no handle, no
// such support or a failed begin, and the caller cannot tell which.
char *vmfile_req_begin(vmfile_t *h, vmfile_req_t *r, int cmd, const char *path, uint32_t room) {
  if (h == nullptr || r == nullptr || h->ops->batch_req_begin == nullptr) return nullptr;
  return h->ops->batch_req_begin(h, r, cmd, path, room);
}

int vmfile_req_send(vmfile_t *h, vmfile_req_t *r, uint32_t len) {
  if (h == nullptr || r == nullptr || h->ops->batch_req_send == nullptr) return -1;
  return h->ops->batch_req_send(h, r, len);
}

void vmfile_req_reclaim(vmfile_t *h, vmfile_req_t *r) {
  if (h != nullptr && r != nullptr && h->ops->batch_req_reclaim != nullptr) h->ops->batch_req_reclaim(h, r);
}

// A non-null back marks a request that still holds something; clearing it makes a second call
// harmless. Call this before vmfile_close, as the release is found through the handle.
void vmfile_req_free(vmfile_t *h, vmfile_req_t *r) {
  if (r == nullptr || r->back == nullptr) return;
  if (h != nullptr && h->ops->batch_req_free != nullptr) h->ops->batch_req_free(r);
  r->back = nullptr;
}

int vmfile_list_ret(vmfile_t *h, char *buf, int blen, const char *name) {
  if (h == nullptr) return -1;
  return h->ops->batch_result(h, buf, blen, name);
}

// Only sets a mark: nothing is cancelled or freed, and the handle still needs vmfile_close.
void vmfile_abandon(vmfile_t *h) {
  if (h != nullptr) h->out_of_step = 1;
}

int vmfile_cancel(vmfile_t *h) {
  if (h == nullptr) return -1;
  h->ops->batch_cancel(h);
  return 0;
}

// Same order as vrdir_close: the back-end first, then the url and the handle it may still read.
void vmfile_close(vmfile_t *h) {
  if (h == nullptr) return;
  CDIR_LOG(LOG2_DBG, "==>");
  h->ops->batch_close(h);
  os_free(h->url);
  os_free(h);
}
