// The socket event loop: one thread "listen" waits on a readiness poller and
// dispatches listening, callback and connected sockets, then deletes the
// connected ones that were marked or timed out.
//
// Locking: the poller and the pool are changed only under the loop's lock.
// The loop thread holds it all the time except while it lets other threads
// in; a thread that wants in counts itself as pending, wakes the poller and
// takes the lock, and the loop yields before its next wait until nobody is
// pending. On the loop thread (callbacks, tick) the lock is already held.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "libnet/net_log.h"
#include "libnet/sock.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

struct sock_loop_sync_s {
  std::mutex lock;
  std::condition_variable idle;        // pending dropped to 0
  std::atomic<uint32_t> pending{0};    // threads waiting to take the lock
  pcond_t *started = nullptr;          // signalled by the thread when it runs
};

poller_event_t *g_sock_env = NULL;

namespace {

// Requested from pollers that serve it; the poll back-end does not.
constexpr uint32_t kExtraEvent = 0x10;
// Pause after a failed poller wait, so that a lasting failure does not spin.
constexpr unsigned kWaitErrorPauseMs = 10;

// The loop whose thread this is, if any.
thread_local poller_event_t *t_loop = nullptr;

// Serialises sock_env_init and sock_env_exit.
std::mutex g_env_lock;

[[noreturn]] void crit_exit(const char *text) {
  NET_LOG(LOG2_CRIT, "%s", text);
  // A crit record filtered out by the level does not end the process.
  exit(1);
}

poller_event_t *env() { return std::atomic_ref<poller_event_t *>(g_sock_env).load(std::memory_order_acquire); }

void set_env(poller_event_t *pe) {
  std::atomic_ref<poller_event_t *>(g_sock_env).store(pe, std::memory_order_release);
}

// Exclusive use of a loop's poller and pool for the life of the guard.
class LoopAccess {
 public:
  explicit LoopAccess(poller_event_t *pe) : sync_(pe->sync), outside_(t_loop != pe) {
    if (!outside_) return;
    sync_->pending.fetch_add(1);
    // Ends the current wait, so that the loop lets go of the lock.
    os_poller_spak(pe->poller);
    sync_->lock.lock();
  }
  ~LoopAccess() {
    if (!outside_) return;
    // Lowered under the lock: the loop tests it under the lock before it sleeps.
    sync_->pending.fetch_sub(1);
    sync_->lock.unlock();
    sync_->idle.notify_all();
  }
  LoopAccess(const LoopAccess &) = delete;
  LoopAccess &operator=(const LoopAccess &) = delete;

 private:
  sock_loop_sync_s *sync_;
  bool outside_;
};

int32_t load_i32(const int32_t &v) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(v)).load(std::memory_order_relaxed);
}

void store_i32(int32_t &v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_relaxed); }

// Deletes e and closes its socket: the loop owns the sockets of its contexts.
void drop_event(poller_event_t *pe, sock_event_t *e) {
  const os_socket_t s = e->socket;
  sock_del_event(pe, e);
  if (s) sock_close(s);
}

void sock_event_check(poller_event_t *pe) {
  const uint64_t now = os_monotonic_ms();
  const int32_t first_recv_timeout = load_i32(pe->first_recv_timeout);
  const int32_t idle_timeout = load_i32(pe->idle_timeout);
  lbuf_iter_t it;
  lbuf_iter_init(pe->events, &it);
  // The iterator has stepped past an item before handing it out.
  while (sock_event_t *e = static_cast<sock_event_t *>(lbuf_iter_next(&it))) {
    const uint64_t quiet = now >= e->last ? now - e->last : 0;
    if (e->req_del) {
      NET_LOG(LOG2_VERB, "ectx=%p req_del", (void *)e);
      drop_event(pe, e);
    } else if (e->first && first_recv_timeout > 0 && quiet >= (uint64_t)first_recv_timeout) {
      NET_LOG(LOG2_VERB, "ectx=%p first_recv_timeout=%d kill", (void *)e, (int)first_recv_timeout);
      drop_event(pe, e);
    } else if (!e->first && idle_timeout > 0 && quiet >= (uint64_t)idle_timeout) {
      NET_LOG(LOG2_VERB, "ectx=%p, idle_timeout=%d kill", (void *)e, (int)idle_timeout);
      drop_event(pe, e);
    }
  }
}

int sock_events_thread(void *arg) {
  poller_event_t *pe = static_cast<poller_event_t *>(arg);
  sock_loop_sync_s *sync = pe->sync;
  t_loop = pe;
  NET_LOG(LOG2_VERB, "==>\n");
  std::unique_lock<std::mutex> lk(sync->lock);
  pcond_signal(sync->started);
  for (;;) {
    sync->idle.wait(lk, [sync] { return sync->pending.load() == 0; });
    const int r = os_poller_wait(pe->poller, sock_events_callback, load_i32(pe->wait_ms), NULL);
    if (std::atomic_ref<uint32_t>(pe->stop).load()) break;
    if (r < 0) {
      NET_LOG(LOG2_DBG | LOG2_ERRNO, "os_poller_wait error: ");
      os_msleep(kWaitErrorPauseMs);
    }
    sock_event_check(pe);
    if (pe->tick) pe->tick(pe->tick_user);
  }
  lk.unlock();
  NET_LOG(LOG2_VERB, "<==\n");
  return 0;
}

void accept_all(os_socket_t s, const sock_listen_t *l) {
  for (;;) {
    os_ipaddr_t peer;
    os_ipaddr_clear(&peer);
    os_socket_t c = os_socket_accept(s, &peer);
    if (!c) return;
    if (l->accept_proc) {
      l->accept_proc(c, &peer, l->user);
      continue;
    }
    PL_ASSERT_TXT(l->work_proc != NULL, "tctx->work_proc!=NULL");
    char name[128];
    snprintf(name, sizeof(name), "%s_work", l->name ? l->name : "");
    os_thread_t *t = os_thread_init(name, l->work_proc, (void *)c, 0);
    if (!t) {
      NET_LOG(LOG2_ERR | LOG2_ERRNO, "os_thread_init error: ");
      // Nobody else holds the new connection.
      sock_close(c);
      return;
    }
    os_thread_exit(t);
  }
}

}  // namespace

int sock_events_callback(os_poller_t *poller, os_poller_object_t *object, uint32_t events, void *ctx) {
  PL_ASSERT_TXT(ctx != NULL, "ctx!=NULL");
  const os_socket_t s = object->handle;
  switch (*static_cast<const uint32_t *>(ctx)) {
    case SOCKET_TYPE_EVENT: {
      sock_event_t *e = static_cast<sock_event_t *>(ctx);
      e->first = 0;
      e->last = os_monotonic_ms();
      if (e->proc(s, events, e->user) < 0) sock_del_event_proc(e);
      break;
    }
    case SOCKET_TYPE_CALLBACK: {
      const sock_listen_t *l = static_cast<const sock_listen_t *>(ctx);
      PL_CHK_ASSERT(l->accept_proc, 0);
      l->accept_proc(s, NULL, l->user);
      break;
    }
    case SOCKET_TYPE_LISTEN: accept_all(s, static_cast<const sock_listen_t *>(ctx)); break;
    default: {
      (void)poller;
      char text[64];
      snprintf(text, sizeof(text), "invalid ctx=%p\n", ctx);
      crit_exit(text);
    }
  }
  return 0;
}

poller_event_t *poller_event_open(void) {
  poller_event_t *pe = static_cast<poller_event_t *>(os_malloc0((unsigned)sizeof(poller_event_t)));
  if (!pe) crit_exit("os_malloc0 failed\n");
  void *mem = os_malloc((unsigned)sizeof(sock_loop_sync_s));
  if (!mem) crit_exit("os_malloc failed\n");
  pe->sync = new (mem) sock_loop_sync_s;
  pe->sync->started = pcond_malloc();
  if (!pe->sync->started) crit_exit("pcond_malloc failed\n");
  pe->wait_ms = 1000;
  pe->poller = os_poller_init(pe);
  if (!pe->poller) crit_exit("os_poller_init failed\n");
  os_poller_attach(pe->poller);
  lbuf_param_t param = {};
  param.name = "events";
  param.item_size = (uint32_t)sizeof(sock_event_t);
  pe->events = lbuf_init(&param);
  if (!pe->events) crit_exit("lbuf_init failed");
  pe->thread = os_thread_init("listen", sock_events_thread, pe, 0);
  if (!pe->thread) crit_exit("os_thread_init failed");
  return pe;
}

int poller_event_stop(poller_event_t *pe) {
  if (!pe || !pe->thread) return 0;
  uint32_t expected = 0;
  std::atomic_ref<uint32_t>(pe->stop).compare_exchange_strong(expected, 1);
  os_poller_kill(pe->poller);
  const int r = os_thread_wait_kill_exit(pe->thread, 1000, NULL);
  if (r < 0) NET_LOG(LOG2_ERR, "os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
  pe->thread = NULL;
  if (os_thread_may_run(r)) pe->left = 1;
  return 0;
}

int poller_event_free(poller_event_t *pe) {
  if (!pe) return 0;
  if (pe->left) {
    // Its thread may still poll and run the handlers: nothing is freed.
    NET_LOG(LOG2_ERR | LOG2_NO_SHELL, "the socket loop still runs: it stays allocated\n");
    return 0;
  }
  if (pe->events) {
    lbuf_iter_t it;
    lbuf_iter_init(pe->events, &it);
    while (sock_event_t *e = static_cast<sock_event_t *>(lbuf_iter_next(&it))) {
      if (e->socket) sock_close(e->socket);
    }
  }
  if (pe->poller) os_poller_exit(pe->poller);
  if (pe->events) lbuf_exit(pe->events);
  if (pe->sync) {
    pcond_free(pe->sync->started);
    pe->sync->~sock_loop_sync_s();
    os_free(pe->sync);
  }
  os_free(pe);
  return 0;
}

int sock_env_init(void) {
  std::lock_guard<std::mutex> g(g_env_lock);
  if (env()) return 0;
  poller_event_t *pe = poller_event_open();
  set_env(pe);
  // The thread signals once it runs; waiting for that replaces a fixed sleep.
  pcond_wait(pe->sync->started, 1000);
  return 0;
}

int sock_env_exit(void) {
  NET_LOG(LOG2_VERB, "==>\n");
  std::lock_guard<std::mutex> g(g_env_lock);
  poller_event_t *pe = env();
  if (!pe) return 0;
  poller_event_stop(pe);
  set_env(NULL);
  poller_event_free(pe);
  NET_LOG(LOG2_VERB, "<==\n");
  return 0;
}

int sock_event_set_param(const sock_event_param_t *p) {
  poller_event_t *pe = env();
  PL_CHK_ASSERT(p, -1);
  if (!pe) return -1;
  store_i32(pe->first_recv_timeout, p->first_recv_timeout);
  store_i32(pe->idle_timeout, p->idle_timeout);
  LoopAccess access(pe);
  pe->tick = p->tick;
  pe->tick_user = p->tick_user;
  return 0;
}

sock_event_t *sock_add_event(os_socket_t s, unsigned events, sock_event_proc_t proc, void *user) {
  PL_CHK_ASSERT(s && proc, NULL);
  poller_event_t *pe = env();
  if (!pe) {
    NET_LOG(LOG2_ERR, "no socket event loop\n");
    sock_close(s);
    return NULL;
  }
  LoopAccess access(pe);
  sock_event_t *e = static_cast<sock_event_t *>(lbuf_slab_malloc0(pe->events));
  if (!e) {
    // NULL always means the socket is gone, whichever step failed.
    sock_close(s);
    return NULL;
  }
  e->type = SOCKET_TYPE_EVENT;
  e->proc = proc;
  e->user = user;
  e->socket = s;
  e->last = os_monotonic_ms();
  e->first = 1;
  uint32_t want = events;
  if (os_poller_support(pe->poller, kExtraEvent)) want |= kExtraEvent;
  const os_poller_object_t object = {OS_POLLER_OBJECT_SOCKET, s};
  if (os_poller_insert(pe->poller, &object, want, e) == 1) return e;
  sock_close(s);
  lbuf_free(pe->events, e);
  return NULL;
}

int sock_del_event_proc(sock_event_t *e) {
  PL_CHK_ASSERT(e, -1);
  poller_event_t *pe = env();
  if (!pe) return -1;
  LoopAccess access(pe);
  // Another thread may hold a context the loop has already deleted.
  if (t_loop != pe && !lbuf_contains(pe->events, e)) return 0;
  PL_ASSERT_TXT(e->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT");
  e->req_del = 1;
  os_poller_spak(pe->poller);
  return 0;
}

int sock_del_event(poller_event_t *pe, sock_event_t *e) {
  PL_CHK_ASSERT(pe && e, -1);
  LoopAccess access(pe);
  PL_ASSERT_TXT(e->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT");
  const os_poller_object_t object = {OS_POLLER_OBJECT_SOCKET, e->socket};
  os_poller_remove(pe->poller, &object);
  lbuf_free(pe->events, e);
  return 0;
}

int sock_add_listen(os_socket_t s, sock_listen_t *ctx) {
  PL_CHK_ASSERT(s && ctx, -1);
  poller_event_t *pe = env();
  if (!pe) return -1;
  LoopAccess access(pe);
  const os_poller_object_t object = {OS_POLLER_OBJECT_SOCKET, s};
  return os_poller_insert(pe->poller, &object, OS_POLLER_EV_READ, ctx) == 1 ? 0 : -1;
}

int sock_del_listen(os_socket_t s) {
  PL_CHK_ASSERT(s, -1);
  poller_event_t *pe = env();
  if (!pe) return -1;
  LoopAccess access(pe);
  const os_poller_object_t object = {OS_POLLER_OBJECT_SOCKET, s};
  os_poller_remove(pe->poller, &object);
  return 0;
}
