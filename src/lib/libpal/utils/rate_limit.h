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
