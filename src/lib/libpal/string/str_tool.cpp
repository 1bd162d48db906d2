// In-place string tools.
#include "libpal/string/str_tool.h"

#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_zz.h"

namespace {

// Edits NUL-terminated strings in place, either by moving the end, by shifting the tail down, or
// by compacting with a write pointer that never overtakes the read pointer. The trimming calls
// differ only in the predicate or character they hand to one common routine. Two functions can
// lengthen a text: one is given the buffer size for that, the other allocates its result. Many
// comparisons go through unsigned bytes, because a plain char may be negative and would then not
// equal an int such as 0xE9.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Bytes of 0x80 and above never trim: they belong to multi-byte characters.
inline bool trims(unsigned char b, int (*pred)(int), int c) {
  if (b >= 0x80) return false;
  // c is compared without narrowing. The bytes tested lie before the terminator and are not zero,
  // so callers pass 0 when they want the predicate alone.
  return (pred != NULL && pred(b) != 0) || b == static_cast<unsigned>(c);
}

// strchr also finds the terminator of set, so a zero byte has to be ruled out first.
inline bool in_set(unsigned char b, const char *set) { return b != 0 && strchr(set, b) != NULL; }

}  // namespace

int str_add_chr_not_exist_tail(char *s, uint32_t size, int c) {
  PL_CHK_ASSERT_TXT(s != NULL, "s!=NULL", -1);
  // Without a NUL inside the buffer strnlen returns size, and the check below then refuses the
  // call.
  const uint32_t len = (uint32_t)strnlen(s, size);
  // The text and its NUL must lie inside the buffer, and an empty text needs
  // room for c and its NUL.
  PL_CHK_ASSERT_TXT(len + 1 <= size && (len > 0 || size >= 2), "len+1 <= slen || slen >= 2", -1);
  if (len == 0) {
    s[0] = static_cast<char>(c);
    s[1] = '\0';
    return 0;
  }
  if (uc(s[len - 1]) == static_cast<unsigned char>(c)) return 0;
  // Appending needs len + 2 bytes. In a 4-byte buffer "abc" has no room for '\n' and becomes
  // "ab\n", while "ab" gets it appended.
  if (len + 1 == size) {
    s[len - 1] = static_cast<char>(c);
  } else {
    s[len] = static_cast<char>(c);
    s[len + 1] = '\0';
  }
  return 0;
}

void str_wipe(char *s) {
  if (s != NULL) memset(s, 0, strlen(s));
}

char *str_tolower(char *s) {
  if (s == NULL) return s;
  for (char *p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  return s;
}

char *str_toupper(char *s) {
  if (s == NULL) return s;
  for (char *p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
  return s;
}

char *str_trim_imp(char *s, int (*pred)(int), int c) {
  if (s == NULL || s[0] == '\0') return s;
  // The tail is trimmed first, so the shift that follows moves fewer bytes. For "  ab " n drops to
  // 4, lead is 2, and three bytes move: the two letters and the NUL.
  size_t n = strlen(s);
  while (n > 0 && trims(uc(s[n - 1]), pred, c)) s[--n] = '\0';
  if (n == 0) return s;
  size_t lead = 0;
  while (lead < n && trims(uc(s[lead]), pred, c)) ++lead;
  if (lead > 0) memmove(s, s + lead, n - lead + 1);
  return s;
}

char *str_trim(char *s) { return str_trim_imp(s, str_is_space, 0); }

char *str_trim_quotes(char *s) { return str_trim_imp(s, str_is_quote, 0); }

char *str_trim_chr(char *s, int c) { return str_trim_imp(s, NULL, c); }

char *str_rtrim_set(char *s, const char *set) {
  if (s == NULL || set == NULL) return s;
  size_t n = strlen(s);
  while (n > 0 && uc(s[n - 1]) < 0x80 && in_set(uc(s[n - 1]), set)) --n;
  s[n] = '\0';
  return s;
}

char *str_rtrim_space(char *s) { return str_rtrim_set(s, " \t\v\f"); }

char *str_rtrim_chr(char *s, int c) {
  if (s == NULL) return s;
  size_t n = strlen(s);
  while (n > 0 && uc(s[n - 1]) == static_cast<unsigned char>(c)) --n;
  s[n] = '\0';
  return s;
}

char *str_del_chrs(char *s, const char *set) {
  if (s == NULL || set == NULL) return s;
  char *w = s;
  for (const char *r = s; *r; ++r)
    if (!in_set(uc(*r), set)) *w++ = *r;
  *w = '\0';
  return s;
}

char *str_delchar(char *s, int c) {
  if (s == NULL) return s;
  char *w = s;
  for (const char *r = s; *r; ++r)
    if (uc(*r) != static_cast<unsigned char>(c)) *w++ = *r;
  *w = '\0';
  return s;
}

char *str_del_each_chr(char *s, const char *set) {
  if (s == NULL || set == NULL) return s;
  // Makes one full pass over s for each character of set, where str_del_chrs needs a single pass.
  for (const char *p = set; *p; ++p) str_delchar(s, uc(*p));
  return s;
}

char *str_rdelchar(char *s, int c) {
  PL_ASSERT_TXT(s != NULL, "str!=NULL");
  char *p = strrchr(s, c);
  // With c equal to 0 strrchr returns the terminator itself; the second test keeps the move from
  // reading past it.
  if (p != NULL && *p != '\0') memmove(p, p + 1, strlen(p + 1) + 1);
  return s;
}

char *str_squeeze_chr(char *s, int c) {
  if (s == NULL) return s;
  const char ch = static_cast<char>(c);
  // Compares with the last byte kept, so a run shrinks to its first character: "a--b-" becomes
  // "a-b-". Before anything is kept, w[-1] must not be read.
  char *w = s;
  for (const char *r = s; *r; ++r)
    if (!(*r == ch && w > s && w[-1] == ch)) *w++ = *r;
  *w = '\0';
  return s;
}

char *str_strip_ends(char *s) {
  if (s == NULL) return s;
  size_t n = strlen(s);
  if (n < 3) {
    s[0] = '\0';
    return s;
  }
  memmove(s, s + 1, n - 2);
  s[n - 2] = '\0';
  return s;
}

char *str_strip_pair(char *s, int open, int close) {
  if (s == NULL) return s;
  size_t n = strlen(s);
  // Two characters are required so that a lone quote cannot serve as both opening and closing
  // mark.
  if (n >= 2 && uc(s[0]) == static_cast<unsigned char>(open) &&
      uc(s[n - 1]) == static_cast<unsigned char>(close))
    str_strip_ends(s);
  return s;
}

char *str_del_tail_str(char *s, const char *suffix) {
  if (s == NULL || suffix == NULL) return s;
  size_t n = strlen(s), k = strlen(suffix);
  // The length test has to come first, or s + n - k would point before the string.
  if (k <= n && memcmp(s + n - k, suffix, k) == 0) s[n - k] = '\0';
  return s;
}

char *str_erase(char *s, uint32_t pos, uint32_t n) {
  if (s == NULL) return s;
  return str_erase_copy(s, s, pos, n);
}

char *str_erase_copy(char *dst, const char *src, uint32_t pos, uint32_t n) {
  if (dst == NULL || src == NULL) return dst;
  const size_t len = strlen(src);
  if (pos >= len) {
    if (dst != src) memmove(dst, src, len + 1);
    return dst;
  }
  // Compares n with the room left instead of adding it to pos, which could wrap in 32 bits. With
  // length 5, pos 3 and n 10, cut is 2 and only the NUL moves.
  const size_t cut = n < len - pos ? n : len - pos;
  if (dst != src) memmove(dst, src, pos);
  memmove(dst + pos, src + pos + cut, len - pos - cut + 1);
  return dst;
}

int str_del_str(char *s, const char *sub) {
  if (s == NULL || sub == NULL) return 0;
  char *p = strstr(s, sub);
  if (p == NULL) return 0;
  const size_t k = strlen(sub);
  if (k > 0) memmove(p, p + k, strlen(p + k) + 1);
  return 1;
}

char *str_reverse(char *s) {
  if (s == NULL) return s;
  size_t n = strlen(s);
  // For an empty string n - 1 would wrap to a huge index.
  if (n < 2) return s;
  for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
    char t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  return s;
}

char *str_to_crlf(const char *s) {
  if (s == NULL) return NULL;
  const size_t len = strlen(s);
  // Keeps 2 * len + 1, the size when every character is a lone line end, within the unsigned
  // argument of os_malloc.
  if (len > (0xFFFFFFFFu - 1) / 2) return NULL;
  char *out = static_cast<char *>(os_malloc((unsigned)(2 * len + 1)));
  if (out == NULL) return NULL;
  char *w = out;
  for (const char *r = s; *r; ++r) {
    if (*r == '\r') {
      *w++ = '\r';
      *w++ = '\n';
      // Takes the LF of a CR LF pair together with its CR; otherwise the next pass would write a
      // second line end.
      if (r[1] == '\n') ++r;
    } else if (*r == '\n') {
      *w++ = '\r';
      *w++ = '\n';
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
  return out;
}
