/*
 * Exercises the driver for ordinary files, mostly through the os_file calls and in places through
 * its operation table or its size and time helpers directly. Tests work on real files in a
 * temporary directory and compare the result with what stat, lseek or a plain read reports.
 * Conditions that would harm the test process, such as a file size limit or a system call filter,
 * are set up in a child whose exit code names the step that failed. Many failure tests clear errno
 * just before the call, so a value left from earlier work cannot satisfy them.
 */
#include "libpal/os/posix/os_file_local.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Returns the permission bits together with set-id and sticky bits. A path that stat cannot reach
// gives 0, so a missing file shows up as a mode mismatch in the caller.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- Opening --------------------------------------------------------------------

TEST(OsFileLocal, CreatMakesMissingParentsOfARelativeName) {
  TempDir dir;
  // The modes expected below, 0755 for the new parents and 0644 for the file, depend on the
  // process umask, so it is fixed before anything is created.
  UmaskGuard mask(022);
  {
    // The guard's block ends before the modes are checked; it covers just the open of the relative
    // name, which must resolve below the temporary directory.
    CwdGuard cwd(dir.path());
    os_file_t *f = os_file_open("a/b/c.txt", OS_PF_WO | OS_PF_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "x", 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
  }
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b/c.txt"), 0644u);
}

// Paths built from directory entries are opened verbatim: a backslash is a
// byte of the entry's name, never a separator, so a hostile name creates or
// truncates only the entry of that name, its missing parents cut at "/" only.
TEST(OsFileLocal, VerbatimNamesKeepTheirBackslashes) {
  TempDir dir;
  WriteFile(dir / "victim", "sentinel");
  const os_pf_flags_t create = OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_FORCE_OPEN | OS_PF_NAME_NO_FMT;
  struct Case {
    const char *rel;   // opened below dir
    const char *made;  // the entry that holds the data afterwards
  } cases[] = {
      {"b/c/..\\..\\victim", "b/c/..\\..\\victim"},
      {"a\\b", "a\\b"},
      {"\\..", "\\.."},
      {"d\\/f", "d\\/f"},
      {"e/\\x\\", "e/\\x\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rel);
    os_file_t *f = os_file_open((dir / c.rel).c_str(), create);
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_EQ(os_file_get_name(f), dir / c.rel);
    EXPECT_EQ(os_file_write(f, "new", 3), 3);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(ReadFile(dir / c.made), "new");
  }
  EXPECT_EQ(ReadFile(dir / "victim"), "sentinel");
  // For "d\/f" the cut falls at the slash, so the parent directory is named "d\" with its
  // backslash. The names listed as absent are ones that could appear if a backslash were taken for
  // a separator, such as "a" out of "a\b".
  EXPECT_TRUE(S_ISDIR(Lstat(dir / "d\\").st_mode));
  for (const char *absent : {"a", "b/c/..\\..", "x", "e/x"}) EXPECT_FALSE(PathExists(dir / absent)) << absent;

  // The same names through the object creator, which the copy engine and
  // the batch service use for empty files and directories.
  os_file_lstat_t a = {};
  a.type = OS_FILE_TYPE_REG;
  a.mode = 0600;
  // Using the caller's own ids keeps the creation possible without the right to give files away.
  a.uid = static_cast<uint32_t>(getuid());
  a.gid = static_cast<uint32_t>(getgid());
  ASSERT_EQ(os_create_file_or_dir((dir / "g/..\\victim").c_str(), &a), 0);
  EXPECT_EQ(ReadFile(dir / "g/..\\victim"), "");
  a.type = OS_FILE_TYPE_DIR;
  a.mode = 0700;
  ASSERT_EQ(os_create_file_or_dir((dir / "h/..\\..\\NEWDIR").c_str(), &a), 0);
  EXPECT_TRUE(S_ISDIR(Lstat(dir / "h/..\\..\\NEWDIR").st_mode));
  EXPECT_FALSE(PathExists(dir / "NEWDIR"));
  EXPECT_EQ(ReadFile(dir / "victim"), "sentinel");
}

TEST(OsFileLocal, MissingFileReadOnlyFailsWithEnoentAndCreatesNothing) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(os_file_open((dir / "x/y").c_str(), OS_PF_RO), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The parent "x" must be missing too: without the create flag, opening "x/y" may not leave
  // directories behind.
  EXPECT_NE(access((dir / "x").c_str(), F_OK), 0);
}

// Returns 0 when the open fails with EACCES and 1 otherwise. It is run through RunAsNobody because
// root is not held back by the 0555 mode of the directory.
int creat_in_read_only_dir(void *arg) {
  const std::string *dir = static_cast<const std::string *>(arg);
  errno = 0;
  os_file_t *f = os_file_open((*dir + "/f").c_str(), OS_PF_WO | OS_PF_CREAT);
  return f == nullptr && errno == EACCES ? 0 : 1;
}

TEST(OsFileLocal, CreatInAnUnwritableDirectoryFailsWithEacces) {
  TempDir dir;
  // The other user must be able to pass through the temporary directory. Otherwise EACCES would
  // already come from there and the test would pass without reaching "ro".
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string ro = dir / "ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  EXPECT_EQ(RunAsNobody(creat_in_read_only_dir, &ro), 0);
}

TEST(OsFileLocal, DispositionAndDescriptorOpens) {
  TempDir dir;
  UmaskGuard mask(022);
  WriteFile(dir / "old", "abc");
  errno = 0;
  // Disposition 1 refuses a name that exists, while disposition 2 below opens the same file and
  // cuts its 3 bytes to 0. The refusal is tested first, while the file still holds its data.
  EXPECT_EQ(os_file_open_disp((dir / "old").c_str(), 0x40000000u, 0, 1), nullptr);
  EXPECT_EQ(errno, EEXIST);

  os_file_t *f = os_file_open_disp((dir / "old").c_str(), 0x40000000u, 0, 2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_size(f), 0) << "CREATE_ALWAYS truncates";
  os_file_close(f);

  f = os_file_open_posix((dir / "new").c_str(), PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC, 0600);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "z", 1), 1);
  os_file_close(f);
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
}

// ---- Transfers ------------------------------------------------------------------

TEST(OsFileLocal, PositionedCallsLeaveThePositionAlone) {
  TempDir dir;
  os_file_t *f = os_file_open((dir / "f").c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_write(f, "abc", 3), 3);
  char a[] = "hello", b[] = "world";
  struct iovec out[2] = {{a, 5}, {b, 5}};
  // The sequential write left the position at 3. These two calls write bytes 10 to 19 and byte 20,
  // so the size becomes 21 and bytes 3 to 9 are a gap.
  EXPECT_EQ(os_file_pwritv(f, out, 2, 10), 10);
  EXPECT_EQ(os_file_pwrit(f, "!", 1, 20), 1);
  char x[6] = {}, y[7] = {};
  struct iovec in[2] = {{x, 5}, {y, 6}};
  // Twelve bytes fit no further than the end of the file: the buffers ask for 5 and 6, exactly the
  // 11 bytes from 10 to 20. The arrays are one byte longer to keep a terminator.
  EXPECT_EQ(os_file_preadv(f, in, 2, 10), 11);
  EXPECT_STREQ(x, "hello");
  EXPECT_STREQ(y, "world!");
  char z[4] = {};
  EXPECT_EQ(os_file_pread(f, z, 3, 0), 3);
  EXPECT_STREQ(z, "abc");
  EXPECT_EQ(os_file_offset(f), 3);
  EXPECT_EQ(os_file_size(f), 21);
  // The offset is asked for again because the size query in between must not move the position
  // either.
  EXPECT_EQ(os_file_offset(f), 3);

  errno = 0;
  EXPECT_EQ(os_file_pwrit(f, "q", 1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  os_file_close(f);
}

// The driver hands a long write to the kernel in pieces: every length, at
// an offset on or off a page, lands whole and in order.
TEST(OsFileLocal, PositionedWriteOfAnyLengthLandsWhole) {
  TempDir dir;
  // The lengths sit around this size of 262144 bytes: one below, equal, one above, three pieces
  // and 7 bytes, and a longer write that starts at offset 1.
  const uint32_t piece = 256u << 10;
  const struct {
    uint32_t len;
    int64_t off;
  } cases[] = {{1, 0}, {piece - 1, 0}, {piece, 0}, {piece + 1, 4095}, {3 * piece + 7, 0}, {2u << 20, 1}};
  for (const auto &c : cases) {
    std::string data(c.len, '\0');
    // The pattern shifts by 21 letters modulo 26 from one 4096-byte page to the next, and by 18
    // from one 256 KiB piece to the next. A piece written twice or in the wrong place therefore
    // changes the contents.
    for (uint32_t i = 0; i < c.len; i++) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::string path = dir / ("w" + std::to_string(c.len) + "_" + std::to_string(c.off));
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, data.data(), c.len, c.off), static_cast<int>(c.len)) << c.len << "@" << c.off;
    os_file_close(f);
    // The bytes before the write offset were never written and read back as zeros, hence the run
    // of c.off zeros in front of the data.
    EXPECT_EQ(ReadFile(path), std::string(static_cast<size_t>(c.off), '\0') + data) << c.len << "@" << c.off;
  }
}

// A write that the file system stops partway (here the file size limit,
// in a child: within a piece, or at a piece's start) reports the bytes
// that went, as pwrite(2) does, not a failure that would hide them; one
// that cannot start fails with errno.
TEST(OsFileLocal, PositionedWriteStoppedPartwayCountsWhatWent) {
  TempDir dir;
  // With pieces of 256 KiB, 300 KiB stops the write 44 KiB into the second piece, and 512 KiB
  // stops it exactly where the third would start.
  for (const uint32_t limit : {300u << 10, 512u << 10}) {
    const std::string path = dir / ("limited" + std::to_string(limit));
    const ChildEnd end = RunInChild([&]() -> int {
      // The default action of SIGXFSZ ends the process. Once it is ignored, a write beyond the
      // limit fails with EFBIG and can be examined.
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit lim = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
      os_file_t *f = os_file_open(path.c_str(), OS_PF_RW | OS_PF_CREAT);
      if (f == nullptr) return 3;
      const std::string data(1u << 20, 'x');
      if (os_file_pwrit(f, data.data(), 1u << 20, 0) != static_cast<int>(limit)) return 4;
      errno = 0;
      // Starting at the limit, not one byte can be written, so here the call has to fail and leave
      // EFBIG in errno.
      if (os_file_pwrit(f, data.data(), 1u << 20, limit) != -1 || errno != EFBIG) return 5;
      os_file_close(f);
      return 0;
    });
    EXPECT_EQ(end, ChildEnd::Exited(0)) << limit;
    EXPECT_EQ(ReadFile(path), std::string(limit, 'x')) << limit;
  }
}

TEST(OsFileLocal, BadArgumentsAreSoftAssertions) {
  TempDir dir;
  os_file_t *f = os_file_open((dir / "f").c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  LogCapture cap;
  EXPECT_EQ(os_file_readv(f, nullptr, 1), -1);
  EXPECT_EQ(os_file_write(f, nullptr, 1), -1);
  char buf[1];
  // Calling through the operation table reaches the driver's own check of a zero handle. The
  // failure value differs by slot: -1 for read, 0 for ioctl.
  EXPECT_EQ(g_os_local_file_ops.read(0, buf, 1), -1);
  EXPECT_EQ(g_os_local_file_ops.ioctl(0, OS_FILE_GET_INFO, buf, 0), 0);
  EXPECT_TRUE(cap.contains("expr[file && list && size]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[file]: chk_assert failed")) << cap.text();
  os_file_close(f);
}

// ---- Sizes ----------------------------------------------------------------------

TEST(OsFileLocal, SizeProbeCountsWholeBlocks) {
  TempDir dir;
  // The probe rounds down to multiples of 4096: 100 bytes count as 0, 5000 as 4096, and 1 MiB plus
  // 10 as 1 MiB.
  struct {
    size_t bytes;
    int64_t want;
  } cases[] = {{0, 0}, {100, 0}, {4096, 4096}, {5000, 4096}, {12288, 12288}, {(1 << 20) + 10, 1 << 20}};
  for (const auto &c : cases) {
    const std::string path = dir / ("p" + std::to_string(c.bytes));
    WriteFile(path, std::string(c.bytes, 'k'));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An odd position other than the start shows that the probe puts back what it found, not
    // simply offset 0.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    EXPECT_EQ(os_local_file_size_probe(fd), c.want) << c.bytes;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7) << "position restored";
    close(fd);
  }
}

TEST(OsFileLocal, EndlessSourceSizesToZeroWithoutOverflow) {
  // The double slash keeps the name away from the built-in zero device.
  os_file_t *f = os_file_open("/dev//zero", OS_PF_RO | OS_PF_NAME_NO_FMT);
  ASSERT_NE(f, nullptr);
  // Makes sure that the local driver took the name; the built-in zero device would otherwise
  // answer the size question and the probe would go untested.
  ASSERT_EQ(f->ops, &g_os_local_file_ops);
  EXPECT_EQ(os_file_size(f), 0);
  os_file_close(f);
}

#if defined(__x86_64__)
// Makes every lseek to an offset of `limit` or more fail with EINVAL, as a
// device whose seeks stop short of its readable data does.
bool FailSeeksFrom(uint32_t limit) {
  // The filter compares 32-bit words, so the 64-bit offset is tested in two halves. A non-zero
  // upper half fails at once, which also catches negative offsets; with a zero upper half, the
  // lower one is compared with limit. Calls other than lseek, and calls made for another
  // architecture, are allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lseek, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, limit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after giving up new privileges. A filter
  // cannot be removed again, so this must run in a child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
#endif

// A read after a failed seek would take the next block at the old position,
// so an endless source whose seeks fail past 1 MiB would look endless (or
// read on from the wrong place); counted as short reads, the probe stops
// exactly there.
TEST(OsFileLocal, SizeProbeTreatsAFailedSeekAsAShortRead) {
#if defined(__x86_64__)
  // This exit code is kept apart from the failure codes 1 to 3, so a system that refuses the
  // filter skips the test and does not fail it.
  constexpr int kNoSeccomp = 77;
  const ChildEnd end = RunInChild([]() -> int {
    const int fd = open("/dev/zero", O_RDONLY);
    if (fd < 0) return 2;
    if (!FailSeeksFrom(1u << 20)) return kNoSeccomp;
    // Confirms that the filter works before the probe is judged by it. The last block below 1 MiB
    // can still be reached and the seek to 1 MiB cannot, which makes 1 MiB the expected size.
    if (lseek(fd, 1 << 20, SEEK_SET) != -1) return 3;
    return os_local_file_size_probe(fd) == (1 << 20) ? 0 : 1;
  });
  if (end == ChildEnd::Exited(kNoSeccomp)) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(end, ChildEnd::Exited(0));
#else
  GTEST_SKIP() << "the seek-failure filter is written for x86-64";
#endif
}

TEST(OsFileLocal, ProbesNeverReadADescriptorThatCannotSeek) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello", 5), 5);
  EXPECT_EQ(os_local_file_size_probe(p[0]), 0);
  // The driver's handle is the descriptor plus one, which leaves 0 free to mean no file.
  EXPECT_EQ(os_local_file_probe_block_size((uintptr_t)p[0] + 1), 0);
  EXPECT_EQ(g_os_local_file_ops.size((uintptr_t)p[0] + 1), 0);
  char buf[8] = {};
  // Bytes taken from a pipe cannot be put back, so finding all 5 still there proves that the three
  // calls above read nothing.
  EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  close(p[0]);
  close(p[1]);
}

// ---- Control codes ----------------------------------------------------------------

TEST(OsFileLocal, InfoOfASmallFileAndOfADirectory) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  os_file_t *f = os_file_open((dir / "ten").c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr);
  char buf[3];
  // Moves the position to 3, so the offset in the record can be told from a default 0.
  ASSERT_EQ(os_file_read(f, buf, 3), 3);
  os_file_info_t info;
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof info), 1);
  EXPECT_EQ(info.kind, (uint32_t)OS_FILE_KIND_FILE);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_EQ(info.size, 10);
  EXPECT_EQ(info.offset, 3);
  EXPECT_STREQ(info.model, "");
  os_file_close(f);

  EXPECT_EQ(os_file_get_info(dir.path().c_str(), &info), 1);
  EXPECT_EQ(info.kind, (uint32_t)OS_FILE_KIND_DIR);
  EXPECT_EQ(info.block_size, 512u);
}

TEST(OsFileLocal, StatChmodAndChown) {
  TempDir dir;
  WriteFile(dir / "f", "12345");
  os_file_t *f = os_file_open((dir / "f").c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_chmod(f, 0640), 1);
  // Giving a file to another owner takes the privilege to do so, so this test expects to run as
  // root. The open handle keeps working after the change.
  EXPECT_EQ(os_file_chown(f, 65534, 65534), 1);
  os_stat_t st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(os_file_get_stat(f, &st), 1);
  EXPECT_EQ(st.type, OS_FILE_TYPE_REG);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.mode & 07777, 0640u);
  EXPECT_EQ(st.uid, 65534u);
  EXPECT_EQ(st.gid, 65534u);
  os_file_close(f);
}

TEST(OsFileLocal, SetTimesLeavesAZeroTimeUnchanged) {
  TempDir dir;
  const std::string path = dir / "t";
  WriteFile(path, "x");
  struct timespec start[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), start, 0), 0);
  os_file_t *f = os_file_open(path.c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  // The cases build on one another. The first keeps the start atime of 1000000000 and sets mtime;
  // the second sets atime and must find the mtime 1500000000 that the first left. Reordering them
  // changes the expected values.
  struct {
    os_file_times_t t;
    int64_t atime, mtime;
  } cases[] = {
      {{{0, 0}, {1500000000, 0}, {0, 0}}, 1000000000, 1500000000},
      {{{1600000000, 0}, {0, 0}, {0, 0}}, 1600000000, 1500000000},
      {{{1700000000, 5000}, {1700000001, 7000}, {9, 0}}, 1700000000, 1700000001},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(os_file_set_times(f, &c.t), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, c.atime);
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
  }
  os_file_close(f);
}

TEST(OsFileLocal, ExactSetTimesAppliesTimesWithinTheFirstSecondOf1970) {
  TempDir dir;
  const std::string path = dir / "t";
  WriteFile(path, "x");
  os_file_t *f = os_file_open(path.c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  // A pair such as {0, 500000000} has zero seconds but is a real time, and even {0, 0} must be
  // applied here, unlike in the plain call. Nanoseconds are compared exactly, so the file system
  // has to store them.
  const os_file_times_t cases[] = {
      {{0, 0}, {0, 500000000}, {0, 0}},
      {{0, 999999999}, {0, 0}, {0, 0}},
      {{1700000000, 5000}, {1, 7000}, {0, 0}},
  };
  for (const os_file_times_t &t : cases) {
    EXPECT_EQ(os_file_set_times_exact(f, &t), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, t.atime.sec);
    EXPECT_EQ(st.st_atim.tv_nsec, t.atime.nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, t.mtime.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, t.mtime.nsec);
  }
  os_file_close(f);
}

TEST(OsFileLocal, MicrosecondRetryTakesAZeroTimeFromTheFile) {
  struct stat now = {};
  now.st_atim = {1111, 222000};
  now.st_mtim = {3333, 444000};
  // The zero atime is replaced by the file's 1111 s and 222000 ns, giving 222 microseconds. The
  // fraction is cut, not rounded: 999999 ns becomes 999.
  const os_file_times_t t = {{0, 0}, {1500000000, 999999}, {0, 0}};
  struct timeval tv[2];
  os_local_file_times_to_timeval(&t, &now, tv);
  EXPECT_EQ(tv[0].tv_sec, 1111);
  EXPECT_EQ(tv[0].tv_usec, 222);
  EXPECT_EQ(tv[1].tv_sec, 1500000000);
  EXPECT_EQ(tv[1].tv_usec, 999);
}

TEST(OsFileLocal, LockFailsAtOnceWithNowaitAndWaitsWithout) {
  TempDir dir;
  WriteFile(dir / "l", std::string(100, 'l'));
  os_file_t *f = os_file_open((dir / "l").c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  // Record locks belong to a process and do not conflict within it, so a second process has to
  // hold the range. The child locks bytes 0 to 9, reports through held, and keeps the lock until
  // go delivers a byte.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 10;
    if (fcntl(os_file_get_fd(f), F_SETLKW, &fl) != 0) _exit(1);
    char c = 'L';
    if (write(held[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    // Gives the parent time to enter the waiting lock call, so that it is likely to meet a held
    // lock and not a free one.
    usleep(200 * 1000);
    _exit(0);  // the lock goes with the process
  }
  char c;
  // Blocks until the child has its lock; without this the no-wait attempt could win the range
  // first.
  ASSERT_EQ(read(held[0], &c, 1), 1);
  errno = 0;
  EXPECT_EQ(os_file_lock(f, 0x11, 0, 10), -1);
  // POSIX allows either error for a conflicting lock.
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  EXPECT_EQ(os_file_lock(f, 0x11, 10, 10), 0) << "a range nobody holds";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(os_file_lock(f, 0x1, 0, 10), 0);
  // Unlocking bytes 0 to 19 in one call releases both ranges that this process locked separately.
  EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_UNLOCK, 0, 20), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
  os_file_close(f);
}

TEST(OsFileLocal, CodesWithoutLocalMeaning) {
  TempDir dir;
  os_file_t *f = os_file_open((dir / "f").c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  // Codes the driver does not serve answer 0 with EPERM. The codes in the next loop are accepted
  // with 1.
  for (int code : {OS_FILE_IOCTL10, OS_FILE_IOCTL11, 15, -1}) {
    errno = 0;
    uint8_t rec[8] = {};
    EXPECT_EQ(os_file_ioctl(f, code, rec, 8), 0) << code;
    EXPECT_EQ(errno, EPERM) << code;
  }
  for (int code : {OS_FILE_IS_SPARSE, OS_FILE_SET_READ_TIMEOUT, OS_FILE_SET_WRITE_TIMEOUT}) {
    uint32_t ms = 5000;
    EXPECT_EQ(os_file_ioctl(f, code, &ms, 4), 1) << code;
  }
  LogCapture cap;
  EXPECT_EQ(os_file_get_sparse_ranges(f, nullptr), 0);
  EXPECT_TRUE(cap.contains("OS_FILE_GET_SPARSE_RANGES not imp!")) << cap.text();
  os_file_close(f);
}

TEST(OsFileLocal, LastErrorClassifiesErrno) {
  TempDir dir;
  os_file_t *f = os_file_open((dir / "f").c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  struct {
    int err;
    uint32_t want;
  } cases[] = {{0, 0}, {EIO, 1}, {ENXIO, 2}, {ENOSPC, 3}};
  for (const auto &c : cases) {
    uint32_t cls = 99;
    // The answer is derived from the current errno, so it is set directly before the call;
    // anything in between could overwrite it. The 99 in cls shows that a class was stored, even
    // for errno 0.
    errno = c.err;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_LAST_ERROR, &cls, 4), 1);
    EXPECT_EQ(cls, c.want) << c.err;
  }
  os_file_close(f);
}

}  // namespace
