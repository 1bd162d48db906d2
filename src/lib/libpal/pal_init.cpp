#include "libpal/pal.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/memory.h"
#include "libpal/network/os_netif.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_popen.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/pal_app.h"
#include "libpal/basic/pl_random.h"
#include "libpal/vfile/vfile.h"

// The application record: filled by the front end and by start-up below, read
// by the panic handler. Zero at start: every text NULL, no procedure, not yet
// ready.
app_t g_app;

// Set before the first step runs, so that a start-up reached again from
// inside one of the steps (the stream layer's first-use check) returns at
// once instead of starting over.
static volatile uint8_t g_pl_inited;

int pl_is_inited(void) { return g_pl_inited ? 1 : 0; }

void pl_init_hook(void) {}

int os_raise_limits(void) {
  os_ulimit(RLIMIT_NOFILE);
  os_ulimit(RLIMIT_FSIZE);
  os_ulimit(RLIMIT_LOCKS);
  umask(022);
  return 0;
}

int pl_os_init(void) {
  os_raise_limits();
  const time_t now = time(NULL);
  srand((unsigned)now);
  pl_rand_fast_seed((uint32_t)now);
  os_chdir_mt_init();
  os_panic_init();
  return 0;
}

int pl_os_exit(void) {
  os_chdir_mt_exit();
  return 0;
}

int pl_init(void) {
  PAL_LOG(LOG2_VERB, "==>");
  if (g_pl_inited) return 0;
  g_pl_inited = 1;
  const char *level = os_getenv("KM_LOG_LEVEL");
  if (level != NULL) pl_log_set_level_str(level);
  pl_init_hook();
  pl_os_init();
  if (os_socket_init_env() <= 0) PAL_LOG(LOG2_ERR, "os_socket_init_env failed\n");
  mem_init();
  pl_std_init();
  kmfile_init();
  pl_sys_info_init();
  return 0;
}

int pl_exit(void) {
  if (!g_pl_inited) return 0;
  g_pl_inited = 0;
  pl_os_exit();
  os_thread_name_exit();
  pl_log_close();
  kmfile_exit();
  pl_std_exit();
  pl_log_exit();
  return 0;
}

void pl_exit_process(int code) {
  pl_exit();
  exit(code);
}

void os_exit_now(int code) { _exit(code); }

char *os_get_conf_path(char *out, const char *name) {
  const unsigned size = 4096;
  char dir[4096];
  if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = '\0';
  // The executable's directory ends in "/", so each join adds exactly one.
  str_sprintf_s(out, size, "%sconf", dir);
  if (os_is_dir(out) == 1)
    strcat_printf(out, size, "/%s", name);
  else
    str_sprintf_s(out, size, "%s%s", dir, name);
  return out;
}

char *os_get_hostname(char *buf, int size) {
  if (buf == NULL || size <= 0) return buf;
  // The system's names fit 256 bytes; a smaller buffer gets the name cut.
  char name[256];
  if (gethostname(name, sizeof name) != 0) name[0] = '\0';
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0' || strcmp(name, "(none)") == 0) str_safecopy2(name, sizeof name, "none");
  str_safecopy2(buf, (unsigned)size, name);
  return buf;
}

uint64_t app_sid(void) {
  if (g_app.sid != 0) return g_app.sid;
  static const uint64_t sid = os_get_machine_id();
  return sid;
}

int pl_sys_info_init(void) {
  g_app.os_name = PL_OS_NAME;
  g_app.arch_name = PL_ARCH_NAME;
  g_app.os_id = PL_OS_ID;
  g_app.arch_id = PL_ARCH_ID;
  os_get_hostname(g_app.hostname, (int)sizeof g_app.hostname);
  g_app.bid = (uint64_t)os_get_boot_time();
  g_app.stime = (uint64_t)time(NULL);
  g_app.start_ms = os_monotonic_ms();
  g_app.inited = 1;
  return 1;
}
