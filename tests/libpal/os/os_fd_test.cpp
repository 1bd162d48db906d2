/*
 * Exercises a descriptor table that maps small numbers to os_file_t handles, and the pl_ calls
 * that work through it or directly on paths. The table is usable between pl_std_init and
 * pl_std_exit, which the PlFd fixture calls around each of its tests; the other two suites do
 * without it. Table numbers are separate from the process's own descriptors, so emptying slot 1
 * does not stop the saved stdout handle from writing. When a standard slot gets a new handle, the
 * redirect procedure is told, and g_redirects keeps those calls for the tests to inspect.
 */
#include "libpal/os/os_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_pf_flags.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Global because the redirect procedure is a plain function with no context argument to carry a
// list. The pointers are not owned and may outlive their handles, so they are for comparison only.
std::vector<std::pair<int, os_file_t *>> g_redirects;

int RecordRedirect(int which, os_file_t *f) {
  g_redirects.emplace_back(which, f);
  return 0;
}

// The descriptor table as start-up leaves it, with the buffered-stream
// redirection recorded; shut-down on exit closes every handle once (a double
// close or a leak shows under the sanitizers).
class PlFd : public ::testing::Test {
 protected:
  // The recorder goes in before start-up, so a redirection made by start-up itself would be
  // recorded too; one test expects that there is none.
  void SetUp() override {
    g_redirects.clear();
    pl_set_std_redirect_proc(RecordRedirect);
    ASSERT_EQ(pl_std_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(pl_std_exit(), 0);
    pl_set_std_redirect_proc(NULL);
  }
  // Opens an existing file read-only; the descriptor.
  int OpenRead(const std::string &path) { return pl_open(path.c_str(), PL_O_RDONLY, 0); }
  // Destroyed after TearDown has run, so the files still exist while shut-down closes the handles
  // that a test left open.
  TempDir dir_;
};

// Points descriptor 1 of the process at a file while alive.
class StdoutToFile {
 public:
  // The duplicate must be taken before dup2, which closes the old descriptor 1. Afterwards the
  // extra fd can go, as descriptor 1 keeps the file open.
  explicit StdoutToFile(const std::string &path) : saved_(dup(1)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  // Until this runs, whatever the process sends to descriptor 1 lands in the file, so the tests
  // keep the scope down to the write being checked.
  ~StdoutToFile() {
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Plain TEST, so no start-up has run here. The open has to fail before it reaches the disk: with
// PL_O_CREAT it would otherwise leave a new file behind that no descriptor refers to.
TEST(PlFdNoTable, OpenBeforeStartUpFailsWithoutOpeningAnything) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(pl_open((dir / "new").c_str(), PL_O_WRONLY | PL_O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(PathExists(dir / "new"));
  EXPECT_EQ(pl_write(1, "x", 1), -1);
  EXPECT_EQ(pl_close(0), -1);
}

TEST_F(PlFd, StartUpBindsTheStandardDevicesToZeroOneAndTwo) {
  for (int fd = 0; fd < 3; fd++) {
    os_file_t *f = pl_get_std_handle(fd);
    ASSERT_NE(f, nullptr) << fd;
    EXPECT_EQ(pl_is_std_handle(fd, f), 1) << fd;
    // Pairs each handle with the next number, 0 with 1, 1 with 2 and 2 with 0, to show that a
    // standard handle matches only its own descriptor.
    EXPECT_EQ(pl_is_std_handle((fd + 1) % 3, f), 0) << fd;
  }
  EXPECT_EQ(pl_get_std_handle(0)->ops, &g_os_stdin_file_ops);
  EXPECT_EQ(pl_get_std_handle(1)->ops, &g_os_stdout_file_ops);
  EXPECT_EQ(pl_get_std_handle(2)->ops, &g_os_stderr_file_ops);
  EXPECT_EQ(pl_is_std_handle(3, pl_get_std_handle(0)), 0);
  // A null handle must not match by accident, and a number outside 0 to 2 answers 0 instead of
  // indexing anything.
  EXPECT_EQ(pl_is_std_handle(-1, nullptr), 0);
  EXPECT_EQ(pl_get_std_handle(3), nullptr);
  // A second start-up changes nothing.
  os_file_t *out = pl_get_std_handle(1);
  EXPECT_EQ(pl_std_init(), 0);
  // The same pointer shows that the first handle was kept rather than replaced, which would have
  // leaked it.
  EXPECT_EQ(pl_get_std_handle(1), out);

  WriteFile(dir_ / "a", "abc");
  // Slots 0 to 2 are taken, so the first file gets 3. That is not a standard slot, so no
  // redirection is recorded.
  EXPECT_EQ(OpenRead(dir_ / "a"), 3);
  EXPECT_TRUE(g_redirects.empty());
}

TEST_F(PlFd, WriteOnDescriptorOneReachesStandardOutput) {
  {
    StdoutToFile redirect(dir_ / "out");
    EXPECT_EQ(pl_write(1, "x", 1), 1);
  }
  EXPECT_EQ(ReadFile(dir_ / "out"), "x");
}

TEST_F(PlFd, ClosingOneKeepsTheStdoutHandleAndTheNextOpenBecomesStandardOutput) {
  os_file_t *out = pl_get_std_handle(1);
  // Only the table slot is emptied. The handle stays reachable through the pointer taken above,
  // which is what the write to "out" relies on.
  EXPECT_EQ(pl_close(1), 0);
  EXPECT_EQ(pl_write(1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  // Still open: the handle writes (through descriptor 1 of the process).
  {
    StdoutToFile redirect(dir_ / "out");
    EXPECT_EQ(os_file_write(out, "y", 1), 1);
  }
  EXPECT_EQ(ReadFile(dir_ / "out"), "y");
  EXPECT_EQ(pl_close(1), 0);  // an empty slot

  const int fd = pl_open((dir_ / "new").c_str(), PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC, 0644);
  // Slot 1 is now the lowest free one, so an ordinary open lands there. Filling it counts as a
  // redirection and reports the new file's handle, not the old stdout one.
  ASSERT_EQ(fd, 1);
  ASSERT_EQ(g_redirects.size(), 1u);
  EXPECT_EQ(g_redirects[0].first, 1);
  EXPECT_NE(g_redirects[0].second, out);
  EXPECT_EQ(pl_write(1, "abc", 3), 3);
  EXPECT_EQ(pl_close(1), 0);
  EXPECT_EQ(ReadFile(dir_ / "new"), "abc");
}

TEST_F(PlFd, TransfersAndSeeksGoThroughTheHandle) {
  const int fd = pl_open((dir_ / "f").c_str(), PL_O_RDWR | PL_O_CREAT, 0600);
  ASSERT_EQ(fd, 3);
  // Owner bits alone are asked for, so a usual umask takes nothing away and the mode can be
  // compared exactly.
  EXPECT_EQ(Stat(dir_ / "f").st_mode & 0777, 0600u);
  EXPECT_EQ(pl_write(fd, "hello", 5), 5);
  EXPECT_EQ(pl_lseek(fd, 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(pl_read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Replaces the "h" at offset 0, so the next read of two bytes sees "Je" and the length stays 5.
  EXPECT_EQ(pl_pwrite(fd, "J", 1, 0), 1);
  EXPECT_EQ(pl_pread(fd, buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "Je");
  EXPECT_EQ(pl_lseek(fd, 0, SEEK_END), 5);
  // A seek to before the start of the file is refused with -1.
  EXPECT_EQ(pl_lseek(fd, -10, SEEK_SET), -1);
  EXPECT_EQ(pl_close(fd), 0);

  // Read-only: a write fails in the layer below and answers -1.
  const int ro = OpenRead(dir_ / "f");
  ASSERT_EQ(ro, 3);
  EXPECT_EQ(pl_write(ro, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PlFd, BadDescriptorsAnswerMinusOneWithoutAssertion) {
  LogCapture cap;
  char buf[4];
  // One number below the table, one that nothing was opened into, and one far too large. errno is
  // cleared once per round, so only the check after the first call proves that the call set it.
  for (int fd : {-1, 7, 1000}) {
    errno = 0;
    EXPECT_EQ(pl_read(fd, buf, sizeof buf), -1) << fd;
    EXPECT_EQ(errno, EBADF) << fd;
    EXPECT_EQ(pl_write(fd, "x", 1), -1) << fd;
    EXPECT_EQ(pl_pread(fd, buf, 1, 0), -1) << fd;
    EXPECT_EQ(pl_pwrite(fd, "x", 1, 0), -1) << fd;
    EXPECT_EQ(pl_lseek(fd, 0, SEEK_SET), -1) << fd;
  }
  // Beyond the table, versus an empty slot inside it.
  EXPECT_EQ(pl_close(-1), -1);
  EXPECT_EQ(pl_close(1000), -1);
  WriteFile(dir_ / "a");
  ASSERT_EQ(OpenRead(dir_ / "a"), 3);
  ASSERT_EQ(pl_close(3), 0);
  EXPECT_EQ(pl_close(3), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST_F(PlFd, FailedOpenTakesNoDescriptor) {
  errno = 0;
  EXPECT_EQ(OpenRead(dir_ / "missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  WriteFile(dir_ / "a");
  // Getting 3 here shows that the failed open did not use up a slot.
  EXPECT_EQ(OpenRead(dir_ / "a"), 3);
  EXPECT_EQ(OpenRead(dir_ / "a"), 4);
  // The lowest free descriptor is taken first.
  EXPECT_EQ(pl_close(3), 0);
  EXPECT_EQ(OpenRead(dir_ / "a"), 3);
}

// Unlike the POSIX dup2, this moves the handle: the source slot is empty afterwards, so reading 3
// fails while 4 serves a's content. It also refuses an empty target, where POSIX would accept one.
TEST_F(PlFd, Dup2MovesTheHandleAndClosesWhatTheTargetHeld) {
  WriteFile(dir_ / "a", "from a");
  WriteFile(dir_ / "b", "from b");
  ASSERT_EQ(OpenRead(dir_ / "a"), 3);
  ASSERT_EQ(OpenRead(dir_ / "b"), 4);
  // An empty target changes nothing.
  EXPECT_EQ(pl_dup2(3, 7), -1);
  EXPECT_EQ(pl_dup2(7, 3), -1);
  char buf[8] = {};
  EXPECT_EQ(pl_pread(3, buf, 6, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "from a");

  EXPECT_EQ(pl_dup2(3, 4), 4);
  EXPECT_EQ(pl_read(3, buf, 6), -1);
  EXPECT_EQ(pl_pread(4, buf, 6, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "from a");
  EXPECT_TRUE(g_redirects.empty());
}

TEST_F(PlFd, Dup2OntoItselfKeepsTheHandle) {
  WriteFile(dir_ / "a", "abc");
  ASSERT_EQ(OpenRead(dir_ / "a"), 3);
  // Closing the target before moving the source would destroy the very handle being moved, so
  // equal numbers need their own treatment.
  EXPECT_EQ(pl_dup2(3, 3), 3);
  char buf[4] = {};
  EXPECT_EQ(pl_pread(3, buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(PlFd, Dup2OntoAStandardDescriptorRedirectsAndKeepsTheSavedHandle) {
  os_file_t *out = pl_get_std_handle(1);
  ASSERT_EQ(pl_open((dir_ / "log").c_str(), PL_O_WRONLY | PL_O_CREAT, 0644), 3);
  EXPECT_EQ(pl_dup2(3, 1), 1);
  ASSERT_EQ(g_redirects.size(), 1u);
  EXPECT_EQ(g_redirects[0].first, 1);
  EXPECT_NE(g_redirects[0].second, out);
  EXPECT_EQ(pl_write(1, "to log", 6), 6);
  // Read while descriptor 1 is still open, so the written bytes must already have reached the
  // file.
  EXPECT_EQ(ReadFile(dir_ / "log"), "to log");
  // The saved stdout handle is still usable.
  EXPECT_EQ(pl_is_std_handle(1, out), 1);
  // A write of no bytes tests the handle without putting text on the test run's own output.
  EXPECT_EQ(os_file_write(out, "", 0), 0);
}

TEST_F(PlFd, StandardHandleMovedElsewhereIsClosedOnlyOnceAtShutDown) {
  WriteFile(dir_ / "a");
  ASSERT_EQ(OpenRead(dir_ / "a"), 3);
  os_file_t *err = pl_get_std_handle(2);
  // Standard error moves to 3; closing 3 lets go of it but keeps it open.
  EXPECT_EQ(pl_dup2(2, 3), 3);
  EXPECT_EQ(pl_close(3), 0);
  EXPECT_EQ(pl_get_std_handle(2), err);
  EXPECT_EQ(os_file_write(err, "", 0), 0);
  // Descriptor 2 is free again; standard input moves to 3 and stays there
  // until shut-down.
  ASSERT_EQ(OpenRead(dir_ / "a"), 2);
  ASSERT_EQ(OpenRead(dir_ / "a"), 3);
  // Puts the standard input handle in slot 3 and leaves it there, so at shut-down it is both in
  // the table and a saved standard handle, yet must be closed just once.
  EXPECT_EQ(pl_dup2(0, 3), 3);
  // Only the open that landed in slot 2 counts. The moves into slot 3 are not redirections, as 3
  // is not a standard slot.
  ASSERT_EQ(g_redirects.size(), 1u);
  EXPECT_EQ(g_redirects[0].first, 2);
}

TEST_F(PlFd, RestorePutsBackTheStandardValuesAndProcedures) {
  os_file_t *out = pl_get_std_handle(1);
  const uintptr_t value = os_file_get_handle(out);
  auto swallow = [](uintptr_t, const void *, uint32_t len) { return (int)len; };
  // The value 99 is only a marker; nothing is written while it is set. The call changes the global
  // stdout operations, so without the restore below later tests would use the replacement. Success
  // is 1 here and for pl_std_restore, not 0.
  ASSERT_EQ(os_file_set_std_fd_proc(out, 99, NULL, swallow), 1);
  ASSERT_EQ(g_os_stdout_file_ops.writ, (os_file_writ_proc_t)swallow);
  EXPECT_EQ(pl_std_restore(), 1);
  EXPECT_EQ(os_file_get_handle(out), value);
  EXPECT_EQ(g_os_stdout_file_ops.writ, &os_stdout_file_writ);
  EXPECT_EQ(g_os_stdin_file_ops.read, &os_stdin_file_read);
  EXPECT_EQ(g_os_stderr_file_ops.writ, &os_stderr_file_writ);
}

TEST(PlPath, CallsAnswerZeroOrMinusOneWithErrno) {
  TempDir dir;
  const std::string d = dir / "d", f = dir / "f", g = dir / "g";
  WriteFile(f, "x");
  EXPECT_EQ(pl_mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(Stat(d).st_mode & 0777, 0700u);
  EXPECT_EQ(pl_access(f.c_str(), R_OK), 0);
  EXPECT_EQ(pl_link(f.c_str(), g.c_str()), 0);
  EXPECT_EQ(pl_rename(g.c_str(), (dir / "h").c_str()), 0);
  EXPECT_EQ(pl_symlink("f", (dir / "s").c_str()), 0);
  // The link's relative target "f" is looked up beside the link, so reading s gives f's content.
  EXPECT_EQ(ReadFile(dir / "s"), "x");
  EXPECT_EQ(pl_unlink((dir / "s").c_str()), 0);
  EXPECT_EQ(pl_remove((dir / "h").c_str()), 0);
  EXPECT_EQ(pl_rmdir(d.c_str()), 0);

  // These cases rely on the steps above having left only f in the directory. Making a directory
  // over a file is expected to report EACCES, where the POSIX mkdir reports EEXIST.
  struct {
    const char *what;
    int (*call)(const std::string &);
    int err;
  } failures[] = {
      {"access", [](const std::string &p) { return pl_access((p + "/none").c_str(), F_OK); }, ENOENT},
      {"mkdir over a file", [](const std::string &p) { return pl_mkdir((p + "/f").c_str(), 0755); }, EACCES},
      {"unlink", [](const std::string &p) { return pl_unlink((p + "/none").c_str()); }, ENOENT},
      {"remove", [](const std::string &p) { return pl_remove((p + "/none").c_str()); }, ENOENT},
      {"rmdir of a file", [](const std::string &p) { return pl_rmdir((p + "/f").c_str()); }, ENOTDIR},
      {"rename", [](const std::string &p) { return pl_rename((p + "/none").c_str(), (p + "/x").c_str()); }, ENOENT},
      {"link", [](const std::string &p) { return pl_link((p + "/none").c_str(), (p + "/x").c_str()); }, ENOENT},
      {"symlink", [](const std::string &p) { return pl_symlink("t", (p + "/f").c_str()); }, EEXIST},
  };
  for (const auto &c : failures) {
    errno = 0;
    EXPECT_EQ(c.call(dir.path()), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
}

TEST(PlPath, StatIsNotOfferedAndLogs) {
  struct stat st;
  for (auto call : {pl_stat, pl_lstat}) {
    // A new capture per round, so the count of one line belongs to that call alone.
    LogCapture cap;
    EXPECT_EQ(call("/", &st), -1);
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], "no imp!\n");
  }
}

TEST(PlPath, FullpathCopiesWithoutResolving) {
  char buf[16];
  EXPECT_EQ(pl_fullpath("a/../b", buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "a/../b");
  // Sixteen characters need 17 bytes with the terminator. A path that does not fit gives an empty
  // string, not a shortened path that could name something else.
  EXPECT_STREQ(pl_fullpath("0123456789abcdef", buf, sizeof buf), "");
}

}  // namespace
