/*
 * Takes command lines apart and builds them in buffers the caller supplies, with no allocation and
 * no state between calls. The program-word helpers locate one cut point and then cut or copy
 * around it, while joining appends word by word and stops at the first failure. Splitting is a
 * single scanner that either counts or fills, so both passes must get the same line for the
 * counted sizes to hold.
 */
#include "libpal/string/str_cmdline.h"

#include <string.h>

#include "libpal/string/str_safe.h"

namespace {

inline bool is_quote(char c) { return c == '"' || c == '\''; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

char *str_cmdline_drop_exe(char *line) {
  if (line == NULL) return NULL;
  char *cut;
  if (line[0] == '"') {
    char *close = strchr(line + 1, '"');
    if (close == NULL) return NULL;
    cut = close + 1;
  } else {
    cut = strchr(line, ' ');
    if (cut == NULL) return NULL;
  }
  // Cutting at the NUL would leave the caller's "rest" past the end.
  if (*cut == '\0') return NULL;
  *cut = '\0';
  return cut;
}

char *str_cmdline_first_word(const char *line, char *out, uint32_t size) {
  if (line == NULL) line = "";
  const char *sp = strchr(line, ' ');
  if (sp == NULL) {
    str_safecopy(out, size, line);
    return out;
  }
  size_t n = (size_t)(sp - line);
  // Shortening here lets a long word be cut rather than refused: size 8 keeps 7 characters. Size 0
  // is left out because size - 1 would wrap.
  if (size > 0 && n > size - 1) n = size - 1;
  str_safecopy_n(out, size, line, (unsigned)n);
  return out;
}

char *str_cmdline_replace_exe(const char *line, const char *exe, char *out, uint32_t size) {
  // Stopping here keeps the arguments from being appended without their program.
  if (str_safecopy(out, size, exe ? exe : "") != 0) return out;
  const char *sp = line ? strchr(line, ' ') : NULL;
  if (sp != NULL) str_safecat(out, size, sp);
  return out;
}

int str_argv_to_cmdline(int argc, char **argv, char *out, int size) {
  unsigned usize = size > 0 ? (unsigned)size : 0;
  str_safecopy(out, usize, "");
  // Stop at the first overflow: appending later words to the emptied buffer
  // would make a different command.
  for (int i = 0; i < argc && argv != NULL; i++) {
    const char *w = argv[i] ? argv[i] : "";
    bool quote = strchr(w, ' ') != NULL;
    if ((quote && str_safecat(out, usize, "\"")) || str_safecat(out, usize, w) ||
        (quote && str_safecat(out, usize, "\"")) || str_safecat(out, usize, " "))
      return -1;
  }
  return 0;
}

int str_cmdline_to_argv(const char *line, char **argv, char *chars, int *argc, int *nchars) {
  if (line == NULL) line = "";
  const bool fill = argv != NULL && chars != NULL;
  // The program word is counted even for an empty line, which gives *argc 2 and *nchars 1.
  int ac = 1;
  int nc = 0;
  // Counting goes on without arrays, so nc is both the total and the write position.
  auto put = [&](char ch) {
    if (fill) chars[nc] = ch;
    nc++;
  };
  if (fill) argv[0] = chars;

  // The program word: quotes only toggle quoting and are not kept.
  const char *p = line;
  bool inq = false;
  for (; *p; p++) {
    if (!inq && is_blank(*p)) break;
    if (is_quote(*p)) {
      inq = !inq;
      continue;
    }
    put(*p);
  }
  put('\0');

  for (;;) {
    while (is_blank(*p)) p++;
    if (*p == '\0') break;
    if (fill) argv[ac] = chars + nc;
    ac++;
    inq = false;
    while (*p != '\0') {
      char ch = *p;
      if (ch == '\\') {
        int run = 0;
        while (*p == '\\') {
          run++;
          p++;
        }
        if (is_quote(*p)) {
          // Three backslashes and a quote give one backslash and a literal quote; four give two
          // backslashes and a quote that delimits.
          for (int i = 0; i < run / 2; i++) put('\\');
          if (run % 2) put(*p++);
          // After an even run p stays on the quote, which then delimits.
        } else {
          for (int i = 0; i < run; i++) put('\\');
        }
        continue;
      }
      if (is_quote(ch)) {
        // Quoting stays on after the pair, so "a""b" is the single word a"b.
        if (inq && is_quote(p[1])) {
          put(p[1]);
          p += 2;
        } else {
          inq = !inq;
          p++;
        }
        continue;
      }
      if (!inq && is_blank(ch)) break;
      put(ch);
      p++;
    }
    put('\0');
  }
  if (fill) argv[ac] = NULL;
  ac++;
  if (argc) *argc = ac;
  if (nchars) *nchars = nc;
  return 0;
}
