/*
 * Passes path and stream calls straight to the C library and builds byte-range locking on fcntl,
 * where locking and unlocking share one helper that retries interrupted calls.
 */
#include "libpal/os/os_misc.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int os_access(const char *path, int mode) { return access(path, mode); }

FILE *os_fopen(const char *path, const char *mode) { return fopen(path, mode); }

FILE *os_fopen2(const char *path, const char *mode) { return fopen(path, mode); }

// A negative size becomes 0, as the plain cast would claim an enormous buffer.
char *os_getcwd(char *buf, int size) { return getcwd(buf, size < 0 ? 0 : (size_t)size); }

int os_chdir(const char *path) { return chdir(path); }

namespace {

// These locks belong to the process: closing any of its descriptors for the file drops them.
int lock_imp(int fd, int cmd, short type, int64_t offset, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = (off_t)offset;
  fl.l_len = (off_t)length;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r == -1 && errno == EINTR);
  return r == -1 ? -1 : 0;
}

}  // namespace

int os_file_lock_range(int fd, unsigned op, int64_t offset, int64_t length) {
  short type = (op & 0xfu) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
  int cmd = (op & OS_FILE_LOCK_NOWAIT) ? F_SETLK : F_SETLKW;
  return lock_imp(fd, cmd, type, offset, length);
}

int os_file_unlock_range(int fd, unsigned op, int64_t offset, int64_t length) {
  (void)op;
  return lock_imp(fd, F_SETLKW, F_UNLCK, offset, length);
}
