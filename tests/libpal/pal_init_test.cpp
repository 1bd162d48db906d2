// Platform start-up and shut-down change process-wide state (signal
// dispositions, limits, the default log context), so every case runs in a
// forked child and reports through its exit status.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_fd.h"
#include "libpal/pal.h"
#include "libpal/rt/tframe/app.h"
#include "libpal/vfile/vfile.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Gives the position of the first captured record that contains needle, or npos. npos is the
// largest size_t, so test for it before comparing positions.
size_t IndexOf(const LogCapture &cap, const std::string &needle) {
  for (size_t i = 0; i < cap.lines().size(); ++i)
    if (cap.lines()[i].find(needle) != std::string::npos) return i;
  return std::string::npos;
}

// The record "==>" as the log routine ends it.
bool IsStartLine(const std::string &line) { return line == "==>" || line == "==>\n"; }

// Start-up runs once per process: a child forked after an earlier test of
// this process already started the platform cannot show a first start-up.
constexpr int kAlreadyStarted = 77;

// The check runs in the child, which inherits the parent's state through the fork. A case gives
// each failed check its own number, so the exit status names the step; 77 must stay free for the
// early return.
ChildEnd RunFresh(const std::function<int()> &fn) {
  return RunInChild([&]() -> int { return pl_is_inited() ? kAlreadyStarted : fn(); });
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test. Use it before checking end, since 77 would fail that check, and put no else
// after its open if.
#define SKIP_IF_STARTED(end)                                                     \
  if ((end) == ChildEnd::Exited(kAlreadyStarted))                               \
    GTEST_SKIP() << "the platform was started in this process by an earlier test"

}  // namespace

TEST(PlInit, RunsEveryStepOnceAndFillsTheApplicationRecordLast) {
  ChildEnd end = RunFresh([]() -> int {
    unsetenv("KM_LOG_LEVEL");
    umask(077);
    {
      LogCapture cap;
      const time_t before = time(NULL);
      if (pl_init() != 0) return 1;
      if (cap.lines().empty() || !IsStartLine(cap.lines()[0])) return 2;
      // The page size is learnt after the log level step and before the
      // standard streams exist.
      if (IndexOf(cap, "pagesize=") == std::string::npos) return 3;
      if (g_app.inited != 1 || std::string(g_app.os_name) != "linux" || std::string(g_app.arch_name) != "mipsel" ||
          g_app.os_id != 2 || g_app.arch_id != 21)
        return 4;
      if (g_app.hostname[0] == '\0' || g_app.stime < (uint64_t)before || g_app.stime > (uint64_t)os_time_sec() ||
          g_app.bid > g_app.stime || g_app.start_ms == 0)
        return 5;
      if (km_stdin == nullptr || km_stdout == nullptr || km_stderr == nullptr) return 6;
      if (pl_get_std_handle(0) == nullptr || pl_get_std_handle(2) == nullptr) return 7;
      // umask can only be read by setting it, so the expected value is passed in and the old one
      // compared. The 077 set before start-up shows that pl_init made the change.
      if (umask(022) != 022) return 8;
      struct rlimit rl;
      for (int res : {RLIMIT_NOFILE, RLIMIT_FSIZE, RLIMIT_LOCKS})
        if (getrlimit(res, &rl) != 0 || rl.rlim_cur != rl.rlim_max) return 17;  // raised as far as allowed
      struct sigaction sa;
      // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
      // process.
      if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return 9;
      for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1}) {
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != os_panic_handler) return 10;
        if (!(sa.sa_flags & SA_RESTART)) return 11;
      }
      if (sigaction(SIGCHLD, nullptr, &sa) != 0 || sa.sa_handler == os_panic_handler) return 12;
      if (!pl_is_inited()) return 13;

      cap.clear();
      VFILE *out = km_stdout;
      // Zeroed as a marker: a second run of the step that fills the record would set it to 1
      // again. The repeated pl_init may log its start line but nothing else.
      g_app.inited = 0;
      if (pl_init() != 0) return 14;
      if (cap.lines().size() != 1 || !IsStartLine(cap.lines()[0])) return 15;
      if (km_stdout != out || g_app.inited != 0) return 16;  // no step ran again
    }
    return 0;
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PlInit, LogLevelFromTheEnvironmentAppliesFromTheStart) {
  struct Case {
    const char *value;
    int level_after;       // level of the default context after start-up
    bool page_size_logged; // the verb record of a later step got through
  };
  // The page size is logged at verb level, so warn and dbg hold it back. An unknown or unset value
  // keeps the level already in force, the LOG2_VERB given to the capture below.
  const Case cases[] = {
      {"warn", LOG2_WARN, false},
      {"dbg", LOG2_DBG, false},
      {"verb", LOG2_VERB, true},
      {"bogus", LOG2_VERB, true},  // reported by the level routine, old level kept
      {nullptr, LOG2_VERB, true},
  };
  for (const Case &c : cases) {
    ChildEnd end = RunFresh([&]() -> int {
      if (c.value)
        setenv("KM_LOG_LEVEL", c.value, 1);
      else
        unsetenv("KM_LOG_LEVEL");
      LogCapture cap(LOG2_VERB);
      pl_init();
      if (cap.lines().empty() || !IsStartLine(cap.lines()[0])) return 1;
      if (log2_get_level(NULL) != c.level_after) return 2;
      if ((IndexOf(cap, "pagesize=") != std::string::npos) != c.page_size_logged) return 3;
      if (g_app.inited != 1) return 4;
      return 0;
    });
    SKIP_IF_STARTED(end);
    EXPECT_EQ(end, ChildEnd::Exited(0)) << (c.value ? c.value : "(unset)");
  }
}

TEST(PlExit, WithoutStartUpDoesNothing) {
  ChildEnd end = RunFresh([]() -> int {
    if (pl_exit() != 0) return 1;
    LogCapture cap;
    // A shut-down that did run would close the default log context and make this return -1, as the
    // next test shows.
    if (log2_printf(NULL, LOG2_INFO, "pal", __FILE__, __LINE__, __func__, "still here") != 0) return 2;
    if (!cap.contains("still here")) return 3;
    return 0;
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PlExit, TakesTheServicesDownAndALaterStartUpRunsAgain) {
  ChildEnd end = RunFresh([]() -> int {
    unsetenv("KM_LOG_LEVEL");
    pl_init();
    if (km_stdout == nullptr || pl_get_std_handle(1) == nullptr) return 1;
    if (pl_exit() != 0) return 2;
    if (pl_is_inited()) return 3;
    if (km_stdin != nullptr || km_stdout != nullptr || km_stderr != nullptr) return 4;
    if (pl_get_std_handle(1) != nullptr) return 5;
    // The default log context is closed: records return at once.
    if (log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "gone") != -1) return 6;
    if (pl_exit() != 0) return 7;  // a second shut-down does nothing
    // Cleared so that the 1 expected below can only come from the second start-up.
    g_app.inited = 0;
    pl_init();
    if (!pl_is_inited() || km_stdout == nullptr || pl_get_std_handle(1) == nullptr || g_app.inited != 1) return 8;
    return 0;
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PlExit, ExitProcessShutsDownAndRunsExitHandlers) {
  TempDir dir;
  const std::string marker = dir / "marker";
  // atexit takes a plain function, so the handler cannot capture the path and reads it from a
  // static, set before the fork so that the child has it.
  static std::string s_marker;
  s_marker = marker;
  ChildEnd end = RunFresh([]() -> int {
    pl_init();
    atexit([] {
      // Exit handlers run after the platform went down.
      FILE *f = fopen(s_marker.c_str(), "w");
      if (f) {
        fputs(pl_is_inited() ? "up" : "down", f);
        fclose(f);
      }
    });
    // Does not return, so the lambda has no return statement. The exit status carries the 7, which
    // is why the handler reports through a file.
    pl_exit_process(7);
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(7));
  EXPECT_EQ(ReadFile(marker), "down");
  EXPECT_EQ(RunInChild([]() -> int { os_exit_now(9); }), ChildEnd::Exited(9));
}

TEST(PlInit, FirstStreamOpenStartsThePlatform) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  const std::string path = dir / "f";
  ChildEnd end = RunFresh([&]() -> int {
    unsetenv("KM_LOG_LEVEL");
    LogCapture cap;
    VFILE *f = kmopen(path.c_str(), "r");
    if (!f) return 1;
    const size_t warn = IndexOf(cap, "pl_init must call..");
    const size_t start = IndexOf(cap, "==>");
    // The open must log its warning first and only then start the platform, so the warning has to
    // stand before the start line.
    if (warn == std::string::npos || start == std::string::npos || start < warn) return 2;
    if (!pl_is_inited() || g_app.inited != 1 || !km_stdout) return 3;
    kmclose(f);
    return 0;
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(PlInit, LayerClosedWithoutShutDownComesBackWithoutASecondStartUp) {
  ChildEnd end = RunFresh([]() -> int {
    unsetenv("KM_LOG_LEVEL");
    pl_init();
    // Closes only the stream layer; the platform stays started. The next open brings the standard
    // streams back with the warning but no start line. The capture begins after pl_init so that
    // the first start line is not counted.
    kmfile_exit();
    LogCapture cap;
    VFILE *f = kmopen("/dev/null", "r");
    if (!f) return 1;
    if (!cap.contains("pl_init must call..") || cap.contains("==>")) return 2;
    if (!km_stdout) return 3;
    kmclose(f);
    return 0;
  });
  SKIP_IF_STARTED(end);
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsGetHostname, EmptyAndPlaceholderNamesBecomeNone) {
  struct Case {
    const char *set;
    int size;
    const char *want;
  };
  // Size 5 leaves room for four characters and the terminator, so longname is cut to long.
  const Case cases[] = {
      {"", 128, "none"}, {"(none)", 128, "none"}, {"box1", 128, "box1"}, {"longname", 5, "long"},
  };
  for (const Case &c : cases) {
    ChildEnd end = RunInChild([&]() -> int {
      // A private host name: the machine's own stays untouched.
      if (unshare(CLONE_NEWUTS) != 0) return 100;
      if (sethostname(c.set, strlen(c.set)) != 0) return 101;
      char buf[128];
      memset(buf, 'x', sizeof buf);
      if (os_get_hostname(buf, c.size) != buf) return 1;
      return std::string(buf) == c.want ? 0 : 2;
    });
    if (end == ChildEnd::Exited(100) || end == ChildEnd::Exited(101))
      GTEST_SKIP() << "no private UTS namespace here to set a host name in";
    EXPECT_EQ(end, ChildEnd::Exited(0)) << "[" << c.set << "] size " << c.size;
  }
}

TEST(OsGetConfPath, PrefersTheConfDirectoryBesideTheExecutable) {
  char exe_dir[4096];
  ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof exe_dir), 0);
  const std::string conf = std::string(exe_dir) + "conf";
  struct stat st;
  // The test makes and removes this directory itself beside the running executable, so one already
  // there is left alone.
  if (stat(conf.c_str(), &st) == 0) GTEST_SKIP() << conf << " already exists";
  char out[4096];
  EXPECT_STREQ(os_get_conf_path(out, "kmcp.ini"), (std::string(exe_dir) + "kmcp.ini").c_str());
  ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
  // No kmcp.ini is put into conf: the directory alone decides the path.
  EXPECT_STREQ(os_get_conf_path(out, "kmcp.ini"), (conf + "/kmcp.ini").c_str());
  // Reached even if the check above failed, since EXPECT goes on; a directory left behind would
  // make the next run skip.
  rmdir(conf.c_str());
}

TEST(OsSigIsExit, OnlyTheThreeTerminationSignals) {
  // SIGHUP and SIGKILL also end a process by default but do not count, and neither does 0, which
  // is no signal.
  const std::pair<int, int> cases[] = {{SIGINT, 1},  {SIGQUIT, 1}, {SIGTERM, 1}, {SIGHUP, 0},
                                       {SIGUSR1, 0}, {SIGSEGV, 0}, {SIGKILL, 0}, {0, 0}};
  for (auto [sig, want] : cases) EXPECT_EQ(os_sig_is_exit(sig), want) << sig;
}
