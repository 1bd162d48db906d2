// Recovery after a broken stream: reconnect, reattach to the session's
// context on the server, then collect the stored reply of the last request
// or send that request again.
//
// Counting: sent_count is the number of requests this session's context has
// been sent (every request outside a recovery, control commands included);
// the server's "last command index" of a context is the number of requests
// it ran. Equal: the last request ran and only its reply was lost. One
// less: the request never arrived.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkmsd/kmsd_handle.h"
#include "libkmsd/kmsd_log.h"
#include "libnet/sock.h"
#include "libpal/env/pl_alloc.h"

#define SD_CTRL_REPLY_SIZE 4096

namespace {

// What the daemon says before its reason when it will not let a session
// be continued.
constexpr char k_not_continued[] = "context not continued: ";

// The recovery met the daemon's refusal of the account the session began
// in: noted with the reason, so that the connection is not started over
// (kmsd_cli_account_changed).
void account_changed(kmsd_cli_ctx_t *c, const char *why) {
  // The daemon's reason names no user: the line does, as the daemon's
  // answer to a waiting request does.
  if (strncmp(why, k_not_continued, sizeof(k_not_continued) - 1) == 0)
    snprintf(c->account_why, sizeof(c->account_why), "user [%.64s] %.256s", c->user != NULL ? c->user : "",
             why + sizeof(k_not_continued) - 1);
  else
    snprintf(c->account_why, sizeof(c->account_why), "%s", why);
  c->account_changed = 1;
  SDCLI_LOG(LOG2_VERB, "the account changed on the daemon: %s\n", c->account_why);
}

// A control command on descriptor 0; its reply text, NUL-terminated, into
// out when out is not NULL. The daemon refuses access to a context of the
// session's own only when the user table no longer gives its user the
// root and identity it began with.
int control(kmsd_cli_ctx_t *c, uint32_t cmd, const char *arg, char *out) {
  int n = 0;
  const int st = cli_ioctl2(c, 0, cmd, arg, arg != NULL ? -1 : 0, out, out != NULL ? SD_CTRL_REPLY_SIZE - 1 : 0, &n);
  if (st == KMSD_CLI_OK && out != NULL) out[n] = '\0';
  if (st == KMSD_CLI_SRV_ERROR && c->replaying && c->last_error == VERR_ACCESS_DENIED) account_changed(c, c->errno_str);
  return st;
}

// Ends a stage of a recovery: the connection's stop, or 1.
int give_up(kmsd_cli_ctx_t *c) {
  c->replay_failed = 1;
  return kmsd_cli_stopped(c) ? KMSD_CLI_USER_STOP : 1;
}

// Hands the session's context on the server over to this stream once its
// old stream let go of it (CTX_REQ_STOP, then CTX_RUN_STATUS): 0 when
// running, 1 when the old one still runs a request; otherwise a status.
int take_over(kmsd_cli_ctx_t *c, const char *addr, char *reply) {
  int st = control(c, KMSD_IOCTL2_CTX_REQ_STOP, addr, NULL);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", addr, st, kmsd_cli_status_str(st));
    // The daemon answered on the new stream but knows no such session.
    if (st == KMSD_CLI_SRV_ERROR) c->session_gone = 1;
    return st;
  }
  // Time for the old context's thread to give up its request; it is
  // asked again a few times before the recovery gives up.
  for (int i = 0; i < 20; i++) {
    os_msleep(i == 0 ? 20 : 100);
    st = control(c, KMSD_IOCTL2_CTX_RUN_STATUS, addr, reply);
    if (st != KMSD_CLI_OK) {
      SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", addr, st);
      return st;
    }
    SDCLI_LOG(LOG2_DBG, "run status=[%s]\n", reply);
    if (strtol(reply, NULL, 10) != 1) return 0;
    if (kmsd_cli_stopped(c)) return KMSD_CLI_USER_STOP;
  }
  SDCLI_LOG(LOG2_DBG, "ctx thread now is runing\n");
  return 1;
}

// Steps 3 to 10 of a recovery once the stream is open again.
int reattach(kmsd_cli_ctx_t *c, int code, const blob_attr_t *req, int req_len, int *len, char *reply) {
  char addr[24];
  snprintf(addr, sizeof(addr), "%llu", (unsigned long long)c->server_ctx);
  int st = take_over(c, addr, reply);
  if (st != 0) return st;
  st = control(c, KMSD_IOCTL2_GET_LAST_CMD_IDX, addr, reply);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", addr, st);
    return st;
  }
  const unsigned long long idx = strtoull(reply, NULL, 10);
  if (idx == c->sent_count) {
    // The server ran the request: only its reply was lost.
    SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_ATTACH_CTX_REPLY\n");
    st = control(c, KMSD_IOCTL2_ATTACH_CTX_REPLY, addr, NULL);
    if (st != KMSD_CLI_OK) {
      SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", addr, st);
      return st;
    }
    return client_recv_response_imp(c, len);
  }
  if (idx + 1 == c->sent_count) {
    // The request never arrived: it goes out again as it was.
    SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_ATTACH_CTX\n");
    st = control(c, KMSD_IOCTL2_ATTACH_CTX, addr, NULL);
    if (st != KMSD_CLI_OK) {
      SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", addr, st);
      return st;
    }
    st = kmsd_send_request(c, code, req, req_len);
    if (st != KMSD_CLI_OK) return st;
    return client_recv_response_imp(c, len);
  }
  SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "cmd_send_count=%llu srv_last_idx=%llu [%s]\n", (unsigned long long)c->sent_count, idx, reply);
  return 1;
}

// The count of the context this stream continues, from the server (the
// command asking counts as sent).
int take_count(kmsd_cli_ctx_t *c, char *reply) {
  const int st = control(c, KMSD_IOCTL2_GET_LAST_CMD_IDX, "0", reply);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_ERR | LOG2_NO_SHELL, "KMSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed: %s\n", "0", st, kmsd_cli_status_str(st));
    return st;
  }
  c->sent_count = strtoull(reply, NULL, 10) + 1;
  return KMSD_CLI_OK;
}

// After a good recovery the connection continues the old context: the
// count is taken again from the server, and the reply of the request is
// put back in place of the control command's.
int recount(kmsd_cli_ctx_t *c, char *reply) {
  const int raw = (int)blob_attr_raw_len((const blob_attr_t *)c->reply);
  const int keep_len = (raw + 3) & ~3;
  void *keep = os_malloc((size_t)keep_len);
  if (keep == NULL) return KMSD_CLI_MEMORY;
  memcpy(keep, c->reply, (size_t)keep_len);
  const int st = take_count(c, reply);
  if (st != KMSD_CLI_OK) {
    os_free(keep);
    return st;
  }
  if (c->reply_cap < keep_len) {
    // The control reply is smaller than the one kept; never happens unless
    // the buffer shrank, but the copy must fit whatever it is.
    os_free(c->reply);
    c->reply = keep;
    c->reply_cap = keep_len;
  } else {
    memcpy(c->reply, keep, (size_t)keep_len);
    os_free(keep);
  }
  SDCLI_LOG(LOG2_DBG, "last_cmd_len=%d cmd_send_count=%llu fix ok\n", raw, (unsigned long long)c->sent_count);
  return KMSD_CLI_OK;
}

}  // namespace

int client_fix_last_error_imp(kmsd_cli_ctx_t *c, int *len) {
  SDCLI_LOG(LOG2_DBG, "==>\n");
  const int code = c->last_code;
  int req_len = 0;
  const blob_attr_t *head = kmsd_msg_head(&c->req, &req_len);
  if (head == NULL || req_len < 4) return 1;
  blob_attr_t *req = (blob_attr_t *)os_malloc((size_t)req_len);
  char *reply = (char *)os_malloc(SD_CTRL_REPLY_SIZE);
  if (req == NULL || reply == NULL) {
    os_free(req);
    os_free(reply);
    return KMSD_CLI_MEMORY;
  }
  memcpy(req, head, (size_t)req_len);
  reply[0] = '\0';
  c->replaying = 1;
  int ret = kmsd_cli_reconnect_retry(c) == 0 ? 0 : 1;
  if (ret == 0) ret = reattach(c, code, req, req_len, len, reply);
  c->replaying = 0;
  os_free(req);
  if (ret == KMSD_CLI_OK) {
    c->test_state = 0;
    ret = recount(c, reply);
  }
  os_free(reply);
  return ret;
}

int client_resume_imp(kmsd_cli_ctx_t *c, uint64_t *ran) {
  SDCLI_LOG(LOG2_DBG, "==>\n");
  char *reply = (char *)os_malloc(SD_CTRL_REPLY_SIZE);
  if (reply == NULL) return give_up(c);
  reply[0] = '\0';
  // Whatever was in flight went with the old stream.
  c->wb_n = 0;
  c->replaying = 1;
  int st = kmsd_cli_reconnect_retry(c) == 0 ? KMSD_CLI_OK : 1;
  char addr[24];
  snprintf(addr, sizeof(addr), "%llu", (unsigned long long)c->server_ctx);
  if (st == KMSD_CLI_OK) st = take_over(c, addr, reply);
  if (st == KMSD_CLI_OK && ran != NULL) {
    // Once the old stream let go, the context's count is final.
    st = control(c, KMSD_IOCTL2_GET_LAST_CMD_IDX, addr, reply);
    if (st != KMSD_CLI_OK) SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", addr, st);
    else *ran = strtoull(reply, NULL, 10);
  }
  if (st == KMSD_CLI_OK) {
    st = control(c, KMSD_IOCTL2_ATTACH_CTX, addr, NULL);
    if (st != KMSD_CLI_OK) SDCLI_LOG(LOG2_DBG, "KMSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", addr, st);
  }
  c->replaying = 0;
  if (st == KMSD_CLI_OK) st = take_count(c, reply);
  os_free(reply);
  if (st != KMSD_CLI_OK) return give_up(c);
  c->test_state = 0;
  SDCLI_LOG(LOG2_DBG, "session %s continued, cmd_send_count=%llu\n", addr, (unsigned long long)c->sent_count);
  return KMSD_CLI_OK;
}

int kmsd_cli_set_test_state(kmsd_cli_ctx_t *c, int state) {
  c->test_state = state;
  return 0;
}

int kmsd_cli_reconnect_enable(kmsd_cli_ctx_t *c) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  int st = control(c, KMSD_IOCTL2_ENABLE_CTX, "0", NULL);
  char reply[SD_CTRL_REPLY_SIZE];
  if (st == KMSD_CLI_OK) st = control(c, KMSD_IOCTL2_GET_CTX, NULL, reply);
  kmsd_cli_set_last_error(c, st);
  if (st != KMSD_CLI_OK) return -1;
  c->server_ctx = strtoull(reply, NULL, 10);
  c->reconnect = 1;
  return 0;
}

int kmsd_cli_reconnect_disable(kmsd_cli_ctx_t *c) {
  if (c != NULL) c->reconnect = 0;
  return 0;
}

int kmsd_cli_reconnect(kmsd_cli_ctx_t *c) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  net_close(&c->net);
  net_reset_state(&c->net);
  vperror_t err;
  memset(&err, 0, sizeof(err));
  sock_tcp_opts_t opts;
  memset(&opts, 0, sizeof(opts));
  opts.connect_timeout = c->connect_timeout;
  opts.sockbuf = KMSD_CLI_SOCKBUF;
  opts.abort = &c->stop_hook;
  if (net_open3(&c->net, c->url, &opts, &err) != 0) {
    if (c->errp != NULL) vperror_copy(c->errp, &err);
    return -1;
  }
  c->net.abort = &c->stop_hook;
  const int st = cli_login(c, c->user, c->pwd);
  if (st != KMSD_CLI_OK) {
    // The password that logged the session in no longer does: the user
    // was removed, or their password changed.
    if (st == KMSD_CLI_SRV_ERROR && c->replaying && c->last_error == VERR_ACCESS_DENIED) {
      char why[sizeof(c->account_why)];
      snprintf(why, sizeof(why), "login as [%.64s] refused: %.256s", c->user != NULL ? c->user : "", c->errno_str);
      account_changed(c, why);
    }
    kmsd_cli_set_last_error(c, st);
    return -1;
  }
  return 0;
}

int kmsd_cli_reconnect_retry(kmsd_cli_ctx_t *c) {
  if (c == NULL || cli_get_ctx(c, NULL) != c) return -1;
  // A daemon another connection waited for in vain a moment ago gets one
  // try.
  const bool lost_before = kmsd_cli_route_was_lost(c->url) != 0;
  const uint64_t until = os_monotonic_ms() + (lost_before ? 0 : KMSD_CLI_RECONNECT_WINDOW_MS);
  unsigned pause_ms = 100;
  for (;;) {
    if (kmsd_cli_reconnect(c) == 0) {
      SDCLI_LOG(LOG2_DBG, "kmsd_cli_reconnect ok\n");
      if (lost_before) kmsd_cli_route_lost(c->url, 0);
      return 0;
    }
    const int eno = kmsd_cli_get_last_errno(c);
    SDCLI_LOG(LOG2_DBG, "kmsd_cli_reconnect eno=%d erorr: %s\n", eno, kmsd_cli_get_last_errstr(c));
    if (!kmsd_cli_unreachable(eno) || kmsd_cli_stopped(c)) return -1;
    if (!kmsd_cli_retry_pause(c, &pause_ms, until)) {
      if (!lost_before && !kmsd_cli_stopped(c)) kmsd_cli_route_lost(c->url, 1);
      return -1;
    }
  }
}
