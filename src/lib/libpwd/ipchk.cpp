// The failed-login lockout: a locked table of address records.
#include "libpwd/ipchk.h"

#include <string.h>

#include "libpal/env/mutex_guard.h"
#include "libpal/string/str_safe.h"
#include "libpwd/pwd_log.h"

namespace {

inline bool lockout_on(const ipcheck_t *ic) { return ic != nullptr && ic->ips != nullptr; }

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
  pl_map_param_t mp = {};
  mp.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_FREE;
  ic->ips = pl_map_new(&mp);
  ic->lock = mutex_malloc();
  if (ic->ips == nullptr || ic->lock == nullptr) {
    ipcheck_exit(ic);
    return nullptr;
  }
  // A negative setting would put the end of every lock in the past.
  ic->lock_minutes = p->lock_minutes > 0 ? p->lock_minutes : IPCHECK_DEFAULT_LOCK_MINUTES;
  ic->max_ips = p->max_ips > 0 ? p->max_ips : IPCHECK_DEFAULT_MAX_IPS;
  return ic;
}

void ipcheck_exit(ipcheck_t *ic) {
  if (ic == nullptr) return;
  pl_map_exit(ic->ips);
  mutex_free(ic->lock);
  os_free(ic);
}

void ipcheck_evict_oldest(ipcheck_t *ic) {
  // The true minimum, whatever the walk order: records without failures (0)
  // go first, then those whose last failure is the oldest.
  uint64_t m = UINT64_MAX;
  pl_map_iter_t it;
  for (pl_map_first(ic->ips, &it, 0); it.key != nullptr; pl_map_next(ic->ips, &it)) {
    const uint64_t f = static_cast<const ipcheck_ip_t *>(it.value)->last_fail_ms;
    if (f < m) m = f;
  }
  // Collect first: removing entries while walking would disturb the walk.
  const int64_t n = pl_map_count(ic->ips);
  if (n <= 0) return;
  char **victims = static_cast<char **>(safe_calloc(static_cast<int>(n), sizeof(char *)));
  int count = 0;
  for (pl_map_first(ic->ips, &it, 0); it.key != nullptr && count < n; pl_map_next(ic->ips, &it))
    if (static_cast<const ipcheck_ip_t *>(it.value)->last_fail_ms == m)
      victims[count++] = safe_strdup(static_cast<const char *>(it.key));
  for (int i = 0; i < count; i++) {
    pl_map_del(ic->ips, victims[i]);
    os_free(victims[i]);
  }
  os_free(victims);
}

namespace {

// The address's record, made (after an eviction when the table is full)
// when it has none. Called with ic->lock held.
ipcheck_ip_t *record_of(ipcheck_t *ic, const char *ip, uint64_t now) {
  ipcheck_ip_t *r = static_cast<ipcheck_ip_t *>(pl_map_get_imp(ic->ips, ip));
  if (r != nullptr) return r;
  if (pl_map_count(ic->ips) >= ic->max_ips) ipcheck_evict_oldest(ic);
  r = static_cast<ipcheck_ip_t *>(safe_malloc(sizeof(ipcheck_ip_t)));
  memset(r, 0, sizeof(*r));
  r->first_seen_ms = now;
  if (pl_map_set(ic->ips, const_cast<char *>(ip), r) != 0) {
    os_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace

int ipcheck_check(ipcheck_t *ic, const char *ip, char *err) {
  if (!lockout_on(ic)) return 0;
  if (ip == nullptr) ip = "";
  MutexGuard g(ic->lock);
  const uint64_t now = os_monotonic_ms();
  ipcheck_ip_t *r = record_of(ic, ip, now);
  if (r == nullptr || r->fail_count < ic->login_fail_count) return 0;
  if (now < r->lock_until_ms) {
    if (err != nullptr)
      str_sprintf_s(err, LIBPWD_ERR_SIZE, "Login failed %d times, Please try again in %0.2f minutes", r->fail_count,
                    static_cast<double>(r->lock_until_ms - now) / 60000.0);
    return 2;
  }
  r->fail_count = 0;
  return 0;
}

int ipcheck_login_fail(ipcheck_t *ic, const char *ip, const char *user) {
  (void)user;  // named only in the login log file
  if (!lockout_on(ic)) return 0;
  if (ip == nullptr) ip = "";
  MutexGuard g(ic->lock);
  const uint64_t now = os_monotonic_ms();
  // Every failure counts, also from an address that no check has seen yet:
  // otherwise a caller that reports without checking first would never
  // lock anyone out.
  ipcheck_ip_t *r = record_of(ic, ip, now);
  if (r == nullptr) return 0;
  r->last_fail_ms = now;
  r->fail_count++;
  // In 64 bits: a lock of more than 35 minutes passes 2^31 milliseconds.
  if (r->fail_count >= ic->login_fail_count)
    r->lock_until_ms = now + static_cast<uint64_t>(ic->lock_minutes) * 60000u;
  return 0;
}

int ipcheck_login_ok(ipcheck_t *ic, const char *ip, const char *user) {
  (void)user;
  if (!lockout_on(ic)) return 0;
  if (ip == nullptr) ip = "";
  MutexGuard g(ic->lock);
  pl_map_del(ic->ips, ip);
  return 0;
}
