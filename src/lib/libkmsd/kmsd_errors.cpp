// Handle resolution, version gates, the error accessors of a connection
// and what it knows of its server (version, root identity, login).
#include <string.h>
#include <strings.h>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/string/str_vector.h"

kmsd_cli_ctx_t *cli_get_ctx(void *h, uint64_t *fd) {
  if (h == NULL) return NULL;
  switch (*(const uint32_t *)h) {
    case KMSD_CLI_KIND_CTX:
      return (kmsd_cli_ctx_t *)h;
    case KMSD_CLI_KIND_FILE: {
      kmsd_cli_file_t *f = (kmsd_cli_file_t *)h;
      if (fd != NULL) *fd = f->fd;
      return f->conn;
    }
    case KMSD_CLI_KIND_DIR: {
      kmsd_cli_dir_ctx_t *d = (kmsd_cli_dir_ctx_t *)h;
      if (fd != NULL) *fd = d->fd;
      return d->conn;
    }
    default:
      SDCLI_LOG(LOG2_ERR, "invalid handle\n");
      return NULL;
  }
}

const char *kmsd_cli_version(const kmsd_cli_ctx_t *c) { return c != NULL ? c->ver : ""; }

const char *kmsd_cli_root_id(const kmsd_cli_ctx_t *c) { return c != NULL ? c->root_id : ""; }

int kmsd_cli_same_login(const kmsd_cli_ctx_t *a, const kmsd_cli_ctx_t *b) {
  if (a == NULL || b == NULL || a->host == NULL || b->host == NULL) return 0;
  const char *ua = a->user != NULL ? a->user : "";
  const char *ub = b->user != NULL ? b->user : "";
  return strcasecmp(a->host, b->host) == 0 && a->port == b->port && strcmp(ua, ub) == 0;
}

vperror_t *kmsd_cli_errp(const kmsd_cli_ctx_t *c) { return c != NULL ? c->errp : NULL; }

void kmsd_cli_set_errp(kmsd_cli_ctx_t *c, vperror_t *errp) {
  if (c != NULL) c->errp = errp;
}

int kmsd_cli_ver_ge(const kmsd_cli_ctx_t *c, const char *ver) {
  return c != NULL && str_version_cmp(c->ver, ver) >= 0;
}

int kmsd_cli_ver_gate(kmsd_cli_ctx_t *c, const char *ver) {
  if (c == NULL) return -1;
  if (kmsd_cli_ver_ge(c, ver)) return 0;
  VPERROR_SET(c->errp, VERR_NOT_IMPLEMENTED, "%s", KMSD_CLI_UPGRADE_MSG);
  return -1;
}

const char *kmsd_cli_log_path(kmsd_cli_ctx_t *c) {
  if (c == NULL || !c->ge_1_8_2) {
    if (c != NULL) VPERROR_SET(c->errp, VERR_NOT_IMPLEMENTED, "%s", KMSD_CLI_UPGRADE_MSG);
    return NULL;
  }
  return c->log_file;
}

int kmsd_cli_is_windows(kmsd_cli_ctx_t *c) { return c != NULL && c->is_windows; }

int kmsd_cli_may_set_owners(kmsd_cli_ctx_t *c) { return c != NULL && !c->not_root; }

int kmsd_cli_times_ns(kmsd_cli_ctx_t *c) { return c != NULL && c->times_ns; }

int kmsd_cli_rdir_list_ok(kmsd_cli_ctx_t *c) { return c != NULL && c->rdir_list; }

int kmsd_cli_session_gone(const kmsd_cli_ctx_t *c) { return c != NULL && c->replay_failed && c->session_gone; }

int kmsd_cli_account_changed(const kmsd_cli_ctx_t *c) { return c != NULL && c->replay_failed && c->account_changed; }

int kmsd_cli_is_1_8_2(void *handle) {
  const kmsd_cli_ctx_t *c = cli_get_ctx(handle, NULL);
  return c != NULL && c->ge_1_8_2;
}

int kmsd_cli_get_os_type(kmsd_cli_ctx_t *c, int *out) {
  if (c != NULL && out != NULL) *out = c->os_type;
  return 0;
}

const char *kmsd_cli_get_last_errstr(void *h) {
  const kmsd_cli_ctx_t *c = cli_get_ctx(h, NULL);
  if (c == NULL) return "invalid handle";
  return c->errp != NULL ? vperror_str(c->errp) : "";
}

int kmsd_cli_get_last_errno(void *h) {
  const kmsd_cli_ctx_t *c = cli_get_ctx(h, NULL);
  if (c == NULL) return -1;
  return c->errp != NULL ? c->errp->code : 0;
}

void kmsd_cli_set_last_errno(void *h, int code) {
  kmsd_cli_ctx_t *c = cli_get_ctx(h, NULL);
  if (c != NULL) VPERROR_SET(c->errp, code, "%s", "");
}

void kmsd_cli_get_last_error(void *h, vperror_t *out) {
  const kmsd_cli_ctx_t *c = cli_get_ctx(h, NULL);
  if (c != NULL && c->errp != NULL && out != NULL) vperror_copy(out, c->errp);
}

void kmsd_cli_clear_abort_hook(kmsd_cli_ctx_t *c) {
  if (c != NULL) c->user_abort = NULL;
}
