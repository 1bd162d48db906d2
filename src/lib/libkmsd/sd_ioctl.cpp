// The file ioctl (20): numbered commands that answer a status only.
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"

int cli_file_ioctl(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const void *data, int len) {
  if (len == -1) len = data != NULL ? (int)strlen((const char *)data) + 1 : 0;
  if (len < 0) return KMSD_CLI_DATA_LEN;
  SdReq r(c);
  r.I64("fd", fd).I32("cmd", cmd).I32("len", (uint32_t)len).Bin("data", data, len);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(KMSD_REQ_FILE_IOCTL, tb);
  if (st != KMSD_CLI_OK || cmd != KMSD_IOCTL_SET_PACK) return st;
  // The server packs with the named codec from its next reply on; so must we.
  char name[ZCOMP_NAME_MAX] = "";
  const size_t n = data != NULL && len > 0 ? strnlen((const char *)data, (size_t)len) : 0;
  // No codec has a longer name: keeping the old one would unpack the
  // server's new form with the wrong codec.
  int rc = -1;
  if (n < sizeof(name)) {
    if (n > 0) memcpy(name, data, n);
    name[n] = '\0';
    if (strcmp(c->codec.name, name) != 0) str_safecopy(c->codec.name, sizeof(c->codec.name), name);
    rc = zcomp_ctx_reopen(&c->codec);
  }
  if (rc != 0) {
    SDCLI_LOG(LOG2_DBG, "cli_ioctl_imp ret=%d\n", rc);
    return rc;
  }
  return KMSD_CLI_OK;
}
