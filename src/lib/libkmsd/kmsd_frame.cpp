// Request and reply frames on the connection's network stream.
#include <string.h>

#include "libkmsd/kmsd_cli.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/pl_alloc.h"

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

int kmsd_send_request(kmsd_cli_ctx_t *c, int code, const blob_attr_t *msg, int len) {
  if (c->replay_failed) return KMSD_CLI_TIMEOUT;
  if (!c->replaying) {
    c->sent_count++;
    c->last_code = code;
    if (c->test_state == 2) return KMSD_CLI_OK;
  }
  if (len < BLOB_ATTR_HDR_LEN || msg == NULL) {
    SDCLI_LOG(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", len);
    return KMSD_CLI_OK;
  }
  uint8_t hdr[KMSD_FRAME_HDR_LEN] = {KMSD_FRAME_MAGIC0, KMSD_FRAME_MAGIC1, KMSD_FRAME_PROTO,
                                     (uint8_t)(code & 0xff)};
  memcpy(hdr + 4, msg, 4);
  // A short count is left to the reply read, which then fails and can
  // start a recovery.
  if (net_write(&c->net, hdr, KMSD_FRAME_HDR_LEN) < 0) {
    SDCLI_LOG(LOG2_VERB, "net_write head len=%d error\n", KMSD_FRAME_HDR_LEN);
    return KMSD_CLI_OK;
  }
  if (net_write(&c->net, (const uint8_t *)msg + 4, len - 4) < 0) {
    SDCLI_LOG(LOG2_VERB, "net_write data len=%d error\n", len - 4);
    return KMSD_CLI_OK;
  }
  return KMSD_CLI_OK;
}

static int recv_request_len(kmsd_cli_ctx_t *c, uint8_t *hdr) {
  const int n = net_read(&c->net, hdr, KMSD_FRAME_HDR_LEN);
  if (n < 0) return KMSD_CLI_NET_ERROR;
  if (n == 0) return KMSD_CLI_TIMEOUT;
  if (n != KMSD_FRAME_HDR_LEN) {
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, "kmsd_recv_request_len",
                "net_read head len=%d need=%d\n", n, KMSD_FRAME_HDR_LEN);
    return KMSD_CLI_DATA_LEN;
  }
  if (hdr[0] != KMSD_FRAME_MAGIC0 || hdr[1] != KMSD_FRAME_MAGIC1) {
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, "kmsd_recv_request_len",
                "magic error %02x %02x\n", hdr[0], hdr[1]);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  return KMSD_CLI_OK;
}

int client_recv_response_imp(kmsd_cli_ctx_t *c, int *len) {
  if (!c->replaying && c->test_state != 0) return KMSD_CLI_NET_ERROR;
  uint8_t hdr[KMSD_FRAME_HDR_LEN];
  int st = recv_request_len(c, hdr);
  if (st != KMSD_CLI_OK) return st;
  if (c->proto == 0) c->proto = hdr[2];
  const uint32_t total = be32(hdr + 4) & BLOB_ATTR_LEN_MASK;
  // A message holds at least its own header word; anything shorter would
  // give a negative body length.
  if (total < BLOB_ATTR_HDR_LEN) {
    SDCLI_LOG(LOG2_VERB, "reply len=%u < %d\n", total, BLOB_ATTR_HDR_LEN);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  const int padded = (int)((total + 3u) & ~3u);  // at most 2^24
  if (c->reply == NULL || c->reply_cap < padded + 4) {
    void *nb = os_malloc((unsigned)padded + 4u);
    if (nb == NULL) {
      SDCLI_LOG(LOG2_ERR, "malloc [%d] erorr\n", padded);
      os_free(c->reply);
      c->reply = NULL;
      c->reply_cap = 0;
      return KMSD_CLI_MEMORY;
    }
    os_free(c->reply);
    c->reply = nb;
    c->reply_cap = padded + 4;
  }
  uint8_t *buf = (uint8_t *)c->reply;
  const int body = padded - 4;
  if (body > 0) {
    const int n = net_read(&c->net, buf + 4, body);
    if (n < 0) return KMSD_CLI_NET_ERROR;
    if (n != body) {
      SDCLI_LOG(LOG2_DBG, "net_read len=%d need=%d\n", n, body);
      return KMSD_CLI_DATA_LEN;
    }
  }
  memcpy(buf, hdr + 4, 4);
  *len = padded;
  return KMSD_CLI_OK;
}

int client_recv_response(kmsd_cli_ctx_t *c, int *len) {
  if (c->replay_failed) {
    SDCLI_LOG(LOG2_VERB, "have_fix_error_fail return\n");
    return KMSD_CLI_TIMEOUT;
  }
  const int st = client_recv_response_imp(c, len);
  if (st == KMSD_CLI_OK || st == KMSD_CLI_MEMORY) return st;
  SDCLI_LOG(LOG2_VERB, "ret=%d error:[%s]\n", st, kmsd_cli_status_str(st));
  if (!c->reconnect) {
    SDCLI_LOG(LOG2_VERB, "!net_error_reconnect return\n");
    return st;
  }
  if (c->replaying) {
    SDCLI_LOG(LOG2_VERB, "now_fix_last_error return\n");
    return st;
  }
  SDCLI_LOG(LOG2_VERB, "start fix..\n");
  const int r = client_fix_last_error_imp(c, len);
  if (r == 0) return KMSD_CLI_OK;
  log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, "client_fix_last_error",
              "ret=%d fix failed need reopen...\n", r);
  c->replay_failed = 1;
  return KMSD_CLI_TIMEOUT;
}
