#include "support/log_capture.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;

void capture_hook(int, const char *, const char *line, int len) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::string s(line, (size_t)len);
  g_lines.push_back(std::move(s));
}

// A record reads the settings it is routed by before it takes the lock, each
// as one atomic word: they are stored the same way.
template <class T, class V>
void store_setting(T &field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}
}  // namespace

// Threads of earlier tests (a pool, a timer) may be writing records: the
// context is swapped under its record lock, and each setting a record tests
// before it takes the lock is stored as one atomic word.
LogCapture::LogCapture(int level) {
  log2_ctx_t *c = log2_get_ctx(NULL);
  mutex_lock(c->lock);
  saved_tags_ = c->tags;
  saved_level_ = c->level;
  saved_shell_level_ = c->shell_level;
  saved_shell_on_ = c->shell_on;
  saved_hi_ = c->hook_hi;
  saved_lo_ = c->hook_lo;
  store_setting(c->tags, 0);
  store_setting(c->level, level);
  store_setting(c->shell_on, 0);
  store_setting(c->hook_hi, capture_hook);
  store_setting(c->hook_lo, capture_hook);
  mutex_unlock(c->lock);
  clear();
}

LogCapture::~LogCapture() {
  log2_ctx_t *c = log2_get_ctx(NULL);
  mutex_lock(c->lock);
  store_setting(c->tags, saved_tags_);
  store_setting(c->level, saved_level_);
  store_setting(c->shell_level, saved_shell_level_);
  store_setting(c->shell_on, saved_shell_on_);
  store_setting(c->hook_hi, saved_hi_);
  store_setting(c->hook_lo, saved_lo_);
  mutex_unlock(c->lock);
}

const std::vector<std::string> &LogCapture::lines() const { return g_lines; }

bool LogCapture::contains(const std::string &needle) const {
  std::lock_guard<std::mutex> lk(g_mu);
  for (const auto &l : g_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lk(g_mu);
  std::string all;
  for (const auto &l : g_lines) all += l;
  return all;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.clear();
}
