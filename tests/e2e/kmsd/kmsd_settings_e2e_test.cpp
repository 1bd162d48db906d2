// Settings of the daemon and of kmps runs that must act or be refused: a
// key that is not the certificate's stops the start, a handshake that
// breaks is logged with its reason, --version works as -v, a run cut after
// the handshake is not told to use the scheme it used, and the known
// daemons file never makes a home directory appear.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmsd_settings_e2e {
namespace {

using namespace kmsd_e2e;

// The lines of text that hold part ("" counts every line).
int LinesWith(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.substr(at, nl - at).find(part) != std::string::npos) n++;
    at = nl + 1;
  }
  return n;
}

class KmsdSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  }
  // Makes a self-signed RSA pair named stem.pem / stem.key in dir.
  static bool MakePair(const std::string &dir, const std::string &stem) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + dir +
                            "/" + stem + ".key -out " + dir + "/" + stem + ".pem >" + dir + "/openssl.out 2>&1";
    return system(cmd.c_str()) == 0;
  }
};

// --version is -v, as for kmcp.
TEST_F(KmsdSettings, VersionWordsPrintTheVersion) {
  TempDir t;
  for (const char *word : {"-v", "--version"}) {
    SCOPED_TRACE(word);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, word}, t / "out"));
    EXPECT_EQ(0, ch.Wait());
    EXPECT_EQ("kmsd 1.8.5\n", ReadFile(t / "out"));
  }
}

// A key of another certificate, and a key file that holds no key, stop
// the start in one line naming both files: the daemon would otherwise
// serve a TLS port whose every handshake fails.
TEST_F(KmsdSettings, KeyThatIsNotTheCertificatesStopsTheStartInOneLine) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "no openssl command to make certificates";
  TempDir t;
  ASSERT_TRUE(MakePair(t.path(), "a")) << ReadFile(t / "openssl.out");
  ASSERT_TRUE(MakePair(t.path(), "b")) << ReadFile(t / "openssl.out");
  WriteFile(t / "empty.key", "");
  WriteFile(t / "users.ini", "[alice]\npwd=s3cret-pw\n", 0600);
  MakeDir(t / "root");
  const struct {
    const char *what;
    std::string cert, key, line;
  } cases[] = {
      {"another certificate's key", t / "a.pem", t / "b.key",
       "TLS key [" + (t / "b.key") + "] does not belong to cert [" + (t / "a.pem") + "]: "},
      {"no key in the file", t / "a.pem", t / "empty.key", "TLS key [" + (t / "empty.key") + "] cannot be loaded: "},
      {"a key where the cert goes", t / "a.key", t / "a.key", "TLS cert [" + (t / "a.key") + "] cannot be loaded: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + (t / "root"), "users=" + (t / "users.ini"),
                          "port=" + std::to_string(FreePort()),
                          "tls_port=" + std::to_string(FreePort()), "cert=" + c.cert, "key=" + c.key},
                         t / "out"));
    EXPECT_EQ(2, ch.Wait());
    const std::string out = ReadFile(t / "out");
    EXPECT_EQ(1, LinesWith(out, c.line)) << out;
    EXPECT_EQ(1, LinesWith(out, "")) << "one line only:\n" << out;
    EXPECT_EQ(std::string::npos, out.find("serving")) << out;
  }
  // The pair that belongs together serves.
  DaemonOptions o;
  o.tls = true;
  Daemon d(o);
  d.UseCert(t / "a.pem", t / "a.key");
  ASSERT_TRUE(d.Start()) << d.StartFailure();
}

// A handshake the TLS library refuses is logged with the library's reason,
// not as a bare "TLS handshake failed".
TEST_F(KmsdSettings, BrokenHandshakeIsLoggedWithItsReason) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "no openssl command to make certificates";
  DaemonOptions o;
  o.tls = true;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  {
    // A handshake record whose message is no client hello.
    const int fd = Dial(d.tls_port());
    ASSERT_GE(fd, 0);
    static const unsigned char kHello[] = {0x16, 3, 1, 0, 8, 9, 0, 0, 4, 'j', 'u', 'n', 'k'};
    ASSERT_EQ((ssize_t)sizeof(kHello), send(fd, kHello, sizeof(kHello), MSG_NOSIGNAL));
    char c;
    for (int waited = 0; waited < 5000 && recv(fd, &c, 1, MSG_DONTWAIT) != 0; waited += 20) usleep(20000);
    close(fd);
  }
  std::string log;
  for (int waited = 0; waited < 5000; waited += 20) {
    log = d.Log();
    if (log.find("TLS handshake failed") != std::string::npos) break;
    usleep(20000);
  }
  const size_t at = log.find("peer 127.0.0.1: TLS handshake failed: ");
  ASSERT_NE(std::string::npos, at) << log;
  const std::string reason = log.substr(at + 38, log.find('\n', at) - at - 38);
  EXPECT_GT(reason.size(), 3u) << log;
}

// A kmps run whose connection closes after the handshake, before the first
// reply, does not read "use kmps://": it used it.
TEST_F(KmsdSettings, KmpsRunCutBeforeTheFirstReplyIsNotToldToUseKmps) {
  if (!KmcpBuilt() || !Daemon::HaveOpenssl()) GTEST_SKIP() << "needs kmcp and openssl";
  DaemonOptions o;
  o.tls = true;
  o.users = "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n";
  // Every connection closes after its first request, that reply unsent.
  o.test = "drop_after=1";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "kmps" : "kmp");
    const KmcpResult r = RunKmcp({"mode=ls", "if=" + d.Url("alice:s3cret-pw", tls), "olist=none"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the connection closed before the first reply")) << r.err;
    if (tls)
      EXPECT_EQ(std::string::npos, r.err.find("use kmps://")) << r.err;
    else
      EXPECT_NE(std::string::npos, r.err.find("(use kmps://)")) << r.err;
  }
}

// The first connection to a kmps daemon records its certificate below the
// home directory, which it never makes: a run whose HOME is not there is
// refused naming the file and the home, and the home stays absent.
TEST_F(KmsdSettings, RecordingACertificateNeverMakesTheHomeDirectory) {
  if (!KmcpBuilt() || !Daemon::HaveOpenssl()) GTEST_SKIP() << "needs kmcp and openssl";
  DaemonOptions o;
  o.tls = true;
  o.users = "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  TempDir t;
  const std::string home = t / "nohome";
  KmcpOptions k;
  k.env = {"KM_CACHE", "XDG_CONFIG_HOME", "HOME=" + home};
  KmcpResult r = RunKmcp({"mode=ls", "if=" + d.Url("alice:s3cret-pw", true), "olist=none"}, k);
  EXPECT_EQ(1, r.status) << r.err;
  const std::string file = home + "/.cache/kmcp/known_daemons";
  EXPECT_NE(std::string::npos, r.err.find("known daemons [" + file + "] cannot be written: the home directory [" +
                                          home + "] does not exist, and it is not made for this file"))
      << r.err;
  EXPECT_EQ(1, LinesWith(r.err, "")) << r.err;
  EXPECT_FALSE(PathExists(home));
  // Once the home is there, the directories below it are made.
  MakeDir(home, 0700);
  r = RunKmcp({"mode=ls", "if=" + d.Url("alice:s3cret-pw", true), "olist=none"}, k);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, ReadFile(file).find("127.0.0.1:" + std::to_string(d.tls_port()) + " sha256:"));
}

// What a user without owners=1 meets on a daemon, each in words that say
// where: a path through a link that leads out of the user's root is named
// on the client with the reason and in the daemon's log with the user and
// the path; a device node the daemon refuses is named by the daemon's URL,
// not by a path that reads like this machine's /dev.
TEST_F(KmsdSettings, RefusalsOnADaemonSayWhoWhatAndWhere) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and the user's area";
  DaemonOptions o;
  o.users = "[alice]\npwd=s3cret-pw\nroot=alice\n";
  Daemon d(o);
  TempDir t;
  MakeDir(t / "outside");
  MakeDir(d.root() + "/alice");
  ASSERT_EQ(0, chown((d.root() + "/alice").c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink((t / "outside").c_str(), (d.root() + "/alice/out").c_str()));
  ASSERT_TRUE(d.Start()) << d.StartFailure();
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "src/dev/"}));
  ASSERT_EQ(0, mknod((t / "src/dev/null0").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  const std::string where = "kmp://alice@127.0.0.1:" + std::to_string(d.port());

  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src/f"), "of=" + d.Url("alice:s3cret-pw") + "out/x"});
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("error: " + where +
                "/out/x: not found: the path leads out of the user's root on the daemon (a \"..\" or a symbolic link "
                "that points outside)\n",
            r.err);
  EXPECT_FALSE(PathExists(t / "outside/x"));
  EXPECT_NE(std::string::npos, d.Log().find("peer 127.0.0.1: path outside the root refused: user [alice] path "
                                            "[/out/x] (a \"..\", an absolute path or a symbolic link that leads out "
                                            "of the user's root)"))
      << d.Log();

  r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d.Url("alice:s3cret-pw")});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(0u, r.err.rfind("mknod [" + where +
                                "/dev/null0] error: Operation not permitted: the daemon makes device nodes only for "
                                "an account with owners=1 (and only when it runs as root)\n",
                            0))
      << r.err;
  EXPECT_EQ("data", ReadFile(d.root() + "/alice/f"));
}

}  // namespace
}  // namespace kmsd_settings_e2e
