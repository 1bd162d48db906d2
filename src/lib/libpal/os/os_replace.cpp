// Temporary names in a destination directory and the rename that puts a
// finished file in place.
#include "libpal/os/os_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kPrefix[] = ".kmcp~";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
constexpr size_t kDigits = 12;
// A clash with an entry of the same name is retried with fresh digits; a
// directory that refuses every try has something else wrong.
constexpr int kTries = 16;

void fresh_name(char *tmp) {
  uint8_t r[kDigits / 2];
  if (getrandom(r, sizeof(r), GRND_NONBLOCK) != (ssize_t)sizeof(r)) {
    // No entropy yet (early boot): the clock and the process still make
    // clashes rare, and O_EXCL makes them harmless.
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t v = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 20) ^ ((uint64_t)getpid() << 40);
    for (size_t i = 0; i < sizeof(r); i++) r[i] = (uint8_t)(v >> (8 * i));
  }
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
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int os_replace_commit(int dir_fd, const char *tmp, const char *name) { return renameat(dir_fd, tmp, dir_fd, name); }

void os_replace_abort(int dir_fd, const char *tmp) {
  const int saved = errno;
  unlinkat(dir_fd, tmp, 0);
  errno = saved;
}
