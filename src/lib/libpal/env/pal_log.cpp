/*
 * Sends log records to an installed table of functions, or to stderr when there is no table or it
 * has no vprintf. pl_log_printf only packs its arguments for pl_log_vprintf, which makes that
 * choice. The other calls look the table up afresh and have a default answer for a missing entry.
 * Only the table's pointer is kept, so the table must stay valid while it can be used.
 */
#include "libpal/pal_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"

namespace {

// The release store and acquire load let a thread that sees the pointer also see the fields filled
// in before it was set.
std::atomic<const pl_log_ops_t *> g_ops{nullptr};

// Appends within size, keeping the text terminated; *n stops at size - 1.
void add_v(char *buf, size_t size, size_t *n, const char *fmt, va_list ap) {
  const int w = vsnprintf(buf + *n, size - *n, fmt, ap);
  // vsnprintf returns the length it wanted, not what it wrote. With size 8192 and *n 8000, a
  // 500-byte text does not fit in 192, so *n becomes 8191; a negative result leaves *n as it was.
  if (w > 0) *n += (size_t)w < size - *n ? (size_t)w : size - 1 - *n;
}

void add(char *buf, size_t size, size_t *n, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void add(char *buf, size_t size, size_t *n, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  add_v(buf, size, n, fmt, ap);
  va_end(ap);
}

// The default context's console line without colour: date and time, thread id,
// function, message, errno text. One fputs per record keeps lines whole
// between threads.
void fallback_write(int level_word, int saved, const char *func, const char *fmt, va_list ap) {
  char line[8192];
  size_t n = 0;
  line[0] = '\0';
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  add(line, sizeof line, &n, "%04d-%02d-%02d %02d:%02d:%02d [%u] ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
      tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned)os_gettid());
  if (func != nullptr) add(line, sizeof line, &n, "%s(): ", func);
  add_v(line, sizeof line, &n, fmt, ap);
  if (level_word & LOG2_ERRNO) {
    char ebuf[512];
    add(line, sizeof line, &n, "%s\n", os_errno2str_r(saved, ebuf, sizeof ebuf));
  }
  if (line[n - 1] != '\n') {
    // A full line gives up its last character: n goes from 8191 to 8190, leaving room for the
    // newline and the terminator.
    if (n + 1 >= sizeof line) n = sizeof line - 2;
    line[n++] = '\n';
    line[n] = '\0';
  }
  fputs(line, stderr);
  fflush(stderr);
}

}  // namespace

void pl_log_set_ops(const pl_log_ops_t *ops) { g_ops.store(ops, std::memory_order_release); }

const pl_log_ops_t *pl_log_get_ops(void) { return g_ops.load(std::memory_order_acquire); }

int pl_log_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                   va_list ap) {
  const pl_log_ops_t *ops = pl_log_get_ops();
  if (ops != nullptr && ops->vprintf != nullptr) return ops->vprintf(level_word, tag, file, line, func, fmt, ap);
  // Taken before the time and stdio calls below can change errno.
  const int saved = errno;
  const int level = level_word & 0xFF;
  if (level <= LOG2_DBG && !(level_word & LOG2_BSVNET_ONLY)) {
    va_list cp;
    va_copy(cp, ap);
    fallback_write(level_word, saved, func, fmt, cp);
    va_end(cp);
    // Comes after the write and flush, so the critical record is out before the process ends.
    if (level == LOG2_CRIT && !(level_word & LOG2_NOEXIT)) exit(1);
  }
  errno = saved;
  return 0;
}

int pl_log_printf(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                  ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = pl_log_vprintf(level_word, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int pl_log_set_level_str(const char *name) {
  const pl_log_ops_t *ops = pl_log_get_ops();
  return ops != nullptr && ops->set_level_str != nullptr ? ops->set_level_str(name) : -1;
}

const char *pl_log_tail_lines(void) {
  // Loaded once, so the null checks and the call use the same table even if another thread swaps
  // it.
  const pl_log_ops_t *ops = pl_log_get_ops();
  const char *t = ops != nullptr && ops->tail_lines != nullptr ? ops->tail_lines() : nullptr;
  return t != nullptr ? t : "";
}

int pl_log_close(void) {
  const pl_log_ops_t *ops = pl_log_get_ops();
  if (ops != nullptr && ops->close != nullptr) ops->close();
  return 0;
}
