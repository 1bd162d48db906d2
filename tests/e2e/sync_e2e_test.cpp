// Sync runs on local trees: removals and creations in their order, the
// block-compare update of changed files, extended attributes, and the
// delete flag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

std::string Block(char c, size_t n = 64 * 1024) { return std::string(n, c); }

// Data of several compare windows (4 MiB apart between local files) that
// ends in a short block, and a copy of it with a byte changed on each side
// of every window boundary and in the short last block.
std::string Spread(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}
std::string Touched(std::string s) {
  for (size_t at : {size_t{5}, (size_t{4} << 20) - 1, size_t{4} << 20, (size_t{8} << 20) - 1, size_t{8} << 20,
                    s.size() - 3})
    s[at] = static_cast<char>(~s[at]);
  return s;
}

TEST(Sync, RemovesTreesThenFilesThenMakesMissingDirectories) {
  SKIP_WITHOUT_KMCP();
  for (const char *flag : {"file_ops", "file_ops,del_directly"}) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/keep", "k"}, "src/x/", "src/newdir/", {"src/newdir/f", "n"},
                                    "dst/", {"dst/keep", "k"}, "dst/gone/", "dst/gone/sub/", {"dst/gone/sub/f", "1"},
                                    {"dst/old1", "2"}, {"dst/old2", "3"}, {"dst/x", "file where the source has a dir"}}));
    SetMtime(t / "src/keep", 1000000000);
    SetMtime(t / "dst/keep", 1000000000);
    SetMtime(t / "src/newdir/f", 1000000000);
    const std::string d = t / "dst";
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, std::string("flag=") + flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "- " + d + "/gone/\n- " + d + "/old1\n- " + d + "/old2\n- " + d + "/x\n+ " + d + "/newdir/\n+ " +
                         d + "/x/\n+ " + d + "/newdir/f\n")
        << flag;
    SnapshotOptions o;
    o.modes = false;
    EXPECT_EQ(SnapshotTree(d, o), SnapshotTree(t / "src", o)) << flag;
  }
}

// A directory's removals wait for the copies of the directories before it
// that are still running on the lanes (a directory with nothing to remove
// does not): they are done, and said, after those copies, as a run that
// copies one file at a time does them.
TEST(Sync, RemovesWhatTheSourceLacksAfterTheCopiesBeforeIt) {
  SKIP_WITHOUT_KMCP();
  for (const char *mode : {"sync", "sync_diff_size_date_hash"}) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/a/", "src/b/", {"src/b/keep", "k"}, "src/b/new/", "dst/", "dst/a/",
                                    "dst/b/", {"dst/b/keep", "k"}, {"dst/b/old", "o"}, "dst/b/gone/",
                                    {"dst/b/gone/f", "g"}}));
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; i++) {
      const std::string name = "/a/f" + std::to_string(i);
      WriteFile(t / ("src" + name), "new data " + std::to_string(i));
      WriteFile(t / ("dst" + name), "old");
    }
    SetMtime(t / "src/b/keep", 1000000000);
    SetMtime(t / "dst/b/keep", 1000000000);
    const std::string d = t / "dst";
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    SnapshotOptions o;
    o.modes = false;
    EXPECT_EQ(SnapshotTree(d, o), SnapshotTree(t / "src", o)) << mode;
    const size_t last_copy = r.out.rfind(" " + d + "/a/f");
    const size_t removed = r.out.find("- " + d + "/b/gone/\n- " + d + "/b/old\n+ " + d + "/b/new/\n");
    ASSERT_NE(last_copy, std::string::npos) << mode << r.out;
    ASSERT_NE(removed, std::string::npos) << mode << r.out;
    EXPECT_GT(removed, last_copy) << mode;
  }
}

TEST(Sync, UnchangedTreeDoesNothing) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, "src/d/", {"src/d/b", Block('b', 200000)}, "src/l -> a"}));
  ASSERT_EQ(RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst")}).status, 0);
  const std::string before = SnapshotTree(t / "dst");
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SnapshotTree(t / "dst"), before);
}

// The block compare rewrites what differs, whatever the destination held
// before: swapped blocks (equal column sums of their digests), a longer or
// shorter destination, an empty one, an emptied source.
// The contents are made when the case runs: every test program start
// registers the cases, and megabytes made there would be copied at each.
struct BlockCase {
  const char *name;
  std::string (*src)();
  std::string (*dst)();
};

class BlockSync : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSync, DestinationEndsEqualToTheSource) {
  SKIP_WITHOUT_KMCP();
  const BlockCase &c = GetParam();
  const std::string src = c.src(), dst = c.dst();
  for (const char *mode : {"sync", "sync_diff_size_date_bin"}) {
    TempDir t;
    MakeDir(t / "src");
    MakeDir(t / "dst");
    WriteFile(t / "src/f", src);
    WriteFile(t / "dst/f", dst);
    SetMtime(t / "src/f", 1000000000);
    SetMtime(t / "dst/f", 1200000000);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_TRUE(ReadFile(t / "dst/f") == src) << mode << ": size " << ReadFile(t / "dst/f").size();
    EXPECT_EQ(Lstat(t / "dst/f").st_mtime, 1000000000) << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSync,
    ::testing::Values(
        BlockCase{"SwappedBlocks", [] { return Block('a') + Block('b') + Block('c'); },
                  [] { return Block('b') + Block('a') + Block('c'); }},
        BlockCase{"OneBlockChanged", [] { return Block('a') + Block('b') + Block('c'); },
                  [] { return Block('a') + Block('x') + Block('c'); }},
        BlockCase{"DestinationLonger", [] { return Block('a').append("tail"); },
                  [] { return Block('a') + Block('z') + Block('z'); }},
        BlockCase{"DestinationShorter", [] { return Block('a') + Block('b') + "tail"; },
                  [] { return Block('a').append("ta"); }},
        BlockCase{"DestinationEmpty", [] { return Block('a'); }, [] { return std::string(); }},
        BlockCase{"SourceEmptied", [] { return std::string(); }, [] { return Block('a'); }},
        BlockCase{"SmallFileGrew", [] { return std::string("short file, longer now"); },
                  [] { return std::string("short file"); }},
        BlockCase{"ChangesAtWindowEdges", [] { return Spread((9u << 20) + 100); },
                  [] { return Touched(Spread((9u << 20) + 100)); }},
        BlockCase{"DestinationLongerByWindows", [] { return Spread((6u << 20) + 7); },
                  [] { return Touched(Spread(12u << 20)); }}),
    [](const ::testing::TestParamInfo<BlockCase> &i) { return std::string(i.param.name); });

// A block sync cut short (here in its tail copy) leaves the destination
// without the source's time, so the next size-and-date run takes it again.
TEST(Sync, InterruptedBlockSyncKeepsNoSourceTime) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  MakeDir(t / "dst");
  const std::string data = Block('a') + std::string(8u << 20, 'b');
  WriteFile(t / "src/f", data);
  WriteFile(t / "dst/f", Block('a'));
  SetMtime(t / "src/f", 1000000000);
  SetMtime(t / "dst/f", 1200000000);
  KmcpOptions opt;
  opt.signal_after_ms = 1500;
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "bs=64K", "param=max_rate=1M"}, opt);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_LT(Lstat(t / "dst/f").st_size, static_cast<off_t>(data.size()));
  EXPECT_NE(Lstat(t / "dst/f").st_mtime, 1000000000);
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(t / "dst/f") == data);
  EXPECT_EQ(Lstat(t / "dst/f").st_mtime, 1000000000);
}

// A window longer than one compare window (64 MiB by default) with one
// changed block in the second window.
TEST(Sync, ChangedBlockBeyondTheFirstWindow) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  MakeDir(t / "dst");
  std::string data(70u << 20, 'q');
  WriteFile(t / "dst/f", data);
  data[(68u << 20) + 5] = 'Q';
  WriteFile(t / "src/f", data);
  SetMtime(t / "src/f", 1000000000);
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(t / "dst/f") == data);
}

// A source directory that can be read but not searched lists its names
// without attributes. Such entries are present, of no known kind: their
// destination twins (files and whole trees) are neither removed nor
// overwritten with empty entries.
TEST(Sync, EntriesWithoutAttributesKeepTheirDestinationTwins) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/d/", {"src/d/f", "new"}, "src/d/sub/", {"src/d/sub/g", "new"}, "dst/",
                                  "dst/d/", {"dst/d/f", "old data"}, "dst/d/sub/", {"dst/d/sub/g", "old g"}}));
  ASSERT_EQ(system(("chown -R 65534:65534 " + t.path()).c_str()), 0);
  ASSERT_EQ(chmod((t / "src/d").c_str(), 0644), 0);  // names readable, entries not
  const std::string before = SnapshotTree(t / "dst");
  KmcpOptions opt;
  opt.as_nobody = true;
  for (const char *mode : {"sync", "copy_diff_size_date"}) {
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"}, opt);
    // Entries left alone are entries not done: the run says so.
    EXPECT_EQ(r.status, 2) << mode << ": " << r.err;
    EXPECT_NE(r.err.find("[" + (t / "src/d/f") + "] error: no attributes listed, not copied\n"), std::string::npos)
        << mode << ": " << r.err;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(SnapshotTree(t / "dst"), before) << mode;
  }
  // An overwrite copy makes the directory as the source has it, and still
  // writes nothing over the entries it knows nothing about.
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"}, opt);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "+ " + (t / "dst/d/") + "\n");
  EXPECT_EQ(ReadFile(t / "dst/d/f"), "old data");
  EXPECT_EQ(ReadFile(t / "dst/d/sub/g"), "old g");
}

bool SetXattr(const std::string &path, const char *name, const std::string &value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string GetXattr(const std::string &path, const char *name) {
  char buf[65536];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

TEST(Sync, ExtendedAttributesArriveWithTheirFilesAndLeaveAlone) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "src/d/", {"src/d/g", "g"}, "dst/", "dst/d/",
                                  {"dst/d/g", "g"}, {"dst/d/keep", "k"}}));
  const std::string big(3000, 'v');
  ASSERT_TRUE(SetXattr(t / "src/f", "user.small", "s"));
  ASSERT_TRUE(SetXattr(t / "src/f", "user.big", big));
  // A directory's own attribute, on one the destination has and on one it
  // lacks.
  ASSERT_TRUE(MakeTree(t.path(), {"src/d/sub/"}));
  ASSERT_TRUE(SetXattr(t / "src/d", "user.dir", "on d"));
  ASSERT_TRUE(SetXattr(t / "src/d/sub", "user.sub", "on sub"));
  // Only the destination's directory has this attribute: the sync removes
  // the attribute, and the directory with everything in it stays.
  ASSERT_TRUE(SetXattr(t / "dst/d", "user.only_here", "x"));
  ASSERT_TRUE(SetXattr(t / "dst/d/g", "user.stale", "y"));
  SetMtime(t / "src/d/g", 1000000000);
  SetMtime(t / "dst/d/g", 1000000000);
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr", "bs=64K"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "dst/f"), "data");
  EXPECT_EQ(GetXattr(t / "dst/f", "user.small"), "s");
  EXPECT_EQ(GetXattr(t / "dst/f", "user.big"), big);
  EXPECT_EQ(GetXattr(t / "dst/d", "user.only_here"), "<none>");
  EXPECT_EQ(GetXattr(t / "dst/d", "user.dir"), "on d");
  EXPECT_EQ(GetXattr(t / "dst/d/sub", "user.sub"), "on sub");
  EXPECT_EQ(GetXattr(t / "dst/d/g", "user.stale"), "<none>");
  EXPECT_EQ(ReadFile(t / "dst/d/g"), "g");
  EXPECT_FALSE(PathExists(t / "dst/d/keep"));

  // A copy into a fresh destination brings the attributes along as well.
  r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "fresh"), "flag=xattr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GetXattr(t / "fresh/f", "user.big"), big);
  EXPECT_EQ(GetXattr(t / "fresh/d", "user.dir"), "on d");
  EXPECT_EQ(GetXattr(t / "fresh/d/sub", "user.sub"), "on sub");
}

}  // namespace
