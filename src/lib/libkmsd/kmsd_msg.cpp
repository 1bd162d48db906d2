// Field writers, the reply head and the request parse of the daemon
// protocol's TLV messages.
#include <string.h>

#include "libkmsd/kmsd_proto.h"

// The length is checked before the cast to int, so the size passed on, terminator included, never
// exceeds BLOB_ATTR_RAW_MAX.
int kmsd_msg_add_str(blob_buf_t *buf, const char *name, const char *s) {
  if (s == NULL) s = "";
  const size_t n = strlen(s);
  if (n >= BLOB_ATTR_RAW_MAX) return -1;
  return blobmsg_add_bytes(buf, BLOBMSG_TYPE_STRING, name, s, (int)n + 1);
}

int kmsd_msg_add_i32(blob_buf_t *buf, const char *name, uint32_t v) {
  const uint8_t be[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  return blobmsg_add_bytes(buf, BLOBMSG_TYPE_INT32, name, be, 4);
}

int kmsd_msg_add_i64(blob_buf_t *buf, const char *name, uint64_t v) {
  uint8_t be[8];
  // The shift falls from 56 at i = 0 to 0 at i = 7, so the top byte goes first on every host.
  for (int i = 0; i < 8; i++) be[i] = (uint8_t)(v >> (56 - 8 * i));
  return blobmsg_add_bytes(buf, BLOBMSG_TYPE_INT64, name, be, 8);
}

int kmsd_msg_add_bin(blob_buf_t *buf, const char *name, const void *data, int len) {
  // NULL data is accepted only with len 0, which appends an empty field.
  if (len < 0 || (len > 0 && data == NULL)) return -1;
  return blobmsg_add_bytes(buf, BLOBMSG_TYPE_BINARY, name, data, len);
}

const blob_attr_t *kmsd_msg_head(const blob_buf_t *buf, int *len) {
  if (buf == NULL || buf->head == NULL) {
    if (len != NULL) *len = 0;
    return NULL;
  }
  if (len != NULL) *len = (int)blob_attr_pad_len(buf->head);
  return buf->head;
}

int kmsd_reply_start(blob_buf_t *buf, int32_t err, const char *text) {
  // The two fields must be written in this order, since reply rows 0 and 1 are errno and
  // errno_str. A failure part-way leaves an incomplete message in buf.
  if (blob_buf_start(buf, BLOBMSG_TYPE_TABLE) != 0) return -1;
  if (kmsd_msg_add_i32(buf, "errno", (uint32_t)err) != 0) return -1;
  return kmsd_msg_add_str(buf, "errno_str", text);
}

int kmsd_req_parse(const kmsd_req_desc_t *desc, const void *data, int len, blob_attr_t **tb) {
  if (desc == NULL || len < 0 || (len > 0 && data == NULL)) return -1;
  // A kind with no request fields, such as KMSD_REQ_EXIT, succeeds here with the payload unread
  // and tb untouched, so tb may be NULL for it.
  if (desc->req_n == 0) return 0;
  if (tb == NULL) return -1;
  return blobmsg_parse_all(desc->req, desc->req_n, tb, data, len) == 0 ? 0 : -1;
}
