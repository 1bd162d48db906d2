// Sizes and durations as text.
#include "libpal/string/str_size.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libpal/string/str_safe.h"

// Turns size texts into byte counts, and byte counts and durations into short texts in a caller's
// buffer. Parsing walks a unit table from the top and takes the first row that fits, so row order
// matters: a two-letter name has to stand before the single letter that begins it, and the empty
// name ends the walk. The formatters share one buffer check and write through bounded calls. Those
// that build a text in pieces empty the buffer first, because each piece is placed at the strlen
// of what is already there.
const str_size_unit_t g_str_size_units[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1ULL << 20},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1ULL << 30},
    {"TB", 1000000000000ULL},
    {"T", 1ULL << 40},
    {"PB", 1000000000000000ULL},
    {"P", 1ULL << 50},
    {"", 0},
};

namespace {

constexpr size_t kSizeTextMax = 256;
// 2^64 is exact as a double, while UINT64_MAX is not and would round up to it. Comparing with >=
// against this value keeps the later cast to uint64_t in range.
constexpr double kTwoPow64 = 18446744073709551616.0;

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The writers cast len to unsigned, where a negative value would become a huge size, so each of
// them has to pass this check first.
inline bool buf_ok(const char *buf, int len) { return buf != nullptr && len > 0; }

// Appends a format at the end of the text in buf, strictly bounded by the
// room left; a piece that does not fit is dropped (and logged).
void append(char *buf, int len, const char *fmt, ...) STR_PRINTF(3, 4);
void append(char *buf, int len, const char *fmt, ...) {
  // buf must already hold a terminated text shorter than len; otherwise the room computed below
  // would wrap to a huge size.
  const size_t used = strlen(buf);
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s(buf + used, (unsigned)((size_t)len - used), fmt, ap);
  va_end(ap);
}

// Zero takes the singular, as in "0 hour".
inline const char *plural(uint64_t n) { return n >= 2 ? "s" : ""; }

// Whole seconds of a double, cut towards zero and kept inside int64.
int64_t whole_seconds(double s) {
  if (isnan(s)) return 0;
  // Converting a double outside the int64_t range is undefined. The limit lies a little below 2^63
  // (about 9.223e18), so the few values between the two saturate as well.
  if (s >= 9.2e18) return INT64_MAX;
  if (s <= -9.2e18) return INT64_MIN;
  return (int64_t)s;
}

}  // namespace

// Counts the unit letters from the end, reads what stands before them with strtod, then multiplies
// by one factor per unit found. For "1.5kb" there are two letters, the number is 1.5, and the
// first row that matches "kb" without case is kB, giving 1500.
uint64_t str_parse_size_tab(const char *text, const str_size_unit_t *tab) {
  if (text == nullptr || tab == nullptr) return 0;
  const char c0 = text[0];
  // strtod would skip leading white space and accept a sign, so both are refused before it runs.
  if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= 9 && c0 <= 13)) return 0;
  // Looking one character past the limit tells a text of exactly 256 characters from a longer one
  // without scanning all of it.
  const size_t n = strnlen(text, kSizeTextMax + 1);
  if (n == 0 || n > kSizeTextMax) return 0;

  size_t letters = 0;
  while (letters < n && is_ascii_letter(text[n - 1 - letters])) {
    // The third trailing letter ends the parse, which also keeps words such as "inf" and "nan"
    // away from strtod.
    if (++letters == 3) return 0;
  }
  if (letters == n) return 0;

  // The number part is cut off before the suffix, so strtod cannot read the
  // unit letters as hexadecimal digits or an exponent.
  char number[kSizeTextMax + 1];
  memcpy(number, text, n - letters);
  number[n - letters] = '\0';
  double value = strtod(number, nullptr);

  const char *unit = text + n - letters;
  while (*unit != '\0') {
    const str_size_unit_t *row = tab;
    size_t name_len = 0;
    for (; row->name[0] != '\0'; row++) {
      name_len = strlen(row->name);
      // Only the length of the row's name is compared, so a name may match just the start of the
      // letters left; the next pass of the outer loop handles the remainder.
      if (strncasecmp(unit, row->name, name_len) == 0) break;
    }
    if (row->name[0] == '\0') return 0;
    value *= (double)row->factor;
    unit += name_len;
  }

  if (!(value > 0)) return 0;  // also NaN
  if (value >= kTwoPow64) return UINT64_MAX;
  return (uint64_t)value;
}

uint64_t str_parse_size(const char *text) { return str_parse_size_tab(text, g_str_size_units); }

char *str_fmt_size(uint64_t value, uint32_t unit, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  if (value == 0) {
    str_safecopy(buf, (unsigned)len, "0");
    return buf;
  }
  if (unit != 0) {
    // (value + unit / 2) / unit, without wrapping near 2^64.
    const uint64_t q = value / unit + (value % unit + unit / 2) / unit;
    str_sprintf_s(buf, (unsigned)len, "%llu", (unsigned long long)q);
    return buf;
  }
  unsigned divisions = 0;
  unsigned tenth = 0;
  // Each pass drops ten bits and keeps only the rounded tenth of the latest remainder. For 1536
  // the remainder is 512, and (5120 + 512) / 1024 gives 5, so the text is "1.5K".
  while (value >= 1024 && divisions < 8) {
    tenth = (unsigned)(((value % 1024) * 10 + 512) / 1024);
    value >>= 10;
    divisions++;
  }
  // A remainder of 973 or more rounds to ten tenths, which must carry into the whole part: 2047
  // becomes "2.0K".
  if (tenth == 10) {
    value++;
    tenth = 0;
  }
  if (divisions == 0)
    str_sprintf_s(buf, (unsigned)len, "%llu", (unsigned long long)value);
  else
    str_sprintf_s(buf, (unsigned)len, "%llu.%u%c", (unsigned long long)value, tenth, "KMGTPEZY"[divisions - 1]);
  return buf;
}

char *str_fmt_size_static(uint64_t value, uint32_t unit) {
  // 20 digits and a NUL hold any value; one buffer per thread.
  static thread_local char buf[21];
  return str_fmt_size(value, unit, buf, (int)sizeof buf);
}

char *str_fmt_ns(uint64_t ns, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  if (ns == UINT64_MAX)
    str_safecopy(buf, (unsigned)len, "N/A");
  else if (ns < 1000)
    str_sprintf_s(buf, (unsigned)len, "%u ns", (unsigned)ns);
  else if (ns < 1000000)
    str_sprintf_s(buf, (unsigned)len, "%0.3f us", (double)ns / 1000.0);
  else if (ns < 1000000000)
    str_sprintf_s(buf, (unsigned)len, "%0.3f ms", (double)ns / 1e6);
  else
    str_sprintf_s(buf, (unsigned)len, "%0.3f s", (double)ns / 1e9);
  return buf;
}

char *str_fmt_ms(uint64_t ms, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  if (ms == UINT64_MAX)
    str_safecopy(buf, (unsigned)len, "N/A");
  else if (ms < 1000)
    str_sprintf_s(buf, (unsigned)len, "%u ms", (unsigned)ms);
  else
    str_sprintf_s(buf, (unsigned)len, "%0.3f s", (double)ms / 1000.0);
  return buf;
}

// Takes days, hours and minutes off the whole seconds in turn: 90061 leaves 3661, then 61, then
// one minute, and the last second is not written.
char *str_fmt_seconds(double seconds, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  buf[0] = '\0';
  const int64_t whole = whole_seconds(seconds);
  int64_t rest = whole;
  if (rest >= 86400) {
    const int64_t days = rest / 86400;
    append(buf, len, "%lld day%s ", (long long)days, plural((uint64_t)days));
    rest %= 86400;
  }
  if (rest >= 3600) {
    const int64_t hours = rest / 3600;
    append(buf, len, "%lld hour%s ", (long long)hours, plural((uint64_t)hours));
    rest %= 3600;
  }
  if (rest >= 60) {
    const int64_t minutes = rest / 60;
    append(buf, len, "%lld minute%s", (long long)minutes, plural((uint64_t)minutes));
    return buf;
  }
  // A negative input lands here whole: "-5.500 second".
  const double secs = (double)rest + (seconds - (double)whole);
  // An exact hour or day arrives here with nothing left, so 3600 gives "1 hour 0.000 second".
  append(buf, len, "%0.3f second%s", secs, secs > 1.0 ? "s" : "");
  return buf;
}

char *str_fmt_clock(double seconds, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  const int64_t whole = whole_seconds(seconds);
  long long days = 0, hours = 0, minutes = 0, secs = 0;
  char tail[16] = "";
  if (whole >= 0) {
    int64_t rest = whole;
    if (rest >= 86400) {
      days = rest / 86400;
      rest %= 86400;
    }
    if (rest >= 3600) {
      hours = rest / 3600;
      rest %= 3600;
    }
    if (rest >= 60) {
      minutes = rest / 60;
      rest %= 60;
    }
    secs = rest;
    char frac[16];
    str_sprintf_s2(frac, sizeof frac, "%.3f", seconds - (double)whole);
    const char *dot = strchr(frac, '.');
    // The digit before the dot is dropped because secs already holds the whole part: 65.25 prints
    // "0.250" here and leaves ".250". An infinite input prints no dot, so tail stays empty.
    if (dot != nullptr) str_safecopy2(tail, sizeof tail, dot);
  }
  // The largest unit that is not zero picks the layout; minutes and seconds are there in every
  // case.
  if (days != 0)
    str_sprintf_s(buf, (unsigned)len, "%lld_%02lld:%02lld:%02lld%s", days, hours, minutes, secs, tail);
  else if (hours != 0)
    str_sprintf_s(buf, (unsigned)len, "%02lld:%02lld:%02lld%s", hours, minutes, secs, tail);
  else
    str_sprintf_s(buf, (unsigned)len, "%02lld:%02lld%s", minutes, secs, tail);
  return buf;
}

char *str_fmt_hours(uint64_t hours, char *buf, int len) {
  if (!buf_ok(buf, len)) return buf;
  buf[0] = '\0';
  uint64_t rest = hours;
  // A year counts as 365 days and a month as 30, so less than a year can still hold 12 months:
  // 8700 hours give 12 months, 2 days and 12 hours.
  if (rest >= 8760) {
    const uint64_t years = rest / 8760;
    append(buf, len, "%llu year%s ", (unsigned long long)years, plural(years));
    rest %= 8760;
  }
  if (rest >= 720) {
    const uint64_t months = rest / 720;
    append(buf, len, "%llu month%s ", (unsigned long long)months, plural(months));
    rest %= 720;
  }
  if (rest >= 24) {
    const uint64_t days = rest / 24;
    append(buf, len, "%llu day%s ", (unsigned long long)days, plural(days));
    rest %= 24;
  }
  append(buf, len, "%llu hour%s ", (unsigned long long)rest, plural(rest));
  return buf;
}
