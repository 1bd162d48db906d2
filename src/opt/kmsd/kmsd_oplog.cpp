// The log lines of refused and failed file operations: what an
// administrator looks for when a client reports "Access denied" or a full
// disk, with the user, the address, the path and the reason, and bounded so
// that a client cannot flood the log with them.
#include <string.h>

#include <mutex>
#include <string>

#include "kmsd.h"
#include "libpal/string/str_escape.h"

namespace {

// The operation the session thread's current request works on.
struct OpNote {
  const KmsdSession *s = nullptr;
  uint64_t session_stamp = 0;  // the session's login deadline: tells a new session at the same address apart
  uint64_t request = 0;        // s->requests when it was named
  const char *op = nullptr;
  std::string path;
};
thread_local OpNote t_note;

// The statuses logged, and whether each is a refusal or a failure.
const char *outcome_of(int code) {
  switch (code) {
    case VERR_ACCESS_DENIED:
    case VERR_PERMISSION_DENIED:
    case VERR_READ_ONLY_FS:
      return "refused";
    case VERR_DISK_FULL:
    case VERR_QUOTA_EXCEEDED:
    case VERR_IO:
    case VERR_FILE_TOO_LARGE:
      return "failed";
    default:
      return nullptr;
  }
}

// The fold and the cap, over all sessions. A line of a count folded into
// the last line counts against the cap as any other: over the cap the count
// joins those not logged, else a client that alternates two kinds of
// refusal would have a count line written for every other request.
struct Limiter {
  std::mutex mu;
  uint64_t window_ms = KMSD_OPLOG_WINDOW_MS;
  uint64_t window_start = 0;
  int lines = 0;            // logged in this window
  uint64_t dropped = 0;     // over the cap in this window
  std::string last_key;     // peer, user, operation and status of the last line logged
  std::string last_head;    // "peer ADDRESS: user [NAME] OP" of that line
  uint64_t repeats = 0;     // lines like it since, not logged
  std::string repeat_path;  // the path of the last of them
  // The session of the last of them: compared, never followed (a later
  // session at the same address costs at most an early count line).
  const KmsdSession *repeat_session = nullptr;
};
Limiter g_lim;

// The count of lines folded into the last one; at a window's end it goes
// out whatever the cap (one line, the window's last). With g_lim.mu held.
void flush_repeats(bool window_end) {
  if (g_lim.repeats == 0) return;
  if (!window_end && g_lim.lines >= KMSD_OPLOG_LINES) {
    g_lim.dropped += g_lim.repeats;
  } else {
    KMSD_LOG(LOG2_INFO, "%s: %llu more like the last, the latest [%s]\n", g_lim.last_head.c_str(),
             (unsigned long long)g_lim.repeats, g_lim.repeat_path.c_str());
    if (!window_end) g_lim.lines++;
  }
  g_lim.repeats = 0;
  g_lim.repeat_session = nullptr;
}

// Closes the window: its counts are logged. With g_lim.mu held.
void new_window(uint64_t now) {
  flush_repeats(true);
  if (g_lim.dropped > 0)
    KMSD_LOG(LOG2_INFO, "%llu more refused or failed file operations not logged (over %d lines in %llu s)\n",
             (unsigned long long)g_lim.dropped, KMSD_OPLOG_LINES,
             (unsigned long long)(g_lim.window_ms / 1000));
  g_lim.dropped = 0;
  g_lim.lines = 0;
  g_lim.window_start = now;
  g_lim.last_key.clear();
}

bool window_over(uint64_t now) {
  return g_lim.window_start == 0 || now - g_lim.window_start >= g_lim.window_ms;
}

}  // namespace

void kmsd_op_begin(KmsdSession *s, const char *op, const std::string &path) {
  t_note.s = s;
  t_note.session_stamp = s->login_by;
  t_note.request = s->requests;
  t_note.op = op;
  t_note.path = path;
}

std::string kmsd_op_path(const KmsdSession *s) {
  if (t_note.s != s || t_note.session_stamp != s->login_by || t_note.request != s->requests) return std::string();
  return t_note.path;
}

void kmsd_op_log(KmsdSession *s, int code, const char *text) {
  if (outcome_of(code) == nullptr || !s->logged_in) return;
  // Only file operations: a request that names none (a login step after
  // the login, say) has its own line.
  if (t_note.s != s || t_note.session_stamp != s->login_by || t_note.request != s->requests || t_note.op == nullptr)
    return;
  kmsd_op_log_item(s, t_note.op, t_note.path, code, text);
}

void kmsd_op_log_item(const KmsdSession *s, const char *op_name, const std::string &wire_path, int code,
                      const char *text) {
  const char *outcome = outcome_of(code);
  if (outcome == nullptr) return;
  const std::string op = op_name;
  // The status's own words unless the text says more (a read-only
  // session's whose setting it is, the identity check's why); "x failed"
  // names only the call.
  const size_t tl = text != nullptr ? strlen(text) : 0;
  const bool says_more = tl > 0 && (tl < 7 || strcmp(text + tl - 7, " failed") != 0);
  const std::string why = says_more ? text : verr2str(code);
  const std::string path = StrShown(wire_path.empty() ? "/" : wire_path).c_str();
  const std::string head =
      "peer " + s->peer + ": user [" + std::string(StrShown(s->user).c_str()).substr(0, 64) + "] " + op;
  const std::string key = head + "\t" + std::to_string(code);
  std::lock_guard<std::mutex> g(g_lim.mu);
  const uint64_t now = os_monotonic_ms();
  if (window_over(now)) new_window(now);
  if (key == g_lim.last_key) {
    g_lim.repeats++;
    g_lim.repeat_path = path.substr(0, 512);
    g_lim.repeat_session = s;
    return;
  }
  flush_repeats(false);
  if (g_lim.lines >= KMSD_OPLOG_LINES) {
    g_lim.dropped++;
    return;
  }
  g_lim.lines++;
  g_lim.last_key = key;
  g_lim.last_head = head;
  KMSD_LOG(LOG2_INFO, "%s [%.512s] %s: %s\n", head.c_str(), path.c_str(), outcome, StrShown(why).c_str());
}

void kmsd_op_log_flush(const KmsdSession *s) {
  std::lock_guard<std::mutex> g(g_lim.mu);
  if (g_lim.repeat_session == s) flush_repeats(false);
}

void kmsd_op_log_tick(bool stopping) {
  std::lock_guard<std::mutex> g(g_lim.mu);
  if (g_lim.repeats == 0 && g_lim.dropped == 0) return;
  const uint64_t now = os_monotonic_ms();
  if (stopping || window_over(now)) new_window(now);
}

void kmsd_op_log_window(int seconds) {
  std::lock_guard<std::mutex> g(g_lim.mu);
  g_lim.window_ms = seconds > 0 ? (uint64_t)seconds * 1000u : KMSD_OPLOG_WINDOW_MS;
}
