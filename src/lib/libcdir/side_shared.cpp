// What the engine and both back-ends share of a side: the URL as logs and
// error texts show it (without its password), the refusal of what a side
// cannot do yet, and the loss of a side's daemon for good (which the batch
// channels the engine drives meet as well as the back-end's own objects).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cdir_log.h"
#include "cdir_side.h"
#include "libkmsd/kmsd_cli.h"
#include "libpal/string/url.h"

const char *cdir_url_for_log(const char *url, char *out) {
  if (url == nullptr) return "";
  if (strstr(url, "://") == nullptr) return url;
  return url_hide_secret_fmt(url, out);
}

int cdir_remote_not_supported(cdir_run_state_t *run, const char *what, vperror_t *errp) {
  char shown[CDIR_URL_SIZE];
  const char *text = cdir_url_for_log(what, shown);
  CDIR_LOG(LOG2_ERR, "remote side not supported yet: %s", text);
  if (errp != nullptr) VPERROR_SET(errp, VERR_NOT_SUPPORTED, "remote side not supported yet: %s", text);
  if (run != nullptr) cdir_verr_check(run, VERR_NOT_SUPPORTED);
  // Callers that report errno report the refusal, not a stale error.
  errno = EOPNOTSUPP;
  return -1;
}

int cdir_side_need_reconnect(int code) {
  return code == VERR_TIMEOUT || code == VERR_NET_UNKNOWN || code == VERR_CONN_ABORTED || code == VERR_CONN_RESET ||
         code == VERR_PROTOCOL || code == VERR_NET_RESET || code == VERR_BROKEN_PIPE;
}

namespace {

void lost_url(const char *url, char *out) {
  if (cdir_url_for_log(url, out) != out) snprintf(out, CDIR_URL_SIZE, "%s", url);
  out[strcspn(out, "?")] = '\0';
}

}  // namespace

void cdir_side_lost_at_set_up(cdir_run_state_t *run, const char *url, const vperror_t *cerr, vperror_t *errp) {
  if (run != nullptr) run->daemon_lost.store(1);
  if (errp == nullptr) return;
  char shown[CDIR_URL_SIZE];
  lost_url(url, shown);
  const int code = cerr->code != 0 ? cerr->code : VERR_CONN_ABORTED;
  VPERROR_SET(errp, code, "kmsd [%s] lost: %s", shown, vperror_str(cerr));
}

void cdir_side_account_changed(cdir_run_state_t *run, const vperror_t *cerr) {
  if (run == nullptr) return;
  const bool first = run->account_changed.exchange(1) == 0;
  const int level = first ? LOG2_ERR : (LOG2_ERR | LOG2_NO_SHELL);
  // A login refused to a new connection names the daemon and the refusal
  // only.
  const char *text = vperror_str(cerr);
  if (strstr(text, KMSD_CLI_ACCOUNT_CHANGED_TEXT) != nullptr)
    CDIR_LOG(level, "%s", text);
  else
    CDIR_LOG(level, "%s: %s", KMSD_CLI_ACCOUNT_CHANGED_TEXT, text);
  // Whatever else failed meanwhile followed from it.
  run->result.store(CDIR_ENO_OPEN_DIR);
  run->last_verr.store(VERR_ACCESS_DENIED);
  run->err_stop.store(1);
}

void cdir_side_lost(cdir_run_state_t *run, const char *url, const vperror_t *cerr) {
  if (run == nullptr) return;
  if (cerr->code == VERR_AUTHENTICATION_FAILED) {
    cdir_side_account_changed(run, cerr);
    return;
  }
  char shown[CDIR_URL_SIZE];
  const int code = cerr->code != 0 ? cerr->code : VERR_CONN_ABORTED;
  const bool first = run->daemon_lost.exchange(1) == 0;
  lost_url(url, shown);
  const int level = first ? LOG2_ERR : (LOG2_ERR | LOG2_NO_SHELL);
  const int secs = url != nullptr ? url_get_query_int(url, "read_timeout", 0) : 0;
  if (code == VERR_TIMEOUT && secs > 0)
    CDIR_LOG(level, "kmsd [%s] lost: no answer within the read time-out (%d s)", shown, secs);
  else if (code == VERR_PROTOCOL)
    CDIR_LOG(level, "kmsd [%s] lost: its replies do not follow the daemon protocol (%s)", shown, vperror_str(cerr));
  else
    CDIR_LOG(level, "kmsd [%s] lost: %s", shown, vperror_str(cerr));
  // Every request to that daemon would fail the same way: the run stops
  // now. A daemon that stopped answering keeps the time-out class; one
  // that is gone (refused, reset) ends the run as an I/O failure, not as
  // a run that merely had warnings.
  if (code == VERR_TIMEOUT) {
    cdir_verr_check(run, VERR_TIMEOUT);
    return;
  }
  if (run->err_stop.load() == 0 || libcdir_verr_2_eno(run->last_verr.load()) == 0) {
    run->result.store(CDIR_ENO_IO);
    run->last_verr.store(code);
  }
  run->err_stop.store(1);
}
