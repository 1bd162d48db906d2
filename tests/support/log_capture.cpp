#include "support/log_capture.h"

#include <mutex>

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;

void capture_hook(int, const char *, const char *line, int len) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::string s(line, (size_t)len);
  g_lines.push_back(std::move(s));
}
}  // namespace

LogCapture::LogCapture(int level) {
  log2_ctx_t *c = log2_get_ctx(NULL);
  saved_tags_ = c->tags;
  saved_level_ = c->level;
  saved_shell_level_ = c->shell_level;
  saved_shell_on_ = c->shell_on;
  saved_hi_ = c->hook_hi;
  saved_lo_ = c->hook_lo;
  c->tags = 0;
  c->level = level;
  c->shell_on = 0;
  c->hook_hi = capture_hook;
  c->hook_lo = capture_hook;
  clear();
}

LogCapture::~LogCapture() {
  log2_ctx_t *c = log2_get_ctx(NULL);
  c->tags = saved_tags_;
  c->level = saved_level_;
  c->shell_level = saved_shell_level_;
  c->shell_on = saved_shell_on_;
  c->hook_hi = saved_hi_;
  c->hook_lo = saved_lo_;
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
