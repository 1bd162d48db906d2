// The auto-reset event every timed wait of the program sleeps on, and the
// boot time.
//
// Time-outs are milliseconds: 0 does not wait, -1 waits without a limit.
// Deadlines run on the monotonic clock, so setting the system clock neither
// stretches nor cuts a wait in progress.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "libpal/env/pl_alloc.h"

typedef struct pcond_s {
  pthread_cond_t cond;  // process-private, bound to the monotonic clock
  pl_mutex_t *lock;
  uint32_t signalled;   // 1 while a signal is pending; changed only under lock
} pcond_t;

// A new event with no pending signal, or NULL (nothing left allocated).
pcond_t *pcond_malloc(void);

// Destroys an event nobody waits on; NULL is ignored.
void pcond_free(pcond_t *c);

// Sets the pending signal and wakes one waiter. Several signals before a wait
// count as one. Returns the condition variable's signal result (0).
int pcond_signal(pcond_t *c);

// Clears a pending signal; returns 0.
int pcond_reset(pcond_t *c);

// Takes the pending signal, waiting up to ms for one: 0 when a signal was
// taken (and cleared), -2 on time-out, -1 on any other failure. A pending
// signal is taken at once whatever ms is; ms 0 or a negative value other
// than -1 does not wait at all.
int pcond_wait(pcond_t *c, int ms);

// Seconds since the epoch of the last boot (now minus the uptime); 0 when
// the uptime cannot be read.
int64_t os_get_boot_time(void);
