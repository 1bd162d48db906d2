/*
 * Turns a terminal device into a raw byte line and moves bytes over it. Opening finds the rate in
 * a table, rewrites the line settings and hands back a blocking descriptor; writing loops until
 * the buffer is out, and reading polls first, then takes what has arrived. Nothing is kept between
 * calls but the settings in the device itself, and the read relies on them.
 */
#include "libpal/os/os_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/pal_log.h"

namespace {

struct speed_row {
  int baud;
  speed_t speed;
};

// Looked up in this order.
constexpr speed_row kSpeeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

// close() may set errno itself, which would hide the error that made the set-up fail.
void close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

// Raw 8N1 without flow control; reads return as soon as one byte is there.
// 0, or -1 (logged) with the descriptor left for the caller to close.
int serial_set_parity(int fd, int baud) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "tcgetattr error: ");
    return -1;
  }
  const speed_row *row = nullptr;
  for (const auto &r : kSpeeds) {
    if (r.baud == baud) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    PAL_LOG(LOG2_ERR, "BaudRate=%d invaild\n", baud);
    // Set after the log call, which could otherwise leave another value in errno.
    errno = EINVAL;
    return -1;
  }
  cfsetispeed(&tio, row->speed);
  cfsetospeed(&tio, row->speed);
  tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF | IXANY);
  tio.c_oflag &= ~(tcflag_t)OPOST;
  tio.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CSIZE is a field of several bits, so it is cleared whole before CS8 goes in; a size left from
  // earlier settings would otherwise mix with it.
  tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "tcsetattr error: ");
    return -1;
  }
  return 0;
}

}  // namespace

int os_serial_open(const char *path, int baud) {
  if (path == NULL) {
    errno = EINVAL;
    return 0;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier signal: CLOCAL, which makes the line
  // ignore it, is set only later.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "open %s error: ", path);
    return 0;
  }
  // Drops O_NONBLOCK again, so that later reads and writes block; the access mode is not changed
  // by F_SETFL.
  if (fcntl(fd, F_SETFL, 0) < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "fcntl %s error: ", path);
    close_keep_errno(fd);
    return 0;
  }
  if (serial_set_parity(fd, baud) != 0) {
    close_keep_errno(fd);
    return 0;
  }
  return fd;
}

int os_serial_write(int fd, const void *buf, int len) {
  if (len < 0 || (buf == NULL && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  const char *p = (const char *)buf;
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, (size_t)(len - done));
    if (n >= 0) {
      // A short write moves the start on: with len 10 and 4 bytes taken, the next call offers 6
      // bytes from p + 4.
      done += (int)n;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      os_msleep(1000);
      continue;
    }
    return -1;
  }
  return len;
}

int os_serial_read(int fd, void *buf, int len, int timeout_ms) {
  if (len < 0 || (buf == NULL && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (len == 0) return 0;
  struct pollfd p = {fd, POLLIN, 0};
  int w;
  do {
    // A negative timeout becomes 0, a look without waiting, where poll itself would wait without
    // end.
    w = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "select error: ");
    return -1;
  }
  if (w == 0) return 0;
  char *p8 = (char *)buf;
  int done = 0;
  while (done < len) {
    // Only what is ready now: the line is blocking, so never read past the
    // data a zero-time poll reports.
    if (done > 0) {
      p.revents = 0;
      if (poll(&p, 1, 0) <= 0) break;
    }
    const ssize_t n = read(fd, p8 + done, (size_t)(len - done));
    if (n > 0) {
      done += (int)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An error counts only while nothing has been read; after that the bytes already in buf are
    // returned instead.
    if (n < 0 && done == 0) return -1;
    break;
  }
  return done;
}

void os_serial_close(int fd) { close(fd); }
