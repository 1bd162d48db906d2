// What the engine and both back-ends share of a side's texts: the URL as
// logs and error texts show it (without its password), and the refusal of
// what a side cannot do yet.
#include <errno.h>
#include <string.h>

#include "cdir_log.h"
#include "cdir_side.h"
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
