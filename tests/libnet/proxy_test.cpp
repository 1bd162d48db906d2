#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/loopback.h"
#include "libnet/proxy.h"
#include "libnet/sock.h"
#include "libpal/basic/verr.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

using loopback::Clock;
using loopback::ElapsedMs;
using loopback::Listener;

// ---- A scripted fake proxy ------------------------------------------------------

// One step of the fake: read n bytes, read up to the end of an HTTP header
// block, send bytes, or close at once.
struct Step {
  enum Kind { kRead, kReadHeader, kSend, kClose } kind;
  size_t n = 0;
  std::string data;
};
Step Read(size_t n) { return {Step::kRead, n, {}}; }
Step ReadHeader() { return {Step::kReadHeader, 0, {}}; }
Step Send(std::string d) { return {Step::kSend, 0, std::move(d)}; }
Step Close() { return {Step::kClose, 0, {}}; }

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back((char)c);
  return s;
}

// Accepts one connection on 127.0.0.1, runs the steps and keeps everything
// the client sent in got (the bytes after the steps too, until the client
// closes).
class FakeProxy {
 public:
  explicit FakeProxy(std::vector<Step> steps) : steps_(std::move(steps)) {
    th_ = std::thread([this] { Run(); });
  }
  ~FakeProxy() { Join(); }
  int port() const { return l_.port; }
  // The bytes the client sent; waits for the fake to finish.
  const std::string &got() {
    Join();
    return got_;
  }

 private:
  void Join() {
    if (th_.joinable()) th_.join();
  }
  bool ReadSome(os_socket_t s, const Clock::time_point &start) {
    if (ElapsedMs(start) > 3000) return false;
    if (os_socket_wait(s, OS_SOCKET_WAIT_READ, 100) <= 0) return true;
    char c;
    if (os_socket_recv(s, &c, 1) != 1) return false;
    got_.push_back(c);
    return true;
  }
  void Run() {
    os_socket_t s = l_.Accept(3000);
    if (!s) return;
    const auto start = Clock::now();
    bool open = true;
    for (const Step &st : steps_) {
      if (!open) break;
      if (st.kind == Step::kRead) {
        const size_t want = got_.size() + st.n;
        while (open && got_.size() < want) open = ReadSome(s, start);
      } else if (st.kind == Step::kReadHeader) {
        while (open && got_.find("\r\n\r\n") == std::string::npos) open = ReadSome(s, start);
      } else if (st.kind == Step::kSend) {
        open = os_socket_send_all(s, st.data.data(), st.data.size()) == 1;
      } else {
        open = false;
      }
    }
    if (open) {
      bool closed;
      got_ += loopback::ReadUntilClosed(s, 3000, &closed);
    }
    os_socket_exit(s);
  }

  Listener l_;
  std::vector<Step> steps_;
  std::string got_;
  std::thread th_;
};

std::unique_ptr<sock_tcp_opts_t> Opts(int proto, int port, const char *user = "", const char *pwd = "",
                                      int timeout_ms = 2000) {
  auto o = std::make_unique<sock_tcp_opts_t>();
  *o = sock_tcp_opts_t{};
  o->connect_timeout = timeout_ms;
  o->proxy.proto = proto;
  strcpy(o->proxy.ip, "127.0.0.1");
  o->proxy.port = port;
  strcpy(o->proxy.user, user);
  strcpy(o->proxy.pwd, pwd);
  return o;
}

struct Result {
  bool ok = false;
  int code = 0;
  std::string msg;
  std::string tunnel;  // bytes readable on the socket right after success
};

// Connects through the fake to host:port; on success reads what the fake
// sent after its handshake reply, then closes. A failure's message names
// the proxy first; msg is what follows that name.
Result Connect(FakeProxy &fp, sock_tcp_opts_t *o, const char *host, int port, size_t tunnel_bytes = 0) {
  auto e = std::make_unique<vperror_t>();
  *e = vperror_t{};
  Result r;
  os_socket_t s = sock_tcp_connect(host, port, o, e.get());
  r.ok = s != nullptr;
  r.code = e->code;
  r.msg = vperror_str(e.get());
  const std::string name = "proxy 127.0.0.1:" + std::to_string(fp.port()) + ": ";
  if (!r.ok) {
    EXPECT_EQ(r.msg.substr(0, name.size()), name) << r.msg;
    if (r.msg.compare(0, name.size(), name) == 0) r.msg.erase(0, name.size());
  }
  if (s) {
    char buf[64];
    while (r.tunnel.size() < tunnel_bytes && os_socket_wait(s, OS_SOCKET_WAIT_READ, 2000) > 0) {
      const ssize_t n = os_socket_recv(s, buf, sizeof(buf));
      if (n <= 0) break;
      r.tunnel.append(buf, (size_t)n);
    }
    sock_close(s);
  }
  fp.got();
  return r;
}

// ---- HTTP CONNECT -----------------------------------------------------------------

const char kHttpOk[] = "HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n";

TEST(ProxyHttp, ConnectRequestAndTunnelBytesLeftUnread) {
  FakeProxy fp({ReadHeader(), Send(std::string(kHttpOk) + "TUNNEL")});
  auto o = Opts(CONF_PROXY_HTTP, fp.port());
  Result r = Connect(fp, o.get(), "files.example", 8443, 6);
  ASSERT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.tunnel, "TUNNEL");
  EXPECT_EQ(fp.got(), "CONNECT files.example:8443 HTTP/1.1\r\nHost: files.example:8443\r\n\r\n");
  EXPECT_EQ(o->proxy.proto, CONF_PROXY_HTTP);
}

TEST(ProxyHttp, BasicAuthorizationAndIpv6Brackets) {
  struct Case {
    const char *host, *user, *pwd, *want;
  } cases[] = {
      {"::1", "", "", "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n"},
      {"10.0.0.1", "u", "",
       "CONNECT 10.0.0.1:22 HTTP/1.1\r\nHost: 10.0.0.1:22\r\nProxy-Authorization: Basic dTo=\r\n\r\n"},
      {"h", "alice", "s3cret",
       "CONNECT h:22 HTTP/1.1\r\nHost: h:22\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
  };
  for (const Case &c : cases) {
    // HTTP/1.0 and a bare LF after the last CR LF end the block too.
    FakeProxy fp({ReadHeader(), Send("HTTP/1.0 200 OK\r\n\n")});
    auto o = Opts(CONF_PROXY_HTTP, fp.port(), c.user, c.pwd);
    LogCapture cap;
    Result r = Connect(fp, o.get(), c.host, 22);
    EXPECT_TRUE(r.ok) << c.host << ": " << r.msg;
    EXPECT_EQ(fp.got(), c.want);
    // The request is logged at verb level, its credentials never.
    EXPECT_TRUE(cap.contains("CONNECT")) << cap.text();
    EXPECT_FALSE(cap.contains("Proxy-Authorization")) << cap.text();
  }
}

TEST(ProxyHttp, FailedRepliesCloseCleanly) {
  struct Case {
    std::vector<Step> steps;
    const char *msg;
  } cases[] = {
      {{ReadHeader(), Send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")}, "proxy user or pwd error"},
      {{ReadHeader(), Send("HTTP/1.0 401 Unauthorized\r\n\r\n")}, "proxy user or pwd error"},
      // Refusals other than 407 name the status, not the password.
      {{ReadHeader(), Send("HTTP/1.1 503 Service Unavailable\r\n\r\n")},
       "proxy answered HTTP status 503 Service Unavailable"},
      {{ReadHeader(), Send("HTTP/1.0 403 Filtered\r\n\r\n")}, "proxy answered HTTP status 403 Filtered"},
      {{ReadHeader(), Send("HTTP/1.1 502\r\n\r\n")}, "proxy answered HTTP status 502"},
      {{ReadHeader(), Send("HTTP/1.1 404 \x01\x7fgone\r\n\r\n")}, "proxy answered HTTP status 404 ??gone"},
      {{ReadHeader(), Send("HTTP/1.1 4x7 Bad\r\n\r\n")}, "HTTP CONNECT failed: the answer is not HTTP"},
      {{ReadHeader(), Send("HTTP/"), Close()},
       "proxy recv len error: the connection closed after 5 of the 12 bytes of the answer"},
      {{ReadHeader(), Close()}, "proxy recv len error: the connection closed before any answer"},
      // Garbage with a '2' where the status digit would be.
      {{ReadHeader(), Send("SSH-2.0-x200 OK\r\n\r\n")}, "HTTP CONNECT failed: the answer is not HTTP"},
      // The block never ends: the peer closes, or keeps sending one long line.
      {{ReadHeader(), Send("HTTP/1.1 200 OK\r\nX: y\r\n"), Close()},
       "HTTP CONNECT failed: the connection closed after 23 bytes, before the answer's end"},
      {{ReadHeader(), Send("HTTP/1.1 200 " + std::string(20000, 'a'))},
       "HTTP CONNECT failed: the answer's header block is longer than 16384 bytes"},
  };
  for (Case &c : cases) {
    FakeProxy fp(c.steps);
    auto o = Opts(CONF_PROXY_HTTP, fp.port());
    Result r = Connect(fp, o.get(), "t.example", 80);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, VERR_GENERAL) << r.msg;
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(o->proxy.proto, CONF_PROXY_HTTP);
  }
}

// A proxy that goes silent is a time-out, whichever step it stops at.
TEST(ProxyConnect, SilentProxyIsATimeOutBoundedByConnectTimeout) {
  struct Case {
    int proto;
    std::vector<Step> steps;
    const char *msg;
  } cases[] = {
      {CONF_PROXY_HTTP, {ReadHeader()}, "proxy recv len error: no answer within the connect time-out (300 ms)"},
      {CONF_PROXY_HTTP, {ReadHeader(), Send("HTTP/1.1 200 OK\r\n")},
       "HTTP CONNECT failed: no whole answer within the connect time-out (300 ms)"},
      {CONF_PROXY_SOCKS4, {Read(9), Send(Bytes({0, 90}))},
       "SOCKS4 handshake failed: no whole answer within the connect time-out (300 ms)"},
      {CONF_PROXY_SOCKS5, {Read(3)}, "SOCKS5 handshake failed: no answer within the connect time-out (300 ms)"},
      {CONF_PROXY_SOCKS5, {Read(3), Send(Bytes({5, 0})), Read(10)},
       "SOCKS5 handshake failed: no answer within the connect time-out (300 ms)"},
  };
  for (Case &c : cases) {
    FakeProxy fp(c.steps);
    auto o = Opts(c.proto, fp.port(), "", "", 300);
    const auto start = Clock::now();
    Result r = Connect(fp, o.get(), "10.0.0.1", 80);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, VERR_TIMEOUT) << r.msg;
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_LT(ElapsedMs(start), 2500);
  }
}

// A stop of the run (the abort hook) ends a handshake with a silent proxy
// within a wait slice, not at the connect time-out.
TEST(ProxyConnect, AbortEndsAHandshakeWithASilentProxy) {
  for (int proto : {CONF_PROXY_HTTP, CONF_PROXY_SOCKS5}) {
    FakeProxy fp({Read(3)});
    auto o = Opts(proto, fp.port(), "", "", 10000);
    net_abort_hook_t hook{};
    o->abort = &hook;
    std::thread stopper([&hook] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::atomic_ref<int32_t>(hook.aborted).store(1);
    });
    const auto start = Clock::now();
    Result r = Connect(fp, o.get(), "10.0.0.1", 80);
    const long took = ElapsedMs(start);
    stopper.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, VERR_ABORTED) << r.msg;
    EXPECT_EQ(r.msg, "connection aborted");
    EXPECT_LT(took, 250 + 200 + 1000);
  }
}

// ---- SOCKS4 -------------------------------------------------------------------------

TEST(ProxySocks4, RequestBytesAndReplies) {
  const std::string req = Bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "bob" + std::string(1, '\0');
  struct Case {
    std::string reply;
    const char *msg;  // nullptr: the tunnel is open
  } cases[] = {
      {Bytes({0, 90, 0, 0, 0, 0, 0, 0}), nullptr},
      {Bytes({0, 91, 0, 0, 0, 0, 0, 0}), "SOCKS4 handshake failed: the proxy refused the connection (code 91)"},
      {Bytes({4, 90, 0, 0, 0, 0, 0, 0}), "SOCKS4 handshake failed: the answer is not SOCKS4"},
      {Bytes({0, 90, 0}), "SOCKS4 handshake failed: the connection closed after 3 of the 8 bytes of the answer"},
  };
  for (const Case &c : cases) {
    FakeProxy fp({Read(req.size()), Send(c.reply), Close()});
    auto o = Opts(CONF_PROXY_SOCKS4, fp.port(), "bob");
    Result r = Connect(fp, o.get(), "127.0.0.1", 8080);
    EXPECT_EQ(r.ok, c.msg == nullptr) << r.msg;
    if (c.msg != nullptr) {
      EXPECT_EQ(r.msg, c.msg);
    }
    EXPECT_EQ(fp.got(), req);
  }
}

TEST(ProxySocks4, NameFormForBroadcastOrUnresolvableHostAndIpv6Refused) {
  {
    FakeProxy fp({Read(8 + 1 + 16), Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0}))});
    auto o = Opts(CONF_PROXY_SOCKS4, fp.port());
    Result r = Connect(fp, o.get(), "255.255.255.255", 80);
    EXPECT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(fp.got(), Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "255.255.255.255" + std::string(1, '\0'));
  }
  {
    // ".invalid" never resolves locally: the name itself goes to the proxy.
    const std::string name = "only-the-proxy-knows.invalid";
    const std::string req = Bytes({4, 1, 0x1a, 0x1e, 0, 0, 0, 1}) + "bob" + std::string(1, '\0') + name +
                            std::string(1, '\0');
    FakeProxy fp({Read(req.size()), Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0}))});
    auto o = Opts(CONF_PROXY_SOCKS4, fp.port(), "bob");
    Result r = Connect(fp, o.get(), name.c_str(), 6686);
    EXPECT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(fp.got(), req);
  }
  {
    FakeProxy fp({Read(1)});
    auto o = Opts(CONF_PROXY_SOCKS4, fp.port());
    Result r = Connect(fp, o.get(), "::1", 80);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, "SOCK4 does not support IPv6");
    EXPECT_EQ(fp.got(), "");
  }
}

// ---- SOCKS5 -------------------------------------------------------------------------

const std::string kV4Ok = Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});

TEST(ProxySocks5, NoAuthAddressForms) {
  struct Case {
    const char *host;
    std::string addr;  // address type and address as sent
  } cases[] = {
      {"192.168.1.2", Bytes({1, 192, 168, 1, 2})},
      {"::1", Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"files.example", Bytes({3, 13}) + "files.example"},
  };
  for (const Case &c : cases) {
    const std::string req = Bytes({5, 1, 0}) + c.addr + Bytes({0x01, 0xbb});
    FakeProxy fp({Read(3), Send(Bytes({5, 0})), Read(req.size()), Send(kV4Ok + "T")});
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port());
    Result r = Connect(fp, o.get(), c.host, 443, 1);
    EXPECT_TRUE(r.ok) << c.host << ": " << r.msg;
    EXPECT_EQ(r.tunnel, "T");
    EXPECT_EQ(fp.got(), Bytes({5, 1, 0}) + req);
  }
}

TEST(ProxySocks5, BoundAddressOfEveryTypeReadWhole) {
  std::string name_reply = Bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + Bytes({0, 80});
  std::string v6_reply = Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80});
  for (const std::string &rep : {name_reply, v6_reply, Bytes({5, 0, 0, 3, 0, 0, 80})}) {
    FakeProxy fp({Read(3), Send(Bytes({5, 0})), Read(10), Send(rep + "AFTER")});
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port());
    Result r = Connect(fp, o.get(), "10.1.1.1", 80, 5);
    EXPECT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.tunnel, "AFTER");
  }
}

TEST(ProxySocks5, UserPasswordHandshake) {
  const std::string greet = Bytes({5, 2, 0, 2});
  const std::string auth = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret";
  const std::string req = Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 22});
  {
    FakeProxy fp({Read(4), Send(Bytes({5, 2})), Read(auth.size()), Send(Bytes({1, 0})), Read(req.size()),
                  Send(kV4Ok)});
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port(), "alice", "s3cret");
    Result r = Connect(fp, o.get(), "10.0.0.1", 22);
    EXPECT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(fp.got(), greet + auth + req);
  }
  {
    FakeProxy fp({Read(4), Send(Bytes({5, 2})), Read(auth.size()), Send(Bytes({1, 1}))});
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port(), "alice", "s3cret");
    Result r = Connect(fp, o.get(), "10.0.0.1", 22);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, VERR_INVALID_PARAM);
    EXPECT_EQ(r.msg, "Proxy password or user name error");
  }
  {
    // A user name RFC 1929 cannot carry is refused before anything is sent.
    FakeProxy fp({Read(1)});
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port(), std::string(256, 'u').c_str(), "p");
    Result r = Connect(fp, o.get(), "10.0.0.1", 22);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(fp.got(), "");
  }
}

TEST(ProxySocks5, FailuresTable) {
  const std::string req = Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 22});
  struct Case {
    std::vector<Step> steps;
    int code;
    const char *msg;
  } cases[] = {
      // Method 2 chosen though only "no authentication" was offered.
      {{Read(3), Send(Bytes({5, 2}))}, VERR_INVALID_PARAM,
       "SOCKS5 handshake failed: the proxy accepts none of the offered methods (it may need a user name and "
       "password)"},
      {{Read(3), Send(Bytes({5, 0xff}))}, VERR_INVALID_PARAM,
       "SOCKS5 handshake failed: the proxy accepts none of the offered methods (it may need a user name and "
       "password)"},
      {{Read(3), Send(Bytes({4, 0}))}, VERR_INVALID_PARAM, "SOCKS5 handshake failed: the answer is not SOCKS5"},
      {{Read(3), Send(Bytes({5})), Close()}, VERR_INVALID_PARAM,
       "SOCKS5 handshake failed: the connection closed after 1 of the 2 bytes of the answer"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 5, 0, 1}))}, VERR_GENERAL,
       "the proxy could not connect to 10.0.0.1:22: connection refused (SOCKS5 reply 5)"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 1, 0, 1}))}, VERR_GENERAL,
       "the proxy could not connect to 10.0.0.1:22: the proxy failed (general SOCKS server failure) "
       "(SOCKS5 reply 1)"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 8, 0, 1}))}, VERR_GENERAL,
       "the proxy could not connect to 10.0.0.1:22: the proxy does not support the address type "
       "(SOCKS5 reply 8)"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 9, 0, 1}))}, VERR_GENERAL,
       "proxy unkown error: 9: the SOCKS5 proxy refused the connection with a reply code of no defined meaning"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 0})), Close()}, VERR_INVALID_PARAM,
       "SOCKS5 handshake failed: the connection closed after 2 of the 4 bytes of the answer"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({'H', 'T', 'T', 'P'}))}, VERR_INVALID_PARAM,
       "SOCKS5 handshake failed: the answer is not SOCKS5"},
      // Bound address cut short, and an address type without a known size.
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 0, 0, 3, 200, 'a'})), Close()},
       -2,
       "SOCKS5 handshake failed: the connection closed after 1 of the 202 bytes of the answer"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 0, 0, 1, 1, 2})), Close()},
       -2,
       "SOCKS5 handshake failed: the connection closed after 2 of the 6 bytes of the answer"},
      {{Read(3), Send(Bytes({5, 0})), Read(10), Send(Bytes({5, 0, 0, 7, 0, 0}))},
       -2,
       "SOCKS5 handshake failed: address type 7"},
  };
  for (Case &c : cases) {
    FakeProxy fp(c.steps);
    auto o = Opts(CONF_PROXY_SOCKS5, fp.port());
    Result r = Connect(fp, o.get(), "10.0.0.1", 22);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << r.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
}

TEST(ProxyConnect, UnknownTypeAndUnreachableProxy) {
  {
    FakeProxy fp({});
    auto o = Opts(7, fp.port());
    Result r = Connect(fp, o.get(), "10.0.0.1", 22);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, "Unsupported proxy type=7");
    EXPECT_EQ(fp.got(), "");
  }
  {
    Listener closed("127.0.0.1", 1, false);
    auto o = Opts(CONF_PROXY_SOCKS5, closed.port);
    auto e = std::make_unique<vperror_t>();
    *e = vperror_t{};
    EXPECT_EQ(sock_tcp_connect("10.0.0.1", 22, o.get(), e.get()), nullptr);
    EXPECT_NE(e->code, 0);
    EXPECT_EQ(o->proxy.proto, CONF_PROXY_SOCKS5);
  }
}

// ---- Configuration ----------------------------------------------------------------

struct ConfFixture : ::testing::Test {
  TempDir dir;
  std::string ini = dir / "km_proxy.ini";
  EnvGuard file_env{CONF_PROXY_ENV_FILE, nullptr};
  EnvGuard http_env{"http_proxy", nullptr};
  std::unique_ptr<conf_proxy_t> out = std::make_unique<conf_proxy_t>();
  std::unique_ptr<vperror_t> e = std::make_unique<vperror_t>();
  void SetUp() override {
    *out = conf_proxy_t{};
    *e = vperror_t{};
  }
  int Get(const char *url, const char *name) {
    *e = vperror_t{};
    return conf_proxy_get(url, name, out.get(), e.get());
  }
  std::string Msg() const { return vperror_str(e.get()); }
};

TEST_F(ConfFixture, UrlThenNameThenEnvironment) {
  // proxy_url wins even over a name that could not be loaded.
  ASSERT_EQ(Get("socks5://u:p@127.0.0.1:1080", "nosuch"), 0) << Msg();
  EXPECT_EQ(out->proto, CONF_PROXY_SOCKS5);
  EXPECT_STREQ(out->ip, "127.0.0.1");
  EXPECT_EQ(out->port, 1080);
  EXPECT_STREQ(out->user, "u");
  EXPECT_STREQ(out->pwd, "p");

  *out = conf_proxy_t{};
  strcpy(out->ip, "untouched");
  EXPECT_EQ(Get("", ""), 1);
  EXPECT_STREQ(out->ip, "untouched");
  EXPECT_EQ(out->proto, 0);

  http_env.set("socks5://proxy.example:9050");
  ASSERT_EQ(Get("", ""), 0) << Msg();
  EXPECT_EQ(out->proto, CONF_PROXY_SOCKS5);
  EXPECT_STREQ(out->ip, "proxy.example");
  EXPECT_EQ(out->port, 9050);
  EXPECT_STREQ(out->user, "");
}

TEST_F(ConfFixture, ChoiceErrors) {
  struct Case {
    const char *url, *name, *env, *msg;
  } cases[] = {
      {"", "", "http://proxy.example", "proxy port is empty"},
      {"ftp://proxy.example:21", "", nullptr, "proxy protocol [ftp] Unsupported: a proxy is http, socks4 or socks5"},
      {"HTTP://proxy.example:21", "", nullptr, "proxy protocol [HTTP] Unsupported: a proxy is http, socks4 or socks5"},
      {"", "office", nullptr, "%KM_ENV_PROXY_FILE% Is NULL"},
  };
  for (const Case &c : cases) {
    http_env.set(c.env);
    strcpy(out->ip, "keep");
    EXPECT_EQ(Get(c.url, c.name), -1);
    EXPECT_EQ(e->code, VERR_INVALID_PARAM);
    EXPECT_EQ(Msg(), c.msg);
    EXPECT_STREQ(out->ip, "keep");
  }
}

TEST_F(ConfFixture, NamedProxyFromFile) {
  WriteFile(ini,
            "[office]\nproto=http\nip=10.0.0.5\nport=3128\nuser=bob\npwd=6a4B\n"
            "[bare]\nproto=socks4\nip=10.0.0.6\nport=1080\n"
            "[oddpwd]\nproto=http\nip=h\nport=1\npwd=414\n"
            "[badhex]\nproto=http\nip=h\nport=1\npwd=zz\n"
            "[noport]\nproto=http\nip=h\n");
  file_env.set(ini.c_str());
  ASSERT_EQ(Get("", "office"), 0) << Msg();
  EXPECT_EQ(out->proto, CONF_PROXY_HTTP);
  EXPECT_STREQ(out->ip, "10.0.0.5");
  EXPECT_EQ(out->port, 3128);
  EXPECT_STREQ(out->user, "bob");
  EXPECT_STREQ(out->pwd, "jK");

  struct Case {
    const char *name, *msg;
  } cases[] = {
      {"nosuch", "proxy name [nosuch] does not exist"},
      {"oddpwd", "proxy pwd [414] invalid"},
      {"badhex", "proxy pwd [zz] invalid"},
      {"noport", "proxy port is empty"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Get("", c.name), -1);
    EXPECT_EQ(e->code, VERR_INVALID_PARAM);
    EXPECT_EQ(Msg(), c.msg);
  }
  file_env.set((dir / "absent.ini").c_str());
  EXPECT_EQ(Get("", "office"), -1);
  EXPECT_EQ(Msg(), "conf_load [" + (dir / "absent.ini") + "] failed");

  // URL texts of the listing calls.
  file_env.set(ini.c_str());
  auto url = std::make_unique<char[]>(CONF_PROXY_URL_SIZE);
  EXPECT_EQ(conf_proxy_get_url("office", url.get()), 0);
  EXPECT_STREQ(url.get(), "http://bob:jK@10.0.0.5:3128");
  EXPECT_EQ(conf_proxy_get_url("bare", url.get()), 0);
  EXPECT_STREQ(url.get(), "socks4://10.0.0.6:1080");
  EXPECT_EQ(conf_proxy_get_url("nosuch", url.get()), -1);
}

TEST_F(ConfFixture, SaveLoadRenameAndIndex) {
  file_env.set(ini.c_str());
  auto rec = std::make_unique<conf_proxy_t>();
  *rec = conf_proxy_t{};
  rec->proto = CONF_PROXY_SOCKS5;
  strcpy(rec->ip, "10.9.9.9");
  rec->port = 1080;
  strcpy(rec->user, "u");
  strcpy(rec->pwd, "Pw:@");
  ASSERT_EQ(conf_proxy_save(ini.c_str(), "a", rec.get()), 0);
  EXPECT_NE(ReadFile(ini).find("pwd=50773a40"), std::string::npos) << ReadFile(ini);

  auto back = std::make_unique<conf_proxy_t>();
  *back = conf_proxy_t{};
  auto url = std::make_unique<char[]>(CONF_PROXY_URL_SIZE);
  ASSERT_EQ(conf_proxy_load(ini.c_str(), "a", back.get(), url.get(), nullptr), 0);
  EXPECT_EQ(back->proto, CONF_PROXY_SOCKS5);
  EXPECT_STREQ(back->proto_name, "socks5");
  EXPECT_STREQ(back->pwd, "Pw:@");

  // Passwords: 127 bytes fit the stored form, 128 do not.
  memset(rec->pwd, 'x', 127);
  rec->pwd[127] = '\0';
  EXPECT_EQ(conf_proxy_save(ini.c_str(), "long", rec.get()), 0);
  ASSERT_EQ(conf_proxy_load(ini.c_str(), "long", back.get(), url.get(), nullptr), 0);
  EXPECT_EQ(strlen(back->pwd), 127u);
  rec->pwd[127] = 'x';
  rec->pwd[128] = '\0';
  EXPECT_EQ(conf_proxy_save(ini.c_str(), "toolong", rec.get()), -1);

  rec->pwd[0] = '\0';
  rec->proto = 9;
  ASSERT_EQ(conf_proxy_save(ini.c_str(), "odd", rec.get()), 0);
  EXPECT_NE(ReadFile(ini).find("proto=unkown"), std::string::npos);

  ASSERT_EQ(conf_proxy_rename_save("a", "b", rec.get()), 0);
  str_vector_t *names = conf_proxy_get_names();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < names->count; i++) got.push_back(names->items[i]);
  str_vector_free(names);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "long", "odd"}));

  char name[CONF_PROXY_NAME_SIZE];
  for (unsigned idx : {0u, 4u}) {
    strcpy(name, "stale");
    EXPECT_EQ(conf_proxy_get_name(idx, name), 0);
    EXPECT_STREQ(name, "");
  }
  *back = conf_proxy_t{};
  EXPECT_EQ(conf_proxy_load_by_index(2, name, back.get()), 0);
  EXPECT_STREQ(name, "long");
  EXPECT_EQ(strlen(back->pwd), 127u);
}

}  // namespace
