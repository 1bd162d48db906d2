// The log routine: one record per call, filtered by level, prefixed by the
// context's tags and fanned out to the context's outputs.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/pal_log.h"  // levels and level-word bits
#include "libpal/string/str_builder.h"

// Prefix tag flags.
#define LOG2_TAG_TID 0x1
#define LOG2_TAG_TIME 0x2
#define LOG2_TAG_FUNC 0x4
#define LOG2_TAG_FILE 0x8
#define LOG2_TAG_FILE_BASE 0x10
#define LOG2_TAG_COLOUR 0x20
#define LOG2_TAG_TIME_MS 0x40
#define LOG2_TAG_TID_NAME 0x80

// Control codes of log2_ioctl.
#define LOG2_IOC_SET_LEVEL 1
#define LOG2_IOC_SET_TAGS 2
#define LOG2_IOC_SET_LEVEL_STR 3
#define LOG2_IOC_SET_SHELL_LEVEL_STR 4
#define LOG2_IOC_SET_TAGS_STR 5
#define LOG2_IOC_SET_HOOK_HI 6
#define LOG2_IOC_SET_HOOK_LO 7
#define LOG2_IOC_GET_LEVEL 8
#define LOG2_IOC_FILE_OPEN 20
#define LOG2_IOC_FILE_DIR 21
#define LOG2_IOC_FILE_SIZE 22
#define LOG2_IOC_FILE_MAX_NUM 23
#define LOG2_IOC_FILE_KEY 24
#define LOG2_IOC_BSVLOG_URL 30
#define LOG2_IOC_SYSLOG_URL 31
#define LOG2_IOC_SHELL_ENABLE 40
#define LOG2_IOC_FILE_ENABLE 42
#define LOG2_IOC_SYSLOG_ENABLE 43

#define LOG2_TAIL_SIZE 1024
#define LOG2_LINE_MAX 8192

typedef void (*log2_line_hook_t)(int level, const char *tag, const char *line, int len);
typedef void (*log2_raw_hook_t)(int level_word, const char *tag, const char *file, int line,
                                const char *func, int saved_errno, const char *fmt, va_list ap);

// Output sinks plug in here (log file, syslog, packed-record sender); each
// is NULL until its set-up code opens it.
struct log_file_s;
struct log_net_s;
struct log_bsv_udp_s;

typedef struct log2_ctx_s {
  int busy;                  // records being formatted (atomic)
  int owner;                 // tid of the thread formatting a record; 0 none
  pl_mutex_t *lock;          // serialises records
  int tags;                  // prefix tag flags
  int level;                 // output level
  uint8_t shell_on;          // console output on
  int shell_level;           // console level
  uint8_t file_on;           // log file output on
  uint8_t syslog_on;         // syslog output on
  log2_line_hook_t hook_hi;  // records of level 5 and above
  log2_line_hook_t hook_lo;  // records of level 4 and below
  log2_raw_hook_t raw_hook;  // replaces the whole routine when set
  char recent[LOG2_TAIL_SIZE];
  str_tail_lines_t tail;     // keeps the newest whole output lines in `recent`
  str_builder_t *body;       // file body of the record being formatted
  struct log_file_s *file;
  struct log_net_s *syslog;
  struct log_bsv_udp_s *bsvnet;
} log2_ctx_t;

int log2_printf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap);
// An already formatted message; the raw hook is not called.
int log2_puts(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
              const char *func, const char *msg);

// The fan-out of a finished record; len -1 means strlen(line), body NULL the line.
int log2_output(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len,
                const char *body);
int log2_output_line(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len);

// Shapes of log2_raw_hook_t that log to the default context: the v-form
// restores errno from `err` when the level word asks for its text; the
// variadic twin ignores `err`.
int log2_hook_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                      const char *fmt, va_list ap);
int log2_hook_printf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                     const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// How the default context came to be: not yet, created by a first log call,
// or configured by a set-up (which later set-ups leave as it is).
#define LOG2_DEFAULT_NONE 0
#define LOG2_DEFAULT_FIRST_USE 1
#define LOG2_DEFAULT_CONFIGURED 2
extern int log2_default_state;

log2_ctx_t *log2_new(void);
log2_ctx_t *log2_get_ctx(log2_ctx_t *ctx);
int log2_exit(log2_ctx_t *ctx);

int log2_ioctl(log2_ctx_t *ctx, int code, intptr_t value, int len);

int log2_set_level(log2_ctx_t *ctx, int level);
int log2_set_level_str(log2_ctx_t *ctx, const char *name);
int log2_get_level(log2_ctx_t *ctx);
const char *log2_get_level_name(log2_ctx_t *ctx);
int log2_get_busy(log2_ctx_t *ctx);
const char *log2_get_tail_lines(log2_ctx_t *ctx);
int log2_set_raw_hook(log2_ctx_t *ctx, log2_raw_hook_t hook);
// Opens path as the log file (code 20) and turns file output on; 0.
int log2_set_file(log2_ctx_t *ctx, const char *path);
const char *log2_get_file_name(log2_ctx_t *ctx);  // "" when no file
int log2_get_file_fd(log2_ctx_t *ctx);            // -1 without a text log file

typedef struct log2_info_s {
  int level;
  int tags;
  int shell_on;
  int file_on;
  char file_name[4096];
  int file_max_size;
  int syslog_on;
  char syslog_url[8192];
  char bsvlog_url[8192];
} log2_info_t;

int log2_get_info(log2_ctx_t *ctx, log2_info_t *out);
// The settings as "key=value" lines (see log2.cpp); the caller frees it with
// os_free. NULL when out of memory.
char *log2_dump_info(log2_ctx_t *ctx);

// Plugs the log routine into the platform layer's entry point (pl_log_ops_t)
// so that platform records reach the default context. Done when the library
// is loaded and again when the default context is made; idempotent.
void log2_pal_install(void);

// Library diagnostics: written to standard error only while turned on (the
// set-up's "debug" key or KM_LOG_DBG).
void log2_dbg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_set_dbg(int on);
int log2_get_dbg(void);

// Level and word tables.
int log2_level_from_str(const char *name);
const char *log2_level_2_str(int level);
int log2_prefix_from_str(const char *word);
const char *log2_level_2_prefix(int level);
const char *log2_level_2_severity(int level);
const char *log2_levels_str(void);
const char *log2_levels_help(void);
int log_flags_2_int(const char *words);
int log2_level_colour(int level);

// Registers the calling thread's name for the "tid_name" prefix; NULL
// removes it.
int log2_thread_name_set(const char *name);

// Level choosers: err when failed, else by cond (a / b). The timed form
// replaces *t0_ms by the milliseconds elapsed since it and gives warn after
// 3000 ms or more; untimed it gives level_untimed.
int log2_level_by_result(int cond, int failed, int a, int b);
int log2_level_by_time(int timed, int failed, uint64_t *t0_ms, int level_ok, int level_untimed);
