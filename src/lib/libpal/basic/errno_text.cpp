// The texts of errno values. The bounded-string calls log through the
// report entry point with such a text, and so does that entry point
// itself: these calls use the C library alone, so that nothing they call
// calls back into them.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/basic/verr.h"

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the XSI one
// fills the buffer and returns a status. Overloading on the result type
// takes whichever the system library declares.
[[maybe_unused]] const char *strerror_pick(const char *text, const char *) { return text; }
[[maybe_unused]] const char *strerror_pick(int status, const char *buf) { return status == 0 ? buf : ""; }

// Space and the bytes 9..13, as the string layer's trims take them.
bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Cuts the white space at both ends of s in place.
void trim(char *s) {
  size_t n = strlen(s);
  while (n > 0 && is_space((unsigned char)s[n - 1])) s[--n] = '\0';
  size_t lead = 0;
  while (lead < n && is_space((unsigned char)s[lead])) ++lead;
  if (lead > 0) memmove(s, s + lead, n - lead + 1);
}

// text into buf whole, or buf left empty when it does not fit.
void put_whole(char *buf, unsigned size, const char *text) {
  const size_t n = strlen(text);
  if (n < size) {
    memcpy(buf, text, n + 1);
  } else {
    buf[0] = '\0';
  }
}

}  // namespace

char *os_errno2str_r(int os_errno, char *buf, unsigned size) {
  if (buf == NULL || size == 0) return NULL;
  if (os_errno == 0) {
    put_whole(buf, size, "ok");
    return buf;
  }
  char tmp[256];
  tmp[0] = '\0';
  const char *text = strerror_pick(strerror_r(os_errno, tmp, sizeof tmp), tmp);
  if (text == NULL) text = "";
  // The system's text may be cut; the fallback is whole or nothing.
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memmove(buf, text, n);
  buf[n] = '\0';
  trim(buf);
  if (buf[0] == '\0') {
    char fallback[64];
    snprintf(fallback, sizeof fallback, "unkown os_errno=%u (0x%x)", (unsigned)os_errno, (unsigned)os_errno);
    put_whole(buf, size, fallback);
  }
  return buf;
}

const char *os_last_errno_str(void) {
  int e = errno;
  return e == 0 ? "ok" : strerror(e);
}

const char *os_errno2str(int os_errno) { return os_errno == 0 ? "ok" : strerror(os_errno); }
