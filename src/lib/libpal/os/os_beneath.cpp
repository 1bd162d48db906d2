// Paths below a tree's root without following links: openat2 where the
// kernel resolves beneath a descriptor itself, a per-component openat walk
// elsewhere, and the entry operations on the parent's descriptor.
#include "libpal/os/os_beneath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_replace.h"
#include "libpal/os/posix/os_file_local.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_builder.h"

#if defined(__linux__) && defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define OS_BENEATH_OPENAT2 1
#else
#define OS_BENEATH_OPENAT2 0
#endif

namespace {

constexpr uint32_t kSetIdBits = 04000 | 02000;

std::atomic<int> g_mode{OS_BENEATH_AUTO};
// 0 not probed yet, 1 openat2 works, 2 it does not.
std::atomic<int> g_openat2{0};

int fail(int e) {
  errno = e;
  return -1;
}

// Closes fd keeping errno.
void close_keep(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// A relative path in its checked form: components joined by single "/",
// the last one starting at leaf_off (leaf_off == len when there is none).
struct Rel {
  char path[PL_PATH_SIZE + 1];  // one more for split's leading NUL
  size_t len = 0;
  size_t leaf_off = 0;

  // 0, or -1 with errno: ENAMETOOLONG for a path or component too long,
  // EXDEV for a ".." component.
  int parse(const char *rel) {
    if (rel == nullptr) return fail(EINVAL);
    len = 0;
    leaf_off = 0;
    const char *p = rel;
    while (*p != '\0') {
      while (*p == '/') p++;
      const char *start = p;
      while (*p != '\0' && *p != '/') p++;
      const size_t n = static_cast<size_t>(p - start);
      if (n == 0 || (n == 1 && start[0] == '.')) continue;
      if (n == 2 && start[0] == '.' && start[1] == '.') return fail(EXDEV);
      if (n > OS_BENEATH_NAME_MAX) return fail(ENAMETOOLONG);
      const size_t sep = len != 0 ? 1 : 0;
      if (len + sep + n + 1 > PL_PATH_SIZE) return fail(ENAMETOOLONG);
      if (sep != 0) path[len++] = '/';
      leaf_off = len;
      memcpy(path + len, start, n);
      len += n;
    }
    path[len] = '\0';
    if (len == 0) leaf_off = 0;
    return 0;
  }
  bool empty() const { return len == 0; }
  const char *leaf() const { return path + leaf_off; }
  // Cuts the path into parent and leaf: path holds the parent afterwards.
  void split() {
    if (leaf_off == 0) {
      memmove(path + 1, path, len + 1);  // "" then the leaf
      path[0] = '\0';
      leaf_off = 1;
    } else {
      path[leaf_off - 1] = '\0';
    }
  }
};

#if OS_BENEATH_OPENAT2
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int sys_openat2(int dirfd, const char *path, int flags, uint32_t mode, uint64_t resolve = kResolve) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
#endif

bool use_openat2() {
  if (g_mode.load(std::memory_order_relaxed) == OS_BENEATH_WALK) return false;
  return os_beneath_has_openat2() != 0;
}

// After a refused openat of name in dirfd: ELOOP when name is a link, so
// that a swapped entry reads the same whichever way it was found.
void name_link_errno(int dirfd, const char *name) {
  const int saved = errno;
  struct stat st;
  errno = fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : saved;
}

// The directory of a checked path with oflags | O_DIRECTORY: one openat2
// call, or one openat per component, every one refusing a link.
int resolve_dir(int root_fd, const char *path, int oflags) {
  const int flags = oflags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path[0] == '\0') return openat(root_fd, ".", (oflags | O_DIRECTORY | O_CLOEXEC));
#if OS_BENEATH_OPENAT2
  if (use_openat2()) {
    // No O_NOFOLLOW: with O_PATH it would open a trailing link itself
    // (ENOTDIR), where RESOLVE_NO_SYMLINKS refuses it with ELOOP.
    const int fd = sys_openat2(root_fd, path, oflags | O_DIRECTORY | O_CLOEXEC, 0);
    // EAGAIN: the kernel saw a rename or mount race and asks for a retry;
    // the walk below needs no retry.
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
#endif
  int cur = openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  const char *p = path;
  while (*p != '\0') {
    const char *slash = strchr(p, '/');
    char name[OS_BENEATH_NAME_MAX + 1];
    const size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
    memcpy(name, p, n);
    name[n] = '\0';
    const bool last = slash == nullptr;
    const int next = openat(cur, name, last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next < 0) {
      name_link_errno(cur, name);
      close_keep(cur);
      return -1;
    }
    close(cur);
    cur = next;
    p = last ? p + n : slash + 1;
  }
  return cur;
}

// Runs fn(parent descriptor, leaf) for the last component of rel.
template <typename Fn>
int with_parent(int root_fd, const char *rel, Fn fn) {
  Rel r;
  if (r.parse(rel) != 0) return -1;
  if (r.empty()) return fail(EINVAL);
  r.split();
  const int pfd = resolve_dir(root_fd, r.path, O_PATH);
  if (pfd < 0) return -1;
  const int rc = fn(pfd, r.leaf());
  close_keep(pfd);
  return rc;
}

void to_timespec(const os_file_times_t *t, struct timespec ts[2]) {
  ts[0].tv_sec = static_cast<time_t>(t->atime.sec);
  ts[0].tv_nsec = t->atime.nsec;
  ts[1].tv_sec = static_cast<time_t>(t->mtime.sec);
  ts[1].tv_nsec = t->mtime.nsec;
}

int oflags_of(os_pf_flags_t flags) {
  int o = O_RDONLY;
  if (flags & OS_PF_RO)
    o = O_RDONLY;
  else if (flags & OS_PF_WO)
    o = O_WRONLY;
  else if (flags & OS_PF_RW)
    o = O_RDWR;
  if (flags & OS_PF_CREAT) o |= O_CREAT;
  if (flags & OS_PF_APPEND) o |= O_APPEND;
  if (flags & OS_PF_TRUNC) o |= O_TRUNC;
  if (flags & OS_PF_SYNC) o |= O_SYNC;
  if (flags & OS_PF_DIRECT) o |= O_DIRECT;
  return o | O_LARGEFILE | O_NONBLOCK;
}

bool is_dot_name(const char *n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Empties the directory dir (checked path below root_fd): files, links and
// other entries are unlinked on its descriptor, subdirectories pushed on
// todo as paths. 0 / -1.
int empty_dir(int root_fd, const char *dir, str_stack_t *todo) {
  int fd = resolve_dir(root_fd, dir, O_RDONLY);
  if (fd < 0 && errno == EACCES) {
    // A directory its owner shut (mode 000, 0500) is opened to its owner
    // to be emptied, as the owner could by hand: only the owner (or root)
    // may change its mode, so nobody else's directory is opened this way.
    const int pin = resolve_dir(root_fd, dir, O_PATH);
    struct stat st;
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin);
    const bool opened = pin >= 0 && fstat(pin, &st) == 0 && chmod(proc, (st.st_mode & 07777) | 0700) == 0;
    if (pin >= 0) close_keep(pin);
    if (!opened) return fail(EACCES);
    fd = resolve_dir(root_fd, dir, O_RDONLY);
  }
  if (fd < 0) return -1;
  struct stat ds_st;
  // Its entries go through it: its owner needs the write and search bits.
  if (fstat(fd, &ds_st) == 0 && (ds_st.st_mode & 0300) != 0300) (void)fchmod(fd, (ds_st.st_mode & 07777) | 0700);
  DIR *ds = fdopendir(fd);
  if (ds == nullptr) {
    close_keep(fd);
    return -1;
  }
  int ret = 0;
  char child[PL_PATH_SIZE];
  for (;;) {
    errno = 0;
    struct dirent *de = readdir(ds);
    if (de == nullptr) {
      if (errno != 0) ret = -1;
      break;
    }
    if (is_dot_name(de->d_name)) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      if (unlinkat(fd, de->d_name, 0) != 0) {
        ret = -1;
        break;
      }
      continue;
    }
    const size_t dl = strlen(dir);
    const size_t nl = strlen(de->d_name);
    if (dl + 1 + nl + 1 > sizeof child) {
      errno = ENAMETOOLONG;
      ret = -1;
      break;
    }
    memcpy(child, dir, dl);
    size_t at = dl;
    if (dl != 0) child[at++] = '/';
    memcpy(child + at, de->d_name, nl + 1);
    if (str_stack_push(todo, child) != 0) {
      errno = ENOMEM;
      ret = -1;
      break;
    }
  }
  const int saved = errno;
  closedir(ds);
  errno = saved;
  return ret;
}

}  // namespace

// ---- Mode --------------------------------------------------------------------------

int os_beneath_set_mode(int mode) { return g_mode.exchange(mode == OS_BENEATH_WALK ? mode : OS_BENEATH_AUTO); }

int os_beneath_has_openat2(void) {
#if OS_BENEATH_OPENAT2
  int known = g_openat2.load(std::memory_order_acquire);
  if (known == 0) {
    // ENOSYS on an old kernel, EPERM where a sandbox filters the call: both
    // leave the walk, which needs nothing newer than openat.
    const int saved = errno;
    const int fd = sys_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    known = fd >= 0 ? 1 : 2;
    if (fd >= 0) close(fd);
    errno = saved;
    g_openat2.store(known, std::memory_order_release);
  }
  return known == 1 ? 1 : 0;
#else
  return 0;
#endif
}

// ---- Descriptors ---------------------------------------------------------------

int os_beneath_root_open(const char *path) {
  if (path == nullptr) return fail(EINVAL);
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int os_beneath_open_dir(int root_fd, const char *rel, int oflags) {
  Rel r;
  if (r.parse(rel) != 0) return -1;
  return resolve_dir(root_fd, r.path, oflags);
}

int os_beneath_open_parent(int root_fd, const char *rel, char *leaf) {
  Rel r;
  if (r.parse(rel) != 0) return -1;
  if (r.empty()) return fail(EINVAL);
  r.split();
  const int fd = resolve_dir(root_fd, r.path, O_PATH);
  if (fd >= 0) memcpy(leaf, r.leaf(), strlen(r.leaf()) + 1);
  return fd;
}

int os_beneath_open(int root_fd, const char *rel, int oflags, uint32_t mode) {
  const int flags = oflags | O_NOFOLLOW | O_CLOEXEC;
#if OS_BENEATH_OPENAT2
  if (use_openat2()) {
    Rel r;
    if (r.parse(rel) != 0) return -1;
    if (r.empty()) return fail(EINVAL);
    const int fd = sys_openat2(root_fd, r.path, flags, mode);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
#endif
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    const int fd = openat(pfd, leaf, flags, static_cast<mode_t>(mode));
    if (fd < 0) name_link_errno(pfd, leaf);
    return fd;
  });
}

namespace {

// The local file driver's handle of an open descriptor (taken: closed on
// failure), named name.
os_file_t *file_of_fd(int fd, os_pf_flags_t flags, const char *name) {
  os_file_t *f = static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t)));
  char *copy = f != nullptr ? os_strdup(name != nullptr ? name : "") : nullptr;
  if (copy == nullptr) {
    os_free(f);
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  f->handle = static_cast<uintptr_t>(fd) + 1;
  f->ops = &g_os_local_file_ops;
  f->name = copy;
  // Sparse writing as os_file_open sets it up.
  return os_local_file_sparse_setup(f, flags);
}

}  // namespace

os_file_t *os_beneath_file_open(int root_fd, const char *rel, os_pf_flags_t flags, const char *name) {
  const int fd = os_beneath_open(root_fd, rel, oflags_of(flags), (flags & OS_PF_CREAT) ? 0644u : 0u);
  if (fd < 0) return nullptr;
  return file_of_fd(fd, flags, name);
}

os_file_t *os_beneath_file_open_in(int dir_fd, const char *leaf, os_pf_flags_t flags, const char *name) {
  if (leaf == nullptr || leaf[0] == '\0' || strchr(leaf, '/') != nullptr || strcmp(leaf, ".") == 0 ||
      strcmp(leaf, "..") == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (strlen(leaf) > OS_BENEATH_NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const int fd = openat(dir_fd, leaf, oflags_of(flags) | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>((flags & OS_PF_CREAT) ? 0644u : 0u));
  if (fd < 0) {
    name_link_errno(dir_fd, leaf);
    return nullptr;
  }
  return file_of_fd(fd, flags, name);
}

os_file_t *os_beneath_tmp_file_open(int dir_fd, uint32_t mode, os_pf_flags_t flags, const char *name, char *tmp) {
  const int fd = os_replace_open_tmp(dir_fd, mode, (flags & OS_PF_RW) ? 1 : 0, tmp);
  if (fd < 0) return nullptr;
  os_file_t *f = file_of_fd(fd, flags, name);
  if (f == nullptr) os_replace_abort(dir_fd, tmp);
  return f;
}

os_file_t *os_beneath_fd_file(int fd, os_pf_flags_t flags, const char *name) { return file_of_fd(fd, flags, name); }

os_file_t *os_beneath_file_create(int root_fd, const char *rel, uint32_t mode, os_pf_flags_t flags,
                                  const char *name) {
  const int fd = os_beneath_open(root_fd, rel, oflags_of(flags & ~(OS_PF_CREAT | OS_PF_TRUNC)) | O_CREAT | O_EXCL,
                                 mode & 0777u);
  if (fd < 0) return nullptr;
  os_file_t *f = file_of_fd(fd, flags, name);
  if (f == nullptr) {
    const int e = errno;
    os_beneath_unlink(root_fd, rel, 0);
    errno = e;
  }
  return f;
}

// ---- Entries -------------------------------------------------------------------

int os_beneath_lstat(int root_fd, const char *rel, struct stat *st) {
  Rel r;
  if (r.parse(rel) != 0) return -1;
  if (r.empty()) return fstat(root_fd, st);
  return with_parent(root_fd, r.path,
                     [&](int pfd, const char *leaf) { return fstatat(pfd, leaf, st, AT_SYMLINK_NOFOLLOW); });
}

int os_beneath_readlink(int root_fd, const char *rel, char *buf, uint32_t size) {
  if (buf == nullptr || size == 0) return fail(EINVAL);
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    const ssize_t n = readlinkat(pfd, leaf, buf, size);
    if (n < 0) return -1;
    if (static_cast<uint32_t>(n) >= size) return fail(ENAMETOOLONG);
    buf[n] = '\0';
    return static_cast<int>(n);
  });
}

int os_beneath_mkdir(int root_fd, const char *rel, uint32_t mode) {
  return with_parent(root_fd, rel,
                     [&](int pfd, const char *leaf) { return mkdirat(pfd, leaf, static_cast<mode_t>(mode)); });
}

int os_beneath_mknod(int root_fd, const char *rel, uint32_t mode, uint64_t dev) {
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    return mknodat(pfd, leaf, static_cast<mode_t>(mode), static_cast<dev_t>(dev));
  });
}

int os_beneath_symlink(int root_fd, const char *target, const char *rel) {
  if (target == nullptr) return fail(EINVAL);
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) { return symlinkat(target, pfd, leaf); });
}

int os_beneath_link(int root_fd, const char *old_rel, const char *new_rel) {
  return with_parent(root_fd, old_rel, [&](int opfd, const char *oleaf) {
    return with_parent(root_fd, new_rel,
                       [&](int npfd, const char *nleaf) { return linkat(opfd, oleaf, npfd, nleaf, 0); });
  });
}

int os_beneath_rename(int root_fd, const char *old_rel, const char *new_rel) {
  return with_parent(root_fd, old_rel, [&](int opfd, const char *oleaf) {
    return with_parent(root_fd, new_rel,
                       [&](int npfd, const char *nleaf) { return renameat(opfd, oleaf, npfd, nleaf); });
  });
}

int os_beneath_unlink(int root_fd, const char *rel, int flags) {
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) { return unlinkat(pfd, leaf, flags); });
}

int os_beneath_rmtree(int root_fd, const char *rel) {
  Rel r;
  if (r.parse(rel) != 0) return -1;
  if (r.empty()) return fail(EINVAL);
  struct stat st;
  if (os_beneath_lstat(root_fd, r.path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return os_beneath_unlink(root_fd, r.path, 0);

  str_stack_t todo, done;
  if (str_stack_init(&todo, STR_STACK_OWN) != 0 || str_stack_init(&done, STR_STACK_OWN) != 0 ||
      str_stack_push(&todo, r.path) != 0) {
    str_stack_exit(&todo);
    str_stack_exit(&done);
    return fail(ENOMEM);
  }
  int ret = 0;
  while (char *dir = str_stack_pop(&todo)) {
    if (empty_dir(root_fd, dir, &todo) != 0 || str_stack_push(&done, dir) != 0) {
      if (errno == 0) errno = ENOMEM;
      ret = -1;
      os_free(dir);
      break;
    }
    os_free(dir);
  }
  // Children were pushed after their parents, so they come off first.
  while (ret == 0) {
    char *dir = str_stack_pop(&done);
    if (dir == nullptr) break;
    if (os_beneath_unlink(root_fd, dir, AT_REMOVEDIR) != 0) ret = -1;
    os_free(dir);
  }
  const int saved = errno;
  str_stack_exit(&todo);
  str_stack_exit(&done);
  errno = saved;
  return ret;
}

// ---- Attributes ------------------------------------------------------------------

namespace {

// Whether rel names the root itself ("", "/", "."): the calls that act on an
// entry through its parent act on the root's own descriptor then.
bool names_root(const char *rel) {
  Rel r;
  return r.parse(rel) == 0 && r.empty();
}

// The root's descriptor may be O_PATH (no fchmod, no futimens on it): mode
// and times go through its /proc name, which resolves to exactly that
// directory.
bool root_proc_path(int root_fd, char *out, size_t size) {
  const int n = snprintf(out, size, "/proc/self/fd/%d", root_fd);
  return n > 0 && static_cast<size_t>(n) < size;
}

int root_utimes(int root_fd, const struct timespec ts[2]) {
  char proc[64];
  if (!root_proc_path(root_fd, proc, sizeof proc)) return fail(ENAMETOOLONG);
  return utimensat(AT_FDCWD, proc, ts, 0);
}

// os_beneath_set_lstat of the root: the same steps in the same order.
int root_set_lstat(int root_fd, const os_file_lstat_t *a) {
  char proc[64];
  if (!root_proc_path(root_fd, proc, sizeof proc)) return fail(ENAMETOOLONG);
  uint32_t m = (a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode;
  int first = 0;
  if (fchownat(root_fd, "", static_cast<uid_t>(a->uid), static_cast<gid_t>(a->gid),
               AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    first = errno;
    m &= ~kSetIdBits;
  }
  if (chmod(proc, static_cast<mode_t>(m & 07777u)) != 0 && first == 0) first = errno;
  os_file_times_t t = {};
  t.atime.sec = a->atime;
  t.mtime.sec = a->mtime;
  struct timespec ts[2];
  to_timespec(&t, ts);
  if (utimensat(AT_FDCWD, proc, ts, 0) != 0 && first == 0) first = errno;
  return first != 0 ? fail(first) : 0;
}

}  // namespace

int os_beneath_chown(int root_fd, const char *rel, uint32_t uid, uint32_t gid) {
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    return fchownat(pfd, leaf, static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  });
}

int os_beneath_chmod(int root_fd, const char *rel, uint32_t mode) {
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    return fchmodat(pfd, leaf, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
  });
}

int os_beneath_utimes(int root_fd, const char *rel, const os_file_times_t *t) {
  struct timespec ts[2];
  to_timespec(t, ts);
  if (names_root(rel)) return root_utimes(root_fd, ts);
  return with_parent(root_fd, rel,
                     [&](int pfd, const char *leaf) { return utimensat(pfd, leaf, ts, AT_SYMLINK_NOFOLLOW); });
}

namespace {

// The entry leaf in the directory pfd as a path the l*xattr calls take:
// the descriptor's own /proc link resolves to exactly that directory, and
// the leaf itself is not followed by them.
bool fd_leaf_path(int pfd, const char *leaf, char *out, size_t size) {
  const int n = snprintf(out, size, "/proc/self/fd/%d/%s", pfd, leaf);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// fn(path) with rel itself as a path the l*xattr calls take: an entry below
// the root through its parent's descriptor, the root through its own ("."
// after its /proc link, so the link itself is never the one meant).
template <typename Fn>
int with_xattr_path(int root_fd, const char *rel, Fn fn) {
  char path[64 + OS_BENEATH_NAME_MAX];
  if (names_root(rel)) return fd_leaf_path(root_fd, ".", path, sizeof path) ? fn(path) : -1;
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    return fd_leaf_path(pfd, leaf, path, sizeof path) ? fn(path) : -1;
  });
}

}  // namespace

int os_beneath_lgetxattr(int root_fd, const char *rel, const char *name, void *value, uint32_t size) {
  return with_xattr_path(root_fd, rel, [&](const char *path) { return os_lgetxattr(path, name, value, size); });
}

int os_beneath_lsetxattr(int root_fd, const char *rel, const char *name, const void *value, int len, int flag) {
  return with_xattr_path(root_fd, rel,
                         [&](const char *path) { return os_lsetxattr(path, name, value, len, flag); });
}

int os_beneath_lremovexattr(int root_fd, const char *rel, const char *name) {
  return with_xattr_path(root_fd, rel, [&](const char *path) { return os_lremovexattr(path, name); });
}

int os_beneath_xattr_summary(int root_fd, const char *rel, uint32_t which, char **out) {
  *out = nullptr;
  return with_xattr_path(root_fd, rel, [&](const char *path) {
    // The summary cannot tell a missing entry from one without attributes:
    // the entry is looked at first, by the same path.
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    *out = os_get_file_xattr_info_of(path, which);
    return 0;
  });
}

int os_beneath_drop_posix_acls(int root_fd, const char *rel) {
  return with_xattr_path(root_fd, rel, [&](const char *path) { return os_ldrop_posix_acls(path); });
}

int os_beneath_set_lstat(int root_fd, const char *rel, const os_file_lstat_t *a) {
  if (names_root(rel)) return root_set_lstat(root_fd, a);
  return with_parent(root_fd, rel, [&](int pfd, const char *leaf) {
    // One descriptor for every step, judged first: the attributes of a link
    // or a file never land on a directory put at its name meanwhile (nor
    // the reverse), and never on two different entries.
    const int fd = openat(pfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close_keep(fd);
      return -1;
    }
    const bool want_link = (a->type & OS_FILE_FLAG_LINK) != 0;
    const bool want_dir = !want_link && (a->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR;
    const bool typed = want_link || (a->type & OS_FILE_TYPE_MASK) != 0;
    if (typed && (S_ISLNK(st.st_mode) != want_link || S_ISDIR(st.st_mode) != want_dir)) {
      close(fd);
      PAL_LOG(LOG2_ERR, "set_lstat [%s] error: changed during the run, another type of entry at the name", leaf);
      return fail(S_ISDIR(st.st_mode) ? EISDIR : ELOOP);
    }
    const bool is_link = S_ISLNK(st.st_mode);
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    uint32_t m = (a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode;
    int first = 0;
    if (fchownat(fd, "", static_cast<uid_t>(a->uid), static_cast<gid_t>(a->gid), AT_EMPTY_PATH) != 0) {
      first = errno;
      PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchown [%s] uid=%u gid=%u err: ", leaf, a->uid, a->gid);
      // Set-ID bits must not land on a file owned by someone else.
      m &= ~kSetIdBits;
    }
    // A link has no mode of its own to set.
    if (!is_link && chmod(proc, static_cast<mode_t>(m & 07777u)) != 0) {
      if (first == 0) first = errno;
      PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchmod [%s] mode=0%o err: ", leaf, m);
    }
    os_file_times_t t;
    os_lstat_times(a, &t);
    struct timespec ts[2];
    to_timespec(&t, ts);
    // A link's times only go by its name (no call sets them through a
    // descriptor of a link); times are all a swapped entry could get.
    const int tr = is_link ? utimensat(pfd, leaf, ts, AT_SYMLINK_NOFOLLOW) : utimensat(AT_FDCWD, proc, ts, 0);
    if (tr != 0) {
      if (first == 0) first = errno;
      PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lutime [%s] err: ", leaf);
    }
    close(fd);
    return first != 0 ? fail(first) : 0;
  });
}

int os_beneath_dir_guard(int fd, uint32_t uid, uint32_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  const uid_t euid = geteuid();
  if (euid != 0) return OS_BENEATH_DIR_KEPT;
  if (st.st_uid != static_cast<uid_t>(uid) && st.st_uid != euid) {
    // Owner first: once the directory is root's, its old owner can change
    // neither it nor its mode; the mode then shuts out everyone else, even
    // through a descriptor opened before (lookups are checked at each use).
    if (fchown(fd, euid, getegid()) != 0 || fchmod(fd, 0700) != 0) return -1;
    return OS_BENEATH_DIR_TAKEN;
  }
  // Group and others lose what the wanted mode does not give them before
  // anything is written in: what the source kept from them is never open
  // to them here, not even until the directory's own attributes are set.
  const mode_t extra = st.st_mode & 077 & ~static_cast<mode_t>(mode);
  if (extra == 0) return OS_BENEATH_DIR_KEPT;
  if (fchmod(fd, (st.st_mode & 07777) & ~extra) != 0) return -1;
  return OS_BENEATH_DIR_NARROWED;
}

int os_beneath_link_fd(int fd, int dir_fd, const char *leaf) {
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir_fd, leaf, AT_SYMLINK_FOLLOW);
}
