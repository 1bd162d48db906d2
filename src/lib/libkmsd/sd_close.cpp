// Requests that carry only a handle: close (11), closedir (43) and 14.
#include "libkmsd/sd_comm.h"

namespace {

// The reply is always read: a failed read is the result, never a status
// parsed from an older reply.
int fd_only(kmsd_cli_ctx_t *c, int code, uint64_t fd) {
  SdReq r(c);
  r.I64("fd", fd);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(code, tb);
}

}  // namespace

int cli_close(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_CLOSE, fd); }
int cli_closedir(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_CLOSEDIR, fd); }
int cli_fd_op14(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_FD_OP14, fd); }
