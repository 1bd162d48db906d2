// The log routine: one record per call, filtered by level, prefixed by the
// context's tags and fanned out to the context's outputs (line hooks,
// console, log file, syslog, recent-lines buffer) and to the packed-record
// hook.
//
// Every call that takes a context accepts NULL for the process's default
// context, created on first use. Any thread may log: one lock per context
// serialises formatting and output, and the sinks and hooks run under it in
// the logging thread. A record that a thread logs while it is already inside
// the same context (from a sink or a hook) is dropped, never waited for. A
// log call leaves errno as it found it, and a sink's failure never fails it.
//
// The level word passed by every caller is the level in its low byte
// (LOG2_VERB 8 ... LOG2_CRIT 2; a record passes when its level is at most the
// context's level) ORed with the LOG2_ERRNO ... LOG2_BSVNET_ONLY bits. A crit
// record ends the process with exit status 1 once it has been written
// everywhere, unless the level word carries LOG2_NOEXIT (0x200) or
// LOG2_BSVNET_ONLY (0x800).
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/pal_log.h"  // levels and level-word bits
#include "libpal/string/str_builder.h"

// Levels (LOG2_VERB ... LOG2_CRIT) and the level-word bits (LOG2_ERRNO,
// LOG2_NOEXIT, LOG2_BSVNET, LOG2_BSVNET_ONLY, LOG2_NO_SHELL) come from
// pal_log.h.

// Prefix tag flags (the context's tag word), in the order the prefixes are
// written: time (or time with ms), thread id, thread name, file and line,
// function.
#define LOG2_TAG_TID 0x1         // "[%u] " kernel thread id
#define LOG2_TAG_TIME 0x2        // "YYYY-MM-DD hh:mm:ss "
#define LOG2_TAG_FUNC 0x4        // "%s(): " (nothing for a NULL func)
#define LOG2_TAG_FILE 0x8        // "[%s:%d] " source file and line
#define LOG2_TAG_FILE_BASE 0x10  // with FILE: the file's last component only
#define LOG2_TAG_COLOUR 0x20     // console line in the level's colour
#define LOG2_TAG_TIME_MS 0x40    // "YYYY-MM-DD hh:mm:ss.mmm " (when TIME is clear)
#define LOG2_TAG_TID_NAME 0x80   // "[%s] " registered thread name

// Control codes of log2_ioctl.
#define LOG2_IOC_SET_LEVEL 1
#define LOG2_IOC_SET_TAGS 2
#define LOG2_IOC_SET_LEVEL_STR 3
#define LOG2_IOC_SET_SHELL_LEVEL_STR 4
#define LOG2_IOC_SET_TAGS_STR 5
#define LOG2_IOC_SET_HOOK_HI 6
#define LOG2_IOC_SET_HOOK_LO 7
#define LOG2_IOC_GET_LEVEL 8
#define LOG2_IOC_GET_TAGS 9  // value: an int the tags are written to (len >= 4)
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
#define LOG2_IOC_SHELL_PLAIN 44  // 0 or 1: console lines carry the message alone

// Size of the recent-lines buffer; the longest console, syslog and hook line
// is LOG2_LINE_MAX - 1 characters (the file body is not cut).
#define LOG2_TAIL_SIZE 1024
#define LOG2_LINE_MAX 8192

// Line hook: called under the context's lock, in the logging thread, with
// the finished line and its length. A record it logs to the same context is
// dropped.
typedef void (*log2_line_hook_t)(int level, const char *tag, const char *line, int len);
// Raw hook: when set, takes the whole call in place of the routine (no level
// filter, no lock, no output, no crit exit). saved_errno is errno as the
// call found it.
typedef void (*log2_raw_hook_t)(int level_word, const char *tag, const char *file, int line,
                                const char *func, int saved_errno, const char *fmt, va_list ap);

// Output sinks plug in here (log file, syslog, packed-record sender); each
// is NULL until its set-up code opens it.
struct log_file_s;
struct log_net_s;
struct log_bsv_udp_s;

// The log context. The context owns its lock, body builder and sinks;
// log2_exit frees them. Level, tags and the enable bytes are plain fields,
// set during start-up before other threads log.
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
  // Console lines carry the message alone: no prefixes, its bytes below
  // 0x20 and 0x7F in the screen form of str_escape_screen, so one record is
  // one line; default 0.
  uint8_t shell_plain;
  // The status line drawn last on the console (log2_console_status), kept
  // so a record can take a line of its own above it; status_len 0: none.
  // Written under the lock.
  char status[512];
  int status_len;
} log2_ctx_t;

// ---- The log routine ----------------------------------------------------------

// Writes one record: prefixes by the context's tags, the formatted message,
// with LOG2_ERRNO the saved errno's text and "\n", then a final newline.
// tag NULL or "" is written as "tag"; file, line and func are the caller's
// site. Returns 0, also for a record filtered out by level or dropped on
// re-entry; -1 once the default context has been closed (for every context).
// A crit record ends the process (see the top of this header). Any thread.
int log2_printf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
// log2_printf with a va_list (ap is consumed).
int log2_vprintf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap);
// An already formatted message: as log2_printf, but msg is not a format and
// the raw hook is not called.
int log2_puts(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line,
              const char *func, const char *msg);

// The fan-out of a finished record: level filter, line hooks (only when both
// are set), console, file (body, or the line when body is NULL), syslog,
// recent lines, then the crit exit. len -1 means strlen(line). The console
// shows the line (with shell_plain too: the caller's line is all there is).
// Returns 0.
// Takes no lock: the routine calls it under the context's lock, and a direct
// caller must keep it from running beside the context's records.
int log2_output(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len,
                const char *body);
// log2_output without a body.
int log2_output_line(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len);

// Shapes of log2_raw_hook_t that log to the default context: the v-form
// restores errno from `err` when the level word asks for its text; the
// variadic twin ignores `err`. Results as log2_vprintf.
int log2_hook_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                      const char *fmt, va_list ap);
int log2_hook_printf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                     const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// ---- Contexts --------------------------------------------------------------

// How the default context came to be: not yet, created by a first log call,
// or configured by a set-up (which later set-ups leave as it is). Written by
// the start-up thread only.
#define LOG2_DEFAULT_NONE 0
#define LOG2_DEFAULT_FIRST_USE 1
#define LOG2_DEFAULT_CONFIGURED 2
extern int log2_default_state;

// A new context with the defaults: level dbg, console on at dbg, tags
// tid|time|func|colour, file and syslog off, no hooks. The caller owns it and
// releases it with log2_exit. NULL when memory is short.
log2_ctx_t *log2_new(void);
// ctx itself; for NULL the default context, created on first use. NULL once
// the default context has been closed (or when it cannot be created); the
// accessors below then do nothing and return -1, 0, "" or NULL as stated.
log2_ctx_t *log2_get_ctx(log2_ctx_t *ctx);
// Closes the sinks and frees the context. NULL (or the default context's own
// address) closes the default context: the first such call also closes the
// record channels and the thread-name registry; a second call does nothing.
// Returns 0. Call it after the other threads have stopped logging.
int log2_exit(log2_ctx_t *ctx);

// The control call. Codes 1, 2, 40, 42, 43, 44 set the field to value and return
// 0; 3 and 4 set a level by name (an unknown name prints "error: invalid
// level [%s]\n" on stderr and stores -1, which lets no record through); 5
// sets the tags from words (log_flags_2_int); 6 and 7 set a line hook; 8
// stores the level in *(int *)value, -1 when len < 4; 20 to 24, 30 and 31
// hand value to the log file, syslog or UDP record sink and return the
// sink's result (0, or -1 on failure). Any other code prints "Invalid command
// code=%d\n" on stderr and returns -1. Start-up thread only.
int log2_ioctl(log2_ctx_t *ctx, int code, intptr_t value, int len);

// ---- The console status line ---------------------------------------------------

// Writes len bytes of line, a status line drawn in place (a progress line:
// "\r", its text, blanks over what the one before held beyond it; no line
// end), to fp and flushes it. When fp is stderr, the console's stream, the
// line is kept (its first 511 bytes): every record the console takes then
// first blanks it out, stands on a line of its own, and the status line is
// drawn again below it. Takes the context's lock; any thread. 0, or -1
// without a context (nothing written).
int log2_console_status(log2_ctx_t *ctx, FILE *fp, const char *line, int len);
// Ends the status line drawn last on fp with a line end, leaving it shown,
// and forgets it: what follows starts below it. Takes the lock; any thread.
// 0, or -1 without a context.
int log2_console_status_end(log2_ctx_t *ctx, FILE *fp);

// ---- Accessors (NULL: the default context) --------------------------------

// Sets the level and the console level; returns level (-1 without a context).
int log2_set_level(log2_ctx_t *ctx, int level);
// By name: 0, or -1 for a name not in the level table (after "error: invalid
// level [%s]\n" on stderr) with both levels unchanged.
int log2_set_level_str(log2_ctx_t *ctx, const char *name);
// The level (-1 without a context); its name ("unkown(%d)" when it has none).
int log2_get_level(log2_ctx_t *ctx);
const char *log2_get_level_name(log2_ctx_t *ctx);
// Records being formatted right now (0 without a context).
int log2_get_busy(log2_ctx_t *ctx);
// The newest output lines, whole lines only (read by the crash handler);
// the context's own buffer, "" without a context.
const char *log2_get_tail_lines(log2_ctx_t *ctx);
// Installs (or with NULL removes) the raw hook: 0, -1 without a context.
int log2_set_raw_hook(log2_ctx_t *ctx, log2_raw_hook_t hook);
// Opens path as the log file (code 20) and turns file output on (code 42).
// Returns 0 whether or not the open succeeded.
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

// Fills *out with a copy of the settings: 0, -1 for a NULL out or without a
// context.
int log2_get_info(log2_ctx_t *ctx, log2_info_t *out);
// The settings as "key=value" lines (see log2.cpp); the caller frees it with
// os_free. NULL when out of memory or without a context.
char *log2_dump_info(log2_ctx_t *ctx);

// Plugs the log routine into the platform layer's entry point (pl_log_ops_t)
// so that platform records reach the default context. Done when the library
// is loaded and again when the default context is made; idempotent.
void log2_pal_install(void);

// Library diagnostics: written to standard error only while turned on (the
// set-up's "debug" key or KM_LOG_DBG).
void log2_dbg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_set_dbg(int on);

// ---- Level and word tables --------------------------------------------------
// Number-to-word lookups answer "unkown(%d)" for a number without a row, in
// one static buffer shared by all threads: copy it before the next lookup.

// "verb" ... "crit" to 8 ... 2; -1 for NULL or an unknown name (after
// "error: invalid level [%s]\n" on stderr).
int log2_level_from_str(const char *name);
const char *log2_level_2_str(int level);
// "VERB" ... "CRIT" to 8 ... 2; an unknown word prints "error: invalid prefix
// [%s]\n" on stderr.
int log2_prefix_from_str(const char *word);
const char *log2_level_2_prefix(int level);
// "debug", "info", "warning" or "error".
const char *log2_level_2_severity(int level);
// Constant texts: "verb|dbg|info|noti|warn|err|crit" and the "log.verb=8..."
// help lines.
const char *log2_levels_str(void);
const char *log2_levels_help(void);
// Tag words joined by "|" to a tag word, starting from LOG2_TAG_COLOUR:
// "no_colour", "time", "time_ms", "func", "tid", "tid_name", "file". An
// unknown word prints "Invalid tags: [%s]\n" on stderr and is skipped.
int log_flags_2_int(const char *words);
// Console colour code of a level; 0 outside 2..8.
int log2_level_colour(int level);

// Registers the calling thread's name for the "tid_name" prefix; NULL
// removes it. Result of the thread-name registry (0 on success).
int log2_thread_name_set(const char *name);

// Level choosers: err when failed, else by cond (a / b). The timed form
// replaces *t0_ms by the milliseconds elapsed since it and gives warn after
// 3000 ms or more; untimed it gives level_untimed.
int log2_level_by_result(int cond, int failed, int a, int b);
int log2_level_by_time(int timed, int failed, uint64_t *t0_ms, int level_ok, int level_untimed);
