// Test helpers: capture the log lines a call writes, and fresh temp dirs.
#pragma once

#include <string>
#include <vector>

#include "liblog/log2.h"

// While alive, records of the default log context are captured as bare
// message lines (no prefixes, console off). Restores the context on exit.
class LogCapture {
 public:
  explicit LogCapture(int level = LOG2_VERB);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<std::string> &lines() const;
  // True when some captured line contains `needle`.
  bool contains(const std::string &needle) const;
  // Captured lines joined, for failure messages.
  std::string text() const;
  void clear();

 private:
  int saved_tags_;
  int saved_level_;
  int saved_shell_level_;
  unsigned char saved_shell_on_;
  log2_line_hook_t saved_hi_;
  log2_line_hook_t saved_lo_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `fn` in a forked child that drops to uid/gid 65534 and returns the
// child's exit status (fn's return value), or -1 when it did not exit.
int RunAsNobody(int (*fn)(void *), void *arg);
