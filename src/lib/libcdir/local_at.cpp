// Local file operations of the engine resolved from a side's root
// descriptor: a run as root over a tree another user changes while it runs
// never follows a symbolic link that was swapped into a path after the
// listing, on either side. See the section in cdir_side.h.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "libcdir/cdir_local.h"
#include "libcdir/cdir_log.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/os_unnamed.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// Where a path lies: below a local directory root (fd and rel set) or not.
struct At {
  int fd = -1;
  const char *rel = nullptr;
  cdir_side_t *side = nullptr;
};

// rel of path below root (no trailing separator but "/" itself), or NULL.
const char *below(const char *root, uint32_t root_len, const char *path) {
  if (root_len == 0 || strncmp(path, root, root_len) != 0) return nullptr;
  const char *rest = path + root_len;
  if (root[root_len - 1] != '/') {
    if (rest[0] != '/') return nullptr;
    rest++;
  }
  return rest[0] != '\0' ? rest : nullptr;
}

// 1 below a root (at filled), 0 use path as given, -1 the root could not be
// opened (errno). zz: path is a double-NUL name.
int locate(const cdir_side_env_t *env, const char *path, At *at, bool zz = false) {
  if (path == nullptr || path[0] == '\0') return 0;
  // An attribute's double-NUL name {path, kind, name} keeps the path calls.
  if (zz && path[strlen(path) + 1] != '\0') return 0;
  for (int s = 0; s < 2; s++) {
    cdir_side_t &side = env->sides[s];
    // Only this process's own files have a root to resolve below.
    if (side.ops == nullptr || !side.ops->local_files) continue;
    const char *rel = below(side.path, side.path_len, path);
    if (rel == nullptr) continue;
    const int fd = cdir_local_root_fd(&side);
    if (fd < 0) {
      // A root that is no directory (a single-file run) or not yet one (a
      // single file copied into a directory the open makes) holds no tree
      // anyone else could have changed.
      if (errno == ENOTDIR || errno == ENOENT) return 0;
      return -1;
    }
    at->fd = fd;
    at->rel = rel;
    at->side = &side;
    return 1;
  }
  return 0;
}

// The result of a call made below a root: a refused link is a change of
// the tree under the run, said so in the log; errno is kept.
int done(int rc, const char *what, const char *path) {
  if (rc < 0 && (errno == ELOOP || errno == EXDEV)) {
    const int e = errno;
    CDIR_LOG(LOG2_ERR, "%s [%s] error: changed during the run, a symbolic link in its path is not followed", what,
             path);
    errno = e;
  }
  return rc;
}

// A new entry takes its directory's default ACL as its own: a run that
// copies ACLs gives it the source's instead (none included), so what it
// inherited goes as soon as it is made; the source's follow as its
// attribute items. Best effort: what stays is a difference the next sync
// sees and removes.
// fd: the entry's descriptor; or rel, its name below dirfd.
void drop_inherited_acls(const cdir_side_env_t *env, const char *path, int fd, int dirfd = -1,
                         const char *rel = nullptr) {
  if ((env->cfg->i_rdir_flags & (RDIR_FLAG_XATTR | RDIR_FLAG_ACL)) == 0) return;
  if ((rel != nullptr ? os_beneath_drop_posix_acls(dirfd, rel) : os_fdrop_posix_acls(fd)) != 0)
    CDIR_LOG(LOG2_ERR | LOG2_ERRNO, "[%s] inherited ACL kept, err: ", path);
}

// The directory an entry below a root is made in, and the entry's name:
// the held directory when the run holds the entry's parent (borrowed), else
// the parent opened below the root without following a link (owned).
struct Parent {
  int fd = -1;
  void *ref = nullptr;
  cdir_side_t *side = nullptr;
  char leaf[OS_BENEATH_NAME_MAX + 1];

  Parent() { leaf[0] = '\0'; }
  Parent(const Parent &) = delete;
  Parent &operator=(const Parent &) = delete;
  ~Parent() { reset(); }

  void reset() {
    const int e = errno;
    if (ref != nullptr) cdir_local_held_release(side, ref);
    else if (fd >= 0) close(fd);
    fd = -1;
    ref = nullptr;
    errno = e;
  }

  // 0, or -1 with errno (logged as a change when a link was refused).
  int open(const At &at, const char *path) {
    const char *slash = strrchr(path, '/');
    if (at.side != nullptr && slash != nullptr) {
      const char *name = slash + 1;
      const size_t n = strlen(name);
      const bool ok = n != 0 && n <= OS_BENEATH_NAME_MAX && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
      // The root "/" holds its entries under "/".
      const size_t dlen = slash == path ? 1 : static_cast<size_t>(slash - path);
      if (ok) fd = cdir_local_held_borrow(at.side, path, dlen, &ref);
      if (fd >= 0) {
        side = at.side;
        memcpy(leaf, name, n + 1);
        return 0;
      }
    }
    fd = done(os_beneath_open_parent(at.fd, at.rel, leaf), "open", path);
    return fd >= 0 ? 0 : -1;
  }
};

}  // namespace

namespace {

// Runs fn(fd) on the held descriptor of path when the run holds that
// directory: its attributes go onto the very directory its entries were
// written into, whatever name it has by now. -2 when path is not held.
template <typename Fn>
int on_held(const At &at, const char *path, Fn fn) {
  if (at.side == nullptr) return -2;
  void *ref = nullptr;
  const int fd = cdir_local_held_borrow(at.side, path, strlen(path), &ref);
  if (fd < 0) return -2;
  const int rc = fn(fd);
  cdir_local_held_release(at.side, ref);
  return rc;
}

// Runs fn(fd, is_link) on one O_PATH descriptor of the entry path names, in
// a run that holds the directories it writes into: a directory is changed
// only through its held descriptor, so one found here (not held) was put at
// the name of another entry since it was looked at, and is left alone
// (EISDIR, logged). -2 when the run holds no directories (the plain call
// then serves).
template <typename Fn>
int on_entry(const At &at, const char *path, Fn fn) {
  if (at.side == nullptr || at.side->held.load(std::memory_order_acquire) == nullptr) return -2;
  Parent p;
  if (p.open(at, path) != 0) return -1;
  const int fd = openat(p.fd, p.leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return done(-1, "open", path);
  struct stat st;
  int rc = fstat(fd, &st);
  if (rc == 0 && S_ISDIR(st.st_mode)) {
    CDIR_LOG(LOG2_ERR, "open [%s] error: changed during the run, a directory not entered is not changed here", path);
    errno = EISDIR;
    rc = -1;
  }
  if (rc == 0) rc = fn(fd, S_ISLNK(st.st_mode));
  const int e = errno;
  close(fd);
  errno = e;
  return rc;
}

}  // namespace

int cdir_local_root_fd(cdir_side_t *s) {
  cdir_side_t &side = *s;
  const int known = side.root_fd1.load(std::memory_order_acquire);
  if (known > 0) return known - 1;
  if (side.ops == nullptr || !side.ops->local_files || side.path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  const int fd = os_beneath_root_open(side.path);
  if (fd < 0) return -1;
  int expected = 0;
  if (!side.root_fd1.compare_exchange_strong(expected, fd + 1)) {
    close(fd);  // another thread was first
    return expected - 1;
  }
  return fd;
}

void cdir_local_close_root(cdir_side_t *side) {
  const int v = side->root_fd1.exchange(0);
  if (v > 0) close(v - 1);
}

os_file_t *cdir_local_file_open(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags) {
  At at;
  const int where = locate(env, path, &at, (flags & OS_PF_NAME_ZZ_END) != 0);
  if (where < 0) return nullptr;
  if (where == 0) return os_file_open(path, flags);
  os_file_t *f = os_beneath_file_open(at.fd, at.rel, flags, path);
  done(f != nullptr ? 0 : -1, "open", path);
  return f;
}

os_file_t *cdir_local_file_open_held(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags,
                                     cdir_local_dir_held_t *dir) {
  At at;
  const int where = locate(env, path, &at, (flags & OS_PF_NAME_ZZ_END) != 0);
  const char *slash = where == 1 ? strrchr(at.rel, '/') : nullptr;
  const char *leaf = slash != nullptr ? slash + 1 : nullptr;
  const size_t plen = slash != nullptr ? static_cast<size_t>(slash - at.rel) : 0;
  if (leaf == nullptr || plen == 0 || plen >= sizeof dir->rel || leaf[0] == '\0' || strcmp(leaf, ".") == 0 ||
      strcmp(leaf, "..") == 0)
    return cdir_local_file_open(env, path, flags);
  if (dir->fd < 0 || dir->root_fd != at.fd || strncmp(dir->rel, at.rel, plen) != 0 || dir->rel[plen] != '\0') {
    cdir_local_dir_held_close(dir);
    memcpy(dir->rel, at.rel, plen);
    dir->rel[plen] = '\0';
    dir->fd = os_beneath_open_dir(at.fd, dir->rel, O_PATH);
    // A directory that cannot be held: the whole path says why.
    if (dir->fd < 0) return cdir_local_file_open(env, path, flags);
    dir->root_fd = at.fd;
  }
  os_file_t *f = os_beneath_file_open_in(dir->fd, leaf, flags, path);
  done(f != nullptr ? 0 : -1, "open", path);
  return f;
}

void cdir_local_dir_held_close(cdir_local_dir_held_t *dir) {
  if (dir->fd >= 0) close(dir->fd);
  dir->fd = -1;
  dir->rel[0] = '\0';
}

namespace {

// The directory of path (O_PATH) and its last component into leaf
// (OS_BENEATH_NAME_MAX + 1 bytes): below its root without following a
// link; a path outside any root (a single-file run's target) through its
// directory as given, -2 when that directory is not there yet (the open
// of the file makes it). -1 with errno.
int open_parent(const cdir_side_env_t *env, const char *path, char *leaf) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 1) return done(os_beneath_open_parent(at.fd, at.rel, leaf), "open", path);
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strlen(name) > OS_BENEATH_NAME_MAX) {
    errno = EINVAL;
    return -1;
  }
  memcpy(leaf, name, strlen(name) + 1);
  if (slash == nullptr) return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (slash == path) return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char dir[CDIR_PATH_SIZE];
  const size_t n = static_cast<size_t>(slash - path);
  if (n >= sizeof dir) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(dir, path, n);
  dir[n] = '\0';
  const int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 && errno == ENOENT ? -2 : fd;
}

// Whether this process can name an unnamed file: 0 not known yet, 1 yes,
// 2 no (no /proc and no privilege to link by descriptor). Learnt from the
// first new file, which is linked at a temporary name at once.
std::atomic<int> g_unnamed_links{0};

// The new file of out->leaf in dir_fd: unnamed where the file system has
// such files and they can be linked (out->unnamed set), else under a
// temporary name (out->tmp set; a directory at the name refuses it now, as
// the rename would at the end). NULL with errno, nothing left behind.
os_file_t *new_file(int dir_fd, uint32_t mode, os_pf_flags_t flags, const char *path, cdir_local_new_t *out) {
  const int way = g_unnamed_links.load(std::memory_order_relaxed);
  // An unnamed file is open for writing only.
  const int fd = way != 2 && (flags & OS_PF_RW) == 0 ? os_unnamed_open(dir_fd, mode) : -1;
  if (fd >= 0 && way == 0) {
    if (os_unnamed_link_tmp(fd, dir_fd, out->tmp) == 0) {
      g_unnamed_links.store(1, std::memory_order_relaxed);
      // Named now: it goes on as a temporary.
      os_file_t *f = os_beneath_fd_file(fd, flags, path);
      if (f == nullptr) {
        os_replace_abort(dir_fd, out->tmp);
        out->tmp[0] = '\0';
      }
      return f;
    }
    out->tmp[0] = '\0';
    // Only a refusal is learnt (os_unnamed_link: no /proc, or the system's
    // hard-link protection); a full disk or a removed directory is this
    // file's failure, which the temporary's way then reports.
    if (errno == EOPNOTSUPP || errno == EPERM) g_unnamed_links.store(2, std::memory_order_relaxed);
    close(fd);
  } else if (fd >= 0) {
    // The commit links the handle's own descriptor before it closes it.
    os_file_t *f = os_beneath_fd_file(fd, flags, path);
    if (f == nullptr) {
      const int e = errno;
      close(fd);
      errno = e;
      return nullptr;
    }
    out->unnamed = 1;
    return f;
  }
  struct stat cur;
  if (fstatat(dir_fd, out->leaf, &cur, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cur.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  return os_beneath_tmp_file_open(dir_fd, mode, flags, path, out->tmp);
}

}  // namespace

int cdir_local_new_open(const cdir_side_env_t *env, const char *path, os_pf_flags_t flags, const os_file_lstat_t *want,
                        cdir_local_new_t *out) {
  out->file = nullptr;
  out->dir_fd = -1;
  out->held_ref = nullptr;
  out->held_side = nullptr;
  out->tmp[0] = '\0';
  out->unnamed = 0;
  out->made_known = 0;
  out->env = env;
  out->path = path;
  // A double-NUL name with more parts names an attribute: no file to make.
  if ((flags & OS_PF_NAME_ZZ_END) && path[strlen(path) + 1] != '\0') return 0;
  // Private until the owner is right; the set-ID bits come with the close,
  // since the writes would clear them.
  uint32_t mode = 0600;
  if (want != nullptr) mode = ((want->type & OS_FILE_FLAG_MODE_ALT) ? want->mode_alt : want->mode) & 0777u;
  static const uint32_t euid = static_cast<uint32_t>(geteuid());
  static const uint32_t egid = static_cast<uint32_t>(getegid());
  const bool own = want != nullptr && env->cfg->may_chown && (want->uid != euid || want->gid != egid);
  // The creation mode is kept private when another owner is to come, so
  // the running user's file never shows the data to others. Its owner can
  // always read it: a later run tells a temporary whose writer is gone by
  // opening it (os_replace_clear_stale), and one its own user could not
  // open would stay for ever. The close sets the mode asked for.
  const uint32_t cmode = own ? 0600u : (mode | 0400u);
  // TRUNC stays for the handle's set-up: a sparse write skips the zero
  // runs of a file that holds nothing yet.
  const os_pf_flags_t fflags = flags & ~OS_PF_CREAT;
  // A new file takes its name only when whole: a run stopped midway leaves
  // no part of it under the name (an unnamed file leaves nothing at all; a
  // temporary is removed by the next run).
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  os_file_t *f = nullptr;
  if (where == 1) {
    // Below a root the file is always a new inode made in its directory,
    // judged on nothing but the descriptors this call opens; the commit
    // gives it its name, over whatever stands there then (a link is
    // replaced, never followed; a directory refuses it).
    Parent p;
    if (p.open(at, path) != 0) return -1;
    if (p.ref == nullptr && at.side->held.load(std::memory_order_acquire) != nullptr) {
      // A run that holds the directories it writes into has let go of this
      // one: whatever stands at its name now is written into only when it
      // is the running user's.
      struct stat ds;
      if (fstat(p.fd, &ds) != 0) return -1;
      if (ds.st_uid != geteuid()) {
        CDIR_LOG(LOG2_ERR, "open [%s] error: changed during the run, its directory is held by uid %u", path,
                 static_cast<unsigned>(ds.st_uid));
        errno = EACCES;
        return -1;
      }
    }
    memcpy(out->leaf, p.leaf, sizeof p.leaf);
    f = new_file(p.fd, cmode, fflags, path, out);
    if (f == nullptr) return done(-1, "open", path);
    out->dir_fd = p.fd;
    out->held_ref = p.ref;
    out->held_side = p.side;
    p.fd = -1;
    p.ref = nullptr;
  } else {
    const int dfd = open_parent(env, path, out->leaf);
    if (dfd == -2) return 0;  // nothing there to keep
    if (dfd < 0) return -1;
    struct stat cur;
    const bool absent = fstatat(dfd, out->leaf, &cur, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!absent && !S_ISREG(cur.st_mode)) {
      // What stands at a target the user named and that is no file to
      // replace (a device or a link) takes the data itself; a directory
      // refuses it.
      close(dfd);
      return 0;
    }
    f = new_file(dfd, cmode, fflags, path, out);
    if (f == nullptr) {
      const int e = errno;
      close(dfd);
      errno = e;
      return done(-1, "open", path);
    }
    out->dir_fd = dfd;
  }
  const int fd = os_file_get_fd(f);
  drop_inherited_acls(env, path, fd);
  // What the system gave the file (the group of a set-group-ID directory,
  // the bits the umask or a default ACL take away) is looked at once, so
  // the close sets only what differs.
  out->made_known = fstat(fd, &out->made) == 0 ? 1 : 0;
  // A failure here is the close's to report: it sets owner and mode again.
  if (own && fchown(fd, want->uid, want->gid) == 0) {
    out->made.st_uid = static_cast<uid_t>(want->uid);
    out->made.st_gid = static_cast<gid_t>(want->gid);
    if (fchmod(fd, mode) == 0) out->made.st_mode = static_cast<mode_t>(S_IFREG | mode);
    else out->made_known = 0;
  } else if (own) {
    out->made_known = 0;
  }
  out->file = f;
  return 1;
}

namespace {

// Lets go of the record's directory, keeping errno.
void new_close_dir(cdir_local_new_t *n) {
  const int e = errno;
  if (n->held_ref != nullptr) cdir_local_held_release(n->held_side, n->held_ref);
  else if (n->dir_fd >= 0) close(n->dir_fd);
  n->held_ref = nullptr;
  n->dir_fd = -1;
  errno = e;
}

}  // namespace

int cdir_local_new_commit(cdir_local_new_t *n) {
  os_file_t *f = n->file;
  n->file = nullptr;
  if (n->dir_fd < 0) return f == nullptr || os_file_close(f) != 0 ? 0 : -1;
  // Where the unnamed file was linked at its name: nothing stood there.
  bool at_leaf = false;
  if (n->unnamed) {
    // Whole before it is named, and named before the close, which would
    // take the file with its only descriptor.
    if (os_file_finish(f) == 0) {
      const int e = errno;
      os_file_close(f);
      new_close_dir(n);
      errno = e;
      return -1;
    }
    const int fd = os_file_get_fd(f);
    if (os_unnamed_link(fd, n->dir_fd, n->leaf) == 0) {
      at_leaf = true;
    } else if (errno != EEXIST || os_unnamed_link_tmp(fd, n->dir_fd, n->tmp) != 0) {
      // An entry that appeared since takes it by a temporary and the rename.
      const int e = errno;
      n->tmp[0] = '\0';
      os_file_close(f);
      new_close_dir(n);
      errno = e;
      return -2;
    }
    n->unnamed = 0;
  }
  errno = 0;
  if (os_file_close(f) == 0) {
    // A close that failed may have lost data: the file goes, the old entry
    // (none, where it was linked at its name) stays.
    const int e = errno != 0 ? errno : EIO;
    struct stat cur;
    if (at_leaf && (!n->made_known || (fstatat(n->dir_fd, n->leaf, &cur, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      cur.st_dev == n->made.st_dev && cur.st_ino == n->made.st_ino)))
      unlinkat(n->dir_fd, n->leaf, 0);
    if (n->tmp[0] != '\0') os_replace_abort(n->dir_fd, n->tmp);
    new_close_dir(n);
    errno = e;
    return -1;
  }
  int rc = 0;
  if (!at_leaf && n->tmp[0] != '\0' && os_replace_commit(n->dir_fd, n->tmp, n->leaf) != 0) {
    rc = -2;
    os_replace_abort(n->dir_fd, n->tmp);
  }
  new_close_dir(n);
  return rc;
}

void cdir_local_new_abort(cdir_local_new_t *n) {
  n->file = nullptr;
  if (n->dir_fd < 0) return;
  // An unnamed file went with the handle's descriptor.
  n->unnamed = 0;
  if (n->tmp[0] != '\0') os_replace_abort(n->dir_fd, n->tmp);
  new_close_dir(n);
}

int cdir_local_update_open(const cdir_side_env_t *env, const char *path, os_file_t **old, cdir_local_new_t *out) {
  *old = nullptr;
  out->file = nullptr;
  out->dir_fd = -1;
  out->held_ref = nullptr;
  out->held_side = nullptr;
  out->tmp[0] = '\0';
  out->unnamed = 0;
  out->made_known = 0;
  out->env = env;
  out->path = path;
  const int dfd = open_parent(env, path, out->leaf);
  if (dfd == -2) errno = ENOENT;
  if (dfd < 0) return -1;
  // The old file is judged before it is opened (a device or a pipe put at
  // the name is never opened) and again on its descriptor.
  struct stat was;
  struct stat st;
  int fd = -1;
  if (fstatat(dfd, out->leaf, &was, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(was.st_mode))
      fd = openat(dfd, out->leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    else
      errno = S_ISLNK(was.st_mode) ? ELOOP : S_ISDIR(was.st_mode) ? EISDIR : EINVAL;
  }
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != was.st_dev || st.st_ino != was.st_ino)) {
    close(fd);
    fd = -1;
    errno = ELOOP;  // swapped since: a change of the tree under the run
  }
  os_file_t *base = fd >= 0 ? os_beneath_fd_file(fd, OS_PF_RO, path) : nullptr;
  if (base == nullptr) {
    const int e = errno;
    close(dfd);
    errno = e;
    return done(-1, "open", path);
  }
  out->dir_fd = dfd;
  *old = base;
  return 0;
}

int cdir_local_update_build(cdir_local_new_t *out, os_pf_flags_t flags) {
  // Private until the close gives it its owner and mode.
  os_file_t *f = os_beneath_tmp_file_open(out->dir_fd, 0600, flags & ~(OS_PF_CREAT | OS_PF_TRUNC), out->path, out->tmp);
  if (f == nullptr) return done(-1, "open", out->path);
  // The new version takes the source's ACLs (none included) before the
  // old one's name, never its directory's default ACL.
  drop_inherited_acls(out->env, out->path, os_file_get_fd(f));
  out->file = f;
  return 0;
}

int cdir_local_check_listed(const cdir_side_env_t *env, os_file_t *f, const mstat_item_t *item, const char *path,
                            int64_t *blocks) {
  if (blocks != nullptr) *blocks = -1;
  const int fd = os_file_get_fd(f);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;  // nothing local to compare
  if (blocks != nullptr) *blocks = static_cast<int64_t>(st.st_blocks);
  return cdir_local_is_listed(env, &st, item, path);
}

int cdir_local_is_listed(const cdir_side_env_t *env, const struct stat *seen, const mstat_item_t *item,
                         const char *path) {
  const struct stat &st = *seen;
  const bool listed_reg = (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_REG && !(item->type & OS_FILE_FLAG_LINK);
  bool same = !listed_reg || S_ISREG(st.st_mode);
  // A listing from elsewhere may carry no identity: then the type decides.
  if (item->ino != 0 || item->dev != 0)
    same = same && (uint64_t)st.st_ino == item->ino && (uint64_t)st.st_dev == item->dev;
  if (same) return 0;
  CDIR_LOG(LOG2_ERR, "i_open [%s] error: changed during the run, not the entry listed (dev=%llx ino=%llx, listed %llx %llx)",
           path, (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, (unsigned long long)item->dev,
           (unsigned long long)item->ino);
  cdir_verr_check(env->run, VERR_FILE_CHANGED);
  return -1;
}

int cdir_local_dst_prepare(const cdir_side_env_t *env, const char *path, int is_dir) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return cdir_dst_prepare(path, is_dir);
  struct stat st;
  if (os_beneath_lstat(at.fd, at.rel, &st) != 0) return errno == ENOENT ? 0 : done(-1, "lstat", path);
  if (!cdir_dst_must_go(&st, is_dir)) return 0;
  if (os_beneath_unlink(at.fd, at.rel, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return done(-1, "remove", path);
  return 1;
}

int cdir_local_create(const cdir_side_env_t *env, const char *path, const os_file_lstat_t *a) {
  At at;
  const int where = locate(env, path, &at, true);
  if (where < 0) return -1;
  if (where == 0) return os_create_file_or_dir_zz(path, a);
  if ((a->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR && !(a->type & OS_FILE_FLAG_LINK)) {
    struct stat st;
    if (os_beneath_mkdir(at.fd, at.rel, 0700) != 0 &&
        !(errno == EEXIST && os_beneath_lstat(at.fd, at.rel, &st) == 0 && S_ISDIR(st.st_mode)))
      return done(-1, "mkdir", path);
    return done(os_beneath_set_lstat(at.fd, at.rel, a), "set_lstat", path);
  }
  if (a->type & OS_FILE_FLAG_LINK) {
    if ((a->type & OS_FILE_FLAG_JUNCTION) || a->link == nullptr) return os_create_file_or_dir_zz(path, a);
    // Whatever stood there goes first, as the path-based create does.
    if (os_beneath_unlink(at.fd, at.rel, AT_REMOVEDIR) != 0) os_beneath_unlink(at.fd, at.rel, 0);
    if (os_beneath_symlink(at.fd, a->link, at.rel) != 0) return done(-1, "symlink", path);
    os_beneath_set_lstat(at.fd, at.rel, a);
    return 0;
  }
  // An empty file replaces the old one whole, as any file written whole.
  cdir_local_new_t n;
  const int made = cdir_local_new_open(env, path, OS_PF_WO | OS_PF_NAME_ZZ_END, a, &n);
  if (made < 0) return -1;
  if (made > 0) {
    const int rc = os_file_set_lstat_on(n.file, a, n.made_known ? &n.made : nullptr);
    const int e = errno;
    const int c = cdir_local_new_commit(&n);
    if (c == -2) return done(-1, "rename", path);
    if (c != 0) return -1;
    errno = e;
    return rc;
  }
  // Below a root a file is never opened again by its name.
  errno = EINVAL;
  return -1;
}

int cdir_local_set_lstat(const cdir_side_env_t *env, const char *path, const os_file_lstat_t *a) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_set_file_lstat(path, a);
  return done(os_beneath_set_lstat(at.fd, at.rel, a), "set_lstat", path);
}

bool cdir_local_batch_dir(const cdir_side_env_t *env, const char *path, char *out, size_t cap) {
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  At at;
  const int where = proc && path != nullptr ? locate(env, path, &at) : 0;
  // A held directory is named by its own descriptor: the request works in
  // the very directory the run judged.
  void *ref = nullptr;
  const int held = where == 1 ? cdir_local_held_borrow(at.side, path, strlen(path), &ref) : -1;
  cdir_local_held_release(at.side, ref);
  const int n = held >= 0    ? snprintf(out, cap, "/proc/self/fd/%d", held)
                : where == 1 ? snprintf(out, cap, "/proc/self/fd/%d/%s", at.fd, at.rel)
                             : snprintf(out, cap, "%s", path != nullptr ? path : "");
  return n >= 0 && static_cast<size_t>(n) < cap;
}

int cdir_local_lutime(const cdir_side_env_t *env, const char *path, const os_file_times_t *t) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lutime(path, t);
  const int h = on_held(at, path, [t](int fd) {
    struct timespec ts[2] = {{static_cast<time_t>(t->atime.sec), static_cast<long>(t->atime.nsec)},
                             {static_cast<time_t>(t->mtime.sec), static_cast<long>(t->mtime.nsec)}};
    return futimens(fd, ts);
  });
  if (h != -2) return h;
  return done(os_beneath_utimes(at.fd, at.rel, t), "lutime", path);
}

int cdir_local_mkdir2(const cdir_side_env_t *env, const char *path, uint32_t mode, int uid, int gid) {
  At at;
  const int where = locate(env, path, &at, true);
  if (where < 0) return -1;
  if (where == 0) return os_mkdir2(path, mode, uid, gid);
  Parent p;
  if (p.open(at, path) != 0) return -1;
  // An existing directory is kept: what it holds and who owns it are
  // judged when the run enters it (cdir_local_dir_enter).
  if (mkdirat(p.fd, p.leaf, mode) != 0) {
    struct stat st;
    if (errno == EEXIST && fstatat(p.fd, p.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return 0;
      errno = EACCES;
    }
    return done(-1, "mkdir", path);
  }
  cdir_local_held_note_made(at.side, path);
  drop_inherited_acls(env, path, -1, p.fd, p.leaf);
  if (uid == -1 || gid == -1) return 0;
  return done(fchownat(p.fd, p.leaf, (uint32_t)uid, (uint32_t)gid, AT_SYMLINK_NOFOLLOW), "chown", path);
}

int cdir_local_remove(const cdir_side_env_t *env, const char *path, int plain) {
  At at;
  const int where = locate(env, path, &at, true);
  if (where < 0) return -1;
  if (where == 0) return os_remove2(path, plain);
  // remove(3): a directory goes only when it is empty.
  struct stat st;
  if (os_beneath_lstat(at.fd, at.rel, &st) != 0) return done(-1, "remove", path);
  return done(os_beneath_unlink(at.fd, at.rel, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0), "remove", path);
}

int cdir_local_rmtree(const cdir_side_env_t *env, const char *path) {
  At at;
  const int where = locate(env, path, &at, true);
  if (where < 0) return -1;
  if (where == 0) return os_rmdir2(path);
  return done(os_beneath_rmtree(at.fd, at.rel), "rmdir2", path);
}

int cdir_local_link(const cdir_side_env_t *env, const char *target, const char *link, uint32_t uid) {
  At t;
  At l;
  const int tw = locate(env, target, &t, true);
  const int lw = locate(env, link, &l, true);
  if (tw < 0 || lw < 0) return -1;
  if (tw == 0 && lw == 0) return os_link(target, link);
  if (tw == 0 || lw == 0 || t.fd != l.fd) {
    // Links never join the two trees, nor a tree and a path outside it.
    errno = EXDEV;
    return done(-1, "link", link);
  }
  // The target is judged on its own descriptor and that very inode is
  // linked: a file put at its name by whoever can write its directory is
  // never linked into the tree as the one this run wrote.
  Parent tp;
  if (tp.open(t, target) != 0) return -1;
  const int fd = openat(tp.fd, tp.leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return done(-1, "link", link);
  struct stat st;
  int rc = fstat(fd, &st);
  if (rc == 0 && !S_ISREG(st.st_mode)) rc = -1, errno = EINVAL;
  if (rc == 0 && uid != UINT32_MAX && st.st_uid != uid && st.st_uid != geteuid()) {
    CDIR_LOG(LOG2_ERR, "link [%s] error: changed during the run, held by uid %u, not the file written", target,
             static_cast<unsigned>(st.st_uid));
    rc = -1;
    errno = EACCES;
  }
  if (rc == 0) {
    Parent lp;
    rc = lp.open(l, link);
    if (rc == 0) rc = done(os_beneath_link_fd(fd, lp.fd, lp.leaf), "link", link);
  }
  const int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int cdir_local_lstat(const cdir_side_env_t *env, const char *path, struct stat *st) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return lstat(path, st);
  const int h = on_held(at, path, [st](int fd) { return fstat(fd, st); });
  if (h != -2) return h;
  return done(os_beneath_lstat(at.fd, at.rel, st), "lstat", path);
}

int cdir_local_mknod(const cdir_side_env_t *env, const char *path, uint32_t mode, uint64_t dev) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return S_ISFIFO(mode) ? os_mkfifo(path, mode & 07777u) : os_mknod(path, mode, dev);
  if (os_beneath_mknod(at.fd, at.rel, mode, dev) != 0) return done(-1, "mknod", path);
  drop_inherited_acls(env, path, -1, at.fd, at.rel);
  return 0;
}

int cdir_local_chown(const cdir_side_env_t *env, const char *path, uint32_t uid, uint32_t gid) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lchown(path, uid, gid);
  const int h = on_held(at, path, [uid, gid](int fd) { return fchown(fd, uid, gid); });
  if (h != -2) return h;
  const int e = on_entry(at, path, [uid, gid](int fd, bool) { return fchownat(fd, "", uid, gid, AT_EMPTY_PATH); });
  if (e != -2) return e;
  return done(os_beneath_chown(at.fd, at.rel, uid, gid), "chown", path);
}

int cdir_local_chmod(const cdir_side_env_t *env, const char *path, uint32_t mode) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lchmod(path, mode);
  const int h = on_held(at, path, [mode](int fd) { return fchmod(fd, mode); });
  if (h != -2) return h;
  const int e = on_entry(at, path, [mode](int fd, bool link) {
    if (link) return errno = EOPNOTSUPP, -1;
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return chmod(proc, mode & 07777u);
  });
  if (e != -2) return e;
  return done(os_beneath_chmod(at.fd, at.rel, mode), "chmod", path);
}

int cdir_local_mkdir_private(const cdir_side_env_t *env, const char *path) {
  if (cdir_local_dst_prepare(env, path, 1) < 0) return -1;
  return cdir_local_mkdir2(env, path, 0700, -1, -1);
}

int cdir_local_lgetxattr(const cdir_side_env_t *env, const char *path, const char *name, void *buf, uint32_t cap) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lgetxattr(path, name, buf, cap);
  return done(os_beneath_lgetxattr(at.fd, at.rel, name, buf, cap), "lgetxattr", path);
}

int cdir_local_lsetxattr(const cdir_side_env_t *env, const char *path, const char *name, const void *buf, int len) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lsetxattr(path, name, buf, len, PL_XATTR_CREATE_OR_REPLACE);
  return done(os_beneath_lsetxattr(at.fd, at.rel, name, buf, len, PL_XATTR_CREATE_OR_REPLACE), "lsetxattr", path);
}

int cdir_local_lremovexattr(const cdir_side_env_t *env, const char *path, const char *name) {
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) return os_lremovexattr(path, name);
  return done(os_beneath_lremovexattr(at.fd, at.rel, name), "lremovexattr", path);
}

int cdir_local_xattr_summary(const cdir_side_env_t *env, const char *path, uint32_t which, char **out) {
  *out = nullptr;
  At at;
  const int where = locate(env, path, &at);
  if (where < 0) return -1;
  if (where == 0) {
    // The summary by path has no failure of its own: an entry it cannot
    // list has none.
    *out = os_get_file_xattr_info_of(path, which);
    return 0;
  }
  return done(os_beneath_xattr_summary(at.fd, at.rel, which, out), "xattr_summary", path);
}

namespace {

// Whether what an earlier run left in the directory path is known to be
// gone without a read of it: the run made it, or the run's listing of its
// destination read it (a directory there at the listing, made 0, in a mode
// that lists the destination) and cleared the temporaries it met as it
// did (every destination listing but a dry run's does).
bool earlier_tmps_gone(cdir_side_t *side, const char *path, int made) {
  if (cdir_local_held_take_made(side, path) != 0) return true;
  return made == 0 && side->env.cfg != nullptr && side->env.cfg->need_dst_list != 0;
}

}  // namespace

int cdir_local_dir_enter(cdir_side_t *side, const char *path, const os_file_lstat_t *want, int made) {
  if (cdir_local_held_has(side, path)) return 0;
  At at;
  const int where = locate(&side->env, path, &at);
  if (where < 0) return -1;
  int fd = -1;
  if (where == 1) {
    Parent p;
    if (p.open(at, path) != 0) return -1;
    fd = done(openat(p.fd, p.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), "opendir", path);
  } else if (at.side == nullptr && strcmp(path, side->path) == 0) {
    const int root = cdir_local_root_fd(side);
    if (root < 0) return -1;
    fd = os_beneath_open_dir(root, "", O_RDONLY);
  } else {
    return 0;  // no tree of this process's: nothing to hold
  }
  if (fd < 0) return -1;
  int r = 0;
  if (want != nullptr) {
    const uint32_t mode = (want->type & OS_FILE_FLAG_MODE_ALT) ? want->mode_alt : want->mode;
    r = os_beneath_dir_guard(fd, want->uid, mode);
    if (r < 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (r == OS_BENEATH_DIR_TAKEN)
      CDIR_LOG(LOG2_DBG, "[%s] held by another user: the run's own until it gives it uid %u", path,
               static_cast<unsigned>(want->uid));
    if (r == OS_BENEATH_DIR_NARROWED)
      CDIR_LOG(LOG2_DBG, "[%s] open to more than mode 0%o: closed to them until its done step", path,
               static_cast<unsigned>(mode & 07777u));
    r = r != OS_BENEATH_DIR_KEPT ? 1 : 0;
  }
  const int added = cdir_local_held_add(side, path, fd);
  // A temporary an interrupted run left here goes before this run writes
  // into the directory, whatever the run's mode (a live writer's stays):
  // read here where nothing of the run has cleared it already.
  if (added == 0 && !earlier_tmps_gone(side, path, made) && os_replace_clear_dir(fd) > 0)
    CDIR_LOG(LOG2_VERB, "[%s] cleared a temporary left by an unfinished write", path);
  if (added != 0) close(fd);
  if (added == -2) {
    // A directory the run has written entries of another name into: moved
    // here since, it must not take this name's owner and mode.
    CDIR_LOG(LOG2_ERR, "opendir [%s] error: changed during the run, a directory entered under another name", path);
    errno = EBUSY;
    return -1;
  }
  return r;
}
