// A daemon URL names exactly the place written, or is refused before any
// connection: every byte of a name is written percent-encoded, a password
// never reaches a message or a log whatever the URL holds, and the user
// table serves exactly the accounts and directories its lines spell.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmcp_written_urls_e2e {
namespace {

using namespace kmsd_e2e;

class WrittenUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
  }
};

// A sync to a URL the client would read as another place (the text before
// a "#", a trimmed path, the default port) is refused before it connects;
// the places it would have synchronised keep what they hold.
TEST_F(WrittenUrls, UrlsTheClientWouldChangeAreRefusedBeforeAnyConnection) {
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  ASSERT_TRUE(MakeTree(d.root(), {"keep/", {"keep/precious", "P"}, "proj/", {"proj/precious.txt", "P"}}));
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "new"}}));
  const std::string host = "127.0.0.1:" + std::to_string(d.port());
  const std::string base = "kmp://" + host;
  const struct {
    std::string of;
    std::string line;  // the whole of standard error
  } cases[] = {
      {base + "/keep ", "error: of=[" + base + "/keep ]: a blank or line break at the end would be dropped; write %20 "
                        "for a blank that belongs to a name\n"},
      {base + "/proj#2",
       "error: of=[" + base + "/proj#2]: a \"#\" would end the URL there; write %23 for a \"#\" in a name\n"},
      {"kmp://u@127.0.0.1 :" + std::to_string(d.port()) + "/keep",
       "error: of=[kmp://u@127.0.0.1 :" + std::to_string(d.port()) +
           "/keep]: the host and port [127.0.0.1 :" + std::to_string(d.port()) + "] hold a blank or control byte\n"},
      {"kmp://u@127.0.0.1\\:" + std::to_string(d.port()) + "/keep",
       "error: of=[kmp://u@127.0.0.1\\\\:" + std::to_string(d.port()) +
           "/keep]: a backslash would be read as \"/\"; write %5C for one in a name\n"},
      {base + "/keep\\x", "error: of=[" + base + "/keep\\\\x]: a backslash would be read as \"/\"; write %5C for one "
                          "in a name\n"},
      {base + "/proj%2", "error: of=[" + base + "/proj%2]: a \"%\" in the path is followed by two hex digits, not "
                         "[%2] (%25 is a \"%\" itself; %00 is refused)\n"},
      {base + "/a%00b", "error: of=[" + base + "/a%00b]: a \"%\" in the path is followed by two hex digits, not "
                        "[%00] (%25 is a \"%\" itself; %00 is refused)\n"},
      // Without a user part an "@" may end a password that holds a "/":
      // nothing of the text before it is shown.
      {base + "/keep/me@home",
       "error: of=[kmp://127.0.0.1@home]: the user part cannot be read: a \"/\", \"?\", \"#\" or \"\\\" in a "
       "password is written %2F, %3F, %23 or %5C, an \"@\" in a path %40\n"},
      {base + "/" + std::string(4200, 'x'),
       "error: of=[" + (base + "/" + std::string(4200, 'x')).substr(0, 96) +
           "...]: a path of 4201 bytes; a path holds at most 4095\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.of);
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + c.of});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(ReadFile(d.root() + "/keep/precious"), "P");
    EXPECT_EQ(ReadFile(d.root() + "/proj/precious.txt"), "P");
    EXPECT_FALSE(PathExists(d.root() + "/keep/f"));
    EXPECT_FALSE(PathExists(d.root() + "/proj/f"));
  }
}

// Percent-encoding writes every byte of a daemon name; up and down the
// run reaches exactly that entry.
TEST_F(WrittenUrls, PercentEncodedPathsNameEveryByte) {
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  ASSERT_TRUE(MakeTree(d.root(), {"proj/", {"proj/precious.txt", "P"}}));
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "new"}}));
  const std::string base = "kmp://127.0.0.1:" + std::to_string(d.port()) + "/";
  const struct {
    const char *written;
    const char *name;
  } cases[] = {{"proj%232", "proj#2"}, {"a%3Fb", "a?b"},     {"100%25", "100%"},   {"sp%20", "sp "},
               {"b%5Cs", "b\\s"},      {"%7Eu", "~u"},       {"x%2fy", "x/y"},     {"caf%C3%A9", "caf\xC3\xA9"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.written);
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + base + c.written});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(d.root() + "/" + c.name + "/f"), "new");
    EXPECT_EQ(ReadFile(d.root() + "/proj/precious.txt"), "P");
    const std::string back = t / "back";
    r = RunKmcp({"mode=sync", "if=" + base + c.written, "of=" + back});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(back + "/f"), "new");
    ASSERT_EQ(system(("rm -rf '" + back + "'").c_str()), 0);
  }
}

// No byte of a password reaches standard error, standard output (with
// every debug record on the console) or the daemon's log, whatever the URL
// holds; a user part that cannot be read is refused naming user and host.
TEST_F(WrittenUrls, PasswordsStayOutOfEveryMessageWhateverTheUrlHolds) {
  DaemonOptions o;
  o.users = "[own]\npwd=Right-pw\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  const std::string hp = "127.0.0.1:" + std::to_string(d.port());
  const std::string unreadable = "error: of=[kmp://own@" + hp +
                                 "/...]: the user part cannot be read: a \"/\", \"?\", \"#\" or \"\\\" in a password is "
                                 "written %2F, %3F, %23 or %5C, an \"@\" in a path %40\n";
  const struct {
    std::string password;  // as written in the URL
    std::vector<std::string> secrets;
    int status;
    std::string line;  // "" = any refusal of the login
  } cases[] = {
      {"QsA/WvB1", {"QsA", "WvB1"}, 1, unreadable},
      {"QsA?WvB2", {"QsA", "WvB2"}, 1, unreadable},
      {"QsA#WvB3", {"QsA", "WvB3"}, 1, unreadable},
      {"QsA\\WvB4", {"QsA", "WvB4"}, 1, unreadable},
      {"QsA@WvB5", {"QsA", "WvB5"}, 1, ""},
      {"QsA WvB6", {"QsA", "WvB6"}, 1, ""},
      {"QsA:WvB7", {"QsA", "WvB7"}, 1, ""},
      // Digits first read as a port: the rest would be a path or a query
      // of host "own" but for the "@".
      {"71/QsAWvB8", {"QsAWvB8"}, 1, unreadable},
      {"71?QsAWvB9", {"QsAWvB9"}, 1, unreadable},
      {"71?k=QsAWvB10", {"QsAWvB10"}, 1, unreadable},
  };
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "new"}}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.password);
    KmcpOptions ko;
    ko.env = {"KM_SH_DBG=1"};
    const std::string url = "kmp://own:" + c.password + "@" + hp + "/x";
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + url, "level=dbg"}, ko);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Every record is on the console: the refusal is one of them.
    if (!c.line.empty()) {
      EXPECT_NE(r.err.find(c.line.substr(0, c.line.size() - 1)), std::string::npos) << r.err;
    }
    for (const std::string &secret : c.secrets) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(d.Log().find(secret), std::string::npos) << secret;
    }
  }
}

// A user table line the ini reader would cut or trim is refused, naming
// the line, at start and at a reload (which keeps the former table); the
// same value in double quotes is taken whole.
TEST_F(WrittenUrls, UserTableLinesTheReaderWouldChangeAreRefused) {
  const std::string quote = ": write the value whole in double quotes (root=\"...\")";
  const struct {
    const char *what;
    std::string lines;  // after "[alice]\npwd=fine\n"
    std::string line;   // after "user table [path]:"
  } cases[] = {
      {"#", "[carol]\npwd=pw\nroot=areas/carol#2\n",
       "5: user [carol] root= holds \";\" or \"#\", where the reader would end it" + quote},
      {";", "[carol]\npwd=pw\nroot=areas/carol;2\n",
       "5: user [carol] root= holds \";\" or \"#\", where the reader would end it" + quote},
      {"a trailing blank", "[carol]\npwd=pw\nroot=areas/carol \n",
       "5: user [carol] root= ends in a blank, which the reader would drop" + quote},
      {"text after the quotes", "[carol]\npwd=pw\nroot=\"areas/carol\"2\n",
       "5: user [carol] root= goes on after its closing quote, which the reader would drop" + quote},
      {"a \"]\" in a section", "[ann]x]\npwd=pw\n",
       "3: the section [ann]x] holds a \"]\", where the reader would end the name"},
      {"blanks in the brackets", "[ ann ]\npwd=pw\n",
       "3: the section [ ann ] has blanks inside its brackets, which the reader would drop"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string users = t / "users.ini";
    WriteFile(users, "[alice]\npwd=fine\n" + c.lines, 0600);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + t.path(), "users=" + users, "port=" + std::to_string(FreePort()),
                          "tls_port=0"},
                         t / "out"));
    EXPECT_EQ(2, ch.Wait());
    const std::string out = ReadFile(t / "out");
    EXPECT_NE(out.find("user table [" + users + "]:" + c.line + "\n"), std::string::npos) << out;
  }

  // Quoted, the value is the directory written, not the one the reader
  // would have cut it to.
  DaemonOptions o;
  o.users = "[alice]\npwd=fine\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  ASSERT_TRUE(MakeTree(d.root(), {"areas/", "areas/carol/", {"areas/carol/secret", "S"}, "areas/carol#2/",
                                  {"areas/carol#2/mine", "M"}}));
  WriteFile(d.users_path(), "[alice]\npwd=fine\n[carol]\npwd=pw\nroot=\"areas/carol#2\"\n", 0600);
  ASSERT_TRUE(d.child().Signal(SIGHUP));
  for (int i = 0; i < 500 && d.Log().find("SIGHUP: user table reloaded") == std::string::npos; i++) usleep(10000);
  const std::string url = "kmp://carol:pw@127.0.0.1:" + std::to_string(d.port()) + "/";
  KmcpResult r = RunKmcp({"mode=ls", "if=" + url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;

  // Unquoted at a reload: refused naming the line, and the former table
  // (carol's quoted root) stays.
  WriteFile(d.users_path(), "[alice]\npwd=fine\n[carol]\npwd=pw\nroot=areas/carol#2\n", 0600);
  ASSERT_TRUE(d.child().Signal(SIGHUP));
  for (int i = 0; i < 500 && d.Log().find("user table not reloaded") == std::string::npos; i++) usleep(10000);
  EXPECT_NE(d.Log().find("user table [" + d.users_path() + "]:5: user [carol] root= holds"), std::string::npos)
      << d.Log();
  EXPECT_NE(d.Log().find("SIGHUP: user table not reloaded; the former one stays"), std::string::npos) << d.Log();
  r = RunKmcp({"mode=ls", "if=" + url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kmcp_written_urls_e2e
