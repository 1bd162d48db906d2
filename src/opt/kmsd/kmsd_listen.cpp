// The listeners (plain and TLS) and the accept loop: one thread per
// connection up to the caps (in all and per peer address), a short refusal
// thread for a client over one, signals seen between accepts.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_thread.h"

namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<int> g_reload{0};
// Made readable by every signal the daemon acts on, and polled by the
// listener with its sockets: a signal that comes while the listener is
// busy between two polls (trimming the heap, reaping threads) ends the next
// poll at once instead of being seen only when it times out.
int g_signal_fd = -1;

void note_signal() {
  if (g_signal_fd < 0) return;
  const int saved = errno;
  const uint64_t one = 1;
  ssize_t n = write(g_signal_fd, &one, sizeof(one));
  (void)n;
  errno = saved;
}

void on_stop(int sig) {
  g_stop_signal.store(sig);
  note_signal();
}
void on_hup(int) {
  g_reload.store(1);
  note_signal();
}

void install_signals() {
  g_signal_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_hup;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

int open_listener(const std::string &addr, int port) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const std::string svc = std::to_string(port);
  if (getaddrinfo(addr.c_str(), svc.c_str(), &hints, &res) != 0 || res == nullptr) {
    KMSD_LOG(LOG2_ERR, "listen address [%s] does not resolve\n", addr.c_str());
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    KMSD_LOG(LOG2_ERR | LOG2_ERRNO, "listen on [%s]:%d failed: ", addr.c_str(), port);
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

std::string peer_text(const sockaddr_storage &ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, host, sizeof(host));
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, host, sizeof(host));
  return host;
}

// A session's stack. Sessions hold no large buffers on the stack. Should no
// stack of the listener's be mapped, the C library's cache of ended threads'
// stacks (a few tens of MiB) holds one at this size for every session of a
// busy daemon.
constexpr uint32_t kSessionStack = 512 * 1024;

// The session threads' stacks: the listener starts each session on one of
// its own and takes it back once it has joined the thread. A stack of the C
// library is given back to the system as its thread ends, page by page (an
// madvise that stops every processor running a daemon thread to flush its
// address cache), and the next session on it faults those pages in again;
// one of these keeps them for the next session. The spares go back to the
// system once no session has ended for kIdleStackMs. Listener thread only.
class StackPool {
 public:
  ~StackPool() { release(); }
  // A spare stack or a new one; NULL when none can be mapped.
  void *take() {
    if (spare_.empty()) return os_thread_stack_new(kSessionStack);
    void *s = spare_.back();
    spare_.pop_back();
    return s;
  }
  void give(void *stack) {
    if (stack == nullptr) return;
    given_ms_ = os_monotonic_ms();
    if (spare_.size() < kMaxSpare)
      spare_.push_back(stack);
    else
      os_thread_stack_free(stack, kSessionStack);
  }
  void release_when_idle() {
    if (!spare_.empty() && os_monotonic_ms() - given_ms_ >= kIdleStackMs) release();
  }

 private:
  static constexpr size_t kMaxSpare = 64;
  static constexpr uint64_t kIdleStackMs = 2000;
  void release() {
    for (void *s : spare_) os_thread_stack_free(s, kSessionStack);
    spare_.clear();
  }
  std::vector<void *> spare_;
  uint64_t given_ms_ = 0;
};

// One connection's thread and what it serves; the listener owns the record
// and joins the thread once done is set.
struct Worker {
  os_thread_t *t = nullptr;
  void *stack = nullptr;  // from the listener's StackPool; NULL: the C library's
  std::atomic<bool> done{false};
  KmsdServer *srv = nullptr;
  int fd = -1;
  std::string peer;
  bool tls = false;
  std::string refusal;
  std::shared_ptr<KmsdPreLogin> pre;
  std::atomic<int> *count = nullptr;  // the sessions or the refusals in flight
};

void reap(std::list<Worker> *workers, StackPool *stacks, bool all) {
  for (auto it = workers->begin(); it != workers->end();) {
    if (all || it->done.load()) {
      os_thread_wait(it->t, -1, nullptr);
      os_thread_exit(it->t);
      stacks->give(it->stack);
      it = workers->erase(it);
    } else {
      ++it;
    }
  }
}

// Rings the sessions' bell; renew hangs up a fresh one first, for the next
// stop or reload (a session that took the old one looks again and takes the
// new one).
void ring_bell(KmsdServer *srv, bool renew) {
  std::shared_ptr<KmsdBell> rung;
  {
    std::lock_guard<std::mutex> g(srv->bell_mu);
    rung = srv->bell;
    if (renew) {
      srv->bell = std::make_shared<KmsdBell>();
      if (srv->bell->fd < 0) srv->bell.reset();
    }
  }
  if (rung == nullptr || rung->fd < 0) return;
  const uint64_t one = 1;
  if (write(rung->fd, &one, sizeof(one)) != (ssize_t)sizeof(one))
    KMSD_LOG(LOG2_WARN | LOG2_ERRNO, "sessions not woken: ");
}

void reload_users(KmsdServer *srv) {
  if (srv->users == nullptr) {
    KMSD_LOG(LOG2_INFO, "SIGHUP: no user table to reload\n");
    return;
  }
  if (kmsd_users_load(srv->conf, srv->conf.users, srv->users) == 0)
    KMSD_LOG(LOG2_NOTI, "SIGHUP: user table reloaded; live sessions of removed or changed users follow it\n");
  else
    KMSD_LOG(LOG2_ERR, "SIGHUP: user table not reloaded; the former one stays\n");
  // A load that failed part-way may have changed entries all the same:
  // every live session compares its entry anew either way, at once.
  srv->users_gen++;
  ring_bell(srv, true);
  // Sessions waiting for room in their batch budget look now, not when
  // the wait ends.
  kmsd_budget_wake(srv);
  // Live sessions compare their entry before their next request; parked
  // contexts of users removed or moved go now.
  kmsd_ctx_reload(srv);
  // The administrator's way to end a lock-out before its time.
  const int locks = libpwd_lockout_clear(srv->users->pwd);
  KMSD_LOG(LOG2_NOTI, "SIGHUP: failed-login counts cleared, %d lock-out%s lifted\n", locks, locks == 1 ? "" : "s");
}

std::string too_many_text(const KmsdServer *srv) {
  char text[160];
  snprintf(text, sizeof(text), "too many connections (%d), try again later", srv->conf.max_conn);
  return text;
}

// Gives the place of the oldest connection not logged in yet to a newer
// one: a flood of connections that never log in then cannot keep a valid
// login out, it only shortens its own connections' lives. The evicted
// session notices within a wait slice (its socket's read side is shut, which
// also ends a read or handshake under way) and is answered as over the cap.
// false when no connection waits for its login. Listener thread.
// With peer given, only a connection from that address gives its place.
bool evict_oldest(KmsdServer *srv, const std::string *peer = nullptr) {
  std::lock_guard<std::mutex> g(srv->login_mu);
  auto it = srv->prelogin.begin();
  while (it != srv->prelogin.end() && peer != nullptr && (*it)->peer != *peer) ++it;
  if (it == srv->prelogin.end()) return false;
  const std::shared_ptr<KmsdPreLogin> old = *it;
  srv->prelogin.erase(it);
  if (peer != nullptr) {
    char text[160];
    snprintf(text, sizeof(text), "too many connections from %s (%d), try again later", peer->c_str(),
             srv->conf.max_conn_per_ip);
    old->why = text;
  } else {
    old->why = too_many_text(srv);
  }
  old->evicted.store(true);
  // Still open: a session leaves the list before it closes its socket.
  shutdown(old->fd, SHUT_RD);
  return true;
}

// The text a peer over a cap is refused with, or "" when it may have a
// session; a session it may have is counted for its address, and with a
// user table listed in *pre until it logs in. Connections not logged in
// hold at most half of max_conn, so logged-in users and new logins always
// find room; at that share, or at max_conn, a newcomer takes the place of
// the oldest of them. So too at max_conn_per_ip: the oldest connection of
// that address not logged in yet gives its place, and only logged-in
// sessions fill an address (one user's at most kmsd_user_conn_per_ip).
std::string admit(KmsdServer *srv, const std::string &peer, int fd, std::shared_ptr<KmsdPreLogin> *pre) {
  std::lock_guard<std::mutex> g(srv->peers_mu);
  const bool login_first = srv->users != nullptr;
  const auto it = srv->peer_sessions.find(peer);
  bool made_room = false;
  if (it != srv->peer_sessions.end() && it->second >= srv->conf.max_conn_per_ip) {
    // The evicted session leaves the counts when it ends: the address holds
    // one more than its cap until then.
    made_room = login_first && evict_oldest(srv, &peer);
    if (!made_room) {
      char text[160];
      snprintf(text, sizeof(text), "too many connections from %s (%d), try again later", peer.c_str(),
               srv->conf.max_conn_per_ip);
      return text;
    }
  }
  size_t waiting = 0;
  if (login_first) {
    std::lock_guard<std::mutex> lg(srv->login_mu);
    waiting = srv->prelogin.size();
  }
  const size_t share = srv->conf.max_conn / 2 > 0 ? (size_t)(srv->conf.max_conn / 2) : 1;
  const bool full = srv->sessions.load() >= srv->conf.max_conn;
  if (!made_room && (full || waiting >= share) && !(login_first && evict_oldest(srv))) return too_many_text(srv);
  srv->peer_sessions[peer]++;
  if (login_first) {
    *pre = std::make_shared<KmsdPreLogin>();
    (*pre)->fd = fd;
    (*pre)->peer = peer;
    std::lock_guard<std::mutex> lg(srv->login_mu);
    srv->prelogin.push_back(*pre);
  }
  return "";
}

void release(KmsdServer *srv, const std::string &peer) {
  std::lock_guard<std::mutex> g(srv->peers_mu);
  auto it = srv->peer_sessions.find(peer);
  if (it != srv->peer_sessions.end() && --it->second <= 0) srv->peer_sessions.erase(it);
}

// More refusals than the refusal threads may hold at once: a plain
// connection gets the refusal reply at once, before its request (the
// client reads it as the reply to its first request), and is closed. A TLS
// connection cannot be answered before its handshake and is closed.
void refuse_now(KmsdServer *srv, int fd, const std::string &peer, bool tls, const std::string &text) {
  KMSD_LOG(LOG2_WARN, "peer %s dropped: %s\n", peer.c_str(), text.c_str());
  if (!tls) {
    net_conn_t nc{};
    nc.type = NET_TCP_TYPE;
    nc.transport = os_socket_from_fd(fd);
    nc.read_timeout = 100;  // a new socket's send buffer takes the reply at once
    blob_buf_t rb{};
    if (kmsd_reply_start(&rb, VERR_TOO_MANY_CONNECTIONS, text.c_str()) == 0) {
      int len = 0;
      const blob_attr_t *head = kmsd_msg_head(&rb, &len);
      kmsd_frame_send(&nc, (uint8_t)srv->conf.proto, KMSD_REQ_INIT1, head, len);
    }
    blob_buf_release(&rb);
    // What the client sent already is read away, so that the close is an
    // orderly end after the reply and not a reset that could overtake it.
    char drain[512];
    while (recv(fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
    net_close(&nc);
    return;
  }
  close(fd);
}

// The thread of one connection (a Worker): its session, then its place in
// the counts.
int session_main(void *arg) {
  Worker *w = static_cast<Worker *>(arg);
  // Signals belong to the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const bool over = !w->refusal.empty();
  kmsd_session_run(w->srv, w->fd, w->peer, w->tls, w->refusal, w->pre);
  if (!over) release(w->srv, w->peer);
  w->pre.reset();
  (*w->count)--;
  w->done.store(true);
  return 0;
}

// The last worker's thread did not start (threads or memory short): the
// connection is closed unanswered, as one over every cap, and leaves the
// counts admit put it in. The daemon goes on serving the others.
void session_not_started(std::list<Worker> *workers, StackPool *stacks) {
  Worker &w = workers->back();
  stacks->give(w.stack);
  KMSD_LOG(LOG2_ERR, "peer %s dropped: no thread for its session\n", w.peer.c_str());
  if (w.pre != nullptr) {
    std::lock_guard<std::mutex> g(w.srv->login_mu);
    w.srv->prelogin.remove(w.pre);
  }
  if (w.refusal.empty()) release(w.srv, w.peer);
  (*w.count)--;
  close(w.fd);
  workers->pop_back();
}

}  // namespace

KmsdBell::KmsdBell() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KmsdBell::~KmsdBell() {
  if (fd >= 0) close(fd);
}

std::shared_ptr<KmsdBell> kmsd_bell_take(KmsdServer *srv) {
  std::lock_guard<std::mutex> g(srv->bell_mu);
  return srv->bell;
}

bool kmsd_prelogin_done(KmsdSession *s) {
  if (s->pre == nullptr) return true;
  KmsdServer *srv = s->srv;
  {
    std::lock_guard<std::mutex> g(srv->login_mu);
    if (!s->pre->evicted.load()) {
      srv->prelogin.remove(s->pre);
      s->pre.reset();
      return true;
    }
  }
  kmsd_reply_error(s, VERR_TOO_MANY_CONNECTIONS, s->pre->why.c_str());
  return false;
}

void kmsd_prelogin_drop(KmsdSession *s) {
  if (s->pre == nullptr) return;
  std::lock_guard<std::mutex> g(s->srv->login_mu);
  s->srv->prelogin.remove(s->pre);
  s->pre.reset();
}

int kmsd_serve(KmsdServer *srv) {
  install_signals();
  ring_bell(srv, true);  // hangs up the first bell
  kmsd_budget_init(srv);
  kmsd_op_log_window(srv->conf.oplog_window);
  struct Listener {
    int fd;
    bool tls;
  } ls[2] = {{-1, false}, {-1, true}};
  ls[0].fd = open_listener(srv->conf.listen, srv->conf.port);
  if (ls[0].fd < 0) return KMSD_EXIT_START_FAILED;
  int n = 1;
  if (srv->tls != nullptr) {
    ls[1].fd = open_listener(srv->conf.listen, srv->conf.tls_port);
    if (ls[1].fd < 0) {
      close(ls[0].fd);
      return KMSD_EXIT_START_FAILED;
    }
    n = 2;
  }
  KMSD_LOG(LOG2_NOTI, "serving [%s] on %s port %d%s%s, version %s\n", srv->conf.root.c_str(),
           srv->conf.listen.c_str(), srv->conf.port, srv->tls != nullptr ? ", TLS port " : "",
           srv->tls != nullptr ? std::to_string(srv->conf.tls_port).c_str() : "", srv->conf.version.c_str());
  if (kmsd_ctx_timer_start(srv) != 0)
    KMSD_LOG(LOG2_WARN, "no thread for the parked contexts' timer: they end only between requests\n");
  // Declared before the workers: their threads are joined before it goes.
  StackPool stacks;
  std::list<Worker> workers;
  const int refuse_cap = srv->conf.max_conn;  // refusals in flight beyond the cap
  std::atomic<int> refusing{0};
  while (g_stop_signal.load() == 0) {
    if (g_reload.exchange(0) != 0) reload_users(srv);
    reap(&workers, &stacks, false);
    kmsd_mem_tick(srv);
    kmsd_op_log_tick(false);
    stacks.release_when_idle();
    pollfd p[3];
    for (int i = 0; i < n; i++) p[i] = {ls[i].fd, POLLIN, 0};
    p[n] = {g_signal_fd, POLLIN, 0};  // ignored by poll when -1
    const int rc = poll(p, (nfds_t)n + 1, 200);
    if (p[n].revents != 0) {
      uint64_t count = 0;
      ssize_t got = read(g_signal_fd, &count, sizeof(count));
      (void)got;
    }
    if (rc <= 0) continue;
    for (int i = 0; i < n; i++) {
      if ((p[i].revents & POLLIN) == 0) continue;
      sockaddr_storage ss;
      socklen_t sl = sizeof(ss);
      // Non-blocking: the connection layer's loops wait with their own
      // time-outs, which a blocking read would never reach.
      const int cfd = accept4(ls[i].fd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // The connection stays queued; retrying at once would only spin.
          KMSD_LOG(LOG2_ERR | LOG2_ERRNO, "accept on port %d failed: ", i == 0 ? srv->conf.port : srv->conf.tls_port);
          usleep(100000);
        }
        continue;
      }
      // Replies go out as header and body: without this, small replies
      // wait for the peer's delayed acknowledgement.
      const int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      const std::string peer = peer_text(ss);
      const bool tls = ls[i].tls;
      std::shared_ptr<KmsdPreLogin> pre;
      const std::string refusal = admit(srv, peer, cfd, &pre);
      const bool over = !refusal.empty();
      if (over && refusing.load() >= refuse_cap) {
        refuse_now(srv, cfd, peer, tls, refusal);
        continue;
      }
      std::atomic<int> &count = over ? refusing : srv->sessions;
      count++;
      workers.emplace_back();
      Worker &w = workers.back();
      w.srv = srv;
      w.fd = cfd;
      w.peer = peer;
      w.tls = tls;
      w.refusal = refusal;
      w.pre = pre;
      w.count = &count;
      w.stack = stacks.take();
      w.t = w.stack != nullptr ? os_thread_init_on("kmsd_session", session_main, &w, w.stack, kSessionStack)
                               : os_thread_init("kmsd_session", session_main, &w, kSessionStack);
      if (w.t == nullptr) session_not_started(&workers, &stacks);
    }
  }
  KMSD_LOG(LOG2_NOTI, "signal %d: stopping; %d sessions finish their current request\n", g_stop_signal.load(),
           srv->sessions.load());
  for (int i = 0; i < n; i++) close(ls[i].fd);
  srv->stop.store(true);
  ring_bell(srv, false);
  kmsd_budget_wake(srv);
  reap(&workers, &stacks, true);
  kmsd_ctx_timer_stop(srv);
  kmsd_ctx_free_all(srv);
  kmsd_op_log_tick(true);
  KMSD_LOG(LOG2_NOTI, "stopped\n");
  return 0;
}
