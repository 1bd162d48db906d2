/*
 * Converts between second counts, struct tm and text. Printing takes a timestamp through local_tm
 * or utc_tm into a struct tm and then into os_get_time_type2, which holds the numbered layouts;
 * the "now" and static forms only supply the time or the buffer. Parsing runs the other way:
 * os_str_to_tm fills a zeroed struct tm, which os_mktime or os_timegm turns into seconds.
 * Conversions from seconds pass to_time_t first, and the local ones then share localtime's single
 * static result.
 */
#include "libpal/os/os_time.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "libpal/pal_log.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_scan.h"

static_assert(sizeof(os_systime_t) == 16, "eight u16 members, no padding");

namespace {

// time_t is 32 bits on some targets: a second count it cannot hold is a
// failed conversion, not a wrapped date.
bool to_time_t(int64_t sec, time_t *out) {
  // The round trip shows a loss: with a 32-bit time_t, 2147483648 comes back as -2147483648 and is
  // refused.
  time_t t = (time_t)sec;
  if ((int64_t)t != sec) return false;
  *out = t;
  return true;
}

// localtime's shared result copied at once.
bool local_tm(int64_t sec, struct tm *out) {
  time_t t;
  if (!to_time_t(sec, &t)) return false;
  struct tm *r = localtime(&t);
  if (r == NULL) return false;
  *out = *r;
  return true;
}

bool utc_tm(int64_t sec, struct tm *out) {
  time_t t;
  return to_time_t(sec, &t) && gmtime_r(&t, out) != NULL;
}

char *time_type_imp(const os_timespec_t *ts, int type, char *out, int size, bool utc) {
  if (out == NULL || size <= 0) return out;
  // Emptied before anything can fail, so a NULL ts, a failed conversion and an unknown type all
  // end as an empty string.
  out[0] = '\0';
  if (ts == NULL) return out;
  struct tm tm;
  if (!(utc ? utc_tm(ts->sec, &tm) : local_tm(ts->sec, &tm))) return out;
  uint32_t ns = (uint32_t)ts->nsec;
  return os_get_time_type2(&tm, &ns, type, out, size);
}

}  // namespace

char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *out, int size) {
  if (tm == NULL || out == NULL || size <= 0) return out;
  const unsigned sz = (unsigned)size;
  const int y = tm->tm_year + 1900, mo = tm->tm_mon + 1, d = tm->tm_mday;
  const int h = tm->tm_hour, mi = tm->tm_min, s = tm->tm_sec;
  const uint32_t ns = nsec != NULL ? *nsec : 0;
  // Fractions are cut, not rounded: 999999999 ns gives ms 999 and us 999999, so a fraction never
  // needs a carry into the seconds.
  const int ms = (int)(ns / 1000000u), us = (int)(ns / 1000u);
  switch (type) {
    case 0:
      str_sprintf_s(out, sz, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      break;
    case 1:
      str_sprintf_s(out, sz, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
      break;
    case 2:
      str_sprintf_s(out, sz, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, us);
      break;
    case 3:
      str_sprintf_s(out, sz, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, (int)ns);
      break;
    case 4:
      str_sprintf_s(out, sz, "%02d:%02d:%02d", h, mi, s);
      break;
    case 5:
      str_sprintf_s(out, sz, "%02d:%02d:%02d.%03d", h, mi, s, ms);
      break;
    case 6:
      str_sprintf_s(out, sz, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
      break;
    case 7:
      str_sprintf_s(out, sz, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms);
      break;
    case 8:
      str_sprintf_s(out, sz, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, us);
      break;
    default:
      PAL_LOG(LOG2_ERR, "invalid type=%d", type);
      break;
  }
  return out;
}

char *os_get_time_type(const os_timespec_t *ts, int type, char *out, int size) {
  return time_type_imp(ts, type, out, size, false);
}

char *os_get_time_type_utc(const os_timespec_t *ts, int type, char *out, int size) {
  return time_type_imp(ts, type, out, size, true);
}

const char *os_get_time_type_static(const os_timespec_t *ts, int type) {
  // One buffer serves all calls, so a second call overwrites the text an earlier one returned. The
  // longest layout, 3, needs 29 characters and the terminator for a four-digit year.
  static char text[64];
  return os_get_time_type(ts, type, text, (int)sizeof text);
}

char *os_get_now_time_type(int type, char *out, int size) {
  os_timespec_t now;
  os_time_now(&now);
  return os_get_time_type(&now, type, out, size);
}

const char *os_get_now_time_type_static(int type) {
  static char text[64];
  return os_get_now_time_type(type, text, (int)sizeof text);
}

char *os_get_time_str(int64_t sec, char *out, int size) {
  if (out == NULL || size <= 0) return out;
  struct tm tm;
  if (!local_tm(sec, &tm)) {
    str_safecopy(out, (unsigned)size, "0000-00-00 00:00:00");
    return out;
  }
  return os_get_time_type2(&tm, NULL, 0, out, size);
}

const char *os_get_time_str_static(int64_t sec) {
  static char text[24];
  return os_get_time_str(sec, text, (int)sizeof text);
}

int os_str_to_tm(const char *text, int type, struct tm *tm) {
  if (text == NULL || tm == NULL) return -1;
  if (type == 0) {
    // Scanned into a copy: a text without a whole date leaves tm as it was.
    struct tm t = *tm;
    const int n = sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                         &t.tm_sec);
    // sscanf counts the fields converted in order and gives -1 for an empty text, so 3 or more
    // means year, month and day were all read.
    if (n < 3) return -1;
    *tm = t;
  } else if (type == 6) {
    // The terminator is not a digit either, so a shorter text ends the loop before anything past
    // its end is read.
    for (int i = 0; i < 14; i++)
      if (text[i] < '0' || text[i] > '9') return -1;
    static const struct {
      uint32_t start, n;
      size_t field;
    } kPieces[] = {
        {0, 4, offsetof(struct tm, tm_year)},  {4, 2, offsetof(struct tm, tm_mon)},
        {6, 2, offsetof(struct tm, tm_mday)},  {8, 2, offsetof(struct tm, tm_hour)},
        {10, 2, offsetof(struct tm, tm_min)},  {12, 2, offsetof(struct tm, tm_sec)},
    };
    for (const auto &piece : kPieces) {
      char buf[8];
      str_substr_buf(text, piece.start, piece.n, buf, sizeof buf);
      int *field = (int *)((char *)tm + piece.field);
      *field = str_atoi(buf);
    }
  } else {
    return -1;
  }
  // Both layouts arrive here with the year and month as written: "20240506070809" ends with
  // tm_year 124 and tm_mon 4.
  tm->tm_year -= 1900;
  tm->tm_mon -= 1;
  // Negative leaves it to mktime to work out whether daylight saving time applies on that date.
  tm->tm_isdst = -1;
  return 0;
}

int64_t os_str_to_time(const char *text, int type) {
  struct tm tm;
  // Type 0 accepts a date alone and keeps the other fields, so the zeroes make "2024-05-06" mean
  // midnight.
  memset(&tm, 0, sizeof tm);
  // A text that does not parse gives 0, the same value as the epoch itself; mktime's own failure
  // comes back as -1.
  if (os_str_to_tm(text, type, &tm) != 0) return 0;
  return os_mktime(&tm);
}

int64_t os_str_to_time_default(const char *text) { return os_str_to_time(text, 0); }

int64_t os_str_to_time_utc(const char *text, int type) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  if (os_str_to_tm(text, type, &tm) != 0) return 0;
  return os_timegm(&tm);
}

char *os_get_relative_date(const char *word, char *out, int size) {
  static const struct {
    const char *word;
    int64_t seconds;
  } kWords[] = {
      {"today", 0},
      {"last_week", 604800},
      {"last_mon", 2592000},
      {"last_year", 31536000},
  };
  if (word == NULL || out == NULL || size <= 0) return out;
  os_timespec_t now;
  os_time_now(&now);
  for (const auto &w : kWords) {
    if (strcmp(word, w.word) != 0) continue;
    struct tm tm;
    // Fixed seconds are subtracted, not calendar months: "last_mon" on 31 March gives 1 March.
    if (!local_tm(now.sec - w.seconds, &tm)) {
      str_safecopy(out, (unsigned)size, "0000-00-00");
    } else {
      str_sprintf_s(out, (unsigned)size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday);
    }
    return out;
  }
  return out;
}

char *os_elapsed_str(uint64_t start_us, char *out, int size) {
  if (out == NULL || size <= 0) return out;
  uint64_t now = os_monotonic_us();
  // The subtraction is unsigned, so a start later than now would wrap to a huge time without this
  // test.
  uint64_t us = now > start_us ? now - start_us : 0;
  str_sprintf_s(out, (unsigned)size, "%d.%06u", (int)(us / 1000000u), (unsigned)(us % 1000000u));
  return out;
}

// The result is overwritten by the next localtime call, including those the local forms here make
// through local_tm; copy it before calling them.
struct tm *os_localtime(int64_t sec) {
  time_t t;
  if (!to_time_t(sec, &t)) return NULL;
  return localtime(&t);
}

// mktime also normalises tm in place: 30 February 2023 becomes 2 March 2023.
int64_t os_mktime(struct tm *tm) { return (int64_t)mktime(tm); }

int64_t os_timegm(struct tm *tm) { return (int64_t)timegm(tm); }

uint32_t os_get_date_code(void) {
  os_timespec_t now;
  os_time_now(&now);
  struct tm tm;
  if (!local_tm(now.sec, &tm)) return 0;
  // 6 May 2024 gives 124 << 16 | 4 << 8 | 6, or 0x7C0406. A day is at least 1, so the 0 of a
  // failed conversion matches no real date.
  return (uint32_t)tm.tm_year << 16 | (uint32_t)tm.tm_mon << 8 | (uint32_t)tm.tm_mday;
}

void os_get_local_systime(os_systime_t *out) {
  if (out == NULL) return;
  os_timespec_t now;
  os_time_now(&now);
  struct tm tm;
  // Cleared before the conversion, so a failure leaves month 0, which no real date has.
  memset(out, 0, sizeof *out);
  if (!local_tm(now.sec, &tm)) return;
  out->year = (uint16_t)(tm.tm_year + 1900);
  out->month = (uint16_t)(tm.tm_mon + 1);
  out->day_of_week = (uint16_t)tm.tm_wday;
  out->day = (uint16_t)tm.tm_mday;
  out->hour = (uint16_t)tm.tm_hour;
  out->minute = (uint16_t)tm.tm_min;
  out->second = (uint16_t)tm.tm_sec;
  out->millisecond = (uint16_t)(now.nsec / 1000000);
}
