// How the test programs start the programs they run (support/spawn.h): the
// child gets the asked environment, directory, identity and output, starts
// with no signal blocked and the default actions, and says by its exit code
// what it could not take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/spawn.h"

namespace {

struct SpawnRan {
  int status = -1;
  std::string out;
};

// Runs /bin/sh -c script under spec, its output into a file of t.
SpawnRan RunSpawnedShell(const TempDir &t, const std::string &script, SpawnSpec spec) {
  SpawnRan r;
  const std::string out = t / "out";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0) << out << ": " << strerror(errno);
  if (spec.argv.empty()) spec.argv = {"/bin/sh", "-c", script};
  spec.out_fd = fd;
  const pid_t pid = SpawnProgram(spec);
  close(fd);
  EXPECT_GT(pid, 0) << strerror(errno);
  if (pid <= 0) return r;
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFile(out);
  return r;
}

TEST(SpawnProgram, ChildGetsTheAskedEnvironmentDirectoryAndOutput) {
  TempDir t;
  MakeDir(t / "work");
  EnvGuard keep("KMCP_SPAWN_GONE", "there");
  struct Case {
    const char *what;
    const char *script;
    std::vector<std::string> env;
    bool in_work;
    std::string want;
  } cases[] = {
      {"set, set again and removed", "echo \"$A|$B|${KMCP_SPAWN_GONE-unset}\"",
       {"A=1", "B=x", "A=2", "KMCP_SPAWN_GONE"}, false, "2|x|unset\n"},
      {"the test's own environment otherwise", "echo \"${KMCP_SPAWN_GONE-unset}\"", {}, false, "there\n"},
      {"working directory", "pwd", {}, true, t / "work" + "\n"},
  };
  for (const Case &c : cases) {
    SpawnSpec spec;
    spec.env = c.env;
    if (c.in_work) spec.cwd = t / "work";
    const SpawnRan r = RunSpawnedShell(t, c.script, spec);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, c.want) << c.what;
  }
}

// A child left with the signals the parent blocks while it starts one
// would ignore the SIGTERM that stops a daemon. (Read by grep itself: a
// shell clears its mask when it starts.)
TEST(SpawnProgram, ChildStartsWithNoSignalBlocked) {
  TempDir t;
  SpawnSpec spec;
  spec.argv = {"/bin/grep", "^SigBlk", "/proc/self/status"};
  const SpawnRan r = RunSpawnedShell(t, "", spec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\n");
}

TEST(SpawnProgram, ChildRunsAsNobodyWithNoExtraGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
  SpawnSpec spec;
  spec.as_nobody = true;
  spec.parent = ForkingParent();
  const SpawnRan r = RunSpawnedShell(t, "id -u; id -g; id -G", spec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "65534\n65534\n65534\n");
}

TEST(SpawnProgram, WhatTheChildCannotTakeShowsInItsExitCode) {
  TempDir t;
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    std::string cwd;
    int want;
  } cases[] = {
      {"missing directory", {"/bin/sh", "-c", "exit 0"}, t / "none", 126},
      {"missing program", {t / "none"}, "", 127},
      {"the program's own code", {"/bin/sh", "-c", "exit 3"}, "", 3},
  };
  for (const Case &c : cases) {
    SpawnSpec spec;
    spec.argv = c.argv;
    spec.cwd = c.cwd;
    EXPECT_EQ(RunSpawnedShell(t, "", spec).status, c.want) << c.what;
  }
}

}  // namespace
