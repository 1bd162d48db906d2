// The daemon-connection branch of the side back-ends. The daemon client is
// wired in later; until then a remote side is refused at set-up with a clear
// message, so no run ever half-works against a daemon.
#include "cdir_imp.h"
#include "cdir_log.h"

int cdir_remote_not_supported(libcdir_ctx_t *ctx, const char *what, vperror_t *errp) {
  CDIR_LOG(LOG2_ERR, "remote side not supported yet: %s", what);
  if (errp != nullptr) VPERROR_SET(errp, VERR_NOT_SUPPORTED, "remote side not supported yet: %s", what);
  if (ctx != nullptr) cdir_verr_check(ctx, VERR_NOT_SUPPORTED);
  return -1;
}

kmsd_cli_ctx_t *kmsd_conn_init(libcdir_ctx_t *ctx, const char *url, vperror_t *errp) {
  cdir_remote_not_supported(ctx, url, errp);
  return nullptr;
}

void kmsd_conn_exit(kmsd_cli_ctx_t *conn) { (void)conn; }

int kmsd_cancel(kmsd_cli_ctx_t *conn) {
  (void)conn;
  return 0;
}
