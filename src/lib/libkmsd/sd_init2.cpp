// The key login: the cert request (90) and the login key (91).
#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"

namespace {

// The receive and parse of a login reply, with the login's own log lines.
int login_reply(kmsd_cli_ctx_t *c, int code, blob_attr_t **tb, const char *func) {
  int len = 0;
  int st = client_recv_response(c, &len);
  if (st != KMSD_CLI_OK) {
    // Called directly with func so that the line names the login step, not this helper.
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "client_recv_response ret=%d error: %s\n", st,
                kmsd_cli_status_str(st));
    return st;
  }
  // The reply layout comes from the descriptor of code, which lets one helper read the replies of
  // both login requests.
  const kmsd_req_desc_t *d = kmsd_req_desc(code);
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, len, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  st = kmsd_cli_parse_reply(c, d->reply, d->reply_n, tb, data, dlen);
  if (st == KMSD_CLI_NET_DATA_ERROR)
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "blobmsg_parse ret=%d\n", -1);
  return st;
}

// Passes the status through unchanged, so it can wrap a Send call.
int log_send(int st, const char *func) {
  if (st != KMSD_CLI_OK)
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "client_send_reqest ret=%d\n", st);
  return st;
}

}  // namespace

int cli_init3(kmsd_cli_ctx_t *c, const char *lkey) {
  SdReq r(c);
  r.Str("lkey", lkey);
  int st = log_send(r.Send(KMSD_REQ_INIT3), "cli_init3");
  if (st != KMSD_CLI_OK) return st;
  blob_attr_t *tb[SD_TB_MAX];
  return login_reply(c, KMSD_REQ_INIT3, tb, "cli_init3");
}

// Runs the whole key login: asks for a cert for user, builds the key from user, pwd and that cert
// into c->lkey, and hands it to cli_init3, whose status is the result. A failed send, reply or
// cert check returns before any key is built.
int cli_init2(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  SdReq r(c);
  r.Str("user", user).I32("ver", KMSD_INIT2_VER);
  int st = log_send(r.Send(KMSD_REQ_INIT2), "cli_init2");
  if (st != KMSD_CLI_OK) return st;
  blob_attr_t *tb[SD_TB_MAX];
  st = login_reply(c, KMSD_REQ_INIT2, tb, "cli_init2");
  if (st != KMSD_CLI_OK) return st;
  // The cert is the server's challenge; a key is built only over one of
  // the agreed shape.
  const char *cert = blobmsg_get_string(tb[3]);
  if (!libpwd_cert_valid(cert)) {
    // The strnlen bound means an overlong cert is logged as KMSD_CLI_CERT_SIZE, not its true
    // length.
    SDCLI_LOG(LOG2_VERB, "cert len=%u not %d hex digits\n", (unsigned)strnlen(cert, KMSD_CLI_CERT_SIZE),
              KMSD_CLI_CERT_SIZE - 1);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  // Holds the KMSD_CLI_CERT_SIZE - 1 digits plus the terminator, so a valid cert is copied whole.
  char buf[KMSD_CLI_CERT_SIZE];
  str_safecopy(buf, sizeof(buf), cert);
  libpwd_build_key(user, pwd, buf, c->lkey, sizeof(c->lkey));
  return cli_init3(c, c->lkey);
}
