// The remote back-end of a side: the set-up of a remote side (root entry,
// file system, default ids), the entry operations on the side's entry
// connection, and the ops table (the objects' entries are in
// remote_objects.cpp, the daemon connections in remote_conn.cpp).
#include <errno.h>
#include <atomic>
#include <new>
#include <mutex>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>
#include <string_view>

#include "cdir_remote.h"
#include "cdir_log.h"
#include "libkmcli/kmcli.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"

// The entry connection of a remote side: opened on first use, one request
// at a time (entries run on the work thread, the command-server thread and
// the copy lanes).
struct cdir_remote_entry_s {
  std::mutex lock;
  kmsd_cli_ctx_t *conn = nullptr;
  vperror_t cerr{};  // the connection's error record
  // Directories readied for the run's writes and not let go yet (r_dir_enter).
  std::mutex entered_lock;
  std::set<std::string> entered;
  // The daemon answered that it removes no attribute: not asked again.
  std::atomic<bool> no_xattr_remove{false};
  // The daemon answered that it judges no directory's access: not asked again.
  std::atomic<bool> no_dir_access{false};
};

namespace {

// The numeric id of a user ("uid") or group ("gid") name on the daemon's
// host; the reply must be an unsigned decimal number and nothing else.
int remote_id_by_name(kmsd_cli_ctx_t *c, const char *kind, const char *name, uint32_t *id) {
  char out[32];
  if (kmsd_cli_get_id_by_name(c, kind, name, out, (int)sizeof(out)) != 0) return -1;
  char *end = nullptr;
  const unsigned long long v = strtoull(out, &end, 10);
  if (end == out || (*end != '\0' && *end != '\n') || out[0] == '-' || v > 0xffffffffULL) {
    kmsd_cli_set_last_error(c, KMSD_CLI_NET_DATA_ERROR);
    return -1;
  }
  *id = (uint32_t)v;
  return 0;
}

// The root path of a remote URL: percent-decoded, repeated '/' collapsed,
// one trailing separator removed ("/" stays "/"); a URL without a path
// names "/". Every other byte, blanks and a decoded "\\" included, is part
// of a name.
int remote_root_path(cdir_side_t *side, vperror_t *errp) {
  char path[CDIR_PATH_SIZE];
  if (url_get_path(side->url, path, sizeof(path)) != 0) str_safecopy(path, sizeof(path), "/");
  if (url_percent_decode(path) != 0) {
    VPERROR_SET(errp, VERR_INVALID_NAME,
                "the path of a daemon URL writes a \"%%\" as %%25; a \"%%\" is followed by two hex digits (not 00)");
    return -1;
  }
  size_t w = 0;
  for (size_t r = 0; path[r] != '\0'; r++)
    if (path[r] != '/' || w == 0 || path[w - 1] != '/') path[w++] = path[r];
  path[w] = '\0';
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

int remote_default_id(cdir_settings_t *cfg, cdir_side_t *side, const char *kind, const char *name,
                      vperror_t *errp) {
  if (name == nullptr || name[0] == '\0') return 0;
  uint32_t id = 0;
  const bool uid = strcmp(kind, "uid") == 0;
  if (remote_id_by_name(side->conn, kind, name, &id) != 0) {
    int eno = kmsd_cli_get_last_errno(side->conn);
    // The run's one line is the error record's, which the caller shows.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, uid ? "get_uid [%s] eno=%d error: %s" : "get_gid [%s] eno=%d error: %s", name,
             eno, kmsd_cli_get_last_errstr(side->conn));
    if (errp != kmsd_cli_errp(side->conn)) kmsd_cli_get_last_error(side->conn, errp);
    // A name the daemon does not know: said as the parameter it came from.
    if (eno == VERR_INVALID_USER_NAME) {
      char shown[CDIR_URL_SIZE];
      VPERROR_SET(errp, VERR_INVALID_USER_NAME, "param %s_name=[%s]: the daemon [%s] has no %s of that name",
                  uid ? "user" : "group", name, cdir_url_for_log(side->url_as_given, shown), uid ? "user" : "group");
    }
    return -1;
  }
  if (uid) {
    cfg->default_uid = (int)id;
    CDIR_LOG(LOG2_DBG, "ctx->default_uid=%u", id);
  } else {
    cfg->default_gid = (int)id;
    CDIR_LOG(LOG2_DBG, "ctx->default_gid=%u", id);
  }
  return 0;
}

}  // namespace

int cdir_remote_side_init(cdir_side_t *side, cdir_settings_t *cfg, int read_timeout_s, vperror_t *errp) {
  cdir_run_state_t *run = side->env.run;
  // The engine's listing limit becomes the connection's read time-out,
  // unless the URL names a shorter one itself: a user who asked that a
  // daemon which stops answering be given up after 10 s is not kept
  // waiting for 300.
  const int asked =
      url_has_query_strict(side->url, "read_timeout") ? url_get_query_int(side->url, "read_timeout", 0) : 0;
  km_conf_set_url_timeout(side->url);
  int read_timeout = read_timeout_s != 0 ? read_timeout_s : 5;
  if (asked > 0 && asked < read_timeout) read_timeout = asked;
  url_set_query_int_always(side->url, "read_timeout", read_timeout);
  if (remote_root_path(side, errp) != 0) return -1;
  // The entry connection's record comes first: a side whose set-up failed
  // still answers its entries (with the failure), never without a record.
  if (side->rent == nullptr) {
    void *mem = os_malloc0(sizeof(cdir_remote_entry_s));
    if (mem == nullptr) {
      VPERROR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
    side->rent = new (mem) cdir_remote_entry_s();
  }

  side->conn = cdir_remote_conn_open(&side->env, side->url, errp);
  if (side->conn == nullptr) return -1;
  kmsd_cli_ctx_t *c = side->conn;
  cdir_remote_note_account(side, c);

  if (kmsd_cli_ldirent(c, side->path, 1, &side->root) != 0) {
    int eno = kmsd_cli_get_last_errno(c);
    if (eno == VERR_PATH_NOT_FOUND || eno == VERR_FILE_NOT_FOUND) {
      side->not_exist = 1;
    } else {
      // The run's one line names the side as the user gave it; the detail
      // is the log's.
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "stat [%s] eno=%d error: %s", side->path, eno, kmsd_cli_get_last_errstr(c));
      char shown[CDIR_URL_SIZE], why[256];
      snprintf(why, sizeof why, "%s", kmsd_cli_get_last_errstr(c));  // errp may be the connection's record
      VPERROR_SET(errp, eno, "%s: %s", cdir_url_for_log(side->url_as_given, shown), why);
      cdir_verr_check(run, eno);
      kmsd_cli_exit(c);
      side->conn = nullptr;
      return -1;
    }
  }
  if (kmsd_cli_statfs(c, side->path, &side->fs) != 0) {
    int eno = kmsd_cli_get_last_errno(c);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "statfs [%s] eno=%d error: %s", side->path, eno, kmsd_cli_get_last_errstr(c));
    char shown[CDIR_URL_SIZE], why[256];
    snprintf(why, sizeof why, "%s", kmsd_cli_get_last_errstr(c));  // errp may be the connection's record
    VPERROR_SET(errp, eno, "%s: %s", cdir_url_for_log(side->url_as_given, shown), why);
    cdir_verr_check(run, eno);
    return -1;
  }
  side->posix = kmsd_cli_is_windows(c) ? 0 : 1;
  // A daemon session that may not set owners makes entries its user's: the
  // run goes as a local one by a user other than root would.
  if (side->index == CDIR_DST && !kmsd_cli_may_set_owners(c)) {
    cfg->may_chown = 0;
    cfg->dst_drops_setid = 1;
  }
  if (side->index == CDIR_DST && side->posix) {
    if (remote_default_id(cfg, side, "uid", cfg->user_name, errp) != 0) return -1;
    if (remote_default_id(cfg, side, "gid", cfg->group_name, errp) != 0) return -1;
  }
  side->remote_flags = (uint32_t)kmsd_cli_is_1_8_2(c);
  side->times_ns = (uint8_t)kmsd_cli_times_ns(c);
  if (!side->not_exist) side->is_dir = (side->root.st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? 1 : 0;
  return 0;
}


void cdir_remote_side_close(cdir_side_t *side) {
  if (side->rent == nullptr) return;
  cdir_remote_conn_end(side->env.run, side->rent->conn);
  if (side->rent->conn != nullptr) kmsd_cli_exit(side->rent->conn);
  side->rent->~cdir_remote_entry_s();
  os_free(side->rent);
  side->rent = nullptr;
}

// ---- Entry operations ---------------------------------------------------------------------

namespace {

// One entry operation on the side's entry connection. op runs on the
// connection and answers 0 / -1 with the status in the connection's record;
// with retry, the five network codes get one reconnect and one more try.
// A failure is logged with what, the path and the daemon's text, a network
// one recorded in the engine (the run's class), and errno carries the
// status code's errno for callers that report errno. 0 / -1. The caller
// names the entry on the console: the record with the daemon's text is the
// log's.
template <typename Op>
int entry_call(cdir_side_t *side, const char *what, const char *path, bool retry, Op op) {
  cdir_run_state_t *run = side->env.run;
  if (side->rent == nullptr) return cdir_remote_not_supported(run, side->url, nullptr);
  // A daemon takes a path up to the system's length: a longer one is
  // refused here with its reason, not sent to be answered "not found".
  if (path != nullptr && strnlen(path, PL_PATH_SIZE) >= PL_PATH_SIZE) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::lock_guard<std::mutex> hold(side->rent->lock);
  kmsd_cli_ctx_t *&c = side->rent->conn;
  vperror_t *cerr = &side->rent->cerr;
  if (c == nullptr) {
    // A daemon already lost, or a run that stops, is not dialled again
    // for every entry.
    if (run->daemon_lost.load() != 0 || cdir_need_exit(run)) {
      if (run->daemon_lost.load() != 0) cdir_side_lost(run, side->url, cerr);
      errno = verr_2_posix(cerr->code != 0 ? cerr->code : VERR_CONN_ABORTED);
      return -1;
    }
    memset(cerr, 0, sizeof(*cerr));
    c = cdir_remote_conn_open(&side->env, side->url, cerr);
    if (c == nullptr) {
      if (cdir_side_need_reconnect(cerr->code) || cerr->code == VERR_AUTHENTICATION_FAILED)
        cdir_side_lost(run, side->url, cerr);
      errno = verr_2_posix(cerr->code != 0 ? cerr->code : VERR_CONN_ABORTED);
      return -1;
    }
  }
  // Nor is a daemon that stopped answering waited on again.
  cdir_remote_conn_end(run, c);
  if (op(c) == 0) return 0;
  if (retry && cdir_side_need_reconnect(cerr->code)) {
    // To the log only: a retry that succeeds leaves a clean run.
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s=[%s] eno=%d [%s]\n", what, path, cerr->code, vperror_str(cerr));
    if (cdir_remote_reconnect(&side->env, &c, side->url, cerr) == 0 && op(c) == 0) return 0;
  }
  const int code = cerr->code != 0 ? cerr->code : VERR_GENERAL;
  // Not found is an answer the caller weighs (an entry already gone), not
  // a failure of the side.
  if (code != VERR_FILE_NOT_FOUND && code != VERR_PATH_NOT_FOUND)
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "%s=[%s] eno=%d [%s]\n", what, path, code, vperror_str(cerr));
  if (code == VERR_AUTHENTICATION_FAILED) cdir_side_account_changed(run, cerr);
  if (c == nullptr || cdir_side_need_reconnect(code) || code == VERR_CANCELLED) cdir_verr_check(run, code);
  // The shared mapping gives EPERM ("Operation not permitted") for an
  // access refusal; the daemon's refusals are those of its file system
  // user, which a local run names "Permission denied". Both map back to
  // the same status, so the run's class is unchanged.
  errno = code == VERR_ACCESS_DENIED ? EACCES : verr_2_posix(code);
  if (errno == 0) errno = EIO;
  return -1;
}

// A plain path as a one-path list (the create call takes double-NUL
// lists): buf, or NULL when it does not fit.
const char *plain_zz(const char *path, char *buf, size_t cap) {
  const size_t n = strlen(path);
  if (n + 2 > cap) return nullptr;
  memcpy(buf, path, n);
  buf[n] = '\0';
  buf[n + 1] = '\0';
  return buf;
}

int r_ldirent(cdir_side_t *side, const char *path, os_dirent_t *out) {
  return entry_call(side, "ldirent", path, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_ldirent(c, path, 1, out); });
}

// The stat record of path itself on the daemon. The entry record (name and
// link target included) is too large for a stack that may be a pool's.
int entry_stat(cdir_side_t *side, const char *path, os_stat_t *out) {
  os_dirent_t *e = (os_dirent_t *)os_malloc0(sizeof(os_dirent_t));
  if (e == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const int rc = r_ldirent(side, path, e);
  if (rc == 0) *out = e->st;
  os_free(e);
  return rc;
}

int r_lstat(cdir_side_t *side, const char *path, struct stat *st) {
  os_stat_t s;
  if (entry_stat(side, path, &s) != 0) return -1;
  memset(st, 0, sizeof(*st));
  os_stat_to_posix(&s, st);
  return 0;
}

int r_stat_follow(cdir_side_t *side, const char *path, struct stat *st) {
  os_stat_t s;
  memset(&s, 0, sizeof(s));
  const int rc =
      entry_call(side, "stat", path, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_stat(c, path, &s); });
  if (rc == 0) {
    memset(st, 0, sizeof(*st));
    os_stat_to_posix(&s, st);
  }
  return rc;
}

// path is a zz path (closed by two NULs), as the engine builds them: an
// attribute item creates the attribute.
int r_create(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  return entry_call(side, "path", path, true,
                    [&](kmsd_cli_ctx_t *c) { return kmsd_cli_create_file_or_dir_zz(c, path, a); });
}

int create_plain(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  char zz[CDIR_PATH_SIZE + 2];
  if (plain_zz(path, zz, sizeof(zz)) == nullptr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return r_create(side, zz, a);
}

// remove(3) of path on the daemon (os_remove2 there): an empty directory
// goes too, a link goes as a link.
int remove_entry(cdir_side_t *side, const char *path, int plain) {
  return entry_call(side, "remove", path, false, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_remove2(c, path, plain); });
}

int r_dst_prepare(cdir_side_t *side, const char *path, int is_dir) {
  struct stat st;
  if (r_lstat(side, path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!cdir_dst_must_go(&st, is_dir)) return 0;
  if (remove_entry(side, path, 1) != 0) return -1;
  return 1;
}

os_file_lstat_t dir_attrs(uint32_t mode) {
  os_file_lstat_t a;
  memset(&a, 0, sizeof(a));
  a.type = OS_FILE_TYPE_DIR;
  a.mode = mode;
  a.uid = (uint32_t)-1;
  a.gid = (uint32_t)-1;
  return a;
}

int r_mkdir_private(cdir_side_t *side, const char *path) {
  if (r_dst_prepare(side, path, 1) < 0) return -1;
  struct stat st;
  if (r_lstat(side, path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // an existing directory is kept
  const os_file_lstat_t a = dir_attrs(0700);
  return create_plain(side, path, &a);
}

// A special file (FIFO, device, socket) is created by its attributes: the
// daemon makes what the type and mode bits say, a device with its numbers.
int r_mknod(cdir_side_t *side, const char *path, uint32_t mode, uint64_t dev) {
  os_file_lstat_t a;
  memset(&a, 0, sizeof(a));
  a.type = OS_FILE_TYPE_SPECIAL;
  a.mode = mode;
  a.uid = (uint32_t)-1;
  a.gid = (uint32_t)-1;
  if (!S_ISCHR(mode) && !S_ISBLK(mode)) return create_plain(side, path, &a);
  char zz[CDIR_PATH_SIZE + 2];
  if (plain_zz(path, zz, sizeof(zz)) == nullptr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return entry_call(side, "path", path, true,
                    [&](kmsd_cli_ctx_t *c) { return kmsd_cli_create_device_zz(c, zz, &a, dev); });
}

// The attributes of path now, as a set-attributes record (link target not
// carried: the daemon sets attributes of the entry itself).
int current_attrs(cdir_side_t *side, const char *path, os_file_lstat_t *a) {
  os_stat_t s;
  if (entry_stat(side, path, &s) != 0) return -1;
  memset(a, 0, sizeof(*a));
  a->type = s.type;
  a->mode = s.mode & 07777u;
  a->uid = s.uid;
  a->gid = s.gid;
  a->atime = s.atime.sec;
  a->mtime = s.mtime.sec;
  a->ctime = s.ctime.sec;
  // Set again as they are: an owner or mode change must not cut them to
  // whole seconds.
  a->atime_ns = cdir_ns_part(s.atime);
  a->mtime_ns = cdir_ns_part(s.mtime);
  return 0;
}

int r_set_attrs(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  return entry_call(side, "set_lstat", path, false,
                    [&](kmsd_cli_ctx_t *c) { return kmsd_cli_set_lstat_path(c, path, a); });
}

int r_set_owner(cdir_side_t *side, const char *path, uint32_t uid, uint32_t gid) {
  os_file_lstat_t a;
  if (current_attrs(side, path, &a) != 0) return -1;
  a.uid = uid;
  a.gid = gid;
  return r_set_attrs(side, path, &a);
}

int r_set_mode(cdir_side_t *side, const char *path, uint32_t mode) {
  os_file_lstat_t a;
  if (current_attrs(side, path, &a) != 0) return -1;
  a.mode = mode & 07777u;
  a.type &= ~OS_FILE_FLAG_MODE_ALT;
  return r_set_attrs(side, path, &a);
}

// Readies an existing directory for the run's writes, as the owner and
// mode it ends with ask (see r_dir_enter). 1 when it was changed, 0 when
// not, -1 with errno.
int ready_dir(cdir_side_t *side, const char *path, const os_file_lstat_t *want) {
  os_file_lstat_t a;
  if (current_attrs(side, path, &a) != 0) return -1;
  if ((a.type & OS_FILE_FLAG_LINK) != 0 || (a.type & OS_FILE_TYPE_MASK) != OS_FILE_TYPE_DIR) {
    errno = ENOTDIR;
    return -1;
  }
  const uint32_t mode = ((want->type & OS_FILE_FLAG_MODE_ALT) != 0 ? want->mode_alt : want->mode) & 07777u;
  int changed = 0;
  if (a.uid != want->uid && a.uid != 0) {
    a.uid = want->uid;
    a.gid = want->gid;
    a.mode = 0700;
    changed = 1;
  } else if ((a.mode & 077 & ~mode) != 0) {
    a.mode &= ~(077 & ~mode);
    changed = 1;
  }
  a.type = OS_FILE_TYPE_DIR;
  if (changed && create_plain(side, path, &a) != 0) return -1;
  return changed;
}

// Whether the daemon's session may make and remove entries in the
// directory path (its user's permissions, judged by the daemon): 0, or -1
// with errno (EACCES for a refusal). A daemon that cannot tell answers 0
// and is not asked again: its writes fail one by one as before. A
// read-only session answers 0 too: its first write is refused with the
// read-only status, named, which ends the run.
int dir_access(cdir_side_t *side, const char *path) {
  if (side->rent->no_dir_access.load()) return 0;
  if (entry_call(side, "dir_access", path, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_dir_access(c, path); }) ==
      0)
    return 0;
  if (errno == EROFS) return 0;
  if (errno != EOPNOTSUPP) return -1;
  side->rent->no_dir_access.store(true);
  return 0;
}

// Before the run writes into the directory path. The daemon judges that
// name whenever a later request writes into it, against the owner the
// session last saw there (the look below) or set: one held by another user
// than want's (or root) is made want's owner's and private until its done
// step, one open to group or others beyond want's mode loses those bits,
// both by a create of the directory, which readies what stands there
// through its descriptor, owner first. A directory the run made was made
// with its owner told; a session that sets no owners has none to tell;
// the session's root is no entry of its tree. Then the daemon says whether
// its user may write there: a directory it may not enter or change is
// refused once, here.
int r_dir_enter(cdir_side_t *side, const char *path, const os_file_lstat_t *want, int made) {
  if (made || side->rent == nullptr) return 0;
  try {
    std::lock_guard<std::mutex> g(side->rent->entered_lock);
    if (side->rent->entered.count(path) != 0) return 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  const int changed = want == nullptr || !side->env.cfg->may_chown || strcmp(path, "/") == 0
                          ? 0
                          : ready_dir(side, path, want);
  // What readying could not make writable for the daemon's user (held by
  // another user it cannot take over, no permission for it) is refused
  // here, once, rather than by each entry written there.
  if (changed < 0 || dir_access(side, path) != 0) return -1;
  try {
    std::lock_guard<std::mutex> g(side->rent->entered_lock);
    side->rent->entered.insert(path);
  } catch (const std::bad_alloc &) {
    // Looked at again on the next entry.
  }
  return changed;
}

void r_dir_leave(cdir_side_t *side, const char *path) {
  if (side->rent == nullptr) return;
  std::lock_guard<std::mutex> g(side->rent->entered_lock);
  side->rent->entered.erase(path);
}

int r_set_times(cdir_side_t *side, const char *path, const os_file_times_t *t) {
  return entry_call(side, "lutime", path, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_lutime(c, path, t); });
}

int r_remove(cdir_side_t *side, const char *path, int plain) { return remove_entry(side, path, plain); }

int r_remove_tree(cdir_side_t *side, const char *path) {
  return entry_call(side, "rmtree", path, false, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_rmdir2(c, path, 0); });
}

// The daemon client has no single link call: the link goes through a batch
// channel of the side (hard-link list, batch type 9), whose result line
// says whether it was made.
int r_hard_link(cdir_side_t *side, const char *target, const char *link, uint32_t) {
  (void)target;
  (void)link;
  return cdir_remote_not_supported(side->env.run, side->url, nullptr);
}

// An extended attribute is the data of the entry's attribute item
// {path, "X", name}: read or written through a file opened on the item.
int attr_item(const char *path, const char *name, char *buf, size_t cap) {
  const size_t pl = strlen(path);
  const size_t nl = strlen(name);
  if (pl + nl + 5 > cap) return -1;
  memcpy(buf, path, pl + 1);
  memcpy(buf + pl + 1, "X", 2);
  memcpy(buf + pl + 3, name, nl + 1);
  buf[pl + nl + 4] = '\0';
  return 0;
}

int r_xattr_get(cdir_side_t *side, const char *path, const char *name, void *buf, uint32_t cap) {
  char item[CDIR_PATH_SIZE + 520];
  if (attr_item(path, name, item, sizeof(item)) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int got = -1;
  const int rc = entry_call(side, "getxattr", path, true, [&](kmsd_cli_ctx_t *c) {
    kmsd_cli_file_t *f = kmsd_cli_open(c, item, (uint32_t)(OS_PF_RO | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT));
    if (f == nullptr) return -1;
    // With no room the length is asked: the value is read and counted.
    char scratch[4096];
    int total = 0;
    int n = 0;
    for (;;) {
      char *dst = cap != 0 ? (char *)buf + total : scratch;
      const uint32_t room = cap != 0 ? cap - (uint32_t)total : (uint32_t)sizeof(scratch);
      if (room == 0) break;
      n = kmsd_cli_pread(f, dst, room, total);
      if (n <= 0) break;
      total += n;
    }
    if (n < 0) {
      kmsd_cli_close(f);
      return -1;
    }
    got = total;
    return kmsd_cli_close(f);
  });
  return rc == 0 ? got : -1;
}

int r_xattr_set(cdir_side_t *side, const char *path, const char *name, const void *buf, int len) {
  char item[CDIR_PATH_SIZE + 520];
  if (attr_item(path, name, item, sizeof(item)) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return entry_call(side, "setxattr", path, true, [&](kmsd_cli_ctx_t *c) {
    kmsd_cli_file_t *f = kmsd_cli_open(
        c, item, (uint32_t)(OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT));
    if (f == nullptr) return -1;
    if (len > 0 && kmsd_cli_pwrite(f, buf, (uint32_t)len, 0) != len) {
      kmsd_cli_close(f);
      return -1;
    }
    return kmsd_cli_close(f);
  });
}

int r_xattr_summary(cdir_side_t *side, const char *path, uint32_t which, char **out) {
  *out = nullptr;
  return entry_call(side, "xattr_summary", path, true,
                    [&](kmsd_cli_ctx_t *c) { return kmsd_cli_xattr_summary(c, path, which, out); });
}

int r_xattr_remove(cdir_side_t *side, const char *path, const char *name) {
  if (side->rent != nullptr && side->rent->no_xattr_remove.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int rc = entry_call(side, "removexattr", path, true,
                            [&](kmsd_cli_ctx_t *c) { return kmsd_cli_removexattr(c, path, name); });
  if (rc != 0 && errno == EOPNOTSUPP && side->rent != nullptr) side->rent->no_xattr_remove.store(true);
  return rc;
}

}  // namespace

int cdir_remote_make_root(cdir_side_t *side) {
  cdir_run_state_t *run = side->env.run;
  char parent[CDIR_PATH_SIZE];
  str_safecopy(parent, sizeof(parent), side->path);
  char *slash = strrchr(parent, '/');
  int rc = 0;
  if (slash != nullptr && slash != parent) {
    *slash = '\0';
    rc = entry_call(side, "mkdirs", parent, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_mkdirs(c, parent); });
  }
  if (rc == 0) rc = r_mkdir_private(side, side->path);
  if (rc != 0) {
    char shown[CDIR_URL_SIZE];
    cdir_url_for_log(side->url_as_given, shown);
    // The run ends with this record as its one line: the daemon's own
    // status and reason where it gave one ("Access denied: read-only",
    // "too many connections"); errno only carries a near errno of it.
    const vperror_t *cerr = side->rent != nullptr ? &side->rent->cerr : nullptr;
    const bool told = cerr != nullptr && cerr->code != 0;
    const int code = told ? cerr->code : os_verr_get(errno != 0 ? errno : EIO);
    const char *why = told ? vperror_str(cerr) : verr2str(code);
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "mkdirs [%s] eno=%d error: %s", shown, code, why);
    cdir_verr_check(run, code);
    VPERROR_SET(run->errp, code, "mkdirs [%s]: %s", shown, why);
    return -1;
  }
  return 0;
}

namespace {

struct RemoteId {
  uint64_t dev;
  uint64_t ino;
};

// The device and inode path has on the daemon of c (not following a link
// at its end); false when it cannot be looked at.
bool remote_id(kmsd_cli_ctx_t *c, const char *path, RemoteId *out) {
  os_dirent_t *e = (os_dirent_t *)os_malloc0(sizeof(os_dirent_t));
  if (e == nullptr) return false;
  const bool ok = kmsd_cli_ldirent(c, path, 1, e) == 0;
  if (ok) {
    out->dev = e->st.dev;
    out->ino = e->st.ino;
  }
  os_free(e);
  return ok;
}

// 1 when path, or a directory above it, is the entry id on the daemon of
// c. path need not exist: its nearest existing ancestor answers.
bool remote_at_or_below(kmsd_cli_ctx_t *c, const char *path, const RemoteId &id) {
  char p[CDIR_PATH_SIZE];
  if (str_safecopy(p, sizeof(p), path) != 0) return false;
  for (;;) {
    RemoteId cur;
    if (remote_id(c, p, &cur) && cur.dev == id.dev && cur.ino == id.ino) return true;
    char *slash = strrchr(p, '/');
    if (slash == nullptr || strcmp(p, "/") == 0) return false;
    if (slash == p)
      slash[1] = '\0';
    else
      *slash = '\0';
  }
}

// The daemon part of a "root_id" text (up to its first ':').
std::string_view daemon_of(const char *root_id) {
  const char *colon = strchr(root_id, ':');
  return std::string_view(root_id, colon != nullptr ? (size_t)(colon - root_id) : strlen(root_id));
}

// path without its "." components, for a compare as text.
void drop_dots(const char *path, char *out, size_t cap) {
  size_t n = 0;
  out[0] = '\0';
  for (const char *p = path; *p != '\0';) {
    while (*p == '/') p++;
    const char *end = strchr(p, '/');
    const size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
    if (len != 0 && !(len == 1 && p[0] == '.') && n + len + 2 < cap) {
      out[n++] = '/';
      memcpy(out + n, p, len);
      n += len;
      out[n] = '\0';
    }
    p += len;
  }
  if (n == 0 && cap > 1) {
    out[0] = '/';
    out[1] = '\0';
  }
}

// 1 when path a is b or lies below it, as text.
bool text_at_or_below(const char *a, const char *b) {
  const size_t n = strlen(b);
  if (strcmp(b, "/") == 0) return true;
  return strncmp(a, b, n) == 0 && (a[n] == '\0' || a[n] == '/');
}


}  // namespace

int cdir_remote_overlap(const cdir_side_t *src, const cdir_side_t *dst, const char *target) {
  kmsd_cli_ctx_t *sc = src->conn;
  kmsd_cli_ctx_t *dc = dst->conn;
  if (sc == nullptr || dc == nullptr || src->not_exist) return CDIR_OVERLAP_NONE;
  const char *sid_text = kmsd_cli_root_id(sc);
  const char *did_text = kmsd_cli_root_id(dc);
  if (sid_text[0] == '\0' || did_text[0] == '\0') {
    // An older daemon: the same login on the same address and port is the
    // same root, and the paths compare as text.
    if (sid_text[0] != did_text[0] || !kmsd_cli_same_login(sc, dc)) return CDIR_OVERLAP_NONE;
    char s[CDIR_PATH_SIZE], d[CDIR_PATH_SIZE];
    drop_dots(src->path, s, sizeof(s));
    drop_dots(target != nullptr ? target : dst->path, d, sizeof(d));
    if (target != nullptr) return strcmp(s, d) == 0 ? CDIR_OVERLAP_SAME_FILE : CDIR_OVERLAP_NONE;
    if (strcmp(s, d) == 0) return CDIR_OVERLAP_SAME;
    if (text_at_or_below(d, s)) return CDIR_OVERLAP_DST_IN_SRC;
    if (!dst->not_exist && text_at_or_below(s, d)) return CDIR_OVERLAP_SRC_IN_DST;
    return CDIR_OVERLAP_NONE;
  }
  // Two daemons (or two runs of one) never share a tree; one daemon may
  // serve one tree under two user roots, so identities decide, not paths.
  if (daemon_of(sid_text) != daemon_of(did_text)) return CDIR_OVERLAP_NONE;
  const RemoteId sid = {src->root.st.dev, src->root.st.ino};
  if (target != nullptr) {
    RemoteId tid;
    return remote_id(dc, target, &tid) && tid.dev == sid.dev && tid.ino == sid.ino ? CDIR_OVERLAP_SAME_FILE
                                                                                     : CDIR_OVERLAP_NONE;
  }
  const RemoteId did = {dst->root.st.dev, dst->root.st.ino};
  if (!dst->not_exist && did.dev == sid.dev && did.ino == sid.ino) return CDIR_OVERLAP_SAME;
  if (remote_at_or_below(dc, dst->path, sid)) return CDIR_OVERLAP_DST_IN_SRC;
  if (!dst->not_exist && remote_at_or_below(sc, src->path, did)) return CDIR_OVERLAP_SRC_IN_DST;
  return CDIR_OVERLAP_NONE;
}

int cdir_remote_make_dirs(cdir_side_t *side, const char *dir) {
  return entry_call(side, "mkdirs", dir, true, [&](kmsd_cli_ctx_t *c) { return kmsd_cli_mkdirs(c, dir); });
}

namespace {

int r_side_init(cdir_side_t *side, cdir_settings_t *cfg, int read_timeout_s, vperror_t *errp) {
  return cdir_remote_side_init(side, cfg, read_timeout_s, errp);
}

void r_side_close(cdir_side_t *side) {
  cdir_remote_conn_end(side->env.run, side->conn);
  if (side->conn != nullptr) cdir_remote_conn_close(side->conn);
  side->conn = nullptr;
  cdir_remote_side_close(side);
}

// A root the side's lister has not made already (a plain copy lists no
// destination).
int r_make_root(cdir_side_t *side, int dry) {
  if (dry || !side->not_exist || side->lister != nullptr) return 0;
  return cdir_remote_make_root(side) != 0 ? -1 : 1;
}

// A daemon's listing comes as text.
int r_dir_read_items(vrdir_t *, mstat_t *, mstat_t *, const stat_drop_ctx_t *, int32_t *) { return 0; }

}  // namespace

const cdir_side_ops_t cdir_remote_side_ops = {
    "remote",
    0,  // local_files
    1,  // batched_extents (when the daemon announces them)
    1,  // batched_dirs
    1,  // batch_files
    1,  // dir_attrs_at_once
    r_side_init,
    r_side_close,
    r_make_root,
    cdir_remote_make_dirs,
    r_lstat,
    r_stat_follow,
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
    r_xattr_summary,
    r_xattr_remove,
    r_dir_enter,
    r_dir_leave,
    cdir_rfile_init,
    cdir_rfile_attach,
    cdir_rfile_exit,
    cdir_rfile_local,
    cdir_rfile_blocks,
    cdir_rfile_fail_text,
    cdir_rfile_open_read,
    cdir_rfile_open_write,
    cdir_rfile_check_listed,
    cdir_rfile_changed,
    cdir_rfile_read_check,
    cdir_rfile_pread,
    cdir_rfile_pwrite,
    cdir_rfile_pread_ahead,
    cdir_rfile_pwrite_behind,
    cdir_rfile_flush,
    cdir_rfile_truncate,
    cdir_rfile_close,
    cdir_rfile_xattr_set,
    cdir_rfile_cancel,
    cdir_rfile_hash_init,
    cdir_rfile_hash_window,
    cdir_rfile_hash_block_list,
    cdir_rfile_extent_read,
    cdir_rfile_extent_write,
    cdir_rdir_open,
    cdir_rdir_enum,
    cdir_rdir_read,
    r_dir_read_items,
    cdir_rdir_cancel,
    cdir_rdir_close,
    cdir_rbatch_open,
    cdir_rbatch_call,
    cdir_rbatch_result,
    cdir_rbatch_cancel,
    cdir_rbatch_close,
    cdir_rbatch_req_begin,
    cdir_rbatch_req_send,
    cdir_rbatch_req_reclaim,
    cdir_rbatch_req_free,
};
