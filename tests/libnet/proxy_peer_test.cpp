// Connections through real proxy programs of the system (an HTTP CONNECT
// proxy and a SOCKS5 proxy), each started on a free loopback port, to an
// echo peer inside the test.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libnet/libnet.h"
#include "libnet/loopback.h"
#include "libnet/peer_process.h"
#include "libnet/sock.h"
#include "support/log_capture.h"

namespace {

// Accepts connections on 127.0.0.1 and sends back what each one sends,
// until it closes; runs until the object goes away.
class EchoPeer {
 public:
  EchoPeer() {
    th_ = std::thread([this] {
      while (!stop_) {
        os_socket_t s = l_.Accept(100);
        if (s == nullptr) continue;
        for (;;) {
          if (stop_) break;
          const int w = os_socket_wait(s, OS_SOCKET_WAIT_READ, 100);
          if (w < 0) break;
          if (w == 0) continue;
          char buf[4096];
          const ssize_t n = os_socket_recv(s, buf, sizeof(buf));
          if (n <= 0 || os_socket_send_all(s, buf, (size_t)n) != 1) break;
        }
        os_socket_exit(s);
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    th_.join();
  }
  int port() const { return l_.port; }

 private:
  loopback::Listener l_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

struct Outcome {
  int rc = -1;
  int code = 0;
  std::string msg;
  std::string echoed;
};

// Opens url, sends a message of n bytes and reads the echo back.
Outcome RoundTrip(const std::string &url, size_t n = 3000) {
  auto nc = std::make_unique<net_conn_t>();
  auto err = std::make_unique<vperror_t>();
  memset(nc.get(), 0, sizeof(net_conn_t));
  memset(err.get(), 0, sizeof(vperror_t));
  Outcome o;
  o.rc = net_open3(nc.get(), url.c_str(), nullptr, err.get());
  o.code = err->code;
  o.msg = vperror_str(err.get());
  if (o.rc == 0) {
    std::string msg(n, '\0');
    for (size_t i = 0; i < n; i++) msg[i] = (char)(i * 31 + 7);
    std::string back(n, '\0');
    if (net_write(nc.get(), msg.data(), (int)n) == (int)n && net_read(nc.get(), back.data(), (int)n) == (int)n &&
        back == msg)
      o.echoed = "ok";
  }
  net_close(nc.get());
  return o;
}

class ProxyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_socket_init_env();
    unsetenv("http_proxy");
    unsetenv("KM_PROXY_FILE");
    ASSERT_NE(echo_.port(), 0);
  }
  // Starts program with args on a free port (the last argument is filled in
  // by `with_port`); skips the test when the program is missing.
  void StartProxy(const char *program, const std::string &port_text_prefix,
                  std::vector<std::string> args_before_port, std::vector<std::string> args_after_port = {}) {
    const std::string path = peer::FindProgram(program);
    if (path.empty()) GTEST_SKIP() << program << " is not installed";
    port_ = peer::FreePort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args_before_port.begin(), args_before_port.end());
    argv.push_back(port_text_prefix + std::to_string(port_));
    argv.insert(argv.end(), args_after_port.begin(), args_after_port.end());
    ASSERT_TRUE(proc_.Start(argv, dir_ / "peer.log"));
    ASSERT_TRUE(proc_.WaitConnectable(port_, 5000)) << program << " did not start:\n" << proc_.Log();
  }
  std::string Target(const char *host = "127.0.0.1") const {
    return std::string("kmp://") + host + ":" + std::to_string(echo_.port()) + "/d";
  }

  TempDir dir_;
  EchoPeer echo_;
  peer::Process proc_;
  int port_ = 0;
};

// ---- HTTP CONNECT proxy ------------------------------------------------------

// tinyproxy with Basic authentication: only the echo port may be tunnelled.
class HttpProxyPeer : public ProxyPeerTest {
 protected:
  void SetUp() override {
    ProxyPeerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string path = peer::FindProgram("tinyproxy");
    if (path.empty()) GTEST_SKIP() << "tinyproxy is not installed";
    port_ = peer::FreePort();
    ASSERT_NE(port_, 0);
    const std::string conf = dir_ / "tinyproxy.conf";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n", port_);
    fprintf(f, "BasicAuth alice s3cret\nConnectPort %d\n", echo_.port());
    fclose(f);
    ASSERT_TRUE(proc_.Start({path, "-d", "-c", conf}, dir_ / "peer.log"));
    ASSERT_TRUE(proc_.WaitConnectable(port_, 5000)) << "tinyproxy did not start:\n" << proc_.Log();
  }
  std::string Via(const std::string &target, const std::string &cred) const {
    return target + "?proxy_url=http://" + cred + "127.0.0.1:" + std::to_string(port_);
  }
  // A failure's message: the proxy's name, then what went wrong.
  std::string Named(const std::string &msg) const { return "proxy 127.0.0.1:" + std::to_string(port_) + ": " + msg; }
};

TEST_F(HttpProxyPeer, TunnelCarriesExactBytesWithTheRightCredentials) {
  // The credentials in the query hold a raw "@": the main URL's host must
  // still be the target's.
  Outcome o = RoundTrip(Via(Target(), "alice:s3cret@"));
  EXPECT_EQ(o.rc, 0) << o.msg;
  EXPECT_EQ(o.echoed, "ok");
}

TEST_F(HttpProxyPeer, RefusalsNameWhatTheProxySaid) {
  struct Case {
    const char *name;
    std::string url;
    std::string msg_prefix;
  } cases[] = {
      {"no credentials", Via(Target(), ""), Named("proxy user or pwd error")},
      {"wrong password", Via(Target(), "alice:nope@"), Named("proxy user or pwd error")},
      // A port the proxy's rules forbid: a refusal, not a password problem.
      {"forbidden port", "kmp://127.0.0.1:1/d?proxy_url=http://alice:s3cret@127.0.0.1:" + std::to_string(port_),
       Named("proxy answered HTTP status 403")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RoundTrip(c.url);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, VERR_GENERAL);
    EXPECT_EQ(o.msg.rfind(c.msg_prefix, 0), 0u) << o.msg;
  }
}

// ---- SOCKS5 proxy -------------------------------------------------------------

TEST_F(ProxyPeerTest, Socks5TunnelByAddressAndByNameWithoutAuth) {
  StartProxy("microsocks", "", {"-i", "127.0.0.1", "-p"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string px = "?proxy_url=socks5://127.0.0.1:" + std::to_string(port_);
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Outcome o = RoundTrip(Target(host) + px);
    EXPECT_EQ(o.rc, 0) << o.msg;
    EXPECT_EQ(o.echoed, "ok");
  }
}

TEST_F(ProxyPeerTest, Socks5UserAndPasswordAreCheckedByTheProxy) {
  StartProxy("microsocks", "", {"-i", "127.0.0.1", "-u", "alice", "-P", "s3cret", "-p"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string at = "127.0.0.1:" + std::to_string(port_);
  Outcome good = RoundTrip(Target() + "?proxy_url=socks5://alice:s3cret@" + at);
  EXPECT_EQ(good.rc, 0) << good.msg;
  EXPECT_EQ(good.echoed, "ok");
  Outcome bad = RoundTrip(Target() + "?proxy_url=socks5://alice:nope@" + at);
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.code, VERR_INVALID_PARAM);
  EXPECT_EQ(bad.msg, "proxy " + at + ": Proxy password or user name error");
  // Without credentials the proxy offers no method this client may use.
  Outcome none = RoundTrip(Target() + "?proxy_url=socks5://" + at);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.msg, "proxy " + at +
                          ": SOCKS5 handshake failed: the proxy accepts none of the offered methods (it may need a "
                          "user name and password)");
}

}  // namespace
