// The run state's calls: failure recording, the stop test, the walk's
// early end, the error class of a status code, and the run's rate limit.
// Lock-free: every field they write is atomic.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "cdir_log.h"
#include "cdir_run.h"
#include "libcdir/libcdir.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"

namespace {

struct eno_text_s {
  int eno;
  const char *text;
};

constexpr eno_text_s k_eno_text[] = {
    {CDIR_ENO_GENERAL, "general error"}, {CDIR_ENO_OPEN_DIR, "open dir error"},
    {CDIR_ENO_READONLY, "disk readonly"}, {CDIR_ENO_DISK_FULL, "disk full"},
    {CDIR_ENO_IO, "io error"},           {CDIR_ENO_CANCEL, "user cancel"},
    {CDIR_ENO_TIMEOUT, "timeout error"}, {CDIR_ENO_WARNING, "completed with warnings"},
};

}  // namespace

const char *cdir_eno_str(int eno) {
  for (const eno_text_s &e : k_eno_text)
    if (e.eno == eno) return e.text;
  return "";
}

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

namespace {

// Waits shorter than this are not slept but left on the clock: the next
// booking waits them out with its own, so the rate stays exact while a
// run of tiny files does not pay a system call each.
constexpr uint64_t k_pace_min_sleep_us = 1000;
// The longest sleep between two looks at the stop flags.
constexpr uint64_t k_pace_slice_us = 100000;
// The parts of a second a paced step and the clock's credit are worth: a
// path that works between two bookings (a batch's results collected, a
// file opened) gets that much of its time back rather than adding it to
// the wait, and no window gets more than twice that over the rate.
constexpr uint64_t k_pace_parts = 64;
constexpr uint64_t k_pace_credit_us = 1000000 / k_pace_parts;
// A step never smaller than this.
constexpr uint64_t k_pace_step_min = 4096;

}  // namespace

int cdir_pace(cdir_run_state_t *run, uint64_t bytes) {
  const uint64_t limit = run->pace_limit;
  if (limit == 0 || bytes == 0) return 0;
  // What the bytes are worth at the limit, to the microsecond (a double:
  // bytes x 1e6 would overflow 64 bits past 16 TiB).
  const double worth = static_cast<double>(bytes) * 1e6 / static_cast<double>(limit);
  const uint64_t cost = worth >= 1.8e19 ? UINT64_MAX / 4 : static_cast<uint64_t>(worth);
  const uint64_t now = os_monotonic_us();
  const uint64_t earliest = now > k_pace_credit_us ? now - k_pace_credit_us : 0;
  uint64_t due = run->pace_due_us.load();
  uint64_t mine = 0;
  do {
    mine = (due > earliest ? due : earliest) + cost;
  } while (!run->pace_due_us.compare_exchange_weak(due, mine));
  for (uint64_t t = now; t + k_pace_min_sleep_us < mine; t = os_monotonic_us()) {
    if (cdir_need_exit(run)) return -1;
    const uint64_t left = mine - t;
    os_usleep(static_cast<unsigned>(left < k_pace_slice_us ? left : k_pace_slice_us));
  }
  return 0;
}

uint32_t cdir_pace_step(const cdir_run_state_t *run, uint32_t want) {
  if (run->pace_limit == 0) return want;
  uint64_t step = run->pace_limit / k_pace_parts;
  if (step < k_pace_step_min) step = k_pace_step_min;
  return step < want ? static_cast<uint32_t>(step) : want;
}
