// The two command entry points on any handle: the file ioctl with its local
// codes, and ioctl2 with reply data.
#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"

// Routes a command on a handle of any kind either to the typed request its local code stands for
// or to the server as a plain ioctl. The handle is resolved to a connection and descriptor first,
// and the request's status ends in the connection's error record with 0 or -1 as the result. The
// ioctl2 calls follow the same path for commands that return data.
int kmsd_cli_file_ioctl(void *h, uint32_t code, void *data, int len) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  int st;
  // The local codes do not look at len, so data must point to the full structure of its code.
  switch (code) {
    case OS_FILE_GET_INFO:
      st = data != NULL ? cli_file_info(c, fd, (os_file_info_t *)data) : KMSD_CLI_DATA_LEN;
      break;
    case OS_FILE_GET_LAST_ERROR:
      // Answered from the last reply; nothing is sent.
      if (data == NULL) return -1;
      *(uint32_t *)data = (uint32_t)os_error_type(c->os_type, c->last_error);
      // Returns before the status is recorded below, so that asking for the last error does not
      // overwrite it.
      return 0;
    case OS_FILE_GET_STAT:
      st = data != NULL ? cli_fstat(c, fd, (os_stat_t *)data) : KMSD_CLI_DATA_LEN;
      break;
    case OS_FILE_SET_TIMES:
      st = data != NULL ? cli_futime(c, fd, (const os_file_times_t *)data) : KMSD_CLI_DATA_LEN;
      break;
    case OS_FILE_LOCK:
      st = data != NULL ? cli_lock(c, fd, (const os_file_range_lock_t *)data) : KMSD_CLI_DATA_LEN;
      break;
    default:
      st = cli_file_ioctl(c, fd, code, data, len);
      break;
  }
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

int kmsd_cli_ioctl2(void *h, uint32_t code, const void *data, int len, void *out, int cap, int *out_len) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  const int st = cli_ioctl2(c, fd, code, data, len, out, cap, out_len);
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

int kmsd_cli_ioctl2_ptr(void *h, uint32_t code, const void *data, int len, const void **out, int cap,
                        int *out_len) {
  uint64_t fd = 0;
  kmsd_cli_ctx_t *c = cli_get_ctx(h, &fd);
  if (c == NULL) return -1;
  const int st = cli_ioctl2_ptr(c, fd, code, data, len, out, cap, out_len);
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}
