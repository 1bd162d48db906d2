#include "libpal/os/os_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

constexpr uint32_t kSetIdBits = 04000 | 02000;

int utime_at(const char *path, const os_file_times_t *t, int at_flags) {
  struct timespec ts[2];
  ts[0].tv_sec = (time_t)t->atime.sec;
  ts[0].tv_nsec = t->atime.nsec;
  ts[1].tv_sec = (time_t)t->mtime.sec;
  ts[1].tv_nsec = t->mtime.nsec;
  return utimensat(AT_FDCWD, path, ts, at_flags);
}

uint32_t lstat_mode(const os_file_lstat_t *a) {
  return (a->type & OS_FILE_FLAG_MODE_ALT) ? a->mode_alt : a->mode;
}

}  // namespace

// ---- Times ------------------------------------------------------------------

int os_utime(const char *path, const os_file_times_t *t) { return utime_at(path, t, 0); }

int os_lutime(const char *path, const os_file_times_t *t) {
  return utime_at(path, t, AT_SYMLINK_NOFOLLOW);
}

// ---- Thin wrappers ----------------------------------------------------------

int os_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath); }

int os_rename_ex(const char *oldpath, const char *newpath, int overwrite) {
  struct stat st;
  // lstat: a dangling link is an existing name that rename would replace.
  if (!overwrite && lstat(newpath, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(oldpath, newpath);
}

int os_unlink(const char *path) { return unlink(path); }
int os_remove(const char *path) { return remove(path); }
int os_remove_path(const char *path) { return remove(path); }

int os_remove_any(const char *path) {
  if (remove(path) == 0) return 0;
  return rmdir(path);
}

int os_truncate(const char *path, int64_t size) { return truncate(path, (off_t)size) == 0 ? 0 : -1; }
int os_symlink(const char *target, const char *linkpath) { return symlink(target, linkpath); }
int os_link(const char *oldpath, const char *newpath) { return link(oldpath, newpath); }
int os_mknod(const char *path, uint32_t mode, uint64_t dev) { return mknod(path, (mode_t)mode, (dev_t)dev); }
int os_mkfifo(const char *path, uint32_t mode) { return mkfifo(path, (mode_t)mode); }
int os_chmod(const char *path, uint32_t mode) { return chmod(path, (mode_t)mode); }

int os_lchmod(const char *path, uint32_t mode) {
  return fchmodat(AT_FDCWD, path, (mode_t)mode, AT_SYMLINK_NOFOLLOW);
}

int os_chown(const char *path, uint32_t uid, uint32_t gid) { return chown(path, (uid_t)uid, (gid_t)gid); }
int os_lchown(const char *path, uint32_t uid, uint32_t gid) { return lchown(path, (uid_t)uid, (gid_t)gid); }
uint32_t os_umask(uint32_t mask) { return (uint32_t)umask((mode_t)mask); }

char *os_realpath(const char *path, char *out, uint32_t size) {
  if (out == NULL || size == 0) return out;
  out[0] = '\0';
  // realpath(3) into a caller buffer assumes PATH_MAX bytes; resolving into
  // a fresh string keeps a smaller buffer safe.
  char *resolved = realpath(path, NULL);
  if (resolved == NULL) return out;
  size_t n = strlen(resolved);
  if (n < size) {
    memcpy(out, resolved, n + 1);
  } else {
    errno = ENAMETOOLONG;
  }
  free(resolved);
  return out;
}

char *os_realpath_def(const char *path, char *out) { return os_realpath(path, out, PL_PATH_SIZE); }

char *os_link_target_or_path(const char *path, char *out, uint32_t size) {
  if (out == NULL || size == 0) return out;
  out[0] = '\0';
  struct stat st;
  char target[PL_PATH_SIZE];
  ssize_t n = -1;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) n = readlink(path, target, sizeof target);
  // A target that fills the buffer may have been cut: not a usable name.
  if (n <= 0 || (size_t)n >= sizeof target) {
    str_safecopy(out, size, path);
    return out;
  }
  target[n] = '\0';
  const char *slash = strrchr(path, '/');
  if (target[0] == '/' || slash == NULL) {
    str_safecopy(out, size, target);
    return out;
  }
  char dir[PL_PATH_SIZE];
  size_t dlen = (size_t)(slash - path);
  if (dlen >= sizeof dir) return out;
  memcpy(dir, path, dlen);
  dir[dlen] = '\0';
  path_join(out, (int)size, dir, target);
  return out;
}

// ---- Directories ------------------------------------------------------------

int os_mkdir2(const char *path, uint32_t mode, int uid, int gid) {
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  if (mkdir(path, (mode_t)mode) != 0) return -1;
  if (uid == -1 || gid == -1) return 0;
  return chown(path, (uid_t)uid, (gid_t)gid);
}

int os_mkdir(const char *path, uint32_t mode) { return os_mkdir2(path, mode, -1, -1); }
int os_mkdir_def(const char *path) { return os_mkdir2(path, 0755, -1, -1); }

int os_mkdirs(const char *path) {
  char work[PL_PATH_SIZE];
  size_t len = strlen(path);
  if (len >= sizeof work) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(work, path, len + 1);
  // Only "/" separates: a backslash is a byte of the directory's name, so
  // "d/..\x" makes the one directory "..\x" inside d. From the second
  // character: a leading "/" names the root.
  for (size_t i = 1; i < len; i++) {
    if (work[i] != '/') continue;
    work[i] = '\0';
    if (access(work, F_OK) != 0 && os_mkdir_def(work) != 0) return -1;
    work[i] = '/';
  }
  return os_mkdir_def(work);
}

int os_mkdirs_parent(const char *path) {
  const char *last = strrchr(path, '/');
  if (last == NULL) return -1;
  // The parent of "/name" is the root itself.
  if (last == path) return os_mkdirs("/");
  char work[PL_PATH_SIZE];
  size_t len = (size_t)(last - path);
  if (len >= sizeof work) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(work, path, len);
  work[len] = '\0';
  return os_mkdirs(work);
}

int os_rmdir(const char *path) { return rmdir(path); }

// ---- Objects with attributes ------------------------------------------------

void os_lstat_times(const os_file_lstat_t *a, os_file_times_t *t) {
  memset(t, 0, sizeof *t);
  t->atime.sec = a->atime;
  t->mtime.sec = a->mtime;
  t->ctime.sec = a->ctime;
  // A sub-second part out of range would make the whole call fail: such a
  // time is applied in whole seconds.
  t->atime.nsec = a->atime_ns < OS_NSEC_PER_SEC ? (int32_t)a->atime_ns : 0;
  t->mtime.nsec = a->mtime_ns < OS_NSEC_PER_SEC ? (int32_t)a->mtime_ns : 0;
}

int os_set_file_lstat(const char *path, const os_file_lstat_t *a) {
  uint32_t m = lstat_mode(a);
  bool failed = false;
  if (lchown(path, (uid_t)a->uid, (gid_t)a->gid) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchown [%s] uid=%u gid=%u err: ", path, a->uid, a->gid);
    failed = true;
    // Set-ID bits must not land on a file owned by someone else.
    m &= ~kSetIdBits;
  }
  if (fchmodat(AT_FDCWD, path, (mode_t)m, AT_SYMLINK_NOFOLLOW) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lchmod [%s] mode=0%o err: ", path, m);
    failed = true;
  }
  os_file_times_t t = {};
  os_lstat_times(a, &t);
  if (os_lutime(path, &t) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "lutime [%s] err: ", path);
    return -1;
  }
  return failed ? -1 : 0;
}

int os_file_set_lstat(os_file_t *f, const os_file_lstat_t *a) { return os_file_set_lstat_on(f, a, NULL); }

int os_file_set_lstat_on(os_file_t *f, const os_file_lstat_t *a, const struct stat *now) {
  uint32_t m = lstat_mode(a);
  // The owner goes first: a change of owner clears the set-ID bits, and a
  // mode with them must not stay on a file whose owner could not be set.
  const bool owner_set = now != NULL && (uint32_t)now->st_uid == a->uid && (uint32_t)now->st_gid == a->gid;
  int owner_ok = owner_set ? 1 : os_file_chown(f, a->uid, a->gid);
  if (!owner_ok) m &= ~kSetIdBits;
  // A chown just cleared the set-ID bits the mode as it stood had: they go
  // back even when that mode was the one wanted.
  const bool bits_cleared = !owner_set && (m & kSetIdBits) != 0;
  if (now == NULL || bits_cleared || ((uint32_t)now->st_mode & 07777u) != (m & 07777u)) os_file_chmod(f, m);
  os_file_times_t t = {};
  os_lstat_times(a, &t);
  // The source's time as it is: one in the first second of 1970 too.
  int times_ok = os_file_set_times_exact(f, &t);
  return owner_ok && times_ok ? 0 : -1;
}

int os_symlink_lstat(const char *target, const char *linkpath, int is_dir, const os_file_lstat_t *a) {
  (void)is_dir;
  int rc = symlink(target, linkpath);
  if (rc == 0 && a != NULL) os_set_file_lstat(linkpath, a);
  return rc;
}

int os_create_file_or_dir(const char *path, const os_file_lstat_t *a) {
  if ((a->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR) {
    if (os_mkdirs(path) != 0) return -1;
    return os_set_file_lstat(path, a);
  }
  if (a->type & OS_FILE_FLAG_LINK) {
    // Refused before anything is removed, so a refused request loses nothing.
    if (a->type & OS_FILE_FLAG_JUNCTION) {
      PAL_LOG(LOG2_ERR, "os_create_junction [%s]->[%s] error: not supported", path,
              a->link ? a->link : "");
      os_verr_set(VERR_NOT_SUPPORTED);
      return -1;
    }
    if (a->link == NULL) {
      errno = EINVAL;
      return -1;
    }
    if (rmdir(path) != 0) remove(path);
    int is_dir = (a->type & 0xff) == OS_FILE_TYPE_DIR;
    return os_symlink_lstat(a->link, path, is_dir, a) == 0 ? 0 : -1;
  }
  os_file_t *f = os_file_open(path, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_NO_FMT);
  if (f == NULL) return -1;
  int rc = os_file_set_lstat(f, a);
  os_file_close(f);
  return rc;
}

int os_create_file_or_dir_zz(const char *name, const os_file_lstat_t *a) {
  char *parts[3];
  int n = str_split_zz(name, parts, 3, NULL);
  if (n == 1) return os_create_file_or_dir(parts[0], a);
  if (n == 3 && strcmp(parts[1], "X") == 0) return os_lsetxattr(parts[0], parts[2], NULL, 0, 0);
  if (n == 3 && strcmp(parts[1], "S") == 0) {
    os_verr_set(VERR_NOT_SUPPORTED);
    return -1;
  }
  os_verr_set(VERR_INVALID_PARAM);
  return -1;
}

int os_remove_zz(const char *name) {
  char *parts[3];
  int n = str_split_zz(name, parts, 3, NULL);
  if (n <= 0) {
    os_verr_set(VERR_INVALID_PARAM);
    return -1;
  }
  if (n == 1) return remove(parts[0]);
  if (strcmp(parts[1], "X") == 0) return os_lremovexattr(parts[0], n == 3 ? parts[2] : "");
  os_verr_set(VERR_NOT_SUPPORTED);
  return -1;
}

int os_remove2(const char *name, int plain) {
  char *parts[3];
  int n = str_split_zz(name, parts, 3, NULL);
  if (n <= 0) {
    os_verr_set(VERR_INVALID_PARAM);
    return -1;
  }
  if (n == 1 && plain) return remove(parts[0]);
  return os_remove_zz(name);
}
