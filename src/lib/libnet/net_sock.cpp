// Exact-length socket loops of a connection, and the standard I/O transport.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/network/os_socket.h"

namespace {

constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

// Written by another thread while the loop waits.
bool cancelled(net_conn_t *nc) {
  return std::atomic_ref<uint32_t>(nc->cancel).load(std::memory_order_relaxed) != 0;
}

bool aborted(net_conn_t *nc) { return net_abort_hook_fired(nc->abort, nc->read_timeout); }

void record_status(net_conn_t *nc, int code) { VPERROR_SET(&nc->err, code, "%s", verr2str(code)); }

// The system error err; never 0, so a failure never reads as success.
void record_errno(net_conn_t *nc, int err) {
  const int code = os_verr_get(err);
  VPERROR_SET(&nc->err, code < 0 ? code : -1, "%s", os_errno2str(err));
}

int fail_cancelled(net_conn_t *nc) {
  os_verr_set(VERR_CANCELLED);
  record_status(nc, VERR_CANCELLED);
  return -1;
}

// The moment a socket call gives up: read_timeout after its start, or the
// deadline of the operation it is part of when that comes first.
uint64_t call_limit(const net_conn_t *nc, uint64_t start) {
  const uint64_t own = start + (uint64_t)(int64_t)std::max(nc->read_timeout, 0);
  return nc->deadline != 0 && nc->deadline < own ? nc->deadline : own;
}

// Milliseconds left before limit, 0 once it has passed.
int ms_left(uint64_t limit) {
  const uint64_t now = os_monotonic_ms();
  if (now >= limit) return 0;
  const uint64_t left = limit - now;
  return left > (uint64_t)INT32_MAX ? INT32_MAX : (int)left;
}

// The read loop of both calls: waits until at least want bytes came, and
// takes up to len of what is already there with each receive.
int sock_read(net_conn_t *nc, void *buf, int want, int len) {
  if (nc->type == NET_STDIO_TYPE) return net_stdio_read(nc, buf, len);
  const uint64_t start = os_monotonic_ms();
  if (nc->closed) {
    record_status(nc, VERR_NET_RESET);
    return -1;
  }
  if (len < 0 || (buf == NULL && len > 0)) {
    VPERROR_SET(&nc->err, VERR_INVALID_PARAM, "net_sock_read len=%d", len);
    return -1;
  }
  // A record that is not open (or whose reopen failed) has no socket.
  if (nc->transport == NULL) {
    record_status(nc, VERR_NET_RESET);
    return -1;
  }
  os_socket_t s = (os_socket_t)nc->transport;
  const uint64_t limit = call_limit(nc, start);
  char *p = (char *)buf;
  int got = 0;
  bool readable = false;
  while (got < want) {
    errno = 0;
    const ssize_t n = os_socket_recv(s, p + got, (size_t)(len - got));
    if (n > 0) {
      got += (int)n;
      continue;
    }
    if (n < 0) {
      const int err = errno;
      record_errno(nc, err);
      NET_LOG(LOG2_VERB, "socket_recv error [%d] [%s]\n", err, os_errno2str(err));
      return -1;
    }
    if (readable && errno == 0) {
      // The reason goes with the short count, so that it is never mistaken
      // for a complete reply.
      nc->closed = 1;
      record_status(nc, VERR_NET_RESET);
      return got;
    }
    if (cancelled(nc) || aborted(nc)) return fail_cancelled(nc);
    const int left = ms_left(limit);
    if (left == 0) {
      record_status(nc, VERR_TIMEOUT);
      return got;
    }
    const int w = os_socket_wait(s, OS_SOCKET_WAIT_READ, std::min(left, kReadSliceMs));
    if (w < 0) {
      const int err = errno;
      // The wait took the pending error (a reset), but what the peer sent
      // before it is still queued: a server's last reply comes first.
      const ssize_t queued = os_socket_recv(s, p + got, (size_t)(len - got));
      if (queued > 0) {
        got += (int)queued;
        readable = true;
        continue;
      }
      record_errno(nc, err);
      NET_LOG(LOG2_VERB, "socket_wait error [%d] [%s]\n", err, os_errno2str(err));
      return got;
    }
    readable = (w & OS_SOCKET_WAIT_READ) != 0;
  }
  return got;
}

}  // namespace

int net_sock_read(net_conn_t *nc, void *buf, int len) { return sock_read(nc, buf, len, len); }

uint64_t net_call_limit(const net_conn_t *nc, uint64_t start) { return call_limit(nc, start); }

int net_check_stop(net_conn_t *nc) { return cancelled(nc) || aborted(nc) ? fail_cancelled(nc) : 0; }

int net_sock_read_some(net_conn_t *nc, void *buf, int len) { return sock_read(nc, buf, len > 0 ? 1 : 0, len); }

int net_sock_write(net_conn_t *nc, const void *buf, int len) {
  if (nc->type == NET_STDIO_TYPE) return net_stdio_write(nc, buf, len);
  const uint64_t start = os_monotonic_ms();
  if (nc->closed) {
    record_status(nc, VERR_NET_RESET);
    return -1;
  }
  if (len < 0 || (buf == NULL && len > 0)) {
    VPERROR_SET(&nc->err, VERR_INVALID_PARAM, "net_sock_write len=%d", len);
    return -1;
  }
  if (nc->transport == NULL) {
    record_status(nc, VERR_NET_RESET);
    return -1;
  }
  os_socket_t s = (os_socket_t)nc->transport;
  const uint64_t limit = call_limit(nc, start);
  const char *p = (const char *)buf;
  int sent = 0;
  bool writable = false;
  while (sent < len) {
    errno = 0;
    const ssize_t n = os_socket_send(s, p + sent, (size_t)(len - sent));
    if (n > 0) {
      sent += (int)n;
      continue;
    }
    if (n < 0) {
      const int err = errno;
      record_errno(nc, err);
      NET_LOG(LOG2_VERB, "socket_send error [%d] [%s]\n", err, os_errno2str(err));
      return -1;
    }
    if (writable && errno == 0) {
      nc->closed = 1;
      record_status(nc, VERR_NET_RESET);
      return sent;
    }
    if (cancelled(nc) || aborted(nc)) return fail_cancelled(nc);
    const int left = ms_left(limit);
    if (left == 0) {
      record_status(nc, VERR_TIMEOUT);
      return sent;
    }
    const int w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, std::min(left, kWriteSliceMs));
    if (w < 0) {
      const int err = errno;
      record_errno(nc, err);
      NET_LOG(LOG2_VERB, "socket_wait error [%d] [%s]\n", err, os_errno2str(err));
      return -1;
    }
    writable = (w & OS_SOCKET_WAIT_WRITE) != 0;
  }
  return sent;
}

uint64_t net_deadline_begin(net_conn_t *nc) {
  const uint64_t saved = nc->deadline;
  const uint64_t mine = os_monotonic_ms() + (uint64_t)(int64_t)std::max(nc->read_timeout, 0);
  if (saved == 0 || mine < saved) nc->deadline = mine;
  return saved;
}

void net_deadline_end(net_conn_t *nc, uint64_t saved) { nc->deadline = saved; }

int net_stdio_read(net_conn_t *nc, void *buf, int len) {
  (void)nc;
  if (len < 0) return -1;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, buf, (size_t)len);
  } while (n < 0 && errno == EINTR);
  return (int)n;
}

int net_stdio_write(net_conn_t *nc, const void *buf, int len) {
  (void)nc;
  if (len < 0) return -1;
  // A failed write is reported: the bytes did not reach the peer.
  if (len > 0 && fwrite(buf, 1, (size_t)len, stdout) != (size_t)len) return -1;
  if (fflush(stdout) != 0) return -1;
  return len;
}
