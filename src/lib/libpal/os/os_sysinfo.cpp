#include "libpal/os/os_sysinfo.h"

#include <unistd.h>

namespace {
int g_cpu_count;  // 0 until the system has answered; atomic
}  // namespace

int os_get_cpu_count(void) {
  int n = __atomic_load_n(&g_cpu_count, __ATOMIC_RELAXED);
  if (n > 0) return n;
  long v = sysconf(_SC_NPROCESSORS_ONLN);
  if (v == 0) v = sysconf(_SC_NPROCESSORS_CONF);
  if (v == -1) return 1;  // no answer: not cached, asked again next time
  n = v > 0 && v <= 0x7FFFFFFF ? (int)v : 1;
  __atomic_store_n(&g_cpu_count, n, __ATOMIC_RELAXED);
  return n;
}
