// Records sealed and opened by the TLS layer itself, on several threads,
// against a peer that is the crypto library alone: what one end seals the
// other opens, in order and byte for byte, for every AEAD suite; a record
// changed, replayed or cut on the way is refused and nothing of it reaches
// the reader.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/verr.h"
#include "libssl/ssl.h"
#include "libssl/ssl_chacha.h"
#include "libssl/ssl_crew.h"
#include "libssl/ssl_rec.h"
#include "libssl/ssl_rx.h"
#include "mbedtls/chacha20.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "support/log_capture.h"

namespace ssl_rec_test {

struct FdIo {
  int fd = -1;
  int timeout_ms = 5000;
};

int FdRecv(void *io, void *buf, int len) {
  FdIo *f = static_cast<FdIo *>(io);
  pollfd p{f->fd, POLLIN, 0};
  if (poll(&p, 1, f->timeout_ms) <= 0) return -1;
  const ssize_t n = recv(f->fd, buf, (size_t)len, 0);
  return n < 0 ? -1 : (int)n;
}

int FdSend(void *io, const void *buf, int len) {
  FdIo *f = static_cast<FdIo *>(io);
  const ssize_t n = send(f->fd, buf, (size_t)len, MSG_NOSIGNAL);
  return n < 0 ? -1 : (int)n;
}

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (unsigned char)((i * 131 + seed + i / 7919) >> 1);
  return v;
}

// What the bare peer's sends do to its records once armed: nothing, or to
// the second record after arming flip a bit of its body or its header's
// version, or send the first record again in its place.
enum class Spoil { kNone, kBody, kHeader, kReplay };

// The peer: a library context of its own configuration (no hooks of this
// layer), offering one suite, over one end of a socket pair.
struct BarePeer {
  FdIo io;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  int suites[2] = {0, 0};
  Spoil spoil = Spoil::kNone;
  bool armed = false;
  int sends = 0;
  std::vector<unsigned char> first;

  explicit BarePeer(int suite) {
    suites[0] = suite;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf, ssl_default_rng, nullptr);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    mbedtls_ssl_init(&ssl);
  }
  ~BarePeer() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
  }
  static int Send(void *ctx, const unsigned char *b, size_t n) {
    BarePeer *p = static_cast<BarePeer *>(ctx);
    if (!p->armed || p->spoil == Spoil::kNone) return FdSend(&p->io, b, (int)n);
    std::vector<unsigned char> out(b, b + n);
    if (++p->sends == 1) p->first = out;
    if (p->sends == 2) {
      if (p->spoil == Spoil::kBody) out[n / 2] ^= 0x10;
      if (p->spoil == Spoil::kHeader) out[2] = 1;
      if (p->spoil == Spoil::kReplay) out = p->first;
    }
    // Every record goes whole in one send here: the library sends each as
    // one call, and a socket pair takes a kilobyte at once.
    return FdSend(&p->io, out.data(), (int)out.size()) == (int)out.size() ? (int)n : -1;
  }
  static int Recv(void *ctx, unsigned char *b, size_t n) {
    return FdRecv(&static_cast<BarePeer *>(ctx)->io, b, (int)n);
  }
  int Handshake() {
    int rc = mbedtls_ssl_setup(&ssl, &conf);
    if (rc != 0) return rc;
    mbedtls_ssl_set_bio(&ssl, this, Send, Recv, nullptr);
    return mbedtls_ssl_handshake(&ssl);
  }
  bool WriteAll(const unsigned char *p, size_t n) {
    while (n > 0) {
      const int r = mbedtls_ssl_write(&ssl, p, n);
      if (r <= 0) return false;
      p += r;
      n -= (size_t)r;
    }
    return true;
  }
  // Reads n bytes; the library's code of the first failure, else 0.
  int ReadAll(unsigned char *p, size_t n) {
    while (n > 0) {
      const int r = mbedtls_ssl_read(&ssl, p, n);
      if (r <= 0) return r == 0 ? -1 : r;
      p += r;
      n -= (size_t)r;
    }
    return 0;
  }
};

class SslRecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (system("command -v openssl >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    const std::string cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=kmcp-test -keyout '" + key +
                            "' -out '" + cert + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) sconf_ = ssl_srv_conf_new(cert.c_str(), key.c_str());
  }
  static void TearDownTestSuite() {
    ssl_srv_conf_free(sconf_);
    sconf_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (sconf_ == nullptr) GTEST_SKIP() << "the openssl command is missing or failed: no test certificate";
    // Batches run on several threads whatever this machine's processors.
    ssl_crew_set_width(3);
  }
  void TearDown() override {
    ssl_crew_set_width(0);
    ssl_close(srv_);
    if (fd_[0] >= 0) close(fd_[0]);
    if (fd_[1] >= 0) close(fd_[1]);
  }
  // Our server over one end, the peer's handshake over the other; then the
  // server's reader and writer run on it.
  void Connect(BarePeer *peer) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd_));
    peer->io.fd = fd_[0];
    sio_.fd = fd_[1];
    ssl_transport_t st{&sio_, FdRecv, FdSend, sio_.timeout_ms};
    std::thread t([&] { srv_ = ssl_srv_new_io(sconf_, &st); });
    const int rc = peer->Handshake();
    t.join();
    ASSERT_EQ(0, rc);
    ASSERT_NE(nullptr, srv_);
    ASSERT_NE(nullptr, srv_->keys) << "the records of this suite stay the library's";
    ASSERT_EQ(0, ssl_tls_rx_start(srv_, fd_[1]));
    ASSERT_EQ(0, ssl_tls_tx_start(srv_, fd_[1]));
  }

  static TempDir *dir_;
  static ssl_srv_conf_t *sconf_;
  int fd_[2] = {-1, -1};
  FdIo sio_;
  ssl_tls_t *srv_ = nullptr;
};

TempDir *SslRecTest::dir_ = nullptr;
ssl_srv_conf_t *SslRecTest::sconf_ = nullptr;

const int kSuites[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                       MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};

// Our end writes in pieces of every size around a record's (one byte, a
// record and one, many records at once) and reads the peer's bytes in the
// same odd pieces; the peer closes its sending side, which our reads see as
// the end; our end then queues two megabytes and closes at once: the peer
// reads them all and then our close alert, whose sequence number follows
// theirs.
TEST_F(SslRecTest, RecordsCrossBothWaysWithABarePeerForEverySuite) {
  const size_t kPieces[] = {1, 16384, 16385, 5000, 300000, 16383, 70000};
  for (int suite : kSuites) {
    SCOPED_TRACE(mbedtls_ssl_get_ciphersuite_name(suite));
    BarePeer peer(suite);
    Connect(&peer);
    if (HasFatalFailure()) return;
    const std::vector<unsigned char> down = Pattern(1000000 + 777, 1), up = Pattern(700000 + 3, 2),
                                     last = Pattern(2 << 20, 3);
    std::vector<unsigned char> got_up(up.size());
    bool ours_ok = true;
    int end_read = 0;
    std::thread ours([&] {
      size_t off = 0, k = 0;
      while (ours_ok && off < down.size()) {
        const size_t n = std::min(kPieces[k++ % 7], down.size() - off);
        ours_ok = ssl_tls_write(srv_, down.data() + off, (int)n) == (int)n;
        off += n;
      }
      off = 0;
      while (ours_ok && off < up.size()) {
        const size_t n = std::min(kPieces[k++ % 7], up.size() - off);
        ours_ok = ssl_tls_read(srv_, got_up.data() + off, (int)n) == (int)n;
        off += n;
      }
      unsigned char one;
      end_read = ssl_tls_read(srv_, &one, 1);
      if (ours_ok) ours_ok = ssl_tls_write(srv_, last.data(), (int)last.size()) == (int)last.size();
      ssl_close(srv_);
      srv_ = nullptr;
    });
    std::vector<unsigned char> got(down.size());
    EXPECT_EQ(0, peer.ReadAll(got.data(), got.size()));
    EXPECT_TRUE(got == down);
    EXPECT_TRUE(peer.WriteAll(up.data(), up.size()));
    EXPECT_EQ(0, mbedtls_ssl_close_notify(&peer.ssl));
    std::vector<unsigned char> got_last(last.size());
    EXPECT_EQ(0, peer.ReadAll(got_last.data(), got_last.size()));
    EXPECT_TRUE(got_last == last);
    unsigned char more;
    EXPECT_EQ(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, mbedtls_ssl_read(&peer.ssl, &more, 1));
    ours.join();
    EXPECT_TRUE(ours_ok);
    EXPECT_TRUE(got_up == up);
    EXPECT_EQ(-1, end_read);
    close(fd_[0]);
    close(fd_[1]);
    fd_[0] = fd_[1] = -1;
  }
}

// Three records of a kilobyte each, the second spoilt on the way: the first
// reaches the reader, then the stream ends with an error that says why,
// and no byte of the spoilt record or the one behind it is handed over.
TEST_F(SslRecTest, SpoiltRecordEndsTheStreamAndIsNeverHandedOver) {
  struct Case {
    Spoil spoil;
    int suite;
    const char *why;
  } cases[] = {
      {Spoil::kBody, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "integrity"},
      {Spoil::kBody, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, "integrity"},
      {Spoil::kReplay, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "integrity"},
      {Spoil::kReplay, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, "integrity"},
      {Spoil::kHeader, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, "not a record"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(mbedtls_ssl_get_ciphersuite_name(c.suite)) + " " + c.why);
    BarePeer peer(c.suite);
    Connect(&peer);
    if (HasFatalFailure()) return;
    peer.spoil = c.spoil;
    peer.armed = true;
    for (char ch : {'a', 'b', 'c'}) {
      const std::string rec(1000, ch);
      ASSERT_TRUE(peer.WriteAll((const unsigned char *)rec.data(), rec.size()));
    }
    std::string got;
    ssl_rx_end_t end = SSL_RX_OPEN;
    char why[160] = "";
    for (int i = 0; i < 100 && end == SSL_RX_OPEN; i++) {
      char buf[4096];
      const int n = ssl_rx_take(srv_->rx, buf, (int)sizeof(buf), &end, why, sizeof(why));
      got.append(buf, (size_t)n);
      if (end == SSL_RX_OPEN) ssl_rx_wait(srv_->rx, 50, 4096);
    }
    EXPECT_EQ(SSL_RX_ERROR, end);
    EXPECT_NE(nullptr, strstr(why, c.why)) << why;
    EXPECT_EQ(std::string(1000, 'a'), got);
    ssl_close(srv_);
    srv_ = nullptr;
    close(fd_[0]);
    close(fd_[1]);
    fd_[0] = fd_[1] = -1;
  }
}

// The cipher's four-blocks-at-once key stream is the crypto library's
// ChaCha20, byte for byte: lengths around the block and the four-block
// step, a counter going past the first lanes, and in place.
TEST(SslChacha, KeyStreamMatchesTheLibrarysCipher) {
  unsigned char key[32], nonce[12];
  for (int i = 0; i < 32; i++) key[i] = (unsigned char)(i * 7 + 1);
  for (int i = 0; i < 12; i++) nonce[i] = (unsigned char)(0xa0 + i);
  const struct {
    uint32_t len, counter;
    bool in_place;
  } cases[] = {{0, 1, false},  {1, 0, false},   {63, 1, false},    {64, 1, true},    {65, 7, false},
               {255, 1, true}, {256, 2, false}, {257, 1, false},   {1000, 3, true},  {16384, 1, false},
               {16383, 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " bytes from block " + std::to_string(c.counter));
    const auto plain = Pattern(c.len, c.len);
    std::vector<unsigned char> want(c.len), got(c.len);
    ASSERT_EQ(0, mbedtls_chacha20_crypt(key, nonce, c.counter, c.len, plain.data(), want.data()));
    if (c.in_place) {
      got = plain;
      ssl_chacha20_xor(key, nonce, c.counter, got.data(), got.data(), c.len);
    } else {
      ssl_chacha20_xor(key, nonce, c.counter, plain.data(), got.data(), c.len);
    }
    EXPECT_EQ(want, got);
  }
}

}  // namespace ssl_rec_test
