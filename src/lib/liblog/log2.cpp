// The log routine and the log context.
#include "liblog/log2.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "libpal/basic/verr.h"
#include "libpal/env/mutex_guard.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_console.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "liblog/log_bsv_hook.h"
#include "liblog/log_file.h"
#include "liblog/log_net.h"

namespace {

// Turns a log record into text and hands it to whichever outputs want it: line hooks, console, log
// file, syslog and a buffer of recent lines. A call resolves its context, making the default one
// on first use, then filters by level and by whether an output will take the record before it
// takes the context's lock. Under the lock it builds three texts: the prefixed line, the bare
// message, and a growing body for the file. Settings can change without the lock, since each is
// one atomic word. After the default context is closed, formatted records are refused.
struct level_row {
  int level;
  const char *name;
  const char *prefix;
  int colour;
  const char *severity;
};

// Indexed by level - 2 (crit .. verb).
constexpr level_row kLevels[] = {
    {2, "crit", "CRIT", 9, "error"},  {3, "err", "ERROR", 8, "error"},
    {4, "warn", "WARN", 7, "warning"}, {5, "noti", "NOTI", 2, "warning"},
    {6, "info", "INFO", 0, "info"},   {7, "dbg", "DEBUG", 5, "debug"},
    {8, "verb", "VERB", 3, "debug"},
};

// The row index is the level minus 2, so 4 gives kLevels[2], warn. A level outside 2 to 8 gives
// null, which the callers must handle.
const level_row *level_find(int level) {
  if (level < 2 || level > 8) return nullptr;
  return &kLevels[level - 2];
}

// One buffer per thread, shared by the three level-to-text calls: a second unknown level
// overwrites the text the first call returned.
thread_local char t_unknown[32];

const char *unknown_text(int level) {
  snprintf(t_unknown, sizeof t_unknown, "unkown(%d)", level);
  return t_unknown;
}

// The default context is made on first use; two threads logging first at once
// must not each make one, so the slow path takes a process-wide lock.
std::atomic<log2_ctx_t *> g_default_ctx{nullptr};
std::atomic<bool> g_default_closed{false};
pthread_mutex_t g_default_init_lock = PTHREAD_MUTEX_INITIALIZER;

// The field itself is a plain int; going through this view keeps the unlocked re-entry test and
// log2_get_busy free of a data race with the writer.
inline std::atomic_ref<int> busy_of(log2_ctx_t *c) { return std::atomic_ref<int>(c->busy); }

// The settings a record is filtered and routed by (level, tags, the outputs'
// switches, the hooks) are read before the lock is taken, and a signal
// handler or another thread may change them while records are written: each
// is one word, read and written whole.
template <class T>
T setting(const T &field) {
  return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <class T, class V>
void setting_set(T &field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

// Appends with truncation within a fixed buffer (len tracks the text).
void buf_add(char *buf, unsigned size, unsigned *len, const char *s, size_t n) {
  // The last byte is kept for the terminator: with size 8 and 5 bytes used, room is 2 and a longer
  // text is cut to that.
  if (*len + 1 >= size) return;
  size_t room = size - 1 - *len;
  if (n > room) n = room;
  memcpy(buf + *len, s, n);
  *len += (unsigned)n;
  buf[*len] = '\0';
}

void buf_addf(char *buf, unsigned size, unsigned *len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void buf_addf(char *buf, unsigned size, unsigned *len, const char *fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole text wanted, so the update below caps it: size 10, len
  // 4 and n 20 leave len at 9, the last index, where the terminator stands.
  int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[*len] = '\0';
    return;
  }
  *len += (unsigned)n < size - *len ? (unsigned)n : size - 1 - *len;
}

// The body grows as needed, so a message longer than LOG2_LINE_MAX is cut in the line but handed
// to the log file whole.
void body_add(log2_ctx_t *c, const char *s, size_t n) {
  if (c->body != nullptr) str_builder_append_n(c->body, s, (unsigned)n);
}

// Keeps the newest whole lines of output within the context's 1024 bytes. A
// line of that size or more never fits, so it is not copied.
void tail_add(log2_ctx_t *c, const char *line, size_t n) {
  if (n >= sizeof c->recent) return;
  char text[LOG2_TAIL_SIZE];
  memcpy(text, line, n);
  text[n] = '\0';
  str_tail_lines_add(&c->tail, text);
}

void time_prefix(char *buf, unsigned size, unsigned *len, bool with_ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  // The date in ISO 8601 form, as the log file's lines have it: a line a
  // service manager or a cron mail keeps must say on which day it happened.
  buf_addf(buf, size, len, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (with_ms)
    buf_addf(buf, size, len, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 1000000));
  else
    buf_addf(buf, size, len, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void shell_write(int tags, int level, const char *line) {
  os_fputs_color(stderr, (tags & LOG2_TAG_COLOUR) ? log2_level_colour(level) : 0, line);
  fflush(stderr);
}

// The plain console line: the message without its line ends, in the screen
// form, and one line end.
void shell_write_plain(int tags, int level, const char *msg, int len) {
  while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) len--;
  char buf[LOG2_LINE_MAX];
  char *shown = buf;
  // A first pass without a buffer only measures. Its result is used as a buffer size, so a text
  // that exactly fills buf stays on the stack and a larger one is allocated.
  const int need = str_escape_screen_imp(msg, len, nullptr, 0);
  if (need > (int)sizeof buf) shown = static_cast<char *>(os_malloc((unsigned)need));
  if (shown == nullptr || need <= 0) return;
  str_escape_screen_imp(msg, len, shown, 0);
  const int colour = (tags & LOG2_TAG_COLOUR) ? log2_level_colour(level) : 0;
  if (colour == 0)
    fprintf(stderr, "%s\n", shown);
  else
    fprintf(stderr, "%s%s" OS_COLOR_RESET "\n", os_color_code(colour), shown);
  if (shown != buf) os_free(shown);
  fflush(stderr);
}

// Blanks over the status line and returns to the start of its line (the
// kept line starts with its own carriage return, which takes no column).
void status_erase(const log2_ctx_t *c) {
  const int cols = c->status_len - (c->status[0] == '\r' ? 1 : 0);
  if (c->status_len > 0) fprintf(stderr, "\r%*s\r", cols, "");
}

void status_draw(const log2_ctx_t *c) {
  if (c->status_len <= 0) return;
  fputs(c->status, stderr);
  fflush(stderr);
}

// The low byte of level_word is the level and the higher bits are flags, so they are masked off
// before comparing. A smaller number is more severe: a record shows when its level is at or below
// shell_level.
bool shell_shows(const log2_ctx_t *c, int level_word) {
  return setting(c->shell_on) && (level_word & 0xFF) <= setting(c->shell_level) && !(level_word & LOG2_NO_SHELL);
}

// The recent lines are what a crash report shows of the run's last steps:
// they keep every record some output took, and records down to this level
// when none did. A finer record that no output takes is never formatted.
constexpr int k_tail_level = LOG2_INFO;

// True when an output will take a record of level_word: the recent lines,
// the line hooks (both set), the console, the log file, syslog, or the
// packed-record layer. Read without the lock, as the level is.
bool some_output_takes(const log2_ctx_t *c, int level_word) {
  const int level = level_word & 0xFF;
  if (level <= k_tail_level) return true;
  // A layer without a wants test takes everything, so its absence counts as yes. This comes before
  // the LOG2_BSVNET_ONLY test, because that flag shuts out the other outputs but not this layer.
  if (const log2_bsv_ops_t *ops = log2_get_bsv_ops();
      ops != nullptr && ops->log_hook != nullptr && (ops->wants == nullptr || ops->wants(level_word) != 0))
    return true;
  if (level_word & LOG2_BSVNET_ONLY) return false;
  return (setting(c->hook_hi) != nullptr && setting(c->hook_lo) != nullptr) || shell_shows(c, level_word) ||
         setting(c->file_on) != 0 || setting(c->syslog_on) != 0;
}

// owner is written under the lock but read by the re-entry test without it.
inline std::atomic_ref<int> owner_of(log2_ctx_t *c) { return std::atomic_ref<int>(c->owner); }

int fan_out(log2_ctx_t *c, int level_word, const char *tag, const char *line, int len, const char *body,
            const char *msg, int msg_len);

// `saved` is errno as the caller left it, taken before the context was
// resolved (creating the default context may touch errno).
int log2_vformat(log2_ctx_t *c, int saved, int level_word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list *ap, const char *ready_msg) {
  if (g_default_closed) return -1;
  if (tag == nullptr || tag[0] == '\0') tag = "tag";
  // The raw hook stands ahead of the level test, so it sees records of every level, and a record
  // it takes goes nowhere else. A ready message comes from log2_puts with a null ap, which could
  // not be copied, so it takes the normal path.
  if (const log2_raw_hook_t raw = setting(c->raw_hook); raw != nullptr && ready_msg == nullptr) {
    va_list ap2;
    va_copy(ap2, *ap);
    raw(level_word, tag, file, line, func, saved, fmt, ap2);
    va_end(ap2);
    errno = saved;
    return 0;
  }
  const int level = level_word & 0xFF;
  // Read before taking the lock: a level changed under the lock (a test's
  // capture while other threads log) is read as one word.
  if (level > setting(c->level)) {
    errno = saved;
    return 0;
  }
  if (!some_output_takes(c, level_word)) {
    errno = saved;
    return 0;
  }
  const int me = os_gettid();
  // A record logged by this same thread while it is writing one, such as from a line hook, would
  // disturb the half-built record or wait for the thread's own lock, so it is dropped with result
  // 0. Another thread stores a different id, so a stale owner read here cannot match by mistake.
  if (busy_of(c).load() != 0 && owner_of(c).load(std::memory_order_relaxed) == me) {
    errno = saved;
    return 0;
  }
  mutex_lock(c->lock);
  busy_of(c).fetch_add(1);
  owner_of(c).store(me, std::memory_order_relaxed);
  if (c->body != nullptr) str_builder_clear(c->body);

  char linebuf[LOG2_LINE_MAX];
  char msgbuf[LOG2_LINE_MAX];
  unsigned ll = 0, ml = 0;
  linebuf[0] = msgbuf[0] = '\0';
  const int tags = setting(c->tags);
  // The seconds form is tested first, so it wins when both bits are set; log_flags_2_int clears it
  // when it sets the other.
  if (tags & LOG2_TAG_TIME)
    time_prefix(linebuf, sizeof linebuf, &ll, false);
  else if (tags & LOG2_TAG_TIME_MS)
    time_prefix(linebuf, sizeof linebuf, &ll, true);
  if (tags & LOG2_TAG_TID) buf_addf(linebuf, sizeof linebuf, &ll, "[%u] ", (unsigned)me);
  if (tags & LOG2_TAG_TID_NAME) {
    char name[256];
    buf_addf(linebuf, sizeof linebuf, &ll, "[%s] ", os_thread_name_get(name, sizeof name));
  }
  if ((tags & LOG2_TAG_FILE) && file != nullptr) {
    const char *f = file;
    if (tags & LOG2_TAG_FILE_BASE) {
      for (const char *p = file; *p; ++p)
        if (path_is_sep(*p)) f = p + 1;
    }
    buf_addf(linebuf, sizeof linebuf, &ll, "[%s:%d] ", f, line);
  }
  if ((tags & LOG2_TAG_FUNC) && func != nullptr) {
    // Of the prefixes only the function name goes into the body; time, thread and source place
    // stay in the line alone.
    unsigned before = ll;
    buf_addf(linebuf, sizeof linebuf, &ll, "%s(): ", func);
    body_add(c, linebuf + before, ll - before);
  }

  // Most messages fit the message buffer, which is then the whole text; only
  // a longer one is formatted again into an allocated text for the body.
  char *msg = nullptr;
  const char *m = ready_msg;
  int mlen = 0;
  if (m != nullptr) {
    mlen = (int)strlen(m);
  } else {
    // Formatting uses up a va_list, and a long message is formatted twice, so each pass works on
    // its own copy.
    va_list ap2;
    va_copy(ap2, *ap);
    mlen = vsnprintf(msgbuf, sizeof msgbuf, fmt, ap2);
    va_end(ap2);
    // The result excludes the terminator, so a length equal to the buffer size means the text was
    // cut and takes the allocating path.
    if (mlen >= 0 && (size_t)mlen < sizeof msgbuf) {
      m = msgbuf;
    } else if (mlen >= 0) {
      va_copy(ap2, *ap);
      mlen = os_vasprintf(&msg, fmt, ap2);
      va_end(ap2);
      m = msg;
    }
  }
  // Reached on a format error or a failed allocation: the record still goes out, with this fixed
  // text as its message.
  if (m == nullptr || mlen < 0) {
    m = "!!! vasprintf faild not msg !!!";
    mlen = (int)strlen(m);
  }
  // A text formatted into msgbuf is already in place, and copying it onto itself would overlap;
  // only its length is still to be set.
  if (m != msgbuf) {
    buf_add(msgbuf, sizeof msgbuf, &ml, m, (size_t)mlen);
  } else {
    ml = (unsigned)mlen;
  }
  body_add(c, m, (size_t)mlen);
  buf_add(linebuf, sizeof linebuf, &ll, m, (size_t)mlen);
  os_free(msg);

  // Uses errno as it was at the log call, because the formatting above may have changed it. A
  // message that ends in a line end gets the error text on a line of its own.
  if (level_word & LOG2_ERRNO) {
    char ebuf[4096];
    os_errno2str_r(saved, ebuf, sizeof ebuf);
    size_t el = strlen(ebuf);
    buf_add(linebuf, sizeof linebuf, &ll, ebuf, el);
    buf_add(linebuf, sizeof linebuf, &ll, "\n", 1);
    buf_add(msgbuf, sizeof msgbuf, &ml, ebuf, el);
    buf_add(msgbuf, sizeof msgbuf, &ml, "\n", 1);
    body_add(c, ebuf, el);
    body_add(c, "\n", 1);
  }

  // The hook runs under the lock and gets the message without prefixes, cut to the buffer size. It
  // also runs for records that skip the fan-out below.
  if (const log2_bsv_ops_t *ops = log2_get_bsv_ops(); ops != nullptr && ops->log_hook != nullptr)
    ops->log_hook(level_word, tag, file, line, func, msgbuf);

  if (!(level_word & LOG2_BSVNET_ONLY)) {
    // The outputs expect a line end. With room left it is appended; a full buffer gives up its
    // last character for it.
    if (ll == 0 || linebuf[ll - 1] != '\n') {
      if (ll + 1 < sizeof linebuf) {
        linebuf[ll++] = '\n';
        linebuf[ll] = '\0';
      } else {
        linebuf[ll - 1] = '\n';
      }
    }
    if (c->body != nullptr) str_builder_add_chr_not_exist_tail(c->body, '\n');
    fan_out(c, level_word, tag, linebuf, (int)ll, c->body != nullptr ? c->body->data : nullptr, msgbuf, (int)ml);
  }

  // Both are reset before the unlock: done after it, they could wipe the owner the next thread has
  // just stored.
  owner_of(c).store(0, std::memory_order_relaxed);
  busy_of(c).fetch_sub(1);
  mutex_unlock(c->lock);
  errno = saved;
  return 0;
}

}  // namespace

int log2_level_colour(int level) {
  const level_row *r = level_find(level);
  return r ? r->colour : 0;
}

// Builds a context with console output on at dbg, so verb records are dropped until the level is
// raised, and with file and syslog output off through the zeroed memory. Returns null if a part
// cannot be made, after releasing the others. Free it with log2_exit.
log2_ctx_t *log2_new(void) {
  log2_ctx_t *c = static_cast<log2_ctx_t *>(os_malloc0(sizeof(log2_ctx_t)));
  if (c == nullptr) return nullptr;
  c->lock = mutex_malloc();
  c->body = str_builder_new();
  c->file = static_cast<log_file_t *>(os_malloc(sizeof(log_file_t)));
  c->syslog = static_cast<log_net_t *>(os_malloc0(sizeof(log_net_t)));
  c->bsvnet = static_cast<log_bsv_udp_t *>(os_malloc(sizeof(log_bsv_udp_t)));
  // Without its lock a context could not serialise records.
  if (c->lock == nullptr || c->body == nullptr || c->file == nullptr || c->syslog == nullptr ||
      c->bsvnet == nullptr) {
    mutex_free(c->lock);
    str_builder_free(c->body);
    os_free(c->file);
    os_free(c->syslog);
    os_free(c->bsvnet);
    os_free(c);
    return nullptr;
  }
  log_file_init(c->file);
  c->syslog->owner = c;
  log_bsv_udp_init(c->bsvnet);
  // The tail keeps its lines in c->recent itself, which is why log2_get_tail_lines can return that
  // array directly.
  str_tail_lines_init(&c->tail, c->recent, sizeof c->recent);
  c->tags = LOG2_TAG_TID | LOG2_TAG_TIME | LOG2_TAG_FUNC | LOG2_TAG_COLOUR;
  c->level = LOG2_DBG;
  c->shell_on = 1;
  c->shell_level = LOG2_DBG;
  return c;
}

int log2_default_state = LOG2_DEFAULT_NONE;

namespace {

int pal_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, const char *fmt,
                va_list ap) {
  return log2_vprintf(NULL, level_word, tag, file, line, func, fmt, ap);
}
int pal_set_level_str(const char *name) { return log2_set_level_str(NULL, name); }
const char *pal_tail_lines() { return log2_get_tail_lines(NULL); }
int pal_close() { return log2_exit(NULL); }

constexpr pl_log_ops_t kPalOps = {pal_vprintf, pal_set_level_str, pal_tail_lines, pal_close};

// Platform records logged before main (static constructors) already reach
// the routine in any program that links this library.
const bool g_pal_installed = (log2_pal_install(), true);

}  // namespace

void log2_pal_install(void) {
  if (pl_log_get_ops() != &kPalOps) pl_log_set_ops(&kPalOps);
}

// An explicit context passes through untouched. Otherwise the default is returned, or null when it
// is closed or cannot be made, so callers must test the result.
log2_ctx_t *log2_get_ctx(log2_ctx_t *ctx) {
  if (ctx != nullptr) return ctx;
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // context behind it.
  log2_ctx_t *c = g_default_ctx.load(std::memory_order_acquire);
  if (c != nullptr || g_default_closed.load(std::memory_order_acquire)) return c;
  // Making the log opens files: a cancel there must not leave the lock held.
  CancelOffGuard no_cancel;
  pthread_mutex_lock(&g_default_init_lock);
  // Another thread may have made the context while this one waited for the lock, so both tests are
  // repeated.
  c = g_default_ctx.load(std::memory_order_acquire);
  if (c == nullptr && !g_default_closed.load(std::memory_order_acquire)) {
    log2_pal_install();
    c = log2_new();
    if (c != nullptr && log2_default_state == LOG2_DEFAULT_NONE) log2_default_state = LOG2_DEFAULT_FIRST_USE;
    g_default_ctx.store(c, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_default_init_lock);
  return c;
}

// Closes and frees a context; null or the default's own address closes the default for good. The
// context's lock is not taken here, so no other thread may still be using it.
int log2_exit(log2_ctx_t *ctx) {
  // The default context handed in by its address is still the default one:
  // freeing it as a plain context would leave the default reference dangling.
  if (ctx != nullptr && ctx == g_default_ctx) ctx = nullptr;
  if (ctx == nullptr) {
    // The exchange lets one caller through; a second close returns at once. It comes first so that
    // records logged by the closing steps below are refused and not written to a context being
    // taken apart.
    if (g_default_closed.exchange(true)) return 0;
    if (const log2_bsv_ops_t *ops = log2_get_bsv_ops(); ops != nullptr && ops->close_all != nullptr)
      ops->close_all();
    os_thread_name_exit();
    ctx = g_default_ctx.exchange(nullptr);
    if (ctx == nullptr) return 0;
  }
  log_bsv_udp_close(ctx->bsvnet);
  log_net_close(ctx->syslog);
  log_file_close(ctx->file);
  os_free(ctx->bsvnet);
  os_free(ctx->syslog);
  os_free(ctx->file);
  str_builder_free(ctx->body);
  mutex_free(ctx->lock);
  os_free(ctx);
  return 0;
}

int log2_vprintf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line, const char *func,
                 const char *fmt, va_list ap) {
  // Taken before log2_get_ctx, which may change errno while making the context; the record's error
  // text and the caller's errno both depend on it.
  const int saved = errno;
  if (g_default_closed) return -1;
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) {
    errno = saved;
    return -1;
  }
  va_list cp;
  // log2_vformat takes a pointer to the list. Where va_list is an array type, a parameter has
  // decayed to a pointer and its address would have the wrong type; a local copy does not.
  va_copy(cp, ap);
  int r = log2_vformat(c, saved, level_word, tag, file, line, func, fmt, &cp, nullptr);
  va_end(cp);
  return r;
}

int log2_printf(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(ctx, level_word, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int log2_puts(log2_ctx_t *ctx, int level_word, const char *tag, const char *file, int line, const char *func,
              const char *msg) {
  const int saved = errno;
  if (g_default_closed) return -1;
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) {
    errno = saved;
    return -1;
  }
  // The message is ready, so no format pass reads the null ap, and a percent sign in msg stands as
  // it is.
  return log2_vformat(c, saved, level_word, tag, file, line, func, "%s", nullptr, msg ? msg : "");
}

int log2_hook_vprintf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                      const char *fmt, va_list ap) {
  // log2_vprintf saves errno on entry, so setting it here makes the error text describe the err
  // handed in.
  if (level_word & LOG2_ERRNO) errno = err;
  return log2_vprintf(NULL, level_word, tag, file, line, func, fmt, ap);
}

int log2_hook_printf(int level_word, const char *tag, const char *file, int line, const char *func, int err,
                     const char *fmt, ...) {
  (void)err;
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(NULL, level_word, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

namespace {

// The fan-out; msg (msg_len bytes) is the record's message alone, for the
// plain console, or NULL when only the line is known.
int fan_out(log2_ctx_t *c, int level_word, const char *tag, const char *line, int len, const char *body,
            const char *msg, int msg_len) {
  const int level = level_word & 0xFF;
  // Tested again because log2_output comes here without passing through log2_vformat.
  if (level > setting(c->level)) return 0;
  if (len == -1) len = (int)strlen(line);
  char tagbuf[256];
  snprintf(tagbuf, sizeof tagbuf, "%s", tag ? tag : "tag");
  const log2_line_hook_t hi = setting(c->hook_hi), lo = setting(c->hook_lo);
  // Both hooks must be set or neither is called. Levels up to warn go to lo and the rest to hi:
  // err (3) to lo, info (6) to hi.
  if (hi != nullptr && lo != nullptr) (level <= LOG2_WARN ? lo : hi)(level, tagbuf, line, len);
  if (shell_shows(c, level_word)) {
    status_erase(c);
    const int tags = setting(c->tags);
    if (!setting(c->shell_plain))
      shell_write(tags, level, line);
    else if (msg != nullptr)
      shell_write_plain(tags, level, msg, msg_len);
    else
      shell_write_plain(tags, level, line, len);
    status_draw(c);
  }
  if (setting(c->file_on)) {
    // The file gets the body when there is one: the whole message with at most the function name
    // ahead of it. Without a body it gets the line, prefixes and all.
    const char *b = body != nullptr ? body : line;
    log_file_write(c->file, level, tagbuf, b, body != nullptr ? (int)strlen(body) : len);
  }
  if (setting(c->syslog_on)) log_net_write(c->syslog, level, tagbuf, line, len);
  tail_add(c, line, (size_t)len);
  // The exit comes last so that the outputs already have the record; a crit record that gets here
  // ends the process with status 1 unless LOG2_NOEXIT is set.
  if (level == LOG2_CRIT && !(level_word & LOG2_NOEXIT)) exit(1);
  return 0;
}

}  // namespace

// Hands out a line that is already made: no prefix is added, and without a separate message the
// plain console uses the line. A crit level can still end the process here.
int log2_output(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len, const char *body) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) return 0;
  return fan_out(c, level_word, tag, line, len, body, nullptr, 0);
}

int log2_output_line(log2_ctx_t *ctx, int level_word, const char *tag, const char *line, int len) {
  return log2_output(ctx, level_word, tag, line, len, nullptr);
}

int log2_console_status(log2_ctx_t *ctx, FILE *fp, const char *line, int len) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr || fp == nullptr || line == nullptr || len < 0) return -1;
  MutexGuard guard(c->lock);
  fwrite(line, 1, (size_t)len, fp);
  fflush(fp);
  // Records are written to stderr, so only a status line shown there is kept for erasing and
  // redrawing. A line too long for c->status is kept cut, one byte short of its size.
  if (fp == stderr) {
    const int kept = len < (int)sizeof c->status ? len : (int)sizeof c->status - 1;
    memcpy(c->status, line, (size_t)kept);
    c->status[kept] = '\0';
    c->status_len = kept;
  }
  return 0;
}

int log2_console_status_end(log2_ctx_t *ctx, FILE *fp) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr || fp == nullptr) return -1;
  MutexGuard guard(c->lock);
  fputs("\n", fp);
  fflush(fp);
  if (fp == stderr) {
    c->status_len = 0;
    c->status[0] = '\0';
  }
  return 0;
}

int log2_level_from_str(const char *name) {
  if (name != nullptr) {
    for (const level_row &r : kLevels)
      if (strcmp(r.name, name) == 0) return r.level;
  }
  // One line that says what would do, as every refused word's does.
  fprintf(stderr, "error: invalid level [%s]: the levels are verb, dbg, info, noti, warn, err, crit\n",
          name ? name : "(null)");
  return -1;
}

const char *log2_level_2_str(int level) {
  const level_row *r = level_find(level);
  return r ? r->name : unknown_text(level);
}

int log2_prefix_from_str(const char *word) {
  if (word != nullptr) {
    for (const level_row &r : kLevels)
      if (strcmp(r.prefix, word) == 0) return r.level;
  }
  fprintf(stderr, "error: invalid prefix [%s]\n", word ? word : "(null)");
  return -1;
}

const char *log2_level_2_prefix(int level) {
  const level_row *r = level_find(level);
  return r ? r->prefix : unknown_text(level);
}

const char *log2_level_2_severity(int level) {
  const level_row *r = level_find(level);
  return r ? r->severity : unknown_text(level);
}

const char *log2_levels_str(void) { return "verb|dbg|info|noti|warn|err|crit"; }

const char *log2_levels_help(void) {
  return "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2";
}

int log_flags_2_int(const char *words) {
  // Colour starts on and the other tags off, so the words state the full set and do not change the
  // present one.
  int tags = LOG2_TAG_COLOUR;
  if (words == nullptr) return tags;
  const char *p = words;
  while (*p) {
    const char *e = strchr(p, '|');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    char w[64];
    if (n < sizeof w) {
      memcpy(w, p, n);
      w[n] = '\0';
      if (n == 0) {
      } else if (strcmp(w, "no_colour") == 0) tags &= ~LOG2_TAG_COLOUR;
      else if (strcmp(w, "time") == 0) tags |= LOG2_TAG_TIME;
      else if (strcmp(w, "time_ms") == 0) tags = (tags & ~LOG2_TAG_TIME) | LOG2_TAG_TIME_MS;
      else if (strcmp(w, "func") == 0) tags |= LOG2_TAG_FUNC;
      else if (strcmp(w, "tid") == 0) tags |= LOG2_TAG_TID;
      else if (strcmp(w, "tid_name") == 0) tags |= LOG2_TAG_TID_NAME;
      else if (strcmp(w, "file") == 0) tags |= LOG2_TAG_FILE | LOG2_TAG_FILE_BASE;
      else fprintf(stderr, "Invalid tags: [%s]\n", w);
    } else {
      fprintf(stderr, "Invalid tags: [%.*s]\n", (int)n, p);
    }
    if (e == nullptr) break;
    p = e + 1;
  }
  return tags;
}

int log2_ioctl(log2_ctx_t *ctx, int code, intptr_t value, int len) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) return -1;
  switch (code) {
    case LOG2_IOC_SET_LEVEL: setting_set(c->level, (int)value); return 0;
    case LOG2_IOC_SET_TAGS: setting_set(c->tags, (int)value); return 0;
    case LOG2_IOC_SET_LEVEL_STR:
      setting_set(c->level, log2_level_from_str(reinterpret_cast<const char *>(value)));
      return 0;
    case LOG2_IOC_SET_SHELL_LEVEL_STR:
      setting_set(c->shell_level, log2_level_from_str(reinterpret_cast<const char *>(value)));
      return 0;
    case LOG2_IOC_SET_TAGS_STR: setting_set(c->tags, log_flags_2_int(reinterpret_cast<const char *>(value))); return 0;
    case LOG2_IOC_SET_HOOK_HI: setting_set(c->hook_hi, reinterpret_cast<log2_line_hook_t>(value)); return 0;
    case LOG2_IOC_SET_HOOK_LO: setting_set(c->hook_lo, reinterpret_cast<log2_line_hook_t>(value)); return 0;
    case LOG2_IOC_GET_LEVEL:
      if (len < 4 || value == 0) return -1;
      *reinterpret_cast<int *>(value) = setting(c->level);
      return 0;
    case LOG2_IOC_GET_TAGS:
      if (len < 4 || value == 0) return -1;
      *reinterpret_cast<int *>(value) = setting(c->tags);
      return 0;
    case LOG2_IOC_FILE_OPEN:
      if (value == 0) return -1;
      return log_file_open(c->file, reinterpret_cast<const char *>(value));
    case LOG2_IOC_FILE_DIR: return log_file_set_dir(c->file, reinterpret_cast<const char *>(value));
    case LOG2_IOC_FILE_SIZE: return log_file_set_size(c->file, (int)value);
    case LOG2_IOC_FILE_MAX_NUM: return log_file_set_max_num(c->file, (int)value);
    case LOG2_IOC_FILE_KEY: return log_file_set_key(c->file, reinterpret_cast<const char *>(value));
    case LOG2_IOC_BSVLOG_URL: return log_bsv_udp_open(c->bsvnet, reinterpret_cast<const char *>(value));
    case LOG2_IOC_SYSLOG_URL: return log_net_open(c->syslog, reinterpret_cast<const char *>(value));
    case LOG2_IOC_SHELL_ENABLE: setting_set(c->shell_on, (uint8_t)value); return 0;
    case LOG2_IOC_FILE_ENABLE: setting_set(c->file_on, (uint8_t)value); return 0;
    case LOG2_IOC_SYSLOG_ENABLE: setting_set(c->syslog_on, (uint8_t)value); return 0;
    case LOG2_IOC_SHELL_PLAIN: setting_set(c->shell_plain, (uint8_t)value); return 0;
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

// Moves the console's limit along with the record limit, unlike LOG2_IOC_SET_LEVEL, which changes
// the record limit alone.
int log2_set_level(log2_ctx_t *ctx, int level) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) return -1;
  setting_set(c->level, level);
  setting_set(c->shell_level, level);
  return level;
}

int log2_set_level_str(log2_ctx_t *ctx, const char *name) {
  int level = log2_level_from_str(name);
  if (level < 0) return -1;
  log2_set_level(ctx, level);
  return 0;
}

int log2_get_level(log2_ctx_t *ctx) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  return c ? setting(c->level) : -1;
}

const char *log2_get_level_name(log2_ctx_t *ctx) { return log2_level_2_str(log2_get_level(ctx)); }

int log2_get_busy(log2_ctx_t *ctx) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  return c ? busy_of(c).load() : 0;
}

// Returns the live buffer and not a copy: later records change it, and it is gone once the context
// is freed.
const char *log2_get_tail_lines(log2_ctx_t *ctx) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  return c ? c->recent : "";
}

int log2_set_raw_hook(log2_ctx_t *ctx, log2_raw_hook_t hook) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr) return -1;
  setting_set(c->raw_hook, hook);
  return 0;
}

int log2_set_file(log2_ctx_t *ctx, const char *path) {
  log2_ioctl(ctx, LOG2_IOC_FILE_OPEN, reinterpret_cast<intptr_t>(path), 0);
  log2_ioctl(ctx, LOG2_IOC_FILE_ENABLE, 1, 0);
  return 0;
}

const char *log2_get_file_name(log2_ctx_t *ctx) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  return c != nullptr ? log_file_get_name(c->file) : "";
}

int log2_get_file_fd(log2_ctx_t *ctx) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  return c != nullptr ? log_file_get_fd(c->file) : -1;
}

int log2_get_info(log2_ctx_t *ctx, log2_info_t *out) {
  log2_ctx_t *c = log2_get_ctx(ctx);
  if (c == nullptr || out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  out->level = setting(c->level);
  out->tags = setting(c->tags);
  out->shell_on = setting(c->shell_on);
  out->file_on = setting(c->file_on);
  str_safecopy2(out->file_name, sizeof out->file_name, log_file_get_name(c->file));
  out->file_max_size = log_file_get_size(c->file);
  out->syslog_on = setting(c->syslog_on);
  str_safecopy2(out->syslog_url, sizeof out->syslog_url, log_net_get_url(c->syslog));
  str_safecopy2(out->bsvlog_url, sizeof out->bsvlog_url, log_bsv_udp_get_url(c->bsvnet));
  return 0;
}

// Returns an allocated text the caller must free, or null when the context or memory is missing.
char *log2_dump_info(log2_ctx_t *ctx) {
  log2_info_t *info = static_cast<log2_info_t *>(os_malloc(sizeof(log2_info_t)));
  if (info == nullptr) return nullptr;
  if (log2_get_info(ctx, info) != 0) {
    os_free(info);
    return nullptr;
  }
  // Quoting can at most double a text and add its quotes.
  const unsigned qsize = 2 * 8192 + 3;
  // Three buffers, because the quoted texts are arguments of the same os_asprintf call and must
  // exist together. Each has 2 * 8192 + 3 = 16387 bytes, the 3 being two quotes and the
  // terminator.
  char *q1 = static_cast<char *>(os_malloc(qsize));
  char *q2 = static_cast<char *>(os_malloc(qsize));
  char *q3 = static_cast<char *>(os_malloc(qsize));
  char *out = nullptr;
  if (q1 != nullptr && q2 != nullptr && q3 != nullptr) {
    os_asprintf(&out,
                "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\nlog_bsvlog_url=%s\n",
                log2_level_2_str(info->level), info->shell_on, info->file_on,
                str_squote_if_need(info->file_name, q1, qsize), info->file_max_size, info->syslog_on,
                str_squote_if_need(info->syslog_url, q2, qsize), str_squote_if_need(info->bsvlog_url, q3, qsize));
  }
  os_free(q1);
  os_free(q2);
  os_free(q3);
  os_free(info);
  return out;
}

int log2_thread_name_set(const char *name) { return name != nullptr ? os_thread_name_set(name) : os_thread_name_del(); }

int log2_level_by_result(int cond, int failed, int a, int b) { return failed ? LOG2_ERR : (cond ? a : b); }

// t0_ms goes in as a start time and comes out as the elapsed milliseconds, so it must be set anew
// before another use; untimed calls do not touch it. A start of 10000 read at 13000 gives 3000 and
// warn; at 12999 it gives level_ok.
int log2_level_by_time(int timed, int failed, uint64_t *t0_ms, int level_ok, int level_untimed) {
  if (!timed) return failed ? LOG2_ERR : level_untimed;
  uint64_t now = os_monotonic_ms();
  uint64_t elapsed = now - *t0_ms;
  *t0_ms = elapsed;
  if (failed) return LOG2_ERR;
  return elapsed >= 3000 ? LOG2_WARN : level_ok;
}
