#include "support/kmcp_run.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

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
  std::vector<std::string> argv_s{opt.program.empty() ? std::string(KMCP_BIN) : opt.program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setenv("TZ", "UTC", 1);
    unsetenv("KM_SH_DBG");
    for (const std::string &e : opt.env) putenv(strdup(e.c_str()));
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.as_nobody) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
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
      kill(pid, opt.signal_to_send);
      signalled = true;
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
