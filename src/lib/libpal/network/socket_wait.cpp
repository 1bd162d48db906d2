// Readiness wait on one socket and the loops that move an exact byte count.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "libpal/network/os_socket.h"
#include "libpal/os/os_assert.h"

namespace {

// Fetches and clears the socket's pending error; false when the fetch fails.
bool pending_error(int fd, int *err) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return false;
  *err = value;
  return true;
}

}  // namespace

int os_socket_wait(os_socket_t sock, int want, int ms) { return os_socket_wait_impl(sock, want, ms); }

// poll in place of a 1024-bit select set: descriptors of any number can wait.
// The ready conditions are those select reports: an error or hang-up counts
// as readable, an error as writable.
int os_socket_wait_impl(os_socket_t sock, int want, int ms) {
  PL_CHK_ASSERT(sock, -1);
  const int fd = os_socket_fd(sock);
  PL_CHK_ASSERT(fd >= 0, -1);
  struct pollfd pfd = {};
  pfd.fd = fd;
  if (want & OS_SOCKET_WAIT_READ) pfd.events |= POLLIN;
  if (want & OS_SOCKET_WAIT_WRITE) pfd.events |= POLLOUT;
  const int timeout = ms > 0 ? ms : ms == 0 ? 0 : -1;
  // With nothing requested select would only sleep; so does poll without a descriptor.
  const nfds_t nfds = pfd.events != 0 ? 1 : 0;
  const int r = poll(nfds ? &pfd : NULL, nfds, timeout);
  if (r < 0) {
    if (errno == EINTR) return 0;
    PL_CHK_ASSERT(r >= 0, -1);
  }
  int err = 0;
  // Fetching the pending error also clears it: once fetched, any error is
  // reported with its own errno, or the cause of a failed connect is lost.
  if (r == 0) {
    if (pending_error(fd, &err) && err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
  // A pending error always shows as POLLERR: a socket without it has none
  // to fetch, and a ready wait costs no second call. One that comes after
  // the poll is reported by the next transfer.
  if (pfd.revents & POLLERR) {
    if (!pending_error(fd, &err)) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  int ready = 0;
  if ((want & OS_SOCKET_WAIT_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) ready |= OS_SOCKET_WAIT_READ;
  if ((want & OS_SOCKET_WAIT_WRITE) && (pfd.revents & (POLLOUT | POLLERR))) ready |= OS_SOCKET_WAIT_WRITE;
  return ready;
}

int os_socket_recv_all(os_socket_t sock, void *data, size_t n) {
  char *p = static_cast<char *>(data);
  size_t done = 0;
  int waited = 0;  // result of the last wait; 0 when none since the last bytes
  while (done < n) {
    const ssize_t r = os_socket_recv(sock, p + done, n - done);
    if (r > 0) {
      done += (size_t)r;
      waited = 0;
      continue;
    }
    if (r < 0 || waited > 0) break;  // nothing after readiness: the peer closed
    waited = os_socket_wait(sock, OS_SOCKET_WAIT_READ, -1);
    if (waited <= 0) break;
  }
  return done == n;
}

int os_socket_send_all(os_socket_t sock, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  int waited = 0;
  while (done < n) {
    const ssize_t r = os_socket_send(sock, p + done, n - done);
    if (r > 0) {
      done += (size_t)r;
      waited = 0;
      continue;
    }
    if (r < 0 || waited > 0) break;
    waited = os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, -1);
    if (waited <= 0) break;
  }
  return done == n;
}
