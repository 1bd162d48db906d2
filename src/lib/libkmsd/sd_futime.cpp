// The file-time request (22, or 27 with nanoseconds).
#include "libkmsd/sd_comm.h"

// Sends access, write and create times for one handle in a single exchange, whole seconds as
// 64-bit fields; a null t sends nothing.
int cli_futime(kmsd_cli_ctx_t *c, uint64_t fd, const os_file_times_t *t) {
  if (t == NULL) return KMSD_CLI_NET_DATA_ERROR;
  SdReq r(c);
  r.I64("fd", fd)
      .I64("time_access", (uint64_t)t->atime.sec)
      .I64("time_write", (uint64_t)t->mtime.sec)
      .I64("time_create", (uint64_t)t->ctime.sec);
  int code = KMSD_REQ_FUTIME;
  // The request code and the three nanosecond fields switch together.
  if (c->ge_1_5_3) {
    code = KMSD_REQ_FUTIME_EX;
    r.I32("time_access_ns", (uint32_t)t->atime.nsec)
        .I32("time_write_ns", (uint32_t)t->mtime.nsec)
        .I32("time_create_ns", (uint32_t)t->ctime.nsec);
  }
  blob_attr_t *tb[SD_TB_MAX];
  return r.Call(code, tb);
}
