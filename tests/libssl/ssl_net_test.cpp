#include "libssl/ssl_net.h"
#include "libpal/basic/verr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libnet/loopback.h"
#include "libnet/sock.h"
#include "libssl/ssl_tx.h"
#include "mbedtls/error.h"
#include "support/client_cache.h"
#include "support/log_capture.h"

namespace {

std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (unsigned char)((i * 167 + seed) >> 2);
  return v;
}

std::string Url(int port) { return "kmps://127.0.0.1:" + std::to_string(port) + "/"; }

std::string LibText(int code) {
  char text[256];
  mbedtls_strerror(code, text, sizeof(text));
  return text;
}

// Sends bytes one at a time, pause_ms apart, until stop is set or a send
// fails (the client has gone).
void Trickle(os_socket_t s, const std::string &bytes, int pause_ms, const std::atomic<bool> &stop) {
  for (size_t i = 0; i < bytes.size() && !stop; i++) {
    if (os_socket_send_all(s, &bytes[i], 1) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// A handshake record header that announces a long ServerHello, then its body.
std::string SlowServerHello() {
  std::string r = {0x16, 0x03, 0x03, 0x10, 0x00, 0x02};
  r.append(200, '\x03');
  return r;
}

class SslNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    os_socket_init_env();  // a send to a peer that has gone must fail, not kill
    ssl_net_register();
    if (system("command -v openssl >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    const std::string cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=kmcp-test -keyout '" +
                            key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) srv_ = ssl_srv_conf_new(cert.c_str(), key.c_str());
  }
  static void TearDownTestSuite() {
    ssl_srv_conf_free(srv_);
    srv_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    net_exit();
    net_set_tls_ops(nullptr);
  }
  void SetUp() override {
    if (srv_ == nullptr) GTEST_SKIP() << "the openssl command is missing or failed: no test certificate";
    ASSERT_NE(nullptr, listener_.s);
  }

  static TempDir *dir_;
  static ssl_srv_conf_t *srv_;
  loopback::Listener listener_;
};

TempDir *SslNetTest::dir_ = nullptr;
ssl_srv_conf_t *SslNetTest::srv_ = nullptr;

// Sizes below one record, just past one record, and many records.
const size_t kSizes[] = {1, 16 * 1024 + 1, 200 * 1000};

TEST_F(SslNetTest, KmpsUrlCarriesExactBytesBothWays) {
  bool srv_ok = false;
  std::thread server([&] {
    os_socket_t s = listener_.Accept();
    if (s == nullptr) return;
    net_conn_t snc{};
    snc.type = NET_TCP_TYPE;
    snc.transport = s;
    snc.read_timeout = 3000;
    if (ssl_srv_new(srv_, &snc) == nullptr) {
      net_close(&snc);
      return;
    }
    srv_ok = true;
    // Each message is answered by one of the same length and another pattern.
    for (size_t n : kSizes) {
      std::vector<unsigned char> got(n);
      if (net_read(&snc, got.data(), (int)n) != (int)n || got != Bytes(n, 1)) srv_ok = false;
      const auto reply = Bytes(n, 2);
      if (net_write(&snc, reply.data(), (int)n) != (int)n) srv_ok = false;
    }
    net_close(&snc);
  });

  net_conn_t nc{};
  vperror_t err{};
  ASSERT_EQ(0, net_open3(&nc, Url(listener_.port).c_str(), nullptr, &err)) << vperror_str(&err);
  EXPECT_NE(nullptr, nc.tls);
  EXPECT_EQ(15000, nc.read_timeout);
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    const auto out = Bytes(n, 1);
    EXPECT_EQ((int)n, net_write(&nc, out.data(), (int)n));
    std::vector<unsigned char> back(n);
    EXPECT_EQ((int)n, net_read(&nc, back.data(), (int)n));
    EXPECT_TRUE(back == Bytes(n, 2));
  }
  EXPECT_EQ(0, net_close(&nc));
  EXPECT_EQ(nullptr, nc.tls);
  EXPECT_EQ(nullptr, nc.transport);
  server.join();
  EXPECT_TRUE(srv_ok);
}

// A peer that does not speak TLS fails the open with the handshake's
// failure, leaving the record closed. A peer that closes during the
// handshake is worth exactly one more connect; a silent one (the read time
// running out) is not a close and gets none.
TEST_F(SslNetTest, NonTlsPeerFailsOpenCleanly) {
  enum Peer { kGarbage, kCloses, kSilent };
  struct Case {
    const char *name;
    Peer peer;
    int connects;
    std::string why;  // the reason after "ssl connection failed: "
    int code;         // a silent peer is a time-out, a peer that answers no TLS a protocol error
  } cases[] = {
      {"answers plain text", kGarbage, 1, SSL_PEER_NOT_TLS, VERR_PROTOCOL},
      {"closes at once", kCloses, 2, LibText(MBEDTLS_ERR_SSL_CONN_EOF), VERR_GENERAL},
      {"stays silent", kSilent, 1, verr2str(VERR_TIMEOUT), VERR_TIMEOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener l;
    ASSERT_NE(nullptr, l.s);
    int accepted = 0;
    std::thread server([&] {
      for (int i = 0; i < 2; i++) {
        os_socket_t s = l.Accept(i == 0 ? 2000 : 200);
        if (s == nullptr) return;
        accepted++;
        if (c.peer == kGarbage) {
          const char text[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          os_socket_send(s, text, sizeof(text) - 1);
        }
        if (c.peer == kCloses) {
          // The whole first record is taken in, so that the close is a plain
          // end of connection and not a reset over unread bytes.
          const std::string head = loopback::ReadN(s, 5, 2000);
          if (head.size() == 5)
            loopback::ReadN(s, ((size_t)(unsigned char)head[3] << 8) | (unsigned char)head[4], 2000);
        } else {
          bool closed = false;
          loopback::ReadUntilClosed(s, 2000, &closed);
        }
        os_socket_exit(s);
      }
    });
    net_conn_t nc{};
    nc.read_timeout = 300;
    vperror_t err{};
    const auto start = loopback::Clock::now();
    EXPECT_EQ(-1, net_open3(&nc, Url(l.port).c_str(), nullptr, &err));
    EXPECT_LT(loopback::ElapsedMs(start), 1500);
    EXPECT_EQ(c.code, err.code);
    EXPECT_EQ("ssl connection failed: " + c.why, vperror_str(&err));
    EXPECT_EQ(nullptr, nc.tls);
    EXPECT_EQ(nullptr, nc.transport);
    server.join();
    EXPECT_EQ(c.connects, accepted);
    EXPECT_EQ(0, net_close(&nc));
  }
}

// A slow peer does not stretch the handshake: it has one deadline of
// read_timeout as a whole, however the bytes dribble in.
TEST_F(SslNetTest, HandshakeEndsOneReadTimeoutAfterItStartsWhateverThePeerSends) {
  struct Case {
    const char *name;
    std::string bytes;
    int pause_ms;
  } cases[] = {
      // One byte every 200 ms would keep every single read alive.
      {"trickles a record", SlowServerHello(), 200},
      // Part of a record header, then nothing: the rest of the record must
      // not get a second time-out.
      {"stalls inside a record", std::string{0x16, 0x03, 0x03}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener l;
    ASSERT_NE(nullptr, l.s);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      os_socket_t s = l.Accept(2000);
      if (s == nullptr) return;
      Trickle(s, c.bytes, c.pause_ms, stop);
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      os_socket_exit(s);
    });
    net_conn_t nc{};
    nc.read_timeout = 1500;
    vperror_t err{};
    const auto start = loopback::Clock::now();
    EXPECT_EQ(-1, net_open3(&nc, Url(l.port).c_str(), nullptr, &err));
    const long ms = loopback::ElapsedMs(start);
    stop = true;
    server.join();
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 2700);  // a fresh time-out per read: 3 s and more
    EXPECT_EQ("ssl connection failed: " + std::string(verr2str(VERR_TIMEOUT)), vperror_str(&err));
    EXPECT_EQ(nullptr, nc.transport);
    EXPECT_EQ(0u, nc.deadline);
  }
}

struct SlowSend {
  os_socket_t s;
  std::atomic<bool> *stop;
};

// Transport send of the server below once its handshake is done: one byte
// every 100 ms, so a record takes seconds to cross.
int SlowSendProc(void *io, const void *buf, int len) {
  SlowSend *ss = (SlowSend *)io;
  if (len <= 0) return 0;
  if (*ss->stop) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return os_socket_send_all(ss->s, buf, 1) == 1 ? 1 : -1;
}

// The same for a TLS read after the handshake: the records trickle in, and
// the read gives up one read_timeout after it started, with -40 recorded.
TEST_F(SslNetTest, TlsReadOfATricklingRecordEndsOnOneTimeout) {
  std::atomic<bool> stop{false};
  std::thread server([&] {
    os_socket_t s = listener_.Accept();
    if (s == nullptr) return;
    net_conn_t snc{};
    snc.type = NET_TCP_TYPE;
    snc.transport = s;
    snc.read_timeout = 5000;
    ssl_tls_t *tls = ssl_srv_new(srv_, &snc);
    if (tls != nullptr) {
      // The trickle goes through the transport's send, which a writer
      // thread would bypass: the writes go back to the calling thread.
      ssl_tx_stop(tls, 0);
      SlowSend ss{s, &stop};
      const ssl_transport_t fast = tls->tr;
      tls->tr.io = &ss;
      tls->tr.send = SlowSendProc;
      const std::string msg(64, 'm');
      ssl_tls_write(tls, msg.data(), (int)msg.size());
      tls->tr = fast;
    }
    net_close(&snc);
  });
  net_conn_t nc{};
  vperror_t err{};
  ASSERT_EQ(0, net_open3(&nc, Url(listener_.port).c_str(), nullptr, &err)) << vperror_str(&err);
  nc.read_timeout = 1000;
  char buf[64];
  const auto start = loopback::Clock::now();
  const int n = net_read(&nc, buf, sizeof(buf));
  const long ms = loopback::ElapsedMs(start);
  stop = true;
  EXPECT_LE(n, 0);  // no whole record came, so no byte of it
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500);  // a record of ~100 bytes trickles for 10 s
  EXPECT_EQ(VERR_TIMEOUT, nc.err.code);
  EXPECT_EQ(0u, nc.deadline);
  net_close(&nc);
  server.join();
}

// A server connection made over an accepted socket, handshake done.
struct ServerConn {
  net_conn_t nc{};
  bool ok = false;
  ServerConn(ssl_srv_conf_t *conf, loopback::Listener &l) {
    os_socket_t s = l.Accept();
    if (s == nullptr) return;
    nc.type = NET_TCP_TYPE;
    nc.transport = s;
    nc.read_timeout = 5000;
    ok = ssl_srv_new(conf, &nc) != nullptr;
  }
  ~ServerConn() { net_close(&nc); }
};

// Records are opened on a thread of their own, into a buffer the reads take
// from, while the connection's user writes: both ends send megabytes at the
// same time, each end's writes on a second thread while its first one
// reads, and every byte arrives in order. When the reads lag (a pause in
// the middle of a message), the buffer fills, runs past its end and grows
// with the bytes it holds; an idle connection gives the grown buffer back
// and goes on, and the bytes it says it holds (what a daemon counts
// against its user) fall by what it gave.
TEST_F(SslNetTest, ReadsAndWritesOnTwoThreadsAtOnceKeepEveryByte) {
  static constexpr int kLen = 3 * 1024 * 1024 + 17;
  const auto up = Bytes(kLen, 5), down = Bytes(kLen, 9);
  struct Pace {
    int first;     // bytes before the pause (all of them: no pause)
    int pause_ms;  // the writer waits this long after them, the reader twice as long
  };
  // Writes out on a thread of its own while this one reads all of expect,
  // both pausing as pace says; true when both went through.
  auto both_ways = [](ssl_tls_t *tls, const std::vector<unsigned char> &out,
                          const std::vector<unsigned char> &expect, Pace pace) {
    bool wrote = true;
    std::thread writer([&] {
      wrote = ssl_tls_write(tls, out.data(), pace.first) == pace.first;
      std::this_thread::sleep_for(std::chrono::milliseconds(pace.pause_ms));
      const int rest = kLen - pace.first;
      if (wrote && rest > 0) wrote = ssl_tls_write(tls, out.data() + pace.first, rest) == rest;
    });
    std::vector<unsigned char> got(kLen);
    const int part = pace.first * 7 / 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(pace.pause_ms / 2));
    bool read = ssl_tls_read(tls, got.data(), part) == part;
    std::this_thread::sleep_for(std::chrono::milliseconds(pace.pause_ms * 2));
    read = read && ssl_tls_read(tls, got.data() + part, kLen - part) == kLen - part && got == expect;
    writer.join();
    return wrote && read;
  };
  const struct {
    const char *name;
    Pace pace;
    bool grows;
  } cases[] = {{"reads keep up", {kLen, 0}, false}, {"reads lag", {100000, 150}, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener l;
    ASSERT_NE(nullptr, l.s);
    bool srv_ok = false;
    uint32_t trimmed = 0, held = 0, held_idle = 0;
    std::atomic<bool> trim_done{false};
    char ack = 0;
    std::thread server([&] {
      ServerConn sc(srv_, l);
      if (!sc.ok) return;
      srv_ok = both_ways((ssl_tls_t *)sc.nc.tls, down, up, c.pace);
      held = ssl_tls_held((ssl_tls_t *)sc.nc.tls);
      trimmed = ssl_tls_trim((ssl_tls_t *)sc.nc.tls);
      held_idle = ssl_tls_held((ssl_tls_t *)sc.nc.tls);
      trim_done = true;
      net_read(&sc.nc, &ack, 1);  // the client has all of it
    });
    net_conn_t nc{};
    vperror_t err{};
    ASSERT_EQ(0, net_open3(&nc, Url(l.port).c_str(), nullptr, &err)) << vperror_str(&err);
    EXPECT_TRUE(both_ways((ssl_tls_t *)nc.tls, up, down, c.pace));
    // The server's buffer is empty when it is trimmed: the last byte waits.
    for (int i = 0; i < 500 && !trim_done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, net_write(&nc, "k", 1));
    server.join();
    EXPECT_TRUE(srv_ok);
    if (c.grows) {
      EXPECT_GT(trimmed, 0u);
    }
    // At least the first sizes of the reader's and the writer's buffers.
    EXPECT_GE(held_idle, 2u * 64 * 1024);
    EXPECT_EQ(held - trimmed, held_idle);
    EXPECT_EQ('k', ack);
    net_close(&nc);
  }
}

// Records are sealed on a thread of their own behind the writes: a short
// write into an empty queue seals on the writer's thread itself, a long one
// queues. Messages of every size, written back to back so that short ones
// land behind queued long ones, arrive whole and in order; the queue that
// grew for them is given back once the connection is idle.
TEST_F(SslNetTest, QueuedAndDirectWritesArriveInOrder) {
  const int sizes[] = {1, 100, 16 * 1024, 16 * 1024 + 1, 300000, 7, 2 * 1024 * 1024 + 3, 5, 16 * 1024, 40000, 1};
  std::vector<unsigned char> all;
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
    const auto part = Bytes((size_t)sizes[i], (unsigned)i);
    all.insert(all.end(), part.begin(), part.end());
  }
  bool srv_ok = false;
  std::atomic<bool> got_all{false};
  char ack = 0;
  std::thread server([&] {
    ServerConn sc(srv_, listener_);
    if (!sc.ok) return;
    std::vector<unsigned char> got(all.size());
    srv_ok = net_read(&sc.nc, got.data(), (int)got.size()) == (int)got.size() && got == all;
    got_all = true;
    net_read(&sc.nc, &ack, 1);
  });
  net_conn_t nc{};
  vperror_t err{};
  ASSERT_EQ(0, net_open3(&nc, Url(listener_.port).c_str(), nullptr, &err)) << vperror_str(&err);
  size_t off = 0;
  for (int n : sizes) {
    EXPECT_EQ(n, net_write(&nc, all.data() + off, n));
    off += (size_t)n;
  }
  for (int i = 0; i < 1000 && !got_all; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The peer can hold the last bytes before the writer has come back from
  // sending them and left its queue: the queue is given back once it has.
  size_t given = 0;
  for (int i = 0; i < 1000 && given == 0; i++) {
    given = ssl_tls_trim((ssl_tls_t *)nc.tls);
    if (given == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(given, 0u);
  EXPECT_EQ(1, net_write(&nc, "k", 1));
  server.join();
  EXPECT_TRUE(srv_ok);
  EXPECT_EQ('k', ack);
  net_close(&nc);
}

// A failure of the writer's sends surfaces on a later write: once the peer
// has gone, the writes fail within a few megabytes (what the queue and the
// socket buffers hold), the connection marked closed with the peer's end,
// and every write after fails too.
TEST_F(SslNetTest, WritesFailSoonAfterThePeerHasGone) {
  std::atomic<bool> closed{false};
  std::thread server([&] {
    ServerConn sc(srv_, listener_);
    net_close(&sc.nc);
    closed = true;
  });
  net_conn_t nc{};
  vperror_t err{};
  ASSERT_EQ(0, net_open3(&nc, Url(listener_.port).c_str(), nullptr, &err)) << vperror_str(&err);
  server.join();
  ASSERT_TRUE(closed);
  const auto chunk = Bytes(256 * 1024, 3);
  const auto start = loopback::Clock::now();
  int r = 0, writes = 0;
  while (writes < 256 && (r = net_write(&nc, chunk.data(), (int)chunk.size())) == (int)chunk.size()) writes++;
  EXPECT_EQ(-1, r);
  EXPECT_LT(writes, 64);
  EXPECT_LT(loopback::ElapsedMs(start), 3000);
  EXPECT_EQ(VERR_NET_RESET, nc.err.code);
  EXPECT_EQ(1, nc.closed);
  EXPECT_EQ(-1, net_write(&nc, "x", 1));
  net_close(&nc);
}

// A close lets the writer send what is queued: the peer reads every byte
// and then the end. Against a peer that reads nothing the write that could
// not queue its bytes gives up with the partial count after one read
// time-out, and the close then does not wait for the rest: the stream is
// cut inside the message anyway.
TEST_F(SslNetTest, CloseSendsWhatIsQueuedWithinOneTimeout) {
  const struct {
    const char *name;
    bool peer_reads;
  } cases[] = {{"peer reads", true}, {"peer stalls", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener l;
    ASSERT_NE(nullptr, l.s);
    // More than the queue and both socket buffers hold, for the peer that
    // reads nothing.
    const int kLen = c.peer_reads ? 3 * 1024 * 1024 + 11 : 32 * 1024 * 1024;
    const auto out = c.peer_reads ? Bytes((size_t)kLen, 7) : std::vector<unsigned char>((size_t)kLen);
    std::atomic<bool> srv_ok{false};  // polled below while the server sets it
    std::atomic<bool> done{false};
    std::thread server([&] {
      ServerConn sc(srv_, l);
      if (!sc.ok) return;
      if (c.peer_reads) {
        std::vector<unsigned char> got((size_t)kLen);
        char more = 0;
        srv_ok = net_read(&sc.nc, got.data(), kLen) == kLen && got == out && net_read(&sc.nc, &more, 1) == -1 &&
                 sc.nc.closed == 1;
      }
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    net_conn_t nc{};
    vperror_t err{};
    ASSERT_EQ(0, net_open3(&nc, Url(l.port).c_str(), nullptr, &err)) << vperror_str(&err);
    nc.read_timeout = c.peer_reads ? 5000 : 600;
    const int w = net_write(&nc, out.data(), kLen);
    const int wcode = nc.err.code;
    const auto start = loopback::Clock::now();
    net_close(&nc);
    const long ms = loopback::ElapsedMs(start);
    if (c.peer_reads) {
      EXPECT_EQ(kLen, w);
    } else {
      EXPECT_GT(w, 0);
      EXPECT_LT(w, kLen);
      EXPECT_EQ(VERR_TIMEOUT, wcode);
      EXPECT_LT(ms, 500);
    }
    if (c.peer_reads) {
      for (int i = 0; i < 400 && !srv_ok; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    server.join();
    EXPECT_EQ(c.peer_reads, srv_ok);
  }
}

// Whoever waits for the next message polls the descriptor the TLS layer
// gives (the reader drains the socket, so the socket itself stays quiet):
// it turns readable when a message came or the peer has gone, and quiet
// again once the message was read. A read after the peer's end fails at
// once, with the connection marked closed; a read that waits is cut short
// by the cancel word.
TEST_F(SslNetTest, WaitDescriptorTellsOfMessagesAndTheEnd) {
  enum Peer { kSends, kCloses, kSilentCancelled };
  const struct {
    const char *name;
    Peer peer;
  } cases[] = {{"sends a message", kSends}, {"closes", kCloses}, {"stays silent, read cancelled", kSilentCancelled}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener l;
    ASSERT_NE(nullptr, l.s);
    std::atomic<bool> go{false}, done{false};
    std::thread peer([&] {
      ServerConn sc(srv_, l);
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.peer == kSends) net_write(&sc.nc, "hello", 5);
      if (c.peer == kCloses) return;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    net_conn_t nc{};
    vperror_t err{};
    ASSERT_EQ(0, net_open3(&nc, Url(l.port).c_str(), nullptr, &err)) << vperror_str(&err);
    const ssl_tls_t *tls = (const ssl_tls_t *)nc.tls;
    const int fd = ssl_tls_wait_fd(tls);
    ASSERT_GE(fd, 0);
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 50));
    EXPECT_EQ(0, ssl_tls_pending(tls));
    go = true;
    char buf[8] = {};
    if (c.peer == kSilentCancelled) {
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic_ref<uint32_t>(nc.cancel).store(1);
      });
      const auto start = loopback::Clock::now();
      EXPECT_EQ(-1, net_read(&nc, buf, 5));
      EXPECT_LT(loopback::ElapsedMs(start), 1000);
      EXPECT_EQ(VERR_CANCELLED, nc.err.code);
      canceller.join();
    } else {
      EXPECT_EQ(1, poll(&p, 1, 3000));
      EXPECT_EQ(1, ssl_tls_pending(tls));
      if (c.peer == kSends) {
        EXPECT_EQ(5, net_read(&nc, buf, 5));
        EXPECT_EQ("hello", std::string(buf, 5));
        EXPECT_EQ(0, poll(&p, 1, 0));
      } else {
        EXPECT_EQ(-1, net_read(&nc, buf, 5));
        EXPECT_EQ(1, nc.closed);
        EXPECT_EQ(VERR_NET_RESET, nc.err.code);
      }
    }
    done = true;
    peer.join();
    net_close(&nc);
  }
}

// The procedures a handshake installs work on the record only while it holds
// a TLS context; without one they fail rather than touch memory.
TEST_F(SslNetTest, ProceduresWithoutContextFail) {
  net_conn_t nc{};
  char b = 0;
  EXPECT_EQ(-1, ssl_recv_proc(&nc, &b, 1));
  EXPECT_EQ(-1, ssl_send_proc(&nc, &b, 1));
  EXPECT_EQ(nullptr, ssl_cli_connect2(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, ssl_srv_new(srv_, nullptr));
  EXPECT_EQ(0u, ssl_tls_held(nullptr));
}

}  // namespace
