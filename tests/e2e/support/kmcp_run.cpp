/*
 * Starts the program under test as a child with both outputs on pipes and gathers what it prints,
 * its exit status and the signal that ended it. One poll loop drains the pipes, sends the
 * requested signal and enforces the timeout; it normally ends when both pipes report end of file,
 * and only then is the child reaped. Runs as another user take a copy of the program from a
 * temporary directory, made at most once per process.
 */
#include "support/kmcp_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "support/fixtures.h"
#include "support/spawn.h"

namespace {

// Monotonic, so a change of the wall clock during a run can't fire a timeout or signal early.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Copies the file at from to to with mode 0755; false when it cannot.
bool copy_program(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), 0755) == 0;
}

std::string g_reachable_dir;

void remove_reachable_copy() {
  std::error_code ec;
  if (!g_reachable_dir.empty()) std::filesystem::remove_all(g_reachable_dir, ec);
}

}  // namespace

// Any failure leaves path empty, and the built path is returned; call_once means a failed copy is
// not tried again.
const char *KmcpPathForAnyUser() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    if (!KmcpBuilt()) return;
    std::string tmpl = "/tmp/kmcp-prog-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0) return;
    g_reachable_dir = tmpl;
    // Registered before the first copy, so a directory left half filled is removed at exit too.
    atexit(remove_reachable_copy);
    const std::string bin_dir = std::filesystem::path(KMCP_BIN).parent_path();
    if (!copy_program(KMCP_BIN, tmpl + "/kmcp")) return;
    // The log set-up the build ships beside the program, so the copy runs as
    // the built one does.
    if (access((bin_dir + "/kmcp.ini").c_str(), R_OK) == 0) copy_program(bin_dir + "/kmcp.ini", tmpl + "/kmcp.ini");
    path = tmpl + "/kmcp";
  });
  return path.empty() ? KMCP_BIN : path.c_str();
}

bool KmcpBuilt() { return KMCP_BIN[0] != '\0'; }

const char *KmcpPath() { return KMCP_BIN; }

KmcpResult RunKmcp(const std::vector<std::string> &args, const KmcpOptions &opt) {
  KmcpResult res;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return res;
  }
  std::string program = opt.program;
  if (program.empty()) program = opt.as_nobody ? KmcpPathForAnyUser() : KMCP_BIN;
  SpawnSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // A name without "=" removes that variable from the child. The caller's entries follow, and a
  // later entry wins, so opt.env can replace TZ.
  spec.env = {"TZ=UTC", "KM_SH_DBG"};
  spec.env.insert(spec.env.end(), opt.env.begin(), opt.env.end());
  spec.out_fd = out_pipe[1];
  spec.err_fd = err_pipe[1];
  spec.cwd = opt.cwd;
  spec.as_nobody = opt.as_nobody;
  spec.parent = ForkingParent();
  const pid_t pid = SpawnProgram(spec);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
  if (opt.on_start) opt.on_start(pid);
  const long long start = now_ms();
  bool signalled = false;
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  while (open_fds > 0) {
    long long elapsed = now_ms() - start;
    int wait = 100;
    if (!signalled && opt.signal_after_ms >= 0 && elapsed >= opt.signal_after_ms) {
      // With signal_after_ms 200 and a condition that stays false, the signal still goes once 5200
      // ms have passed.
      if (!opt.signal_when || opt.signal_when() || elapsed >= opt.signal_after_ms + 5000) {
        kill(pid, opt.signal_to_send);
        signalled = true;
      } else {
        wait = 10;
      }
    }
    if (!killed && elapsed >= opt.timeout_ms) {
      kill(pid, SIGKILL);
      killed = true;
    }
    int r = poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  int wst = 0;
  while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wst)) res.status = WEXITSTATUS(wst);
  if (WIFSIGNALED(wst)) res.signal = WTERMSIG(wst);
  return res;
}
