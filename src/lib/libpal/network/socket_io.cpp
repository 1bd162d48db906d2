// Data transfer on socket handles: single buffers, scatter-gather lists and
// datagrams with their peer addresses.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "libpal/network/os_socket.h"
#include "libpal/os/os_assert.h"

namespace {

// A system result as the callers see it: interrupted or would block is 0.
ssize_t transfer_result(ssize_t r) {
  if (r >= 0) return r;
  // 0 has more than one meaning for readers: nothing available yet, an interrupted call, or the
  // end of a stream, where recv itself returns 0. Only -1 is a real error, with errno still set by
  // the failed call.
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

const struct sockaddr *as_sockaddr(const struct sockaddr_storage *sa) {
  return reinterpret_cast<const struct sockaddr *>(sa);
}

// Stores the sender of a received datagram. A stream socket names no sender
// (length 0, family unset): the address is cleared instead of being read as
// an unknown family.
void save_sender(os_ipaddr_t *from, const struct sockaddr_storage *sa, socklen_t salen) {
  if (from == NULL) return;
  if (salen < sizeof(sa_family_t) || sa->ss_family == AF_UNSPEC) {
    os_ipaddr_clear(from);
    return;
  }
  os_sockaddr_save(from, as_sockaddr(sa));
}

}  // namespace

ssize_t os_socket_recv(os_socket_t sock, void *data, size_t len) {
  PL_CHK_ASSERT(sock && data, -1);
  // A zero length never reaches the system, so it gives 0 even on a broken socket.
  if (len == 0) return 0;
  return transfer_result(recv(os_socket_fd(sock), data, len, 0));
}

ssize_t os_socket_send(os_socket_t sock, const void *data, size_t len) {
  PL_CHK_ASSERT(sock && data, -1);
  if (len == 0) return 0;
  return transfer_result(send(os_socket_fd(sock), data, len, 0));
}

ssize_t os_socket_urecv(os_socket_t sock, os_ipaddr_t *from, void *data, size_t len) {
  PL_CHK_ASSERT(sock && data, -1);
  // With no room for data, no datagram is taken from the queue and the sender address is left
  // untouched.
  if (len == 0) return 0;
  struct sockaddr_storage sa = {};
  socklen_t salen = sizeof(sa);
  const ssize_t r = recvfrom(os_socket_fd(sock), data, len, 0, reinterpret_cast<struct sockaddr *>(&sa), &salen);
  // The sender is stored only on success. After a failure nothing runs before transfer_result, so
  // errno is still that of recvfrom.
  if (r >= 0) save_sender(from, &sa, salen);
  return transfer_result(r);
}

ssize_t os_socket_usend(os_socket_t sock, const os_ipaddr_t *addr, const void *data, size_t len) {
  PL_CHK_ASSERT(sock && addr && data, -1);
  PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
  // An empty datagram is therefore not sent, though 0 is returned.
  if (len == 0) return 0;
  struct sockaddr_storage sa;
  const int salen = os_sockaddr_load(&sa, addr);
  // Load gives 0 for an address it can't express, such as an abstract unix name that is too long.
  if (salen == 0) return -1;
  return transfer_result(sendto(os_socket_fd(sock), data, len, 0, as_sockaddr(&sa), (socklen_t)salen));
}

ssize_t os_socket_recvv(os_socket_t sock, const struct iovec *list, int size) {
  PL_CHK_ASSERT(sock && list && size, -1);
  // A size of 0 fails the check above, while a negative one is refused by readv with EINVAL and
  // gives -1.
  return transfer_result(readv(os_socket_fd(sock), list, size));
}

ssize_t os_socket_sendv(os_socket_t sock, const struct iovec *list, int size) {
  PL_CHK_ASSERT(sock && list && size, -1);
  return transfer_result(writev(os_socket_fd(sock), list, size));
}

ssize_t os_socket_urecvv(os_socket_t sock, os_ipaddr_t *from, const struct iovec *list, int size) {
  PL_CHK_ASSERT(sock && list && size, -1);
  struct sockaddr_storage sa = {};
  struct msghdr msg = {};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
  // The cast is needed because msghdr has no const list pointer; recvmsg fills the buffers, not
  // the list itself.
  msg.msg_iov = const_cast<struct iovec *>(list);
  msg.msg_iovlen = (size_t)size;
  // The size was widened to size_t above, where -1 becomes a huge count, so a negative size gets
  // EINVAL here without calling recvmsg. This matches what readv does.
  const ssize_t r = size < 0 ? (errno = EINVAL, -1) : recvmsg(os_socket_fd(sock), &msg, 0);
  // The system has replaced msg_namelen with the length it wrote, and save_sender uses that to
  // spot a missing sender.
  if (r >= 0) save_sender(from, &sa, msg.msg_namelen);
  return transfer_result(r);
}

ssize_t os_socket_usendv(os_socket_t sock, const os_ipaddr_t *addr, const struct iovec *list, int size) {
  PL_CHK_ASSERT(sock && addr && list && size, -1);
  PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
  struct sockaddr_storage sa;
  const int salen = os_sockaddr_load(&sa, addr);
  if (salen == 0) return -1;
  // Checked before the cast to size_t for the same reason as in os_socket_urecvv.
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  struct msghdr msg = {};
  msg.msg_name = &sa;
  msg.msg_namelen = (socklen_t)salen;
  msg.msg_iov = const_cast<struct iovec *>(list);
  msg.msg_iovlen = (size_t)size;
  return transfer_result(sendmsg(os_socket_fd(sock), &msg, 0));
}
