// Internal: the request builder and the exchange every encoder runs.
#pragma once

#include <stdint.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_proto.h"

// Builds one request in the connection's request buffer. A field that does
// not fit marks the request failed (status 5): a request missing a field
// is never sent.
class SdReq {
 public:
  explicit SdReq(kmsd_cli_ctx_t *c) : c_(c) {
    if (blob_buf_start(&c->req, BLOBMSG_TYPE_TABLE) != 0) st_ = KMSD_CLI_MEMORY;
  }
  SdReq &Str(const char *name, const char *s) { return Check(kmsd_msg_add_str(&c_->req, name, s)); }
  SdReq &I32(const char *name, uint32_t v) { return Check(kmsd_msg_add_i32(&c_->req, name, v)); }
  SdReq &I64(const char *name, uint64_t v) { return Check(kmsd_msg_add_i64(&c_->req, name, v)); }
  SdReq &Bin(const char *name, const void *d, int len) { return Check(kmsd_msg_add_bin(&c_->req, name, d, len)); }
  int status() const { return st_; }
  void fail(int st) {
    if (st_ == KMSD_CLI_OK) st_ = st;
  }
  // Sends the request: the build status, else the send status.
  int Send(int code);
  // Sends, then receives and parses the reply against the code's policy
  // (rows: that many of its rows, 0 for all); the errno step included.
  int Call(int code, blob_attr_t **tb, int rows = 0);

 private:
  SdReq &Check(int rc) {
    if (rc != 0) fail(KMSD_CLI_MEMORY);
    return *this;
  }
  kmsd_cli_ctx_t *c_;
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
// Replies of reads ahead are read and dropped; only a broken stream counts
// as their failure.
int sd_wb_collect(kmsd_cli_ctx_t *c, int keep);
// Kinds of a request whose reply is left in flight.
#define SD_WB_WRITE 0  // a write behind: the reply's count must be its chunk's
#define SD_WB_READ 1   // a read ahead: its data is wanted by a later call, or dropped
#define SD_WB_CMD 2    // an ioctl2 command whose reply is a status only
// Records a request just sent whose reply is left in flight (the ring must
// have room).
void sd_wb_push(kmsd_cli_ctx_t *c, int kind, uint64_t fd, int64_t off, uint32_t len);

// Reserves a binary field "data" for the packed form of len bytes of data
// and packs them into it through the connection's codec (raw: data is
// already packed, pack_len bytes, and is copied). 0, 5 (no room) or 7 (the
// codec failed).
int sd_add_packed(kmsd_cli_ctx_t *c, const void *data, uint32_t len, int raw, int pack_len);
// Unpacks a reply's data field into buf, at most cap bytes. The unpacked
// length, or -1 (logged) when the codec fails or the data does not fit.
int sd_unpack(kmsd_cli_ctx_t *c, const blob_attr_t *data, void *buf, uint32_t cap);
