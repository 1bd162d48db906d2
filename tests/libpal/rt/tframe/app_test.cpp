// The frame starts and stops the whole platform, so every case runs in a
// forked child; what must outlive the child is read from its standard error
// and output, redirected to files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_panic.h"
#include "libpal/pal.h"
#include "libpal/rt/tframe/app.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

bool RedirectTo(int fd, const std::string &path) {
  // O_TRUNC matters when a path is used twice: the configuration dump case redirects to the same
  // file in both rounds, and the second expects it empty.
  const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f < 0) return false;
  const bool ok = dup2(f, fd) == fd;
  close(f);
  return ok;
}

// Fills the fields the banner is built from and the default configuration name, but leaves os_name
// and arch_name as they are.
void SetIdentity() {
  g_app.app_name = "kmcp";
  g_app.app_ver = "1.0.8";
  g_app.app_ver_date = "2024-01-02";
  g_app.app_desc = "tree copy";
  g_app.app_conf_file = "kmcp.ini";
}

bool Trimmed(const std::string &line, const char *want) { return line == want || line == std::string(want) + "\n"; }

// At file scope because the exit procedure is a lambda without captures. The increments happen in
// the child and are checked there; the parent's copy never changes.
int g_exit_calls;

}  // namespace

TEST(AppOptInit, WithoutOptionProcedureStartsThePlatformAndRecordsTheCommandLine) {
  TempDir dir;
  const std::string err = dir / "err";
  ChildEnd end = RunInChild([&]() -> int {
    // A forked child inherits the parent's platform state. If that is already started, nothing
    // below would show what a first start does, so 77 is reported and becomes a skip.
    if (pl_is_inited()) return 77;
    if (!RedirectTo(2, err)) return 1;
    unsetenv("KM_LOG_LEVEL");
    // Clearing both variables means that values found later were set during app_opt_init and not
    // inherited from the shell.
    unsetenv("pid");
    unsetenv("proc_start_time");
    SetIdentity();
    char a0[] = "kmcp", a1[] = "-v", a2[] = "a b";
    char *argv[] = {a0, a1, a2, nullptr};
    LogCapture cap;
    if (app_opt_init(3, argv) != 0) return 2;
    if (cap.lines().size() < 2 || !Trimmed(cap.lines().front(), "==>") || !Trimmed(cap.lines().back(), "<=="))
      return 3;
    if (g_app.inited != 1 || !pl_is_inited()) return 4;
    // Each argument is followed by a blank, the last one too, and one that contains a blank is put
    // in quotes, so the expected text ends in a blank.
    if (std::string(g_app.cmdline) != "kmcp -v \"a b\" ") return 5;
    const char *pid = getenv("pid");
    if (pid == nullptr || std::string(pid) != std::to_string(getpid())) return 6;
    const char *start = getenv("proc_start_time");
    if (start == nullptr || strlen(start) != 14 || strspn(start, "0123456789") != 14) return 7;
    char name[64];
    if (std::string(os_thread_name_get(name, sizeof name)).rfind("main_", 0) != 0) return 8;
    return 0;
  });
  if (end == ChildEnd::Exited(77)) GTEST_SKIP() << "the platform was started in this process by an earlier test";
  EXPECT_EQ(end, ChildEnd::Exited(0));
  EXPECT_EQ(ReadFile(err), "") << "no option procedure: no banner";
}

TEST(AppOptInit, WithoutArgumentsLeavesTheCommandLineEmpty) {
  ChildEnd end = RunInChild([]() -> int {
    app_opt_init(0, nullptr);
    return g_app.cmdline[0] == '\0' ? 0 : 1;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(AppExit, RunsTheExitProcedureOnceAndShutsThePlatformDown) {
  ChildEnd end = RunInChild([]() -> int {
    app_opt_init(0, nullptr);
    g_app.exit_proc = [] { ++g_exit_calls; };
    g_app_opt.conf_path = os_strdup("/x/kmcp.ini");
    g_app_opt.dump_dir = os_strdup("cores");
    g_app_opt.quiet = 1;
    app_exit();
    if (g_exit_calls != 1 || g_app.exit_proc != nullptr) return 1;
    if (g_app_opt.conf_path != nullptr || g_app_opt.dump_dir != nullptr || g_app_opt.quiet != 0) return 2;
    if (pl_is_inited()) return 3;
    // A second call must find exit_proc cleared; if it ran the procedure again, the counter would
    // be 2 and the child would end with 4.
    app_exit();
    return g_exit_calls == 1 ? 0 : 4;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(AppBaner, NameOsAndArchJoinedThenVersionDateAndDescription) {
  // No child is used here, so g_app is put back for later tests. The check is an EXPECT, which
  // goes on after a failure and so still reaches the restore.
  const app_t saved = g_app;
  SetIdentity();
  g_app.os_name = "linux";
  g_app.arch_name = "mipsel";
  char out[256];
  EXPECT_STREQ(app_baner_str(out, sizeof out), "kmcp-linux-mipsel v1.0.8 (2024-01-02) - tree copy");
  g_app = saved;
}

TEST(AppOptSet, ShowsTheBannerAndEndsWith1WhenTheCheckFails) {
  TempDir dir;
  const std::string err = dir / "err";
  // Static, so the option procedure can read it without a capture; it is filled before the fork
  // and the child gets it with the rest of memory.
  static std::string s_conf;
  s_conf = dir / "missing.ini";
  ChildEnd end = RunInChild([&]() -> int {
    if (!RedirectTo(2, err)) return 2;
    unsetenv("KM_LOG_LEVEL");
    SetIdentity();
    g_app.app_notice = "notice line";
    g_app.opt_proc = [](int, char **) { g_app_opt.conf_path = os_strdup(s_conf.c_str()); };
    g_app.conf_proc = [](const char *path) { fprintf(stderr, "conf=[%s]\n", path); };
    g_app.start_proc = [] { fprintf(stderr, "started\n"); };
    g_app.check_proc = [] { return -1; };
    app_opt_init(0, nullptr);
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(1));
  const std::string text = ReadFile(err);
  const size_t conf = text.find("conf=[kmcp.ini]");  // missing file: the default name
  const size_t baner = text.find("kmcp-linux-mipsel v1.0.8 (2024-01-02) - tree copy\nnotice line\n");
  const size_t started = text.find("started\n");
  // npos is the largest size_t, so without these checks a missing banner would still satisfy the
  // first order comparison below.
  ASSERT_NE(conf, std::string::npos) << text;
  ASSERT_NE(baner, std::string::npos) << text;
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(conf, baner);
  EXPECT_LT(baner, started);
}

TEST(AppOptSet, ConfigurationDumpPrintsAndEndsWith0) {
  TempDir dir;
  const std::string out = dir / "out";
  struct Case {
    bool with_proc;
    const char *want;
  };
  for (const Case &c : {Case{true, "[conf]\nk=v\n"}, Case{false, ""}}) {
    ChildEnd end = RunInChild([&]() -> int {
      if (!RedirectTo(1, out)) return 2;
      SetIdentity();
      g_app.opt_proc = [](int, char **) {
        g_app_opt.conf_dump = 1;
        g_app_opt.quiet = 1;
      };
      // Without a dump procedure the request still ends the process with 0 and prints nothing,
      // which is the second round.
      if (c.with_proc) g_app.conf_dump_proc = [] { return os_strdup("[conf]\nk=v\n"); };
      g_app.start_proc = [] { _exit(3); };  // never reached
      app_opt_init(0, nullptr);
      return 4;
    });
    EXPECT_EQ(end, ChildEnd::Exited(0));
    EXPECT_EQ(ReadFile(out), c.want);
  }
}

TEST(AppOptSet, MissingIdentityIsAHardAssertion) {
  TempDir dir;
  const std::string err = dir / "err";
  ChildEnd end = RunInChild([&]() -> int {
    if (!RedirectTo(2, err)) return 2;
    SetIdentity();
    g_app.app_desc = nullptr;
    // The option procedure is needed for this case: WithoutArgumentsLeavesTheCommandLineEmpty sets
    // neither it nor an identity and still starts.
    g_app.opt_proc = [](int, char **) {};
    app_opt_init(0, nullptr);
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Exited(OS_PANIC_EXIT_CRASH));
  EXPECT_NE(ReadFile(err).find("expr[g_app.app_desc!=NULL]: assert failed"), std::string::npos) << ReadFile(err);
}
