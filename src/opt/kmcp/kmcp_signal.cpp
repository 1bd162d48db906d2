#include "kmcp_signal.h"

#include <sched.h>

#include <atomic>

#include "libkmsd/kmsd_cli.h"
#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

namespace {

std::atomic<libcdir_ctx_t *> g_running{nullptr};
// Hook calls between reading g_running and finishing with the context. The
// main thread waits for 0 after withdrawing the pointer, so close never frees
// a context a handler still holds.
std::atomic<int> g_in_hook{0};
// A stop asked for before the context was published (during start-up or
// engine open, when the run's threads may already be working). The hook
// raises it before it looks for the context and the main thread publishes
// the context before it reads it, so one of the two always stops the run.
std::atomic<bool> g_stop_pending{false};
std::atomic<bool> g_quiet_on_stop{false};

}  // namespace

int kmcp_panic_proc(int sig) {
  if (!os_sig_is_exit(sig)) return -1;
  g_in_hook.fetch_add(1);
  g_stop_pending.store(true);
  // One byte of the context: safe in signal context.
  if (g_quiet_on_stop.load()) log2_ioctl(NULL, LOG2_IOC_SHELL_ENABLE, 0, 0);
  // A run still opening its sides has no context yet, and may be waiting on
  // a daemon: every daemon connection gives up its waits.
  kmsd_cli_stop_all(1);
  libcdir_ctx_t *ctx = g_running.load();
  if (ctx != nullptr) libcdir_stop(ctx);
  g_in_hook.fetch_sub(1);
  return 0;
}

void kmcp_quiet_on_stop(bool on) { g_quiet_on_stop.store(on); }

void kmcp_set_running(libcdir_ctx_t *ctx) {
  g_running.store(ctx);
  if (g_stop_pending.load()) libcdir_stop(ctx);
}

libcdir_ctx_t *kmcp_take_running(void) {
  libcdir_ctx_t *ctx = g_running.exchange(nullptr);
  while (g_in_hook.load() != 0) sched_yield();
  return ctx;
}
