// Rate limiter: slows a copy loop down to a number of bytes per second by
// sleeping after each chunk. It lives in the copy loop's own record, is
// re-armed with speed_limit_init before each file and takes no lock.
#pragma once

#include <stdint.h>

typedef struct speed_limit_s {
  uint64_t last;   // monotonic ms of the last call
  uint64_t limit;  // bytes per second; 0 switches the limiter off
} speed_limit_t;

// last := now.
void speed_limit_init(speed_limit_t *sl);

// Called after a chunk of `bytes`: with elapsed the seconds since the last
// call and rate = bytes / elapsed, a rate of at least the limit sleeps
// (rate / limit - 1) x elapsed seconds, the quotient truncated, so a rate
// below twice the limit does not sleep. A chunk within the same millisecond
// sleeps the time the chunk is worth at the limit (bytes / limit). Then
// last := now.
void speed_limit(speed_limit_t *sl, int bytes);

// Bytes written elsewhere in one go (a daemon's copy of an old file inside
// one request), counted against the limit: sleeps what they are worth at
// it (bytes / limit) less the time since the last call, in slices of at
// most 100 ms, and gives up early once stop(user) is nonzero (stop may be
// NULL). Then last := now. 1 when stopped early, else 0 (a limit of 0 or
// no bytes sleeps nothing).
int speed_limit_wait(speed_limit_t *sl, uint64_t bytes, int (*stop)(void *user), void *user);
