// The server-information request (4).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"

int cli_info(kmsd_cli_ctx_t *c, char *buf, int cap) {
  SdReq r(c);
  r.Str("param", "");
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_INFO, tb);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
    return st;
  }
  // A text that does not fit leaves buf empty; the request still succeeded.
  if (buf != NULL && cap > 0) str_safecopy(buf, (unsigned)cap, blobmsg_get_string(tb[2]));
  return KMSD_CLI_OK;
}

int kmsd_cli_info(kmsd_cli_ctx_t *c, char *buf, int cap) {
  if (c == NULL) return -1;
  const int st = cli_info(c, buf, cap);
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}
