// Transfer-rate and count texts of progress lines.
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"

// Turns a transfer rate or an item count into short text: the value picks the unit, is divided by
// it and is written with the strict str_sprintf_s. Both calls return buf, which is left empty when
// the text does not fit.
char *str_fmt_rate(double r, char *buf, int len) {
  const unsigned size = len > 0 ? (unsigned)len : 0;
  // The bounds are exclusive: 1024.0 still prints as "1024B/S", while 1536.0 gives "1.5KB/S".
  if (r > 1073741824.0)
    str_sprintf_s(buf, size, "%0.3fGB/S", r / 1073741824.0);
  else if (r > 1048576.0)
    str_sprintf_s(buf, size, "%0.2fMB/S", r / 1048576.0);
  else if (r > 1024.0)
    str_sprintf_s(buf, size, "%0.1fKB/S", r / 1024.0);
  else
    str_sprintf_s(buf, size, "%0.0fB/S", r);
  return buf;
}

char *str_fmt_count(uint64_t n, char *buf, int len) {
  const unsigned size = len > 0 ? (unsigned)len : 0;
  if (n >= 100000000u)
    str_sprintf_s(buf, size, "%0.2f Y", (double)n / 1e8);
  else if (n >= 10000u)
    str_sprintf_s(buf, size, "%0.2f W", (double)n / 1e4);
  else if (n >= 1000u)
    str_sprintf_s(buf, size, "%0.2f Q", (double)n / 1e3);
  else
    str_sprintf_s(buf, size, "%d B", (int)n);
  return buf;
}
