// Loopback peers for the socket tests: listeners on an ephemeral port and
// bounded waits on the far end of a connection.
#pragma once

#include <errno.h>

#include <chrono>
#include <string>

#include "libpal/network/os_socket.h"

namespace loopback {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A TCP socket bound to host on an ephemeral port; listening unless told not
// to (a bound socket that does not listen refuses connections).
struct Listener {
  os_socket_t s = nullptr;
  int port = 0;

  explicit Listener(const char *host = "127.0.0.1", int backlog = 16, bool listen = true) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_set(&a, host, 0, 0)) return;
    s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&a));
    if (!s) return;
    if (!os_socket_bind(s, &a) || (listen && !os_socket_listen(s, backlog)) || !os_socket_local(s, &a)) {
      os_socket_exit(s);
      s = nullptr;
      return;
    }
    port = os_ipaddr_port(&a);
  }
  ~Listener() {
    if (s) os_socket_exit(s);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // The next connection, waiting up to ms for it; NULL when none came.
  os_socket_t Accept(int ms = 2000) {
    if (os_socket_wait(s, OS_SOCKET_WAIT_READ, ms) <= 0) return nullptr;
    return os_socket_accept(s, nullptr);
  }
};

// True when ::1 can be bound here.
inline bool HaveIpv6Loopback() {
  Listener l("::1");
  return l.s != nullptr;
}

// Reads until the peer closes or ms pass; the bytes read. closed tells which.
inline std::string ReadUntilClosed(os_socket_t s, int ms, bool *closed) {
  std::string got;
  *closed = false;
  const auto start = Clock::now();
  for (;;) {
    const long left = ms - ElapsedMs(start);
    if (left <= 0) return got;
    const int w = os_socket_wait(s, OS_SOCKET_WAIT_READ, (int)left);
    if (w < 0) {
      *closed = true;
      return got;
    }
    if (w == 0) continue;
    char buf[256];
    const ssize_t n = os_socket_recv(s, buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, (size_t)n);
      continue;
    }
    // Readable yet nothing to read: the peer closed (or reset) the connection.
    *closed = true;
    return got;
  }
}

// Reads exactly n bytes within ms; fewer when the time ran out or the peer closed.
inline std::string ReadN(os_socket_t s, size_t n, int ms) {
  std::string got;
  const auto start = Clock::now();
  while (got.size() < n) {
    const long left = ms - ElapsedMs(start);
    if (left <= 0 || os_socket_wait(s, OS_SOCKET_WAIT_READ, (int)left) <= 0) break;
    char buf[256];
    const ssize_t r = os_socket_recv(s, buf, std::min(sizeof(buf), n - got.size()));
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

}  // namespace loopback
