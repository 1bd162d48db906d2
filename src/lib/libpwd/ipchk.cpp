// The failed-login lockout: two locked tables of failure records, one per
// address and one per (address, user).
#include "libpwd/ipchk.h"

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "libpal/env/mutex_guard.h"
#include "libpal/rt/hash/pl_digest.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpwd/pwd_log.h"

namespace {

inline bool lockout_on(const ipcheck_t *ic) { return ic != nullptr && ic->ips != nullptr; }

// In 64 bits: a lock of more than 35 minutes passes 2^31 milliseconds.
inline uint64_t lock_ms(const ipcheck_t *ic) { return static_cast<uint64_t>(ic->lock_minutes) * 60000u; }

pl_map_t *new_table() {
  pl_map_param_t mp = {};
  mp.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_FREE;
  return pl_map_new(&mp);
}

// The record of key in m, made (after an eviction when the table is full)
// when it has none and make is set. Called with ic->lock held.
ipcheck_ip_t *record_of(const ipcheck_t *ic, pl_map_t *m, const char *key, uint64_t now, bool make) {
  ipcheck_ip_t *r = static_cast<ipcheck_ip_t *>(pl_map_get_imp(m, key));
  if (r != nullptr || !make) return r;
  if (pl_map_count(m) >= ic->max_ips) ipcheck_evict_oldest(m);
  r = static_cast<ipcheck_ip_t *>(safe_malloc(sizeof(ipcheck_ip_t)));
  memset(r, 0, sizeof(*r));
  r->first_seen_ms = now;
  if (pl_map_set(m, const_cast<char *>(key), r) != 0) {
    os_free(r);
    return nullptr;
  }
  return r;
}

// A failure older than the lock time no longer counts: without this, the
// address count of a shared address would only grow, as a success of one
// user never lowers it.
bool stale(const ipcheck_t *ic, const ipcheck_ip_t *r, uint64_t now) {
  return r->last_fail_ms != 0 && now - r->last_fail_ms >= lock_ms(ic);
}

// 2 with err filled when r is locked at limit; otherwise 0, after resetting
// a count whose lock ran out or whose failures are stale. whole_address: r
// is the address's record, whose count holds every user's failures, so the
// words after the count say whom the lock shuts out.
int check_record(const ipcheck_t *ic, ipcheck_ip_t *r, int limit, uint64_t now, bool whole_address, char *err) {
  if (r == nullptr) return 0;
  if (r->fail_count >= limit) {
    if (now < r->lock_until_ms) {
      if (err != nullptr)
        str_sprintf_s(err, LIBPWD_ERR_SIZE, "Login failed %d times, Please try again in %0.2f minutes. %s",
                      r->fail_count, static_cast<double>(r->lock_until_ms - now) / 60000.0,
                      whole_address ? IPCHECK_ADDRESS_LOCKED_TEXT : IPCHECK_USER_LOCKED_TEXT);
      return 2;
    }
    r->fail_count = 0;
  } else if (stale(ic, r, now)) {
    r->fail_count = 0;
  }
  return 0;
}

// Counts one failure against r; true when r is locked by it (at or past the
// limit), which restarts the full lock time, also from a caller that did
// not ask first.
bool count_failure(const ipcheck_t *ic, ipcheck_ip_t *r, int limit, uint64_t now) {
  if (r == nullptr) return false;
  if (stale(ic, r, now)) r->fail_count = 0;
  r->last_fail_ms = now;
  r->fail_count++;
  if (r->fail_count < limit) return false;
  r->lock_until_ms = now + lock_ms(ic);
  return true;
}

// The lock's end as the administrator reads it in the log: UTC wall-clock
// time, from now plus the lock time.
void lock_end_text(const ipcheck_t *ic, char *out, size_t cap) {
  const time_t end = time(nullptr) + (time_t)ic->lock_minutes * 60;
  struct tm tm;
  if (gmtime_r(&end, &tm) == nullptr || strftime(out, cap, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
    str_safecopy2(out, (int)cap, "?");
}

// One line for a lock that a failure set: whom it shuts out, until when and
// how an administrator ends it sooner. Called with ic->lock held.
void log_lock(const ipcheck_t *ic, const char *ip, const char *user, bool whole_address, int count) {
  char until[64];
  lock_end_text(ic, until, sizeof(until));
  if (whole_address)
    PWD_LOG(LOG2_WARN,
            "address %s locked out for every user after %d failed logins (last as [%.64s]) until %s (%d minutes); "
            "SIGHUP to the daemon clears the lock-out tables\n",
            ip, count, StrShown(user).c_str(), until, ic->lock_minutes);
  else
    PWD_LOG(LOG2_WARN,
            "user [%.64s] locked out at address %s after %d failed logins until %s (%d minutes); SIGHUP to the "
            "daemon clears the lock-out tables\n",
            StrShown(user).c_str(), ip, count, until, ic->lock_minutes);
}

// Removes every record of m; with ic->lock held.
void drop_all(pl_map_t *m) {
  const int64_t n = pl_map_count(m);
  if (n <= 0) return;
  // Collect first: removing entries while walking would disturb the walk.
  std::vector<std::string> keys;
  keys.reserve((size_t)n);
  pl_map_iter_t it;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) keys.emplace_back(static_cast<const char *>(it.key));
  for (const std::string &k : keys) pl_map_del(m, k.c_str());
}

}  // namespace

ipcheck_t *ipcheck_init(const libpwd_param_t *p) {
  ipcheck_t *ic = static_cast<ipcheck_t *>(os_malloc0(sizeof(ipcheck_t)));
  if (ic == nullptr) return nullptr;
  // The login log file (log_file, log_max_size) needs the size-capped log
  // file of the runtime services; until it exists, ic->log stays NULL and
  // only the lockout itself works.
  ic->login_fail_count = p != nullptr ? p->login_fail_count : 0;
  if (ic->login_fail_count <= 0) {
    ic->login_fail_count = 0;
    PWD_LOG(LOG2_WARN, "login_fail_count=0 stop ipcheck!\n");
    return ic;
  }
  ic->ips = new_table();
  ic->users = new_table();
  ic->lock = mutex_malloc();
  if (ic->ips == nullptr || ic->users == nullptr || ic->lock == nullptr) {
    ipcheck_exit(ic);
    return nullptr;
  }
  // Saturates: a huge per-user limit must not wrap the address one.
  ic->ip_fail_count = ic->login_fail_count > INT32_MAX / IPCHECK_ADDR_FACTOR
                          ? INT32_MAX
                          : ic->login_fail_count * IPCHECK_ADDR_FACTOR;
  // A negative setting would put the end of every lock in the past.
  ic->lock_minutes = p->lock_minutes > 0 ? p->lock_minutes : IPCHECK_DEFAULT_LOCK_MINUTES;
  ic->max_ips = p->max_ips > 0 ? p->max_ips : IPCHECK_DEFAULT_MAX_IPS;
  return ic;
}

void ipcheck_exit(ipcheck_t *ic) {
  if (ic == nullptr) return;
  pl_map_exit(ic->ips);
  pl_map_exit(ic->users);
  mutex_free(ic->lock);
  os_free(ic);
}

void ipcheck_user_key(const char *ip, const char *user, char *key, int cap) {
  uint8_t digest[PL_SHA1_DIGEST_SIZE];
  const char *u = str_or_empty(user);
  pl_sha1(u, strlen(u), digest);
  char hex[2 * PL_SHA1_DIGEST_SIZE + 1];
  str_bin_to_hex(digest, sizeof(digest), hex, sizeof(hex));
  // The digest first: an address text too long for the key is cut, never
  // the part that tells users apart.
  str_sprintf_s2(key, static_cast<unsigned>(cap), "%s %s", hex, str_or_empty(ip));
}

void ipcheck_evict_oldest(pl_map_t *m) {
  // The true minimum, whatever the walk order: records without failures (0)
  // go first, then those whose last failure is the oldest.
  uint64_t oldest = UINT64_MAX;
  pl_map_iter_t it;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) {
    const uint64_t f = static_cast<const ipcheck_ip_t *>(it.value)->last_fail_ms;
    if (f < oldest) oldest = f;
  }
  // Collect first: removing entries while walking would disturb the walk.
  const int64_t n = pl_map_count(m);
  if (n <= 0) return;
  char **victims = static_cast<char **>(safe_calloc(static_cast<int>(n), sizeof(char *)));
  int count = 0;
  for (pl_map_first(m, &it, 0); it.key != nullptr && count < n; pl_map_next(m, &it))
    if (static_cast<const ipcheck_ip_t *>(it.value)->last_fail_ms == oldest)
      victims[count++] = safe_strdup(static_cast<const char *>(it.key));
  for (int i = 0; i < count; i++) {
    pl_map_del(m, victims[i]);
    os_free(victims[i]);
  }
  os_free(victims);
}

int ipcheck_check(ipcheck_t *ic, const char *ip, const char *user, char *err) {
  if (!lockout_on(ic)) return 0;
  ip = str_or_empty(ip);
  char key[IPCHECK_USER_KEY_SIZE];
  ipcheck_user_key(ip, user, key, sizeof(key));
  MutexGuard g(ic->lock);
  const uint64_t now = os_monotonic_ms();
  if (check_record(ic, record_of(ic, ic->ips, ip, now, true), ic->ip_fail_count, now, true, err) == 2) return 2;
  return check_record(ic, record_of(ic, ic->users, key, now, false), ic->login_fail_count, now, false, err);
}

int ipcheck_login_fail(ipcheck_t *ic, const char *ip, const char *user) {
  if (!lockout_on(ic)) return 0;
  ip = str_or_empty(ip);
  char key[IPCHECK_USER_KEY_SIZE];
  ipcheck_user_key(ip, user, key, sizeof(key));
  MutexGuard g(ic->lock);
  const uint64_t now = os_monotonic_ms();
  // Every failure counts, also from an address that no check has seen yet:
  // otherwise a caller that reports without checking first would never
  // lock anyone out.
  ipcheck_ip_t *addr = record_of(ic, ic->ips, ip, now, true);
  if (count_failure(ic, addr, ic->ip_fail_count, now)) log_lock(ic, ip, user, true, addr->fail_count);
  ipcheck_ip_t *one = record_of(ic, ic->users, key, now, true);
  if (count_failure(ic, one, ic->login_fail_count, now)) log_lock(ic, ip, user, false, one->fail_count);
  return 0;
}

int ipcheck_clear(ipcheck_t *ic) {
  if (!lockout_on(ic)) return 0;
  MutexGuard g(ic->lock);
  const uint64_t now = os_monotonic_ms();
  int locks = 0;
  pl_map_iter_t it;
  for (pl_map_t *m : {ic->ips, ic->users})
    for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it))
      if (static_cast<const ipcheck_ip_t *>(it.value)->lock_until_ms > now &&
          static_cast<const ipcheck_ip_t *>(it.value)->fail_count > 0)
        locks++;
  drop_all(ic->ips);
  drop_all(ic->users);
  return locks;
}

int ipcheck_login_ok(ipcheck_t *ic, const char *ip, const char *user) {
  if (!lockout_on(ic)) return 0;
  char key[IPCHECK_USER_KEY_SIZE];
  ipcheck_user_key(str_or_empty(ip), user, key, sizeof(key));
  MutexGuard g(ic->lock);
  pl_map_del(ic->users, key);
  return 0;
}
