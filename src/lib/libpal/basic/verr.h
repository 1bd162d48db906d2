// Status codes ("verr"), their messages, the error-position record and the
// conversions between status codes and errno values.
//
// A status code is a signed 32-bit int: 0 is success, negative values are
// errors (-1 to -902, with gaps), 203 is the one informational code. Every
// call here is reentrant and takes no lock.
#pragma once

#include <stdint.h>

#include "libpal/basic/verr_codes.h"

#define VPERROR_MSG_SIZE 4096

typedef struct vperror_s {
  const char *file;  // source path of the failing place (kept, never copied)
  const char *func;  // function name of that place
  int32_t line;
  int32_t code;      // status code
  char msg[VPERROR_MSG_SIZE];  // free text; empty: the code's own message
} vperror_t;

// One row of the status message table; the table ends with a NULL message.
typedef struct verr_msg_s {
  const char *msg;
  int32_t code;
} verr_msg_t;

// The 259 codes with their messages, in scan order, then the NULL row.
extern const verr_msg_t g_verr_msgs[];

// The message of a code; "Invalid error code" (and a dbg log line) for a
// code without a row. Never NULL, always constant text.
const char *verr2str(int code);

// Records code and the calling site in e (NULL e: nothing). msg gets fmt
// formatted, cut to 4095 bytes; a NULL fmt leaves it empty.
void vperror_set(vperror_t *e, const char *file, int line, const char *func, int code, const char *fmt,
                 ...) __attribute__((format(printf, 6, 7)));
// As vperror_set, then one blank (unless msg already ends with one) and
// extra are appended strictly: on overflow msg is emptied and the overflow
// logged. A NULL fmt is a soft assertion that leaves e unchanged.
void vperror_set2(vperror_t *e, const char *file, int line, const char *func, int code, const char *extra,
                  const char *fmt, ...) __attribute__((format(printf, 7, 8)));
// msg when not empty, else the message of code.
const char *vperror_str(const vperror_t *e);
// Copies every field; dst == src does nothing. Returns 0 (-1 for a NULL
// record, a soft assertion).
int vperror_copy(vperror_t *dst, const vperror_t *src);

// Status code of an errno value (the argument, not errno itself): 0 for 0,
// -1 with a warn line for a value without a row.
int os_verr_get(int os_errno);
// errno value of a status code: 0 for 0, EPERM for -1 (silently) and for
// codes without a row (with a warn line).
int verr_2_posix(int code);
// errno = verr_2_posix(code); returns that value. The two are the same call.
int os_verr_set(int code);
int os_verr_set2(int code);

// Text of an errno value into buf: "ok" for 0, else the system's text cut to
// size - 1 bytes and trimmed of white space; an empty text becomes "unkown
// os_errno=%u (0x%x)" (it and "ok" whole, or buf empty). Returns buf; NULL
// buf or size 0 writes nothing and returns NULL. Logs nothing.
char *os_errno2str_r(int os_errno, char *buf, unsigned size);
// The system's text for the current errno ("ok" for 0); constant text.
const char *os_last_errno_str(void);
// "ok" for 0, else the system's text for os_errno.
const char *os_errno2str(int os_errno);

// Records a failure at the calling site.
#define VPERROR_SET(e, code, fmt, ...) vperror_set((e), __FILE__, __LINE__, __func__, (code), fmt, ##__VA_ARGS__)
#define VPERROR_SET2(e, code, extra, fmt, ...) \
  vperror_set2((e), __FILE__, __LINE__, __func__, (code), (extra), fmt, ##__VA_ARGS__)
