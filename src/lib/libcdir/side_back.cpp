// Side records (set-up picks each side's back-end table) and the per-side
// directory enumerator and batch channel, which call through the table of
// the side they were opened on.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cdir_imp.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"

namespace {

int errno_verr(void) { return os_verr_get(errno != 0 ? errno : EIO); }

// Local root path: absolute, normalised, without a trailing separator.
int local_root(cdir_side_t *side, vperror_t *errp) {
  char abs[CDIR_PATH_SIZE];
  if (path_get_absolute(side->url, NULL, abs, sizeof(abs)) == nullptr) {
    CDIR_LOG(LOG2_ERR, "path [%s] too long or unreadable", side->url);
    VPERROR_SET(errp, VERR_INVALID_NAME, "path [%s] cannot be made absolute", side->url);
    return -1;
  }
  size_t len = strlen(abs);
  while (len > 1 && abs[len - 1] == '/') abs[--len] = '\0';
  str_safecopy(side->path, sizeof(side->path), abs);
  str_safecopy(side->url, sizeof(side->url), abs);
  side->path_len = (uint32_t)len;
  return 0;
}

// The id of an owner or group name parameter into *out (left alone when the
// name is empty): 0, or -1 with errp set when the system does not know it.
int owner_id_by_name(const char *name, int (*lookup)(const char *), const char *what, int32_t *out,
                     vperror_t *errp) {
  if (name == nullptr || name[0] == '\0') return 0;
  const int id = lookup(name);
  if (id < 0) {
    CDIR_LOG(LOG2_ERR, "%s name=[%s] not exist", what, name);
    VPERROR_SET(errp, VERR_NOT_FOUND, "%s name=[%s] not exist", what, name);
    return -1;
  }
  *out = id;
  CDIR_LOG(LOG2_DBG, "ctx->default_%s=%u", what, (unsigned)id);
  return 0;
}

}  // namespace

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
  side->is_local = strstr(side->url, "://") == nullptr ? 1 : 0;
  // The one place the kind of a side is looked at: it picks the back-end.
  cdir_side_bind(ctx, side == &ctx->sides[CDIR_DST] ? CDIR_DST : CDIR_SRC,
                 side->is_local ? &cdir_local_side_ops : &cdir_remote_side_ops);
  if (!side->is_local) return cdir_remote_side_init(ctx, read_timeout_s, side, errp);

  if (local_root(side, errp) != 0) return -1;
  if (os_ldirent(side->path, 0, &side->root) != 0) {
    int verr = errno_verr();
    if (verr == VERR_PATH_NOT_FOUND || verr == VERR_FILE_NOT_FOUND) {
      side->not_exist = 1;
    } else {
      CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "stat [%s] eno=%d error: ", side->path, verr);
      VPERROR_SET(errp, verr, "stat [%s]: %s", side->path, verr2str(verr));
      return -1;
    }
  }
  // A root still to be made takes the file system of its nearest ancestor.
  char fs_path[CDIR_PATH_SIZE];
  if (side->not_exist)
    os_get_exist_path(side->path, fs_path, sizeof(fs_path));
  else
    str_safecopy(fs_path, sizeof(fs_path), side->path);
  // Only the statfs report shows the volume label; finding it scans the
  // block devices, which would cost every other run a child process per side.
  if (os_statfs_ex(fs_path, &side->fs, ctx->cfg.kind == CDIR_KIND_STATFS) != 0) {
    int verr = errno_verr();
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "statfs [%s] eno=%d error: ", fs_path, verr);
    VPERROR_SET(errp, verr, "statfs [%s]: %s", fs_path, verr2str(verr));
    return -1;
  }
  side->posix = 1;
  side->remote_flags = 0;
  side->times_ns = 1;
  if (side == &ctx->sides[CDIR_DST]) {
    if (owner_id_by_name(ctx->cfg.user_name, os_get_uid_by_name, "uid", &ctx->cfg.default_uid, errp) != 0) return -1;
    if (owner_id_by_name(ctx->cfg.group_name, os_get_gid_by_name, "gid", &ctx->cfg.default_gid, errp) != 0) return -1;
  }
  if (!side->not_exist) side->is_dir = (side->root.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 1 : 0;
  return 0;
}

void cdir_side_bind(libcdir_ctx_t *ctx, int s, const cdir_side_ops_t *ops) {
  cdir_side_t &side = ctx->sides[s];
  side.ops = ops;
  side.engine = ctx;
  side.index = static_cast<uint8_t>(s);
}

void cdir_sides_close_conns(libcdir_ctx_t *ctx) {
  for (int s = 0; s < 2; s++) {
    if (ctx->sides[s].conn != nullptr) cdir_remote_conn_close(ctx->sides[s].conn);
    ctx->sides[s].conn = nullptr;
    cdir_remote_side_close(&ctx->sides[s]);
  }
}

// ---- Enumerator -----------------------------------------------------------------------

vrdir_t *vrdir_open(libcdir_ctx_t *ctx, cdir_side_t *side, int is_dst, librdir_param_t *opts) {
  // What an interrupted run left in the destination goes as the listing
  // meets it (a daemon's listing service does it on its side); a dry run
  // changes nothing.
  if (is_dst && !(ctx->cfg.flags & CDIR_FLAG_DRY_RUN)) opts->flags |= RDIR_FLAG_CLEAN_TMP;
  vrdir_t *h = side->ops->dir_open(ctx, side, is_dst, opts);
  if (h == nullptr) return nullptr;
  if ((opts->flags & RDIR_FLAG_RECURSIVE) != 0) {
    ctx->sides[is_dst ? CDIR_DST : CDIR_SRC].lister = h;
    cdir_reader_start(ctx, is_dst ? 0 : 1);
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

vmfile_t *vmfile_open(libcdir_ctx_t *ctx, cdir_side_t *side, libmfile_param_t *opts) {
  return side->ops->batch_open(ctx, side, opts);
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
