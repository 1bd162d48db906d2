// A reload of the user table and a stop reach every session at once: a
// session that queues requests back to back (over kmp and kmps) ends within
// moments of the reload that removes or restricts its user, or of SIGTERM;
// a parked context is not continued once its user's root or identity
// changed; and a posted batch of a removed user goes no further.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "kmsd/kmsd_attack.h"
#include "support/kmcp_run.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_pf_flags.h"
#include "libssl/ssl_tx.h"

namespace kmsd_reload_e2e {
namespace {

using namespace kmsd_e2e;
using kmsd_attack::Esc;
using kmsd_attack::Ioctl;
using kmsd_attack::OpenBatch;
using kmsd_attack::WriteLine;

constexpr const char *kUsers = "[alice]\npwd=alice-pw\nowners=1\n[bob]\npwd=bob-pw\nowners=1\n";

// Requests Flood packs into one write: a TLS record carries many.
constexpr int kPack = 1000;

// alice's session making directories back to back: one thread writes
// requests without ever waiting for a reply, another reads the replies so
// that the daemon never waits to send them. The daemon's TLS reader then
// holds the next requests whenever the session looks for one.
class Flood {
 public:
  explicit Flood(kmsd_cli_ctx_t *c) : c_(c), fd_(os_socket_fd((os_socket_t)c->net.transport)) {
    const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_FILE_IOCTL);
    const std::string path = "/flood";
    Req r;
    r.I64(d->req[KMSD_FIELD_FD].name, 0)
        .I32(d->req[KMSD_FIELD_FILE_IOCTL_CMD].name, KMSD_IOCTL_MKDIRS)
        .I32(d->req[KMSD_FIELD_FILE_IOCTL_LEN].name, (uint32_t)path.size() + 1)
        .Bin(d->req[KMSD_FIELD_FILE_IOCTL_DATA].name, std::string(path.c_str(), path.size() + 1));
    const std::string one = r.Frame(KMSD_REQ_FILE_IOCTL);
    for (int i = 0; i < kPack; i++) pack_ += one;
    writer_ = std::thread([this] { Write(); });
    reader_ = std::thread([this] { Read(); });
  }
  ~Flood() {
    quit_ = true;
    // Wakes a reader still waiting for a reply that will not come.
    shutdown(fd_, SHUT_RDWR);
    writer_.join();
    reader_.join();
    os_free(buf_);
  }
  int made() const { return made_.load(); }
  // Whether the replies ended (the session did, or refused a request)
  // within ms; *at is when, on the monotonic clock.
  bool Ended(int ms, uint64_t *at) const {
    for (const uint64_t end = os_monotonic_ms() + (uint64_t)ms; !ended_.load() && os_monotonic_ms() < end;)
      usleep(2000);
    *at = ended_at_.load();
    return ended_.load();
  }

 private:
  // The pack, again and again, until the connection takes no more. Over
  // TLS straight to the connection's record writer: the reader thread alone
  // uses the connection's own calls.
  void Write() {
    ssl_tls_t *tls = static_cast<ssl_tls_t *>(c_->net.tls);
    while (!quit_.load()) {
      for (size_t done = 0; done < pack_.size() && !quit_.load();) {
        const char *p = pack_.data() + done;
        const int len = (int)(pack_.size() - done);
        int n;
        if (tls != nullptr) {
          int code = VERR_OK;
          char why[160];
          n = ssl_tx_write(tls->tx, p, len, os_monotonic_ms() + 100, nullptr, nullptr, &code, why,
                           (unsigned)sizeof why);
          if (n < 0 || (n < len && code != VERR_TIMEOUT)) return;
        } else {
          pollfd pf = {fd_, POLLOUT, 0};
          if (poll(&pf, 1, 100) < 0 && errno != EINTR) return;
          n = (int)send(fd_, p, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        }
        if (n > 0) done += (size_t)n;
      }
    }
  }
  void Read() {
    for (;;) {
      kmsd_frame_hdr_t hdr;
      int len = 0;
      if (kmsd_frame_recv(&c_->net, &hdr, &buf_, &cap_, 1 << 20, &len) != KMSD_FRAME_OK) break;
      static const blobmsg_policy_t pol[] = {{"errno", BLOBMSG_TYPE_INT32}};
      blob_attr_t *tb[1] = {};
      const int total = (int)blob_attr_raw_len((const blob_attr_t *)buf_);
      if (blobmsg_parse_by_policy(pol, 1, tb, (uint8_t *)buf_ + 4, total - 4) != 0 || tb[0] == nullptr ||
          blobmsg_get_u32(tb[0]) != 0)
        break;
      made_++;
    }
    ended_at_ = os_monotonic_ms();
    ended_ = true;
  }

  kmsd_cli_ctx_t *c_;
  const int fd_;
  std::string pack_;
  void *buf_ = nullptr;
  int32_t cap_ = 0;
  std::atomic<int> made_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> ended_at_{0};
  std::thread writer_;
  std::thread reader_;
};

class KmsdReload : public ClientSuite {
 protected:
  bool Start(bool tls, const std::string &test = "", const std::string &server = "") {
    DaemonOptions o;
    o.users = kUsers;
    o.tls = tls;
    o.test = test;
    o.server = server;
    d_ = std::make_unique<Daemon>(o);
    return d_->Start();
  }
  kmsd_cli_ctx_t *Connect(const std::string &userinfo, bool tls) {
    return kmsd_cli_connect(d_->Url(userinfo, tls).c_str(), &err_);
  }
  // Whether the log holds text within ms.
  bool LogShows(const std::string &text, int ms = 10000) const {
    for (const uint64_t end = os_monotonic_ms() + (uint64_t)ms; os_monotonic_ms() < end; usleep(20000))
      if (d_->Log().find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<Daemon> d_;
  vperror_t err_{};
};

TEST_F(KmsdReload, ABusySessionEndsSoonAfterAReloadOrStopWhateverItsTransport) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  struct Case {
    const char *what;
    const char *users;  // the table the reload installs; NULL: SIGTERM
    const char *logged;
  } cases[] = {
      {"alice removed", "[bob]\npwd=bob-pw\nowners=1\n",
       "reload: user [alice] removed from the user table: the session of peer 127.0.0.1 ends"},
      {"alice made read-only", "[alice]\npwd=alice-pw\nowners=1\nread_only=1\n[bob]\npwd=bob-pw\nowners=1\n",
       "reload: user [alice] made read-only in the user table: the session of peer 127.0.0.1 ends"},
      {"daemon stopped", nullptr, "stopped\n"},
  };
  for (const bool tls : {false, true}) {
    for (const Case &cs : cases) {
      SCOPED_TRACE(std::string(tls ? "kmps, " : "kmp, ") + cs.what);
      ASSERT_TRUE(Start(tls)) << d_->Log();
      kmsd_cli_ctx_t *c = Connect("alice:alice-pw", tls);
      ASSERT_NE(nullptr, c) << err_.msg;
      {
        uint64_t end_at = 0;
        Flood f(c);
        // Busy for a while first: the daemon's reader runs ahead by then.
        const uint64_t busy_by = os_monotonic_ms() + 1000;
        while (os_monotonic_ms() < busy_by) ASSERT_FALSE(f.Ended(50, &end_at)) << d_->Log();
        ASSERT_GT(f.made(), 1000) << d_->Log();
        if (cs.users != nullptr) WriteFile(d_->users_path(), cs.users, 0600);
        const uint64_t signalled = os_monotonic_ms();
        ASSERT_TRUE(d_->child().Signal(cs.users != nullptr ? SIGHUP : SIGTERM));
        const int before = f.made();
        const bool ended = f.Ended(5000, &end_at);
        // The daemon sees a signal within a wait slice of its listener, the
        // session the reload or stop before its next request; the replies
        // of the requests done before it still come.
        EXPECT_TRUE(ended && end_at - signalled < 1500u)
            << "the session still ran " << (ended ? end_at : os_monotonic_ms()) - signalled
            << " ms after the signal, " << f.made() - before << " directories made after it\n"
            << d_->Log();
        if (cs.users == nullptr) {
          EXPECT_EQ(0, d_->child().Wait(2000 - std::min<int>(2000, (int)(os_monotonic_ms() - signalled))))
              << "the daemon still runs 2 s after SIGTERM\n" << d_->Log();
        }
      }
      EXPECT_TRUE(LogShows(cs.logged, 2000)) << d_->Log();
      kmsd_cli_free(c);
      d_->Stop();
    }
  }
}

// alice's batch requests fill her batch budget (the service holds them),
// and her next one waits for room, for as long as batch_wait allows: a
// reload that removes or restricts her, or a stop, ends that wait at once,
// the request refused with the reason and the session (or the daemon)
// ending right after.
TEST_F(KmsdReload, ASessionWaitingForBatchRoomEndsAtOnceOnAReloadOrStop) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  struct Case {
    const char *what;
    const char *users;  // the table the reload installs; NULL: SIGTERM
    int status;         // of the waiting request
    const char *logged;
  } cases[] = {
      {"alice removed", "[bob]\npwd=bob-pw\nowners=1\n", VERR_ACCESS_DENIED,
       "reload: user [alice] removed from the user table: the session of peer 127.0.0.1 ends"},
      {"alice made read-only", "[alice]\npwd=alice-pw\nowners=1\nread_only=1\n[bob]\npwd=bob-pw\nowners=1\n",
       VERR_ACCESS_DENIED, "reload: user [alice] made read-only in the user table: the session of peer 127.0.0.1 ends"},
      {"daemon stopped", nullptr, VERR_SERVICE_STOPPING, "stopped\n"},
  };
  // Read lists of 4 MiB (one line no file has): four fill the budget.
  const std::string list = "\t" + std::string(4 << 20, 'x');
  for (const bool tls : {false, true}) {
    for (const Case &cs : cases) {
      SCOPED_TRACE(std::string(tls ? "kmps, " : "kmp, ") + cs.what);
      ASSERT_TRUE(Start(tls, "batch_hold=1", "batch_mib_per_user=16\nbatch_wait=30")) << d_->Log();
      kmsd_cli_ctx_t *c = Connect("alice:alice-pw", tls);
      ASSERT_NE(nullptr, c) << err_.msg;
      ASSERT_TRUE(OpenBatch(c)) << c->errno_str;
      for (int i = 0; i < 3; i++) ASSERT_EQ(0, Ioctl(c, 10133, &list)) << c->errno_str;
      std::atomic<bool> answered{false};
      std::atomic<uint64_t> answered_at{0};
      int rc = 0;
      std::thread poster([&] {
        rc = Ioctl(c, 10133, &list);
        answered_at = os_monotonic_ms();
        answered = true;
      });
      // The request is in the daemon's wait by then.
      usleep(500000);
      EXPECT_FALSE(answered.load()) << "the request did not wait: " << c->errno_str;
      if (cs.users != nullptr) WriteFile(d_->users_path(), cs.users, 0600);
      const uint64_t signalled = os_monotonic_ms();
      ASSERT_TRUE(d_->child().Signal(cs.users != nullptr ? SIGHUP : SIGTERM));
      for (const uint64_t end = signalled + 5000; !answered.load() && os_monotonic_ms() < end;) usleep(2000);
      const bool soon = answered.load() && answered_at.load() - signalled < 1500u;
      EXPECT_TRUE(soon) << "the waiting request was answered "
                        << (answered.load() ? answered_at.load() : os_monotonic_ms()) - signalled
                        << " ms after the signal\n" << d_->Log();
      if (!soon) kmsd_cli_cancel(c);  // the old daemon's wait would hold the test for 30 s
      poster.join();
      EXPECT_NE(0, rc);
      if (soon) {
        EXPECT_EQ(cs.status, c->last_error) << c->errno_str;
      }
      if (cs.users == nullptr) {
        EXPECT_EQ(0, d_->child().Wait(2000 - std::min<int>(2000, (int)(os_monotonic_ms() - signalled))))
            << "the daemon still runs 2 s after SIGTERM\n" << d_->Log();
      } else {
        EXPECT_TRUE(LogShows("peer 127.0.0.1: session ends after ", 1500)) << d_->Log();
      }
      EXPECT_TRUE(LogShows(cs.logged, 2000)) << d_->Log();
      kmsd_cli_free(c);
      d_->Stop();
    }
  }
}

// One client's connection to the daemon through the test: the daemon's
// replies pass at once, the client's bytes at full speed until Slow, then
// at a trickle, as over a slow link.
class TrickleRelay {
 public:
  explicit TrickleRelay(int target) : target_(target) {}
  ~TrickleRelay() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  bool Start() {
    listen_fd_ = ListenLoopback(&port_);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int port() const { return port_; }
  void Slow(int bytes_per_s) { rate_ = bytes_per_s; }
  // Bytes of the client's passed on to the daemon.
  uint64_t passed() const { return passed_.load(); }

 private:
  void Run() {
    int c = -1;
    while (!quit_.load() && c < 0) {
      pollfd p = {listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const int t = c >= 0 ? Dial(target_) : -1;
    std::string up;            // the client's bytes not passed on yet
    double allowance = 0;      // bytes the trickle may pass now
    uint64_t last = os_monotonic_ms();
    char buf[65536];
    while (!quit_.load() && c >= 0 && t >= 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      if (poll(p, 2, 10) < 0 && errno != EINTR) break;
      if (p[0].revents != 0) {
        const ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0) up.append(buf, (size_t)n);
      }
      if (p[1].revents != 0) {
        const ssize_t n = recv(t, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0 && send(c, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
      }
      const uint64_t now = os_monotonic_ms();
      const int rate = rate_.load();
      allowance = rate == 0 ? 0 : std::min(allowance + (double)rate * (double)(now - last) / 1000.0, (double)rate);
      last = now;
      const size_t may = rate == 0 ? up.size() : std::min(up.size(), (size_t)std::max(allowance, 0.0));
      if (may == 0) continue;
      const ssize_t n = send(t, up.data(), may, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) {
        up.erase(0, (size_t)n);
        allowance -= (double)n;
        passed_ += (uint64_t)n;
      }
    }
    // Either side's end is the other's.
    if (c >= 0) close(c);
    if (t >= 0) close(t);
  }

  const int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> rate_{0};  // bytes per second; 0: no limit
  std::atomic<uint64_t> passed_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// A write request of 256 KiB trickles in at 32 KiB/s (8 s), the session's
// read time-out a minute: a reload that removes or restricts its user, or
// SIGTERM, halfway through ends the session at once, over kmp and kmps
// alike, and the request is not run.
TEST_F(KmsdReload, ARequestStillArrivingHoldsOffNeitherAReloadNorAStop) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  struct Case {
    const char *what;
    const char *users;  // the table the reload installs; NULL: SIGTERM
    const char *logged;
  } cases[] = {
      {"alice removed", "[bob]\npwd=bob-pw\nowners=1\n",
       "reload: user [alice] removed from the user table: the session of peer 127.0.0.1 ends"},
      {"alice made read-only", "[alice]\npwd=alice-pw\nowners=1\nread_only=1\n[bob]\npwd=bob-pw\nowners=1\n",
       "reload: user [alice] made read-only in the user table: the session of peer 127.0.0.1 ends"},
      {"daemon stopped", nullptr, "the daemon stops: request "},
  };
  // Bytes no codec makes smaller.
  std::string data(256 * 1024, '\0');
  uint32_t x = 2463534242u;
  for (char &ch : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = (char)x;
  }
  for (const bool tls : {false, true}) {
    for (const Case &cs : cases) {
      SCOPED_TRACE(std::string(tls ? "kmps, " : "kmp, ") + cs.what);
      ASSERT_TRUE(Start(tls, "", "read_timeout=60")) << d_->Log();
      TrickleRelay relay(tls ? d_->tls_port() : d_->port());
      ASSERT_TRUE(relay.Start());
      const std::string url = std::string(tls ? "kmps" : "kmp") + "://alice:alice-pw@127.0.0.1:" +
                              std::to_string(relay.port()) + "/?read_timeout=60";
      kmsd_cli_ctx_t *c = kmsd_cli_connect(url.c_str(), &err_);
      ASSERT_NE(nullptr, c) << err_.msg;
      uint64_t fd = 0;
      ASSERT_EQ(0, cli_open(c, "/trickled", OS_PF_WO | OS_PF_CREAT, &fd)) << c->errno_str;
      relay.Slow(32 * 1024);
      std::atomic<bool> answered{false};
      std::atomic<uint64_t> answered_at{0};
      int rc = 0;
      std::thread writer([&] {
        int n = 0;
        rc = cli_write(c, fd, data.data(), (uint32_t)data.size(), &n);
        answered_at = os_monotonic_ms();
        answered = true;
      });
      // Past the first TLS records: the daemon reads the request's body.
      for (const uint64_t end = os_monotonic_ms() + 10000; relay.passed() < 64 * 1024 && os_monotonic_ms() < end;)
        usleep(10000);
      EXPECT_GE(relay.passed(), 64u * 1024);
      ASSERT_FALSE(answered.load()) << "answered before the signal: " << rc << " " << c->errno_str << ", "
                                    << relay.passed() << " bytes passed\n" << d_->Log();
      if (cs.users != nullptr) WriteFile(d_->users_path(), cs.users, 0600);
      const uint64_t signalled = os_monotonic_ms();
      ASSERT_TRUE(d_->child().Signal(cs.users != nullptr ? SIGHUP : SIGTERM));
      for (const uint64_t end = signalled + 10000; !answered.load() && os_monotonic_ms() < end;) usleep(2000);
      const bool soon = answered.load() && answered_at.load() - signalled < 1500u;
      EXPECT_TRUE(soon) << "the session still ran "
                        << (answered.load() ? answered_at.load() : os_monotonic_ms()) - signalled
                        << " ms after the signal\n" << d_->Log();
      if (!soon) kmsd_cli_cancel(c);
      writer.join();
      EXPECT_NE(0, rc) << "the request was run";
      if (cs.users == nullptr) {
        EXPECT_EQ(0, d_->child().Wait(2000 - std::min<int>(2000, (int)(os_monotonic_ms() - signalled))))
            << "the daemon still runs 2 s after SIGTERM\n" << d_->Log();
      }
      EXPECT_TRUE(LogShows(cs.logged, 2000)) << d_->Log();
      EXPECT_TRUE(LogShows("still arriving is not run", 2000)) << d_->Log();
      kmsd_cli_free(c);
      d_->Stop();
    }
  }
}

// A parked context holding a file open for writing in alice's old root.
TEST_F(KmsdReload, AParkedContextIsNotContinuedAfterItsUsersRootOrIdentityChanged) {
  struct Case {
    const char *what;
    const char *users;
    const char *why;
  } cases[] = {
      {"root moved", "[alice]\npwd=alice-pw\nowners=1\nroot=areas/alice2\n[bob]\npwd=bob-pw\nowners=1\n",
       "root or identity changed in the user table"},
      {"owners taken away", "[alice]\npwd=alice-pw\n[bob]\npwd=bob-pw\nowners=1\n",
       "root or identity changed in the user table"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_TRUE(Start(false)) << d_->Log();
    MakeDir(d_->root() + "/areas");
    MakeDir(d_->root() + "/areas/alice2");
    kmsd_cli_ctx_t *c = Connect("alice:alice-pw", false);
    ASSERT_NE(nullptr, c) << err_.msg;
    char id[64] = "";
    int n = 0;
    ASSERT_EQ(0, cli_ioctl2(c, 0, KMSD_IOCTL2_ENABLE_CTX, "0", -1, id, sizeof id - 1, &n));
    ASSERT_EQ(0, cli_ioctl2(c, 0, KMSD_IOCTL2_GET_CTX, "", -1, id, sizeof id - 1, &n));
    const std::string ctx_id(id, n > 0 && id[n - 1] == '\0' ? (size_t)n - 1 : (size_t)n);
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c, "/old_tree_file.txt", OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, &fd)) << c->errno_str;
    kmsd_cli_free(c);  // broken off: the context is parked
    ASSERT_TRUE(LogShows("(broken off)")) << d_->Log();
    WriteFile(d_->users_path(), cs.users, 0600);
    ASSERT_TRUE(d_->child().Signal(SIGHUP));
    ASSERT_TRUE(LogShows("parked context " + ctx_id + " gives up its files and services")) << d_->Log();
    c = Connect("alice:alice-pw", false);
    ASSERT_NE(nullptr, c) << err_.msg;
    for (const uint32_t cmd : {(uint32_t)KMSD_IOCTL2_ATTACH_CTX, (uint32_t)KMSD_IOCTL2_ATTACH_CTX_REPLY}) {
      SCOPED_TRACE(cmd);
      char out[64];
      int got = 0;
      int st = cli_ioctl2(c, 0, cmd, ctx_id.c_str(), -1, out, sizeof out, &got);
      if (st == 0 && cmd == KMSD_IOCTL2_ATTACH_CTX_REPLY) {
        const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_IOCTL2);
        blob_attr_t *tb[16] = {};
        st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
      }
      EXPECT_NE(0, st) << "the context was continued";
      EXPECT_EQ(VERR_ACCESS_DENIED, c->last_error);
      EXPECT_EQ(std::string("context not continued: ") + cs.why, c->errno_str);
    }
    // The old handle is no handle of this session, and writes nothing.
    EXPECT_NE(0, cli_write(c, fd, "late", 4, &n));
    kmsd_cli_exit(c);
    EXPECT_EQ("<missing>", ReadFile(d_->root() + "/old_tree_file.txt"));
    EXPECT_NE(std::string::npos, d_->Log().find("peer 127.0.0.1: context " + ctx_id +
                                                " not continued: user [alice] " + cs.why))
        << d_->Log();
    EXPECT_EQ(0, d_->Stop()) << d_->Log();
  }
}

// The lines of a posted batch upload, and how many files of it stand.
std::string Upload(int lines) {
  std::string list;
  for (int i = 0; i < lines; i++) list += WriteLine("f" + std::to_string(i), "x", 0644);
  return Esc("/up") + "\t" + Esc(list);
}

size_t FilesIn(const std::string &dir) {
  size_t n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The number the log gives after text, or -1 when it holds no such line.
long long NumberAfter(const std::string &log, const std::string &text) {
  const size_t at = log.find(text);
  return at == std::string::npos ? -1 : atoll(log.c_str() + at + text.size());
}

TEST_F(KmsdReload, ARemovedUsersPostedBatchStopsAtItsNextLine) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  constexpr int kLines = 30000;
  const std::string upload = Upload(kLines);
  const std::string stopped = "peer 127.0.0.1: batch service stopped (removed from the user table): ";
  struct Case {
    const char *what;
    bool tls;
    bool held;  // the batch waits on the service until the session ends
  } cases[] = {
      {"kmp, held", false, true},
      {"kmps, held", true, true},
      {"kmps, running", true, false},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_TRUE(Start(cs.tls, cs.held ? "batch_hold=1" : "")) << d_->Log();
    MakeDir(d_->root() + "/up");
    kmsd_cli_ctx_t *c = Connect("alice:alice-pw", cs.tls);
    ASSERT_NE(nullptr, c) << err_.msg;
    ASSERT_TRUE(OpenBatch(c)) << c->errno_str;
    ASSERT_EQ(0, Ioctl(c, 10135, &upload)) << c->errno_str;
    usleep(50000);
    WriteFile(d_->users_path(), "[bob]\npwd=bob-pw\nowners=1\n", 0600);
    ASSERT_TRUE(d_->child().Signal(SIGHUP));
    ASSERT_TRUE(LogShows(stopped)) << d_->Log();
    const long long not_run = NumberAfter(d_->Log(), stopped);
    const size_t written = FilesIn(d_->root() + "/up");
    // Every line either ran (its file stands) or is counted as not run.
    EXPECT_EQ((long long)kLines, (long long)written + not_run) << d_->Log();
    if (cs.held) {
      EXPECT_EQ(kLines, not_run) << "lines ran after the session of their user ended";
    }
    kmsd_cli_free(c);
    EXPECT_EQ(0, d_->Stop()) << d_->Log();
  }
}

// A kmcp run whose account the administrator changes under it: alice, a
// confined user (uid 47001) with her root at a1, moves 8 files of 2 MB at
// 4 MB/s; once the first is in place, the user table is replaced and
// reloaded. The run never carries on in the changed account: it ends with
// one line saying so and the access class, and nothing lands in the new
// root. A reload that leaves her entry as it was changes nothing.
TEST_F(KmsdReload, AKmcpRunEndsWhenItsAccountChangesOnTheDaemonAndWritesNothingElsewhere) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  constexpr int kFiles = 8;
  const std::string before = "[alice]\npwd=alice-pw\nroot=a1\nuid=47001\ngid=47001\n";
  struct Case {
    const char *what;
    bool tls;
    bool up;            // kmcp writes to the daemon; else it reads from it
    const char *users;  // the table the reload installs
    const char *reason;  // in the run's line; NULL: the run goes on
    // Another the line may give: a removed user's waiting request is
    // answered with the daemon's reason, an idle connection's next login
    // is refused.
    const char *or_reason = nullptr;
  } cases[] = {
      {"kmp, root moved, up", false, true, "[alice]\npwd=alice-pw\nroot=a2\nuid=47001\ngid=47001\n",
       "user [alice] root or identity changed in the user table"},
      {"kmps, root moved, up", true, true, "[alice]\npwd=alice-pw\nroot=a2\nuid=47001\ngid=47001\n",
       "user [alice] root or identity changed in the user table"},
      {"kmp, uid changed, down", false, false, "[alice]\npwd=alice-pw\nroot=a1\nuid=47002\ngid=47001\n",
       "user [alice] root or identity changed in the user table"},
      {"kmps, uid changed, down", true, false, "[alice]\npwd=alice-pw\nroot=a1\nuid=47002\ngid=47001\n",
       "user [alice] root or identity changed in the user table"},
      {"kmp, removed, up", false, true, "[bob]\npwd=bob-pw\n", "login as [alice] refused",
       "user [alice] removed from the user table"},
      {"kmp, another user added, up", false, true,
       "[alice]\npwd=alice-pw\nroot=a1\nuid=47001\ngid=47001\n[bob]\npwd=bob-pw\n", nullptr},
  };
  const std::string data(2 << 20, 'd');
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.users = before;
    o.tls = cs.tls;
    d_ = std::make_unique<Daemon>(o);
    for (const char *area : {"/a1", "/a1/t", "/a2", "/a2/t"}) {
      MakeDir(d_->root() + area);
      ASSERT_EQ(0, chown((d_->root() + area).c_str(), 47001, 47001));
    }
    ASSERT_TRUE(d_->Start()) << d_->StartFailure();
    TempDir local;
    const std::string src = cs.up ? local / "src" : d_->root() + "/a1/t";
    if (cs.up) MakeDir(src);
    for (int i = 1; i <= kFiles; i++) WriteFile(src + "/f" + std::to_string(i), data);
    // Put in place by the run: the first file on the other side.
    const std::string first = cs.up ? d_->root() + "/a1/t/f1" : local / "dst/f1";
    const std::string url = d_->Url("alice:alice-pw", cs.tls) + "t";
    std::thread reload([&] {
      for (const uint64_t end = os_monotonic_ms() + 60000; os_monotonic_ms() < end; usleep(10000))
        if (access(first.c_str(), F_OK) == 0) break;
      WriteFile(d_->users_path(), cs.users, 0600);
      d_->child().Signal(SIGHUP);
    });
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (cs.up ? src : url), "of=" + (cs.up ? url : local / "dst"),
                                  "param=max_rate=4M"});
    reload.join();
    if (cs.reason == nullptr) {
      EXPECT_EQ(0, r.status) << r.err;
      for (int i = 1; i <= kFiles; i++) EXPECT_EQ(data, ReadFile(d_->root() + "/a1/t/f" + std::to_string(i)));
    } else {
      EXPECT_EQ(3, r.status) << r.err << d_->Log();
      const std::string line = "kmp" + std::string(cs.tls ? "s" : "") + "://alice@127.0.0.1:" +
                               std::to_string(cs.tls ? d_->tls_port() : d_->port()) +
                               ": the account changed on the daemon during the run: ";
      // That line alone says what happened: the rest is the summary (and
      // the note of a first kmps connection).
      std::vector<std::string> said;
      for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        if (end == std::string::npos) end = r.err.size();
        const std::string l = r.err.substr(at, end - at);
        if (!l.empty() && l.find('=') == std::string::npos && l.rfind("kmps: first connection", 0) != 0)
          said.push_back(l);
      }
      ASSERT_EQ(1u, said.size()) << r.err;
      EXPECT_TRUE(said[0].find(line + cs.reason) == 0 ||
                  (cs.or_reason != nullptr && said[0].find(line + cs.or_reason) == 0))
          << r.err;
      size_t got = 0;
      for (int i = 1; i <= kFiles; i++)
        got += access((cs.up ? d_->root() + "/a1/t/f" : local / "dst/f").append(std::to_string(i)).c_str(), F_OK) == 0;
      EXPECT_LT(got, (size_t)kFiles) << "the run went on to its end";
      // The summary counts what was kept: a file cut off is not in it.
      const size_t tw = r.err.find("total_write=");
      ASSERT_NE(std::string::npos, tw) << r.err;
      EXPECT_EQ(got * data.size(), std::stoull(r.err.substr(tw + 12))) << r.err;
    }
    // Nothing reached the account's new root.
    EXPECT_EQ(0u, FilesIn(d_->root() + "/a2/t"));
    d_->Stop();
  }
}

}  // namespace
}  // namespace kmsd_reload_e2e
