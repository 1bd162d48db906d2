// Placeholder until the status-code table lands: only the errno text.
#include "libpal/basic/verr.h"

#include <stdio.h>
#include <string.h>

char *os_errno2str_r(int os_errno, char *buf, unsigned size) {
  if (buf == NULL || size == 0) return buf;
  snprintf(buf, size, "%s", os_errno == 0 ? "ok" : strerror(os_errno));
  return buf;
}
