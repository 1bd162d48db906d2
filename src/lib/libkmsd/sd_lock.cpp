// The byte-range lock request (23).
#include "libkmsd/sd_comm.h"

// Sends one byte range with its type from l->op; a null l returns an error before anything is
// sent.
int cli_lock(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_range_lock_t *l) {
  if (l == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd).I32("type", l->op).I64("offset", (uint64_t)l->offset).I64("len", (uint64_t)l->length);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_LOCK, tb);
}
