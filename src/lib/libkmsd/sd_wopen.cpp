// The Windows-style open request (24).
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"

// Opens a path with the access, sharing and creation words of a Windows-style open and hands back
// the reply's 64-bit handle on success.
int cli_wopen(kmsd_cli_ctx_t *c, const char *path, uint32_t desire_access, uint32_t share_mode,
              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib, uint32_t temp_handle,
              uint64_t *fd) {
  (void)sec_attrib;  // the server takes no security descriptor from a client
  SdReq r(c);
  // The sec_attrib field is still sent, as an empty text, and temp_handle is widened with zeros,
  // not sign-extended.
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
  if (fd != NULL) *fd = sd_u64(tb[2]);
  return KMSD_CLI_OK;
}
