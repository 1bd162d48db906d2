// The built kmsd against the client library: logins over kmp and kmps with
// and without credentials, through HTTP CONNECT and SOCKS5 proxies, the side
// set-up requests, refusals (password, version, lockout, connection cap),
// the stop and reload signals, and that no secret reaches the daemon's log.
#include <string.h>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpwd/libpwd.h"

namespace {

using namespace kmsd_e2e;

const char *kUsers =
    "[alice]\npwd=s3cret-pw\nowners=1\n"
    "[bob]\npwd=bobs-pw\nroot=sub\nowners=1\n";

class KmsdE2e : public ClientSuite {
 protected:
  void SetUp() override {
    ClientSuite::SetUp();
    memset(&err_, 0, sizeof(err_));
  }
  kmsd_cli_ctx_t *Connect(const std::string &url) { return kmsd_cli_connect(url.c_str(), &err_); }
  // Retries while the daemon still counts a connection that just closed.
  kmsd_cli_ctx_t *ConnectWhenFree(const std::string &url) {
    kmsd_cli_ctx_t *c = nullptr;
    for (int i = 0; i < 100 && c == nullptr; i++) {
      c = Connect(url);
      if (c == nullptr && err_.code != VERR_TOO_MANY_CONNECTIONS) break;
      if (c == nullptr) usleep(50000);
    }
    return c;
  }

  // What a remote side's set-up asks: root entry, file system, an id.
  void ExpectSideSetUp(kmsd_cli_ctx_t *c, const std::string &root) {
    os_stat_t st{};
    ASSERT_EQ(0, cli_stat(c, "/", &st));
    EXPECT_EQ(OS_FILE_TYPE_DIR, st.type & OS_FILE_TYPE_MASK);
    EXPECT_EQ((uint64_t)Stat(root).st_ino, st.ino);
    os_statfs_t sf{};
    ASSERT_EQ(0, cli_statfs(c, "/", &sf));
    EXPECT_GT(sf.total_bytes, 0u);
    // A destination root not made yet is measured on what exists above it.
    os_statfs_t missing{};
    ASSERT_EQ(0, cli_statfs(c, "/not/made/yet", &missing));
    EXPECT_EQ(sf.total_bytes, missing.total_bytes);
    char line[4096] = "";
    int n = 0;
    ASSERT_EQ(0, cli_ioctl2(c, 0, 10006, "/\t1", -1, line, sizeof(line) - 1, &n));
    line[n] = '\0';
    os_dirent_t e{};
    cli_dirent_parse(&e, 1, line);
    EXPECT_EQ(OS_FILE_TYPE_DIR, e.st.type & OS_FILE_TYPE_MASK);
    EXPECT_EQ((uint64_t)Stat(root).st_ino, e.st.ino);
    char info[512] = "";
    ASSERT_EQ(0, kmsd_cli_info(c, info, sizeof(info)));
    for (const char *key : {"ver=[", "plat=[linux]", "arch=[", "bit=[", "order=[", "is_root=[", "log_file=["})
      EXPECT_NE(nullptr, strstr(info, key)) << key << " in " << info;
    char id[32] = "";
    ASSERT_EQ(0, cli_ioctl2(c, 0, 12, "uid\troot", -1, id, sizeof(id) - 1, &n));
    EXPECT_STREQ("0", id);
  }

  vperror_t err_;
};

TEST_F(KmsdE2e, LogsInWithAndWithoutCredentialsAndServesTheSideSetUp) {
  struct Case {
    const char *what;
    const char *users;
    int proto;
    const char *userinfo;
    const char *root;  // below the export root
  } cases[] = {
      {"no credentials needed", "", 2, "", ""},
      {"key login", kUsers, 2, "alice:s3cret-pw", ""},
      {"{SHA} password login", kUsers, 1, "alice:s3cret-pw", ""},
      {"user with a root of its own", kUsers, 2, "bob:bobs-pw", "sub"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.users = cs.users;
    o.server = "proto=" + std::to_string(cs.proto);
    Daemon d(o);
    MakeDir(d.root() + "/sub");
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_cli_ctx_t *c = Connect(d.Url(cs.userinfo));
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg << "\n" << d.Log();
    EXPECT_EQ(cs.proto, c->proto);
    EXPECT_STREQ("1.8.5", c->ver);
    EXPECT_EQ(0, c->is_windows);
    ExpectSideSetUp(c, d.root() + (cs.root[0] ? std::string("/") + cs.root : ""));
    const std::string lkey = c->lkey;
    EXPECT_EQ(0, kmsd_cli_exit(c));
    EXPECT_EQ(0, d.Stop());
    const std::string log = d.Log();
    char sha[LIBPWD_SHA_FORM_SIZE];
    libpwd_sha_form("s3cret-pw", sha, sizeof(sha));
    for (const std::string &secret : {std::string("s3cret-pw"), std::string("bobs-pw"), lkey, std::string(sha)}) {
      if (secret.empty()) continue;
      EXPECT_EQ(std::string::npos, log.find(secret)) << "secret in the log";
    }
  }
}

TEST_F(KmsdE2e, LogsInOverTls) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  struct Case {
    const char *what;
    const char *users;
    const char *userinfo;
  } cases[] = {
      {"no credentials needed", "", ""},
      {"key login", kUsers, "alice:s3cret-pw"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.users = cs.users;
    o.tls = true;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_cli_ctx_t *c = Connect(d.Url(cs.userinfo, true));
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg << "\n" << d.Log();
    EXPECT_NE(nullptr, c->net.tls);
    ExpectSideSetUp(c, d.root());
    EXPECT_EQ(0, kmsd_cli_exit(c));
    // The plain port still answers beside the TLS one.
    c = Connect(d.Url(cs.userinfo));
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
    EXPECT_EQ(nullptr, c->net.tls);
    kmsd_cli_exit(c);
    EXPECT_EQ(0, d.Stop());
  }
}

TEST_F(KmsdE2e, CodecIsChosenByNameAndAnUnknownOneIsRefused) {
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start()) << d.Log();
  for (const char *pack : {"none", "lz4"}) {
    SCOPED_TRACE(pack);
    kmsd_cli_ctx_t *c = Connect(d.Url("", false, std::string("pack=") + pack));
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
    // Requests after the switch are still understood.
    os_stat_t st{};
    EXPECT_EQ(0, cli_stat(c, "/", &st));
    kmsd_cli_exit(c);
  }
  EXPECT_EQ(nullptr, Connect(d.Url("", false, "pack=zstd9")));
  EXPECT_EQ(VERR_NOT_SUPPORTED, err_.code);
  EXPECT_NE(std::string::npos, std::string(err_.msg).find("unsupported codec")) << err_.msg;
}

TEST_F(KmsdE2e, TestHooksBreakTheConnectionOnlyWhenSet) {
  struct Case {
    const char *what;
    const char *test;
    bool connects;
  } cases[] = {
      {"no hook", "", true},
      {"first reply corrupted", "bad_reply=1", false},
      {"dropped after the first request", "drop_after=1", false},
      {"dropped after the whole connect", "drop_after=7", true},
      {"other platform", "plat=windows", true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.test = cs.test;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_cli_ctx_t *c = Connect(d.Url());
    EXPECT_EQ(cs.connects, c != nullptr) << err_.code << " " << err_.msg;
    if (c != nullptr) {
      EXPECT_EQ(strcmp(cs.test, "plat=windows") == 0, c->is_windows != 0);
    }
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdE2e, ReachesTheDaemonThroughProxies) {
  struct Case {
    const char *what;
    const char *program;
    const char *scheme;
  } cases[] = {
      {"HTTP CONNECT", "tinyproxy", "http"},
      {"SOCKS5", "microsocks", "socks5"},
  };
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  int ran = 0;
  std::string missing;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string prog = FindProgram(cs.program);
    if (prog.empty()) {
      missing += std::string(" ") + cs.program;
      continue;
    }
    Child proxy;
    std::string out;
    const std::string query = StartProxy(proxy, cs.program, prog, cs.scheme, d.dir(), &out);
    ASSERT_FALSE(query.empty()) << ReadFile(out);
    kmsd_cli_ctx_t *c = Connect(d.Url("alice:s3cret-pw", false, query));
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg << "\n" << ReadFile(out);
    ExpectSideSetUp(c, d.root());
    kmsd_cli_exit(c);
    proxy.Stop(SIGTERM);
    ran++;
  }
  if (ran == 0) GTEST_SKIP() << "no proxy program installed:" << missing;
  if (!missing.empty()) std::cout << "[ NOTE     ] not installed, cases skipped:" << missing << "\n";
}

TEST_F(KmsdE2e, WrongPasswordIsRefusedAsALoginNamingTheUser) {
  for (int proto : {1, 2}) {
    SCOPED_TRACE(proto);
    DaemonOptions o;
    o.users = kUsers;
    o.server = "proto=" + std::to_string(proto);
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    for (const char *userinfo : {"alice:wrong", "nobody:s3cret-pw"}) {
      SCOPED_TRACE(userinfo);
      EXPECT_EQ(nullptr, Connect(d.Url(userinfo)));
      EXPECT_EQ(VERR_AUTHENTICATION_FAILED, err_.code);
      const std::string user = std::string(userinfo).substr(0, std::string(userinfo).find(':'));
      EXPECT_EQ("kmp://" + user + "@127.0.0.1:" + std::to_string(d.port()) + ": login as [" + user +
                    "] refused: " + LIBPWD_LOGIN_REFUSED,
                std::string(err_.msg));
    }
    // Without credentials the probe's answer ends the login.
    EXPECT_EQ(nullptr, Connect(d.Url()));
  }
}

TEST_F(KmsdE2e, ReportedVersionDecidesTheEngineGate) {
  struct Case {
    const char *ver;
    int gate;  // kmsd_cli_ver_gate against the engine's minimum
  } cases[] = {{"1.7.8", -1}, {"1.7.9", 0}, {"1.10.0", 0}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.ver);
    DaemonOptions o;
    o.test = std::string("ver=") + cs.ver;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_cli_ctx_t *c = Connect(d.Url());
    ASSERT_NE(nullptr, c) << err_.code << " " << err_.msg;
    EXPECT_STREQ(cs.ver, c->ver);
    EXPECT_EQ(cs.gate, kmsd_cli_ver_gate(c, KMSD_CLI_MIN_VERSION));
    if (cs.gate != 0) {
      EXPECT_EQ(VERR_NOT_IMPLEMENTED, err_.code);
      EXPECT_STREQ(KMSD_CLI_UPGRADE_MSG, err_.msg);
    }
    kmsd_cli_exit(c);
  }
}

TEST_F(KmsdE2e, LockoutRefusesAUserAtAnAddressAfterItsFailures) {
  for (int proto : {1, 2}) {
    SCOPED_TRACE(proto);
    DaemonOptions o;
    o.users = kUsers;
    // 100000 minutes in milliseconds pass 32 bits: the lock must not wrap.
    o.server = "proto=" + std::to_string(proto) + "\nlogin_fail_count=2\nlock_minutes=100000";
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    // An unknown user counts as much as a wrong password; the lock then
    // refuses even the right one.
    for (const char *user : {"alice", "nobody"}) {
      SCOPED_TRACE(user);
      for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nullptr, Connect(d.Url(std::string(user) + ":wrong")));
        EXPECT_EQ(LIBPWD_LOGIN_REFUSED, Refusal(err_.msg));
      }
      EXPECT_EQ(nullptr, Connect(d.Url(std::string(user) + ":s3cret-pw")));
      EXPECT_EQ(VERR_AUTHENTICATION_FAILED, err_.code);
      const std::string why = Refusal(err_.msg);
      EXPECT_EQ(0, why.rfind("Login failed 2 times, Please try again in ", 0)) << err_.msg;
      double minutes = 0;
      ASSERT_EQ(1, sscanf(why.c_str(), "Login failed 2 times, Please try again in %lf minutes", &minutes)) << err_.msg;
      EXPECT_GT(minutes, 99990.0);
      EXPECT_LE(minutes, 100000.0);
    }
  }
}

TEST_F(KmsdE2e, ClientOverTheCapIsRefusedAndTheOthersGoOn) {
  DaemonOptions o;
  o.server = "max_conn=1";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  // The start-up probe's connection may still hold the only place.
  kmsd_cli_ctx_t *first = ConnectWhenFree(d.Url());
  ASSERT_NE(nullptr, first) << err_.msg;
  EXPECT_EQ(nullptr, Connect(d.Url()));
  EXPECT_EQ(VERR_TOO_MANY_CONNECTIONS, err_.code);
  EXPECT_NE(std::string::npos, std::string(err_.msg).find("too many connections")) << err_.msg;
  // The first session was not disturbed.
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(first, "/", &st));
  kmsd_cli_exit(first);
  kmsd_cli_ctx_t *next = ConnectWhenFree(d.Url());
  ASSERT_NE(nullptr, next) << err_.msg;
  kmsd_cli_exit(next);
}

TEST_F(KmsdE2e, SighupReloadsUsersAndSigtermStopsWithStatusZero) {
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  kmsd_cli_ctx_t *open_session = Connect(d.Url("alice:s3cret-pw"));
  ASSERT_NE(nullptr, open_session) << err_.msg;
  WriteFile(d.users_path(), "[alice]\npwd=new-pw\nowners=1\n", 0600);
  ASSERT_TRUE(d.child().Signal(SIGHUP));
  bool reloaded = false;
  for (int i = 0; i < 100 && !reloaded; i++) {
    kmsd_cli_ctx_t *c = Connect(d.Url("alice:new-pw"));
    if (c != nullptr) {
      reloaded = true;
      kmsd_cli_exit(c);
    } else {
      usleep(50000);
    }
  }
  EXPECT_TRUE(reloaded) << d.Log();
  EXPECT_EQ(nullptr, Connect(d.Url("alice:s3cret-pw")));
  EXPECT_EQ(nullptr, Connect(d.Url("bob:bobs-pw")));
  // A reload that would make the table unsafe keeps the former one.
  chmod(d.users_path().c_str(), 0644);
  ASSERT_TRUE(d.child().Signal(SIGHUP));
  usleep(500000);
  kmsd_cli_ctx_t *c = Connect(d.Url("alice:new-pw"));
  EXPECT_NE(nullptr, c) << err_.msg;
  kmsd_cli_exit(c);
  // A session still open when the stop comes does not hold the daemon up.
  EXPECT_EQ(0, d.Stop(SIGTERM));
  kmsd_cli_free(open_session);
}

TEST_F(KmsdE2e, RefusesToStartOnAnUnsafeConfiguration) {
  struct Case {
    const char *what;
    std::vector<std::string> args;  // after the program
    int status;
  } cases[] = {
      {"unknown key", {"bogus=1"}, 1},
      {"no root", {"port=1"}, 2},
      {"root missing", {"root=/nonexistent/kmsd-root", "port=1"}, 2},
      {"no users on a public address", {"root=/tmp", "listen=0.0.0.0"}, 2},
      {"login time-out out of range", {"root=/tmp", "login_timeout=0"}, 2},
      {"per-address cap out of range", {"root=/tmp", "max_conn_per_ip=0"}, 2},
  };
  TempDir t;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<std::string> argv = {KMSD_BIN};
    argv.insert(argv.end(), cs.args.begin(), cs.args.end());
    Child ch;
    ASSERT_TRUE(ch.Start(argv, t / "out"));
    EXPECT_EQ(cs.status, ch.Wait()) << ReadFile(t / "out");
  }
  // A user table readable by others: the daemon says why and does not start.
  WriteFile(t / "users.ini", kUsers, 0640);
  Child ch;
  ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + t.path(), "users=" + (t / "users.ini"), "port=" + std::to_string(FreePort()),
                        "tls_port=0"},
                       t / "out"));
  EXPECT_EQ(2, ch.Wait());
  EXPECT_NE(std::string::npos, ReadFile(t / "out").find("chmod 600")) << ReadFile(t / "out");
}

// A misspelt key or section of the configuration file or the user table, a
// line that is no setting, an unknown log level, or a user's flag that is
// not 0 or 1, stops the start with a line naming the file, the place and
// the key: read as its default it would serve writes to a user or a daemon
// meant to be read-only, or a user the whole export. A key given again is
// named with both values (the last one counts: here a missing root).
TEST_F(KmsdE2e, SettingNotReadAsWrittenStopsTheStartNamingFileLineAndKey) {
  struct Case {
    const char *what;
    std::string ini;    // after [server] with its root
    std::string users;  // "": no user table
    std::string line;
  } cases[] = {
      {"server key", "readonly=1\n", "", "conf [INI]: [server] unknown key [readonly]"},
      {"section", "[sever]\nread_only=1\n", "",
       "conf [INI]: unknown section [sever]; the sections are [server], [log] and [test]"},
      {"test hook", "[test]\ndrop_afte=3\n", "", "conf [INI]: [test] unknown key [drop_afte]"},
      {"bare key", "read_only\n", "", "conf [INI]:5: [read_only] is no section, key=value or comment"},
      {"log level", "[log]\nlevel=verbose\n", "", "conf [INI]: [log] level=[verbose] is no log level"},
      {"section given twice", "[server]\nroot=/nonexistent/kmsd-root\n", "",
       "conf [INI]:6: [server] root= given again (first on line 2): [TMP] is dropped, the last one "
       "[/nonexistent/kmsd-root] is used"},
      {"user key", "", "[alice]\npwd=a-pw\nreadonly=1\n",
       "user table [USERS]: user [alice] unknown key [readonly]; the keys are pwd, root, read_only, owners, uid, gid"},
      {"user root misspelt", "", "[alice]\npwd=a-pw\nroto=sub\n", "user table [USERS]: user [alice] unknown key [roto]"},
      {"user bare key", "", "[alice]\npwd=a-pw\nread_only\n",
       "user table [USERS]:3: the line is no section, key=value or comment"},
      {"user flag in words", "", "[alice]\npwd=a-pw\nread_only=yes\n",
       "user table [USERS]: user [alice] read_only=[yes] must be 0 or 1"},
  };
  TempDir t;
  const std::string ini = t / "kmsd.ini";
  const std::string users = t / "users.ini";
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    std::string text = "[server]\nroot=" + t.path() + "\ntls_port=0\nport=" + std::to_string(FreePort()) + "\n";
    if (!cs.users.empty()) {
      WriteFile(users, cs.users, 0600);
      text += "users=" + users + "\n";
    }
    WriteFile(ini, text + cs.ini);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "conf=" + ini}, t / "out"));
    EXPECT_EQ(2, ch.Wait());
    std::string want = cs.line;
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"INI", ini}, {"USERS", users}, {"TMP", t.path()}}) {
      const size_t at = want.find("[" + from + "]");
      if (at != std::string::npos) want.replace(at + 1, from.size(), to);
    }
    EXPECT_NE(std::string::npos, ReadFile(t / "out").find(want)) << ReadFile(t / "out");
  }
}

// A key given twice on the daemon's command line: the last value counts
// (the start fails on the missing second root, not on the first), and the
// dropped value is named.
TEST_F(KmsdE2e, RepeatedKeyNamesTheDroppedValueAndTheLastWins) {
  TempDir t;
  Child ch;
  ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + t.path(), "root=/nonexistent/kmsd-root", "port=1", "tls_port=0"},
                       t / "out"));
  EXPECT_EQ(2, ch.Wait());
  const std::string out = ReadFile(t / "out");
  EXPECT_NE(std::string::npos, out.find("kmsd: warning: root= given twice: [" + t.path() +
                                        "] is dropped, the last one [/nonexistent/kmsd-root] is used\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("root [/nonexistent/kmsd-root] is not a directory")) << out;
}

// TLS the daemon was asked for but cannot serve stops the start with one
// line naming the keys; with none of tls_port, cert and key it serves plain
// connections and says so.
TEST_F(KmsdE2e, TlsAskedForWithoutCertificateAndKeyRefusesToStart) {
  TempDir t;
  WriteFile(t / "x.pem", "");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;  // 0: starts, stopped by the test
    std::string line;
  } cases[] = {
      {"tls_port without cert and key", {"tls_port=7001"}, 2,
       "[server] tls_port=7001 needs cert and key (PEM files); set both, or tls_port=0 for no TLS"},
      {"default tls_port given explicitly", {"tls_port=6686"}, 2, "[server] tls_port=6686 needs cert and key"},
      {"cert alone", {"cert=" + (t / "x.pem")}, 2, "[server] cert and key go together: cert is set, key is not"},
      {"key alone", {"tls_port=0", "key=" + (t / "x.pem")}, 2,
       "[server] cert and key go together: key is set, cert is not"},
      {"nothing of TLS", {}, 0, "no cert and key configured: serving plain connections only, no TLS"},
      {"tls_port=0", {"tls_port=0"}, 0, "serving plain connections only"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int port = FreePort();
    std::vector<std::string> argv = {KMSD_BIN, "root=" + t.path(), "port=" + std::to_string(port)};
    argv.insert(argv.end(), cs.args.begin(), cs.args.end());
    Child ch;
    ASSERT_TRUE(ch.Start(argv, t / "out"));
    if (cs.status == 0) {
      ASSERT_TRUE(WaitPort(port)) << ReadFile(t / "out");
      EXPECT_EQ(0, ch.Stop(SIGTERM));
    } else {
      EXPECT_EQ(cs.status, ch.Wait());
    }
    EXPECT_NE(std::string::npos, ReadFile(t / "out").find(cs.line)) << ReadFile(t / "out");
  }
}

// True once pid is gone or a zombie (an orphan may wait for its reaping).
bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// A test program killed midway (a CI time-out, a developer's Ctrl-C on a
// hung case) takes its daemons with it, also one whose sessions acted as a
// user: none is left holding a port and a temporary root.
TEST_F(KmsdE2e, DaemonOfAKilledTestProgramEndsWithIt) {
  DaemonOptions o;
  o.users = kUsers;
  Daemon d(o);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  const pid_t prog = fork();
  ASSERT_GE(prog, 0);
  if (prog == 0) {
    // The stand-in for the test program: it starts the daemon and waits.
    close(p[0]);
    const bool up = d.Start();
    const int32_t started[2] = {up ? (int32_t)d.child().pid() : 0, d.port()};
    (void)!write(p[1], started, sizeof(started));
    for (;;) pause();
  }
  close(p[1]);
  int32_t started[2] = {0, 0};
  const bool got = read(p[0], started, sizeof(started)) == (ssize_t)sizeof(started);
  close(p[0]);
  const pid_t kmsd = (pid_t)started[0];
  if (got && kmsd > 0) {
    // A session that switched to the user's identity before the end.
    kmsd_cli_ctx_t *c = Connect("kmp://alice:s3cret-pw@127.0.0.1:" + std::to_string(started[1]) + "/");
    EXPECT_NE(nullptr, c) << vperror_str(&err_);
    if (c != nullptr) kmsd_cli_free(c);
  }
  kill(prog, SIGKILL);
  waitpid(prog, nullptr, 0);
  ASSERT_TRUE(got && kmsd > 0) << "the daemon did not start";
  bool ended = false;
  for (int i = 0; i < 200 && !ended; i++) {
    ended = ProcessEnded(kmsd);
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "kmsd " << kmsd << " outlived the program that started it";
  if (!ended) kill(kmsd, SIGKILL);
}

}  // namespace
