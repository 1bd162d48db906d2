/*
 * Drives one extended attribute through the general file interface. OpenXattr packs path and
 * attribute into a single name for os_file_open, and the returned handle then serves reads,
 * writes, ioctls and close through g_os_xattr_file_ops. Tests that store or read real values first
 * check that the file system supports user attributes; those for failed stores, fixed answers and
 * null handles run without that check.
 */
#include "libpal/os/os_file_xattr_dev.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself; inside a helper it would leave only the helper.
#define SKIP_WITHOUT_USER_XATTRS(dir)                                               \
  if (!UserXattrsWork(dir)) GTEST_SKIP() << "file system of " << (dir).path()       \
                                         << " has no user extended attributes: " \
                                         << strerror(errno)

// The double-NUL name {path, "X", attr}.
std::string XattrName(const std::string &path, const std::string &attr) {
  // The explicit lengths 3 and 2 keep the embedded NULs, which a plain literal would lose. For
  // "/t/f" and "user.a" the bytes are /t/f, NUL, X, NUL, user.a, NUL, NUL.
  return path + std::string("\0X\0", 3) + attr + std::string("\0\0", 2);
}

os_file_t *OpenXattr(const std::string &path, const std::string &attr, os_pf_flags_t flags) {
  // The flag tells the open that the name runs to a double NUL; otherwise the first NUL would hide
  // the attribute.
  return os_file_open(XattrName(path, attr).c_str(), flags | OS_PF_NAME_ZZ_END);
}

// The stored value, or "<none>" when it cannot be read.
std::string Value(const std::string &path, const char *attr) {
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), attr, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

TEST(OsXattrFile, ReadOnlyOpenReadsTheValueInPiecesAndReportsInfo) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const std::string path = dir / "f";
  WriteFile(path, "file data");
  ASSERT_EQ(setxattr(path.c_str(), "user.a", "hello", 5, 0), 0);
  os_file_t *f = OpenXattr(path, "user.a", OS_PF_RO);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(f->ops, &g_os_xattr_file_ops);
  EXPECT_EQ(os_file_get_name(f), path);
  EXPECT_EQ(os_file_size(f), 5);

  char buf[8] = {};
  ASSERT_EQ(os_file_read(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  // Asking for 8 bytes with 2 left gives a short read of 2; the next read answers 0 for the end.
  ASSERT_EQ(os_file_read(f, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(os_file_read(f, buf, sizeof buf), 0);

  os_file_info_t info;
  // The filler makes any checked field that the ioctl leaves unwritten show up as a wrong value.
  memset(&info, 0x5a, sizeof info);
  ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof info), 1);
  EXPECT_EQ(info.kind, (uint32_t)OS_FILE_KIND_FILE);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.offset, 5);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_STREQ(info.model, "");

  // A positioned read moves the read position; beyond the value it reads nothing.
  ASSERT_EQ(os_file_pread(f, buf, 2, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "el");
  // The position becomes offset plus bytes read, 1 + 2 = 3, and not the 5 it was before.
  EXPECT_EQ(os_file_offset(f), 3);
  EXPECT_EQ(os_file_pread(f, buf, 2, 99), 0);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ReadFile(path), "file data");
}

TEST(OsXattrFile, EachWriteReplacesTheWholeValueAndAnswersZero) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const std::string path = dir / "f";
  WriteFile(path);
  os_file_t *f = OpenXattr(path, "user.w", OS_PF_WO);
  ASSERT_NE(f, nullptr) << strerror(errno);
  // Nothing is read or created by a write-only open.
  EXPECT_EQ(Value(path, "user.w"), "<none>");
  EXPECT_EQ(os_file_size(f), 0);
  EXPECT_EQ(os_file_write(f, "ab", 2), 0);
  // The second write shows replacement: appending would have left "abcd". Success is 0 here, not
  // the number of bytes.
  EXPECT_EQ(os_file_write(f, "cd", 2), 0);
  EXPECT_EQ(Value(path, "user.w"), "cd");
  // An empty write stores nothing.
  EXPECT_EQ(os_file_write(f, "", 0), 0);
  EXPECT_EQ(Value(path, "user.w"), "cd");
  // The offset moves the position only; the value is replaced all the same.
  EXPECT_EQ(os_file_pwrit(f, "xyz", 3, 100), 0);
  EXPECT_EQ(Value(path, "user.w"), "xyz");
  // The position is the given offset itself; the 3 bytes written are not added to it.
  EXPECT_EQ(os_file_offset(f), 100);
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsXattrFile, EmptyValueOpensAsAnEmptyFile) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const std::string path = dir / "f";
  WriteFile(path);
  // An attribute that exists with no bytes must open, unlike a missing one, which fails with
  // ENODATA.
  ASSERT_EQ(setxattr(path.c_str(), "user.b", "", 0, 0), 0);
  os_file_t *f = OpenXattr(path, "user.b", OS_PF_RO);
  ASSERT_NE(f, nullptr) << strerror(errno);
  char buf[4];
  EXPECT_EQ(os_file_read(f, buf, sizeof buf), 0);
  EXPECT_EQ(os_file_size(f), 0);
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsXattrFile, FailedOpensLeaveNoHandle) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const std::string path = dir / "f";
  WriteFile(path);
  ASSERT_EQ(setxattr(path.c_str(), "user.t", "v", 1, 0), 0);
  // The link's target does carry user.t, so following the link would make the open succeed and
  // expose the mistake.
  ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
  struct {
    std::string path;
    const char *attr;
    int err;
  } cases[] = {
      {path, "user.missing", ENODATA},
      {dir / "missing", "user.t", ENOENT},
      // The link itself is asked, never its target.
      {dir / "link", "user.t", ENODATA},
  };
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(OpenXattr(c.path, c.attr, OS_PF_RO), nullptr) << c.path << " " << c.attr;
    EXPECT_EQ(errno, c.err) << c.path << " " << c.attr;
  }
}

TEST(OsXattrFile, FailedStoreAnswersMinusOneWithErrno) {
  TempDir dir;
  // A write-only open does not look at the path, so a missing file shows only at the first write.
  os_file_t *f = OpenXattr(dir / "missing", "user.k", OS_PF_WO);
  ASSERT_NE(f, nullptr);
  errno = 0;
  EXPECT_EQ(os_file_write(f, "v", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  uint32_t cls = 99;
  ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_LAST_ERROR, &cls, 4), 1);
  EXPECT_EQ(cls, (uint32_t)OS_FILE_ERR_OTHER);
  // The class is worked out from errno at the moment of asking: EIO set by hand changes the answer
  // with no I/O in between. Callers must ask before anything else alters errno.
  errno = EIO;
  ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_LAST_ERROR, &cls, 4), 1);
  EXPECT_EQ(cls, (uint32_t)OS_FILE_ERR_IO);
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsXattrFile, UnsupportedOperationsAnswerTheirFixedValues) {
  TempDir dir;
  os_file_t *f = OpenXattr(dir / "f", "user.k", OS_PF_WO);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
  EXPECT_EQ(os_file_fsync(f), 0);
  EXPECT_EQ(os_file_ftruncate(f, 0), 0);
  // For this ioctl 0 means not handled, whereas the supported codes above answer 1.
  for (int code : {OS_FILE_GET_STAT, OS_FILE_IS_SPARSE, OS_FILE_SET_TIMES, OS_FILE_LOCK, 99})
    EXPECT_EQ(os_file_ioctl(f, code, nullptr, 0), 0) << code;
  // Sparse mode needs a driver that says it writes sparsely.
  EXPECT_EQ(f->sparse, 0);
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsXattrFile, NullHandleIsSoftAssertionWithFailureValue) {
  struct {
    // Lambdas without captures convert to plain function pointers, which lets calls with different
    // signatures share one table.
    int (*call)();
    int want;
    const char *log;
  } cases[] = {
      {[] { return os_xattr_file_writ(0, "a", 1); }, -1, "expr[h && buf]: chk_assert failed\n"},
      {[] { return os_xattr_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0); }, 0, "expr[h]: chk_assert failed\n"},
      {[] { return os_xattr_file_read(0, nullptr, 4); }, -1, "expr[h && buf]: chk_assert failed\n"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    EXPECT_EQ(c.call(), c.want) << c.log;
    ASSERT_GE(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], c.log);
  }
}

}  // namespace
