// Failed-login lockout: counts failed logins per (client address, user) and
// per client address, and refuses logins while either count is at its limit.
//
// Limits: a user at one address is locked after login_fail_count failures;
// the address as a whole after IPCHECK_ADDR_FACTOR times as many, so that a
// few users mistyping behind one shared address do not lock each other out,
// while guesses spread over many user names from one address still stop.
// A lock lasts lock_minutes from the failure that reached (or passed) the
// limit.
//
// A record moves through: absent -> counting -> locked (count at the limit,
// now before lock_until_ms) -> counting at 0 once a check finds the lock run
// out, or absent again when the tables are cleared (ipcheck_clear). Setting a
// lock logs one line naming the user (or the whole address), the address and
// the time the lock ends. A count is also forgotten once lock_minutes pass without a failure.
// A successful login removes only the (address, user) record of that user:
// it never lowers the address count, or one account of one's own would
// reset the counting of guesses at everyone else's.
//
// Memory is bounded: each table holds at most max_ips records, a full table
// drops the records with the oldest last failure first, and the user part
// of a key is a fixed-size digest of the name (names come from the peer).
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_map.h"
#include "libpal/env/pl_alloc.h"
#include "libpwd/libpwd.h"

#define IPCHECK_DEFAULT_LOCK_MINUTES 60
#define IPCHECK_DEFAULT_MAX_IPS 10000
// The address limit is this many times login_fail_count.
#define IPCHECK_ADDR_FACTOR 4

typedef struct ipcheck_ip_s {
  uint64_t first_seen_ms;  // monotonic time the record was made
  uint64_t last_fail_ms;   // monotonic time of the last counted failure; 0 none
  uint64_t lock_until_ms;  // monotonic time at which the lock ends
  int32_t fail_count;      // failures since the last reset
} ipcheck_ip_t;

struct flog_s;

typedef struct ipcheck_s {
  struct flog_s *log;      // login log file; NULL when none
  pl_map_t *ips;           // address -> ipcheck_ip_t *; NULL when the lockout is off
  pl_map_t *users;         // ipcheck_user_key -> ipcheck_ip_t *; NULL when off
  pl_mutex_t *lock;        // guards both tables; NULL when the lockout is off
  int max_ips;             // records per table
  int login_fail_count;    // per (address, user); 0 turns the lockout off
  int ip_fail_count;       // per address: login_fail_count * IPCHECK_ADDR_FACTOR
  int lock_minutes;
} ipcheck_t;

// NULL only when memory is short.
ipcheck_t *ipcheck_init(const libpwd_param_t *p);
void ipcheck_exit(ipcheck_t *ic);
// What follows the count and the minutes left in a refusal: whom the lock
// shuts out. The address's count holds every user's failures, so a user
// who never failed learns why a right password is refused.
#define IPCHECK_ADDRESS_LOCKED_TEXT \
  "Your address is locked out for every user after too many failed logins from it."
#define IPCHECK_USER_LOCKED_TEXT "This user is locked out at your address after too many failed logins."
// Asks before a login step of user (NULL reads as "") from ip. 0 go ahead,
// 2 locked (err, LIBPWD_ERR_SIZE bytes, holds "Login failed %d times,
// Please try again in %0.2f minutes. " with the count of the lock that
// applies, the address's first, then IPCHECK_ADDRESS_LOCKED_TEXT or
// IPCHECK_USER_LOCKED_TEXT). The address gets a record (count 0) when it
// has none; a user record is never made by a check. Takes ic->lock.
int ipcheck_check(ipcheck_t *ic, const char *ip, const char *user, char *err);
// A successful login of user from ip: drops that user's record at ip only.
// 0. Takes ic->lock.
int ipcheck_login_ok(ipcheck_t *ic, const char *ip, const char *user);
// Counts a failed login of user from ip against both records (made when
// absent) and locks each that reaches its limit for the full lock time from
// now. 0. Takes ic->lock.
int ipcheck_login_fail(ipcheck_t *ic, const char *ip, const char *user);
// Forgets every count and lock of both tables (an administrator's reset);
// the number of locks that were in force. Takes ic->lock.
int ipcheck_clear(ipcheck_t *ic);
// The key of user's record at ip in ic->users: the 40 hex digits of
// SHA-1(user), a space and the address (cut to fit cap bytes).
void ipcheck_user_key(const char *ip, const char *user, char *key, int cap);
// Room for a key of an address text of up to 86 bytes.
#define IPCHECK_USER_KEY_SIZE 128
// With ic->lock held: drops from m every record whose last failure is the
// oldest (all records without failures when any exist).
void ipcheck_evict_oldest(pl_map_t *m);
