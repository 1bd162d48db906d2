// The file-information request (19).
#include "libkmsd/sd_comm.h"

// Sends the handle and, only when that succeeds, lets cli_file_info_get fill out.
int cli_file_info(kmsd_cli_ctx_t *c, uint64_t fd, os_file_info_t *out) {
  SdReq r(c);
  r.I64("fd", fd);
  const int st = r.Send(KMSD_REQ_FILE_INFO);
  return st != KMSD_CLI_OK ? st : cli_file_info_get(c, out);
}
