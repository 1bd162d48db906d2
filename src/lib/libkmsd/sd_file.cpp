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
  SdReq r(c, KMSD_REQ_OPEN);
  // The flags travel sign-extended.
  r.Str(KMSD_FIELD_PATH, path).I64(KMSD_FIELD_OPEN_MODE, (uint64_t)(int64_t)(int32_t)flags);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- The open request with POSIX flag and mode (25).

int cli_open2(kmsd_cli_ctx_t *c, const char *path, int flag, int mode, uint64_t *fd) {
  SdReq r(c, KMSD_REQ_OPEN2);
  r.Str(KMSD_FIELD_PATH, path).I32(KMSD_FIELD_OPEN2_FLAG, (uint32_t)flag).I32(KMSD_FIELD_OPEN2_MODE, (uint32_t)mode);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- The Windows-style open request (24).

int cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib, uint32_t temp_handle,
              uint64_t *fd) {
  (void)sec_attrib;  // the server takes no security descriptor from a client
  SdReq r(c, KMSD_REQ_WOPEN);
  r.Str(KMSD_FIELD_PATH, path)
      .I32(KMSD_FIELD_WOPEN_DESIRE_ACCESS, desire_access)
      .I32(KMSD_FIELD_WOPEN_SHARE_MODE, share_mode)
      .Str(KMSD_FIELD_WOPEN_SEC_ATTRIB, "")
      .I32(KMSD_FIELD_WOPEN_CREAT_DISP, creat_disp)
      .I32(KMSD_FIELD_WOPEN_FLAG_ATTRIB, flag_attrib)
      .I64(KMSD_FIELD_WOPEN_TEMP_HANDLE, (uint64_t)temp_handle);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- Requests that carry only a handle: close (11), closedir (43) and 14.

namespace {

// The reply is always read: a failed read is the result, never a status
// parsed from an older reply.
int fd_only(kmsd_cli_ctx_t *c, int code, uint64_t fd) {
  SdReq r(c, code);
  r.I64(KMSD_FIELD_FD, fd);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(tb);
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
  SdReq r(c, off != -1 ? KMSD_REQ_PREAD : KMSD_REQ_READ);
  r.I64(KMSD_FIELD_FD, fd).I32(KMSD_FIELD_READ_LEN, len);
  if (off != -1) r.I64(KMSD_FIELD_PREAD_OFFSET, (uint64_t)off);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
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
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "parse data error\n");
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
  // The data is packed straight into the request; nothing is sent when it
  // cannot be.
  SdReq r(c, off != -1 ? KMSD_REQ_PWRITE : KMSD_REQ_WRITE);
  if (off != -1) {
    r.I64(KMSD_FIELD_FD, fd)
        .I32(KMSD_FIELD_PWRITE_FLAGS, 0)
        .I32(KMSD_FIELD_PWRITE_LEN, len)
        .I64(KMSD_FIELD_PWRITE_OFFSET, (uint64_t)off)
        .Packed(KMSD_FIELD_PWRITE_DATA, data, len, raw, pack_len);
  } else {
    r.I64(KMSD_FIELD_FD, fd)
        .I32(KMSD_FIELD_WRITE_FLAGS, 0)
        .I32(KMSD_FIELD_WRITE_LEN, len)
        .Packed(KMSD_FIELD_WRITE_DATA, data, len, raw, pack_len);
  }
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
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
  SdReq r(c, KMSD_REQ_PWRITEX);
  r.I64(KMSD_FIELD_FD, fd)
      .I32(KMSD_FIELD_PWRITEX_MODE, (uint32_t)mode)
      .I32(KMSD_FIELD_PWRITEX_LEN, len)
      .I64(KMSD_FIELD_PWRITEX_OFFSET, (uint64_t)off);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st != KMSD_CLI_OK) return st;
  if (out_len != NULL) *out_len = (int)sd_u32(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

// ---- Seek (15) and truncate (16).

int cli_seek(kmsd_cli_ctx_t *c, uint64_t fd, int64_t off, int whence, int64_t *out) {
  SDCLI_LOG(LOG2_VERB, "offset=%llu mode=%d\n", (unsigned long long)off, whence);
  SdReq r(c, KMSD_REQ_SEEK);
  // The mode travels sign-extended.
  r.I64(KMSD_FIELD_FD, fd)
      .I64(KMSD_FIELD_SEEK_OFFSET, (uint64_t)off)
      .I64(KMSD_FIELD_SEEK_MODE, (uint64_t)(int64_t)whence);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st != KMSD_CLI_OK) return st;
  if (out != NULL) *out = (int64_t)sd_u64(tb[KMSD_ROW_VALUE]);
  return KMSD_CLI_OK;
}

int cli_ftruncate(kmsd_cli_ctx_t *c, uint64_t fd, int64_t len) {
  SdReq r(c, KMSD_REQ_FTRUNCATE);
  r.I64(KMSD_FIELD_FD, fd).I64(KMSD_FIELD_FTRUNCATE_LEN, (uint64_t)len);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(tb);
}

// ---- The byte-range lock request (23).

int cli_lock(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_range_lock_t *l) {
  if (l == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c, KMSD_REQ_LOCK);
  r.I64(KMSD_FIELD_FD, fd)
      .I32(KMSD_FIELD_LOCK_TYPE, l->op)
      .I64(KMSD_FIELD_LOCK_OFFSET, (uint64_t)l->offset)
      .I64(KMSD_FIELD_LOCK_LEN, (uint64_t)l->length);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(tb);
}

// ---- The file-time request (22, or 27 with nanoseconds).

int cli_futime(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_times_t *t) {
  if (t == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c, c->ge_1_5_3 ? KMSD_REQ_FUTIME_EX : KMSD_REQ_FUTIME);
  r.I64(KMSD_FIELD_FD, fd)
      .I64(KMSD_FIELD_FUTIME_ATIME, (uint64_t)t->atime.sec)
      .I64(KMSD_FIELD_FUTIME_MTIME, (uint64_t)t->mtime.sec)
      .I64(KMSD_FIELD_FUTIME_CTIME, (uint64_t)t->ctime.sec);
  if (c->ge_1_5_3) {
    r.I32(KMSD_FIELD_FUTIME_ATIME_NS, (uint32_t)t->atime.nsec)
        .I32(KMSD_FIELD_FUTIME_MTIME_NS, (uint32_t)t->mtime.nsec)
        .I32(KMSD_FIELD_FUTIME_CTIME_NS, (uint32_t)t->ctime.nsec);
  }
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(tb);
}

// ---- The named-data request (9): a packed data block stored under a name.

int cli_put_named_data(kmsd_cli_ctx_t *c, const char *path, const char *name, const void *data, uint32_t len,
                       int flags) {
  if (len > 0 && data == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c, KMSD_REQ_NAMED_DATA);
  r.Str(KMSD_FIELD_PATH, path)
      .Str(KMSD_FIELD_NAMED_NAME, name)
      .I32(KMSD_FIELD_NAMED_FLAGS, (uint32_t)flags)
      .I32(KMSD_FIELD_NAMED_LEN, len)
      .Packed(KMSD_FIELD_NAMED_DATA, data, len, 0, 0);
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(tb);
}
