// Unnamed new files (O_TMPFILE) and the link that names them once whole.
#include "libpal/os/os_unnamed.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "libpal/os/os_replace.h"

namespace {

// Tries of fresh temporary names, as os_replace_open_tmp.
constexpr int kTries = 16;

// How a descriptor is linked: 0 not known yet, 1 by the descriptor itself
// (AT_EMPTY_PATH: needs the privilege to look up by descriptor), 2 through
// /proc/self/fd. A link that fails the first way for want of privilege is
// not tried that way again.
std::atomic<int> g_way{0};

// A directory removed while it was held open takes no new entry, and a link
// into it fails with ENOENT whichever way it is made: that ENOENT is the
// directory's, not a missing privilege or a missing /proc.
bool dir_removed(int dir_fd) {
  struct stat st;
  return fstat(dir_fd, &st) == 0 && st.st_nlink == 0;
}

int link_fd(int fd, int dir_fd, const char *name) {
  if (g_way.load(std::memory_order_relaxed) != 2) {
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) {
      g_way.store(1, std::memory_order_relaxed);
      return 0;
    }
    // Without the privilege the kernel answers ENOENT (EPERM on some).
    if (errno != ENOENT && errno != EPERM) return -1;
    if (errno == ENOENT && dir_removed(dir_fd)) {
      errno = ENOENT;
      return -1;
    }
    if (g_way.load(std::memory_order_relaxed) == 0) g_way.store(2, std::memory_order_relaxed);
  }
  char proc[40];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  // The magic link names the open file itself, never what a path now holds.
  if (linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  // No /proc here: the descriptor cannot be linked (the caller's other way).
  const int e = errno;
  errno = e == ENOENT && !dir_removed(dir_fd) ? EOPNOTSUPP : e;
  return -1;
}

}  // namespace

int os_unnamed_open(int dir_fd, uint32_t mode) {
#ifdef O_TMPFILE
  return openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, (mode_t)(mode & 0777));
#else
  (void)dir_fd;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int os_unnamed_link(int fd, int dir_fd, const char *name) { return link_fd(fd, dir_fd, name); }

int os_unnamed_link_tmp(int fd, int dir_fd, char *tmp) {
  // Locked before it has a name: a temporary's writer holds it
  // (os_replace.h). A file system without locks leaves it unheld.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  for (int i = 0; i < kTries; i++) {
    os_replace_tmp_name(tmp);
    if (link_fd(fd, dir_fd, tmp) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}
