// Failed-login lockout by client address: counts failed logins per address
// and, after login_fail_count of them, refuses password logins from that
// address for lock_minutes.
//
// An address moves through: absent -> known (record after its first check,
// count 0) -> counting -> locked (count at the limit, now before
// lock_until_ms) -> counting at 0 when a check finds the lock run out. A
// successful login removes the record; a full table evicts the records with
// the oldest failures first.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map.h"
#include "libpal/env/pl_alloc.h"
#include "libpwd/libpwd.h"

#define IPCHECK_DEFAULT_LOCK_MINUTES 60
#define IPCHECK_DEFAULT_MAX_IPS 10000

typedef struct ipcheck_ip_s {
  uint64_t first_seen_ms;  // monotonic time of the first check
  uint64_t last_fail_ms;   // monotonic time of the last counted failure; 0 none
  uint64_t lock_until_ms;  // monotonic time at which the lock ends
  int32_t fail_count;      // failures since the last reset
} ipcheck_ip_t;

struct flog_s;

typedef struct ipcheck_s {
  struct flog_s *log;      // login log file; NULL when none
  pl_map_t *ips;           // address -> ipcheck_ip_t *; NULL when the lockout is off
  pl_mutex_t *lock;        // guards ips; NULL when the lockout is off
  int max_ips;
  int login_fail_count;    // 0 turns the lockout off
  int lock_minutes;
} ipcheck_t;

// NULL only when memory is short.
ipcheck_t *ipcheck_init(const libpwd_param_t *p);
void ipcheck_exit(ipcheck_t *ic);
// 0 go ahead, 2 locked (err, LIBPWD_ERR_SIZE bytes, holds
// "Login failed %d times, Please try again in %0.2f minutes").
int ipcheck_check(ipcheck_t *ic, const char *ip, char *err);
int ipcheck_login_ok(ipcheck_t *ic, const char *ip, const char *user);    // 0
// Counts a failed login of ip (a record is made when the address has none)
// and, at the limit, locks it for the full lock time from now. 0.
int ipcheck_login_fail(ipcheck_t *ic, const char *ip, const char *user);
// With ic->lock held: drops every record whose last failure is the oldest
// (all records without failures when any exist).
void ipcheck_evict_oldest(ipcheck_t *ic);
