// kmcp's statfs of a root served by the built kmsd: the connection (plain,
// TLS, with and without credentials, through HTTP CONNECT and SOCKS5
// proxies), the refusals at set-up, and the other modes on a remote side
// keeping the password out of what they print.
#include <stdlib.h>

#include <sstream>
#include <utility>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace {

using namespace kmsd_e2e;

const char *kUsers = "[alice]\npwd=s3cret-pw\nowners=1\n";
const char *kPwd = "s3cret-pw";

using Report = std::vector<std::pair<std::string, std::string>>;

// The statfs report as key / value pairs, in order.
Report Parse(const std::string &out) {
  Report r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    r.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return r;
}

uint64_t Leading(const std::string &v) { return strtoull(v.c_str(), nullptr, 10); }

// The remote report is the local report of the same directory: same lines
// in the same order and forms. The free-space counts move while other
// programs write to the disk, so those two are compared within 1 GiB.
void ExpectSameReport(const std::string &remote, const std::string &local) {
  const Report r = Parse(remote), l = Parse(local);
  ASSERT_EQ(7u, r.size()) << remote;
  ASSERT_EQ(l.size(), r.size()) << remote << local;
  for (size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(r[i].first);
    EXPECT_EQ(l[i].first, r[i].first);
    if (r[i].first == "avail_bytes" || r[i].first == "free_bytes") {
      const uint64_t a = Leading(r[i].second), b = Leading(l[i].second);
      EXPECT_LT(a > b ? a - b : b - a, 1ull << 30) << r[i].second << " vs " << l[i].second;
      // No blank before the parenthesis on the avail line; one on the others.
      const std::string sep = r[i].first == "avail_bytes" ? "(" : " (";
      EXPECT_EQ(std::to_string(a) + sep, r[i].second.substr(0, std::to_string(a).size() + sep.size()));
    } else {
      EXPECT_EQ(l[i].second, r[i].second);
    }
  }
}

class RemoteStatfs : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  }
  // level=err keeps the run's log lines off standard output.
  static KmcpResult Statfs(const std::string &url) { return RunKmcp({"mode=statfs", "if=" + url, "level=err"}); }
};

TEST_F(RemoteStatfs, PrintsTheDaemonsFileSystemOverEveryTransport) {
  struct Case {
    const char *what;
    bool users;           // the daemon asks for credentials
    bool tls;
    const char *proxy;    // program of the proxy, or nullptr
    const char *scheme;   // its scheme in proxy_url
  } cases[] = {
      {"kmp with credentials", true, false, nullptr, nullptr},
      {"kmp without credentials", false, false, nullptr, nullptr},
      {"kmps with credentials", true, true, nullptr, nullptr},
      {"HTTP CONNECT proxy", true, false, "tinyproxy", "http"},
      {"SOCKS5 proxy", true, false, "microsocks", "socks5"},
  };
  std::string skipped;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    if (cs.tls && !Daemon::HaveOpenssl()) {
      skipped += " kmps (no openssl)";
      continue;
    }
    std::string prog = cs.proxy != nullptr ? FindProgram(cs.proxy) : "";
    if (cs.proxy != nullptr && prog.empty()) {
      skipped += std::string(" ") + cs.proxy + " (not installed)";
      continue;
    }
    DaemonOptions o;
    if (cs.users) o.users = kUsers;
    o.tls = cs.tls;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();

    Child proxy;
    std::string query;
    if (cs.proxy != nullptr) {
      std::string out;
      query = StartProxy(proxy, cs.proxy, prog, cs.scheme, d.dir(), &out);
      ASSERT_FALSE(query.empty()) << ReadFile(out);
    }

    const KmcpResult r = Statfs(d.Url(cs.users ? std::string("alice:") + kPwd : "", cs.tls, query));
    const KmcpResult l = Statfs(d.root());
    EXPECT_EQ(0, r.status) << r.err << d.Log();
    ASSERT_EQ(0, l.status) << l.err;
    ExpectSameReport(r.out, l.out);
    EXPECT_EQ(std::string::npos, r.err.find(kPwd)) << r.err;
    if (cs.proxy != nullptr) proxy.Stop(SIGTERM);
  }
  if (!skipped.empty()) std::cout << "[ NOTE     ] cases skipped:" << skipped << "\n";
}

TEST_F(RemoteStatfs, SetUpRefusalsEndTheRunWithTheirClassAndText) {
  struct Case {
    const char *what;
    const char *server;    // more [server] lines of the daemon
    const char *userinfo;
    int status;            // exit status
    const char *error;     // the error line on standard error
  } cases[] = {
      // A refused login names the user and the daemon; its class is the
      // general one (the credentials are the caller's to fix).
      {"wrong password", "", "alice:wrong", 1, "login as [alice] refused: Wrong user or password\n"},
      {"unknown user", "", "mallory:s3cret-pw", 1, "login as [mallory] refused: Wrong user or password\n"},
      // The version gate's code has no class of its own.
      {"daemon too old", "version=1.7.8", "alice:s3cret-pw", 1,
       "error: not supported, please upgrade kmsd to the latest version\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.users = kUsers;
    o.server = cs.server;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    const KmcpResult r = Statfs(d.Url(cs.userinfo));
    EXPECT_EQ(cs.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(cs.error)) << r.err;
    EXPECT_EQ("", r.out);
  }
}

TEST_F(RemoteStatfs, AcceptsTheOldestSupportedDaemonAndLaterVersionsByNumber) {
  for (const char *ver : {"1.7.9", "1.10.0"}) {
    SCOPED_TRACE(ver);
    DaemonOptions o;
    o.users = kUsers;
    o.server = std::string("version=") + ver;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    const KmcpResult r = Statfs(d.Url(std::string("alice:") + kPwd));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(7u, Parse(r.out).size()) << r.out;
  }
}

TEST_F(RemoteStatfs, LongServerInformationStillPassesTheVersionGate) {
  // A platform text long enough to carry the information past 511 bytes.
  DaemonOptions o;
  o.users = kUsers;
  o.test = "plat=linux-" + std::string(600, 'x');
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const KmcpResult r = Statfs(d.Url(std::string("alice:") + kPwd));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(7u, Parse(r.out).size()) << r.out;
}

// A path not there is refused as ls refuses it (a misspelt path would
// otherwise report the file system of the nearest directory above it).
TEST_F(RemoteStatfs, PathNotThereIsRefusedAsLsRefusesIt) {
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string where = "127.0.0.1:" + std::to_string(d.port()) + "/not/made/yet";
  for (const char *mode : {"mode=statfs", "mode=ls"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r = RunKmcp({mode, "if=kmp://alice:" + std::string(kPwd) + "@" + where, "level=err"});
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ("error: source [kmp://alice@" + where + "] does not exist\n", r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST_F(RemoteStatfs, OtherModesWithARemoteSideNeverShowThePassword) {
  TempDir src;
  WriteFile(src / "a", "x");
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string url = d.Url(std::string("alice:") + kPwd);
  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"copy to the daemon", {"mode=cp", "if=" + src.path(), "of=" + url + "dst"}},
      {"copy from the daemon", {"mode=cp", "if=" + url, "of=" + (src / "out")}},
      {"list the daemon", {"mode=ls", "if=" + url}},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<std::string> args = cs.args;
    args.push_back("level=err");
    const KmcpResult r = RunKmcp(args);
    // Done, or refused by what the daemon serves; never silently half-done.
    if (r.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(std::string::npos, r.err.find(kPwd)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(kPwd)) << r.out;
  }
  if (PathExists(d.root() + "/dst/a")) {
    EXPECT_EQ(ReadFile(d.root() + "/dst/a"), "x");
  }
}

TEST_F(RemoteStatfs, DestinationOwnerNamesAreLookedUpOnTheDaemon) {
  TempDir src;
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string url = d.Url(std::string("alice:") + kPwd) + "dst";
  struct Case {
    const char *param;
    const char *error;  // on standard error
  } cases[] = {
      // Known names pass set-up (nullptr: no owner error).
      {"user_name=root", nullptr},
      {"group_name=root", nullptr},
      {"user_name=no-such-user-here", "error: param user_name=[no-such-user-here]: the daemon [kmp://alice@127.0.0.1:"},
      {"group_name=no-such-group-here",
       "error: param group_name=[no-such-group-here]: the daemon [kmp://alice@127.0.0.1:"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.param);
    const KmcpResult r =
        RunKmcp({"mode=cp", "if=" + src.path(), "of=" + url, std::string("param=") + cs.param, "level=err"});
    if (cs.error != nullptr) {
      EXPECT_EQ(1, r.status) << r.err;
      // One line: the parameter, the daemon, and that it knows no such name.
      EXPECT_EQ(0u, r.err.rfind(cs.error, 0)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(" of that name\n")) << r.err;
    } else {
      EXPECT_EQ(std::string::npos, r.err.find("no such")) << r.err;
    }
  }
}

}  // namespace
