#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/log_capture.h"

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kmcp-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The child's side: never returns, so the child cannot run on into the rest
// of the test program; noexcept turns an escaping exception into an abort.
[[noreturn]] void RunChild(int (*fn)(void *), void *arg) noexcept {
  int code = fn(arg);
  fflush(nullptr);
  _exit(code);
}

}  // namespace

ChildEnd RunInChild(int (*fn)(void *), void *arg) {
  // Buffered output would otherwise be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) RunChild(fn, arg);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return {};
  if (WIFEXITED(status)) return ChildEnd::Exited(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ChildEnd::Killed(WTERMSIG(status));
  return {};
}

void PrintTo(const ChildEnd &end, std::ostream *os) {
  if (end.exit_code >= 0)
    *os << "exited with " << end.exit_code;
  else if (end.signal != 0)
    *os << "killed by signal " << end.signal << " (" << strsignal(end.signal) << ")";
  else
    *os << "not started or not waited for";
}

int RunAsNobody(int (*fn)(void *), void *arg) {
  return RunInChild([fn, arg]() -> int {
           if (setgid(65534) != 0 || setuid(65534) != 0) return 126;
           return fn(arg);
         })
      .exit_code;
}
