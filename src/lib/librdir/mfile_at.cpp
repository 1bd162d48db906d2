// The work on one item of a batch list, always through the descriptor of the
// request directory: opening and reading, writing a file whole, making,
// linking and removing entries, and extended attributes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <new>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_unnamed.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile_imp.h"
#include "librdir/rdir.h"
#include "librdir/rdir_log.h"

namespace {

constexpr uint32_t kSetIdBits = 04000 | 02000;
constexpr size_t kProcPathSize = 64 + OS_BENEATH_NAME_MAX;
constexpr int kZzAttr = 3;

int fail(int e) {
  errno = e;
  return -1;
}

void close_keep(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

bool owners_applied(const libmfile_ctx_t *ctx) { return (ctx->deny & MFILE_DENY_OWNERS) == 0; }

// The new (or readied) entry fd, or name below dfd, drops its ACLs when
// the service is asked to (libmfile_param_t.drop_acls). 0 / -1 with errno.
int drop_acls(const libmfile_ctx_t *ctx, int fd, int dfd = -1, const char *name = nullptr) {
  if (ctx->drop_acls == 0) return 0;
  return name != nullptr ? os_beneath_drop_posix_acls(dfd, name) : os_fdrop_posix_acls(fd);
}

// Permission bits a line asks for; never a set-ID bit for a confined user.
uint32_t line_mode(const libmfile_ctx_t *ctx, const os_file_lstat_t *st) {
  uint32_t m = ((st->type & OS_FILE_FLAG_MODE_ALT) != 0 ? st->mode_alt : st->mode) & 07777u;
  if (!owners_applied(ctx)) m &= ~kSetIdBits;
  return m;
}

// The file-type bits of a line's mode for a FIFO, socket or device; 0 for
// anything else. mode carries st_mode as listed; mode_alt is a stand-in
// that only counts when mode has no type.
uint32_t special_fmt(const os_file_lstat_t *st) {
  uint32_t fmt = st->mode & S_IFMT;
  if (fmt == 0 && (st->type & OS_FILE_FLAG_MODE_ALT) != 0) fmt = st->mode_alt & S_IFMT;
  return (fmt == S_IFIFO || fmt == S_IFSOCK || fmt == S_IFCHR || fmt == S_IFBLK) ? fmt : 0;
}

void line_times(const os_file_lstat_t *st, struct timespec ts[2]) {
  os_file_times_t t;
  os_lstat_times(st, &t);
  ts[0].tv_sec = static_cast<time_t>(t.atime.sec);
  ts[0].tv_nsec = t.atime.nsec;
  ts[1].tv_sec = static_cast<time_t>(t.mtime.sec);
  ts[1].tv_nsec = t.mtime.nsec;
}

// Owner (unless denied), mode and times of an entry open for I/O. The owner
// goes first: a change of owner clears set-ID bits, and a mode with them
// must not stay on a file whose owner could not be set. 0, or -1 with the
// errno of the first step that failed; every step runs.
int set_attrs_fd(const libmfile_ctx_t *ctx, int fd, const os_file_lstat_t *st) {
  uint32_t m = line_mode(ctx, st);
  int first = 0;
  if (owners_applied(ctx) && fchown(fd, static_cast<uid_t>(st->uid), static_cast<gid_t>(st->gid)) != 0) {
    first = errno;
    m &= ~kSetIdBits;
  }
  if (fchmod(fd, static_cast<mode_t>(m)) != 0 && first == 0) first = errno;
  struct timespec ts[2];
  line_times(st, ts);
  if (futimens(fd, ts) != 0 && first == 0) first = errno;
  return first != 0 ? fail(first) : 0;
}

// The same for an entry that is not opened for I/O (a link, FIFO or
// socket just made): it is held by an O_PATH descriptor so that the owner
// and mode land on that very entry, whatever is put at its name meanwhile.
// Only a link's times go by name (on itself, never its target): no call
// sets them through a descriptor of a link.
int set_attrs_entry(const libmfile_ctx_t *ctx, int dfd, const char *name, const os_file_lstat_t *st) {
  const int fd = openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat cur;
  if (fstat(fd, &cur) != 0) {
    close_keep(fd);
    return -1;
  }
  const bool link = S_ISLNK(cur.st_mode);
  char proc[kProcPathSize];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  uint32_t m = line_mode(ctx, st);
  int first = 0;
  if (owners_applied(ctx) && fchownat(fd, "", static_cast<uid_t>(st->uid), static_cast<gid_t>(st->gid),
                                      AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    first = errno;
    m &= ~kSetIdBits;
  }
  if (!link && chmod(proc, static_cast<mode_t>(m)) != 0 && first == 0) first = errno;
  struct timespec ts[2];
  line_times(st, ts);
  const int t = link ? utimensat(dfd, name, ts, AT_SYMLINK_NOFOLLOW) : utimensat(AT_FDCWD, proc, ts, 0);
  if (t != 0 && first == 0) first = errno;
  close(fd);
  return first != 0 ? fail(first) : 0;
}

// ---- Extended attributes ---------------------------------------------------------

// The entry of an attribute item, held by an O_PATH descriptor, and the name
// the attribute calls take for it: the descriptor's /proc name (resolved by
// the kernel to exactly that entry) with the following calls; for a link,
// which they would follow, the directory's /proc name and the entry name
// with the l* calls, which act on the link itself.
struct AttrEntry {
  int fd = -1;
  bool link = false;
  struct stat st {};
  char path[kProcPathSize];
  ~AttrEntry() {
    if (fd >= 0) close(fd);
  }
};

// errno for an item kind the service cannot serve: streams and the rest.
int kind_errno(int zz) { return zz == 1 || zz == 2 ? EOPNOTSUPP : EINVAL; }

int attr_entry_open(const mfile_dir_t *d, const mfile_item_t *it, AttrEntry *a) {
  if (it->zz != kZzAttr) return fail(kind_errno(it->zz));
  a->fd = openat(d->fd, it->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (a->fd < 0 || fstat(a->fd, &a->st) != 0) return -1;
  a->link = S_ISLNK(a->st.st_mode);
  const int n = a->link ? snprintf(a->path, sizeof a->path, "/proc/self/fd/%d/%s", d->fd, it->name)
                        : snprintf(a->path, sizeof a->path, "/proc/self/fd/%d", a->fd);
  if (n < 0 || static_cast<size_t>(n) >= sizeof a->path) return fail(ENAMETOOLONG);
  return 0;
}

// A confined user reaches the "user." namespace, and the POSIX ACLs of its
// own entries. "Its own" is the thread's file-system user, which the daemon
// sets to the session's identity (setfsuid(-1) only reads it: -1 is no
// valid uid, so nothing changes).
int attr_allowed(const libmfile_ctx_t *ctx, const char *attr, const struct stat &st) {
  if ((ctx->deny & MFILE_DENY_XATTRS) == 0 || strncmp(attr, "user.", 5) == 0) return 0;
  if (os_xattr_is_posix_acl(attr) && st.st_uid == static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)))) return 0;
  return fail(EACCES);
}

ssize_t attr_get(const AttrEntry &a, const char *attr, void *buf, size_t size) {
  return a.link ? lgetxattr(a.path, attr, buf, size) : getxattr(a.path, attr, buf, size);
}

int attr_set(const AttrEntry &a, const char *attr, const void *value, size_t len) {
  return a.link ? lsetxattr(a.path, attr, value, len, 0) : setxattr(a.path, attr, value, len, 0);
}

int attr_remove(const AttrEntry &a, const char *attr) {
  return a.link ? lremovexattr(a.path, attr) : removexattr(a.path, attr);
}

// Up to count bytes of an attribute value into buf: the bytes, or -1. A
// value longer than count is read whole and cut, as a short read of a file.
ssize_t attr_read(const AttrEntry &a, const char *attr, char *buf, uint32_t count) {
  if (count == 0) return attr_get(a, attr, NULL, 0) < 0 ? -1 : 0;
  const ssize_t n = attr_get(a, attr, buf, count);
  if (n >= 0 || errno != ERANGE) return n;
  const ssize_t size = attr_get(a, attr, NULL, 0);
  if (size < 0) return -1;
  char *whole = static_cast<char *>(os_malloc(static_cast<uint32_t>(size) + 1));
  if (whole == NULL) return fail(ENOMEM);
  const ssize_t got = attr_get(a, attr, whole, static_cast<size_t>(size));
  const int e = errno;
  if (got >= 0) memcpy(buf, whole, got < static_cast<ssize_t>(count) ? static_cast<size_t>(got) : count);
  os_free(whole);
  errno = e;
  return got < 0 ? -1 : (got < static_cast<ssize_t>(count) ? got : static_cast<ssize_t>(count));
}

// ---- Files -------------------------------------------------------------------------

// Puts the finished temporary tmp at name: 0, 1 refused (a link or a
// directory is in the way: logged, errno ELOOP / EISDIR) or 2 with errno
// (not logged). Most names are new, so the rename that never replaces goes
// first and only a name that is taken is looked at: the rename would put
// the file in place of a link, or fail on a directory, and a type change
// is the client's to make, by removing first.
int commit_over(const mfile_dir_t *d, const char *tmp, const char *name) {
  if (os_replace_commit_new(d->fd, tmp, name) == 0) return 0;
  if (errno != EEXIST) return 2;
  struct stat cur;
  if (fstatat(d->fd, name, &cur, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(cur.st_mode)) {
      RDIR_LOG(LOG2_ERR, "[%s/%s] error: a symbolic link is in the way", d->path, name);
      return errno = ELOOP, 1;
    }
    if (S_ISDIR(cur.st_mode)) {
      RDIR_LOG(LOG2_ERR, "[%s/%s] error: a directory is in the way", d->path, name);
      return errno = EISDIR, 1;
    }
  } else if (errno != ENOENT) {
    return 2;
  }
  return os_replace_commit(d->fd, tmp, name) == 0 ? 0 : 2;
}

// How a new file gets the line's owner and mode: the mode it is made with,
// and whether a call of its own must still set the owner, the mode.
struct NewAttrs {
  uint32_t make_mode;
  bool chown;
  bool chmod;
};

// Everything by calls of their own, the file made private meanwhile.
constexpr NewAttrs kAttrsByCalls = {0600, true, true};

// For an unnamed new file in d: once d has taught what a new file gets, the
// file is made with the line's permission bits and only what they lack is
// set by a call (a set-ID or sticky bit, bits the umask or the default ACL
// take away, an owner other than the one the system gives). The first file
// made in d is made with 0777 instead and teaches it (*learn set).
NewAttrs unnamed_attrs(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const os_file_lstat_t *st, bool *learn) {
  *learn = false;
  int state = d->new_state.load(std::memory_order_acquire);
  if (state == 2) {
    const uint32_t m = line_mode(ctx, st);
    NewAttrs a;
    a.make_mode = m & 0777u;
    a.chown = owners_applied(ctx) && (st->uid != d->new_uid || st->gid != d->new_gid);
    a.chmod = (m & ~0777u) != 0 || (m & d->new_perm) != m;
    return a;
  }
  // Nobody else can open an unnamed file: its wide mode is seen by none.
  if (state == 0 && d->new_state.compare_exchange_strong(state, 1)) {
    *learn = true;
    return NewAttrs{0777u, true, true};
  }
  return kAttrsByCalls;
}

// What the new file fd (made with 0777) shows of the system's choices
// becomes d's; a file that cannot be looked at leaves it to the next one.
void learn_new(const mfile_dir_t *d, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    d->new_state.store(0, std::memory_order_release);
    return;
  }
  d->new_uid = static_cast<uint32_t>(st.st_uid);
  d->new_gid = static_cast<uint32_t>(st.st_gid);
  d->new_perm = static_cast<uint32_t>(st.st_mode) & 0777u;
  d->new_state.store(2, std::memory_order_release);
}

// Gives the new file fd the line's owner, mode (as a says), data and times.
// 0, or the errno of a failed write; *set_err gets the first failure to set
// an attribute (the file is still good).
int fill_file(const libmfile_ctx_t *ctx, int fd, const os_file_lstat_t *st, const NewAttrs &a, const char *data,
              uint32_t n, int *set_err) {
  // Owner and mode before the data: nobody else ever sees the data with
  // wider access than the line gives.
  uint32_t m = line_mode(ctx, st);
  *set_err = 0;
  if (a.chown && owners_applied(ctx) && fchown(fd, static_cast<uid_t>(st->uid), static_cast<gid_t>(st->gid)) != 0) {
    *set_err = errno;
    m &= ~kSetIdBits;
  }
  if (a.chmod && fchmod(fd, static_cast<mode_t>(m)) != 0 && *set_err == 0) *set_err = errno;
  int werr = 0;
  // The file is new: zero runs of the data are left as holes, so a sparse
  // file stays sparse.
  for (uint32_t off = 0; off < n;) {
    const int w = os_fd_pwrite_sparse(fd, 0, data + off, n - off, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      werr = w < 0 ? errno : EIO;
      break;
    }
    off += static_cast<uint32_t>(w);
  }
  struct timespec ts[2];
  line_times(st, ts);
  if (werr == 0 && futimens(fd, ts) != 0 && *set_err == 0) *set_err = errno;
  return werr;
}

void report_set_err(const mfile_dir_t *d, const char *name, int set_err) {
  if (set_err == 0) return;
  errno = set_err;
  RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s/%s] set_stat err: ", d->path, name);
}

// Puts the finished temporary tmp at name, or removes it: the result of
// replace_file.
int commit_tmp(const mfile_dir_t *d, const char *tmp, const char *name, int set_err) {
  if (const int r = commit_over(d, tmp, name); r != 0) {
    const int e = errno;
    os_replace_abort(d->fd, tmp);
    errno = e;
    if (r == 2) RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "rename [%s/%s] eno=%d error: ", d->path, name, e);
    return 1;
  }
  report_set_err(d, name, set_err);
  return 0;
}

// The reply of a failed write line (how: 1 not made, 2 not written), the
// caller told of it first.
uint32_t write_line_failed(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name, int how, int code,
                           char *out) {
  if (ctx->on_fail != NULL) ctx->on_fail(ctx->fail_user, d->fd, name, code);
  return mfile_reply_text(out, how == 1 ? "1\t%d\n" : "2\t%d\n", code);
}

int write_failed(const mfile_dir_t *d, const char *name, int werr) {
  errno = werr;
  RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_write [%s/%s] eno=%d error: ", d->path, name, werr);
  return 2;
}

// replace_file through an unnamed file: a new name is one change of the
// directory (the link once the file is whole); a name that is taken gets
// the file by a temporary and the rename, as before. -1 when this file
// system or kernel has no unnamed files or will not link one: the caller
// writes the file again the temporary's way.
int new_file_unnamed(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name, const os_file_lstat_t *st,
                     const char *data, uint32_t n) {
  bool learn = false;
  const NewAttrs a = unnamed_attrs(ctx, d, st, &learn);
  const int fd = os_unnamed_open(d->fd, a.make_mode);
  if (fd < 0) {
    if (learn) d->new_state.store(0, std::memory_order_release);
    return -1;
  }
  if (drop_acls(ctx, fd) != 0) {
    const int e = errno;
    if (learn) d->new_state.store(0, std::memory_order_release);
    close(fd);  // nothing was named: nothing to remove
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_open [%s/%s] eno=%d error: ", d->path, name, e);
    errno = e;
    return 1;
  }
  if (learn) learn_new(d, fd);
  int set_err = 0;
  const int werr = fill_file(ctx, fd, st, a, data, n, &set_err);
  if (werr != 0) {
    close(fd);  // nothing was named: nothing to remove
    return write_failed(d, name, werr);
  }
  if (os_unnamed_link(fd, d->fd, name) == 0) {
    // A close that fails may have lost the data: the new name goes again.
    if (close(fd) != 0) {
      const int e = errno != 0 ? errno : EIO;
      unlinkat(d->fd, name, 0);
      return write_failed(d, name, e);
    }
    report_set_err(d, name, set_err);
    return 0;
  }
  char tmp[OS_REPLACE_TMP_SIZE];
  if (errno != EEXIST || os_unnamed_link_tmp(fd, d->fd, tmp) != 0) {
    close(fd);
    return -1;
  }
  if (close(fd) != 0) {
    const int e = errno != 0 ? errno : EIO;
    os_replace_abort(d->fd, tmp);
    return write_failed(d, name, e);
  }
  return commit_tmp(d, tmp, name, set_err);
}

// Writes n bytes of data to name in the directory as a new file: 0, or the
// write-reply result (1 not made, 2 not written) with errno. See
// mfile_write_item.
int replace_file(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name, const os_file_lstat_t *st,
                 const char *data, uint32_t n) {
  if (const int r = new_file_unnamed(ctx, d, name, st, data, n); r >= 0) return r;
  char tmp[OS_REPLACE_TMP_SIZE];
  const int fd = os_replace_open_tmp(d->fd, 0600, 0, tmp);
  if (fd < 0 || drop_acls(ctx, fd) != 0) {
    const int e = errno;
    if (fd >= 0) {
      close(fd);
      os_replace_abort(d->fd, tmp);
    }
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_open [%s/%s] eno=%d error: ", d->path, name, e);
    errno = e;
    return 1;
  }
  int set_err = 0;
  int werr = fill_file(ctx, fd, st, kAttrsByCalls, data, n, &set_err);
  // A close that fails may have lost the data: a failed write, not a done one.
  if (close(fd) != 0 && werr == 0) werr = errno != 0 ? errno : EIO;
  if (werr != 0) {
    os_replace_abort(d->fd, tmp);
    return write_failed(d, name, werr);
  }
  return commit_tmp(d, tmp, name, set_err);
}

// Makes the entry a line without data describes: a link to target, a
// directory, a FIFO or socket, or an empty file. 0 / -1 with errno.
int make_entry(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name, const os_file_lstat_t *st,
               const char *target) {
  const int dfd = d->fd;
  if ((st->type & OS_FILE_FLAG_LINK) != 0) {
    // Refused before anything is removed, so a refused line loses nothing.
    if ((st->type & OS_FILE_FLAG_JUNCTION) != 0) return fail(EOPNOTSUPP);
    if (target == NULL) return fail(EINVAL);
    // Whatever stands at the name goes first: an empty directory or an entry.
    if (unlinkat(dfd, name, AT_REMOVEDIR) != 0) unlinkat(dfd, name, 0);
    if (symlinkat(target, dfd, name) != 0) return -1;
    if (set_attrs_entry(ctx, dfd, name, st) != 0)
      RDIR_LOG(LOG2_DBG | LOG2_ERRNO, "[%s/%s] set_stat err: ", d->path, name);
    return 0;
  }
  if ((st->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR) {
    const bool made = mkdirat(dfd, name, 0700) == 0;
    if (!made && errno != EEXIST) return -1;
    const int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link there reads as one (ELOOP); another file as what making a
      // directory over a file has always answered.
      if (errno == ENOTDIR) {
        struct stat cur;
        errno = fstatat(dfd, name, &cur, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(cur.st_mode) ? ELOOP : EACCES;
      }
      return -1;
    }
    // One found there keeps its mode, owner and set-ID bits while the run
    // writes into it: a shared directory stays open to its group, and a
    // run killed before the directory's done step leaves it as it was.
    // Only one another user holds is taken over, as a sync readies it.
    // A made one takes the line's mode (the client's is private until the
    // done step); the mode the directory ends with rides in mode_alt, and
    // says what group and others may not see in one found there meanwhile.
    const uint32_t end_mode = st->mode_alt & 0777u;
    int rc = drop_acls(ctx, fd);
    if (rc == 0 && made) {
      rc = set_attrs_fd(ctx, fd, st);
    } else if (rc == 0 && owners_applied(ctx)) {
      if (os_beneath_dir_guard(fd, st->uid, end_mode) < 0) rc = -1;
    } else if (rc == 0) {
      struct stat cur;
      const mode_t extra = fstat(fd, &cur) == 0 ? cur.st_mode & 077 & ~static_cast<mode_t>(end_mode) : 0;
      // Only its owner may narrow it: another user's stays as it is.
      if (extra != 0) (void)fchmod(fd, (cur.st_mode & 07777) & ~extra);
    }
    close_keep(fd);
    return rc;
  }
  const uint32_t fmt = special_fmt(st);
  if (fmt == S_IFCHR || fmt == S_IFBLK) {
    if ((ctx->deny & MFILE_DENY_DEVICES) != 0) return fail(EACCES);
    // The line carries no device numbers: a node made here would be 0,0,
    // another device than the one listed.
    return fail(EOPNOTSUPP);
  }
  if (fmt != 0) {
    struct stat cur;
    if (fstatat(dfd, name, &cur, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(cur.st_mode)) return fail(EISDIR);
      if (unlinkat(dfd, name, 0) != 0) return -1;
    }
    if (mknodat(dfd, name, static_cast<mode_t>(fmt | 0600u), 0) != 0) return -1;
    if (drop_acls(ctx, -1, dfd, name) != 0) return -1;
    return set_attrs_entry(ctx, dfd, name, st);
  }
  return replace_file(ctx, d, name, st, "", 0) == 0 ? 0 : -1;
}

uint32_t write_attr(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, bool has_data,
                    const char *data, uint32_t n, char *out) {
  AttrEntry a;
  if (attr_entry_open(d, it, &a) != 0 || attr_allowed(ctx, it->attr, a.st) != 0) {
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_open [%s/%s] attr=[%s] eno=%d error: ", d->path, it->name, it->attr, errno);
    return mfile_reply_text(out, "1\t%d\n", mfile_fail_code(errno));
  }
  // A value is stored whole by one call; a line without data makes it empty.
  if (attr_set(a, it->attr, has_data ? data : "", has_data ? n : 0) != 0) {
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_write [%s/%s] attr=[%s] eno=%d error: ", d->path, it->name, it->attr, errno);
    return mfile_reply_text(out, has_data ? "2\t%d\n" : "1\t%d\n", mfile_fail_code(errno));
  }
  return mfile_reply_text(out, "0\t%d\n", has_data ? static_cast<int>(n) : 0);
}

}  // namespace

// ---- Request directory ---------------------------------------------------------------

namespace {

// The directory rel below base_fd, its missing directories made first when
// make is set; links and ".." are refused on the way. A descriptor or -1.
int open_below(int base_fd, const char *rel, int make) {
  if (make) {
    char prefix[PL_PATH_SIZE];
    const size_t n = strlen(rel);
    if (n >= sizeof prefix) return fail(ENAMETOOLONG);
    memcpy(prefix, rel, n + 1);
    for (size_t i = 0; i <= n; i++) {
      if (prefix[i] != '/' && prefix[i] != '\0') continue;
      const char keep = prefix[i];
      prefix[i] = '\0';
      // A component that cannot be made leaves the open below to say why.
      if (i > 0 && prefix[i - 1] != '/') os_beneath_mkdir(base_fd, prefix, 0755);
      prefix[i] = keep;
    }
  }
  return os_beneath_open_dir(base_fd, rel, O_RDONLY);
}

// Opens a request's directory. The path is the caller's own argument and is
// opened as given, except after a descriptor named through /proc
// ("/proc/self/fd/N/rest"): the caller has opened that directory itself
// without following links, and what follows it is resolved below it the
// same way, so that an entry made a link after the caller looked can never
// carry the request elsewhere.
constexpr char kFdDir[] = "/proc/self/fd/";

int open_request_dir(const char *path, int make) {
  const size_t plen = sizeof kFdDir - 1;
  if (mfile_names_fd(path)) {
    const char *p = path + plen;
    while (*p >= '0' && *p <= '9') ++p;
    if (p != path + plen && *p == '/' && p[1] != '\0') {
      char base[sizeof kFdDir + 16];
      const size_t blen = static_cast<size_t>(p - path);
      if (blen >= sizeof base) return fail(ENAMETOOLONG);
      memcpy(base, path, blen);
      base[blen] = '\0';
      const int bfd = os_beneath_root_open(base);
      if (bfd < 0) return -1;
      const int fd = open_below(bfd, p + 1, make);
      close_keep(bfd);
      return fd;
    }
  }
  const int fd = os_beneath_root_open(path);
  // A missing one is made as given.
  if (fd < 0 && make && errno == ENOENT && os_mkdirs(path) == 0) return os_beneath_root_open(path);
  return fd;
}

}  // namespace

mfile_dir_t *mfile_dir_open(const char *path, int make) {
  void *mem = os_malloc(sizeof(mfile_dir_t));
  if (mem == NULL) return NULL;
  mfile_dir_t *d = new (mem) mfile_dir_t();
  d->refs = 1;
  snprintf(d->path, sizeof d->path, "%s", path);
  d->fd = open_request_dir(path, make);
  if (d->fd < 0) {
    d->err = errno != 0 ? errno : EIO;
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "opendir [%s] error: ", path);
    return d;
  }
  struct stat st;
  if (fstat(d->fd, &st) == 0) {
    d->dev = static_cast<uint64_t>(st.st_dev);
    d->ino = static_cast<uint64_t>(st.st_ino);
  }
  return d;
}

bool mfile_names_fd(const char *path) { return strncmp(path, kFdDir, sizeof kFdDir - 1) == 0; }

int mfile_link_dir_open(const mfile_dir_t *d, const char *dir) {
  if (mfile_names_fd(dir)) return open_request_dir(dir, 0);
  return os_beneath_open_dir(d->fd, dir, O_PATH);
}

bool mfile_dir_same(const mfile_dir_t *a, const mfile_dir_t *b) {
  if (a == b) return true;
  if (a == NULL || b == NULL || a->fd < 0 || b->fd < 0 || a->ino == 0) return false;
  return a->dev == b->dev && a->ino == b->ino;
}

void mfile_dir_release(mfile_dir_t *d) {
  if (d == NULL || --d->refs > 0) return;
  if (d->fd >= 0) close(d->fd);
  os_free(d);
}

// ---- Names and replies -----------------------------------------------------------------

int mfile_item_decode(const char *dir_path, const char *ename, mfile_item_t *it) {
  if (!rdir_name_is_safe(ename, 1)) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%.256s] error: invalid entry name", dir_path, ename);
    return MFILE_BAD_NAME;
  }
  uint32_t olen = 0;
  // One byte kept back for the second NUL that ends a double-NUL name.
  if (str_unescape_tab_buf(ename, it->buf, sizeof it->buf - 1, &olen) != 0) it->buf[0] = '\0';
  it->buf[olen] = '\0';
  it->name = it->buf;
  it->zz = 0;
  it->attr = "";
  const size_t n = strlen(it->buf);
  if (n == 0) {
    RDIR_LOG(LOG2_ERR, "root=[%s] name=[%.256s] error: empty or too long", dir_path, ename);
    return MFILE_BAD_NAME;
  }
  // A double-NUL name: entry, kind, attribute. "name\0\0" is a plain one.
  const char *kind = it->buf + n + 1;
  if (n + 1 < olen && kind[0] != '\0') {
    it->zz = strcmp(kind, "S") == 0 ? 1 : strcmp(kind, "A") == 0 ? 2 : strcmp(kind, "X") == 0 ? kZzAttr : -1;
    const size_t klen = strlen(kind);
    if (n + 1 + klen + 1 < olen) it->attr = kind + klen + 1;
  }
  return 0;
}

int mfile_fail_code(int e) {
  const int code = e != 0 ? os_verr_get(e) : -1;
  return code != 0 ? code : -1;
}

uint32_t mfile_reply_text(char *out, const char *fmt, int a) {
  const int n = snprintf(out, MFILE_REPLY_TEXT_SIZE, fmt, a);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t mfile_fail_frame(char *out, int type, int code) {
  libmfile_read_set_data_len_err(out, 4, type);
  const uint32_t c = static_cast<uint32_t>(code);
  out[4] = static_cast<char>(c >> 24);
  out[5] = static_cast<char>(c >> 16);
  out[6] = static_cast<char>(c >> 8);
  out[7] = static_cast<char>(c);
  return 8;
}

int32_t mfile_fail_frame_code(const char *frame) {
  const unsigned char *f = reinterpret_cast<const unsigned char *>(frame);
  return static_cast<int32_t>((uint32_t{f[4]} << 24) | (uint32_t{f[5]} << 16) | (uint32_t{f[6]} << 8) | f[7]);
}

// ---- Items ---------------------------------------------------------------------------

uint32_t mfile_read_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it, uint32_t count,
                         char *frame, char *fail_rec, const char **rec, bool listed) {
  *rec = fail_rec;
  ssize_t n;
  if (it->zz != 0) {
    AttrEntry a;
    if (attr_entry_open(d, it, &a) != 0 || attr_allowed(ctx, it->attr, a.st) != 0) {
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s/%s] attr=[%s] error: ", d->path, it->name, it->attr);
      return mfile_fail_frame(fail_rec, MFILE_FRAME_OPEN_ERR, mfile_fail_code(errno));
    }
    // A missing attribute fails as a missing file does: at the open.
    n = attr_read(a, it->attr, frame + 4, count);
    if (n < 0) {
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s/%s] attr=[%s] error: ", d->path, it->name, it->attr);
      return mfile_fail_frame(fail_rec, MFILE_FRAME_OPEN_ERR, mfile_fail_code(errno));
    }
  } else {
    // O_NONBLOCK: a FIFO put at the name must not hold the service up; it
    // is refused below like any other entry that is no regular file.
    int fd = openat(d->fd, it->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A daemon's confined user reads back the files it owns whatever their
    // mode (the service's threads act as that user).
    if (fd < 0 && errno == EACCES && (ctx->deny & MFILE_DENY_OWNERS) != 0)
      fd = libmfile_open_own(d->fd, it->name, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                             static_cast<uint32_t>(setfsuid(static_cast<uid_t>(-1))));
    if (fd < 0) {
      RDIR_LOG(LOG2_DBG | LOG2_ERRNO, "open [%s/%s] error: ", d->path, it->name);
      // Only a socket or a device without its driver answers ENXIO: no
      // regular file, refused as one, not as an I/O error that would stop
      // the whole run.
      return mfile_fail_frame(fail_rec, MFILE_FRAME_OPEN_ERR, mfile_fail_code(errno == ENXIO ? EOPNOTSUPP : errno));
    }
    struct stat st {};
    const int got = fstat(fd, &st);
    const int fe = errno;
    if (got != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      if (got != 0) return mfile_fail_frame(fail_rec, MFILE_FRAME_OPEN_ERR, mfile_fail_code(fe));
      // A directory answers as a read of it always has.
      if (S_ISDIR(st.st_mode)) return mfile_fail_frame(fail_rec, MFILE_FRAME_READ_ERR, mfile_fail_code(EISDIR));
      RDIR_LOG(LOG2_ERR, "open [%s/%s] mode=0%o error: not a regular file", d->path, it->name,
               static_cast<unsigned>(st.st_mode));
      return mfile_fail_frame(fail_rec, MFILE_FRAME_OPEN_ERR, mfile_fail_code(EOPNOTSUPP));
    }
    do {
      n = count != 0 ? pread(fd, frame + 4, count, 0) : 0;
    } while (n < 0 && errno == EINTR);
    const int e = errno;
    // A reader that asks for the size it listed: a file of another size
    // once read is not the entry listed.
    struct stat after {};
    const bool moved = listed && ctx->exact_size != 0 && n >= 0 && fstat(fd, &after) == 0 &&
                       static_cast<uint64_t>(after.st_size) != count;
    close(fd);
    if (n < 0) {
      errno = e;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "o_read [%s/%s] eno=%d error: ", d->path, it->name, e);
      return mfile_fail_frame(fail_rec, MFILE_FRAME_READ_ERR, mfile_fail_code(e));
    }
    if (moved) {
      RDIR_LOG(LOG2_DBG, "o_read [%s/%s] size=%llu asked=%u: changed", d->path, it->name,
               static_cast<unsigned long long>(after.st_size), count);
      return mfile_fail_frame(fail_rec, MFILE_FRAME_READ_ERR, VERR_FILE_CHANGED);
    }
  }
  libmfile_read_set_data_len_err(frame, static_cast<uint32_t>(n), MFILE_FRAME_DATA);
  *rec = frame;
  return static_cast<uint32_t>(n) + 4;
}

uint32_t mfile_write_item(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it,
                          const os_file_lstat_t *st, int has_data, const char *data, uint32_t n, char *out) {
  if (it->zz != 0) return write_attr(ctx, d, it, has_data != 0, data, n, out);
  // Data makes a regular file whatever type the line claims.
  const bool entry = !has_data && ((st->type & OS_FILE_FLAG_LINK) != 0 ||
                                   (st->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR || special_fmt(st) != 0);
  if (entry) {
    char target[PL_PATH_SIZE];
    uint32_t olen = 0;
    const int trc = str_unescape_tab_buf(st->link != NULL ? st->link : "", target, sizeof target, &olen);
    // A target that is not one the listing writes, or that holds a NUL,
    // would make another link than the one listed.
    if (trc != 0 || olen - 1 != strlen(target)) {
      RDIR_LOG(LOG2_ERR, "create [%s/%s] link=[%.256s] error: invalid link target", d->path, it->name,
               st->link != NULL ? st->link : "");
      return mfile_reply_text(out, "1\t%d\n", trc == VERR_NAME_TOO_LONG ? VERR_NAME_TOO_LONG : VERR_INVALID_NAME);
    }
    if (make_entry(ctx, d, it->name, st, target) != 0) {
      const int e = errno;
      RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "create [%s/%s] type=%x eno=%d error: ", d->path, it->name, st->type, e);
      return write_line_failed(ctx, d, it->name, 1, mfile_fail_code(e), out);
    }
    return mfile_reply_text(out, "0\t%d\n", 0);
  }
  const int r = replace_file(ctx, d, it->name, st, has_data ? data : "", has_data ? n : 0);
  if (r != 0) return write_line_failed(ctx, d, it->name, r, mfile_fail_code(errno), out);
  return mfile_reply_text(out, "0\t%d\n", static_cast<int>(has_data ? n : 0));
}

int mfile_make_entry(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it,
                     const os_file_lstat_t *st) {
  if (it->zz != 0) {
    AttrEntry a;
    if (attr_entry_open(d, it, &a) != 0 || attr_allowed(ctx, it->attr, a.st) != 0) return -1;
    return attr_set(a, it->attr, "", 0);
  }
  // The line carries no target.
  if ((st->type & OS_FILE_FLAG_LINK) != 0) return fail(EINVAL);
  return make_entry(ctx, d, it->name, st, NULL);
}

int mfile_remove_entry(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const mfile_item_t *it) {
  if (it->zz != 0) {
    AttrEntry a;
    if (attr_entry_open(d, it, &a) != 0 || attr_allowed(ctx, it->attr, a.st) != 0) return -1;
    return attr_remove(a, it->attr);
  }
  if (unlinkat(d->fd, it->name, 0) == 0) return 0;
  return errno == EISDIR ? unlinkat(d->fd, it->name, AT_REMOVEDIR) : -1;
}

int mfile_remove_tree(const mfile_dir_t *d, const char *name) { return os_beneath_rmtree(d->fd, name); }

int mfile_make_sync_dir(const libmfile_ctx_t *ctx, const mfile_dir_t *d, const char *name) {
  // Private until the client gives it its attributes, once it has written
  // what goes in: the mode asked for may open it to others.
  const uint32_t m = ctx->dir_mode & 0700u;
  const bool made = mkdirat(d->fd, name, static_cast<mode_t>(m)) == 0;
  if (!made && errno != EEXIST) return -1;
  // What is there now, whoever made it, is judged through its own
  // descriptor: a link or a file there is refused.
  const int fd = openat(d->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? fail(EACCES) : -1;
  int rc = 0;
  const bool owners = owners_applied(ctx) && ctx->uid != -1 && ctx->gid != -1;
  if (made && owners) {
    rc = fchown(fd, static_cast<uid_t>(ctx->uid), static_cast<gid_t>(ctx->gid));
  } else if (!made && owners_applied(ctx)) {
    // An existing directory another user holds is taken over before the
    // client writes into it.
    const uint32_t uid = ctx->uid != -1 ? static_cast<uint32_t>(ctx->uid) : static_cast<uint32_t>(geteuid());
    rc = os_beneath_dir_guard(fd, uid, m) < 0 ? -1 : 0;
    if (rc != 0) RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s/%s] error: held by another user and not readied: ", d->path, name);
  }
  // Before anything goes in: what is made there inherits its default ACL.
  if (rc == 0 && drop_acls(ctx, fd) != 0) {
    rc = -1;
    RDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s/%s] ACL kept, err: ", d->path, name);
  }
  close_keep(fd);
  return rc;
}

int mfile_hardlink(const libmfile_ctx_t *ctx, const mfile_dir_t *d, int link_fd, const char *name,
                   const char *target) {
  char leaf[OS_BENEATH_NAME_MAX + 1];
  const int pfd = os_beneath_open_parent(d->fd, target, leaf);
  if (pfd < 0) return -2;
  // The target is judged on its own descriptor and that very inode is
  // linked: whatever is put at its name meanwhile is never the one linked.
  const int tfd = openat(pfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  close_keep(pfd);
  if (tfd < 0) return -1;
  const bool own_only = (ctx->deny & MFILE_DENY_FOREIGN_LINKS) != 0;
  struct stat ts;
  if (fstat(tfd, &ts) != 0) {
    close_keep(tfd);
    return -1;
  }
  if (own_only && ts.st_uid != static_cast<uid_t>(ctx->link_uid)) {
    close(tfd);
    return fail(EACCES);
  }
  // The run names the owner it gave the file: whoever can write the
  // file's directory may have put a file of its own at that name since,
  // to have it linked where it could not write. A file the service's
  // thread made without an owner of its own is its file-system user's
  // (setfsuid(-1) only reads it).
  if (ctx->link_owner != MFILE_LINK_OWNER_ANY) {
    const uid_t own = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    int e = 0;
    if (ctx->link_owner == MFILE_LINK_OWNER_BAD || !S_ISREG(ts.st_mode)) e = EINVAL;
    else if (ts.st_uid != static_cast<uid_t>(ctx->link_owner) && ts.st_uid != own) e = EACCES;
    if (e != 0) {
      close(tfd);
      if (e == EACCES)
        RDIR_LOG(LOG2_ERR, "link [%s/%s] error: changed during the run, held by uid %u, not the file written", d->path,
                 target, static_cast<unsigned>(ts.st_uid));
      return fail(e);
    }
  }
  struct stat cur;
  if (fstatat(link_fd, name, &cur, AT_SYMLINK_NOFOLLOW) == 0) {
    // Removing a name that is already that file would lose it.
    if (cur.st_dev == ts.st_dev && cur.st_ino == ts.st_ino) {
      close(tfd);
      return 0;
    }
    if (unlinkat(link_fd, name, S_ISDIR(cur.st_mode) ? AT_REMOVEDIR : 0) != 0)
      RDIR_LOG(LOG2_WARN | LOG2_ERRNO, "remove [%s/%s] error: ", d->path, name);
  }
  const int rc = os_beneath_link_fd(tfd, link_fd, name);
  close_keep(tfd);
  return rc;
}

namespace {

// Whether gid is the calling thread's file-system group or one of its
// supplementary groups (both per thread).
bool acting_in_group(gid_t gid) {
  if ((gid_t)setfsgid((gid_t)-1) == gid) return true;
  constexpr int kMax = 1024;
  gid_t *list = static_cast<gid_t *>(os_malloc(sizeof(gid_t) * kMax));
  if (list == NULL) return false;
  const int n = getgroups(kMax, list);
  bool in = false;
  for (int i = 0; i < n && !in; i++) in = list[i] == gid;
  os_free(list);
  return in;
}

}  // namespace

int libmfile_open_own(int dfd, const char *name, int flags, uint32_t owner) {
  int fd = openat(dfd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  const int pin = openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  const int acc = flags & O_ACCMODE;
  const mode_t need = acc == O_RDONLY ? S_IRUSR : acc == O_WRONLY ? S_IWUSR : (S_IRUSR | S_IWUSR);
  // The kernel lets the session's file-system user change the mode of its
  // own entries only; the owner is judged here too, on the very inode. A
  // mode change by a user outside the file's group drops its set-group-ID
  // bit for good: such a file is left as it is.
  if (pin < 0 || fstat(pin, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      (st.st_mode & need) == need || ((st.st_mode & S_ISGID) != 0 && !acting_in_group(st.st_gid))) {
    if (pin >= 0) close(pin);
    errno = EACCES;
    return -1;
  }
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin);
  const mode_t was = st.st_mode & 07777;
  if (chmod(proc, was | need) != 0) {
    close(pin);
    errno = EACCES;
    return -1;
  }
  // Through the pinned inode's own link: O_NOFOLLOW would refuse it.
  fd = open(proc, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  const int e = errno;
  if ((fd >= 0 ? fchmod(fd, was) : chmod(proc, was)) != 0)
    RDIR_LOG(LOG2_WARN | LOG2_ERRNO, "file [%.256s]: its mode %o not set back: ", name, (unsigned)was);
  close(pin);
  errno = e;
  return fd;
}
