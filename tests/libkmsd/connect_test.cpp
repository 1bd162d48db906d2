// The connection against an in-process daemon on a loopback port: both
// login forms, the codec choice, the server information and version gates,
// the block-size probe, the URL's time-outs, the close, and that no secret
// reaches the log.
#include <string.h>

#include <chrono>
#include <functional>

#include "fake_kmsd.h"
#include "support/log_capture.h"

namespace {

class KmsdConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy of the environment would carry these loopback sessions.
    unsetenv("http_proxy");
    kmsd_cli_init();
    memset(&err_, 0, sizeof(err_));
  }
  kmsd_cli_ctx_t *Connect(const std::string &url) { return kmsd_cli_connect(url.c_str(), &err_); }
  vperror_t err_;
};

const char *kShaSecret = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";

TEST_F(KmsdConnect, LoginFormsFollowTheServersProtocolByte) {
  struct Case {
    const char *what;
    uint8_t proto;
    bool need_login;
    std::vector<int> login_codes;  // what the server sees before the codec choice
  } cases[] = {
      {"no credentials needed", 2, false, {1}},
      {"{SHA} form with protocol byte 1", 1, true, {1, 1}},
      {"cert and key otherwise", 2, true, {1, 90, 91}},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    FakeKmsdOptions o;
    o.proto = cs.proto;
    o.need_login = cs.need_login;
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
    EXPECT_EQ(cs.proto, c->proto);
    EXPECT_EQ(2, c->os_type);
    std::vector<int> want = cs.login_codes;
    // codec choice, server information, three round-trip probes
    for (int code : {20, 4, 20, 20, 20}) want.push_back(code);
    EXPECT_EQ(want, srv.codes());
    const std::vector<FakeSeen> seen = srv.seen();
    EXPECT_EQ("", seen[0].text);  // the probe sends no password
    if (cs.proto == 1 && cs.need_login) {
      EXPECT_EQ(kShaSecret, seen[1].text);
    }
    if (cs.proto == 2 && cs.need_login) {
      EXPECT_EQ(40u, strlen(c->lkey));
      EXPECT_EQ(std::string(c->lkey), seen[2].text);
    } else {
      EXPECT_STREQ("", c->lkey);
    }
    EXPECT_EQ(0, kmsd_cli_exit(c));
  }
}

TEST_F(KmsdConnect, RefusedLoginsFailWithTheServersNumberAndText) {
  struct Case {
    const char *what;
    uint8_t proto;
    std::string userinfo;
    int32_t probe_errno;
    int code;
    const char *msg;
  } cases[] = {
      // A refused login is the caller's credentials: its own code, the user
      // named after the daemon.
      {"wrong password, {SHA} form", 1, "alice:wrong@", 1, VERR_AUTHENTICATION_FAILED,
       "login as [alice] refused: Wrong user or password"},
      {"wrong password, key form", 2, "alice:wrong@", 1, VERR_AUTHENTICATION_FAILED,
       "login as [alice] refused: Wrong user or password"},
      {"unknown user, key form", 2, "bob:secret@", 1, VERR_AUTHENTICATION_FAILED,
       "login as [bob] refused: Wrong user or password"},
      {"probe refused for another reason", 2, "alice:secret@", 13, 13, "need login"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    FakeKmsdOptions o;
    o.proto = cs.proto;
    o.probe_errno = cs.probe_errno;
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    EXPECT_EQ(nullptr, Connect(srv.Url(cs.userinfo)));
    EXPECT_EQ(cs.code, err_.code);
    // The daemon is named first, without the password.
    const std::string user = cs.userinfo.substr(0, cs.userinfo.find(':'));
    EXPECT_EQ("kmp://" + user + "@127.0.0.1:" + std::to_string(srv.port()) + ": " + cs.msg, err_.msg);
  }
}

TEST_F(KmsdConnect, NoSecretReachesTheLog) {
  for (const uint8_t proto : {(uint8_t)1, (uint8_t)2}) {
    SCOPED_TRACE(proto);
    FakeKmsdOptions o;
    o.proto = proto;
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    LogCapture cap(LOG2_VERB);
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    ASSERT_NE(nullptr, c);
    const std::string key = c->lkey;
    EXPECT_EQ(0, kmsd_cli_exit(c));
    EXPECT_FALSE(cap.lines().empty());
    EXPECT_FALSE(cap.contains("secret")) << cap.text();
    EXPECT_FALSE(cap.contains(kShaSecret + 5)) << cap.text();
    if (!key.empty()) {
      EXPECT_FALSE(cap.contains(key)) << cap.text();
    }
  }
}

TEST_F(KmsdConnect, CodecChoiceSwitchesBothEnds) {
  for (const char *pack : {"lz4", "none"}) {
    SCOPED_TRACE(pack);
    FakeKmsd srv(FakeKmsdOptions{});
    ASSERT_TRUE(srv.ok());
    const std::string query = strcmp(pack, "lz4") == 0 ? "" : std::string("pack=") + pack;
    kmsd_cli_ctx_t *c = Connect(srv.Url("alice:secret@", query));
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ(pack, c->codec.name);
    EXPECT_EQ(strcmp(pack, "lz4") == 0 ? ZCOMP_ID_LZ4 : ZCOMP_ID_NONE, c->codec.id);
    // A write packed here is unpacked there.
    std::string data(5000, 'a');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = (char)('a' + i % 26);
    int n = 0;
    ASSERT_EQ(KMSD_CLI_OK, cli_pwrite(c, 3, data.data(), (uint32_t)data.size(), &n, 0));
    EXPECT_EQ((int)data.size(), n);
    const std::vector<FakeSeen> seen = srv.seen();
    EXPECT_EQ(pack, seen[seen.size() - 6].text);  // the codec choice
    EXPECT_EQ(data, seen.back().text);
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdConnect, ServerVersionSetsTheFlagsAndGates) {
  struct Case {
    const char *ver;
    bool engine_ok;  // at least the oldest version the copy engine takes
    bool ge_1_8_2;
    bool ge_1_8_5;
  } cases[] = {
      {"1.7.8", false, false, false},
      {"1.7.9", true, false, false},
      {"1.8.4", true, true, false},
      {"1.10.0", true, true, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.ver);
    FakeKmsdOptions o;
    o.ver = cs.ver;
    o.plat = "windows";
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ(cs.ver, c->ver);
    EXPECT_EQ(1, kmsd_cli_is_windows(c));
    EXPECT_TRUE(c->ge_1_5_3);
    EXPECT_TRUE(c->ge_1_6_4);
    EXPECT_EQ(cs.ge_1_8_2, (bool)c->ge_1_8_2);
    EXPECT_EQ(cs.ge_1_8_5, (bool)c->ge_1_8_5);
    memset(&err_, 0, sizeof(err_));
    if (cs.engine_ok) {
      EXPECT_EQ(0, kmsd_cli_ver_gate(c, KMSD_CLI_MIN_VERSION));
    } else {
      EXPECT_EQ(-1, kmsd_cli_ver_gate(c, KMSD_CLI_MIN_VERSION));
      EXPECT_EQ(VERR_NOT_IMPLEMENTED, err_.code);
      EXPECT_STREQ("not supported, please upgrade kmsd to the latest version", err_.msg);
    }
    const char *log_path = kmsd_cli_log_path(c);
    if (cs.ge_1_8_2) {
      ASSERT_NE(nullptr, log_path);
      EXPECT_STREQ("/var/log/kmsd.log", log_path);
    } else {
      EXPECT_EQ(nullptr, log_path);
      EXPECT_EQ(VERR_NOT_IMPLEMENTED, err_.code);
    }
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdConnect, RoundTripProbeChoosesTheBlockSize) {
  {
    FakeKmsdOptions o;
    o.rtt_delay_ms = 150;
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0x4000, c->block_size);
    kmsd_cli_exit(c);
  }
  {
    // A server without the probe answers "unsupported" at once: still timed.
    FakeKmsdOptions o;
    o.rtt_errno = VERR_NOT_SUPPORTED;
    o.rtt_text = "cmd 10002 unsupported";
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(c->block_size == 0x200000 || c->block_size == 0x10000) << c->block_size;
    EXPECT_EQ(0, err_.code);
    kmsd_cli_exit(c);
  }
  {
    FakeKmsdOptions o;
    o.rtt_errno = VERR_ACCESS_DENIED;
    o.rtt_text = "denied";
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    EXPECT_EQ(nullptr, Connect(srv.Url()));
    EXPECT_EQ(VERR_ACCESS_DENIED, err_.code);
    EXPECT_EQ("kmp://alice@127.0.0.1:" + std::to_string(srv.port()) + ": denied", std::string(err_.msg));
  }
}

// Measured aside, a connect sends one probe and starts with its block size;
// the three probes on a connection of their own replace it once they are in
// (the stand-in serves one connection at a time: the measurement's comes
// after the first closes). A probe the daemon refuses still fails the
// connect.
TEST_F(KmsdConnect, MeasuredAsideTheConnectWaitsForOneProbeAndTakesTheThreeLater) {
  kmsd_cli_rtt_cache(1);
  kmsd_cli_rtt_aside(1);
  {
    FakeKmsdOptions o;
    o.rtt_delay_ms = 150;
    o.rtt_fast_probes = 1;
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    const auto t0 = std::chrono::steady_clock::now();
    kmsd_cli_ctx_t *c = Connect(srv.Url());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_NE(nullptr, c) << err_.msg;
    // Three probes of 150 ms and their gaps would take 650 ms.
    EXPECT_LT(ms.count(), 400);
    // The fast probe's size: 2 MiB on an idle machine, less when a loaded
    // one slows the loopback; never the slow three's 16 KiB.
    EXPECT_GT(c->block_size, 0x4000);
    // What the connection waits on, looked at after it closed.
    kmsd_cli_ctx_t waiting{};
    waiting.block_size = c->block_size;
    waiting.rtt_wait = c->rtt_wait;
    waiting.rtt_slot = c->rtt_slot;
    waiting.rtt_seen = c->rtt_seen;
    EXPECT_NE(0u, waiting.rtt_wait);
    kmsd_cli_exit(c);
    for (int i = 0; i < 500 && waiting.rtt_wait != 0; i++) {
      sd_rtt_adopt(&waiting);
      usleep(10000);
    }
    EXPECT_EQ(0u, waiting.rtt_wait);
    EXPECT_EQ(0x4000, waiting.block_size);
    // Later connects of the route take it without a probe.
    c = Connect(srv.Url());
    ASSERT_NE(nullptr, c) << err_.msg;
    EXPECT_EQ(0x4000, c->block_size);
    EXPECT_EQ(0u, c->rtt_wait);
    kmsd_cli_exit(c);
  }
  {
    FakeKmsdOptions o;
    o.rtt_errno = VERR_ACCESS_DENIED;
    o.rtt_text = "denied";
    FakeKmsd srv(o);
    ASSERT_TRUE(srv.ok());
    EXPECT_EQ(nullptr, Connect(srv.Url()));
    EXPECT_EQ(VERR_ACCESS_DENIED, err_.code);
  }
  sd_rtt_stop_all();
  kmsd_cli_rtt_aside(0);
  kmsd_cli_rtt_cache(0);
}

// The library's end stops a measurement aside that waits on its daemon.
TEST_F(KmsdConnect, StoppingTheMeasurementAsideDoesNotWaitForTheDaemon) {
  kmsd_cli_rtt_aside(1);
  FakeKmsdOptions o;
  o.rtt_delay_ms = 150;
  FakeKmsd srv(o);
  ASSERT_TRUE(srv.ok());
  kmsd_cli_ctx_t *c = Connect(srv.Url());
  ASSERT_NE(nullptr, c) << err_.msg;
  EXPECT_EQ(0x4000, c->block_size);
  // The stand-in serves c: the measurement's connection waits for its
  // first reply, which would come only after c closes.
  const auto t0 = std::chrono::steady_clock::now();
  sd_rtt_stop_all();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 2000);
  sd_rtt_adopt(c);
  EXPECT_EQ(0x4000, c->block_size);
  kmsd_cli_exit(c);
  kmsd_cli_rtt_aside(0);
}

TEST_F(KmsdConnect, TimeoutsFromTheUrlAreKeptInRange) {
  FakeKmsd srv(FakeKmsdOptions{});
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char *query;
    int read_ms;
    int write_ms;
  } cases[] = {
      {"", 15000, 8000},
      {"read_timeout=0", 15000, 8000},
      {"read_timeout=601", 15000, 8000},
      {"read_timeout=600&write_timeout=1", 600000, 1000},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.query);
    kmsd_cli_ctx_t *c = Connect(srv.Url("alice:secret@", cs.query));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(cs.read_ms, c->read_timeout);
    EXPECT_EQ(cs.read_ms, c->net.read_timeout);
    EXPECT_EQ(cs.write_ms, c->write_timeout);
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdConnect, ExitTellsTheServerAndCloseWaitsForItsReply) {
  FakeKmsdOptions o;
  o.answer_close = false;
  FakeKmsd srv(o);
  ASSERT_TRUE(srv.ok());
  kmsd_cli_ctx_t *c = Connect(srv.Url("alice:secret@", "read_timeout=1"));
  ASSERT_NE(nullptr, c);
  // A close whose reply never comes ends in the read time-out.
  EXPECT_EQ(KMSD_CLI_TIMEOUT, cli_close(c, 5));
  kmsd_cli_set_last_error(c, KMSD_CLI_TIMEOUT);
  EXPECT_EQ(VERR_TIMEOUT, kmsd_cli_get_last_errno(c));
  EXPECT_STREQ("read data timeout", kmsd_cli_get_last_errstr(c));
  const size_t before = srv.seen().size();
  EXPECT_EQ(0, kmsd_cli_exit(c));
  ASSERT_TRUE(srv.WaitSeen(before + 1));
  EXPECT_EQ(KMSD_REQ_EXIT, srv.codes().back());
}

TEST_F(KmsdConnect, DefaultPortOfThePlainScheme) {
  FakeKmsdOptions o;
  o.port = KMSD_PORT_PLAIN;
  FakeKmsd srv(o);
  if (!srv.ok()) GTEST_SKIP() << "port " << KMSD_PORT_PLAIN << " is taken on this machine";
  for (const char *scheme : {"kmp", "KMP"}) {
    SCOPED_TRACE(scheme);
    kmsd_cli_ctx_t *c = Connect(std::string(scheme) + "://alice:secret@127.0.0.1/");
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
    EXPECT_EQ(KMSD_PORT_PLAIN, c->port);
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdConnect, FailuresBeforeAnySession) {
  // A port nobody listens on: bind one, learn its number, close it.
  int port;
  {
    FakeKmsd gone(FakeKmsdOptions{});
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  EXPECT_EQ(nullptr, Connect("kmp://alice:secret@127.0.0.1:" + std::to_string(port) + "/?connect_timeout=2"));
  EXPECT_NE(0, err_.code);
  EXPECT_EQ(nullptr, Connect("kmp://[broken"));
  EXPECT_EQ(VERR_INVALID_PARAM, err_.code);
  EXPECT_EQ(-1, kmsd_cli_get_last_errno(nullptr));
  EXPECT_STREQ("invalid handle", kmsd_cli_get_last_errstr(nullptr));
  EXPECT_EQ(0, kmsd_cli_exit(nullptr));
}

// A loopback port whose peer never speaks a daemon's frames: it stays silent
// after accepting (the listen backlog accepts for it), or closes at once.
class NotADaemon {
 public:
  explicit NotADaemon(bool close_at_once) : close_(close_at_once) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(lfd_, 4) != 0) return;
    socklen_t al = sizeof(a);
    getsockname(lfd_, (sockaddr *)&a, &al);
    port_ = ntohs(a.sin_port);
    if (close_) thread_ = std::thread([this] { CloseEach(); });
  }
  ~NotADaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }

 private:
  void CloseEach() {
    while (!stop_) {
      pollfd p = {lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) close(accept(lfd_, nullptr, nullptr));
    }
  }
  int lfd_ = -1;
  int port_ = 0;
  bool close_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(KmsdConnect, PortThatIsNotADaemonFailsWithinTheConnectTimeout) {
  ssl_net_register();  // the kmps case needs the TLS layer
  struct Case {
    const char *what;
    const char *scheme;
    bool close_at_once;
    int code;         // 0: any failure but a time-out (a close or a reset, as the race goes)
    const char *msg;  // the error text after the daemon's name and port
  } cases[] = {
      {"silent peer", "kmp", false, VERR_TIMEOUT, " is not a kmsd daemon: no reply within the connect time-out (1 s)"},
      {"silent peer, TLS", "kmps", false, VERR_TIMEOUT, ": ssl connection failed"},
      {"peer closes at once", "kmp", true, 0, ""},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    NotADaemon peer(cs.close_at_once);
    ASSERT_NE(0, peer.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, Connect(std::string(cs.scheme) + "://alice:secret@127.0.0.1:" + std::to_string(peer.port()) +
                               "/?connect_timeout=1&read_timeout=60"));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 5000);
    if (cs.code != 0) {
      EXPECT_EQ(cs.code, err_.code) << err_.msg;
    } else {
      EXPECT_NE(VERR_OK, err_.code);
      EXPECT_NE(VERR_TIMEOUT, err_.code) << err_.msg;
    }
    const std::string where = std::string(cs.scheme) + "://alice@127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(0u, std::string(err_.msg).rfind(where + cs.msg, 0)) << err_.msg;
  }
}

TEST_F(KmsdConnect, CancelAndProcessStopEndAWaitingRequestWithinASlice) {
  FakeKmsdOptions o;
  o.answer_close = false;  // a close request then waits for its reply
  FakeKmsd srv(o);
  ASSERT_TRUE(srv.ok());
  for (const bool process_wide : {false, true}) {
    SCOPED_TRACE(process_wide ? "kmsd_cli_stop_all" : "kmsd_cli_cancel");
    kmsd_cli_ctx_t *c = Connect(srv.Url("alice:secret@", "read_timeout=60"));
    ASSERT_NE(nullptr, c) << err_.msg;
    std::thread stopper([c, process_wide] {
      usleep(200000);
      if (process_wide)
        kmsd_cli_stop_all(1);
      else
        kmsd_cli_cancel(c);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KMSD_CLI_USER_STOP, cli_close(c, 5));
    stopper.join();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000);
    kmsd_cli_set_last_error(c, KMSD_CLI_USER_STOP);
    EXPECT_EQ(VERR_CANCELLED, kmsd_cli_get_last_errno(c));
    EXPECT_EQ(1, kmsd_cli_stopped(c));
    kmsd_cli_free(c);
    if (process_wide) {
      // Later connects fail at once until the stop is lifted.
      EXPECT_EQ(nullptr, Connect(srv.Url()));
      EXPECT_EQ(VERR_CANCELLED, err_.code);
      kmsd_cli_stop_all(0);
      kmsd_cli_ctx_t *again = Connect(srv.Url());
      EXPECT_NE(nullptr, again) << err_.msg;
      kmsd_cli_free(again);
    }
  }
  kmsd_cli_stop_all(0);
}

// A minimal HTTP CONNECT proxy on loopback for one tunnel: it reads the
// request head, connects to the named loopback port, answers 200 and pumps
// bytes both ways until either side closes.
class ConnectProxy {
 public:
  ConnectProxy() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(lfd_, 1) != 0) return;
    socklen_t al = sizeof(a);
    getsockname(lfd_, (sockaddr *)&a, &al);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  std::string request() const { return request_; }

 private:
  void Run() {
    pollfd p = {lfd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const int cfd = accept(lfd_, nullptr, nullptr);
    if (cfd < 0) return;
    char c;
    while (request_.find("\r\n\r\n") == std::string::npos && read(cfd, &c, 1) == 1) request_ += c;
    int target = -1;
    const size_t colon = request_.find(':');
    if (request_.rfind("CONNECT 127.0.0.1:", 0) == 0 && colon != std::string::npos) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons((uint16_t)atoi(request_.c_str() + colon + 1));
      target = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(target, (sockaddr *)&a, sizeof(a)) != 0) {
        close(target);
        target = -1;
      }
    }
    const std::string answer = target >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    if (write(cfd, answer.data(), answer.size()) < 0 || target < 0) {
      close(cfd);
      return;
    }
    pollfd fds[2] = {{cfd, POLLIN, 0}, {target, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        done = n <= 0 || write(fds[1 - i].fd, buf, (size_t)n) != n;
      }
      if (done) break;
    }
    close(target);
    close(cfd);
  }
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string request_;
};

TEST_F(KmsdConnect, SessionThroughAnHttpProxyNamedInTheUrl) {
  FakeKmsd srv(FakeKmsdOptions{});
  ASSERT_TRUE(srv.ok());
  ConnectProxy proxy;
  ASSERT_NE(0, proxy.port());
  const std::string query = "proxy_url=http://127.0.0.1:" + std::to_string(proxy.port());
  kmsd_cli_ctx_t *c = Connect(srv.Url("alice:secret@", query));
  ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
  EXPECT_EQ(0, proxy.request().rfind("CONNECT 127.0.0.1:" + std::to_string(srv.port()), 0)) << proxy.request();
  EXPECT_EQ(40u, strlen(c->lkey));
  EXPECT_EQ(0, kmsd_cli_exit(c));
}

// The TLS scheme: the same session over a TLS connection to the TLS port.
class KmsdConnectTls : public KmsdConnect {
 protected:
  static void SetUpTestSuite() {
    ssl_net_register();
    if (system("command -v openssl >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    const std::string cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kmsd-test -keyout '" + key +
                            "' -out '" + cert + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) srv_ = ssl_srv_conf_new(cert.c_str(), key.c_str());
  }
  static void TearDownTestSuite() {
    ssl_srv_conf_free(srv_);
    srv_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (srv_ == nullptr) GTEST_SKIP() << "the openssl command is missing or failed: no test certificate";
    KmsdConnect::SetUp();
  }
  static TempDir *dir_;
  static ssl_srv_conf_t *srv_;
};
TempDir *KmsdConnectTls::dir_ = nullptr;
ssl_srv_conf_t *KmsdConnectTls::srv_ = nullptr;

TEST_F(KmsdConnectTls, KeyLoginAndTransferOverTls) {
  FakeKmsdOptions o;
  o.tls = srv_;
  FakeKmsd srv(o);
  ASSERT_TRUE(srv.ok());
  const std::string url = "kmps://alice:secret@127.0.0.1:" + std::to_string(srv.port()) + "/";
  kmsd_cli_ctx_t *c = Connect(url);
  ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
  EXPECT_NE(nullptr, c->net.tls);
  EXPECT_EQ(40u, strlen(c->lkey));
  int n = 0;
  const std::string data(3000, 'z');
  ASSERT_EQ(KMSD_CLI_OK, cli_pwrite(c, 3, data.data(), (uint32_t)data.size(), &n, 0));
  EXPECT_EQ(data, srv.seen().back().text);
  EXPECT_EQ(0, kmsd_cli_exit(c));
}

}  // namespace

