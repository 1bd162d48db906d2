// Session contexts that outlive their connection: registration under a
// random id, parking when the connection breaks, and the commands a
// reconnecting client uses to find out what became of its last request and
// to continue the context on its new connection.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/rt/hash/file_hash.h"

namespace {

// How long an attach waits for the old connection to let go of a context.
constexpr int kAttachWaitMs = 3000;

void ctx_free(KmsdServer *srv, KmsdCtx *ctx) {
  const bool services = ctx->svc != nullptr;
  // A daemon that stops does not wait for the rest of a posted batch.
  if (srv->stop.load()) kmsd_svc_cancel(ctx->svc, "the daemon stops");
  kmsd_svc_free(ctx->svc);
  delete ctx;  // the handles close their descriptors and give back their budget
  // The services' buffers and queues may have been large.
  if (services) kmsd_mem_released(srv);
}

// A fresh id that is not 0 and not registered; under ctx_mu.
uint64_t new_id(KmsdServer *srv) {
  for (;;) {
    uint64_t id = 0;
    if (getrandom(&id, sizeof(id), 0) != (ssize_t)sizeof(id)) id = ((uint64_t)random() << 32) ^ (uint64_t)random();
    if (id != 0 && srv->ctxs.count(id) == 0) return id;
  }
}

// The oldest parked context, of user when user is not NULL; end() when
// there is none. Under ctx_mu.
std::map<uint64_t, KmsdCtx *>::iterator oldest_parked(KmsdServer *srv, const std::string *user) {
  auto oldest = srv->ctxs.end();
  for (auto it = srv->ctxs.begin(); it != srv->ctxs.end(); ++it) {
    const KmsdCtx *c = it->second;
    if (c->owned || (user != nullptr && c->user != *user)) continue;
    if (oldest == srv->ctxs.end() || c->parked_at < oldest->second->parked_at) oldest = it;
  }
  return oldest;
}

// How long a parked context waits for its client.
uint64_t park_ms(const KmsdServer *srv) { return (uint64_t)srv->conf.park_timeout * 1000u; }

// Parked contexts past their time, or the oldest beyond the counts (a
// user's own, then all); under ctx_mu. Returned for freeing outside the lock.
std::vector<KmsdCtx *> take_expired(KmsdServer *srv, uint64_t now) {
  std::vector<KmsdCtx *> out;
  std::map<std::string, size_t> per_user;
  for (auto it = srv->ctxs.begin(); it != srv->ctxs.end();) {
    KmsdCtx *c = it->second;
    if (!c->owned && now - c->parked_at >= park_ms(srv)) {
      out.push_back(c);
      it = srv->ctxs.erase(it);
    } else {
      if (!c->owned) per_user[c->user]++;
      ++it;
    }
  }
  size_t parked = 0;
  // One user's broken connections must not push the others' contexts out.
  const size_t user_max = (size_t)srv->conf.max_parked_per_user;
  for (auto &pu : per_user) {
    for (; pu.second > user_max; pu.second--) {
      const auto oldest = oldest_parked(srv, &pu.first);
      out.push_back(oldest->second);
      srv->ctxs.erase(oldest);
    }
    parked += pu.second;
  }
  for (; parked > KMSD_CTX_PARKED_MAX; parked--) {
    const auto oldest = oldest_parked(srv, nullptr);
    out.push_back(oldest->second);
    srv->ctxs.erase(oldest);
  }
  return out;
}

// When the first parked context's time is up; 0 when none is parked.
// Under ctx_mu.
uint64_t next_due(const KmsdServer *srv) {
  uint64_t due = 0;
  for (const auto &kv : srv->ctxs) {
    const KmsdCtx *c = kv.second;
    if (c->owned) continue;
    const uint64_t at = c->parked_at + park_ms(srv);
    if (due == 0 || at < due) due = at;
  }
  return due;
}

// The parked contexts' timer: sleeps until the first one's time is up (or
// a context is parked), then ends those whose time is up. Freeing runs
// outside the lock: it closes files and waits for services.
int ctx_timer_main(void *arg) {
  KmsdServer *srv = static_cast<KmsdServer *>(arg);
  // Signals belong to the listener's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lk(srv->ctx_mu);
  while (!srv->ctx_timer_quit) {
    const uint64_t now = os_monotonic_ms();
    std::vector<KmsdCtx *> gone = take_expired(srv, now);
    if (!gone.empty()) {
      lk.unlock();
      for (KmsdCtx *c : gone) {
        KMSD_LOG(LOG2_INFO, "parked context %llu of user [%.64s] not continued within %d s: it ends\n",
                 (unsigned long long)c->id, StrShown(c->user).c_str(), srv->conf.park_timeout);
        ctx_free(srv, c);
      }
      lk.lock();
      continue;
    }
    const uint64_t due = next_due(srv);
    if (due == 0)
      srv->ctx_due.wait(lk);
    else if (due > now)
      srv->ctx_due.wait_for(lk, std::chrono::milliseconds(due - now));
  }
  return 0;
}

// Whether s may name c by its id: the user who registered it, logged in
// with the same read_only state (a read-only session must not write
// through handles a writable one opened) and the same identity (a confined
// session must not take over threads and handles that act as root).
bool owned_by(const KmsdCtx *c, const KmsdSession *s) {
  const KmsdIdentity &a = c->ident;
  const KmsdIdentity &b = s->id;
  return c->user == s->user && c->read_only == s->read_only && a.owners == b.owners && a.switched == b.switched &&
         a.uid == b.uid && a.gid == b.gid;
}

// The context named by an id text ("0": the session's own); NULL when the
// text is no id or the context is unknown or not the session's to name.
// Another user's context is answered exactly as an unknown id, so that ids
// cannot be probed. Under ctx_mu.
KmsdCtx *find(KmsdSession *s, const std::string &arg) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long id = strtoull(arg.c_str(), &end, 10);
  if (arg.empty() || errno != 0 || end == nullptr || *end != '\0') return nullptr;
  if (id == 0) return s->ctx;
  const auto it = s->srv->ctxs.find(id);
  if (it == s->srv->ctxs.end() || !owned_by(it->second, s)) return nullptr;
  return it->second;
}

void reply_not_found(KmsdSession *s) { kmsd_reply_error(s, VERR_NOT_FOUND, "not found"); }

// Why the user's context c may not be continued under the user table as it
// stands (now: the user's entry, NULL when removed); NULL when it may. A
// daemon without a user table has nothing to compare.
const char *changed_since(const KmsdSession *s, const KmsdCtx *c, const KmsdUser *now) {
  if (s->srv->users == nullptr || c->user != s->user) return nullptr;
  return kmsd_user_change(c->entry, now);
}

// The user's own context arg names, when the user table no longer gives
// its user the root and identity it was opened under (a reload removed
// them, or moved either): the reply is then the refusal with the reason,
// and true. Only the user who registered it learns of the id this way;
// anyone else gets the answer of an unknown id. A change of read_only
// alone is not one: such a context is named as before (find).
bool refuse_moved(KmsdSession *s, const std::string &arg) {
  KmsdServer *srv = s->srv;
  if (srv->users == nullptr) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long id = strtoull(arg.c_str(), &end, 10);
  if (arg.empty() || errno != 0 || end == nullptr || *end != '\0' || id == 0) return false;
  KmsdUser now;
  const bool listed = kmsd_users_get(srv->users, s->user, &now);
  const char *why = nullptr;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    const auto it = srv->ctxs.find(id);
    const KmsdCtx *c = it != srv->ctxs.end() && it->second != s->ctx ? it->second : nullptr;
    if (c == nullptr || c->user != s->user) return false;
    why = c->dropped != nullptr ? c->dropped : kmsd_user_moved(c->entry, listed ? &now : nullptr);
  }
  if (why == nullptr) return false;
  KMSD_LOG(LOG2_WARN, "peer %s: context %llu not continued: user [%.64s] %s\n", s->peer.c_str(), id,
           s->user.c_str(), why);
  const std::string text = std::string("context not continued: ") + why;
  kmsd_reply_error(s, VERR_ACCESS_DENIED, text.c_str());
  return true;
}

// Moves the connection onto the context arg names. false when it cannot
// (reply filled).
bool attach(KmsdSession *s, const std::string &arg) {
  KmsdServer *srv = s->srv;
  const uint64_t by = os_monotonic_ms() + kAttachWaitMs;
  KmsdUser now;
  const bool listed = srv->users != nullptr && kmsd_users_get(srv->users, s->user, &now);
  KmsdCtx *target = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(srv->ctx_mu);
      // The user's own context, opened under rights the table no longer
      // gives: refused with the reason while that stands (the user may
      // know; nobody else learns of the id).
      char *end = nullptr;
      const unsigned long long id = strtoull(arg.c_str(), &end, 10);
      const auto it = end != nullptr && *end == '\0' && id != 0 ? srv->ctxs.find(id) : srv->ctxs.end();
      const KmsdCtx *c = it != srv->ctxs.end() && it->second != s->ctx ? it->second : nullptr;
      const char *why = c == nullptr || c->user != s->user ? nullptr
                        : c->dropped != nullptr          ? c->dropped
                                                         : changed_since(s, c, listed ? &now : nullptr);
      if (why != nullptr) {
        KMSD_LOG(LOG2_WARN, "peer %s: context %llu not continued: user [%.64s] %s\n", s->peer.c_str(), id,
                 s->user.c_str(), why);
        const std::string text = std::string("context not continued: ") + why;
        kmsd_reply_error(s, VERR_ACCESS_DENIED, text.c_str());
        return false;
      }
      target = find(s, arg);
      if (target == nullptr || target == s->ctx) {
        reply_not_found(s);
        return false;
      }
      if (!target->owned) {
        target->owned = true;
        target->stop = false;
        break;
      }
    }
    // Its old connection has not noticed the break yet.
    if (os_monotonic_ms() >= by) {
      kmsd_reply_error(s, VERR_INVALID_STATE, "context still in use");
      return false;
    }
    usleep(20000);
  }
  KmsdCtx *old = s->ctx;
  // The attach itself counts on the context it continues.
  target->requests++;
  s->ctx = target;
  s->attached = true;
  // From the next request on, data is packed as the context's client packs.
  if (target->pack != s->codec.name) s->pending_pack = target->pack;
  KMSD_LOG(LOG2_INFO, "peer %s continues context %llu after %llu requests\n", s->peer.c_str(),
           (unsigned long long)target->id, (unsigned long long)target->requests.load() - 1);
  kmsd_ctx_release(srv, old, false);
  return true;
}

}  // namespace

KmsdHandle::~KmsdHandle() {
  if (dirp != nullptr) closedir(static_cast<DIR *>(dirp));  // owns fd then
  else if (fd >= 0) close(fd);
  if (hash != nullptr) file_hash_close(static_cast<file_hash_t *>(hash));
  // A write nobody closed was never finished: it does not replace the file.
  kmsd_handle_discard(this);
}

KmsdCtx *kmsd_ctx_new(void) { return new KmsdCtx(); }

void kmsd_ctx_release(KmsdServer *srv, KmsdCtx *ctx, bool may_park) {
  if (ctx == nullptr) return;
  std::vector<KmsdCtx *> gone;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    ctx->running = false;
    if (may_park && ctx->id != 0 && srv->ctxs.count(ctx->id) != 0 && !srv->stop.load()) {
      kmsd_ctx_drop_superseded_writes(ctx);
      ctx->owned = false;
      ctx->parked_at = os_monotonic_ms();
      ctx = nullptr;
      srv->ctx_due.notify_one();
    } else if (ctx->id != 0) {
      srv->ctxs.erase(ctx->id);
    }
    gone = take_expired(srv, os_monotonic_ms());
  }
  if (ctx != nullptr) ctx_free(srv, ctx);
  for (KmsdCtx *c : gone) ctx_free(srv, c);
}

void kmsd_ctx_retire(KmsdServer *srv, KmsdCtx *ctx, const char *why) {
  if (ctx == nullptr) return;
  KmsdSvc *svc = nullptr;
  std::map<uint64_t, std::unique_ptr<KmsdHandle>> handles;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    if (ctx->id != 0 && srv->ctxs.count(ctx->id) != 0) {
      ctx->dropped = why;
      svc = ctx->svc;
      ctx->svc = nullptr;
      handles = std::move(ctx->handles);
      ctx->handles.clear();
      kmsd_identity_grants_end(&ctx->dir_grants);
    }
  }
  kmsd_svc_cancel(svc, why);
  kmsd_svc_free(svc);
  handles.clear();  // unfinished writes are dropped, the old files stay
  if (svc != nullptr) kmsd_mem_released(srv);
  kmsd_ctx_release(srv, ctx, ctx->dropped != nullptr);
}

void kmsd_ctx_prune(KmsdServer *srv) {
  std::vector<KmsdCtx *> gone;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    if (srv->ctxs.empty()) return;
    gone = take_expired(srv, os_monotonic_ms());
  }
  for (KmsdCtx *c : gone) ctx_free(srv, c);
}

void kmsd_ctx_reload(KmsdServer *srv) {
  if (srv->users == nullptr) return;
  struct Dropped {
    uint64_t id;
    std::string user;
    const char *why;
    KmsdSvc *svc;
    std::map<uint64_t, std::unique_ptr<KmsdHandle>> handles;
  };
  std::vector<Dropped> gone;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    for (auto &kv : srv->ctxs) {
      KmsdCtx *c = kv.second;
      if (c->owned || c->dropped != nullptr) continue;
      KmsdUser now;
      const bool listed = kmsd_users_get(srv->users, c->user, &now);
      // Made read-only, a parked context keeps what it holds: continued
      // once its user may write again, refused until then (attach).
      KmsdUser was = c->entry;
      if (listed) was.read_only = now.read_only;
      const char *why = kmsd_user_change(was, listed ? &now : nullptr);
      if (why == nullptr) continue;
      c->dropped = why;
      gone.push_back(Dropped{c->id, c->user, why, c->svc, std::move(c->handles)});
      c->svc = nullptr;
      c->handles.clear();
      // Its user's directories opened up for it close again now, not when
      // the context's time is up.
      kmsd_identity_grants_end(&c->dir_grants);
    }
  }
  for (Dropped &x : gone) {
    KMSD_LOG(LOG2_NOTI, "reload: user [%.64s] %s: parked context %llu gives up its files and services\n",
             x.user.c_str(), x.why, (unsigned long long)x.id);
    kmsd_svc_cancel(x.svc, x.why);
    const bool services = x.svc != nullptr;
    kmsd_svc_free(x.svc);
    x.handles.clear();  // unfinished writes are dropped, the old files stay
    if (services) kmsd_mem_released(srv);
  }
}

int kmsd_ctx_timer_start(KmsdServer *srv) {
  srv->ctx_timer_quit = false;
  srv->ctx_timer = os_thread_init("kmsd_ctx_timer", ctx_timer_main, srv, 0);
  return srv->ctx_timer != nullptr ? 0 : -1;
}

void kmsd_ctx_timer_stop(KmsdServer *srv) {
  if (srv->ctx_timer == nullptr) return;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    srv->ctx_timer_quit = true;
    srv->ctx_due.notify_one();
  }
  os_thread_wait(srv->ctx_timer, -1, nullptr);
  os_thread_exit(srv->ctx_timer);
  srv->ctx_timer = nullptr;
}

void kmsd_ctx_free_all(KmsdServer *srv) {
  std::vector<KmsdCtx *> gone;
  {
    std::lock_guard<std::mutex> g(srv->ctx_mu);
    for (const auto &kv : srv->ctxs) gone.push_back(kv.second);
    srv->ctxs.clear();
  }
  for (KmsdCtx *c : gone) ctx_free(srv, c);
}

void kmsd_ctx_ioctl2(KmsdSession *s, uint32_t cmd, const std::string &arg, int32_t olen) {
  KmsdServer *srv = s->srv;
  switch (cmd) {
    case KMSD_IOCTL2_ENABLE_CTX:
      s->ctx->enable_step1 = true;
      kmsd_reply_start(&s->rb, 0, "");
      kmsd_msg_add_bin(&s->rb, "data", "", 0);
      return;
    case KMSD_IOCTL2_GET_CTX: {
      if (!s->ctx->enable_step1) {
        kmsd_reply_error(s, VERR_INVALID_STATE, "enable step 1 first");
        return;
      }
      uint64_t id;
      std::vector<KmsdCtx *> gone;
      {
        std::lock_guard<std::mutex> g(srv->ctx_mu);
        if (s->ctx->id == 0) {
          s->ctx->id = new_id(srv);
          s->ctx->user = s->user;
          s->ctx->read_only = s->read_only;
          s->ctx->ident = s->id;
          s->ctx->entry = s->entry;
          srv->ctxs[s->ctx->id] = s->ctx;
        }
        id = s->ctx->id;
        gone = take_expired(srv, os_monotonic_ms());
      }
      for (KmsdCtx *c : gone) ctx_free(srv, c);
      kmsd_reply_data(s, nullptr, cmd, std::to_string((unsigned long long)id), olen);
      return;
    }
    case KMSD_IOCTL2_GET_LAST_CMD_IDX: {
      uint64_t n = 0;
      if (refuse_moved(s, arg)) return;
      {
        std::lock_guard<std::mutex> g(srv->ctx_mu);
        KmsdCtx *c = find(s, arg);
        if (c == nullptr) {
          reply_not_found(s);
          return;
        }
        n = c->requests.load();
        // This request itself is not one the context executed before.
        if (c == s->ctx && n > 0) n--;
      }
      kmsd_reply_data(s, nullptr, cmd, std::to_string((unsigned long long)n), olen);
      return;
    }
    case KMSD_IOCTL2_CTX_RUN_STATUS:
    case KMSD_IOCTL2_CTX_REQ_STOP: {
      bool running = false;
      if (refuse_moved(s, arg)) return;
      {
        std::lock_guard<std::mutex> g(srv->ctx_mu);
        KmsdCtx *c = find(s, arg);
        if (c == nullptr) {
          reply_not_found(s);
          return;
        }
        if (c != s->ctx) {
          running = c->running.load();
          if (cmd == KMSD_IOCTL2_CTX_REQ_STOP && c->owned) c->stop = true;
        }
      }
      if (cmd == KMSD_IOCTL2_CTX_REQ_STOP) {
        kmsd_reply_start(&s->rb, 0, "");
        kmsd_msg_add_bin(&s->rb, "data", "", 0);
      } else {
        kmsd_reply_data(s, nullptr, cmd, running ? "1" : "0", olen);
      }
      // A session of the context waiting for batch room gives up now.
      if (cmd == KMSD_IOCTL2_CTX_REQ_STOP) kmsd_budget_wake(srv);
      return;
    }
    case KMSD_IOCTL2_ATTACH_CTX:
      if (attach(s, arg)) {
        kmsd_reply_start(&s->rb, 0, "");
        kmsd_msg_add_bin(&s->rb, "data", "", 0);
      }
      return;
    case KMSD_IOCTL2_ATTACH_CTX_REPLY:
      // No reply of its own: the stored reply of the context goes out, or,
      // when the context has none, nothing at all.
      if (attach(s, arg)) {
        if (s->ctx->last_reply.empty())
          s->send_none = true;
        else
          s->send_stored = true;
      }
      return;
    default:
      kmsd_reply_unsupported_ioctl2(s, cmd);
      return;
  }
}
