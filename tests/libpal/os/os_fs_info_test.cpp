/*
 * Checks how paths are mapped to facts about the file system that holds them: type name, flag
 * words, nearest existing ancestor, mount point, volume label, sizes and free space. The pure
 * parts (names, flags, label text, filling the record) run on fixed inputs. The parts that ask the
 * system use a temporary directory and compare with a direct statfs, statvfs or stat call. Output
 * buffers are often filled with junk first, so a result that was never written cannot pass.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_fs_info.h"
#include "libpal/string/str_size.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

struct TypeCase {
  uint32_t magic;
  const char *name;
};

// Two magic numbers share the name BTRFS, and the letter case differs between entries, so the
// names are compared exactly.
TEST(OsFsInfo, TypeNamesFollowTheMagicTable) {
  const TypeCase cases[] = {
      {0xef53, "EXT4"},        {0x1021994, "TMPFS"},   {0x2011bab0, "exfat"}, {0x5346544e, "ntfs"},
      {0x564f4654, "vfat"},    {0x65735546, "VMHGFS-FUSE"}, {0x9123683e, "BTRFS"}, {0x73727279, "BTRFS"},
      {0x794c7630, "OVERLAYFS"}, {0x2f, "QNX4"},       {0xf995e849, "HPFS"},  {0x9fa0, "PROC"},
  };
  for (const TypeCase &c : cases) EXPECT_STREQ(os_fs_type(c.magic), c.name) << std::hex << c.magic;
}

TEST(OsFsInfo, UnknownTypeIsUnkownAndLogged) {
  LogCapture cap;
  // Both the fallback name and the log text are matched as spelled here; changing either one
  // breaks this test. Zero takes the same fallback as any number not in the table.
  EXPECT_STREQ(os_fs_type(0x12345), "UNKOWN");
  EXPECT_TRUE(cap.contains("unkown fs_type=0x12345")) << cap.text();
  EXPECT_STREQ(os_fs_type(0), "UNKOWN");
}

struct FlagCase {
  uint32_t flags;
  // The capacity passed to the call, which may be smaller than the real array.
  int size;
  const char *want;
};

// Words follow the table, not the bit values: 0x20|0x80 gives hard_links before xattr. Size 9
// holds "readonly" (8 bytes) plus the terminator, so the next word is dropped whole rather than
// cut. Size 1 has room for the terminator only.
TEST(OsFsInfo, FlagWordsInTableOrder) {
  const FlagCase cases[] = {
      {0, 256, ""},
      {0x1 | 0x20 | 0x8000, 256, "readonly,xattr,windows"},
      {0x20 | 0x80, 256, "hard_links,xattr"},
      {0x8000, 256, "windows"},
      {0x4000, 256, ""},  // no word for the bit
      {0x80ff, 256, "readonly,unicode,case_name,case_search,streams,acls,hard_links,xattr,windows"},
      {0x1 | 0x2, 9, "readonly"},  // the next word does not fit
      {0x1 | 0x2, 1, ""},
  };
  for (const FlagCase &c : cases) {
    char out[256];
    // With no terminator in the buffer, the cases that want "" pass only if the call writes one
    // itself.
    memset(out, 'x', sizeof out);
    EXPECT_STREQ(os_fs_flags_2_str(c.flags, out, c.size), c.want) << std::hex << c.flags;
  }
}

struct ExistCase {
  const char *name;
  std::string path;
  std::string want;
};

// Missing components are dropped from the end until something exists, finishing at "/" for
// absolute and "." for relative paths. An ENOTDIR error ends the walk with the path unchanged, so
// a return of 0 does not prove that the result exists.
TEST(OsFsInfo, ExistPathWalksUpToTheNearestExistingAncestor) {
  TempDir dir;
  MakeDir(dir / "d");
  WriteFile(dir / "f", "x");
  const ExistCase cases[] = {
      {"existing", dir / "d", dir / "d"},
      {"trailing separator", dir / "d/", dir / "d"},
      {"missing levels", dir / "d/no/such/deeper", dir / "d"},
      {"nothing exists", "/no-such-kmcp-root/a/b", "/"},
      {"relative, nothing exists", "no-such-kmcp-rel/x", "."},
      {"single relative component", "no-such-kmcp-rel", "."},
      {"below a file stops at ENOTDIR", dir / "f/x/y", dir / "f/x/y"},
      {"root", "/", "/"},
  };
  for (const ExistCase &c : cases) {
    char out[4096];
    EXPECT_EQ(os_get_exist_path(c.path.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), c.want) << c.name;
  }
}

TEST(OsFsInfo, MountPointIsTheFirstTableEntryOnTheSameDevice) {
  TempDir dir;
  MakeDir(dir / "mnt");
  MakeDir(dir / "mnt/sub");
  const std::string tab = dir / "mtab";
  // /proc lives on another device; a missing directory is skipped; the
  // first directory on the path's device wins over a later one.
  WriteFile(tab, "proc /proc proc rw 0 0\n"
                 "none /no-such-kmcp-mnt tmpfs rw 0 0\n"
                 "/dev/x " + dir.path() + "/mnt ext4 rw 0 0\n"
                 "/dev/y " + dir.path() + " ext4 rw 0 0\n");
  char out[4096];
  EXPECT_EQ(os_get_mount_point_tab((dir / "mnt/sub/missing").c_str(), out, tab.c_str()), 0);
  EXPECT_EQ(std::string(out), dir / "mnt");

  // Only an entry on another device is left, so the lookup returns -1 but still fills the buffer.
  WriteFile(tab, "proc /proc proc rw 0 0\n");
  EXPECT_EQ(os_get_mount_point_tab((dir / "mnt/sub/missing").c_str(), out, tab.c_str()), -1);
  EXPECT_EQ(std::string(out), dir / "mnt/sub");  // the fallback: nearest existing ancestor

  // Lines that are malformed, blank or comments match nothing, and a table that cannot be opened
  // fails in the same way, again with the fallback path.
  WriteFile(tab, "garbage\n\n#c\n");
  EXPECT_EQ(os_get_mount_point_tab((dir / "mnt").c_str(), out, tab.c_str()), -1);
  EXPECT_EQ(os_get_mount_point_tab((dir / "mnt").c_str(), out, (dir / "no-tab").c_str()), -1);
  EXPECT_EQ(std::string(out), dir / "mnt");
}

TEST(OsFsInfo, MountPointOfTheRealTableHoldsThePath) {
  TempDir dir;
  char out[4096];
  ASSERT_EQ(os_get_mount_point((dir / "not/yet").c_str(), out), 0);
  struct stat a, b;
  ASSERT_EQ(stat(out, &a), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
  // The mount point depends on the machine, so only the device numbers are compared.
  EXPECT_EQ(a.st_dev, b.st_dev) << out;
}

struct LabelCase {
  const char *name;
  const char *text;
  const char *mnt;
  const char *dev;
  const char *want;
};

// A line counts if it starts with the mount directory or the device. The value loses its quotes,
// and a missing closing quote ends it at the end of the text: LABEL="ro gives ro. With no match or
// no "=", the label is empty.
TEST(OsFsInfo, VolumeLabelFromBlkidOutput) {
  const char *out = "/dev/vda1: LABEL=\"root fs\"\n/dev/vdb: LABEL='data'\n/dev/vdc: UUID=\"x\"\n";
  const LabelCase cases[] = {
      {"device line", out, "/", "/dev/vda1", "root fs"},
      {"single quotes", out, "/data", "/dev/vdb", "data"},
      {"mount directory line first", "/mnt: LABEL=\"m\"\n/dev/vda1: LABEL=\"d\"\n", "/mnt", "/dev/vda1", "m"},
      {"no line", out, "/", "/dev/sda", ""},
      {"no device known", out, "/", "", ""},
      {"value without =", "/dev/vda1: LABEL\n", "/", "/dev/vda1", ""},
      {"empty output", "", "/", "/dev/vda1", ""},
      {"truncated line", "/dev/vda1: LABEL=\"ro", "/", "/dev/vda1", "ro"},
  };
  for (const LabelCase &c : cases) {
    char label[256];
    memset(label, 'x', sizeof label);
    EXPECT_STREQ(os_blkid_label(c.text, c.mnt, c.dev, label, sizeof label), c.want) << c.name;
  }
}

TEST(OsFsInfo, StatfsOfAMissingPathUsesTheExistingAncestor) {
  TempDir dir;
  struct statfs sf;
  ASSERT_EQ(statfs(dir.path().c_str(), &sf), 0);
  // With and without the label (found through the mount table), the same
  // record of the ancestor's file system.
  for (int with_label : {1, 0}) {
    os_statfs_t fs;
    memset(&fs, 0xff, sizeof fs);
    ASSERT_EQ(os_statfs_ex((dir / "not/created/yet").c_str(), &fs, with_label), 0) << with_label;
    // Widened before the multiplication, so that the product cannot overflow a narrower type.
    EXPECT_EQ(fs.total_bytes, (uint64_t)sf.f_bsize * sf.f_blocks) << with_label;
    EXPECT_EQ(fs.flags, 0u) << with_label;
    EXPECT_EQ(fs.name_len, sf.f_namelen ? (uint32_t)sf.f_namelen : 255u) << with_label;
    EXPECT_STREQ(fs.fs_name, os_fs_type((uint32_t)sf.f_type)) << with_label;
    // Free space can change between the two system calls, so only upper bounds are checked.
    EXPECT_LE(fs.avail_bytes, fs.total_bytes) << with_label;
    EXPECT_LE(fs.free_bytes, fs.total_bytes) << with_label;
    EXPECT_LT(strlen(fs.vol_name), sizeof fs.vol_name) << with_label;
    if (!with_label) {
      EXPECT_STREQ(fs.vol_name, "");
    }
  }
  EXPECT_EQ(os_statfs(dir.path().c_str(), nullptr), -1);
  EXPECT_EQ(os_statfs_ex(dir.path().c_str(), nullptr, 0), -1);
}

TEST(OsFsInfo, StatfsRecordFromTheSystemAnswer) {
  struct statfs sf;
  memset(&sf, 0, sizeof sf);
  sf.f_type = 0xef53;
  sf.f_bsize = 4096;
  // 4096 * 0xffffffff is 17592186040320 bytes, which a 32-bit product would lose.
  sf.f_blocks = 0xffffffffu;  // sizes beyond 32 bits
  sf.f_bfree = 3;
  sf.f_bavail = 2;
  sf.f_namelen = 0;
  os_statfs_t fs;
  memset(&fs, 0xff, sizeof fs);
  os_statfs_fill(&sf, &fs);
  EXPECT_EQ(fs.name_len, 255u);
  EXPECT_EQ(fs.total_bytes, 4096ull * 0xffffffffu);
  EXPECT_EQ(fs.free_bytes, 3u * 4096);
  EXPECT_EQ(fs.avail_bytes, 2u * 4096);
  EXPECT_EQ(fs.flags, 0u);
  EXPECT_STREQ(fs.fs_name, "EXT4");
  EXPECT_STREQ(fs.vol_name, "");
  // The record is reused without clearing, so the second fill must replace the 255 substituted
  // earlier for a zero name length.
  sf.f_namelen = 1024;
  sf.f_type = 0x1021994;
  os_statfs_fill(&sf, &fs);
  EXPECT_EQ(fs.name_len, 1024u);
  EXPECT_STREQ(fs.fs_name, "TMPFS");
}

TEST(OsFsInfo, StatvfsWidensEveryField) {
  TempDir dir;
  os_statvfs_t v;
  ASSERT_EQ(os_statvfs(dir.path().c_str(), &v), 0);
  struct statvfs s;
  ASSERT_EQ(statvfs(dir.path().c_str(), &s), 0);
  // The free counts are left out because they may change between the two calls.
  EXPECT_EQ(v.bsize, (uint64_t)s.f_bsize);
  EXPECT_EQ(v.blocks, (uint64_t)s.f_blocks);
  EXPECT_EQ(v.namemax, (uint64_t)s.f_namemax);
  EXPECT_EQ(v.fsid, (uint64_t)s.f_fsid);
  errno = 0;
  EXPECT_EQ(os_statvfs("/no-such-kmcp/x", &v), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsFsInfo, DiskSpaceCheckAnswersAndExplains) {
  TempDir dir;
  const std::string file = dir / "out.bin";
  char msg[4096] = "";
  EXPECT_EQ(os_disk_space_check(file.c_str(), 0, msg), 0);
  EXPECT_EQ(os_disk_space_check(file.c_str(), 1, msg), 0);
  EXPECT_STREQ(msg, "");

  // More bytes than a real file system has free, so the answer must be 1 with a message; the
  // smaller requests leave the message empty.
  const int64_t need = INT64_MAX;
  ASSERT_EQ(os_disk_space_check(file.c_str(), need, msg), 1);
  const std::string want_tail = "]  need=[" + std::string(str_fmt_size_static((uint64_t)need, 0)) +
                                "] not enough space";
  const std::string m = msg;
  // The free amount in the middle varies, so only the start and the end of the message are
  // compared. The size check keeps the subtraction below from wrapping.
  EXPECT_EQ(m.rfind(dir.path() + "/ free=[", 0), 0u) << m;
  ASSERT_GT(m.size(), want_tail.size());
  EXPECT_EQ(m.substr(m.size() - want_tail.size()), want_tail) << m;
}

}  // namespace
