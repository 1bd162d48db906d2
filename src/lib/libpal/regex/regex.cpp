#include "libpal/regex/pl_regex.h"

#include <regex.h>
#include <string.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_assert.h"

int regmatch_imp(const char *pattern, const char *text, int icase) {
  PL_CHK_ASSERT(pattern!=NULL, 0);
  PL_CHK_ASSERT(text!=NULL, 0);
  regex_t re;
  int flags = REG_EXTENDED | REG_NEWLINE;
  if (icase != 0) flags |= REG_ICASE;
  if (regcomp(&re, pattern, flags) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "regcomp");
    return 0;
  }
  regmatch_t m[1];
  const int rc = regexec(&re, text, 1, m, 0);
  regfree(&re);
  return rc == 0 ? 1 : 0;
}

int regmatch(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 0); }

int regmatch_icase(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 1); }

namespace {

// cur[0, at) + rep + cur[at + cut, end), or NULL when memory is short or the
// result would not fit the allocator's size.
char *splice(const char *cur, size_t cur_len, size_t at, size_t cut, const char *rep, size_t rep_len) {
  const unsigned long long total = (unsigned long long)cur_len - cut + rep_len + 1;
  if (total > 0xFFFFFFFFull || total > (size_t)-1) return NULL;
  char *out = static_cast<char *>(os_malloc((unsigned)total));
  if (out == NULL) return NULL;
  memcpy(out, cur, at);
  memcpy(out + at, rep, rep_len);
  memcpy(out + at + rep_len, cur + at + cut, cur_len - at - cut + 1);
  return out;
}

}  // namespace

char *cns_reg(const char *text, const char *pattern, const char *replacement) {
  PL_CHK_ASSERT(text!=NULL, NULL);
  PL_CHK_ASSERT(pattern!=NULL, NULL);
  PL_CHK_ASSERT(replacement!=NULL, NULL);
  if (strcmp(pattern, replacement) == 0) return os_strdup(text);

  regex_t re;
  const int crc = regcomp(&re, pattern, REG_EXTENDED);
  if (crc != 0) {
    char err[128];
    regerror(crc, &re, err, sizeof err);
    PAL_LOG(LOG2_ERR, "%s: regex '%s'\n", err, pattern);
    return os_strdup(text);
  }

  const size_t rep_len = strlen(replacement);
  const char *cur = text;
  size_t cur_len = strlen(text);
  size_t pos = 0;           // search position in cur
  bool after_match = false;  // pos is the end of a non-empty match
  bool failed = false;
  while (pos <= cur_len) {
    regmatch_t m[10];
    // Past the start of the text, ^ must not match at the search position.
    const int rc = regexec(&re, cur + pos, 10, m, pos > 0 ? REG_NOTBOL : 0);
    if (rc == REG_NOMATCH) break;
    if (rc != 0) {
      char err[128];
      regerror(rc, &re, err, sizeof err);
      PAL_LOG(LOG2_ERR, "%s: regcomp('%s')\n", err, cur + pos);
      break;
    }
    size_t start = 0, end = 0;
    if (m[0].rm_so != -1) {
      start = (size_t)m[0].rm_so;
      end = (size_t)m[0].rm_eo;
    }
    const bool empty = start == end;
    if (empty && start == 0 && after_match) {
      // An empty match touching the previous match is not a new match.
      after_match = false;
      if (pos == cur_len) break;
      pos++;
      continue;
    }
    char *next = splice(cur, cur_len, pos + start, end - start, replacement, rep_len);
    if (cur != text) os_free(const_cast<char *>(cur));
    if (next == NULL) {
      failed = true;
      break;
    }
    cur = next;
    cur_len = cur_len - (end - start) + rep_len;
    pos += start + rep_len;
    after_match = !empty;
    if (empty) {
      // The character after an empty match is kept and skipped, so that
      // every round moves on.
      if (pos >= cur_len) break;
      pos++;
    }
  }
  regfree(&re);
  if (failed) return NULL;
  if (cur == text) return os_strdup(text);
  return const_cast<char *>(cur);
}
