// The password login (request 1), its probe, and the choice of login form.
#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpwd/libpwd.h"

namespace {

// Request 1 with the passwd field as given.
int init1_send(kmsd_cli_ctx_t *c, const char *user, const char *passwd) {
  SdReq r(c);
  r.Str("user", user).Str("passwd", passwd);
  const int st = r.Send(KMSD_REQ_INIT1);
  if (st != KMSD_CLI_OK) SDCLI_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", st);
  return st;
}

}  // namespace

// Sends the password only in the form libpwd_sha_form makes of it, then reads and parses the reply
// itself so that a refusal can still be mined for data.
int cli_init1(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  char form[LIBPWD_SHA_FORM_SIZE];
  libpwd_sha_form(pwd, form, sizeof(form));
  int st = init1_send(c, user, form);
  // Wiped before the status is looked at, so a failed send leaves no copy on the stack either.
  libpwd_wipe(form, sizeof(form));
  if (st != KMSD_CLI_OK) return st;
  int len = 0;
  st = client_recv_response(c, &len);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_VERB, "client_recv_response ret=%d error: %s\n", st, kmsd_cli_status_str(st));
    return st;
  }
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_INIT1);
  blob_attr_t *tb[SD_TB_MAX];
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, len, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  st = kmsd_cli_parse_reply(c, d->reply, d->reply_n, tb, data, dlen);
  if (st == KMSD_CLI_NET_DATA_ERROR) {
    SDCLI_LOG(LOG2_VERB, "blobmsg_parse ret=%d\n", -1);
    return st;
  }
  // The probe's refusal carries the server's platform kind as well.
  if (tb[2] != NULL) c->os_type = (int32_t)sd_u32(tb[2]);
  return st;
}

// Probes first with KMSD_PROBE_USER and an empty password. If the probe succeeds, or fails with
// anything but a server error, its status is the result and user and pwd are never sent. Only a
// refusal with KMSD_ERRNO_NEED_LOGIN leads to the real login.
int cli_login(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  const int st = cli_init1(c, KMSD_PROBE_USER, "");
  if (st != KMSD_CLI_SRV_ERROR) return st;
  if (c->last_error != KMSD_ERRNO_NEED_LOGIN) return KMSD_CLI_SRV_ERROR;
  if (c->proto == 1) return cli_init1(c, user, pwd);
  return cli_init2(c, user, pwd);
}
