/*
 * Checks how socket handles are created, paired, connected, accepted, shut, closed and configured,
 * often by comparing the library's answer with what getsockopt or fcntl says about the same
 * descriptor. Sock closes its handle at the end of its scope, while Listener, Connect and Accept
 * build a connection in the order bind, listen, read back the address, connect, accept. The
 * handles do not block, so Connect and Accept wait with a time limit where a bare call could come
 * too early. Refused calls are recognised by the asserted expression in the captured log, and
 * cases that would end or alter the process run in a child.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/network/os_socket.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace socket_test {
namespace {

// Owns a handle for the test's life.
struct Sock {
  // Null means that there is nothing to close. Listener starts this way and fills the member
  // later.
  os_socket_t s = nullptr;
  Sock() = default;
  explicit Sock(os_socket_t h) : s(h) {}
  ~Sock() {
    if (s) os_socket_exit(s);
  }
  // Two owners of one handle would close its descriptor twice.
  Sock(const Sock &) = delete;
  Sock &operator=(const Sock &) = delete;
  os_socket_t release() {
    os_socket_t h = s;
    s = nullptr;
    return h;
  }
  int fd() const { return os_socket_fd(s); }
};

// Reads an int option straight from the kernel, past the library's own getters. A failed read
// gives -1, which differs from the constants expected in these tests.
int IntOpt(os_socket_t s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  return getsockopt(os_socket_fd(s), level, name, &v, &len) == 0 ? v : -1;
}

bool NonBlocking(os_socket_t s) { return (fcntl(os_socket_fd(s), F_GETFL) & O_NONBLOCK) != 0; }

// A parse failure is recorded together with the text but does not stop the caller: googletest's
// ASSERT macros cannot be used in a function that returns a value.
os_ipaddr_t Addr(const char *text, uint16_t port, int family = 0) {
  os_ipaddr_t a = {};
  EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
  return a;
}

std::string AddrText(const os_ipaddr_t &a) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  return os_ipaddr_cstr(&a, buf, sizeof(buf)) ? buf : "<null>";
}

// Expected log lines are built from this text, so it has to match the form in which the library
// prints a handle.
std::string HandleText(os_socket_t s) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", (void *)s);
  return buf;
}

// A listening stream socket on `host` port 0 and its bound address.
struct Listener {
  Sock sock;
  os_ipaddr_t addr = {};
  // Gives false at the first step that fails and leaves the handle in sock for its destructor, so
  // a caller can skip when a family is missing. Port 0 lets the kernel choose, and addr receives
  // the real port because it is read after the bind.
  bool Open(const char *host, int family) {
    sock.s = os_socket_init(OS_SOCKET_TCP, family);
    if (!sock.s) return false;
    const os_ipaddr_t want = Addr(host, 0);
    return os_socket_bind(sock.s, &want) == 1 && os_socket_listen(sock.s, 8) == 1 && os_socket_local(sock.s, &addr) == 1;
  }
};

// Connects a new non-blocking client to `to`, waiting for the connection.
os_socket_t Connect(const os_ipaddr_t &to, int family) {
  os_socket_t c = os_socket_init(OS_SOCKET_TCP, family);
  if (!c) return nullptr;
  // Result 1 means connected and 0 still in progress. In the second case the socket turns writable
  // when the attempt ends; a failed or timed-out wait counts as -1. The handle is then closed
  // here, so a caller receives either a connected one or null.
  int r = os_socket_connect(c, &to);
  if (r == 0) r = os_socket_wait(c, OS_SOCKET_WAIT_WRITE, 5000) == OS_SOCKET_WAIT_WRITE ? 1 : -1;
  if (r != 1) {
    os_socket_exit(c);
    return nullptr;
  }
  return c;
}

// Accepts with a bounded wait for the pending connection.
os_socket_t Accept(os_socket_t listener, os_ipaddr_t *peer) {
  // A listener turns readable when a connection is queued. Null stands for a timeout as well as
  // for a failed accept.
  if (os_socket_wait(listener, OS_SOCKET_WAIT_READ, 5000) != OS_SOCKET_WAIT_READ) return nullptr;
  return os_socket_accept(listener, peer);
}

// ---- Creation -----------------------------------------------------------------

TEST(SocketInit, TypeCodesChooseDomainClassAndProtocol) {
  // Each row holds the type and family passed in, then the domain, class and protocol that the
  // kernel must report. Family 0 with the TCP type gives IPv4, and the unix rows report protocol 0
  // even for type 0x103.
  const struct {
    int type, family;
    int domain, sys_type, protocol;
  } cases[] = {
      {OS_SOCKET_TCP, 0, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {OS_SOCKET_TCP, OS_AF_INET, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {OS_SOCKET_UDP, OS_AF_INET6, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
      {0x103, OS_AF_UNIX, AF_UNIX, SOCK_STREAM, 0},
      {0x200, OS_AF_UNIX, AF_UNIX, SOCK_DGRAM, 0},
  };
  for (const auto &c : cases) {
    Sock s(os_socket_init(c.type, c.family));
    ASSERT_NE(s.s, nullptr) << std::hex << c.type;
    EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_DOMAIN), c.domain);
    EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_TYPE), c.sys_type);
    EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_PROTOCOL), c.protocol);
    EXPECT_TRUE(NonBlocking(s.s));
  }
}

TEST(SocketInit, BadTypesGiveNullWithTheirAssertions) {
  LogCapture cap;
  EXPECT_EQ(os_socket_init(0, OS_AF_INET), nullptr);
  EXPECT_TRUE(cap.contains("expr[type]: chk_assert failed")) << cap.text();
  cap.clear();
  // 0x100 is refused here but works with OS_AF_UNIX in other tests, so the outcome depends on the
  // family as well as on the code. Both checks must log: one for the unusable code and one for the
  // descriptor that was not made.
  for (int type : {0x400, 0x100, 0x109}) {
    EXPECT_EQ(os_socket_init(type, OS_AF_INET), nullptr) << std::hex << type;
    EXPECT_TRUE(cap.contains("expr[t >= 0 && p >= 0]: chk_assert failed")) << cap.text();
    EXPECT_TRUE(cap.contains("expr[fd >= 0]: chk_assert failed")) << cap.text();
    // Cleared for each type, so that a line logged for one cannot satisfy the check of the next.
    cap.clear();
  }
}

TEST(SocketInit, IcmpOnAUnixOrUnsetFamilyIsAHardAssertion) {
  // EXPECT_DEATH makes the call in a child process and matches its stderr, as a hard assertion
  // ends the process. The pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(os_socket_init(0x303, 0), "expr\\[0\\]: assert failed");
}

TEST(SocketPair, GivesTwoConnectedNonBlockingHandles) {
  os_socket_t pair[2] = {};
  ASSERT_EQ(os_socket_pair(0x100, pair), 1);
  // From here on a failing check still closes both ends. Each Sock holds its own copy of the
  // handle, so the array can be passed again below.
  Sock a(pair[0]), b(pair[1]);
  EXPECT_TRUE(NonBlocking(a.s));
  EXPECT_TRUE(NonBlocking(b.s));
  EXPECT_EQ(os_socket_send(a.s, "p", 1), 1);
  char c = 0;
  EXPECT_EQ(os_socket_recv(b.s, &c, 1), 1);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(os_socket_recv(b.s, &c, 1), 0);  // would block

  LogCapture cap;
  EXPECT_EQ(os_socket_pair(0x500, pair), 0);
  EXPECT_TRUE(cap.contains("expr[t >= 0]: chk_assert failed")) << cap.text();
  EXPECT_EQ(os_socket_pair(0x100, nullptr), 0);
  EXPECT_TRUE(cap.contains("expr[type && pair]: chk_assert failed")) << cap.text();
}

// ---- Connections ----------------------------------------------------------------

TEST(SocketTcp, LoopbackConnectAcceptAndBothAddresses) {
  Listener l;
  ASSERT_TRUE(l.Open("127.0.0.1", OS_AF_INET));
  ASSERT_NE(os_ipaddr_port(&l.addr), 0);
  Sock c(Connect(l.addr, OS_AF_INET));
  ASSERT_NE(c.s, nullptr);
  os_ipaddr_t peer = {};
  Sock s(Accept(l.sock.s, &peer));
  ASSERT_NE(s.s, nullptr);
  EXPECT_TRUE(NonBlocking(s.s));
  // The test does not set this option and the kernel's default is off, so the library turns it on
  // by itself.
  EXPECT_EQ(IntOpt(s.s, IPPROTO_TCP, TCP_NODELAY), 1);

  os_ipaddr_t client_local = {}, client_peer = {};
  ASSERT_EQ(os_socket_local(c.s, &client_local), 1);
  ASSERT_EQ(os_socket_peer(c.s, &client_peer), 1);
  // The same connection seen from both ends: the peer given by accept is the client's local
  // address, and the client's peer is the listener.
  EXPECT_EQ(os_ipaddr_is_equal(&peer, &client_local), 1) << AddrText(peer) << " " << AddrText(client_local);
  EXPECT_EQ(os_ipaddr_is_equal(&client_peer, &l.addr), 1);
  // The connect system call answers EISCONN in this state, yet the library reports success.
  EXPECT_EQ(os_socket_connect(c.s, &l.addr), 1);  // already connected
  EXPECT_EQ(os_socket_accept(l.sock.s, nullptr), nullptr);  // none pending
}

TEST(SocketTcp, Ipv6AcceptStoresTheWholePeerAddress) {
  Listener l;
  if (!l.Open("::1", OS_AF_INET6)) GTEST_SKIP() << "no IPv6 loopback here: " << strerror(errno);
  // With this option on, the socket takes no IPv4 connections through mapped addresses.
  EXPECT_EQ(IntOpt(l.sock.s, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  Sock c(Connect(l.addr, OS_AF_INET6));
  ASSERT_NE(c.s, nullptr);
  os_ipaddr_t peer;
  // The fill pattern makes address bytes that accept leaves unwritten show up in the comparisons
  // below.
  memset(&peer, 0xa5, sizeof(peer));
  Sock s(Accept(l.sock.s, &peer));
  ASSERT_NE(s.s, nullptr);
  os_ipaddr_t client_local = {};
  ASSERT_EQ(os_socket_local(c.s, &client_local), 1);
  EXPECT_EQ(os_ipaddr_family(&peer), OS_AF_INET6);
  EXPECT_EQ(memcmp(peer.u.ipv6.addr, client_local.u.ipv6.addr, 16), 0);
  // The text form spells out all eight groups with leading zeros, and the port is the client's
  // own.
  EXPECT_EQ(AddrText(peer), "[0000:0000:0000:0000:0000:0000:0000:0001]:" + std::to_string(os_ipaddr_port(&client_local)));
}

TEST(SocketTcp, RefusedConnectShowsAsErrconnrefusedFromConnectOrTheWait) {
  os_ipaddr_t closed = {};
  {
    Listener l;  // reserve a port, then release it so nothing listens there
    ASSERT_TRUE(l.Open("127.0.0.1", OS_AF_INET));
    closed = l.addr;
  }
  Sock c(os_socket_init(OS_SOCKET_TCP, OS_AF_INET));
  ASSERT_NE(c.s, nullptr);
  // Loopback may refuse in the connect itself or later during the wait, so either call may give
  // the -1. The reset keeps an older errno from passing as the result.
  errno = 0;
  int r = os_socket_connect(c.s, &closed);
  if (r == 0) r = os_socket_wait(c.s, OS_SOCKET_WAIT_WRITE, 5000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SocketTcp, ConnectToAnEmptyAddressIsRefusedByAssertion) {
  Sock c(os_socket_init(OS_SOCKET_TCP, OS_AF_INET));
  os_ipaddr_t empty = {};
  // Family and port are set but the address bytes stay zero, and the address still counts as
  // empty.
  empty.family = OS_AF_INET;
  empty.port = 80;
  LogCapture cap;
  EXPECT_EQ(os_socket_connect(c.s, &empty), -1);
  EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed")) << cap.text();
  EXPECT_EQ(os_socket_connect(nullptr, &empty), -1);
  EXPECT_TRUE(cap.contains("expr[sock && addr]: chk_assert failed")) << cap.text();
}

TEST(SocketUnix, PathAndAbstractListenersAcceptConnections) {
  TempDir dir;
  const std::string path = dir / "s";
  // A unix path has to fit a fixed array of 108 bytes on Linux, terminator included; 100 leaves a
  // margin.
  ASSERT_LT(path.size(), 100u) << "temporary directory too deep for a unix socket path";
  // Abstract names are not files in the temporary directory but are shared between processes, so
  // the process id keeps parallel runs apart.
  const std::string abstract = std::string("kmcp-test-") + std::to_string(getpid());
  for (int is_abstract : {0, 1}) {
    os_ipaddr_t addr = {};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&addr, is_abstract ? abstract.c_str() : path.c_str(), is_abstract), 1);
    Sock l(os_socket_init(0x100, OS_AF_UNIX));
    ASSERT_EQ(os_socket_bind(l.s, &addr), 1) << strerror(errno);
    ASSERT_EQ(os_socket_listen(l.s, 4), 1);
    os_ipaddr_t local = {};
    ASSERT_EQ(os_socket_local(l.s, &local), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&local, &addr), 1) << AddrText(local);
    EXPECT_EQ(local.u.unixaddr.abstract, is_abstract);
    Sock c(os_socket_init(0x100, OS_AF_UNIX));
    const int r = os_socket_connect(c.s, &addr);
    // Both 0 and 1 pass, as the attempt may still be in progress; the accept below settles it.
    ASSERT_GE(r, 0) << strerror(errno);
    Sock s(Accept(l.s, nullptr));
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(os_socket_send_all(c.s, "hello", 5), 1);
    char buf[5];
    EXPECT_EQ(os_socket_recv_all(s.s, buf, 5), 1);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
}

// Descriptor 0 is an ordinary descriptor for a handle of descriptor + 1.
TEST(SocketAccept, ConnectionOnDescriptorZeroIsKept) {
  // Closing standard input must not happen in the test process itself. Exit codes 2 to 7 tell
  // which step failed.
  ChildEnd end = RunInChild([] {
    Listener l;
    if (!l.Open("127.0.0.1", OS_AF_INET)) return 2;
    os_socket_t c = Connect(l.addr, OS_AF_INET);
    if (!c) return 3;
    if (os_socket_wait(l.sock.s, OS_SOCKET_WAIT_READ, 5000) != OS_SOCKET_WAIT_READ) return 4;
    // The kernel hands out the lowest free descriptor, so the accept that follows lands on 0.
    close(0);
    os_socket_t s = os_socket_accept(l.sock.s, nullptr);
    // With handle = descriptor + 1, descriptor 0 becomes handle 1 and stays distinct from null.
    if (s != os_socket_from_fd(0)) return 5;
    if (os_socket_send(c, "z", 1) != 1) return 6;
    char ch = 0;
    if (os_socket_recv_all(s, &ch, 1) != 1 || ch != 'z') return 7;
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

// ---- Shutdown and close ------------------------------------------------------------

TEST(SocketKill, AnyOtherHowShutsBothDirections) {
  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(0x100, pair), 1);
  Sock a(pair[0]), b(pair[1]);
  ASSERT_EQ(os_socket_kill(a.s, 5), 1);
  char c;
  EXPECT_EQ(os_socket_wait(b.s, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
  // Calls the system's recv because os_socket_recv gives 0 for would-block too. Here an open but
  // empty socket would give -1, so 0 means the end of the stream.
  EXPECT_EQ(recv(b.fd(), &c, 1, 0), 0);  // a's send side is shut
  EXPECT_EQ(recv(a.fd(), &c, 1, 0), 0);  // a's receive side is shut
}

TEST(SocketKill, FailureIsLoggedWithHandleAndErrno) {
  Sock s(os_socket_init(OS_SOCKET_TCP, OS_AF_INET));
  LogCapture cap;
  // The socket was never connected, so the kernel refuses the shutdown with ENOTCONN.
  EXPECT_EQ(os_socket_kill(s.s, 1), 0);
  EXPECT_TRUE(cap.contains("kill: " + HandleText(s.s) + " failed, eno: " + std::to_string(ENOTCONN) + " error: "))
      << cap.text();
}

TEST(SocketExit, CloseFailureIsLogged) {
  // A descriptor number far above anything the test opens.
  const os_socket_t bogus = os_socket_from_fd(4000);
  LogCapture cap;
  EXPECT_EQ(os_socket_exit(bogus), 0);
  EXPECT_TRUE(cap.contains("close: " + HandleText(bogus) + " failed, errno: " + std::to_string(EBADF) + "\n"))
      << cap.text();
  EXPECT_EQ(os_socket_exit(nullptr), 0);
  EXPECT_TRUE(cap.contains("expr[sock]: chk_assert failed")) << cap.text();
}

// ---- Controls ----------------------------------------------------------------------

TEST(SocketCtrl, BlockingFlagBuffersAndNoDelay) {
  Sock s(os_socket_init(OS_SOCKET_TCP, OS_AF_INET));
  // 9 is neither of the values a get may store, so a call that stores nothing is noticed.
  uint8_t flag = 9;
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
  EXPECT_FALSE(NonBlocking(s.s));
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
  EXPECT_TRUE(NonBlocking(s.s));

  int size = 0;
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size), 1);
  // Compared with the kernel's value and not with the request, since the system may adjust the
  // size.
  EXPECT_EQ(size, IntOpt(s.s, SOL_SOCKET, SO_RCVBUF));
  EXPECT_GE(size, 65536);  // the system doubles the request
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size), 1);
  EXPECT_EQ(size, IntOpt(s.s, SOL_SOCKET, SO_SNDBUF));

  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1), 1);
  EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_KEEPIDLE, 30), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, 5), 1);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_KEEPCNT, 3), 1);
  // The three values differ (30, 5 and 3), so a control wired to the wrong option would be caught.
  EXPECT_EQ(IntOpt(s.s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOpt(s.s, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(IntOpt(s.s, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(os_socket_ctrl(s.s, (os_socket_ctrl_t)10, 1), 0);
}

TEST(SocketCtrl, RefusedGetStoresZero) {
  os_socket_t pair[2];
  ASSERT_EQ(os_socket_pair(0x100, pair), 1);
  Sock a(pair[0]), b(pair[1]);
  uint8_t flag = 7;
  // A unix socket has no TCP options, so the kernel refuses the read. The flag starts at 7 to make
  // the stored 0 visible.
  EXPECT_EQ(os_socket_ctrl(a.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST(SocketCtrl, UnknownCodesNullPointersAndBadGroupsGiveZero) {
  Sock s(os_socket_init(OS_SOCKET_UDP, OS_AF_INET));
  LogCapture cap;
  EXPECT_EQ(os_socket_ctrl(s.s, (os_socket_ctrl_t)14, 0), 0);
  EXPECT_TRUE(cap.contains("unknown socket ctrl: 14\n")) << cap.text();
  // Pairs each get code with the name that its null check prints. The log is cleared for each row
  // because the two buffer codes share one text, and a line from the first would satisfy the
  // second.
  const struct {
    os_socket_ctrl_t code;
    const char *text;
  } nulls[] = {{OS_SOCKET_CTRL_GET_BLOCK, "pis_block"},
               {OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, "pbuff_size"},
               {OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, "pbuff_size"},
               {OS_SOCKET_CTRL_GET_TCP_NODELAY, "penable"}};
  for (const auto &n : nulls) {
    cap.clear();
    EXPECT_EQ(os_socket_ctrl(s.s, n.code, (void *)nullptr), 0);
    EXPECT_TRUE(cap.contains(std::string("expr[") + n.text + "]: chk_assert failed")) << cap.text();
  }
  // 300 does not fit into one octet, so the text is not an IPv4 address although it looks like a
  // multicast group.
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2.300"), 0);
  EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not an address"), 0);
  EXPECT_EQ(os_socket_ctrl(nullptr, OS_SOCKET_CTRL_SET_BLOCK, 1), 0);
}

TEST(SocketReuse, SetsBothOptions) {
  Sock s(os_socket_init(OS_SOCKET_TCP, OS_AF_INET));
  // No result is checked here; reading both options back from the kernel shows the effect.
  os_socket_reuse_addr_port(s.s);
  EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOpt(s.s, SOL_SOCKET, SO_REUSEPORT), 1);
}

}  // namespace
}  // namespace socket_test
