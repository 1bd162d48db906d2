// Socket handles: creation, pairs, controls, connections and close.
#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/network/os_socket.h"
#include "libpal/os/os_assert.h"

namespace {

// The system socket type of a type code's class, or -1.
int class_type(int type) {
  // Clearing the low byte drops the protocol, so a stream code matches OS_SOCKET_STREAM whichever
  // protocol it carries.
  switch (type & ~0xff) {
    case OS_SOCKET_STREAM: return SOCK_STREAM;
    case OS_SOCKET_DGRAM: return SOCK_DGRAM;
    case OS_SOCKET_RAW: return SOCK_RAW;
    default: return -1;
  }
}

// The protocol of a type code's low byte for an IP family, or -1.
int protocol(int type, int family) {
  // The low byte is ignored for unix sockets, which take protocol 0.
  if (family == OS_AF_UNIX) return 0;
  switch (type & 0xff) {
    case OS_SOCKET_PROTO_TCP: return IPPROTO_TCP;
    case OS_SOCKET_PROTO_UDP: return IPPROTO_UDP;
    case OS_SOCKET_PROTO_ICMP:
      if (family == OS_AF_INET) return IPPROTO_ICMP;
      if (family == OS_AF_INET6) return IPPROTO_ICMPV6;
      PL_ASSERT_TXT(0, "0");
    default: return -1;
  }
}

void add_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // The flags are read first so that setting O_NONBLOCK keeps the others; if the read fails, the
  // descriptor is left as it was.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int set_int_opt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// Reads an int option; 0 stored and 0 returned when the system refuses.
int get_int_opt(int fd, int level, int name, int *out) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, level, name, &value, &len) != 0) {
    *out = 0;
    return 0;
  }
  *out = value;
  return 1;
}

// The soft assertion of a NULL pointer argument, for sites that must still
// close their argument list before returning.
bool missing(const void *p, const char *text) {
  // Returns true when the pointer is missing, so a caller inside a va_list can break out and still
  // reach va_end.
  if (p != NULL) return false;
  PL_CHK_REPORT(text);
  return true;
}

}  // namespace

os_socket_t os_socket_init(int type, int family) {
  PL_CHK_ASSERT(type, NULL);
  const int t = class_type(type);
  const int p = protocol(type, family);
  // Any family other than unix or IPv6 ends up as IPv4.
  const int domain = family == OS_AF_UNIX ? AF_UNIX : family == OS_AF_INET6 ? AF_INET6 : AF_INET;
  if (!(t >= 0 && p >= 0)) PL_CHK_REPORT("t >= 0 && p >= 0");
  const int fd = socket(domain, t, p);
  PL_CHK_ASSERT(fd >= 0, NULL);
  // Sockets start out non-blocking, which is why connect and the transfer calls can return 0 for
  // "not yet"; OS_SOCKET_CTRL_SET_BLOCK changes this.
  add_nonblock(fd);
  return os_socket_from_fd(fd);
}

int os_socket_pair(int type, os_socket_t pair[2]) {
  PL_CHK_ASSERT(type && pair, 0);
  const int t = class_type(type);
  PL_CHK_ASSERT(t >= 0, 0);
  int fds[2];
  // The pair is always a local unix one, even when the type names TCP; only the class of the type
  // counts. The poller's wake pair is made this way, with OS_SOCKET_TCP giving two connected
  // stream ends. On failure the caller's array is not written.
  if (socketpair(AF_UNIX, t, 0, fds) != 0) return 0;
  add_nonblock(fds[0]);
  add_nonblock(fds[1]);
  pair[0] = os_socket_from_fd(fds[0]);
  pair[1] = os_socket_from_fd(fds[1]);
  return 1;
}

int os_socket_ctrl(os_socket_t sock, int code, ...) {
  PL_CHK_ASSERT(sock, 0);
  const int fd = os_socket_fd(sock);
  va_list ap;
  // The code decides the type of the one extra argument, and the compiler can't check it, so
  // callers must pass exactly what the case reads. Cases leave by break, not return, so that
  // va_end runs.
  va_start(ap, code);
  int r = 0;
  switch ((unsigned long)code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
      const int is_block = va_arg(ap, int);
      const int flags = fcntl(fd, F_GETFL);
      // A nonzero argument clears O_NONBLOCK and 0 sets it; the other flags are kept. The result
      // is 1 whatever fcntl answers.
      fcntl(fd, F_SETFL, is_block ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
      r = 1;
      break;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
      uint8_t *pis_block = va_arg(ap, uint8_t *);
      if (missing(pis_block, "pis_block")) break;
      *pis_block = (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
      r = 1;
      break;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE: r = set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE: r = set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
      int *pbuff_size = va_arg(ap, int *);
      if (missing(pbuff_size, "pbuff_size")) break;
      // Both codes share the pointer check, and the code then picks the option. If the system
      // refuses, the caller's int becomes 0 and the result is 0.
      r = get_int_opt(fd, SOL_SOCKET, code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF,
                      pbuff_size);
      break;
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY: r = set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
      uint8_t *penable = va_arg(ap, uint8_t *);
      if (missing(penable, "penable")) break;
      // The option is an int while the caller gives a single byte, so it is read into a local
      // first; writing it directly would overrun the byte. On refusal the byte becomes 0.
      int value = 0;
      r = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &value);
      *penable = value != 0;
      break;
    }
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL: r = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_KEEPALIVE: r = set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, va_arg(ap, int)); break;
    case 10: r = set_int_opt(fd, SOL_SOCKET, 0x4000, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE: r = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT: r = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
      const char *group = va_arg(ap, const char *);
      struct ip_mreq mreq = {};
      // A missing or unparsable group leaves r at 0 without a log line. Only dotted IPv4 text is
      // accepted, as inet_aton reads nothing else.
      if (group == NULL || inet_aton(group, &mreq.imr_multiaddr) == 0) break;
      // INADDR_ANY leaves the choice of interface to the system.
      mreq.imr_interface.s_addr = htonl(INADDR_ANY);
      r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
      break;
    }
    default: PAL_LOG(LOG2_ERR, "unknown socket ctrl: %lu\n", (unsigned long)code); break;
  }
  va_end(ap);
  return r;
}

int os_socket_connect(os_socket_t sock, const os_ipaddr_t *addr) {
  PL_CHK_ASSERT(sock && addr, -1);
  PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
  struct sockaddr_storage sa;
  const int len = os_sockaddr_load(&sa, addr);
  if (len == 0) return -1;
  // The result has three values: 1 for connected, 0 for not finished yet, -1 for failed. On a
  // non-blocking socket a TCP connect usually ends in EINPROGRESS and so gives 0.
  if (connect(os_socket_fd(sock), reinterpret_cast<const struct sockaddr *>(&sa), (socklen_t)len) == 0) return 1;
  // A socket that is already connected counts as success, so calling again after the connection
  // completes gives 1.
  if (errno == EISCONN) return 1;
  if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) return 0;
  return -1;
}

int os_socket_bind(os_socket_t sock, const os_ipaddr_t *addr) {
  PL_CHK_ASSERT(sock && addr, 0);
  struct sockaddr_storage sa;
  const int len = os_sockaddr_load(&sa, addr);
  if (len == 0) return 0;
  const int fd = os_socket_fd(sock);
  // This has to come before bind, since the option can't be changed on a bound socket. With it an
  // IPv6 wildcard doesn't take IPv4 traffic, so a separate IPv4 socket can use the same port. A
  // refusal is only logged and bind still runs.
  if (os_ipaddr_family(addr) == OS_AF_INET6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "set only ipv6 error: ");
  }
  return bind(fd, reinterpret_cast<const struct sockaddr *>(&sa), (socklen_t)len) == 0;
}

int os_socket_listen(os_socket_t sock, int backlog) {
  PL_CHK_ASSERT(sock, 0);
  return listen(os_socket_fd(sock), backlog) == 0;
}

os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t *peer) {
  PL_CHK_ASSERT(sock, NULL);
  struct sockaddr_storage sa = {};
  socklen_t len = sizeof(sa);
  const int fd = accept(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&sa), &len);
  // Descriptor 0 is a connection like any other: the handle is fd + 1.
  if (fd < 0) return NULL;
  // On Linux an accepted descriptor doesn't inherit O_NONBLOCK from the listener, so it is set
  // again here.
  add_nonblock(fd);
  // The result is ignored on purpose of flow: a unix connection refuses this TCP option and is
  // still returned.
  set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // The peer is written only after a successful accept; on failure the caller's address keeps its
  // old content.
  if (peer != NULL) os_sockaddr_save(peer, reinterpret_cast<const struct sockaddr *>(&sa));
  return os_socket_from_fd(fd);
}

int os_socket_reuse_addr_port(os_socket_t sock) {
  PL_CHK_ASSERT(sock, 0);
  const int fd = os_socket_fd(sock);
  // Both options are tried even if the first fails, and 1 means that both were set.
  int r = 1;
  if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "reuseaddr: error: ");
    r = 0;
  }
  if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "reuseport: error: ");
    r = 0;
  }
  return r;
}

namespace {

using name_call_t = int (*)(int, struct sockaddr *, socklen_t *);

int socket_name(os_socket_t sock, os_ipaddr_t *addr, name_call_t call) {
  struct sockaddr_storage sa = {};
  socklen_t len = sizeof(sa);
  if (call(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) return 0;
  // With a NULL address the call still tells whether the socket has such a name; for the peer,
  // that is whether it is connected.
  if (addr != NULL) os_sockaddr_save(addr, reinterpret_cast<const struct sockaddr *>(&sa));
  return 1;
}

}  // namespace

int os_socket_local(os_socket_t sock, os_ipaddr_t *addr) {
  PL_CHK_ASSERT(sock, 0);
  return socket_name(sock, addr, getsockname);
}

int os_socket_peer(os_socket_t sock, os_ipaddr_t *addr) {
  PL_CHK_ASSERT(sock, 0);
  return socket_name(sock, addr, getpeername);
}

int os_socket_kill(os_socket_t sock, int how) {
  PL_CHK_ASSERT(sock, 0);
  // 0 stops reading and 1 stops writing; any other value, such as 2 or -1, stops both.
  const int sys_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  // Shutdown leaves the descriptor open, so os_socket_exit is still needed to release it.
  if (shutdown(os_socket_fd(sock), sys_how) == 0) return 1;
  PAL_LOG(LOG2_VERB | LOG2_ERRNO, "kill: %p failed, eno: %d error: ", (void *)sock, errno);
  return 0;
}

int os_socket_exit(os_socket_t sock) {
  PL_CHK_ASSERT(sock, 0);
  // The handle must not be used again after this, even when 0 is returned: Linux releases the
  // number early in close, and a new socket may already have it.
  if (close(os_socket_fd(sock)) == 0) return 1;
  PAL_LOG(LOG2_ERR, "close: %p failed, errno: %d\n", (void *)sock, errno);
  return 0;
}
