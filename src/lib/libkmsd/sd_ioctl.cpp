// Command requests of the daemon client: the file ioctl (request 20,
// numbered commands that answer a status) and ioctl2 (request 8, numbered
// commands with data both ways).
//
// Both carry a command number and a data block; the text commands built on
// them live in kmsd_cmds.cpp and kmsd_chan.cpp. After a codec switch (10001)
// the connection reopens its codec under the name sent, since the server
// packs its next reply with it. An ioctl2 reply's data is copied up to the
// caller's capacity or handed out as a pointer into the reply buffer.

#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"

// ---- The file ioctl (20): numbered commands that answer a status only.

int cli_file_ioctl(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len) {
  if (len == -1) len = data != NULL ? (int)strlen((const char *)data) + 1 : 0;
  if (len < 0) return KMSD_CLI_DATA_LEN;
  SdReq r(c, KMSD_REQ_FILE_IOCTL);
  r.I64(KMSD_FIELD_FD, fd)
      .I32(KMSD_FIELD_FILE_IOCTL_CMD, cmd)
      .I32(KMSD_FIELD_FILE_IOCTL_LEN, (uint32_t)len)
      .Bin(KMSD_FIELD_FILE_IOCTL_DATA, data, len);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st != KMSD_CLI_OK || cmd != KMSD_IOCTL_SET_PACK) return st;
  // The server packs with the named codec from its next reply on; so must we.
  char name[ZCOMP_NAME_MAX] = "";
  const size_t n = data != NULL && len > 0 ? strnlen((const char *)data, (size_t)len) : 0;
  // No codec has a longer name: keeping the old one would unpack the
  // server's new form with the wrong codec.
  int rc = -1;
  if (n < sizeof(name)) {
    if (n > 0) memcpy(name, data, n);
    name[n] = '\0';
    if (strcmp(c->codec.name, name) != 0) str_safecopy(c->codec.name, sizeof(c->codec.name), name);
    rc = zcomp_ctx_reopen(&c->codec);
  }
  if (rc != 0) {
    SDCLI_LOG(LOG2_DBG, "cli_ioctl_imp ret=%d\n", rc);
    return rc;
  }
  return KMSD_CLI_OK;
}

// ---- The connection ioctl (8): numbered commands with data both ways.

int cli_ioctl2_imp(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len, void *out, int cap,
                   int *out_len, const void **out_ptr, int copy) {
  if (len == -1) len = data != NULL ? (int)strlen((const char *)data) + 1 : 0;
  if (len < 0 || cap < 0) return KMSD_CLI_DATA_LEN;
  SdReq r(c, KMSD_REQ_IOCTL2);
  r.I64(KMSD_FIELD_FD, fd)
      .I32(KMSD_FIELD_IOCTL2_CMD, cmd)
      .Bin(KMSD_FIELD_IOCTL2_DATA, data, len)
      .I32(KMSD_FIELD_IOCTL2_OLEN, (uint32_t)cap);
  const int sst = r.Send();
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
  uint32_t n = blobmsg_attr_data_len(tb[KMSD_ROW_VALUE]);
  if (n > (uint32_t)cap) n = (uint32_t)cap;
  if (copy) {
    if (out != NULL && n > 0) memcpy(out, blobmsg_attr_data(tb[KMSD_ROW_VALUE]), n);
  } else if (out_ptr != NULL) {
    *out_ptr = blobmsg_attr_data(tb[KMSD_ROW_VALUE]);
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
