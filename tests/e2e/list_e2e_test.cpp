// ls and statfs output, and runs whose source is a single file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctype.h>
#include <string.h>

#include <string>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

TEST(Ls, PrintsDirectoriesAsListedThenFilesInWalkOrder) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  // The link's target, t/x, is never made, so the listing has to show a dangling link by its own
  // text instead of following it.
  ASSERT_TRUE(MakeTree(t.path(), {"t/", {"t/a", "1"}, "t/d/", {"t/d/b", "2"}, "t/d/e/", "t/l -> x"}));
  const std::string r0 = t / "t";
  KmcpResult r = RunKmcp({"mode=ls", "if=" + r0});
  EXPECT_EQ(r.status, 0) << r.err;
  // A directory's subdirectories come before its files, and a link counts as a file: at the top d/
  // precedes a and l, and inside d the empty e/ precedes b, although b sorts first by name.
  EXPECT_EQ(r.out, r0 + "/d/\n" + r0 + "/a\n" + r0 + "/l -> x [link]\n" + r0 + "/d/e/\n" + r0 + "/d/b\n");

  r = RunKmcp({"mode=ls", "if=" + r0, "olist=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // With a file named in olist the same text goes there and standard output stays empty, so the
  // two never both carry the list.
  r = RunKmcp({"mode=ls", "if=" + r0, "olist=" + (t / "list.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(t / "list.txt"), r0 + "/d/\n" + r0 + "/a\n" + r0 + "/l -> x [link]\n" + r0 + "/d/e/\n" + r0 + "/d/b\n");
}

TEST(Ls, FilterSelectsTheListedFiles) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"t/", {"t/a.txt", "1"}, {"t/b.log", "2"}}));
  KmcpResult r = RunKmcp({"mode=ls", "if=" + (t / "t"), "filter=*.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a line for b.log or for the directory itself would fail here
  // too.
  EXPECT_EQ(r.out, (t / "t/a.txt") + "\n");
}

TEST(Statfs, PrintsSevenLinesOfTheSourceFileSystem) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  KmcpResult r = RunKmcp({"mode=statfs", "if=" + t.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The order matters: the loop below matches each prefix at the start of the next line, so a line
  // that is added, dropped or moved has to be changed here as well.
  const char *prefixes[] = {"fs=[", "vol_name=[", "name_len=", "flags=0x", "avail_bytes=", "free_bytes=", "total_bytes="};
  size_t pos = 0;
  int lines = 0;
  for (const char *p : prefixes) {
    const size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.compare(pos, strlen(p), p), 0) << r.out.substr(pos, nl - pos);
    pos = nl + 1;
    lines++;
  }
  // Seven newlines have been consumed; standing at the end of the output shows that no eighth line
  // and no unfinished text follows.
  EXPECT_EQ(pos, r.out.size());
  // avail_bytes has no blank before its parenthesis; the other sizes have one.
  for (const char *key : {"avail_bytes=", "free_bytes=", "total_bytes="}) {
    size_t p = r.out.find(key);
    ASSERT_NE(p, std::string::npos);
    p += strlen(key);
    while (p < r.out.size() && isdigit(static_cast<unsigned char>(r.out[p]))) p++;
    // For avail_bytes the expected text borrows its second character from the output itself, so
    // only the parenthesis right after the digits is checked; for the other two sizes both the
    // blank and the parenthesis are.
    EXPECT_EQ(r.out.substr(p, 2), std::string(key) == "avail_bytes=" ? std::string("(") + r.out[p + 1] : " (") << key;
  }
  EXPECT_EQ(lines, 7);
}

// ---- Single-file runs ---------------------------------------------------------------

struct OneFileCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char *name;
  const char *mode;
  const char *of;       // relative to the temp dir
  const char *written;  // the file that must hold the data afterwards
};

class SingleFile : public ::testing::TestWithParam<OneFileCase> {};

TEST_P(SingleFile, CopiesToTheTargetThePathNames) {
  SKIP_WITHOUT_KMCP();
  const OneFileCase &c = GetParam();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {{"f", "file data"}, "dir/"}));
  // A time long past: a copy that did not carry it over would show the time of the run instead.
  SetMtime(t / "f", 1000000000);
  KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + (t / "f"), "of=" + (t / c.of), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ " + (t / c.written) + "\n");
  EXPECT_EQ(ReadFile(t / c.written), "file data");
  EXPECT_EQ(Lstat(t / c.written).st_mtime, 1000000000);
  // The same run again finds the copy up to date (sync) or rewrites it.
  r = RunKmcp({std::string("mode=") + c.mode, "if=" + (t / "f"), "of=" + (t / c.of), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(c.mode) == "sync" ? "" : "+ " + (t / c.written) + "\n");
}

// The target's form decides the written path: g is missing and becomes the file's new name,
// newdir/ is missing but its slash makes it a directory, so the data lands in newdir/f, and dir
// exists, so the slash is not needed.
INSTANTIATE_TEST_SUITE_P(Cases, SingleFile,
                         ::testing::Values(OneFileCase{"CopyToNewName", "cp", "g", "g"},
                                           OneFileCase{"CopyToMissingDirWithSlash", "cp", "newdir/", "newdir/f"},
                                           OneFileCase{"CopyIntoExistingDir", "cp", "dir", "dir/f"},
                                           OneFileCase{"SyncToNewName", "sync", "g", "g"},
                                           OneFileCase{"SyncIntoExistingDir", "sync", "dir", "dir/f"}),
                         [](const ::testing::TestParamInfo<OneFileCase> &i) { return std::string(i.param.name); });

TEST(SingleFileRun, SyncUpdatesAChangedTargetByBlocks) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  std::string data(300 * 1024, 's');
  WriteFile(t / "g", data);
  // One byte changes at 200 KiB of 300 and the length stays the same, so a comparison of sizes
  // alone would miss it.
  data[200 * 1024] = 'S';
  WriteFile(t / "f", data);
  SetMtime(t / "f", 1000000000);
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "f"), "of=" + (t / "g"), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An existing target that is updated is reported with T, where a newly written file gets a plus
  // sign.
  EXPECT_EQ(r.out, "T " + (t / "g") + "\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300 KiB.
  EXPECT_TRUE(ReadFile(t / "g") == data);
}

TEST(SingleFileRun, DryRunWritesNothing) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {{"f", "new"}, {"g", "old"}}));
  // Both files hold three bytes, so g is given an old time to make it differ from f in more than
  // content; otherwise a sync could have nothing to report.
  SetMtime(t / "g", 1000000000);
  // One snapshot serves all six runs, since none of them may change the tree.
  const std::string before = SnapshotTree(t.path());
  for (const char *mode : {"cp", "sync"}) {
    for (const char *of : {"g", "h", "newdir/"}) {
      KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "f"), "of=" + (t / of), "flag=dry_run"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out, "") << mode << " " << of;
      EXPECT_EQ(SnapshotTree(t.path()), before) << mode << " " << of;
    }
  }
}

// A FIFO or device given as the source is made as its own type, into a
// directory or at a new name, never copied as an empty file.
TEST(SingleFileRun, SpecialFileSourceIsMadeAsItsOwnType) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"dir/"}));
  // The mode has no bits that the common umask of 022 clears, so the 0640 expected below is what
  // the source really has.
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0640), 0);
  SetMtime(t / "fifo", 1000000000);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((t / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  for (const char *mode : {"cp", "sync"}) {
    for (const char *of : {"dir", "newname"}) {
      SCOPED_TRACE(std::string(mode) + " " + of);
      // Opening a FIFO to read its data would block with no writer at the other end, so the run
      // has to recreate it from its attributes alone.
      KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "fifo"), "of=" + (t / of)});
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string made = t / (std::string(of) == "dir" ? "dir/fifo" : of);
      EXPECT_TRUE(S_ISFIFO(Lstat(made).st_mode)) << made;
      EXPECT_EQ(Lstat(made).st_mode & 07777, 0640u);
      EXPECT_EQ(Lstat(made).st_mtime, 1000000000);
      // Removed so that the next mode starts without a target; a FIFO left by cp would let the
      // sync check pass without sync making anything.
      unlink(made.c_str());
    }
  }
  if (root) {
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "chr"), "of=" + (t / "dir")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(Lstat(t / "dir/chr").st_mode));
    // The type alone is not enough: a device node made with other numbers would reach a different
    // device.
    EXPECT_EQ(Lstat(t / "dir/chr").st_rdev, makedev(1, 3));
  }
}

// A target the user names is written as given, even a device; its owner,
// mode and times stay its own.
TEST(SingleFileRun, NamedDeviceTargetTakesTheDataOnly) {
  SKIP_WITHOUT_KMCP();
  if (access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not writable here";
  TempDir t;
  WriteFile(t / "f", "data");
  SetMtime(t / "f", 1000000000);
  const struct stat before = Stat("/dev/null");
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "f"), "of=/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  const struct stat after = Stat("/dev/null");
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // st_mode holds the file type as well as the permissions, so this also catches a device replaced
  // by a regular file.
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Only the source's time is ruled out; equality with the earlier time is not asked for, because
  // writing to the device, by this run or another process, may change it.
  EXPECT_NE(after.st_mtime, 1000000000);
}

}  // namespace
