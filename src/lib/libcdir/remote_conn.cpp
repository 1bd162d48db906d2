// The remote back-end's daemon connections: connect with the server-version
// gate, the reconnect rule and its one retry, and what a lost daemon or a
// failed request leaves in the run. Every remote object and the side's
// entry connection go through these; the URL shown in logs hides its
// password.
#include <stdio.h>
#include <string.h>

#include "cdir_remote.h"
#include "cdir_log.h"
#include "libkmsd/kmsd_cli.h"

namespace {

// Connects and logs in, then lets the connection recover a broken stream
// by itself: the daemon keeps the session's context (its open files,
// listing and batch services) for a reconnect, and the client either
// collects the stored reply of the request that was cut off or sends that
// request again. A daemon that has no recovery is served without it; a
// connection that breaks while it is being switched on is dialled again
// (the connect waits for a short break of the path to a daemon it reached),
// a few times.
constexpr int k_enable_tries = 3;

// A run that copies ACLs gives each entry it makes the source's (none
// included): the daemon's session is asked to make its entries without
// what their directory's default ACL hands down, so that none is ever
// seen with it and no removal goes per entry. The destination side notes
// whether every one of its sessions agreed (cdir_side_drops_inherited_acls);
// a daemon without the request leaves the removals to the run. Asked of
// a source's sessions too, where it changes nothing. 0, or -1 when the
// connection broke meanwhile (errp set).
int ask_drop_acls(const cdir_side_env_t *env, const char *url, kmsd_cli_ctx_t *c, vperror_t *errp) {
  if (env == nullptr || env->cfg == nullptr || (env->cfg->i_rdir_flags & (RDIR_FLAG_XATTR | RDIR_FLAG_ACL)) == 0)
    return 0;
  const bool ok = kmsd_cli_drop_inherited_acls(c, 1) == 0;
  if (!ok) {
    CDIR_LOG(LOG2_DBG, "drop_inherited_acls eno=%d [%s]", errp->code, vperror_str(errp));
    if (cdir_side_need_reconnect(errp->code)) return -1;
    memset(errp, 0, sizeof(*errp));
  }
  cdir_side_t *dst = env->sides != nullptr ? &env->sides[CDIR_DST] : nullptr;
  if (dst == nullptr || strcmp(dst->url, url) != 0) return 0;
  uint8_t unknown = CDIR_ACL_DROP_UNKNOWN;
  if (ok)
    dst->acl_drop.compare_exchange_strong(unknown, CDIR_ACL_DROP_YES);
  else
    dst->acl_drop.store(CDIR_ACL_DROP_NO);
  return 0;
}

kmsd_cli_ctx_t *connect_recoverable(const cdir_side_env_t *env, const char *url, vperror_t *errp) {
  for (int tries = 1;; tries++) {
    kmsd_cli_ctx_t *c = kmsd_cli_connect(url, errp);
    if (c == nullptr) return nullptr;
    int code = 0;
    if (kmsd_cli_reconnect_enable(c) != 0) {
      code = errp->code;
      CDIR_LOG(LOG2_DBG, "reconnect_enable eno=%d [%s]", code, vperror_str(errp));
      if (!cdir_side_need_reconnect(code)) memset(errp, 0, sizeof(*errp));
    }
    if (!cdir_side_need_reconnect(code) && ask_drop_acls(env, url, c, errp) == 0) return c;
    vperror_t why;
    vperror_copy(&why, errp);
    kmsd_cli_free(c);
    vperror_copy(errp, &why);
    if (tries == k_enable_tries) return nullptr;
  }
}

// What c's daemon says of the account it logged in to: the session root's
// device and inode (its "root_id" without the daemon's own id, which a
// restart changes) and whether it may set owners. "" when the daemon does
// not say.
void account_of(kmsd_cli_ctx_t *c, char *out, size_t size) {
  const char *id = strchr(kmsd_cli_root_id(c), ':');
  if (id == nullptr) {
    out[0] = '\0';
    return;
  }
  snprintf(out, size, "%s/%d", id + 1, kmsd_cli_may_set_owners(c));
}

// The side of env whose URL is url; NULL when none is.
cdir_side_t *side_of_url(const cdir_side_env_t *env, const char *url) {
  if (env == nullptr || env->sides == nullptr) return nullptr;
  for (int i = 0; i < 2; i++)
    if (strcmp(env->sides[i].url, url) == 0) return &env->sides[i];
  return nullptr;
}

// A run speaks for one account: a connection that reached another root or
// identity than the side's first one (the daemon's user table changed, or
// a restarted daemon reads another) is not used. true when c may be.
bool same_account(const cdir_side_env_t *env, const char *url, kmsd_cli_ctx_t *c, vperror_t *errp) {
  const cdir_side_t *side = side_of_url(env, url);
  if (side == nullptr || side->account[0] == '\0') return true;
  char now[sizeof(side->account)];
  account_of(c, now, sizeof(now));
  if (strcmp(now, side->account) == 0) return true;
  char shown[CDIR_URL_SIZE];
  CDIR_LOG(LOG2_DBG, "account [%s] is not [%s]", now, side->account);
  VPERROR_SET(errp, VERR_AUTHENTICATION_FAILED, "kmsd [%s]: %s: its root or identity is no longer the one the run "
              "began with", cdir_url_for_log(url, shown), KMSD_CLI_ACCOUNT_CHANGED_TEXT);
  return false;
}

}  // namespace

kmsd_cli_ctx_t *cdir_remote_conn_open(const cdir_side_env_t *env, const char *url, vperror_t *errp) {
  cdir_run_state_t *run = env->run;
  kmsd_cli_ctx_t *c = connect_recoverable(env, url, errp);
  if (c == nullptr) {
    cdir_verr_check(run, errp->code);
    return nullptr;
  }
  // The version was read from the whole information text at connect; a
  // second, shorter read would lose it behind a long log path.
  if (kmsd_cli_version(c)[0] == '\0' || !kmsd_cli_ver_ge(c, KMSD_CLI_MIN_VERSION)) {
    CDIR_LOG(LOG2_ERR, "kmsd ver=[%s] < %s", kmsd_cli_version(c), KMSD_CLI_MIN_VERSION);
    kmsd_cli_exit(c);
    VPERROR_SET(errp, VERR_GENERAL, "%s", KMSD_CLI_UPGRADE_MSG);
    run->result.store(CDIR_ENO_OPEN_DIR);
    run->last_verr.store(VERR_GENERAL);
    run->err_stop.store(1);
    return nullptr;
  }
  if (!same_account(env, url, c, errp)) {
    kmsd_cli_exit(c);
    cdir_side_account_changed(run, errp);
    return nullptr;
  }
  return c;
}

void cdir_remote_note_account(cdir_side_t *side, kmsd_cli_ctx_t *conn) {
  account_of(conn, side->account, sizeof(side->account));
}

void cdir_remote_conn_close(kmsd_cli_ctx_t *conn) { kmsd_cli_exit(conn); }

void cdir_remote_conn_end(const cdir_run_state_t *run, kmsd_cli_ctx_t *conn) {
  if (conn != nullptr && run != nullptr &&
      (run->daemon_lost.load() != 0 || run->result.load() == CDIR_ENO_TIMEOUT))
    kmsd_cli_abandon(conn);
}

int cdir_remote_read_timeout_ms(const kmsd_cli_ctx_t *conn, int fallback_ms) {
  const int ms = conn != nullptr ? kmsd_cli_read_timeout_ms(conn) : 0;
  return ms > 0 ? ms : fallback_ms;
}

int cdir_remote_conn_cancel(kmsd_cli_ctx_t *conn) { return kmsd_cli_cancel(conn); }

// Beside the time-out, unknown, abort, reset and protocol codes, a
// connection the daemon closed (its end read, or a write into it) is the
// plainest case of a lost connection and gets the reconnect too.
int cdir_remote_reconnect(const cdir_side_env_t *env, kmsd_cli_ctx_t **conn, const char *url, vperror_t *cerr) {
  cdir_run_state_t *run = env != nullptr ? env->run : nullptr;
  if (*conn == nullptr || !cdir_side_need_reconnect(cerr->code)) return -1;
  // A stopped run does not dial again: the stop is what broke the request.
  if (run != nullptr && cdir_need_exit(run)) return -1;
  if (cerr->code == VERR_TIMEOUT) {
    cdir_side_lost(run, url, cerr);
    return -1;
  }
  CDIR_LOG(LOG2_DBG, "need reconnect!!");
  kmsd_cli_exit(*conn);
  memset(cerr, 0, sizeof(*cerr));
  *conn = connect_recoverable(env, url, cerr);
  if (*conn == nullptr) {
    if (cerr->code == 0) VPERROR_SET(cerr, VERR_CONN_ABORTED, "%s", verr2str(VERR_CONN_ABORTED));
    CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "kmsd_cli_connect failed");
    cdir_side_lost(run, url, cerr);
    return -1;
  }
  CDIR_LOG(LOG2_DBG, "kmsd_cli_reconnect ok\n");
  return 0;
}

namespace {

// The daemon as the user named it: without its password, and without the
// query, which holds the connection's own time-outs and says nothing to
// the user. out: CDIR_URL_SIZE bytes.
}  // namespace

int cdir_remote_report(cdir_run_state_t *run, const vperror_t *cerr, vperror_t *errp) {
  const int code = cerr->code != 0 ? cerr->code : VERR_GENERAL;
  if (code == VERR_AUTHENTICATION_FAILED) cdir_side_account_changed(run, cerr);
  if (run != nullptr) cdir_verr_check(run, code);
  if (errp != nullptr && errp != cerr) vperror_copy(errp, cerr);
  return -1;
}
