// Sizes and durations as text: size texts with unit suffixes, byte counts in
// short human form, and nanoseconds to hours in words or clock form.
#pragma once

#include <stdint.h>

// One row of a size-unit table; a table ends with the row {"", 0}.
typedef struct str_size_unit_s {
  const char *name;
  uint64_t factor;
} str_size_unit_t;

// c 1, w 2, b 512, kB/kD 1000, k 1024, KB/KD 1000, K 1024, MB/MD 10^6,
// M 2^20, GB/GD 10^9, G 2^30, TB 10^12, T 2^40, PB 10^15, P 2^50.
extern const str_size_unit_t g_str_size_units[];

// A number as strtod reads it followed by at most two ASCII letters of unit.
// Each unit is the first row, in table order, whose name begins the letters
// left (case ignored), so "kb" is 1000, "k" 1024, "2kk" 2 * 1024 * 1024, and
// "b" means 512-byte blocks. The fraction of the result is cut off; 2^64 and
// more give 2^64 - 1. Anything not accepted gives 0: NULL, "", more than 256
// characters, a leading sign or blank, three or more trailing letters, only
// letters, or an unknown unit.
uint64_t str_parse_size_tab(const char *text, const str_size_unit_t *tab);
uint64_t str_parse_size(const char *text);

// Writers: each fills buf (len bytes) with the strict bounded calls (a text
// that does not fit leaves buf empty and is logged) and returns buf.

// unit 0: "1023", "1.0K", "1.5K", "1.0M" (one tenth, rounded, from the last
// division; up to Y). unit not 0: whole units, rounded to nearest.
char *str_fmt_size(uint64_t value, uint32_t unit, char *buf, int len);
// str_fmt_size into a buffer of the calling thread, valid until its next call.
char *str_fmt_size_static(uint64_t value, uint32_t unit);

// "N/A" for all ones; "999 ns", "1.000 us", "1.000 ms", "1.000 s".
char *str_fmt_ns(uint64_t ns, char *buf, int len);
// "N/A" for all ones; "999 ms", "1.000 s".
char *str_fmt_ms(uint64_t ms, char *buf, int len);
// "1 day 1 hour 1 minute", "59.250 seconds": minutes end the text; seconds
// are written only below a minute, with the input's fraction.
char *str_fmt_seconds(double seconds, char *buf, int len);
// "1_01:01:01.500", "01:02:05.250", "00:05.000"; negative input "00:00".
char *str_fmt_clock(double seconds, char *buf, int len);
// "1 year 10 days 0 hour ": every piece ends in a blank, hours always there.
char *str_fmt_hours(uint64_t hours, char *buf, int len);
