// A reload of the user table and a stop reach every session at once: a
// session that queues requests back to back (over kmp and kmps) ends within
// moments of the reload that removes or restricts its user, or of SIGTERM;
// a parked context is not continued once its user's root or identity
// changed; and a posted batch of a removed user goes no further.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kmsd/kmsd_attack.h"
#include "libpal/os/os_pf_flags.h"

namespace kmsd_reload_e2e {
namespace {

using namespace kmsd_e2e;
using kmsd_attack::Esc;
using kmsd_attack::Ioctl;
using kmsd_attack::OpenBatch;
using kmsd_attack::WriteLine;

constexpr const char *kUsers = "[alice]\npwd=alice-pw\nowners=1\n[bob]\npwd=bob-pw\nowners=1\n";

// Requests Flood writes at once, two such bursts in flight: the daemon's
// TLS reader always holds the next requests, and never waits for them.
constexpr int kBurst = 1000;

// alice's session making directories back to back: a burst of requests
// is written before the replies of the one before are read.
class Flood {
 public:
  explicit Flood(kmsd_cli_ctx_t *c) : c_(c) {
    const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_FILE_IOCTL);
    const std::string path = "/flood";
    Req r;
    r.I64(d->req[KMSD_FIELD_FD].name, 0)
        .I32(d->req[KMSD_FIELD_FILE_IOCTL_CMD].name, KMSD_IOCTL_MKDIRS)
        .I32(d->req[KMSD_FIELD_FILE_IOCTL_LEN].name, (uint32_t)path.size() + 1)
        .Bin(d->req[KMSD_FIELD_FILE_IOCTL_DATA].name, std::string(path.c_str(), path.size() + 1));
    const std::string one = r.Frame(KMSD_REQ_FILE_IOCTL);
    for (int i = 0; i < kBurst; i++) burst_ += one;
  }
  ~Flood() { os_free(buf_); }
  // Puts two bursts on their way; false when the connection took no more.
  bool Begin() { return Send() && Send(); }
  // Reads a burst's replies and sends the next burst: false once the
  // session ended (no reply, or one refusing the request).
  bool Step() {
    for (int i = 0; i < kBurst; i++) {
      kmsd_frame_hdr_t hdr;
      int len = 0;
      if (kmsd_frame_recv(&c_->net, &hdr, &buf_, &cap_, 1 << 20, &len) != KMSD_FRAME_OK) return false;
      static const blobmsg_policy_t pol[] = {{"errno", BLOBMSG_TYPE_INT32}};
      blob_attr_t *tb[1] = {};
      const int total = (int)blob_attr_raw_len((const blob_attr_t *)buf_);
      if (blobmsg_parse_by_policy(pol, 1, tb, (uint8_t *)buf_ + 4, total - 4) != 0 || tb[0] == nullptr ||
          blobmsg_get_u32(tb[0]) != 0)
        return false;
      made_++;
    }
    return Send();
  }
  int made() const { return made_; }

 private:
  bool Send() { return net_write(&c_->net, burst_.data(), (int)burst_.size()) == (int)burst_.size(); }
  kmsd_cli_ctx_t *c_;
  std::string burst_;
  void *buf_ = nullptr;
  int32_t cap_ = 0;
  int made_ = 0;
};

class KmsdReload : public ClientSuite {
 protected:
  bool Start(bool tls, const std::string &test = "") {
    DaemonOptions o;
    o.users = kUsers;
    o.tls = tls;
    o.test = test;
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
      Flood f(c);
      ASSERT_TRUE(f.Begin());
      // Busy for a while first: the reader holds requests ahead by then.
      while (f.made() < 3 * kBurst) ASSERT_TRUE(f.Step()) << d_->Log();
      if (cs.users != nullptr) WriteFile(d_->users_path(), cs.users, 0600);
      const uint64_t signalled = os_monotonic_ms();
      ASSERT_TRUE(d_->child().Signal(cs.users != nullptr ? SIGHUP : SIGTERM));
      const int before = f.made();
      while (f.Step() && os_monotonic_ms() - signalled < 10000) {
      }
      const uint64_t ended = os_monotonic_ms() - signalled;
      // The daemon sees a signal within a wait slice of its listener, the
      // session the reload or stop before its next request.
      EXPECT_LT(ended, 1500u) << f.made() - before << " directories made after the signal\n" << d_->Log();
      if (cs.users == nullptr) {
        EXPECT_EQ(0, d_->child().Wait(2000 - std::min<int>(2000, (int)(os_monotonic_ms() - signalled))))
            << "the daemon still runs 2 s after SIGTERM\n" << d_->Log();
      }
      EXPECT_TRUE(LogShows(cs.logged, 2000)) << d_->Log();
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

}  // namespace
}  // namespace kmsd_reload_e2e
