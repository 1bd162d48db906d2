// Progress display: counts transferred bytes or items, keeps average,
// current, lowest and highest speeds, and can redraw a one-line progress
// report on standard error. Speeds are recomputed, and lines drawn, at most
// once per second, so counting per chunk costs an addition and a clock read.
//
// Update, count and flush serialise on the display's lock, so several
// threads may count into one display; the summary and text calls do not
// lock.
#pragma once

#include <stdint.h>

#include "libpal/env/pl_alloc.h"

#define SPEED_SHOW_BYTES 1  // counts added bytes
#define SPEED_SHOW_ITEMS 2  // counts added items
#define SPEED_SHOW_ABS 3    // each value is the new absolute item count
#define SPEED_SHOW_BAR 4    // counts added bytes, draws a bar

typedef struct speed_show_param_s {
  int mode;             // 0 means SPEED_SHOW_BYTES
  uint64_t total;       // expected final count, or 0
  const char *suffix;   // appended to every drawn line, or NULL; kept by reference
} speed_show_param_t;

typedef struct speed_show_s {
  int mode;
  const char *suffix;
  uint64_t total;
  uint64_t done;
  uint64_t delta;      // counted since the last computation; mode 3: the count then
  uint64_t start;      // monotonic ms
  uint64_t last_time;  // monotonic ms of the last computation; 0 before the first
  double max_speed;    // units per second
  double min_speed;
  double now_speed;
  double avg_speed;
  char max_text[32];
  char now_text[32];
  char avg_text[32];
  char summary[128];
  int line_len;  // length of the last drawn line (blanks included)
  pl_mutex_t lock;
} speed_show_t;

// A new display, or NULL without memory.
speed_show_t *speed_show_init(const speed_show_param_t *param);
// Counts n and redraws at most once per 1000 ms.
void speed_show_update(speed_show_t *ss, uint64_t n);
// Counts n and recomputes the speeds at most once per 1000 ms; never draws.
void speed_show_count(speed_show_t *ss, uint64_t n);
// Recomputes and redraws now.
void speed_show_flush(speed_show_t *ss);
// The core of the three above: count n; unless force, stop when the last
// computation is less than 1000 ms old; recompute; draw when draw is set. A
// mode outside 1..4 logs "mode error\n" at crit when drawing (the process
// ends). Takes no lock.
void speed_show_imp2(speed_show_t *ss, uint64_t n, int force, int draw);
// Modes 1 and 4: "all=%llubytes (%s) avg=%s min=%s max=%s"; other modes "".
// The text lives in the record.
const char *speed_show_summary(speed_show_t *ss);
// "0" when the last computation is over 2000 ms old, else the current speed
// as a rate text (mode 1) or count text (modes 2, 3).
const char *speed_show_now_text(speed_show_t *ss);
// The highest or average speed as a rate text (mode 1) or count text
// (mode 2); other modes leave the text as it was.
const char *speed_show_max_text(speed_show_t *ss);
const char *speed_show_avg_text(speed_show_t *ss);
// Ends a drawn line (a final redraw and "\n") and frees the display. NULL
// does nothing; a display that never drew writes nothing.
void speed_show_exit(speed_show_t *ss);
