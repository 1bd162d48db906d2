// The file-system information request (5).
#include "libkmsd/sd_comm.h"

// Sends the path, then has cli_statfs_get read the reply unless the send failed.
int cli_statfs(kmsd_cli_ctx_t *c, const char *path, os_statfs_t *out) {
  SdReq r(c);
  r.Str("path", path);
  const int st = r.Send(KMSD_REQ_STATFS);
  if (st != KMSD_CLI_OK) return st;
  return cli_statfs_get(c, out);
}
