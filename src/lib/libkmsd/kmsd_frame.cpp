// Request and reply frames on a network stream: the shared send and receive
// steps, and the client's request send and reply read on top of them.
#include <string.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/pl_alloc.h"

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// A refused header that was a TLS record says why on the connection: the
// caller's message can then tell a TLS port from another program.
void note_tls(net_conn_t *nc, const kmsd_frame_hdr_t *hdr, int n) {
  if (kmsd_frame_is_tls(hdr, n)) VPERROR_SET(&nc->err, VERR_PROTOCOL, "%s", KMSD_FRAME_TLS_TEXT);
}

}  // namespace

int kmsd_frame_is_tls(const void *p, int n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return n >= 3 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 3 && b[2] <= 4 ? 1 : 0;
}

int kmsd_frame_recv_hdr(net_conn_t *nc, kmsd_frame_hdr_t *hdr) {
  const int n = net_read(nc, hdr, KMSD_FRAME_HDR_LEN);
  if (n < 0) return KMSD_FRAME_NET;
  // Nothing read: a time-out only when the wait ran out; a peer that closed
  // or reset the connection is a broken connection, not a slow one.
  if (n == 0) {
    const bool broken = nc->closed || (nc->err.code != VERR_OK && nc->err.code != VERR_TIMEOUT);
    return broken ? KMSD_FRAME_NET : KMSD_FRAME_TIMEOUT;
  }
  if (n != KMSD_FRAME_HDR_LEN) {
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, "kmsd_recv_request_len",
                "net_read head len=%d need=%d\n", n, KMSD_FRAME_HDR_LEN);
    note_tls(nc, hdr, n);
    return KMSD_FRAME_SHORT;
  }
  if (hdr->magic0 != KMSD_FRAME_MAGIC0 || hdr->magic1 != KMSD_FRAME_MAGIC1) {
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, "kmsd_recv_request_len",
                "magic error %02x %02x\n", hdr->magic0, hdr->magic1);
    note_tls(nc, hdr, n);
    return KMSD_FRAME_BAD;
  }
  return KMSD_FRAME_OK;
}

void kmsd_frame_hdr_fill(kmsd_frame_hdr_t *hdr, uint8_t proto, int code, const blob_attr_t *msg) {
  hdr->magic0 = KMSD_FRAME_MAGIC0;
  hdr->magic1 = KMSD_FRAME_MAGIC1;
  hdr->proto = proto;
  hdr->code = (uint8_t)(code & 0xff);
  memcpy(hdr->word, msg, 4);
}

int kmsd_frame_send(net_conn_t *nc, uint8_t proto, int code, const blob_attr_t *msg, int len) {
  if (nc == NULL || msg == NULL || len < BLOB_ATTR_HDR_LEN) return -1;
  // The header goes out with the start of the body: alone it would cost a
  // send of its own, and over TLS a record of its own.
  uint8_t first[4096];
  kmsd_frame_hdr_t hdr;
  kmsd_frame_hdr_fill(&hdr, proto, code, msg);
  memcpy(first, &hdr, KMSD_FRAME_HDR_LEN);
  const uint8_t *body = (const uint8_t *)msg + BLOB_ATTR_HDR_LEN;
  int rest = len - BLOB_ATTR_HDR_LEN;
  const int head = rest < (int)sizeof(first) - KMSD_FRAME_HDR_LEN ? rest : (int)sizeof(first) - KMSD_FRAME_HDR_LEN;
  if (head > 0) memcpy(first + KMSD_FRAME_HDR_LEN, body, (size_t)head);
  if (net_write(nc, first, KMSD_FRAME_HDR_LEN + head) != KMSD_FRAME_HDR_LEN + head) return -1;
  rest -= head;
  if (rest > 0 && net_write(nc, body + head, rest) != rest) return -1;
  return 0;
}

int kmsd_frame_recv(net_conn_t *nc, kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int max_len, int *len) {
  const int st = kmsd_frame_recv_hdr(nc, hdr);
  if (st != KMSD_FRAME_OK) return st;
  return kmsd_frame_recv_body(nc, hdr, buf, cap, max_len, len);
}

namespace {

// Room in *buf for the message hdr announces (at most max_len bytes when
// max_len > 0), its padded length in *padded_out: KMSD_FRAME_OK, _BAD or
// _MEMORY.
int body_room(const kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int max_len, int *padded_out) {
  const uint32_t total = be32(hdr->word) & BLOB_ATTR_LEN_MASK;
  // A message holds at least its own header word; anything shorter would
  // give a negative body length.
  if (total < BLOB_ATTR_HDR_LEN || (max_len > 0 && total > (uint32_t)max_len)) {
    SDCLI_LOG(LOG2_VERB, "reply len=%u out of range\n", total);
    return KMSD_FRAME_BAD;
  }
  const int padded = (int)((total + 3u) & ~3u);  // at most 2^24
  if (*buf == NULL || *cap < padded + 4) {
    void *nb = os_malloc((unsigned)padded + 4u);
    if (nb == NULL) {
      SDCLI_LOG(LOG2_ERR, "malloc [%d] erorr\n", padded);
      os_free(*buf);
      *buf = NULL;
      *cap = 0;
      return KMSD_FRAME_MEMORY;
    }
    os_free(*buf);
    *buf = nb;
    *cap = padded + 4;
  }
  *padded_out = padded;
  return KMSD_FRAME_OK;
}

// The body of a reply whose header came: read while the daemon makes
// progress, so that a big reply over a slow link is not cut off by the
// time-out, which bounds the wait for the next byte only. A body that
// stops coming for the read time-out is KMSD_FRAME_TIMEOUT (the daemon
// stopped answering: its stream is whole up to there, and dialling it
// again would only add to the wait), one that the peer cuts off is
// KMSD_FRAME_NET.
int client_recv_body(net_conn_t *nc, const kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int *len) {
  int padded = 0;
  const int room = body_room(hdr, buf, cap, 0, &padded);
  if (room != KMSD_FRAME_OK) return room;
  uint8_t *b = (uint8_t *)*buf;
  const int body = padded - 4;
  int got = 0;
  while (got < body) {
    // What an earlier call left in the record says nothing of this one.
    memset(&nc->err, 0, sizeof(nc->err));
    const int n = net_read_some(nc, b + 4 + got, body - got);
    if (n < 0) return KMSD_FRAME_NET;
    got += n;
    if (n > 0) continue;
    if (nc->closed || (nc->err.code != VERR_OK && nc->err.code != VERR_TIMEOUT)) return KMSD_FRAME_NET;
    SDCLI_LOG(LOG2_DBG, "net_read len=%d need=%d: no more within the read time-out\n", got, body);
    return KMSD_FRAME_TIMEOUT;
  }
  memcpy(b, hdr->word, 4);
  *len = padded;
  return KMSD_FRAME_OK;
}

}  // namespace

int kmsd_frame_recv_body(net_conn_t *nc, const kmsd_frame_hdr_t *hdr, void **buf, int32_t *cap, int max_len,
                         int *len) {
  int padded = 0;
  const int room = body_room(hdr, buf, cap, max_len, &padded);
  if (room != KMSD_FRAME_OK) return room;
  uint8_t *b = (uint8_t *)*buf;
  const int body = padded - 4;
  if (body > 0) {
    const int n = net_read(nc, b + 4, body);
    if (n < 0) return KMSD_FRAME_NET;
    if (n != body) {
      SDCLI_LOG(LOG2_DBG, "net_read len=%d need=%d\n", n, body);
      return KMSD_FRAME_SHORT;
    }
  }
  memcpy(b, hdr->word, 4);
  *len = padded;
  return KMSD_FRAME_OK;
}

int kmsd_send_request(kmsd_cli_ctx_t *c, int code, const blob_attr_t *msg, int len) {
  if (c->replay_failed || c->given_up) return KMSD_CLI_TIMEOUT;
  if (!c->replaying) {
    c->sent_count++;
    c->last_code = code;
    if (c->test_state == 2) return KMSD_CLI_OK;
  }
  if (len < BLOB_ATTR_HDR_LEN || msg == NULL) {
    SDCLI_LOG(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", len);
    return KMSD_CLI_OK;
  }
  // A failed write is left to the reply read, which then fails and can
  // start a recovery.
  if (kmsd_frame_send(&c->net, KMSD_FRAME_PROTO, code, msg, len) != 0)
    SDCLI_LOG(LOG2_VERB, "net_write len=%d error\n", len);
  return KMSD_CLI_OK;
}

int client_recv_response_imp(kmsd_cli_ctx_t *c, int *len) {
  if (!c->replaying && c->test_state != 0) return KMSD_CLI_NET_ERROR;
  // Until the session's first reply came, the read ends by its due time: a
  // peer that accepts and stays silent is not a daemon.
  const uint64_t saved = c->net.deadline;
  if (c->first_reply_by != 0 && (saved == 0 || c->first_reply_by < saved)) c->net.deadline = c->first_reply_by;
  // The frame steps and the request statuses share their numbers.
  kmsd_frame_hdr_t hdr;
  int st = kmsd_frame_recv_hdr(&c->net, &hdr);
  if (st == KMSD_FRAME_OK) {
    if (c->proto == 0) c->proto = hdr.proto;
    st = client_recv_body(&c->net, &hdr, &c->reply, &c->reply_cap, len);
  }
  c->net.deadline = saved;
  if (st == KMSD_FRAME_OK) c->first_reply_by = 0;
  else if (st != KMSD_FRAME_MEMORY && kmsd_cli_stopped(c)) st = KMSD_CLI_USER_STOP;
  return st;
}

int client_stream_broken(int st) {
  // A stopped connection is not recovered. Nor is a daemon that stopped
  // answering: its stream is whole, and dialling it again would only
  // multiply the read time-out the user chose.
  return st != KMSD_CLI_OK && st != KMSD_CLI_MEMORY && st != KMSD_CLI_USER_STOP && st != KMSD_FRAME_TIMEOUT;
}

int client_recv_response(kmsd_cli_ctx_t *c, int *len) {
  if (c->replay_failed || c->given_up) {
    SDCLI_LOG(LOG2_VERB, "have_fix_error_fail return\n");
    return KMSD_CLI_TIMEOUT;
  }
  const int st = client_recv_response_imp(c, len);
  // Once a reply is late, the stream is out of step for good.
  if (st == KMSD_FRAME_TIMEOUT && !c->replaying) c->given_up = 1;
  if (!client_stream_broken(st)) return st;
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
