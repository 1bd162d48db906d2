// Syntax check of numeric fields of listing and batch lines.
#include "librdir/field_check.h"

#include <string.h>

#include "librdir/rdir_log.h"

namespace {

// Walks a line and its kinds string in step and tests each field's bytes in place, without copying
// or converting them. A field passes on its characters first and then on its magnitude. The index
// of the first failure can be handed to the logger, which finds the field again by counting tabs.
constexpr int kHeadMax = 160;

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_dec(unsigned char c) { return c >= '0' && c <= '9'; }

// Digits [p, end) without leading zeros must not exceed max (same length
// strings compare as numbers).
bool dec_fits(const char *p, const char *end, const char *max) {
  while (end - p > 1 && *p == '0') ++p;
  const size_t n = static_cast<size_t>(end - p);
  const size_t mn = strlen(max);
  // With zeros stripped, fewer digits mean a smaller number; at equal length 4294967296 loses to
  // 4294967295 on the last digit.
  return n < mn || (n == mn && memcmp(p, max, n) <= 0);
}

bool field_ok(char kind, const char *p, const char *end) {
  switch (kind) {
    case 'x':
    case 'X': {
      if (p == end) return false;
      for (const char *q = p; q < end; ++q)
        if (!is_hex(static_cast<unsigned char>(*q))) return false;
      while (end - p > 1 && *p == '0') ++p;
      // A hex digit carries 4 bits, so 8 digits fill 32 bits; 000000001 counts as one digit.
      return end - p <= (kind == 'x' ? 8 : 16);
    }
    case 'u':
    case 'U':
    case 'i': {
      bool neg = false;
      if (kind == 'i' && p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
      if (p == end) return false;
      for (const char *q = p; q < end; ++q)
        if (!is_dec(static_cast<unsigned char>(*q))) return false;
      if (kind == 'u') return dec_fits(p, end, "4294967295");
      if (kind == 'U') return dec_fits(p, end, "18446744073709551615");
      // The negative side reaches one further: -2147483648 passes, +2147483648 does not.
      return dec_fits(p, end, neg ? "2147483648" : "2147483647");
    }
    default: return true;
  }
}

}  // namespace

int rdir_check_fields(const char *line, const char *kinds, int *bad) {
  *bad = -1;
  const int want = static_cast<int>(strlen(kinds));
  int n = 0;
  const char *p = line;
  while (n < want) {
    const char *end = strchrnul(p, '\t');
    // Only the first failure is kept; the walk goes on so that the count stays complete.
    if (*bad < 0 && !field_ok(kinds[n], p, end)) *bad = n;
    n++;
    // Tested after counting, so an empty line has one empty field.
    if (*end == '\0') break;
    p = end + 1;
  }
  return n;
}

void rdir_log_bad_field(const char *line, int field) {
  const char *p = line;
  for (int i = 0; i < field && p != NULL; i++) {
    p = strchr(p, '\t');
    if (p != NULL) ++p;
  }
  if (p == NULL) p = "";
  const int flen = static_cast<int>(strcspn(p, "\t"));
  RDIR_LOG(LOG2_ERR, "line=[%.*s] field=%d [%.*s] error: not a number", static_cast<int>(strnlen(line, kHeadMax)), line,
           field + 1, flen < kHeadMax ? flen : kHeadMax, p);
}
