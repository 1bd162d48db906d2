// Runs that meet failures say so: one line on standard error per failed
// entry naming its path and the reason, the final summary, an exit status
// other than 0, and no trace line for what was not written. Values the run
// cannot take are refused before any work, naming the word.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace failures_e2e {
namespace {

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The run failed on `path` for `reason` and said so as a user reads it: one
// line naming both, the summary with the class, plain text for a pipe, and
// no trace line that claims the entry was written.
void ExpectReported(const KmcpResult &r, const std::string &path, const std::string &reason, int status,
                    const std::string &trace_of_path) {
  EXPECT_EQ(r.status, status) << r.err;
  int naming = 0;
  for (const std::string &line : SplitLines(r.err)) {
    if (line.find("[" + path + "]") == std::string::npos) continue;
    naming++;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
  }
  EXPECT_EQ(naming, 1) << r.err;
  EXPECT_NE(r.err.find("\nlast_errno=" + std::to_string(status) + " err: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << "colour on a pipe: " << r.err;
  EXPECT_EQ(r.err.find("(): "), std::string::npos) << "function names on the console: " << r.err;
  EXPECT_EQ(r.out.find("+ " + trace_of_path + "\n"), std::string::npos) << r.out;
}

void OpenForNobody(const std::string &dir) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(system(("chown -R 65534:65534 " + dir).c_str()), 0);
}

TEST(Failures, UnreadableSourceFileIsNamedAndTheRunEndsWithWarnings) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/ok", "1"}, {"src/secret", "2"}, "dst/"}));
  OpenForNobody(t.path());
  ASSERT_EQ(chmod((t / "src/secret").c_str(), 0), 0);
  KmcpOptions opt;
  opt.as_nobody = true;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"}, opt);
  ExpectReported(r, t / "src/secret", "Access denied", 2, t / "dst/secret");
  EXPECT_NE(r.err.find("\ni_fail_count=1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "+ " + (t / "dst/ok") + "\n");
  EXPECT_EQ(ReadFile(t / "dst/ok"), "1");
}

// The source's type wins at a name, but a directory that still holds
// entries is not removed by a copy: it is refused with its reason.
TEST(Failures, DirectoryWhereAFileGoesIsNamed) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "dst/", "dst/f/", {"dst/f/keep", "k"}}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
  ExpectReported(r, t / "dst/f", "Directory not empty", 2, t / "dst/f");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(t / "dst/f/keep"), "k");
}

TEST(Failures, ReadOnlyDestinationDirectoryIsNamed) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "dst/"}));
  OpenForNobody(t.path());
  ASSERT_EQ(chmod((t / "dst").c_str(), 0555), 0);
  KmcpOptions opt;
  opt.as_nobody = true;
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"}, opt);
  ExpectReported(r, t / "dst/f", "Access denied", 2, t / "dst/f");
  EXPECT_NE(r.err.find("\no_fail_count=1\n"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(t / "dst/f"));
}

// Deletes and directories that fail are named, and the trace shows only
// what was done: no "-" for a file still there, no "+" for a directory
// never made.
TEST(Failures, DeleteAndMkdirThatFailAreNotTraced) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/sub/", {"src/sub/x", "1"}, "src/new/", "dst/", "dst/sub/",
                                  {"dst/sub/x", "1"}, {"dst/sub/old", "2"}}));
  SetMtime(t / "src/sub/x", 1000000000);
  SetMtime(t / "dst/sub/x", 1000000000);
  OpenForNobody(t.path());
  ASSERT_EQ(chmod((t / "dst").c_str(), 0555), 0);
  ASSERT_EQ(chmod((t / "dst/sub").c_str(), 0555), 0);
  KmcpOptions opt;
  opt.as_nobody = true;
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"}, opt);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(PathExists(t / "dst/sub/old"));
  EXPECT_FALSE(PathExists(t / "dst/new"));
  EXPECT_EQ(r.out.find("- " + (t / "dst/sub/old")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("+ " + (t / "dst/new/")), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[" + (t / "dst/sub/old") + "]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[" + (t / "dst/new") + "]"), std::string::npos) << r.err;
  // The same run as a dry run traces the plan.
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops,dry_run"}, opt);
  EXPECT_NE(r.out.find("- " + (t / "dst/sub/old") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+ " + (t / "dst/new/\n")), std::string::npos) << r.out;
}

// A directory the run cannot enter or list is one failure: every step of
// it (its listing, its deletes, its files, its end) meets the refusal, and
// it is said once with its path and reason and counted once.
TEST(Failures, UnenterableDirectoryIsReportedOnce) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  struct Case {
    const char *mode;
    const char *locked;  // made mode 000 before the run
    const char *line;    // the one stderr line naming it ("%s": its path)
    const char *count;   // the summary's count of it
    int o_fail;          // and its count of failed entries
  };
  // A copy does not list the destination: entering it is what fails.
  const Case cases[] = {
      {"sync", "dst/secret", "list [%s] not done: Access denied.", "o_dir_fail_count=1", 0},
      {"cp", "dst/secret", "opendir [%s] error: Permission denied", "o_dir_fail_count=0", 1},
      {"sync", "src/secret", "list [%s] not done: Access denied.", "open_dir_fail_count=1", 0},
      {"cp", "src/secret", "list [%s] not done: Access denied.", "open_dir_fail_count=1", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.locked);
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/secret/", {"src/secret/f", "1"}, "src/secret/sub/", "dst/",
                                    "dst/secret/", {"dst/secret/old", "2"}}));
    OpenForNobody(t.path());
    ASSERT_EQ(chmod((t / c.locked).c_str(), 0), 0);
    KmcpOptions opt;
    opt.as_nobody = true;
    KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + (t / "src"), "of=" + (t / "dst")}, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    char want[1024];
    snprintf(want, sizeof want, c.line, (t / c.locked).c_str());
    std::vector<std::string> naming;
    for (const std::string &line : SplitLines(r.err))
      if (line.find("/secret") != std::string::npos) naming.push_back(line);
    EXPECT_EQ(naming, std::vector<std::string>{want}) << r.err;
    EXPECT_NE(r.err.find(std::string("\n") + c.count + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\no_fail_count=" + std::to_string(c.o_fail) + "\n"), std::string::npos) << r.err;
  }
}

// A directory the run cannot make is one failure, said with its path in
// brackets and the reason: nothing below it is tried, so no entry beneath
// it fails as "not found" (a user reads those as a second fault), and no
// status number reaches standard error.
TEST(Failures, DirectoryThatCannotBeMadeIsReportedOnce) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/sub/", {"src/sub/g", "1"}, "src/sub/inner/", {"src/sub/inner/f", "2"},
                                    "src/sub/inner/deep/", {"src/sub/inner/deep/h", "3"}, "dst/"}));
    OpenForNobody(t.path());
    ASSERT_EQ(chmod((t / "dst").c_str(), 0555), 0);
    KmcpOptions opt;
    opt.as_nobody = true;
    KmcpResult r = RunKmcp({mode, "if=" + (t / "src"), "of=" + (t / "dst")}, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> naming;
    for (const std::string &line : SplitLines(r.err))
      if (line.find("/sub") != std::string::npos) naming.push_back(line);
    const std::string op = std::string(mode) == "mode=cp" ? "mkdirs" : "mkdir";
    EXPECT_EQ(naming, std::vector<std::string>{op + " [" + (t / "dst/sub") + "] error: Permission denied"}) << r.err;
    EXPECT_EQ(r.err.find(" eno="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\no_fail_count=1\n"), std::string::npos) << r.err;
  }
}

// A small file system of its own, mounted for the test (root only).
class SmallFs {
 public:
  SmallFs(const std::string &dir, const char *options) : dir_(dir) {
    MakeDir(dir_);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallFs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() {
    return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(Failures, FullDiskIsNamedAndStopsTheRunAsDiskFull) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  SmallFs fs(t / "small", "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root and mount rights)";
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, {"src/big", std::string(256 * 1024, 'b')}}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "small/dst"), "flag=file_ops"});
  ExpectReported(r, t / "small/dst/big", "Disk is full", 5, t / "small/dst/big");
  EXPECT_NE(r.err.find("last_errno=5 err: disk full\n"), std::string::npos) << r.err;
}

TEST(Failures, ReadOnlyFileSystemIsNamedAndStopsTheRun) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  SmallFs fs(t / "ro", "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root and mount rights)";
  MakeDir(t / "ro/dst");
  if (!fs.remount_read_only()) GTEST_SKIP() << "the tmpfs could not be made read-only";
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "ro/dst"), "flag=file_ops"});
  ExpectReported(r, t / "ro/dst/f", "Read-only file system", 4, t / "ro/dst/f");
  // A destination root the run must make there: one line, as the user
  // wrote it, with the operation in words and no inner status number.
  KmcpOptions o;
  o.cwd = t.path();
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    r = RunKmcp({mode, "if=src", "of=ro/newdir"}, o);
    EXPECT_EQ(r.status, 4) << mode << ": " << r.err;
    EXPECT_EQ(r.err, "error: mkdirs [ro/newdir] (making the destination root): Read-only file system.\n") << mode;
  }
}

// A path the system cannot take is an entry the run did not do: named
// (cut-down names make the line long, not several), counted and a warning.
TEST(Failures, PathOverTheLimitIsNamedAndCounted) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  std::string deep = t / "src";
  MakeDir(deep);
  // Made from inside, as no full path of the deepest levels fits the system.
  const int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const std::string level(250, 'd');
  for (int i = 0; i < 18; i++) {
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  WriteFile("f", "x");
  ASSERT_EQ(fchdir(here), 0);
  close(here);
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("\ni_drop_name_too_long_count=1\n"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("last_errno=2 err: completed with warnings\n"), std::string::npos);
  // Below the limit the temp dir's own clean-up cannot reach.
  EXPECT_EQ(system(("rm -rf " + (t / "src") + " " + (t / "dst")).c_str()), 0);
}

TEST(Failures, RunWithoutFailuresIsSilent) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, "src/d/", {"src/d/b", "2"}}));
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    KmcpResult r = RunKmcp({mode, "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
}

// The copy never starts, the message names what was typed, the status is
// that of a usage error.
TEST(Failures, ValuesTheRunCannotTakeAreRefusedNamingTheWord) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a.c", "1"}, {"src/b.h", "2"}}));
  const std::string too_long(5000, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"param=max_rate=abc"}, "invalid value [max_rate=abc]: max_rate takes bytes per second"},
      {{"param=file_mode=9&max_rate=1M"},
       "invalid value [file_mode=9]: file_mode takes an octal mode from 0 to 7777\n"},
      // A key without its value, or a piece that is no pair ahead of the
      // rate, is no run without the rate asked for.
      {{"param=max_rate"}, "invalid param [max_rate]: param= takes KEY=VALUE pairs"},
      {{"param=dir_mode&max_rate=1M"}, "invalid param [dir_mode]: param= takes KEY=VALUE pairs"},
      {{"param==5"}, "invalid param [=5]: param= takes KEY=VALUE pairs"},
      {{"level=bogus"}, "error: invalid level [bogus]: the levels are verb, dbg, info, noti, warn, err, crit\n"},
      {{"filter=" + too_long}, "error: filter item too long (5000 bytes) [" + too_long.substr(0, 64) + "...]\n"},
      {{"filter=*.c," + too_long}, "filter item too long (5000 bytes)"},
      {{"bs=abc"}, "invalid bs [abc]"},
      {{"bs=0"}, "invalid bs [0]"},
      {{"mode=sync", "bs=100000"}, "invalid bs [100000]"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_FALSE(PathExists(t / "dst")) << c.args[0];
  }
}

// Runs kmcp with standard error on a terminal (standard output to
// /dev/null); what the terminal received. With stop_after_ms, SIGINT goes
// to the run that long after its start.
std::string RunOnTerminal(const std::vector<std::string> &args, int *status, int stop_after_ms = -1) {
  *status = -1;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "<no pty>";
  const std::string slave = ptsname(master);
  // An 80-column terminal, as a console or a default window has.
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ioctl(master, TIOCSWINSZ, &ws);
  const pid_t parent = ForkingParent();
  const pid_t pid = fork();
  if (pid == 0) {
    EndWithParent(parent);
    const int s = open(slave.c_str(), O_RDWR);
    const int null = open("/dev/null", O_WRONLY);
    if (s < 0 || null < 0) _exit(126);
    dup2(null, 1);
    dup2(s, 2);
    setenv("TZ", "UTC", 1);
    unsetenv("KM_SH_DBG");
    std::vector<std::string> argv_s{KMCP_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::thread stopper;
  if (stop_after_ms >= 0)
    stopper = std::thread([pid, stop_after_ms] {
      usleep(static_cast<useconds_t>(stop_after_ms) * 1000);
      kill(pid, SIGINT);
    });
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    seen.append(buf, static_cast<size_t>(n));
  }
  int wst = 0;
  waitpid(pid, &wst, 0);
  if (stopper.joinable()) stopper.join();
  close(master);
  if (WIFEXITED(wst)) *status = WEXITSTATUS(wst);
  return seen;
}

// The line redrawn in place is for a terminal, and never for a pipe.
TEST(Failures, ProgressLineOnlyOnATerminal) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  WriteFile(t / "src/big", std::string(3 * 1024 * 1024, 'p'));
  const std::vector<std::string> args = {"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "bs=64K",
                                         "param=max_rate=1M"};
  int status = -1;
  const std::string term = RunOnTerminal(args, &status);
  EXPECT_EQ(status, 0) << term;
  EXPECT_NE(term.find(" files  "), std::string::npos) << term;
  EXPECT_NE(term.find("/3.0 MiB  "), std::string::npos) << term;
  // Each redraw fits the 80 columns, so none wraps into a new line.
  for (size_t at = term.find('\r'); at != std::string::npos; at = term.find('\r', at + 1)) {
    const size_t end = term.find_first_of("\r\n", at + 1);
    const size_t width = (end == std::string::npos ? term.size() : end) - at - 1;
    EXPECT_LE(width, 79u) << term.substr(at + 1, width);
  }
  // The last thing on the terminal is true: the final counts, drawn once
  // more at the end and ended with a line end.
  const size_t fin = term.rfind("\r1/1 files  3.0/3.0 MiB  ");
  ASSERT_NE(fin, std::string::npos) << term;
  EXPECT_EQ(term.find('\r', fin + 1), term.size() - 2) << term.substr(fin);
  EXPECT_EQ(term.substr(term.size() - 2), "\r\n");
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst2"), "bs=64K", "param=max_rate=1M"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A run stopped midway leaves no frame that shows its lists cut short as
// done ("4/4 files  16.0/16.0 MiB"): the line is blanked and ended, and the
// summary says how far the run got.
TEST(Failures, StoppedRunLeavesNoFrameThatCountsItDone) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  for (const char *f : {"a", "b", "c", "d"}) WriteFile(t / (std::string("src/") + f), std::string(4 << 20, 'p'));
  int status = -1;
  const std::string term = RunOnTerminal(
      {"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "bs=64K", "param=max_rate=2M"}, &status, 2500);
  EXPECT_EQ(status, 7) << term;
  const size_t summary = term.find("total_open=");
  ASSERT_NE(summary, std::string::npos) << term;
  // The last frame before the summary: blanks between two carriage returns.
  const size_t end = term.rfind("\r\n", summary);
  ASSERT_NE(end, std::string::npos) << term;
  const size_t start = term.rfind('\r', end - 1);
  ASSERT_NE(start, std::string::npos) << term;
  EXPECT_EQ(term.substr(start + 1, end - start - 1).find_first_not_of(' '), std::string::npos)
      << term.substr(start);
  EXPECT_EQ(term.find("4/4 files  16.0/16.0 MiB"), std::string::npos) << term;
  EXPECT_NE(term.find("last_errno=7 err: user cancel"), std::string::npos) << term;
}

}  // namespace
}  // namespace failures_e2e
