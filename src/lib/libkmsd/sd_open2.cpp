// The open request with POSIX flag and mode (25).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

// Opens a path with separate flag and mode words and hands back the reply's 64-bit handle, leaving
// *fd untouched on failure.
int cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode, uint64_t *fd) {
  SdReq r(c);
  r.Str("path", path).I32("flag", (uint32_t)flag).I32("mode", (uint32_t)mode);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_OPEN2, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[2]);
  return KMSD_CLI_OK;
}
