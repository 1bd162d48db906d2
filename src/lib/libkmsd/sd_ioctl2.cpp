// The connection ioctl (8): numbered commands with data both ways.
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

int cli_ioctl2_imp(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, void *out, int cap,
                   int *out_len, const void **out_ptr, int copy) {
  if (len == -1) len = data != NULL ? (int)strlen((const char *)data) + 1 : 0;
  if (len < 0 || cap < 0) return KMSD_CLI_DATA_LEN;
  SdReq r(c);
  r.I64("fd", fd).I32("cmd", cmd).Bin("data", data, len).I32("olen", (uint32_t)cap);
  const int sst = r.Send(KMSD_REQ_IOCTL2);
  if (sst != KMSD_CLI_OK) return sst;
  // The attach reply has no reply of its own: the recovery reads the reply
  // of the request it repeats next.
  if (cmd == KMSD_IOCTL2_ATTACH_CTX_REPLY) return KMSD_CLI_OK;
  // The recovery's own commands must never start another recovery.
  const uint8_t saved = c->reconnect;
  if (cmd >= KMSD_IOCTL2_REPLAY_FIRST && cmd <= KMSD_IOCTL2_REPLAY_LAST) c->reconnect = 0;
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_IOCTL2);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  c->reconnect = saved;
  if (st != KMSD_CLI_OK) return st;
  uint32_t n = blobmsg_attr_data_len(tb[2]);
  if (n > (uint32_t)cap) n = (uint32_t)cap;
  if (copy) {
    if (out != NULL && n > 0) memcpy(out, blobmsg_attr_data(tb[2]), n);
  } else if (out_ptr != NULL) {
    *out_ptr = blobmsg_attr_data(tb[2]);
  }
  if (out_len != NULL) *out_len = (int)n;
  return KMSD_CLI_OK;
}

int cli_ioctl2(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, void *out, int cap,
               int *out_len) {
  return cli_ioctl2_imp(c, fd, cmd, data, len, out, cap, out_len, NULL, 1);
}

int cli_ioctl2_ptr(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, const void **out,
                   int cap, int *out_len) {
  return cli_ioctl2_imp(c, fd, cmd, data, len, NULL, cap, out_len, out, 0);
}
