// The read requests (12, and 29 with an offset).
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

// Reads bytes from an open handle, either unpacked into the caller's buffer or raw, as the packed
// block stands. The four public reads only choose raw and offset for one body, which sends the
// request and waits for the reply. The separate reply reader sends nothing: it takes a
// positioned-read reply alone.
int cli_read_imp(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len,
                 int raw, int64_t off) {
  // Counts are reported as int; a larger request could not be reported.
  if (len > 0x7FFFFFFFu / 2) return KMSD_CLI_DATA_LEN;
  SdReq r(c);
  r.I64("fd", fd).I32("len", len);
  int code = KMSD_REQ_READ;
  // An offset of -1 means none and picks request 12.
  if (off != -1) {
    code = KMSD_REQ_PREAD;
    r.I64("offset", (uint64_t)off);
  }
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(code, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  const blob_attr_t *data = tb[4];
  if (raw) {
    const uint32_t pack_len = blobmsg_attr_data_len(data);
    // A raw caller's buffer must hold 2 * len bytes: with len 1000, a block of up to 2000 is
    // copied. The limit on len above keeps the doubling within 31 bits.
    if (pack_len > 2 * len) {
      SDCLI_LOG(LOG2_DBG, "pack_len=%u > 2*len=%u\n", pack_len, 2 * len);
      return KMSD_CLI_UNPACK_ERROR;
    }
    if (pack_len > 0) memcpy(buf, blobmsg_attr_data(data), pack_len);
    if (out_len != NULL) *out_len = (int)sd_u32(tb[2]);
    if (out_pack_len != NULL) *out_pack_len = (int)pack_len;
    return KMSD_CLI_OK;
  }
  const int n = sd_unpack(c, data, buf, len);
  if (n < 0) return KMSD_CLI_UNPACK_ERROR;
  if (out_len != NULL) *out_len = n;
  return KMSD_CLI_OK;
}

// lost starts true and turns false once a response has arrived, so the caller can tell a failed
// receive from a reply that came but was refused or malformed.
int cli_read_reply(kmsd_cli_ctx_t *c, void *buf, uint32_t len, int *out_len, bool *lost) {
  *lost = true;
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_PREAD);
  if (d == NULL || d->reply == NULL) return KMSD_CLI_NET_DATA_ERROR;
  int rlen = 0;
  int st = client_recv_response(c, &rlen);
  if (st != KMSD_CLI_OK) return st;
  *lost = false;
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, rlen, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  blob_attr_t *tb[SD_TB_MAX];
  st = kmsd_cli_parse_reply(c, d->reply, d->reply_n, tb, data, dlen);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  const int n = sd_unpack(c, tb[4], buf, len);
  if (n < 0) return KMSD_CLI_UNPACK_ERROR;
  if (out_len != NULL) *out_len = n;
  return KMSD_CLI_OK;
}

int cli_read(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len) {
  return cli_read_imp(c, fd, buf, len, out_len, NULL, 0, -1);
}

int cli_pread(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int64_t off) {
  return cli_read_imp(c, fd, buf, len, out_len, NULL, 0, off);
}

int cli_read_raw(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len) {
  return cli_read_imp(c, fd, buf, len, out_len, out_pack_len, 1, -1);
}

int cli_pread_raw(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len,
                  int64_t off) {
  return cli_read_imp(c, fd, buf, len, out_len, out_pack_len, 1, off);
}
