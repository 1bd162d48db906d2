/*
 * Drives the transfer, wait and datagram calls of the socket layer over real kernel sockets and
 * checks their results, errno and log text. Stream tests work on a connected pair, datagram tests
 * on UDP sockets bound to loopback, and both fixture structs close what they still hold when a
 * test ends. The handles do not block, so a plain receive gives 0 when nothing is pending; the
 * datagram tests therefore wait for readability before they expect data. Refused arguments are
 * recognised by the asserted expression in the captured log.
 */
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/network/os_socket.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace socket_io_test {
namespace {

using Clock = std::chrono::steady_clock;

// Two connected stream handles. Copying is deleted because a copy would close the same descriptors
// a second time.
struct Pair {
  os_socket_t s[2] = {};
  explicit Pair(int type = 0x100) { EXPECT_EQ(os_socket_pair(type, s), 1); }
  ~Pair() {
    // A test that closes one end itself must set its slot to null, or the handle would be closed
    // twice here.
    for (os_socket_t h : s)
      if (h) os_socket_exit(h);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
};

// A UDP socket bound to 127.0.0.1 on a free port.
struct Udp {
  os_socket_t s = nullptr;
  os_ipaddr_t addr = {};
  Udp() {
    s = os_socket_init(OS_SOCKET_UDP, OS_AF_INET);
    os_ipaddr_t any = {};
    EXPECT_EQ(os_ipaddr_set(&any, "127.0.0.1", 0, OS_AF_INET), 1);
    EXPECT_EQ(os_socket_bind(s, &any), 1);
    // The bind asked for port 0, so the port picked by the kernel can be read back only after it.
    EXPECT_EQ(os_socket_local(s, &addr), 1);
  }
  ~Udp() {
    if (s) os_socket_exit(s);
  }
  Udp(const Udp &) = delete;
  Udp &operator=(const Udp &) = delete;
};

// ---- Single buffers and vectors ----------------------------------------------------

TEST(SocketIo, ZeroLengthReturnsZeroWithoutASystemCall) {
  // The descriptor is not open: a system call would fail with EBADF.
  const os_socket_t closed = os_socket_from_fd(4000);
  char c;
  os_ipaddr_t to = {};
  ASSERT_EQ(os_ipaddr_set(&to, "127.0.0.1", 9, OS_AF_INET), 1);
  EXPECT_EQ(os_socket_recv(closed, &c, 0), 0);
  EXPECT_EQ(os_socket_send(closed, &c, 0), 0);
  EXPECT_EQ(os_socket_urecv(closed, nullptr, &c, 0), 0);
  EXPECT_EQ(os_socket_usend(closed, &to, &c, 0), 0);
  // One byte on the same handle does reach the kernel, which shows that the zeros above came from
  // an early return.
  EXPECT_EQ(os_socket_recv(closed, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SocketIo, ArgumentChecksGiveMinusOne) {
  Pair p;
  char c = 0;
  struct iovec iov = {&c, 1};
  os_ipaddr_t empty = {};
  LogCapture cap;
  EXPECT_EQ(os_socket_recv(p.s[0], nullptr, 1), -1);
  EXPECT_TRUE(cap.contains("expr[sock && data]: chk_assert failed")) << cap.text();
  EXPECT_EQ(os_socket_sendv(p.s[0], &iov, 0), -1);
  EXPECT_EQ(os_socket_urecvv(nullptr, nullptr, &iov, 1), -1);
  EXPECT_TRUE(cap.contains("expr[sock && list && size]: chk_assert failed")) << cap.text();
  EXPECT_EQ(os_socket_usendv(p.s[0], &empty, &iov, 1), -1);
  EXPECT_EQ(os_socket_usend(p.s[0], &empty, &c, 1), -1);
  EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed")) << cap.text();
  // A null address trips the pointer check and not the emptiness check, so the logged expression
  // differs from the one above.
  EXPECT_EQ(os_socket_usend(p.s[0], nullptr, &c, 1), -1);
  EXPECT_TRUE(cap.contains("expr[sock && addr && data]: chk_assert failed")) << cap.text();
}

TEST(SocketIo, VectorsGatherAndScatter) {
  Pair p;
  char a[] = "scatter", b[] = "-gather";
  struct iovec out[2] = {{a, 7}, {b, 7}};
  ASSERT_EQ(os_socket_sendv(p.s[0], out, 2), 14);
  // The send splits the 14 bytes at 7 and 7, the receive at 4 and 10, so x gets "scat" and y gets
  // "ter-gather".
  char x[4], y[10];
  struct iovec in[2] = {{x, 4}, {y, 10}};
  ASSERT_EQ(os_socket_recvv(p.s[1], in, 2), 14);
  EXPECT_EQ(std::string(x, 4) + std::string(y, 10), "scatter-gather");
  EXPECT_EQ(os_socket_recvv(p.s[1], in, 2), 0);  // would block
}

TEST(SocketIo, ReceiveOnAClosedPeerGivesZeroAndExactReceiveFails) {
  Pair p;
  ASSERT_EQ(os_socket_send(p.s[0], "ab", 2), 2);
  os_socket_exit(p.s[0]);
  // Keeps the destructor from closing this handle again.
  p.s[0] = nullptr;
  char buf[4];
  const auto start = Clock::now();
  // The end of the stream comes before the count of 4 is met, so the exact receive fails instead
  // of waiting for more.
  EXPECT_EQ(os_socket_recv_all(p.s[1], buf, 4), 0);  // 2 bytes, then the end
  // The end of the stream gives 0, the same value as would-block in the vector test, so this
  // result alone does not tell the two apart.
  EXPECT_EQ(os_socket_recv(p.s[1], buf, 4), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(SocketIo, ExactTransfersWaitWhileTheOtherSideCatchesUp) {
  Pair p;
  // Small buffers and a 512 KiB payload fill the socket long before the end, so the exact calls
  // have to wait and resume.
  int small = 4096;
  os_socket_ctrl(p.s[0], OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, small);
  os_socket_ctrl(p.s[1], OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, small);
  std::vector<char> out(512 * 1024), in(out.size());
  // Neighbouring bytes differ (7, 138, then 269 cut to 13), so lost or shifted data shows in the
  // comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = (char)(i * 131 + 7);
  int recv_ok = -1;
  // The reader needs its own thread, as a send in the same thread would wait for space that nobody
  // frees. recv_ok is read after the join, so the plain int needs no lock.
  std::thread reader([&] { recv_ok = os_socket_recv_all(p.s[1], in.data(), in.size()); });
  EXPECT_EQ(os_socket_send_all(p.s[0], out.data(), out.size()), 1);
  reader.join();
  EXPECT_EQ(recv_ok, 1);
  EXPECT_TRUE(in == out);
  // Zero bytes count as a complete transfer and give 1, while os_socket_send gives 0 for them.
  EXPECT_EQ(os_socket_send_all(p.s[0], out.data(), 0), 1);
}

// ---- Waiting -------------------------------------------------------------------------

TEST(SocketWait, PollOnAnIdleSocketTimesOutAtOnce) {
  Pair p;
  const auto start = Clock::now();
  EXPECT_EQ(os_socket_wait(p.s[1], OS_SOCKET_WAIT_READ, 0), 0);
  EXPECT_EQ(os_socket_wait(p.s[1], OS_SOCKET_WAIT_READ, 20), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // An idle socket has room to send but nothing to read, so just the write bit of the two comes
  // back.
  EXPECT_EQ(os_socket_wait(p.s[1], OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 0), OS_SOCKET_WAIT_WRITE);
}

TEST(SocketWait, WithoutLimitBlocksUntilDataArrives) {
  Pair p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    os_socket_send(p.s[0], "x", 1);
  });
  EXPECT_EQ(os_socket_wait(p.s[1], OS_SOCKET_WAIT_READ, -1), OS_SOCKET_WAIT_READ);
  writer.join();
  // The byte has not been read yet and waiting does not consume it, so both bits are reported
  // together.
  EXPECT_EQ(os_socket_wait(p.s[1], OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 1000),
            OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE);
}

TEST(SocketWait, NullHandleIsRefused) {
  LogCapture cap;
  EXPECT_EQ(os_socket_wait(nullptr, OS_SOCKET_WAIT_READ, 0), -1);
  EXPECT_TRUE(cap.contains("expr[sock]: chk_assert failed")) << cap.text();
}

// Descriptors past a 1024-bit select set wait like any other.
TEST(SocketWait, DescriptorsAbove1024Work) {
  // Runs in a child process, so the raised limit and descriptor 1500 do not reach other tests.
  // Exit code 77 becomes a skip; 2 to 6 tell which step failed.
  ChildEnd end = RunInChild([] {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 77;
    if (rl.rlim_cur < 1600) {
      if (rl.rlim_max < 1600) return 77;
      // A process may raise its soft limit up to the hard one without privilege.
      rl.rlim_cur = 1600;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 77;
    }
    os_socket_t s[2];
    if (os_socket_pair(0x100, s) != 1) return 2;
    // Makes 1500 a second descriptor for the same socket end, so a byte sent to s[0] makes it
    // readable.
    if (dup2(os_socket_fd(s[1]), 1500) != 1500) return 3;
    const os_socket_t high = os_socket_from_fd(1500);
    if (os_socket_wait(high, OS_SOCKET_WAIT_READ, 0) != 0) return 4;
    if (os_socket_send(s[0], "h", 1) != 1) return 5;
    if (os_socket_wait(high, OS_SOCKET_WAIT_READ, 2000) != OS_SOCKET_WAIT_READ) return 6;
    return 0;
  });
  if (end == ChildEnd::Exited(77)) GTEST_SKIP() << "cannot raise the open-file limit past 1600";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

// ---- Datagrams -------------------------------------------------------------------------

TEST(SocketUdp, SendToAndReceiveFromCarryThePeerAddress) {
  Udp a, b;
  ASSERT_EQ(os_socket_usend(a.s, &b.addr, "ping", 4), 4);
  ASSERT_EQ(os_socket_wait(b.s, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
  char buf[16];
  os_ipaddr_t from = {};
  ASSERT_EQ(os_socket_urecv(b.s, &from, buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(os_ipaddr_is_equal(&from, &a.addr), 1);

  char h[] = "po", t[] = "ng";
  struct iovec out[2] = {{h, 2}, {t, 2}};
  ASSERT_EQ(os_socket_usendv(b.s, &a.addr, out, 2), 4);
  ASSERT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
  struct iovec in[1] = {{buf, sizeof(buf)}};
  // Still holds the address of a; clearing it means that a match with b can come from this receive
  // alone.
  os_ipaddr_clear(&from);
  ASSERT_EQ(os_socket_urecvv(a.s, &from, in, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(os_ipaddr_is_equal(&from, &b.addr), 1);
  EXPECT_EQ(os_socket_urecv(a.s, &from, buf, sizeof(buf)), 0);  // nothing pending
}

// A stream socket names no sender; the address comes back cleared.
TEST(SocketUdp, ReceiveFromOnAStreamClearsTheSender) {
  Pair p;
  ASSERT_EQ(os_socket_send(p.s[0], "s", 1), 1);
  os_ipaddr_t from = {};
  // A real address goes in first, so an empty one afterwards shows that the call cleared it.
  ASSERT_EQ(os_ipaddr_set(&from, "10.0.0.1", 5, OS_AF_INET), 1);
  char c;
  ASSERT_EQ(os_socket_urecv(p.s[1], &from, &c, 1), 1);
  EXPECT_EQ(os_ipaddr_is_empty(&from), 1);
}

TEST(UdpSender, SendsToTheResolvedPort) {
  Udp sink;
  os_udp_t u = os_udp_open("127.0.0.1", os_ipaddr_port(&sink.addr));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(os_udp_send(u, "record", 6), 6);
  ASSERT_EQ(os_socket_wait(sink.s, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
  char buf[16];
  // A caller that does not need the sender may pass null for the address.
  EXPECT_EQ(os_socket_urecv(sink.s, nullptr, buf, sizeof(buf)), 6);
  EXPECT_EQ(std::string(buf, 6), "record");
  EXPECT_EQ(os_udp_close(u), 0);
}

TEST(UdpSender, UnresolvableHostIsLoggedAndGivesNull) {
  // An unknown interface zone fails inside the resolver, without asking DNS.
  LogCapture cap;
  EXPECT_EQ(os_udp_open("fe80::1%nosuchif0", 9), nullptr);
  EXPECT_TRUE(cap.contains("failed to resolve name fe80::1%nosuchif0 port 9 error: ")) << cap.text();
}

}  // namespace
}  // namespace socket_io_test
