// Quoting and replacing.
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Empty or NULL text becomes a bare pair of quotes, so it stays visible as a word. Text that
// already begins with the quote is copied as it is: a b becomes "a b", and a second call leaves
// that alone.
char *str_quote_if_has_chr(const char *text, const char *set, int quote, char *out, unsigned size) {
  if (text == NULL || text[0] == '\0') {
    str_sprintf_s(out, size, "%c%c", quote, quote);
  } else if (str_pbrk(text, set) != NULL && (unsigned char)text[0] != (unsigned char)quote) {
    str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
  } else {
    str_safecopy(out, size, text);
  }
  return out;
}

char *str_dquote_if_need(const char *text, char *out, unsigned size) {
  return str_quote_if_has_chr(text, " \t;", '"', out, size);
}

char *str_squote_if_need(const char *text, char *out, unsigned size) {
  return str_quote_if_has_chr(text, " \t;", '\'', out, size);
}

char *str_dquote_if_var_chr(const char *text, char *out, unsigned size) {
  return str_quote_if_has_chr(text, " \t$%;", '"', out, size);
}

char *str_squote_if_var_chr(const char *text, char *out, unsigned size) {
  return str_quote_if_has_chr(text, " \t$%;", '\'', out, size);
}

char *str_dquote_if_comment_chr(const char *text, char *out, unsigned size) {
  return str_quote_if_has_chr(text, " #;", '"', out, size);
}

// Runs without a single quote go inside single quotes, one lone single quote becomes \', and
// longer runs of them go inside double quotes. So it's becomes 'it'\''s', 9 characters, and needs
// size 10.
char *str_shell_quote(const char *src, char *dst, unsigned size) {
  if (src == NULL || dst == NULL || size == 0) return NULL;
  size_t w = 0;
  // Each part is written only when it and the final NUL still fit.
  auto fits = [&](size_t part) { return (uint64_t)w + part + 1 <= size; };
  const char *p = src;
  while (*p) {
    const size_t k = strcspn(p, "'");
    if (k > 0) {
      if (!fits(k + 2)) goto overflow;
      dst[w++] = '\'';
      memcpy(dst + w, p, k);
      w += k;
      dst[w++] = '\'';
      p += k;
    }
    // When k is 0 the text stands at a quote, so q is at least 1 and each pass moves forward. At
    // the end of the text q is 0 and both branches are skipped.
    const size_t q = strspn(p, "'");
    if (q == 1) {
      if (!fits(2)) goto overflow;
      dst[w++] = '\\';
      dst[w++] = '\'';
    } else if (q > 1) {
      if (!fits(q + 2)) goto overflow;
      dst[w++] = '"';
      memcpy(dst + w, p, q);
      w += q;
      dst[w++] = '"';
    }
    p += q;
  }
  dst[w] = '\0';
  return dst;
overflow:
  // Empties the buffer so that no half-quoted word is left for a caller that ignores the NULL.
  dst[0] = '\0';
  return NULL;
}

char *str_trim_space_quote(char *str) {
  if (str == NULL) return str;
  size_t before, after = strlen(str);
  // Repeats because removing one layer can expose blanks or another pair; a pass that leaves the
  // length unchanged ends it.
  do {
    before = after;
    str_trim(str);
    str_strip_pair(str, '"', '"');
    str_strip_pair(str, '\'', '\'');
    str_trim(str);
    str_strip_pair(str, '"', '"');
    str_strip_pair(str, '\'', '\'');
    after = strlen(str);
  } while (after != before);
  return str;
}

// ---- Character replacement ------------------------------------------------------

char *str_replace_chr(char *str, int from, int to) { return str_replace_chr_n(str, 0, from, to); }

char *str_replace_chr_n(char *str, int count, int from, int to) {
  if (str == NULL) return str;
  // Narrowed to char so that a code such as 0xE9 also matches where char is signed.
  const char f = (char)from;
  int done = 0;
  for (char *p = str; *p; ++p) {
    if (*p != f) continue;
    *p = (char)to;
    // A count of 0 or less never stops the loop, which is how str_replace_chr replaces every
    // match.
    if (count > 0 && ++done == count) break;
  }
  return str;
}

uint32_t *str_replace_chr32(uint32_t *text, uint32_t key, uint32_t value) {
  if (text == NULL) return text;
  for (uint32_t *p = text; *p; ++p)
    if (*p == key) *p = value;
  return text;
}

char *str_set_last_chr(char *str, int ch) {
  // A ch of 0 shortens the string by one character.
  if (str != NULL && str[0] != '\0') str[strlen(str) - 1] = (char)ch;
  return str;
}

// ---- Substring replacement --------------------------------------------------------

char *str_replace_imp(const char *text, const char *from, const char *to, unsigned max, char *out,
                      unsigned out_size) {
  if (text == NULL || from == NULL) return NULL;
  if (to == NULL) to = "";
  const size_t fl = strlen(from), tl = strlen(to), len = strlen(text);
  uint64_t count = 0;
  // An empty from would match at each position without advancing, so it counts as no match and the
  // text is copied unchanged.
  if (fl > 0) {
    for (const char *p = text; (p = strstr(p, from)) != NULL; p += fl) {
      ++count;
      if (max != 0 && count == max) break;
    }
  }
  // Matches do not overlap, so count * fl never exceeds len. For "a-b-c" with "-" replaced by "::"
  // this gives 5 - 2 + 4 = 7, and out needs 8 bytes.
  const uint64_t rlen = (uint64_t)len - count * fl + count * tl;
  char *dst = out;
  if (dst == NULL) {
    if (rlen >= 0xFFFFFFFFu) return NULL;
    dst = static_cast<char *>(os_malloc((unsigned)(rlen + 1)));
    if (dst == NULL) return NULL;
  } else if (out_size <= rlen) {
    return NULL;
  }
  char *w = dst;
  const char *r = text;
  // Repeats the search of the counting pass, so strstr finds a match each time. If out is text
  // itself, to must not be longer than from; then w never passes r and the unread text stays
  // intact.
  for (uint64_t i = 0; i < count; ++i) {
    const char *p = strstr(r, from);
    memmove(w, r, (size_t)(p - r));
    w += p - r;
    memcpy(w, to, tl);
    w += tl;
    r = p + fl;
  }
  // Moves the rest together with its NUL.
  memmove(w, r, strlen(r) + 1);
  return dst;
}

char *str_replace_buf(const char *text, const char *from, const char *to, char *out, unsigned out_size) {
  return str_replace_imp(text, from, to, 0, out, out_size);
}

// The result is a new block from os_malloc even when nothing matched, and the caller releases it.
char *str_replace(const char *text, const char *from, const char *to) {
  return str_replace_imp(text, from, to, 0, NULL, 0);
}
