/*
 * Compares the library's own stat structure with what the system reports for real files, links and
 * a device, then converts hand-filled structures back to the POSIX form. The type field carries a
 * kind plus flag bits, and the tests fix how it relates to mode: normally mode is passed through,
 * but one flag makes the conversion build it from the type. File identity is tested last, through
 * hard and symbolic links.
 */
#include "libpal/os/os_stat.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

TEST(OsStat, FillsEveryFieldButReserved) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "0123456789");
  // Giving a file to another user needs privilege, so this test stops here when run as an ordinary
  // user.
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(link(f.c_str(), (dir / "hard").c_str()), 0);
  // A time before the epoch checks the sign of the 64-bit seconds.
  struct timespec ts[2] = {{1700000000, 123456789}, {-1, 987654321}};
  // Set after the write, which would otherwise move the modification time. The second entry is the
  // modification time: -1 s plus 987654321 ns lies about 12 ms before the epoch, so the
  // nanoseconds stay positive.
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);

  os_stat_t st;
  // The pattern exposes a field that os_stat() fails to fill, and lets the check on reserved prove
  // that it was left untouched.
  memset(&st, 0xab, sizeof st);
  ASSERT_EQ(os_stat(f.c_str(), &st), 0);
  struct stat s;
  ASSERT_EQ(stat(f.c_str(), &s), 0);
  EXPECT_EQ(st.type, OS_FILE_TYPE_REG);
  EXPECT_EQ(st.mode, (uint32_t)(S_IFREG | 0640));
  EXPECT_EQ(st.uid, 65534u);
  EXPECT_EQ(st.gid, 65534u);
  EXPECT_EQ(st.size, 10);
  EXPECT_EQ(st.atime.sec, 1700000000);
  EXPECT_EQ(st.atime.nsec, 123456789);
  EXPECT_EQ(st.mtime.sec, -1);
  EXPECT_EQ(st.mtime.nsec, 987654321);
  EXPECT_EQ(st.nlink, 2u);
  EXPECT_EQ(st.reserved, 0xababababababababull);
  EXPECT_TRUE(StatFieldsMatch(st, s));
}

TEST(OsStat, DeviceNodeKeepsItsDeviceNumberAndCountsAsRegular) {
  os_stat_t st = {};
  ASSERT_EQ(os_stat("/dev/null", &st), 0);
  // The type alone does not tell a device from a plain file; a caller that cares has to look at
  // mode.
  EXPECT_EQ(st.type, OS_FILE_TYPE_REG);
  EXPECT_TRUE(S_ISCHR(st.mode));
  EXPECT_EQ(st.rdev, (uint64_t)makedev(1, 3));
}

TEST(OsStat, LinksAreFlaggedByLstatAndFollowedByStat) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  WriteFile(dir / "f", "x");
  ASSERT_EQ(symlink("d", (dir / "to_dir").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "to_file").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  // A directory gives 1 and a plain file 2; bit 0x100 marks a link. os_lstat() reports 0x102 for a
  // link whatever it points to, so to_dir is 1 through os_stat() but 0x102 here.
  struct Case {
    const char *name;
    int stat_rc;
    uint32_t stat_type;
    uint32_t lstat_type;
  } cases[] = {{"d", 0, 1, 1},
               {"f", 0, 2, 2},
               {"to_dir", 0, 1, 0x102},
               {"to_file", 0, 2, 0x102},
               {"dangling", -1, 0, 0x102}};
  for (const auto &c : cases) {
    std::string p = dir / c.name;
    os_stat_t st = {};
    EXPECT_EQ(os_stat(p.c_str(), &st), c.stat_rc) << c.name;
    if (c.stat_rc == 0) {
      EXPECT_EQ(st.type, c.stat_type) << c.name;
    }
    // Cleared so that a type left by os_stat() cannot pass for the result of os_lstat().
    st = {};
    ASSERT_EQ(os_lstat(p.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.type, c.lstat_type) << c.name;
  }
  os_stat_t st;
  errno = 0;
  EXPECT_EQ(os_lstat((dir / "none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsStatToPosix, MapsBackAndSynthesisesTheAlternativeMode) {
  os_stat_t st = {};
  st.type = OS_FILE_TYPE_REG;
  st.mode = S_IFREG | 0600;
  st.uid = 7;
  st.gid = 8;
  // Needs more than 32 bits, as ino does below, so a narrowing conversion would show.
  st.size = 1ll << 40;
  st.atime = {-5, 1};
  st.mtime = {6, 2};
  st.ctime = {7, 3};
  st.nlink = 3;
  st.dev = 0x1234;
  st.rdev = 0x5678;
  st.ino = 1ull << 40;
  st.blksize = 4096;
  st.blocks = 99;
  struct stat s = {};
  os_stat_to_posix(&st, &s);
  EXPECT_TRUE(StatFieldsMatch(st, s));

  // The mode set above stays S_IFREG | 0600 throughout. With the MODE_ALT flag it is ignored and
  // the type decides: a directory becomes 040775, the other kinds 0100775, and the link flag
  // changes nothing. Without the flag the stored mode wins, even against a directory type.
  struct Case {
    uint32_t type;
    uint32_t mode;
  } cases[] = {{OS_FILE_TYPE_DIR | OS_FILE_FLAG_MODE_ALT, 040775},
               {OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT, 0100775},
               {OS_FILE_TYPE_DIR | OS_FILE_FLAG_LINK | OS_FILE_FLAG_MODE_ALT, 040775},
               {OS_FILE_TYPE_SPECIAL | OS_FILE_FLAG_MODE_ALT, 0100775},
               {OS_FILE_TYPE_DIR, S_IFREG | 0600}};
  for (const auto &c : cases) {
    st.type = c.type;
    os_stat_to_posix(&st, &s);
    EXPECT_EQ((uint32_t)s.st_mode, c.mode) << std::hex << c.type;
  }
}

TEST(OsIsSameFile, ComparesDeviceAndInodeAfterFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  WriteFile(dir / "b", "x");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir / "soft").c_str()), 0);
  // Equal contents do not count, as a and b show. A missing file matches nothing, not even its own
  // path, because there is no inode to compare.
  struct Case {
    const char *x;
    const char *y;
    int want;
  } cases[] = {{"a", "a", 1}, {"a", "hard", 1}, {"soft", "a", 1},
               {"a", "b", 0}, {"a", "missing", 0}, {"missing", "missing", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(os_is_same_file((dir / c.x).c_str(), (dir / c.y).c_str()), c.want) << c.x << " " << c.y;
  }
}

}  // namespace
