// Base of the test suites that talk to a real kmsd through the daemon
// client: the process set-up a client program does once, and a skip where
// the daemon is not built.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "kmsd/kmsd_daemon.h"
#include "libkmsd/kmsd_cli_imp.h"
#include "libssl/ssl_net.h"

namespace kmsd_e2e {

class ClientSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client's socket writes raise SIGPIPE on a connection the daemon
    // closed; a program using the client ignores it, as this one must.
    signal(SIGPIPE, SIG_IGN);
    ssl_net_register();
    kmsd_cli_init();
  }
  void SetUp() override {
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    unsetenv("http_proxy");
  }
};

}  // namespace kmsd_e2e
