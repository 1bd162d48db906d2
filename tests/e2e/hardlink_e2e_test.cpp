// Hard links: with the flag hardlinks every further name of a file becomes a
// link on the destination, in the same directory or a later one; without
// it every name is a file of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

// src/a/f, src/a/g and src/b/h are one file; src/a/solo is alone.
void MakeLinkedSource(const TempDir &t) {
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/a/", "src/b/", {"src/a/f", "shared"}, {"src/a/solo", "solo"}}));
  ASSERT_EQ(link((t / "src/a/f").c_str(), (t / "src/a/g").c_str()), 0);
  ASSERT_EQ(link((t / "src/a/f").c_str(), (t / "src/b/h").c_str()), 0);
  SetMtime(t / "src/a/f", 1000000000);
  SetMtime(t / "src/a/solo", 1000000000);
}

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
