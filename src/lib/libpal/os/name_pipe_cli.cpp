/*
 * Opens the client's end of a named pipe pair and keeps both descriptors in one heap object until
 * close. The client writes to the _0 pipe and reads from _1, the reverse of the server. A blocking
 * FIFO open waits for the other end, so both sides must open _0 before _1 or they wait on each
 * other.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

int open_logged(const char *dir, const char *name, int index, int flags) {
  char path[4096];
  if (str_sprintf_s(path, sizeof path, "%s/%s_%d", dir, name, index) >= (int)sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(path, flags);
  if (fd < 0) PAL_LOG(LOG2_DBG | LOG2_ERRNO, "open [%s] error: ", path);
  return fd;
}

}  // namespace

os_name_pipe_cli_t *os_name_pipe_cli_open(const char *name) {
  if (name == NULL) {
    errno = EINVAL;
    return NULL;
  }
  const char *dir = os_name_pipe_dir();
  int wfd = open_logged(dir, name, 0, O_WRONLY);
  if (wfd < 0) return NULL;
  int rfd = open_logged(dir, name, 1, O_RDONLY);
  if (rfd < 0) {
    // close may overwrite errno, so the value is carried across it.
    int e = errno;
    close(wfd);
    errno = e;
    return NULL;
  }
  os_name_pipe_cli_t *c = (os_name_pipe_cli_t *)os_malloc0(sizeof(os_name_pipe_cli_t));
  if (c == NULL) {
    close(wfd);
    close(rfd);
    return NULL;
  }
  c->write_fd = wfd;
  c->read_fd = rfd;
  return c;
}

int os_name_pipe_cli_read(os_name_pipe_cli_t *c, void *buf, int len) {
  // A negative len would convert to a huge size_t, so it becomes a zero-length read.
  return (int)read(c->read_fd, buf, len < 0 ? 0 : (size_t)len);
}

int os_name_pipe_cli_write(os_name_pipe_cli_t *c, const void *buf, int len) {
  return (int)write(c->write_fd, buf, len < 0 ? 0 : (size_t)len);
}

void os_name_pipe_cli_close(os_name_pipe_cli_t *c) {
  if (c == NULL) return;
  close(c->write_fd);
  close(c->read_fd);
  os_free(c);
}
