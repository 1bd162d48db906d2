// Client sockets: TCP connect with time-out and abort hook, connected UDP,
// and the thin socket calls.
#include <errno.h>

#include <atomic>

#include "libnet/net_log.h"
#include "libnet/sock.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"

namespace {

// The connect waits in slices this long so that the abort hook is answered
// quickly.
constexpr int kConnectSliceMs = 200;

// Records the system error err; a failure never reads as success, even when
// errno was left 0.
void record_errno(vperror_t *errp, int err) {
  const int code = os_verr_get(err);
  VPERROR_SET(errp, code < 0 ? code : -1, "%s", os_errno2str(err));
}

// A non-blocking TCP socket of the address's family with the options set.
os_socket_t sock_tcp_init(const os_ipaddr_t *addr, const sock_tcp_opts_t *opts, vperror_t *errp) {
  os_socket_t s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(addr));
  if (!s) {
    const int err = errno;
    NET_LOG(LOG2_ERR | LOG2_ERRNO, "os_socket_init failed: ");
    record_errno(errp, err);
    return NULL;
  }
  if (opts->sockbuf != 0) {
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, (int)opts->sockbuf) != 1)
      NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", (int)opts->sockbuf);
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, (int)opts->sockbuf) != 1)
      NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", (int)opts->sockbuf);
  }
  if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) != 1)
    NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  return s;
}

// Connects s, waiting in slices; false with errp set on failure (s stays
// open for the caller to close).
bool sock_connect_imp(os_socket_t s, const os_ipaddr_t *addr, const sock_tcp_opts_t *opts, vperror_t *errp) {
  const uint64_t start = os_monotonic_ms();
  char text[OS_IPADDR_CSTR_MAXN];
  if (!os_ipaddr_cstr(addr, text, (int)sizeof(text))) text[0] = '\0';
  for (;;) {
    const int r = os_socket_connect(s, addr);
    if (r == 1) return true;
    if (r < 0) {
      const int err = errno;
      // As for the wait below: the caller names the daemon, and may dial
      // again after a short break, so the line is the log's only.
      NET_LOG(LOG2_ERR | LOG2_ERRNO | LOG2_NO_SHELL, "os_socket_connect %s error: ", text);
      record_errno(errp, err);
      return false;
    }
    // In progress: wait for writability, which means the outcome is known;
    // a new connect call then reports it.
    for (;;) {
      if (os_monotonic_ms() - start >= (uint64_t)(int64_t)opts->connect_timeout) {
        VPERROR_SET(errp, VERR_TIMEOUT, "connection timeout");
        return false;
      }
      if (net_abort_hook_fired(opts->abort, 0)) {
        VPERROR_SET(errp, VERR_ABORTED, "connection aborted");
        return false;
      }
      const int w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, kConnectSliceMs);
      if (w == 0) continue;
      if (w > 0) break;
      const int err = errno;
      if (os_verr_get(err) == VERR_CONN_REFUSED) {
        VPERROR_SET(errp, VERR_CONN_REFUSED, "connection refused");
      } else {
        // The record goes to the caller, who names the daemon and may dial
        // again (a path that resets during a short break): the log's only.
        NET_LOG(LOG2_ERR | LOG2_ERRNO | LOG2_NO_SHELL, "os_socket_wait %s error: ", text);
        record_errno(errp, err);
      }
      return false;
    }
  }
}

// The first address of host with port set; false with errp set.
bool resolve(const char *host, int port, os_ipaddr_t *addr, vperror_t *errp) {
  os_ipaddr_clear(addr);
  if (!os_addrinfo_addr(host, addr)) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "host name [%s] could not be resolved", host);
    return false;
  }
  os_ipaddr_port_set(addr, (uint16_t)port);
  return true;
}

bool check_target(const char *host, int port, vperror_t *errp) {
  if (!host) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "no host");
    return false;
  }
  if (port < 1 || port > 65535) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "invalid port %d", port);
    return false;
  }
  return true;
}

}  // namespace

bool net_abort_hook_fired(net_abort_hook_t *hook, int timeout_ms) {
  if (!hook) return false;
  // Set by another thread while a loop waits.
  if (std::atomic_ref<int32_t>(hook->aborted).load(std::memory_order_relaxed) != 0) return true;
  return hook->check && hook->check(hook->user, timeout_ms) != 0;
}

os_socket_t sock_tcp_connect(const char *host, int port, sock_tcp_opts_t *opts, vperror_t *errp) {
  if (!opts) {
    VPERROR_SET(errp, VERR_INVALID_PARAM, "no connect options");
    return NULL;
  }
  if (opts->proxy.proto != CONF_PROXY_NONE) return proxy_tcp_connect(host, port, opts, errp);
  if (!check_target(host, port, errp)) return NULL;
  os_ipaddr_t addr;
  if (!resolve(host, port, &addr, errp)) return NULL;
  os_socket_t s = sock_tcp_init(&addr, opts, errp);
  if (!s) return NULL;
  if (opts->nowait) {
    if (os_socket_connect(s, &addr) >= 0) return s;
    record_errno(errp, errno);
  } else if (sock_connect_imp(s, &addr, opts, errp)) {
    return s;
  }
  os_socket_exit(s);
  return NULL;
}

os_socket_t sock_udp_open(const char *host, int port, vperror_t *errp) {
  if (!check_target(host, port, errp)) return NULL;
  os_ipaddr_t addr;
  if (!resolve(host, port, &addr, errp)) return NULL;
  os_socket_t s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
  if (!s) {
    record_errno(errp, errno);
    return NULL;
  }
  if (os_socket_connect(s, &addr) != 1) {
    record_errno(errp, errno);
    os_socket_exit(s);
    return NULL;
  }
  return s;
}

int sock_close(os_socket_t s) {
  os_socket_kill(s, 2);
  os_socket_exit(s);
  return 0;
}

int sock_kill(os_socket_t s, int how) { return os_socket_kill(s, how) == 1 ? 0 : -1; }

ssize_t sock_send(os_socket_t s, const void *data, size_t len) { return os_socket_send(s, data, len); }

ssize_t sock_recv(os_socket_t s, void *data, size_t len) { return os_socket_recv(s, data, len); }

ssize_t sock_urecv(os_socket_t s, os_ipaddr_t *from, void *data, size_t len) {
  return os_socket_urecv(s, from, data, len);
}

ssize_t sock_usend(os_socket_t s, const os_ipaddr_t *addr, const void *data, size_t len) {
  return os_socket_usend(s, addr, data, len);
}
