/*
 * Creates a pair of FIFOs, waits for a client on them and moves bytes over the two descriptors.
 * Opening only makes the paths; the first accept blocks until a client has opened both pipes, and
 * reads and writes need that step done. Closing releases the descriptors and the object but leaves
 * the FIFOs on disk.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/pal_log.h"

const char *os_name_pipe_dir(void) { return "/tmp"; }

os_name_pipe_srv_t *os_name_pipe_srv_open(const char *name) {
  if (name == NULL) {
    errno = EINVAL;
    return NULL;
  }
  os_name_pipe_srv_t *p = (os_name_pipe_srv_t *)os_malloc0(sizeof(os_name_pipe_srv_t));
  if (p == NULL) return NULL;
  if (os_asprintf(&p->path0, "%s/%s_0", os_name_pipe_dir(), name) < 0 ||
      os_asprintf(&p->path1, "%s/%s_1", os_name_pipe_dir(), name) < 0) {
    os_free(p->path0);
    os_free(p);
    return NULL;
  }
  // An existing FIFO from an earlier server is used as it is.
  mkfifo(p->path0, 0666);
  mkfifo(p->path1, 0666);
  return p;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t *p) {
  // Blocks until a client opens _0 for writing; _1 follows in the same order as on the client.
  int rfd = open(p->path0, O_RDONLY);
  if (rfd < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s] error: ", p->path0);
    return -1;
  }
  int wfd = open(p->path1, O_WRONLY);
  if (wfd < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open [%s] error: ", p->path1);
    int e = errno;
    close(rfd);
    errno = e;
    return -1;
  }
  // Stored only once both opens succeeded, so after a failure read_fd stays 0 and accept can try
  // again.
  p->read_fd = rfd;
  p->write_fd = wfd;
  return 0;
}

int os_name_pipe_srv_accept(os_name_pipe_srv_t *p) {
  // A read_fd of 0 means not connected yet; later calls return 1 without waiting.
  if (p->read_fd == 0 && os_name_pipe_srv_wait_connect(p) != 0) return 0;
  return 1;
}

int os_name_pipe_srv_read(os_name_pipe_srv_t *p, void *buf, int len) {
  return (int)read(p->read_fd, buf, len < 0 ? 0 : (size_t)len);
}

int os_name_pipe_srv_write(os_name_pipe_srv_t *p, const void *buf, int len) {
  return (int)write(p->write_fd, buf, len < 0 ? 0 : (size_t)len);
}

void os_name_pipe_srv_close(os_name_pipe_srv_t *p) {
  if (p == NULL) return;
  os_free(p->path0);
  os_free(p->path1);
  if (p->read_fd > 0) close(p->read_fd);
  if (p->write_fd > 0) close(p->write_fd);
  os_free(p);
}

int os_nop_ok(void *p) {
  (void)p;
  return 0;
}

int os_nop_fail(void *p) {
  (void)p;
  return -1;
}
