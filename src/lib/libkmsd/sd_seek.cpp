// Seek (15) and truncate (16).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

// Moves the position of an open file or sets its length, each in one call; signed values travel as
// their unsigned 64-bit patterns.
int cli_seek(kmsd_cli_ctx_t *c, uint64_t fd, int64_t off, int whence, int64_t *out) {
  // A negative offset is logged as its unsigned twin: -1 shows as 18446744073709551615.
  SDCLI_LOG(LOG2_VERB, "offset=%llu mode=%d\n", (unsigned long long)off, whence);
  SdReq r(c);
  // The mode travels sign-extended.
  r.I64("fd", fd).I64("offset", (uint64_t)off).I64("mode", (uint64_t)(int64_t)whence);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_SEEK, tb);
  if (st != KMSD_CLI_OK) return st;
  if (out != NULL) *out = (int64_t)sd_u64(tb[2]);
  return KMSD_CLI_OK;
}

int cli_ftruncate(kmsd_cli_ctx_t *c, uint64_t fd, int64_t len) {
  SdReq r(c);
  r.I64("fd", fd).I64("len", (uint64_t)len);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_FTRUNCATE, tb);
}
