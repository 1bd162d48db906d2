#include "libpal/os/os_unnamed.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_replace.h"
#include "support/fixtures.h"

namespace {

// The file shows at its name only once linked, whole; a taken name (file,
// directory, link, dangling link) is left as it is with EEXIST, and a
// temporary name takes it instead. Run as the caller and, where the caller
// is root, as an unprivileged user too (no link by descriptor: /proc).
void UnnamedFileLinksOnlyAtAFreeName(const std::string &root) {
  const struct {
    const char *what;
    int placed;
  } cases[] = {{"none", 1}, {"file", 0}, {"dir", 0}, {"link", 0}, {"dangling", 0}};
  for (const auto &c : cases) {
    const std::string dir = root + "/" + c.what;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string at = dir + "/n";
    const std::string what = c.what;
    if (what == "file") WriteFile(at, "old");
    if (what == "dir") {
      ASSERT_EQ(0, mkdir(at.c_str(), 0755));
    }
    if (what == "link" || what == "dangling") {
      ASSERT_EQ(0, symlink(what == "link" ? "." : "nowhere", at.c_str()));
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    const int fd = os_unnamed_open(dfd, 0600);
    if (fd < 0) {
      close(dfd);
      GTEST_SKIP() << "no unnamed files on this file system: " << strerror(errno);
    }
    ASSERT_EQ(3, write(fd, "new", 3));
    struct stat st;
    if (c.placed) {
      EXPECT_NE(0, lstat(at.c_str(), &st)) << "visible before the link";
      ASSERT_EQ(0, os_unnamed_link(fd, dfd, "n")) << strerror(errno);
      EXPECT_EQ("new", ReadFile(at));
    } else {
      EXPECT_EQ(-1, os_unnamed_link(fd, dfd, "n"));
      EXPECT_EQ(EEXIST, errno) << c.what;
      ASSERT_EQ(0, lstat(at.c_str(), &st));
      if (what == "file") {
        EXPECT_EQ("old", ReadFile(at));
      } else if (what == "dir") {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      } else {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
      char tmp[OS_REPLACE_TMP_SIZE];
      ASSERT_EQ(0, os_unnamed_link_tmp(fd, dfd, tmp)) << strerror(errno);
      EXPECT_EQ(1, os_replace_is_tmp(tmp));
      EXPECT_EQ("new", ReadFile(dir + "/" + tmp));
    }
    close(fd);
    close(dfd);
  }
}

// A directory removed while held open takes no link: ENOENT, its own
// reason, not taken for a missing privilege or a missing /proc (which would
// send every later file the temporary's way); a live directory after it
// still gets its unnamed file.
void RemovedDirectoryFailsTheLinkAsRemoved(const std::string &root) {
  const std::string gone = root + "/gone";
  const std::string live = root + "/live";
  ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
  ASSERT_EQ(0, mkdir(live.c_str(), 0700));
  const int gfd = open(gone.c_str(), O_RDONLY | O_DIRECTORY);
  const int lfd = open(live.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(gfd, 0);
  ASSERT_GE(lfd, 0);
  const int fd = os_unnamed_open(gfd, 0600);
  if (fd < 0) {
    close(gfd);
    close(lfd);
    GTEST_SKIP() << "no unnamed files on this file system: " << strerror(errno);
  }
  ASSERT_EQ(0, rmdir(gone.c_str()));
  char tmp[OS_REPLACE_TMP_SIZE];
  for (int round = 0; round < 2; round++) {
    errno = 0;
    EXPECT_EQ(-1, os_unnamed_link(fd, gfd, "n"));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
    errno = 0;
    EXPECT_EQ(-1, os_unnamed_link_tmp(fd, gfd, tmp));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
  }
  close(fd);
  const int lf = os_unnamed_open(lfd, 0600);
  ASSERT_GE(lf, 0) << strerror(errno);
  EXPECT_EQ(0, os_unnamed_link(lf, lfd, "n")) << strerror(errno);
  close(lf);
  close(gfd);
  close(lfd);
}

// Runs check in a fresh directory, then, when root, again as uid 65534 in
// a directory of its own: unprivileged, a kernel that refuses a link by
// descriptor (ENOENT, as for a removed directory) has it go through
// /proc/self/fd; a newer one links the caller's own file either way.
void AsRootAndAsNobody(void (*check)(const std::string &root)) {
  TempDir dir;
  check(dir.path() + "/");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure() || geteuid() != 0) return;
  const std::string sub = dir.path() + "/nobody";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  ASSERT_EQ(0, chown(sub.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    check(sub);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OsUnnamed, RemovedDirectoryFailsTheLinkAsRemoved) { AsRootAndAsNobody(RemovedDirectoryFailsTheLinkAsRemoved); }

TEST(OsUnnamed, UnnamedFileLinksOnlyAtAFreeName) { AsRootAndAsNobody(UnnamedFileLinksOnlyAtAFreeName); }

}  // namespace
