/*
 * Drives the TLS layer's client and server against each other inside one process, over a local
 * socket pair, and then its padding, random and suite-list helpers on their own. A fixture has the
 * openssl command make one RSA certificate for the suite; from it a test builds a server
 * configuration, and a session object runs the two handshakes, the server's on a second thread
 * because each end blocks waiting for the other. The tests then move bytes, swap transports or
 * suite lists, and check codes and log text. Peers that must misbehave are raw sockets or contexts
 * of the bare library. A configuration has to outlive the handshakes made from it, and time-outs
 * must be set before a transport is built, since it copies them.
 */
#include "libpal/basic/verr.h"
#include "libssl/ssl.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mbedtls/ssl_ciphersuites.h"
#include "mbedtls/version.h"
#include "support/log_capture.h"

namespace {

// One end of a socket pair with a receive time-out, as the socket loops give.
struct FdIo {
  // Borrowed: nothing in this struct closes it. SocketPair owns the descriptors.
  int fd = -1;
  // Milliseconds for a single wait in FdRecv, not for a whole transfer, so a peer that sends a
  // little now and then can stretch a long read past it.
  int timeout_ms = 2000;
};

// Returns the bytes received, 0 when the peer has closed, and -1 for both a time-out and a socket
// error. A hang-up also makes poll return above zero, so recv still runs then and reports the end
// of the stream.
int FdRecv(void *io, void *buf, int len) {
  FdIo *f = static_cast<FdIo *>(io);
  pollfd p{f->fd, POLLIN, 0};
  if (poll(&p, 1, f->timeout_ms) <= 0) return -1;
  ssize_t n = recv(f->fd, buf, (size_t)len, 0);
  return n < 0 ? -1 : (int)n;
}

// MSG_NOSIGNAL turns a write to a closed peer into -1; without it SIGPIPE would kill the whole
// test process. The result may be less than len, and the caller has to send the rest.
int FdSend(void *io, const void *buf, int len) {
  FdIo *f = static_cast<FdIo *>(io);
  ssize_t n = send(f->fd, buf, (size_t)len, MSG_NOSIGNAL);
  return n < 0 ? -1 : (int)n;
}

// The transport points to io, which must outlive it, but copies the time-out. A later change of
// io->timeout_ms reaches FdRecv and not the transport's own copy.
ssl_transport_t Transport(FdIo *io) { return ssl_transport_t{io, FdRecv, FdSend, io->timeout_ms}; }

// Owns both descriptors; -1 marks an end that is already closed, which the destructor passes over.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Setting -1 keeps the destructor from closing the number again, when it might by then belong to
  // another descriptor.
  void CloseEnd(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

// Byte i is the low byte of (i * 131 + seed) / 2: seed 7 starts 3, 69, 134. Different seeds for
// the two directions make a mix-up of the streams visible.
std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (unsigned char)((i * 131 + seed) >> 1);
  return v;
}

// The certificate and key live in static members, so the tests of a suite share one openssl run. A
// fixture derived from this one is a suite of its own and goes through the set-up and teardown
// again.
class SslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves have_cert_ false, which SetUp turns into a skip rather than a failure
    // on machines without the command.
    if (system("command -v openssl >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    cert_ = *dir_ / "cert.pem";
    key_ = *dir_ / "key.pem";
    // With -nodes the key is written unencrypted, so it can be parsed without a password. The
    // single quotes keep a path with spaces in one piece.
    std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=kmcp-test -keyout '" + key_ +
                      "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) have_cert_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // Drops the shared client configuration that sessions without one of their own have caused to
    // be made.
    libssl_exit();
  }
  void SetUp() override {
    if (!have_cert_) GTEST_SKIP() << "the openssl command is missing or failed: no test certificate";
  }

  static TempDir *dir_;
  static std::string cert_, key_;
  static bool have_cert_;
};

TempDir *SslTest::dir_ = nullptr;
std::string SslTest::cert_, SslTest::key_;
bool SslTest::have_cert_ = false;

// Runs a server handshake on one end of the pair in its own thread and a
// client handshake on the other; both contexts are returned to the caller.
struct Session {
  // Declared before the contexts and destroyed after the destructor's body, so the descriptors are
  // still open while ssl_close runs.
  SocketPair sp;
  // The contexts' transports point at these two members, so a Session must stay where it was built
  // and not be copied or moved.
  FdIo cio, sio;
  ssl_tls_t *cli = nullptr;
  ssl_tls_t *srv = nullptr;
  // The client's failure code only; a failed server handshake shows as a null srv.
  int code = 0;

  // A null cconf makes the client use the shared configuration. The transports here are locals:
  // the contexts work on their own copies afterwards, which tests reach through tr.
  Session(ssl_srv_conf_t *sconf, const char *cipher, ssl_cli_conf_t *cconf = nullptr) {
    cio.fd = sp.fd[0];
    sio.fd = sp.fd[1];
    ssl_transport_t ct = Transport(&cio), st = Transport(&sio);
    // The server has to be running before the client connects, because the client blocks until it
    // is answered. The join below also makes srv readable from this thread.
    std::thread t([&] { srv = ssl_srv_new_io(sconf, &st); });
    cli = ssl_cli_connect_io(cconf, &ct, cipher, &code);
    t.join();
  }
  ~Session() {
    ssl_close(cli);
    ssl_close(srv);
  }
};

TEST_F(SslTest, DataBothWaysByteExact) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  {
    // The inner block closes both contexts before the configuration is freed, as a library context
    // keeps a pointer to its configuration.
    Session s(sconf, nullptr);
    ASSERT_NE(nullptr, s.cli);
    ASSERT_NE(nullptr, s.srv);
    EXPECT_STREQ("TLSv1.2", ssl_tls_version(s.cli));
    // Sizes around one record (16 KiB) and well past it.
    for (size_t n : {size_t(1), size_t(16384), size_t(16385), size_t(200000)}) {
      std::vector<unsigned char> up = Pattern(n, 7), down = Pattern(n, 99);
      std::vector<unsigned char> got_up(n), got_down(n);
      int srv_read = 0, srv_wrote = 0;
      // The server reads while the client writes: 200000 bytes are 12 full records and one of 3392
      // bytes, and a sender with no reader could block once the socket's buffer is full. The
      // results are kept in variables and checked after the join.
      std::thread t([&] {
        srv_read = ssl_tls_read(s.srv, got_up.data(), (int)n);
        srv_wrote = ssl_tls_write(s.srv, down.data(), (int)n);
      });
      EXPECT_EQ((int)n, ssl_tls_write(s.cli, up.data(), (int)n));
      EXPECT_EQ((int)n, ssl_tls_read(s.cli, got_down.data(), (int)n));
      t.join();
      EXPECT_EQ((int)n, srv_read);
      EXPECT_EQ((int)n, srv_wrote);
      EXPECT_TRUE(got_up == up) << n;
      EXPECT_TRUE(got_down == down) << n;
    }
  }
  ssl_srv_conf_free(sconf);
}

// Counts the receives of a transport over an FdIo.
struct CountingIo {
  // Borrowed; the real receive goes through it.
  FdIo *fd;
  int calls = 0;
};
int CountingRecv(void *io, void *buf, int len) {
  CountingIo *c = static_cast<CountingIo *>(io);
  // Counted before the receive, so one that times out or fails counts too.
  c->calls++;
  return FdRecv(c->fd, buf, len);
}

// Records that are already there are read several per receive, not as a
// header and a body each.
TEST_F(SslTest, ReadTakesSeveralRecordsPerReceive) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  {
    Session s(sconf, nullptr);
    ASSERT_NE(nullptr, s.cli);
    ASSERT_NE(nullptr, s.srv);
    // Nobody reads during the write below, so the socket's buffer must take it whole: 6 * 16384 is
    // 98304 bytes plus the records' overhead. A much larger count could block the test for good.
    const int records = 6;
    const std::vector<unsigned char> down = Pattern((size_t)records * 16384, 5);
    // All of it is in the socket before the client reads.
    ASSERT_EQ((int)down.size(), ssl_tls_write(s.srv, down.data(), (int)down.size()));
    CountingIo io{&s.cio};
    // Only receiving may happen while this is in place: tr.send is still FdSend, which would take
    // the CountingIo for an FdIo.
    s.cli->tr.io = &io;
    s.cli->tr.recv = CountingRecv;
    std::vector<unsigned char> got(down.size());
    EXPECT_EQ((int)got.size(), ssl_tls_read(s.cli, got.data(), (int)got.size()));
    EXPECT_TRUE(got == down);
    EXPECT_LT(io.calls, records);  // a header and a body each: twice as many
    // Must be put back before the session closes, since closing may send and io is gone at the end
    // of this block.
    s.cli->tr = Transport(&s.cio);
  }
  ssl_srv_conf_free(sconf);
}

// Whoever waits on the socket for the next message asks first whether a
// read can go on without it: a record read ahead with the one before it is
// such a message, and the socket will not say so.
TEST_F(SslTest, PendingSeesARecordReadAheadWithTheOneBefore) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  {
    Session s(sconf, nullptr);
    ASSERT_NE(nullptr, s.cli);
    ASSERT_NE(nullptr, s.srv);
    EXPECT_EQ(0, ssl_tls_pending(s.cli));
    ASSERT_EQ(1, ssl_tls_write(s.srv, "a", 1));
    ASSERT_EQ(1, ssl_tls_write(s.srv, "b", 1));  // a record of its own
    // Both are in the socket before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char c = 0;
    ASSERT_EQ(1, ssl_tls_read(s.cli, &c, 1));
    EXPECT_EQ('a', c);
    EXPECT_EQ(1, ssl_tls_pending(s.cli));
    ASSERT_EQ(1, ssl_tls_read(s.cli, &c, 1));
    EXPECT_EQ('b', c);
    EXPECT_EQ(0, ssl_tls_pending(s.cli));
    // A null context counts as having nothing pending.
    EXPECT_EQ(0, ssl_tls_pending(nullptr));
  }
  ssl_srv_conf_free(sconf);
}

TEST_F(SslTest, CipherTextChoosesSuiteList) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  const char *forced = mbedtls_ssl_get_ciphersuite_name(SSL_FORCED_SUITE);
  // The order of the rows matters: the forced suite comes before and after unforced ones, so a
  // choice that stuck in the shared client configuration would show up in the next row.
  struct Case {
    const char *cipher;
    bool forced;
  } cases[] = {{"aes_256_ecb", true}, {"RC4-SHA", false}, {nullptr, false}, {"aes_256_ecb", true}, {"", false}};
  for (const Case &c : cases) {
    Session s(sconf, c.cipher);
    ASSERT_NE(nullptr, s.cli) << (c.cipher ? c.cipher : "NULL");
    ASSERT_NE(nullptr, s.srv);
    if (c.forced) {
      EXPECT_STREQ(forced, ssl_tls_cipher(s.cli));
    } else {  // the default list starts with ChaCha20-Poly1305 or AES-128-GCM
      // Which suite the default gives depends on the processor, so only the difference from the
      // forced one is checked.
      EXPECT_STRNE(forced, ssl_tls_cipher(s.cli)) << (c.cipher ? c.cipher : "NULL");
    }
    EXPECT_STREQ(ssl_tls_cipher(s.cli), ssl_tls_cipher(s.srv));
  }
  ssl_srv_conf_free(sconf);
}

// The RSA forms, because the fixture's key is RSA: the ECDSA suites at the head of the orders
// cannot be served with it, and the first RSA suite with the same cipher is agreed instead.
constexpr const char *kRsaAes128 = "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256";
constexpr const char *kRsaChacha = "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256";

// The daemon's order decides; whichever order either end has, they meet.
TEST_F(SslTest, ClientAndDaemonWithDifferentOrdersAgreeOnTheDaemons) {
  // The first two rows tell whose order wins. With the daemon preferring AES and the client
  // ChaCha20 the result is AES, and the other way round it is ChaCha20; a client that decided
  // would swap both.
  struct Case {
    int srv_fast_gcm, cli_fast_gcm;
    const char *suite;
  } cases[] = {{1, 0, kRsaAes128}, {0, 1, kRsaChacha}, {1, 1, kRsaAes128}, {0, 0, kRsaChacha}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "daemon " << c.srv_fast_gcm << ", client " << c.cli_fast_gcm);
    ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
    ssl_cli_conf_t *cconf = ssl_cli_conf_new();
    ASSERT_NE(nullptr, sconf);
    ASSERT_NE(nullptr, cconf);
    // The library keeps this pointer and makes no copy, so the list must live as long as the
    // configuration.
    mbedtls_ssl_conf_ciphersuites(&sconf->conf, ssl_suite_order(c.srv_fast_gcm));
    cconf->suites = ssl_suite_order(c.cli_fast_gcm);
    {
      Session s(sconf, nullptr, cconf);
      ASSERT_NE(nullptr, s.cli);
      ASSERT_NE(nullptr, s.srv);
      EXPECT_STREQ(c.suite, ssl_tls_cipher(s.cli));
      EXPECT_STREQ(c.suite, ssl_tls_cipher(s.srv));
    }
    ssl_cli_conf_free(cconf);
    ssl_srv_conf_free(sconf);
  }
}

// Without settings both ends take the processor's order, so its first
// suite (the RSA twin for an RSA key) is what they talk.
TEST_F(SslTest, DefaultsTalkTheProcessorsFasterCipher) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  {
    Session s(sconf, nullptr);
    ASSERT_NE(nullptr, s.cli);
    EXPECT_STREQ(ssl_cpu_fast_gcm() ? kRsaAes128 : kRsaChacha, ssl_tls_cipher(s.cli));
  }
  ssl_srv_conf_free(sconf);
}

TEST_F(SslTest, SharedConfigurationMadeOnceOnDemand) {
  // Earlier tests may have left a shared configuration behind; without this the assertion on the
  // next line would depend on the order of the tests.
  libssl_exit();
  ASSERT_EQ(nullptr, g_ssl_cli_conf);
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  ssl_cli_conf_t *first = nullptr;
  {
    Session s(sconf, nullptr);
    EXPECT_NE(nullptr, s.cli);
    // The session passed no client configuration, so its connect is what created this one.
    first = g_ssl_cli_conf;
    ASSERT_NE(nullptr, first);
  }
  {
    Session s(sconf, nullptr);
    EXPECT_NE(nullptr, s.cli);
    EXPECT_EQ(first, g_ssl_cli_conf);
  }
  // Initialising when the configuration is already there succeeds and keeps it, so pointers to it
  // stay valid.
  EXPECT_EQ(0, libssl_init());
  EXPECT_EQ(first, g_ssl_cli_conf);
  ssl_srv_conf_free(sconf);
}

// Peers that are not TLS servers: each fails the handshake in bounded time
// with its code and the library's error text in the log.
TEST_F(SslTest, HandshakeAgainstNonTlsPeerFailsCleanly) {
  struct Case {
    const char *name;
    const char *reply;  // NULL: close right after reading the hello
    int code;
  } cases[] = {
      {"closes", nullptr, SSL_CODE_PEER_CLOSED},
      {"garbage", "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", VERR_PROTOCOL},
  };
  for (const Case &c : cases) {
    SocketPair sp;
    FdIo cio;
    cio.fd = sp.fd[0];
    ssl_transport_t ct = Transport(&cio);
    // The peer takes the hello before it answers or hangs up, so the failure comes from what the
    // client reads, not from its send. The poll's limit lets the thread end, and the join return,
    // even if no hello arrives.
    std::thread peer([&] {
      char buf[4096];
      pollfd p{sp.fd[1], POLLIN, 0};
      // The negation makes the result count as used; a plain cast to void does not quiet the
      // compiler's unused-result warning.
      if (poll(&p, 1, 2000) > 0) (void)!recv(sp.fd[1], buf, sizeof(buf), 0);
      if (c.reply) (void)!send(sp.fd[1], c.reply, strlen(c.reply), MSG_NOSIGNAL);
      // Ends the stream for the client but leaves the descriptor open, as SocketPair still has to
      // close it.
      shutdown(sp.fd[1], SHUT_RDWR);
    });
    LogCapture cap(LOG2_DBG);
    int code = 0;
    auto t0 = std::chrono::steady_clock::now();
    ssl_tls_t *tls = ssl_cli_connect_io(nullptr, &ct, nullptr, &code);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    peer.join();
    EXPECT_EQ(nullptr, tls) << c.name;
    EXPECT_EQ(c.code, code) << c.name;
    // Below the 2000 ms receive time-out, so a handshake that only gave up by timing out would
    // fail here.
    EXPECT_LT(ms, 1500) << c.name;
    EXPECT_TRUE(cap.contains("mbedtls_ssl_handshake eno=")) << cap.text();
    // The library's text, not an empty bracket.
    EXPECT_FALSE(cap.contains("err=[]")) << cap.text();
  }
}

TEST_F(SslTest, SilentPeerTimesOutWithoutCode) {
  SocketPair sp;
  FdIo cio;
  cio.fd = sp.fd[0];
  // Has to come before Transport, which copies the value.
  cio.timeout_ms = 100;
  ssl_transport_t ct = Transport(&cio);
  int code = 0;
  ssl_cli_conf_t *conf = ssl_cli_conf_new();
  ASSERT_NE(nullptr, conf);
  // The other end stays open and silent, so the hello is sent, the first receive returns -1 after
  // 100 ms, and the code is the general one rather than that of a closed peer.
  EXPECT_EQ(nullptr, ssl_cli_connect_io(conf, &ct, nullptr, &code));
  EXPECT_EQ(VERR_GENERAL, code);
  ssl_cli_conf_free(conf);
}

TEST_F(SslTest, ReadFailsWhenPeerStallsOrCloses) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  Session s(sconf, nullptr);
  ASSERT_NE(nullptr, s.cli);
  ASSERT_NE(nullptr, s.srv);
  // Both values are needed: FdRecv polls with the one in cio, while the context has held its own
  // copy since the handshake.
  s.cio.timeout_ms = 100;
  s.cli->tr.read_timeout_ms = 100;
  unsigned char half[50] = {1, 2, 3}, buf[100];
  ASSERT_EQ(50, ssl_tls_write(s.srv, half, 50));
  auto t0 = std::chrono::steady_clock::now();
  // A read that cannot be filled is a failure, not a short count: 50 of 100 bytes arrive, the
  // result is -1, and those 50 are nevertheless in the buffer.
  EXPECT_EQ(-1, ssl_tls_read(s.cli, buf, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(0, memcmp(buf, half, 50));
  // A zero-length transfer moves nothing and is no failure.
  EXPECT_EQ(0, ssl_tls_read(s.cli, buf, 0));
  ssl_srv_conf_free(sconf);
}

// A bare library client that offers only the given suites and protocol
// versions, as an old or misconfigured peer would: true when its handshake
// with our server succeeds.
bool BareClientConnects(ssl_srv_conf_t *sconf, const int *suites, int max_minor) {
  mbedtls_ssl_config conf;
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(&conf, ssl_default_rng, nullptr);
  // The certificate is self-signed; without this the handshake would fail for a reason that has
  // nothing to do with suites or versions.
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
  // The list must end in 0 and outlive the handshake, because only its address is kept.
  mbedtls_ssl_conf_ciphersuites(&conf, suites);
#if MBEDTLS_VERSION_NUMBER < 0x03000000
  // Minor 1 is TLS 1.0, 2 is TLS 1.1 and 3 is TLS 1.2, so max_minor 2 makes a client that offers
  // nothing newer than TLS 1.1. From library version 3 on the parameter has no effect.
  mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
#else
  (void)max_minor;
#endif
  SocketPair sp;
  FdIo cio, sio;
  cio.fd = sp.fd[0];
  sio.fd = sp.fd[1];
  ssl_transport_t st = Transport(&sio);
  ssl_tls_t *srv = nullptr;
  std::thread t([&] { srv = ssl_srv_new_io(sconf, &st); });
  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  int rc = mbedtls_ssl_setup(&ssl, &conf);
  if (rc == 0) {
    // The lambdas only convert the length types. A -1 from the socket functions reaches the
    // library as a negative code and ends the handshake.
    mbedtls_ssl_set_bio(
        &ssl, &cio,
        [](void *io, const unsigned char *b, size_t n) { return FdSend(io, b, (int)n); },
        [](void *io, unsigned char *b, size_t n) { return FdRecv(io, b, (int)n); }, nullptr);
    rc = mbedtls_ssl_handshake(&ssl);
  }
  if (rc != 0) sp.CloseEnd(0);  // the server's handshake ends at once
  t.join();
  // Read after the join, which is what makes srv valid here; a handshake counts only when both
  // ends completed it.
  const bool both = rc == 0 && srv != nullptr;
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  ssl_close(srv);
  return both;
}

TEST_F(SslTest, ServerRefusesStaticRsaCbcAndOldProtocols) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  // The refused rows separate the reasons: static RSA fails even with GCM, and ECDHE fails when
  // paired with CBC. The accepted rows show that the bare client itself can connect.
  struct Case {
    const char *what;
    int suite;
    int max_minor;
    bool ok;
  } cases[] = {
      {"static RSA, CBC", MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA, MBEDTLS_SSL_MINOR_VERSION_3, false},
      {"static RSA, GCM", MBEDTLS_TLS_RSA_WITH_AES_256_GCM_SHA384, MBEDTLS_SSL_MINOR_VERSION_3, false},
      {"ECDHE, CBC", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, MBEDTLS_SSL_MINOR_VERSION_3, false},
      {"DHE, GCM", MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256, MBEDTLS_SSL_MINOR_VERSION_3, false},
      {"ECDHE, AES-128-GCM", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, MBEDTLS_SSL_MINOR_VERSION_3, true},
      {"ECDHE, AES-256-GCM", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, MBEDTLS_SSL_MINOR_VERSION_3, true},
      {"ECDHE, ChaCha20", MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_SSL_MINOR_VERSION_3, true},
#if defined(MBEDTLS_SSL_PROTO_TLS1_1)
      {"TLS 1.1", MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, MBEDTLS_SSL_MINOR_VERSION_2, false},
#endif
  };
  for (const Case &c : cases) {
    const int suites[] = {c.suite, 0};
    EXPECT_EQ(c.ok, BareClientConnects(sconf, suites, c.max_minor)) << c.what;
  }
  ssl_srv_conf_free(sconf);
}

// A server that offers only what our client must refuse.
TEST_F(SslTest, ClientRefusesServerWithoutEcdheAead) {
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert_.c_str(), key_.c_str());
  ASSERT_NE(nullptr, sconf);
  // Static because the configuration keeps the address of the list. The client offers only ECDHE
  // suites with AEAD ciphers, so the two lists have nothing in common.
  static const int kCbcOnly[] = {MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, 0};
  mbedtls_ssl_conf_ciphersuites(&sconf->conf, kCbcOnly);
  {
    Session s(sconf, nullptr);
    EXPECT_EQ(nullptr, s.cli);
  }
  ssl_srv_conf_free(sconf);
}

// The daemon may hold an EC key: ECDHE-ECDSA suites serve it.
TEST_F(SslTest, EcdsaCertificateIsServed) {
  const std::string cert = *dir_ / "ec_cert.pem", key = *dir_ / "ec_key.pem";
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=kmcp-ec -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  // An assertion, not a skip: the fixture has already shown that the openssl command works.
  ASSERT_EQ(0, system(cmd.c_str()));
  ssl_srv_conf_t *sconf = ssl_srv_conf_new(cert.c_str(), key.c_str());
  ASSERT_NE(nullptr, sconf);
  struct Case {
    const char *cipher;
    const char *suite;
  } cases[] = {
      // Unforced, the first ECDSA suite of the order this process's own
      // timing picked: AES-GCM or ChaCha20 as the machine runs them (a
      // sanitizer build can time them the other way round).
      {nullptr, ssl_cpu_fast_gcm() ? "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"
                                   : "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"},
      {"aes_256_ecb", "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"}};
  // The forced text gives the ECDSA suite here and SSL_FORCED_SUITE with the RSA key, so it must
  // stand for a suite of each key type, not for a single one.
  for (const Case &c : cases) {
    Session s(sconf, c.cipher);
    ASSERT_NE(nullptr, s.cli);
    EXPECT_STREQ(c.suite, ssl_tls_cipher(s.cli));
  }
  ssl_srv_conf_free(sconf);
}

TEST_F(SslTest, ServerConfigurationFailures) {
  std::string bad = *dir_ / "garbage.pem";
  FILE *f = fopen(bad.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // The PEM frame is valid and only its body is not, so the parser gets past opening the file and
  // finding the block before it fails.
  fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
  fclose(f);
  std::string missing = *dir_ / "missing.pem";
  // Each row breaks one input: absent certificate, damaged certificate, absent key, and a
  // certificate where the key belongs. The expected text names the library call and the path,
  // which shows the step that stopped.
  struct Case {
    std::string cert, key, text;
  } cases[] = {
      {missing, key_, "mbedtls_x509_crt_parse_file " + missing + " failed"},
      {bad, key_, "mbedtls_x509_crt_parse_file " + bad + " failed"},
      {cert_, missing, "mbedtls_pk_parse_keyfile " + missing + " failed"},
      {cert_, cert_, "mbedtls_pk_parse_keyfile " + cert_ + " failed"},
  };
  for (const Case &c : cases) {
    // A new capture for each row, so a message from an earlier one cannot satisfy the check.
    LogCapture cap;
    EXPECT_EQ(nullptr, ssl_srv_conf_new(c.cert.c_str(), c.key.c_str())) << c.text;
    EXPECT_TRUE(cap.contains(c.text)) << cap.text();
  }
}

// Both orders hold the same forward-secret AEAD suites; only which cipher
// comes first differs.
TEST(SslSuiteOrder, FastGcmPutsAesGcmFirstElseChacha) {
  // The row with 7 pins down that any nonzero value means fast, not just 1.
  struct Case {
    int fast_gcm;
    const char *first;
  } cases[] = {{1, "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"},
               {0, "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"},
               {7, "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"}};
  // Walks a list that ends in 0 and returns the suites' names in its order.
  auto names = [](const int *order) {
    std::vector<std::string> v;
    for (; *order != 0; order++) v.push_back(mbedtls_ssl_get_ciphersuite_name(*order));
    return v;
  };
  std::vector<std::string> all = names(ssl_suite_order(0));
  // Sorted copies compare as sets, so the two orders can be equal here while differing in
  // sequence.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(6u, all.size());
  for (const std::string &n : all) {
    EXPECT_EQ(0u, n.find("TLS-ECDHE-")) << n;
    EXPECT_TRUE(n.find("-GCM-") != std::string::npos || n.find("-CHACHA20-POLY1305-") != std::string::npos) << n;
  }
  for (const Case &c : cases) {
    std::vector<std::string> v = names(ssl_suite_order(c.fast_gcm));
    ASSERT_FALSE(v.empty());
    // Checked before v is sorted, which loses the order.
    EXPECT_EQ(c.first, v[0]) << c.fast_gcm;
    std::sort(v.begin(), v.end());
    EXPECT_EQ(all, v) << c.fast_gcm;
  }
}

TEST(SslDump, ListsEverySuiteByName) {
  LogCapture cap(LOG2_DBG);
  mbedtls_ssl_ciphersuite_dump();
  size_t n = 0;
  for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; id++) n++;
  // One log line per suite and no other: an added heading or summary line would break this count.
  EXPECT_EQ(n, cap.lines().size());
  EXPECT_TRUE(cap.contains(std::string("[") + mbedtls_ssl_get_ciphersuite_name(SSL_FORCED_SUITE) + "]"))
      << cap.text();
}

TEST(SslRng, FillsEveryByteAndAnyLength) {
  for (size_t len : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(63)}) {
    // Four guard bytes follow the requested length. A generator that wrote whole words would
    // overrun them at lengths such as 3 or 5.
    std::vector<unsigned char> a(len + 4, 0xAA), b(len + 4, 0xAA);
    EXPECT_EQ(0, ssl_default_rng(nullptr, a.data(), len));
    EXPECT_EQ(0, ssl_default_rng(nullptr, b.data(), len));
    for (size_t i = len; i < len + 4; i++) EXPECT_EQ(0xAA, a[i]) << "wrote past " << len;
    // Shorter fills can be equal by chance, one byte in 1 of 256 runs; from four bytes on the odds
    // are 1 in 2^32.
    if (len >= 4) {
      EXPECT_NE(a, b);
    }
  }
}

class Pkcs1Test : public SslTest {
 protected:
  void SetUp() override {
    SslTest::SetUp();
    if (IsSkipped()) return;
    mbedtls_pk_init(&pk_);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&pk_, key_.c_str(), nullptr, ssl_default_rng, nullptr));
#else
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&pk_, key_.c_str(), nullptr));
#endif
    rsa_ = mbedtls_pk_rsa(pk_);
    k_ = (unsigned)mbedtls_rsa_get_len(rsa_);
  }
  void TearDown() override { mbedtls_pk_free(&pk_); }

  mbedtls_pk_context pk_;
  // Points into pk_, so it is not freed separately and must not be used once pk_ is.
  mbedtls_rsa_context *rsa_ = nullptr;
  // The modulus length in bytes, 128 for the fixture's 1024-bit key. It is the size of every
  // encrypted block.
  unsigned k_ = 0;
};

TEST_F(Pkcs1Test, RoundTripsBothDirections) {
  using Fn = int (*)(mbedtls_rsa_context *, unsigned char *, unsigned *, const unsigned char *, unsigned);
  struct Pair {
    Fn enc, dec;
  } pairs[] = {{rsa_pkcs1v15_public_encrypt, rsa_pkcs1v15_private_decrypt},
               {rsa_pkcs1v15_private_encrypt, rsa_pkcs1v15_public_decrypt}};
  for (const Pair &p : pairs) {
    // The padding takes at least 11 bytes: three fixed ones and eight of filler. With a 128-byte
    // modulus the longest message is 117 bytes; the empty message must survive as well.
    for (unsigned len : {0u, 1u, 100u, k_ - 11}) {
      std::vector<unsigned char> msg = Pattern(len, len), ct(k_), pt(k_);
      // The lengths go in as the room available and come back as the bytes written, so they are
      // set afresh before each call.
      unsigned ct_len = k_, pt_len = k_;
      ASSERT_EQ(0, p.enc(rsa_, ct.data(), &ct_len, msg.data(), len)) << len;
      EXPECT_EQ(k_, ct_len);
      ASSERT_EQ(0, p.dec(rsa_, pt.data(), &pt_len, ct.data(), ct_len)) << len;
      ASSERT_EQ(len, pt_len);
      EXPECT_TRUE(std::equal(msg.begin(), msg.end(), pt.begin())) << len;
      // The wrong key operation (or block type) never yields data.
      Fn wrong = p.dec == rsa_pkcs1v15_private_decrypt ? rsa_pkcs1v15_public_decrypt : rsa_pkcs1v15_private_decrypt;
      pt_len = k_;
      // The other key operation does not undo the encryption, and it expects the other block type,
      // so the padding check has to reject the result.
      EXPECT_EQ(-1, wrong(rsa_, pt.data(), &pt_len, ct.data(), ct_len));
    }
  }
}

// The block is standard PKCS#1 v1.5: the library's own decryption reads it.
TEST_F(Pkcs1Test, PublicEncryptMatchesLibraryDecrypt) {
  std::vector<unsigned char> msg = Pattern(32, 5), ct(k_), pt(k_);
  unsigned ct_len = k_;
  // A mistake made alike in our encryption and decryption would cancel out in a round trip;
  // decrypting with the library exposes it.
  ASSERT_EQ(0, rsa_pkcs1v15_public_encrypt(rsa_, ct.data(), &ct_len, msg.data(), 32));
  size_t olen = 0;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  ASSERT_EQ(0, mbedtls_rsa_pkcs1_decrypt(rsa_, ssl_default_rng, nullptr, &olen, ct.data(), pt.data(), k_));
#else
  ASSERT_EQ(0, mbedtls_rsa_pkcs1_decrypt(rsa_, ssl_default_rng, nullptr, MBEDTLS_RSA_PRIVATE, &olen, ct.data(),
                                         pt.data(), k_));
#endif
  ASSERT_EQ(32u, olen);
  EXPECT_EQ(0, memcmp(msg.data(), pt.data(), 32));
}

TEST_F(Pkcs1Test, RefusesWhatDoesNotFit) {
  // Twice the block size, so that even the call with k_ + 1 input bytes stays inside the buffers.
  std::vector<unsigned char> buf(2 * k_), out(2 * k_);
  unsigned room;
  room = k_;
  // One byte more than fits: 118 for a 128-byte modulus, where 117 is the limit.
  EXPECT_EQ(-1, rsa_pkcs1v15_public_encrypt(rsa_, out.data(), &room, buf.data(), k_ - 10));
  room = k_ - 1;
  EXPECT_EQ(-1, rsa_pkcs1v15_private_encrypt(rsa_, out.data(), &room, buf.data(), 1));
  // A refusal leaves the caller's length as it was.
  EXPECT_EQ(k_ - 1, room);
  room = k_;
  EXPECT_EQ(-1, rsa_pkcs1v15_public_decrypt(rsa_, out.data(), &room, buf.data(), k_ + 1));
  room = k_ - 1;
  EXPECT_EQ(-1, rsa_pkcs1v15_private_decrypt(rsa_, out.data(), &room, buf.data(), k_));
}

// A ciphertext shorter than the modulus is the same number without leading
// zero bytes; only its own bytes are read.
TEST_F(Pkcs1Test, ShortInputIsRightAligned) {
  unsigned char msg[16] = {9, 8, 7};
  std::vector<unsigned char> ct(k_), pt(k_);
  unsigned ct_len, pt_len;
  int tries = 0;
  do {  // about one block in 256 starts with a zero byte
    ct_len = k_;
    ASSERT_EQ(0, rsa_pkcs1v15_private_encrypt(rsa_, ct.data(), &ct_len, msg, sizeof(msg)));
    // A fresh message each time: the block-type-1 padding is fixed.
    tries++;
    // The counter fills the last four of the 16 bytes. Without a change the same message would
    // give the same block, and the loop would never find a leading zero.
    memcpy(msg + 12, &tries, sizeof(tries));
  } while (ct[0] != 0 && tries < 4000);
  // The limit keeps the loop finite. Missing a 1 in 256 event 4000 times in a row is very
  // unlikely, and is treated as a skip because it says nothing about the code under test.
  if (ct[0] != 0) GTEST_SKIP() << "no block with a leading zero byte";
  // A vector of exactly k_ - 1 bytes, 127 here, so a memory checker would notice a read of the
  // missing byte.
  std::vector<unsigned char> shorter(ct.begin() + 1, ct.end());
  pt_len = k_;
  // The decryption has to place these bytes behind a zero byte; aligned to the left they would be
  // a number 256 times as large, and the padding would not be found.
  ASSERT_EQ(0, rsa_pkcs1v15_public_decrypt(rsa_, pt.data(), &pt_len, shorter.data(), k_ - 1));
  // Only the length is compared, because msg was already changed after this block was made.
  EXPECT_EQ(sizeof(msg), pt_len);
}

}  // namespace
