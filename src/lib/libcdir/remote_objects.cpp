// The remote forms of a side's objects: the file-data object (one open file
// on its own daemon connection: positioned transfers in the connection's
// block-size requests, batched extents, close with attributes, block
// hashing on the daemon), the directory enumerator (the daemon's listing
// service) and the batch channel (the daemon's batch service). Each holds a
// connection of its own; a reconnect replaces it inside the object.
#include <errno.h>
#include <new>
#include <string.h>
#include <unistd.h>

#include "cdir_remote.h"
#include "cdir_log.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/string/str_safe.h"
#include "librdir/rdir_list.h"

namespace {

constexpr uint32_t k_read_flags = OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr uint32_t k_write_flags =
    OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
constexpr uint32_t k_keep_flags = OS_PF_RW | OS_PF_CREAT | OS_PF_FORCE_OPEN | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;

// Longest pause between two empty polls of a daemon service. The daemon
// holds each read until text is there or its own wait (300 ms) passes, so
// an empty reply already took that long: a long pause here would only leave
// text lying on the daemon.
constexpr int k_poll_max_ms = 16;
// Writes of a file in flight to the daemon (vbfile_pwrite_behind): enough
// that the local read, the network and the daemon's disk overlap.
constexpr int k_write_window = 8;
// Reads of a file in flight (vbfile_pread_ahead).
constexpr int k_read_window = 4;

cdir_rfile_t *rf(const vbfile_t *vb) { return cdir_rfile(vb); }
kmsd_cli_file_t *rfile(vbfile_t *vb) { return static_cast<kmsd_cli_file_t *>(rf(vb)->file); }

// The object's connection, connecting when a failed reconnect left none.
// 0 / -1 (reported).
int need_conn(vbfile_t *vb) {
  if (rf(vb)->conn != nullptr) return 0;
  if (vb->env.run->daemon_lost.load() != 0) {
    cdir_side_lost(vb->env.run, vb->url, &rf(vb)->cerr);
    return -1;
  }
  if (cdir_need_exit(vb->env.run)) return -1;
  memset(&rf(vb)->cerr, 0, sizeof(rf(vb)->cerr));
  rf(vb)->conn = cdir_remote_conn_open(&vb->env, vb->url, &rf(vb)->cerr);
  if (rf(vb)->conn == nullptr) {
    cdir_side_lost(vb->env.run, vb->url, &rf(vb)->cerr);
    return -1;
  }
  return 0;
}

// The level of a failed request's record: a broken connection is the
// caller's line or the lost daemon's, the detail the log's.
int request_fail_level(vbfile_t *vb) {
  const int code = rf(vb)->cerr.code;
  return cdir_fail_level(vb->env.run, code) | (cdir_side_need_reconnect(code) ? LOG2_NO_SHELL : 0);
}

// Sessions one file object starts anew after a lost one, at most: a daemon
// that loses every session it is given does not have the run's files sent
// over and over.
constexpr uint8_t k_file_renewals = 4;

// The open file's session is gone (its daemon restarted): when the daemon
// answers a new connection, the object goes on with it, its file closed
// with the old session (a new file the daemon was writing was never put
// in place), and vbfile_t.redo tells the caller to do the file again.
// true then, with nothing recorded against the run; false when the loss is
// another (a daemon gone or not answering, which cdir_remote_reconnect
// records as lost) or the run stops.
bool renew_file(vbfile_t *vb) {
  cdir_run_state_t *run = vb->env.run;
  cdir_rfile_t *r = rf(vb);
  if (!kmsd_cli_session_gone(r->conn) || r->renewals >= k_file_renewals ||
      cdir_need_exit(run) || run->daemon_lost.load() != 0)
    return false;
  CDIR_LOG(LOG2_WARN | LOG2_NO_SHELL, "[%s] session lost (%s): the file is done again on a new one", vb->name,
           vperror_str(&r->cerr));
  // The handle goes with its connection, which the reconnect frees.
  r->file = nullptr;
  r->whole = 0;
  if (cdir_remote_reconnect(&vb->env, &r->conn, vb->url, &r->cerr) != 0) return false;
  r->renewals++;
  vb->redo = 1;
  return true;
}

// A request that failed on a connection which could not be recovered
// (libkmsd dials a broken one again by itself) or whose daemon stopped
// answering: the daemon is lost, said once, with its class (I/O or
// time-out), not a walk or an entry that merely failed. A reply that made
// no sense fails what asked for it alone. Then recorded as
// cdir_remote_report does. -1.
int report_lost(cdir_run_state_t *run, const char *url, vperror_t *cerr) {
  if (cdir_side_need_reconnect(cerr->code) && cerr->code != VERR_PROTOCOL && !cdir_need_exit(run))
    cdir_side_lost(run, url, cerr);
  return cdir_remote_report(run, cerr, nullptr);
}

// Failure of a request on the open file: logged with the file and the
// daemon's text (the caller's line only has the code's), recorded with the
// connection's code; nothing when its session was started anew
// (renew_file). -1.
int report(vbfile_t *vb) {
  if (renew_file(vb)) return -1;
  CDIR_LOG(request_fail_level(vb) | LOG2_NO_SHELL, "[%s] eno=%d [%s]", vb->name, rf(vb)->cerr.code,
           vperror_str(&rf(vb)->cerr));
  // No reply within the read time-out: the daemon stopped answering. (A
  // broken connection leaves the file to its caller, which may redo it.)
  if (rf(vb)->cerr.code == VERR_TIMEOUT) cdir_side_lost(vb->env.run, vb->url, &rf(vb)->cerr);
  return cdir_remote_report(vb->env.run, &rf(vb)->cerr, nullptr);
}

int open_imp(vbfile_t *vb, const char *path, uint32_t flags) {
  if (rf(vb)->file != nullptr) {
    vb->discard = 1;
    cdir_rfile_close(vb, nullptr);
    vb->discard = 0;
  }
  str_safecopy(vb->name, sizeof(vb->name), path);
  if (need_conn(vb) != 0) return -1;
  rf(vb)->file = kmsd_cli_open(rf(vb)->conn, path, flags);
  if (rf(vb)->file != nullptr) return 0;
  CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "open=[%s] eno=%d [%s]\n", path, rf(vb)->cerr.code, vperror_str(&rf(vb)->cerr));
  // Only the five network codes are worth a second connection; a refusal
  // (access denied, not found) is the answer.
  if (cdir_remote_reconnect(&vb->env, &rf(vb)->conn, vb->url, &rf(vb)->cerr) == 0) {
    rf(vb)->file = kmsd_cli_open(rf(vb)->conn, path, flags);
    if (rf(vb)->file != nullptr) return 0;
  }
  return cdir_remote_report(vb->env.run, &rf(vb)->cerr, nullptr);
}

// Waits for a daemon service to hand out text into buf (blen - 1 bytes and
// a NUL): its length; -1 when a stop comes or the connection's read
// time-out passes without new text (timed_out(seconds) says which wait,
// the time-out is recorded), however readily the daemon answers each poll
// with nothing; k_read_failed when the read fails, left to the caller (its
// record holds why). Empty polls back off from 1 ms to k_poll_max_ms; the
// daemon's own wait in each read paces an idle one.
constexpr int k_read_failed = -2;
template <typename Read, typename Log>
int poll_service(const cdir_side_env_t *env, const kmsd_cli_ctx_t *conn, char *buf, int blen, Read read,
                 Log timed_out) {
  const int timeout_ms = cdir_remote_read_timeout_ms(conn, env->cfg->max_read_timeout);
  const uint64_t start = os_monotonic_ms();
  int pause_ms = 1;
  for (;;) {
    const int n = read(buf, blen - 1);
    if (n < 0) return k_read_failed;
    if (n > 0) {
      buf[n] = '\0';
      return n;
    }
    usleep((useconds_t)pause_ms * 1000);
    if (pause_ms < k_poll_max_ms) pause_ms = pause_ms * 4 > k_poll_max_ms ? k_poll_max_ms : pause_ms * 4;
    if (cdir_need_exit(env->run)) return -1;
    if (os_monotonic_ms() - start >= (uint64_t)timeout_ms) {
      timed_out((timeout_ms + 999) / 1000);
      cdir_verr_check(env->run, VERR_TIMEOUT);
      return -1;
    }
  }
}

char *dup_or_null(const char *s) { return s != nullptr ? os_strdup(s) : nullptr; }

void free_patterns(librdir_param_t *o) {
  os_free(o->include);
  os_free(o->exclude);
  os_free(o->dir_include);
  os_free(o->dir_exclude);
  os_free(o->misc_exclude);
  o->include = o->exclude = o->dir_include = o->dir_exclude = o->misc_exclude = nullptr;
}

kmsd_rdir_opts_t rdir_opts(const librdir_param_t *o) {
  kmsd_rdir_opts_t r;
  r.flags = o->flags;
  r.timeout = o->timeout;
  r.include = o->include;
  r.exclude = o->exclude;
  r.dir_include = o->dir_include;
  r.dir_exclude = o->dir_exclude;
  r.misc_exclude = o->misc_exclude;
  return r;
}

kmsd_mfile_opts_t mfile_opts(const libmfile_param_t *o) {
  kmsd_mfile_opts_t r;
  r.max_mfile_size = (int32_t)o->max_mfile_size;
  r.timeout = o->timeout;
  r.del_flag = o->del_flag;
  r.uid = (uint32_t)o->uid;
  r.gid = (uint32_t)o->gid;
  r.file_mode = o->file_mode;
  r.dir_mode = o->dir_mode;
  return r;
}

int rdir_open_on(vrdir_t *h) {
  const kmsd_rdir_opts_t o = rdir_opts(&h->opts);
  return kmsd_cli_rdir_open(h->remote, h->root, &o);
}

int mfile_open_on(vmfile_t *h) {
  const kmsd_mfile_opts_t o = mfile_opts(&h->opts);
  return kmsd_cli_mfile_open(h->remote, &o);
}

// The batch service's command names, for logs.
const char *batch_name(int cmd) {
  switch (cmd) {
    case MFILE_CMD_READ_FILE_LIST:
      return "read_file_list";
    case MFILE_CMD_CREATE_DIR_LIST:
      return "create_dir_list";
    case MFILE_CMD_WRITE_FILE_LIST:
      return "write_file_list";
    case MFILE_CMD_DEL_FILE_LIST:
      return "del_file_list";
    case MFILE_CMD_DEL_DIR_FILES:
      return "del_dir_files";
    case MFILE_CMD_INIT_SYNC_LIST:
      return "init_sync_list";
    case MFILE_CMD_CREATE_HARDLINK_LIST:
      return "create_hardlink_list";
    case MFILE_CMD_HASH_FILE_LIST:
      return "hash_file_list";
    default:
      return "unknown";
  }
}

// Batch requests whose acceptance is left in flight, at most.
constexpr int k_batch_behind = 8;

// The daemon client's call of a batch command; -1 without a request for a
// type the daemon has no command for.
int batch_send(kmsd_cli_ctx_t *c, int cmd, const char *path, const char *list) {
  switch (cmd) {
    case MFILE_CMD_READ_FILE_LIST:
      return kmsd_cli_mfile_read_file_list(c, path, list);
    case MFILE_CMD_CREATE_DIR_LIST:
      return kmsd_cli_mfile_create_dir_list(c, path, list);
    // Lists of small files to write go without waiting for their
    // acceptance: the engine sends several before it asks for the first
    // one's results, and that question reads the acceptances first.
    case MFILE_CMD_WRITE_FILE_LIST:
      return kmsd_cli_mfile_call_behind(c, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, path, list, k_batch_behind);
    case MFILE_CMD_DEL_FILE_LIST:
      return kmsd_cli_mfile_del_file_list(c, path, list);
    case MFILE_CMD_DEL_DIR_FILES:
      return kmsd_cli_mfile_del_dir_files(c, path, list);
    case MFILE_CMD_INIT_SYNC_LIST:
      return kmsd_cli_mfile_init_sync_list(c, path, list);
    case MFILE_CMD_CREATE_HARDLINK_LIST:
      return kmsd_cli_mfile_create_hardlink_list(c, path, list);
    case MFILE_CMD_HASH_FILE_LIST:
      return kmsd_cli_mfile_hash_file_list(c, path, list);
    default:
      return -1;
  }
}

}  // namespace

// ---- File data ---------------------------------------------------------------------------

int cdir_rfile_open_read(vbfile_t *vb, const char *path) { return open_imp(vb, path, k_read_flags); }

int cdir_rfile_open_write(vbfile_t *vb, const char *path, int keep) {
  const int rc = open_imp(vb, path, keep ? k_keep_flags : k_write_flags);
  // Either open writes a new file that the daemon puts in place at the
  // close: a truncating one a whole file, the other a block update whose
  // new file starts as the old one's data.
  rf(vb)->whole = rc == 0 ? 1 : 0;
  return rc;
}

// The daemon's view of the open file must be a regular file, the one the
// listing described where it carries an identity.
int cdir_rfile_check_listed(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  if (rf(vb)->file == nullptr) return 0;
  os_stat_t st;
  memset(&st, 0, sizeof(st));
  if (kmsd_cli_fstat(rfile(vb), &st) != 0) return 0;  // nothing to compare with
  const bool listed_reg = (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && !(item->type & OS_FILE_FLAG_LINK);
  bool same = !listed_reg || (st.mode & S_IFMT) == S_IFREG || st.mode == 0;
  if (item->ino != 0 && st.ino != 0) same = same && st.ino == item->ino && st.dev == item->dev;
  if (same) return 0;
  CDIR_LOG(LOG2_ERR, "i_open [%s] error: changed during the run, not the entry listed (dev=%llx ino=%llx, listed %llx %llx)",
           path, (unsigned long long)st.dev, (unsigned long long)st.ino, (unsigned long long)item->dev,
           (unsigned long long)item->ino);
  cdir_verr_check(vb->env.run, VERR_FILE_CHANGED);
  return -1;
}

int cdir_rfile_changed(vbfile_t *vb, const mstat_item_t *item) {
  if (rf(vb)->file == nullptr) return 0;
  os_stat_t now;
  memset(&now, 0, sizeof(now));
  if (kmsd_cli_fstat(rfile(vb), &now) != 0) {
    // A lost connection is a failure of the copy; anything else cannot tell.
    if (cdir_side_need_reconnect(rf(vb)->cerr.code)) return report(vb);
    return 0;
  }
  return cdir_source_moved_on(&vb->env.sides[CDIR_SRC], &now, item);
}

int cdir_rfile_read_check(vbfile_t *vb, const mstat_item_t *item, const char *path) {
  if (cdir_rfile_check_listed(vb, item, path) != 0) return -2;
  return cdir_rfile_changed(vb, item);
}

int cdir_rfile_pread(vbfile_t *vb, void *buf, int len, uint64_t offset) {
  if (rf(vb)->file == nullptr) return -1;
  if (len <= 0) return 0;
  const int n = kmsd_cli_pread(rfile(vb), buf, (uint32_t)len, (int64_t)offset);
  if (n < 0) return report(vb);
  return n;
}

int cdir_rfile_pwrite(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  if (len <= 0) return 0;
  if (rf(vb)->file == nullptr) return -1;
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  while (done < len) {
    const int n = kmsd_cli_pwrite(rfile(vb), p + done, (uint32_t)(len - done), (int64_t)(offset + (uint64_t)done));
    if (n < 0) return report(vb);
    if (n == 0) {
      // The daemon took nothing more and said nothing: its disk is full.
      CDIR_LOG(LOG2_ERR, "pwrite=[%s] wrote 0 of %d bytes", vb->name, len - done);
      cdir_verr_check(vb->env.run, VERR_DISK_FULL);
      return -1;
    }
    done += n;
  }
  return done;
}

int cdir_rfile_pread_ahead(vbfile_t *vb, void *buf, int len, uint64_t offset, uint64_t end) {
  if (rf(vb)->file == nullptr) return -1;
  if (len <= 0) return 0;
  const int n = kmsd_cli_pread_ahead(rfile(vb), buf, (uint32_t)len, (int64_t)offset, (int64_t)end, k_read_window);
  if (n < 0) return report(vb);
  return n;
}

int cdir_rfile_pwrite_behind(vbfile_t *vb, const void *buf, int len, uint64_t offset) {
  if (len <= 0) return 0;
  if (rf(vb)->file == nullptr) return -1;
  const int n = kmsd_cli_pwrite_behind(rfile(vb), buf, (uint32_t)len, (int64_t)offset, k_write_window);
  if (n < 0) return report(vb);
  // A daemon without writes in flight may write less; the rest goes as
  // vbfile_pwrite sends it.
  if (n < len) {
    const int rest = cdir_rfile_pwrite(vb, static_cast<const char *>(buf) + n, len - n, offset + (uint64_t)n);
    return rest < 0 ? -1 : n + rest;
  }
  return n;
}

int cdir_rfile_flush(vbfile_t *vb) {
  if (rf(vb)->file == nullptr) return 0;
  if (kmsd_cli_flush(rfile(vb)) != 0) return report(vb);
  return 0;
}

int cdir_rfile_truncate(vbfile_t *vb, uint64_t length) {
  if (rf(vb)->file == nullptr) return -1;
  if (kmsd_cli_ftruncate(rfile(vb), (int64_t)length) != 0) return report(vb);
  return 0;
}

// Attributes and close travel in one request, and the daemon puts a file
// written whole in place with it: a failure there means the file may not
// be there (reported). The handle is gone either way.
int cdir_rfile_close(vbfile_t *vb, const os_file_lstat_t *st) {
  if (rf(vb)->file == nullptr) return 0;
  kmsd_cli_file_t *f = rfile(vb);
  rf(vb)->file = nullptr;
  const bool whole = rf(vb)->whole != 0;
  rf(vb)->whole = 0;
  if (vb->discard && whole) {
    // Request 14 has the daemon drop what the handle wrote whole (the
    // temporary goes, the old file stays); the close then has nothing to
    // put in place. Without it (a connection gone) the daemon drops it
    // when it frees the handle.
    const int dropped = kmsd_cli_fd_op14(f);
    if (dropped != 0)
      CDIR_LOG(request_fail_level(vb), "discard [%s] error: %s", vb->name, vperror_str(&rf(vb)->cerr));
    kmsd_cli_close(f);
    return dropped != 0 ? cdir_remote_report(vb->env.run, &rf(vb)->cerr, nullptr) : 0;
  }
  const int rc = st != nullptr ? kmsd_cli_close_set_lstat(f, st) : kmsd_cli_close(f);
  if (rc != 0 && !vb->discard) return report(vb);
  return 0;
}

int cdir_rfile_attach(vbfile_t *vb, cdir_side_t *side) {
  // The side's set-up connection, when no other object took it over; else
  // one of its own, now, so an unreachable daemon fails the start rather
  // than every file.
  rf(vb)->conn = side->conn;
  side->conn = nullptr;
  if (rf(vb)->conn != nullptr) {
    // The connection reports into the object's own record from now on.
    kmsd_cli_set_errp(rf(vb)->conn, &rf(vb)->cerr);
    return 0;
  }
  rf(vb)->conn = cdir_remote_conn_open(&vb->env, side->url, &rf(vb)->cerr);
  if (rf(vb)->conn != nullptr) return 0;
  if (vb->errp != nullptr) vperror_copy(vb->errp, &rf(vb)->cerr);
  return -1;
}

int cdir_rfile_init(vbfile_t *vb) {
  void *mem = os_malloc0(sizeof(cdir_rfile_t));
  if (mem == nullptr) return -1;
  vb->back = new (mem) cdir_rfile_t{};
  return 0;
}

void cdir_rfile_exit(vbfile_t *vb) {
  cdir_rfile_t *r = rf(vb);
  if (r == nullptr) return;
  cdir_remote_conn_end(vb->env.run, r->conn);
  if (r->conn != nullptr) cdir_remote_conn_close(r->conn);
  r->~cdir_rfile_t();
  os_free(r);
  vb->back = nullptr;
}

// A daemon's file is no file of this process.
os_file_t *cdir_rfile_local(const vbfile_t *) { return nullptr; }
int64_t cdir_rfile_blocks(const vbfile_t *) { return -1; }
const char *cdir_rfile_fail_text(const vbfile_t *vb) {
  const vperror_t *e = &rf(vb)->cerr;
  return e->code != 0 && e->msg[0] != '\0' ? e->msg : nullptr;
}

int cdir_rfile_xattr_set(vbfile_t *vb, const char *name, const void *buf, int len) {
  const size_t nl = strlen(name);
  if (rf(vb)->file == nullptr || len < 0 || nl == 0 || nl > 255) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The name and its NUL, then the value and a NUL the daemon takes off
  // (it ends a text command's data), so that a value's own last NUL stays.
  char *data = static_cast<char *>(os_malloc(nl + 2 + static_cast<size_t>(len)));
  if (data == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(data, name, nl + 1);
  if (len > 0) memcpy(data + nl + 1, buf, static_cast<size_t>(len));
  data[nl + 1 + static_cast<size_t>(len)] = '\0';
  const int rc = kmsd_cli_file_ioctl(rfile(vb), KMSD_IOCTL_FSETXATTR, data, static_cast<int>(nl + 2) + len);
  os_free(data);
  if (rc == 0) return 0;
  const int code = rf(vb)->cerr.code;
  if (renew_file(vb)) {
    errno = EIO;
    return -1;
  }
  // A refusal stays one (its line reads "Access denied").
  errno = code == VERR_NOT_SUPPORTED || code == VERR_NOT_IMPLEMENTED ? EOPNOTSUPP
          : code == VERR_ACCESS_DENIED                               ? EACCES
                                                                     : verr_2_posix(code != 0 ? code : VERR_GENERAL);
  return -1;
}

int cdir_rfile_cancel(vbfile_t *vb) { return rf(vb)->conn != nullptr ? cdir_remote_conn_cancel(rf(vb)->conn) : 0; }

int cdir_rfile_hash_init(vbfile_t *vb, const vbfile_hash_cfg_t *cfg) {
  if (rf(vb)->file == nullptr) {
    cdir_verr_check(vb->env.run, VERR_INVALID_STATE);
    return -1;
  }
  // Every file hashes from a fresh state: the state buffer still holds the
  // last window of the previous file, which is no state of this one.
  if (kmsd_cli_hash_init(rfile(vb), cfg->flags, cfg->block_size, cfg->threaded, nullptr) != 0) {
    if (renew_file(vb)) return -1;
    const int code = rf(vb)->cerr.code;
    if (code == VERR_NOT_SUPPORTED || code == VERR_NOT_IMPLEMENTED) {
      CDIR_LOG(LOG2_WARN, "hash_init [%s]: the daemon has no block hashing (%s), the whole file is copied", vb->name,
               vperror_str(&rf(vb)->cerr));
      return -2;
    }
    CDIR_LOG(LOG2_ERR, "hash_init [%s] eno=%d [%s]", vb->name, code, vperror_str(&rf(vb)->cerr));
    return cdir_remote_report(vb->env.run, &rf(vb)->cerr, nullptr);
  }
  return 0;
}

int cdir_rfile_hash_window(vbfile_t *vb, uint64_t offset, int len, char *out, int cap) {
  if (rf(vb)->file == nullptr) return VERR_INVALID_STATE;
  if (kmsd_cli_hash_cal(rfile(vb), (int64_t)offset, (uint32_t)len, out, cap) == 0) return 0;
  const int code = rf(vb)->cerr.code != 0 ? rf(vb)->cerr.code : VERR_GENERAL;
  return renew_file(vb) ? VERR_CONN_RESET : code;
}

int cdir_rfile_hash_block_list(vbfile_t *vb, char *out, int cap) {
  if (rf(vb)->file == nullptr || kmsd_cli_hash_get2(rfile(vb), out, cap) != 0) {
    if (rf(vb)->file == nullptr) {
      cdir_verr_check(vb->env.run, VERR_INVALID_STATE);
      return -1;
    }
    return report(vb);
  }
  return 0;
}

int cdir_rfile_extent_read(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  if (cap == 0) return 0;
  if (rf(vb)->file == nullptr) return -1;
  const int n = kmsd_cli_cpread(rf(vb)->file, req, req_len, out, cap);
  if (n < 0) return report(vb);
  return n;
}

int cdir_rfile_extent_write(vbfile_t *vb, const void *req, int req_len, void *out, int cap) {
  if (cap == 0) return 0;
  if (rf(vb)->file == nullptr) return -1;
  const int n = kmsd_cli_cpwrite(rf(vb)->file, req, req_len, out, cap);
  if (n < 0) return report(vb);
  return n;
}

// ---- Enumerator ----------------------------------------------------------------------------

// The listing asked ahead: the directories of the walk go to the daemon
// several per exchange, and each reply hands out the text of every
// directory the daemon could list by then, so that a directory costs a
// share of one round trip rather than a request of its own and a read per
// stream. The daemon lists in the order asked, and the text of the oldest
// directory owed comes first.
struct cdir_rlist_s {
  // Directories asked and not handed out to their end, oldest first (each
  // owned); the first `sent` of them went to the daemon. The root's
  // listing, which the service starts with on its own, comes before them
  // while root_owed is set.
  char **names;
  uint32_t cap;
  uint32_t n;
  uint32_t sent;
  uint8_t root_owed;
  // A piece of the oldest directory owed was handed out.
  uint8_t head_started;
  // The text of that directory handed out, per stream (0 files, 1
  // subdirectories; the pieces' marker bytes left out): its bytes and the
  // running check of them. The daemon cuts its pieces from whatever each
  // stream holds at that moment, so a new session cuts the same text
  // elsewhere and may interleave the streams otherwise: on a new session
  // that many bytes of each stream are read again without being handed out
  // (redo set while any is owed; redo_bytes and redo_sum gather them), a
  // piece that runs past them has only its rest handed out, and the text
  // read again must be the same, or the listing fails.
  uint64_t head_bytes[2];
  uint64_t head_sum[2];
  uint8_t redo;
  uint64_t redo_bytes[2];
  uint64_t redo_sum[2];
  // Pieces of one stream at most this long (fits the reader's buffer).
  int chunk;
  // The last reply: its pieces from pos on are still to be handed out.
  char *buf;
  uint32_t buf_cap;
  uint32_t len;
  uint32_t pos;
};

namespace {

// The most one exchange brings (the daemon hands out no more either), and
// how many of the largest pieces it has room for below that: a reader
// with a small buffer takes smaller replies too.
constexpr uint32_t k_list_reply_cap = 1024 * 1024;
constexpr uint32_t k_list_reply_pieces = 4;

void rlist_free(cdir_rlist_s *l) {
  if (l == nullptr) return;
  for (uint32_t i = 0; i < l->n; i++) os_free(l->names[i]);
  os_free(l->names);
  os_free(l->buf);
  os_free(l);
}

// The asked-ahead listing for h when its daemon and its mode allow one
// (per-directory listing, a reader's buffer of bs bytes that holds a
// piece); NULL otherwise, or when memory is short (the plain exchange
// serves then).
cdir_rlist_s *rlist_new(vrdir_t *h) {
  const int bs = h->env.cfg->bs;
  if ((h->opts.flags & RDIR_FLAG_RECURSIVE) != 0 || !kmsd_cli_rdir_list_ok(h->remote) ||
      bs - 1 < KMSD_RDIR_LIST_CHUNK_MIN)
    return nullptr;
  cdir_rlist_s *l = (cdir_rlist_s *)os_malloc0(sizeof(cdir_rlist_s));
  if (l == nullptr) return nullptr;
  l->chunk = bs - 1 < KMSD_RDIR_LIST_CHUNK_MAX ? bs - 1 : KMSD_RDIR_LIST_CHUNK_MAX;
  const uint32_t room = k_list_reply_pieces * ((uint32_t)l->chunk + KMSD_RDIR_LIST_HDR);
  l->buf_cap = room < k_list_reply_cap ? room : k_list_reply_cap;
  l->buf = (char *)os_malloc(l->buf_cap);
  if (l->buf == nullptr) {
    os_free(l);
    return nullptr;
  }
  l->root_owed = 1;
  return l;
}

// A listing that brought nothing new for the read time-out: its daemon may
// answer every request, but with nothing, which is as good as no answer.
// Said once, as the daemon's loss with the time-out class.
void listing_timed_out(const vrdir_t *h, int secs) {
  vperror_t e;
  memset(&e, 0, sizeof(e));
  VPERROR_SET(&e, VERR_TIMEOUT, "no listing text within the read time-out (%d s)", secs);
  cdir_side_lost(h->env.run, h->url, &e);
}

// The listing text of the service into buf, as it hands it out to a plain
// read.
int rdir_read_text(vrdir_t *h, char *buf, int blen) {
  const cdir_side_env_t *env = &h->env;
  if (h->remote == nullptr) return cdir_remote_report(env->run, &h->cerr, nullptr);
  const int n = poll_service(
      env, h->remote, buf, blen, [h](char *b, int n) { return kmsd_cli_rdir_read_item_list(h->remote, b, n); },
      [h](int secs) { listing_timed_out(h, secs); });
  return n != k_read_failed ? n : report_lost(env->run, h->url, &h->cerr);
}

}  // namespace

vrdir_t *cdir_rdir_open(cdir_side_t *side, int is_dst, librdir_param_t *opts) {
  cdir_run_state_t *run = side->env.run;
  vrdir_t *h = (vrdir_t *)os_malloc0(sizeof(vrdir_t));
  if (h == nullptr) return nullptr;
  h->ops = side->ops;
  h->errp = opts->errp != nullptr ? opts->errp : run->errp;
  h->env = side->env;
  // The enumerator takes over the side's connection (or opens its own when
  // another object took it).
  h->remote = side->conn;
  side->conn = nullptr;
  if (h->remote != nullptr)
    kmsd_cli_set_errp(h->remote, &h->cerr);
  else
    h->remote = cdir_remote_conn_open(&side->env, side->url, &h->cerr);
  if (h->remote == nullptr) {
    vperror_copy(h->errp, &h->cerr);
    os_free(h);
    return nullptr;
  }
  if (side->not_exist && is_dst) {
    // Through the side's table: the root is an entry of the side, made on
    // its entry connection.
    if (side->ops->make_root(side, 0) < 0) {
      kmsd_cli_exit(h->remote);
      os_free(h);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
  }
  h->url = os_strdup(side->url);
  h->root = os_strdup(side->path);
  h->opts = *opts;
  h->opts.include = dup_or_null(opts->include);
  h->opts.exclude = dup_or_null(opts->exclude);
  h->opts.dir_include = dup_or_null(opts->dir_include);
  h->opts.dir_exclude = dup_or_null(opts->dir_exclude);
  h->opts.misc_exclude = dup_or_null(opts->misc_exclude);
  if (h->url == nullptr || h->root == nullptr || rdir_open_on(h) != 0) {
    if (h->url == nullptr || h->root == nullptr) VPERROR_SET(&h->cerr, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    // The record is the log's: the caller prints set-up's failure once.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "rdir_open [%s] eno=%d [%s]", side->path, h->cerr.code, vperror_str(&h->cerr));
    cdir_remote_report(run, &h->cerr, h->errp);
    if (cdir_side_need_reconnect(h->cerr.code)) cdir_side_lost_at_set_up(run, side->url, &h->cerr, h->errp);
    kmsd_cli_exit(h->remote);
    free_patterns(&h->opts);
    os_free(h->url);
    os_free(h->root);
    os_free(h);
    return nullptr;
  }
  h->rlist = rlist_new(h);
  return h;
}

namespace {

// A listing service opened again lists its root at once: that text is not
// the listing the engine is waiting for. It is read to its two end records
// (files, then directories) and dropped, so that the next text is the
// directory asked for. A recursive listing is one stream of the whole tree
// and cannot be started again midway. 0 / -1 (reported).
int drop_root_listing(vrdir_t *h) {
  const cdir_side_env_t *env = &h->env;
  if (h->opts.flags & RDIR_FLAG_RECURSIVE) {
    CDIR_LOG(LOG2_ERR, "rdir [%s]: a recursive listing cannot be resumed on a new connection", h->root);
    VPERROR_SET(&h->cerr, VERR_CONN_ABORTED, "%s", verr2str(VERR_CONN_ABORTED));
    return cdir_remote_report(env->run, &h->cerr, nullptr);
  }
  constexpr int k_cap = 64 * 1024;
  char *buf = static_cast<char *>(os_malloc(k_cap));
  if (buf == nullptr) {
    cdir_verr_check(env->run, VERR_NO_MEMORY);
    return -1;
  }
  int ends = 0;
  int rc = 0;
  while (ends < 2) {
    const int n = rdir_read_text(h, buf, k_cap);
    if (n <= 0) {
      rc = -1;
      break;
    }
    if (memchr(buf, '\r', (size_t)n) != nullptr) ends++;
  }
  os_free(buf);
  return rc;
}

// The asked-ahead listing on a new connection after the old one broke (or
// its session was lost with a restarted daemon): the service is opened
// again and every directory owed is asked for once more, in its order; the
// pieces of the oldest one already handed out are read again and checked,
// not handed out twice. 0 / -1 (reported).
int rlist_resume(vrdir_t *h, cdir_rlist_s *l) {
  cdir_run_state_t *run = h->env.run;
  if (!cdir_side_need_reconnect(h->cerr.code)) return cdir_remote_report(run, &h->cerr, nullptr);
  if (cdir_remote_reconnect(&h->env, &h->remote, h->url, &h->cerr) != 0) return cdir_remote_report(run, &h->cerr, nullptr);
  if (rdir_open_on(h) != 0) return cdir_remote_report(run, &h->cerr, nullptr);
  if (!kmsd_cli_rdir_list_ok(h->remote)) {
    VPERROR_SET(&h->cerr, VERR_NOT_SUPPORTED, "the daemon no longer lists several directories per exchange");
    return cdir_remote_report(run, &h->cerr, nullptr);
  }
  // The root's listing that the new service starts with is owed, or it is
  // not what comes next.
  if (!l->root_owed && drop_root_listing(h) != 0) return -1;
  l->sent = 0;
  l->len = l->pos = 0;
  l->redo = l->head_started;
  for (int i = 0; i < 2; i++) l->redo_bytes[i] = l->redo_sum[i] = 0;
  return 0;
}

// A piece of the oldest directory read again on a new session
// (rlist_resume): the part of its stream's text that was handed out before
// is checked against what was handed out. The bytes of its text taken so
// (the rest, if any, is new text to hand out), or -1 when the text is not
// the same (reported).
int rlist_recheck(vrdir_t *h, cdir_rlist_s *l, const char *piece, uint32_t n) {
  const int st = piece[0] == 'D' ? 1 : 0;
  const char *text = piece + 1;
  const uint32_t len = n - 1;
  const uint64_t owed = l->head_bytes[st] - l->redo_bytes[st];
  const uint32_t take = owed < len ? (uint32_t)owed : len;
  l->redo_bytes[st] += take;
  l->redo_sum[st] = hash_crc64(text, (int)take, l->redo_sum[st]);
  const bool has_end = memchr(text, '\r', len) != nullptr;
  bool same = true;
  // A stream that ends before the bytes handed out is shorter now; the
  // subdirectory stream's end closes the directory, so the file stream
  // must be whole by then.
  if (has_end && l->redo_bytes[st] < l->head_bytes[st]) same = false;
  if (st == 1 && has_end && l->redo_bytes[0] < l->head_bytes[0]) same = false;
  if (take != 0 && l->redo_bytes[st] == l->head_bytes[st] && l->redo_sum[st] != l->head_sum[st]) same = false;
  if (same) {
    if (l->redo_bytes[0] == l->head_bytes[0] && l->redo_bytes[1] == l->head_bytes[1]) l->redo = 0;
    return (int)take;
  }
  CDIR_LOG(LOG2_ERR, "rdir [%s]: a directory's listing changed while it was read again on a new session", h->root);
  l->len = l->pos = 0;
  l->redo = 0;
  VPERROR_SET(&h->cerr, VERR_FILE_CHANGED, "%s", verr2str(VERR_FILE_CHANGED));
  return cdir_remote_report(h->env.run, &h->cerr, nullptr);
}

// Hands out the next piece of the last reply into buf (blen bytes, NUL
// added): its length; 0 when the reply is used up; -1 for a malformed
// reply (reported).
int rlist_take(vrdir_t *h, cdir_rlist_s *l, char *buf, int blen) {
  const char *piece = nullptr;
  uint32_t n = 0;
  const uint32_t max = (uint32_t)(blen - 1) < (uint32_t)l->chunk ? (uint32_t)(blen - 1) : (uint32_t)l->chunk;
  int r;
  for (;;) {
    r = kmsd_rdir_list_next(l->buf, l->len, &l->pos, max, &piece, &n);
    if (r <= 0 || !l->redo) break;
    const int took = rlist_recheck(h, l, piece, n);
    if (took < 0) return -1;
    if ((uint32_t)took + 1 < n) {
      // The new text after what was read again goes out as a piece of its
      // own, with its stream's marker.
      const uint32_t rest = n - 1 - (uint32_t)took;
      buf[0] = piece[0];
      memmove(buf + 1, piece + 1 + took, rest);
      piece = buf;
      n = rest + 1;
      break;
    }
  }
  if (r == 0) return 0;
  if (r < 0) {
    CDIR_LOG(LOG2_ERR, "rdir [%s]: malformed listing reply at byte %u of %u", h->root, l->pos, l->len);
    l->len = l->pos = 0;
    VPERROR_SET(&h->cerr, VERR_INVALID_DATA, "%s", verr2str(VERR_INVALID_DATA));
    return cdir_remote_report(h->env.run, &h->cerr, nullptr);
  }
  if (piece[0] == 'D' && memchr(piece, '\r', n) != nullptr) {
    // The subdirectory stream's end closes the oldest directory owed.
    if (l->root_owed) {
      l->root_owed = 0;
    } else if (l->n > 0) {
      os_free(l->names[0]);
      memmove(l->names, l->names + 1, (l->n - 1) * sizeof(char *));
      l->n--;
      if (l->sent > 0) l->sent--;
    }
    l->head_started = 0;
    for (int i = 0; i < 2; i++) l->head_bytes[i] = l->head_sum[i] = 0;
  } else {
    const int st = piece[0] == 'D' ? 1 : 0;
    l->head_started = 1;
    l->head_bytes[st] += n - 1;
    l->head_sum[st] = hash_crc64(piece + 1, (int)(n - 1), l->head_sum[st]);
  }
  if (piece != buf) memcpy(buf, piece, n);
  return (int)n;
}

// One exchange: the directories not sent yet go out, the reply's pieces
// replace the used-up one. The reply's length (0: nothing came in the
// daemon's wait), or -1 (reported).
int rlist_exchange(vrdir_t *h, cdir_rlist_s *l) {
  if (h->remote == nullptr) return cdir_remote_report(h->env.run, &h->cerr, nullptr);
  // One new connection per exchange, as for any request of the run.
  for (int attempt = 0;; attempt++) {
    const int n = kmsd_cli_rdir_list(h->remote, l->names + l->sent, (int)(l->n - l->sent), l->chunk, l->buf,
                                     (int)l->buf_cap);
    if (n >= 0) {
      l->sent = l->n;
      l->len = (uint32_t)n;
      l->pos = 0;
      return n;
    }
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "rdir_list [%s] eno=%d [%s]", h->root, h->cerr.code, vperror_str(&h->cerr));
    if (attempt > 0 || rlist_resume(h, l) != 0) return attempt > 0 ? cdir_remote_report(h->env.run, &h->cerr, nullptr) : -1;
  }
}

}  // namespace

int cdir_rdir_enum(vrdir_t *h, const char *dir) {
  if (cdir_rlist_s *l = h->rlist) {
    // Asked for with the next exchange.
    if (l->n == l->cap) {
      const uint32_t ncap = l->cap != 0 ? l->cap * 2 : 32;
      char **nn = (char **)os_realloc(l->names, ncap * sizeof(char *));
      if (nn == nullptr) {
        cdir_verr_check(h->env.run, VERR_NO_MEMORY);
        return -1;
      }
      l->names = nn;
      l->cap = ncap;
    }
    char *d = os_strdup(dir != nullptr ? dir : "");
    if (d == nullptr) {
      cdir_verr_check(h->env.run, VERR_NO_MEMORY);
      return -1;
    }
    l->names[l->n++] = d;
    return 0;
  }
  if (h->remote != nullptr && kmsd_cli_rdir_enum(h->remote, dir) == 0) return 0;
  if (h->remote != nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "kmsd_rdir_enum=[%s] eno=%d [%s]\n", dir, h->cerr.code,
             vperror_str(&h->cerr));
    // The listing service lived on the lost connection: reopen it on the
    // new one, drop the root listing it starts with, and ask again.
    if (cdir_remote_reconnect(&h->env, &h->remote, h->url, &h->cerr) == 0) {
      if (rdir_open_on(h) != 0) return cdir_remote_report(h->env.run, &h->cerr, nullptr);
      if (drop_root_listing(h) != 0) return -1;
      if (kmsd_cli_rdir_enum(h->remote, dir) == 0) return 0;
    }
  }
  return cdir_remote_report(h->env.run, &h->cerr, nullptr);
}

int cdir_rdir_read(vrdir_t *h, char *buf, int blen) {
  cdir_rlist_s *l = h->rlist;
  if (l == nullptr) return rdir_read_text(h, buf, blen);
  const cdir_side_env_t *env = &h->env;
  const int n = poll_service(
      env, h->remote, buf, blen,
      [h, l](char *b, int cap) {
        const int n = rlist_take(h, l, b, cap + 1);
        if (n != 0) return n;
        const int got = rlist_exchange(h, l);
        if (got <= 0) return got;
        return rlist_take(h, l, b, cap + 1);
      },
      [h](int secs) { listing_timed_out(h, secs); });
  return n != k_read_failed ? n : report_lost(env->run, h->url, &h->cerr);
}

int cdir_rdir_cancel(vrdir_t *h) { return h->remote != nullptr ? cdir_remote_conn_cancel(h->remote) : 0; }

void cdir_rdir_close(vrdir_t *h) {
  cdir_remote_conn_end(h->env.run, h->remote);
  if (h->remote != nullptr) {
    kmsd_cli_rdir_close(h->remote);
    kmsd_cli_exit(h->remote);
    h->remote = nullptr;
  }
  rlist_free(h->rlist);
  h->rlist = nullptr;
  free_patterns(&h->opts);
}

// ---- Batch channel ---------------------------------------------------------------------------

vmfile_t *cdir_rbatch_open(cdir_side_t *side, libmfile_param_t *opts) {
  cdir_run_state_t *run = side->env.run;
  vmfile_t *h = (vmfile_t *)os_malloc0(sizeof(vmfile_t));
  if (h == nullptr) return nullptr;
  h->ops = side->ops;
  h->errp = opts->errp != nullptr ? opts->errp : run->errp;
  h->env = side->env;
  h->opts = *opts;
  h->url = os_strdup(side->url);
  h->remote = h->url != nullptr ? cdir_remote_conn_open(&side->env, side->url, &h->cerr) : nullptr;
  if (h->remote == nullptr) {
    vperror_copy(h->errp, &h->cerr);
    os_free(h->url);
    os_free(h);
    return nullptr;
  }
  if (mfile_open_on(h) != 0) {
    CDIR_LOG(LOG2_ERR, "mfile_open [%s] eno=%d [%s]", side->path, h->cerr.code, vperror_str(&h->cerr));
    cdir_remote_report(run, &h->cerr, h->errp);
    kmsd_cli_exit(h->remote);
    os_free(h->url);
    os_free(h);
    return nullptr;
  }
  return h;
}

namespace {

// Before a request on the channel: results nobody will read (a collection
// was given up) are dropped with the service that holds them, closed and
// opened again on the same connection. 0, or -1 when the new service did
// not open (logged; the caller reports h->cerr).
int service_in_step(vmfile_t *h) {
  if (h->remote == nullptr || !h->out_of_step) return 0;
  h->out_of_step = 0;
  h->reconnects++;
  CDIR_LOG(LOG2_DBG, "batch service replaced: a collection was given up");
  kmsd_cli_mfile_close(h->remote);
  if (mfile_open_on(h) == 0) return 0;
  CDIR_LOG(LOG2_ERR, "mfile_open eno=%d [%s]", h->cerr.code, vperror_str(&h->cerr));
  return -1;
}

}  // namespace

int cdir_rbatch_call(vmfile_t *h, int cmd, const char *path, const char *list) {
  if (cmd == MFILE_CMD_DEL_DIR_LIST || cmd == MFILE_CMD_DEL_DIR_DIRS || cmd < MFILE_CMD_READ_FILE_LIST ||
      cmd > MFILE_CMD_HASH_FILE_LIST) {
    CDIR_LOG(LOG2_ERR, "invaild type=%d", cmd);
    VPERROR_SET(h->errp, VERR_NOT_SUPPORTED, "invaild type=%d", cmd);
    cdir_verr_check(h->env.run, VERR_NOT_SUPPORTED);
    return -1;
  }
  if (service_in_step(h) != 0) return cdir_remote_report(h->env.run, &h->cerr, nullptr);
  if (h->remote != nullptr && batch_send(h->remote, cmd, path, list) == 0) return 0;
  if (h->remote != nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "[%s] dir=%s eno=%d [%s]\n", batch_name(cmd), path, h->cerr.code,
             vperror_str(&h->cerr));
    if (cdir_remote_reconnect(&h->env, &h->remote, h->url, &h->cerr) == 0) {
      h->reconnects++;
      if (mfile_open_on(h) == 0 && batch_send(h->remote, cmd, path, list) == 0) return 0;
    }
  }
  return cdir_remote_report(h->env.run, &h->cerr, nullptr);
}

char *cdir_rbatch_req_begin(vmfile_t *, vmfile_req_t *r, int cmd, const char *path, uint32_t room) {
  // Only the lists sent without waiting are worth their own buffers.
  if (cmd != MFILE_CMD_WRITE_FILE_LIST) return nullptr;
  if (r->back == nullptr) r->back = kmsd_cli_mreq_new();
  kmsd_cli_mreq_t *m = static_cast<kmsd_cli_mreq_t *>(r->back);
  return m != nullptr ? kmsd_cli_mreq_begin(m, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, path, room) : nullptr;
}

int cdir_rbatch_req_send(vmfile_t *h, vmfile_req_t *r, uint32_t len) {
  kmsd_cli_mreq_t *m = static_cast<kmsd_cli_mreq_t *>(r->back);
  if (m == nullptr) return -1;
  if (service_in_step(h) != 0) return cdir_remote_report(h->env.run, &h->cerr, nullptr);
  if (h->remote != nullptr && kmsd_cli_mfile_send_made(h->remote, m, len, k_batch_behind) == 0) return 0;
  if (h->remote != nullptr) {
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "[%s] eno=%d [%s]\n", batch_name(MFILE_CMD_WRITE_FILE_LIST), h->cerr.code,
             vperror_str(&h->cerr));
    // A request still whole goes once more on a new connection.
    if (kmsd_cli_mreq_made(m) && cdir_remote_reconnect(&h->env, &h->remote, h->url, &h->cerr) == 0) {
      h->reconnects++;
      if (mfile_open_on(h) == 0 && kmsd_cli_mfile_send_made(h->remote, m, len, k_batch_behind) == 0) return 0;
    }
  }
  return cdir_remote_report(h->env.run, &h->cerr, nullptr);
}

void cdir_rbatch_req_reclaim(vmfile_t *h, vmfile_req_t *r) {
  if (h->remote == nullptr) return;
  if (r->back == nullptr) r->back = kmsd_cli_mreq_new();
  if (r->back != nullptr) kmsd_cli_mreq_reclaim(h->remote, static_cast<kmsd_cli_mreq_t *>(r->back));
}

void cdir_rbatch_req_free(vmfile_req_t *r) { kmsd_cli_mreq_free(static_cast<kmsd_cli_mreq_t *>(r->back)); }

// Sessions a batch channel starts anew after one was lost, at most: a
// daemon that loses every session it is given is not fed the run's work.
constexpr uint32_t k_batch_renewals = 4;

namespace {

// The batch channel's session is gone while results were awaited (the
// daemon restarted, or the recovery of a broken stream failed): when the
// daemon answers a new connection, the channel goes on a new session with
// a new service, and the requests sent on the old one get no results (the
// caller sees reconnects move and redoes them). true then; false when the
// daemon is lost (cdir_remote_reconnect says so) or the run stops.
bool renew_batch(vmfile_t *h) {
  cdir_run_state_t *run = h->env.run;
  // A daemon that stopped answering keeps its session: a new one would
  // only wait as long again.
  if (!cdir_side_need_reconnect(h->cerr.code) || h->cerr.code == VERR_TIMEOUT || h->renewals >= k_batch_renewals ||
      cdir_need_exit(run) || run->daemon_lost.load() != 0)
    return false;
  CDIR_LOG(LOG2_WARN | LOG2_NO_SHELL, "batch session lost (%s): starting a new one", vperror_str(&h->cerr));
  if (cdir_remote_reconnect(&h->env, &h->remote, h->url, &h->cerr) != 0) return false;
  h->renewals++;
  h->reconnects++;
  h->out_of_step = 0;
  if (mfile_open_on(h) != 0) {
    CDIR_LOG(LOG2_ERR, "mfile_open eno=%d [%s]", h->cerr.code, vperror_str(&h->cerr));
    return false;
  }
  return true;
}

}  // namespace

int cdir_rbatch_result(vmfile_t *h, char *buf, int blen, const char *name) {
  const cdir_side_env_t *env = &h->env;
  if (h->remote == nullptr) return cdir_remote_report(env->run, &h->cerr, nullptr);
  const int n = poll_service(
      env, h->remote, buf, blen,
      [h, name](char *b, int n) { return kmsd_cli_mfile_get_list_ret(h->remote, b, n, name); },
      [h](int secs) {
        // The collection says it with the files it gives up.
        VPERROR_SET(&h->cerr, VERR_TIMEOUT, "no result within the read time-out (%d s)", secs);
      });
  if (n != k_read_failed) return n;
  if (renew_batch(h)) {
    memset(&h->cerr, 0, sizeof(h->cerr));
    return -1;
  }
  return cdir_remote_report(env->run, &h->cerr, nullptr);
}

int cdir_rbatch_cancel(vmfile_t *h) { return h->remote != nullptr ? cdir_remote_conn_cancel(h->remote) : 0; }

void cdir_rbatch_close(vmfile_t *h) {
  if (h->remote == nullptr) return;
  cdir_remote_conn_end(h->env.run, h->remote);
  kmsd_cli_mfile_close(h->remote);
  kmsd_cli_exit(h->remote);
  h->remote = nullptr;
}
