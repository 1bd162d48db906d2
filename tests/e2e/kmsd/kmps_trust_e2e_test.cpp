// The built kmcp and kmsd: which daemon certificates a kmps run accepts.
// Trust on first use through the known-daemons file, a pin, a CA file (with
// the host name checked), the same through proxies, concurrent recorders,
// and `kmsd fingerprint`. One set of certificates (ECDSA P-256, cheap to
// make) serves the whole program.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmps_trust_e2e {

using kmsd_e2e::Child;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;
using kmsd_e2e::FindProgram;
using kmsd_e2e::FreePort;

// The section name and pwd here must agree with kLogin. If they drift apart, the runs that should
// succeed fail at the login, which looks like a certificate problem.
constexpr const char *kUsers = "[alice]\npwd=Tru5t-pw\nowners=1\n";
constexpr const char *kLogin = "alice:Tru5t-pw";

// A CA, a certificate it signed for 127.0.0.1 (a) and a self-signed one for
// the same name (b), which also serves as a CA that signed nothing here.
struct Certs {
  // Holds the keys, requests, certificates and openssl output. It is declared first, so it exists
  // before the constructor body builds paths in it and is destroyed after the strings that name
  // them.
  TempDir dir;
  std::string failed;  // "" once all were made
  std::string ca, a, a_key, b, b_key;
  // Signed by the CA for addresses only: ip_ok names 127.0.0.1, ip_other
  // 10.9.8.7 (both in subjectAltName, with a common name that is no address).
  std::string ip_ok, ip_ok_key, ip_other, ip_other_key;
  std::string fp_a, fp_b;  // as openssl computes them

  // Makes everything in one pass and stops at the first command that fails. A constructor cannot
  // return a status, so the failure is left in failed, which SetUp asserts to be empty before a
  // test uses any path.
  Certs() {
    ca = dir / "ca.pem";
    a = dir / "a.pem";
    a_key = dir / "a.key";
    b = dir / "b.pem";
    b_key = dir / "b.key";
    // The -nodes option leaves the private keys unencrypted, so neither openssl nor the daemon has
    // to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string log = " >>'" + (dir / "openssl.out") + "' 2>&1";
    // The order matters: the CA's certificate and key come first because the later signing
    // commands read them. Elements of a braced list are evaluated left to right, and both
    // SignedForAddress calls run while the array is being built. They set the ip_ and key paths
    // and write their extension files before the first openssl command starts.
    const std::string cmds[] = {
        "openssl req -x509" + ec + "-days 2 -subj /CN=kmcp-test-ca -keyout '" + (dir / "ca.key") + "' -out '" + ca +
            "'",
        "openssl req" + ec + "-subj /CN=127.0.0.1 -keyout '" + a_key + "' -out '" + (dir / "a.csr") + "'",
        "openssl x509 -req -in '" + (dir / "a.csr") + "' -CA '" + ca + "' -CAkey '" + (dir / "ca.key") +
            "' -CAcreateserial -days 2 -out '" + a + "'",
        "openssl req -x509" + ec + "-days 2 -subj /CN=127.0.0.1 -keyout '" + b_key + "' -out '" + b + "'",
        SignedForAddress("ip_ok", "127.0.0.1", &ip_ok, &ip_ok_key),
        SignedForAddress("ip_other", "10.9.8.7", &ip_other, &ip_other_key),
    };
    for (const std::string &c : cmds) {
      // The parentheses make the redirection cover a whole chain joined by &&. Without them only
      // the last openssl of a SignedForAddress chain would write to the log, and an earlier
      // failure would leave no text for failed.
      if (system(("(" + c + ")" + log).c_str()) != 0) {
        failed = ReadFile(dir / "openssl.out");
        return;
      }
    }
    fp_a = OpensslFp(a);
    fp_b = OpensslFp(b);
    // An empty fingerprint has to count as a failure here. Searching a message for an empty string
    // always succeeds, so the tests would otherwise pass without comparing anything.
    if (fp_a.empty() || fp_b.empty()) failed = "openssl printed no fingerprint";
  }

  // The commands (joined by &&) that make a CA-signed certificate whose
  // subjectAltName holds the address alone.
  std::string SignedForAddress(const std::string &name, const std::string &addr, std::string *cert,
                               std::string *key) {
    *cert = dir / (name + ".pem");
    *key = dir / (name + ".key");
    const std::string ext = dir / (name + ".ext"), csr = dir / (name + ".csr");
    // The file is written now, although the returned commands run later. The signing step needs it
    // because openssl x509 -req takes the extensions to add from -extfile.
    WriteFile(ext, "subjectAltName=IP:" + addr + "\n");
    return "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=kmcp-" + name + " -keyout '" +
           *key + "' -out '" + csr + "' && openssl x509 -req -in '" + csr + "' -CA '" + ca + "' -CAkey '" +
           (dir / "ca.key") + "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + *cert + "'";
  }

  // "sha256:<hex>" from openssl's "sha256 Fingerprint=AB:CD:..." line.
  std::string OpensslFp(const std::string &cert) {
    const std::string out = dir / "fp.out";
    if (system(("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "' >'" + out + "' 2>&1").c_str()) != 0)
      return "";
    const std::string text = ReadFile(out);
    // Everything up to the first "=" is dropped, so the label's wording and case do not matter.
    // The rest of that line loses its colons and is lowered: "sha256 Fingerprint=AB:CD" would give
    // "abcd".
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return "";
    std::string hex;
    for (size_t i = eq + 1; i < text.size() && text[i] != '\n'; i++)
      if (text[i] != ':') hex += (char)tolower((unsigned char)text[i]);
    // A SHA-256 digest is 32 bytes, so 64 hex digits. Any other length means the output was not a
    // fingerprint, and the constructor turns the empty result into a failure.
    return hex.size() == 64 ? "sha256:" + hex : "";
  }

  // The set is made at the first call and kept until the program ends. A failed set is kept as
  // well, so later tests stop in SetUp with the same openssl output instead of trying again.
  static Certs *Get() {
    static std::unique_ptr<Certs> certs(new Certs);
    return certs.get();
  }
};

// Fixture that gives each test the shared certificates and the path of the known-daemons file
// below KM_CACHE. Several tests compare that whole file with the lines they expect, or expect it
// to be absent, so a test must start without lines left by another one.
class KmpsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KMCP();
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built";
    // This check stands before Certs::Get so that a machine without openssl skips the tests rather
    // than failing them on the certificates.
    if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "no openssl command to make the certificates";
    certs_ = Certs::Get();
    ASSERT_EQ(certs_->failed, "");
    cache_ = getenv("KM_CACHE");
    known_ = cache_ + "/known_daemons";
  }

  // A daemon that needs a login, serving cert (a or b) on tls_port (0: a free one).
  std::unique_ptr<Daemon> StartDaemon(bool cert_a, int tls_port = 0) {
    return cert_a ? StartDaemonWith(certs_->a, certs_->a_key, tls_port)
                  : StartDaemonWith(certs_->b, certs_->b_key, tls_port);
  }
  std::unique_ptr<Daemon> StartDaemonWith(const std::string &cert, const std::string &key, int tls_port = 0) {
    DaemonOptions o;
    o.users = kUsers;
    o.tls = true;
    auto d = std::make_unique<Daemon>(o);
    // The certificate and a fixed port are settings of the daemon about to run, so they are given
    // before Start.
    d->UseCert(cert, key);
    if (tls_port != 0) d->UseTlsPort(tls_port);
    // An EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    // After a failed start the test therefore goes on, and its later failures follow from this
    // one.
    EXPECT_TRUE(d->Start()) << d->Log();
    return d;
  }

  // The query is passed without its "?", and callers join several settings with "&". Nothing is
  // percent-encoded here, so file paths in a query stand as they are.
  static std::string Url(const std::string &host, int port, const std::string &query = "") {
    return "kmps://" + std::string(kLogin) + "@" + host + ":" + std::to_string(port) + "/" +
           (query.empty() ? "" : "?" + query);
  }

  // A listing needs both an accepted certificate and a login, so status 0 proves the two together.
  // The notice of a first connection is expected on standard error even with level=err.
  static KmcpResult Ls(const std::string &url, const KmcpOptions &o = {}) {
    return RunKmcp({"mode=ls", "if=" + url, "level=err"}, o);
  }

  // The complete line with its newline. Tests compare it for equality with all of standard error,
  // so an additional warning also fails them.
  static std::string Recorded(const std::string &name, const std::string &fp, const std::string &file) {
    return "kmps: first connection to " + name + ": recorded its certificate " + fp + " in " + file + "\n";
  }

  // The daemon's log once the session of the refused client has ended.
  static std::string LogAfterClose(Daemon &d) {
    // Polls every 50 ms for at most 5 seconds. Callers look for the absence of a login, which
    // means something only once the session is over. On a timeout the log so far is returned.
    for (int waited = 0; waited < 5000; waited += 50) {
      if (d.Log().find("session ends after") != std::string::npos) break;
      usleep(50000);
    }
    return d.Log();
  }

  // Borrowed from Certs::Get, which owns it; the fixture must not delete it.
  Certs *certs_ = nullptr;
  std::string cache_, known_;
};

TEST_F(KmpsTrust, FirstUseRecordsAndAnotherCertificateOnThePortIsRefusedBeforeTheLogin) {
  // The port is chosen up front because both daemons must use the same one. Records are kept by
  // host and port, so a second daemon on another port would simply be a new first connection.
  const int port = FreePort();
  const std::string name = "127.0.0.1:" + std::to_string(port);
  {
    std::unique_ptr<Daemon> d = StartDaemon(true, port);
    const KmcpResult first = Ls(Url("127.0.0.1", port));
    EXPECT_EQ(first.status, 0) << first.err << d->Log();
    EXPECT_EQ(first.err, Recorded(name, certs_->fp_a, known_));
    EXPECT_EQ(ReadFile(known_), name + " " + certs_->fp_a + "\n");
    struct stat st;
    ASSERT_EQ(stat(known_.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The file must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const KmcpResult again = Ls(Url("127.0.0.1", port));
    EXPECT_EQ(again.status, 0) << again.err;
    // Silence shows that the recorded line matched and that no second notice was given.
    EXPECT_EQ(again.err, "");
    // Proves that a login does leave this text in the log; without that, its absence from the
    // second daemon's log below would prove nothing.
    EXPECT_NE(d->Log().find("logged in"), std::string::npos) << "the log names logins:\n" << d->Log();
    // The port has to be free before the next daemon can listen on it.
    d->Stop();
  }
  std::unique_ptr<Daemon> other = StartDaemon(false, port);
  const KmcpResult refused = Ls(Url("127.0.0.1", port));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("the certificate of kmsd " + name + " has changed: it presents " + certs_->fp_b +
                             ", but " + certs_->fp_a + " is recorded for it in " + known_ +
                             " line 1. If the daemon's certificate was replaced on purpose, remove that line"),
            std::string::npos)
      << refused.err;
  const std::string log = LogAfterClose(*other);
  EXPECT_NE(log.find("connected over TLS"), std::string::npos) << log;
  // The TLS connection was made but no request followed, so the client turned away before sending
  // its login.
  EXPECT_NE(log.find("session ends after 0 requests"), std::string::npos) << log;
  EXPECT_EQ(log.find("logged in"), std::string::npos) << log;
  EXPECT_EQ(log.find("login of user"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(known_), name + " " + certs_->fp_a + "\n") << "a refusal changes nothing";

  // Emptying the file does what the message asks for, removing the recorded line. The next run is
  // then a first connection again and records the new certificate.
  WriteFile(known_, "");
  const KmcpResult after = Ls(Url("127.0.0.1", port));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, Recorded(name, certs_->fp_b, known_));
  EXPECT_EQ(ReadFile(known_), name + " " + certs_->fp_b + "\n");
}

TEST_F(KmpsTrust, PinOrCaDecideAndTheKnownFileIsNotConsulted) {
  // The daemon serves a: signed by the CA, for the name 127.0.0.1.
  std::unique_ptr<Daemon> d = StartDaemon(true);
  const int port = d->tls_port();
  const std::string name = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char *what;
    std::string host, query, ini;  // ini: [conf] lines of km_client.ini
    std::string error;             // "" = the run succeeds; else a text of the message
  } cases[] = {
      {"the certificate's pin", "127.0.0.1", "pin=" + certs_->fp_a, "", ""},
      {"another pin", "127.0.0.1", "pin=" + certs_->fp_b, "",
       "the certificate of kmsd " + name + " is " + certs_->fp_a + ", not the pinned " + certs_->fp_b},
      {"the CA that signed it", "127.0.0.1", "ca=" + certs_->ca, "", ""},
      {"a CA that did not sign it", "127.0.0.1", "ca=" + certs_->b, "",
       "the certificate of kmsd " + name + " (" + certs_->fp_a + ") does not verify against ca [" + certs_->b + "]: "},
      {"the signing CA, but the certificate is not for the name used", "localhost", "ca=" + certs_->ca, "",
       "the certificate of kmsd localhost:" + std::to_string(port) + " (" + certs_->fp_a +
           ") does not verify against ca [" + certs_->ca + "]: "},
      {"the ini's pin", "127.0.0.1", "", "pin=" + certs_->fp_a, ""},
      {"the ini's other pin", "127.0.0.1", "", "pin=" + certs_->fp_b, "not the pinned " + certs_->fp_b},
      {"the ini's CA", "127.0.0.1", "", "ca=" + certs_->ca, ""},
      {"the URL's pin before the ini's CA", "127.0.0.1", "pin=" + certs_->fp_a, "ca=" + certs_->b, ""},
  };
  TempDir conf_dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KmcpOptions o;
    // The directory is passed only to cases with ini lines, so a case without any cannot pick up a
    // file that another case wrote.
    if (!c.ini.empty()) {
      WriteFile(conf_dir / "km_client.ini", "[conf]\n" + c.ini + "\n");
      o.env = {"KM_ENV_CONF_DIR=" + conf_dir.path()};
    }
    const KmcpResult r = Ls(Url(c.host, port, c.query), o);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      // An empty standard error also rules out the first-connection notice: trust came from the
      // pin or the CA and not from recording.
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
  EXPECT_NE(access(known_.c_str(), F_OK), 0) << "a pin or a CA file leaves the known-daemons file alone";
}

// A daemon reached by its address: the CA check finds the address among
// the IP-address entries of the certificate's subjectAltName.
TEST_F(KmpsTrust, CaCheckOfAnAddressUsesTheIpEntriesOfTheCertificate) {
  // The common names of these two certificates are no addresses, so the accepted case can succeed
  // only through the subjectAltName entry.
  struct Case {
    const char *what;
    std::string cert, key;
    std::string error;  // "" = accepted
  } cases[] = {
      {"the address among its IP entries", certs_->ip_ok, certs_->ip_ok_key, ""},
      {"another address only", certs_->ip_other, certs_->ip_other_key,
       "but is not issued for the address 127.0.0.1: no IP-address entry of its subjectAltName, nor its common "
       "name, is that address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Daemon> d = StartDaemonWith(c.cert, c.key);
    const KmcpResult r = Ls(Url("127.0.0.1", d->tls_port(), "ca=" + certs_->ca));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err << d->Log();
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.status, 0);
      const std::string name = "127.0.0.1:" + std::to_string(d->tls_port());
      EXPECT_NE(r.err.find("the certificate of kmsd " + name + " ("), std::string::npos) << r.err;
      // Both certificates are signed by the CA, so the message has to say that the chain verifies
      // and that the address alone is wrong.
      EXPECT_NE(r.err.find(") chain-verifies against ca [" + certs_->ca + "] " + c.error), std::string::npos) << r.err;
      EXPECT_EQ(LogAfterClose(*d).find("logged in"), std::string::npos) << "refused before the login";
    }
  }
}

// km_client.ini can set the trust (pin, ca): it is read from the user's
// configuration directory or KM_ENV_CONF_DIR, never from the working
// directory, where a run started in someone else's directory would find it.
TEST_F(KmpsTrust, ClientIniInTheWorkingDirectoryIsIgnored) {
  std::unique_ptr<Daemon> d = StartDaemon(true);
  // The daemon serves certificate a while the ini pins b, so a run that reads the file must be
  // refused and a run that succeeds has not read it.
  const std::string ini = "[conf]\npin=" + certs_->fp_b + "\n";
  TempDir cwd, home, env_dir;
  WriteFile(cwd / "km_client.ini", ini);
  MakeDir(home / ".config");
  MakeDir(home / ".config/kmcp");
  const std::string refused = "not the pinned " + certs_->fp_b;
  // The order of the cases matters. The home directory keeps the ini written for the second case,
  // so the case with nothing but the working directory must run before it.
  struct Case {
    const char *what;
    std::string where;  // directory of the ini besides the working directory, "" none
    std::vector<std::string> env;
    bool read;
  } cases[] = {
      {"working directory only", "", {"HOME=" + home.path()}, false},
      {"user directory", home / ".config/kmcp", {"HOME=" + home.path()}, true},
      {"KM_ENV_CONF_DIR", env_dir.path(), {"HOME=" + home.path(), "KM_ENV_CONF_DIR=" + env_dir.path()}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.where.empty()) WriteFile(c.where + "/km_client.ini", ini);
    KmcpOptions o;
    o.cwd = cwd.path();
    o.env = c.env;
    // Overrides a value from the tester's own environment, which could move the user directory
    // away from .config below the temporary home.
    o.env.push_back("XDG_CONFIG_HOME=");
    const KmcpResult r = Ls(Url("127.0.0.1", d->tls_port()), o);
    if (c.read) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // Standard error need not be empty here, because an unpinned first connection prints its
      // notice; only the refusal must be missing.
      EXPECT_EQ(r.err.find(refused), std::string::npos) << r.err;
    }
  }
}

// Only ECDHE key exchange with AEAD ciphers, TLS 1.2 or later: a client
// that offers static RSA, CBC or an older protocol gets no session.
TEST_F(KmpsTrust, DaemonRefusesStaticRsaCbcAndOldProtocols) {
  if (FindProgram("openssl").empty()) GTEST_SKIP() << "no openssl command";
  std::unique_ptr<Daemon> d = StartDaemon(true);
  // The daemon's key is ECDSA, so the suites that must work are ECDHE-ECDSA ones. SECLEVEL=0
  // loosens the openssl client's own limits, which could otherwise keep it from offering TLS 1.1.
  struct Case {
    const char *what, *args;
    bool ok;
  } cases[] = {
      {"ECDHE-ECDSA with AES-GCM", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA with ChaCha20", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"static RSA with CBC", "-tls1_2 -cipher AES128-SHA", false},
      {"static RSA with GCM", "-tls1_2 -cipher AES256-GCM-SHA384", false},
      {"ECDHE with CBC", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false},
      {"TLS 1.1", "-tls1_1 -cipher ECDHE-ECDSA-AES128-SHA@SECLEVEL=0", false},
  };
  TempDir t;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = t / "s_client.out";
    // Standard input from /dev/null makes s_client end after the handshake instead of waiting for
    // something to send.
    const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(d->tls_port()) + " " + c.args +
                            " </dev/null >'" + out + "' 2>&1";
    const int rc = system(cmd.c_str());
    const std::string text = ReadFile(out);
    // A session counts only if openssl exits with 0 and does not report "(NONE)" as the cipher,
    // its wording when none was agreed.
    EXPECT_EQ(rc == 0 && text.find("Cipher is (NONE)") == std::string::npos, c.ok) << text;
  }
}

TEST_F(KmpsTrust, MalformedPinOrUnreadableCaFailBeforeConnecting) {
  // Nothing listens on the port: the message must be about the setting.
  const int port = FreePort();
  const std::string missing = cache_ + "/none.pem";
  // The first pin has the prefix but just four digits. The second has all 64 digits but loses its
  // prefix, since substr(7) cuts the seven characters of "sha256:".
  struct Case {
    std::string query, error;
  } cases[] = {
      // Each after the daemon's name: "error: kmps://...:PORT: ".
      {"pin=sha256:0123",
       ": pin [sha256:0123] from the URL is malformed: it must be \"sha256:\" and 64 hex digits"},
      {"pin=" + certs_->fp_a.substr(7), ": pin [" + certs_->fp_a.substr(7) + "] from the URL is malformed"},
      {"ca=" + missing, ": ca [" + missing + "] from the URL: No such file or directory"},
  };
  for (const Case &c : cases) {
    const KmcpResult r = Ls(Url("127.0.0.1", port, c.query));
    EXPECT_NE(r.status, 0) << c.query;
    EXPECT_NE(r.err.find(":" + std::to_string(port) + c.error), std::string::npos) << r.err;
    // A run that tried the unused port would fail too, so the status alone proves little. The
    // message must not speak of connecting at all.
    EXPECT_EQ(r.err.find("connect"), std::string::npos) << r.err;
  }
}

TEST_F(KmpsTrust, ThroughProxiesTheDaemonsOwnCertificateIsChecked) {
  struct Case {
    const char *what, *program, *scheme;
  } cases[] = {
      {"HTTP CONNECT", "tinyproxy", "http"},
      {"SOCKS5", "microsocks", "socks5"},
  };
  std::unique_ptr<Daemon> d = StartDaemon(true);
  const std::string name = "127.0.0.1:" + std::to_string(d->tls_port());
  // Counts the proxies that were installed and tried. One missing program is passed over, and the
  // test is skipped only if neither was found.
  int ran = 0;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string prog = FindProgram(cs.program);
    if (prog.empty()) continue;
    Child proxy;
    std::string out;
    const std::string query = kmsd_e2e::StartProxy(proxy, cs.program, prog, cs.scheme, d->dir(), &out);
    ASSERT_FALSE(query.empty()) << ReadFile(out);
    const KmcpResult first = Ls(Url("127.0.0.1", d->tls_port(), query));
    EXPECT_EQ(first.status, 0) << first.err << ReadFile(out);
    // The pin is deliberately the wrong one. The refusal then names the certificate the client
    // saw, which must be the daemon's own even though the connection went through a proxy.
    const KmcpResult pinned = Ls(Url("127.0.0.1", d->tls_port(), query + "&pin=" + certs_->fp_b));
    EXPECT_NE(pinned.status, 0);
    EXPECT_NE(pinned.err.find("is " + certs_->fp_a + ", not the pinned"), std::string::npos) << pinned.err;
    proxy.Stop(SIGTERM);
    ran++;
  }
  if (ran == 0) GTEST_SKIP() << "no proxy program installed";
  // Both routes reached the same daemon: one line.
  EXPECT_EQ(ReadFile(known_), name + " " + certs_->fp_a + "\n");
}

TEST_F(KmpsTrust, TwoRunsRecordingAtOnceEachLeaveTheirLine) {
  std::unique_ptr<Daemon> a = StartDaemon(true);
  std::unique_ptr<Daemon> b = StartDaemon(false);
  // Each result is written by one thread and read only after both joins, so no lock is needed.
  KmcpResult ra, rb;
  std::thread ta([&] { ra = Ls(Url("127.0.0.1", a->tls_port())); });
  std::thread tb([&] { rb = Ls(Url("127.0.0.1", b->tls_port())); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  const std::string la = "127.0.0.1:" + std::to_string(a->tls_port()) + " " + certs_->fp_a + "\n";
  const std::string lb = "127.0.0.1:" + std::to_string(b->tls_port()) + " " + certs_->fp_b + "\n";
  const std::string text = ReadFile(known_);
  // Either run may record first, so both orders are right. Comparing the whole text rules out a
  // lost, repeated or broken line.
  EXPECT_TRUE(text == la + lb || text == lb + la) << text;
  struct stat st;
  ASSERT_EQ(stat(known_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KmpsTrust, KmsdFingerprintPrintsWhatClientsRecord) {
  KmcpOptions o;
  // Makes RunKmcp start kmsd instead of kmcp, with the same capture of status and output.
  o.program = KMSD_BIN;
  const KmcpResult word = RunKmcp({"fingerprint", "cert=" + certs_->a}, o);
  EXPECT_EQ(word.status, 0) << word.err;
  EXPECT_EQ(word.out, certs_->fp_a + "\n");
  // From the configuration file, as the daemon would read it.
  TempDir dir;
  // Uses certificate b where the command-line case used a, so the printed fingerprint shows which
  // source was read.
  WriteFile(dir / "kmsd.ini", "[server]\ncert=" + certs_->b + "\nkey=" + certs_->b_key + "\n");
  const KmcpResult conf = RunKmcp({"fingerprint", "conf=" + (dir / "kmsd.ini")}, o);
  EXPECT_EQ(conf.status, 0) << conf.err;
  EXPECT_EQ(conf.out, certs_->fp_b + "\n");

  // Every failure must leave standard output empty, so a script that captures the fingerprint
  // never takes an error text for one. Each argument list needs a second item, since args[1]
  // labels a failed case.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"fingerprint", "cert=" + (dir / "none.pem")},
       "kmsd: cert [" + (dir / "none.pem") + "]: No such file or directory\n"},
      {{"fingerprint", "conf=" + (dir / "none.ini")},
       "kmsd: conf [" + (dir / "none.ini") + "]: No such file or directory\n"},
      {{"fingerprint", "cert=" + dir.path()}, "kmsd: cert [" + dir.path() + "]: not a regular file\n"},
      {{"fingerprint", "port=1"}, "kmsd: no cert configured ([server] cert or cert=PATH)\n"},
  };
  for (const Case &c : cases) {
    const KmcpResult r = RunKmcp(c.args, o);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace kmps_trust_e2e
