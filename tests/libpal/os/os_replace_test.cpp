#include "libpal/os/os_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace os_replace_test {
namespace {

TEST(OsReplace, TemporaryNamesHaveOneExactForm) {
  const struct {
    const char *name;
    int tmp;
  } cases[] = {
      {".kmcp~0123456789ab~", 1}, {".kmcp~0123456789AB~", 0}, {".kmcp~0123456789a~", 0},
      {".kmcp~0123456789abc~", 0}, {".kmcp~0123456789ab~x", 0}, {"kmcp~0123456789ab~", 0},
      {".kmcp~0123456789ab", 0},  {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.tmp, os_replace_is_tmp(c.name)) << c.name;
}

TEST(OsReplace, CommitReplacesTheOldFileAndAHolderKeepsTheOldData) {
  TempDir dir;
  WriteFile(dir.path() + "/f", "old");
  const int holder = open((dir.path() + "/f").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  char tmp[OS_REPLACE_TMP_SIZE];
  const int fd = os_replace_open_tmp(dfd, 0600, 0, tmp);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, os_replace_is_tmp(tmp));
  ASSERT_EQ(3, write(fd, "new", 3));
  close(fd);
  EXPECT_EQ("old", ReadFile(dir.path() + "/f"));  // not visible before the commit
  ASSERT_EQ(0, os_replace_commit(dfd, tmp, "f"));
  EXPECT_EQ("new", ReadFile(dir.path() + "/f"));
  char buf[8] = {};
  EXPECT_EQ(3, pread(holder, buf, sizeof(buf), 0));
  EXPECT_EQ(std::string("old"), buf);
  struct stat st;
  EXPECT_NE(0, lstat((dir.path() + "/" + tmp).c_str(), &st));
  close(holder);
  close(dfd);
}

TEST(OsReplace, AbortRemovesTheTemporaryAndKeepsErrno) {
  TempDir dir;
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  char tmp[OS_REPLACE_TMP_SIZE];
  const int fd = os_replace_open_tmp(dfd, 0600, 1, tmp);
  ASSERT_GE(fd, 0);
  close(fd);
  errno = ENOSPC;
  os_replace_abort(dfd, tmp);
  EXPECT_EQ(ENOSPC, errno);
  struct stat st;
  EXPECT_NE(0, lstat((dir.path() + "/" + tmp).c_str(), &st));
  close(dfd);
}

}  // namespace
}  // namespace os_replace_test
