// File requests of the daemon client: the three opens, the handle-only
// requests (close, closedir, 14), reads and writes with and without an
// offset, seek and truncate, locks, file times and named data.
//
// Each request is one exchange (SdReq): it is built whole before anything
// is sent, so a field that does not fit sends nothing. Data travels packed
// by the connection's codec; a reply's data is unpacked into the caller's
// buffer only up to the length the caller asked for, so a server that
// claims more is a codec or data error, never an overrun. A handle here is
// the server's descriptor; the typed handles are resolved by the callers
// (kmsd_file.cpp).

#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/string/str_escape.h"

// ---- The open request (10).

#define SD_PATH_LIST_MAX 4096

int cli_open(kmsd_cli_ctx_t *c, const char *path, uint32_t flags, uint64_t *fd) {
  SDCLI_LOG(LOG2_VERB, "%s mode=%d\n", path != NULL ? path : "", (int)flags);
  char esc[SD_PATH_LIST_MAX];
  if ((flags & OS_PF_NAME_ZZ_END) != 0) {
    // A list of texts ended by an empty one travels escaped as one text.
    if (path == NULL || str_escape_tab_zz_buf(path, SD_PATH_LIST_MAX, esc, sizeof(esc)) == NULL) return KMSD_CLI_MEMORY;
    if (strcmp(esc, "\\0\\0") == 0) return KMSD_CLI_EMPTY_PATH;
    path = esc;
  }
  SdReq r(c);
  // The flags travel sign-extended.
  r.Str("path", path).I64("mode", (uint64_t)(int64_t)(int32_t)flags);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_OPEN, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- The open request with POSIX flag and mode (25).

int cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode, uint64_t *fd) {
  SdReq r(c);
  r.Str("path", path).I32("flag", (uint32_t)flag).I32("mode", (uint32_t)mode);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_OPEN2, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- The Windows-style open request (24).

int cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib, uint32_t temp_handle,
              uint64_t *fd) {
  (void)sec_attrib;  // the server takes no security descriptor from a client
  SdReq r(c);
  r.Str("path", path)
      .I32("desire_access", desire_access)
      .I32("share_mode", share_mode)
      .Str("sec_attrib", "")
      .I32("creat_disp", creat_disp)
      .I32("flag_attrib", flag_attrib)
      .I64("temp_handle", (uint64_t)temp_handle);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_WOPEN, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- Requests that carry only a handle: close (11), closedir (43) and 14.

namespace {

// The reply is always read: a failed read is the result, never a status
// parsed from an older reply.
int fd_only(kmsd_cli_ctx_t *c, int code, uint64_t fd) {
  SdReq r(c);
  r.I64("fd", fd);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(code, tb);
}

}  // namespace

int cli_close(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_CLOSE, fd); }
int cli_closedir(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_CLOSEDIR, fd); }
int cli_fd_op14(kmsd_cli_ctx_t *c, uint64_t fd) { return fd_only(c, KMSD_REQ_FD_OP14, fd); }

// ---- The read requests (12, and 29 with an offset).

int cli_read_imp(kmsd_cli_ctx_t *c, uint64_t fd, void *buf, uint32_t len, int *out_len, int *out_pack_len,
                 int raw, int64_t off) {
  // Counts are reported as int; a larger request could not be reported.
  if (len > 0x7FFFFFFFu / 2) return KMSD_CLI_DATA_LEN;
  SdReq r(c);
  r.I64("fd", fd).I32("len", len);
  int code = KMSD_REQ_READ;
  if (off != -1) {
    code = KMSD_REQ_PREAD;
    r.I64("offset", (uint64_t)off);
  }
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(code, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  const blob_attr_t *data = tb[KMSD_ROW_READ_DATA];
  if (raw) {
    const uint32_t pack_len = blobmsg_attr_data_len(data);
    if (pack_len > 2 * len) {
      SDCLI_LOG(LOG2_DBG, "pack_len=%u > 2*len=%u\n", pack_len, 2 * len);
      return KMSD_CLI_UNPACK_ERROR;
    }
    if (pack_len > 0) memcpy(buf, blobmsg_attr_data(data), pack_len);
    if (out_len != NULL) *out_len = (int)sd_u32(tb[KMSD_ROW_READ_LEN]);
    if (out_pack_len != NULL) *out_pack_len = (int)pack_len;
    return KMSD_CLI_OK;
  }
  const int n = sd_unpack(c, data, buf, len);
  if (n < 0) return KMSD_CLI_UNPACK_ERROR;
  if (out_len != NULL) *out_len = n;
  return KMSD_CLI_OK;
}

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
  const int n = sd_unpack(c, tb[KMSD_ROW_READ_DATA], buf, len);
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

// ---- The write requests (13, and 30 with an offset) and the extended
// positioned write without data (50).

int cli_write_imp(kmsd_cli_ctx_t *c, uint64_t fd, const void *data, uint32_t len, int *out_len, int pack_len,
                  int raw, int64_t off) {
  if (len > 0 && data == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd).I32("flags", 0).I32("len", len);
  int code = KMSD_REQ_WRITE;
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
  if (out_len != NULL) *out_len = (int)sd_u32(tb[KMSD_ROW_VALUE]);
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

int cli_pwritex(kmsd_cli_ctx_t *c, uint64_t fd, int mode, uint32_t len, int64_t off, int *out_len) {
  SdReq r(c);
  r.I64("fd", fd).I32("mode", (uint32_t)mode).I32("len", len).I64("offset", (uint64_t)off);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_PWRITEX, tb);
  if (st != KMSD_CLI_OK) return st;
  if (out_len != NULL) *out_len = (int)sd_u32(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- Seek (15) and truncate (16).

int cli_seek(kmsd_cli_ctx_t *c, uint64_t fd, int64_t off, int whence, int64_t *out) {
  SDCLI_LOG(LOG2_VERB, "offset=%llu mode=%d\n", (unsigned long long)off, whence);
  SdReq r(c);
  // The mode travels sign-extended.
  r.I64("fd", fd).I64("offset", (uint64_t)off).I64("mode", (uint64_t)(int64_t)whence);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_SEEK, tb);
  if (st != KMSD_CLI_OK) return st;
  if (out != NULL) *out = (int64_t)sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

int cli_ftruncate(kmsd_cli_ctx_t *c, uint64_t fd, int64_t len) {
  SdReq r(c);
  r.I64("fd", fd).I64("len", (uint64_t)len);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_FTRUNCATE, tb);
}

// ---- The byte-range lock request (23).

int cli_lock(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_range_lock_t *l) {
  if (l == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd).I32("type", l->op).I64("offset", (uint64_t)l->offset).I64("len", (uint64_t)l->length);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_LOCK, tb);
}

// ---- The file-time request (22, or 27 with nanoseconds).

int cli_futime(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_times_t *t) {
  if (t == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd)
      .I64("time_access", (uint64_t)t->atime.sec)
      .I64("time_write", (uint64_t)t->mtime.sec)
      .I64("time_create", (uint64_t)t->ctime.sec);
  int code = KMSD_REQ_FUTIME;
  if (c->ge_1_5_3) {
    code = KMSD_REQ_FUTIME_EX;
    r.I32("time_access_ns", (uint32_t)t->atime.nsec)
        .I32("time_write_ns", (uint32_t)t->mtime.nsec)
        .I32("time_create_ns", (uint32_t)t->ctime.nsec);
  }
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(code, tb);
}

// ---- The named-data request (9): a packed data block stored under a name.

int cli_put_named_data(kmsd_cli_ctx_t *c, const char *path, const char *name, const void *data, uint32_t len,
                       int flags) {
  if (len > 0 && data == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.Str("path", path).Str("name", name).I32("flags", (uint32_t)flags).I32("len", len);
  if (r.status() == KMSD_CLI_OK) r.fail(sd_add_packed(c, data, len, 0, 0));
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(KMSD_REQ_NAMED_DATA, tb);
}
