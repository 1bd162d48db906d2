// The packed-record plug and the library diagnostics.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "liblog/log2.h"
#include "liblog/log_bsv_hook.h"

namespace {
// Only the pointer is kept, so an installed table must stay valid for as long as readers may use
// it; null means none is installed.
std::atomic<const log2_bsv_ops_t *> g_bsv_ops{nullptr};
std::atomic<const log2_pcap_ops_t *> g_pcap_ops{nullptr};
std::atomic<int> g_dbg_on{0};
}  // namespace

// The release store pairs with the getter's acquire load: a thread that sees the pointer also sees
// the fields filled in before this call.
void log2_set_bsv_ops(const log2_bsv_ops_t *ops) { g_bsv_ops.store(ops, std::memory_order_release); }
const log2_bsv_ops_t *log2_get_bsv_ops(void) { return g_bsv_ops.load(std::memory_order_acquire); }
void log2_set_pcap_ops(const log2_pcap_ops_t *ops) { g_pcap_ops.store(ops, std::memory_order_release); }
const log2_pcap_ops_t *log2_get_pcap_ops(void) { return g_pcap_ops.load(std::memory_order_acquire); }

void log2_set_dbg(int on) { g_dbg_on.store(on != 0 ? 1 : 0); }

void log2_dbg_printf(const char *fmt, ...) {
  if (!g_dbg_on.load(std::memory_order_relaxed)) return;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 4095 characters and still terminated.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stderr);
  fflush(stderr);
}
