// The remote back-end of a side: the daemon connection with its
// server-version gate, the set-up of a remote side (root entry, file
// system, default ids), and its ops table. The table's entries are not
// wired to the daemon yet: every one refuses through
// cdir_remote_not_supported ("remote side not supported yet: <url>"), so no
// run ever half-works against a daemon.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cdir_imp.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"

namespace {

// Entry request of one path: the reply is one entry line, far below this.
constexpr int k_ldirent_cap = 0x80000;
constexpr uint32_t k_ioctl2_ldirent = 10006;
constexpr uint32_t k_ioctl2_id_by_name = 12;

// Reads the status of the last request into the connection's error record;
// 0 for success, -1 otherwise.
int req_result(kmsd_cli_ctx_t *c, int status) {
  kmsd_cli_set_last_error(c, status);
  return status == 0 ? 0 : -1;
}

// The entry of path itself (links not followed) as the daemon sees it.
int remote_ldirent(kmsd_cli_ctx_t *c, const char *path, uint32_t flags, os_dirent_t *e) {
  char epath[2 * CDIR_PATH_SIZE + 8];
  str_escape_tab_buf(path, epath, sizeof(epath));
  char arg[sizeof(epath) + 16];
  snprintf(arg, sizeof(arg), "%s\t%x", epath, flags);
  const void *data = nullptr;
  int len = 0;
  int st = cli_ioctl2_ptr(c, 0, k_ioctl2_ldirent, arg, -1, &data, k_ldirent_cap, &len);
  if (st != 0) return req_result(c, st);
  if (data == nullptr || len <= 0 || len > k_ldirent_cap) return req_result(c, KMSD_CLI_NET_DATA_ERROR);
  char *line = (char *)os_malloc((size_t)len + 1);
  if (line == nullptr) return req_result(c, KMSD_CLI_MEMORY);
  memcpy(line, data, (size_t)len);
  line[len] = '\0';
  line[strcspn(line, "\r\n")] = '\0';
  memset(e, 0, sizeof(*e));
  cli_dirent_parse(e, 1, line);
  os_free(line);
  return req_result(c, 0);
}

// The numeric id of a user ("uid") or group ("gid") name on the daemon's
// host; the reply must be an unsigned decimal number and nothing else.
int remote_id_by_name(kmsd_cli_ctx_t *c, const char *kind, const char *name, uint32_t *id) {
  char arg[512];
  if (snprintf(arg, sizeof(arg), "%s\t%s", kind, name) >= (int)sizeof(arg)) {
    VPERROR_SET(c->errp, VERR_INVALID_PARAM, "name [%s] too long", name);
    return -1;
  }
  char out[32];
  int len = 0;
  int st = cli_ioctl2(c, 0, k_ioctl2_id_by_name, arg, -1, out, (int)sizeof(out) - 1, &len);
  if (st != 0) return req_result(c, st);
  if (len <= 0 || len >= (int)sizeof(out)) return req_result(c, KMSD_CLI_NET_DATA_ERROR);
  out[len] = '\0';
  char *end = nullptr;
  const unsigned long long v = strtoull(out, &end, 10);
  if (end == out || (*end != '\0' && *end != '\n') || out[0] == '-' || v > 0xffffffffULL)
    return req_result(c, KMSD_CLI_NET_DATA_ERROR);
  *id = (uint32_t)v;
  return req_result(c, 0);
}

// The root path of a remote URL: normalised, '/' separators, one trailing
// separator removed ("/" stays "/"); a URL without a path names "/".
int remote_root_path(cdir_url_info_t *side, vperror_t *errp) {
  char path[CDIR_PATH_SIZE];
  if (url_get_path(side->url, path, sizeof(path)) != 0) str_safecopy(path, sizeof(path), "/");
  path_normalize(path);
  for (char *p = path; *p != '\0'; p++)
    if (*p == '\\') *p = '/';
  size_t len = strlen(path);
  if (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  if (len == 0) {
    path[0] = '/';
    path[1] = '\0';
    len = 1;
  }
  if (str_safecopy(side->path, sizeof(side->path), path) != 0) {
    VPERROR_SET(errp, VERR_INVALID_NAME, "path too long");
    return -1;
  }
  side->path_len = (uint32_t)len;
  return 0;
}

int remote_default_id(libcdir_ctx_t *ctx, cdir_url_info_t *side, const char *kind, const char *name,
                      vperror_t *errp) {
  if (name == nullptr || name[0] == '\0') return 0;
  uint32_t id = 0;
  const bool uid = strcmp(kind, "uid") == 0;
  if (remote_id_by_name(side->conn, kind, name, &id) != 0) {
    int eno = kmsd_cli_get_last_errno(side->conn);
    CDIR_LOG(LOG2_ERR, uid ? "get_uid [%s] eno=%d error: %s" : "get_gid [%s] eno=%d error: %s", name, eno,
             kmsd_cli_get_last_errstr(side->conn));
    if (errp != side->conn->errp) kmsd_cli_get_last_error(side->conn, errp);
    return -1;
  }
  if (uid) {
    ctx->cfg.default_uid = (int)id;
    CDIR_LOG(LOG2_DBG, "ctx->default_uid=%u", id);
  } else {
    ctx->cfg.default_gid = (int)id;
    CDIR_LOG(LOG2_DBG, "ctx->default_gid=%u", id);
  }
  return 0;
}

}  // namespace

const char *cdir_url_for_log(const char *url, char *out) {
  if (url == nullptr) return "";
  if (strstr(url, "://") == nullptr) return url;
  return url_hide_secret_fmt(url, out);
}

int cdir_remote_not_supported(libcdir_ctx_t *ctx, const char *what, vperror_t *errp) {
  char shown[CDIR_URL_SIZE];
  const char *text = cdir_url_for_log(what, shown);
  CDIR_LOG(LOG2_ERR, "remote side not supported yet: %s", text);
  if (errp != nullptr) VPERROR_SET(errp, VERR_NOT_SUPPORTED, "remote side not supported yet: %s", text);
  if (ctx != nullptr) cdir_verr_check(ctx, VERR_NOT_SUPPORTED);
  // Callers that report errno report the refusal, not a stale error.
  errno = EOPNOTSUPP;
  return -1;
}

kmsd_cli_ctx_t *cdir_remote_conn_open(libcdir_ctx_t *ctx, const char *url, vperror_t *errp) {
  kmsd_cli_ctx_t *c = kmsd_cli_connect(url, errp);
  if (c == nullptr) {
    cdir_verr_check(ctx, errp->code);
    return nullptr;
  }
  // The version was read from the whole information text at connect; a
  // second, shorter read would lose it behind a long log path.
  if (c->ver[0] == '\0' || str_version_cmp(c->ver, KMSD_CLI_MIN_VERSION) < 0) {
    CDIR_LOG(LOG2_ERR, "kmsd ver=[%s] < %s", c->ver, KMSD_CLI_MIN_VERSION);
    kmsd_cli_exit(c);
    VPERROR_SET(errp, VERR_GENERAL, "%s", KMSD_CLI_UPGRADE_MSG);
    ctx->run.result.store(CDIR_ENO_OPEN_DIR);
    ctx->run.last_verr.store(VERR_GENERAL);
    ctx->run.err_stop.store(1);
    return nullptr;
  }
  return c;
}

void cdir_remote_conn_close(kmsd_cli_ctx_t *conn) { kmsd_cli_exit(conn); }

int cdir_remote_conn_cancel(kmsd_cli_ctx_t *conn) { return kmsd_cli_cancel(conn); }

int cdir_remote_side_init(libcdir_ctx_t *ctx, int read_timeout_s, cdir_url_info_t *side, vperror_t *errp) {
  km_conf_set_url_timeout(side->url);
  url_set_query_int_always(side->url, "read_timeout", read_timeout_s != 0 ? read_timeout_s : 5);
  if (remote_root_path(side, errp) != 0) return -1;

  side->conn = cdir_remote_conn_open(ctx, side->url, errp);
  if (side->conn == nullptr) return -1;
  kmsd_cli_ctx_t *c = side->conn;

  if (remote_ldirent(c, side->path, 1, &side->root) != 0) {
    int eno = kmsd_cli_get_last_errno(c);
    if (eno == VERR_PATH_NOT_FOUND || eno == VERR_FILE_NOT_FOUND) {
      side->not_exist = 1;
    } else {
      CDIR_LOG(LOG2_ERR, "stat [%s] eno=%d error: %s", side->path, eno, kmsd_cli_get_last_errstr(c));
      vperror_t why;
      kmsd_cli_get_last_error(c, &why);
      cdir_verr_check(ctx, eno);
      kmsd_cli_exit(c);
      side->conn = nullptr;
      vperror_copy(errp, &why);
      return -1;
    }
  }
  int st = cli_statfs(c, side->path, &side->fs);
  if (st != 0) {
    req_result(c, st);
    int eno = kmsd_cli_get_last_errno(c);
    CDIR_LOG(LOG2_ERR, "statfs [%s] eno=%d error: %s", side->path, eno, kmsd_cli_get_last_errstr(c));
    if (errp != c->errp) kmsd_cli_get_last_error(c, errp);
    cdir_verr_check(ctx, eno);
    return -1;
  }
  side->posix = kmsd_cli_is_windows(c) ? 0 : 1;
  if (side == &ctx->sides.url[CDIR_DST] && side->posix) {
    if (remote_default_id(ctx, side, "uid", ctx->cfg.user_name, errp) != 0) return -1;
    if (remote_default_id(ctx, side, "gid", ctx->cfg.group_name, errp) != 0) return -1;
  }
  side->remote_flags = (uint32_t)kmsd_cli_is_1_8_2(c);
  if (!side->not_exist) side->is_dir = (side->root.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 1 : 0;
  return 0;
}

// ---- Ops table -----------------------------------------------------------------------------

namespace {

int r_side(cdir_url_info_t *side) { return cdir_remote_not_supported(side->engine, side->url, nullptr); }
int r_file(vbfile_t *vb) { return cdir_remote_not_supported(vb->engine, vb->url, vb->errp); }

int r_lstat(cdir_url_info_t *side, const char *, struct stat *) { return r_side(side); }
int r_ldirent(cdir_url_info_t *side, const char *, os_dirent_t *) { return r_side(side); }
int r_create(cdir_url_info_t *side, const char *, const os_file_lstat_t *) { return r_side(side); }
int r_dst_prepare(cdir_url_info_t *side, const char *, int) { return r_side(side); }
int r_mkdir_private(cdir_url_info_t *side, const char *) { return r_side(side); }
int r_mknod(cdir_url_info_t *side, const char *, uint32_t, uint64_t) { return r_side(side); }
int r_set_owner(cdir_url_info_t *side, const char *, uint32_t, uint32_t) { return r_side(side); }
int r_set_mode(cdir_url_info_t *side, const char *, uint32_t) { return r_side(side); }
int r_set_times(cdir_url_info_t *side, const char *, const os_file_times_t *) { return r_side(side); }
int r_set_attrs(cdir_url_info_t *side, const char *, const os_file_lstat_t *) { return r_side(side); }
int r_remove(cdir_url_info_t *side, const char *, int) { return r_side(side); }
int r_remove_tree(cdir_url_info_t *side, const char *) { return r_side(side); }
int r_hard_link(cdir_url_info_t *side, const char *, const char *) { return r_side(side); }
int r_xattr_get(cdir_url_info_t *side, const char *, const char *, void *, uint32_t) { return r_side(side); }
int r_xattr_set(cdir_url_info_t *side, const char *, const char *, const void *, int) { return r_side(side); }

int r_file_open_read(vbfile_t *vb, const char *) { return r_file(vb); }
int r_file_open_write(vbfile_t *vb, const char *, int) { return r_file(vb); }
int r_file_check_listed(vbfile_t *vb, const mstat_item_t *, const char *) { return r_file(vb); }
int r_file_changed(vbfile_t *vb, const mstat_item_t *) { return r_file(vb); }
int r_file_pread(vbfile_t *vb, void *, int, uint64_t) { return r_file(vb); }
int r_file_pwrite(vbfile_t *vb, const void *, int, uint64_t) { return r_file(vb); }
int r_file_truncate(vbfile_t *vb, uint64_t) { return r_file(vb); }
// Nothing is ever open on a remote object yet: closing has nothing to undo.
int r_file_close(vbfile_t *vb, const os_file_lstat_t *st) { return st != nullptr ? r_file(vb) : 0; }
int r_file_cancel(vbfile_t *vb) { return vb->conn != nullptr ? cdir_remote_conn_cancel(vb->conn) : 0; }
int r_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *) { return r_file(vb); }
int r_hash_window(vbfile_t *vb, uint64_t, int, char *, int) {
  r_file(vb);
  return VERR_NOT_SUPPORTED;
}
int r_hash_block_list(vbfile_t *vb, char *, int) { return r_file(vb); }
int r_extent(vbfile_t *vb, const void *, int, void *, int) { return r_file(vb); }

vrdir_t *r_dir_open(libcdir_ctx_t *ctx, cdir_url_info_t *side, int, librdir_param_t *) {
  cdir_remote_not_supported(ctx, side->url, ctx->run.errp);
  return nullptr;
}
int r_dir_enum(vrdir_t *h, const char *) { return cdir_remote_not_supported(h->engine, h->url, h->errp); }
int r_dir_read(vrdir_t *h, char *, int) { return cdir_remote_not_supported(h->engine, h->url, h->errp); }
void r_dir_close(vrdir_t *) {}

vmfile_t *r_batch_open(libcdir_ctx_t *ctx, cdir_url_info_t *side, libmfile_param_t *) {
  cdir_remote_not_supported(ctx, side->url, ctx->run.errp);
  return nullptr;
}
int r_batch_call(vmfile_t *h, int, const char *, const char *) {
  return cdir_remote_not_supported(h->engine, h->url, h->errp);
}
int r_batch_result(vmfile_t *h, char *, int, const char *) {
  return cdir_remote_not_supported(h->engine, h->url, h->errp);
}
void r_batch_close(vmfile_t *) {}

}  // namespace

const cdir_side_ops_t cdir_remote_side_ops = {
    "remote",
    0,  // local_files
    1,  // batched_extents (when the daemon announces them)
    1,  // batched_dirs
    r_lstat,
    r_lstat,  // stat_follow
    r_ldirent,
    r_create,
    r_dst_prepare,
    r_mkdir_private,
    r_mknod,
    r_set_owner,
    r_set_mode,
    r_set_times,
    r_set_attrs,
    r_remove,
    r_remove_tree,
    r_hard_link,
    r_xattr_get,
    r_xattr_set,
    r_file_open_read,
    r_file_open_write,
    r_file_check_listed,
    r_file_changed,
    r_file_pread,
    r_file_pwrite,
    r_file_truncate,
    r_file_close,
    r_file_cancel,
    r_hash_init,
    r_hash_window,
    r_hash_block_list,
    r_extent,
    r_extent,
    r_dir_open,
    r_dir_enum,
    r_dir_read,
    r_dir_close,
    r_batch_open,
    r_batch_call,
    r_batch_result,
    r_batch_close,
};
