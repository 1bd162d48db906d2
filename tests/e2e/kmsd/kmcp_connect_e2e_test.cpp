// kmcp reaching a daemon that will not serve it: refused over a connection
// cap, a port that accepts and stays silent, and a stop signal while the
// run waits on the network. Each ends promptly, with its own message and
// exit class.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmcp_connect_e2e {
namespace {

using namespace kmsd_e2e;

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

KmcpResult Statfs(const std::string &url, const KmcpOptions &opt = {}) {
  return RunKmcp({"mode=statfs", "if=" + url}, opt);
}

// A loopback port that accepts (its listen backlog does) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ListenLoopback(&port_);
  }
  ~SilentPort() { close(fd_); }
  std::string Url(const std::string &query) const {
    return "kmp://127.0.0.1:" + std::to_string(port_) + "/?" + query;
  }
  int port() const { return port_; }
  // True once a client's connection waits to be accepted (it stays there).
  bool Dialled() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class KmcpConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
  }
};

TEST_F(KmcpConnect, ClientOverACapIsToldTooManyConnections) {
  struct Case {
    const char *what;
    const char *server;
    int held;  // idle connections opened first
  } cases[] = {
      {"per-address cap", "max_conn_per_ip=2", 2},
      // One session, one refusal in progress: the next refusals are
      // answered from the accept loop, never a silent close.
      {"refusals beyond the cap", "max_conn=1", 2},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.server = cs.server;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    // The start-up probe's connection may still be counted: wait for it.
    usleep(300000);
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < cs.held; i++) {
      held.push_back(std::make_unique<Raw>(d.port()));
      ASSERT_TRUE(held.back()->ok());
    }
    usleep(300000);  // the daemon has taken them in
    for (int run = 0; run < 2; run++) {
      const KmcpResult r = Statfs(d.Url());
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(":" + std::to_string(d.port()) + ": too many connections")) << r.err;
    }
    EXPECT_NE(std::string::npos, d.Log().find("too many connections")) << d.Log();
    // Once they are gone the places are free again.
    held.clear();
    KmcpResult r;
    for (int i = 0; i < 50; i++) {
      r = Statfs(d.Url());
      if (r.status == 0) break;
      usleep(100000);
    }
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, d.Stop());
  }
}

TEST_F(KmcpConnect, PortThatIsNotADaemonFailsWithinTheConnectTimeout) {
  SilentPort port;
  ASSERT_NE(0, port.port());
  KmcpOptions opt;
  opt.timeout_ms = 60000;
  const auto start = Clock::now();
  const KmcpResult r = Statfs(port.Url("connect_timeout=2"), opt);
  EXPECT_LT(MsSince(start), 15000);
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("no reply within the connect time-out (2 s)")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("is not a kmsd daemon")) << r.err;
}

TEST_F(KmcpConnect, StopSignalWhileWaitingOnTheNetworkCancelsTheRun) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SilentPort port;
    ASSERT_NE(0, port.port());
    KmcpOptions opt;
    opt.signal_after_ms = 1000;
    opt.signal_to_send = sig;
    // Sent once the run waits on the network, however slow its start.
    std::atomic<bool> dialled{false};
    Clock::time_point sent{};
    opt.signal_when = [&] {
      if (!dialled && port.Dialled()) {
        sent = Clock::now();
        dialled = true;
      }
      return dialled.load();
    };
    opt.timeout_ms = 30000;
    // The first reply would be due in 60 s.
    const KmcpResult r = Statfs(port.Url("connect_timeout=60"), opt);
    ASSERT_TRUE(dialled) << r.err;
    EXPECT_LT(MsSince(sent), 3000);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(7, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error: cancelled")) << r.err;
  }
}

// True once process pid runs kmcp (not the test's fork before its exec)
// and has a handler of its own for sig.
bool KmcpCatches(pid_t pid, int sig) {
  char exe[4096];
  const std::string proc = "/proc/" + std::to_string(pid);
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  char want[4096];
  if (realpath(KmcpPath(), want) == nullptr || strcmp(exe, want) != 0) return false;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
  return false;
}

// A stop signal at the first moment the program can catch it (before it
// has read its arguments or started to connect) cancels the run: the stop
// is kept for the connect, and the process is never ended by the signal.
TEST_F(KmcpConnect, StopSignalRightAtStartUpCancelsTheRun) {
  SilentPort port;
  ASSERT_NE(0, port.port());
  for (int i = 0; i < 4; i++) {
    const int sig = i % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE(sig);
    std::atomic<pid_t> child{0};
    KmcpOptions opt;
    opt.on_start = [&](pid_t pid) { child = pid; };
    opt.signal_after_ms = 0;
    opt.signal_to_send = sig;
    opt.signal_when = [&] { return KmcpCatches(child.load(), sig); };
    opt.timeout_ms = 30000;
    const KmcpResult r = Statfs(port.Url("connect_timeout=60"), opt);
    EXPECT_EQ(0, r.signal) << r.err;
    EXPECT_EQ(7, r.status) << r.err;
  }
}

}  // namespace
}  // namespace kmcp_connect_e2e
