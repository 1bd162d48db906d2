/*
 * Runs the block device queries against invented kernel files and checks what they return and what
 * they log. KernelRoot writes files such as /proc/mtd below a temporary directory, and Model
 * passes that directory to the lookup as its root, so those results do not depend on the machine.
 * An empty model string means that no source had an answer, while the log text shows which sources
 * were tried. Mount entries and file information are checked at the end, and a few calls go to the
 * real system, with device names unlikely to exist or with a skip when there is nothing to look
 * at.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_blkdev.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// A fake kernel tree below a TempDir: files named by their absolute paths.
class KernelRoot {
 public:
  // The path must begin with a slash: the search starts behind it, so "/proc/mtd" finds the slash
  // at 5 and creates only "/proc". The result of mkdir is ignored because a second file in the
  // same directory finds that directory already there.
  void Put(const std::string &path, const std::string &text) {
    size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
      mkdir((root_.path() + path.substr(0, pos)).c_str(), 0755);
      pos++;
    }
    WriteFile(root_.path() + path, text);
  }
  const char *path() const { return root_.path().c_str(); }

 private:
  TempDir root_;
};

// The buffer has to start empty, because the lookup leaves a filled one alone. With the default fd
// of -1 no ioctl can answer, so the files below root decide. A result of 0 is expected even when
// no model is found.
std::string Model(const KernelRoot &root, const char *name, int fd = -1) {
  char out[128] = "";
  EXPECT_EQ(os_dev_get_model_imp_at(fd, out, sizeof out, name, root.path()), 0);
  return out;
}

// The "stale" text shows that this entry point replaces old buffer content, and the missing "fd="
// in the log shows that the made-up descriptor was not probed.
TEST(OsBlkdev, MemoryDevicesArePhysicalMemoryWithoutAnyProbe) {
  for (const char *name : {"/dev/mem", "/dev/pmem", "/dev/ram"}) {
    LogCapture cap;
    char out[128] = "stale";
    EXPECT_EQ(os_dev_get_model(12345, out, sizeof out, name), 0);
    EXPECT_STREQ(out, "PhysicalMemory") << name;
    EXPECT_FALSE(cap.contains("fd=")) << cap.text();
  }
  char out[128] = "stale";
  // A name that merely starts with /dev/ram must not match. What it gives instead depends on the
  // machine, so only the two wrong answers are excluded.
  os_dev_get_model(-1, out, sizeof out, "/dev/ram0");
  EXPECT_STRNE(out, "PhysicalMemory");
  EXPECT_STRNE(out, "stale");
}

struct MtdCase {
  const char *name;
  const char *mtd;  // nullptr: no /proc/mtd
  const char *dev;
  const char *want;
};

TEST(OsBlkdev, MtdBlockModelIsThePartitionNameOfProcMtd) {
  const char *table = "dev:    size   erasesize  name\n"
                      "mtd0: 00040000 00020000 \"u-boot\"\n"
                      "mtd3: 00100000 00020000 \"rootfs\"\n"
                      "mtd30: 00100000 00020000 \"big\"\n";
  // The number after the last "mtdblock" must equal the whole number in the table:
  // "/x/mtdblock9/mtdblock0" reads mtd0 and gives u-boot, and mtdblock30 must pass over the mtd3
  // line that stands before its own. Quotes are dropped wherever they occur in the name, so a"b"
  // becomes ab.
  const MtdCase cases[] = {
      {"partition 3", table, "/dev/mtdblock3", "rootfs"},
      {"partition 30 is not 3", table, "/dev/mtdblock30", "big"},
      {"last mtdblock counts", table, "/x/mtdblock9/mtdblock0", "u-boot"},
      {"no such partition", table, "/dev/mtdblock7", ""},
      {"truncated line", "mtd3: 0010", "/dev/mtdblock3", ""},
      {"quotes inside", "mtd3: 1 2 a\"b\"\n", "/dev/mtdblock3", "ab"},
      {"no table", nullptr, "/dev/mtdblock3", ""},
      {"not an mtd block", table, "/dev/sdz", ""},
  };
  for (const MtdCase &c : cases) {
    // A fresh root for each case keeps the table of one case from answering the next.
    KernelRoot root;
    if (c.mtd) root.Put("/proc/mtd", c.mtd);
    LogCapture cap;
    EXPECT_EQ(Model(root, c.dev), c.want) << c.name << "\n" << cap.text();
    // Both a missing table and a table without the partition give an empty model; the log line
    // tells them apart.
    if (!c.mtd) {
      EXPECT_TRUE(cap.contains("open /proc/mtd failed")) << cap.text();
    }
  }
}

struct CmdlineCase {
  const char *name;
  const char *cmdline;  // nullptr: no /proc/cmdline
  const char *dev;
  const char *want;
};

TEST(OsBlkdev, PartitionNameFromTheKernelCommandLine) {
  const char *line = "console=ttyS0 mtdparts=nand:1M(boot),4M(kernel),-(rootfs) root=/dev/x\n";
  // Device numbers count the names in parentheses from one: mmcblk1p2 takes index 1, "kernel", and
  // p0 would take index -1, so it gives nothing. The list needs a blank or newline behind it,
  // which is why the same two partitions give "kernel" with the final newline and nothing without
  // it.
  const CmdlineCase cases[] = {
      {"mmcblk1 partition 2", line, "/dev/mmcblk1p2", "kernel"},
      {"mmcblk1 partition 1 carries the prefix", line, "/dev/mmcblk1p1", "boot"},
      {"bml partition 3", line, "/dev/bml3", "rootfs"},
      {"partition 0 gives a negative index", line, "/dev/mmcblk1p0", ""},
      {"no number", line, "/dev/mmcblk1p", ""},
      {"beyond the list", line, "/dev/mmcblk1p9", ""},
      {"list last, ended by the newline", "a=b mtdparts=n:1M(boot),4M(kernel)\n", "/dev/mmcblk1p2", "kernel"},
      {"list ends the text", "a=b mtdparts=n:1M(boot),4M(kernel)", "/dev/mmcblk1p2", ""},
      {"no mtdparts", "console=ttyS0\n", "/dev/mmcblk1p2", ""},
      {"no parentheses", "mtdparts=n:1M,4M \n", "/dev/mmcblk1p2", ""},
      {"unclosed parenthesis", "mtdparts=n:1M(boot),4M(kern \n", "/dev/mmcblk1p2", ""},
      {"huge number", line, "/dev/bml99999999999999999999", ""},
      {"no command line", nullptr, "/dev/mmcblk1p2", ""},
      {"other device", line, "/dev/mmcblk0p2", ""},
  };
  for (const CmdlineCase &c : cases) {
    KernelRoot root;
    if (c.cmdline) root.Put("/proc/cmdline", c.cmdline);
    LogCapture cap;
    EXPECT_EQ(Model(root, c.dev), c.want) << c.name << "\n" << cap.text();
    if (!c.cmdline) {
      EXPECT_TRUE(cap.contains("open /proc/cmdline failed")) << cap.text();
    }
  }
}

TEST(OsBlkdev, SysfsModelComesBeforeTheTables) {
  KernelRoot root;
  // Both sources can answer here, so the result shows the order. Only the first line counts, its
  // outer blanks are removed, and the vendor is not put in front.
  root.Put("/sys/block/mtdblock3/device/model", "  Flash Model X  \nsecond line\n");
  root.Put("/sys/block/mtdblock3/device/vendor", "ACME\n");
  root.Put("/proc/mtd", "mtd3: 1 2 \"rootfs\"\n");
  EXPECT_EQ(Model(root, "/dev/mtdblock3"), "Flash Model X");

  // A model file with only blanks is no model: the next source answers.
  root.Put("/sys/block/mtdblock3/device/model", " \n");
  EXPECT_EQ(Model(root, "/dev/mtdblock3"), "rootfs");
}

TEST(OsBlkdev, SysfsAttributeIsTheTrimmedFirstLineCut) {
  KernelRoot root;
  // 300 characters come back as 255, the longest value an attribute can have.
  std::string long_rev(300, 'r');
  long_rev += '\n';
  root.Put("/sys/block/sdq/device/rev", long_rev);
  root.Put("/sys/block/sdq/device/vendor", "\tATA     ");
  // The device may be given with or without /dev/. The string returned belongs to the caller, who
  // releases it with os_free.
  char *rev = os_sysfs_block_attr_at(root.path(), "/dev/sdq", "rev");
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(std::string(rev), std::string(255, 'r'));
  os_free(rev);
  char *vendor = os_sysfs_block_attr_at(root.path(), "sdq", "vendor");
  ASSERT_NE(vendor, nullptr);
  EXPECT_STREQ(vendor, "ATA");
  os_free(vendor);
  EXPECT_EQ(os_sysfs_block_attr_at(root.path(), "/dev/sdq", "model"), nullptr);
  // A device name of 5000 characters makes a path that cannot be opened, and the result is null
  // just as for a missing attribute.
  EXPECT_EQ(os_sysfs_block_attr_at(root.path(), std::string(5000, 'n').c_str(), "model"), nullptr);
  EXPECT_EQ(os_sysfs_block_attr("/dev/no-such-kmcp-dev", "model"), nullptr);
}

TEST(OsBlkdev, DeviceIoctlsFailCleanlyOnOrdinaryDescriptors) {
  TempDir dir;
  WriteFile(dir / "plain", "data");
  // A regular file is a valid descriptor that refuses disk ioctls, and -1 is no descriptor, so
  // both rounds go through the failure branches. The three log texts show that a failed probe does
  // not end the lookup before sysfs is reached.
  const int fd = open((dir / "plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  KernelRoot root;
  for (int d : {fd, -1}) {
    LogCapture cap;
    EXPECT_EQ(Model(root, (dir / "plain").c_str(), d), "");
    EXPECT_TRUE(cap.contains("HDIO_GET_IDENTITY ret=-1 [")) << cap.text();
    EXPECT_TRUE(cap.contains("SG_GET_VERSION_NUM ret=-1 [")) << cap.text();
    EXPECT_TRUE(cap.contains("read_device_sysfs_file ==>")) << cap.text();
  }
  close(fd);
}

TEST(OsBlkdev, ModelNotEmptyOnEntryIsLeftAlone) {
  KernelRoot root;
  root.Put("/proc/mtd", "mtd3: 1 2 \"rootfs\"\n");
  // The table holds a match for mtdblock3, so only the check of the buffer on entry can keep
  // "given" in place.
  char out[16] = "given";
  os_dev_get_model_imp_at(-1, out, sizeof out, "/dev/mtdblock3", root.path());
  EXPECT_STREQ(out, "given");
  // A model longer than out is cut, never overrun.
  root.Put("/proc/mtd", "mtd3: 1 2 \"" + std::string(100, 'p') + "\"\n");
  // Eight bytes hold seven characters and the terminator.
  char small[8] = "";
  os_dev_get_model_imp_at(-1, small, sizeof small, "/dev/mtdblock3", root.path());
  EXPECT_STREQ(small, "ppppppp");
}

TEST(OsBlkdev, RealBlockDevicesGiveTheirSysfsModel) {
  os_dir_t *d = os_opendir("/sys/block");
  if (d == nullptr) GTEST_SKIP() << "no /sys/block on this machine";
  int seen = 0;
  while (os_dirent_t *e = os_readdir(d)) {
    if (e->name[0] == '.') continue;
    seen++;
    const std::string dev = std::string("/dev/") + e->name;
    char *model = os_sysfs_block_attr(dev.c_str(), "model");
    char out[128] = "";
    EXPECT_EQ(os_dev_get_model_imp(-1, out, sizeof out, dev.c_str()), 0);
    // Virtual devices often have no model file, and then another source may answer, so nothing is
    // compared. An attribute can have 255 characters but out holds 127, hence the cut.
    if (model != nullptr && model[0]) {
      EXPECT_EQ(std::string(out), std::string(model).substr(0, 127)) << dev;
    }
    os_free(model);
  }
  os_closedir(d);
  if (seen == 0) GTEST_SKIP() << "no block devices listed";
}

TEST(OsBlkdev, MountEntryOfADevice) {
  TempDir dir;
  const std::string tab = dir / "mtab";
  // The device is listed twice, and the first entry wins for both fields.
  WriteFile(tab, "proc /proc proc rw 0 0\n/dev/sdb1 /mnt/data ext4 rw 0 0\n/dev/sdb1 /mnt/again xfs rw 0 0\n");
  char out[64];
  EXPECT_EQ(os_dev_get_mount_tab(tab.c_str(), "/dev/sdb1", "mnt_dir", out, sizeof out), 0);
  EXPECT_STREQ(out, "/mnt/data");
  EXPECT_EQ(os_dev_get_mount_tab(tab.c_str(), "/dev/sdb1", "mnt_type", out, sizeof out), 0);
  EXPECT_STREQ(out, "ext4");
  // The options are in the table, yet this field name is not supported and fails like an unknown
  // device.
  EXPECT_EQ(os_dev_get_mount_tab(tab.c_str(), "/dev/sdb1", "mnt_opts", out, sizeof out), -1);
  EXPECT_EQ(os_dev_get_mount_tab(tab.c_str(), "/dev/sdc", "mnt_dir", out, sizeof out), -1);
  LogCapture cap;
  EXPECT_EQ(os_dev_get_mount_tab((dir / "none").c_str(), "/dev/sdb1", "mnt_dir", out, sizeof out), -1);
  EXPECT_TRUE(cap.contains("setmntent failed")) << cap.text();
  EXPECT_EQ(os_dev_get_mount("/dev/no-such-kmcp-dev", "mnt_dir", out, sizeof out), -1);
}

TEST(OsBlkdev, FileInformationOfAPlainFileHasNoModelAndKeepsErrno) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  os_file_t *f = os_file_open((dir / "a").c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr);
  os_file_info_t info;
  // Filling the structure with 'x' makes an empty model prove that the call wrote the field.
  memset(&info, 'x', sizeof info);
  LogCapture cap;
  errno = EDOM;
  // Success is 1 for this call, unlike the 0 of the device functions above.
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, (int)sizeof info), 1);
  EXPECT_EQ(errno, EDOM);  // the failed device probes leave no trace in errno
  EXPECT_STREQ(info.model, "");
  EXPECT_TRUE(cap.contains("HDIO_GET_IDENTITY ret=-1 [")) << cap.text();  // the lookup ran
  os_file_close(f);
}

}  // namespace
