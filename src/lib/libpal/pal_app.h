// The process-wide application record, g_app: defined by platform start-up
// (pal_init.cpp), which fills its system fields, and read by the panic
// handler (os/os_panic.cpp); the front end stores its identity and its panic
// procedure in it before start-up, and the application frame
// (rt/tframe/app.h) the rest.
//
// The panic handler reads the record from signal context, so nothing here
// is ever freed or reallocated.
#pragma once

#include <stdint.h>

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
