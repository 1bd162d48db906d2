#include "libpal/os/os_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_beneath.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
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

// A commit of a new file puts it at a free name and leaves whatever stands
// at a taken one as it is, the temporary with it, for the caller to decide.
TEST(OsReplace, CommitOfANewFileNeverReplacesAnEntry) {
  const struct {
    const char *what;
    int placed;
  } cases[] = {{"none", 1}, {"file", 0}, {"dir", 0}, {"link", 0}, {"dangling", 0}};
  for (const auto &c : cases) {
    TempDir dir;
    const std::string at = dir.path() + "/n";
    const std::string what = c.what;
    if (what == "file") WriteFile(at, "old");
    if (what == "dir") {
      ASSERT_EQ(0, mkdir(at.c_str(), 0755));
    }
    if (what == "link") {
      WriteFile(dir.path() + "/target", "target");
      ASSERT_EQ(0, symlink("target", at.c_str()));
    }
    if (what == "dangling") {
      ASSERT_EQ(0, symlink("nowhere", at.c_str()));
    }
    const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    char tmp[OS_REPLACE_TMP_SIZE];
    const int fd = os_replace_open_tmp(dfd, 0600, 0, tmp);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "new", 3));
    close(fd);
    errno = 0;
    const int r = os_replace_commit_new(dfd, tmp, "n");
    struct stat st;
    if (c.placed) {
      EXPECT_EQ(0, r) << c.what;
      EXPECT_EQ("new", ReadFile(at)) << c.what;
      EXPECT_NE(0, lstat((dir.path() + "/" + tmp).c_str(), &st)) << c.what;
    } else {
      EXPECT_EQ(-1, r) << c.what;
      EXPECT_EQ(EEXIST, errno) << c.what;
      EXPECT_EQ(0, lstat((dir.path() + "/" + tmp).c_str(), &st)) << c.what;
      ASSERT_EQ(0, lstat(at.c_str(), &st)) << c.what;
      if (what == "file") {
        EXPECT_EQ("old", ReadFile(at));
      } else if (what == "dir") {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      } else {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what;
      }
    }
    close(dfd);
  }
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

// Listings leave the temporaries of unfinished writes out, and the one of a
// run over the tree removes those whose writer is gone: one a live writer
// holds (another run, a parked daemon session) stays. A name that only
// looks alike is an entry.
TEST(OsReplace, DirectoryHandlesLeaveTemporariesOutAndMayRemoveThem) {
  const struct {
    const char *name;
    uint32_t flags;
    bool listed;
    bool kept;
  } cases[] = {
      {"plain handle", 0, true, true},
      {"left out", OS_DIR_NO_TMP, false, true},
      {"left out and removed", OS_DIR_CLEAN_TMP, false, false},
  };
  const char *tmp = ".kmcp~00112233aabb~";
  for (const auto &c : cases) {
    TempDir dir;
    ASSERT_TRUE(MakeTree(dir.path(), {{"a", "1"}, {tmp, "half"}, {".kmcp~alike~", "2"}}));
    const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    char held[OS_REPLACE_TMP_SIZE];
    const int wfd = os_replace_open_tmp(dfd, 0600, 0, held);
    ASSERT_GE(wfd, 0);
    os_dir_t *d = os_opendir_ex(dir.path().c_str(), nullptr, c.flags);
    ASSERT_NE(d, nullptr) << c.name;
    std::vector<std::string> seen;
    while (os_dirent_t *e = os_readdir(d)) {
      if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0) seen.push_back(e->name);
    }
    EXPECT_EQ(errno, 0) << c.name << ": the listing ends without a failure";
    os_closedir(d);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {".kmcp~alike~", "a"};
    if (c.listed) want.insert(want.end(), {tmp, held});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want) << c.name;
    EXPECT_EQ(PathExists(dir.path() + "/" + tmp), c.kept) << c.name;
    EXPECT_TRUE(PathExists(dir.path() + "/" + held)) << c.name << ": a live writer's temporary";
    close(wfd);
    close(dfd);
  }
}

// A temporary is its writer's from the moment it has its name until the
// writer closes it: only then may a cleaner take it away, and one that
// took a fresh name first makes the writer move on to another.
TEST(OsReplace, ATemporaryIsClearedOnlyOnceItsWriterIsGone) {
  TempDir dir;
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  char tmp[OS_REPLACE_TMP_SIZE];
  const int fd = os_replace_open_tmp(dfd, 0600, 0, tmp);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(os_replace_clear_stale(dfd, tmp), 0);
  EXPECT_EQ(errno, 0) << "a name left is no failure";
  EXPECT_TRUE(PathExists(dir.path() + "/" + tmp));
  close(fd);
  EXPECT_EQ(os_replace_clear_stale(dfd, tmp), 1);
  EXPECT_FALSE(PathExists(dir.path() + "/" + tmp));
  // Not the form, or not a regular file: never removed.
  ASSERT_TRUE(MakeTree(dir.path(), {{"plain", "1"}}));
  ASSERT_EQ(mkdirat(dfd, ".kmcp~00112233aabb~", 0700), 0);
  EXPECT_EQ(os_replace_clear_stale(dfd, "plain"), 0);
  EXPECT_EQ(os_replace_clear_stale(dfd, ".kmcp~00112233aabb~"), 0);
  EXPECT_EQ(os_replace_clear_stale(dfd, ".kmcp~ffffffffffff~"), 0);
  EXPECT_TRUE(PathExists(dir.path() + "/plain"));
  EXPECT_TRUE(PathExists(dir.path() + "/.kmcp~00112233aabb~"));
  close(dfd);
}

// The names a listing for a run over dir leaves behind.
std::vector<std::string> ListClearing(const std::string &dir) {
  std::vector<std::string> seen;
  os_dir_t *d = os_opendir_ex(dir.c_str(), nullptr, OS_DIR_CLEAN_TMP);
  if (d == nullptr) return seen;
  while (os_readdir(d) != nullptr) {
  }
  os_closedir(d);
  DIR *raw = opendir(dir.c_str());
  if (raw == nullptr) return seen;
  while (const dirent *e = readdir(raw))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) seen.push_back(e->d_name);
  closedir(raw);
  return seen;
}

// The writer is another process (another run, a daemon): its temporary
// outlives every listing while it runs, stopped included, and the first
// listing after it was killed takes it away.
TEST(OsReplace, AKilledWritersTemporaryGoesWithTheNextListing) {
  TempDir dir;
  int names[2];
  int go[2];
  ASSERT_EQ(pipe(names), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(names[0]);
    close(go[1]);
    const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    char tmp[OS_REPLACE_TMP_SIZE] = {};
    const int fd = dfd >= 0 ? os_replace_open_tmp(dfd, 0600, 0, tmp) : -1;
    if (fd < 0 || write(fd, "half", 4) != 4) _exit(1);
    if (write(names[1], tmp, sizeof tmp) != (ssize_t)sizeof tmp) _exit(1);
    char c;
    (void)!read(go[0], &c, 1);  // until killed
    _exit(0);
  }
  close(names[1]);
  close(go[0]);
  char tmp[OS_REPLACE_TMP_SIZE] = {};
  ASSERT_EQ(read(names[0], tmp, sizeof tmp), (ssize_t)sizeof tmp);
  close(names[0]);
  ASSERT_TRUE(os_replace_is_tmp(tmp)) << tmp;
  EXPECT_EQ(ListClearing(dir.path()), std::vector<std::string>{tmp}) << "a running writer's";
  kill(writer, SIGSTOP);
  EXPECT_EQ(ListClearing(dir.path()), std::vector<std::string>{tmp}) << "a stopped writer's";
  kill(writer, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(st));
  close(go[1]);
  EXPECT_EQ(ListClearing(dir.path()), std::vector<std::string>{}) << "a killed writer's";
}

// In a directory a user can write, an entry of the temporary form may be
// anything: a FIFO, or a hard link to a device node (whose mere open can
// act on the device). A cleaner leaves it, and never opens it: a writer
// waiting for the FIFO's reader stays waiting.
TEST(OsReplace, ACleanerNeverOpensAnEntryOfTheFormThatIsNoRegularFile) {
  TempDir dir;
  const std::string name = ".kmcp~00112233aabb~";
  const std::string path = dir.path() + "/" + name;
  ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Blocks until some reader opens the FIFO.
    const int fd = open(path.c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  usleep(100000);  // the writer waits in its open
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  EXPECT_EQ(0, os_replace_clear_stale(dfd, name.c_str()));
  EXPECT_EQ(0, os_replace_clear_dir(dfd));
  EXPECT_EQ(ListClearing(dir.path()), std::vector<std::string>{name});
  usleep(100000);
  int st = 0;
  EXPECT_EQ(0, waitpid(writer, &st, WNOHANG)) << "the FIFO was opened";
  kill(writer, SIGKILL);
  waitpid(writer, &st, 0);
  close(dfd);
}

// The file handle of a temporary: the data lands only in the new file, which
// takes the permission bits asked for; a failed open leaves nothing.
TEST(OsReplace, TemporaryFileHandleWritesTheNewFileOnly) {
  TempDir dir;
  WriteFile(dir.path() + "/f", "old");
  const int dfd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  char tmp[OS_REPLACE_TMP_SIZE];
  const mode_t mask = umask(022);
  os_file_t *f = os_beneath_tmp_file_open(dfd, 0640, OS_PF_WO, "f", tmp);
  umask(mask);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(1, os_replace_is_tmp(tmp));
  EXPECT_EQ(3, os_file_pwrit(f, "new", 3, 0));
  EXPECT_EQ(Lstat(dir.path() + "/" + tmp).st_mode & 0777, 0640u);
  EXPECT_EQ("old", ReadFile(dir.path() + "/f"));
  os_file_close(f);
  ASSERT_EQ(0, os_replace_commit(dfd, tmp, "f"));
  EXPECT_EQ("new", ReadFile(dir.path() + "/f"));
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"f"});
  close(dfd);

  errno = 0;
  EXPECT_EQ(os_beneath_tmp_file_open(-1, 0600, OS_PF_WO, "f", tmp), nullptr);
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
}  // namespace os_replace_test
