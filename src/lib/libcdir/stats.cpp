// Run counters and their outputs: the statistics logged at the end, the
// final summary, the progress line, and the file-operation trace with the
// dry-run answer.
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cdir_ctx.h"
#include "cdir_log.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_console.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_size.h"

namespace {

// The group an update counts in, or -1 (logged) for a name of no known kind.
int group_of(const cdir_settings_t *cfg, int name_kind, const char *path) {
  if (!cdir_has_attr_items(cfg) || name_kind == CDIR_NAME_DIR) return CDIR_GROUP_FILE;
  char dec[CDIR_PATH_SIZE + 2];
  const char *p = path;
  if (name_kind == 1) {
    uint32_t olen = 0;
    memset(dec, 0, sizeof(dec));
    str_unescape_tab_buf(path, dec, CDIR_PATH_SIZE, &olen);
    p = dec;
  }
  int type = os_pathzz_type(p);
  switch (type) {
    case 0:
      return CDIR_GROUP_FILE;
    case 1:
    case 3:
      return CDIR_GROUP_STREAM;
    case 2:
      return CDIR_GROUP_ACL;
    default:
      // The entry's own line said what failed; this is the count's fault.
      CDIR_LOG(LOG2_ERR | LOG2_NO_SHELL, "[%s] is no entry or attribute name (invalid type=%d): counted with the files",
               p, type);
      return -1;
  }
}

int bump(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path,
         cdir_counter_t cdir_stat_group_t::*field, uint64_t n) {
  const int g = group_of(cfg, name_kind, path);
  (run->stat.group[g < 0 ? CDIR_GROUP_FILE : g].*field).fetch_add(n, std::memory_order_relaxed);
  return g < 0 ? -1 : 0;
}

int bump(libcdir_ctx_t *ctx, int name_kind, const char *path, cdir_counter_t cdir_stat_group_t::*field,
         uint64_t n) {
  return bump(&ctx->cfg, &ctx->run, name_kind, path, field, n);
}

int tty_colour(const cdir_settings_t *cfg, int c) { return cfg->stderr_tty ? c : 0; }

double elapsed_s(const cdir_settings_t *cfg) {
  uint64_t ms = cdir_now_ms() - cfg->start_ms;
  return ms == 0 ? 0.001 : (double)ms / 1000.0;
}

uint64_t v(const cdir_counter_t &c) { return c.load(std::memory_order_relaxed); }

// The entries the trace has named, so that an entry's attribute items add
// no line after the entry's own (a new or rewritten file brings its
// attributes with it) and several changed attributes of one entry give one
// line. An entry and its attribute items come from one directory's list,
// but the lanes finish the entries of a list before its attribute items
// (f1, f2, then f1's and f2's attributes), so the names are kept per
// directory, for the few directories whose lists may be open at once.
// Keyed by the run (context and start), as a process may run one context
// after another.
struct traced_s {
  static constexpr size_t kDirs = 8;
  std::mutex lock;
  const void *ctx = nullptr;
  uint64_t start_ms = 0;
  // The most recent directory last; each with the names traced in it.
  std::deque<std::pair<std::string, std::unordered_set<std::string>>> dirs;
};
traced_s g_traced;

// True when path was named before in this run; path is then one named.
bool traced_before(const libcdir_ctx_t *ctx, const char *path) {
  const std::string_view full = path;
  const size_t slash = full.rfind('/');
  const std::string dir(full.substr(0, slash == std::string_view::npos ? 0 : slash));
  const std::string name(full.substr(slash == std::string_view::npos ? 0 : slash + 1));
  std::lock_guard<std::mutex> guard(g_traced.lock);
  if (g_traced.ctx != ctx || g_traced.start_ms != ctx->cfg.start_ms) {
    g_traced.dirs.clear();
    g_traced.ctx = ctx;
    g_traced.start_ms = ctx->cfg.start_ms;
  }
  auto it = std::find_if(g_traced.dirs.begin(), g_traced.dirs.end(), [&](const auto &d) { return d.first == dir; });
  if (it == g_traced.dirs.end()) {
    if (g_traced.dirs.size() == traced_s::kDirs) g_traced.dirs.pop_front();
    g_traced.dirs.emplace_back(dir, std::unordered_set<std::string>());
    it = g_traced.dirs.end() - 1;
  }
  return !it->second.insert(name).second;
}

// One statistics line: to the log, or to standard error for the summary.
struct stat_out_s {
  const cdir_settings_t *cfg;
  int to_stderr;

  void line(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (to_stderr)
      os_fprintf_color(stderr, tty_colour(cfg, 1), "%s", buf);
    else
      CDIR_LOG(LOG2_DBG, "%s", buf);
  }

  // The user reads the fail lines in the final summary, which a non-zero
  // one brings out: in the log they stay off the console.
  void fail(const char *name, uint64_t n) {
    if (to_stderr)
      os_fprintf_color(stderr, tty_colour(cfg, n != 0 ? 9 : 1), "%s=%lld\n", name, (long long)n);
    else if (n != 0)
      CDIR_LOG(LOG2_WARN | LOG2_NO_SHELL, "%s=%lld\n", name, (long long)n);
    else
      CDIR_LOG(LOG2_DBG, "%s=%lld\n", name, (long long)n);
  }
};

void write_stats(const cdir_settings_t *cfg, const cdir_run_state_t *run, int to_stderr) {
  stat_out_s o{cfg, to_stderr};
  const cdir_stat_t &s = run->stat;
  const cdir_stat_group_t &f = s.group[CDIR_GROUP_FILE];
  const cdir_stat_group_t &x = s.group[CDIR_GROUP_STREAM];
  const int attr = cdir_has_attr_items(cfg);
  const int cp = cfg->kind == CDIR_KIND_COPY;
  const int sync = cfg->kind == CDIR_KIND_SYNC;
  const double secs = elapsed_s(cfg);
  char a[64];
  if (cp || sync) {
    o.line("total_open=%lld\n", (long long)v(f.open));
    o.line("total_read=%lld (%s)\n", (long long)v(s.total_read), str_fmt_size(v(s.total_read), 0, a, sizeof(a)));
    o.line("total_write=%lld (%s)\n", (long long)v(s.total_write), str_fmt_size(v(s.total_write), 0, a, sizeof(a)));
  }
  if (cp) {
    o.line("trans_rate=%s\n", str_fmt_size((uint64_t)((double)v(s.total_write) / secs), 0, a, sizeof(a)));
    o.line("file_rate=%.2f\n", (double)v(f.open) / secs);
  }
  if (sync) {
    o.line("sync_del_count=%lld\n", (long long)v(f.del));
    o.fail("sync_del_fail_count", v(f.del_fail));
    if (attr) {
      o.line("sync_del_stream_xattr_count=%lld\n", (long long)v(x.del));
      o.fail("sync_del_stream_xattr_fail_count", v(x.del_fail));
    }
  }
  if (cp || sync) {
    o.fail("o_dir_fail_count", v(s.o_dir_fail_count));
    o.fail("i_fail_count", v(f.i_fail));
    o.fail("o_fail_count", v(f.o_fail));
    if (attr) {
      o.fail("i_stream_xattr_fail_count", v(x.i_fail));
      o.fail("o_stream_xattr_fail_count", v(x.o_fail));
    }
  }
  o.line("enum_file_count=%lld\n", (long long)v(f.count));
  o.line("enum_file_size=%lld (%s)\n", (long long)v(f.bytes), str_fmt_size(v(f.bytes), 0, a, sizeof(a)));
  if (attr) {
    o.line("enum_stream_xattr_count=%lld\n", (long long)v(x.count));
    o.line("enum_stream_xattr_size=%lld (%s)\n", (long long)v(x.bytes), str_fmt_size(v(x.bytes), 0, a, sizeof(a)));
  }
  o.line("enum_dir_count=%lld\n", (long long)v(s.enum_dir_count));
  o.fail("open_dir_fail_count", v(s.open_dir_fail_count));
  o.fail("i_drop_name_too_long_count", v(s.i_drop_name_too_long_count));
  o.fail("o_drop_name_too_long_count", v(s.o_drop_name_too_long_count));
  o.fail("o_drop_name_unsupport_count", s.o_drop_unsupport_files + s.o_drop_unsupport_dirs);
  o.line("total_time=%s\n", str_fmt_clock(secs, a, sizeof(a)));
}

}  // namespace

int cdir_stat_enum(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::count, 1);
}
int cdir_stat_enum_size(libcdir_ctx_t *ctx, int name_kind, const char *path, uint64_t bytes) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::bytes, bytes);
}
int cdir_stat_open(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::open, 1);
}
int cdir_stat_i_fail(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::i_fail, 1);
}
int cdir_stat_o_fail(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::o_fail, 1);
}
int cdir_run_stat_open(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path) {
  return bump(cfg, run, name_kind, path, &cdir_stat_group_t::open, 1);
}
int cdir_run_stat_i_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path) {
  return bump(cfg, run, name_kind, path, &cdir_stat_group_t::i_fail, 1);
}
int cdir_run_stat_o_fail(const cdir_settings_t *cfg, cdir_run_state_t *run, int name_kind, const char *path) {
  return bump(cfg, run, name_kind, path, &cdir_stat_group_t::o_fail, 1);
}
int cdir_stat_del(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  return bump(ctx, name_kind, path, &cdir_stat_group_t::del, 1);
}
int cdir_stat_del_fail(libcdir_ctx_t *ctx, int name_kind, const char *path) {
  // Only a sync deletes for its own sake; a copy removes an entry only to
  // put the source's in its place, so one left standing is an entry not
  // written, counted (and shown) with them.
  if (ctx->cfg.kind != CDIR_KIND_SYNC) return bump(ctx, name_kind, path, &cdir_stat_group_t::o_fail, 1);
  return bump(ctx, name_kind, path, &cdir_stat_group_t::del_fail, 1);
}

void cdir_sync_file_reason(libcdir_ctx_t *ctx, const char *fmt, ...) {
  (void)ctx;
  char buf[CDIR_PATH_SIZE * 2];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  CDIR_LOG(LOG2_DBG, "%s", buf);
}

void cdir_dump_stat(libcdir_ctx_t *ctx) { write_stats(&ctx->cfg, &ctx->run, 0); }

void cdir_print_summary(libcdir_ctx_t *ctx) { write_stats(&ctx->cfg, &ctx->run, 1); }

void cdir_log_run_end(libcdir_ctx_t *ctx, int eno) {
  const cdir_stat_t &s = ctx->run.stat;
  const cdir_stat_group_t &f = s.group[CDIR_GROUP_FILE];
  char took[64];
  CDIR_LOG(LOG2_INFO | LOG2_NO_SHELL,
           "run ends with exit status %d (%s): %lld files and %lld directories listed, %lld files written "
           "(%lld bytes), %lld removed, %lld failed, in %s",
           -eno, eno == 0 ? "done" : cdir_eno_str(eno), (long long)v(f.count), (long long)v(s.enum_dir_count),
           (long long)v(f.open), (long long)v(s.total_write), (long long)v(f.del),
           (long long)(v(f.i_fail) + v(f.o_fail) + v(f.del_fail) + v(s.o_dir_fail_count)),
           str_fmt_clock(elapsed_s(&ctx->cfg), took, sizeof(took)));
}

int cdir_has_failures(libcdir_ctx_t *ctx) {
  const cdir_stat_t &s = ctx->run.stat;
  const cdir_stat_group_t &f = s.group[CDIR_GROUP_FILE];
  const cdir_stat_group_t &x = s.group[CDIR_GROUP_STREAM];
  const int attr = cdir_has_attr_items(&ctx->cfg);
  if (ctx->cfg.kind == CDIR_KIND_SYNC && (v(f.del_fail) != 0 || (attr && v(x.del_fail) != 0))) return 1;
  if (ctx->cfg.kind == CDIR_KIND_COPY || ctx->cfg.kind == CDIR_KIND_SYNC) {
    if (v(s.o_dir_fail_count) != 0 || v(f.i_fail) != 0 || v(f.o_fail) != 0) return 1;
    if (attr && (v(x.i_fail) != 0 || v(x.o_fail) != 0)) return 1;
  }
  // Entries left out are entries the run did not do, as much as failed ones.
  if (v(s.i_drop_name_too_long_count) != 0 || v(s.o_drop_name_too_long_count) != 0) return 1;
  if (s.o_drop_unsupport_files + s.o_drop_unsupport_dirs != 0) return 1;
  return v(s.open_dir_fail_count) != 0 ? 1 : 0;
}

int cdir_stderr_colour(const libcdir_ctx_t *ctx, int colour) { return tty_colour(&ctx->cfg, colour); }

void cdir_stat_node_done(libcdir_ctx_t *ctx, const cdir_node_t *node) {
  uint64_t files = 0, bytes = 0;
  uint32_t n = 0;
  const mstat_item_t *items = node->hstat_file != nullptr ? mstat_get_item(node->hstat_file, &n) : nullptr;
  for (uint32_t i = 0; i < n; i++, files++) bytes += items[i].size;
  items = node->hstat_dir != nullptr ? mstat_get_item(node->hstat_dir, &n) : nullptr;
  for (uint32_t i = 0; i < n && items != nullptr; i++) {
    if (!cdir_item_is_dir_attr(&items[i])) continue;
    files++;
    bytes += items[i].size;
  }
  ctx->run.stat.done_files.fetch_add(files, std::memory_order_relaxed);
  ctx->run.stat.done_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

namespace {

// A count with its thousands grouped: "1,234,567".
const char *grouped(uint64_t n, char *buf, size_t cap) {
  char digits[32];
  const int len = snprintf(digits, sizeof(digits), "%llu", (unsigned long long)n);
  size_t o = 0;
  for (int i = 0; i < len && o + 1 < cap; i++) {
    if (i > 0 && (len - i) % 3 == 0 && o + 2 < cap) buf[o++] = ',';
    buf[o++] = digits[i];
  }
  buf[o] = '\0';
  return buf;
}

// The binary unit that shows `top` with at most four digits before the
// point: its divisor and name ("B" below 1 KiB).
double size_unit(uint64_t top, const char **name) {
  static const char *const k_names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double div = 1;
  int i = 0;
  while (i < 5 && (double)top >= div * 1024) {
    div *= 1024;
    i++;
  }
  *name = k_names[i];
  return div;
}

// "done/total UNIT", both in the unit of the total ("12.3/40.0 MiB").
const char *sizes_of(uint64_t done, uint64_t total, char *buf, size_t cap) {
  const char *unit;
  const double div = size_unit(total, &unit);
  if (div == 1)
    snprintf(buf, cap, "%llu/%llu B", (unsigned long long)done, (unsigned long long)total);
  else
    snprintf(buf, cap, "%.1f/%.1f %s", (double)done / div, (double)total / div, unit);
  return buf;
}

// One size in its own unit ("3.2 MiB").
const char *size_of(uint64_t n, char *buf, size_t cap) {
  const char *unit;
  const double div = size_unit(n, &unit);
  if (div == 1)
    snprintf(buf, cap, "%llu B", (unsigned long long)n);
  else
    snprintf(buf, cap, "%.1f %s", (double)n / div, unit);
  return buf;
}

}  // namespace

int cdir_progress_line(const cdir_settings_t *cfg, const cdir_run_state_t *run, char *out, int size) {
  const cdir_stat_t &s = run->stat;
  const cdir_stat_group_t &f = s.group[CDIR_GROUP_FILE];
  const cdir_stat_group_t &x = s.group[CDIR_GROUP_STREAM];
  const double secs = elapsed_s(cfg);
  const uint64_t listed = v(f.count) + v(x.count);
  const uint64_t listed_bytes = v(s.enum_bytes);
  // A list is counted done when it ends; the copies under way show first
  // in what was written.
  uint64_t done = v(s.done_files) > v(f.open) ? v(s.done_files) : v(f.open);
  uint64_t done_bytes = v(s.done_bytes) > v(s.total_write) ? v(s.done_bytes) : v(s.total_write);
  if (done > listed) done = listed;
  if (done_bytes > listed_bytes) done_bytes = listed_bytes;
  char a[48], b[48], c[64], rate[48];
  size_of((uint64_t)((double)v(s.total_write) / secs), rate, sizeof(rate));
  int n;
  if (cfg->is_file) {
    n = snprintf(out, size, "\r%s  %s/s", sizes_of(v(s.total_write), listed_bytes, c, sizeof(c)), rate);
  } else if (cfg->kind == CDIR_KIND_LS) {
    n = snprintf(out, size, "\r%s files  %s  %s dirs", grouped(listed, a, sizeof(a)), size_of(listed_bytes, c, sizeof(c)),
                 grouped(v(s.enum_dir_count), b, sizeof(b)));
    const uint64_t unread = v(s.open_dir_fail_count);
    if (n >= 0 && n < size && unread != 0)
      n += snprintf(out + n, (size_t)(size - n), "  %s unreadable", grouped(unread, a, sizeof(a)));
  } else {
    char d[48];
    n = snprintf(out, size, "\r%s/%s files  %s  %s/s", grouped(done, a, sizeof(a)), grouped(listed, d, sizeof(d)),
                 sizes_of(done_bytes, listed_bytes, c, sizeof(c)), rate);
    const uint64_t failed = v(f.i_fail) + v(f.o_fail);
    if (n >= 0 && n < size && failed != 0)
      n += snprintf(out + n, (size_t)(size - n), "  %s failed", grouped(failed, a, sizeof(a)));
    if (n >= 0 && n < size && cfg->kind == CDIR_KIND_SYNC && v(f.del) != 0)
      n += snprintf(out + n, (size_t)(size - n), "  %s deleted", grouped(v(f.del), a, sizeof(a)));
  }
  if (n < 0) n = 0;
  if (n >= size) n = size - 1;
  return n;
}

int cdir_progress_shown(const cdir_settings_t *cfg) {
  // Redrawn in place, the line is for a person at a terminal: in a file or
  // a pipe it would only be noise between the messages.
  return cfg->console == 1 && (cfg->flags & CDIR_FLAG_PROGRESS) != 0 && cfg->stderr_tty ? 1 : 0;
}

int cdir_stat_timer(pl_timer_cb_arg_t *a) {
  cdir_progress_t *p = (cdir_progress_t *)a->arg;
  const cdir_settings_t *cfg = p->cfg;
  if (p->run->opened.load() == 0 || !cdir_progress_shown(cfg)) return 0;
  char line[8192];
  int n = cdir_progress_line(cfg, p->run, line, (int)sizeof(line) - 1);
  // A line as wide as the terminal wraps, and every redraw then leaves a
  // line behind: it is cut one column short of the width (the leading
  // carriage return takes none).
  struct winsize ws;
  if (ioctl(fileno(cfg->progress_fp), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && n > (int)ws.ws_col)
    n = (int)ws.ws_col;
  line[n] = '\0';
  int len = n;
  while (len < p->len && len < (int)sizeof(line) - 1) line[len++] = ' ';
  line[len] = '\0';
  // Through the log, which knows the line is there: a message then takes a
  // line of its own above it.
  log2_console_status(NULL, cfg->progress_fp, line, len);
  p->len = n;
  return 0;
}

void cdir_progress_end(cdir_progress_t *p) {
  if (p->len <= 0) return;
  const cdir_run_state_t *run = p->run;
  if (run->user_stop.load() != 0 || run->err_stop.load() != 0 || run->walk_failed.load() != 0) {
    // A run that stopped early counts the lists it cut short as done: its
    // frame would read "4/4 files 200.0/200.0 MiB" after 30 MiB. It is
    // blanked; the summary below says how far the run got.
    char line[8192];
    // len counts the frame's leading carriage return.
    const int n = p->len - 1 < (int)sizeof(line) - 2 ? p->len - 1 : (int)sizeof(line) - 2;
    line[0] = '\r';
    memset(line + 1, ' ', (size_t)n);
    line[n + 1] = '\r';
    line[n + 2] = '\0';
    log2_console_status(NULL, p->cfg->progress_fp, line, n + 2);
  } else {
    // What the run ended with, not the last frame of the timer.
    pl_timer_cb_arg_t a = {};
    a.arg = p;
    cdir_stat_timer(&a);
  }
  log2_console_status_end(NULL, p->cfg->progress_fp);
  p->len = 0;
}

char cdir_state_letter(uint32_t state) {
  // Indexed by CDIR_STATE_*: a new state takes the next row.
  static constexpr char k_letters[] = {
      '+',  // CDIR_STATE_NONE
      '+',  // CDIR_STATE_NEW
      '-',  // CDIR_STATE_DEL
      'P',  // CDIR_STATE_TYPE
      'K',  // CDIR_STATE_LINK
      'L',  // CDIR_STATE_SIZE
      'T',  // CDIR_STATE_TIME
      'A',  // CDIR_STATE_ATTR
      'V',  // CDIR_STATE_VALUE
  };
  return state < sizeof(k_letters) ? k_letters[state] : '?';
}

int cdir_trace_file_ops(libcdir_ctx_t *ctx, cdir_node_t *node, mstat_item_t *item, int op, const char *src_path,
                        const char *dst_path) {
  (void)src_path;
  if (item == nullptr) {
    CDIR_LOG(LOG2_CRIT, "rstat!=NULL");
    return 0;
  }
  if ((ctx->cfg.flags & CDIR_FLAG_FILE_OPS) != 0) {
    char built[CDIR_PATH_SIZE + 2];
    const char *path = dst_path;
    if (path == nullptr) {
      memset(built, 0, sizeof(built));
      path_build_unescape_name(built, CDIR_PATH_SIZE, node != nullptr && node->dst_path != nullptr ? node->dst_path : "",
                               item->name);
      path = built;
    }
    char real[CDIR_PATH_SIZE];
    cdir_pathzz_real(&ctx->cfg, path, real);
    if (ctx->cfg.kind == CDIR_KIND_COPY && ctx->cfg.sub_mode == CDIR_SUB_COPY_OVERWRITE)
      item->flags = (uint16_t)((item->flags & ~MSTAT_ITEM_STATE_MASK) | CDIR_STATE_NEW);
    uint32_t state = item->flags & MSTAT_ITEM_STATE_MASK;
    if (state == CDIR_STATE_NONE && (op == CDIR_OP_DEL_FILE || op == CDIR_OP_DEL_DIR)) {
      state = CDIR_STATE_DEL;
      item->flags = (uint16_t)((item->flags & ~MSTAT_ITEM_STATE_MASK) | CDIR_STATE_DEL);
    }
    // One line per entry: an attribute item (an extended attribute or an
    // ACL) is named by its entry's path; after the entry's own line it adds
    // none, and on its own it says that attributes changed.
    // A removed attribute is no removed entry: it is 'X' too.
    const bool attr_item = cdir_has_attr_items(&ctx->cfg) && cdir_name_is_attr(item->name) != 0;
    if (traced_before(ctx, real) && attr_item) return (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 ? 0 : 1;
    // A hash mode compares every item present on both sides, attribute
    // items too; one that did not change (a directory's ACL, whose entry
    // has no line of its own) is no operation to name.
    if (attr_item && state == CDIR_STATE_NONE) return (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 ? 0 : 1;
    char letter = cdir_state_letter(state);
    if (attr_item && state != CDIR_STATE_VALUE) letter = 'X';
    // One operation, one line: a name holding a line break must not read
    // as a second operation.
    char buf[CDIR_PATH_SIZE];
    char *owned = nullptr;
    const char *shown = str_escape_screen(real, buf, sizeof(buf), &owned);
    // A directory ends in one "/" (a daemon's own root is "/" already).
    const size_t shown_len = strlen(shown);
    const bool ends_in_slash = shown_len > 0 && shown[shown_len - 1] == '/';
    const char *slash = (item->type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR && !ends_in_slash ? "/" : "";
    fprintf(stdout, "%c %s%s\n", letter, shown, slash);
    os_free(owned);
  }
  return (ctx->cfg.flags & CDIR_FLAG_DRY_RUN) != 0 ? 0 : 1;
}
