// Credentials between the built kmcp and kmsd: users and passwords of any
// bytes, written percent-encoded in the URL and as the user table can hold
// them; the table's refusal of bytes it cannot carry; the password kept out
// of kmcp's debug records; log files that only their owner reads.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmcp_credentials_e2e {
namespace {

using namespace kmsd_e2e;

class KmcpCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
  }
  static KmcpResult Ls(const std::string &url, const KmcpOptions &o = {}) {
    return RunKmcp({"mode=ls", "if=" + url, "level=err"}, o);
  }
};

TEST_F(KmcpCredentials, PercentEncodedUsersAndPasswordsLogIn) {
  DaemonOptions o;
  // The bytes a URL must escape that a user table can hold; a pair of
  // quotes around a value is no part of it.
  o.users =
      "[100%al]\npwd=caf\xC3\xA9=x&y%z\n"
      "[b\xC3\xB6" "b]\npwd=\"a+b=c!\"\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  struct Case {
    const char *what;
    std::string userinfo;
    bool ok;
  } cases[] = {
      {"escaped '%' in the user; UTF-8, '=', '&' and '%' in the password", "100%25al:caf%C3%A9=x&y%25z", true},
      {"the same with every byte escaped", "%31%30%30%25%61%6c:%63%61%66%c3%a9%3d%78%26%79%25%7a", true},
      {"UTF-8 user, quoted password", "b%C3%B6b:a%2Bb=c!", true},
      {"the password's '%' unescaped reads as another byte", "100%25al:caf%C3%A9=x&y%25z%41", false},
      {"the quotes are no part of the password", "b%C3%B6b:%22a+b=c!%22", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const KmcpResult r = Ls(d.Url(c.userinfo));
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err, "");
    }
  }
}

// A "%" that starts no escape is a usage error; the message names the URL
// without its password.
TEST_F(KmcpCredentials, MalformedEscapeIsAUsageErrorNamingTheUrlWithoutThePassword) {
  const std::string url = "kmp://alice:50%off@127.0.0.1:1/x";
  for (const std::string dir : {"if=", "of="}) {
    SCOPED_TRACE(dir);
    TempDir t;
    const std::vector<std::string> args = dir == "if=" ? std::vector<std::string>{"mode=ls", "if=" + url}
                                                        : std::vector<std::string>{"mode=cp", "if=" + t.path(), "of=" + url};
    const KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("url [kmp://alice@127.0.0.1:1/x]: a \"%\" in the user or password must be followed by two "
                         "hex digits (\"%25\" is a \"%\" itself)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("off"), std::string::npos) << r.err;
  }
}

// A user or password byte the table cannot carry (the ini reader would cut
// or change it, or the password store reserves it) is refused at load with
// one line naming the user and the byte; the daemon does not start.
TEST_F(KmcpCredentials, UserTableRefusesBytesItCannotCarry) {
  const std::string why = "which a user name or password cannot hold (control bytes and ; / \\ \" ' ? : @ # blank)";
  struct Case {
    const char *what;
    std::string lines;  // the user's section
    std::string line;   // after "user table [path]: "
  } cases[] = {
      {"'#', which would cut the value", "[eve]\npwd=abc#def", "user [eve] pwd holds '#', " + why},
      {"';' in quotes", "[eve]\npwd=\"abc;def\"", "user [eve] pwd holds ';', " + why},
      {"a blank inside", "[eve]\npwd=ab cd", "user [eve] pwd holds a blank, " + why},
      {"':'", "[eve]\npwd=a:b", "user [eve] pwd holds ':', " + why},
      {"a control byte", "[eve]\npwd=a\x01z", "user [eve] pwd holds 0x01, " + why},
      {"a quote that ends the value early", "[eve]\npwd=\"a\"b\"", "user [eve] pwd holds '\"', " + why},
      {"a '\\' that joins the next line", "[eve]\npwd=abc\\", "user [eve] pwd holds '\\', " + why},
      {"'@' in a user name", "[e@ve]\npwd=abc", "user [e@ve] holds '@', " + why},
  };
  TempDir t;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string users = t / "users.ini";
    WriteFile(users, "[alice]\npwd=fine\n" + c.lines + "\n", 0600);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + t.path(), "users=" + users, "port=" + std::to_string(FreePort()),
                          "tls_port=0"},
                         t / "out"));
    EXPECT_EQ(2, ch.Wait());
    const std::string out = ReadFile(t / "out");
    EXPECT_NE(out.find("user table [" + users + "]: " + c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("user [alice]"), std::string::npos) << out;
  }
}

// The command line is a debug record of every run: its URLs hold no
// password, nor does any other record of a run that logs in.
TEST_F(KmcpCredentials, DebugRecordsHoldNoPassword) {
  DaemonOptions o;
  o.users = "[alice]\npwd=Zq9-Secret\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  TempDir dst;
  KmcpOptions ko;
  ko.env = {"KM_SH_DBG=1"};
  const std::string url = d.Url("alice:Zq9%2DSecret");
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + url, "of=" + dst.path(), "level=dbg"}, ko);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = "if=kmp://alice@127.0.0.1:" + std::to_string(d.port()) + "/";
  EXPECT_NE(r.err.find("cmd=["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
  for (const char *secret : {"Zq9-Secret", "Zq9%2DSecret"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(d.Log().find(secret), std::string::npos) << secret;
  }
}

// The daemon's log file names users and peers: made for its owner alone,
// whatever the umask.
TEST_F(KmcpCredentials, DaemonLogFileIsOwnerOnly) {
  TempDir t;
  const std::string log = t / "kmsd.log";
  DaemonOptions o;
  o.server = "[log]\nfile=" + log;
  const mode_t old = umask(022);
  Daemon d(o);
  const bool started = d.Start();
  umask(old);
  ASSERT_TRUE(started) << d.Log();
  ASSERT_EQ(Ls(d.Url()).status, 0);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0) << d.Log();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kmcp_credentials_e2e
