// The daemon's words as a user and an administrator read them: a start
// that cannot go on says why in one line (a listen address written with a
// port, a configuration file that cannot be loaded), a refused login says
// whom the lock shuts out, a read-only user is told so, a clean run's
// sessions end as ended by the client (a port probe is no failed
// handshake), and every refused or failed file operation has a log line
// with the user, the address, the operation in words, the path and the
// reason, a flood of them folded and capped.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmsd_words_e2e {
namespace {

using namespace kmsd_e2e;

int CountLines(const std::string &text, const std::string &part) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Waits (bounded) until the daemon's log holds part.
bool LogShows(const Daemon &d, const std::string &part) {
  for (int i = 0; i < 500; i++) {
    if (d.Log().find(part) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

bool EndsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class KmsdWords : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
  }
};

// A start that cannot go on says why in one line: a listen address written
// with a port is refused for that reason (not the user table a public
// address needs), a configuration file that cannot be loaded is named with
// the reason, before and without a line of the ini reader's.
TEST_F(KmsdWords, StartRefusalSaysWhyInOneLine) {
  TempDir t;
  MakeDir(t / "a_directory");
  // Lines that are no key=value: the daemon names each once, and a user
  // table's line, which may hold a password, never with its text.
  WriteFile(t / "bad_line.ini", "[server]\nroot=" + t.path() + "\nbogus line\n");
  WriteFile(t / "users.ini", "[alice]\npwd topsecretpw\n", 0600);
  WriteFile(t / "kmsd.conf", "[sever]\nroot=" + t.path() + "\n");
  WriteFile(t / "users", "[alice]\npwd=topsecretpw\n[bob]\nroot=b\n", 0600);
  WriteFile(t / "users.dat", "[alice]\npwd=topsecretpw\n[bob]\nroot=b\n", 0600);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string line;  // in the output
  } cases[] = {
      {"listen ::1:44021", {"listen=::1:44021", "root=" + t.path()},
       "[server] listen=[::1:44021] holds a port: listen takes the address alone and the port has its own key; "
       "write listen=::1 port=44021 (tls_port= for the TLS port)"},
      {"listen [::1]:44021", {"listen=[::1]:44021", "root=" + t.path()},
       "[server] listen=[[::1]:44021] holds a port: listen takes the address alone and the port has its own key; "
       "write listen=::1 port=44021 (tls_port= for the TLS port)"},
      {"listen 127.0.0.1:44021", {"listen=127.0.0.1:44021", "root=" + t.path()},
       "[server] listen=[127.0.0.1:44021] holds a port: listen takes the address alone and the port has its own "
       "key; write listen=127.0.0.1 port=44021 (tls_port= for the TLS port)"},
      {"listen [::1", {"listen=[::1", "root=" + t.path()},
       "[server] listen=[[::1] is no address: listen takes an IPv4 or IPv6 address or a host name"},
      {"listen ::1:x", {"listen=::1:x", "root=" + t.path()},
       "[server] listen=[::1:x] is no address: listen takes an IPv4 or IPv6 address or a host name"},
      {"conf missing", {"conf=/nonexist.ini"}, "conf [/nonexist.ini] cannot be loaded: No such file or directory"},
      {"conf a directory", {"conf=" + t / "a_directory"},
       "conf [" + t / "a_directory" + "] cannot be loaded: not a regular file"},
      // The files are ini text whatever their names: read through to the
      // checks that come after loading.
      {"conf named kmsd.conf", {"conf=" + t / "kmsd.conf"},
       "conf [" + t / "kmsd.conf" + "]: unknown section [sever]; the sections are [server], [log] and [test]"},
      {"user table named users", {"root=" + t.path(), "users=" + t / "users"},
       "user table [" + t / "users" + "]: user [bob] has no pwd"},
      {"user table named users.dat", {"root=" + t.path(), "users=" + t / "users.dat"},
       "user table [" + t / "users.dat" + "]: user [bob] has no pwd"},
      {"conf line without =", {"conf=" + t / "bad_line.ini"},
       "conf [" + t / "bad_line.ini" + "]:3: [bogus line] is no section, key=value or comment"},
      {"user table line without =", {"root=" + t.path(), "users=" + t / "users.ini"},
       "user table [" + t / "users.ini" + "]:2: the line is no section, key=value or comment"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {KMSD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child ch;
    ASSERT_TRUE(ch.Start(argv, t / "out"));
    EXPECT_EQ(2, ch.Wait());
    const std::string out = ReadFile(t / "out");
    EXPECT_EQ(1, CountLines(out, c.line)) << out;
    EXPECT_TRUE(EndsWith(out, c.line + "\n")) << out;
    EXPECT_EQ(1, CountLines(out, "")) << "one line only:\n" << out;
    // Not the reason an address that is no loopback one would get.
    EXPECT_EQ(std::string::npos, out.find("users is required")) << out;
    EXPECT_EQ(std::string::npos, out.find("iniparser")) << out;
    EXPECT_EQ(std::string::npos, out.find("topsecret")) << out;
  }
}

// A user locked out after their own failures, and one who never failed
// behind an address locked for everyone: each refusal keeps its count and
// minutes and says whom the lock shuts out; SIGHUP counts the locks it
// lifts (each failed user's at the address, and the address's).
TEST_F(KmsdWords, LockedOutLoginSaysWhomTheLockShutsOut) {
  DaemonOptions o;
  o.users = "[alice]\npwd=alice-pw\nuid=0\ngid=0\n[bob]\npwd=bob-pw\nuid=0\ngid=0\n";
  // One failure locks a user at an address, four the address.
  o.server = "login_fail_count=1\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  TempDir src;
  WriteFile(src.path() + "/a.txt", "a\n");
  auto login = [&](const std::string &userinfo) {
    return RunKmcp({"mode=cp", "if=" + src.path(), "of=" + d.Url(userinfo) + "x"});
  };
  const std::string where = "kmp://alice@127.0.0.1:" + std::to_string(d.port());
  KmcpResult r = login("alice:wrong");
  EXPECT_EQ("error: " + where + ": login as [alice] refused: Wrong user or password\n", r.err);
  struct Case {
    const char *what;
    std::string userinfo;
    std::string head;  // the refusal's start, up to the minutes
    std::string tail;  // after the minutes
  } cases[] = {
      {"the user's own lock", "alice:alice-pw", "login as [alice] refused: Login failed 1 times, Please try again in ",
       " minutes. This user is locked out at your address after too many failed logins.\n"},
      {"the address's lock", "bob:bob-pw", "login as [bob] refused: Login failed 4 times, Please try again in ",
       " minutes. Your address is locked out for every user after too many failed logins from it.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.userinfo == "bob:bob-pw") {
      // Three more failures, of users who are not bob, lock the address.
      for (const char *guess : {"carol:x", "dave:y", "erin:z"}) EXPECT_EQ(1, login(guess).status);
    }
    r = login(c.userinfo);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.head)) << r.err;
    EXPECT_TRUE(EndsWith(r.err, c.tail)) << r.err;
    EXPECT_EQ(1, CountLines(r.err, "refused")) << r.err;
  }
  ASSERT_TRUE(d.child().Signal(SIGHUP));
  EXPECT_TRUE(LogShows(d, "SIGHUP: failed-login counts cleared, 5 lock-outs lifted")) << d.Log();
  EXPECT_EQ(0, login("bob:bob-pw").status);
}

// ls, statfs, a download and a first upload over kmp and kmps: every
// session the runs opened, the measurement of the round trip aside
// included, ends as ended by the client; and a probe that connects to the
// TLS port and closes is no failed handshake.
TEST_F(KmsdWords, CleanRunsEndEverySessionAsEndedByTheClient) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is missing: no test certificate";
  DaemonOptions o;
  o.users = "[alice]\npwd=alice-pw\nuid=0\ngid=0\n";
  o.tls = true;
  o.log = "level=info";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  MakeDir(d.root() + "/pub");
  WriteFile(d.root() + "/pub/f.txt", "served\n");
  TempDir src, dst;
  WriteFile(src.path() + "/a.txt", "a\n");
  WriteFile(src.path() + "/b.txt", "b\n");
  int runs = 0;
  for (const bool tls : {false, true}) {
    const std::string url = d.Url("alice:alice-pw", tls);
    const std::string tag = tls ? "kmps" : "kmp";
    const std::vector<std::vector<std::string>> argvs = {
        {"mode=ls", "if=" + url + "pub", "olist=none"},
        {"mode=statfs", "if=" + url + "pub"},
        {"mode=cp", "if=" + url + "pub", "of=" + dst.path() + "/" + tag},
        {"mode=cp", "if=" + src.path(), "of=" + url + "up_" + tag},
    };
    for (const auto &argv : argvs) {
      SCOPED_TRACE(tag + " " + argv[0]);
      const KmcpResult r = RunKmcp(argv);
      EXPECT_EQ(0, r.status) << r.err;
      runs++;
    }
  }
  // A port probe: connect to the TLS port and close without a byte.
  const int fd = Dial(d.tls_port());
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(LogShows(d, "peer 127.0.0.1 closed the connection before the TLS handshake was done")) << d.Log();
  EXPECT_EQ(0, d.Stop());
  const std::string log = d.Log();
  EXPECT_GE(CountLines(log, "(ended by the client)"), runs) << log;
  EXPECT_EQ(0, CountLines(log, "(broken off)")) << log;
  EXPECT_EQ(0, CountLines(log, "TLS handshake failed")) << log;
  EXPECT_EQ(0, CountLines(log, "mbedtls_ssl_handshake")) << log;
}

// A refusal to a read-only user, a path the user may not read, a full
// disk: one line each at info with the user, the address, the operation,
// the path and the reason; the client's own line says the user is
// read-only. Many refusals of one kind are folded into a count.
TEST_F(KmsdWords, RefusedAndFailedFileOperationsAreLoggedWithUserAddressPathAndReason) {
  DaemonOptions o;
  o.users =
      "[alice]\npwd=alice-pw\nuid=0\ngid=0\n[reader]\npwd=reader-pw\nread_only=1\nuid=0\ngid=0\n"
      "[plain]\npwd=plain-pw\nuid=65534\ngid=65534\n";
  o.log = "level=info";
  // One window of the log's cap for the whole test: a window that ends
  // inside a case writes its count early and starts a new fold.
  o.test = "oplog_window=3600";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  const bool root = geteuid() == 0;
  MakeDir(d.root() + "/shut");
  chmod((d.root() + "/shut").c_str(), 0700);
  WriteFile(d.root() + "/shut/x", "x\n");
  MakeDir(d.root() + "/locked");
  chmod((d.root() + "/locked").c_str(), 0755);
  // A small file system to fill; only root may mount one.
  MakeDir(d.root() + "/full");
  const bool mounted = root && mount("tmpfs", (d.root() + "/full").c_str(), "tmpfs", 0, "size=256k") == 0;
  // Directories that are there: a read-only user's files fail at their
  // own open, not at a directory made first.
  MakeDir(d.root() + "/ro_small");
  MakeDir(d.root() + "/ro_big");
  TempDir src, big, dst, many;
  WriteFile(src.path() + "/a.txt", "a\n");
  WriteFile(big.path() + "/big", std::string(3 << 20, 'b'));
  for (int i = 0; i < 200; i++) WriteFile(many.path() + "/f" + std::to_string(i), std::string(2000, 's'));
  struct Case {
    const char *what;
    bool needs_root, needs_mount;
    std::vector<std::string> argv;
    std::string err;   // a line of standard error ("" none checked)
    std::string line;  // the log line
  } cases[] = {
      {"a read-only user", false, false, {"mode=cp", "if=" + src.path(), "of=" + d.Url("reader:reader-pw") + "ro"},
       "error: mkdirs [kmp://reader@127.0.0.1:" + std::to_string(d.port()) + "/ro]: Access denied: the user is "
       "read-only",
       "peer 127.0.0.1: user [reader] create [/ro] refused: Access denied: the user is read-only"},
      // The daemon judges whether its user may write there before the run
      // writes: the operation in words, never the name of a call.
      {"a directory the user may not write", true, false,
       {"mode=cp", "if=" + src.path(), "of=" + d.Url("plain:plain-pw") + "locked"},
       "opendir [/locked] error: Permission denied",
       "peer 127.0.0.1: user [plain] directory access [/locked] refused: Permission denied"},
      {"a path the user may not read", true, false,
       {"mode=cp", "if=" + d.Url("plain:plain-pw") + "shut/x", "of=" + dst.path() + "/x"}, "",
       "peer 127.0.0.1: user [plain] stat [/shut/x] refused: Access denied."},
      {"a full disk", true, true, {"mode=cp", "if=" + big.path(), "of=" + d.Url("alice:alice-pw") + "full/y"}, "",
       "peer 127.0.0.1: user [alice] write [/full/y/big] failed: Disk is full."},
      // A file of a few bytes goes in a batch, a large one by its own open:
      // the client's line for either is the daemon's reply.
      {"a read-only user's small file", false, false,
       {"mode=cp", "if=" + src.path(), "of=" + d.Url("reader:reader-pw") + "ro_small"},
       "write_add_list [/ro_small] error: Access denied: the user is read-only (the daemon refused the batch write "
       "of the small files in that directory)",
       "peer 127.0.0.1: user [reader] batch write [/ro_small] refused: Access denied: the user is read-only"},
      {"a read-only user's large file", false, false,
       {"mode=cp", "if=" + big.path(), "of=" + d.Url("reader:reader-pw") + "ro_big"},
       "o_open [/ro_big/big] error: Access denied: the user is read-only", ""},
      // The batch's files each fail inside the daemon's batch service: as
      // the full disk's write above, with the path below the user's root,
      // folded into that line's count.
      {"a full disk under a batch of small files", true, true,
       {"mode=cp", "if=" + many.path(), "of=" + d.Url("alice:alice-pw") + "full/z"}, "",
       "peer 127.0.0.1: user [alice] write: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needs_root && !root) || (c.needs_mount && !mounted)) {
      std::cerr << "case [" << c.what << "] skipped: needs root" << (c.needs_mount ? " and a tmpfs mount" : "")
                << "\n";
      continue;
    }
    // Counted in this case's part of the log: a slow run lets an earlier
    // case fail more often, and its count line may read like this one's.
    const size_t from = d.Log().size();
    const KmcpResult r = RunKmcp(c.argv);
    EXPECT_NE(0, r.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(1, CountLines(r.err, c.err)) << r.err;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(LogShows(d, c.line)) << d.Log();
      EXPECT_EQ(1, CountLines(d.Log().substr(from), c.line)) << d.Log();
    }
  }
  if (mounted) umount2((d.root() + "/full").c_str(), MNT_DETACH);

  // A flood: many refused requests of one session give one line and a
  // count, not a line each.
  kmsd_cli_ctx_t *c = nullptr;
  vperror_t err{};
  c = kmsd_cli_connect(d.Url("reader:reader-pw").c_str(), &err);
  ASSERT_NE(nullptr, c) << err.msg;
  for (int i = 0; i < 200; i++) EXPECT_NE(0, kmsd_cli_mkdirs(c, ("/flood/d" + std::to_string(i)).c_str()));
  kmsd_cli_exit(c);
  const std::string head = "peer 127.0.0.1: user [reader] mkdirs";
  ASSERT_TRUE(LogShows(d, head + ": 199 more like the last, the latest [/flood/d199]")) << d.Log();
  EXPECT_EQ(1, CountLines(d.Log(), head + " [/flood/d0] refused: Access denied: the user is read-only")) << d.Log();
  EXPECT_EQ(2, CountLines(d.Log(), head)) << d.Log();
}

// A client's refusals come from whichever of its connections carries the
// work: the count folded into the last line is written when the session
// that added to it ends, not when one of the client's other sessions does.
TEST_F(KmsdWords, AFoldedCountIsWrittenWhenTheSessionAddingToItEnds) {
  DaemonOptions o;
  o.users = "[reader]\npwd=reader-pw\nread_only=1\nuid=0\ngid=0\n";
  o.log = "level=info";
  o.test = "oplog_window=3600";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  vperror_t err{};
  kmsd_cli_ctx_t *busy = kmsd_cli_connect(d.Url("reader:reader-pw").c_str(), &err);
  ASSERT_NE(nullptr, busy) << err.msg;
  for (int i = 0; i < 5; i++) EXPECT_NE(0, kmsd_cli_mkdirs(busy, ("/fold/d" + std::to_string(i)).c_str()));
  kmsd_cli_ctx_t *other = kmsd_cli_connect(d.Url("reader:reader-pw").c_str(), &err);
  ASSERT_NE(nullptr, other) << err.msg;
  kmsd_cli_exit(other);
  ASSERT_TRUE(LogShows(d, "ended by the client")) << d.Log();
  for (int i = 5; i < 10; i++) EXPECT_NE(0, kmsd_cli_mkdirs(busy, ("/fold/d" + std::to_string(i)).c_str()));
  kmsd_cli_exit(busy);
  const std::string head = "peer 127.0.0.1: user [reader] mkdirs";
  ASSERT_TRUE(LogShows(d, head + ": 9 more like the last, the latest [/fold/d9]")) << d.Log();
  EXPECT_EQ(2, CountLines(d.Log(), head)) << d.Log();
}

// Refusals past the log's cap (20 lines a window, here a window of 5 s)
// are counted, not logged, however they alternate: two users' refusals in
// turn, which no fold joins, give 20 lines in the window and one line of
// the count when it ends, and a refusal after it has its line again.
TEST_F(KmsdWords, RefusalsPastTheLogCapAreCountedNotLogged) {
  constexpr int kWindowS = 5;
  constexpr int kEach = 30;
  DaemonOptions o;
  o.users = "[ro1]\npwd=ro1-pw\nread_only=1\nuid=0\ngid=0\n[ro2]\npwd=ro2-pw\nread_only=1\nuid=0\ngid=0\n";
  o.log = "level=info";
  o.test = "oplog_window=" + std::to_string(kWindowS);
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  vperror_t err{};
  kmsd_cli_ctx_t *c1 = kmsd_cli_connect(d.Url("ro1:ro1-pw").c_str(), &err);
  ASSERT_NE(nullptr, c1) << err.msg;
  kmsd_cli_ctx_t *c2 = kmsd_cli_connect(d.Url("ro2:ro2-pw").c_str(), &err);
  ASSERT_NE(nullptr, c2) << err.msg;
  const std::string refused = "] mkdirs [";
  const std::string folded = "] mkdirs: ";
  // The first refusal opens the window.
  const uint64_t t0 = os_monotonic_ms();
  for (int i = 0; i < kEach; i++) {
    EXPECT_NE(0, kmsd_cli_mkdirs(c1, ("/b/a" + std::to_string(i)).c_str()));
    EXPECT_NE(0, kmsd_cli_mkdirs(c2, ("/b/b" + std::to_string(i)).c_str()));
  }
  const std::string in_window = d.Log();
  ASSERT_LT(os_monotonic_ms() - t0, (uint64_t)kWindowS * 1000u) << "the burst outlasted the window";
  EXPECT_EQ(20, CountLines(in_window, refused) + CountLines(in_window, folded)) << in_window;
  // The window's end logs what it did not.
  const std::string not_logged = " more refused or failed file operations not logged (over 20 lines in " +
                                 std::to_string(kWindowS) + " s)";
  bool ended = false;
  for (int i = 0; i < (kWindowS + 5) * 10 && !ended; i++) {
    ended = d.Log().find(not_logged) != std::string::npos;
    if (!ended) usleep(100000);
  }
  std::string log = d.Log();
  ASSERT_TRUE(ended) << log;
  // Every refusal is a line, folded into a count, or counted as not logged.
  long long accounted = CountLines(log, refused);
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t fold = line.find(folded);
    if (fold != std::string::npos) accounted += atoll(line.c_str() + fold + folded.size());
    const size_t drop = line.find(not_logged);
    if (drop != std::string::npos) accounted += atoll(line.c_str() + line.rfind(' ', drop - 1) + 1);
  }
  EXPECT_EQ(2 * kEach, accounted) << log;
  EXPECT_NE(0, kmsd_cli_mkdirs(c1, "/b/after"));
  EXPECT_TRUE(LogShows(d, "peer 127.0.0.1: user [ro1] mkdirs [/b/after] refused: Access denied: the user is read-only"))
      << d.Log();
  kmsd_cli_exit(c1);
  kmsd_cli_exit(c2);
  EXPECT_EQ(0, d.Stop());
}

}  // namespace
}  // namespace kmsd_words_e2e
