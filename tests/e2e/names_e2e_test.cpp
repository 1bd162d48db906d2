// Entry names are bytes: a backslash is an ordinary name character, and a
// name holding the text of an attribute item's separators is an ordinary
// name too. Copy and sync runs put every such entry inside the destination
// under its own name, and a hostile name never reaches a file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace names_e2e {
namespace {

// Names that read as paths leading out of the destination once "\" is taken
// for "/": the destination is base/dst, so "..\..\outside" is the sentinel
// tree and "..\side" the sentinel file beside it.
const char kVictim[] = "..\\..\\outside\\victim";
const char kNewDir[] = "..\\..\\outside\\NEWDIR";
const char kNewKeep[] = "..\\..\\outside\\NEWDIR/keep";
const char kFifo[] = "..\\..\\outside\\fifo";
const char kSide[] = "..\\side";

// The snapshot without the lines of the FIFO, whose copy is a matter of
// special files, not of names.
std::string SnapshotWithoutFifo(const std::string &root) {
  SnapshotOptions o;
  o.modes = false;
  std::istringstream in(SnapshotTree(root, o));
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(kFifo) == std::string::npos) out += line + "\n";
  return out;
}

struct Fixture {
  TempDir t;
  std::string src = t / "base/src";
  std::string dst = t / "base/dst";
  std::string outside_before;

  Fixture() {
    EXPECT_TRUE(MakeTree(t.path(), {"outside/", {"outside/victim", "SENTINEL"}, "outside/NEWDIR/",
                                    {"outside/NEWDIR/keep", "K"}, {"outside/fifo", "F"}, "base/",
                                    {"base/side", "SIDE"}, "base/src/", "base/dst/"}));
    EXPECT_TRUE(MakeTree(src, {{kVictim, ""}, std::string(kNewDir) + "/", {kNewKeep, "new"},
                               {kSide, ""}, {"a\\b", "ab"}, {"\\x", "x"}, "d\\/", {"d\\/f", "f in d\\"},
                               {"\\..", "dots"}, {"n\\0X\\0user.k", "not an attribute"}, "\\0X\\0/",
                               {"\\0X\\0/in", "in"}}));
    EXPECT_EQ(mkfifo((src + "/" + kFifo).c_str(), 0644), 0);
    for (const char *f : {"a\\b", "\\x", "d\\/f", "\\..", "n\\0X\\0user.k", "\\0X\\0/in", kVictim, kSide})
      SetMtime(src + "/" + f, 1000000000);
    outside_before = Outside();
  }

  // Everything beside the two trees, as one comparable text.
  std::string Outside() const { return SnapshotTree(t / "outside") + "side: " + ReadFile(t / "base/side"); }

  KmcpResult Run(const std::string &mode, const std::string &flag = "") const {
    std::vector<std::string> args = {"mode=" + mode, "if=" + src, "of=" + dst};
    if (!flag.empty()) args.push_back("flag=" + flag);
    return RunKmcp(args);
  }
};

struct RunCase {
  const char *mode;
  const char *flag;  // "a_rdir": both trees listed as one recursive stream each
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.mode << (c.flag[0] != '\0' ? " flag=" : "") << c.flag; }

class Names : public ::testing::TestWithParam<RunCase> {};

TEST_P(Names, BackslashNamesStayInsideTheDestinationAsThemselves) {
  SKIP_WITHOUT_KMCP();
  const std::string mode = GetParam().mode;
  const std::string flag = GetParam().flag;
  Fixture f;

  KmcpResult r = f.Run(mode, flag);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.Outside(), f.outside_before);
  EXPECT_EQ(SnapshotWithoutFifo(f.dst), SnapshotWithoutFifo(f.src));
  EXPECT_TRUE(PathExists(f.dst + "/" + kFifo));
  EXPECT_EQ(ReadFile(f.dst + "/d\\/f"), "f in d\\");
  EXPECT_EQ(ReadFile(f.dst + "/n\\0X\\0user.k"), "not an attribute");
  EXPECT_FALSE(PathExists(f.dst + "/a")) << "no directory cut at a backslash";
  EXPECT_FALSE(PathExists(f.dst + "/x"));
  EXPECT_FALSE(PathExists(f.dst + "/d"));

  // Changed sources are written again under the same names.
  WriteFile(f.src + "/a\\b", "changed a\\b");
  WriteFile(f.src + "/\\..", "changed dots");
  SetMtime(f.src + "/a\\b", 1100000000);
  SetMtime(f.src + "/\\..", 1100000000);
  r = f.Run(mode, flag);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.Outside(), f.outside_before);
  EXPECT_EQ(SnapshotWithoutFifo(f.dst), SnapshotWithoutFifo(f.src));
}

INSTANTIATE_TEST_SUITE_P(Modes, Names,
                         ::testing::Values(RunCase{"cp", ""}, RunCase{"sync", ""}, RunCase{"copy_diff_size_date", ""},
                                           RunCase{"sync", "a_rdir"}));

// A sync deletes the destination entries of those names, and only them: the
// sentinel directory and file the names would reach stay.
TEST(NamesSync, RemovedBackslashNamesAreDeletedInsideTheDestinationOnly) {
  SKIP_WITHOUT_KMCP();
  Fixture f;
  KmcpResult r = f.Run("sync");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(SnapshotWithoutFifo(f.dst), SnapshotWithoutFifo(f.src));

  for (const char *gone :
       {"a\\b", "\\x", "d\\/f", "\\..", kVictim, kSide, kFifo, "n\\0X\\0user.k", "\\0X\\0/in", kNewKeep})
    ASSERT_EQ(unlink((f.src + "/" + gone).c_str()), 0) << gone;
  for (const char *gone : {"d\\", kNewDir, "\\0X\\0"}) ASSERT_EQ(rmdir((f.src + "/" + gone).c_str()), 0) << gone;
  WriteFile(f.src + "/e\\", "new");
  r = f.Run("sync");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(f.Outside(), f.outside_before);
  SnapshotOptions o;
  o.modes = false;
  EXPECT_EQ(SnapshotTree(f.dst, o), SnapshotTree(f.src, o));
  EXPECT_EQ(ReadFile(f.dst + "/e\\"), "new");
}

// The first link of a hard-linked file is remembered by its directory's
// path: a directory named like an attribute item ("..\0X\0user.k") is no
// attribute of its parent, and both names end up linked in the copy.
TEST(NamesSync, HardLinksInADirectoryNamedLikeAnAttributeItem) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string src = t / "src";
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/..\\0X\\0user.k/", {"src/..\\0X\\0user.k/h1", "linked"}}));
  ASSERT_EQ(link((src + "/..\\0X\\0user.k/h1").c_str(), (src + "/..\\0X\\0user.k/h2").c_str()), 0);
  for (const char *mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    const std::string dst = t / (std::string("dst-") + mode);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + src, "of=" + dst, "flag=hardlinks"});
    EXPECT_EQ(r.status, 0) << r.err;
    SnapshotOptions o;
    o.modes = false;
    EXPECT_EQ(SnapshotTree(dst, o), SnapshotTree(src, o));
    EXPECT_EQ(Lstat(dst + "/..\\0X\\0user.k/h1").st_ino, Lstat(dst + "/..\\0X\\0user.k/h2").st_ino);
  }
}

}  // namespace
}  // namespace names_e2e

namespace names_e2e {
namespace {

// The recursive listing cannot carry a directory whose name holds a line
// break: it leaves the directory out and says so, and the run that misses
// it fails, whichever side's listing arrives last.
TEST(NamesSync, ADirectoryTheRecursiveListingLeavesOutFailsTheRun) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/line\nbreak/", {"src/line\nbreak/f", "f"}, {"src/g", "g"}, "dst/"}));
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + t / "src", "of=" + t / "dst", "flag=a_rdir"});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("line break in a directory name, left out"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(t / "dst/g"), "g");
}

}  // namespace
}  // namespace names_e2e
