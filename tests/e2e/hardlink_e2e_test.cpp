// Hard links: with the flag hardlinks every further name of a file becomes a
// link on the destination, in the same directory or a later one; without
// it every name is a file of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "hardlink_group.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

using hardlink_group::kT0;

void MakeLinkedSource(const TempDir &t) { hardlink_group::MakeLinkedSource(t / "src"); }

class HardlinkMode : public ::testing::TestWithParam<const char *> {};

// Sync into a fresh destination has no destination listing either: the
// further names still become links, never empty files.
TEST_P(HardlinkMode, FurtherNamesBecomeLinksToTheFirst) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  const std::string d = t / "dst";
  KmcpResult r = RunKmcp({std::string("mode=") + GetParam(), "if=" + (t / "src"), "of=" + d, "flag=hardlinks,file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ " + d + "/a/\n+ " + d + "/b/\n+ " + d + "/a/solo\n+ " + d + "/a/f\n+ " + d + "/a/g\n+ " + d +
                       "/b/h\n");
  EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src"));
  EXPECT_EQ(Lstat(d + "/a/g").st_ino, Lstat(d + "/a/f").st_ino);
  EXPECT_EQ(Lstat(d + "/b/h").st_ino, Lstat(d + "/a/f").st_ino);

  // Run again: nothing differs, nothing is done.
  if (std::string(GetParam()) != "cp") {
    r = RunKmcp({std::string("mode=") + GetParam(), "if=" + (t / "src"), "of=" + d, "flag=hardlinks,file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HardlinkMode, ::testing::Values("cp", "copy_diff_size_date", "sync"));

class HardlinkGroup : public ::testing::TestWithParam<const char *> {};

TEST_P(HardlinkGroup, EveryNameFollowsTheGroupRunAfterRun) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  hardlink_group::CheckGroupSteps(t / "src", t / "dst",
                                  {std::string("mode=") + GetParam(), "if=" + (t / "src"), "of=" + (t / "dst"),
                                   "flag=hardlinks"});
}

INSTANTIATE_TEST_SUITE_P(Modes, HardlinkGroup, ::testing::Values("copy_diff_size_date", "sync"));

// A destination whose names were copied as files of their own: the sync
// that keeps hard links updates the first name's blocks in place and links
// the other names to it.
TEST(Hardlink, SeparateDestinationFilesBecomeOneFile) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  const std::string d = t / "dst";
  ASSERT_EQ(RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d}).status, 0);
  ASSERT_NE(Lstat(d + "/b/h").st_ino, Lstat(d + "/a/f").st_ino);
  WriteFile(t / "src/a/f", "shared, changed");
  SetMtime(t / "src/a/f", kT0 + 100);
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=hardlinks"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src"));
}

TEST(Hardlink, WithoutTheFlagEveryNameIsItsOwnFile) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "dst/b/h"), "shared");
  EXPECT_NE(Lstat(t / "dst/a/g").st_ino, Lstat(t / "dst/a/f").st_ino);
  EXPECT_NE(Lstat(t / "dst/b/h").st_ino, Lstat(t / "dst/a/f").st_ino);
}

TEST(Hardlink, AnEntryAtTheLinkNameIsReplaced) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  ASSERT_TRUE(MakeTree(t.path(), {"dst/", "dst/a/", {"dst/a/g", "something else"}, "dst/b/", "dst/b/h -> ../a/solo"}));
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=hardlinks"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));
}

// A first name that cannot be made (a directory holding an entry stands
// there) leaves the group to its next name: that one is copied, the others
// are linked to it. The refusal is said once, its path as the user wrote
// it, one slash between the parts.
TEST(Hardlink, AFirstNameThatCannotBeMadeLeavesTheGroupToItsNextName) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  ASSERT_TRUE(MakeTree(t.path(), {"dst/", "dst/a/", "dst/a/f/", {"dst/a/f/keep", "1"}}));
  const std::string d = t / "dst";
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d, "flag=hardlinks"});
  EXPECT_EQ(r.status, 2) << r.err;
  int named = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("//"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("link [", 0), std::string::npos) << line;
    if (line.find("[" + d + "/a/f]") != std::string::npos) named++;
  }
  EXPECT_EQ(named, 1) << r.err;
  EXPECT_EQ(ReadFile(d + "/a/g"), "shared");
  EXPECT_EQ(Lstat(d + "/b/h").st_ino, Lstat(d + "/a/g").st_ino);
  EXPECT_EQ(Lstat(d + "/a/g").st_nlink, 2u);
  EXPECT_TRUE(S_ISDIR(Lstat(d + "/a/f").st_mode));
}

TEST(Hardlink, DryRunLinksNothing) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeLinkedSource(t);
  ASSERT_EQ(RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")}).status, 0);
  const std::string before = SnapshotTree(t / "dst");
  for (const char *mode : {"cp", "sync"}) {
    KmcpResult r =
        RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=hardlinks,dry_run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("+ " + (t / "dst/b/h") + "\n"), std::string::npos) << mode << ": " << r.out;
    EXPECT_EQ(SnapshotTree(t / "dst"), before) << mode;
  }
}

}  // namespace
