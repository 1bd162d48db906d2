// Environment variables.
#include "libpal/env/pl_env.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>

#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

const char *os_getenv(const char *name) { return name != nullptr ? getenv(name) : nullptr; }

int os_setenv(const char *name, const char *value, int overwrite) {
  if (name == nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return setenv(name, value, overwrite);
}

int os_unsetenv(const char *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return unsetenv(name);
}

int os_setenv_fmt(const char *name, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = str_vsprintf_s(text, sizeof text, fmt, ap);
  va_end(ap);
  // A text that does not fit is not set: an emptied buffer would replace the
  // variable with "" and look like success.
  if (n < 0 || n >= (int)sizeof text) return -1;
  return os_setenv(name, text, 1);
}

int os_getenv_int(const char *name) {
  const char *v = os_getenv(name);
  return v != nullptr ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char *name) {
  const char *v = os_getenv(name);
  return v != nullptr ? str_parse_size(v) : 0;
}
