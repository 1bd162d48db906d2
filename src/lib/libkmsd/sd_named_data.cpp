// The named-data request (9): a packed data block stored under a name.
#include "libkmsd/sd_comm.h"

int cli_put_named_data(kmsd_cli_ctx_t *c, const char *path, const char *name, const void *data, uint32_t len,
                       int flags) {
  if (len > 0 && data == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.Str("path", path).Str("name", name).I32("flags", (uint32_t)flags).I32("len", len);
  if (r.status() == KMSD_CLI_OK) r.fail(sd_add_packed(c, data, len, 0, 0));
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_NAMED_DATA, tb);
}
