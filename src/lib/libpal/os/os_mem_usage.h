// Physical memory size and usage, and a throttle that makes a busy producer
// sleep while memory is short.
#pragma once

#include <stdint.h>

// The throttle's state, owned by the caller and zeroed before first use;
// members 0 or less get their defaults written back on the first call.
typedef struct os_mem_usage_cfg_s {
  int threshold_pct;       // usage at which sleeping starts; default 80
  int check_ms;            // least time between two measurements; default 500
  int log_ms;              // least time between two log records; default 15000
  int reserved;            // not touched by the throttle
  uint64_t last_log_ms;    // monotonic time of the last log record
  uint64_t last_check_ms;  // monotonic time of the last measurement
} os_mem_usage_cfg_t;

// A base followed by a current value (os_pct_since_base).
typedef struct os_pct_base_s {
  uint64_t base;
  uint64_t cur;
} os_pct_base_t;

// Physical pages x page size.
uint64_t os_mem_get_total(void);
// MemAvailable of /proc/meminfo in bytes; 0 when the file or line is missing.
uint64_t os_mem_get_avail(void);
// The same from the meminfo file at path.
uint64_t os_mem_get_avail_at(const char *path);
// Used memory in percent; 0 when the total is 0.
int os_mem_get_usage(void);
// The percentage of total used when avail is available; 0 when total is 0.
int os_mem_usage_pct(uint64_t total, uint64_t avail);
// "<physical memory as size text> PS=<page size>" from what mem_init
// learnt, in a static text that the next call overwrites.
const char *os_mem_info_str(void);
// Sleeps while usage is at or above the threshold (see os_mem_throttle_ms),
// measuring at most once per check_ms and logging at most once per log_ms.
void os_mem_check_usage_sleep(os_mem_usage_cfg_t *cfg);
// The sleep for usage against threshold: 0 below it, else 2 x (d x d + 100)
// ms with d = usage - threshold, at most 2000.
int os_mem_throttle_ms(int usage, int threshold);
// (cur - base) x 100 / cur; 0 when cur is 0. A base above cur is first
// lowered to cur in the record.
double os_pct_since_base(os_pct_base_t *rec);
// Replaces the usage measurement the throttle asks (NULL restores
// os_mem_get_usage); for tests that need a fixed usage.
void os_mem_set_usage_proc(int (*proc)(void));
