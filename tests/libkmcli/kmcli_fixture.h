// A client configuration directory for one test: KM_ENV_CONF_DIR points at a
// fresh TempDir, HOME at another (XDG_CONFIG_HOME unset), KM_CACHE and
// KM_PROXY_FILE are saved and cleared, and the
// process-wide paths are chosen afresh (and emptied again afterwards).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "libconf/ini/ini.h"
#include "libkmcli/kmcli.h"
#include "support/fixtures.h"

class KmcliTest : public ::testing::Test {
 protected:
  static int QuietErr(const char *, ...) { return 0; }

  void SetUp() override {
    iniparser_set_err_proc(QuietErr);
    ResetPaths();
  }
  void TearDown() override {
    ResetPaths();
    iniparser_set_err_proc(NULL);
  }
  static void ResetPaths() {
    g_conf_client_file[0] = '\0';
    g_conf_proxy_file[0] = '\0';
  }
  // Writes km_client.ini into the configuration directory and picks it.
  void UseIni(const std::string &text) {
    WriteFile(dir_ / "km_client.ini", text);
    ResetPaths();
    ASSERT_EQ(km_conf_init(), 0);
    ASSERT_EQ(std::string(g_conf_client_file), dir_ / "km_client.ini");
  }
  std::string Ini() const { return ReadFile(dir_ / "km_client.ini"); }

  TempDir dir_;
  EnvGuard env_dir_{"KM_ENV_CONF_DIR", dir_.path().c_str()};
  EnvGuard env_cache_{"KM_CACHE", nullptr};
  EnvGuard env_proxy_{"KM_PROXY_FILE", nullptr};
  // The user's configuration directory lies below a home of the test's own.
  TempDir home_;
  EnvGuard env_home_{"HOME", home_.path().c_str()};
  EnvGuard env_xdg_{"XDG_CONFIG_HOME", nullptr};
};
