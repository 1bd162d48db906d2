// The daemon as an operator runs it: its default settings and log, an IPv6
// listen address, and one host running many kmcp copies at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmsd_netlog_e2e {
namespace {

using namespace kmsd_e2e;

// A TCP connection to ::1 port, or -1.
int Dial6(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons((uint16_t)port);
  a.sin6_addr = in6addr_loopback;
  if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool HaveIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A daemon started with nothing but the keys a test names (no [log]
// section): the defaults are what is under test. Its standard error goes
// to a file, not a terminal.
class PlainDaemon {
 public:
  PlainDaemon() {
    MakeDir(dir_ / "root");
    // A root daemon acts as the owner of the user's root.
    if (geteuid() == 0 && chown(root().c_str(), 65534, 65534) != 0) root_owned_ = false;
    WriteFile(dir_ / "users.ini", "[alice]\npwd=pw\n", 0600);
  }
  ~PlainDaemon() { child_.Stop(SIGKILL); }

  bool Start(const std::string &listen) {
    port_ = FreePort();
    listen_ = listen;
    if (!root_owned_) return false;
    const std::vector<std::string> argv = {KMSD_BIN,           "listen=" + listen, "port=" + std::to_string(port_),
                                           "tls_port=0",       "root=" + root(),   "users=" + (dir_ / "users.ini")};
    if (!child_.Start(argv, log_path())) return false;
    for (int waited = 0; waited < 10000; waited += 20) {
      const int fd = listen == "::1" ? Dial6(port_) : Dial(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(20000);
    }
    return false;
  }
  int Stop() { return child_.Stop(SIGTERM); }
  std::string Url(const std::string &path) const {
    const std::string host = listen_.find(':') != std::string::npos ? "[" + listen_ + "]" : listen_;
    return "kmp://alice:pw@" + host + ":" + std::to_string(port_) + "/" + path;
  }
  std::string root() const { return dir_ / "root"; }
  std::string log_path() const { return dir_ / "kmsd.err"; }
  std::string Log() const { return ReadFile(log_path()); }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
  std::string listen_;
  bool root_owned_ = true;
};

class KmsdNetLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
    MakeDir(src_ / "d");
    WriteFile(src_ / "a.txt", "alpha\n");
    WriteFile(src_ / "d/b.bin", std::string(70000, 'b'));
  }
  void ExpectCopied(const std::string &dst) {
    EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha\n");
    EXPECT_EQ(ReadFile(dst + "/d/b.bin"), std::string(70000, 'b'));
  }
  TempDir src_;
};

// The URL keeps its brackets through the client's connect, and the
// daemon's listen key takes the IPv6 address; its log names the peer as
// IPv6 text.
TEST_F(KmsdNetLog, CopyReachesADaemonListeningOnIpv6Loopback) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "::1 is not configured on this machine";
  PlainDaemon d;
  ASSERT_TRUE(d.Start("::1")) << d.Log();
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + d.Url("x")});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectCopied(d.root() + "/x");
  EXPECT_EQ(d.Stop(), 0);
  const std::string log = d.Log();
  EXPECT_NE(log.find("peer ::1: user [alice] logged in"), std::string::npos) << log;
}

// Standard error to a file: plain text, info and up only, and per session
// the login and one closing line with the counts and the outcome.
TEST_F(KmsdNetLog, DefaultLogIsPlainInfoWithLoginAndSessionEnd) {
  PlainDaemon d;
  ASSERT_TRUE(d.Start("127.0.0.1")) << d.Log();
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + d.Url("up")});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectCopied(d.root() + "/up");
  EXPECT_EQ(d.Stop(), 0);
  const std::string log = d.Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colour codes in a file:\n" << log;
  // A debug record the upload's batch service writes.
  EXPECT_EQ(log.find("mfile_write_file_list"), std::string::npos) << "no debug records by default:\n" << log;
  EXPECT_NE(log.find("peer 127.0.0.1: user [alice] logged in"), std::string::npos) << log;
  const std::string end = "(ended by the client): user [alice] tree [" + d.root() + "], ";
  EXPECT_NE(log.find(end), std::string::npos) << log;
  EXPECT_NE(log.find(" bytes received, "), std::string::npos) << log;
}

// A kmcp run holds up to four connections: ten runs of one user from one
// host fit the default caps.
TEST_F(KmsdNetLog, TenConcurrentRunsOfOneUserFitTheDefaults) {
  PlainDaemon d;
  ASSERT_TRUE(d.Start("127.0.0.1")) << d.Log();
  std::vector<std::future<KmcpResult>> runs;
  for (int i = 0; i < 10; i++)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + d.Url("run" + std::to_string(i))});
    }));
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    const KmcpResult r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectCopied(d.root() + "/run" + std::to_string(i));
  }
  EXPECT_EQ(d.Log().find("too many connections"), std::string::npos) << d.Log();
}

}  // namespace
}  // namespace kmsd_netlog_e2e
