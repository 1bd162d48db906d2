// The command line of kmcp: usage errors, version, mode listing, and the
// exit status of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

const char kBanner[] = "kmcp v1.0.8.0 (2025-12-6) [little] - Quickly copy synced files\n";

struct CliCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
  bool usage;  // standard error starts with the usage banner
};

class FrontEndCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(FrontEndCli, PrintsAndExitsAsTheCommandLineAsks) {
  SKIP_WITHOUT_KMCP();
  const CliCase &c = GetParam();
  KmcpResult r = RunKmcp(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.usage) {
    EXPECT_NE(r.err.find(kBanner), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n\nusage: kmcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
                         "\tmode=[mode=cp|sync|ls|rm|...] Specifying the working mode\n"
                         "\tls_mode=[cp|sync] Enumerate available modes\n"
                         "\tflag=[acl,alt_stream,sync_reason,file_ops,dry_run]\n"
                         "\tbs=BYTES    read and write BYTES bytes at a time\n"
                         "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"),
              std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEndCli,
    ::testing::Values(
        CliCase{"Version", {"-v"}, 0, "1.0.8.0\n", false},
        CliCase{"VersionWithMoreArgsIsUsage", {"-v", "mode=ls"}, 1, "", true},
        CliCase{"ArgumentWithoutEquals", {"mode=ls", "if=/", "oops"}, 1, "", true},
        CliCase{"UnknownKey", {"mode=ls", "if=/", "x=1"}, 1, "", true},
        CliCase{"NoSource", {"mode=cp", "of=/tmp"}, 1, "", true},
        CliCase{"BadMode", {"mode=copy", "if=/", "of=/tmp"}, 1, "", true},
        CliCase{"BadFlag", {"flag=nope", "if=/", "of=/tmp"}, 1, "", true},
        CliCase{"ListCopyModes", {"ls_mode=cp"}, 0, "supprots_mode:\ncopy_overwrite\ncopy_diff_size_date\n", false},
        CliCase{"ListSyncModes", {"ls_mode=sync"}, 0, "supprots_mode:\nsync_diff_size_date\n", false},
        CliCase{"ListAllModes",
                {"ls_mode="},
                0,
                "supprots_mode:\ncopy_overwrite\ncopy_diff_size_date\nsync_diff_size_date\n",
                false}),
    [](const ::testing::TestParamInfo<CliCase> &i) { return std::string(i.param.name); });

// A word the front end does not take is named before the usage text.
TEST(FrontEnd, UnknownArgumentIsNamedBeforeTheUsage) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *arg;
    const char *line;
  } cases[] = {
      {"x=1", "error: unknown argument [x]\n"},
      {"oops", "error: unknown argument [oops]: arguments are key=value\n"},
  };
  for (const auto &c : cases) {
    KmcpResult r = RunKmcp({"mode=ls", "if=/", c.arg});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
  }
}

// What start-up reports (here a bad line of the kmcp.ini beside the
// program) reaches a console that is no terminal without colour codes.
TEST(FrontEnd, StartUpMessagesAreCleanTextOffATerminal) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string prog = t / "kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  WriteFile(t / "kmcp.ini", "[log]\nnot a setting\n");
  KmcpOptions o;
  o.program = prog;
  KmcpResult r = RunKmcp({"-v"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("line skipped"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(FrontEnd, LeadingDoubleDashIsSkipped) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/a/", {"src/a/x", "data"}, {"src/y", "1"}}));
  KmcpResult r = RunKmcp({"--", "mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "dst"), SnapshotTree(t / "src"));
}

TEST(FrontEnd, UnknownParamKeyIsNotAUsageError) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/y", "1"}}));
  KmcpResult r = RunKmcp({"mode=cp", "param=foo=1", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "dst/y"), "1");
}

TEST(FrontEnd, FailedOpenPrintsTheReasonAndItsClass) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "none"), "of=" + (t / "dst")});
  // A missing source is "path not found": the open dir class.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(t / "dst"));
}

TEST(FrontEnd, DirectorySourceOntoAFileIsRefused) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, {"dst", "keep"}}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(t / "dst"), "keep");
}

}  // namespace
