// File-data back-end: one side's open file, positioned transfers, entry
// creation, times, close with attributes, and block hashing for the
// block-compare sync. Local objects use the platform file layer; remote ones
// go through the daemon seam.
#include <errno.h>
#include <string.h>

#include "cdir_imp.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr os_pf_flags_t k_read_flags =
    OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr os_pf_flags_t k_write_flags =
    OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr os_pf_flags_t k_keep_flags = OS_PF_RW | OS_PF_CREAT | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;

int report_errno(vbfile_t *vb) {
  int verr = os_verr_get(errno != 0 ? errno : EIO);
  cdir_verr_check(vb->engine, verr);
  return -1;
}

int open_imp(vbfile_t *vb, const char *path, os_pf_flags_t flags) {
  if (!vb->is_local) return cdir_remote_not_supported(vb->engine, path, nullptr);
  if (vb->file != nullptr) vbfile_close(vb, nullptr);
  str_safecopy(vb->name, sizeof(vb->name), path);
  errno = 0;
  vb->file = cdir_local_file_open(vb->engine, path, flags);
  if (vb->file == nullptr) return report_errno(vb);
  return 0;
}

}  // namespace

vbfile_t *vbfile_init_imp(libcdir_ctx_t *ctx, const char *url, int is_local, kmsd_cli_ctx_t *conn, vperror_t *errp) {
  vbfile_t *vb = (vbfile_t *)os_malloc0(sizeof(vbfile_t));
  if (vb == nullptr) return nullptr;
  vb->is_local = is_local ? 1 : 0;
  vb->errp = errp;
  vb->conn = conn;
  vb->engine = ctx;
  vb->url = os_strdup(url != nullptr ? url : "");
  return vb;
}

vbfile_t *vbfile_open(libcdir_ctx_t *ctx, const char *url, vperror_t *errp) {
  if (strstr(url, "://") != nullptr) {
    kmsd_cli_ctx_t *conn = kmsd_conn_init(ctx, url, errp);
    if (conn == nullptr) return nullptr;
    return vbfile_init_imp(ctx, url, 0, conn, errp);
  }
  return vbfile_init_imp(ctx, url, 1, nullptr, errp);
}

vbfile_t *vbfile_open_side(libcdir_ctx_t *ctx, cdir_url_info_t *side, vperror_t *errp) {
  kmsd_cli_ctx_t *conn = side->conn;
  side->conn = nullptr;
  return vbfile_init_imp(ctx, side->url, side->is_local, conn, errp);
}

vbfile_t *vbfile_open_lane(libcdir_ctx_t *ctx, vbfile_t *owner, vperror_t *errp) {
  vbfile_t *vb = (vbfile_t *)os_malloc0(sizeof(vbfile_t));
  if (vb == nullptr) return nullptr;
  vb->is_local = 1;
  vb->errp = errp;
  vb->engine = ctx;
  vb->pool_owner = owner;
  vb->url = os_strdup(owner != nullptr && owner->url != nullptr ? owner->url : "");
  return vb;
}

int vbfile_open_read(vbfile_t *vb, const char *path) { return open_imp(vb, path, k_read_flags); }

int vbfile_open_write(vbfile_t *vb, const char *path, int keep) {
  return open_imp(vb, path, keep ? k_keep_flags : k_write_flags);
}

int vbfile_pread(vbfile_t *vb, void *buf, int len, uint64_t offset) {
  if (vb->file == nullptr) return -1;
  errno = 0;
  int n = os_file_pread(vb->file, buf, (uint32_t)len, (int64_t)offset);
  if (n < 0) return report_errno(vb);
  return n;
}

int vbfile_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  if (len <= 0) return 0;
  if (vb->file == nullptr) return -1;
  const char *p = (const char *)buf;
  int done = 0;
  while (done < len) {
    errno = 0;
    int n = os_file_pwrit(vb->file, p + done, (uint32_t)(len - done), (int64_t)(offset + (uint64_t)done));
    if (n < 0) return report_errno(vb);
    if (n == 0) {
      // No progress and no error: the device took nothing more.
      cdir_verr_check(vb->engine, VERR_DISK_FULL);
      return -1;
    }
    done += n;
  }
  return done;
}

// Batched extent transfers belong to the daemon's file data, which is not
// wired in yet; no back-end does them, so they refuse rather than report an
// empty success.
int vbfile_cpread(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  (void)req;
  (void)req_len;
  (void)out;
  (void)cap;
  return cdir_remote_not_supported(vb->engine, vb->url, vb->errp);
}

int vbfile_cpwrite(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  (void)req;
  (void)req_len;
  (void)out;
  (void)cap;
  return cdir_remote_not_supported(vb->engine, vb->url, vb->errp);
}

int vbfile_ftruncate(vbfile_t *vb, uint64_t length) {
  if (vb->file == nullptr) return -1;
  errno = 0;
  if (os_file_ftruncate(vb->file, (int64_t)length) == 0) return report_errno(vb);  // 1 on success
  return 0;
}

int vbfile_kmsd_cli_create_file_or_dir_zz(vbfile_t *vb, mstat_item_t *st, const char *path) {
  if (!vb->is_local) return cdir_remote_not_supported(vb->engine, path, nullptr);
  os_file_lstat_t a;
  cdir_rstat_to_new_lstat(vb->engine, st, &a);
  char link[CDIR_PATH_SIZE];
  if (st->link != nullptr) {
    if (str_unescape_cstr_buf(st->link, link, sizeof(link), nullptr) == nullptr) {
      cdir_verr_check(vb->engine, VERR_INVALID_NAME);
      return -1;
    }
    a.link = link;
  }
  errno = 0;
  if (os_create_file_or_dir_zz(path, &a) != 0) return report_errno(vb);
  return 0;
}

int vbfile_kmsd_cli_lutime(vbfile_t *vb, rdir_stat_t *node, const char *path) {
  if (!vb->is_local) return cdir_remote_not_supported(vb->engine, path, nullptr);
  os_file_times_t t;
  memset(&t, 0, sizeof(t));
  t.atime.sec = node->attr.atime;
  t.mtime.sec = node->attr.mtime;
  t.ctime.sec = node->attr.ctime;
  errno = 0;
  if (os_lutime(path, &t) != 0) return report_errno(vb);
  return 0;
}

int vbfile_close(vbfile_t *vb, const os_file_lstat_t *st) {
  if (vb == nullptr) return 0;
  if (vb->hash != nullptr) {
    file_hash_close(vb->hash);
    vb->hash = nullptr;
  }
  if (vb->file == nullptr) return 0;
  os_file_close(vb->file);
  vb->file = nullptr;
  if (st != nullptr && cdir_local_set_lstat(vb->engine, vb->name, st) != 0)
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "set_lstat[%s] err: ", vb->name);
  return 0;
}

void vbfile_exit(vbfile_t *vb) {
  if (vb == nullptr) return;
  CDIR_LOG(LOG2_DBG, "==>");
  if (vb->conn != nullptr) kmsd_conn_exit(vb->conn);
  thread_ctx_exit(vb->pool);
  vbfile_close(vb, nullptr);
  os_free(vb->url);
  os_free(vb);
}

int vbfile_cancel(vbfile_t *vb) {
  if (vb == nullptr) return -1;
  if (vb->conn != nullptr) kmsd_cancel(vb->conn);
  return 0;
}

int vbfile_get_last_errno(vbfile_t *vb) {
  (void)vb;
  return os_verr_get(errno != 0 ? errno : EIO);
}

int vbfile_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg) {
  if (!vb->is_local) return cdir_remote_not_supported(vb->engine, vb->name, nullptr);
  if (vb->hash != nullptr) {
    file_hash_close(vb->hash);
    vb->hash = nullptr;
  }
  // The hash pool is made on the first block hash: runs that never compare
  // blocks keep no idle workers.
  vbfile_t *owner = vb->pool_owner != nullptr ? vb->pool_owner : vb;
  if (owner->pool == nullptr && cfg->threaded) {
    thread_pool_param_t tp;
    memset(&tp, 0, sizeof(tp));
    // Both sides of a window hash at once, each on its own pool, and a
    // local window is a few blocks of page-cache reads: two workers a side
    // keep up with the reads, and every further one only adds a stack and
    // wake-ups.
    const int cpus = os_get_cpu_count();
    tp.num = cpus > 3 ? 2 : 1;
    tp.name = "cdir_hash_thread_pool";
    tp.sigmask = vb->engine->param != nullptr ? vb->engine->param->thread_sigmask : nullptr;
    owner->pool = thread_pool_init(&tp);
    if (owner->pool == nullptr) {
      CDIR_LOG(LOG2_ERR, "thread_pool_init failed\n");
      cdir_verr_check(vb->engine, VERR_NO_MEMORY);
      return -1;
    }
  }
  file_hash_param_t p;
  memset(&p, 0, sizeof(p));
  p.flags = cfg->flags;
  p.handle = vb->file;
  p.block_size = (int)cfg->block_size;
  // Blocks are read whole: a read of a full block bypasses the read-ahead
  // buffer, which would only add a copy (the page cache reads ahead).
  p.ra_size = (int)cfg->block_size;
  p.threaded = cfg->threaded;
  p.inline_only = cfg->threaded ? 0 : 1;
  p.timeout = vb->engine->sync_cal_timeout;
  p.thread_pool = owner->pool;
  memset(&vb->err, 0, sizeof(vb->err));
  vb->hash = file_hash_open(&p, &vb->err);
  if (vb->hash == nullptr) {
    cdir_verr_check(vb->engine, vb->err.code != 0 ? vb->err.code : VERR_GENERAL);
    return -1;
  }
  return 0;
}

int vbfile_hash_cal(vbfile_t *vb, uint64_t offset, int len, char *out, int cap) {
  if (vb->hash == nullptr) return VERR_INVALID_STATE;
  if (file_hash_cal(vb->hash, offset, len) != 0) return vb->err.code != 0 ? vb->err.code : VERR_GENERAL;
  if (file_hash_get_state(vb->hash, out, cap) != 0) return VERR_BUFFER_TOO_SMALL;
  return 0;
}

int vbfile_hash_get_block_list(vbfile_t *vb, char *out, int cap) {
  if (vb->hash == nullptr || file_hash_get_block_list(vb->hash, out, cap) != 0) {
    cdir_verr_check(vb->engine, vb->err.code != 0 ? vb->err.code : VERR_GENERAL);
    return -1;
  }
  return 0;
}

int vbfile_hash_get_digest(vbfile_t *vb, uint32_t flag, uint8_t *out, int cap) {
  if (vb->hash == nullptr || file_hash_get_digest(vb->hash, flag, out, cap) != 0) {
    cdir_verr_check(vb->engine, vb->err.code != 0 ? vb->err.code : VERR_GENERAL);
    return -1;
  }
  return 0;
}
