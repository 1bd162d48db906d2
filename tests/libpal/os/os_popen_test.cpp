/*
 * Exercises the starting of child processes and the collecting of what they leave behind. The
 * popen calls return a record with the child's pid and a descriptor; os_perrno_wait fetches the
 * result into that record and os_pclose ends it, while the output calls do the whole sequence and
 * hand back texts. The sh form goes through a shell and the argv form splits the words itself.
 * Later tests cover wait statuses, resource limits and lookups by pid or executable. Calls that
 * change the process itself run in a forked child.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_popen.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Texts from the command calls, freed with os_free.
struct Texts {
  char *out = nullptr;
  char *err = nullptr;
  ~Texts() {
    os_free(out);
    os_free(err);
  }
  // A null text means that nothing was printed. It is shown as a marker because a std::string must
  // not be built from a null pointer.
  std::string o() const { return out ? out : "<null>"; }
  std::string e() const { return err ? err : "<null>"; }
};

// A child that keeps running until killed; killed and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(const char *const *argv) {
    pid_ = fork();
    if (pid_ == 0) {
      // Its own process group, so that the end of the test also ends what a
      // shell child started: an orphaned grandchild would keep the test
      // program's output pipe open, and the runner waiting for it, until it
      // exits on its own.
      setpgid(0, 0);
      // Copies of the test program's pipes would otherwise stay open for as long as this child
      // runs.
      for (int fd = 3; fd < 256; fd++) close(fd);
      execv(argv[0], const_cast<char *const *>(argv));
      // _exit skips the exit handlers and buffered output copied from the test program.
      _exit(127);
    }
    // Parent and child both set the group, because either may run first. Once the constructor
    // returns the group exists, so the kill of -pid_ finds it even if the child has not run yet.
    // If the child has already called exec, this call fails, but then the child has set the group
    // itself.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls until the child runs `exe` and its arguments are in place (exec
// switches the executable before it sets up the arguments), up to five
// seconds.
bool WaitForExec(pid_t pid, const char *exe) {
  char want[PATH_MAX];
  // /bin/sh is often a link, while the executable reported for a process is the resolved file, so
  // the wanted path is resolved too.
  if (realpath(exe, want) == nullptr) return false;
  for (int i = 0; i < 5000; i++) {
    char buf[4096] = "", args[4096] = "";
    if (os_pid_get_exe((unsigned)pid, buf) == 0 && strcmp(buf, want) == 0 &&
        os_pid_get_cmdline((unsigned)pid, args, (int)sizeof args) == 0 && args[0] != '\0') {
      return true;
    }
    os_msleep(1);
  }
  return false;
}

}  // namespace

TEST(OsPopen, ModeOtherThanReadOrWriteIsRefusedBeforeAnythingRuns) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::string cmd = "touch " + marker;
  for (const char *mode : {"rw", "x", "", "R", "w+"}) {
    errno = 0;
    EXPECT_EQ(os_popen(cmd.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
    EXPECT_EQ(os_popen_argv(cmd.c_str(), mode), nullptr) << mode;
  }
  // Gives a command that was started by mistake time to leave its marker.
  os_msleep(50);
  EXPECT_FALSE(PathExists(marker));
}

TEST(OsPopen, ShellOutputSplitsStdoutStderrAndExitCode) {
  Texts t;
  EXPECT_EQ(os_popen_output_sh("echo out line; echo err line >&2; exit 3", 0, &t.out, &t.err), 3);
  EXPECT_EQ(t.o(), "out line\n");
  EXPECT_EQ(t.e(), "err line\n");
}

TEST(OsPopen, CommandPrintingNothingGivesNullTexts) {
  Texts t;
  EXPECT_EQ(os_popen_output_sh("true", 0, &t.out, &t.err), 0);
  EXPECT_EQ(t.out, nullptr);
  EXPECT_EQ(t.err, nullptr);
}

TEST(OsPopen, OutputWithoutReceiversIsStillCollectedAndFreed) {
  EXPECT_EQ(os_popen_output_argv("sh -c 'echo x; exit 4'", 0, nullptr, nullptr), 4);
}

// A command that writes more error text than a pipe holds before it closes
// its output must not stall the collection.
TEST(OsPopen, LargeErrorTextBeforeOutputEndsDoesNotStall) {
  Texts t;
  // A Linux pipe holds 65536 bytes by default, so most of the 200000 error bytes cannot be written
  // until someone reads them. A collector that first read standard output to its end would wait
  // for "done" while the command waited for room.
  EXPECT_EQ(os_popen_output_sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done", 0, &t.out,
                               &t.err),
            0);
  EXPECT_EQ(t.o(), "done\n");
  EXPECT_EQ(t.e(), std::string(200000, 'e'));
}

TEST(OsPopen, ProgramThatDoesNotExistEndsWithEnoent) {
  // The fork succeeds, so the call returns a record. The failed exec shows only later, as the
  // child's result.
  os_popen_t *p = os_popen_argv("/nonexistent/kmcp-no-such-program arg", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_perrno_wait(p, 5000), ENOENT);
  os_pclose(p);

  Texts t;
  EXPECT_EQ(os_popen_output_argv("kmcp-no-such-program-on-path", 0, &t.out, &t.err), ENOENT);
}

TEST(OsPopen, ArgvFormOfAnEmptyCommandEndsLikeAMissingProgram) {
  os_popen_t *p = os_popen_argv("", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_perrno_wait(p, 5000), ENOENT);
  os_pclose(p);
}

TEST(OsPopen, ArgvFormPassesQuotedWordsWithoutAShell) {
  Texts t;
  // Quotes are removed and "a b" stays one word, but $HOME arrives unexpanded because no shell
  // sees it. printf repeats its format for each argument.
  EXPECT_EQ(os_popen_output_argv("printf '%s|' \"a b\" $HOME", 0, &t.out, &t.err), 0);
  EXPECT_EQ(t.o(), "a b|$HOME|");
}

TEST(OsPopen, ChildKilledBySignalGivesSignalNumberAndRecord) {
  LogCapture cap;
  os_popen_t *p = os_popen_argv("sleep 30", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_kill_pid(p->pid), 1);
  EXPECT_EQ(os_perrno_wait(p, 5000), SIGKILL);
  EXPECT_EQ(p->exited, 1);
  const std::string want = "[sleep 30] pid=" + std::to_string(p->pid) + " killed by the " +
                           std::to_string(SIGKILL) + " signal";
  EXPECT_TRUE(cap.contains(want)) << cap.text();
  // The collected result stays in the record.
  EXPECT_EQ(os_perrno_wait(p, 0), SIGKILL);
  os_pclose(p);
}

// A result of -1 means that the time ran out: with 0 the call looks once, with 20 it waits a
// little, and with -1 as the timeout it waits for as long as the child runs. Running out of time
// neither kills the child nor marks it as exited.
TEST(OsPopen, WaitTimesOutAndLeavesTheChildRunning) {
  LogCapture cap;
  os_popen_t *p = os_popen_argv("sleep 30", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_perrno_wait(p, 0), -1);
  EXPECT_TRUE(cap.contains("waitpid pid=" + std::to_string(p->pid) + " timeout_ms=0..."))
      << cap.text();
  EXPECT_EQ(os_perrno_wait(p, 20), -1);
  EXPECT_EQ(p->exited, 0);
  EXPECT_EQ(os_pid_is_alive((unsigned)p->pid), 1);
  EXPECT_EQ(os_kill_pid(p->pid), 1);
  EXPECT_EQ(os_perrno_wait(p, -1), SIGKILL);
  os_pclose(p);
}

TEST(OsPopen, WriteModeFeedsTheCommandsInput) {
  TempDir dir;
  const std::string file = dir / "fed";
  os_popen_t *p = os_popen(("cat > " + file).c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(write(p->fd, "fed text", 8), 8);
  // Closing ends cat's input, and os_pclose also waits for cat to finish. The file can therefore
  // be read straight away.
  os_pclose(p);
  EXPECT_EQ(ReadFile(file), "fed text");
}

// Files and sockets alike, wherever they sit below the descriptor limit.
TEST(OsPopen, ChildInheritsNoDescriptorAboveTwo) {
  int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // 255 and 256 sit on either side of a limit that a fixed closing loop might use, and 1000 is far
  // past it. Odd targets get the socket, so 255 is the socket case.
  for (int target : {200, 255, 256, 300, 1000}) {
    SCOPED_TRACE(target);
    // dup2 leaves close-on-exec off on the new number, so the descriptor would reach the command
    // unless the library closes it.
    ASSERT_EQ(dup2(target % 2 == 0 ? file : sock, target), target);
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(target);
    Texts sh, argv;
    EXPECT_EQ(os_popen_output_sh((probe + " && echo open || echo closed").c_str(), 0, &sh.out, &sh.err), 0);
    EXPECT_EQ(sh.o(), "closed\n");
    // The single quotes keep $$ for the inner shell, which then looks at its own descriptors.
    EXPECT_EQ(os_popen_output_argv(("sh -c '" + probe + " && echo open || echo closed'").c_str(), 0, &argv.out,
                                   &argv.err),
              0);
    EXPECT_EQ(argv.o(), "closed\n");
    EXPECT_EQ(os_system((probe + " && exit 3 || exit 0").c_str()), 0);
    close(target);
  }
  close(sock);
  close(file);
}

TEST(OsFdReadText, ReadsAcrossChunksAndANulEndsItsChunk) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(10000, 'z');
  // 10000 bytes fit into the pipe, so this write finishes before anyone reads. Closing the write
  // end then gives the reader its end of file.
  ASSERT_EQ(write(fds[1], big.data(), big.size()), (ssize_t)big.size());
  close(fds[1]);
  char *text = os_fd_read_text(fds[0]);
  close(fds[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), big);
  os_free(text);

  ASSERT_EQ(pipe(fds), 0);
  // The five bytes arrive as one chunk, and what follows the NUL in it is dropped.
  ASSERT_EQ(write(fds[1], "ab\0cd", 5), 5);
  close(fds[1]);
  text = os_fd_read_text(fds[0]);
  close(fds[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab");
  os_free(text);

  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  EXPECT_EQ(os_fd_read_text(fds[0]), nullptr);
  close(fds[0]);
  EXPECT_EQ(os_fd_read_text(-1), nullptr);
}

TEST(OsPopen, ReadOutThenErrOfARunningRecord) {
  os_popen_t *p = os_popen("echo o; echo e >&2", "r");
  ASSERT_NE(p, nullptr);
  Texts t;
  // Reading one stream to its end before the other works here because each carries only two bytes.
  t.out = os_popen_read_out(p);
  t.err = os_popen_read_err(p);
  EXPECT_EQ(t.o(), "o\n");
  EXPECT_EQ(t.e(), "e\n");
  EXPECT_EQ(os_perrno_wait(p, 5000), 0);
  EXPECT_EQ(os_pclose(p), 0);
  EXPECT_EQ(os_pclose(nullptr), 0);
}

// The statuses are built by hand in the Linux wait layout. An exit code sits in the second byte,
// so 7 << 8 gives 7. A killing signal sits in the low seven bits, and 0x80 beside it marks a core
// dump and must not change the result. A low byte of 0x7f means stopped, with the signal in the
// second byte. 0xffff is the status of a continued process, which is neither an end nor a stop and
// gives -1.
TEST(OsWaitpidStatus, StatusesGiveResultsAndRecords) {
  // Signal numbers differ between architectures (SIGSTOP is 19 on x86, 23 on
  // MIPS): the records are built from the constants.
  auto rec = [](const char *what, int sig) {
    return "[job] pid=42 " + std::string(what) + " by the " + std::to_string(sig) + " signal";
  };
  struct Case {
    int status;
    int result;
    std::string record;  // empty: nothing logged
  } cases[] = {
      {0, 0, ""},
      {7 << 8, 7, ""},
      {255 << 8, 255, ""},
      {SIGTERM, SIGTERM, rec("killed", SIGTERM)},
      {SIGSEGV | 0x80, SIGSEGV, rec("killed", SIGSEGV)},
      {(SIGSTOP << 8) | 0x7f, SIGSTOP, rec("stop", SIGSTOP)},
      {0xffff, -1, "[job] pid=42 wait_ret status=0xffff"},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    EXPECT_EQ(os_waitpid_status_2_eno(42, c.status, "job"), c.result) << c.status;
    if (!c.record.empty()) {
      EXPECT_TRUE(cap.contains(c.record)) << cap.text();
    } else {
      EXPECT_TRUE(cap.lines().empty()) << cap.text();
    }
  }
  LogCapture cap;
  // A null name leaves the brackets empty.
  EXPECT_EQ(os_waitpid_status_2_eno(1, SIGKILL, nullptr), SIGKILL);
  EXPECT_TRUE(cap.contains("[] pid=1 killed by the 9 signal")) << cap.text();
}

TEST(OsSystem, ExitCodeComesBackAndRawStatusFromSystem1) {
  EXPECT_EQ(os_system("exit 5"), 5);
  // The raw status keeps the code in its second byte: 5 << 8 is 1280.
  EXPECT_EQ(os_system1("exit 5"), 5 << 8);
  EXPECT_EQ(os_system("true"), 0);
}

TEST(OsUlimit, LimitThatCannotBeUnlimitedEndsAtItsHardValue) {
  ChildEnd end = RunInChild([]() -> int {
    // The soft limit starts below the hard one, so ending at 128 shows that it was raised.
    struct rlimit rl = {64, 128};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
    // Without the right to raise hard limits, unlimited is refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 11;
    // The hard limit of 128 cannot be lifted without the right to do so, yet the call still
    // answers 0 because it falls back to raising the soft limit.
    if (os_ulimit(RLIMIT_NOFILE) != 0) return 12;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 13;
    return rl.rlim_cur == 128 && rl.rlim_max == 128 ? 0 : 14;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsUlimit, LimitWithUnlimitedHardValueBecomesUnlimited) {
  ChildEnd end = RunInChild([]() -> int {
    struct rlimit rl = {0, RLIM_INFINITY};
    // Fails when the hard limit is already lower and may not be raised. Code 20 is kept for this,
    // so the parent can tell a machine that cannot run the test from a failure.
    if (setrlimit(RLIMIT_CORE, &rl) != 0) return 20;
    if (os_ulimit(RLIMIT_CORE) != 0) return 11;
    if (getrlimit(RLIMIT_CORE, &rl) != 0) return 12;
    return rl.rlim_cur == RLIM_INFINITY && rl.rlim_max == RLIM_INFINITY ? 0 : 13;
  });
  if (end == ChildEnd::Exited(20)) GTEST_SKIP() << "the core-size hard limit is not unlimited here";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsUlimit, UnknownResourceFailsWithRecord) {
  LogCapture cap;
  EXPECT_EQ(os_ulimit(9999), -1);
  EXPECT_TRUE(cap.contains("getrlimit [9999] error:")) << cap.text();
}

TEST(OsForkExec, ChildReportsAndExitsWithOne) {
  ChildEnd end = RunInChild([]() -> int {
    int err[2];
    if (pipe(err) != 0) return 10;
    // The grandchild's perror line goes to the pipe instead of the test's stderr.
    if (dup2(err[1], 2) != 2) return 11;
    // The process started here inherits the redirected standard error, writes its line there when
    // execl fails and exits with 1.
    if (os_fork_exec() != 0) return 12;
    int status = 0;
    if (wait(&status) < 0) return 13;
    char buf[64] = "";
    // Both copies of the write end must go before the read, or an empty pipe would block it
    // instead of giving end of file.
    close(err[1]);
    close(2);
    if (read(err[0], buf, sizeof buf - 1) <= 0) return 14;
    if (strncmp(buf, "execl failed", 12) != 0) return 15;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 0 : 16;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsPowerCtrl, UnknownRequestRunsNothing) {
  EXPECT_EQ(os_power_ctrl(3), 0);
  EXPECT_EQ(os_power_ctrl(-1), 0);
}

TEST(OsProcess, OwnProcessIsAliveAndNamesItsExecutable) {
  EXPECT_EQ(os_get_pid(), (int)getpid());
  EXPECT_EQ(os_pid_is_alive((unsigned)getpid()), 1);
  // Far above the highest process number Linux hands out, yet still positive as a signed pid, so
  // it names no process.
  EXPECT_EQ(os_pid_is_alive(0x7ffffff0u), 0);
  char exe[4096] = "", want[4096] = "";
  ASSERT_EQ(os_pid_get_exe((unsigned)getpid(), exe), 0);
  // readlink adds no terminator; the zero-filled buffer, with one byte held back, supplies it.
  ASSERT_GT(readlink("/proc/self/exe", want, sizeof want - 1), 0);
  EXPECT_STREQ(exe, want);
  EXPECT_EQ(os_pid_get_exe(0x7ffffff0u, exe), -1);
}

TEST(OsProcess, CommandLineQuotesOnlyArgumentsThatNeedIt) {
  // The ":" after sleep keeps the shell from replacing itself with sleep, so the executable stays
  // the shell while the test looks at it.
  const char *argv[] = {"/bin/sh", "-c",      "sleep 30; :", "a b", "plain", "q\"x\\y",
                        "",        "tab\there", "it's", nullptr};
  Sleeper child(argv);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(WaitForExec(child.pid(), "/bin/sh"));
  char out[512];
  ASSERT_EQ(os_pid_get_cmdline((unsigned)child.pid(), out, (int)sizeof out), 0);
  // A space, tab, semicolon or quote puts the argument in double quotes, with inner double quotes
  // and backslashes escaped; "-c" and "plain" stay bare.
  EXPECT_STREQ(out, "/bin/sh -c \"sleep 30; :\" \"a b\" plain \"q\\\"x\\\\y\" \"tab\there\" \"it's\"");

  // A text that does not fit is no success.
  errno = 0;
  EXPECT_EQ(os_pid_get_cmdline((unsigned)child.pid(), out, 10), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(os_pid_get_cmdline(0x7ffffff0u, out, (int)sizeof out), -1);
}

TEST(OsProcess, FindsProcessesByTheirExecutable) {
  const char *argv[] = {"/bin/sleep", "30", nullptr};
  Sleeper child(argv);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(WaitForExec(child.pid(), "/bin/sleep"));
  pl_array_u32_t *pids = os_find_pids_by_exe("sleep");
  ASSERT_NE(pids, nullptr);
  // Other sleep processes may be running on the machine, so the test looks for its own child in
  // the list and does not check the count.
  EXPECT_GE(pl_array_u32_find(pids, (uint32_t)child.pid()), 0);
  EXPECT_LT(pl_array_u32_find(pids, (uint32_t)getpid()), 0);
  pl_array_u32_free(pids);

  EXPECT_EQ(os_find_pids_by_exe("kmcp-no-such-program-on-path"), nullptr);
}
