// The local file driver: open flags onto open(2), parents created on demand,
// sizes of files the system does not size, and the control codes answered
// with the system's file calls.
#include "libpal/os/posix/os_file_local.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <initializer_list>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/pal_log.h"

namespace {

// The most one transfer moves on Linux; keeps every byte count within int.
constexpr uint32_t kIoMax = 0x7ffff000u;
constexpr int kBlock = 4096;
// Full reads the size probe's doubling phase allows an endless source.
constexpr int kProbeBudget = 102401;

int fd_of(uintptr_t h) { return (int)(h - 1); }
uintptr_t handle_of(int fd) { return (uintptr_t)fd + 1; }

uintptr_t os_local_file_init(const char *path, uint32_t flags) {
  PL_CHK_ASSERT_TXT(path != NULL, "path", 0);
  int oflags = O_RDONLY;
  if (flags & OS_PF_RO) oflags = O_RDONLY;
  else if (flags & OS_PF_WO) oflags = O_WRONLY;
  else if (flags & OS_PF_RW) oflags = O_RDWR;
  if (flags & OS_PF_CREAT) oflags |= O_CREAT;
  if (flags & OS_PF_APPEND) oflags |= O_APPEND;
  if (flags & OS_PF_TRUNC) oflags |= O_TRUNC;
  if (flags & OS_PF_SYNC) oflags |= O_SYNC;
  if (flags & OS_PF_DIRECT) oflags |= O_DIRECT;
  oflags |= O_LARGEFILE | O_NONBLOCK;
  const mode_t mode = (flags & OS_PF_CREAT) ? 0644 : 0;
  int fd = open(path, oflags, mode);
  if (fd >= 0) return handle_of(fd);
  if (!(flags & OS_PF_CREAT) || errno == EPERM || errno == EACCES) return 0;
  os_mkdirs_parent(path);
  fd = open(path, oflags, mode);
  return fd >= 0 ? handle_of(fd) : 0;
}

uintptr_t os_local_file_init_disp(const char *path, uint32_t access, uint32_t, uint32_t disposition) {
  PL_CHK_ASSERT_TXT(path != NULL, "path", 0);
  struct stat st;
  if (disposition == 1 && stat(path, &st) == 0) {
    errno = EEXIST;
    return 0;
  }
  return os_local_file_init(path, os_access_disp_2_pf(access, disposition));
}

uintptr_t os_local_file_open_raw(const char *path, int os_flags, int mode) {
  PL_CHK_ASSERT_TXT(path != NULL, "path", 0);
  const int fd = open(path, os_flags, (mode_t)mode);
  return fd >= 0 ? handle_of(fd) : 0;
}

int os_local_file_exit(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return close(fd_of(h)) == 0 ? 1 : 0;
}

int os_local_file_read(uintptr_t h, void *data, uint32_t len) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(data != NULL, "file && data", -1);
  return (int)read(fd_of(h), data, len > kIoMax ? kIoMax : len);
}

int os_local_file_writ(uintptr_t h, const void *data, uint32_t len) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(data != NULL, "file && data", -1);
  return (int)write(fd_of(h), data, len > kIoMax ? kIoMax : len);
}

// A positioned write goes to the kernel in pieces of at most this many
// bytes. The page cache sizes the folios of a write by its length: a 2 MiB
// write takes a huge folio, whose allocation (compaction, clearing) costs
// up to ten times the copy of the data on a busy machine; pieces of this
// size take small folios at the copy's own cost.
constexpr uint32_t kWritePiece = 256u << 10;

int os_local_file_pread(uintptr_t h, void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return (int)pread(fd_of(h), buf, len > kIoMax ? kIoMax : len, offset);
}

int os_local_file_pwrit(uintptr_t h, const void *buf, uint32_t len, int64_t offset) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  if (offset == -1) {
    errno = EINVAL;
    return -1;
  }
  if (len > kIoMax) len = kIoMax;
  const char *p = static_cast<const char *>(buf);
  uint32_t done = 0;
  do {
    const uint32_t n = len - done < kWritePiece ? len - done : kWritePiece;
    const ssize_t w = pwrite(fd_of(h), p + done, n, offset + (int64_t)done);
    // As pwrite(2) itself: what went before a failure or a short piece is
    // the count; a failure of the first piece is -1 with its errno.
    if (w < 0) return done > 0 ? (int)done : -1;
    done += (uint32_t)w;
    if ((uint32_t)w < n) break;
  } while (done < len);
  return (int)done;
}

int os_local_file_readv(uintptr_t h, const struct iovec *list, int size) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(list && size, "file && list && size", -1);
  return (int)readv(fd_of(h), list, size);
}

int os_local_file_writv(uintptr_t h, const struct iovec *list, int size) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(list && size, "file && list && size", -1);
  return (int)writev(fd_of(h), list, size);
}

// The positioned vector calls leave the shared position alone, like pread
// and pwrite, so they are safe beside other users of the descriptor and
// never report a failure after data has moved.
int os_local_file_preadv(uintptr_t h, const struct iovec *list, int size, int64_t offset) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(list && size, "file && list && size", -1);
  return (int)preadv(fd_of(h), list, size, offset);
}

int os_local_file_pwritv(uintptr_t h, const struct iovec *list, int size, int64_t offset) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  PL_CHK_ASSERT_TXT(list && size, "file && list && size", -1);
  return (int)pwritev(fd_of(h), list, size, offset);
}

int os_local_file_sync(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return fsync(fd_of(h)) == 0 ? 1 : 0;
}

int os_local_file_truncate(uintptr_t h, int64_t size) {
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  return ftruncate(fd_of(h), size) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(uintptr_t h, int64_t offset, int whence) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return lseek(fd_of(h), offset, whence);
}

int64_t os_local_file_offset(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  return lseek(fd_of(h), 0, SEEK_CUR);
}

int64_t os_local_file_size(uintptr_t h) {
  PL_CHK_ASSERT_TXT(h != 0, "file", -1);
  const int fd = fd_of(h);
  const off_t cur = lseek(fd, 0, SEEK_CUR);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (cur >= 0) lseek(fd, cur, SEEK_SET);
  if (end != 0 && end != -1) return end;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "fstat error: ");
    return -1;
  }
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return (int64_t)bytes;
    unsigned long sectors = 0;
    if (ioctl(fd, BLKGETSIZE, &sectors) == 0) return (int64_t)sectors * 512;
    return 0;
  }
  if (st.st_size != 0) return st.st_size;
  return os_local_file_size_probe(fd);
}

int local_get_info(uintptr_t h, os_file_info_t *info) {
  const int fd = fd_of(h);
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  uint32_t block = 0;
  if (S_ISDIR(st.st_mode)) {
    info->kind = OS_FILE_KIND_DIR;
    block = 512;
  } else if (S_ISBLK(st.st_mode)) {
    info->kind = OS_FILE_KIND_BDEV;
    int ssz = 0;
    if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) block = (uint32_t)ssz;
  } else {
    info->kind = OS_FILE_KIND_FILE;
  }
  if (block == 0) {
    block = (uint32_t)os_local_file_probe_block_size(h);
    if (block == 0) block = 512;
  }
  info->block_size = block;
  int64_t size = st.st_size;
  if (size == 0) {
    size = os_local_file_size(h);
    if (size < 0) size = 0;
  }
  info->size = size;
  info->offset = lseek(fd, 0, SEEK_CUR);
  return 1;
}

// exact: every time applied as given; else a time of 0 seconds is kept.
int local_set_times(int fd, const os_file_times_t *t, bool exact) {
  struct timespec ts[2];
  const os_timespec_t *in[2] = {&t->atime, &t->mtime};
  for (int i = 0; i < 2; ++i) {
    ts[i].tv_sec = (time_t)in[i]->sec;
    ts[i].tv_nsec = exact || in[i]->sec != 0 ? in[i]->nsec : UTIME_OMIT;
  }
  if (futimens(fd, ts) == 0) return 1;
  struct timeval tv[2];
  if (exact) {
    for (int i = 0; i < 2; ++i) {
      tv[i].tv_sec = (time_t)in[i]->sec;
      tv[i].tv_usec = in[i]->nsec / 1000;
    }
    return futimes(fd, tv) == 0 ? 1 : 0;
  }
  struct stat st = {};
  if ((t->atime.sec == 0 || t->mtime.sec == 0) && fstat(fd, &st) != 0) return 0;
  os_local_file_times_to_timeval(t, &st, tv);
  return futimes(fd, tv) == 0 ? 1 : 0;
}

int os_local_file_ioctl(uintptr_t h, int code, void *data, int len) {
  const int last = errno;
  PL_CHK_ASSERT_TXT(h != 0, "file", 0);
  const int fd = fd_of(h);
  const bool needs_data = code == OS_FILE_GET_INFO || code == OS_FILE_GET_LAST_ERROR || code == OS_FILE_GET_STAT ||
                          code == OS_FILE_PUNCH_HOLE || code == OS_FILE_SET_TIMES || code == OS_FILE_SET_TIMES_EXACT ||
                          code == OS_FILE_LOCK ||
                          code == OS_FILE_CHOWN;
  if (needs_data && data == NULL) {
    errno = EINVAL;
    return code == OS_FILE_LOCK ? -1 : 0;
  }
  switch (code) {
    case OS_FILE_GET_INFO:
      return local_get_info(h, static_cast<os_file_info_t *>(data));
    case OS_FILE_GET_LAST_ERROR:
      *static_cast<uint32_t *>(data) = (uint32_t)os_error_type(OS_ERROR_FAMILY_POSIX, last);
      return 1;
    case OS_FILE_GET_STAT: {
      struct stat st;
      if (fstat(fd, &st) != 0) return 0;
      os_stat_from_posix(&st, static_cast<os_stat_t *>(data));
      return 1;
    }
    case OS_FILE_GET_SPARSE_RANGES:
      PAL_LOG(LOG2_ERR, "OS_FILE_GET_SPARSE_RANGES not imp!");
      return 0;
    case OS_FILE_IS_SPARSE:
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
      return 1;
    case OS_FILE_PUNCH_HOLE: {
      const os_file_punch_hole_t *r = static_cast<const os_file_punch_hole_t *>(data);
      return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r->offset, r->length) == 0 ? 1 : 0;
    }
    case OS_FILE_SET_TIMES:
      return local_set_times(fd, static_cast<const os_file_times_t *>(data), false);
    case OS_FILE_SET_TIMES_EXACT:
      if (len < (int)sizeof(os_file_times_t)) {
        errno = EINVAL;
        return 0;
      }
      return local_set_times(fd, static_cast<const os_file_times_t *>(data), true);
    case OS_FILE_LOCK: {
      const os_file_range_lock_t *r = static_cast<const os_file_range_lock_t *>(data);
      if (r->op == OS_FILE_LOCK_UNLOCK) return os_file_unlock_range(fd, r->op, r->offset, r->length);
      return os_file_lock_range(fd, r->op, r->offset, r->length);
    }
    case OS_FILE_CHMOD:
      return fchmod(fd, (mode_t)(uintptr_t)data) == 0 ? 1 : 0;
    case OS_FILE_CHOWN: {
      const os_file_chown_t *r = static_cast<const os_file_chown_t *>(data);
      return fchown(fd, r->uid, r->gid) == 0 ? 1 : 0;
    }
    default:
      errno = EPERM;
      return 0;
  }
}

}  // namespace

void os_local_file_times_to_timeval(const struct os_file_times_s *t, const struct stat *now, struct timeval tv[2]) {
  const os_timespec_t *in[2] = {&t->atime, &t->mtime};
  const struct timespec *cur[2] = {&now->st_atim, &now->st_mtim};
  for (int i = 0; i < 2; ++i) {
    const bool keep = in[i]->sec == 0;
    tv[i].tv_sec = keep ? cur[i]->tv_sec : (time_t)in[i]->sec;
    tv[i].tv_usec = (keep ? cur[i]->tv_nsec : in[i]->nsec) / 1000;
  }
}

int os_local_file_probe_block_size(uintptr_t handle) {
  PL_CHK_ASSERT_TXT(handle != 0, "file", 0);
  const int fd = fd_of(handle);
  // A descriptor that cannot seek (a pipe, a terminal) is not read: the
  // bytes taken could not be put back.
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  if (saved < 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
  alignas(kBlock) uint8_t buf[kBlock];
  int found = 0;
  for (int n : {512, 1024, 2048, 4096}) {
    if (read(fd, buf, (size_t)n) == n) {
      found = n;
      break;
    }
  }
  lseek(fd, saved, SEEK_SET);
  return found;
}

int64_t os_local_file_size_probe(int fd) {
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  if (saved < 0) return 0;
  alignas(kBlock) uint8_t buf[kBlock];
  // A failed seek counts as a short read. Devices whose seeks succeed
  // without moving (an endless source such as a zero device) read on, and
  // the doubling phase gives them up.
  auto full_at = [&](int64_t at) { return lseek(fd, at, SEEK_SET) >= 0 && read(fd, buf, kBlock) == kBlock; };
  int64_t lo = 0;
  int64_t hi = kBlock;
  int budget = kProbeBudget;
  while (full_at(hi)) {
    // No file is 2^61 bytes long: a source still full there is endless, and
    // doubling further would overflow hi and lo + hi.
    if (--budget == 0 || hi > INT64_MAX / 4) {
      lseek(fd, saved, SEEK_SET);
      return 0;
    }
    lo = hi;
    hi *= 2;
  }
  while (hi >= lo) {
    const int64_t mid = ((lo + hi) / (2 * kBlock)) * kBlock;
    if (full_at(mid)) {
      lo = mid + kBlock;
    } else {
      if (mid == 0) break;
      hi = mid - kBlock;
    }
  }
  if (full_at(lo)) lo += kBlock;
  lseek(fd, saved, SEEK_SET);
  return lo;
}

// Slots: name init init_disp open_raw init_stream exit read writ pread pwrit
// readv writv preadv pwritv sync truncate seek offset size ioctl.
const os_file_ops_t g_os_local_file_ops = {
    "file",     os_local_file_init,     os_local_file_init_disp, os_local_file_open_raw, NULL,         os_local_file_exit,   os_local_file_read,
    os_local_file_writ, os_local_file_pread,    os_local_file_pwrit,     os_local_file_readv,    os_local_file_writv,  os_local_file_preadv, os_local_file_pwritv,
    os_local_file_sync, os_local_file_truncate, os_local_file_seek,      os_local_file_offset,   os_local_file_size,   os_local_file_ioctl,
};
