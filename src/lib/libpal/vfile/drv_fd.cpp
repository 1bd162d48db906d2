// The raw-descriptor driver: the handle is the descriptor value itself (not
// descriptor + 1), so descriptor 0 is a handle the stream layer treats as
// none when closing or sizing.
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/vfile/vfile.h"

namespace {

vfile_drv_t g_drv_fd;

int as_fd(void *h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

int kmfile_fd_close(void *h) { return close(as_fd(h)) == 0 ? 0 : -1; }

int64_t kmfile_fd_size(void *h) {
  struct stat st;
  if (fstat(as_fd(h), &st) != 0) return -1;
  return st.st_size;
}

int64_t kmfile_fd_seek(void *h, int64_t offset, int whence) { return lseek(as_fd(h), offset, whence); }

int kmfile_fd_read(void *h, void *buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  ssize_t r;
  do {
    r = read(as_fd(h), buf, n);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

int kmfile_fd_write(void *h, const void *buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  ssize_t r;
  do {
    r = write(as_fd(h), buf, n);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

int kmfile_fd_sync(void *h) { return fsync(as_fd(h)) == 0 ? 0 : -1; }

vfile_drv_t *kmfile_drv_fd_init(void) {
  g_drv_fd = vfile_drv_t{};
  g_drv_fd.close = kmfile_fd_close;
  g_drv_fd.size = kmfile_fd_size;
  g_drv_fd.seek = kmfile_fd_seek;
  g_drv_fd.read = kmfile_fd_read;
  g_drv_fd.write = kmfile_fd_write;
  g_drv_fd.sync = kmfile_fd_sync;
  return &g_drv_fd;
}
