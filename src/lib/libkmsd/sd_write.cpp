// The write requests (13, and 30 with an offset) and the extended
// positioned write without data (50).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

// Writes bytes to a handle by packing them into the request, and reports the count from the
// server's reply. The four data writes only choose raw, pack_len and offset for one shared body;
// the extended write sends its mode, length and offset without data.
int cli_write_imp(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len,
                  int raw, int64_t off) {
  // A null buffer is accepted only with a length of zero.
  if (len > 0 && data == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd).I32("flags", 0).I32("len", len);
  int code = KMSD_REQ_WRITE;
  // -1 stands for no offset and keeps request 13; another value, zero included, makes a positioned
  // write.
  if (off != -1) {
    code = KMSD_REQ_PWRITE;
    r.I64("offset", (uint64_t)off);
  }
  // The data is packed straight into the request; nothing is sent when it
  // cannot be.
  if (r.status() == KMSD_CLI_OK) r.fail(sd_add_packed(c, data, len, raw, pack_len));
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(code, tb);
  if (st != KMSD_CLI_OK) return st;
  if (out_len != NULL) *out_len = (int)sd_u32(tb[2]);
  return KMSD_CLI_OK;
}

int cli_write(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len) {
  return cli_write_imp(c, fd, data, len, out_len, 0, 0, -1);
}

int cli_pwrite(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int64_t off) {
  return cli_write_imp(c, fd, data, len, out_len, 0, 0, off);
}

int cli_write_raw(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len) {
  return cli_write_imp(c, fd, data, len, out_len, pack_len, 1, -1);
}

int cli_pwrite_raw(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len,
                   int64_t off) {
  return cli_write_imp(c, fd, data, len, out_len, pack_len, 1, off);
}

// The offset field is sent whatever its value, so -1 has no special meaning on this side.
int cli_pwritex(kmsd_cli_ctx_t *c, uint64_t fd, int mode, uint32_t len, int64_t off, int *out_len) {
  SdReq r(c);
  r.I64("fd", fd).I32("mode", (uint32_t)mode).I32("len", len).I64("offset", (uint64_t)off);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_PWRITEX, tb);
  if (st != KMSD_CLI_OK) return st;
  if (out_len != NULL) *out_len = (int)sd_u32(tb[2]);
  return KMSD_CLI_OK;
}
