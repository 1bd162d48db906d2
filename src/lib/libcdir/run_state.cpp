// The run state's calls: failure recording, the stop test, the walk's
// early end, and the error class of a status code. Lock-free: every field
// they touch is atomic.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "cdir_log.h"
#include "cdir_run.h"
#include "libcdir/libcdir.h"
#include "libpal/env/pl_env.h"

int libcdir_verr_2_eno(int verr) {
  switch (verr) {
    case VERR_FILE_NOT_FOUND:
    case VERR_PATH_NOT_FOUND:
    case VERR_ACCESS_DENIED:
    case VERR_TEXT_FILE_BUSY:
      return CDIR_ENO_OPEN_DIR;
    case VERR_READ_ONLY_FS:
      return CDIR_ENO_READONLY;
    case VERR_DISK_FULL:
      return CDIR_ENO_DISK_FULL;
    case VERR_DEVICE_NOT_FOUND:
    case VERR_NO_SUCH_DEVICE_OR_ADDRESS:
      return CDIR_ENO_IO;
    case VERR_TIMEOUT:
      return CDIR_ENO_TIMEOUT;
    case VERR_CANCELLED:
      return CDIR_ENO_CANCEL;
    default:
      // The failure itself is reported where it happened.
      CDIR_LOG(LOG2_DBG, "verr=%d [%s]", verr, verr2str(verr));
      return 0;
  }
}

namespace {

// How much a class says about the run: none, a class that leaves the run
// going, one that stopped it.
int class_weight(int eno) {
  if (eno == 0) return 0;
  return eno == CDIR_ENO_READONLY || eno == CDIR_ENO_DISK_FULL || eno == CDIR_ENO_IO || eno == CDIR_ENO_TIMEOUT ? 2 : 1;
}

}  // namespace

void cdir_verr_check(cdir_run_state_t *run, int verr) {
  int eno = libcdir_verr_2_eno(verr);
  // Once a failure has stopped the run, the failures met while it winds
  // down (often consequences of the stop) do not replace its class.
  // A lost daemon's stop holds the class it was given: the requests still
  // waiting on it (time-outs, broken replies) only follow from the loss.
  if (run->err_stop.load() != 0 &&
      (run->daemon_lost.load() != 0 || run->account_changed.load() != 0 || (libcdir_verr_2_eno(run->last_verr.load()) != 0 && eno == 0)))
    return;
  // The result keeps the weightiest class recorded: a later failure of no
  // class, or of one that did not stop the run, never takes back the class
  // of one that did (another thread's record may land between the test
  // above and this store).
  int cur = run->result.load();
  while (class_weight(eno) >= class_weight(cur) && eno != 0 && !run->result.compare_exchange_weak(cur, eno)) {
  }
  run->last_verr.store(verr);
  if (class_weight(eno) == 2) {
    CDIR_LOG(LOG2_DBG, "verr=%d [%s] eno=%d need stop!", verr, verr2str(verr), eno);
    run->err_stop.store(1);
  }
}

int cdir_need_exit(const cdir_run_state_t *run) {
  if (run->err_stop.load(std::memory_order_relaxed) != 0) {
    CDIR_LOG(LOG2_VERB, "error stop exit...");
    return 1;
  }
  if (run->user_stop.load(std::memory_order_relaxed) != 0) {
    CDIR_LOG(LOG2_VERB, "user req exit...");
    return 1;
  }
  return 0;
}

int cdir_fail_level(const cdir_run_state_t *run, int code) {
  if (code == VERR_CANCELLED || run->daemon_lost.load() != 0 || cdir_need_exit(run) != 0)
    return LOG2_ERR | LOG2_NO_SHELL;
  return LOG2_ERR;
}

int cdir_file_fail_level(const cdir_run_state_t *run) {
  return run->account_changed.load() != 0 ? LOG2_ERR | LOG2_NO_SHELL : LOG2_ERR;
}

const char *cdir_reason(int code) { return code == VERR_GENERAL ? "failed without a reason given" : verr2str(code); }

const char *cdir_read_open_reason(int code) {
  return code == VERR_NOT_SUPPORTED ? "changed during the copy (no longer a regular file)" : cdir_reason(code);
}

void cdir_walk_failed(cdir_run_state_t *run, int root) {
  run->walk_failed.store(1);
  if (root) run->root_failed.store(1);
}

void cdir_test_hold(const cdir_run_state_t *run, const char *moment) {
  static const char *const asked = os_getenv("KMCP_TEST_HOLD");
  if (asked == nullptr || strcmp(asked, moment) != 0) return;
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  if (const char *mark = os_getenv("KMCP_TEST_HOLD_MARK"); mark != nullptr) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  for (int waited = 0; waited < 60000 && !cdir_need_exit(run); waited += 10) usleep(10000);
}
