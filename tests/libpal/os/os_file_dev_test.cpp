/*
 * Opens the built-in devices by name through os_file_open and checks what their drivers answer to
 * reads, writes and control calls. Operations a device does not offer are expected to fail with a
 * value and a logged assertion, which LogCapture collects for the test to search. The stdin and
 * stdout tests put a pipe or a temporary file behind descriptor 0 or 1 with FdSwap, so real
 * transfers can be checked and the descriptor is put back afterwards.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/log_capture.h"

namespace {

// Points descriptor `fd` at another descriptor for the life of the guard.
class FdSwap {
 public:
  // The initializer saves a duplicate of fd before the body's dup2 replaces it; without that copy
  // the destructor would have nothing to restore.
  FdSwap(int fd, int with) : fd_(fd), saved_(dup(fd)) { dup2(with, fd); }
  ~FdSwap() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(OsFileDev, NullAcceptsWritesAndHasNoReader) {
  os_file_t *f = os_file_open("/dev/null", OS_PF_RW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_get_handle(f), 1u);
  EXPECT_EQ(os_file_write(f, "0123456789", 10), 10);
  EXPECT_EQ(os_file_pwrit(f, "01234", 5, 1000), 5);
  EXPECT_EQ(os_file_write(f, "", 0), 0);
  LogCapture cap;
  char buf[4];
  EXPECT_EQ(os_file_read(f, buf, sizeof buf), -1);
  EXPECT_EQ(os_file_write(f, nullptr, 3), -1);
  EXPECT_TRUE(cap.contains("expr[ctx->ops->read]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed")) << cap.text();
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFileDev, ZeroAndRandomFillTheBuffer) {
  os_file_t *z = os_file_open("/DEV/zero", OS_PF_RO);
  os_file_t *r = os_file_open("/dev/random", OS_PF_RO);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(r, nullptr);
  // The 0xee fill and the 96 spare bytes show an overrun: after a read of 4000, byte 4000 must
  // still be 0xee.
  std::vector<uint8_t> buf(4096, 0xee);
  EXPECT_EQ(os_file_read(z, buf.data(), 4000), 4000);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4000), std::vector<uint8_t>(4000, 0));
  EXPECT_EQ(buf[4000], 0xee);
  EXPECT_EQ(os_file_pread(z, buf.data(), 0, 99), 0);

  std::vector<uint8_t> a(64, 0), b(64, 0);
  EXPECT_EQ(os_file_read(r, a.data(), 64), 64);
  EXPECT_EQ(os_file_pread(r, b.data(), 64, 0), 64);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));

  LogCapture cap;
  EXPECT_EQ(os_file_read(z, nullptr, 1), -1);
  EXPECT_EQ(os_file_read(r, nullptr, 1), -1);
  EXPECT_EQ(os_file_write(z, "x", 1), -1);
  EXPECT_EQ(os_file_fsync(r), 0);
  EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[file && buf]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[ctx->ops->writ]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[ctx->ops->sync]: chk_assert failed")) << cap.text();
  os_file_close(z);
  os_file_close(r);
}

TEST(OsFileDev, CommonOperationsAnswerLikeAnEmptyDevice) {
  os_file_t *f = os_file_open("/dev/null", OS_PF_WO);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 0);
  EXPECT_EQ(os_file_offset(f), 0);
  EXPECT_EQ(os_file_size(f), 0);
  EXPECT_EQ(os_file_fsync(f), 1);
  EXPECT_EQ(os_file_ftruncate(f, 5), 1);
  os_file_info_t info;
  // Filling the record with 0x55 first means that the zeros checked below must have been written
  // by the call.
  memset(&info, 0x55, sizeof info);
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof info), 1);
  EXPECT_EQ(info.kind, (uint32_t)OS_FILE_KIND_VDEV);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.offset, 0);
  EXPECT_EQ(info.block_size, 512u);
  uint32_t cls = 9;
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_LAST_ERROR, &cls, 4), 1);
  EXPECT_EQ(cls, 0u);
  EXPECT_EQ(os_file_is_sparse(f), 0);
  EXPECT_EQ(os_file_chmod(f, 0600), 0);
  os_file_close(f);
}

TEST(OsFileDev, CommonOperationsRefuseAZeroHandle) {
  LogCapture cap;
  EXPECT_EQ(os_comm_file_sync(0), 0);
  EXPECT_EQ(os_comm_file_truncate(0, 1), 0);
  EXPECT_EQ(os_comm_file_seek(0, 0, SEEK_SET), -1);
  EXPECT_EQ(os_comm_file_offset(0), -1);
  EXPECT_EQ(os_comm_file_size(0), 0);
  EXPECT_EQ(os_comm_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0), 0);
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines()[0], "expr[file]: chk_assert failed\n");
}

TEST(OsFileDev, StdoutWritesDescriptorOneAndCloseLeavesItOpen) {
  TempDir dir;
  const std::string path = dir / "out";
  const int sink = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(sink, 0);
  {
    // The inner block restores descriptor 1 before the file is read back. Until then, output to
    // descriptor 1, a failure message included, lands in the file and would upset the count of 4.
    FdSwap swap(1, sink);
    os_file_t *f = os_file_open("/dev/stdout", OS_PF_WO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_get_handle(f), 2u);
    EXPECT_EQ(os_file_write(f, "ab", 2), 2);
    // The offset 12345 is ignored: "cd" lands right after "ab", so the file ends up 4 bytes long.
    EXPECT_EQ(os_file_pwrit(f, "cd", 2, 12345), 2);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
  }
  close(sink);
  char buf[8] = {};
  const int in = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(read(in, buf, sizeof buf), 4);
  close(in);
  EXPECT_STREQ(buf, "abcd");
}

TEST(OsFileDev, StdinReadsDescriptorZero) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello", 5), 5);
  // With the write end closed the pipe ends after 5 bytes, so a request for 6 with 3 left cannot
  // wait for more.
  close(p[1]);
  {
    FdSwap swap(0, p[0]);
    os_file_t *f = os_file_open("/dev/stdin", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, 2), 2);
    // The offset 0 does not rewind: the call takes the remaining "llo", which completes "hello".
    EXPECT_EQ(os_file_pread(f, buf + 2, 6, 0), 3);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
  }
  close(p[0]);
}

}  // namespace
