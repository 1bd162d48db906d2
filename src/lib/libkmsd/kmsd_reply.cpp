// Reply parse against a field policy, request statuses and their entry in
// the connection's error record.
#include <errno.h>
#include <string.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"

int cli_blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, void *data, int len) {
  if (policy == NULL || tb == NULL || n < 2) return -1;
  if (blobmsg_parse_by_policy(policy, n, tb, data, len) < 0) {
    SDCLI_LOG(LOG2_VERB, "blobmsg_parse_by_policy len=%d error\n", len);
    return -1;
  }
  for (int i = 0; i < 2; i++) {
    if (tb[i] == NULL) {
      SDCLI_LOG(LOG2_VERB, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  const int32_t err = (int32_t)blobmsg_get_u32(tb[KMSD_ROW_ERRNO]);
  if (err != 0) return err;
  for (int i = 2; i < n; i++) {
    if (tb[i] == NULL) {
      SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

int kmsd_cli_reply_payload(const kmsd_cli_ctx_t *c, int len, void **data, int *data_len) {
  if (c->reply == NULL || len < BLOB_ATTR_HDR_LEN || len > c->reply_cap) return -1;
  const blob_attr_t *head = (const blob_attr_t *)c->reply;
  const uint32_t total = blob_attr_raw_len(head);
  if (total < BLOB_ATTR_HDR_LEN || total > (uint32_t)len) return -1;
  *data = (uint8_t *)c->reply + BLOB_ATTR_HDR_LEN;
  *data_len = (int)total - BLOB_ATTR_HDR_LEN;
  return 0;
}

int kmsd_cli_parse_reply(kmsd_cli_ctx_t *c, const blobmsg_policy_t *policy, int n, blob_attr_t **tb, void *data,
                         int len) {
  if (policy == NULL || tb == NULL || n < 2) return KMSD_CLI_NET_DATA_ERROR;
  // The parse may stop before it clears tb; the refusal test below reads it.
  for (int i = 0; i < n; i++) tb[i] = NULL;
  const int r = cli_blobmsg_parse(policy, n, tb, data, len);
  if (r == 0) {
    c->last_error = 0;
    return KMSD_CLI_OK;
  }
  // The server's error numbers may be negative (status codes), so the sign
  // of r does not tell a refusal from a malformed reply: a refusal is a
  // reply whose errno and errno_str both arrived and errno is not 0.
  const bool refusal =
      tb[KMSD_ROW_ERRNO] != NULL && tb[KMSD_ROW_ERRNO_STR] != NULL && blobmsg_get_u32(tb[KMSD_ROW_ERRNO]) != 0;
  if (!refusal) {
    // The caller's line names the request and the daemon; the detail is the
    // log's.
    SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "cli_blobmsg_parse ret=%d\n", r);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  c->last_error = (int32_t)blobmsg_get_u32(tb[KMSD_ROW_ERRNO]);
  str_safecopy2(c->errno_str, sizeof(c->errno_str), blobmsg_get_string(tb[KMSD_ROW_ERRNO_STR]));
  return KMSD_CLI_SRV_ERROR;
}

int kmsd_cli_recv_parse(kmsd_cli_ctx_t *c, const blobmsg_policy_t *policy, int n, blob_attr_t **tb) {
  int len = 0;
  const int st = client_recv_response(c, &len);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
    return st;
  }
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, len, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  return kmsd_cli_parse_reply(c, policy, n, tb, data, dlen);
}

void kmsd_cli_set_last_error(kmsd_cli_ctx_t *c, int status) {
  const int os_err = errno;
  vperror_t *e = c->errp;
  switch (status) {
    case KMSD_CLI_OK:
      VPERROR_SET(e, VERR_OK, "%s", "");
      break;
    case KMSD_CLI_NET_ERROR:
      if (c->net.closed) {
        VPERROR_SET(e, VERR_NET_RESET, "%s", "connection closed by the server");
      } else if (os_err != 0) {
        char text[256];
        VPERROR_SET(e, os_verr_get(os_err), "%s", os_errno2str_r(os_err, text, sizeof(text)));
      } else {
        VPERROR_SET(e, VERR_NET_UNKNOWN, "%s", "read data net error");
      }
      break;
    case KMSD_CLI_NET_DATA_ERROR:
    case KMSD_CLI_DATA_LEN:
      VPERROR_SET(e, VERR_PROTOCOL, "%s", "read data content error");
      break;
    case KMSD_CLI_UNPACK_ERROR:
      // Data longer than asked for, or packed data that does not unpack: a
      // reply no daemon sends.
      VPERROR_SET(e, VERR_PROTOCOL, "%s", "reply data longer than asked for or not unpacked");
      break;
    case KMSD_CLI_EMPTY_PATH:
      VPERROR_SET(e, VERR_INVALID_PARAM, "%s", "empty path list");
      break;
    case KMSD_CLI_TIMEOUT:
      // After a failed recovery the connection is gone, whatever broke it:
      // calling that a time-out would give a lost daemon the wrong class.
      if (c->replay_failed && c->account_changed)
        VPERROR_SET(e, VERR_AUTHENTICATION_FAILED, "%s: " KMSD_CLI_ACCOUNT_CHANGED_TEXT ": %s",
                    c->where != NULL ? c->where : "kmsd", c->account_why);
      else if (c->replay_failed && c->session_gone)
        // A daemon drops the session of a user made read-only by a reload
        // as a restart drops every one: the answer cannot tell them apart.
        VPERROR_SET(e, VERR_CONN_RESET, "%s",
                    "connection lost, the daemon no longer holds its session (restarted, or a reload changed the "
                    "account's rights)");
      else if (c->replay_failed)
        VPERROR_SET(e, VERR_CONN_ABORTED, "%s", "connection lost, reconnect failed");
      else
        VPERROR_SET(e, VERR_TIMEOUT, "%s", "read data timeout");
      break;
    case KMSD_CLI_SRV_ERROR:
      // A daemon that ended the session because its user's account changed
      // answers the request it found waiting with that status and why.
      if (c->last_error == VERR_AUTHENTICATION_FAILED)
        VPERROR_SET(e, c->last_error, "%s: " KMSD_CLI_ACCOUNT_CHANGED_TEXT ": %s", c->where != NULL ? c->where : "kmsd",
                    c->errno_str);
      else
        VPERROR_SET(e, c->last_error, "%s", c->errno_str);
      break;
    case KMSD_CLI_MEMORY:
      VPERROR_SET(e, VERR_NO_MEMORY, "%s", "memory allocation failed");
      break;
    case KMSD_CLI_USER_STOP:
      VPERROR_SET(e, VERR_CANCELLED, "%s", "cancelled");
      break;
    case KMSD_CLI_TOO_OLD:
      VPERROR_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
      break;
    default:
      VPERROR_SET(e, VERR_GENERAL, "unkown error=%d: a failure of the daemon client without a reason", status);
      break;
  }
}

const char *kmsd_cli_status_str(int status) {
  switch (status) {
    case KMSD_CLI_OK: return "ok";
    case KMSD_CLI_NET_ERROR: return "net error";
    case KMSD_CLI_NET_DATA_ERROR: return "net data error";
    case KMSD_CLI_TIMEOUT: return "timeout error";
    case KMSD_CLI_SRV_ERROR: return "kmsd srv error";
    case KMSD_CLI_MEMORY: return "memory error";
    case KMSD_CLI_USER_STOP: return "user stop error";
    case KMSD_CLI_UNPACK_ERROR: return "unpack data error";
    case KMSD_CLI_DATA_LEN: return "data len error";
    case KMSD_CLI_NO_PASSWORD: return "no password given";
    default: return "unkown error";
  }
}
