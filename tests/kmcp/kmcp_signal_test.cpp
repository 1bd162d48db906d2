// The front end's signal hook: which signals stop a run, and a stop that
// comes before the run's context is published.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <memory>

#include "kmcp_signal.h"
#include "libcdir/cdir_imp.h"
#include "libkmsd/kmsd_cli_imp.h"
#include "support/zero_ctx.h"

namespace kmcp_signal_test {
namespace {

// One test, in order: the hook's pending stop lives as long as the process,
// as it does in the program, whose run ends after such a signal.
TEST(KmcpSignal, TerminationStopsTheRunAlsoWhenItComesBeforeTheContextIsPublished) {
  // A daemon connection (zeroed, as a test makes one) shows the
  // process-wide stop of the client's network waits.
  auto conn = std::make_unique<kmsd_cli_ctx_t>();
  memset(conn.get(), 0, sizeof(kmsd_cli_ctx_t));
  {
    ZeroCtx t;
    EXPECT_EQ(kmcp_panic_proc(SIGUSR1), -1);
    EXPECT_EQ(kmcp_panic_proc(SIGSEGV), -1);
    EXPECT_EQ(kmsd_cli_stopped(conn.get()), 0);
    kmcp_set_running(t.ctx);
    EXPECT_EQ(t.ctx->run.user_stop.load(), 0) << "only SIGINT, SIGQUIT and SIGTERM stop a run";
    EXPECT_EQ(kmcp_take_running(), t.ctx);
  }
  {
    ZeroCtx t;
    kmcp_set_running(t.ctx);
    EXPECT_EQ(kmcp_panic_proc(SIGINT), 0);
    EXPECT_EQ(t.ctx->run.user_stop.load(), 1);
    EXPECT_EQ(kmcp_take_running(), t.ctx);
    // A side still connecting to a daemon gives up its wait too.
    EXPECT_EQ(kmsd_cli_stopped(conn.get()), 1);
    kmsd_cli_stop_all(0);
  }
  {
    // During start-up or engine open nothing is published yet: the stop is
    // kept, not lost, and the context is stopped as soon as it appears.
    ZeroCtx t;
    EXPECT_EQ(kmcp_panic_proc(SIGTERM), 0);
    kmcp_set_running(t.ctx);
    EXPECT_EQ(t.ctx->run.user_stop.load(), 1);
    EXPECT_EQ(kmcp_take_running(), t.ctx);
  }
  EXPECT_EQ(kmcp_take_running(), nullptr);
  kmsd_cli_stop_all(0);
}

}  // namespace
}  // namespace kmcp_signal_test
