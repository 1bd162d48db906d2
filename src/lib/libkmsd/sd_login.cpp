// Session requests of the daemon client: the login (the probe, the password
// form of request 1, the key login of requests 90 and 91), the exit, and
// the server-information and block-device texts.
//
// The login runs on a connection no other request has used yet: the probe
// with the user ":" tells from the server's refusal whether credentials are
// needed, and the protocol byte of its reply picks the form. Passwords and
// keys are built into local buffers, sent, and wiped; none reaches a log
// record. The exit is sent without waiting for a reply: the server closes.

#include <string.h>

#include "libkmsd/kmsd_log.h"
#include "libkmsd/sd_comm.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"

// ---- The password login (request 1), its probe, and the choice of login form.

namespace {

// Request 1 with the passwd field as given.
int init1_send(kmsd_cli_ctx_t *c, const char *user, const char *passwd) {
  SdReq r(c, KMSD_REQ_INIT1);
  r.Str(KMSD_FIELD_INIT1_USER, user).Str(KMSD_FIELD_INIT1_PASSWD, passwd);
  const int st = r.Send();
  if (st != KMSD_CLI_OK) SDCLI_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", st);
  return st;
}

}  // namespace

int cli_init1(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  char form[LIBPWD_SHA_FORM_SIZE];
  libpwd_sha_form(pwd, form, sizeof(form));
  int st = init1_send(c, user, form);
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
  if (tb[KMSD_ROW_VALUE] != NULL) c->os_type = (int32_t)sd_u32(tb[KMSD_ROW_VALUE]);
  return st;
}

int cli_login(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  const int st = cli_init1(c, KMSD_PROBE_USER, "");
  if (st != KMSD_CLI_SRV_ERROR) return st;
  if (c->last_error != KMSD_ERRNO_NEED_LOGIN) return KMSD_CLI_SRV_ERROR;
  // The daemon's user table holds no empty password: a login without one
  // can only fail, and each failure counts toward the account's lock-out.
  if (pwd == NULL || pwd[0] == '\0') return KMSD_CLI_NO_PASSWORD;
  if (c->proto == 1) return cli_init1(c, user, pwd);
  return cli_init2(c, user, pwd);
}

// ---- The key login: the cert request (90) and the login key (91).

namespace {

// The receive and parse of a login reply, with the login's own log lines.
int login_reply(kmsd_cli_ctx_t *c, int code, blob_attr_t **tb, const char *func) {
  int len = 0;
  int st = client_recv_response(c, &len);
  if (st != KMSD_CLI_OK) {
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "client_recv_response ret=%d error: %s\n", st,
                kmsd_cli_status_str(st));
    return st;
  }
  const kmsd_req_desc_t *d = kmsd_req_desc(code);
  void *data = NULL;
  int dlen = 0;
  if (kmsd_cli_reply_payload(c, len, &data, &dlen) != 0) return KMSD_CLI_NET_DATA_ERROR;
  st = kmsd_cli_parse_reply(c, d->reply, d->reply_n, tb, data, dlen);
  if (st == KMSD_CLI_NET_DATA_ERROR)
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "blobmsg_parse ret=%d\n", -1);
  return st;
}

int log_send(int st, const char *func) {
  if (st != KMSD_CLI_OK)
    log2_printf(NULL, LOG2_VERB, "sdcli", __FILE__, __LINE__, func, "client_send_reqest ret=%d\n", st);
  return st;
}

}  // namespace

int cli_init3(kmsd_cli_ctx_t *c, const char *lkey) {
  SdReq r(c, KMSD_REQ_INIT3);
  r.Str(KMSD_FIELD_INIT3_LKEY, lkey);
  int st = log_send(r.Send(), "cli_init3");
  if (st != KMSD_CLI_OK) return st;
  blob_attr_t *tb[SD_TB_MAX];
  return login_reply(c, KMSD_REQ_INIT3, tb, "cli_init3");
}

int cli_init2(kmsd_cli_ctx_t *c, const char *user, const char *pwd) {
  SdReq r(c, KMSD_REQ_INIT2);
  r.Str(KMSD_FIELD_INIT2_USER, user).I32(KMSD_FIELD_INIT2_VER, KMSD_INIT2_VER);
  int st = log_send(r.Send(), "cli_init2");
  if (st != KMSD_CLI_OK) return st;
  blob_attr_t *tb[SD_TB_MAX];
  st = login_reply(c, KMSD_REQ_INIT2, tb, "cli_init2");
  if (st != KMSD_CLI_OK) return st;
  // The cert is the server's challenge; a key is built only over one of
  // the agreed shape.
  const char *cert = blobmsg_get_string(tb[KMSD_ROW_INIT2_CERT]);
  if (!libpwd_cert_valid(cert)) {
    SDCLI_LOG(LOG2_VERB, "cert len=%u not %d hex digits\n", (unsigned)strnlen(cert, KMSD_CLI_CERT_SIZE),
              KMSD_CLI_CERT_SIZE - 1);
    return KMSD_CLI_NET_DATA_ERROR;
  }
  char buf[KMSD_CLI_CERT_SIZE];
  str_safecopy(buf, sizeof(buf), cert);
  libpwd_build_key(user, pwd, buf, c->lkey, sizeof(c->lkey));
  return cli_init3(c, c->lkey);
}

// ---- The exit request (2): a bare table head, no reply.

int cli_exit(kmsd_cli_ctx_t *c) {
  SdReq r(c, KMSD_REQ_EXIT);
  return r.Send();
}

// ---- The server-information request (4).

int cli_info(kmsd_cli_ctx_t *c, char *buf, int cap) {
  SdReq r(c, KMSD_REQ_INFO);
  r.Str(KMSD_FIELD_PARAM, "");
  blob_attr_t *tb[SD_TB_MAX];
  const int st = r.Call(tb);
  if (st != KMSD_CLI_OK) {
    SDCLI_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
    return st;
  }
  // A text that does not fit leaves buf empty; the request still succeeded.
  if (buf != NULL && cap > 0) str_safecopy(buf, (unsigned)cap, blobmsg_get_string(tb[KMSD_ROW_VALUE]));
  return KMSD_CLI_OK;
}

int kmsd_cli_info(kmsd_cli_ctx_t *c, char *buf, int cap) {
  if (c == NULL) return -1;
  const int st = cli_info(c, buf, cap);
  kmsd_cli_set_last_error(c, st);
  return st == KMSD_CLI_OK ? 0 : -1;
}

// ---- The block-device list request (3).

int cli_lsblk(kmsd_cli_ctx_t *c, char *buf, int cap) {
  SdReq r(c, KMSD_REQ_LSBLK);
  r.Str(KMSD_FIELD_PARAM, "");
  const int sst = r.Send();
  SDCLI_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", sst);
  if (sst != KMSD_CLI_OK) return sst;
  const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_LSBLK);
  blob_attr_t *tb[SD_TB_MAX];
  const int st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  if (st != KMSD_CLI_OK) return st;
  if (buf != NULL && cap > 0) str_safecopy(buf, (unsigned)cap, blobmsg_get_string(tb[KMSD_ROW_VALUE]));
  return KMSD_CLI_OK;
}
