// The directory open requests (41, and 45 with a flag).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

namespace {

// Both directory opens share one call: the request code decides whether the flag field is added,
// and the reply's handle reaches the caller only on success.
int opendir_call(kmsd_cli_ctx_t *c, int code, const char *path, const char *pattern, uint32_t flag,
                 uint64_t *fd) {
  SdReq r(c);
  // A null pattern travels as an empty text, so the field is there either way.
  r.Str("path", path).Str("pattern", pattern != NULL ? pattern : "");
  // The zero that cli_opendir passes as flag is never sent.
  if (code == KMSD_REQ_OPENDIR2) r.I32("flag", flag);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(code, tb);
  if (st == KMSD_CLI_NET_DATA_ERROR) SDCLI_LOG(LOG2_ERR, "[%s] error: parse data\n", path != NULL ? path : "");
  if (st != KMSD_CLI_OK) return st;
  if (fd != NULL) *fd = sd_u64(tb[2]);
  return KMSD_CLI_OK;
}

}  // namespace

int cli_opendir(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint64_t *fd) {
  return opendir_call(c, KMSD_REQ_OPENDIR, path, pattern, 0, fd);
}

int cli_opendir2(kmsd_cli_ctx_t *c, const char *path, const char *pattern, uint32_t flag, uint64_t *fd) {
  return opendir_call(c, KMSD_REQ_OPENDIR2, path, pattern, flag, fd);
}
