// The order of the file-operation trace on trees wider than the listings
// the walk asks for ahead: directories level by level, each directory's new
// subdirectories before its files, siblings by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

constexpr int kWide = 40;  // subdirectories of the root, more than the walk asks for ahead

std::string Dir(int i) {
  char b[8];
  snprintf(b, sizeof b, "d%02d", i);
  return b;
}

// Root: kWide directories, each with a file "f" and a subdirectory "s"
// holding "g"; the root holds "top".
void MakeWide(const std::string &src) {
  MakeDir(src);
  WriteFile(src + "/top", "t");
  for (int i = 0; i < kWide; i++) {
    MakeDir(src + "/" + Dir(i));
    MakeDir(src + "/" + Dir(i) + "/s");
    WriteFile(src + "/" + Dir(i) + "/f", "f");
    WriteFile(src + "/" + Dir(i) + "/s/g", "g");
  }
}

// The trace of a copy of MakeWide's tree into the empty directory d.
std::string WideTrace(const std::string &d) {
  std::string want;
  for (int i = 0; i < kWide; i++) want += "+ " + d + "/" + Dir(i) + "/\n";
  want += "+ " + d + "/top\n";
  for (int i = 0; i < kWide; i++) want += "+ " + d + "/" + Dir(i) + "/s/\n+ " + d + "/" + Dir(i) + "/f\n";
  for (int i = 0; i < kWide; i++) want += "+ " + d + "/" + Dir(i) + "/s/g\n";
  return want;
}

TEST(WalkOrder, WideTreeTracesLevelByLevelInNameOrder) {
  SKIP_WITHOUT_KMCP();
  for (const char *mode : {"cp", "sync"}) {
    TempDir t;
    MakeWide(t / "src");
    const std::string d = t / "dst";
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_EQ(r.out, WideTrace(d)) << mode;
    EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src")) << mode;
  }
}

// A sync pairs every source directory with its own destination twin, also
// when the walk reads them long after asking: changes deep in the tree and
// entries only the destination has are found where they are.
TEST(WalkOrder, SyncOfWideTreeFindsChangesInTheRightDirectories) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeWide(t / "src");
  const std::string d = t / "dst";
  ASSERT_EQ(RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d}).status, 0);
  WriteFile(t / "src/d03/s/g", "longer");
  WriteFile(t / "src/d31/f", "longer");
  WriteFile(d + "/d17/s/extra", "x");
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "L " + d + "/d31/f\n" +  //
                       "L " + d + "/d03/s/g\n" + "- " + d + "/d17/s/extra\n");
  EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src"));
}

}  // namespace
