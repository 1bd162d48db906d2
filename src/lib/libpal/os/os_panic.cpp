#include "libpal/os/os_panic.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_popen.h"
#include "libpal/pal.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/pal_app.h"

static void (*volatile g_crash_proc)(void);
static char g_core_dir[4096];
static volatile sig_atomic_t g_core_enabled;

static const int k_panic_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS,
                                      SIGILL,  SIGFPE,  SIGABRT, SIGUSR1};

int os_panic_init(void) {
  // Interrupted system calls restart: said here rather than left to what
  // signal() means in one C library or another (or in a sanitizer's wrapper).
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = os_panic_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : k_panic_signals) sigaction(sig, &sa, NULL);
  return 0;
}

void os_panic_set_proc(void (*proc)(void)) { g_crash_proc = proc; }

int os_panic_core_enabled(void) { return g_core_enabled ? 1 : 0; }

int os_sig_is_exit(int signo) { return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM ? 1 : 0; }

// Crash signals: the records go out, the crash callback runs, and the process
// ends unless a core file is wanted.
static void sig_panic_handler(int signo) {
  // A second fault inside this handler ends the process instead of looping.
  signal(signo, SIG_DFL);
  PAL_LOG(LOG2_CRIT | LOG2_NOEXIT | LOG2_BSVNET_ONLY, "[%s]", pl_log_tail_lines());
  PAL_LOG(LOG2_CRIT | LOG2_NOEXIT | LOG2_BSVNET, "signo=%d [%s]\n", signo, strsignal(signo));
  PAL_LOG(LOG2_CRIT | LOG2_NOEXIT, "Info: os=%s app_arch=%s app_ver=%s\n", PL_OS_NAME, PL_ARCH_NAME,
          g_app.app_ver != NULL ? g_app.app_ver : "");
  void (*proc)(void) = g_crash_proc;
  if (proc != NULL) proc();
  if (!g_core_enabled) _exit(OS_PANIC_EXIT_CRASH);
  if (os_mkdirs(g_core_dir) != 0) PAL_LOG(LOG2_DBG | LOG2_ERRNO, "mkdir [%s] error:", g_core_dir);
  // The faulting instruction runs again on return and the kernel, finding the
  // signal ignored, ends the process with its default action and a core file.
  signal(signo, SIG_IGN);
}

static void app_sig_handler(int signo) {
  if (!g_app.inited) return;  // start-up still running: not ours to end yet
  PAL_LOG(LOG2_WARN, "signo=%d [%s] now exit!!", signo, strsignal(signo));
  _exit(OS_PANIC_EXIT_TERM);
}

static void sig_chid_handler(int signo) {
  int reaped = 0;
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(0, &status, WNOHANG)) > 0) {
    ++reaped;
    os_waitpid_status_2_eno((int)pid, status, NULL);
  }
  if (reaped == 0) PAL_LOG(LOG2_DBG, "signo=%d [%s]\n", signo, strsignal(signo));
}

void os_panic_handler(int signo) {
  const int saved_errno = errno;
  app_panic_proc_t panic = g_app.panic_proc;
  if (panic != NULL && panic(signo) == 0) {
    errno = saved_errno;
    return;
  }
  switch (signo) {
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV:
      sig_panic_handler(signo);
      break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      app_sig_handler(signo);
      break;
    case SIGCHLD:
      sig_chid_handler(signo);
      break;
    default:
      PAL_LOG(LOG2_WARN, "signo=%d [%s] unprocessed\n", signo, strsignal(signo));
      break;
  }
  errno = saved_errno;
}

int os_panic_init_core_dump_at(const char *dir, const char *pattern_file) {
  PL_CHK_ASSERT_TXT(dir != NULL && pattern_file != NULL, "dir!=NULL", -1);
  char pattern[1024];
  // A directory that does not fit leaves core files off rather than sending
  // them to a cut path.
  if (strlen(dir) >= sizeof g_core_dir ||
      str_sprintf_s2(pattern, sizeof pattern, "%s/%%e-%%p-%%t-%%c.core", dir) >= (int)sizeof pattern - 1) {
    PAL_LOG(LOG2_ERR, "core dir too long [%s]\n", dir);
    return -1;
  }
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "setrlimit error: ");
    return -1;
  }
  str_safecopy(g_core_dir, sizeof g_core_dir, dir);
  PAL_LOG(LOG2_VERB, "buf=%s\n", pattern);
  if (os_file_save_str(pattern_file, pattern) < 0)
    PAL_LOG(LOG2_DBG | LOG2_ERRNO, "write /proc/sys/kernel/core_pattern error:");
  g_core_enabled = 1;
  return 0;
}

int os_panic_init_core_dump(const char *dir) {
  return os_panic_init_core_dump_at(dir, "/proc/sys/kernel/core_pattern");
}

int os_painc_set_dump_dir(const char *dir, const char *name) {
  PAL_LOG(LOG2_VERB, "[%s][%s]==>\n", dir != NULL ? dir : "", name != NULL ? name : "");
  if (!os_is_root()) return -1;
  if (dir == NULL || dir[0] == '\0') return 0;
  os_panic_init_core_dump(dir);
  os_dir_clean_old(dir, "*.core", 10);
  return 0;
}
