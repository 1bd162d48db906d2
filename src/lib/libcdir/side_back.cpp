// Side records (set-up picks each side's back-end table) and the per-side
// directory enumerator and batch channel, which call through the table of
// the side they were opened on.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_safe.h"

int cdir_side_init(libcdir_ctx_t *ctx, const char *url, int read_timeout_s, cdir_side_t *side,
                          vperror_t *errp) {
  str_safecopy(side->url_as_given, sizeof(side->url_as_given), url);
  if (conf_client_url_resolve(url, side->url, errp) != 0) {
    char buf[CDIR_URL_SIZE];
    const char *shown = cdir_url_for_log(url, buf);
    CDIR_LOG(LOG2_ERR, "url [%s] resolve failed", shown);
    if (errp->code == 0) VPERROR_SET(errp, VERR_INVALID_PARAM, "url [%s] cannot be resolved", shown);
    return -1;
  }
  for (char *p = side->url; *p != '\0'; p++)
    if (*p == '\\') *p = '/';
  // The one place the kind of a side is looked at: a resolved text without
  // "://" is a local path, and that picks the back-end.
  const bool local = strstr(side->url, "://") == nullptr;
  cdir_side_bind(ctx, side == &ctx->sides[CDIR_DST] ? CDIR_DST : CDIR_SRC,
                 local ? &cdir_local_side_ops : &cdir_remote_side_ops);
  return side->ops->side_init(side, &ctx->cfg, read_timeout_s, errp);
}

void cdir_side_bind(libcdir_ctx_t *ctx, int s, const cdir_side_ops_t *ops) {
  cdir_side_t &side = ctx->sides[s];
  side.ops = ops;
  side.env.cfg = &ctx->cfg;
  side.env.run = &ctx->run;
  side.env.sides = ctx->sides;
  side.index = static_cast<uint8_t>(s);
}

void cdir_sides_close(libcdir_ctx_t *ctx) {
  for (int s = 0; s < 2; s++) ctx->sides[s].ops->side_close(&ctx->sides[s]);
}

// ---- Enumerator -----------------------------------------------------------------------

vrdir_t *vrdir_open(libcdir_ctx_t *ctx, cdir_side_t *side, int is_dst, librdir_param_t *opts) {
  // What an interrupted run left in the destination goes as the listing
  // meets it (a daemon's listing service does it on its side); a dry run
  // changes nothing.
  if (is_dst && !(ctx->cfg.flags & CDIR_FLAG_DRY_RUN)) opts->flags |= RDIR_FLAG_CLEAN_TMP;
  vrdir_t *h = side->ops->dir_open(side, is_dst, opts);
  if (h == nullptr) return nullptr;
  if ((opts->flags & RDIR_FLAG_RECURSIVE) != 0) {
    ctx->sides[is_dst ? CDIR_DST : CDIR_SRC].lister = h;
    cdir_reader_start(&ctx->walk.env, is_dst ? 0 : 1);
  }
  return h;
}

int vrdir_enum(vrdir_t *h, const char *dir) {
  if (h == nullptr) return -1;
  return h->ops->dir_enum(h, dir);
}

int vrdir_read_item_list(vrdir_t *h, char *buf, int blen, int ignored) {
  (void)ignored;
  if (h == nullptr) {
    CDIR_LOG(LOG2_CRIT, "h!=NULL");
    return -1;
  }
  return h->ops->dir_read(h, buf, blen);
}

int vrdir_cancel(vrdir_t *h) {
  if (h == nullptr) return -1;
  h->ops->dir_cancel(h);
  return 0;
}

void vrdir_close(vrdir_t *h) {
  if (h == nullptr) return;
  h->ops->dir_close(h);
  os_free(h->url);
  os_free(h->root);
  os_free(h);
}

// ---- Batch channel ---------------------------------------------------------------------

vmfile_t *vmfile_open(cdir_side_t *side, libmfile_param_t *opts) {
  return side->ops->batch_open(side, opts);
}

namespace {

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
int vmfile_del_dir_entries(vmfile_t *h, const char *path, int is_dir) {
  return mfile_call(h, is_dir ? MFILE_CMD_DEL_DIR_DIRS : MFILE_CMD_DEL_DIR_FILES, path, "");
}
int vmfile_init_sync_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_INIT_SYNC_LIST, path, list);
}
int vmfile_create_hardlink_list(vmfile_t *h, const char *path, const char *list) {
  return mfile_call(h, MFILE_CMD_CREATE_HARDLINK_LIST, path, list);
}

int vmfile_list_ret(vmfile_t *h, char *buf, int blen, const char *name) {
  if (h == nullptr) return -1;
  return h->ops->batch_result(h, buf, blen, name);
}

void vmfile_abandon(vmfile_t *h) {
  if (h != nullptr) h->out_of_step = 1;
}

int vmfile_cancel(vmfile_t *h) {
  if (h == nullptr) return -1;
  h->ops->batch_cancel(h);
  return 0;
}

void vmfile_close(vmfile_t *h) {
  if (h == nullptr) return;
  CDIR_LOG(LOG2_DBG, "==>");
  h->ops->batch_close(h);
  os_free(h->url);
  os_free(h);
}
