// Bounded copy, append and format, and the allocation calls that end the
// process on failure.
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Bytes of a logged source head with its NUL, so at most 31 source characters reach the overflow
// line.
constexpr unsigned kHeadSize = 32;

// The hard assertions of the bounded calls log the expression in their own
// form, "expr[_Expr_val]: <expression>".
[[noreturn]] void bounded_assert(const char *expr) {
  PAL_LOG(LOG2_ERR, "expr[%s]: %s\n", "_Expr_val", expr);
  pl_assert_abort();
}

void check_dest(const char *dst, unsigned size) {
  if (dst == NULL || size == 0) bounded_assert("(dest) != NULL && (size) > 0");
}

// Must run after check_dest, because it writes dst[0] before it asserts.
void check_src(char *dst, const char *src) {
  if (src == NULL) {
    dst[0] = '\0';
    bounded_assert("(src) != NULL");
  }
}

// Head of a source for the overflow line; `max` bounds the bytes read, since
// a counted source need not be NUL-terminated.
void source_head(const char *src, size_t max, char *head) {
  size_t n = strnlen(src, max < kHeadSize - 1 ? max : kHeadSize - 1);
  memcpy(head, src, n);
  head[n] = '\0';
  // Compacts in place: w never gets ahead of r, so no unread byte is overwritten. The NUL is
  // copied before the loop ends, so "ab\r\ncd" becomes "abcd" and is terminated.
  for (char *w = head, *r = head;; ++r) {
    if (*r != '\r' && *r != '\n') *w++ = *r;
    if (*r == '\0') break;
  }
}

// Common exit of the strict copies and appends. need is 64 bits wide so that the callers' sums
// cannot wrap; only the logged figure is cut to 32 bits.
int strict_overflow(char *dst, unsigned size, uint64_t need, const char *head) {
  PAL_LOG(LOG2_ERR, "buf_size=%u need_size=%u head=[%s]\n", size, (unsigned)need, head);
  pl_dump_stack();
  dst[0] = '\0';
  // Set after the logging and the stack dump, so that whatever they do to errno cannot replace
  // ERANGE.
  errno = ERANGE;
  return ERANGE;
}

// n < 0 copies up to the NUL; n >= 0 exactly n bytes.
int copy_imp(char *dst, unsigned size, const char *src, int64_t n, int strict) {
  // Comes before the checks, so a self copy returns 0 whatever the size is, and so does NULL onto
  // NULL.
  if (dst == src) return 0;
  check_dest(dst, size);
  check_src(dst, src);
  if (n < 0) {
    for (unsigned i = 0; i < size; ++i) {
      // The NUL is copied by the same assignment that tests it. Leaving the loop means size bytes
      // were written without one, so both paths below have to terminate or empty dst.
      if ((dst[i] = src[i]) == '\0') return 0;
    }
    if (strict) {
      char head[kHeadSize];
      source_head(src, kHeadSize, head);
      // strlen is allowed here because a negative n promises a NUL-terminated source; the counted
      // branch below works from n instead.
      return strict_overflow(dst, size, (uint64_t)strlen(src) + 1, head);
    }
    dst[size - 1] = '\0';
    return 0;
  }
  // Strictly less, to keep one byte for the NUL: a size of 8 takes n up to 7.
  if ((uint64_t)n < size) {
    // memmove, since a counted source may overlap the destination.
    memmove(dst, src, (size_t)n);
    dst[n] = '\0';
    return 0;
  }
  if (strict) {
    char head[kHeadSize];
    source_head(src, (size_t)n, head);
    return strict_overflow(dst, size, (uint64_t)n + 1, head);
  }
  memmove(dst, src, size - 1);
  dst[size - 1] = '\0';
  return 0;
}

// Finds the old end of dst and then works like copy_imp on the space behind it. With size 8 and
// "abc" in dst, len is 3 and room is 5, so up to 4 more characters fit.
int cat_imp(char *dst, unsigned size, const char *src, int64_t n, int strict) {
  check_dest(dst, size);
  check_src(dst, src);
  const char *end = static_cast<const char *>(memchr(dst, '\0', size));
  if (end == NULL) {
    // Emptied before the assertion, so the unterminated bytes are not left behind as text.
    dst[0] = '\0';
    bounded_assert("(\"String is not null terminated\" && 0)");
  }
  const unsigned len = (unsigned)(end - dst);
  const unsigned room = size - len;  // >= 1: the NUL lies inside
  char *w = dst + len;
  if (n < 0) {
    for (unsigned i = 0; i < room; ++i) {
      if ((w[i] = src[i]) == '\0') return 0;
    }
    if (strict) {
      char head[kHeadSize];
      source_head(src, kHeadSize, head);
      // The needed size counts the old text too: "abc" plus "defgh" in 8 bytes reports 3 + 5 + 1 =
      // 9.
      return strict_overflow(dst, size, (uint64_t)len + strlen(src) + 1, head);
    }
    dst[size - 1] = '\0';
    return 0;
  }
  if ((uint64_t)n < room) {
    memmove(w, src, (size_t)n);
    w[n] = '\0';
    return 0;
  }
  if (strict) {
    char head[kHeadSize];
    source_head(src, (size_t)n, head);
    return strict_overflow(dst, size, (uint64_t)len + (uint64_t)n + 1, head);
  }
  // Fills the room up to its last byte, which takes the NUL; with a room of 1 nothing is moved and
  // the old text stays as it was.
  memmove(w, src, room - 1);
  dst[size - 1] = '\0';
  return 0;
}

}  // namespace

// ---- Copy -------------------------------------------------------------------

int str_safecopy_imp(char *dst, unsigned size, const char *src, int n, int strict) {
  // Every negative n is mapped to -1, the "up to the NUL" case.
  return copy_imp(dst, size, src, n < 0 ? -1 : n, strict);
}

int str_safecopy(char *dst, unsigned size, const char *src) { return copy_imp(dst, size, src, -1, 1); }

int str_safecopy2(char *dst, unsigned size, const char *src) { return copy_imp(dst, size, src, -1, 0); }

int str_safecopy_n(char *dst, unsigned size, const char *src, unsigned n) {
  // n widens from unsigned to int64_t, so even 0xFFFFFFFF remains a byte count and cannot turn
  // into the negative "up to the NUL" case.
  return copy_imp(dst, size, src, n, 1);
}

unsigned str_safecopy2_len(char *dst, const char *src, unsigned size) {
  copy_imp(dst, size, src, -1, 0);
  // Measured on the result, so after a cut this is size - 1 and not the length of src.
  return (unsigned)strlen(dst);
}

// ---- Append -----------------------------------------------------------------

int str_safecat_imp(char *dst, unsigned size, const char *src, int n, int strict) {
  return cat_imp(dst, size, src, n < 0 ? -1 : n, strict);
}

int str_safecat(char *dst, unsigned size, const char *src) { return cat_imp(dst, size, src, -1, 1); }

int str_safecat2(char *dst, unsigned size, const char *src) { return cat_imp(dst, size, src, -1, 0); }

int str_safecat_n(char *dst, unsigned size, const char *src, unsigned n) {
  return cat_imp(dst, size, src, n, 1);
}

// Passes the address of a single char; the count of 1 keeps cat_imp from looking for a NUL behind
// it.
int str_safecat_chr(char *dst, unsigned size, char ch) { return cat_imp(dst, size, &ch, 1, 1); }

int str_add_head(char *s, unsigned size, const char *head) {
  check_dest(s, size);
  check_src(s, head);
  const char *old_end = static_cast<const char *>(memchr(s, '\0', size));
  if (old_end == NULL) {
    s[0] = '\0';
    bounded_assert("(\"String is not null terminated\" && 0)");
  }
  // Both lengths are taken before anything moves, and the sum is checked in 64 bits while s is
  // still intact.
  const size_t hl = strlen(head), sl = (size_t)(old_end - s);
  if ((uint64_t)hl + sl + 1 > size) {
    char h[kHeadSize];
    source_head(head, kHeadSize, h);
    return strict_overflow(s, size, (uint64_t)hl + sl + 1, h);
  }
  // The old text moves first, with its NUL (sl + 1 bytes), to open a gap of hl bytes at the front.
  // Writing the head first would overwrite it: for "world" and "hi ", "world" goes to offset 3 and
  // then "hi " fills 0 to 2.
  memmove(s + hl, s, sl + 1);
  memmove(s, head, hl);
  return 0;
}

// ---- Format -----------------------------------------------------------------

int str_vsprintf_s_imp(char *buf, unsigned size, const char *fmt, va_list ap, int strict) {
  check_dest(buf, size);
  check_src(buf, fmt);
  const int r = vsnprintf(buf, size, fmt, ap);
  if (r < 0) {
    // Saved first, because the logging calls may change errno before it is printed.
    const int e = errno;
    char etext[256];
    buf[0] = '\0';
    PAL_LOG(LOG2_ERR, "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", size, fmt, e, os_errno2str_r(e, etext, sizeof etext));
    pl_dump_stack();
    return r;
  }
  // r does not count the NUL, so r == size is already an overflow: 7 characters fit in 8 bytes, 8
  // do not.
  if ((unsigned)r < size) return r;
  if (strict) {
    buf[0] = '\0';
    PAL_LOG(LOG2_ERR, "buf_size=%u need_size=%u fmt=[%s]\n", size, (unsigned)r + 1, fmt);
    pl_dump_stack();
    return r;
  }
  // vsnprintf has already cut and terminated the text, so only the stored length has to be
  // reported.
  return (int)size - 1;
}

int str_vsprintf_s(char *buf, unsigned size, const char *fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}

int str_vsprintf_s2(char *buf, unsigned size, const char *fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char *buf, unsigned size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int str_sprintf_s2(char *buf, unsigned size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = str_vsprintf_s_imp(buf, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

// Formats straight into the space behind the old text. ap is consumed by the call, and ending it
// is left to the caller.
int strcat_vprintf(char *buf, unsigned size, const char *fmt, va_list ap, int strict) {
  check_dest(buf, size);
  const char *end = static_cast<const char *>(memchr(buf, '\0', size));
  if (end == NULL) return -1;
  const unsigned len = (unsigned)(end - buf);
  // Only the tail is handed over, so emptying it on an error puts a NUL at buf[len], which is
  // exactly where the old text ended.
  const int r = str_vsprintf_s_imp(buf + len, size - len, fmt, ap, strict);
  // A strict overflow comes back as r >= size - len and so becomes -1. A truncating one returns
  // size - len - 1: with size 8 and len 3 that is 4, for a total of 7.
  if (r >= 0 && (unsigned)r < size - len) return (int)(len + (unsigned)r);
  return -1;
}

int strcat_printf(char *buf, unsigned size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(buf, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int strcat_printf2(char *buf, unsigned size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(buf, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

// ---- Allocation that ends the process -----------------------------------------
// A crit record ends the process inside the log routine, but only when the
// record passes the level filter; the explicit exit covers a filtered record.

namespace {

[[noreturn]] void bail_out() { exit(1); }

const char *errno_text(int e, char *buf, unsigned size) { return os_errno2str_r(e, buf, size); }

}  // namespace

void *safe_malloc(int size) {
  // A negative size never reaches the allocator, where the cast to unsigned would turn -1 into a
  // request for about 4 GB.
  void *p = size >= 0 ? os_malloc0((unsigned)size) : NULL;
  if (p == NULL) {
    // errno is read before any other call can change it. A refused size made no call that would
    // set it, so ENOMEM is supplied.
    const int e = size >= 0 ? errno : ENOMEM;
    char et[256];
    PAL_LOG(LOG2_CRIT, "Failed to malloc %d bytes of memory: %s. Bailing out", size, errno_text(e, et, sizeof et));
    bail_out();
  }
  return p;
}

void *safe_calloc(int n, int size) {
  // Negative counts and products beyond 32 bits are refused as out of memory.
  const bool valid = n >= 0 && size >= 0 && (uint64_t)n * (uint64_t)size <= 0xFFFFFFFFu;
  // The product was checked in 64 bits, so both casts keep their values: 65536 times 65536 is
  // refused, where 32-bit arithmetic would wrap to 0.
  void *p = valid ? os_calloc((unsigned)n, (unsigned)size) : NULL;
  if (p == NULL) {
    const int e = valid ? errno : ENOMEM;
    char et[256];
    PAL_LOG(LOG2_CRIT, "Failed to calloc %d-%d bytes of memory: %s. Bailing out", n, size,
            errno_text(e, et, sizeof et));
    bail_out();
  }
  return p;
}

// A failure does not return, so a caller may assign the result straight over p without keeping the
// old pointer.
void *safe_realloc(void *p, int size) {
  void *q = size >= 0 ? os_realloc(p, (unsigned)size) : NULL;
  if (q == NULL) {
    const int e = size >= 0 ? errno : ENOMEM;
    char et[256];
    PAL_LOG(LOG2_CRIT, "Failed to realloc buffer to %d bytes of memory: %s. Bailing out", size,
            errno_text(e, et, sizeof et));
    bail_out();
  }
  return q;
}

char *safe_strdup(const char *s) {
  // Tested separately because no errno belongs to a NULL argument.
  if (s == NULL) {
    PAL_LOG(LOG2_CRIT, "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    bail_out();
  }
  char *p = os_strdup(s);
  if (p == NULL) {
    const int e = errno;
    char et[256];
    PAL_LOG(LOG2_CRIT, "Failed to duplicate a string: %s. Bailing out", errno_text(e, et, sizeof et));
    bail_out();
  }
  return p;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap) {
  const int r = os_vasprintf(out, fmt, ap);
  // Only -1 counts as failure; 0 is the valid length of an empty result.
  if (r == -1) {
    const int e = errno;
    char et[256];
    PAL_LOG(LOG2_CRIT, "Failed to vasprintf: %s. Bailing out", errno_text(e, et, sizeof et));
    bail_out();
  }
  return r;
}

int safe_asprintf(char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = safe_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}
