#include "support/spawn.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the child needs, all made by the parent before the child starts: the
// child shares the parent's memory and must neither allocate nor take a lock.
struct Plan {
  const char *path;
  char *const *argv;
  char *const *envp;
  int out_fd;
  int err_fd;
  const char *cwd;
  bool as_nobody;
  pid_t parent;
  sigset_t handled;  // signals the test program catches: default again in the child
  sigset_t mask;     // the calling thread's mask, the program's at its start
};

// Plain system calls: glibc's set*id wrappers would signal every thread of
// the parent (they change the identity process-wide), and the sanitizers'
// wrappers of other calls may lock. The 32-bit x86 calls of the same names
// take 16-bit ids.
long SetIds() {
#ifdef SYS_setuid32
  const long set_groups = SYS_setgroups32, set_gid = SYS_setgid32, set_uid = SYS_setuid32;
#else
  const long set_groups = SYS_setgroups, set_gid = SYS_setgid, set_uid = SYS_setuid;
#endif
  if (syscall(set_groups, 0, nullptr) != 0 || syscall(set_gid, 65534) != 0) return -1;
  return syscall(set_uid, 65534);
}

// Runs in the child on its own stack until the exec. Not instrumented: the
// shadow memory it would poison belongs to the parent, which goes on using it.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void *arg) {
  const Plan *p = static_cast<const Plan *>(arg);
  // A handler of the test program would run here on the parent's memory.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&p->handled, sig) != 1) continue;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  if (p->out_fd >= 0 && dup2(p->out_fd, 1) < 0) _exit(126);
  if (p->err_fd >= 0 && dup2(p->err_fd, 2) < 0) _exit(126);
  if (p->cwd != nullptr && chdir(p->cwd) != 0) _exit(126);
  if (p->as_nobody && SetIds() != 0) _exit(126);
  // After the change of identity, which clears the setting (see EndWithParent).
  if (p->parent != 0) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) _exit(126);
    if (syscall(SYS_getppid) != p->parent) _exit(126);
  }
  sigprocmask(SIG_SETMASK, &p->mask, nullptr);
  execve(p->path, p->argv, p->envp);
  _exit(127);
}

// The name part of an environment entry ("NAME=VALUE" or "NAME").
std::string EnvName(const std::string &e) { return e.substr(0, e.find('=')); }

std::vector<std::string> ChildEnv(const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
  for (const std::string &c : changes) {
    const std::string name = EnvName(c);
    std::erase_if(env, [&](const std::string &e) { return EnvName(e) == name; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

}  // namespace

pid_t SpawnProgram(const SpawnSpec &spec) {
  if (spec.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = ChildEnv(spec.env);
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Plan plan;
  plan.path = argv[0];
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.out_fd = spec.out_fd;
  plan.err_fd = spec.err_fd;
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.as_nobody = spec.as_nobody;
  plan.parent = spec.parent;
  sigemptyset(&plan.handled);
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
      sigaddset(&plan.handled, sig);
  }
  // No signal reaches the child before its handlers are reset.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &plan.mask);

#ifdef KMCP_TSAN
  // The race detector follows a forked child, not one sharing its memory.
  pid_t pid = fork();
  if (pid == 0) ChildMain(&plan);
  const int saved = errno;
#else
  // The exec needs little stack: argument and environment strings are read
  // from the parent's memory, which the child shares.
  constexpr size_t kStack = 64 * 1024;
  void *stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  if (stack != MAP_FAILED) {
    // CLONE_VFORK: this thread sleeps until the child has exec'd or ended,
    // so the plan and the stack stay valid as long as the child reads them.
    pid = clone(ChildMain, static_cast<char *>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  const int saved = errno;
  if (stack != MAP_FAILED) munmap(stack, kStack);
#endif
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  errno = saved;
  return pid;
}
