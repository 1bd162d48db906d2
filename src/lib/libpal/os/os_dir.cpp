#include "libpal/os/os_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_beneath.h"
#include "libpal/os/os_dir_imp.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_replace.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace {

uint32_t type_of(const os_dir_t *d, const char *name, uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
    case S_IFBLK:
    case S_IFSOCK:
    case S_IFIFO:
      return OS_FILE_TYPE_SPECIAL;
    case S_IFDIR:
      return OS_FILE_TYPE_DIR;
    case S_IFREG:
    case S_IFLNK:
      return OS_FILE_TYPE_REG;
    default:
      PAL_LOG(LOG2_ERR, "dir=[%s] item=[%s] unrecognized mode 0x%x", d->path, name, mode);
      return OS_FILE_TYPE_REG;
  }
}

// Subdirectory test of `name` relative to dirfd. d_type answers without a
// stat where the file system fills it; DT_UNKNOWN falls back to lstat.
int has_subdir_at(int at_fd, const char *name) {
  int fd = openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR *ds = fdopendir(fd);
  if (ds == NULL) {
    close(fd);
    return -1;
  }
  int found = 0;
  while (struct dirent *de = readdir(ds)) {
    if (os_dir_imp::is_dot_or_dotdot(de->d_name)) continue;
    if (de->d_type == DT_DIR) {
      found = 1;
    } else if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      found = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (found) break;
  }
  closedir(ds);
  return found;
}

void mark_has_subdir(int dirfd, const char *name, const char *log_path, os_stat_t *st) {
  int r = has_subdir_at(dirfd, name);
  if (r == 1)
    st->type |= OS_FILE_FLAG_HAS_SUBDIR;
  else if (r < 0)
    PAL_LOG(LOG2_VERB | LOG2_ERRNO, "os_dir_is_has_subdir [%s] err: ", log_path);
}

// The attribute summary of the entry name of d, read through the
// directory's descriptor: a directory on d's path swapped for a link since
// d was opened leads nowhere else. Without /proc (a bare chroot) only the
// path is left, read as a path-based listing reads it; a daemon serves no
// listing there.
char *summary_of(const os_dir_t *d, const char *name, uint32_t which) {
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  if (proc) return os_get_file_xattr_info_at(d->fd, name, d->path, which);
  char joined[PL_PATH_SIZE];
  path_build_child(joined, sizeof joined, d->path, name);
  return joined[0] != '\0' ? os_get_file_xattr_info_of(joined, which) : NULL;
}

os_dir_t *free_handle(os_dir_t *d) {
  int saved = errno;
  if (d->dir != NULL) closedir(d->dir);
  os_free(d->entry.extra);
  os_free(d->pattern);
  os_free(d->path);
  os_free(d);
  errno = saved;
  return NULL;
}

// Opens `path` as a directory stream; the stream owns the descriptor.
DIR *open_stream(const char *path, bool nofollow, int *fd_out, uint64_t *dev) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return NULL;
  struct stat st;
  DIR *ds = fstat(fd, &st) == 0 ? fdopendir(fd) : NULL;
  if (ds == NULL) {
    int saved = errno;
    close(fd);
    errno = saved;
    return NULL;
  }
  *fd_out = fd;
  if (dev != NULL) *dev = st.st_dev;
  return ds;
}

}  // namespace

// ---- Internal pieces ----------------------------------------------------------

os_dir_t *os_dir_imp::open(const char *path, const char *pattern, uint32_t flags, bool nofollow) {
  if (path == NULL) {
    errno = EINVAL;
    return NULL;
  }
  os_dir_t *d = static_cast<os_dir_t *>(os_malloc0(sizeof(os_dir_t)));
  if (d == NULL) return NULL;
  char given[PL_PATH_SIZE];
  if (str_safecopy(given, sizeof given, path) != 0) {
    errno = ENAMETOOLONG;
    return free_handle(d);
  }
  char opened[PL_PATH_SIZE];
  if (nofollow)
    memcpy(opened, given, strlen(given) + 1);
  else
    os_link_target_or_path(given, opened, sizeof opened);
  if (opened[0] == '\0') {
    errno = ENAMETOOLONG;
    return free_handle(d);
  }
  d->dir = open_stream(opened, nofollow, &d->fd, &d->dev);
  if (d->dir == NULL) return free_handle(d);
  if (pattern != NULL && pattern[0] != '\0' && (d->pattern = os_strdup(pattern)) == NULL) return free_handle(d);
  if ((d->path = os_strdup(opened)) == NULL) return free_handle(d);
  d->flags = flags;
  return d;
}

struct dirent *os_dir_imp::next(os_dir_t *d) {
  for (;;) {
    struct dirent *de = readdir(d->dir);
    if (de == NULL) return NULL;
    d->index++;
    if ((d->flags & (OS_DIR_NO_TMP | OS_DIR_CLEAN_TMP)) != 0 && os_replace_is_tmp(de->d_name)) {
      // Nobody is shown an unfinished write. Whoever lists the tree for a
      // run over it clears the ones left by a writer that is gone; one a
      // writer still holds (another run, a parked daemon session) stays.
      // A removal that fails is no failure of the listing, whose end the
      // caller tells from errno.
      if (d->flags & OS_DIR_CLEAN_TMP) {
        const int saved = errno;
        (void)os_replace_clear_stale(d->fd, de->d_name);
        errno = saved;
      }
      continue;
    }
    if (d->pattern == NULL || pl_glob_match_list(de->d_name, d->pattern)) return de;
  }
}

int os_dir_imp::fill(os_dir_t *d, const char *name, os_stat_t *st, char *link, char **extra) {
  link[0] = '\0';
  *extra = NULL;
  // Through the directory's descriptor: no path to build, and the kernel
  // resolves one component instead of the whole path.
  struct stat ls;
  if (fstatat(d->fd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  uint32_t type = type_of(d, name, ls.st_mode);
  uint32_t attrs = (d->flags & OS_DIR_XATTR) ? OS_XATTR_INFO_ALL : (d->flags & OS_DIR_ACL) ? OS_XATTR_INFO_ACL : 0u;
  if (attrs != 0 && (d->flags & OS_DIR_NO_TRUSTED)) attrs |= OS_XATTR_INFO_NO_TRUSTED;

  if (S_ISLNK(ls.st_mode)) {
    char target[PL_PATH_SIZE];
    ssize_t n = readlinkat(d->fd, name, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    if ((d->flags & OS_DIR_LINK_REL) && target[0] != '\0' && !path_is_absolute(target))
      path_join(link, PL_PATH_SIZE, d->path, target);
    else
      memcpy(link, target, strlen(target) + 1);
    struct stat ts;
    if (fstatat(d->fd, name, &ts, 0) == 0) type = type_of(d, name, ts.st_mode);
    type |= OS_FILE_FLAG_LINK;
  }
  if (attrs != 0) *extra = summary_of(d, name, attrs);

  os_stat_from_posix(&ls, st);
  if (S_ISDIR(ls.st_mode)) {
    if ((d->flags & OS_DIR_ONE_FS) && (uint64_t)ls.st_dev != d->dev) {
      type |= OS_FILE_FLAG_LINK;
      link[0] = '.';
      link[1] = '\0';
    }
    st->type = type;
    if (d->flags & OS_DIR_HAS_SUBDIR) {
      // The full path names the directory in a message only.
      char joined[PL_PATH_SIZE];
      path_build_child(joined, sizeof joined, d->path, name);
      mark_has_subdir(d->fd, name, joined, st);
    }
  } else {
    // A short link stored without data blocks counts as sparse too.
    if ((int64_t)ls.st_blocks * 512 < (int64_t)ls.st_size) type |= OS_FILE_FLAG_SPARSE;
    st->type = type;
  }
  errno = 0;
  return 0;
}

// ---- Directory handle -------------------------------------------------------

os_dir_t *os_opendir_ex(const char *path, const char *pattern, uint32_t flags) {
  return os_dir_imp::open(path, pattern, flags, false);
}

os_dir_t *os_opendir_beneath(int root_fd, const char *rel, const char *path, const char *pattern, uint32_t flags) {
  if (rel == NULL || path == NULL) {
    errno = EINVAL;
    return NULL;
  }
  os_dir_t *d = static_cast<os_dir_t *>(os_malloc0(sizeof(os_dir_t)));
  if (d == NULL) return NULL;
  const int fd = os_beneath_open_dir(root_fd, rel, O_RDONLY);
  if (fd < 0) return free_handle(d);
  struct stat st;
  d->dir = fstat(fd, &st) == 0 ? fdopendir(fd) : NULL;
  if (d->dir == NULL) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return free_handle(d);
  }
  d->fd = fd;
  d->dev = st.st_dev;
  d->beneath = 1;
  if (pattern != NULL && pattern[0] != '\0' && (d->pattern = os_strdup(pattern)) == NULL) return free_handle(d);
  if ((d->path = os_strdup(path)) == NULL) return free_handle(d);
  d->flags = flags;
  return d;
}

os_dir_t *os_opendir(const char *path) { return os_opendir_ex(path, NULL, 0); }

os_dir_t *os_opendir_match(const char *path, const char *pattern) { return os_opendir_ex(path, pattern, 0); }

os_dirent_t *os_readdir(os_dir_t *d) {
  errno = 0;
  os_dirent_t *e = &d->entry;
  os_free(e->extra);
  e->extra = NULL;
  e->link[0] = '\0';
  struct dirent *de = os_dir_imp::next(d);
  if (de == NULL) return NULL;
  memset(&e->st, 0, sizeof e->st);
  str_safecopy(e->name, sizeof e->name, de->d_name);
  os_dir_imp::fill(d, de->d_name, &e->st, e->link, &e->extra);
  return e;
}

uint64_t os_telldir(os_dir_t *d) { return d->index; }

int os_seekdir(os_dir_t *d, uint64_t index) {
  errno = 0;
  if (index == d->index) return 0;
  if (index < d->index) {
    int fd = -1;
    DIR *ds = NULL;
    if (d->beneath) {
      // The same directory again, whatever its path names by now.
      fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ds = fd >= 0 ? fdopendir(fd) : NULL;
      if (ds == NULL && fd >= 0) close(fd);
    } else {
      ds = open_stream(d->path, false, &fd, NULL);
    }
    if (ds == NULL) return -1;
    closedir(d->dir);
    d->dir = ds;
    d->fd = fd;
    d->index = 0;
  }
  while (d->index < index && readdir(d->dir) != NULL) d->index++;
  d->index = index;
  return 0;
}

int os_closedir(os_dir_t *d) {
  if (d != NULL) free_handle(d);
  return 0;
}

const char *os_dir_get_path(os_dir_t *d) { return d->path; }

uint32_t get_file_type(os_dir_t *d, uint32_t mode) { return type_of(d, d->entry.name, mode); }

int os_dirent_cmp_name(const void *a, const void *b) {
  return strcmp(static_cast<const os_dirent_t *>(a)->name, static_cast<const os_dirent_t *>(b)->name);
}

// ---- Single objects -------------------------------------------------------

int os_ldirent(const char *path, uint32_t flags, os_dirent_t *e) {
  char p[PL_PATH_SIZE];
  if (str_safecopy(p, sizeof p, path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Only "/" separates: "d\" names the entry "d\", not the directory d.
  const size_t plen = strlen(p);
  if (plen > 1 && p[plen - 1] == '/') p[plen - 1] = '\0';
  memset(&e->st, 0, sizeof e->st);
  if (os_lstat(p, &e->st) != 0) return -1;
  const char *base = strrchr(p, '/');
  str_safecopy(e->name, sizeof e->name, base != NULL ? base + 1 : p);
  e->link[0] = '\0';
  if (e->st.type & OS_FILE_FLAG_LINK) {
    if (flags & OS_DIR_LINK_REL)
      os_readlink_abs(p, e->link, sizeof e->link);
    else
      os_readlink(p, e->link, sizeof e->link);
  } else if ((e->st.type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR && (flags & OS_DIR_HAS_SUBDIR)) {
    mark_has_subdir(AT_FDCWD, p, p, &e->st);
  }
  return 0;
}

int os_dir_is_has_subdir(const char *path) { return has_subdir_at(AT_FDCWD, path); }

int os_is_dir(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
