// Temporary names in a destination directory and the rename that puts a
// finished file in place.
#include "libpal/os/os_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kPrefix[] = ".kmcp~";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
constexpr size_t kDigits = 12;
// A clash with an entry of the same name is retried with fresh digits; a
// directory that refuses every try has something else wrong.
constexpr int kTries = 16;

// Per thread: one draw of the system's randomness, then a cheap generator
// (xorshift64*), since a run names a temporary for every file it replaces
// and a system call each would show. The names need not be secret, only
// unlikely to clash; O_EXCL makes a clash harmless.
uint64_t next_random() {
  static thread_local uint64_t state = 0;
  if (state == 0) {
    if (getrandom(&state, sizeof(state), GRND_NONBLOCK) != (ssize_t)sizeof(state)) {
      // No entropy yet (early boot): the clock, the process and the thread.
      struct timespec ts {};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      state = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 20) ^ ((uint64_t)getpid() << 40) ^ (uintptr_t)&state;
    }
    if (state == 0) state = 0x9e3779b97f4a7c15ull;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dull;
}

void fresh_name(char *tmp) {
  uint8_t r[kDigits / 2];
  const uint64_t v = next_random();
  for (size_t i = 0; i < sizeof(r); i++) r[i] = (uint8_t)(v >> (8 * i));
  memcpy(tmp, kPrefix, kPrefixLen);
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(r); i++) {
    tmp[kPrefixLen + 2 * i] = hex[r[i] >> 4];
    tmp[kPrefixLen + 2 * i + 1] = hex[r[i] & 15];
  }
  tmp[kPrefixLen + kDigits] = '~';
  tmp[kPrefixLen + kDigits + 1] = '\0';
}

}  // namespace

void os_replace_tmp_name(char *tmp) { fresh_name(tmp); }

int os_replace_is_tmp(const char *name) {
  if (strncmp(name, kPrefix, kPrefixLen) != 0) return 0;
  for (size_t i = 0; i < kDigits; i++) {
    const char c = name[kPrefixLen + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return name[kPrefixLen + kDigits] == '~' && name[kPrefixLen + kDigits + 1] == '\0';
}

int os_replace_open_tmp(int dir_fd, uint32_t mode, int rdwr, char *tmp) {
  const int flags = (rdwr ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int i = 0; i < kTries; i++) {
    fresh_name(tmp);
    const int fd = openat(dir_fd, tmp, flags, (mode_t)(mode & 0777));
    if (fd < 0 && errno != EEXIST) return -1;
    if (fd < 0) continue;
    // A file system without locks leaves the file unheld: a cleaner may
    // then take its name, and the commit fails rather than lose data.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return fd;
    // A cleaner took the new name's lock between the create and ours: the
    // name is its to remove; another is made.
    close(fd);
  }
  return -1;
}

namespace {

// The regular file at name of dir_fd opened for reading, or -1. The entry
// is judged before it is opened: in a directory a user can write, a name
// of the temporary form may be a hard link to a device node, whose mere
// open can act on the device. It is pinned without being opened (O_PATH)
// and reopened through the pin, so that the name is not looked up again;
// without /proc, by its name, checked to be the inode pinned.
int open_regular(int dir_fd, const char *name) {
  const int pin = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pin < 0) return -1;
  struct stat st;
  int fd = -1;
  if (fstat(pin, &st) == 0 && S_ISREG(st.st_mode)) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin);
    fd = open(proc, kFlags & ~O_NOFOLLOW);
    // One its owner cannot read (mode 000, from a writer made before
    // temporaries were kept readable to it) is opened to its owner: the
    // open tells whether a writer holds it, and a stale one would stay
    // for ever. Only the owner (or root) may change the mode.
    if (fd < 0 && errno == EACCES && (st.st_mode & 0400) == 0 && chmod(proc, (st.st_mode & 0777) | 0400) == 0)
      fd = open(proc, kFlags & ~O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      struct stat now;
      fd = openat(dir_fd, name, kFlags);
      if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        close(fd);
        fd = -1;
      }
    }
  }
  close(pin);
  return fd;
}

}  // namespace

int os_replace_clear_stale(int dir_fd, const char *name) {
  if (!os_replace_is_tmp(name)) return 0;
  const int saved = errno;
  const int fd = open_regular(dir_fd, name);
  if (fd < 0) {
    errno = saved;
    return 0;
  }
  struct stat held;
  struct stat now;
  int rc = 0;
  // Under the lock no writer can take it up: the name is checked to be the
  // file locked before it goes.
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino)
    rc = unlinkat(dir_fd, name, 0) == 0 ? 1 : (errno == ENOENT ? 0 : -1);
  const int e = rc < 0 ? errno : saved;
  close(fd);
  errno = e;
  return rc;
}

int os_replace_commit(int dir_fd, const char *tmp, const char *name) { return renameat(dir_fd, tmp, dir_fd, name); }

int os_replace_commit_new(int dir_fd, const char *tmp, const char *name) {
  if (renameat2(dir_fd, tmp, dir_fd, name, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL / ENOSYS: no such rename here (an old kernel, a file system
  // without it). Saying "exists" sends the caller down its careful path.
  if (errno == EINVAL || errno == ENOSYS) errno = EEXIST;
  return -1;
}

void os_replace_abort(int dir_fd, const char *tmp) {
  const int saved = errno;
  unlinkat(dir_fd, tmp, 0);
  errno = saved;
}

int os_replace_clear_dir(int dir_fd) {
  // A descriptor of its own for the listing: dir_fd may be O_PATH, and the
  // stream takes the one it is given.
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR *d = fdopendir(fd);
  if (d == NULL) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int n = 0;
  while (const struct dirent *de = readdir(d))
    if (os_replace_is_tmp(de->d_name) && os_replace_clear_stale(dir_fd, de->d_name) == 1) n++;
  closedir(d);
  return n;
}
