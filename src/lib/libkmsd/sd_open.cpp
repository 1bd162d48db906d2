// The open request (10).
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/string/str_escape.h"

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
  if (fd != NULL) *fd = sd_u64(tb[2]);
  return KMSD_CLI_OK;
}
