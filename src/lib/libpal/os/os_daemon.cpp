#include "libpal/os/os_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/pal_log.h"

int os_daemonize(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't get file limit\n");

  pid_t pid = fork();
  if (pid < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't fork\n");
    return -1;
  }
  if (pid != 0) exit(0);
  setsid();

  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGHUP, &sa, NULL) < 0) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't ignore SIGHUP\n");

  // The second fork leaves a process that is no session leader, so opening a
  // terminal can never make it the controlling one.
  pid = fork();
  if (pid < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "can't fork\n");
    return -1;
  }
  if (pid != 0) exit(0);

  umask(0);
  close(0);
  close(1);
  close(2);
  if (open("/dev/null", O_RDWR) < 0) PAL_LOG(LOG2_DBG, "open /dev/null fail\n");
  if (dup(0) < 0) PAL_LOG(LOG2_DBG, "dup(0)fail\n");
  if (dup(0) < 0) PAL_LOG(LOG2_DBG, "dup(0)fail\n");
  return 0;
}
