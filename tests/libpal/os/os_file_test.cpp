/*
 * Tests the layer that all drivers share: name preparation, driver lookup, opening and closing,
 * the control-code wrappers and the sparse writer. Much of it runs against a recording driver:
 * open_fake registers a resolver, passes a FakeFile through g_next_fake, and the file handle
 * becomes the address of that record. The driver's slots log their calls as text and answer from
 * its settings, so a test can compare the exact sequence of calls or force a failure. Other tests
 * use real files, to see that the bytes and lengths on disk agree. Resolver registrations last for
 * the life of the process, so the test that fills the slots does it in a child.
 */
#include "libpal/os/os_file.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_file_local.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// ---- A recording driver, reached through a registered resolver ----------------

struct FakeFile {
  // Holds one line per recorded call, in call order, with the arguments written out. Comparing the
  // whole vector therefore also proves that no further recorded call was made.
  std::vector<std::string> calls;
  int64_t size = 0;        // answer of the size slot
  int write_cap = -1;      // pwrit moves at most this many bytes (-1: all)
  bool write_fails = false;
  bool punch_ok = true;
  int punch_errno = 0;     // errno of a failed punch
  bool truncate_ok = true;
};

// The init slot receives just a name and flags, so this global carries the record from open_fake
// to fake_init. It must be set before the open.
FakeFile *g_next_fake;

FakeFile *fake(uintptr_t h) { return reinterpret_cast<FakeFile *>(h); }

// The format attribute lets the compiler check arguments against the format string. Text beyond
// 127 characters is cut, which the short call lines stay well below.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

uintptr_t fake_init(const char *, uint32_t) { return reinterpret_cast<uintptr_t>(g_next_fake); }
int fake_exit(uintptr_t) { return 1; }
// The call is recorded before a failure or a cap applies, so attempts that fail show in the log
// too. With write_cap 1000, a request of 65536 bytes is logged in full and answered with 1000. No
// bytes are stored and size does not grow; tests that need a size set it themselves.
int fake_pwrit(uintptr_t h, const void *, uint32_t len, int64_t offset) {
  fake(h)->calls.push_back(fmt("pwrit %lld %u", (long long)offset, len));
  if (fake(h)->write_fails) return -1;
  if (fake(h)->write_cap >= 0 && len > (uint32_t)fake(h)->write_cap) return fake(h)->write_cap;
  return (int)len;
}
int fake_sync(uintptr_t h) {
  fake(h)->calls.push_back("sync");
  return 1;
}
// Records the attempt first and changes the size only on success, so a refused extension leaves
// the old length in place.
int fake_truncate(uintptr_t h, int64_t size) {
  fake(h)->calls.push_back(fmt("truncate %lld", (long long)size));
  if (!fake(h)->truncate_ok) return 0;
  fake(h)->size = size;
  return 1;
}
int64_t fake_size(uintptr_t h) { return fake(h)->size; }

// Records each control code with the fields of its record.
int fake_ioctl(uintptr_t h, int code, void *data, int len) {
  FakeFile *ff = fake(h);
  std::string s = fmt("ioctl %d len %d", code, len);
  switch (code) {
    case OS_FILE_IS_SPARSE:
      return 1;
    case OS_FILE_PUNCH_HOLE: {
      auto *r = static_cast<os_file_punch_hole_t *>(data);
      ff->calls.push_back(fmt("punch %lld %lld", (long long)r->offset, (long long)r->length));
      if (!ff->punch_ok) errno = ff->punch_errno;
      return ff->punch_ok ? 1 : 0;
    }
    case OS_FILE_LOCK: {
      auto *r = static_cast<os_file_range_lock_t *>(data);
      s += " op=" + std::to_string(r->op) + fmt(" at=%lld+%lld", (long long)r->offset, (long long)r->length);
      break;
    }
    case OS_FILE_CHOWN: {
      auto *r = static_cast<os_file_chown_t *>(data);
      s += fmt(" uid=%u gid=%u", r->uid, r->gid);
      break;
    }
    case OS_FILE_IOCTL10: {
      auto *r = static_cast<os_file_ioctl10_t *>(data);
      s += fmt(" value=%u flag=%u", r->value, (unsigned)r->flag);
      break;
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
      s += fmt(" ms=%u", *static_cast<uint32_t *>(data));
      break;
    case OS_FILE_CHMOD:
      // The mode travels in the pointer argument itself, not in a record behind it, which is why
      // the length sent with it is 0.
      s += fmt(" mode=0%o", (unsigned)reinterpret_cast<uintptr_t>(data));
      break;
    case OS_FILE_GET_INFO:
      // Fills in a single field on purpose; the other fields keep whatever the caller or the
      // shared layer put there.
      static_cast<os_file_info_t *>(data)->kind = 9;
      break;
    default:
      s += data != nullptr ? " data" : " null";
  }
  ff->calls.push_back(s);
  return 7;
}

// The entries are positional and must follow the member order of os_file_ops_t. A null entry is an
// operation this driver does not offer.
const os_file_ops_t kFakeOps = {
    "fake",   fake_init, nullptr,  nullptr,      nullptr,      fake_exit, nullptr,
    nullptr,  nullptr,   fake_pwrit, nullptr,    nullptr,      nullptr,   nullptr,
    fake_sync, fake_truncate, nullptr, nullptr,  fake_size,    fake_ioctl,
};

// The 10 is the length of "/fake-dev/", so the comparison is a prefix match. Returning null for
// other names leaves them to the normal lookup.
const os_file_ops_t *fake_find(const char *name) {
  return strncmp(name, "/fake-dev/", 10) == 0 ? &kFakeOps : nullptr;
}

const os_file_dev_resolver_t kFakeResolver = {"fake", fake_find};

// The resolver stays registered for the rest of the process; it answers
// only for names under /fake-dev/.
os_file_t *open_fake(FakeFile *ff, os_pf_flags_t flags) {
  // The static makes the registration happen once, however many tests open a fake file; repeating
  // it would use up the few resolver slots. The FakeFile has to outlive the handle, since closing
  // can still call into it.
  static const int registered = os_file_dev_register(&kFakeResolver);
  EXPECT_EQ(registered, 0);
  g_next_fake = ff;
  return os_file_open("/fake-dev/f", flags);
}

// ---- Names ------------------------------------------------------------------------

struct NameCase {
  const char *name;
  int verbatim;
  const char *want;
};

class OsFileFmtName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OsFileFmtName, PreparesTheName) {
  char out[OS_FILE_NAME_SIZE];
  ASSERT_NE(os_file_fmt_name(GetParam().name, GetParam().verbatim, out), nullptr);
  EXPECT_STREQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    OsFile, OsFileFmtName,
    ::testing::Values(NameCase{"file:///tmp/a", 0, "/tmp/a"}, NameCase{"/tmp//a", 0, "/tmp/a"},
                      NameCase{"/tmp//a", 1, "/tmp//a"}, NameCase{"file:///tmp/a", 1, "/tmp/a"},
                      NameCase{" C:\\x\\\\y ", 0, "C:/x/y"}, NameCase{"file:///?/C:/x", 1, "C:/x"},
                      NameCase{"/a/\\?\\b", 1, "/a/\\?\\b"}, NameCase{"\\\\.\\PhysicalMemory", 0, "/dev/pmem"},
                      // Verbatim names keep their backslashes: they are name bytes.
                      NameCase{"/d/..\\..\\x", 1, "/d/..\\..\\x"}, NameCase{"/d/\\x", 1, "/d/\\x"},
                      NameCase{"/d/a\\/f", 1, "/d/a\\/f"}, NameCase{"file:/\\x", 1, "file:/\\x"},
                      NameCase{"/d/..\\..\\x", 0, "/d/../../x"}));

TEST(OsFile, OverLongNameFailsWithEnametoolong) {
  LogCapture cap;
  // A name of OS_FILE_NAME_SIZE characters leaves no room for the terminating zero in a buffer of
  // that size, so it is the shortest name that must be refused.
  const std::string name(OS_FILE_NAME_SIZE, 'a');
  errno = 0;
  EXPECT_EQ(os_file_open(name.c_str(), OS_PF_RO), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

struct DevCase {
  const char *name;
  const os_file_ops_t *want;
};

class OsFileDevFind : public ::testing::TestWithParam<DevCase> {};

TEST_P(OsFileDevFind, FindsTheDriver) { EXPECT_EQ(os_file_dev_find(GetParam().name), GetParam().want); }

// The cases pin down how names match: "/DEV/zero" finds the zero device but "/dev/Zero" does not,
// so case is ignored in the directory part alone. Backslashes are accepted as separators, and the
// name must match to its end, since "/dev/null2" goes to the local driver, as do the other names
// without a device.
INSTANTIATE_TEST_SUITE_P(OsFile, OsFileDevFind,
                         ::testing::Values(DevCase{"/dev/null", &g_os_null_file_ops},
                                           DevCase{"/DEV/zero", &g_os_zero_file_ops},
                                           DevCase{"\\dev\\stdin", &g_os_stdin_file_ops},
                                           DevCase{"/dev/random", &g_os_random_file_ops},
                                           DevCase{"/dev/Zero", &g_os_local_file_ops},
                                           DevCase{"/dev/sda", &g_os_local_file_ops},
                                           DevCase{"/dev/null2", &g_os_local_file_ops},
                                           DevCase{"/tmp/null", &g_os_local_file_ops}));

TEST(OsFile, ZzTypeClassifiesTheKind) {
  // The lengths are given explicitly because the strings contain zero bytes, at which a plain
  // literal would be cut. The letter after the path decides: none gives 0, S 1, A 2 and X 3;
  // another letter or an empty path gives -1.
  struct {
    std::string zz;
    int want;
  } cases[] = {
      {std::string("/a\0\0", 4), 0},      {std::string("/a\0S\0s\0\0", 8), 1}, {std::string("/a\0A\0s\0\0", 8), 2},
      {std::string("/a\0X\0k\0\0", 8), 3}, {std::string("/a\0Q\0k\0\0", 8), -1}, {std::string("\0\0", 2), -1},
  };
  for (const auto &c : cases) EXPECT_EQ(os_pathzz_type(c.zz.c_str()), c.want) << c.zz;
}

// ---- Opening and closing ------------------------------------------------------------

TEST(OsFile, OpensFileUrlAndKeepsDoubleSlashWhenVerbatim) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  os_file_t *f = os_file_open(("file://" + dir.path() + "/a").c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_get_name(f), dir / "a");
  EXPECT_EQ(os_file_close(f), 1);

  f = os_file_open((dir.path() + "//a").c_str(), OS_PF_RO | OS_PF_NAME_NO_FMT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_get_name(f), dir.path() + "//a");
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, DoubleNulNamesOpenThePathOrFailByKind) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  // Length 2 takes in the literal's own terminator, so two zero bytes follow the path. The first
  // ends the name and the second ends the list.
  const std::string one = dir / "a" + std::string("\0", 2);
  os_file_t *f = os_file_open(one.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_get_name(f), dir / "a");
  os_file_close(f);

  // A recognised kind that cannot be opened gives EOPNOTSUPP, and an empty path gives EINVAL. Each
  // explicit length must cover the final two zeros, as in "\0A\0\0" with 4 bytes.
  struct {
    std::string zz;
    int err;
  } cases[] = {
      {dir / "a" + std::string("\0S\0x\0\0", 6), EOPNOTSUPP},
      {dir / "a" + std::string("\0A\0\0", 4), EOPNOTSUPP},
      {std::string("\0\0", 2), EINVAL},
      // The extended-attribute device opens it: a missing attribute fails
      // as the file system reports it.
      {dir / "a" + std::string("\0X\0user.k\0\0", 11), UserXattrsWork(dir) ? ENODATA : EOPNOTSUPP},
  };
  LogCapture cap;
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(os_file_open(c.zz.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

TEST(OsFile, CloseRemovesTheFileWhenAsked) {
  TempDir dir;
  os_file_t *f = os_file_open((dir / "gone").c_str(), OS_PF_WO | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  // The file still exists at this point; removal waits for the close, which reports success as
  // usual.
  EXPECT_EQ(os_file_set_delete(f, 1), 1);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_NE(access((dir / "gone").c_str(), F_OK), 0);
}

TEST(OsFile, MissingSlotIsSoftAssertionWithFailureValue) {
  os_file_t *f = os_file_open("/dev/null", OS_PF_RW);
  ASSERT_NE(f, nullptr);
  LogCapture cap;
  char buf[4];
  EXPECT_EQ(os_file_read(f, buf, sizeof buf), -1);
  // The list is null and the count 0, yet the logged assertion is about the missing slot, so that
  // check comes before those on the arguments.
  EXPECT_EQ(os_file_preadv(f, nullptr, 0, 0), -1);
  ASSERT_GE(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "expr[ctx->ops->read]: chk_assert failed\n");
  EXPECT_TRUE(cap.contains("expr[ctx->ops->preadv]: chk_assert failed")) << cap.text();
  // A failed assertion leaves the handle usable: a write through the same handle still succeeds.
  EXPECT_EQ(os_file_write(f, "0123456789", 10), 10);
  os_file_close(f);
}

TEST(OsFile, IoctlOfNullHandleIsSilentZero) {
  LogCapture cap;
  EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(OsFile, GetInfoOpensAsksAndCloses) {
  os_file_info_t info;
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(os_file_get_info("/dev/null", &info), 1);
  EXPECT_EQ(info.kind, (uint32_t)OS_FILE_KIND_VDEV);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_STREQ(info.model, "");
  // When the open itself fails, the result is 0, the same value a failed query gives.
  EXPECT_EQ(os_file_get_info("/nonexistent/kmcp/x", &info), 0);
}

TEST(OsFile, ModelLookupGetsADescriptorOnlyFromTheLocalDriver) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  os_file_t *local = os_file_open((dir / "a").c_str(), OS_PF_RO);
  ASSERT_NE(local, nullptr);
  const int fd = os_file_model_fd(local);
  ASSERT_GE(fd, 0);
  struct stat by_fd, by_name;
  ASSERT_EQ(fstat(fd, &by_fd), 0);
  ASSERT_EQ(stat((dir / "a").c_str(), &by_name), 0);
  // Equal inode numbers show that the descriptor refers to the opened file, not merely that some
  // non-negative number came back.
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  os_file_close(local);

  // Device handles (1) and record addresses would name unrelated descriptors.
  os_file_t *dev = os_file_open("/dev/null", OS_PF_RW);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(os_file_model_fd(dev), -1);
  os_file_close(dev);
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_RO);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_model_fd(f), -1);
  os_file_close(f);
  EXPECT_EQ(os_file_model_fd(nullptr), -1);
}

// ---- Control-code wrappers -----------------------------------------------------------

TEST(OsFile, WrappersSendTheirCodeRecordAndLength) {
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_RW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_get_handle(f), reinterpret_cast<uintptr_t>(&ff));
  // The lambdas capture nothing and so convert to plain function pointers. In the expected text,
  // op=17 is 0x11 in decimal, and len is the size of the record sent: 48 for three pairs of times,
  // 8 for two 32-bit ids, and 0 where a bare value or pointer is passed.
  struct {
    int (*call)(os_file_t *);
    const char *want;
  } cases[] = {
      {[](os_file_t *f) { return os_file_lock(f, 0x11, 5, 9); }, "ioctl 7 len 24 op=17 at=5+9"},
      {[](os_file_t *f) { return os_file_chown(f, 65534, 100); }, "ioctl 13 len 8 uid=65534 gid=100"},
      {[](os_file_t *f) { return os_file_chmod(f, 0640); }, "ioctl 12 len 0 mode=0640"},
      {[](os_file_t *f) { return os_file_ioctl10(f, 77, 1); }, "ioctl 10 len 8 value=77 flag=1"},
      {[](os_file_t *f) { return os_file_ioctl11(f, f); }, "ioctl 11 len 0 data"},
      {[](os_file_t *f) { return os_file_get_sparse_ranges(f, nullptr); }, "ioctl 3 len 0 null"},
      {[](os_file_t *f) {
         os_stat_t st;
         return os_file_get_stat(f, &st);
       },
       "ioctl 2 len 128 data"},
      {[](os_file_t *f) {
         const os_file_times_t t = {};
         return os_file_set_times(f, &t);
       },
       "ioctl 6 len 48 data"},
  };
  for (const auto &c : cases) {
    // The cases share one record, so the log is emptied before each call; the count of 1 checked
    // below would otherwise fail from the second case on.
    ff.calls.clear();
    EXPECT_EQ(c.call(f), 7) << c.want;
    ASSERT_EQ(ff.calls.size(), 1u) << c.want;
    EXPECT_EQ(ff.calls[0], c.want);
  }
  os_file_close(f);
}

TEST(OsFile, InfoModelIsClearedBeforeTheDriverAnswers) {
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_RO);
  ASSERT_NE(f, nullptr);
  os_file_info_t info;
  // The fake driver writes kind and leaves model alone. If the shared layer did not clear model
  // first, the 'x' bytes would remain and the comparison with "" would fail.
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof info), 7);
  EXPECT_EQ(info.kind, 9u);
  EXPECT_STREQ(info.model, "");
  os_file_close(f);
}

struct TimeoutCase {
  int is_read;
  int ms;
  const char *sent;
  const char *log;  // nullptr: nothing logged
};

class OsFileTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Values outside 1000 to 600000 ms are moved to the nearer limit and logged, and both limits
// themselves pass silently. The log line shows whole seconds, so 500 ms appears as "timeout=0s
// fix=1s" while 1000 is what the driver receives.
TEST_P(OsFileTimeout, ClampsAndSends) {
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_RO);
  ASSERT_NE(f, nullptr);
  LogCapture cap;
  EXPECT_EQ(os_file_read_write_timeout(f, GetParam().is_read, GetParam().ms), 7);
  ASSERT_EQ(ff.calls.size(), 1u);
  EXPECT_EQ(ff.calls[0], GetParam().sent);
  if (GetParam().log == nullptr) {
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
  } else {
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], GetParam().log);
  }
  os_file_close(f);
}

INSTANTIATE_TEST_SUITE_P(
    OsFile, OsFileTimeout,
    ::testing::Values(TimeoutCase{1, 500, "ioctl 8 len 4 ms=1000", "timeout=0s fix=1s error: too short\n"},
                      TimeoutCase{0, 700000, "ioctl 9 len 4 ms=600000", "timeout=700s fix=600s error: too long\n"},
                      TimeoutCase{1, 1000, "ioctl 8 len 4 ms=1000", nullptr},
                      TimeoutCase{0, 600000, "ioctl 9 len 4 ms=600000", nullptr}));

// ---- Sparse writer -------------------------------------------------------------------

// Pieces of 64 KiB: 'D' holds data, 'Z' zeros; 'd' is a single data byte;
// 'e' and 'z' are 4 KiB of data and of zeros.
std::vector<uint8_t> layout(const char *pieces) {
  // Letters other than 'd', 'e' and 'z' stand for 65536 bytes, and those other than 'Z' and 'z'
  // are filled with 0x5a. "ezzD" thus gives 4096 data bytes, 8192 zeros and 65536 data bytes.
  std::vector<uint8_t> buf;
  for (const char *p = pieces; *p; ++p) {
    const size_t n = *p == 'd' ? 1 : (*p == 'e' || *p == 'z') ? 4096 : 65536;
    buf.insert(buf.end(), n, *p == 'Z' || *p == 'z' ? 0 : 0x5a);
  }
  return buf;
}

struct SparseCase {
  const char *pieces;
  os_pf_flags_t flags;  // TRUNC: zero runs skipped, else punched
  std::vector<std::string> calls;
};

class OsFileSparse : public ::testing::TestWithParam<SparseCase> {};

TEST_P(OsFileSparse, WritesDataRunsAndSkipsOrPunchesZeroRuns) {
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_SPARSE_W | GetParam().flags);
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> buf = layout(GetParam().pieces);
  // Starting at 4096 and not at 0 shows that the positions sent to the driver include the caller's
  // offset.
  EXPECT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 4096), (int)buf.size());
  EXPECT_EQ(ff.calls, GetParam().calls);
  // The handle's size must reach the end of the request even if the tail was zeros and nothing was
  // written for it, as in "ZZZ". Closing relies on this value to give the file its length.
  EXPECT_EQ(f->size, 4096 + (int64_t)buf.size());
  os_file_close(f);
}

// In "DZD" the data goes to 4096, the zero run starts at 4096 + 65536 = 69632, and the last piece
// at 135168. In "Dezz" the neighbouring data pieces go out as a single write of 65536 + 4096 =
// 69632 bytes, and the zero tail causes no call because the file was truncated.
INSTANTIATE_TEST_SUITE_P(
    OsFile, OsFileSparse,
    ::testing::Values(
        SparseCase{"ZZZ", OS_PF_WO | OS_PF_TRUNC, {}},
        SparseCase{"Zd", OS_PF_WO | OS_PF_TRUNC, {"pwrit 69632 1"}},
        SparseCase{"Zd", OS_PF_RW, {"punch 4096 65536", "pwrit 69632 1"}},
        SparseCase{"DDZZ", OS_PF_WO | OS_PF_TRUNC, {"pwrit 4096 131072"}},
        SparseCase{"DZD", OS_PF_RW, {"pwrit 4096 65536", "punch 69632 65536", "pwrit 135168 65536"}},
        // Zero blocks next to data inside 64 KiB take no blocks either.
        SparseCase{"ezzD", OS_PF_RW, {"pwrit 4096 4096", "punch 8192 8192", "pwrit 16384 65536"}},
        SparseCase{"Dezz", OS_PF_WO | OS_PF_TRUNC, {"pwrit 4096 69632"}}));

TEST(OsFile, SparseShortWriteStopsAndReportsTheContiguousPrefix) {
  FakeFile ff;
  // The driver moves 1000 of the first 65536 bytes. The writer has to stop there: going on to the
  // second data piece would leave a gap that the returned count could not express.
  ff.write_cap = 1000;
  os_file_t *f = open_fake(&ff, OS_PF_WO | OS_PF_TRUNC | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> buf = layout("DZD");
  EXPECT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 0), 1000);
  EXPECT_EQ(ff.calls, std::vector<std::string>{"pwrit 0 65536"});
  EXPECT_EQ(f->size, 1000);
  os_file_close(f);
}

TEST(OsFile, SparseFailedWriteOrPunchFailsTheCallAndKeepsTheSize) {
  // One round fails the data write after a successful punch, the other fails the punch itself.
  // punch_errno stays 0, so the failed punch does not count as an unsupported one and no fallback
  // write is tried.
  for (bool punch_fails : {false, true}) {
    FakeFile ff;
    ff.write_fails = !punch_fails;
    ff.punch_ok = !punch_fails;
    // The handle takes this size when it is opened, and a failed write must not raise it.
    ff.size = 10;
    os_file_t *f = open_fake(&ff, OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> buf = layout("ZD");
    EXPECT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 0), -1);
    EXPECT_EQ(f->size, 10);
    os_file_close(f);
  }
}

TEST(OsFile, SparseCloseExtendsToHighWaterAndReportsAFailedExtension) {
  FakeFile ff;
  os_file_t *f = open_fake(&ff, OS_PF_WO | OS_PF_TRUNC | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> buf = layout("DZ");
  ASSERT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 0), (int)buf.size());
  // The fake does not grow on writes, so the test sets the length that the data piece alone would
  // have produced. Closing compares it with the high-water mark of 131072, extends the file and
  // then syncs, in that order.
  ff.size = 65536;
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ff.calls, (std::vector<std::string>{"pwrit 0 65536", "truncate 131072", "sync"}));

  FakeFile bad;
  // With the extension refused, the file would be shorter than the writes reported, so close must
  // return 0 and log an error naming the file.
  bad.truncate_ok = false;
  f = open_fake(&bad, OS_PF_WO | OS_PF_TRUNC | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 0), (int)buf.size());
  LogCapture cap;
  EXPECT_EQ(os_file_close(f), 0);
  EXPECT_TRUE(cap.contains("close [/fake-dev/f] error: ")) << cap.text();
}

TEST(OsFile, SparseZeroWriteLeavesAHoleAndCloseGivesTheFullLength) {
  TempDir dir;
  const std::string path = dir / "s";
  os_file_t *f = os_file_open(path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  // The length is no multiple of 4096, so the zero run ends inside a block and the final size has
  // to be exact to the byte.
  const std::vector<uint8_t> zeros(200000, 0);
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), (uint32_t)zeros.size(), 0), 200000);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "nothing may be written before close";
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ReadFile(path), std::string(200000, '\0'));
}

TEST(OsFile, SparseUpdatePunchesZerosAndKeepsTheSize) {
  TempDir dir;
  const std::string path = dir / "p";
  WriteFile(path, std::string(1 << 20, '\xff'));
  os_file_t *f = os_file_open(path.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  // Tries a punch on the file under test first. The 4096 bytes it clears lie inside the 65536 that
  // the test zeroes next, so a successful trial does not disturb the checks below.
  if (!os_file_punch_hole(f, 0, 0, 4096)) {
    os_file_close(f);
    GTEST_SKIP() << "the file system under " << dir.path() << " cannot punch holes";
  }
  const std::vector<uint8_t> zeros(65536, 0);
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), (uint32_t)zeros.size(), 0), 65536);
  EXPECT_EQ(os_file_close(f), 1);
  const std::string got = ReadFile(path);
  ASSERT_EQ(got.size(), 1u << 20);
  EXPECT_EQ(got.substr(0, 65536), std::string(65536, '\0'));
  // The old 0xff bytes behind the zero run must survive, and the size checked above must still be
  // 1 MiB: a punch removes contents but not length.
  EXPECT_EQ(got.substr(65536), std::string((1 << 20) - 65536, '\xff'));
}

// Closing a sparse handle must not grow a file the caller cut back, nor cut
// off bytes written with the sequential call.
TEST(OsFile, SparseCloseNeitherRegrowsATruncatedFileNorCutsPlainWrites) {
  TempDir dir;
  const std::string path = dir / "t";
  WriteFile(path, std::string(1 << 20, 'a'));
  os_file_t *f = os_file_open(path.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_pwrit(f, "bbbb", 4, 0), 4);
  // The file was 1 MiB at the open. The truncation has to lower the size kept in the handle as
  // well, or close would extend the file back to 1 MiB.
  ASSERT_EQ(os_file_ftruncate(f, 4), 1);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ReadFile(path), "bbbb");

  f = os_file_open(path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  // These 5 bytes pass by the positioned sparse path, so close may lengthen the file to its own
  // mark but not shorten it.
  ASSERT_EQ(os_file_write(f, "hello", 5), 5);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ReadFile(path), "hello");
}

// A file system without hole punching must still lose the old bytes under a
// zero run: the zeros go out as data, and only other punch failures fail.
TEST(OsFile, SparseZerosThatCannotBePunchedAreWritten) {
  // For the two errors that mean punching is unsupported, the zero run is written at offset 0
  // after the failed punch, followed by the data at 65536. Skipping the zeros would be wrong here,
  // because the file was not truncated and may hold older bytes. With EIO the data piece is not
  // attempted at all.
  struct {
    int punch_errno;
    int want;
    std::vector<std::string> calls;
  } cases[] = {
      {EOPNOTSUPP, 131072, {"punch 0 65536", "pwrit 0 65536", "pwrit 65536 65536"}},
      {ENOSYS, 131072, {"punch 0 65536", "pwrit 0 65536", "pwrit 65536 65536"}},
      {EIO, -1, {"punch 0 65536"}},
  };
  for (const auto &c : cases) {
    FakeFile ff;
    ff.punch_ok = false;
    ff.punch_errno = c.punch_errno;
    os_file_t *f = open_fake(&ff, OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> buf = layout("ZD");
    EXPECT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), 0), c.want) << c.punch_errno;
    EXPECT_EQ(ff.calls, c.calls) << c.punch_errno;
    os_file_close(f);
  }
}

// The descriptor form leaves a file that reads back and is as long as after
// pwrite, with its zero runs unallocated: skipped in a new file, punched
// out over old data, and a zero tail still extends the file.
TEST(OsFile, SparseDescriptorWriteMatchesPwriteAndLeavesZerosUnallocated) {
  struct {
    const char *name;
    const char *old;  // the file before the write, in the pieces of layout
    const char *pieces;
    int64_t offset;
    int punch;
  } cases[] = {
      {"new file, zero tail", "", "dZZ", 65536, 0},
      {"new file, zeros between data", "", "DZZZd", 0, 0},
      {"over old data", "DDDD", "ZdZZ", 0, 1},
      {"past the old end", "D", "ZZZZd", 4 * 65536, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    const std::vector<uint8_t> old = layout(c.old);
    WriteFile(path, std::string(old.begin(), old.end()));
    {
      // Asks the file system on a scratch file in the same directory, so the file under test stays
      // untouched. Punching has to be combined with the flag that keeps the size.
      WriteFile(dir / "probe", std::string(8192, 'p'));
      const int pfd = open((dir / "probe").c_str(), O_RDWR);
      ASSERT_GE(pfd, 0);
      const bool punches = fallocate(pfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
      close(pfd);
      if (!punches) GTEST_SKIP() << "the file system under " << dir.path() << " cannot punch holes";
    }
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> buf = layout(c.pieces);
    EXPECT_EQ(os_fd_pwrite_sparse(fd, c.punch, buf.data(), (uint32_t)buf.size(), c.offset), (int)buf.size());
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);

    // Builds the expected contents the way a plain pwrite would: the old bytes, zeros up to the
    // end of the write if it lies beyond them, then the buffer laid over its range. For "ZdZZ"
    // over four data pieces, the write ends at 196609 and the old bytes behind it remain.
    std::string want(old.begin(), old.end());
    const size_t end = (size_t)c.offset + buf.size();
    if (want.size() < end) want.resize(end, '\0');
    want.replace((size_t)c.offset, buf.size(), std::string(buf.begin(), buf.end()));
    EXPECT_EQ(ReadFile(path), want);
    // Allocated: at most the 64 KiB pieces of the result that hold data
    // (every case writes at piece boundaries), and a little for the
    // file system's own records.
    size_t data = 16384;
    // For "dZZ" at 65536 one piece holds data, so the allowance is 16384 + 65536 = 81920 bytes for
    // a file of 196609. When no non-zero byte follows, the search returns npos, which is not below
    // at + n, and the piece adds nothing.
    for (size_t at = 0; at < want.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, want.size() - at);
      if (want.find_first_not_of('\0', at) < at + n) data += 65536;
    }
    // st_blocks counts units of 512 bytes on Linux, whatever block size the file system uses.
    EXPECT_LE((size_t)st.st_blocks * 512, data) << st.st_blocks;
  }
}

// ---- Small calls ---------------------------------------------------------------------

TEST(OsFile, ErrorTypeClassifiesByFamily) {
  // The same code can fall into different classes: 2 gives class 2 in family 1, but as ENOENT
  // gives class 3 in family 2. Family 0 is expected to treat EIO as family 2 does.
  struct {
    int family, code, want;
  } cases[] = {
      {1, 0, 0}, {1, 23, 1}, {1, 1117, 1}, {1, 2, 2}, {1, 55, 2}, {1, 5, 3},
      {2, 0, 0}, {2, EIO, 1}, {2, ENXIO, 2}, {2, ENOENT, 3}, {0, EIO, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(os_error_type(c.family, c.code), c.want) << c.family << "/" << c.code;
}

TEST(OsFile, LastVperrorDescribesErrno) {
  vperror_t e;
  errno = ENOENT;
  EXPECT_EQ(os_file_last_vperror(&e), 0);
  EXPECT_EQ(e.code, os_verr_get(ENOENT));
  EXPECT_STREQ(e.func, "os_file_last_vperror");
  EXPECT_STREQ(e.msg, os_errno2str(ENOENT));
  // errno is set again because the calls and checks above may have changed it.
  errno = ENOENT;
  EXPECT_EQ(os_file_last_verr(), os_verr_get(ENOENT));
}

TEST(OsFile, StdProcsAreReplacedOnlyForStandardDevices) {
  // The replacement must be a plain function pointer, so the lambda cannot capture and writes to a
  // static string. It is cleared first in case the test runs more than once in a process.
  static std::string seen;
  seen.clear();
  os_file_t *out = os_file_open("/dev/stdout", OS_PF_WO);
  os_file_t *nul = os_file_open("/dev/null", OS_PF_WO);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(nul, nullptr);
  auto capture = [](uintptr_t h, const void *buf, uint32_t len) -> int {
    seen += std::to_string(h) + ":" + std::string(static_cast<const char *>(buf), len);
    return (int)len;
  };
  {
    LogCapture cap;
    EXPECT_EQ(os_file_set_std_fd_proc(nul, 9, nullptr, capture), 0);
    EXPECT_TRUE(cap.contains("error: only support stdin|stdout|stderr")) << cap.text();
  }
  // The new handle 7 belongs to this file alone, but the write function is replaced for the device
  // as a whole. The second open below therefore also reaches the capture, with its own handle 2,
  // which gives "7:ab2:c".
  EXPECT_EQ(os_file_set_std_fd_proc(out, 7, nullptr, capture), 1);
  os_file_t *other = os_file_open("/dev/stdout", OS_PF_WO);
  EXPECT_EQ(os_file_write(out, "ab", 2), 2);
  EXPECT_EQ(os_file_write(other, "c", 1), 1);
  EXPECT_EQ(seen, "7:ab2:c");
  // Puts back the original handle and write function. The replacement lives in the global stdout
  // table, so leaving it would redirect later stdout files in this process.
  EXPECT_EQ(os_file_set_std_fd_proc(out, 2, nullptr, os_stdout_file_writ), 1);
  EXPECT_EQ(g_os_stdout_file_ops.writ, &os_stdout_file_writ);
  os_file_close(other);
  os_file_close(out);
  os_file_close(nul);
}

// Declines each name, so a lookup passes over the filled slots and goes on to the built-in
// devices.
const os_file_ops_t *find_nothing(const char *) { return nullptr; }

// Fills the remaining slots; those this process took already count.
int fill_resolver_slots() {
  static const os_file_dev_resolver_t r = {"none", find_nothing};
  int ok = 0;
  while (os_file_dev_register(&r) == 0) ++ok;
  // The count may lie below the maximum, because an earlier test in the same process can already
  // have registered the fake resolver. At least one slot must have been free, and the null device
  // must still be found with the table full.
  return ok >= 1 && ok <= OS_FILE_DEV_RESOLVER_MAX && os_file_dev_find("/dev/null") == &g_os_null_file_ops ? 0 : 1;
}

TEST(OsFileDeathTest, ResolverSlotsFillUpToFour) {
  // The statement runs in a child process, so the filled slots vanish with it and other tests can
  // still register. The child reports through its exit code, 0 meaning that the checks held.
  EXPECT_EXIT(_exit(fill_resolver_slots()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
