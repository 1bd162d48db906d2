// Path and handle stat requests (6/7, 28, 21/26); the reply layout is
// read by cli_stat_get.
#include "libkmsd/sd_comm.h"

namespace {

// Sends a stat request by path or by handle and leaves the reply to cli_stat_get, which must run
// next on the same connection.
int path_stat(kmsd_cli_ctx_t *c, int code, const char *path, os_stat_t *out) {
  SdReq r(c);
  r.Str("path", path);
  const int st = r.Send(code);
  return st != KMSD_CLI_OK ? st : cli_stat_get(c, out);
}

}  // namespace

int cli_stat(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  // ge_1_5_3 picks between the two request codes; cli_fstat makes the same choice for handles.
  return path_stat(c, c->ge_1_5_3 ? KMSD_REQ_STAT_EX : KMSD_REQ_STAT, path, out);
}

int cli_stat2(kmsd_cli_ctx_t *c, const char *path, os_stat_t *out) {
  return path_stat(c, KMSD_REQ_STAT2, path, out);
}

int cli_fstat(kmsd_cli_ctx_t *c, uint64_t fd, os_stat_t *out) {
  SdReq r(c);
  r.I64("fd", fd);
  const int st = r.Send(c->ge_1_5_3 ? KMSD_REQ_FSTAT_EX : KMSD_REQ_FSTAT);
  return st != KMSD_CLI_OK ? st : cli_stat_get(c, out);
}
