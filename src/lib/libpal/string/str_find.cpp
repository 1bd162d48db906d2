// String search and test tools, and the small copies.
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are, so UTF-8
// letters outside ASCII compare exactly.
inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c; }

// Compares n bytes with folding; neither text may end before n.
bool ieq(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold((unsigned char)a[i]) != fold((unsigned char)b[i])) return false;
  return true;
}

// Bytes from 0x80 up do not count, so a UTF-8 letter next to a match is a word boundary.
inline bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline char *mut(const char *p) { return const_cast<char *>(p); }

}  // namespace

int str_begin_with(const char *str, const char *prefix) {
  if (str == NULL || prefix == NULL) return 0;
  return strncmp(str, prefix, strlen(prefix)) == 0;
}

int str_ibegin_with(const char *str, const char *prefix) {
  if (str == NULL || prefix == NULL) return 0;
  for (; *prefix; ++str, ++prefix)
    if (*str == '\0' || fold((unsigned char)*str) != fold((unsigned char)*prefix)) return 0;
  return 1;
}

int str_end_with(const char *str, const char *suffix) {
  if (str == NULL || suffix == NULL) return 0;
  size_t n = strlen(str), k = strlen(suffix);
  // The length test must come first: with a suffix longer than the text, n - k would wrap around.
  // An empty suffix matches every text.
  return k <= n && memcmp(str + n - k, suffix, k) == 0;
}

int str_iend_with(const char *str, const char *suffix) {
  if (str == NULL || suffix == NULL) return 0;
  size_t n = strlen(str), k = strlen(suffix);
  return k <= n && ieq(str + n - k, suffix, k);
}

int str_is_enclosed(const char *str, int first, int last) {
  // Two characters are the minimum, so a lone quote is not taken as both its own opening and
  // closing mark.
  if (str == NULL || str[0] == '\0' || str[1] == '\0') return 0;
  size_t n = strlen(str);
  return (unsigned char)str[0] == (unsigned char)first && (unsigned char)str[n - 1] == (unsigned char)last;
}

int str_is_all_chr(const char *str, int ch) {
  if (str == NULL || str[0] == '\0') return 0;
  for (const char *p = str; *p; ++p)
    if ((unsigned char)*p != (unsigned char)ch) return 0;
  return 1;
}

char *str_istr(const char *str, const char *sub) {
  PL_ASSERT_TXT(str != NULL, "pstr!=NULL");
  PL_ASSERT_TXT(sub != NULL, "psubstr!=NULL");
  const size_t n = strlen(str), k = strlen(sub);
  // An empty text gives NULL even for an empty sub, where strstr would return the text; an empty
  // sub in a non-empty text matches at its start.
  if (n == 0 || k > n) return NULL;
  for (size_t i = 0; i + k <= n; ++i)
    if (ieq(str + i, sub, k)) return mut(str + i);
  return NULL;
}

char *str_rstr(const char *str, const char *sub) {
  PL_ASSERT_TXT(str != NULL, "dst");
  PL_ASSERT_TXT(sub != NULL, "src");
  const size_t n = strlen(str), k = strlen(sub);
  if (k > n) return NULL;
  // Counts offsets down from n - k to 0 without the unsigned index passing below zero. For "abcab"
  // and "ab", i starts at 4, so offset 3 is tried first and matches. An empty sub gives the
  // address of the NUL.
  for (size_t i = n - k + 1; i-- > 0;)
    if (memcmp(str + i, sub, k) == 0) return mut(str + i);
  return NULL;
}

// One search step: only the first occurrence is judged. NULL with *next set means that occurrence
// was part of a longer word and the search can go on from *next; NULL in both means no occurrence
// is left.
char *str_find_word_imp(const char *str, const char *word, char **next, int icase) {
  if (str == NULL || word == NULL || word[0] == '\0') {
    if (next != NULL) *next = NULL;
    return NULL;
  }
  const char *p = icase ? str_istr(str, word) : strstr(str, word);
  // Set before the boundary tests so that a rejected occurrence still yields a restart point. It
  // advances by one byte, not by the word length, so overlapping occurrences are tried too.
  if (next != NULL) *next = p != NULL ? mut(p + 1) : NULL;
  if (p == NULL) return NULL;
  if (p > str && word_char((unsigned char)p[-1])) return NULL;
  if (word_char((unsigned char)p[strlen(word)])) return NULL;
  return mut(p);
}

namespace {

char *find_word(const char *str, const char *word, int icase) {
  char *next = mut(str);
  while (next != NULL) {
    // A step restarted at next takes next for the start of a text, but the
    // character before it belongs to str and can still join the word.
    char *p = str_find_word_imp(next, word, &next, icase);
    // Example: "a" in "aa". Offset 0 fails on the character after it; the restart at offset 1
    // passes the step, which sees no character before it, and is rejected here.
    if (p != NULL && (p == str || !word_char((unsigned char)p[-1]))) return p;
  }
  return NULL;
}

}  // namespace

char *str_find_word(const char *str, const char *word) { return find_word(str, word, 0); }

char *str_ifind_word(const char *str, const char *word) { return find_word(str, word, 1); }

// The order of set decides, not the position in str: "a,b;c" with the set ";," gives the ";" at
// offset 3, though the "," comes earlier. strpbrk would return the ",".
char *str_pbrk(const char *str, const char *set) {
  if (str == NULL || set == NULL) return NULL;
  for (const char *s = set; *s; ++s) {
    const char *p = strchr(str, *s);
    if (p != NULL) return mut(p);
  }
  return NULL;
}

char *str_rpbrk(const char *str, const char *set) {
  if (str == NULL || set == NULL) return NULL;
  const char *last = NULL;
  // Stops before the NUL, since strchr would find the terminator of set and report a match there.
  for (const char *p = str; *p; ++p)
    if (strchr(set, *p) != NULL) last = p;
  return mut(last);
}

char *str_nth_chr(const char *str, int ch, int n) {
  if (str == NULL || n <= 0) return NULL;
  const char c = (char)ch;
  // n counts from 1 and drops only on a match, because --n is evaluated after the comparison
  // succeeds.
  for (const char *p = str; *p; ++p)
    if (*p == c && --n == 0) return mut(p);
  return NULL;
}

int str_count_chr(const char *str, int ch) {
  if (str == NULL) return 0;
  const char c = (char)ch;
  int n = 0;
  for (const char *p = str; *p; ++p) n += *p == c;
  return n;
}

int str_count_chrs(const char *str, const char *set) {
  if (str == NULL || set == NULL) return 0;
  int n = 0;
  for (const char *p = str; *p; ++p) n += strchr(set, *p) != NULL;
  return n;
}

// 0 when word equals a whole item, case included, else -1; the result is not an index. An empty
// word matches an empty item, such as the middle of "a,,b" or an empty list.
int str_sep_list_find(const char *word, const char *list, int sep) {
  if (word == NULL || list == NULL) return -1;
  const size_t k = strlen(word);
  const char *p = list;
  for (;;) {
    const char *e = strchr(p, sep);
    const size_t n = e != NULL ? (size_t)(e - p) : strlen(p);
    if (n == k && memcmp(p, word, k) == 0) return 0;
    if (e == NULL) return -1;
    p = e + 1;
  }
}

// The zero-based position in a double-NUL list: "bc" in "a\0bc\0\0" gives 1. An empty item ends
// the list, so an empty str is never found.
int str_zz_index(const char *zz, const char *str) {
  if (zz == NULL || str == NULL) return -1;
  int i = 0;
  for (const char *p = zz; *p; p += strlen(p) + 1, ++i)
    if (strcmp(p, str) == 0) return i;
  return -1;
}

// Without a space the result is the address of the NUL, not NULL, so the caller can use it as the
// end of the first word.
char *str_find_space(const char *str) {
  if (str == NULL) return NULL;
  const char *p = str;
  while (*p && strchr(" \t\n\v\f\r", *p) == NULL) ++p;
  return mut(p);
}

char *str_skip_bom(const char *str) {
  // The tests run left to right and stop at the first mismatch, so a text shorter than three bytes
  // is not read past its NUL.
  if (str != NULL && (unsigned char)str[0] == 0xEF && (unsigned char)str[1] == 0xBB && (unsigned char)str[2] == 0xBF)
    return mut(str + 3);
  return mut(str);
}

// ---- Small copies -------------------------------------------------------------

char *str_get_head(const char *text, char *buf, unsigned blen) {
  PL_ASSERT_TXT(text != NULL, "info!=NULL");
  PL_ASSERT_TXT(buf != NULL, "buf!=NULL");
  PL_ASSERT_TXT(blen > 0, "blen>0");
  // Looks at no more than blen - 1 bytes, so a long text is cut and the NUL still fits.
  const size_t n = strnlen(text, blen - 1);
  memmove(buf, text, n);
  buf[n] = '\0';
  return str_del_chrs(buf, "\r\n");
}

// Copies the part before the first delimiter and returns the address of that delimiter, or of the
// NUL; the caller steps over it. "ab,c" with "," needs out_size 3 and returns offset 2. On failure
// out is left unchanged.
const char *str_ctok(const char *text, const char *delims, char *out, int out_size) {
  if (text == NULL || out == NULL) return NULL;
  const size_t k = delims != NULL ? strcspn(text, delims) : strlen(text);
  // The sign is tested first, as a negative size cast to size_t would pass for a huge buffer.
  if (out_size <= 0 || k + 1 > (size_t)out_size) {
    char head[32];
    PAL_LOG(LOG2_ERR, "need_len=%d req_len=%d head=[%s]\n", (int)(k + 1), out_size, str_get_head(text, head, sizeof head));
    pl_dump_stack();
    return NULL;
  }
  memcpy(out, text, k);
  out[k] = '\0';
  return text + k;
}

char *str_copy_from_mem(char *buf, unsigned bsize, const void *mem, unsigned len) {
  // Equality already cuts, because the NUL needs a byte: len 8 into bsize 8 copies 7 bytes. The
  // cut is logged but not reported to the caller.
  if (len >= bsize) {
    PAL_LOG(LOG2_ERR, "len >= bsize len=%u bsize=%u", len, bsize);
    pl_dump_stack();
    if (bsize == 0) return buf;  // no room even for the NUL
    len = bsize - 1;
  }
  if (len > 0) memmove(buf, mem, len);
  buf[len] = '\0';
  return buf;
}

char *str_concat_new(const char *a, const char *b) {
  if (a == NULL) return NULL;
  if (b == NULL) return os_strdup(a);
  const size_t la = strlen(a), lb = strlen(b);
  // The allocation size is passed as unsigned; without this limit a larger sum would be truncated
  // and the copies would overrun the block.
  if ((uint64_t)la + lb + 1 > 0xFFFFFFFFu) return NULL;
  char *p = static_cast<char *>(os_malloc((unsigned)(la + lb + 1)));
  if (p == NULL) return NULL;
  memcpy(p, a, la);
  memcpy(p + la, b, lb + 1);
  return p;
}

char *str_dup_add_chr(const char *s, int ch) {
  // Tested after narrowing to char, so a value such as 0x100, whose low byte is zero, is refused
  // too.
  if (s == NULL || (char)ch == '\0') return NULL;
  const size_t n = strlen(s);
  if ((uint64_t)n + 2 > 0xFFFFFFFFu) return NULL;
  char *p = static_cast<char *>(os_malloc((unsigned)(n + 2)));
  if (p == NULL) return NULL;
  memcpy(p, s, n);
  p[n] = (char)ch;
  p[n + 1] = '\0';
  return p;
}

void str_cmp_show_dbg(const char *a, const char *b) {
  if (a == NULL || b == NULL) return;
  const size_t n = strlen(a);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) PAL_LOG(LOG2_ERR, "off=%u %c=%c\n", (unsigned)i, a[i], b[i]);
    // Comes after the comparison, so the position where b ends early is still logged. Extra
    // characters of a longer b are not reported, since the loop runs over the length of a.
    if (b[i] == '\0') break;
  }
}
