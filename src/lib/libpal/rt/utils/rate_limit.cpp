#include "libpal/rt/utils/rate_limit.h"

#include "libpal/env/pl_alloc.h"

void speed_limit_init(speed_limit_t *sl) { sl->last = os_monotonic_ms(); }

void speed_limit(speed_limit_t *sl, int bytes) {
  uint64_t now = os_monotonic_ms();
  if (sl->limit != 0 && bytes > 0) {
    uint64_t ms = now > sl->last ? now - sl->last : 0;
    if (ms == 0) {
      // The clock did not move: the rate is unbounded and (q - 1) x 0 would
      // never sleep, so a loop of fast chunks would go unlimited. Sleep what
      // the chunk is worth at the limit instead, to the microsecond.
      double us = (double)bytes * 1e6 / (double)sl->limit;
      if (us >= 1.0) os_usleep(us > 4e9 ? 4000000000u : (unsigned)us);
    } else {
      double elapsed = (double)ms / 1000.0;
      double r = (double)bytes / elapsed;
      uint64_t rate = r >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)r;
      if (rate >= sl->limit) {
        uint64_t q = rate / sl->limit;
        os_sleep_f((double)(q - 1) * elapsed);
      }
    }
  }
  sl->last = os_monotonic_ms();
}

int speed_limit_wait(speed_limit_t *sl, uint64_t bytes, int (*stop)(void *user), void *user) {
  const uint64_t now = os_monotonic_ms();
  int stopped = 0;
  if (sl->limit != 0 && bytes != 0) {
    const double worth_ms = (double)bytes * 1000.0 / (double)sl->limit;
    const uint64_t since = now > sl->last ? now - sl->last : 0;
    const uint64_t end = now + (worth_ms > (double)since ? (uint64_t)(worth_ms - (double)since) : 0);
    for (uint64_t t = now; t < end; t = os_monotonic_ms()) {
      if (stop != NULL && stop(user) != 0) {
        stopped = 1;
        break;
      }
      const uint64_t left = end - t;
      os_usleep((unsigned)(left < 100 ? left : 100) * 1000u);
    }
  }
  sl->last = os_monotonic_ms();
  return stopped;
}
