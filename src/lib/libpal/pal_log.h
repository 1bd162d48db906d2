// How the platform layer reports. The log routine lives in a library built
// above this one, so the platform holds only an entry point: the log library
// plugs its routine in with pl_log_set_ops when it is loaded. Until then (or
// in a program without the log library) records go to standard error in the
// default context's line format.
//
// Threading: every call may run on any thread; the table pointer is read and
// written atomically. Nothing here allocates.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Many platform files reach the allocator and the string builder through
// this header; it keeps providing them.
#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_builder.h"

// Levels and level-word bits, shared with the log routine.
#define LOG2_VERB 8
#define LOG2_DBG 7
#define LOG2_INFO 6
#define LOG2_NOTI 5
#define LOG2_WARN 4
#define LOG2_ERR 3
#define LOG2_CRIT 2

#define LOG2_ERRNO 0x100        // append the text of the errno saved on entry
#define LOG2_NOEXIT 0x200       // a crit record does not end the process
#define LOG2_BSVNET 0x400       // also send as a packed-record packet
#define LOG2_BSVNET_ONLY 0x800  // only the packed-record hook, no fan-out
// For the log alone: the console does not show the record, as its text
// reaches the user another way (a caller that reports the same failure).
#define LOG2_NO_SHELL 0x1000

// The log routine's side of the entry point; each member acts on the
// default log context. A NULL member falls back like an empty table.
typedef struct pl_log_ops_s {
  // One record; the result of the log routine (0, or -1 once closed).
  int (*vprintf)(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                 va_list ap);
  // Output level by name ("verb" .. "crit"); 0, or -1 for an unknown name.
  int (*set_level_str)(const char *name);
  // The newest output lines; never NULL.
  const char *(*tail_lines)(void);
  // Closes the default context; 0.
  int (*close)(void);
} pl_log_ops_t;

// ops is referenced, not copied, and must outlive its use; NULL unplugs the
// routine and brings the standard-error fallback back.
void pl_log_set_ops(const pl_log_ops_t *ops);
const pl_log_ops_t *pl_log_get_ops(void);

// One record through the installed routine. The fallback writes
// "HH:MM:SS [tid] func(): message" to standard error (the errno text appended
// for LOG2_ERRNO), drops verb records and records meant only for the packed
// record hook, and ends the process with status 1 for a crit record without
// LOG2_NOEXIT. errno is left as the caller had it. 0, or the routine's result.
int pl_log_printf(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                  ...) __attribute__((format(printf, 6, 7)));
int pl_log_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                   va_list ap);
// The routine's level by name; -1 without a routine.
int pl_log_set_level_str(const char *name);
// The routine's newest output lines; "" without a routine.
const char *pl_log_tail_lines(void);
// Closes the routine's default context; 0 (also without a routine).
int pl_log_close(void);

// Log macro of the platform layer: every record of libpal carries the tag
// "pal" and the calling site's file, line and function.
#define PAL_LOG(level_word, fmt, ...) \
  pl_log_printf((level_word), "pal", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
