/*
 * Runs commands in child processes and raises resource limits. One path starts the command with
 * pipes, drains both outputs together and only then waits for the result; the other forks a shell
 * that keeps the caller's own stdout and stderr and waits for it directly. Waiting before draining
 * could hang, as a child blocked on a full pipe never exits.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_popen.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_builder.h"

namespace {

// Reads stdout and stderr of p together until both reach their end, so a
// command that fills one pipe while the other is still open cannot stall us.
// Each read is at most 4096 bytes and appended as a C string, as
// os_fd_read_text does, so the texts are the same as reading one after the
// other. false when a builder cannot be made or grown.
bool drain_both(os_popen_t *p, str_builder_t *out, str_builder_t *err) {
  struct pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
  str_builder_t *sbs[2] = {out, err};
  char chunk[4096 + 1];
  int open_count = 2;
  while (open_count > 0) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any other poll error ends the reading, but what was gathered so far is kept and handed on.
      return true;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Also reached when only a hang-up or an error is reported: read then gives 0 or fails, and
      // the stream counts as ended.
      ssize_t n = read(fds[i].fd, chunk, 4096);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the finished stream no longer wakes it while the
        // other is still read.
        fds[i].fd = -1;
        open_count--;
        continue;
      }
      chunk[n] = '\0';
      if (str_builder_append(sbs[i], chunk) != 0) return false;
    }
  }
  return true;
}

}  // namespace

// how 1 goes through os_popen, any other value through os_popen_argv. The caller frees both texts
// with os_free. They stay NULL when the command cannot be started or its output cannot be
// gathered, so test them apart from the result.
int os_popen_output(const char *cmd, int how, char **out, char **err) {
  if (out != NULL) *out = NULL;
  if (err != NULL) *err = NULL;
  os_popen_t *p = how == 1 ? os_popen(cmd, "r") : os_popen_argv(cmd, "r");
  if (p == NULL) return -1;
  str_builder_t *sb_out = str_builder_new();
  str_builder_t *sb_err = str_builder_new();
  if (sb_out != NULL && sb_err != NULL && drain_both(p, sb_out, sb_err)) {
    char *o = str_builder_detach(sb_out);
    char *e = str_builder_detach(sb_err);
    // The builders have been given up by the detach; clearing the pointers keeps the frees below
    // from touching them again.
    sb_out = sb_err = NULL;
    if (out != NULL) *out = o; else os_free(o);
    if (err != NULL) *err = e; else os_free(e);
  }
  str_builder_free(sb_out);
  str_builder_free(sb_err);
  int result = os_perrno_wait(p, 1000);
  os_pclose(p);
  return result;
}

int os_popen_output_sh(const char *cmd, int ignored, char **out, char **err) {
  (void)ignored;
  return os_popen_output(cmd, 1, out, err);
}

int os_popen_output_argv(const char *cmd, int ignored, char **out, char **err) {
  (void)ignored;
  return os_popen_output(cmd, 2, out, err);
}

int os_system1(const char *cmd) {
  if (cmd == NULL) return system(NULL);
  // The library's system() would hand the shell every descriptor we hold.
  struct sigaction ign = {}, old_int = {}, old_quit = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  // Ctrl-C at the terminal reaches both processes: the command should react to it while the caller
  // goes on waiting.
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Blocked before the fork, so that a SIGCHLD handler cannot run in this thread and reap the
  // child before waitpid does.
  pthread_sigmask(SIG_BLOCK, &chld, &old_mask);

  int status = -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Ignored signals and the blocked mask survive exec, so the child puts the caller's settings
    // back before the shell starts.
    sigaction(SIGINT, &old_int, NULL);
    sigaction(SIGQUIT, &old_quit, NULL);
    pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    os_close_fds_from(3);
    execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
    // Reached only when exec fails; 127 is the shell's own code for a command that cannot be run.
    // _exit leaves alone the stdio buffers copied from the parent, which exit would write out a
    // second time.
    _exit(127);
  }
  int saved = errno;
  if (pid > 0) {
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) status = -1;
    saved = errno;
  }
  sigaction(SIGINT, &old_int, NULL);
  sigaction(SIGQUIT, &old_quit, NULL);
  pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
  // The restoring calls may change errno, and the log line below reports it.
  errno = saved;
  if (status == -1) PAL_LOG(LOG2_ERR | LOG2_ERRNO, "system [%s] error: ", cmd);
  return status;
}

int os_system(const char *cmd) {
  int r = os_system1(cmd);
  if (r < 0) return r;
  // r is a raw wait status here, not an exit code: a command that exits with 3 gives 0x300.
  return os_waitpid_status_2_eno(0, r, cmd);
}

int os_ulimit(int resource) {
  struct rlimit rl;
  if (getrlimit((__rlimit_resource_t)resource, &rl) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "getrlimit [%d] error:", resource);
    return -1;
  }
  struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
  // Raising the hard limit takes privilege. Without it this fails, and the soft limit is raised to
  // the present hard limit instead: soft 1024 with hard 4096 becomes 4096.
  if (setrlimit((__rlimit_resource_t)resource, &want) == 0) return 0;
  PAL_LOG(LOG2_VERB, "rlim.rlim_max=%d\n", (int)rl.rlim_max);
  want.rlim_cur = rl.rlim_max;
  want.rlim_max = rl.rlim_max;
  if (setrlimit((__rlimit_resource_t)resource, &want) == 0) return 0;
  PAL_LOG(LOG2_ERR | LOG2_ERRNO, "setrlimit [%d] error:", resource);
  return -1;
}

int os_fork_exec(void) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    perror("execl failed");
    _exit(1);
  }
  return 0;
}
