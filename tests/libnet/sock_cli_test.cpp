#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/sock.h"
#include "libnet/loopback.h"
#include "libpal/basic/verr.h"
#include "support/log_capture.h"

namespace {

using loopback::Clock;
using loopback::ElapsedMs;
using loopback::Listener;

// Options zeroed as callers must, with a time-out.
std::unique_ptr<sock_tcp_opts_t> Opts(int timeout_ms = 2000) {
  auto o = std::make_unique<sock_tcp_opts_t>();
  *o = sock_tcp_opts_t{};
  o->connect_timeout = timeout_ms;
  return o;
}

// A host name with a 70-character label, which the resolver refuses itself:
// no query leaves the machine.
std::string OverlongHost(char c) {
  char name[96];
  memset(name, c, 70);
  snprintf(name + 70, sizeof(name) - 70, ".invalid");
  return name;
}

// The message of a host that does not resolve.
std::string ResolveFailure(const std::string &host) {
  std::string msg = "host name [";
  msg.append(host.data(), host.size());
  msg.append("] could not be resolved");
  return msg;
}

vperror_t NoError() {
  vperror_t e{};
  return e;
}

// A listener whose accept queue is full: further connects stay in progress
// because the system drops their handshakes. Fillers keep it full.
struct FullListener {
  Listener l{"127.0.0.1", 0};
  std::vector<os_socket_t> fillers;

  FullListener() {
    for (int i = 0; i < 4 && l.s; i++) {
      vperror_t e = NoError();
      auto o = Opts();
      o->nowait = 1;
      if (os_socket_t s = sock_tcp_connect("127.0.0.1", l.port, o.get(), &e)) fillers.push_back(s);
    }
    // Let the first handshakes settle so that the queue is full when the test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (os_socket_t s : fillers) sock_close(s);
  }
};

struct HostCase {
  const char *host;
  bool ipv6;
};

void PrintTo(const HostCase &c, std::ostream *os) { *os << c.host; }

class SockTcpConnectHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SockTcpConnectHost, ConnectsWithNoDelayAndTheRequestedBuffers) {
  if (GetParam().ipv6 && !loopback::HaveIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  Listener l(GetParam().host);
  ASSERT_NE(l.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts();
  o->sockbuf = 0x40000;
  os_socket_t s = sock_tcp_connect(GetParam().host, l.port, o.get(), &e);
  ASSERT_NE(s, nullptr) << vperror_str(&e);
  EXPECT_EQ(e.code, 0);
  os_socket_t peer = l.Accept();
  ASSERT_NE(peer, nullptr);

  uint8_t nodelay = 0;
  ASSERT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
  EXPECT_EQ(nodelay, 1);
  int rcv = 0, snd = 0;
  ASSERT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &rcv), 1);
  ASSERT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &snd), 1);
  // The system may double the value or cap it at its maximum; the default is far lower.
  EXPECT_GE(rcv, 0x40000 / 2);
  EXPECT_GE(snd, 0x40000 / 2);

  ASSERT_EQ(sock_send(s, "ping", 4), 4);
  EXPECT_EQ(loopback::ReadN(peer, 4, 2000), "ping");
  os_socket_exit(peer);
  EXPECT_EQ(sock_close(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SockTcpConnectHost,
                         ::testing::Values(HostCase{"127.0.0.1", false}, HostCase{"::1", true}),
                         [](const auto &info) { return std::string(info.param.ipv6 ? "Ipv6" : "Ipv4"); });

TEST(SockTcpConnect, ZeroSockbufLeavesTheSystemDefault) {
  Listener l;
  ASSERT_NE(l.s, nullptr);
  // A socket connected without any buffer option, for comparison: the system
  // sizes the buffers of both alike once they are connected.
  os_socket_t plain = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
  ASSERT_NE(plain, nullptr);
  os_ipaddr_t a;
  os_ipaddr_clear(&a);
  ASSERT_TRUE(os_ipaddr_set(&a, "127.0.0.1", (uint16_t)l.port, OS_AF_INET));
  ASSERT_GE(os_socket_connect(plain, &a), 0);
  ASSERT_GT(os_socket_wait(plain, OS_SOCKET_WAIT_WRITE, 2000), 0);

  vperror_t e = NoError();
  auto o = Opts();
  LogCapture log;
  os_socket_t s = sock_tcp_connect("127.0.0.1", l.port, o.get(), &e);
  ASSERT_NE(s, nullptr) << vperror_str(&e);
  for (auto code : {OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE}) {
    int want = 0, got = 0;
    ASSERT_EQ(os_socket_ctrl(plain, code, &want), 1);
    ASSERT_EQ(os_socket_ctrl(s, code, &got), 1);
    EXPECT_EQ(got, want) << code;
  }
  EXPECT_FALSE(log.contains("BUFF_SIZE")) << log.text();
  sock_close(s);
  sock_close(plain);
}

TEST(SockTcpConnect, RefusedPortFailsWithRefusedStatus) {
  Listener bound("127.0.0.1", 0, /*listen=*/false);
  ASSERT_NE(bound.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts();
  LogCapture log;
  const auto start = Clock::now();
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", bound.port, o.get(), &e), nullptr);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(e.code, VERR_CONN_REFUSED);
  // Refused during the wait it reads "connection refused"; refused by the
  // connect call itself it carries the system's text.
  const std::string msg = vperror_str(&e);
  EXPECT_TRUE(msg == "connection refused" || msg == os_errno2str(ECONNREFUSED)) << msg;
}

TEST(SockTcpConnect, UnresolvableHostFailsBeforeMakingASocket) {
  const std::string host = OverlongHost('a');
  vperror_t e = NoError();
  auto o = Opts();
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  EXPECT_EQ(sock_tcp_connect(host.c_str(), 80, o.get(), &e), nullptr);
  EXPECT_EQ(e.code, VERR_INVALID_PARAM);
  EXPECT_EQ(std::string(vperror_str(&e)), ResolveFailure(host));
  // No descriptor was taken and kept.
  const int after = dup(0);
  EXPECT_EQ(after, probe);
  close(after);
}

TEST(SockTcpConnect, PortOutsideTheRangeIsRefused) {
  for (int port : {0, -1, 65536}) {
    vperror_t e = NoError();
    auto o = Opts();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", port, o.get(), &e), nullptr) << port;
    EXPECT_EQ(e.code, VERR_INVALID_PARAM) << port;
    EXPECT_STREQ(vperror_str(&e), ("invalid port " + std::to_string(port)).c_str());
  }
}

TEST(SockTcpConnect, SilentPeerTimesOutAfterTheConnectTimeout) {
  FullListener full;
  ASSERT_NE(full.l.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts(600);
  const auto start = Clock::now();
  os_socket_t s = sock_tcp_connect("127.0.0.1", full.l.port, o.get(), &e);
  const long took = ElapsedMs(start);
  if (s) {
    sock_close(s);
    GTEST_SKIP() << "the system completed a handshake on a full accept queue";
  }
  EXPECT_EQ(e.code, VERR_TIMEOUT);
  EXPECT_STREQ(vperror_str(&e), "connection timeout");
  // Measured from the start, in 200 ms slices.
  EXPECT_GE(took, 600);
  EXPECT_LT(took, 600 + 200 + 1000);
}

TEST(SockTcpConnect, NowaitReturnsAConnectStillInProgress) {
  FullListener full;
  ASSERT_NE(full.l.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts(600);
  o->nowait = 1;
  const auto start = Clock::now();
  os_socket_t s = sock_tcp_connect("127.0.0.1", full.l.port, o.get(), &e);
  ASSERT_NE(s, nullptr) << vperror_str(&e);
  EXPECT_LT(ElapsedMs(start), 200);
  EXPECT_EQ(e.code, 0);
  sock_close(s);
}

TEST(SockTcpConnect, NowaitOnARefusingPortStillReturnsOrRecordsTheError) {
  // The handshake of a loopback connect may already have failed when the
  // call returns; either way nothing waits.
  Listener bound("127.0.0.1", 0, false);
  ASSERT_NE(bound.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts();
  o->nowait = 1;
  os_socket_t s = sock_tcp_connect("127.0.0.1", bound.port, o.get(), &e);
  if (s) {
    EXPECT_EQ(e.code, 0);
    EXPECT_LT(os_socket_wait(s, OS_SOCKET_WAIT_WRITE, 1000), 0);
    sock_close(s);
  } else {
    EXPECT_EQ(e.code, VERR_CONN_REFUSED);
  }
}

struct AbortCounter {
  std::atomic<int> calls{0};
  int abort_at = 0;  // the call that answers "abort"
  void *seen_user = nullptr;
};

int CountingCheck(void *user, int timeout_ms) {
  auto *c = static_cast<AbortCounter *>(user);
  c->seen_user = user;
  EXPECT_EQ(timeout_ms, 0);
  return ++c->calls >= c->abort_at;
}

TEST(SockTcpConnectAbort, AbortedWordSetBeforeTheCallFailsAtTheFirstWait) {
  FullListener full;
  ASSERT_NE(full.l.s, nullptr);
  net_abort_hook_t hook{};
  hook.aborted = 1;
  vperror_t e = NoError();
  auto o = Opts(5000);
  o->abort = &hook;
  const auto start = Clock::now();
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", full.l.port, o.get(), &e), nullptr);
  EXPECT_LT(ElapsedMs(start), 150);
  EXPECT_EQ(e.code, VERR_ABORTED);
  EXPECT_STREQ(vperror_str(&e), "connection aborted");
}

TEST(SockTcpConnectAbort, CheckProcedureIsAskedBetweenSlices) {
  FullListener full;
  ASSERT_NE(full.l.s, nullptr);
  AbortCounter counter;
  counter.abort_at = 3;
  net_abort_hook_t hook{};
  hook.check = CountingCheck;
  hook.user = &counter;
  vperror_t e = NoError();
  auto o = Opts(5000);
  o->abort = &hook;
  const auto start = Clock::now();
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", full.l.port, o.get(), &e), nullptr);
  const long took = ElapsedMs(start);
  EXPECT_EQ(e.code, VERR_ABORTED);
  EXPECT_EQ(counter.calls.load(), 3);
  EXPECT_EQ(counter.seen_user, &counter);
  // Two 200 ms slices passed before the third check.
  EXPECT_GE(took, 380);
  EXPECT_LT(took, 2000);
}

TEST(SockTcpConnectAbort, AbortFromAnotherThreadEndsTheWaitWithinASlice) {
  FullListener full;
  ASSERT_NE(full.l.s, nullptr);
  net_abort_hook_t hook{};
  vperror_t e = NoError();
  auto o = Opts(10000);
  o->abort = &hook;
  std::thread stopper([&hook] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::atomic_ref<int32_t>(hook.aborted).store(1);
  });
  const auto start = Clock::now();
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", full.l.port, o.get(), &e), nullptr);
  const long took = ElapsedMs(start);
  stopper.join();
  EXPECT_EQ(e.code, VERR_ABORTED);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 250 + 200 + 1000);
}

TEST(SockTcpConnect, ProxyInTheOptionsIsDialledInsteadOfTheTarget) {
  // The target is bound but not listening: a direct dial would be refused
  // (another class than the proxy's time-out), and no other program on this
  // machine can take the port or reach a listener there.
  Listener target("127.0.0.1", 16, false);
  Listener proxy;
  ASSERT_NE(target.s, nullptr);
  ASSERT_NE(proxy.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts(300);
  o->proxy.proto = CONF_PROXY_SOCKS5;
  snprintf(o->proxy.ip, sizeof(o->proxy.ip), "127.0.0.1");
  o->proxy.port = proxy.port;
  // The proxy accepts but never answers the greeting: the handshake fails
  // with the time-out class within the connect time-out.
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", target.port, o.get(), &e), nullptr);
  EXPECT_EQ(e.code, VERR_TIMEOUT);
  EXPECT_EQ(std::string(vperror_str(&e)),
            "proxy 127.0.0.1:" + std::to_string(proxy.port) +
                ": SOCKS5 handshake failed: no answer within the connect time-out (300 ms)");
  EXPECT_EQ(o->proxy.proto, CONF_PROXY_SOCKS5);
  os_socket_t via = proxy.Accept(100);
  EXPECT_NE(via, nullptr);
  if (via) os_socket_exit(via);
}

TEST(SockUdpOpen, SendsToTheConnectedPeer) {
  os_ipaddr_t a;
  os_ipaddr_clear(&a);
  ASSERT_TRUE(os_ipaddr_set(&a, "127.0.0.1", 0, OS_AF_INET));
  os_socket_t rx = os_socket_init(OS_SOCKET_UDP, OS_AF_INET);
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(os_socket_bind(rx, &a));
  ASSERT_TRUE(os_socket_local(rx, &a));

  vperror_t e = NoError();
  os_socket_t tx = sock_udp_open("127.0.0.1", os_ipaddr_port(&a), &e);
  ASSERT_NE(tx, nullptr) << vperror_str(&e);
  ASSERT_EQ(sock_send(tx, "dgram", 5), 5);
  ASSERT_GT(os_socket_wait(rx, OS_SOCKET_WAIT_READ, 2000), 0);
  char buf[16] = {};
  os_ipaddr_t from;
  ASSERT_EQ(sock_urecv(rx, &from, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "dgram");
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&from));
  sock_close(tx);
  os_socket_exit(rx);
}

TEST(SockUdpOpen, UnresolvableHostFailsWithTheHostInTheMessage) {
  const std::string host = OverlongHost('b');
  vperror_t e = NoError();
  EXPECT_EQ(sock_udp_open(host.c_str(), 514, &e), nullptr);
  EXPECT_EQ(e.code, VERR_INVALID_PARAM);
  EXPECT_EQ(std::string(vperror_str(&e)), ResolveFailure(host));
}

TEST(SockKill, ReportsShutdownAsAStatus) {
  Listener l;
  ASSERT_NE(l.s, nullptr);
  vperror_t e = NoError();
  auto o = Opts();
  os_socket_t s = sock_tcp_connect("127.0.0.1", l.port, o.get(), &e);
  ASSERT_NE(s, nullptr);
  os_socket_t peer = l.Accept();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(sock_kill(s, 1), 0);
  bool closed = false;
  EXPECT_EQ(loopback::ReadUntilClosed(peer, 2000, &closed), "");
  EXPECT_TRUE(closed);
  os_socket_exit(peer);
  sock_close(s);

  // A socket that never connected has nothing to shut down.
  os_socket_t lone = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
  ASSERT_NE(lone, nullptr);
  LogCapture log;
  EXPECT_EQ(sock_kill(lone, 2), -1);
  os_socket_exit(lone);
}

}  // namespace
