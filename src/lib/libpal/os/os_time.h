// Time text and calendar: times printed in nine layouts and parsed back,
// relative dates, elapsed time, the calendar record and the date code.
//
// Broken-down times are struct tm (years since 1900, months 0 to 11); local
// forms go through localtime, UTC forms through gmtime_r and timegm. The
// static-text forms and localtime's shared result are not thread-safe.
#pragma once

#include <stdint.h>
#include <time.h>

#include "libpal/env/pl_alloc.h"

// Layout numbers of os_get_time_type2 (Y-M-D h:m:s, then the fraction):
//   0 "%04d-%02d-%02d %02d:%02d:%02d"        5 "%02d:%02d:%02d.%03d"
//   1 ... ".%03d" milliseconds               6 "%04d%02d%02d%02d%02d%02d"
//   2 ... ".%06d" microseconds               7 ... "%03d" milliseconds
//   3 ... ".%09d" nanoseconds                8 ... "%06d" microseconds
//   4 "%02d:%02d:%02d"
#define OS_TIME_TYPE_MAX 8

// The calendar record of os_get_local_systime.
typedef struct os_systime_s {
  uint16_t year;         // four digits
  uint16_t month;        // 1 to 12
  uint16_t day_of_week;  // 0 = Sunday
  uint16_t day;          // 1 to 31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
} os_systime_t;

// Formats tm (and *nsec, NULL meaning 0) in layout `type` with the strict
// formatter. Another type logs "invalid type=%d" and leaves out as it was.
// Returns out.
char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *out, int size);
// out emptied, then ts in local time (UTC for the _utc form) in layout type;
// out stays empty when the conversion fails.
char *os_get_time_type(const os_timespec_t *ts, int type, char *out, int size);
char *os_get_time_type_utc(const os_timespec_t *ts, int type, char *out, int size);
// os_get_time_type into a static 64-byte text of this function.
const char *os_get_time_type_static(const os_timespec_t *ts, int type);
// The current real time through os_get_time_type.
char *os_get_now_time_type(int type, char *out, int size);
const char *os_get_now_time_type_static(int type);  // own static 64-byte text
// Layout 0 of the local time of sec; "0000-00-00 00:00:00" when it cannot be
// converted.
char *os_get_time_str(int64_t sec, char *out, int size);
const char *os_get_time_str_static(int64_t sec);  // static 24-byte text

// Type 0 scans "%d-%d-%d %d:%d:%d" (time fields that do not scan keep their
// value); type 6 reads fourteen digits YYYYMMDDhhmmss. Then year - 1900,
// month - 1, tm_isdst = -1 and 0. -1 with tm untouched for other types, for
// a type 0 text without the three date fields and for a type 6 text that
// does not start with fourteen digits. The caller zeroes tm.
int os_str_to_tm(const char *text, int type, struct tm *tm);
// os_str_to_tm then mktime (local) / timegm; 0 when the type is not supported.
int64_t os_str_to_time(const char *text, int type);
int64_t os_str_to_time_default(const char *text);  // type 0
int64_t os_str_to_time_utc(const char *text, int type);

// Now minus "today" 0 s, "last_week" 7 days, "last_mon" 30 days or
// "last_year" 365 days as local "%04d-%02d-%02d"; "0000-00-00" when the
// conversion fails; any other word leaves out untouched. Returns out.
char *os_get_relative_date(const char *word, char *out, int size);
// The time since start_us on the monotonic microsecond clock as "%d.%06u";
// a start in the future counts as no time at all. Returns out.
char *os_elapsed_str(uint64_t start_us, char *out, int size);

// localtime's static result, or NULL (also when sec does not fit time_t).
struct tm *os_localtime(int64_t sec);
int64_t os_mktime(struct tm *tm);
int64_t os_timegm(struct tm *tm);
// Today in local time: (years since 1900) << 16 | (month 0..11) << 8 | day.
uint32_t os_get_date_code(void);
// The calendar record of the current real time in local time.
void os_get_local_systime(os_systime_t *out);
