#include "libpal/string/str_glob.h"

#include <string.h>

#include "libpal/pal_log.h"

namespace {

inline unsigned char fold(unsigned char c, bool nocase) {
  return (nocase && c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

// Matches the pattern [pat, pe) against the NUL-terminated text. The end of
// the pattern reads as a NUL, so a list item behaves exactly like a pattern
// cut out into a string of its own.
int glob_imp(const char *pat, const char *pe, const char *str, bool nocase, bool debug) {
  auto at = [pe](const char *q) -> unsigned char { return q < pe ? (unsigned char)*q : 0; };
  const char *p = pat;
  // Position after the last '*' and the text position its current match
  // ends at; retrying one character later is all the backtracking needed.
  const char *back_pat = NULL;
  const char *back_str = NULL;
  for (;;) {
    unsigned char c = fold((unsigned char)*str, nocase);
    unsigned char d = at(p);
    if (p < pe) p++;
    switch (d) {
      case '?':
        if (c == '\0') {
          if (debug) PAL_LOG(LOG2_DBG, "Wildcard: anything but nul");
          return 0;
        }
        str++;
        continue;
      case '*':
        if (p >= pe) return 1;
        back_pat = p;
        back_str = str;
        continue;
      case '[': {
        if (c == '\0') {
          if (debug) PAL_LOG(LOG2_DBG, "Character class: No possible match");
          return 0;
        }
        bool inverted = at(p) == '!';
        const char *cls = p + (inverted ? 1 : 0);
        bool match = false;
        bool malformed = false;
        unsigned char a = at(cls);
        if (cls < pe) cls++;
        do {
          unsigned char b = a;
          if (a == '\0') {
            malformed = true;
            break;
          }
          if (at(cls) == '-' && at(cls + 1) != ']') {
            b = at(cls + 1);
            if (b == '\0') {
              malformed = true;
              break;
            }
            cls += 2;
          }
          unsigned char lo = fold(a, nocase), hi = fold(b, nocase);
          if (lo <= c && c <= hi) match = true;
          a = at(cls);
          if (cls < pe) cls++;
        } while (a != ']');
        if (malformed) break;  // '[' is an ordinary character; p is right after it
        if (match != inverted) {
          p = cls;
          str++;
          continue;
        }
        goto backtrack;
      }
      case '\\':
        d = at(p);
        if (p < pe) p++;
        break;
      default:
        break;
    }
    // An ordinary character, or the end of the pattern.
    if (c == fold(d, nocase)) {
      if (d == '\0') return 1;
      str++;
      continue;
    }
  backtrack:
    if (c == '\0' || back_pat == NULL) {
      if (debug)
        PAL_LOG(LOG2_DBG, "d=[%c] c=[%c] back_pat=%d return false", d, c,
                back_pat ? (int)(back_pat - pat) : 0);
      return 0;
    }
    p = back_pat;
    str = ++back_str;
  }
}

}  // namespace

int pl_glob_match(const char *pattern, const char *text, int nocase, int debug) {
  if (pattern == NULL || text == NULL) return 0;
  return glob_imp(pattern, pattern + strlen(pattern), text, nocase != 0, debug != 0);
}

int pl_glob_match_list_imp(const char *text, const char *list, int nocase, int debug) {
  if (text == NULL || list == NULL) return 0;
  // Items are matched in place between separators: no copy of the list.
  for (const char *item = list;;) {
    // An escaped "|" belongs to its item.
    const char *end = item;
    while (*end != '\0' && *end != '|') end += end[0] == '\\' && end[1] != '\0' ? 2 : 1;
    if (glob_imp(item, end, text, nocase != 0, debug != 0)) return 1;
    if (*end == '\0') return 0;
    item = end + 1;
  }
}

int pl_glob_match_list(const char *text, const char *list) { return pl_glob_match_list_imp(text, list, 0, 0); }

int pl_glob_match_list_nocase(const char *text, const char *list) {
  return pl_glob_match_list_imp(text, list, 1, 0);
}

int pl_glob_match_list_dbg(const char *text, const char *list) { return pl_glob_match_list_imp(text, list, 0, 1); }

int pl_glob_match_list_nocase_dbg(const char *text, const char *list) {
  return pl_glob_match_list_imp(text, list, 1, 1);
}
