#include "libpal/string/str_escape.h"

#include <limits.h>
#include <string.h>

#include <array>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// ---- Percent encoding -------------------------------------------------------

constexpr std::array<bool, 256> kArgSet = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; c++) t[c] = true;
  for (int c = 0x7F; c <= 0xFF; c++) t[c] = true;
  for (unsigned char c : {'#', '%', '&', '+', ';', '=', '?'}) t[c] = true;
  return t;
}();

// ---- Bounded escape writer ----------------------------------------------------

// Shared by the JSON and tab escapers: `one(s, i, len, e)` puts the escape of
// byte i into e and returns its length (1 to 6). With out NULL the result is
// the size needed; otherwise the text length, or -1 when a bounded write ran
// out of room (the strict append then logs and empties out).
template <typename F>
int escape_run(const unsigned char *s, int len, char *out, uint32_t size, F one) {
  char e[8];
  if (out == NULL) {
    // Up to six characters per byte: a long text could pass INT_MAX, and a
    // wrapped size would make the allocating forms write past their buffer.
    uint64_t n = 1;
    for (int i = 0; i < len; i++) n += (uint64_t)one(s, i, len, e);
    return n > (uint64_t)INT_MAX ? -1 : (int)n;
  }
  uint32_t pos = 0;
  if (size == 0) {
    for (int i = 0; i < len; i++) {
      int k = one(s, i, len, e);
      memcpy(out + pos, e, (size_t)k);
      pos += (uint32_t)k;
    }
    out[pos] = '\0';
    return (int)pos;
  }
  out[0] = '\0';
  for (int i = 0; i < len; i++) {
    int k = one(s, i, len, e);
    if ((uint64_t)pos + (uint32_t)k + 1 > size) {
      out[pos] = '\0';
      str_safecat_n(out, size, e, (unsigned)k);
      return -1;
    }
    memcpy(out + pos, e, (size_t)k);
    pos += (uint32_t)k;
  }
  out[pos] = '\0';
  return (int)pos;
}

int json_one(const unsigned char *s, int i, int, char *e) {
  unsigned char c = s[i];
  switch (c) {
    case '\b': e[1] = 'b'; break;
    case '\t': e[1] = 't'; break;
    case '\n': e[1] = 'n'; break;
    case '\f': e[1] = 'f'; break;
    case '\r': e[1] = 'r'; break;
    case '"': e[1] = '"'; break;
    case '\\': e[1] = '\\'; break;
    default:
      if (c >= 0x20) {
        e[0] = (char)c;
        return 1;
      }
      memcpy(e, "\\u00", 4);
      e[4] = kUpperDigits[c >> 4];
      e[5] = kUpperDigits[c & 0xF];
      return 6;
  }
  e[0] = '\\';
  return 2;
}

int tab_one(const unsigned char *s, int i, int len, char *e) {
  unsigned char c = s[i];
  e[0] = '\\';
  switch (c) {
    case '\0':
      // The decoder reads up to three octal digits after "\": a following
      // digit 0-7 would be taken into the escape, so spell it out in full.
      if (i + 1 < len && s[i + 1] >= '0' && s[i + 1] <= '7') {
        memcpy(e + 1, "000", 3);
        return 4;
      }
      e[1] = '0';
      return 2;
    case '\b': e[1] = 'b'; return 2;
    case '\t': e[1] = 't'; return 2;
    case '\n': e[1] = 'n'; return 2;
    case '\f': e[1] = 'f'; return 2;
    case '\r': e[1] = 'r'; return 2;
    case '\\': e[1] = '\\'; return 2;
    default:
      if (c < 0x20) {
        e[1] = (char)c;
        return 2;
      }
      e[0] = (char)c;
      return 1;
  }
}

bool screen_needs(const unsigned char *s, int i, int len) {
  const unsigned char c = s[i];
  return c < 0x20 || c == 0x7F || (c == '\\' && i + 1 < len && s[i + 1] == '#');
}

int screen_one(const unsigned char *s, int i, int len, char *e) {
  const unsigned char c = s[i];
  if (!screen_needs(s, i, len)) {
    e[0] = (char)c;
    return 1;
  }
  e[0] = '\\';
  e[1] = '#';
  e[2] = (char)('0' + (c >> 6));
  e[3] = (char)('0' + ((c >> 3) & 7));
  e[4] = (char)('0' + (c & 7));
  return 5;
}

inline int text_len(const char *src, int len) { return len < 0 ? (src ? (int)strlen(src) : 0) : len; }

}  // namespace

// ---- Percent encoding ---------------------------------------------------------

uintptr_t str_escape_uri_imp(char *out, const void *src, uint32_t len, int set) {
  // The argument set is the only row in use; any other row falls back to it,
  // since escaping too much is harmless where escaping too little is not.
  (void)set;
  const std::array<bool, 256> &esc = kArgSet;
  const unsigned char *s = (const unsigned char *)src;
  if (out == NULL) {
    // Saturates rather than wraps where pointers are 32 bits wide.
    uint64_t n = 1;
    for (uint32_t i = 0; i < len; i++) n += esc[s[i]] ? 3 : 1;
    return n > (uint64_t)UINTPTR_MAX ? UINTPTR_MAX : (uintptr_t)n;
  }
  char *o = out;
  for (uint32_t i = 0; i < len; i++) {
    unsigned char c = s[i];
    if (esc[c]) {
      o[0] = '%';
      o[1] = kUpperDigits[c >> 4];
      o[2] = kUpperDigits[c & 0xF];
      o += 3;
    } else {
      *o++ = (char)c;
    }
  }
  *o = '\0';
  return (uintptr_t)o;
}

int str_escape_url_args(const char *s, char *out, uint32_t size) {
  PL_CHK_ASSERT(out!=NULL, -1);
  if (s == NULL) s = "";
  uint32_t len = (uint32_t)strlen(s);
  uintptr_t rlen = str_escape_uri_imp(NULL, s, len, STR_ESC_SET_ARGS);
  uintptr_t bsize = size;
  if (rlen > bsize && size > 0) out[0] = '\0';
  PL_CHK_ASSERT(rlen<=bsize, -1);
  str_escape_uri_imp(out, s, len, STR_ESC_SET_ARGS);
  return 0;
}

char *str_escape_url_args_dup(const char *s) {
  if (s == NULL) s = "";
  uint32_t len = (uint32_t)strlen(s);
  uintptr_t n = str_escape_uri_imp(NULL, s, len, STR_ESC_SET_ARGS);
  if (n >= UINT32_MAX) return NULL;
  char *p = (char *)os_malloc0((unsigned)n);
  if (p == NULL) return NULL;
  str_escape_uri_imp(p, s, len, STR_ESC_SET_ARGS);
  return p;
}

void str_unescape_uri_imp(char **out, const char **in, uint32_t len, int mode) {
  const int *hx = str_hex_digit_table();
  char *o = *out;
  const unsigned char *s = (const unsigned char *)*in;
  const unsigned char *end = s + len;
  enum { PLAIN, FIRST, SECOND } state = PLAIN;
  int hi = 0;
  const bool stops = (mode & (STR_UNESC_URI | STR_UNESC_SAFE)) != 0;
  while (s < end) {
    unsigned char c = *s++;
    if (state == PLAIN) {
      if (c == '%') {
        state = FIRST;
      } else if (c == '\0') {
        break;
      } else {
        *o++ = (char)c;
        if (c == '?' && stops) break;
      }
    } else if (state == FIRST) {
      if (hx[c] >= 0) {
        hi = hx[c];
        state = SECOND;
      } else {
        state = PLAIN;
        if (c == '\0') break;
        *o++ = (char)c;
      }
    } else {
      state = PLAIN;
      if (hx[c] < 0) {
        if (c == '\0') break;
        continue;  // "%", the first digit and this byte are all dropped
      }
      unsigned char v = (unsigned char)(hi << 4 | hx[c]);
      if (mode & STR_UNESC_ARGS) {
        *o++ = (char)v;
      } else if (v == '?' && stops) {
        *o++ = '?';
        break;
      } else if ((mode & STR_UNESC_SAFE) && (v < '&' || v > '~')) {
        o[0] = '%';
        o[1] = (char)s[-2];
        o[2] = (char)c;
        o += 3;
      } else {
        *o++ = (char)v;
      }
    }
  }
  *o = '\0';
  *out = o;
  *in = (const char *)s;
}

static int unescape_uri_mode(const char *s, char *out, uint32_t size, int mode) {
  PL_CHK_ASSERT(out!=NULL, -1);
  if (s == NULL) s = "";
  uint64_t len = strlen(s) + 1;
  uint64_t bsize = size;
  if (len > bsize && size > 0) out[0] = '\0';
  PL_CHK_ASSERT(len<=bsize, -1);
  char *o = out;
  const char *in = s;
  str_unescape_uri_imp(&o, &in, (uint32_t)len, mode);
  return 0;
}

int str_unescape_uri(const char *s, char *out, uint32_t size) {
  return unescape_uri_mode(s, out, size, STR_UNESC_URI);
}

int str_unescape_url_args(const char *s, char *out, uint32_t size) {
  return unescape_uri_mode(s, out, size, STR_UNESC_ARGS);
}

// ---- JSON and CSV -------------------------------------------------------------

int str_escape_json_imp(const char *src, int len, char *out, uint32_t size) {
  return escape_run((const unsigned char *)src, text_len(src, len), out, size, json_one);
}

char *str_escape_json(const char *s, char *dst, uint32_t size) {
  PL_ASSERT(dst!=NULL);
  if (s == NULL || *s == '\0') {
    dst[0] = '\0';
    return dst;
  }
  str_escape_json_imp(s, (int)strlen(s), dst, size);
  return dst;
}

char *str_escape_json_dup(const char *s) {
  if (s == NULL || *s == '\0') return os_strdup("");
  int len = (int)strlen(s);
  int n = str_escape_json_imp(s, len, NULL, 0);
  if (n <= 0) return NULL;
  char *p = (char *)os_malloc((unsigned)n);
  if (p == NULL) return NULL;
  str_escape_json_imp(s, len, p, 0);
  return p;
}

char *str_escape_csv_imp(const char *src, int len, char *out, int n) {
  (void)n;
  int m = str_escape_json_imp(src, len, out, 0);
  if (memchr(out, ',', (size_t)m) != NULL && out[0] != '"') {
    memmove(out + 1, out, (size_t)m);
    out[0] = '"';
    out[m + 1] = '"';
    out[m + 2] = '\0';
  }
  return out;
}

char *str_escape_csv(const char *s, char *dst, uint32_t size) {
  PL_ASSERT(dst!=NULL);
  if (s == NULL || *s == '\0') {
    if (size > 0) dst[0] = '\0';
    return dst;
  }
  int len = (int)strlen(s);
  int n = str_escape_json_imp(s, len, NULL, 0);
  uint64_t nsize = n < 0 ? (uint64_t)UINT32_MAX : (uint64_t)n;
  uint64_t dsize = size;
  PL_CHK_ASSERT(dsize >= (nsize + 2), dst);
  return str_escape_csv_imp(s, len, dst, (int)nsize);
}

char *str_escape_csv_dup(const char *s) {
  if (s == NULL || *s == '\0') return os_strdup("");
  int len = (int)strlen(s);
  int n = str_escape_json_imp(s, len, NULL, 0);
  if (n <= 0) return NULL;
  char *p = (char *)os_malloc((unsigned)n + 2);
  if (p == NULL) return NULL;
  return str_escape_csv_imp(s, len, p, n);
}

char *str_unescape_csv(const char *s) {
  char *r = str_unescape_cstr(s, NULL);
  if (r == NULL) return NULL;
  size_t n = strlen(r);
  if (n >= 2 && r[0] == '"' && r[n - 1] == '"') {
    memmove(r, r + 1, n - 2);
    r[n - 2] = '\0';
  }
  return r;
}

// ---- Tab escape -----------------------------------------------------------------

int str_escape_tab_imp(const char *src, int len, char *out, int size) {
  PL_CHK_ASSERT(size>=0, -1);
  return escape_run((const unsigned char *)src, text_len(src, len), out, (uint32_t)size, tab_one);
}

char *str_escape_tab_buf(const char *s, char *dst, uint32_t size) {
  PL_ASSERT(dst!=NULL);
  if (s == NULL || *s == '\0') {
    dst[0] = '\0';
    return dst;
  }
  escape_run((const unsigned char *)s, (int)strlen(s), dst, size, tab_one);
  return dst;
}

namespace {

// The first index from i on whose byte the tab escape changes (a control
// byte or a backslash), or len. Eight bytes are tested at a time: the
// escaped bytes are a handful per line of a batch list of megabytes.
int tab_plain_end(const unsigned char *s, int i, int len) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= len) {
    uint64_t w;
    memcpy(&w, s + i, sizeof w);
    const uint64_t bs = w ^ (kOnes * '\\');
    // Some byte below 0x20, or some byte equal to the backslash: look closer.
    if ((((w - kOnes * 0x20) & ~w) | ((bs - kOnes) & ~bs)) & kHigh) break;
    i += 8;
  }
  while (i < len && s[i] >= 0x20 && s[i] != '\\') i++;
  return i;
}

}  // namespace

int str_escape_tab_into(const void *data, int len, char *out, uint32_t size) {
  if (out == NULL || size == 0) return -1;
  const unsigned char *s = (const unsigned char *)data;
  if (s == NULL || len < 0) len = 0;
  // Texts of megabytes come this way (batch lists): runs of bytes that
  // stand for themselves are found a word at a time and copied whole.
  char e[8];
  uint32_t w = 0;
  for (int i = 0; i < len;) {
    const int j = tab_plain_end(s, i, len);
    const uint32_t run = (uint32_t)(j - i);
    if ((uint64_t)w + run + 1 > size) return -1;
    memcpy(out + w, s + i, run);
    w += run;
    if (j == len) break;
    const int k = tab_one(s, j, len, e);
    if ((uint64_t)w + (uint32_t)k + 1 > size) return -1;
    memcpy(out + w, e, (size_t)k);
    w += (uint32_t)k;
    i = j + 1;
  }
  if (w > (uint32_t)INT_MAX) return -1;
  out[w] = '\0';
  return (int)w;
}

char *str_escape_tab_n(const void *data, int len) {
  if (data == NULL || len <= 0) return os_strdup("");
  const unsigned char *s = (const unsigned char *)data;
  char e[8];
  uint64_t n = 1;
  for (int i = 0; i < len;) {
    const int j = tab_plain_end(s, i, len);
    n += (uint64_t)(j - i);
    if (j == len) break;
    n += (uint64_t)tab_one(s, j, len, e);
    i = j + 1;
  }
  if (n > (uint64_t)INT_MAX) return NULL;
  char *p = (char *)os_malloc((unsigned)n);
  if (p == NULL) return NULL;
  str_escape_tab_into(data, len, p, (uint32_t)n);
  return p;
}

char *str_escape_tab(const char *s) { return str_escape_tab_n(s, s ? (int)strlen(s) : 0); }

char *str_escape_tab_zz_buf(const char *zz, int maxlen, char *out, int outsize) {
  static const char kEmpty[] = "\\0\\0";
  uint32_t usize = outsize > 0 ? (uint32_t)outsize : 0;
  if (zz == NULL || zz[0] == '\0') {
    str_safecopy(out, usize, kEmpty);
    return out;
  }
  uint32_t bound = maxlen > 0 ? (uint32_t)maxlen : 0;
  int end = str_zz_end(zz, bound);
  if (end < 0) {
    // The first string may be unterminated within the bound: print a bounded head.
    unsigned head = os_strnlen(zz, bound ? (bound < 256 ? bound : 256) : 256);
    PAL_LOG(LOG2_ERR, "[%.*s] error: not zz end", (int)head, zz);
    pl_dump_stack();
    str_safecopy(out, usize, kEmpty);
    return out;
  }
  PL_ASSERT_TXT(out != NULL && usize > 0, "(dest) != NULL && (size) > 0");
  escape_run((const unsigned char *)zz, end + 2, out, usize, tab_one);
  return out;
}

// ---- Screen form ---------------------------------------------------------------

int str_escape_screen_imp(const char *src, int len, char *out, int size) {
  PL_CHK_ASSERT(size>=0, -1);
  return escape_run((const unsigned char *)src, text_len(src, len), out, (uint32_t)size, screen_one);
}

const char *str_escape_screen(const char *s, char *buf, uint32_t size, char **owned) {
  *owned = NULL;
  if (s == NULL) return "";
  const unsigned char *u = (const unsigned char *)s;
  const int len = (int)strlen(s);
  int i = 0;
  while (i < len && !screen_needs(u, i, len)) i++;
  if (i == len) return s;
  const int need = escape_run(u, len, NULL, 0, screen_one);
  if (need > 0 && (uint32_t)need <= size) {
    escape_run(u, len, buf, 0, screen_one);
    return buf;
  }
  char *p = need > 0 ? (char *)os_malloc((unsigned)need) : NULL;
  if (p != NULL) {
    escape_run(u, len, p, 0, screen_one);
    *owned = p;
    return p;
  }
  // Short of memory: as much of the form as buf holds, whole escapes only.
  uint32_t pos = 0;
  char e[8];
  for (int j = 0; j < len && size > 0; j++) {
    const int k = screen_one(u, j, len, e);
    if (pos + (uint32_t)k + 1 > size) break;
    memcpy(buf + pos, e, (size_t)k);
    pos += (uint32_t)k;
  }
  if (size > 0) buf[pos] = '\0';
  return size > 0 ? buf : "";
}

// ---- Backslash decoding -------------------------------------------------------

int str_unescape_get_chr(str_unescape_state_t *st) {
  const unsigned char *p = (const unsigned char *)st->pos;
  unsigned c = *p;
  if (c == '\0') return -1;
  if (c != '\\') {
    st->pos = (const char *)(p + 1);
    return (int)c;
  }
  c = *++p;
  int v;
  switch (c) {
    case '\0':
      // A backslash that ends the text stands for itself; pos stays on the NUL.
      st->pos = (const char *)p;
      return '\\';
    case 'a': v = 7; break;
    case 'b': v = 8; break;
    case 'e': v = 27; break;
    case 'f': v = 12; break;
    case 'n': v = 10; break;
    case 'r': v = 13; break;
    case 't': v = 9; break;
    case 'v': v = 11; break;
    case '\\':
    case '"':
    case '\'':
    case '?': v = (int)c; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      v = 0;
      for (int k = 0; k < 3 && *p >= '0' && *p <= '7'; k++, p++) v = v * 8 + (*p - '0');
      st->pos = (const char *)p;
      return v;
    }
    case 'x':
    case 'u':
    case 'U': {
      const int *hx = str_hex_digit_table();
      uint32_t acc = 0;
      for (p++; hx[*p] >= 0; p++) acc = acc << 4 | (uint32_t)hx[*p];
      st->pos = (const char *)p;
      // Never -1 (the end mark); the caller keeps the low 8 bits anyway.
      return (int)(acc & 0x7FFFFFFFu);
    }
    default:
      // The tab escape writes a control byte without a letter of its own
      // behind a backslash: that is its form, not a fault of the text.
      if (c < 0x20) {
        v = (int)c;
        break;
      }
      if (c >= 0x21 && c <= 0x7E)
        PAL_LOG(LOG2_ERR, "unknown escape sequence: '\\%c'\n", (int)c);
      else
        PAL_LOG(LOG2_ERR, "unknown escape sequence: '\\x%x'", c);
      pl_dump_stack();
      v = (int)c;
      break;
  }
  st->pos = (const char *)(p + 1);
  return v;
}

char *str_unescape_cstr_buf(const char *s, char *buf, uint32_t size, uint32_t *olen) {
  PL_ASSERT(buf!=NULL);
  if (olen) *olen = 1;
  if (s == NULL) {
    if (size > 0) buf[0] = '\0';
    return buf;
  }
  str_unescape_state_t st = {s};
  uint32_t n = 0;
  // Room for the NUL is needed even when nothing is decoded.
  bool fits = size > 0;
  for (int v; fits && (v = str_unescape_get_chr(&st)) >= 0;) {
    fits = n + 2 <= size;
    if (fits) buf[n++] = (char)v;
  }
  if (!fits) {
    // A name too long for the caller's buffer is input, not a broken call:
    // the caller reports it with the name.
    PAL_LOG(LOG2_DBG, "blen=%d error: too small", (int)size);
    if (size > 0) buf[0] = '\0';
    return buf;
  }
  buf[n] = '\0';
  if (olen) *olen = n + 1;
  return buf;
}

char *str_unescape_cstr(const char *s, uint32_t *olen) {
  if (olen) *olen = 1;
  if (s == NULL) return NULL;
  // Decoding never lengthens a text.
  size_t len = strlen(s);
  if (len >= UINT32_MAX) return NULL;
  char *p = (char *)os_malloc((unsigned)len + 1);
  if (p == NULL) return NULL;
  str_unescape_state_t st = {s};
  uint32_t n = 0;
  for (int v; (v = str_unescape_get_chr(&st)) >= 0;) p[n++] = (char)v;
  if (n == 0) {
    os_free(p);
    return NULL;
  }
  p[n] = '\0';
  if (olen) *olen = n + 1;
  return p;
}

char *str_unescape_cstr_inplace(char *s, uint32_t *olen) {
  if (olen) *olen = 1;
  if (s == NULL) return NULL;
  // Every escape is at least as long as the byte it gives, so the write
  // position never passes the read position.
  str_unescape_state_t st = {s};
  uint32_t n = 0;
  for (int v; (v = str_unescape_get_chr(&st)) >= 0;) s[n++] = (char)v;
  s[n] = '\0';
  if (olen) *olen = n + 1;
  return s;
}

// ---- Tab-escape decoding ------------------------------------------------------

namespace {

// The byte one escape of the tab escape stands for, p just after its
// backslash; advances p. -1 for a sequence the escape never writes.
int tab_unescape_one(const unsigned char **pp) {
  const unsigned char *p = *pp;
  const unsigned char c = *p++;
  int v;
  switch (c) {
    case '0':
      // "\0" before an octal digit is only ever written as "\000".
      if (p[0] == '0' && p[1] == '0')
        p += 2;
      else if (p[0] >= '0' && p[0] <= '7')
        return -1;
      v = 0;
      break;
    case 'b': v = '\b'; break;
    case 't': v = '\t'; break;
    case 'n': v = '\n'; break;
    case 'f': v = '\f'; break;
    case 'r': v = '\r'; break;
    case '\\': v = '\\'; break;
    // These five have letters; the end of the text is no escape at all.
    case '\0': case '\b': case '\t': case '\n': case '\f': case '\r':
      return -1;
    default:
      if (c >= 0x20) return -1;
      v = c;
      break;
  }
  *pp = p;
  return v;
}

}  // namespace

int str_unescape_tab_buf(const char *s, char *buf, uint32_t size, uint32_t *olen) {
  PL_ASSERT(buf!=NULL);
  if (olen) *olen = 1;
  if (s == NULL) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  const unsigned char *p = (const unsigned char *)s;
  uint32_t n = 0;
  int rc = 0;
  for (;;) {
    // Batch lists of megabytes come this way: plain runs are copied whole,
    // found in one pass (the next backslash or the end).
    const unsigned char *stop = (const unsigned char *)strchrnul((const char *)p, '\\');
    const unsigned char *bs = *stop == '\\' ? stop : NULL;
    const size_t run = (size_t)(stop - p);
    if ((uint64_t)n + run + 1 > size) {
      rc = VERR_NAME_TOO_LONG;
      break;
    }
    // Decoding in place (buf == s) moves a run back by the escapes before
    // it, or not at all while there were none.
    if (buf + n != (const char *)p) memmove(buf + n, p, run);
    n += (uint32_t)run;
    if (bs == NULL) break;
    p = bs + 1;
    const int v = tab_unescape_one(&p);
    if (v < 0) {
      rc = VERR_INVALID_NAME;
      break;
    }
    if (n + 2 > size) {
      rc = VERR_NAME_TOO_LONG;
      break;
    }
    buf[n++] = (char)v;
  }
  if (rc != 0) {
    if (size > 0) buf[0] = '\0';
    return rc;
  }
  buf[n] = '\0';
  if (olen) *olen = n + 1;
  return 0;
}

// ---- Input checks -------------------------------------------------------------

int str_is_digits(const char *s) {
  if (s == NULL) return 0;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

int str_is_ipv6(const char *s) {
  if (s == NULL) return 0;
  const char *first = strchr(s, ':');
  return first != NULL && strchr(first + 1, ':') != NULL;
}

static int free_of(const char *s, const char *set) { return s == NULL || s[strcspn(s, set)] == '\0'; }

int str_check_name(const char *name) { return free_of(name, STR_NAME_RESERVED); }

int str_check_query_key(const char *key) { return free_of(key, STR_QUERY_KEY_RESERVED); }

int str_check_query_val(const char *val) { return free_of(val, "&"); }

int str_check_input(const char *s, uint32_t flags, char *msg) {
  static const struct {
    uint32_t flag;
    const char *set;
  } kChecks[] = {
      {STR_CHECK_NAME, STR_NAME_RESERVED},
      {STR_CHECK_NO_AMP_EQ, "&="},
      {STR_CHECK_NO_AMP, "&"},
      {STR_CHECK_NO_BRACKET, "[]"},
  };
  const unsigned kMsgSize = 4096;
  if ((flags & STR_CHECK_NOT_EMPTY) && (s == NULL || *s == '\0')) {
    if (msg) str_safecopy(msg, kMsgSize, "Can't be empty");
    return 0;
  }
  for (const auto &c : kChecks) {
    if ((flags & c.flag) && !free_of(s, c.set)) {
      if (msg) str_sprintf_s(msg, kMsgSize, "Can't Contain [%s]", c.set);
      return 0;
    }
  }
  return 1;
}
