/*
 * Checks dropping and restoring privileges, looking up ids by name, and turning a process into a
 * daemon. Changes of ids are made in child processes, since they could not be relied on to be
 * undone in the test process; a child returns a small number that names the failed check. Tests
 * that need root first ask CanSwitchIds and skip if it says no. The daemon is no longer a child
 * that the test can wait for, so it reports through a pipe.
 */
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_daemon.h"
#include "support/log_capture.h"

namespace {

constexpr int kNobody = 65534;

// Sorted, so that comparisons do not depend on the kernel's order. With more than 64 groups
// getgroups fails and the list is empty.
std::vector<gid_t> Groups() {
  gid_t g[64];
  int n = getgroups(64, g);
  std::vector<gid_t> v(g, g + (n < 0 ? 0 : n));
  std::sort(v.begin(), v.end());
  return v;
}

// In a child: real ids nobody, effective and saved ids root, three
// supplementary groups - the credentials of a set-user-id root program
// started by nobody.
int PoseAsSetuidRoot() {
  const gid_t groups[] = {1, 2, 3};
  // Codes from 20 up mark a failed setup and stay clear of the tests' own small codes.
  if (setgroups(3, groups) != 0) return 20;
  if (setresgid(kNobody, 0, 0) != 0) return 21;
  if (setresuid(kNobody, 0, 0) != 0) return 22;
  return 0;
}

// Tries the switch in a child, so the ids of the test process stay as they are.
bool CanSwitchIds() {
  return RunInChild([]() -> int { return PoseAsSetuidRoot(); }) == ChildEnd::Exited(0);
}

}  // namespace

TEST(OsCred, TemporaryDropTakesTheRealIdsAndRestoreGivesAllBack) {
  if (!CanSwitchIds()) GTEST_SKIP() << "this process may not switch user and group ids";
  ChildEnd end = RunInChild([]() -> int {
    if (int rc = PoseAsSetuidRoot()) return rc;
    // With 0 the saved ids stay root, which is what makes the way back possible. The supplementary
    // groups 1, 2 and 3 shrink to the real group alone.
    os_drop_privileges(0);
    if (geteuid() != (uid_t)kNobody || getegid() != (gid_t)kNobody) return 1;
    if (Groups() != std::vector<gid_t>{(gid_t)kNobody}) return 2;
    if (os_is_root() != 0) return 3;
    os_restore_privileges();
    // Restoring brings back the effective ids only; the real user is still nobody, and os_is_root
    // answers by the effective one.
    if (geteuid() != 0 || getegid() != 0 || getuid() != (uid_t)kNobody) return 4;
    if (Groups() != std::vector<gid_t>{1, 2, 3}) return 5;
    return os_is_root() == 1 ? 0 : 6;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsCred, PermanentDropCannotBeUndone) {
  if (!CanSwitchIds()) GTEST_SKIP() << "this process may not switch user and group ids";
  ChildEnd end = RunInChild([]() -> int {
    if (int rc = PoseAsSetuidRoot()) return rc;
    os_drop_privileges(1);
    // The saved ids need checking too: if su were still 0, seteuid(0) would succeed and the drop
    // could be undone.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return 1;
    if (ru != (uid_t)kNobody || eu != (uid_t)kNobody || su != (uid_t)kNobody) return 2;
    if (rg != (gid_t)kNobody || eg != (gid_t)kNobody || sg != (gid_t)kNobody) return 3;
    if (seteuid(0) == 0 || setegid(0) == 0) return 4;
    return Groups() == std::vector<gid_t>{(gid_t)kNobody} ? 0 : 5;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsCred, RootWithEqualIdsKeepsItsIdsAndGetsBackItsGroups) {
  if (!CanSwitchIds()) GTEST_SKIP() << "this process may not switch user and group ids";
  ChildEnd end = RunInChild([]() -> int {
    const gid_t groups[] = {5, 6};
    if (setgroups(2, groups) != 0) return 20;
    const gid_t real = getgid();
    // Real and effective ids are equal, so there is no other user to change to. The groups are
    // still reduced, from 5 and 6 to the real group, and restored afterwards.
    os_drop_privileges(0);
    if (geteuid() != 0 || Groups() != std::vector<gid_t>{real}) return 1;
    os_restore_privileges();
    return Groups() == std::vector<gid_t>{5, 6} ? 0 : 2;
  });
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsCred, RestoreThatCannotSwitchBackAborts) {
  if (!CanSwitchIds()) GTEST_SKIP() << "this process may not switch user and group ids";
  ChildEnd end = RunInChild([]() -> int {
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 20;
    // Nothing was dropped, so the saved user is root, which nobody cannot become.
    os_restore_privileges();
    // Reached only if the restore returns, and then the expected SIGABRT is missing and the test
    // fails.
    return 0;
  });
  EXPECT_EQ(end, ChildEnd::Killed(SIGABRT));
}

TEST(OsCred, IsRootFollowsTheEffectiveUser) {
  EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
  if (!CanSwitchIds()) GTEST_SKIP() << "this process may not switch user and group ids";
  EXPECT_EQ(RunAsNobody([](void *) -> int { return os_is_root(); }, nullptr), 0);
}

TEST(OsCred, NamesMapToIds) {
  struct Case {
    const char *name;
    int uid;
    int gid;
  } cases[] = {
      {"root", 0, 0},
      {"kmcp-no-such-name", -1, -1},
      {"", -1, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(os_get_uid_by_name(c.name), c.uid) << c.name;
    EXPECT_EQ(os_get_gid_by_name(c.name), c.gid) << c.name;
  }
  EXPECT_EQ(os_get_uid_by_name(nullptr), -1);
  EXPECT_EQ(os_get_gid_by_name(nullptr), -1);
}

namespace {

// What the daemon finds about itself, sent back through a pipe.
struct DaemonReport {
  // Plain data without pointers, so its bytes can cross to another process. It is small enough for
  // the pipe to take it in one piece.
  pid_t pid;
  pid_t sid;
  mode_t mask;
  int hup_ignored;
  int std_on_null;  // descriptors 0, 1 and 2 are all /dev/null
  int same_cwd;
};

}  // namespace

TEST(OsDaemonize, DaemonRunsDetachedOnDevNullAndCallerExitsZero) {
  int rep[2];
  ASSERT_EQ(pipe(rep), 0);
  struct stat cwd_before;
  ASSERT_EQ(stat(".", &cwd_before), 0);
  ChildEnd end = RunInChild([&]() -> int {
    close(rep[0]);
    // The calling process exits with 0 inside this call, and that is the code checked below. What
    // follows runs in the daemon.
    if (os_daemonize() != 0) return 1;
    DaemonReport r = {};
    r.pid = getpid();
    r.sid = getsid(0);
    // umask hands back the old mask only while setting a new one.
    r.mask = umask(022);
    struct sigaction sa;
    r.hup_ignored = sigaction(SIGHUP, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    struct stat null_st, st;
    r.std_on_null = stat("/dev/null", &null_st) == 0;
    for (int fd = 0; fd < 3; fd++) {
      // The device number identifies /dev/null however the descriptor was opened.
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) {
        r.std_on_null = 0;
      }
    }
    r.same_cwd = stat(".", &st) == 0 && st.st_ino == cwd_before.st_ino &&
                 st.st_dev == cwd_before.st_dev;
    ssize_t n = write(rep[1], &r, sizeof r);
    _exit(n == (ssize_t)sizeof r ? 0 : 2);
  });
  // With the test's own write end closed, a daemon that dies without reporting ends the poll at
  // once, and the read then comes up short instead of waiting out the ten seconds.
  close(rep[1]);
  EXPECT_EQ(end, ChildEnd::Exited(0));

  struct pollfd pfd = {rep[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "no report from the daemon";
  DaemonReport r = {};
  ASSERT_EQ(read(rep[0], &r, sizeof r), (ssize_t)sizeof r);
  close(rep[0]);
  EXPECT_NE(r.sid, getsid(0));
  // A process that does not lead its session cannot gain a controlling terminal by opening one.
  EXPECT_NE(r.sid, r.pid) << "the daemon must not lead its session";
  EXPECT_EQ(r.mask, 0u);
  EXPECT_EQ(r.hup_ignored, 1);
  EXPECT_EQ(r.std_on_null, 1);
  EXPECT_EQ(r.same_cwd, 1);
}
