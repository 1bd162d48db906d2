// Copy runs on local trees: every mode word on a fresh destination, the
// file-operation trace, dry runs, destination entries that must be replaced
// rather than written through, parameters and filters.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

// A source tree with every kind of entry the engine copies; files of several
// sizes so that both the small and the block-sized paths run.
void MakeSource(const std::string &src) {
  MakeDir(src);
  ASSERT_TRUE(MakeTree(src, {"d/", "d/e/", {"a", "alpha"}, {"z", ""}, {"d/b", std::string(300 * 1024, 'b')},
                             {"d/e/c", "deep"}, "l -> a", "d/dangling -> nowhere"}));
  WriteFile(src + "/big", std::string(5 * 1024 * 1024 + 7, 'g'), 0600);
  ASSERT_EQ(chmod((src + "/d/e").c_str(), 0700), 0);
  for (const char *f : {"a", "z", "big", "d/b", "d/e/c"}) SetMtime(src + "/" + f, 1000000000);
  SetMtime(src + "/l", 1000000100);
}

class ModeWord : public ::testing::TestWithParam<const char *> {};

TEST_P(ModeWord, FreshDestinationBecomesAnExactCopy) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeSource(t / "src");
  KmcpResult r = RunKmcp({std::string("mode=") + GetParam(), "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeWord,
                         ::testing::Values("cp", "copy_overwrite", "copy_no_overwrite", "copy_diff_size_date",
                                           "copy_newer", "sync", "sync_diff_size_date", "sync_diff_size_date_bin",
                                           "sync_diff_size_date_hash", "sync_diff_size_date_rsync",
                                           "sync_diff_size_date_auto_hash_rsync"));

// Copy runs give every destination directory the source's times once its
// files are in.
TEST(Copy, DirectoryTimesFollowTheSource) {
  SKIP_WITHOUT_KMCP();
  for (const char *mode : {"cp", "copy_diff_size_date"}) {
    TempDir t;
    MakeSource(t / "src");
    SetMtime(t / "src/d/e", 1000000300);
    SetMtime(t / "src/d", 1000000200);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << r.err;
    SnapshotOptions o;
    o.dir_mtime = true;
    EXPECT_EQ(SnapshotTree(t / "dst", o), SnapshotTree(t / "src", o)) << mode;
  }
}

TEST(Copy, FileOpsTracesDirectoriesThenFilesBySize) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeSource(t / "src");
  const std::string d = t / "dst";
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ " + d + "/d/\n" +                                                //
                       "+ " + d + "/l\n+ " + d + "/z\n+ " + d + "/a\n+ " + d + "/big\n" +  //
                       "+ " + d + "/d/e/\n" +                                           //
                       "+ " + d + "/d/dangling\n+ " + d + "/d/b\n" +                    //
                       "+ " + d + "/d/e/c\n");
}

TEST(Copy, DiffSizeDateCopiesOnlyWhatDiffersAndRemovesWhatSourceLacks) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeSource(t / "src");
  const std::string d = t / "dst";
  ASSERT_EQ(RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d}).status, 0);
  WriteFile(t / "src/a", "alpha2");
  SetMtime(t / "src/a", 1000000000);
  // Between local trees times compare exactly: two seconds apart differ as
  // three do.
  SetMtime(t / "src/d/e/c", 1000000002);
  SetMtime(t / "src/z", 1000000003);
  WriteFile(d + "/extra", "x");
  KmcpResult r = RunKmcp({"mode=copy_diff_size_date", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "- " + d + "/extra\nT " + d + "/z\nL " + d + "/a\nT " + d + "/d/e/c\n");
  EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src"));
}

TEST(Copy, OverwriteRewritesEverythingAndRemovesNothing) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "new"}, "dst/", {"dst/a", "old"}, {"dst/extra", "x"}}));
  SetMtime(t / "src/a", 1000000000);
  SetMtime(t / "dst/a", 1000000000);
  for (const char *mode : {"copy_overwrite", "copy_no_overwrite"}) {
    WriteFile(t / "dst/a", "old");
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "+ " + (t / "dst/a") + "\n") << mode;
    EXPECT_EQ(ReadFile(t / "dst/a"), "new") << mode;
    EXPECT_EQ(ReadFile(t / "dst/extra"), "x") << mode;
  }
}

// A dry run traces what it would do and changes nothing anywhere: no
// destination root, no file, no removal.
TEST(Copy, DryRunChangesNothing) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeSource(t / "src");
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=dry_run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("+ " + (t / "dst/d/e/c") + "\n"), std::string::npos) << r.out;
  EXPECT_FALSE(PathExists(t / "dst"));

  ASSERT_TRUE(MakeTree(t.path(), {"dst/", {"dst/a", "stale"}, {"dst/extra", "x"}, "dst/olddir/", {"dst/olddir/f", "y"},
                                  "dst/d/", "dst/d/e/"}));
  SetMtime(t / "dst/d", 1100000000);
  SetMtime(t / "dst/d/e", 1100000000);
  SnapshotOptions with_dirs;
  with_dirs.dir_mtime = true;
  const std::string before = SnapshotTree(t / "dst", with_dirs);
  for (const char *mode : {"copy_diff_size_date", "sync", "copy_overwrite"}) {
    r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=dry_run"});
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_NE(r.out, "") << mode;
    EXPECT_EQ(SnapshotTree(t / "dst", with_dirs), before) << mode;
  }
}

// What stands at a destination name is replaced, never written through: a
// link's target outside the tree, a FIFO's reader, or the other names of a
// shared inode must not see the source's data.
struct Replace {
  const char *name;
  const char *mode;
};

class ReplaceDestination : public ::testing::TestWithParam<Replace> {};

TEST_P(ReplaceDestination, LinksFifosAndSharedNamesAreReplacedNotWrittenThrough) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/x", "source data"}, {"src/empty", ""}, "src/sub/", {"src/sub/f", "f"},
                                  "outside/", {"outside/t", "outside data"}, {"outside/sibling", "shared data"}, "dst/"}));
  ASSERT_EQ(symlink((t / "outside/t").c_str(), (t / "dst/x").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "dst/empty").c_str(), 0644), 0);
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / "dst/sub").c_str()), 0);
  const std::string outside = SnapshotTree(t / "outside");
  KmcpResult r = RunKmcp({std::string("mode=") + GetParam().mode, "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "outside"), outside);
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));

  // A destination file with a second name elsewhere is unlinked before it is
  // rewritten: the other name keeps its data.
  ASSERT_EQ(unlink((t / "dst/x").c_str()), 0);
  ASSERT_EQ(link((t / "outside/sibling").c_str(), (t / "dst/x").c_str()), 0);
  SetMtime(t / "src/x", 1000000000);
  r = RunKmcp({std::string("mode=") + GetParam().mode, "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "outside/sibling"), "shared data");
  EXPECT_EQ(ReadFile(t / "dst/x"), "source data");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplaceDestination,
                         ::testing::Values(Replace{"Overwrite", "cp"}, Replace{"DiffSizeDate", "copy_diff_size_date"},
                                           Replace{"Sync", "sync"}, Replace{"SyncBin", "sync_diff_size_date_bin"}),
                         [](const ::testing::TestParamInfo<Replace> &i) { return std::string(i.param.name); });

TEST(Copy, MaxRateStillCopiesEverything) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeSource(t / "src");
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=100M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));
}

// The rate holds for files smaller than one read: each is paced, not only
// the chunks before a file's last. 1 MiB in eight files at 1 MiB/s takes
// most of a second however fast the machine (the bound is only a floor).
TEST(Copy, MaxRatePacesFilesOfOneChunk) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  for (int i = 0; i < 8; i++) WriteFile(t / ("src/f" + std::to_string(i)), std::string(128 * 1024, static_cast<char>('a' + i)));
  const auto start = std::chrono::steady_clock::now();
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=1M"});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));
  EXPECT_GE(ms, 600) << "1 MiB at 1 MiB/s";
}

// Between two local trees the owner and mode parameters leave created
// entries, files and directories alike, as the source has them, and a
// warning line says that they were not used.
TEST(Copy, OwnerAndModeParameters) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "x"}, "src/n/", "dst/"}));
  const std::string param = "param=user_name=nobody&group_name=nogroup&file_mode=600&dir_mode=711";
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), param});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lstat(t / "dst/f").st_mode & 07777, Lstat(t / "src/f").st_mode & 07777);
  EXPECT_EQ(Lstat(t / "dst/f").st_uid, Lstat(t / "src/f").st_uid);
  EXPECT_EQ(Lstat(t / "dst/n").st_mode & 07777, Lstat(t / "src/n").st_mode & 07777);
  EXPECT_EQ(Lstat(t / "dst/n").st_uid, Lstat(t / "src/n").st_uid);
  EXPECT_EQ(r.err,
            "warning: param user_name, group_name, file_mode, dir_mode not used: between local trees entries keep the "
            "source's owner and mode\n");
}

struct FilterCase {
  const char *name;
  const char *filter;
  const char *kept;  // names of the resulting tree, "|"-joined in snapshot order
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

std::string Names(const std::string &snapshot) {
  std::string names;
  size_t pos = 0;
  while (pos < snapshot.size()) {
    size_t nl = snapshot.find('\n', pos);
    std::string line = snapshot.substr(pos, nl - pos);
    names += (names.empty() ? "" : "|") + line.substr(line.rfind(' ') + 1);
    pos = nl + 1;
  }
  return names;
}

TEST_P(Filter, KeepsTheSelectedEntriesAndSyncLeavesTheRestAlone) {
  SKIP_WITHOUT_KMCP();
  const FilterCase &c = GetParam();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a.txt", "1"}, {"src/b.log", "2"}, "src/build/", {"src/build/c.txt", "3"},
                                  "src/doc/", {"src/doc/build.log", "4"}, "src/doc/build/", {"src/doc/build/d.txt", "5"}}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), std::string("filter=") + c.filter});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(SnapshotTree(t / "dst")), c.kept);
  // Entries the filter leaves out are neither copied nor removed by a sync.
  WriteFile(t / "dst/b.log", "dst only");
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), std::string("filter=") + c.filter});
  EXPECT_EQ(r.status, 0) << r.err;
  if (std::string(c.kept).find("b.log") == std::string::npos) {
    EXPECT_EQ(ReadFile(t / "dst/b.log"), "dst only");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"IncludeFiles", "*.txt", "a.txt|build/|build/c.txt|doc/|doc/build/|doc/build/d.txt"},
        FilterCase{"ExcludeFiles", "-*.log", "a.txt|build/|build/c.txt|doc/|doc/build/|doc/build/d.txt"},
        FilterCase{"ExcludeRootDirectory", "-/build/",
                   "a.txt|b.log|doc/|doc/build/|doc/build.log|doc/build/d.txt"},
        FilterCase{"ExcludeDirectoryAnywhere", "-build/", "a.txt|b.log|doc/|doc/build.log"}),
    [](const ::testing::TestParamInfo<FilterCase> &i) { return std::string(i.param.name); });

}  // namespace
