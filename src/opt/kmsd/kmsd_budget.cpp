// Budgets that keep one user from starving the others: sessions, handles
// and queued batch bytes per user, and the descriptors requests may hold in
// the whole process (the rest stays for the listener and new logins).
//
// Every count lives under KmsdBudget::mu. A user's account is shared by
// its sessions, its contexts' handles and its posted batch requests, and
// goes away with the last of them.
#include <sys/resource.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_popen.h"
#include "libpal/os/os_sysinfo.h"
#include "librdir/mfile.h"

struct KmsdUserAcct {
  int sessions = 0;
  std::map<std::string, int> peers;  // sessions per address (no zero entries)
  uint64_t mem = 0;                  // bytes the sessions' buffers hold
  int handles = 0;
  int fds = 0;  // of the server's descriptor budget
  // Bytes of posted batch requests not done yet; 64 bits, as the budget
  // may pass 4 GiB where size_t has 32.
  uint64_t batch = 0;
  std::list<KmsdBatchQueue *> queues;  // the user's batch services
};

struct KmsdBatchQueue {
  KmsdBudget *b;
  std::shared_ptr<KmsdUserAcct> user;
  int mem_mib;                // the user's memory budget
  // The service and its queue; NULL until attached and once stopped.
  libmfile_ctx_t *mfile;
  cmder_t *cmder;
  std::deque<size_t> posted;  // bytes of each node posted on it, oldest first
};

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// A limit the kernel reports as unlimited still ends at the table size.
constexpr rlim_t kFdLimitCap = 1 << 20;
// Slices of a poster's wait: the services' progress and a stop are seen
// within one.
constexpr int kBatchSliceMs = 50;
// A free of a block this large consolidates its arena and may shrink it.
constexpr unsigned kTrimBlock = 256 * 1024;
// The batch_hold test hook gives up after this, so a forgotten hold cannot
// keep a daemon from stopping.
constexpr int kHoldMaxMs = 60000;

// The user's account, made on first use; under b->mu.
std::shared_ptr<KmsdUserAcct> user_locked(KmsdBudget *b, const std::string &user) {
  std::weak_ptr<KmsdUserAcct> &w = b->users[user];
  std::shared_ptr<KmsdUserAcct> a = w.lock();
  if (a != nullptr) return a;
  // Entries of users nobody holds any more go with the next new one.
  for (auto it = b->users.begin(); it != b->users.end();) {
    if (it->second.expired() && it->first != user)
      it = b->users.erase(it);
    else
      ++it;
  }
  a = std::make_shared<KmsdUserAcct>();
  w = a;
  return a;
}

// The session's account; made at login, or for the anonymous user of a
// daemon without a user table on first use.
std::shared_ptr<KmsdUserAcct> acct_of(KmsdSession *s) {
  if (s->acct == nullptr) s->acct = kmsd_budget_user(s->srv, s->user);
  return s->acct;
}

struct Hold {
  KmsdServer *srv;
  const std::atomic<bool> *release;
};

void run_hold(void *arg) {
  Hold *h = static_cast<Hold *>(arg);
  for (int waited = 0; waited < kHoldMaxMs && !h->release->load() && !h->srv->stop.load(); waited += 10)
    usleep(10000);
  delete h;
}

// Gives back the bytes of the requests the user's services have run; under
// mu. A service runs its nodes in the order posted and only ours are
// posted on it, so the oldest entries beyond its pending count are done (a
// node posted and not yet entered only makes this count fewer).
// The heap the results of the user's services take until they are
// fetched; under mu.
uint64_t results_locked(const KmsdUserAcct *a) {
  uint64_t n = 0;
  for (const KmsdBatchQueue *q : a->queues) n += libmfile_reply_held(q->mfile);
  return n;
}

void reap_locked(KmsdUserAcct *a) {
  for (KmsdBatchQueue *q : a->queues) {
    const int pending = cmder_get_pending(q->cmder);
    for (size_t done = q->posted.size() > (size_t)pending ? q->posted.size() - (size_t)pending : 0; done > 0;
         done--) {
      a->batch -= q->posted.front();
      q->posted.pop_front();
    }
  }
}

}  // namespace

KmsdCharge::KmsdCharge(KmsdCharge &&o) noexcept
    : b(o.b), user(std::move(o.user)), handles(o.handles), fds(o.fds) {
  o.b = nullptr;
  o.handles = o.fds = 0;
}

KmsdCharge &KmsdCharge::operator=(KmsdCharge &&o) noexcept {
  if (this != &o) {
    reset();
    b = o.b;
    user = std::move(o.user);
    handles = o.handles;
    fds = o.fds;
    o.b = nullptr;
    o.handles = o.fds = 0;
  }
  return *this;
}

KmsdCharge::~KmsdCharge() { reset(); }

void KmsdCharge::reset() {
  if (b != nullptr) {
    std::lock_guard<std::mutex> g(b->mu);
    b->fds -= fds;
    if (user != nullptr) {
      user->handles -= handles;
      user->fds -= fds;
    }
  }
  b = nullptr;
  user.reset();
  handles = fds = 0;
}

void kmsd_budget_init(KmsdServer *srv) {
  KmsdBudget *b = &srv->budget;
  // Descriptors are the resource the budget shares out: take all we may.
  os_ulimit(RLIMIT_NOFILE);
  struct rlimit rl;
  rlim_t lim = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) lim = rl.rlim_cur;
  if (lim == RLIM_INFINITY || lim > kFdLimitCap) lim = kFdLimitCap;
  b->fd_limit = (int)lim;
  const int reserve = KMSD_FD_RESERVE_BASE + srv->conf.max_conn * KMSD_FD_PER_CONN;
  b->fd_budget = b->fd_limit - reserve;
  if (b->fd_budget < b->fd_limit / 4) {
    // A limit too low for max_conn: serve anyway, with a quarter for
    // requests, and say what to change.
    b->fd_budget = b->fd_limit / 4;
    KMSD_LOG(LOG2_WARN,
             "descriptor limit %d is low for max_conn=%d (%d kept for connections): raise the limit (ulimit -n) "
             "or lower max_conn\n",
             b->fd_limit, srv->conf.max_conn, reserve);
  }
  KMSD_LOG(LOG2_INFO, "descriptor limit %d, %d for open handles and services\n", b->fd_limit, b->fd_budget);
  b->cpus.cpus = std::max(1, os_get_cpu_usable());
}

std::shared_ptr<KmsdUserAcct> kmsd_budget_user(KmsdServer *srv, const std::string &user) {
  std::lock_guard<std::mutex> g(srv->budget.mu);
  return user_locked(&srv->budget, user);
}

bool kmsd_budget_login(KmsdSession *s) {
  KmsdServer *srv = s->srv;
  std::shared_ptr<KmsdUserAcct> a = kmsd_budget_user(srv, s->user);
  const int per_ip = kmsd_user_conn_per_ip(srv->conf);
  const int cap = kmsd_user_sessions_cap(srv->conf);
  bool from_peer = false;
  {
    std::lock_guard<std::mutex> g(srv->budget.mu);
    const auto it = a->peers.find(s->peer);
    from_peer = it != a->peers.end() && it->second >= per_ip;
    if (a->sessions < cap && !from_peer) {
      a->sessions++;
      a->peers[s->peer]++;
      s->acct = a;
      s->counted = true;
      return true;
    }
  }
  char text[200];
  if (from_peer)
    snprintf(text, sizeof(text), "too many connections: user [%.64s] has %d sessions from %s, try again later",
             s->user.c_str(), per_ip, s->peer.c_str());
  else
    snprintf(text, sizeof(text), "too many connections: user [%.64s] has %d sessions, try again later",
             s->user.c_str(), cap);
  KMSD_LOG(LOG2_WARN, "peer %s refused: %s\n", s->peer.c_str(), text);
  kmsd_reply_error(s, VERR_TOO_MANY_CONNECTIONS, text);
  return false;
}

void kmsd_budget_logout(KmsdSession *s) {
  if (!s->counted) return;
  std::lock_guard<std::mutex> g(s->srv->budget.mu);
  KmsdUserAcct *a = s->acct.get();
  a->sessions--;
  const auto it = a->peers.find(s->peer);
  if (it != a->peers.end() && --it->second <= 0) a->peers.erase(it);
  a->mem -= s->mem_held;
  s->mem_held = 0;
  s->counted = false;
}

namespace {

// Counts bytes when they fit (see kmsd_budget_mem_take); else false with
// what the user holds in *held, results not fetched in *results.
bool mem_fits(KmsdSession *s, uint64_t bytes, uint64_t *held, uint64_t *results_out) {
  if (!s->counted) return true;
  KmsdServer *srv = s->srv;
  KmsdUserAcct *a = s->acct.get();
  const uint64_t cap = (uint64_t)srv->conf.mem_mib_per_user * kMiB;
  std::lock_guard<std::mutex> g(srv->budget.mu);
  // Results the user's services put out and nobody fetched yet are the
  // user's memory as much as the sessions' buffers are.
  const uint64_t results = results_locked(a);
  // The budget holds at least two of the largest requests, each with its
  // session's TLS reader and writer: one alone always fits. A session that
  // is its user's only holder of buffers passes while the results and the
  // request fit: its own buffers are bounded, and may take the room the
  // floor keeps beside the request.
  if (a->mem + results + bytes <= cap || (a->mem == s->mem_held && results + bytes <= cap)) {
    a->mem += bytes;
    s->mem_held += bytes;
    return true;
  }
  *held = a->mem + results;
  *results_out = results;
  return false;
}

}  // namespace

bool kmsd_budget_mem_fits(KmsdSession *s, uint64_t bytes) {
  uint64_t held = 0, results = 0;
  return mem_fits(s, bytes, &held, &results);
}

bool kmsd_budget_mem_take(KmsdSession *s, uint64_t bytes) {
  KmsdServer *srv = s->srv;
  uint64_t held = 0, results = 0;
  if (mem_fits(s, bytes, &held, &results)) return true;
  char why[96] = "";
  if (results >= kMiB)
    snprintf(why, sizeof(why), " (%llu MiB of it batch results not fetched)", (unsigned long long)(results / kMiB));
  char text[400];
  snprintf(text, sizeof(text),
           "out of memory: user [%.64s] holds %llu MiB of request and reply buffers, %llu MiB more exceed the "
           "budget of %d MiB, try again later%s",
           s->user.c_str(), (unsigned long long)(held / kMiB), (unsigned long long)((bytes + kMiB - 1) / kMiB),
           srv->conf.mem_mib_per_user, why);
  KMSD_LOG(LOG2_WARN, "peer %s: %s\n", s->peer.c_str(), text);
  kmsd_reply_error(s, VERR_NO_MEMORY, text);
  return false;
}

void kmsd_budget_mem_set(KmsdSession *s, uint64_t held) {
  if (!s->counted) return;
  std::lock_guard<std::mutex> g(s->srv->budget.mu);
  s->acct->mem = s->acct->mem - s->mem_held + held;
  s->mem_held = held;
}

namespace {

// kmsd_budget_take; a refusal is logged and answered when say is set.
bool budget_take(KmsdSession *s, int handles, int fds, KmsdCharge *c, bool say) {
  KmsdServer *srv = s->srv;
  KmsdBudget *b = &srv->budget;
  std::shared_ptr<KmsdUserAcct> a = acct_of(s);
  char text[200];
  {
    std::lock_guard<std::mutex> g(b->mu);
    // No user may hold more than half of the server's descriptors, however
    // high their own handle budget: on a host with a low limit one user
    // would otherwise take them all and every other user's opens would fail.
    const bool user_ok = a->handles + handles <= srv->conf.max_handles_per_user;
    const bool share_ok = fds == 0 || a->fds + fds <= std::max(1, b->fd_budget / 2);
    const bool fds_ok = b->fds + fds <= b->fd_budget;
    if (user_ok && share_ok && fds_ok) {
      a->handles += handles;
      a->fds += fds;
      b->fds += fds;
      // Give back what c held here, under the lock already taken:
      // c->reset() would take it again and stall the whole daemon.
      if (c->b != nullptr) {
        c->b->fds -= c->fds;
        if (c->user != nullptr) {
          c->user->handles -= c->handles;
          c->user->fds -= c->fds;
        }
      }
      c->b = b;
      c->user = a;
      c->handles = handles;
      c->fds = fds;
      return true;
    }
    if (!say) return false;
    if (!user_ok)
      snprintf(text, sizeof(text), "too many open handles: user [%.64s] holds %d", s->user.c_str(),
               srv->conf.max_handles_per_user);
    else if (!share_ok)
      snprintf(text, sizeof(text), "too many open files: user [%.64s] holds half of the server's %d descriptors",
               s->user.c_str(), b->fd_budget);
    else
      snprintf(text, sizeof(text), "too many open files on the server: all %d descriptors for requests are in use",
               b->fd_budget);
  }
  KMSD_LOG(LOG2_WARN, "peer %s: %s\n", s->peer.c_str(), text);
  kmsd_reply_error(s, VERR_TOO_MANY_OPEN_FILES, text);
  return false;
}

}  // namespace

bool kmsd_budget_take(KmsdSession *s, int handles, int fds, KmsdCharge *c) {
  return budget_take(s, handles, fds, c, true);
}

bool kmsd_budget_try_take(KmsdSession *s, int handles, int fds, KmsdCharge *c) {
  return budget_take(s, handles, fds, c, false);
}

KmsdBatchQueue *kmsd_batch_queue_new(KmsdSession *s) {
  return new KmsdBatchQueue{&s->srv->budget, acct_of(s), s->srv->conf.mem_mib_per_user, nullptr, nullptr, {}};
}

void kmsd_batch_queue_attach(KmsdBatchQueue *q, libmfile_ctx_t *mfile) {
  std::lock_guard<std::mutex> g(q->b->mu);
  q->mfile = mfile;
  q->cmder = mfile->cmder;
  q->user->queues.push_back(q);
}

void kmsd_batch_queue_stop(KmsdBatchQueue *q) {
  if (q == nullptr) return;
  std::lock_guard<std::mutex> g(q->b->mu);
  if (q->cmder != nullptr) q->user->queues.remove(q);
  q->mfile = nullptr;
  q->cmder = nullptr;
}

int kmsd_batch_reply_room(void *user, size_t queued, uint32_t len) {
  (void)queued;  // counted among the user's results
  KmsdBatchQueue *q = static_cast<KmsdBatchQueue *>(user);
  std::lock_guard<std::mutex> g(q->b->mu);
  const KmsdUserAcct *a = q->user.get();
  return a->mem + results_locked(a) + len <= (uint64_t)q->mem_mib * kMiB ? 1 : 0;
}

void kmsd_batch_queue_free(KmsdBatchQueue *q) {
  if (q == nullptr) return;
  kmsd_batch_queue_stop(q);
  {
    std::lock_guard<std::mutex> g(q->b->mu);
    for (const size_t n : q->posted) q->user->batch -= n;
  }
  q->b->room.notify_all();
  delete q;
}

bool kmsd_batch_take(KmsdSession *s, KmsdBatchQueue *q, size_t bytes) {
  KmsdServer *srv = s->srv;
  KmsdBudget *b = &srv->budget;
  KmsdUserAcct *a = q->user.get();
  const uint64_t cap = (uint64_t)srv->conf.batch_mib_per_user * kMiB;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(srv->conf.batch_wait);
  uint64_t queued = 0;
  uint64_t results = 0;
  // What ended the wait before its time: a stop, the context's stop, or a
  // reload that took the session's right away.
  enum { kFull, kStop, kCtxStop, kRevoked } end = kFull;
  {
    std::unique_lock<std::mutex> g(b->mu);
    for (;;) {
      // Looked for first and at every wake, as before every request: a
      // wait as long as batch_wait must not keep a stop or a reload from
      // the session, and a service about to be stopped takes no more work.
      if (srv->stop.load()) {
        end = kStop;
        break;
      }
      if (s->ctx->stop.load()) {
        end = kCtxStop;
        break;
      }
      if (srv->users_gen.load() != s->users_gen || s->revoked) {
        g.unlock();
        const bool entitled = kmsd_session_entitled(s);
        g.lock();
        if (!entitled) {
          end = kRevoked;
          break;
        }
        continue;
      }
      reap_locked(a);
      // A request alone over the budget still passes on an empty queue.
      if (a->batch == 0 || a->batch + bytes <= cap) {
        a->batch += bytes;
        return true;
      }
      if (std::chrono::steady_clock::now() >= by) break;
      b->room.wait_for(g, std::chrono::milliseconds(kBatchSliceMs));
    }
    queued = a->batch;
    results = results_locked(a);
  }
  char text[256];
  switch (end) {
    case kStop:
      kmsd_reply_error(s, VERR_SERVICE_STOPPING, "batch request not taken: the daemon is stopping");
      return false;
    case kCtxStop:
      kmsd_reply_error(s, VERR_CANCELLED, "batch request not taken: the context was asked to stop");
      return false;
    case kRevoked:
      // Logged by the reload's look; the session ends after this reply.
      snprintf(text, sizeof(text), "batch request not taken: user [%.64s] lost the right to this session in a reload "
               "of the user table",
               s->user.c_str());
      kmsd_reply_error(s, VERR_ACCESS_DENIED, text);
      return false;
    case kFull:
      break;
  }
  // Requests wait behind results nobody fetched: the service runs no
  // further while they fill the memory budget.
  char why[96] = "";
  if (results >= kMiB)
    snprintf(why, sizeof(why), ", behind %llu MiB of results not fetched", (unsigned long long)(results / kMiB));
  snprintf(text, sizeof(text), "too many batch requests queued: user [%.64s] has %llu KiB waiting (budget %d MiB)%s",
           s->user.c_str(), (unsigned long long)(queued / 1024), srv->conf.batch_mib_per_user, why);
  KMSD_LOG(LOG2_WARN, "peer %s: %s\n", s->peer.c_str(), text);
  kmsd_reply_error(s, VERR_TOO_MANY_REQUESTS, text);
  return false;
}

void kmsd_budget_wake(KmsdServer *srv) {
  // Under the lock: a waiter between its look and its wait is not missed.
  { std::lock_guard<std::mutex> g(srv->budget.mu); }
  srv->budget.room.notify_all();
}

void kmsd_batch_posted(KmsdBatchQueue *q, size_t bytes, bool posted) {
  {
    std::lock_guard<std::mutex> g(q->b->mu);
    if (posted)
      q->posted.push_back(bytes);
    else
      q->user->batch -= bytes;
  }
  if (!posted) q->b->room.notify_all();
}

void kmsd_batch_hold(KmsdSession *s, KmsdBatchQueue *q, const std::atomic<bool> *release) {
  if (!s->srv->conf.batch_hold) return;
  Hold *h = new Hold{s->srv, release};
  if (cmder_post_func(q->cmder, "kmsd_batch_hold", run_hold, h) != 0) {
    delete h;
    return;
  }
  // A node of the service's queue like the requests: it holds no bytes.
  kmsd_batch_posted(q, 0, true);
}

namespace {

// Frees the buffers and batch rings kept for reuse (each goes back to the
// heap of the thread that made it).
void drop_kept() {
  kmsd_buf_pool_drop();
  libmfile_rings_drop();
}

}  // namespace

void kmsd_mem_trim(bool all) {
#ifdef __GLIBC__
  // malloc_trim returns the free pages inside every arena but shrinks only
  // the main heap at its top, and a thread's arena keeps what is freed at its
  // top until that passes the trim threshold, which the daemon sets high to
  // keep its big buffers. A block freed while the threshold is 0 shrinks the
  // heap it came from (the kept buffers are freed then; the session's own
  // were made on its thread, whose heap the block below shrinks); then the
  // daemon's settings come back.
  static std::mutex mu;  // one lowers and restores the threshold at a time
  std::lock_guard<std::mutex> g(mu);
  mallopt(M_TRIM_THRESHOLD, 0);
  if (all) drop_kept();
  os_free(os_malloc(kTrimBlock));
  pl_malloc_keep_big_blocks();
  if (all) malloc_trim(0);
#else
  if (all) drop_kept();
#endif
}

void kmsd_mem_released(KmsdServer *srv) {
  srv->trim_due.store(true);
  if (srv->serving.load() == 0 && srv->trim_due.exchange(false)) kmsd_mem_trim(true);
}

void kmsd_mem_session_end(KmsdServer *srv, bool big) {
  if (big) srv->trim_due.store(true);
  const bool last = srv->serving.fetch_sub(1) == 1;
  if (last && srv->trim_due.exchange(false))
    kmsd_mem_trim(true);
  else if (big)
    kmsd_mem_trim(false);
}

void kmsd_mem_tick(KmsdServer *srv) {
  constexpr uint64_t kTrimGapMs = 1000;
  const uint64_t now = os_monotonic_ms();
  if (now - srv->trimmed_at < kTrimGapMs || !srv->trim_due.exchange(false)) return;
  srv->trimmed_at = now;
  kmsd_mem_trim(true);
}
