// Runs whose source and destination are one tree, or one inside the other,
// are refused before anything is touched, whatever text names them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

struct OverlapCase {
  const char *name;
  const char *mode;
  const char *in;   // relative to the temp dir; "./" forms run from it
  const char *out;
};

class OverlapRefused : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapRefused, ExitsOneAndTouchesNothing) {
  SKIP_WITHOUT_KMCP();
  const OverlapCase &c = GetParam();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"d/", {"d/f", "source data"}, "d/sub/", {"d/sub/g", "more"}, "d/lnk -> f"}));
  ASSERT_EQ(link((t / "d/f").c_str(), (t / "d/hard").c_str()), 0);
  ASSERT_EQ(symlink((t / "d").c_str(), (t / "dlink").c_str()), 0);
  SetMtime(t / "d/f", 1000000000);
  const std::string before = SnapshotTree(t.path());
  KmcpOptions opt;
  opt.cwd = t.path();
  auto abs = [&](const char *p) { return p[0] == '.' ? std::string(p) : t / p; };
  KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + abs(c.in), "of=" + abs(c.out), "flag=file_ops"}, opt);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SnapshotTree(t.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapRefused,
    ::testing::Values(OverlapCase{"SameText", "sync", "d", "d"},
                      OverlapCase{"TrailingSlash", "cp", "d", "d/"},
                      OverlapCase{"DotRelative", "cp", "d", "./d"},
                      OverlapCase{"ThroughALink", "sync", "d", "dlink"},
                      OverlapCase{"DestinationInsideSource", "cp", "d", "d/sub/new"},
                      OverlapCase{"SourceInsideDestination", "sync", "d/sub", "d"},
                      OverlapCase{"FileOntoItself", "cp", "d/f", "./d/f"},
                      OverlapCase{"FileIntoItsOwnDirectory", "cp", "d/f", "d/"},
                      OverlapCase{"FileOntoItsHardLink", "cp", "d/f", "d/hard"},
                      OverlapCase{"FileOntoALinkToIt", "sync", "d/f", "d/lnk"}),
    [](const ::testing::TestParamInfo<OverlapCase> &i) { return std::string(i.param.name); });

TEST(Overlap, SiblingWithACommonPrefixIsNoOverlap) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"d/", {"d/f", "x"}}));
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "d"), "of=" + (t / "d-copy")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "d-copy/f"), "x");
}

}  // namespace
