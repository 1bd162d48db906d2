// The command line of kmcp: usage errors, version, mode listing, and the
// exit status of a run.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

const char kBanner[] = "kmcp v1.0.8.0 (2025-12-6) [little] - Quickly copy synced files\n";
// Fixed lines of the usage text (the word lists between them follow the
// engine's tables).
const char *const kUsageLines[] = {
    "\n\nusage: kmcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
    "\tmode=[mode=cp|sync|ls|...] Specifying the working mode\n",
    "\n\tls_mode=[cp|sync] Enumerate available modes\n\tflag=[acl,hardlinks,",
    "\n\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n",
};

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
    for (const char *line : kUsageLines) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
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

// A param key the engine does not know ends the run before any work and is
// named: a misspelt max_rate must not copy without a rate limit. The keys
// it knows still run.
TEST(FrontEnd, UnknownParamKeyIsRefusedAndNamed) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *param;
    int status;
    const char *err;  // "" = nothing on standard error
  } cases[] = {
      {"param=maxrate=10M", 1,
       "invalid key=[maxrate]: no such param key (user_name, group_name, file_mode, dir_mode, max_rate)\n"},
      {"param=foo=1&file_mode=600", 1,
       "invalid key=[foo]: no such param key (user_name, group_name, file_mode, dir_mode, max_rate)\n"},
      {"param=max_rate=10M&file_mode=600&dir_mode=700", 0, ""},
  };
  for (const auto &c : cases) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/y", "1"}}));
    KmcpResult r = RunKmcp({"mode=cp", c.param, "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, c.status) << c.param << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.param;
    EXPECT_EQ(PathExists(t / "dst"), c.status == 0) << c.param;
  }
}

// A misspelt flag is named as a flag, then the usage text shows the words.
TEST(FrontEnd, MisspeltFlagIsNamedAsAFlag) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  KmcpResult r = RunKmcp({"mode=cp", "flag=file_ops,hardlink", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(std::string("invalid param [hardlink]: no such flag word\n") + kBanner, 0), 0u) << r.err;
  EXPECT_FALSE(PathExists(t / "dst"));
}

// The help words print the usage to standard output and succeed, for both
// programs; a lone help word only.
TEST(FrontEnd, HelpWordsPrintTheUsageAndSucceed) {
  const struct {
    const char *program;  // "" = not built
    const char *usage;    // a line the usage holds
  } programs[] = {
      {KmcpPath(), "\nusage: kmcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"},
      {KMSD_BIN, "usage: kmsd [conf=PATH] [key=value ...]\n"},
  };
  int ran = 0;
  for (const auto &p : programs) {
    if (p.program[0] == '\0') continue;
    for (const char *word : {"-h", "--help", "help"}) {
      KmcpOptions o;
      o.program = p.program;
      KmcpResult r = RunKmcp({word}, o);
      EXPECT_EQ(r.status, 0) << p.program << " " << word << ": " << r.err;
      EXPECT_NE(r.out.find(p.usage), std::string::npos) << p.program << " " << word << ": " << r.out;
      EXPECT_EQ(r.err, "") << p.program << " " << word;
      ran++;
    }
  }
  if (ran == 0) GTEST_SKIP() << "neither kmcp nor kmsd is built";
}

// Without arguments, or with a help word among others, it is a usage error.
TEST(FrontEnd, NoArgumentsOrHelpAmongOthersIsAUsageError) {
  SKIP_WITHOUT_KMCP();
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"mode=ls", "-h"}}) {
    KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(kBanner), std::string::npos) << r.err;
  }
}

// The usage names every word the engine takes that a user asks for: every
// mode ls_mode lists, the hardlinks and xattr flags, the param keys, the
// URL forms; and not the mode word rm, which no run takes.
TEST(FrontEnd, UsageListsTheWordsTheEngineTakes) {
  SKIP_WITHOUT_KMCP();
  const std::string usage = RunKmcp({"help"}).out;
  std::set<std::string> words;
  std::string w;
  for (char ch : usage + "\n") {
    if (isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
      w += ch;
    } else if (!w.empty()) {
      words.insert(w);
      w.clear();
    }
  }
  std::vector<std::string> want = {"hardlinks", "xattr",     "acl",       "file_ops",   "dry_run",  "del_directly",
                                   "ls",        "statfs",    "cp",        "sync",       "copy_newer", "user_name",
                                   "group_name", "file_mode", "dir_mode", "max_rate"};
  const std::string listed = RunKmcp({"ls_mode="}).out;
  ASSERT_EQ(listed.rfind("supprots_mode:\n", 0), 0u) << listed;
  size_t from = listed.find('\n') + 1;
  for (size_t nl; (nl = listed.find('\n', from)) != std::string::npos; from = nl + 1)
    want.push_back(listed.substr(from, nl - from));
  for (const std::string &word : want) EXPECT_EQ(words.count(word), 1u) << word << "\n" << usage;
  EXPECT_EQ(words.count("rm"), 0u) << usage;
  for (const char *text : {"kmp://user:pwd@host:port/path", "kmps://", "read_timeout="})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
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
