// The command-output driver: the command's whole output is captured at open,
// so the stream reads, seeks and sizes a text like the memory driver.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_popen.h"
#include "libpal/vfile/vfile.h"

namespace {

vfile_drv_t g_drv_cmd;

typedef struct kmfile_cmd_s {
  os_popen_t *proc;
  mem_blob_t text;  // owns its data
} kmfile_cmd_t;

// Reads standard output and standard error together until both end, so that
// a command filling its error pipe before closing its output cannot block
// the reader. Bytes are kept as they come, NUL bytes included.
int collect(os_popen_t *p, mem_buf_t *out, mem_buf_t *err) {
  struct pollfd pfd[2] = {{p->fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
  mem_buf_t *dst[2] = {out, err};
  int open_count = 0;
  for (auto &x : pfd) {
    if (x.fd >= 0) ++open_count;
    else x.fd = -1;
  }
  char chunk[4096];
  while (open_count > 0) {
    const int r = poll(pfd, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      const ssize_t n = read(pfd[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pfd[i].fd = -1;  // end or error: this pipe is done
        --open_count;
        continue;
      }
      if (mem_buf_append(dst[i], chunk, static_cast<uint32_t>(n)) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace

void *kmfile_cmd_open(void *ctx, const char *cmd, os_pf_flags_t flags) {
  (void)ctx;
  (void)flags;
  os_popen_t *p = os_popen(cmd, "r");
  if (!p) return nullptr;
  mem_buf_t out, err;
  mem_buf_zero(&out);
  mem_buf_zero(&err);
  auto *c = static_cast<kmfile_cmd_t *>(os_malloc0(sizeof(kmfile_cmd_t)));
  if (!c || collect(p, &out, &err) != 0) {
    os_free(c);
    mem_buf_exit(&out);
    mem_buf_exit(&err);
    os_pclose(p);
    return nullptr;
  }
  c->proc = p;
  if (out.len == 0 && err.data) {
    mem_blob_take(&c->text, &err);
    mem_buf_exit(&out);
  } else {
    mem_blob_take(&c->text, &out);
    mem_buf_exit(&err);
  }
  return c;
}

int kmfile_cmd_close(void *h) {
  auto *c = static_cast<kmfile_cmd_t *>(h);
  os_pclose(c->proc);
  os_free(c->text.data);
  os_free(c);
  return 0;
}

int64_t kmfile_cmd_size(void *h) { return kmfile_mem_size(&static_cast<kmfile_cmd_t *>(h)->text); }

int64_t kmfile_cmd_seek(void *h, int64_t offset, int whence) {
  return kmfile_mem_seek(&static_cast<kmfile_cmd_t *>(h)->text, offset, whence);
}

int kmfile_cmd_read(void *h, void *buf, uint32_t n) {
  return kmfile_mem_read(&static_cast<kmfile_cmd_t *>(h)->text, buf, n);
}

vfile_drv_t *kmfile_drv_cmd_init(void) {
  g_drv_cmd = vfile_drv_t{};
  g_drv_cmd.open = kmfile_cmd_open;
  g_drv_cmd.close = kmfile_cmd_close;
  g_drv_cmd.size = kmfile_cmd_size;
  g_drv_cmd.seek = kmfile_cmd_seek;
  g_drv_cmd.read = kmfile_cmd_read;
  return &g_drv_cmd;
}
