// Batched extent transfers on an open file: the executors the extent chain
// shares with its client, run on the host descriptor. A reply never holds
// more than the caller's olen.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kmsd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/rt/utils/file_chain.h"

namespace kmsd_extents {
namespace {


// Offsets past what the host's file offsets hold fail like any bad offset.
int host_pread(void *handle, void *buf, int len, uint64_t offset) {
  if (offset > (uint64_t)INT64_MAX - (uint64_t)len) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = pread((int)(intptr_t)handle, buf, (size_t)len, (off_t)offset);
  return n < 0 ? -1 : (int)n;
}

int host_pwrite(void *handle, const void *buf, int len, uint64_t offset) {
  if (offset > (uint64_t)INT64_MAX - (uint64_t)len) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = pwrite((int)(intptr_t)handle, buf, (size_t)len, (off_t)offset);
  return n < 0 ? -1 : (int)n;
}

// Blocks a sync moves as zeros become holes, as the handle's positioned
// writes make them (the range may hold older data: punched, never skipped).
int host_pwrite_sparse(void *handle, const void *buf, int len, uint64_t offset) {
  if (len < 0 || offset > (uint64_t)INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  return os_fd_pwrite_sparse((int)(intptr_t)handle, 1, buf, (uint32_t)len, (int64_t)offset);
}

void host_error(void *, vperror_t *e) {
  const int err = errno;
  if (e != nullptr) VPERROR_SET(e, os_verr_get(err), "%s", strerror(err));
}

}  // namespace
}  // namespace kmsd_extents

using namespace kmsd_extents;

bool kmsd_extent_ioctl2(KmsdSession *s, KmsdHandle *h, uint32_t cmd, const std::string &raw, int32_t olen) {
  if (cmd != KMSD_IOCTL2_CPREAD && cmd != KMSD_IOCTL2_CPWRITE) return false;
  if (h->dir || h->xattr) {
    kmsd_reply_error(s, VERR_INVALID_HANDLE, "extent transfers need a file handle");
    return true;
  }
  if (cmd == KMSD_IOCTL2_CPWRITE && !h->writable) {
    if (s->read_only)
      kmsd_reply_read_only(s);
    else
      kmsd_reply_error(s, VERR_ACCESS_DENIED, "not open for writing");
    return true;
  }
  // Written extents change data: a block update builds its new file first.
  if (cmd == KMSD_IOCTL2_CPWRITE && kmsd_handle_build(s, h) != 0) {
    kmsd_reply_error(s, os_verr_get(errno), "write failed");
    return true;
  }
  // The reply buffer is bounded by what one frame may carry; only the n
  // bytes the transfer writes are sent, so it is not zeroed first.
  const int cap = std::min<int32_t>(olen, KMSD_REQ_MAX);
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>((size_t)std::max(cap, 1));
  file_chain_io_t io;
  memset(&io, 0, sizeof(io));
  io.error = host_error;
  vperror_t e;
  memset(&e, 0, sizeof(e));
  int n;
  if (cmd == KMSD_IOCTL2_CPREAD) {
    io.proc.pread = host_pread;
    n = file_chain_cpread_buf((void *)(intptr_t)h->fd, &io, raw.data(), (int)raw.size(), out.get(), cap, &e);
  } else {
    io.proc.pwrite = (h->flags & OS_PF_APPEND) ? host_pwrite : host_pwrite_sparse;
    n = file_chain_cpwrite_buf((void *)(intptr_t)h->fd, &io, raw.data(), (int)raw.size(), out.get(), cap, &e);
  }
  if (n < 0) {
    kmsd_reply_error(s, e.code < 0 ? e.code : VERR_INVALID_DATA, e.msg[0] != '\0' ? e.msg : "bad extent request");
    return true;
  }
  kmsd_reply_start(&s->rb, 0, "");
  kmsd_msg_add_bin(&s->rb, "data", out.get(), n);
  return true;
}
