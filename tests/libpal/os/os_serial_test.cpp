/*
 * Exercises opening, writing and closing a serial line from the outside: a pseudo-terminal shows
 * the resulting settings and the bytes that arrive, a small pipe forces partial writes, and bad
 * rates, a missing path and a non-terminal drive the failures. Opening reports failure as 0, so a
 * usable line is a descriptor above 0, while writing reports failure as -1. Failed opens must also
 * leave a log record and, where the path itself could be opened, give the descriptor back.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/os/os_serial.h"
#include "support/log_capture.h"

namespace {

// A pseudo-terminal standing in for a serial line: the test holds the
// master, the code under test opens the slave by its path.
class Pty {
 public:
  // A step that fails returns with slave_ still empty, so ok() is false and the test skips instead
  // of failing. The name is copied because ptsname() may return static storage.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char *name = ptsname(master_);
    if (name != nullptr) slave_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const char *slave() const { return slave_.c_str(); }

 private:
  int master_ = -1;
  std::string slave_;
};

// The number the next open() gets: a closed descriptor shows up here again.
int LowestFreeFd() {
  // POSIX open() hands out the lowest unused number, so equal results before and after a call mean
  // it left no descriptor open there. This holds only while no other thread opens or closes files.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

}  // namespace

TEST(OsSerial, OpensAPseudoTerminalRawAtEveryTableRate) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const struct {
    int baud;
    speed_t speed;
  } rates[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
               {2400, B2400},   {1200, B1200},   {300, B300}};
  for (const auto &r : rates) {
    int fd = os_serial_open(pty.slave(), r.baud);
    ASSERT_GT(fd, 0) << r.baud;
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), r.speed) << r.baud;
    EXPECT_EQ(cfgetospeed(&tio), r.speed) << r.baud;
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
    // With CS8 above, this is eight data bits, no parity, one stop bit and no hardware flow
    // control.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the line must block";
    os_serial_close(fd);
  }
}

TEST(OsSerial, BytesCrossTheLineUnchanged) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  int fd = os_serial_open(pty.slave(), 9600);
  ASSERT_GT(fd, 0);
  // Raw output: no newline becomes CR LF.
  const char msg[] = "line\nbin\x03\x7f";
  // The count leaves out the terminating zero: 10 bytes go out, and newline translation would make
  // them 11. 0x03 is the usual interrupt character, so it also shows that control bytes pass as
  // data.
  ASSERT_EQ(os_serial_write(fd, msg, (int)sizeof msg - 1), (int)sizeof msg - 1);
  std::string got;
  struct pollfd pfd = {pty.master(), POLLIN, 0};
  // The bytes may arrive in pieces. The two-second limit turns a lost byte into a failed
  // comparison instead of a hang.
  while (got.size() < sizeof msg - 1 && poll(&pfd, 1, 2000) == 1) {
    char buf[64];
    ssize_t n = read(pty.master(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  EXPECT_EQ(got, std::string(msg, sizeof msg - 1));
  os_serial_close(fd);
}

TEST(OsSerial, RateOutsideTheTableIsRefusedAndTheLineClosed) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  for (int baud : {115200, 0, -9600, 600}) {
    const int lowest = LowestFreeFd();
    LogCapture cap;
    EXPECT_EQ(os_serial_open(pty.slave(), baud), 0) << baud;
    EXPECT_TRUE(cap.contains("BaudRate=" + std::to_string(baud) + " invaild")) << cap.text();
    EXPECT_EQ(LowestFreeFd(), lowest) << "descriptor left open for " << baud;
  }
}

TEST(OsSerial, OpenAndSetUpFailuresGiveZeroWithRecords) {
  {
    LogCapture cap;
    EXPECT_EQ(os_serial_open("/nonexistent/ttyS9", 9600), 0);
    EXPECT_TRUE(cap.contains("open /nonexistent/ttyS9 error: ")) << cap.text();
  }
  {
    // Not a terminal: the line settings cannot be read.
    const int lowest = LowestFreeFd();
    LogCapture cap;
    EXPECT_EQ(os_serial_open("/dev/null", 9600), 0);
    EXPECT_TRUE(cap.contains("tcgetattr error: ")) << cap.text();
    EXPECT_EQ(LowestFreeFd(), lowest);
  }
}

TEST(OsSerial, WriteGoesOnUntilALineTakingPiecesHasTheWholeBuffer) {
  // A small pipe drained slowly, and a timer signal every 2 ms: each write
  // call is cut short, after part of the data (a short count) or before any
  // (EINTR).
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The 64 KiB buffer is far larger than this pipe, so the writer has to wait for the reader many
  // times.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  // The flags stay zero, so SA_RESTART is off and a signal makes a blocked write() return instead
  // of resuming unseen.
  struct sigaction sa = {}, old_sa;
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  // The reader inherits the blocked signal, so only the writer is interrupted.
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);

  std::string data(64 * 1024, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7, so a lost or repeated block shows:
  // offset 0 holds 0, while offset 4096 holds 16.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < data.size()) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
      usleep(1000);
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  struct itimerval tick = {{0, 2000}, {0, 2000}}, off = {};
  setitimer(ITIMER_REAL, &tick, nullptr);
  const int written = os_serial_write(p[1], data.data(), (int)data.size());
  // The timer stops before the old handler returns, since a late SIGALRM under the default action
  // would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);
  EXPECT_EQ(written, (int)data.size());
  // Closing the write end gives the reader end-of-file. After a short write, join() would
  // otherwise wait forever.
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

TEST(OsSerial, WriteErrorsGiveMinusOne) {
  char byte = 'x';
  errno = 0;
  EXPECT_EQ(os_serial_write(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(os_serial_write(0, &byte, -1), -1);
  // A zero count succeeds even on descriptor -1, where write() itself would fail with EBADF.
  EXPECT_EQ(os_serial_write(-1, &byte, 0), 0);
}
