/*
 * Runs both ends of a named pipe, which is a pair of FIFOs under /tmp: the client writes to number
 * 0 and the server to number 1. Opening one end of a FIFO blocks until the other end is opened, so
 * a test that connects needs a second thread. The server creates the FIFOs on open, connects on
 * accept and leaves the files in place on close. Other tests put a link or a directory where a
 * FIFO belongs to make one particular open fail. A descriptor field of 0 means not connected.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/os/os_name_pipe.h"
#include "support/log_capture.h"

namespace {

// A pipe name of this process and test; its FIFOs are removed at the end.
class PipeName {
 public:
  explicit PipeName(const char *tag)
      : name_("kmcp_np_" + std::to_string(getpid()) + "_" + tag) {
    // Process numbers are reused, so files left by an earlier run could carry this name.
    Remove();
  }
  ~PipeName() { Remove(); }
  const char *c_str() const { return name_.c_str(); }
  std::string path(int i) const { return std::string("/tmp/") + name_ + "_" + std::to_string(i); }

 private:
  void Remove() {
    unlink(path(0).c_str());
    unlink(path(1).c_str());
  }
  std::string name_;
};

bool IsFifo(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

TEST(OsNamePipe, ServerAndClientTalkBothWays) {
  PipeName name("talk");
  EXPECT_STREQ(os_name_pipe_dir(), "/tmp");
  os_name_pipe_srv_t *srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(std::string(srv->path0), name.path(0));
  EXPECT_EQ(std::string(srv->path1), name.path(1));
  EXPECT_EQ(srv->read_fd, 0);
  EXPECT_EQ(srv->write_fd, 0);
  EXPECT_TRUE(IsFifo(name.path(0)));
  EXPECT_TRUE(IsFifo(name.path(1)));

  int accepted = -1;
  char got[16] = "";
  // Accept blocks until the client opens both FIFOs, so it runs beside cli_open. The main thread
  // reads accepted and got only after join.
  std::thread server([&] {
    accepted = os_name_pipe_srv_accept(srv);
    if (accepted != 1) return;
    if (os_nop_ok(srv) != 0) return;
    // One byte is held back, so the zero-filled buffer still ends the text for the string
    // comparison.
    int n = os_name_pipe_srv_read(srv, got, (int)sizeof got - 1);
    if (n > 0) os_name_pipe_srv_write(srv, "pong", 4);
  });
  os_name_pipe_cli_t *cli = os_name_pipe_cli_open(name.c_str());
  if (cli == nullptr) {
    // Unblock the server's pending open before failing.
    int fd = open(name.path(0).c_str(), O_WRONLY);
    int fd1 = open(name.path(1).c_str(), O_RDONLY);
    server.join();
    close(fd);
    close(fd1);
    os_name_pipe_srv_close(srv);
    FAIL() << "client could not open";
  }
  EXPECT_EQ(os_name_pipe_cli_write(cli, "ping", 4), 4);
  char reply[8] = "";
  EXPECT_EQ(os_name_pipe_cli_read(cli, reply, (int)sizeof reply - 1), 4);
  server.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_STREQ(got, "ping");
  EXPECT_STREQ(reply, "pong");
  // Connected: accept does not open again.
  EXPECT_EQ(os_name_pipe_srv_accept(srv), 1);

  os_name_pipe_cli_close(cli);
  // The client's end closed: the server reads the end of the stream.
  EXPECT_EQ(os_name_pipe_srv_read(srv, got, (int)sizeof got), 0);
  os_name_pipe_srv_close(srv);
  EXPECT_TRUE(IsFifo(name.path(0))) << "the FIFO files stay";
  EXPECT_TRUE(IsFifo(name.path(1)));
}

TEST(OsNamePipe, ServerOpenReusesExistingFifos) {
  PipeName name("reuse");
  os_name_pipe_srv_t *first = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(first, nullptr);
  os_name_pipe_srv_close(first);
  os_name_pipe_srv_t *second = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(IsFifo(name.path(0)));
  os_name_pipe_srv_close(second);
}

// The unconnected record holds 0 in both descriptor fields, which is also standard input's number.
// Closing those fields blindly would take standard input from the whole test program.
TEST(OsNamePipe, ClosingAServerThatNeverConnectedLeavesDescriptorZeroOpen) {
  PipeName name("idle");
  const int before = fcntl(0, F_GETFD);
  os_name_pipe_srv_t *srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  os_name_pipe_srv_close(srv);
  EXPECT_EQ(fcntl(0, F_GETFD), before);
  os_name_pipe_srv_close(nullptr);
}

TEST(OsNamePipe, ClientWithoutServerFailsWithRecord) {
  PipeName name("absent");
  LogCapture cap;
  // Cleared so that ENOENT must come from the failed open, and must outlive the log record written
  // about it.
  errno = 0;
  EXPECT_EQ(os_name_pipe_cli_open(name.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(cap.contains("open [" + name.path(0) + "] error: ")) << cap.text();
}

TEST(OsNamePipe, ServerReadSideThatCannotOpenIsLogged) {
  // A dangling link where the read side's FIFO should be: open fails at once.
  PipeName name("dangling");
  // Creating a FIFO does not follow a link, it just finds the name taken, so srv_open succeeds.
  // The later open does follow the link, to a missing target, and fails instead of blocking.
  ASSERT_EQ(symlink("/nonexistent/kmcp-fifo", name.path(0).c_str()), 0);
  os_name_pipe_srv_t *srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  LogCapture cap;
  EXPECT_EQ(os_name_pipe_srv_accept(srv), 0);
  EXPECT_TRUE(cap.contains("open [" + name.path(0) + "] error: ")) << cap.text();
  EXPECT_EQ(srv->read_fd, 0);
  os_name_pipe_srv_close(srv);
}

TEST(OsNamePipe, ServerWriteSideThatCannotOpenClosesTheReadSide) {
  PipeName name("halfway");
  // A directory cannot be opened for writing, so the second of the server's two opens fails after
  // the first has succeeded.
  ASSERT_EQ(mkdir(name.path(1).c_str(), 0755), 0);
  os_name_pipe_srv_t *srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  // open gives the lowest free number. Noting it now and probing again after the failed connect
  // shows a leak: a read side left open would occupy this number and push the probe higher.
  const int lowest_free = open("/dev/null", O_RDONLY);
  close(lowest_free);
  // The peer of the server's blocking read-side open.
  std::thread writer([&] {
    int fd = open(name.path(0).c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  });
  LogCapture cap;
  EXPECT_EQ(os_name_pipe_srv_wait_connect(srv), -1);
  // The writer's own descriptor must be closed before the probe, or it could take the noted
  // number.
  writer.join();
  EXPECT_TRUE(cap.contains("open [" + name.path(1) + "] error: ")) << cap.text();
  EXPECT_EQ(srv->read_fd, 0);
  EXPECT_EQ(srv->write_fd, 0);
  const int probe = open("/dev/null", O_RDONLY);
  close(probe);
  EXPECT_EQ(probe, lowest_free) << "the read side's descriptor leaked";
  os_name_pipe_srv_close(srv);
  // PipeName removes with unlink, which does not work on a directory.
  rmdir(name.path(1).c_str());
}

TEST(OsNamePipe, NoOpEntriesAnswerFixedValues) {
  EXPECT_EQ(os_nop_ok(nullptr), 0);
  EXPECT_EQ(os_nop_fail(nullptr), -1);
}
