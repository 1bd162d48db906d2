// The process-wide application record and the frame around main.
//
// The front end stores its identity and its panic procedure before platform
// start-up; platform start-up fills the system fields once and sets `inited`
// last. The panic handler reads the record from signal context, so nothing
// here is ever freed or reallocated.
//
// Order within main: fill the identity fields and panic_proc, app_opt_init,
// the program's own work, app_exit (which shuts the platform down, logging
// included).
#pragma once

#include <stdint.h>

#include "libpal/os/os_console.h"

// Called first for every signal that reaches the panic handler; 0 means the
// signal was dealt with.
typedef int (*app_panic_proc_t)(int sig);

typedef struct app_s {
  const char *app_name;
  const char *app_ver;       // version text
  const char *app_ver_date;
  const char *app_desc;
  const char *app_notice;    // printed under the banner when set
  char cmdline[4096];        // the arguments joined by app_opt_init
  const char *os_name;       // "linux"
  const char *arch_name;     // "mipsel"
  uint64_t sid;              // machine id when set here; read through app_sid (libpal/pal.h)
  uint64_t bid;              // boot time, epoch seconds
  uint64_t start_ms;         // monotonic ms at start
  char hostname[128];
  uint64_t stime;            // start time, epoch seconds
  uint16_t app_id;           // set by the packed-record layer on first use
  uint8_t os_id;             // 2
  uint8_t arch_id;           // 21
  uint32_t ver_id;           // one byte per dotted version component, most significant first
  const char *app_conf_file;
  int inited;                // 1 once the system fields are filled
  void (*shell_stdio_loop)(int num);
  void (*shell_connet_cmd)(const char *target, int num, const char *cmd);
  void (*opt_proc)(int argc, char **argv);
  void (*conf_proc)(const char *path);
  char *(*conf_dump_proc)(void);  // an allocated text (os_malloc), freed by the frame
  void (*start_proc)(void);
  int (*check_proc)(void);
  app_panic_proc_t panic_proc;
  void (*pre_init_proc)(void);
  void (*exit_proc)(void);
} app_t;

extern app_t g_app;

// The frame's option record: filled by the option procedure (or the option
// table), read by app_opt_set, cleared by app_exit. Every char * is owned
// (os_malloc / os_strdup) and freed by app_exit.
typedef struct app_opt_s {
  os_opt_kv_t *opt_tab;  // applied and released by app_opt_set
  char *conf_path;
  char *log_level;
  char *log_file;
  char *syslog_url;
  int daemon;
  int quiet;             // no banner on standard error
  int conf_dump;
  int need_root;
  int log_cmdline;
  int log_baner;
  int chdir_exe;         // change into the executable's directory
  char *connect_cmd;
  int shell_stdio;       // argument of shell_stdio_loop
  int connect_num;       // second argument of shell_connet_cmd
  char *opt_str1;
  char *connect_target;  // first argument of shell_connet_cmd
  char *opt_str2;
  char *opt_str3;
  char *opt_str4;
  char *dump_dir;        // crash-dump directory
  char *opt_str5;
} app_opt_t;

extern app_opt_t g_app_opt;

// Reads the logging set-up of a configuration file's section; the option
// stage calls it when set. The ini-based log set-up lives above this library
// and installs itself here.
extern int (*app_log_conf_proc)(const char *conf_path, const char *section);

// Start of the process: platform start-up, the main thread's name, the
// environment variables "proc_start_time" and "pid", the pre-init procedure,
// the command line, and the option stage when an option procedure is set.
// Returns 0.
int app_opt_init(int argc, char **argv);
// The option stage (see app.cpp); ends the process itself for the dump and
// shell options. Returns 0.
int app_opt_set(void);
// Formats the banner and shows it as the options say.
void app_baner(void);
// The banner text "%s-%s-%s v%s (%s) - %s" into out (strict, size bytes).
char *app_baner_str(char *out, int size);
// End of the process: the exit procedure (once), the option record freed,
// the thread's name dropped, platform shut-down.
void app_exit(void);
