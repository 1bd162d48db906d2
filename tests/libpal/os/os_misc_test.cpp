/*
 * Tests byte-range file locks between two processes. A LockHolder forks a child that takes a lock
 * and answers over one pipe, then waits on a second pipe for the request to unlock. A test reads
 * report() before it tries its own lock, since until then the range may still be free. One test
 * checks that a no-wait request returns at once, the other that a waiting request is granted on
 * release.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_misc.h"
#include "support/log_capture.h"

namespace {

// Record locks belong to a process, so the other holder is a forked child.
// It takes the lock, reports, and on request releases it and reports again.
class LockHolder {
 public:
  LockHolder(const std::string &path, unsigned op, int64_t off, int64_t len) {
    // After a failed pipe the unset descriptors stay -1, so report() returns 0 and the test's
    // check for 'L' fails.
    if (pipe(to_child_) != 0 || pipe(from_child_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      char c = fd >= 0 && os_file_lock_range(fd, op, off, len) == 0 ? 'L' : 'F';
      if (write(from_child_[1], &c, 1) != 1) _exit(1);
      if (read(to_child_[0], &c, 1) != 1) _exit(1);
      c = os_file_unlock_range(fd, 0, off, len) == 0 ? 'U' : 'F';
      if (write(from_child_[1], &c, 1) != 1) _exit(1);
      if (read(to_child_[0], &c, 1) != 1) _exit(1);
      _exit(0);
    }
  }
  ~LockHolder() {
    if (pid_ > 0) {
      // The child holds its own copy of the request pipe's write end, so closing the parent's copy
      // would not wake it. Killing it drops its locks, and waitpid makes sure they are gone before
      // the next case.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) close(fd);
  }
  char report() {
    char c = 0;
    return read(from_child_[0], &c, 1) == 1 ? c : 0;
  }
  char release() {
    char c = 'u';
    if (write(to_child_[1], &c, 1) != 1) return 0;
    return report();
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace

TEST(OsFileLockRange, NoWaitFailsAtOnceOnATakenRange) {
  TempDir t;
  std::string path = t / "f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct Case {
    unsigned holder_op;  // the child's lock on bytes 100..199
    unsigned op;
    int64_t off, len;
    int ret;
  } cases[] = {
      {0x2, 0x11, 100, 100, -1},  // shared against exclusive
      {0x2, 0x12, 150, 10, -1},   // exclusive against exclusive, overlapping
      {0x2, 0x11, 0, 100, 0},     // next to the taken range
      {0x1, 0x11, 100, 100, 0},   // shared locks coexist
      {0x1, 0x10, 100, 100, -1},  // exclusive against shared
  };
  for (const Case &c : cases) {
    LockHolder h(path, c.holder_op, 100, 100);
    ASSERT_EQ(h.report(), 'L');
    uint64_t t0 = os_monotonic_ms();
    // Nobody asks the holder to unlock in this test, so a call that waited here would not return.
    int r = os_file_lock_range(fd, c.op, c.off, c.len);
    EXPECT_EQ(r, c.ret) << c.holder_op << " " << c.op << " " << c.off;
    if (r != 0) {
      EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    }
    EXPECT_LT(os_monotonic_ms() - t0, 5000u);
    if (r == 0) {
      // A lock left behind could block the next holder, whose own request waits.
      EXPECT_EQ(os_file_unlock_range(fd, 0x12, c.off, c.len), 0);
    }
  }
  close(fd);
}

TEST(OsFileLockRange, WaitingLockIsGrantedWhenTheHolderUnlocks) {
  TempDir t;
  std::string path = t / "f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  LockHolder h(path, 0x2, 0, 10);
  ASSERT_EQ(h.report(), 'L');
  std::atomic<int> got{1};
  // The result is shifted by 10, so success reads 10, failure 9, and the initial 1 can only mean
  // that the call has not returned.
  std::thread waiter([&] { got = os_file_lock_range(fd, 0x2, 0, 10) + 10; });
  os_msleep(200);
  EXPECT_EQ(got.load(), 1);  // still waiting
  ASSERT_EQ(h.release(), 'U');
  waiter.join();
  EXPECT_EQ(got.load(), 10);
  close(fd);
}
