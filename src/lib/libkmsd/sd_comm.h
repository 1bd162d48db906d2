// Internal: the request builder and the exchange every encoder runs.
#pragma once

#include <stdint.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_proto.h"

// Reserves a binary field name for the packed form of len bytes of data
// and packs them into it through the connection's codec (raw: data is
// already packed, pack_len bytes, and is copied). 0, 5 (no room) or 7 (the
// codec failed).
int sd_add_packed(kmsd_cli_ctx_t *c, const char *name, const void *data, uint32_t len, int raw, int pack_len);

// Builds one request of a kind in the connection's request buffer. Fields
// are written by position (kmsd_req_field), in order; each takes its name
// from the kind's request policy. A field that does not fit marks the
// request failed (status 5); a field out of order or of the wrong type, and
// a request short of fields, fail it with status 2: a request that does not
// match its layout is never sent.
class SdReq {
 public:
  SdReq(kmsd_cli_ctx_t *c, int code) : SdReq(c, &c->req, code) {}
  // A request built in b, away from any connection (no Send or Call).
  SdReq(blob_buf_t *b, int code) : SdReq(NULL, b, code) {}
  SdReq &Str(int pos, const char *s) {
    const char *n = Next(pos, BLOBMSG_TYPE_STRING);
    return n != NULL ? Check(kmsd_msg_add_str(b_, n, s)) : *this;
  }
  SdReq &I32(int pos, uint32_t v) {
    const char *n = Next(pos, BLOBMSG_TYPE_INT32);
    return n != NULL ? Check(kmsd_msg_add_i32(b_, n, v)) : *this;
  }
  SdReq &I64(int pos, uint64_t v) {
    const char *n = Next(pos, BLOBMSG_TYPE_INT64);
    return n != NULL ? Check(kmsd_msg_add_i64(b_, n, v)) : *this;
  }
  SdReq &Bin(int pos, const void *d, int len) {
    const char *n = Next(pos, BLOBMSG_TYPE_BINARY);
    return n != NULL ? Check(kmsd_msg_add_bin(b_, n, d, len)) : *this;
  }
  // A binary field of len bytes for the caller to fill: where they start
  // (valid until the next field), or NULL once the request failed. Cut
  // then gives it its first len bytes, before the next field.
  char *Room(int pos, int len) {
    const char *n = Next(pos, BLOBMSG_TYPE_BINARY);
    if (n == NULL) return NULL;
    void *d = NULL;
    room_ = blobmsg_reserve_binary(b_, n, len, &d);
    if (room_ == NULL) fail(KMSD_CLI_MEMORY);
    return room_ != NULL ? static_cast<char *>(d) : NULL;
  }
  // The field Room made, until its Cut.
  blob_attr_t *RoomField() const { return room_; }
  SdReq &Cut(int len) {
    if (st_ == KMSD_CLI_OK && (room_ == NULL || blobmsg_trim(b_, room_, len) != 0)) fail(KMSD_CLI_NET_DATA_ERROR);
    room_ = NULL;
    return *this;
  }
  // A binary field holding len bytes of data packed by the connection's
  // codec (sd_add_packed).
  SdReq &Packed(int pos, const void *data, uint32_t len, int raw, int pack_len) {
    if (c_ == NULL || b_ != &c_->req) fail(KMSD_CLI_NET_DATA_ERROR);
    const char *n = Next(pos, BLOBMSG_TYPE_BINARY);
    if (n != NULL) fail(sd_add_packed(c_, n, data, len, raw, pack_len));
    return *this;
  }
  int status() const { return st_; }
  void fail(int st) {
    if (st_ == KMSD_CLI_OK) st_ = st;
  }
  // Sends the request: the build status, else the send status.
  int Send();
  // Sends, then receives and parses the reply against the kind's policy
  // (rows: that many of its rows, 0 for all); the errno step included.
  int Call(blob_attr_t **tb, int rows = 0);

 private:
  SdReq(kmsd_cli_ctx_t *c, blob_buf_t *b, int code) : c_(c), b_(b), code_(code), d_(kmsd_req_desc(code)) {
    if (d_ == NULL) st_ = KMSD_CLI_NET_DATA_ERROR;
    // Requests of a quarter megabyte are common (batches, blocks): their
    // room is not zeroed first, the data fills it.
    if (b->grow == NULL) b->grow = blob_buf_grow_room;
    if (blob_buf_start(b, BLOBMSG_TYPE_TABLE) != 0) fail(KMSD_CLI_MEMORY);
  }
  SdReq &Check(int rc) {
    if (rc != 0) fail(KMSD_CLI_MEMORY);
    return *this;
  }
  // The name of the field at pos when it is the next one and of type; NULL
  // (the request failed) otherwise or once the request failed.
  const char *Next(int pos, int32_t type);
  kmsd_cli_ctx_t *c_;  // NULL for a request built away from a connection
  blob_buf_t *b_;      // where it is built: c_->req, or the caller's
  int code_;
  const kmsd_req_desc_t *d_;
  int n_ = 0;  // fields written
  blob_attr_t *room_ = NULL;  // the field Room made, until its Cut
  int st_ = KMSD_CLI_OK;
};

// Largest reply policy of any kind.
#define SD_TB_MAX 19

// Big-endian values of validated reply fields.
inline uint32_t sd_u32(const blob_attr_t *a) { return blobmsg_get_u32(a); }
inline uint64_t sd_u64(const blob_attr_t *a) { return blobmsg_get_u64(a); }

// Reads write-behind replies, oldest first, until at most keep are in
// flight: 0, or the first failure's status once every reply in flight has
// been read (the server's error number and text of that failure kept in
// c). A count short of its chunk reads as the server's VERR_DISK_FULL.
// With recovery on, a broken stream is taken up again (client_resume_imp)
// and the writes in flight sent again from their copies, the commands in
// flight from the first one the server had not run; a failed recovery is
// 3.
// Replies of reads ahead are read and dropped; only a broken stream counts
// as their failure.
int sd_wb_collect(kmsd_cli_ctx_t *c, int keep);
// Kinds of a request whose reply is left in flight.
#define SD_WB_WRITE 0  // a write behind: the reply's count must be its chunk's
#define SD_WB_READ 1   // a read ahead: its data is wanted by a later call, or dropped
#define SD_WB_CMD 2    // an ioctl2 command whose reply is a status only
// Records a request just sent whose reply is left in flight (the ring must
// have room); with recovery on, a write or a command keeps its request
// (c->req's buffer, taken over; c->req gets the spare) to be sent again
// after a broken stream.
void sd_wb_push(kmsd_cli_ctx_t *c, int kind, uint64_t fd, int64_t off, uint32_t len);
// The kept copy of ring entry i is needed no more (its reply came, or the
// server ran it): a request the caller made goes to c->wb_back for the
// caller to take back, another becomes the spare or is freed.
void sd_wb_unkeep(kmsd_cli_ctx_t *c, int i);
// The writes a write-behind call may leave in flight, out of window: with
// recovery on, as many blocks as KMSD_CLI_WB_KEEP_BYTES holds (at least 2),
// since each keeps its request until it is answered.
int sd_wb_window(const kmsd_cli_ctx_t *c, int window);

// Unpacks a reply's data field into buf, at most cap bytes. The unpacked
// length, or -1 (logged) when the codec fails or the data does not fit.
int sd_unpack(kmsd_cli_ctx_t *c, const blob_attr_t *data, void *buf, uint32_t cap);
