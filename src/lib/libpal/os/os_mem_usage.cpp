#include "libpal/os/os_mem_usage.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/memory.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// The throttle asks through this hook so that its timing can be tested with
// a fixed usage; the default measures the machine.
int (*g_usage_proc)(void) = os_mem_get_usage;

}  // namespace

void os_mem_set_usage_proc(int (*proc)(void)) { g_usage_proc = proc != nullptr ? proc : os_mem_get_usage; }

uint64_t os_mem_get_total(void) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page : 0;
}

uint64_t os_mem_get_avail_at(const char *path) {
  FILE *f = path != nullptr ? fopen(path, "r") : nullptr;
  if (f == nullptr) return 0;
  uint64_t kb = 0;
  char line[256];
  bool found = false;
  bool at_line_start = true;  // a long line arrives in pieces; only its first counts
  while (!found && fgets(line, sizeof(line), f) != nullptr) {
    const bool start = at_line_start;
    at_line_start = strchr(line, '\n') != nullptr;
    if (!start || strncmp(line, "MemAvailable:", 13) != 0) continue;
    unsigned long long v = 0;
    if (sscanf(line + 13, "%llu", &v) == 1) kb = v;
    found = true;
  }
  fclose(f);
  // A value beyond 2^54 kB cannot be a memory size; shifting it would wrap.
  return kb > (UINT64_MAX >> 10) ? 0 : kb << 10;
}

uint64_t os_mem_get_avail(void) { return os_mem_get_avail_at("/proc/meminfo"); }

int os_mem_usage_pct(uint64_t total, uint64_t avail) {
  if (total == 0) return 0;
  const uint64_t used = avail < total ? total - avail : 0;
  // used x 100 overflows only above 2^57 bytes; divide first there.
  return used <= UINT64_MAX / 100 ? (int)(used * 100 / total) : (int)(used / (total / 100));
}

int os_mem_get_usage(void) { return os_mem_usage_pct(os_mem_get_total(), os_mem_get_avail()); }

const char *os_mem_info_str(void) {
  static char text[128];
  str_sprintf_s2(text, sizeof(text), "%s PS=%u", str_fmt_size_static(mem_phys_bytes, 0), mem_pagesize);
  return text;
}

int os_mem_throttle_ms(int usage, int threshold) {
  if (usage < threshold) return 0;
  const long long d = (long long)usage - threshold;
  const long long ms = 2 * (d * d + 100);
  return ms > 2000 ? 2000 : (int)ms;
}

void os_mem_check_usage_sleep(os_mem_usage_cfg_t *cfg) {
  if (cfg == nullptr) return;
  const uint64_t now = os_monotonic_ms();
  if (cfg->threshold_pct <= 0) cfg->threshold_pct = 80;
  if (cfg->check_ms <= 0) cfg->check_ms = 500;
  if (cfg->log_ms <= 0) cfg->log_ms = 15000;
  // A check time in the future (a record copied from elsewhere) counts as due.
  if (now >= cfg->last_check_ms && now - cfg->last_check_ms < (uint64_t)cfg->check_ms) return;
  cfg->last_check_ms = now;
  const int usage = g_usage_proc();
  const int ms = os_mem_throttle_ms(usage, cfg->threshold_pct);
  if (ms == 0) return;
  os_msleep((unsigned)ms);
  const uint64_t after = os_monotonic_ms();
  if (after - cfg->last_log_ms >= (uint64_t)cfg->log_ms) {
    PAL_LOG(LOG2_DBG, "mem_usage=%d%% sleep %d ms ...", usage, ms);
    cfg->last_log_ms = after;
  }
}

double os_pct_since_base(os_pct_base_t *rec) {
  if (rec == nullptr || rec->cur == 0) return 0;
  if (rec->cur < rec->base) rec->base = rec->cur;
  return (double)(rec->cur - rec->base) * 100.0 / (double)rec->cur;
}
