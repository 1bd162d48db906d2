// What kmcp says when the far side is not the daemon a user meant: a
// daemon that is down, a proxy that is down, the TLS and plain ports mixed
// up, another program's port, a wrong password and a read-only user. Each
// gives one line naming the daemon by its URL without the password, and
// the exit class the README gives it. Entries that fail on a daemon, a run
// the user cancels and a daemon lost midway give the lines a user reads
// (the entry's path and the reason), never the program's inner words.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmcp_messages_e2e {
namespace {

using namespace kmsd_e2e;

// A loopback port held by another program: it answers every connection
// with an HTTP error after the first bytes, as a web server does; or
// (silent) reads and never answers, as a hung proxy does.
class OtherProgram {
 public:
  explicit OtherProgram(bool silent = false) : silent_(silent) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OtherProgram() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd q = {c, POLLIN, 0};
      if (poll(&q, 1, 2000) > 0 && recv(c, buf, sizeof(buf), 0) > 0 && !silent_) {
        static const char kAnswer[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!send(c, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
      }
      // The silent one holds the connection until the client gives up.
      if (!silent_) shutdown(c, SHUT_WR);
      while (poll(&q, 1, silent_ ? 5000 : 200) > 0 && recv(c, buf, sizeof(buf), 0) > 0) {
      }
      close(c);
    }
  }

  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KmcpMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!KmcpBuilt() || !Daemon::Built() || !Daemon::HaveOpenssl()) return;
    DaemonOptions o;
    o.users =
        "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n[reader]\npwd=r3ad-pw\nread_only=1\nuid=0\ngid=0\n"
        "[plain]\npwd=pl4in-pw\nuid=65534\ngid=65534\n";
    o.tls = true;
    daemon_ = new Daemon(o);
    if (!daemon_->Start()) {
      start_failure_ = daemon_->StartFailure();
      delete daemon_;
      daemon_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) daemon_->Stop();
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is missing: no test certificate";
    ASSERT_NE(nullptr, daemon_) << "the test daemon did not start: " << start_failure_;
    unsetenv("http_proxy");
    WriteFile(src_.path() + "/a.txt", "data\n");
  }

  static Daemon *daemon_;
  static std::string start_failure_;
  TempDir src_;
};

Daemon *KmcpMessages::daemon_ = nullptr;
std::string KmcpMessages::start_failure_;

std::string Where(const char *scheme, const char *user, int port) {
  return std::string(scheme) + "://" + user + "@127.0.0.1:" + std::to_string(port);
}

TEST_F(KmcpMessages, FarSideThatIsNotTheDaemonMeantIsNamedWithTheReason) {
  OtherProgram other, silent(true);
  ASSERT_NE(0, other.port());
  ASSERT_NE(0, silent.port());
  const int down = FreePort();
  const int no_proxy = FreePort();
  const int plain = daemon_->port(), tls = daemon_->tls_port();
  struct Case {
    const char *what;
    std::string url;
    int status;
    std::string line;  // the whole of standard error
  } cases[] = {
      {"daemon down", "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(down) + "/x", 1,
       Where("kmp", "alice", down) + ": connection refused: no kmsd daemon listens there"},
      {"proxy down",
       "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(plain) + "/x?proxy_url=http://127.0.0.1:" +
           std::to_string(no_proxy),
       1, Where("kmp", "alice", plain) + ": proxy 127.0.0.1:" + std::to_string(no_proxy) + ": connection refused"},
      // A proxy that never answers is a time-out, named in words (every
      // kind and step: the proxy tests).
      {"HTTP proxy silent",
       "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(plain) +
           "/x?connect_timeout=1&proxy_url=http://127.0.0.1:" + std::to_string(silent.port()),
       8,
       Where("kmp", "alice", plain) + ": proxy 127.0.0.1:" + std::to_string(silent.port()) +
           ": proxy recv len error: no answer within the connect time-out (1 s)"},
      {"SOCKS5 proxy that is a web server",
       "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(plain) +
           "/x?proxy_url=socks5://127.0.0.1:" + std::to_string(other.port()),
       1,
       Where("kmp", "alice", plain) + ": proxy 127.0.0.1:" + std::to_string(other.port()) +
           ": SOCKS5 handshake failed: the answer is not SOCKS5"},
      {"kmp to the TLS port", "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(tls) + "/x", 1,
       Where("kmp", "alice", tls) + ": the port speaks TLS: use kmps://"},
      {"kmps to the plain port", "kmps://alice:s3cret-pw@127.0.0.1:" + std::to_string(plain) + "/x", 1,
       Where("kmps", "alice", plain) +
           ": ssl connection failed: the peer does not speak TLS (a plain kmsd port? use kmp://)"},
      {"another program's port", "kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(other.port()) + "/x", 1,
       Where("kmp", "alice", other.port()) + ": not a kmsd daemon (its answer is not the daemon protocol)"},
      {"wrong password", "kmp://alice:wrong@127.0.0.1:" + std::to_string(plain) + "/x", 1,
       Where("kmp", "alice", plain) + ": login as [alice] refused: Wrong user or password"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + c.url});
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ("error: " + c.line + "\n", r.err);
    EXPECT_EQ(std::string::npos, r.err.find("s3cret-pw")) << r.err;
  }
  // The daemon says who came to the wrong port.
  const std::string log = daemon_->Log();
  EXPECT_NE(std::string::npos, log.find("a plain request on the TLS port")) << log;
  EXPECT_NE(std::string::npos, log.find("a TLS handshake on the plain port")) << log;
}

TEST_F(KmcpMessages, ReadOnlyUserGetsTheReadOnlyClassAndOneLine) {
  MakeDir(daemon_->root() + "/ro");
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r =
        RunKmcp({mode, "if=" + src_.path(), "of=" + daemon_->Url("reader:r3ad-pw") + "ro"});
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("read-only")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("no reply")) << r.err;
    EXPECT_FALSE(PathExists(daemon_->root() + "/ro/a.txt"));
  }
}

// Words of the program's inside that a user's standard error never shows:
// the detail belongs to the log.
void ExpectNoInnerText(const std::string &err) {
  static const char *const kInner[] = {"cmder_post_msg3", " eno=", "unkown", "DON'T USE", "harklink", "\\#011",
                                       "no reply within", "ldirent=", "(): ", "ba[", "cli_blobmsg_parse"};
  for (const char *w : kInner) EXPECT_EQ(std::string::npos, err.find(w)) << "[" << w << "] in:\n" << err;
}

int CountLines(const std::string &text, const std::string &part) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A source tree big enough that a run limited to 1 MiB/s is still under way
// after a few hundred milliseconds: one big file and many small directories.
void MakeSlowTree(const std::string &dir) {
  WriteFile(dir + "/big", std::string(8 << 20, 'b'));
  for (int i = 0; i < 100; i++) {
    MakeDir(dir + "/d" + std::to_string(i));
    WriteFile(dir + "/d" + std::to_string(i) + "/f", "f\n");
  }
}

TEST_F(KmcpMessages, FailedEntriesOnTheDaemonAreNamedInPlainWords) {
  // A hard-link group whose first name meets a directory on the daemon,
  // and one of its further names too: the next name (in a later
  // directory, names in order) takes the group's data, and the file and the
  // link that could not be made each get their line, paths as the user
  // reads them.
  MakeDir(src_.path() + "/s");
  for (const char *n : {"/s/b.txt", "/s/c.txt"})
    ASSERT_EQ(0, link((src_.path() + "/a.txt").c_str(), (src_.path() + n).c_str()));
  for (const char *d : {"/hl", "/hl/a.txt", "/hl/a.txt/keep", "/hl/s", "/hl/s/c.txt", "/hl/s/c.txt/keep"})
    MakeDir(daemon_->root() + d);
  const KmcpResult r =
      RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice:s3cret-pw") + "hl", "flag=hardlinks"});
  EXPECT_EQ(2, r.status) << r.err;
  // The directory still holds an entry: it is not removed for the file.
  EXPECT_EQ(1, CountLines(r.err, "remove [/hl/a.txt] not done: Directory not empty")) << r.err;
  EXPECT_EQ(1, CountLines(r.err, "link [/hl/s/b.txt] <- [/hl/s/c.txt] error: ")) << r.err;
  EXPECT_EQ(ReadFile(daemon_->root() + "/hl/s/b.txt"), "data\n");
  EXPECT_NE(std::string::npos, r.err.find("\nlast_errno=2 err: completed with warnings\n")) << r.err;
  ExpectNoInnerText(r.err);
}

TEST_F(KmcpMessages, SourceFileTheDaemonUserMayNotReadIsNamedWithTheReason) {
  // Small files come in a batch; one the session's user may not open gets
  // the line a local run gives it, with the reason in words.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file the daemon's plain user cannot read";
  MakeDir(daemon_->root() + "/shut");
  WriteFile(daemon_->root() + "/shut/open.txt", "open\n", 0644);
  WriteFile(daemon_->root() + "/shut/closed.txt", "closed\n", 0600);
  TempDir dst;
  const KmcpResult r =
      RunKmcp({"mode=cp", "if=" + daemon_->Url("plain:pl4in-pw") + "shut", "of=" + dst.path() + "/copy"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_EQ(1, CountLines(r.err, "i_open [/shut/closed.txt] error: Access denied.")) << r.err;
  EXPECT_EQ("open\n", ReadFile(dst.path() + "/copy/open.txt"));
  ExpectNoInnerText(r.err);
}

TEST_F(KmcpMessages, DirectoryTheDaemonUserMayNotWriteIsOneLine) {
  // The session's user may not write the destination: that is said once,
  // and the directories below it that were never made do not each fail
  // their entries as "not found".
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the daemon a directory its plain user cannot write";
  for (const char *d : {"/sub", "/sub/inner", "/sub/inner/deep"}) MakeDir(src_.path() + d);
  WriteFile(src_.path() + "/sub/g", "g\n");
  WriteFile(src_.path() + "/sub/inner/deep/h", "h\n");
  MakeDir(daemon_->root() + "/locked");
  ASSERT_EQ(0, chmod((daemon_->root() + "/locked").c_str(), 0755));
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r = RunKmcp({mode, "if=" + src_.path(), "of=" + daemon_->Url("plain:pl4in-pw") + "locked"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ(1, CountLines(r.err, "/locked")) << r.err;
    EXPECT_EQ(0, CountLines(r.err, "ound")) << r.err;  // "not found", "No such file or directory"
    EXPECT_EQ(0, CountLines(r.err, "No such file")) << r.err;
    ExpectNoInnerText(r.err);
    EXPECT_FALSE(PathExists(daemon_->root() + "/locked/sub"));
  }
}

TEST_F(KmcpMessages, MissingRootOnAReadOnlySessionIsOneLine) {
  MakeDir(daemon_->root() + "/ro_root");
  const std::string where = "kmp://reader@127.0.0.1:" + std::to_string(daemon_->port());
  struct Case {
    const char *what;
    const char *path;
  } cases[] = {{"missing root", "ro_root/new"}, {"missing root and parent", "ro_root/new/deeper"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + src_.path(), "of=" + daemon_->Url("reader:r3ad-pw") + c.path});
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_EQ("error: mkdirs [" + where + "/" + c.path + "]: Access denied: the user is read-only\n", r.err);
  }
}

// A daemon source that leaves the user's tree (or is missing) is refused
// before any work, with one line naming the side as the user gave it.
TEST_F(KmcpMessages, SourceOutsideTheTreeIsOneLineNamingIt) {
  for (const char *path : {"../outside", "sub/../../outside"}) {
    SCOPED_TRACE(path);
    const std::string dst = src_.path() + "/../never";
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + daemon_->Url("alice:s3cret-pw") + path, "of=" + dst});
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ(1, CountLines(r.err, "error: " + daemon_->Url("alice") + path + ": ")) << r.err;
    ExpectNoInnerText(r.err);
    EXPECT_FALSE(PathExists(dst));
  }
}

// A run the user stops and a run whose daemon goes away midway: the exit
// class says which, and standard error holds no inner words (a stopped run
// does not report the entries its stop cut short).
TEST_F(KmcpMessages, CancelledRunAndLostDaemonSayOnlyWhatAUserReads) {
  MakeSlowTree(src_.path());
  {
    SCOPED_TRACE("SIGINT");
    KmcpOptions o;
    o.signal_after_ms = 1500;
    o.signal_to_send = SIGINT;
    const KmcpResult r = RunKmcp(
        {"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice:s3cret-pw") + "stopped", "param=max_rate=1M"}, o);
    EXPECT_EQ(7, r.status) << r.err;
    ExpectNoInnerText(r.err);
    // No entry is named: the summary alone, or the one line of a run
    // stopped while it still connected (a slow machine).
    EXPECT_EQ(0, CountLines(r.err, "] error: ")) << r.err;
    // Either way the user reads that the run was stopped, not silence.
    EXPECT_EQ(1, CountLines(r.err, "last_errno=7 err: user cancel") + CountLines(r.err, "error: ")) << r.err;
  }
  {
    SCOPED_TRACE("daemon lost");
    DaemonOptions o;
    o.users = "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n";
    Daemon lost(o);
    ASSERT_TRUE(lost.Start());
    // Killed once the run has made its root there: the copy is under way
    // (a loaded machine may take long to get that far).
    std::thread killer([&] {
      struct stat st;
      for (int i = 0; i < 200 && stat((lost.root() + "/gone").c_str(), &st) != 0; i++) usleep(50000);
      usleep(300000);
      lost.Stop(SIGKILL);
    });
    const KmcpResult r = RunKmcp(
        {"mode=cp", "if=" + src_.path(), "of=" + lost.Url("alice:s3cret-pw") + "gone", "param=max_rate=1M"});
    killer.join();
    EXPECT_EQ(6, r.status) << r.err;
    // One line says so; its reason depends on which request met the
    // dead daemon first (a refused reconnect names it, a cut one does not).
    EXPECT_EQ(1, CountLines(r.err, "] lost: ")) << r.err;
    // The daemon is named as the user gave it, without the connection's
    // own query (its time-outs).
    EXPECT_EQ(1, CountLines(r.err, "kmsd [" + lost.Url("alice") + "gone] lost: ")) << r.err;
    ExpectNoInnerText(r.err);
  }
}

// A line of the daemon's log says on which day it was written.
TEST_F(KmcpMessages, DaemonLogLinesCarryTheDate) {
  const std::string log = daemon_->Log();
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"))) << first;
}

// The password of a URL written without one comes from a file only its
// owner may read, or from KMCP_PASSWORD; the URL's own comes first.
TEST_F(KmcpMessages, PasswordComesFromAFileOrTheEnvironment) {
  const std::string pw = src_.path() + "/../pw-" + std::to_string(getpid());
  WriteFile(pw, "s3cret-pw\n", 0600);
  const std::string url = daemon_->Url("alice");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"file", {"password_file=" + pw}, {}, 0},
      {"environment", {}, {"KMCP_PASSWORD=s3cret-pw"}, 0},
      {"file before the environment", {"password_file=" + pw}, {"KMCP_PASSWORD=wrong"}, 0},
      {"wrong in the environment", {}, {"KMCP_PASSWORD=wrong"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mode=cp", "if=" + src_.path(), "of=" + url + "pw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KmcpOptions o;
    o.env = c.env;
    const KmcpResult r = RunKmcp(args, o);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ("", r.err);
    }
  }
  // The URL's own password wins over the environment's.
  KmcpOptions o;
  o.env = {"KMCP_PASSWORD=wrong"};
  EXPECT_EQ(0, RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice:s3cret-pw") + "pw"}, o).status);
  unlink(pw.c_str());
}

// A URL without a password, and none from password_file= or
// KMCP_PASSWORD: the daemon that asks for one gets no login at all (an
// empty one would count toward the account's lock-out), and the line says
// where a password comes from.
TEST_F(KmcpMessages, MissingPasswordIsSaidAndNoLoginIsTried) {
  const std::string refused = "login of user [alice] refused";
  const std::string before = daemon_->Log();
  for (int i = 0; i < 6; i++) {
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice") + "nopw"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("error: " + Where("kmp", "alice", daemon_->port()) +
                  ": the daemon asks for a password and none was given, so no login was tried: give it with "
                  "password_file=FILE (the file's first line, mode 600), in the environment variable KMCP_PASSWORD, "
                  "or in the URL (kmp://USER:PASSWORD@HOST/...)\n",
              r.err);
  }
  const std::string after = daemon_->Log();
  EXPECT_EQ(CountLines(before, refused), CountLines(after, refused)) << after;
  // Six runs later the account still logs in from here: nothing counted.
  KmcpOptions o;
  o.env = {"KMCP_PASSWORD=s3cret-pw"};
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice") + "nopw"}, o);
  EXPECT_EQ(0, r.status) << r.err;
}

// The known-daemons file never comes from the working directory: a
// relative KM_CACHE or cache_dir is refused, naming it, and a file planted
// there decides nothing.
TEST_F(KmcpMessages, RelativeTrustLocationIsRefusedNamingIt) {
  TempDir cwd, conf;
  MakeDir(cwd.path() + "/rel");
  // A record that, were it read, would refuse the daemon's certificate.
  WriteFile(cwd.path() + "/rel/known_daemons",
            "127.0.0.1:" + std::to_string(daemon_->tls_port()) + " sha256:" + std::string(64, '0') + "\n", 0600);
  WriteFile(conf.path() + "/km_client.ini", "[conf]\ncache_dir=rel\n");
  struct Case {
    const char *what;
    std::vector<std::string> env;
    std::string from;
  } cases[] = {
      {"KM_CACHE", {"KM_CACHE=rel"}, "KM_CACHE"},
      {"cache_dir", {"KM_CACHE", "KM_ENV_CONF_DIR=" + conf.path()},
       "cache_dir in [conf] of " + conf.path() + "/km_client.ini"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KmcpOptions o;
    o.cwd = cwd.path();
    o.env = c.env;
    const KmcpResult r =
        RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice:s3cret-pw", true) + "trust"}, o);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("error: " + Where("kmps", "alice", daemon_->tls_port()) + ": cache directory [rel] (" + c.from +
                  ") is a relative path: the known_daemons file is never taken from the working directory; give an "
                  "absolute path\n",
              r.err);
    EXPECT_FALSE(PathExists(daemon_->root() + "/trust/a.txt"));
  }
}

// The process list shows the URL without its password while the run is
// under way (here: waiting on a daemon that never answers).
TEST_F(KmcpMessages, PasswordLeavesTheProcessListWhileTheRunGoesOn) {
  int port = 0;
  const int fd = ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  std::string seen;
  bool running = false;
  KmcpOptions o;
  o.signal_after_ms = 4000;
  o.on_start = [&](pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 300; i++) {
      seen = ReadFile(path);
      if (seen.find("of=kmp://alice@127.0.0.1:") != std::string::npos) {
        running = kill(pid, 0) == 0;
        break;
      }
      usleep(10000);
    }
  };
  RunKmcp({"mode=cp", "if=" + src_.path(), "of=kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/x"}, o);
  close(fd);
  EXPECT_TRUE(running) << seen;
  EXPECT_NE(std::string::npos, seen.find("of=kmp://alice@127.0.0.1:" + std::to_string(port) + "/x")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("s3cret")) << seen;
}

// With a log file at level info, a failed login is in the log as on the
// console.
TEST_F(KmcpMessages, FailedLoginReachesALogFileAtInfo) {
  TempDir t;
  const std::string prog = t.path() + "/kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  WriteFile(t.path() + "/kmcp.ini", "[log]\nlevel=info\nfile_dir=" + t.path() + "\nfile=kmcp.log\n");
  KmcpOptions o;
  o.program = prog;
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + src_.path(), "of=" + daemon_->Url("alice:wrong") + "x"}, o);
  EXPECT_EQ(1, r.status) << r.err;
  const std::string line = "login as [alice] refused: Wrong user or password";
  EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
  const std::string log = ReadFile(t.path() + "/kmcp.log");
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_EQ(std::string::npos, log.find("wrong@")) << log;
}

}  // namespace
}  // namespace kmcp_messages_e2e
