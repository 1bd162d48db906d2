// The frame around main; the process-wide application record it fills is
// platform start-up's (libpal/pal_app.h).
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
#include "libpal/pal_app.h"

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
