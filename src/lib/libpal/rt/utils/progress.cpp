/*
 * Counts progress for a transfer and keeps one status line on standard error up to date. The
 * locked entry points pass through speed_show_imp2, which records the count on each call but
 * returns before the speed arithmetic while the last computation is under a second old. Drawing
 * and the text functions format the stored speeds, so they show the last computation and not the
 * current moment. speed_show_init comes first; speed_show_exit comes last, once no other thread
 * uses the display, because it destroys the lock and frees the record.
 */
#include "libpal/rt/utils/progress.h"

#include <stdio.h>
#include <string.h>

#include "libpal/pal_log.h"
#include "libpal/string/str_utf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

constexpr uint64_t kRecomputeMs = 1000;
constexpr uint64_t kStaleMs = 2000;
constexpr int kLineSize = 128;  // the mode's line; the suffix may take it further
constexpr int kBarWidth = 50;

void draw_line(speed_show_t *ss) {
  char pct[32];
  // Stays 100 when there is no total or the count has reached it, so the bar is drawn full in both
  // cases.
  double percent = 100.0;
  pct[0] = '\0';
  if (ss->total != 0) {
    if (ss->done < ss->total) {
      percent = (double)ss->done / (double)ss->total * 100.0;
      str_sprintf_s2(pct, sizeof(pct), "%.2f%% ", percent);
    } else {
      str_safecopy2(pct, sizeof(pct), "100% ");
    }
  }
  char line[2 * kLineSize + 64];
  char a[32];
  char b[32];
  switch (ss->mode) {
    case SPEED_SHOW_BYTES:
      str_sprintf_s2(line, kLineSize, "\r%sall=%llubytes (%s) avg=%s now=%s", pct, (unsigned long long)ss->done,
                     str_fmt_size_static(ss->done, 0), str_fmt_rate(ss->avg_speed, a, sizeof(a)),
                     str_fmt_rate(ss->now_speed, b, sizeof(b)));
      break;
    case SPEED_SHOW_ITEMS:
    case SPEED_SHOW_ABS:
      str_sprintf_s2(line, kLineSize, "\r%sall=%llu (%s) speed=%llu B/S (%s)", pct, (unsigned long long)ss->done,
                     str_fmt_count(ss->done, a, sizeof(a)), (unsigned long long)ss->now_speed,
                     str_fmt_count((uint64_t)ss->now_speed, b, sizeof(b)));
      break;
    case SPEED_SHOW_BAR: {
      str_sprintf_s2(line, kLineSize, "\r%s %s [", str_fmt_size_static(ss->total, 0),
                     str_fmt_rate(ss->now_speed, a, sizeof(a)));
      // One column stands for two percent, rounded down: 37.5% gives 18 '=' and 32 blanks.
      int k = (int)(percent * 0.5);
      if (k < 0) k = 0;
      if (k > kBarWidth) k = kBarWidth;
      char bar[kBarWidth + 1];
      memset(bar, '=', (size_t)k);
      memset(bar + k, ' ', (size_t)(kBarWidth - k));
      bar[kBarWidth] = '\0';
      strcat_printf2(line, kLineSize, "%s] %s", bar, pct);
      break;
    }
    default:
      PAL_LOG(LOG2_CRIT, "mode error\n");
      return;
  }
  if (ss->suffix != NULL) str_safecat2(line, sizeof(line) - 1, ss->suffix);
  int len = (int)strlen(line);
  // Blanks over the rest of a longer previous line, which "\r" does not clear.
  while (len < ss->line_len && len < (int)sizeof(line) - 1) line[len++] = ' ';
  line[len] = '\0';
  fwrite(line, 1, (size_t)len, stderr);
  fflush(stderr);
  // Blanks count too, so a later line is padded to the same length: after 90 bytes, a 70-byte line
  // is written as 90 again. A non-zero value also tells speed_show_exit that a line needs ending.
  ss->line_len = len;
}

}  // namespace

// The zeroed record matters: last_time 0 marks that nothing was computed yet, and min_speed 0 that
// there is no minimum. A NULL param gives byte mode without total or suffix.
speed_show_t *speed_show_init(const speed_show_param_t *param) {
  speed_show_t *ss = static_cast<speed_show_t *>(os_malloc0(sizeof(speed_show_t)));
  if (ss == NULL) return NULL;
  if (param != NULL) {
    ss->mode = param->mode;
    ss->suffix = param->suffix;
    ss->total = param->total;
  }
  if (ss->mode == 0) ss->mode = SPEED_SHOW_BYTES;
  mutex_init(&ss->lock);
  ss->start = os_monotonic_ms();
  return ss;
}

void speed_show_imp2(speed_show_t *ss, uint64_t n, int force, int draw) {
  if (ss->mode == SPEED_SHOW_ABS) {
    // done is the last absolute count; a smaller value is stale and ignored.
    // delta holds the count of the last computation, so delta <= done.
    if (n >= ss->done) ss->done = n;
  } else {
    ss->delta += n;
    ss->done += n;
  }
  uint64_t now = os_monotonic_ms();
  // The first call computes at once. Its span comes out as 0 and is taken as one second below, so
  // a first chunk of 4096 bytes shows as 4096 per second.
  if (ss->last_time == 0)
    ss->last_time = now;
  else if (!force && now - ss->last_time < kRecomputeMs)
    return;
  double total_elapsed = (double)(now - ss->start) / 1000.0;
  // The floor of one second keeps early averages from shooting up: 500 bytes after 100 ms count as
  // 500 per second, not 5000.
  if (total_elapsed < 1.0) total_elapsed = 1.0;
  double since = (double)(now - ss->last_time) / 1000.0;
  if (since == 0.0) since = 1.0;
  // In absolute mode the progress is a difference of two counts: done 700 with delta 500 gives
  // 200.
  uint64_t counted = ss->mode == SPEED_SHOW_ABS ? ss->done - ss->delta : ss->delta;
  ss->avg_speed = (double)ss->done / total_elapsed;
  ss->now_speed = (double)counted / since;
  // 0 doubles as "not set", so the speed of an interval without progress is replaced by the next
  // computation.
  if (ss->min_speed == 0.0 || ss->now_speed < ss->min_speed) ss->min_speed = ss->now_speed;
  if (ss->now_speed > ss->max_speed) ss->max_speed = ss->now_speed;
  ss->delta = ss->mode == SPEED_SHOW_ABS ? ss->done : 0;
  ss->last_time = now;
  if (draw) draw_line(ss);
}

void speed_show_update(speed_show_t *ss, uint64_t n) {
  mutex_lock(&ss->lock);
  speed_show_imp2(ss, n, 0, 1);
  mutex_unlock(&ss->lock);
}

void speed_show_count(speed_show_t *ss, uint64_t n) {
  mutex_lock(&ss->lock);
  speed_show_imp2(ss, n, 0, 0);
  mutex_unlock(&ss->lock);
}

void speed_show_flush(speed_show_t *ss) {
  mutex_lock(&ss->lock);
  // A count of 0 changes nothing in any mode: added it has no effect, and as an absolute value it
  // cannot exceed done.
  speed_show_imp2(ss, 0, 1, 1);
  mutex_unlock(&ss->lock);
}

const char *speed_show_summary(speed_show_t *ss) {
  if (ss->mode == SPEED_SHOW_BYTES || ss->mode == SPEED_SHOW_BAR) {
    char avg[32];
    char lo[32];
    char hi[32];
    str_sprintf_s2(ss->summary, sizeof(ss->summary), "all=%llubytes (%s) avg=%s min=%s max=%s",
                   (unsigned long long)ss->done, str_fmt_size_static(ss->done, 0),
                   str_fmt_rate(ss->avg_speed, avg, sizeof(avg)), str_fmt_rate(ss->min_speed, lo, sizeof(lo)),
                   str_fmt_rate(ss->max_speed, hi, sizeof(hi)));
  } else {
    ss->summary[0] = '\0';
  }
  return ss->summary;
}

const char *speed_show_now_text(speed_show_t *ss) {
  // last_time moves only with a computation, so a display that receives no more counts falls to
  // "0" instead of holding its last speed.
  if (os_monotonic_ms() - ss->last_time > kStaleMs) {
    str_safecopy2(ss->now_text, sizeof(ss->now_text), "0");
  } else if (ss->mode == SPEED_SHOW_BYTES) {
    str_fmt_rate(ss->now_speed, ss->now_text, sizeof(ss->now_text));
  } else if (ss->mode == SPEED_SHOW_ITEMS || ss->mode == SPEED_SHOW_ABS) {
    str_fmt_count((uint64_t)ss->now_speed, ss->now_text, sizeof(ss->now_text));
  }
  return ss->now_text;
}

namespace {

const char *speed_text(const speed_show_t *ss, double speed, char *buf, int size) {
  if (ss->mode == SPEED_SHOW_BYTES)
    str_fmt_rate(speed, buf, size);
  else if (ss->mode == SPEED_SHOW_ITEMS)
    str_fmt_count((uint64_t)speed, buf, size);
  return buf;
}

}  // namespace

const char *speed_show_max_text(speed_show_t *ss) {
  return speed_text(ss, ss->max_speed, ss->max_text, sizeof(ss->max_text));
}

const char *speed_show_avg_text(speed_show_t *ss) {
  return speed_text(ss, ss->avg_speed, ss->avg_text, sizeof(ss->avg_text));
}

void speed_show_exit(speed_show_t *ss) {
  if (ss == NULL) return;
  // The forced redraw brings the line to the final count before the newline leaves it. It takes
  // the lock, so it has to run before mutex_destroy.
  if (ss->line_len > 0) {
    speed_show_flush(ss);
    fputs("\n", stderr);
    fflush(stderr);
  }
  mutex_destroy(&ss->lock);
  os_free(ss);
}
