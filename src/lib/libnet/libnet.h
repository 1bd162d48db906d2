// Network connection layer: the pieces shared by the connection handle and
// the socket calls below it.
#pragma once

#include <stdint.h>

// Caller-owned abort hook, polled between the wait slices of the connect and
// read loops. aborted may be set by another thread at any time; check, when
// set, is asked with user (and the loop's time-out, 0 from the connect loop)
// and a non-zero result aborts as well.
typedef struct net_abort_hook_s {
  int32_t aborted;
  int (*check)(void *user, int timeout_ms);
  void *user;
} net_abort_hook_t;
