// Bounded concatenation of strings and (pointer, length) pieces.
#include <stdarg.h>
#include <string.h>

#include "libpal/memory/mem_str.h"
#include "libpal/os/os_assert.h"

int mem_add_str(void *buf, uint32_t blen, const void *s, uint32_t slen) {
  PL_CHK_ASSERT_TXT(slen <= blen, "slen <= blen", -1);
  if (slen > 0) memcpy(buf, s, slen);
  return (int)slen;
}

// Each string is stored with its NUL, and the result is the number of bytes used. With blen 6,
// "abc" takes 4 bytes and "de" needs 3 of the 2 left, so the call gives -1 with "abc" still in
// buf.
int mem_add_strs(void *buf, uint32_t blen, ...) {
  char *p = static_cast<char *>(buf);
  uint32_t room = blen;
  int rc = 0;
  va_list ap;
  va_start(ap, blen);
  for (const char *s = va_arg(ap, const char *); s != NULL; s = va_arg(ap, const char *)) {
    // strnlen keeps a string far longer than the room from being read whole.
    const size_t len = strnlen(s, room);
    // room + 1 stands for "does not fit" and makes mem_add_str refuse the string.
    const uint32_t n = len < room ? (uint32_t)len + 1 : room + 1;
    if (mem_add_str(p, room, s, n) < 0) {
      rc = -1;
      break;
    }
    p += n;
    room -= n;
  }
  va_end(ap);
  return rc < 0 ? -1 : (int)(blen - room);
}

int mem_add_iovs(void *buf, uint32_t blen, const mem_iov_t *v, int n) {
  char *p = static_cast<char *>(buf);
  uint32_t room = blen;
  for (int i = 0; v != NULL && i < n; i++) {
    if (mem_add_str(p, room, v[i].ptr, v[i].len) < 0) return -1;
    p += v[i].len;
    room -= v[i].len;
  }
  return (int)(blen - room);
}

namespace {

// Copies min(len, room) bytes; a piece that fills the room ends in NUL.
uint32_t put_cut(char *buf, uint32_t blen, uint32_t *room, const void *s, uint32_t len) {
  const uint32_t k = len < *room ? len : *room;
  char *p = buf + (blen - *room);
  if (k > 0) memcpy(p, s, k);
  // Applies to an exact fit too: "abcd" put into 4 free bytes is stored as "abc" and a NUL.
  if (k == *room && k > 0) buf[blen - 1] = '\0';
  *room -= k;
  return k;
}

}  // namespace

// Cuts where mem_add_strs fails: with blen 6, "abc" and "de" give "abc", NUL, "d", NUL and the
// result 6. A full buffer ends the loop before another argument is read.
int mem_add_strs2(void *buf, uint32_t blen, ...) {
  char *b = static_cast<char *>(buf);
  uint32_t room = blen;
  va_list ap;
  va_start(ap, blen);
  for (const char *s = room > 0 ? va_arg(ap, const char *) : NULL; s != NULL && room > 0;
       s = room > 0 ? va_arg(ap, const char *) : NULL) {
    const size_t len = strnlen(s, room);
    put_cut(b, blen, &room, s, len < room ? (uint32_t)len + 1 : room);
  }
  va_end(ap);
  return (int)(blen - room);
}

// Adds no NUL unless a piece fills the room, so shorter results are delimited only by the returned
// length.
int mem_add_iovs2(void *buf, uint32_t blen, const mem_iov_t *v, int n) {
  char *b = static_cast<char *>(buf);
  uint32_t room = blen;
  for (int i = 0; v != NULL && i < n && room > 0; i++) put_cut(b, blen, &room, v[i].ptr, v[i].len);
  return (int)(blen - room);
}
