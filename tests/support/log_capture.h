// Test helpers: capture the log lines a call writes, fresh temp dirs, and
// running code in a forked child.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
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

// How a forked child ended: exited with `exit_code`, or ended by `signal`.
// Neither (-1, 0) when the child could not be started or waited for.
struct ChildEnd {
  int exit_code = -1;  // 0..255 when the child exited, else -1
  int signal = 0;      // the signal that ended it, else 0

  static ChildEnd Exited(int code) { return {code, 0}; }
  static ChildEnd Killed(int sig) { return {-1, sig}; }
  bool operator==(const ChildEnd &) const = default;
};

// "exited with 1", "killed by signal 11 (Segmentation fault)" in messages.
void PrintTo(const ChildEnd &end, std::ostream *os);

// Runs fn(arg) in a forked child and waits for it. The child exits with fn's
// return value unless fn ends the process itself (exit, abort, a crit record,
// a signal). Checks made in the child do not reach the parent's test: report
// through the exit status. An exception leaving fn aborts the child.
ChildEnd RunInChild(int (*fn)(void *), void *arg);

// The same for any callable; a void one makes the child exit with 0.
template <typename Fn>
ChildEnd RunInChild(Fn &&fn) {
  using F = std::remove_reference_t<Fn>;
  auto call = [](void *p) -> int {
    F &f = *static_cast<F *>(p);
    if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
      f();
      return 0;
    } else {
      return static_cast<int>(f());
    }
  };
  return RunInChild(+call, const_cast<void *>(static_cast<const void *>(std::addressof(fn))));
}

// Runs `fn` in a forked child that drops to uid/gid 65534 and returns the
// child's exit status (fn's return value), or -1 when it did not exit.
int RunAsNobody(int (*fn)(void *), void *arg);
