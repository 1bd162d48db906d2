// The exchange every encoder runs and the packed data fields.
#include "libkmsd/sd_comm.h"

#include <stdio.h>
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"

const char *SdReq::Next(int pos, int32_t type) {
  if (st_ != KMSD_CLI_OK) return NULL;
  if (pos != n_ || pos >= d_->req_n || d_->req[pos].type != type) {
    SDCLI_LOG(LOG2_ERR, "%s: field %d out of the request's layout\n", d_->name, pos);
    fail(KMSD_CLI_NET_DATA_ERROR);
    return NULL;
  }
  n_++;
  return d_->req[pos].name;
}

int SdReq::Send() {
  // A request built away from a connection goes through its own send.
  if (c_ == NULL || b_ != &c_->req) fail(KMSD_CLI_NET_DATA_ERROR);
  if (st_ == KMSD_CLI_OK && n_ != d_->req_n) {
    SDCLI_LOG(LOG2_ERR, "%s: %d of %d fields\n", d_->name, n_, (int)d_->req_n);
    fail(KMSD_CLI_NET_DATA_ERROR);
  }
  if (st_ != KMSD_CLI_OK) return st_;
  // Replies still in flight come first, or this request's reply would be
  // taken for one of theirs. A broken stream found there is taken up with
  // control requests of its own: they are made in a buffer of their own,
  // so that this request goes out as it was made.
  if (c_->wb_n > 0 && !c_->wb_busy) {
    const blob_buf_t made = c_->req;
    memset(&c_->req, 0, sizeof(c_->req));
    const int st = sd_wb_collect(c_, 0);
    blob_buf_release(&c_->req);
    c_->req = made;
    if (st != KMSD_CLI_OK) return st;
  }
  int len = 0;
  const blob_attr_t *head = kmsd_msg_head(&c_->req, &len);
  return kmsd_send_request(c_, code_, head, len);
}

int SdReq::Call(blob_attr_t **tb, int rows) {
  if (d_ != NULL && d_->reply == NULL) fail(KMSD_CLI_NET_DATA_ERROR);
  const int st = Send();
  if (st != KMSD_CLI_OK) return st;
  return kmsd_cli_recv_parse(c_, d_->reply, rows > 0 ? rows : d_->reply_n, tb);
}

namespace {

// The oldest write-behind reply: its status. *lost: no whole reply came,
// so the stream is out of step (or gone) and nothing more can be read.
int wb_read_one(kmsd_cli_ctx_t *c, bool *lost) {
  const uint32_t want = c->wb_len[c->wb_head];
  const int kind = c->wb_read[c->wb_head];
  const bool read = kind == SD_WB_READ;
  c->wb_head = (uint8_t)((c->wb_head + 1) % KMSD_CLI_WB_MAX);
  c->wb_n--;
  *lost = true;
  if (read) {
    // Data read ahead that nobody wants: only the stream matters.
    const uint8_t reconnect = c->reconnect;
    c->reconnect = 0;
    int len = 0;
    const int st = client_recv_response(c, &len);
    c->reconnect = reconnect;
    *lost = st != KMSD_CLI_OK;
    return st;
  }
  const kmsd_req_desc_t *d = kmsd_req_desc(kind == SD_WB_CMD ? KMSD_REQ_IOCTL2 : KMSD_REQ_PWRITE);
  if (d == NULL || d->reply == NULL) return KMSD_CLI_NET_DATA_ERROR;
  // A recovery brings back the last request's reply only, and the last
  // request is not this one: a broken stream fails the writes in flight.
  const uint8_t reconnect = c->reconnect;
  c->reconnect = 0;
  int len = 0;
  int st = client_recv_response(c, &len);
  c->reconnect = reconnect;
  if (st != KMSD_CLI_OK) return st;
  *lost = false;
  // Answered: its copy is needed no more.
  sd_wb_unkeep(c, (c->wb_head + KMSD_CLI_WB_MAX - 1) % KMSD_CLI_WB_MAX);
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, len, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  blob_attr_t *tb[SD_TB_MAX];
  st = kmsd_cli_parse_reply(c, d->reply, d->reply_n, tb, data, dlen);
  if (st != KMSD_CLI_OK || kind == SD_WB_CMD) return st;
  const uint32_t got = sd_u32(tb[KMSD_ROW_VALUE]);
  if (got > want) {
    SDCLI_LOG(LOG2_ERR, "write reply len=%u chunk=%u\n", got, want);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  if (got < want) {
    // The later chunks went to their own offsets: the file has a gap.
    c->last_error = VERR_DISK_FULL;
    snprintf(c->errno_str, sizeof(c->errno_str), "the server wrote %u of %u bytes", got, want);
    return KMSD_CLI_SRV_ERROR;
  }
  return KMSD_CLI_OK;
}

}  // namespace

void sd_wb_unkeep(kmsd_cli_ctx_t *c, int i) {
  if (!c->wb_kept[i]) return;
  c->wb_kept[i] = 0;
  blob_buf_t *to = NULL;
  if (c->wb_made[i]) {
    c->wb_made[i] = 0;
    if (c->wb_backs < KMSD_CLI_WB_MAX) to = &c->wb_back[c->wb_backs++];
  } else if (c->wb_spare.buf == NULL) {
    to = &c->wb_spare;
  }
  if (to != NULL) {
    *to = c->wb_keep[i];
    memset(&c->wb_keep[i], 0, sizeof(c->wb_keep[i]));
  } else {
    blob_buf_release(&c->wb_keep[i]);
  }
}

void sd_wb_push(kmsd_cli_ctx_t *c, int kind, uint64_t fd, int64_t off, uint32_t len) {
  const int i = (c->wb_head + c->wb_n) % KMSD_CLI_WB_MAX;
  c->wb_made[i] = 0;
  c->wb_read[i] = (uint8_t)kind;
  c->wb_fd[i] = fd;
  c->wb_off[i] = off;
  c->wb_len[i] = len;
  c->wb_kept[i] = 0;
  c->wb_seq[i] = c->sent_count;
  c->wb_n++;
  if (kind == SD_WB_READ || !c->reconnect) return;
  // The request is still in c->req: its buffer is kept for a recovery, and
  // the next request is built in the spare (or a new one).
  int n = 0;
  if (kmsd_msg_head(&c->req, &n) == NULL || n < BLOB_ATTR_HDR_LEN) return;
  blob_buf_release(&c->wb_keep[i]);
  c->wb_keep[i] = c->req;
  c->req = c->wb_spare;
  memset(&c->wb_spare, 0, sizeof(c->wb_spare));
  c->wb_kept[i] = 1;
}

int sd_wb_window(const kmsd_cli_ctx_t *c, int window) {
  if (!c->reconnect || c->block_size <= 0) return window;
  const int fit = KMSD_CLI_WB_KEEP_BYTES / c->block_size;
  return fit < 2 ? 2 : (fit < window ? fit : window);
}

namespace {

// After the reply of the oldest request in flight was lost with its
// stream (wb_read_one took it off the ring): the session is taken up on a
// new stream and the requests in flight, that one first, go out again from
// their kept copies. Writes all go: they land at their own offsets, so one
// the server had run already is only written twice. Commands go from the
// first one the server had not run (its count says which): one that ran
// keeps its effect and the results it queued, and only its status reply
// is gone. Reads ahead are not sent again: a later read asks for what it
// needs. 0 when the ring holds the requests sent again (or nothing); 1
// when it cannot be done here (recovery off, a kind of request or a
// request without its copy in flight); 3 when the recovery failed (the
// connection answers 3 from now on).
int wb_resume(kmsd_cli_ctx_t *c, int st) {
  if (!c->reconnect || c->replaying || c->replay_failed || !client_stream_broken(st)) return 1;
  const int head = (c->wb_head + KMSD_CLI_WB_MAX - 1) % KMSD_CLI_WB_MAX;
  const int n = c->wb_n + 1;
  bool writes = true;
  bool cmds = true;
  bool reads = true;
  for (int k = 0; k < n; k++) {
    const int i = (head + k) % KMSD_CLI_WB_MAX;
    if (c->wb_read[i] != SD_WB_WRITE || !c->wb_kept[i]) writes = false;
    if (c->wb_read[i] != SD_WB_CMD || !c->wb_kept[i]) cmds = false;
    if (c->wb_read[i] != SD_WB_READ) reads = false;
  }
  if (!writes && !cmds && !reads) return 1;
  SDCLI_LOG(LOG2_VERB, "stream lost with %d %s in flight: resuming\n", n,
            writes ? "writes" : cmds ? "commands" : "reads");
  // Every request before the ring's got its reply: the server ran at
  // least those, and at most every one sent.
  const uint64_t first = c->wb_seq[head];
  uint64_t ran = first - 1;
  // The resume's own commands are built aside: the request buffer may hold
  // one being sent (a request sends the replies in flight first).
  blob_buf_t pending = c->req;
  memset(&c->req, 0, sizeof(c->req));
  const int resumed = client_resume_imp(c, cmds ? &ran : NULL);
  blob_buf_release(&c->req);
  c->req = pending;
  if (resumed != KMSD_CLI_OK) return KMSD_CLI_TIMEOUT;
  if (reads) return KMSD_CLI_OK;
  const uint64_t last = c->wb_seq[(head + n - 1) % KMSD_CLI_WB_MAX];
  if (ran + 1 < first || ran > last) {
    SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "srv_last_idx=%llu outside the commands in flight %llu..%llu\n", (unsigned long long)ran,
              (unsigned long long)first, (unsigned long long)last);
    c->replay_failed = 1;
    return KMSD_CLI_TIMEOUT;
  }
  SDCLI_LOG(LOG2_DBG, "srv_last_idx=%llu: %llu of %d sent again\n", (unsigned long long)ran,
            cmds ? (unsigned long long)(last - ran) : (unsigned long long)n, n);
  c->wb_head = (uint8_t)head;
  for (int k = 0; k < n; k++) {
    const int i = (head + k) % KMSD_CLI_WB_MAX;
    if (cmds && c->wb_seq[i] <= ran) {
      // Ran: its status reply went with the old stream.
      sd_wb_unkeep(c, i);
      c->wb_head = (uint8_t)((c->wb_head + 1) % KMSD_CLI_WB_MAX);
      continue;
    }
    const int code = cmds ? KMSD_REQ_IOCTL2 : KMSD_REQ_PWRITE;
    int len = 0;
    const blob_attr_t *kept = kmsd_msg_head(&c->wb_keep[i], &len);
    const int sent = kmsd_send_request(c, code, kept, len);
    if (sent != KMSD_CLI_OK) return sent;
    c->wb_seq[i] = c->sent_count;
    c->wb_n++;
  }
  return KMSD_CLI_OK;
}

}  // namespace

int sd_wb_collect(kmsd_cli_ctx_t *c, int keep) {
  if (keep < 0) keep = 0;
  int first = KMSD_CLI_OK;
  int32_t err = 0;
  char text[sizeof(c->errno_str)];
  while (c->wb_n > (first == KMSD_CLI_OK ? keep : 0)) {
    bool lost = false;
    int st = wb_read_one(c, &lost);
    if (st != KMSD_CLI_OK && lost) {
      const int r = wb_resume(c, st);
      if (r == KMSD_CLI_OK) continue;
      if (r != 1) st = r;
    }
    if (st != KMSD_CLI_OK && first == KMSD_CLI_OK) {
      first = st;
      err = c->last_error;
      memcpy(text, c->errno_str, sizeof(text));
    }
    // What was in flight behind a lost reply is lost with it.
    if (lost) c->wb_n = 0;
  }
  if (first == KMSD_CLI_SRV_ERROR) {
    c->last_error = err;
    memcpy(c->errno_str, text, sizeof(text));
  }
  return first;
}

int sd_add_packed(kmsd_cli_ctx_t *c, const char *name, const void *data, uint32_t len, int raw, int pack_len) {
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
  blob_attr_t *a = blobmsg_reserve_binary(&c->req, name, (int)room, &dst);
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
