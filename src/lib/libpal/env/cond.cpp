/*
 * Builds an event from a flag, a mutex and a condition variable. A signal sets the flag before it
 * wakes a waiter, and a successful wait clears it, so a signal sent while nobody waits is kept.
 * pcond_wait turns milliseconds into one absolute deadline; wait_signal sleeps against it and
 * reports the outcome.
 */
#include "libpal/env/cond.h"

#include <errno.h>
#include <sys/sysinfo.h>
#include <time.h>

#include "libpal/os/os_assert.h"

namespace {

constexpr unsigned kEventAlign = sizeof(void *) < 4 ? 4 : sizeof(void *);

// Expects ms above 0. One carry is enough, since both nanosecond parts are below a second: 10 s
// 700000000 ns plus 1500 ms gives 11 s 1200000000 ns, then 12 s 200000000 ns.
void monotonic_after_ms(struct timespec *out, int ms) {
  clock_gettime(CLOCK_MONOTONIC, out);
  out->tv_sec += ms / 1000;
  out->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (out->tv_nsec >= 1000000000L) {
    out->tv_sec += 1;
    out->tv_nsec -= 1000000000L;
  }
}

}  // namespace

pcond_t *pcond_malloc(void) {
  pcond_t *c = static_cast<pcond_t *>(os_malloc0_align(sizeof(pcond_t), kEventAlign));
  if (c == NULL) return NULL;
  c->lock = mutex_malloc();
  if (c->lock == NULL) {
    os_free_align(c);
    return NULL;
  }
  pthread_condattr_t attr;
  bool made = false;
  if (pthread_condattr_init(&attr) == 0) {
    // The clock must match monotonic_after_ms: on the default real-time clock its deadlines would
    // normally lie far in the past and time out at once.
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c->cond, &attr) == 0)
      made = true;
    pthread_condattr_destroy(&attr);
  }
  if (!made) {
    mutex_free(c->lock);
    os_free_align(c);
    return NULL;
  }
  return c;
}

void pcond_free(pcond_t *c) {
  if (c == NULL) return;
  mutex_free(c->lock);
  pthread_cond_destroy(&c->cond);
  os_free_align(c);
}

int pcond_signal(pcond_t *c) {
  PL_CHK_ASSERT(c!=NULL, -1);
  mutex_lock(c->lock);
  // Set under the lock, so it cannot slip in between a waiter's check of the flag and its sleep.
  __atomic_store_n(&c->signalled, 1u, __ATOMIC_SEQ_CST);
  int r = pthread_cond_signal(&c->cond);
  mutex_unlock(c->lock);
  return r;
}

int pcond_reset(pcond_t *c) {
  PL_CHK_ASSERT(c!=NULL, -1);
  mutex_lock(c->lock);
  __atomic_store_n(&c->signalled, 0u, __ATOMIC_SEQ_CST);
  mutex_unlock(c->lock);
  return 0;
}

namespace {

void unlock_raw(void *m) { pthread_mutex_unlock(static_cast<pl_mutex_t *>(m)); }

// The wait proper, on c->lock taken without turning cancellation off: a
// thread that holds no other lock can be cancelled while it waits, and
// the cancelled wait takes the lock back before it unwinds, so the handler
// lets go of it.
int wait_signal(pcond_t *c, bool forever, bool due, const struct timespec *deadline) {
  int result = 0;
  pthread_mutex_lock(c->lock);
  pthread_cleanup_push(unlock_raw, c->lock);
  while (c->signalled == 0) {
    if (due) {
      result = -2;
      break;
    }
    int r = forever ? pthread_cond_wait(&c->cond, c->lock) : pthread_cond_timedwait(&c->cond, c->lock, deadline);
    if (r == 0) continue;
    result = r == ETIMEDOUT ? -2 : r;
    break;
  }
  // A time-out leaves the flag alone, so a signal arriving just then stays for the next wait.
  if (result == 0) __atomic_store_n(&c->signalled, 0u, __ATOMIC_SEQ_CST);
  // Runs unlock_raw on the normal path too, which is why the loop leaves by break and not by
  // return.
  pthread_cleanup_pop(1);
  return result;
}

}  // namespace

int pcond_wait(pcond_t *c, int ms) {
  PL_CHK_ASSERT(c!=NULL, -1);
  // The deadline is fixed once, so spurious wake-ups do not extend the wait.
  struct timespec deadline = {0, 0};
  const bool forever = ms == -1;
  const bool due = !forever && ms <= 0;
  if (!forever && !due) monotonic_after_ms(&deadline, ms);

  const int r = wait_signal(c, forever, due, &deadline);
  // Positive values are pthread error codes; 0 and -2 pass through unchanged.
  if (r > 0) {
    PAL_LOG(LOG2_ERR, "pthread_cond_timedwait error ret=%d", r);
    return -1;
  }
  return r;
}

int64_t os_get_boot_time(void) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  os_timespec_t now;
  os_time_now(&now);
  return now.sec - (int64_t)si.uptime;
}
