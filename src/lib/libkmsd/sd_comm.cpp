// The exchange every encoder runs and the packed data fields.
#include "libkmsd/sd_comm.h"

#include <string.h>

#include "libkmsd/kmsd_log.h"

int SdReq::Send(int code) {
  if (st_ != KMSD_CLI_OK) return st_;
  int len = 0;
  const blob_attr_t *head = kmsd_msg_head(&c_->req, &len);
  return kmsd_send_request(c_, code, head, len);
}

int SdReq::Call(int code, blob_attr_t **tb, int rows) {
  const kmsd_req_desc_t *d = kmsd_req_desc(code);
  if (d == NULL || d->reply == NULL) return KMSD_CLI_NET_DATA_ERROR;
  const int st = Send(code);
  if (st != KMSD_CLI_OK) return st;
  return kmsd_cli_recv_parse(c_, d->reply, rows > 0 ? rows : d->reply_n, tb);
}

int sd_add_packed(kmsd_cli_ctx_t *c, const void *data, uint32_t len, int raw, int pack_len) {
  uint32_t room;
  if (raw) {
    if (pack_len < 0) return KMSD_CLI_UNPACK_ERROR;
    room = (uint32_t)pack_len;
  } else {
    room = zcomp_bound(len);
    if (room == 0 && len > 0) return KMSD_CLI_UNPACK_ERROR;
  }
  if (room > BLOB_ATTR_RAW_MAX) return KMSD_CLI_MEMORY;
  void *dst = NULL;
  blob_attr_t *a = blobmsg_reserve_binary(&c->req, "data", (int)room, &dst);
  if (a == NULL) return KMSD_CLI_MEMORY;
  int n;
  if (raw) {
    if (room > 0) memcpy(dst, data, room);
    n = (int)room;
  } else {
    n = len > 0 ? zcomp_pack(&c->codec, data, (int)len, dst, (int)room) : 0;
    if (n < 0) {
      SDCLI_LOG(LOG2_DBG, "sdcomp_pack len=%u ret=%d\n", len, n);
      return KMSD_CLI_UNPACK_ERROR;
    }
  }
  if (blobmsg_trim(&c->req, a, n) != 0) return KMSD_CLI_UNPACK_ERROR;
  // What the reservation held past the packed bytes is padding now.
  uint8_t *p = (uint8_t *)a;
  memset(p + blob_attr_raw_len(a), 0, blob_attr_pad_len(a) - blob_attr_raw_len(a));
  return KMSD_CLI_OK;
}

int sd_unpack(kmsd_cli_ctx_t *c, const blob_attr_t *data, void *buf, uint32_t cap) {
  const uint32_t n = blobmsg_attr_data_len(data);
  if (n == 0) return 0;
  const int lim = cap > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)cap;
  const int r = buf != NULL ? zcomp_unpack(&c->codec, blobmsg_attr_data(data), (int)n, buf, lim) : -1;
  if (r < 0 || r > lim) {
    SDCLI_LOG(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)n, lim, r);
    return -1;
  }
  return r;
}
