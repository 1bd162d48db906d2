// The front end's signal hook: which signals stop a run, and a stop that
// comes before the run's context is published.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <new>

#include "kmcp_signal.h"
#include "libcdir/cdir_imp.h"

namespace kmcp_signal_test {
namespace {

// A zeroed context: enough for the stop flag and the cancels of absent
// back-ends.
struct Ctx {
  alignas(libcdir_ctx_t) unsigned char mem[sizeof(libcdir_ctx_t)];
  libcdir_ctx_t *ctx;
  Ctx() {
    memset(mem, 0, sizeof(mem));
    ctx = new (mem) libcdir_ctx_t{};
  }
  ~Ctx() { ctx->~libcdir_ctx_s(); }
};

// One test, in order: the hook's pending stop lives as long as the process,
// as it does in the program, whose run ends after such a signal.
TEST(KmcpSignal, TerminationStopsTheRunAlsoWhenItComesBeforeTheContextIsPublished) {
  {
    Ctx t;
    EXPECT_EQ(kmcp_panic_proc(SIGUSR1), -1);
    EXPECT_EQ(kmcp_panic_proc(SIGSEGV), -1);
    kmcp_set_running(t.ctx);
    EXPECT_EQ(t.ctx->user_stop.load(), 0) << "only SIGINT, SIGQUIT and SIGTERM stop a run";
    EXPECT_EQ(kmcp_take_running(), t.ctx);
  }
  {
    Ctx t;
    kmcp_set_running(t.ctx);
    EXPECT_EQ(kmcp_panic_proc(SIGINT), 0);
    EXPECT_EQ(t.ctx->user_stop.load(), 1);
    EXPECT_EQ(kmcp_take_running(), t.ctx);
  }
  {
    // During start-up or engine open nothing is published yet: the stop is
    // kept, not lost, and the context is stopped as soon as it appears.
    Ctx t;
    EXPECT_EQ(kmcp_panic_proc(SIGTERM), 0);
    kmcp_set_running(t.ctx);
    EXPECT_EQ(t.ctx->user_stop.load(), 1);
    EXPECT_EQ(kmcp_take_running(), t.ctx);
  }
  EXPECT_EQ(kmcp_take_running(), nullptr);
}

}  // namespace
}  // namespace kmcp_signal_test
