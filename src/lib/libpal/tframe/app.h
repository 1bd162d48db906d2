// The process-wide application record.
//
// The front end stores its identity and its panic procedure before platform
// start-up; platform start-up fills the system fields once and sets `inited`
// last. The panic handler reads the record from signal context, so nothing
// here is ever freed or reallocated.
#pragma once

#include <stdint.h>

// Called first for every signal that reaches the panic handler; 0 means the
// signal was dealt with.
typedef int (*app_panic_proc_t)(int sig);

typedef struct app_s {
  const char *app_ver;    // version text
  const char *os_name;    // "linux"
  const char *arch_name;  // "mipsel"
  uint64_t sid;           // machine id: first network hardware address as a number
  uint64_t bid;           // boot time, epoch seconds
  uint64_t start_ms;      // monotonic ms at start
  char hostname[128];
  uint64_t stime;         // start time, epoch seconds
  uint8_t os_id;          // 2
  uint8_t arch_id;        // 21
  int inited;             // 1 once the system fields are filled
  app_panic_proc_t panic_proc;
  const char *app_name;   // front end
  uint32_t ver_id;        // front end: one byte per dotted version component
  uint16_t app_id;        // packed-record layer, from app_name on first use
} app_t;

extern app_t g_app;
