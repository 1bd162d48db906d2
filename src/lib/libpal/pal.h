// Platform start-up and shut-down: every process-wide service of the
// platform layer comes up in pl_init in a fixed order, once per process, and
// goes down again in pl_exit. Both run on the main thread; the start-up flag
// is a plain byte, not a lock.
#pragma once

#include <stdint.h>

#include "libpal/os/os_chdir.h"
#include "libpal/os/os_panic.h"

// Always 0. Logs "==>" on every call; the first call (or the first after
// pl_exit) sets the start-up flag before any step, then: log level from
// KM_LOG_LEVEL, pl_init_hook, pl_os_init, SIGPIPE ignored, mem_init,
// pl_std_init, kmfile_init, pl_sys_info_init. No step's failure stops the rest.
int pl_init(void);
// Always 0. Does nothing unless start-up ran; otherwise clears the flag, then
// pl_os_exit, os_thread_name_exit, log2_exit(NULL), kmfile_exit, pl_std_exit,
// pl_log_exit.
int pl_exit(void);
// 1 between pl_init and pl_exit (also while pl_init is still running).
int pl_is_inited(void);
// A platform hook run by start-up; it does nothing.
void pl_init_hook(void);
// The operating-system steps: os_raise_limits, srand and pl_rand_fast_seed
// with time(NULL), the chdir lock, the panic handlers. 0.
int pl_os_init(void);
// Frees the chdir lock. 0.
int pl_os_exit(void);
// os_ulimit for RLIMIT_NOFILE, RLIMIT_FSIZE and RLIMIT_LOCKS, then umask(022).
// Their results are ignored; 0.
int os_raise_limits(void);
// pl_exit, then exit(code): exit handlers and stream flushing run.
[[noreturn]] void pl_exit_process(int code);
// _exit(code): ends the process at once.
[[noreturn]] void os_exit_now(int code);
// out (4096 bytes) = <exe dir>/conf/<name> when that conf directory exists,
// else <exe dir>/<name>. Returns out.
char *os_get_conf_path(char *out, const char *name);
// Fills the system fields of g_app in the order os name, arch name, ids,
// hostname, bid, stime, start ms, and sets its ready flag last. Returns 1.
// The machine id is left to app_sid: reading it walks every network
// interface, which a run that sends no packed record never needs.
int pl_sys_info_init(void);
// The machine id: g_app.sid when set there, else the first network hardware
// address as a number, read once on first use (0 when there is none). Any
// thread.
uint64_t app_sid(void);
// gethostname's text into buf (size bytes); "" and "(none)" become "none".
// Returns buf.
char *os_get_hostname(char *buf, int size);

// The build target named in the application record and the crash record.
#define PL_OS_NAME "linux"
#define PL_ARCH_NAME "mipsel"
#define PL_OS_ID 2
#define PL_ARCH_ID 21
