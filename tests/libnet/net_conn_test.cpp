#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/libnet.h"
#include "libnet/loopback.h"
#include "libnet/sock.h"
#include "libpal/basic/verr.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_name_pipe.h"
#include "support/log_capture.h"

namespace {

using loopback::Clock;
using loopback::ElapsedMs;
using loopback::Listener;

// Connection records are large (the error record): kept off the stack and
// zeroed as owners must.
std::unique_ptr<net_conn_t> Conn() {
  auto nc = std::make_unique<net_conn_t>();
  memset(nc.get(), 0, sizeof(net_conn_t));
  return nc;
}

std::unique_ptr<vperror_t> Err() {
  auto e = std::make_unique<vperror_t>();
  memset(e.get(), 0, sizeof(vperror_t));
  return e;
}

std::string KmpUrl(int port, const std::string &query = "") {
  std::string u = "kmp://127.0.0.1:" + std::to_string(port) + "/";
  if (!query.empty()) u += "?" + query;
  return u;
}

// No proxy from the environment reaches the tests.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_socket_init_env();  // writes to a closed peer must fail, not kill
    unsetenv("http_proxy");
    unsetenv("KM_PROXY_FILE");
  }
};

// A loopback peer: the connection under test is open on nc; the far end
// runs `serve` on its own thread.
class NetPeer : public NetTest {
 protected:
  void Open(int read_timeout_ms) {
    ASSERT_NE(listener_.s, nullptr);
    nc_->read_timeout = read_timeout_ms;
    auto err = Err();
    ASSERT_EQ(net_open3(nc_.get(), KmpUrl(listener_.port).c_str(), nullptr, err.get()), 0) << vperror_str(err.get());
    peer_ = listener_.Accept();
    ASSERT_NE(peer_, nullptr);
  }
  void Serve(std::function<void(os_socket_t)> fn) {
    server_ = std::thread([this, fn] { fn(peer_); });
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
    net_close(nc_.get());
    if (peer_) os_socket_exit(peer_);
  }
  void ClosePeer() {
    os_socket_exit(peer_);
    peer_ = nullptr;
  }

  Listener listener_;
  std::unique_ptr<net_conn_t> nc_ = Conn();
  os_socket_t peer_ = nullptr;
  std::thread server_;
};

// ---- Open by URL ------------------------------------------------------------------

struct UrlErrorCase {
  const char *name;
  std::string url;
  int code;
  const char *msg;
  const char *log;  // a line the failure must write, or NULL
};
void PrintTo(const UrlErrorCase &c, std::ostream *os) { *os << c.name; }

class NetOpenUrlError : public NetTest, public ::testing::WithParamInterface<UrlErrorCase> {};

TEST_P(NetOpenUrlError, FailsWithCodeAndTextAndLeavesTheRecordClosed) {
  const UrlErrorCase &c = GetParam();
  auto nc = Conn();
  auto err = Err();
  LogCapture cap;
  EXPECT_LT(net_open3(nc.get(), c.url.c_str(), nullptr, err.get()), 0);
  EXPECT_EQ(err->code, c.code);
  EXPECT_STREQ(vperror_str(err.get()), c.msg);
  if (c.log) {
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
  }
  EXPECT_EQ(nc->transport, nullptr);
  EXPECT_EQ(nc->tls, nullptr);
}

const std::string kLongProxy(300, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, NetOpenUrlError,
    ::testing::Values(
        UrlErrorCase{"TooLong", "kmp://h:1/" + std::string(9000, 'a'), -2, "url syntax error", "] syntax error"},
        UrlErrorCase{"UnknownScheme", "ftp://127.0.0.1:1/", VERR_NOT_SUPPORTED, "unkouwn protocol", "unkouwn protocol [ftp]"},
        UrlErrorCase{"SchemeCaseMatters", "KMP://127.0.0.1:1/", VERR_NOT_SUPPORTED, "unkouwn protocol", nullptr},
        UrlErrorCase{"NetOtherThanMem", "net://other/", VERR_NOT_SUPPORTED, "unkouwn protocol", nullptr},
        UrlErrorCase{"KmpWithoutPort", "kmp://127.0.0.1/", VERR_INVALID_PARAM, "needs to specify the port", nullptr},
        UrlErrorCase{"TlsNotBuilt", "kmps://127.0.0.1:1/", VERR_GENERAL, "ssl connection failed", "scheme [kmps] needs TLS"},
        UrlErrorCase{"ProxyUrlWithoutPort", "kmp://127.0.0.1:1/?proxy_url=http://127.0.0.1", VERR_INVALID_PARAM,
                     "proxy port is empty", "conf_proxy_get"},
        UrlErrorCase{"ProxyUrlBadProto", "kmp://127.0.0.1:1/?proxy_url=ftp://127.0.0.1:21", VERR_INVALID_PARAM,
                     "proxy protocol [ftp] Unsupported: a proxy is http, socks4 or socks5", nullptr},
        UrlErrorCase{"NamedProxyWithoutFile", "kmp://127.0.0.1:1/?proxy=office", VERR_INVALID_PARAM, "%KM_ENV_PROXY_FILE% Is NULL",
                     nullptr},
        UrlErrorCase{"ProxyNameTooLong", "kmp://127.0.0.1:1/?proxy=" + kLongProxy, VERR_INVALID_PARAM, "query [proxy] too long",
                     nullptr},
        // A proxy that is down fails the open: it is never skipped silently.
        UrlErrorCase{"ProxyThatIsDownFails", "kmp://127.0.0.1:1/?proxy_url=socks5://127.0.0.1:1", VERR_CONN_REFUSED,
                     "proxy 127.0.0.1:1: connection refused", "tcp_connect"}),
    [](const auto &info) { return info.param.name; });

// A URL that does not parse may still carry a password: the log line shows
// only its shape.
TEST_F(NetTest, UnparsableUrlKeepsItsPasswordOutOfTheLog) {
  auto nc = Conn();
  auto err = Err();
  LogCapture cap;
  const std::string url = "kmp://alice:s3cret@h:1/" + std::string(9000, 'a');
  EXPECT_LT(net_open3(nc.get(), url.c_str(), nullptr, err.get()), 0);
  EXPECT_TRUE(cap.contains("syntax error")) << cap.text();
  EXPECT_FALSE(cap.contains("s3cret")) << cap.text();
}

TEST_F(NetTest, NullErrorRecordIsAHardAssertion) {
  auto nc = Conn();
  EXPECT_DEATH(net_open3(nc.get(), "net://mem", nullptr, nullptr), "expr\\[errp!=NULL\\]: assert failed");
}

struct TimeoutCase {
  const char *query;
  int32_t preset;
  int32_t want_ms;
};
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << "[" << c.query << "] preset " << c.preset; }

class NetOpenReadTimeout : public NetTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The scheme check comes after the time-out is taken, so no socket is needed.
TEST_P(NetOpenReadTimeout, TakesTheQueryValueInRangeElseTheDefault) {
  const TimeoutCase &c = GetParam();
  auto nc = Conn();
  nc->read_timeout = c.preset;
  auto err = Err();
  LogCapture cap;
  const std::string url = std::string("ftp://127.0.0.1:1/?") + c.query;
  EXPECT_EQ(net_open3(nc.get(), url.c_str(), nullptr, err.get()), -1);
  EXPECT_EQ(nc->read_timeout, c.want_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetOpenReadTimeout,
                         ::testing::Values(TimeoutCase{"", 0, 15000}, TimeoutCase{"read_timeout=0", 0, 15000},
                                           TimeoutCase{"read_timeout=601", 0, 15000},
                                           TimeoutCase{"read_timeout=600", 0, 600000},
                                           TimeoutCase{"read_timeout=1", 0, 1000},
                                           TimeoutCase{"read_timeout=9", 1234, 1234}),
                         [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST_F(NetTest, OutOfRangeReadTimeoutIsLoggedWithTheFix) {
  auto nc = Conn();
  auto err = Err();
  LogCapture cap;
  net_open3(nc.get(), "ftp://h:1/?read_timeout=601", nullptr, err.get());
  EXPECT_TRUE(cap.contains("[read_timeout]=601 > max=600 fix=15")) << cap.text();
}

TEST_F(NetTest, HttpWithoutPortGetsPort80) {
  // Whatever port 80 does here, the open must not stop for a missing port.
  auto nc = Conn();
  auto err = Err();
  const int r = net_open3(nc.get(), "http://127.0.0.1/?connect_timeout=1", nullptr, err.get());
  if (r != 0) {
    EXPECT_NE(std::string(vperror_str(err.get())), "needs to specify the port");
  }
  net_close(nc.get());
}

TEST_F(NetTest, ClosedPortFailsWithTheConnectRecord) {
  Listener bound("127.0.0.1", 16, false);  // bound, not listening: refuses
  ASSERT_NE(bound.s, nullptr);
  auto nc = Conn();
  auto err = Err();
  EXPECT_EQ(net_open3(nc.get(), KmpUrl(bound.port).c_str(), nullptr, err.get()), -1);
  EXPECT_EQ(err->code, VERR_CONN_REFUSED);
  EXPECT_EQ(nc->transport, nullptr);
}

TEST_F(NetTest, OpenTimeoutConnectsThroughACopyOfTheUrl) {
  Listener l;
  ASSERT_NE(l.s, nullptr);
  auto nc = Conn();
  const std::string url = KmpUrl(l.port, "connect_timeout=30");
  EXPECT_EQ(net_open_timeout(nc.get(), url.c_str(), 2000), 0);
  EXPECT_NE(nc->transport, nullptr);
  EXPECT_EQ(url, KmpUrl(l.port, "connect_timeout=30"));
  net_close(nc.get());
  EXPECT_EQ(net_open_timeout(nc.get(), "ftp://h:1/", 2000), -1);
}

// ---- TLS hook ---------------------------------------------------------------------

struct FakeTls {
  static inline std::vector<int> codes;  // result code of each handshake; 0 succeeds
  static inline int calls = 0;
  static inline int freed = 0;
  static inline int tag = 0;
  static void *Connect(void *, net_conn_t *nc, const char *cipher, int *code) {
    EXPECT_STREQ(cipher, "RC4-SHA");
    EXPECT_NE(nc->transport, nullptr);
    const int c = calls < (int)codes.size() ? codes[calls] : -1;
    calls++;
    *code = c;
    return c == 0 ? &tag : nullptr;
  }
  static void Free(void *tls) {
    EXPECT_EQ(tls, &tag);
    freed++;
  }
};

struct TlsCase {
  const char *name;
  std::vector<int> codes;
  int want_result;
  int want_calls;
};
void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

class NetOpenTls : public NetTest, public ::testing::WithParamInterface<TlsCase> {
 protected:
  void TearDown() override { net_set_tls_ops(nullptr); }
};

TEST_P(NetOpenTls, RetriesOnceOverANewConnectionWhenThePeerClosedTheHandshake) {
  const TlsCase &c = GetParam();
  FakeTls::codes = c.codes;
  FakeTls::calls = 0;
  FakeTls::freed = 0;
  net_tls_ops_t ops{};
  ops.connect = FakeTls::Connect;
  ops.free = FakeTls::Free;
  net_set_tls_ops(&ops);
  Listener l;
  ASSERT_NE(l.s, nullptr);
  auto nc = Conn();
  auto err = Err();
  const std::string url = "kmps://127.0.0.1:" + std::to_string(l.port) + "/";
  EXPECT_EQ(net_open3(nc.get(), url.c_str(), nullptr, err.get()), c.want_result);
  EXPECT_EQ(FakeTls::calls, c.want_calls);
  int accepted = 0;
  while (os_socket_t s = l.Accept(0)) {
    os_socket_exit(s);
    accepted++;
  }
  EXPECT_EQ(accepted, c.want_calls);
  if (c.want_result == 0) {
    EXPECT_EQ(nc->tls, &FakeTls::tag);
    EXPECT_EQ(net_close(nc.get()), 0);
    EXPECT_EQ(FakeTls::freed, 1);
    EXPECT_EQ(nc->tls, nullptr);
    EXPECT_EQ(nc->transport, nullptr);
  } else {
    EXPECT_STREQ(vperror_str(err.get()), "ssl connection failed");
    EXPECT_EQ(nc->transport, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetOpenTls,
                         ::testing::Values(TlsCase{"FirstSucceeds", {0}, 0, 1},
                                           TlsCase{"PeerClosedThenSucceeds", {-52, 0}, 0, 2},
                                           TlsCase{"PeerClosedTwice", {-52, -52}, -1, 2},
                                           TlsCase{"OtherFailureNotRetried", {-1}, -1, 1}),
                         [](const auto &info) { return info.param.name; });

// A handshake that waits for the server's first bytes, which never come.
void *SilentHandshake(void *, net_conn_t *nc, const char *, int *code) {
  char b;
  net_sock_read(nc, &b, 1);
  *code = -1;
  return nullptr;
}

TEST_F(NetTest, HandshakeWithASilentPeerEndsWithinTheConnectTimeout) {
  net_tls_ops_t ops{};
  ops.connect = SilentHandshake;
  net_set_tls_ops(&ops);
  Listener l;  // accepts (in its backlog) and never answers
  ASSERT_NE(l.s, nullptr);
  auto nc = Conn();
  nc->read_timeout = 30000;
  auto err = Err();
  const std::string url = "kmps://127.0.0.1:" + std::to_string(l.port) + "/?connect_timeout=1";
  const auto start = Clock::now();
  EXPECT_EQ(net_open3(nc.get(), url.c_str(), nullptr, err.get()), -1);
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_GE(ElapsedMs(start), 900);
  EXPECT_EQ(nc->deadline, 0u);  // the open leaves no deadline behind
  net_set_tls_ops(nullptr);
}

// ---- Socket loops -----------------------------------------------------------------

TEST_F(NetPeer, ExactLengthReadCollectsPartialSends) {
  Open(3000);
  const std::string msg(3000, 'x');
  Serve([msg](os_socket_t s) {
    for (size_t off = 0; off < msg.size(); off += 1000) {
      os_socket_send_all(s, msg.data() + off, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  std::string got(msg.size(), '\0');
  EXPECT_EQ(net_read(nc_.get(), got.data(), (int)got.size()), (int)got.size());
  EXPECT_EQ(got, msg);
}

// The read of a buffered reader: what the socket holds comes back at once,
// however much more was asked for; only an empty socket is waited on, up to
// the time-out, as the exact-length read waits.
TEST_F(NetPeer, ReadSomeTakesWhatCameAndWaitsOnlyWhenNothingDid) {
  Open(600);
  ASSERT_EQ(os_socket_send_all(peer_, "abc", 3), 1);
  char buf[64];
  auto start = Clock::now();
  EXPECT_EQ(net_sock_read_some(nc_.get(), buf, (int)sizeof(buf)), 3);
  EXPECT_LT(ElapsedMs(start), 400);
  EXPECT_EQ(std::string(buf, 3), "abc");
  start = Clock::now();
  EXPECT_EQ(net_sock_read_some(nc_.get(), buf, (int)sizeof(buf)), 0);
  EXPECT_GE(ElapsedMs(start), 580);
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  EXPECT_EQ(nc_->closed, 0);
}

TEST_F(NetPeer, WriteAllDeliversEveryByteInSteps) {
  Open(3000);
  std::string msg(200000, '\0');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)(i * 7);
  std::string got;
  Serve([&got, &msg](os_socket_t s) { got = loopback::ReadN(s, msg.size(), 3000); });
  EXPECT_EQ(net_write_all_step(nc_.get(), msg.data(), (unsigned)msg.size(), 65536), (int)msg.size());
  server_.join();
  EXPECT_EQ(got, msg);
}

TEST_F(NetPeer, PeerClosingMidReadGivesTheShortCountThenMinus452) {
  Open(3000);
  Serve([this](os_socket_t s) {
    os_socket_send_all(s, "hello", 5);
    os_socket_kill(s, 2);
    (void)this;
  });
  char buf[16];
  EXPECT_EQ(net_read(nc_.get(), buf, 10), 5);
  EXPECT_EQ(nc_->closed, 1);
  EXPECT_EQ(nc_->err.code, VERR_NET_RESET);
  const auto start = Clock::now();
  EXPECT_EQ(net_read(nc_.get(), buf, 10), -1);
  EXPECT_EQ(net_write(nc_.get(), "x", 1), -1);
  EXPECT_LT(ElapsedMs(start), 200);
  EXPECT_EQ(nc_->err.code, VERR_NET_RESET);
}

// A server that answers and at once resets the connection (it closed with
// the client's bytes unread): the answer still reaches the reader.
TEST_F(NetPeer, BytesSentBeforeAResetAreReadFirst) {
  Open(3000);
  ASSERT_EQ(net_write(nc_.get(), "request", 7), 7);
  Serve([this](os_socket_t s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader waits by now
    os_socket_send_all(s, "hello", 5);
    const linger hard = {1, 0};
    setsockopt(os_socket_fd(s), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ClosePeer();
  });
  char buf[16] = {};
  EXPECT_EQ(net_read(nc_.get(), buf, 5), 5) << vperror_str(&nc_->err);
  EXPECT_STREQ(buf, "hello");
  // Then the end: 0, or -1 when the first read already saw the reset (the
  // two race on a loaded machine); never more bytes.
  const int again = net_read(nc_.get(), buf, 5);
  EXPECT_TRUE(again == 0 || again == -1) << again;
  EXPECT_NE(nc_->err.code, 0);
}

TEST_F(NetPeer, ReadAllFailsWhenThePeerClosesShort) {
  Open(3000);
  Serve([](os_socket_t s) {
    os_socket_send_all(s, "abc", 3);
    os_socket_kill(s, 2);
  });
  char buf[8];
  EXPECT_EQ(net_read_all_step(nc_.get(), buf, 8, 8), -1);
}

TEST_F(NetPeer, SilentPeerTimesOutWithMinus40) {
  Open(400);
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(net_read(nc_.get(), buf, 4), 0);
  const long ms = ElapsedMs(start);
  EXPECT_GE(ms, 380);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  EXPECT_EQ(nc_->closed, 0);
}

TEST_F(NetPeer, TimeOutCountsFromTheStartEvenWhileDataTrickles) {
  Open(500);
  std::atomic<bool> stop{false};
  Serve([&stop](os_socket_t s) {
    while (!stop) {
      os_socket_send_all(s, "t", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char buf[200];
  const auto start = Clock::now();
  const int n = net_read(nc_.get(), buf, sizeof(buf));
  stop = true;
  server_.join();
  EXPECT_GT(n, 0);
  EXPECT_LT(n, (int)sizeof(buf));
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  EXPECT_LT(ElapsedMs(start), 2000);
}

// A peer that keeps a transfer alive with a byte now and then must not hold
// it past one read_timeout: the steps of an exact-length transfer, and the
// socket calls of an operation under a deadline, share one limit.
TEST_F(NetPeer, TricklingPeerCannotStretchAStepwiseReadPastOneTimeout) {
  Open(600);
  std::atomic<bool> stop{false};
  Serve([&stop](os_socket_t s) {
    for (int i = 0; i < 100 && !stop; i++) {
      os_socket_send_all(s, "t", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  char buf[40];
  const auto start = Clock::now();
  EXPECT_EQ(net_read_all_step(nc_.get(), buf, sizeof(buf), 1), -1);
  const long ms = ElapsedMs(start);
  stop = true;
  server_.join();
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 2000);  // one step after another would take 4 s and succeed
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  EXPECT_EQ(nc_->deadline, 0u);
}

TEST_F(NetPeer, OperationDeadlineBoundsEveryCallAndNestingKeepsIt) {
  Open(500);
  char buf[4];
  const uint64_t saved = net_deadline_begin(nc_.get());
  EXPECT_EQ(saved, 0u);
  const auto start = Clock::now();
  EXPECT_EQ(net_read(nc_.get(), buf, sizeof(buf)), 0);
  const uint64_t inner = net_deadline_begin(nc_.get());
  EXPECT_NE(inner, 0u);
  // The deadline has passed: the next calls give up at once.
  EXPECT_EQ(net_read(nc_.get(), buf, sizeof(buf)), 0);
  EXPECT_EQ(net_read(nc_.get(), buf, sizeof(buf)), 0);
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  net_deadline_end(nc_.get(), inner);
  EXPECT_EQ(nc_->deadline, inner);
  EXPECT_LT(ElapsedMs(start), 1200);
  net_deadline_end(nc_.get(), saved);
  EXPECT_EQ(nc_->deadline, 0u);
  // Outside the operation a call has its own time-out again.
  const auto again = Clock::now();
  EXPECT_EQ(net_read(nc_.get(), buf, sizeof(buf)), 0);
  EXPECT_GE(ElapsedMs(again), 450);
}

struct StopCase {
  const char *name;
  int how;  // 0 cancel word, 1 aborted word, 2 check procedure
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class NetReadStop : public NetPeer, public ::testing::WithParamInterface<StopCase> {};

std::atomic<int> g_check_timeout{-1};

// The connect loop asks with 0, the read loop with the read time-out.
int AbortCheck(void *user, int timeout_ms) {
  g_check_timeout = timeout_ms;
  return static_cast<std::atomic<int> *>(user)->load();
}

TEST_P(NetReadStop, WaitingReadGivesUpWithMinus70WithinASlice) {
  const StopCase &c = GetParam();
  std::atomic<int> check_flag{0};
  net_abort_hook_t hook{};
  hook.check = AbortCheck;
  hook.user = &check_flag;
  if (c.how != 0) nc_->abort = &hook;
  Open(10000);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.how == 0) std::atomic_ref<uint32_t>(nc_->cancel).store(1);
    if (c.how == 1) std::atomic_ref<int32_t>(hook.aborted).store(1);
    if (c.how == 2) check_flag = 1;
  });
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(net_read(nc_.get(), buf, 4), -1);
  stopper.join();
  EXPECT_LT(ElapsedMs(start), 1500);
  EXPECT_EQ(nc_->err.code, VERR_CANCELLED);
  if (c.how == 2) {
    EXPECT_EQ(g_check_timeout.load(), 10000);
  }
  // The cancel word stays until the state is reset.
  if (c.how == 0) {
    EXPECT_EQ(net_read(nc_.get(), buf, 4), -1);
    net_reset_state(nc_.get());
    EXPECT_EQ(nc_->cancel, 0u);
  }
  nc_->abort = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, NetReadStop,
                         ::testing::Values(StopCase{"CancelWord", 0}, StopCase{"AbortedWord", 1},
                                           StopCase{"CheckProcedure", 2}),
                         [](const auto &info) { return info.param.name; });

// The peer reads nothing, so the send buffers fill and the write must wait.
TEST_F(NetPeer, BlockedWriteTimesOutWithTheCountSent) {
  Open(400);
  std::vector<char> big(64 << 20, 'w');
  const auto start = Clock::now();
  const int n = net_write(nc_.get(), big.data(), (int)big.size());
  EXPECT_GE(n, 0);
  EXPECT_LT(n, (int)big.size());
  EXPECT_EQ(nc_->err.code, VERR_TIMEOUT);
  EXPECT_LT(ElapsedMs(start), 3000);
}

TEST_F(NetPeer, BlockedWriteGivesUpOnCancel) {
  Open(10000);
  std::vector<char> big(64 << 20, 'w');
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic_ref<uint32_t>(nc_->cancel).store(1);
  });
  const auto start = Clock::now();
  EXPECT_EQ(net_write(nc_.get(), big.data(), (int)big.size()), -1);
  stopper.join();
  EXPECT_EQ(nc_->err.code, VERR_CANCELLED);
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST_F(NetPeer, BlockedWriteGivesUpOnTheAbortHook) {
  net_abort_hook_t hook{};
  nc_->abort = &hook;
  Open(10000);
  std::vector<char> big(64 << 20, 'w');
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic_ref<int32_t>(hook.aborted).store(1);
  });
  const auto start = Clock::now();
  EXPECT_EQ(net_write(nc_.get(), big.data(), (int)big.size()), -1);
  stopper.join();
  EXPECT_EQ(nc_->err.code, VERR_CANCELLED);
  EXPECT_LT(ElapsedMs(start), 2000);
  nc_->abort = nullptr;
}

TEST_F(NetPeer, WritingToAClosedPeerFails) {
  Open(2000);
  ClosePeer();
  std::vector<char> chunk(65536, 'c');
  int r = 0;
  for (int i = 0; i < 200 && r >= 0; i++) r = net_write(nc_.get(), chunk.data(), (int)chunk.size());
  EXPECT_EQ(r, -1);
  EXPECT_NE(nc_->err.code, 0);
}

TEST_F(NetPeer, CloseReturnsTheRecordToClosedAndKillWorksOnlyOnTcp) {
  Open(2000);
  EXPECT_EQ(net_kill(nc_.get(), 1), 1);
  bool closed = false;
  loopback::ReadUntilClosed(peer_, 2000, &closed);
  EXPECT_TRUE(closed);
  nc_->closed = 1;
  nc_->cancel = 1;
  EXPECT_EQ(net_close(nc_.get()), 0);
  EXPECT_EQ(nc_->transport, nullptr);
  EXPECT_EQ(nc_->closed, 0);
  EXPECT_EQ(nc_->cancel, 0u);
  auto mem = Conn();
  mem->type = NET_MEM_TYPE;
  EXPECT_EQ(net_kill(mem.get(), 2), -1);
}

// ---- In-memory loop and dispatch --------------------------------------------------

TEST_F(NetTest, MemLoopKeepsAMessageUntilTheNextWriteAfterARead) {
  auto nc = Conn();
  auto err = Err();
  ASSERT_EQ(net_open3(nc.get(), "net://mem?read_timeout=abc", nullptr, err.get()), 0);
  EXPECT_EQ(nc->type, (uint32_t)NET_MEM_TYPE);
  EXPECT_EQ(nc->read_timeout, 0);  // no query key is read for the loop
  char buf[8] = {};
  EXPECT_EQ(net_write(nc.get(), "abc", 3), 3);
  EXPECT_EQ(net_read(nc.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(net_read(nc.get(), buf, 5), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(net_read(nc.get(), buf, 5), 0);
  EXPECT_EQ(net_write(nc.get(), "de", 2), 2);
  EXPECT_EQ(net_read(nc.get(), buf, 5), 2);
  EXPECT_EQ(std::string(buf, 2), "de");
  // Writes before any read accumulate.
  EXPECT_EQ(net_write(nc.get(), "f", 1), 1);
  EXPECT_EQ(net_write(nc.get(), "g", 1), 1);
  EXPECT_EQ(net_read(nc.get(), buf, 5), 2);
  EXPECT_EQ(std::string(buf, 2), "fg");
  EXPECT_EQ(net_close(nc.get()), 0);
  EXPECT_EQ(nc->transport, nullptr);
}

TEST_F(NetTest, MemLoopGrowsPastItsFirstPage) {
  auto nc = Conn();
  auto err = Err();
  ASSERT_EQ(net_open3(nc.get(), "net://mem", nullptr, err.get()), 0);
  std::string msg(50000, 'm');
  msg[49999] = 'z';
  EXPECT_EQ(net_write_all_step(nc.get(), msg.data(), (unsigned)msg.size(), 4000), (int)msg.size());
  std::string got(msg.size(), '\0');
  EXPECT_EQ(net_read_all_step(nc.get(), got.data(), (unsigned)got.size(), 7000), (int)got.size());
  EXPECT_EQ(got, msg);
  net_close(nc.get());
}

TEST_F(NetTest, ReadAllFailsWhenTheSourceRunsDryOrTheStepIsZero) {
  auto nc = Conn();
  auto err = Err();
  ASSERT_EQ(net_open3(nc.get(), "net://mem", nullptr, err.get()), 0);
  char buf[4];
  EXPECT_EQ(net_write(nc.get(), "xy", 2), 2);
  EXPECT_EQ(net_read_all_step(nc.get(), buf, 4, 4), -1);
  EXPECT_EQ(net_read_all_step(nc.get(), buf, 4, 0), -1);
  EXPECT_EQ(net_read_all(nc.get(), buf, 4), -1);  // chunk 0
  EXPECT_EQ(net_write_all(nc.get(), "ab", 2), -1);
  net_close(nc.get());
}

TEST_F(NetTest, ZeroLengthWriteIsZeroForEveryKind) {
  for (uint32_t type = 0; type <= 7; type++) {
    auto nc = Conn();
    nc->type = type;
    EXPECT_EQ(net_write(nc.get(), "", 0), 0) << "kind " << type;
  }
}

TEST_F(NetTest, UnknownKindFailsEveryCall) {
  auto nc = Conn();
  nc->type = 99;
  char buf[2];
  EXPECT_EQ(net_read(nc.get(), buf, 2), -1);
  EXPECT_EQ(net_write(nc.get(), "ab", 2), -1);
  EXPECT_EQ(net_close(nc.get()), -1);
}

TEST_F(NetTest, TlsKindsUseTheConnectionProcsBeforeTheDefaults) {
  static int which = 0;
  auto conn_read = [](net_conn_t *, void *, int len) { which = 1; return len; };
  auto def_read = [](net_conn_t *, void *, int len) { which = 2; return len; };
  auto def_write = [](net_conn_t *, const void *, int len) { which = 3; return len; };
  auto nc = Conn();
  int tag = 0;
  nc->tls = &tag;
  char buf[3];
  net_set_default_ssl_procs(def_read, def_write);
  EXPECT_EQ(net_read(nc.get(), buf, 3), 3);
  EXPECT_EQ(which, 2);
  net_set_ssl_procs(nc.get(), conn_read, nullptr);
  EXPECT_EQ(net_read(nc.get(), buf, 3), 3);
  EXPECT_EQ(which, 1);
  EXPECT_EQ(net_write(nc.get(), "abc", 3), 3);
  EXPECT_EQ(which, 3);
  net_set_default_ssl_procs(nullptr, nullptr);
  EXPECT_DEATH(net_write(nc.get(), "abc", 3), "expr\\[g_ssl_write_proc!=NULL\\]: assert failed");
  nc->tls = nullptr;
}

TEST_F(NetTest, PipeCallsOnAnotherKindAreAHardAssertion) {
  auto nc = Conn();
  char buf[2];
  EXPECT_DEATH(npipe_read(nc.get(), buf, 2), "expr\\[nc->type == NET_PIPE_CLI_TYPE\\]: assert failed");
}

// ---- Round-trip probe -------------------------------------------------------------

struct RttCase {
  int probe_ms;
  int want_bs;
};
void PrintTo(const RttCase &c, std::ostream *os) { *os << c.probe_ms << " ms"; }

class NetRtt : public ::testing::TestWithParam<RttCase> {};

int SleepProbe(void *ctx) {
  const int ms = *static_cast<int *>(ctx);
  if (ms > 0) os_msleep((unsigned)ms);
  return 0;
}

TEST_P(NetRtt, PicksTheBlockSizeFromTheAverageRoundTrip) {
  RttCase c = GetParam();
  double rtt = -1;
  EXPECT_EQ(net_measure_rtt_bs(SleepProbe, &c.probe_ms, &rtt), c.want_bs);
  EXPECT_GE(rtt, c.probe_ms - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetRtt,
                         ::testing::Values(RttCase{0, 0x200000}, RttCase{50, 0x10000}, RttCase{150, 0x4000}),
                         [](const auto &info) { return "Probe" + std::to_string(info.param.probe_ms) + "ms"; });

// Back to back the probes take their own time only, and pick the same sizes.
TEST(NetRttProbe, GapZeroRunsTheProbesBackToBack) {
  for (const RttCase c : {RttCase{0, 0x200000}, RttCase{50, 0x10000}}) {
    int ms = c.probe_ms;
    const uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(net_measure_rtt_bs_gap(SleepProbe, &ms, 0, nullptr), c.want_bs);
    EXPECT_LT(os_monotonic_ms() - t0, (uint64_t)(3 * c.probe_ms + 90));
  }
}

// A stop ends the gap between two probes at once.
TEST(NetRttProbe, AbortHookEndsTheGapWithMinus1) {
  int ms = 0;
  net_abort_hook_t stop{};
  stop.aborted = 1;
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(net_measure_rtt_bs_hook(SleepProbe, &ms, 100, &stop, nullptr), -1);
  EXPECT_LT(os_monotonic_ms() - t0, 90u);
  stop.aborted = 0;
  EXPECT_EQ(net_measure_rtt_bs_hook(SleepProbe, &ms, 10, &stop, nullptr), 0x200000);
}

// With the stop's event the gaps sleep on it: the stop ends a long gap as
// soon as it is signalled, and a signal with no stop behind it (left over
// from an earlier use) ends no gap early.
TEST(NetRttProbe, GapAsleepOnTheStopEventEndsAtTheStopOnly) {
  int ms = 0;
  pcond_t *wake = pcond_malloc();
  ASSERT_NE(wake, nullptr);
  net_abort_hook_t stop{};
  stop.wake = wake;
  pcond_signal(wake);
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(net_measure_rtt_bs_hook(SleepProbe, &ms, 40, &stop, nullptr), 0x200000);
  EXPECT_GE(os_monotonic_ms() - t0, 80u);

  std::thread stopper([&] {
    os_msleep(50);
    std::atomic_ref<int32_t>(stop.aborted).store(1);
    pcond_signal(wake);
  });
  t0 = os_monotonic_ms();
  EXPECT_EQ(net_measure_rtt_bs_hook(SleepProbe, &ms, 20000, &stop, nullptr), -1);
  EXPECT_LT(os_monotonic_ms() - t0, 10000u);
  stopper.join();
  pcond_free(wake);
}

TEST(NetRttProbe, FailingFirstProbeGivesMinus1WithoutFurtherProbes) {
  int calls = 0;
  auto failing = [](void *ctx) {
    ++*static_cast<int *>(ctx);
    return -1;
  };
  EXPECT_EQ(net_measure_rtt_bs(failing, &calls, nullptr), -1);
  EXPECT_EQ(calls, 1);
}

// ---- Proxy choice -----------------------------------------------------------------

TEST_F(NetTest, ProxyChoiceTakesTheUrlThenHttpProxyElseNone) {
  auto p = std::make_unique<conf_proxy_t>();
  memset(p.get(), 0, sizeof(conf_proxy_t));
  auto err = Err();
  EXPECT_EQ(conf_proxy_get("", "", p.get(), err.get()), 1);
  EXPECT_EQ(p->proto, 0);
  EXPECT_EQ(conf_proxy_get("socks5://bob:secret@127.0.0.1:1080", "", p.get(), err.get()), 0);
  EXPECT_EQ(p->proto, CONF_PROXY_SOCKS5);
  EXPECT_STREQ(p->ip, "127.0.0.1");
  EXPECT_EQ(p->port, 1080);
  EXPECT_STREQ(p->user, "bob");
  EXPECT_STREQ(p->pwd, "secret");
  setenv("http_proxy", "http://10.0.0.1:3128", 1);
  EXPECT_EQ(conf_proxy_get(NULL, NULL, p.get(), err.get()), 0);
  EXPECT_EQ(p->proto, CONF_PROXY_HTTP);
  EXPECT_STREQ(p->ip, "10.0.0.1");
  EXPECT_STREQ(p->user, "");
  setenv("http_proxy", "http://10.0.0.1", 1);
  EXPECT_EQ(conf_proxy_get(NULL, NULL, p.get(), err.get()), -1);
  EXPECT_STREQ(vperror_str(err.get()), "proxy port is empty");
  unsetenv("http_proxy");
}

}  // namespace

// ---- Other transports over plain pipes ----------------------------------------------

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(NetTransport, SerialKindReadsWhatIsReadyAndTimesOutWithZero) {
  Pipe p;
  auto nc = Conn();
  nc->type = NET_SERIAL_TYPE;
  nc->transport = (void *)(intptr_t)p.fd[0];
  nc->read_timeout = 50;
  char buf[8];
  const auto start = Clock::now();
  EXPECT_EQ(net_read(nc.get(), buf, 8), 0);
  EXPECT_GE(ElapsedMs(start), 40);
  ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
  EXPECT_EQ(net_read(nc.get(), buf, 8), 3);  // no wait for the missing 5
  EXPECT_EQ(std::string(buf, 3), "abc");
  nc->transport = (void *)(intptr_t)p.fd[1];
  EXPECT_EQ(net_write(nc.get(), "xy", 2), 2);
  EXPECT_EQ(net_close(nc.get()), -1);  // the line stays open
  EXPECT_EQ(read(p.fd[0], buf, 8), 2);
}

TEST(NetTransport, PipeClientKindUsesItsTwoDescriptors) {
  Pipe to_srv, to_cli;
  os_name_pipe_cli_t cli{to_srv.fd[1], to_cli.fd[0]};
  auto nc = Conn();
  nc->type = NET_PIPE_CLI_TYPE;
  nc->transport = &cli;
  EXPECT_EQ(net_write(nc.get(), "req", 3), 3);
  char buf[8];
  EXPECT_EQ(read(to_srv.fd[0], buf, 8), 3);
  ASSERT_EQ(write(to_cli.fd[1], "reply", 5), 5);
  EXPECT_EQ(net_read(nc.get(), buf, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "reply");
  EXPECT_EQ(net_close(nc.get()), 0);
}

}  // namespace
