// Status codes ("verr"), their messages, the error-position record and the
// conversions between status codes and errno values.
#pragma once

#include <stdint.h>

#define VPERROR_MSG_SIZE 4096

typedef struct vperror_s {
  const char *file;  // source path of the failing place (kept, never copied)
  const char *func;  // function name of that place
  int32_t line;
  int32_t code;      // status code
  char msg[VPERROR_MSG_SIZE];  // free text; empty: the code's own message
} vperror_t;

const char *verr2str(int code);
void vperror_set(vperror_t *e, const char *file, int line, const char *func, int code, const char *fmt,
                 ...) __attribute__((format(printf, 6, 7)));
void vperror_set2(vperror_t *e, const char *file, int line, const char *func, int code, const char *extra,
                  const char *fmt, ...) __attribute__((format(printf, 7, 8)));
const char *vperror_str(const vperror_t *e);
int vperror_copy(vperror_t *dst, const vperror_t *src);
int os_verr_get(int os_errno);
int verr_2_posix(int code);
int os_verr_set(int code);
int os_verr_set2(int code);
char *os_errno2str_r(int os_errno, char *buf, unsigned size);
const char *os_last_errno_str(void);
const char *os_errno2str(int os_errno);

// Records a failure at the calling site.
#define VPERROR_SET(e, code, fmt, ...) vperror_set((e), __FILE__, __LINE__, __func__, (code), fmt, ##__VA_ARGS__)
