// The panic handler ends or keeps the process, so every case runs in a
// forked child; records that must survive the child's end are read from its
// standard error, redirected to a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_panic.h"
#include "libpal/pal.h"
#include "libpal/rt/tframe/app.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// In the child: standard error (the console log output) goes to `path`.
bool StderrTo(const std::string &path) {
  // The file is emptied on each open, so a later child's text is not mixed with that of an earlier
  // one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = dup2(fd, 2) == 2;
  close(fd);
  return ok;
}

// Both are set inside a forked child, so the parent's copies stay 0 and each case starts fresh.
int g_seen_signal;
int g_proc_result;
// The result decides what follows: 0 takes the signal and the process goes on, while 1 or -1 hands
// it back to the handler's own branch.
int RecordingProc(int sig) {
  g_seen_signal = sig;
  return g_proc_result;
}

// Runs inside a signal handler, so it uses plain write, which is allowed there, and not stdio.
void CrashCallback(void) {
  static const char text[] = "crash callback ran\n";
  (void)!write(2, text, sizeof text - 1);
}

}  // namespace

// With inited at 0 both raises return and the child reaches its own return 0. Had the handler
// ended it, the exit code would be OS_PANIC_EXIT_TERM.
TEST(OsPanic, TerminationSignalIsIgnoredUntilStartUpFinished) {
  ChildEnd end = RunInChild([]() -> int {
    os_panic_init();
    g_app.inited = 0;
    raise(SIGTERM);
    raise(SIGINT);
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsPanic, TerminationSignalEndsTheProcessWith253AfterStartUp) {
  TempDir dir;
  const std::string err = dir / "err";
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    ChildEnd end = RunInChild([&]() -> int {
      if (!StderrTo(err)) return 1;
      os_panic_init();
      g_app.inited = 1;
      raise(sig);
      return 0;
    });
    EXPECT_EQ(end, ChildEnd::Exited(OS_PANIC_EXIT_TERM)) << sig;
    // The number and name come from the platform's constants and strsignal, so the text holds
    // wherever the test runs.
    const std::string want = "signo=" + std::to_string(sig) + " [" + strsignal(sig) + "] now exit!!";
    EXPECT_NE(ReadFile(err).find(want), std::string::npos) << ReadFile(err);
  }
}

// These signals come from raise, not from a real fault, so execution continues after the call once
// the handler returns. That lets even a taken SIGSEGV reach the return below. Result 2 would mean
// that the process survived without the procedure seeing the signal; in the declined cases the
// handler's exit code arrives instead.
TEST(OsPanic, PanicProcedureSeesEverySignalFirstAndMayTakeIt) {
  struct Case {
    int sig;
    int proc_result;
    ChildEnd want;
  };
  const Case cases[] = {
      {SIGTERM, 0, ChildEnd::Exited(0)},                    // taken: the process goes on
      {SIGTERM, 1, ChildEnd::Exited(OS_PANIC_EXIT_TERM)},   // declined: the handler's own branch
      {SIGSEGV, 0, ChildEnd::Exited(0)},
      {SIGABRT, -1, ChildEnd::Exited(OS_PANIC_EXIT_CRASH)},
  };
  for (const Case &c : cases) {
    ChildEnd end = RunInChild([&]() -> int {
      os_panic_init();
      g_app.inited = 1;
      g_app.panic_proc = RecordingProc;
      g_proc_result = c.proc_result;
      raise(c.sig);
      return g_seen_signal == c.sig ? 0 : 2;
    });
    EXPECT_EQ(end, c.want) << "signal " << c.sig << " proc result " << c.proc_result;
  }
}

TEST(OsPanic, OtherSignalsAreLoggedAsUnprocessedAndTheProcessGoesOn) {
  ChildEnd end = RunInChild([]() -> int {
    os_panic_init();
    g_app.inited = 1;
    LogCapture cap;
    raise(SIGUSR1);
    const std::string want = std::string("signo=") + std::to_string(SIGUSR1) + " [" + strsignal(SIGUSR1) +
                             "] unprocessed\n";
    // Comparing the whole list also rules out any extra record.
    return cap.lines() == std::vector<std::string>{want} ? 0 : 1;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

// The failed assertion logs its text and goes on as SIGSEGV, whose handler logs the signal, then
// the application info, and then runs the callback. The child ends inside the handler, so a
// capture in its memory would be lost with it; the parent reads the redirected standard error
// instead and compares the positions of the four texts.
TEST(OsPanic, FailedHardAssertionEndsWith254AfterTheCrashRecords) {
  TempDir dir;
  const std::string err = dir / "err";
  ChildEnd end = RunInChild([&]() -> int {
    if (!StderrTo(err)) return 1;
    os_panic_init();
    os_panic_set_proc(CrashCallback);
    g_app.app_ver = "1.0.8";
    PL_ASSERT_TXT(1 == 2, "one==two");
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(OS_PANIC_EXIT_CRASH));
  const std::string text = ReadFile(err);
  const size_t assert_at = text.find("expr[one==two]: assert failed");
  const size_t sig_at = text.find("signo=" + std::to_string(SIGSEGV) + " [" + strsignal(SIGSEGV) + "]");
  const size_t info_at = text.find("Info: os=linux app_arch=mipsel app_ver=1.0.8");
  const size_t cb_at = text.find("crash callback ran");
  ASSERT_NE(assert_at, std::string::npos) << text;
  ASSERT_NE(sig_at, std::string::npos) << text;
  ASSERT_NE(info_at, std::string::npos) << text;
  ASSERT_NE(cb_at, std::string::npos) << text;
  EXPECT_LT(assert_at, sig_at);
  EXPECT_LT(sig_at, info_at);
  EXPECT_LT(info_at, cb_at);
}

TEST(OsPanic, ChildExitIsReapedByTheHandler) {
  ChildEnd end = RunInChild([]() -> int {
    // The handler is installed directly, without os_panic_init, so this case covers the SIGCHLD
    // branch alone.
    signal(SIGCHLD, os_panic_handler);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(3);
    // A reaped child no longer answers kill(pid, 0); a zombie would.
    for (int i = 0; i < 400; ++i) {
      if (kill(pid, 0) != 0 && errno == ESRCH) return 0;
      usleep(5000);
    }
    return 2;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

// The child has just been forked and has no children, so the handler finds nothing to collect. The
// expected record lacks the word "unprocessed" that other signals get.
TEST(OsPanic, ChildSignalWithNothingToReapIsLogged) {
  ChildEnd end = RunInChild([]() -> int {
    LogCapture cap;
    os_panic_handler(SIGCHLD);
    const std::string want = "signo=" + std::to_string(SIGCHLD) + " [" + strsignal(SIGCHLD) + "]\n";
    return cap.lines() == std::vector<std::string>{want} ? 0 : 1;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

// The switch for core files lives in process memory, so it is turned on in a child and stays off
// for the other tests. Each step returns its own number, so a failed exit code names the step.
// With core files on, the crash must end by SIGSEGV itself and not by OS_PANIC_EXIT_CRASH, because
// the kernel writes a core only for a process that a signal kills.
TEST(OsPanicCoreDump, SetsThePatternAndLetsTheKernelEndACrash) {
  TempDir dir;
  const std::string pattern_file = dir / "core_pattern";
  const std::string cores = dir / "cores/sub";
  ChildEnd end = RunInChild([&]() -> int {
    if (os_panic_core_enabled()) return 1;
    if (os_panic_init_core_dump_at(cores.c_str(), pattern_file.c_str()) != 0) return 2;
    if (!os_panic_core_enabled()) return 3;
    struct rlimit rl;
    if (getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY || rl.rlim_max != RLIM_INFINITY) return 4;
    // The kernel fills in the pattern: %e is the program name, %p the process, %t the time and %c
    // the core size limit.
    if (ReadFile(pattern_file) != cores + "/%e-%p-%t-%c.core") return 5;
    // No core file from this test: only the handler's choice is under test.
    rl.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &rl) != 0) return 6;
    os_panic_init();
    pl_assert_abort();
  });
  EXPECT_EQ(end, ChildEnd::Killed(SIGSEGV));
  EXPECT_TRUE(PathExists(cores)) << "the core directory is made by the crash branch";
}

TEST(OsPanicCoreDump, DirectoryThatDoesNotFitLeavesCoreFilesOff) {
  TempDir dir;
  const std::string pattern_file = dir / "core_pattern";
  ChildEnd end = RunInChild([&]() -> int {
    // With the leading slash the path is 1101 characters long. The refusal must come before
    // anything changes: no pattern file is written and the switch stays off.
    const std::string long_dir(1100, 'd');
    if (os_panic_init_core_dump_at(("/" + long_dir).c_str(), pattern_file.c_str()) != -1) return 1;
    if (os_panic_core_enabled() || PathExists(pattern_file)) return 2;
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsPanicCoreDump, SetDumpDirIsForRootOnly) {
  // Static, because the lambda passed to RunAsNobody captures nothing and could not reach an
  // ordinary local.
  static int s_result;
  EXPECT_EQ(RunAsNobody(
                [](void *) -> int {
                  s_result = os_painc_set_dump_dir("/tmp/kmcp-cores", "kmcp");
                  return s_result == -1 && !os_panic_core_enabled() ? 0 : 1;
                },
                nullptr),
            0);
  if (geteuid() != 0) GTEST_SKIP() << "the root branch needs root";
  ChildEnd end = RunInChild([]() -> int {
    // For root, a null directory is accepted with 0 but does not turn core files on.
    if (os_painc_set_dump_dir(nullptr, "kmcp") != 0 || os_painc_set_dump_dir("", "kmcp") != 0) return 1;
    return os_panic_core_enabled() ? 2 : 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}
