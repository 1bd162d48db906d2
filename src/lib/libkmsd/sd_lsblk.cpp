// The block-device list request (3).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"

// Fetches the server's block-device text by a separate send and receive, so the send status is
// logged even on success.
int cli_lsblk(kmsd_cli_ctx_t *c, char *buf, int cap) {
  SdReq r(c);
  r.Str("param", "");
  const int sst = r.Send(KMSD_REQ_LSBLK);
  SDCLI_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", sst);
  if (sst != KMSD_CLI_OK) return sst;
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_LSBLK);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  if (st != KMSD_CLI_OK) return st;
  // The cap test precedes the cast to unsigned, where a negative cap would become a huge size.
  if (buf != NULL && cap > 0) str_safecopy(buf, (unsigned)cap, blobmsg_get_string(tb[2]));
  return KMSD_CLI_OK;
}
