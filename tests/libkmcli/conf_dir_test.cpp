/*
 * Checks where the client configuration is looked for and how its values are read, defaulted,
 * written and exported to the environment. Each test runs in the fixture's fresh directories;
 * km_conf_init picks the file, stores its path in a process-wide buffer and keeps that choice
 * until the buffer is emptied, after which the getters, setters and URL helper work on the chosen
 * file. The search goes from KM_ENV_CONF_DIR to the user's configuration directory and ends at the
 * directory of the executable.
 */
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kmcli_fixture.h"
#include "libkmcli/kmcli.h"
#include "libpal/os/os_exe.h"
#include "support/fixtures.h"

namespace {

// Gives an unset variable a text of its own, so that it can be told from one set to "".
std::string Env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "<unset>";
}

using ConfDir = KmcliTest;

TEST_F(ConfDir, EnvDirectoryWinsOverWorkingDirectory) {
  TempDir cwd;
  // The two files differ only in this number, so the value read at the end shows which one was
  // used.
  WriteFile(cwd / "km_client.ini", "[conf]\nread_timeout=30\n");
  WriteFile(dir_ / "km_client.ini", "[conf]\nread_timeout=40\n");
  CwdGuard in(cwd.path());
  ASSERT_EQ(km_conf_init(), 0);
  EXPECT_EQ(std::string(g_conf_client_file), dir_ / "km_client.ini");
  EXPECT_EQ(std::string(g_conf_proxy_file), dir_ / "km_proxy.ini");
  EXPECT_EQ(Env("KM_PROXY_FILE"), dir_ / "km_proxy.ini");
  EXPECT_EQ(km_conf_get_int("read_timeout"), 40);
}

// The file can set which certificates are trusted: one in the working
// directory is never read, wherever else the search goes.
TEST_F(ConfDir, UserDirectoryIsSearchedAndTheWorkingDirectoryNever) {
  TempDir cwd, xdg;
  WriteFile(cwd / "km_client.ini", "[conf]\npin=sha256:00\nread_timeout=30\n");
  // This sits in the KM_ENV_CONF_DIR directory, so the first place searched offers no regular file
  // and the search has to move on.
  MakeDir(dir_ / "km_client.ini");  // a directory of that name does not count
  const std::string home_dir = home_ / ".config/kmcp", xdg_dir = xdg / "kmcp";
  struct Case {
    const char *what;
    const char *xdg;         // XDG_CONFIG_HOME, nullptr: unset
    std::string file;        // where the ini is written, "" none
    std::string want;        // the file chosen, "" the executable's directory
  } cases[] = {
      {"HOME", nullptr, home_dir, home_dir + "/km_client.ini"},
      {"XDG_CONFIG_HOME", xdg.path().c_str(), xdg_dir, xdg_dir + "/km_client.ini"},
      {"XDG_CONFIG_HOME wins over HOME", xdg.path().c_str(), home_dir, ""},
      {"relative XDG_CONFIG_HOME ignored", "rel", home_dir, home_dir + "/km_client.ini"},
      {"none", nullptr, "", ""},
  };
  char exe_dir[4096];
  ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof exe_dir), 0);
  // os_exe_get_dir returns the directory with its trailing separator, so the name is appended
  // directly.
  const std::string exe_ini = std::string(exe_dir) + "km_client.ini";
  // The executable's directory is the last resort, and a real file there would supply values that
  // the test does not control.
  if (PathExists(exe_ini)) GTEST_SKIP() << exe_ini << " exists beside the test program";
  CwdGuard in(cwd.path());
  for (const Case &c : cases) {
    EnvGuard x("XDG_CONFIG_HOME", c.xdg);
    if (!c.file.empty()) {
      std::filesystem::create_directories(c.file);
      WriteFile(c.file + "/km_client.ini", "[conf]\nread_timeout=40\n");
    }
    // km_conf_init keeps a path already chosen, so without this each later case would see the
    // result of the first.
    ResetPaths();
    ASSERT_EQ(km_conf_init(), 0);
    // An empty want stands for the executable's directory, which is chosen even though no file is
    // there. That is also the result when XDG_CONFIG_HOME is absolute and only HOME has a file:
    // HOME is then not searched.
    EXPECT_EQ(std::string(g_conf_client_file), c.want.empty() ? exe_ini : c.want) << c.what;
    // 30 appears only in the working directory's file.
    EXPECT_NE(km_conf_get_int("read_timeout"), 30) << c.what;
    if (!c.file.empty()) {
      // The next case may look in the same directory and must not find this file.
      ASSERT_EQ(unlink((c.file + "/km_client.ini").c_str()), 0);
    }
  }
}

TEST_F(ConfDir, WithoutAnyFileTheExecutableDirectoryIsUsedAndDefaultsApply) {
  char exe_dir[4096];
  ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof exe_dir), 0);
  std::string exe_ini = std::string(exe_dir) + "km_client.ini";
  if (PathExists(exe_ini)) GTEST_SKIP() << exe_ini << " exists beside the test program";
  TempDir cwd;
  CwdGuard in(cwd.path());
  ASSERT_EQ(km_conf_init(), 0);
  EXPECT_EQ(std::string(g_conf_client_file), exe_ini);
  EXPECT_EQ(std::string(g_conf_proxy_file), std::string(exe_dir) + "km_proxy.ini");
  EXPECT_EQ(Env("KM_CACHE"), "<unset>");

  char url[KM_CONF_URL_SIZE] = "kmp://h/x";
  ASSERT_EQ(km_conf_set_url_timeout(url), 0);
  // The first parameter added to a URL without a query follows "?", later ones "&". The values are
  // the built-in defaults: 6, 15 and 8 seconds.
  EXPECT_STREQ(url, "kmp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
  char own[KM_CONF_URL_SIZE] = "kmp://h/x?read_timeout=3";
  ASSERT_EQ(km_conf_set_url_timeout(own), 0);
  EXPECT_STREQ(own, "kmp://h/x?read_timeout=3&connect_timeout=6&write_timeout=8");
}

TEST_F(ConfDir, ChoiceIsMadeOnce) {
  UseIni("[conf]\n");
  TempDir other;
  WriteFile(other / "km_client.ini", "[conf]\n");
  // The variable now names another directory that also has a file, yet the path chosen by UseIni
  // stays.
  EnvGuard moved("KM_ENV_CONF_DIR", other.path().c_str());
  ASSERT_EQ(km_conf_init(), 0);
  EXPECT_EQ(std::string(g_conf_client_file), dir_ / "km_client.ini");
}

// Accepted values run from 1 to 600, both included. An empty value counts as not set and gives the
// default 15 without a warning; a number too large for the type, such as 99999999999, is reported
// as not a whole number and not as out of range.
TEST_F(ConfDir, TimeoutsAreReadCheckedAndDefaultedWithTheFileAndKeyNamed) {
  struct Case {
    const char *line;  // line of [conf], "" for none
    int want;
    const char *log;  // part of the warning, nullptr for none
  } cases[] = {
      {"", 15, nullptr},
      {"read_timeout=20", 20, nullptr},
      {"read_timeout= 7 ", 7, nullptr},
      {"read_timeout=600", 600, nullptr},
      {"read_timeout=1", 1, nullptr},
      {"read_timeout=", 15, nullptr},
      {"read_timeout=abc", 15, "[conf] read_timeout=[abc] is not a whole number, using 15"},
      {"read_timeout=12s", 15, "[conf] read_timeout=[12s] is not a whole number, using 15"},
      {"read_timeout=99999999999", 15, "is not a whole number, using 15"},
      {"read_timeout=0", 15, "[conf] read_timeout=0 outside 1..600 seconds, using 15"},
      {"read_timeout=-5", 15, "[conf] read_timeout=-5 outside 1..600 seconds, using 15"},
      {"read_timeout=601", 15, "[conf] read_timeout=601 outside 1..600 seconds, using 15"},
  };
  for (const auto &c : cases) {
    UseIni(std::string("[conf]\n") + c.line + "\n");
    // Started after UseIni, so only messages of the lookup are caught and the check for an empty
    // log is exact.
    LogCapture cap;
    EXPECT_EQ(km_conf_get_int("read_timeout"), c.want) << c.line;
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(dir_ / "km_client.ini")) << cap.text();
      EXPECT_TRUE(cap.contains(c.log)) << c.line << ": " << cap.text();
    } else {
      EXPECT_EQ(cap.text(), "") << c.line;
    }
  }
}

TEST_F(ConfDir, OnlyTheThreeTimeoutKeysAreIntegers) {
  UseIni("[conf]\nconnect_timeout=9\nwrite_timeout=10\nother=5\n");
  EXPECT_EQ(km_conf_get_int("connect_timeout"), 9);
  EXPECT_EQ(km_conf_get_int("write_timeout"), 10);
  // The key is in the file with value 5, but the integer getter answers 0 for names other than the
  // three timeouts.
  EXPECT_EQ(km_conf_get_int("other"), 0);
  EXPECT_EQ(km_conf_get_int(nullptr), 0);
}

TEST_F(ConfDir, UrlTimeoutsComeFromTheFileAndNeverReplaceTheUrlsOwn) {
  UseIni("[conf]\nconnect_timeout=2\nread_timeout=0\nwrite_timeout=30\n");
  char url[KM_CONF_URL_SIZE] = "kmps://u@[::1]:99/d?write_timeout=4";
  ASSERT_EQ(km_conf_set_url_timeout(url), 0);
  // The URL's own write_timeout=4 beats the 30 in the file. The file's read_timeout=0 is out of
  // range, so the default 15 is added in its place.
  EXPECT_STREQ(url, "kmps://u@[::1]:99/d?write_timeout=4&connect_timeout=2&read_timeout=15");
}

TEST_F(ConfDir, CacheDirIsNormalisedExportedAndOverriddenByEnvironment) {
  UseIni("[conf]\ncache_dir = file:///var//cache\\km\n");
  EXPECT_EQ(Env("KM_CACHE"), "/var/cache/km");
  char out[64];
  ASSERT_EQ(km_conf_get_str("cache_dir", out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/cache/km");

  // A value from the environment is returned exactly as set, blanks and backslash included; only
  // the value from the file is normalised.
  EnvGuard env("KM_CACHE", "  as\\is ");
  ASSERT_EQ(km_conf_get_str("cache_dir", out, sizeof out), 0);
  EXPECT_STREQ(out, "  as\\is ");
  EXPECT_EQ(km_conf_get_str("cache_dir", nullptr, 8), -1);
}

TEST_F(ConfDir, EmptyCacheDirIsNotExportedAndLongValueIsIgnored) {
  UseIni("[conf]\ncache_dir=\nlong=" + std::string(100, 'x') + "\n");
  EXPECT_EQ(Env("KM_CACHE"), "<unset>");
  // Filled beforehand to prove that the getter writes an empty string. The 16 bytes hold 15
  // characters and the terminator; a longer value is dropped whole, not cut, and the call still
  // returns 0.
  char out[16] = "junk";
  LogCapture cap;
  ASSERT_EQ(km_conf_get_str("long", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cap.contains("[conf] long: value longer than 15 characters, ignored")) << cap.text();
}

TEST_F(ConfDir, SettersCreateTheFileAndKeepOtherValues) {
  UseIni("[conf]\nread_timeout=20\n");
  // The path stays chosen although its file is gone, so the first setter has to create it again.
  // The 20 is lost with the old file, which is why read_timeout reads as its default 15 below.
  ASSERT_EQ(unlink((dir_ / "km_client.ini").c_str()), 0);
  ASSERT_EQ(km_conf_set_int("connect_timeout", 11), 0);
  ASSERT_EQ(km_conf_set_str("cache_dir", "/c"), 0);
  // Setting cache_dir also updates the exported variable, which takes precedence when the value is
  // read.
  EXPECT_EQ(Env("KM_CACHE"), "/c");
  EXPECT_EQ(km_conf_get_int("connect_timeout"), 11);
  EXPECT_EQ(km_conf_get_int("read_timeout"), 15);
  ASSERT_EQ(km_conf_set_int("read_timeout", 25), 0);
  EXPECT_EQ(km_conf_get_int("connect_timeout"), 11);
  EXPECT_EQ(km_conf_get_int("read_timeout"), 25);
}

TEST_F(ConfDir, SettersFailCleanly) {
  UseIni("[conf]\n");
  {
    LogCapture cap;
    // A line feed would split the value into two lines of the ini file, so it is refused and the
    // file stays untouched.
    EXPECT_EQ(km_conf_set_str("cache_dir", "a\nb"), -1);
    EXPECT_EQ(km_conf_set_str(nullptr, "x"), -1);
  }
  EXPECT_EQ(Ini(), "[conf]\n");
  WriteFile(dir_ / "plain", "");
  std::string bad = dir_ / "plain/km_client.ini";
  // "plain" is a regular file, so no file can be created below it. Writing the path buffer
  // directly skips the search, which would not choose such a path.
  snprintf(g_conf_client_file, sizeof g_conf_client_file, "%s", bad.c_str());
  LogCapture cap;
  EXPECT_EQ(km_conf_set_int("read_timeout", 5), -1);
  EXPECT_TRUE(cap.contains("conf_create_load [" + bad + "] fail\n")) << cap.text();
}

TEST_F(ConfDir, SetPathPrefersTheEnvironmentAndAlwaysExportsTheCache) {
  TempDir given;
  {
    LogCapture cap;
    ASSERT_EQ(km_conf_set_path(given.path().c_str()), 0);
    EXPECT_TRUE(cap.contains("use env_conf_dir=[" + dir_.path() + "]\n")) << cap.text();
    EXPECT_TRUE(cap.contains("path=[" + given.path() + "] epath=[" + dir_.path() + "]\n")) << cap.text();
  }
  EXPECT_EQ(std::string(g_conf_client_file), dir_ / "km_client.ini");
  // Without a cache_dir this call exports an empty KM_CACHE, whereas km_conf_init leaves the
  // variable unset.
  EXPECT_EQ(Env("KM_CACHE"), "");
  EXPECT_EQ(Env("KM_PROXY_FILE"), dir_ / "km_proxy.ini");

  // An empty KM_ENV_CONF_DIR counts as not set, so the given path is used this time.
  EnvGuard no_env("KM_ENV_CONF_DIR", "");
  EnvGuard no_cache("KM_CACHE", nullptr);
  WriteFile(given / "km_client.ini", "[conf]\ncache_dir=/k\n");
  // No ResetPaths is needed: unlike km_conf_init, this call replaces a path that was already
  // chosen.
  ASSERT_EQ(km_conf_set_path(given.path().c_str()), 0);
  EXPECT_EQ(std::string(g_conf_client_file), given / "km_client.ini");
  EXPECT_EQ(Env("KM_CACHE"), "/k");
}

}  // namespace
