#include "libpal/os/os_file_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"

namespace {

// Bytes the file system allocated for the file.
int64_t allocated(const struct stat &st) { return (int64_t)st.st_blocks * 512; }

// The probe writes one byte past a hole of this size.
constexpr off_t kProbeHole = 16384;

}  // namespace

int os_file_create_empty(const char *path) {
  // A missing parent shows in the open's errno; a bare name has no parent.
  os_mkdirs_parent(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : -1;
}

int os_file_sparse_probe(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0 && allocated(st) < (int64_t)st.st_size) return 1;

  char probe[4096];
  probe[0] = '\0';
  path_build_guid_name(path, probe);
  if (probe[0] == '\0') {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = open(probe, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  // Every failure after the create removes the probe again: it must never
  // be left beside the user's files.
  auto fail = [&](bool opened) {
    const int saved = errno;
    if (opened) close(fd);
    unlink(probe);
    errno = saved;
    return -1;
  };
  if (lseek(fd, kProbeHole, SEEK_SET) != kProbeHole) return fail(true);
  const ssize_t w = write(fd, "x", 1);
  if (w != 1) {
    if (w >= 0) errno = EIO;
    return fail(true);
  }
  if (close(fd) != 0) return fail(false);
  if (stat(probe, &st) != 0) return fail(false);
  unlink(probe);
  return allocated(st) < (int64_t)st.st_size ? 1 : 0;
}

int os_file_can_sparse(const char *path) { return os_file_sparse_probe(path) == 1 ? 1 : 0; }
