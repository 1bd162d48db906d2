/*
 * Converts between the system's stat structure and the fixed-size record, and answers path
 * questions on top of that. Both path calls fill a local struct stat first and convert it only on
 * success, so a failed call leaves the caller's record untouched.
 */
#include "libpal/os/os_stat.h"

#include <sys/stat.h>

void os_stat_from_posix(const struct stat *s, os_stat_t *st) {
  uint32_t type = S_ISDIR(s->st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_REG;
  // Seen only with lstat data, since stat follows links. A link is no directory, so it gets 2 |
  // 0x100 = 0x102.
  if (S_ISLNK(s->st_mode)) type |= OS_FILE_FLAG_LINK;
  st->type = type;
  st->mode = (uint32_t)s->st_mode;
  st->uid = (uint32_t)s->st_uid;
  st->gid = (uint32_t)s->st_gid;
  st->size = (int64_t)s->st_size;
  st->atime.sec = (int64_t)s->st_atim.tv_sec;
  st->atime.nsec = (int32_t)s->st_atim.tv_nsec;
  st->mtime.sec = (int64_t)s->st_mtim.tv_sec;
  st->mtime.nsec = (int32_t)s->st_mtim.tv_nsec;
  st->ctime.sec = (int64_t)s->st_ctim.tv_sec;
  st->ctime.nsec = (int32_t)s->st_ctim.tv_nsec;
  st->nlink = (uint64_t)s->st_nlink;
  st->dev = (uint64_t)s->st_dev;
  st->rdev = (uint64_t)s->st_rdev;
  st->ino = (uint64_t)s->st_ino;
  st->blksize = (int64_t)s->st_blksize;
  st->blocks = (uint64_t)s->st_blocks;
}

void os_stat_to_posix(const os_stat_t *st, struct stat *s) {
  // The type word alone decides here and st->mode is ignored: 0x801 gives 040775 and 0x802 gives
  // 0100775.
  if (st->type & OS_FILE_FLAG_MODE_ALT) {
    s->st_mode = (st->type & 0xff) == OS_FILE_TYPE_DIR ? 040775 : 0100775;
  } else {
    s->st_mode = (mode_t)st->mode;
  }
  s->st_uid = (uid_t)st->uid;
  s->st_gid = (gid_t)st->gid;
  s->st_size = (off_t)st->size;
  s->st_atim.tv_sec = (time_t)st->atime.sec;
  s->st_atim.tv_nsec = st->atime.nsec;
  s->st_mtim.tv_sec = (time_t)st->mtime.sec;
  s->st_mtim.tv_nsec = st->mtime.nsec;
  s->st_ctim.tv_sec = (time_t)st->ctime.sec;
  s->st_ctim.tv_nsec = st->ctime.nsec;
  s->st_nlink = (nlink_t)st->nlink;
  s->st_dev = (dev_t)st->dev;
  s->st_rdev = (dev_t)st->rdev;
  s->st_ino = (ino_t)st->ino;
  s->st_blksize = (blksize_t)st->blksize;
  s->st_blocks = (blkcnt_t)st->blocks;
}

int os_stat(const char *path, os_stat_t *st) {
  struct stat s;
  if (stat(path, &s) != 0) return -1;
  os_stat_from_posix(&s, st);
  return 0;
}

int os_lstat(const char *path, os_stat_t *st) {
  struct stat s;
  if (lstat(path, &s) != 0) return -1;
  os_stat_from_posix(&s, st);
  return 0;
}

int os_is_same_file(const char *path_a, const char *path_b) {
  struct stat a, b;
  // A path that cannot be examined gives 0, even when both arguments are the same text.
  if (stat(path_a, &a) != 0 || stat(path_b, &b) != 0) return 0;
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}
