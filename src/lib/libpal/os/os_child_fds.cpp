// The descriptors a spawned program starts with.
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libpal/os/os_popen.h"

namespace {

// Where the descriptor limit is unlimited the loop still has to end.
constexpr long kCloseLoopMax = 1L << 20;

}  // namespace

void os_close_fds_from(int from) {
  if (from < 0) from = 0;
#ifdef SYS_close_range
  // One call for the whole range; older kernels answer ENOSYS.
  if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u) == 0) return;
#endif
  long max = kCloseLoopMax;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(kCloseLoopMax))
    max = static_cast<long>(rl.rlim_cur);
  for (long fd = from; fd < max; fd++) close(static_cast<int>(fd));
}
