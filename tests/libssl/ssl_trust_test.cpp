// Fingerprint texts, the known-daemons file and the reading of the trust
// settings. The checks against live daemons are end-to-end cases
// (tests/e2e/kmsd/kmps_trust_e2e_test.cpp).
#include "libssl/ssl_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libkmcli/kmcli.h"
#include "support/client_cache.h"
#include "support/fixtures.h"

namespace ssl_trust_test {

// Both values have the prefix and 64 lower-case hex digits, the form ssl_fp_parse writes back, so
// file contents can be compared with them byte for byte. They already differ in the first digit.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(32, 'b') + std::string(32, '0');

// getline drops each line feed and adds no empty entry after a final one: "a\nb\n" gives two
// entries, and so does "a\nb". Two records run together, or one broken in two, therefore change
// the count.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(SslFp, ParseAcceptsOnlyThePrefixAnd64HexDigits) {
  // These are the same 64 digits in different case, so one expected text serves both accepted
  // rows.
  const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789AbCdEf";
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Two refused rows keep the right length, so counting characters is not enough: the "g" row has
  // 63 digits plus one letter, and the colon row has 2 + 1 + 61 = 64 characters.
  struct Case {
    const char *what;
    std::string text;
    bool ok;
  } cases[] = {
      {"lower-case digits", "sha256:" + lower, true},
      {"upper and mixed case digits (written back in lower case)", "sha256:" + hex, true},
      {"63 digits", "sha256:" + lower.substr(1), false},
      {"65 digits", "sha256:" + lower + "0", false},
      {"a digit that is no hex digit", "sha256:" + lower.substr(1) + "g", false},
      {"digits in pairs with colons", "sha256:" + lower.substr(0, 2) + ":" + lower.substr(2, 61), false},
      {"no prefix", lower, false},
      {"another digest's prefix", "sha1:" + lower, false},
      {"the prefix in upper case", "SHA256:" + lower, false},
      {"a blank after the digits", "sha256:" + lower + " ", false},
      {"the prefix alone", "sha256:", false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    // The buffer starts with other text, so a parser that returned 0 without writing to it would
    // fail the comparison below.
    char out[SSL_FP_SIZE] = "untouched";
    EXPECT_EQ(ssl_fp_parse(c.text.c_str(), out), c.ok ? 0 : -1) << c.what;
    if (c.ok) {
      EXPECT_EQ(std::string(out), "sha256:" + lower) << c.what;
    }
  }
  EXPECT_EQ(ssl_fp_parse(nullptr, nullptr), -1);
}

TEST(SslFp, DigestOfTheBytesIsWrittenWithThePrefixInLowerCaseHex) {
  char out[SSL_FP_SIZE];
  const unsigned char abc[] = {'a', 'b', 'c'};
  // Three bytes that are no certificate still give 0: the function hashes what it is given and
  // does not parse it. The expected value is the well-known SHA-256 test vector for "abc".
  ASSERT_EQ(ssl_fp_of_der(abc, sizeof(abc), out), 0);
  EXPECT_STREQ(out, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null output asks for the check alone, and the digest just written must pass it.
  EXPECT_EQ(ssl_fp_parse(out, nullptr), 0);
}

TEST(SslFp, CertFileThatCannotBeReadNamesPathAndReason) {
  TempDir dir;
  // The PEM markers are in place but the body does not decode, so this file opens and the error
  // has to come from parsing, unlike the absent none.pem.
  WriteFile(dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  char out[SSL_FP_SIZE];
  vperror_t err{};
  EXPECT_EQ(ssl_cert_file_fp((dir / "none.pem").c_str(), out, &err), -1);
  EXPECT_EQ(std::string(err.msg), "cert [" + (dir / "none.pem") + "]: No such file or directory");
  // Clearing the record keeps the first failure's message from satisfying the checks on the
  // second.
  err = vperror_t{};
  EXPECT_EQ(ssl_cert_file_fp((dir / "junk.pem").c_str(), out, &err), -1);
  // rfind with position 0 can match only at the start, so this is a prefix test. The words after
  // it come from elsewhere and are left open.
  EXPECT_EQ(std::string(err.msg).rfind("cert [" + (dir / "junk.pem") + "]: ", 0), 0u) << err.msg;
  // "cert [" is 6 characters and "]: " is 3, so a message longer than the path plus 9 has some
  // reason after the colon.
  EXPECT_GT(strlen(err.msg), (dir / "junk.pem").size() + 9) << "no reason given";
}

TEST(SslKnown, FirstUseRecordsALineInANewFileOnlyItsOwnerReadsThenMatches) {
  TempDir dir;
  // Neither cache nor sub exists yet, so the call has to make both before it can write the file.
  const std::string file = dir / "cache/sub/known_daemons";
  vperror_t err{};
  EXPECT_EQ(ssl_known_check(file.c_str(), "127.0.0.1:4433", kFpA.c_str(), nullptr, nullptr, &err),
            SSL_KNOWN_RECORDED)
      << err.msg;
  EXPECT_EQ(ReadFile(file), "127.0.0.1:4433 " + kFpA + "\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(ssl_known_check(file.c_str(), "127.0.0.1:4433", kFpA.c_str(), nullptr, nullptr, &err), SSL_KNOWN_MATCH);
  // Another port of the same host is another daemon.
  EXPECT_EQ(ssl_known_check(file.c_str(), "127.0.0.1:4434", kFpB.c_str(), nullptr, nullptr, &err),
            SSL_KNOWN_RECORDED);
  // The port 4433 line appears once: the match above added nothing.
  EXPECT_EQ(ReadFile(file), "127.0.0.1:4433 " + kFpA + "\n127.0.0.1:4434 " + kFpB + "\n");
}

TEST(SslKnown, AnotherCertificateIsRefusedNamingBothFingerprintsAndTheLineToRemove) {
  TempDir dir;
  const std::string file = dir / "known_daemons";
  // A comment, a line of another daemon and one without its final line feed.
  const std::string text = "# kept as it is\nother:1 " + kFpB + "\nhost.example:4433 " + kFpA;
  WriteFile(file, text);
  // Both outputs start with values the call must replace, so leaving them alone on a refusal would
  // show.
  int line = -1;
  char recorded[SSL_FP_SIZE] = "";
  vperror_t err{};
  EXPECT_EQ(ssl_known_check(file.c_str(), "host.example:4433", kFpB.c_str(), &line, recorded, &err), -1);
  EXPECT_EQ(err.code, VERR_AUTHENTICATION_FAILED);
  // Lines count from 1 and the comment line counts too, so the number is the one an editor shows
  // for the line to remove.
  EXPECT_EQ(line, 3);
  EXPECT_EQ(std::string(recorded), kFpA);
  EXPECT_EQ(std::string(err.msg), "the certificate of kmsd host.example:4433 has changed: it presents " + kFpB +
                                      ", but " + kFpA + " is recorded for it in " + file +
                                      " line 3. If the daemon's certificate was replaced on purpose, remove that "
                                      "line and connect again");
  EXPECT_EQ(ReadFile(file), text) << "a refusal changes nothing";

  // Recording another daemon keeps every line and ends the last one.
  EXPECT_EQ(ssl_known_check(file.c_str(), "new:1", kFpA.c_str(), nullptr, nullptr, &err), SSL_KNOWN_RECORDED);
  // The old text had no final line feed. Without the one put in first, the new name would run on
  // from the last fingerprint and spoil both records.
  EXPECT_EQ(ReadFile(file), text + "\nnew:1 " + kFpA + "\n");
}

TEST(SslKnown, ADirectoryThatCannotBeMadeIsAnErrorNamingThePath) {
  TempDir dir;
  // A regular file stands where the directory should be, so making it fails whatever rights the
  // test runs with.
  WriteFile(dir / "plain", "");
  const std::string file = dir / "plain/known_daemons";
  vperror_t err{};
  EXPECT_EQ(ssl_known_check(file.c_str(), "h:1", kFpA.c_str(), nullptr, nullptr, &err), -1);
  EXPECT_EQ(std::string(err.msg),
            "known daemons [" + file + "] cannot be written: directory [" + (dir / "plain") + "]: Not a directory");
}

// A home directory that does not exist (a system user's HOME=/nonexistent)
// is never made to hold the file: it would appear owned by whoever ran the
// program. The refusal names the file and the home, and what to give
// instead; the directories below an existing home are made as before.
TEST(SslKnown, AMissingHomeIsNeverMadeAndTheRefusalSaysWhere) {
  TempDir dir;
  const char *was = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer getenv gave. After this, was
  // only tells whether HOME had been set.
  const std::string saved = was != nullptr ? was : "";
  const std::string home = dir / "nohome";
  // HOME gets a trailing slash while the expected message names it without one, so the slash must
  // neither hide the missing home nor show in the text.
  setenv("HOME", (home + "/").c_str(), 1);
  const std::string file = home + "/.cache/kmcp/known_daemons";
  vperror_t err{};
  EXPECT_EQ(ssl_known_check(file.c_str(), "h:1", kFpA.c_str(), nullptr, nullptr, &err), -1);
  EXPECT_EQ(std::string(err.msg), "known daemons [" + file + "] cannot be written: the home directory [" + home +
                                      "] does not exist, and it is not made for this file (give a cache directory "
                                      "with KM_CACHE or [conf] cache_dir, or a pin= or ca=)");
  EXPECT_FALSE(PathExists(home));
  // Only the home itself is made here. The same call then succeeds, so it makes .cache and kmcp
  // below it on its own.
  MakeDir(home);
  EXPECT_EQ(ssl_known_check(file.c_str(), "h:1", kFpA.c_str(), nullptr, nullptr, &err), SSL_KNOWN_RECORDED);
  EXPECT_EQ(ReadFile(file), "h:1 " + kFpA + "\n");
  // An unset HOME is unset again, not left empty. The checks above are EXPECTs, which do not
  // return early, so a failed one still reaches this.
  if (was != nullptr)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

// Processes that record at the same moment each leave their line, and the
// file never holds a torn or lost one.
TEST(SslKnown, ConcurrentRecordersEachLeaveOneWholeLine) {
  constexpr int kProcs = 8;
  for (int round = 0; round < 3; round++) {
    // Each round has a fresh directory, so the processes compete to create the file as well as to
    // add to it.
    TempDir dir;
    const std::string file = dir / "known_daemons";
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; i++) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A read on the pipe ends only when every copy of the write end is closed. A child that
        // kept its own copy would wait for itself for ever and hold up its siblings too.
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // returns once the parent closes its end
        vperror_t err{};
        const std::string name = "daemon" + std::to_string(i) + ":443";
        // A failed EXPECT in a child would not reach the parent, so the result travels as the exit
        // status. _exit also skips the exit handlers and stdio buffers inherited from the parent.
        _exit(ssl_known_check(file.c_str(), name.c_str(), kFpA.c_str(), nullptr, nullptr, &err) ==
                      SSL_KNOWN_RECORDED
                  ? 0
                  : 1);
      }
      kids.push_back(pid);
    }
    close(gate[0]);
    // This opens the gate. It must come before waitpid, or parent and children would wait for each
    // other.
    close(gate[1]);
    for (pid_t pid : kids) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const std::vector<std::string> lines = Lines(ReadFile(file));
    // Eight lines in all, with each of the eight expected ones found below, leave no room for a
    // duplicate, a torn line or a stray one.
    ASSERT_EQ(lines.size(), (size_t)kProcs) << ReadFile(file);
    std::set<std::string> seen(lines.begin(), lines.end());
    for (int i = 0; i < kProcs; i++)
      EXPECT_EQ(seen.count("daemon" + std::to_string(i) + ":443 " + kFpA), 1u) << ReadFile(file);
  }
}

TEST(SslKnownFile, CacheDirectoryElseHome) {
  EnvGuard home("HOME");
  EnvGuard cache("KM_CACHE");
  // An empty KM_CACHE counts as unset and falls back to HOME, but a relative one is an error even
  // though a usable HOME is there. A trailing slash is not doubled in the result.
  struct Case {
    const char *cache;  // nullptr: unset
    const char *home;
    const char *file;   // nullptr: an error
    const char *msg;
  } cases[] = {
      {"/var/c/", "/h", "/var/c/known_daemons", ""},
      {nullptr, "/h", "/h/.cache/kmcp/known_daemons", ""},
      {"", "/h", "/h/.cache/kmcp/known_daemons", ""},
      {nullptr, nullptr, nullptr,
       "no cache directory for the known_daemons file: set KM_CACHE or [conf] cache_dir to an absolute path (HOME "
       "is not set)"},
      // The working directory never holds the trust file.
      {"relative/dir", "/h", nullptr,
       "cache directory [relative/dir] (KM_CACHE) is a relative path: the known_daemons file is never taken from "
       "the working directory; give an absolute path"},
      {nullptr, "home", nullptr,
       "no cache directory for the known_daemons file: set KM_CACHE or [conf] cache_dir to an absolute path (HOME "
       "is not absolute)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cache != nullptr ? c.cache : "(unset)");
    // Both variables are set or unset for each row, so nothing carries over from the row before or
    // from the caller's environment.
    cache.set(c.cache);
    home.set(c.home);
    char out[PL_PATH_SIZE] = "";
    vperror_t err{};
    const int rc = ssl_known_file(out, sizeof(out), &err);
    if (c.file != nullptr) {
      EXPECT_EQ(rc, 0) << err.msg;
      EXPECT_EQ(std::string(out), c.file);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err.code, VERR_INVALID_PARAM);
      EXPECT_EQ(std::string(err.msg), c.msg);
    }
  }
}

TEST(SslTrustLoad, SettingsFromTheUrlAreCheckedBeforeAnyConnection) {
  TempDir dir;
  WriteFile(dir / "junk.pem", "no certificate here\n");
  const std::string lower(64, 'c');
  struct Case {
    std::string query;
    int rc;
    std::string pin, ca, msg;  // msg: the start of the error text
  } cases[] = {
      {"", 0, "", "", ""},
      {"pin=sha256:" + std::string(64, 'C'), 0, "sha256:" + lower, "", ""},
      {"pin=sha256:abc", -1, "", "",
       "pin [sha256:abc] from the URL is malformed: it must be \"sha256:\" and 64 hex digits"},
      {"pin=md5:" + lower, -1, "", "", "pin [md5:" + lower + "] from the URL is malformed"},
      {"ca=" + (dir / "none.pem"), -1, "", "",
       "ca [" + (dir / "none.pem") + "] from the URL: No such file or directory"},
      {"ca=" + dir.path(), -1, "", "", "ca [" + dir.path() + "] from the URL: not a regular file"},
      {"ca=" + (dir / "junk.pem"), -1, "", "", "ca [" + (dir / "junk.pem") + "] from the URL: "},
  };
  for (const Case &c : cases) {
    const std::string url = "kmps://127.0.0.1:1/" + (c.query.empty() ? "" : "?" + c.query);
    // The structure is not initialised, so the comparisons below rely on ssl_trust_load filling
    // both pin and known, with an empty text for the one not in use.
    ssl_trust_t t;
    vperror_t err{};
    ASSERT_EQ(ssl_trust_load(url.c_str(), &t, &err), c.rc) << url << ": " << err.msg;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(t.pin), c.pin) << url;
      // A pin leaves the known-daemons path empty; without one the path is taken from KM_CACHE.
      // That row needs KM_CACHE to be set, because a std::string cannot be built from a null
      // pointer.
      EXPECT_EQ(std::string(t.known), c.pin.empty() ? std::string(getenv("KM_CACHE")) + "/known_daemons" : "")
          << url;
    } else {
      EXPECT_EQ(err.code, VERR_INVALID_PARAM) << url;
      EXPECT_EQ(std::string(err.msg).rfind(c.msg, 0), 0u) << url << ": " << err.msg;
    }
  }
}

TEST(SslTrustLoad, ClientIniKeysApplyUnlessTheUrlNamesEither) {
  TempDir dir;
  EnvGuard proxy("KM_PROXY_FILE");
  EnvGuard cache("KM_CACHE");
  const std::string upper(64, 'D'), lower(64, 'd');
  WriteFile(dir / "km_client.ini", "[conf]\npin=sha256:" + upper + "\n");
  km_conf_use_dir(dir.path().c_str());
  ssl_trust_t t;
  vperror_t err{};
  EXPECT_EQ(ssl_trust_load("kmps://h:1/", &t, &err), 0) << err.msg;
  // A pin from the ini file is put in lower case just like one from the URL.
  EXPECT_EQ(std::string(t.pin), "sha256:" + lower);
  EXPECT_EQ(std::string(t.known), "");
  // The URL's own key wins, and the ini's pin is not read beside it.
  EXPECT_EQ(ssl_trust_load(("kmps://h:1/?pin=sha256:" + std::string(64, 'e')).c_str(), &t, &err), 0) << err.msg;
  EXPECT_EQ(std::string(t.pin), "sha256:" + std::string(64, 'e'));
  // A malformed ini pin is named as such.
  WriteFile(dir / "km_client.ini", "[conf]\npin=sha256:12\n");
  // The ini file was rewritten without another km_conf_use_dir, so the load has to read it afresh:
  // the earlier, valid pin would give 0 here.
  EXPECT_EQ(ssl_trust_load("kmps://h:1/", &t, &err), -1);
  EXPECT_EQ(std::string(err.msg).rfind("pin [sha256:12] from the client configuration is malformed", 0), 0u)
      << err.msg;
  // These globals outlive the test and are emptied so that later tests in the same process do not
  // start from its configuration.
  g_conf_client_file[0] = '\0';
  g_conf_proxy_file[0] = '\0';
}

}  // namespace ssl_trust_test
