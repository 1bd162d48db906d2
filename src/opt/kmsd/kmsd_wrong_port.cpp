// A client on the wrong port: plain requests on the TLS port and TLS
// handshakes on the plain port are told apart from garbage and answered in
// a form the client recognises, so that it can say "use kmps://" (or
// kmp://) instead of a bare broken pipe. And the words of a TLS handshake
// that did not complete.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kmsd.h"
#include "libpal/os/os_time.h"

namespace {

// How long the peer's remaining bytes are read before the answer: a
// client sends its first request (or hello) in one go, then waits.
constexpr int kDrainMs = 200;

// Up to ms for fd to become readable; false on time-out or error.
bool readable_within(int fd, int ms) {
  if (ms < 0) ms = 0;
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads and drops what the peer sent until it pauses for kDrainMs, at most
// 64 KiB: an unread byte at close makes the kernel reset the connection.
void drain(int fd) {
  char buf[4096];
  for (int total = 0; total < 65536 && readable_within(fd, kDrainMs);) {
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return;
    total += (int)n;
  }
}

}  // namespace

bool kmsd_tls_port_gets_plain(KmsdSession *s) {
  const uint64_t now = os_monotonic_ms();
  const int wait = s->login_by > now ? (int)(s->login_by - now) : 0;
  if (!readable_within(s->fd, wait)) return false;
  unsigned char first = 0;
  ssize_t n;
  do {
    n = recv(s->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1 && first != 0x16;
}

void kmsd_answer_wrong_port(KmsdSession *s, bool tls_port) {
  KMSD_LOG(LOG2_WARN, "peer %s: %s, closing\n", s->peer.c_str(),
           tls_port ? "a plain request on the TLS port" : "a TLS handshake on the plain port");
  drain(s->fd);
  // Two fatal handshake-failure alerts: a client that reads a whole frame
  // header (8 bytes) before it checks sees a TLS record either way.
  static const unsigned char kAlerts[] = {0x15, 3, 3, 0, 2, 2, 40, 0x15, 3, 3, 0, 2, 2, 40};
  static const char kPlain[] = "kmsd: this port does not speak TLS\n";
  const void *answer = tls_port ? static_cast<const void *>(kAlerts) : static_cast<const void *>(kPlain);
  const size_t len = tls_port ? sizeof(kAlerts) : sizeof(kPlain) - 1;
  if (send(s->fd, answer, len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
    KMSD_LOG(LOG2_VERB, "peer %s: answer not sent\n", s->peer.c_str());
  shutdown(s->fd, SHUT_WR);
  drain(s->fd);
}

void kmsd_tls_handshake_failed(KmsdSession *s) {
  const int code = s->nc.err.code;
  if (s->nc.closed || code == VERR_NET_RESET || code == VERR_CONN_RESET || code == VERR_BROKEN_PIPE ||
      code == VERR_CONN_ABORTED) {
    KMSD_LOG(LOG2_INFO, "peer %s closed the connection before the TLS handshake was done\n", s->peer.c_str());
  } else if (code == VERR_TIMEOUT) {
    KMSD_LOG(LOG2_WARN, "peer %s: TLS handshake failed: not done within the login time-out (%d s)\n",
             s->peer.c_str(), s->srv->conf.login_timeout);
  } else {
    KMSD_LOG(LOG2_WARN, "peer %s: TLS handshake failed%s%s\n", s->peer.c_str(), code != 0 ? ": " : "",
             code != 0 ? vperror_str(&s->nc.err) : "");
  }
}
