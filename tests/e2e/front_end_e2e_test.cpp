// The command line of kmcp: usage errors, version, mode listing, and the
// exit status of a run.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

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
        CliCase{"VersionLongWord", {"--version"}, 0, "1.0.8.0\n", false},
        CliCase{"ArgumentWithoutEquals", {"mode=ls", "if=/", "oops"}, 1, "", true},
        CliCase{"UnknownKey", {"mode=ls", "if=/", "x=1"}, 1, "", true},
        CliCase{"NoSource", {"mode=cp", "of=/tmp"}, 1, "", true},
        CliCase{"BadMode", {"mode=copy", "if=/", "of=/tmp"}, 1, "", false},
        CliCase{"BadFlag", {"flag=nope", "if=/", "of=/tmp"}, 1, "", false},
        CliCase{"ListCopyModes", {"ls_mode=cp"}, 0, "supprots_mode:\ncopy_overwrite\ncopy_diff_size_date\n", false},
        CliCase{"ListSyncModes", {"ls_mode=sync"}, 0, "supprots_mode:\nsync_diff_size_date\n", false},
        CliCase{"ListModesOfAMisspeltWordIsRefused", {"ls_mode=snyc"}, 1, "", false},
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
      {"ls_mode=snyc",
       "error: invalid ls_mode [snyc]: ls_mode= takes cp, sync or the start of a listed mode's name (copy_overwrite, "
       "copy_diff_size_date, sync_diff_size_date)\n"},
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

// A key given again overrides the earlier value; a dropped value that
// differs is named (a URL without its password), and the run acts on the
// last one.
TEST(FrontEnd, RepeatedKeyNamesTheDroppedValueAndTheLastWins) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"a/", {"a/from_a", "1"}, "b/", {"b/from_b", "2"}}));
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"source twice", {"if=a", "if=b", "of=d1"}, "warning: if= given twice: [a] is dropped, the last one [b] is used\n"},
      {"destination URL then a path",
       {"if=b", "of=kmp://alice:s3cret@127.0.0.1:1/x", "of=d2"},
       "warning: of= given twice: [kmp://alice@127.0.0.1:1/x] is dropped, the last one [d2] is used\n"},
      {"same value twice", {"if=b", "if=b", "mode=cp", "mode=cp", "of=d3"}, ""},
  };
  KmcpOptions o;
  o.cwd = t.path();
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mode=cp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KmcpResult r = RunKmcp(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(SnapshotTree(t / ("d" + std::to_string(++n))), SnapshotTree(t / "b"));
  }
}

// The words of every flag= add up: a later one (as a trace asked for after
// the attributes) drops none of the earlier ones.
TEST(FrontEnd, FlagWordsOfEveryFlagArgumentAddUp) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "the file system keeps no user attributes here";
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}}));
  ASSERT_EQ(setxattr((t / "src/f").c_str(), "user.k", "v", 1, 0), 0);
  ASSERT_EQ(link((t / "src/f").c_str(), (t / "src/g").c_str()), 0);
  const struct {
    const char *what;
    std::vector<std::string> flags;
  } cases[] = {
      {"one list", {"flag=xattr,hardlinks,file_ops"}},
      {"a trace after the attributes", {"flag=xattr,hardlinks", "flag=file_ops"}},
      {"one word each", {"flag=xattr", "flag=hardlinks", "flag=file_ops"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = t / ("d" + std::to_string(++n));
    std::vector<std::string> args = {"mode=cp", "if=" + (t / "src"), "of=" + dst};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("+ " + dst + "/f"), std::string::npos) << r.out;
    char v[8] = {};
    EXPECT_EQ(getxattr((dst + "/f").c_str(), "user.k", v, sizeof v), 1);
    struct stat a, b;
    ASSERT_EQ(stat((dst + "/f").c_str(), &a), 0);
    ASSERT_EQ(stat((dst + "/g").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link";
  }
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
       "error: invalid key=[maxrate]: no such param key (user_name, group_name, file_mode, dir_mode, max_rate, list_mem)\n"},
      {"param=foo=1&file_mode=600", 1,
       "error: invalid key=[foo]: no such param key (user_name, group_name, file_mode, dir_mode, max_rate, list_mem)\n"},
      {"param=max_rate=10M", 0, ""},
      // Between local trees the modes are not used, and a line says so.
      {"param=max_rate=10M&file_mode=600&dir_mode=700", 0,
       "warning: param file_mode, dir_mode not used: between local trees entries keep the source's owner and mode\n"},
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

// A setting the mode has no use for is named in one warning line, and the
// run goes on: nobody takes it to have acted.
TEST(FrontEnd, ASettingTheModeDoesNotUseIsNamed) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/y", "1"}}));
  const std::string src = "if=" + (t / "src");
  const struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"mode=sync", src, "of=" + (t / "dst"), "olist=" + (t / "list")},
       "warning: olist= not used by mode=sync: only mode=ls writes a listing\n"},
      {{"mode=statfs", src, "filter=*.log"}, "warning: filter= not used by mode=statfs: it lists no entries\n"},
      {{"mode=statfs", src, "param=max_rate=1M"}, "warning: param= not used by mode=statfs: it writes no entries\n"},
      {{"mode=ls", src, "olist=none", "param=file_mode=600"},
       "warning: param= not used by mode=ls: it writes no entries\n"},
      {{"mode=ls", src, "olist=none", "filter=*.log"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const KmcpResult r = RunKmcp(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(PathExists(t / "list")) << "no listing was asked of a sync";
}

// A misspelt flag is named as a flag, in one line that lists the words (no
// usage text after it).
TEST(FrontEnd, MisspeltFlagIsNamedAsAFlag) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  KmcpResult r = RunKmcp({"mode=cp", "flag=file_ops,hardlink", "if=" + (t / "src"), "of=" + (t / "dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("error: invalid flag [hardlink]: no such flag word; flag= takes acl, hardlinks, "
                               "alt_stream, xattr, i_rdir, o_rdir, a_rdir, sync_reason, file_ops, dry_run, "
                               "debug, del_directly\n"));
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

namespace front_end_urls {

// A daemon URL is checked as the other arguments are, before any
// connection: the message names the URL (without its password) and says
// what to write.
TEST(FrontEnd, DaemonUrlsAreCheckedBeforeAnyConnection) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const struct {
    const char *url;
    const char *line;  // the whole of standard error
  } cases[] = {
      {"kmp://alice:pw@127.0.0.1:99999/x",
       "error: of=[kmp://alice@127.0.0.1:99999/x]: port [99999] is not a number from 1 to 65535\n"},
      {"kmp://alice@127.0.0.1:0/x", "error: of=[kmp://alice@127.0.0.1:0/x]: port [0] is not a number from 1 to 65535\n"},
      {"kmps://alice@nas:66a/x", "error: of=[kmps://alice@nas:66a/x]: port [66a] is not a number from 1 to 65535\n"},
      {"kmp://alice@[::1]:70000/x",
       "error: of=[kmp://alice@[::1]:70000/x]: port [70000] is not a number from 1 to 65535\n"},
      {"kmp://alice:pw@::1:23788/x",
       "error: of=[kmp://alice@::1:23788/x]: an IPv6 address is written in brackets, with the port after them: "
       "kmp://user@[::1]:6688/path\n"},
      {"kmp://alice@127.0.0.1:6688/x?read_timout=5",
       "error: of=[kmp://alice@127.0.0.1:6688/x?read_timout=5]: unknown URL query key [read_timout]; the keys are "
       "pack, read_timeout, connect_timeout, write_timeout, proxy_url, proxy, pin, ca\n"},
      {"kmp://alice@127.0.0.1/x?pack=lz4&bogus=1",
       "error: of=[kmp://alice@127.0.0.1/x?pack=lz4&bogus=1]: unknown URL query key [bogus]; the keys are "
       "pack, read_timeout, connect_timeout, write_timeout, proxy_url, proxy, pin, ca\n"},
      // The daemon's host and port end before the path: the "@" of a proxy
      // URL in the query is no end of a user part.
      {"kmp://127.0.0.1:99999/x?proxy_url=http://pu:pr0xy@127.0.0.1:3128/",
       "error: of=[kmp://127.0.0.1:99999/x?proxy_url=http://pu@127.0.0.1:3128/]: port [99999] is not a number from 1 "
       "to 65535\n"},
      {"kmp://127.0.0.1:6688/x?proxy_url=http://pu:pr0xy@127.0.0.1:3128/&read_timout=5",
       "error: of=[kmp://127.0.0.1:6688/x?proxy_url=http://pu@127.0.0.1:3128/&read_timout=5]: unknown URL query key "
       "[read_timout]; the keys are pack, read_timeout, connect_timeout, write_timeout, proxy_url, proxy, pin, ca\n"},
      {"kmp://alice@127.0.0.1/x?proxy=http://pu:pr0xy@127.0.0.1:3128",
       "error: of=[kmp://alice@127.0.0.1/x?proxy=http://pu@127.0.0.1:3128]: proxy= names a proxy of the file "
       "KM_PROXY_FILE names; a proxy URL is written proxy_url=http://pu@127.0.0.1:3128\n"},
      {"kmp://alice@127.0.0.1/x?proxy=http://127.0.0.1:3128",
       "error: of=[kmp://alice@127.0.0.1/x?proxy=http://127.0.0.1:3128]: proxy= names a proxy of the file "
       "KM_PROXY_FILE names; a proxy URL is written proxy_url=http://127.0.0.1:3128\n"},
      // A value its key cannot take: the connection would run with its
      // default in its place.
      {"kmp://alice:pw@127.0.0.1:6688/x?read_timeout=abc",
       "error: of=[kmp://alice@127.0.0.1:6688/x?read_timeout=abc]: URL query key [read_timeout] takes a whole "
       "number of seconds, at least 1, not [abc]\n"},
      {"kmp://alice@127.0.0.1:6688/x?read_timeout=",
       "error: of=[kmp://alice@127.0.0.1:6688/x?read_timeout=]: URL query key [read_timeout] takes a whole number "
       "of seconds, at least 1, not []\n"},
      {"kmp://alice@127.0.0.1:6688/x?connect_timeout=0",
       "error: of=[kmp://alice@127.0.0.1:6688/x?connect_timeout=0]: URL query key [connect_timeout] takes a whole "
       "number of seconds from 1 to 600, not [0]\n"},
      {"kmp://alice@127.0.0.1:6688/x?pack=lz4&write_timeout=900",
       "error: of=[kmp://alice@127.0.0.1:6688/x?pack=lz4&write_timeout=900]: URL query key [write_timeout] takes a "
       "whole number of seconds from 1 to 600, not [900]\n"},
      {"kmp://alice@127.0.0.1:6688/x?pack=zstd",
       "error: of=[kmp://alice@127.0.0.1:6688/x?pack=zstd]: URL query key [pack] takes lz4 or none, not [zstd]\n"},
      {"kmp://alice:pw@[::1:6688/x",
       "error: of=[kmp://alice@[::1:6688/x]: the \"[\" of an IPv6 address is not closed: "
       "kmp://user@[::1]:6688/path\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    KmcpResult r = RunKmcp({"mode=cp", "if=" + t.path(), std::string("of=") + c.url});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
  }
  // Every key the connection reads passes the check (the run then fails to
  // connect, for another reason).
  KmcpResult r = RunKmcp({"mode=cp", "if=" + t.path(),
                          "of=kmp://alice@127.0.0.1:1/x?pack=none&read_timeout=5&connect_timeout=1&write_timeout=5"});
  EXPECT_EQ(r.err.find("query key"), std::string::npos) << r.err;
  // A read time-out past the listing limit only leaves the limit in force.
  r = RunKmcp({"mode=cp", "if=" + t.path(), "of=kmp://alice@127.0.0.1:1/x?read_timeout=3600&connect_timeout=600"});
  EXPECT_EQ(r.err.find("query key"), std::string::npos) << r.err;
}

// A side that reads as a remote host but is no daemon URL (a remote
// shell's "host:path", an rsync daemon's "host::module", a daemon scheme
// without its "//") would be a local directory of that name in the working
// directory, and a cron job's typo a silent local copy: it is refused
// before any work, with the URL meant and the way to write the local name.
TEST(FrontEnd, RemoteLookingSideIsRefusedWithTheUrlMeant) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}}));
  KmcpOptions o;
  o.cwd = t.path();
  const struct {
    std::string arg;
    std::string meant;
  } cases[] = {
      {"of=nas:backup", "kmp://USER@nas/backup"},
      {"of=127.0.0.1:/x", "kmp://USER@127.0.0.1/x"},
      {"of=127.0.0.1::m/x", "kmp://USER@127.0.0.1/m/x"},
      {"of=alice@127.0.0.1:/x", "kmp://alice@127.0.0.1/x"},
      {"of=[::1]:/x", "kmp://USER@[::1]/x"},
      {"of=kmp:/127.0.0.1:44001/x", "kmp://127.0.0.1:44001/x"},
      {"of=kmps:127.0.0.1:44002/x", "kmps://127.0.0.1:44002/x"},
      {"if=nas:data", "kmp://USER@nas/data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    const bool src = c.arg.rfind("if=", 0) == 0;
    KmcpResult r = RunKmcp({"mode=cp", src ? "of=dst" : "if=src", c.arg}, o);
    EXPECT_EQ(r.status, 1);
    const std::string key = c.arg.substr(0, 2), text = c.arg.substr(3);
    const bool scheme = c.meant.rfind("kmp://USER@", 0) != 0 && c.meant.rfind("kmp://alice@", 0) != 0;
    EXPECT_EQ(r.err, "error: " + key + "=[" + text + "] names a remote host, not a kmsd daemon URL: write " + c.meant +
                         (scheme ? "" : " (kmps:// over TLS)") + "; a local directory of that name is written ./" +
                         text + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was made in the working directory.
  EXPECT_EQ(DirNames(t.path()), (std::vector<std::string>{"src"}));
  // Written as a local path, such a name is one, and so is a colon after
  // the first "/".
  for (const char *plain : {"./nas:backup", "./alice@127.0.0.1:/x", "backup/alice@host", "a@b", "dir/with:colon"}) {
    KmcpResult r = RunKmcp({"mode=cp", "if=src", std::string("of=") + plain}, o);
    EXPECT_EQ(r.status, 0) << plain << ": " << r.err;
    EXPECT_EQ(r.err, "") << plain;
    EXPECT_EQ(ReadFile(t / (std::string(plain) + "/a")), "1") << plain;
  }
}

// A URL of a scheme the client does not speak is named once, with what to
// write.
TEST(FrontEnd, UnknownSchemeIsNamedOnceWithTheSchemesMeant) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + t.path(), "of=kmpp://alice:pw@127.0.0.1:1/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: of=[kmpp://alice@127.0.0.1:1/x]: unkouwn protocol [kmpp]: a kmsd daemon is written "
            "kmp://USER@HOST:PORT/PATH (kmps:// over TLS), a local path without a scheme\n");
}

// The password of a daemon URL given in a file: the file must be the
// owner's alone.
TEST(FrontEnd, PasswordFileOpenToOthersIsRefusedNamingIt) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string pw = t / "pw";
  WriteFile(pw, "secret\n", 0644);
  ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
  KmcpResult r = RunKmcp({"mode=ls", "if=kmp://alice@127.0.0.1:1/x", "password_file=" + pw});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: password file [" + pw + "] is open to group or others (mode 644): chmod 600 it\n");
  r = RunKmcp({"mode=ls", "if=kmp://alice@127.0.0.1:1/x", "password_file=" + (t / "none")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: password file [" + (t / "none") + "] cannot be read: No such file or directory\n");
  // An empty first line is no password: tried, it would only count toward
  // the account's lock-out.
  for (const char *body : {"", "\n", "\nsecret\n"}) {
    WriteFile(pw, body, 0600);
    r = RunKmcp({"mode=ls", "if=kmp://alice@127.0.0.1:1/x", "password_file=" + pw});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: password file [" + pw + "] holds no password: its first line is empty\n");
  }
}

// A log file set up at level info keeps every failure the console shows.
TEST(FrontEnd, LogFileAtInfoKeepsTheFailuresOfTheConsole) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string prog = t / "kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  WriteFile(t / "kmcp.ini", "[log]\nlevel=info\nfile_dir=" + t.path() + "\nfile=kmcp.log\n");
  KmcpOptions o;
  o.program = prog;
  const struct {
    std::vector<std::string> args;
    const char *words;
  } cases[] = {
      {{"mode=cp", "if=" + (t / "none"), "of=" + (t / "dst")}, "source ["},
      {{"mode=cp", "if=" + t.path(), "of=kmp://alice@127.0.0.1:99999/"}, "port [99999]"},
  };
  for (const auto &c : cases) {
    KmcpResult r = RunKmcp(c.args, o);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(t / "kmcp.log").find(c.words), std::string::npos) << ReadFile(t / "kmcp.log");
  }
}

// What a run that cannot start says: the operation or side, the path and
// the reason in words, with the words the log keeps after a fixed text.
TEST(FrontEnd, RefusedRunsSayWhatWhereAndWhyInWords) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, {"afile", "keep"}}));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"mode=cp", "if=" + (t / "nosuch"), "of=" + (t / "d")}, 3,
       "error: source [" + (t / "nosuch") + "] does not exist\n"},
      {{"mode=cp", "if=" + (t / "src"), "of=" + (t / "afile")}, 1,
       "error: destination [" + (t / "afile") + "] is a file: a directory is copied into a directory\n"},
  };
  for (const auto &c : cases) {
    KmcpResult r = RunKmcp(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// Start-up failures a new user meets, each one line naming what, where
// and why, before any work: a misspelt key in either ini file (refused as
// kmsd.ini refuses one, never a default left in force without a word), an
// owner the system does not know, a
// run without a source, and roots that cannot be looked at or listed.
TEST(FrontEnd, StartUpFailuresAreOneLineNamingWhatAndWhy) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"bin/", "conf/", "src/", {"src/a", "1"}, "shut/", "closed/"}));
  ASSERT_EQ(chmod((t / "shut").c_str(), 0), 0);
  ASSERT_EQ(chmod((t / "closed").c_str(), 0700), 0);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string prog = t / "bin/kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  const struct {
    const char *what;
    std::string kmcp_ini, client_ini;  // "": none
    std::vector<std::string> args;
    bool as_nobody;
    int status;
    std::string err;
    bool usage;  // the usage text follows the line
  } cases[] = {
      {"kmcp.ini key misspelt", "[log]\nlevl=info\n", "", {"if=" + (t / "src"), "of=" + (t / "d1")}, false, 1,
       "conf [" + (t / "bin/kmcp.ini") + "]: [log] unknown key [levl]; the keys are debug, level, flags, syslog, "
       "bsvlog, file_dir, file_mode, file, max_num_file, key, file_size\n", false},
      {"kmcp.ini section misspelt", "[logs]\nlevel=info\n", "", {"if=" + (t / "src"), "of=" + (t / "d1")}, false, 1,
       "conf [" + (t / "bin/kmcp.ini") + "]: unknown section [logs]; the only section is [log]\n", false},
      {"km_client.ini key misspelt", "", "[conf]\ncache_dri=/var/cache/kmcp\n",
       {"if=" + (t / "src"), "of=" + (t / "d1")}, false, 1,
       "conf [" + (t / "conf/km_client.ini") + "]: [conf] unknown key [cache_dri]; the keys are connect_timeout, "
       "read_timeout, write_timeout, cache_dir, pin, ca\n", false},
      {"owner unknown", "", "", {"if=" + (t / "src"), "of=" + (t / "d1"), "param=user_name=nosuchuser"}, false, 1,
       "error: param user_name=[nosuchuser]: this system has no user of that name\n", false},
      {"no source", "", "", {"mode=sync", "of=" + (t / "d1")}, false, 1,
       "error: no source given: if=SOURCE names the tree to read (of=DESTINATION the one to write)\n", true},
      {"source root unreadable", "", "", {"if=" + (t / "shut"), "of=" + (t / "d1")}, true, 3,
       "error: opendir [" + (t / "shut") + "] (listing the source root): Permission denied\n", false},
      {"destination root behind a closed directory", "", "", {"if=" + (t / "src"), "of=" + (t / "closed/x")}, true,
       3, "error: stat [" + (t / "closed/x") + "] (the destination root): Access denied.\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && geteuid() != 0) continue;
    unlink((t / "bin/kmcp.ini").c_str());
    unlink((t / "conf/km_client.ini").c_str());
    if (!c.kmcp_ini.empty()) WriteFile(t / "bin/kmcp.ini", c.kmcp_ini);
    if (!c.client_ini.empty()) WriteFile(t / "conf/km_client.ini", c.client_ini);
    KmcpOptions o;
    o.program = prog;
    o.as_nobody = c.as_nobody;
    o.env = {"KM_ENV_CONF_DIR=" + (t / "conf")};
    KmcpResult r = RunKmcp(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.usage) {
      EXPECT_EQ(r.err.rfind(c.err + kBanner, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(PathExists(t / "d1"));
  }
}

// The help says what each exit status means, that copy_no_overwrite
// overwrites, and what every flag word does.
TEST(FrontEnd, HelpGivesTheExitStatusesAndExplainsEveryFlag) {
  SKIP_WITHOUT_KMCP();
  KmcpResult r = RunKmcp({"-h"});
  EXPECT_EQ(r.status, 0);
  for (const char *part :
       {"copy_no_overwrite is the same mode: it overwrites\n\t    too", "exit status: 0 done; 1 usage error",
        "2 completed with warnings", "3 a directory\n\tor the olist file could not be opened; 4 read-only destination",
        "5 disk\n\tfull; 6 I/O error (also a daemon lost); 7 cancelled; 8 time-out\n", "sync_reason: accepted",
        "debug: copy\n\t    file data by reads and writes", "del_directly:\n\t    accepted", "kmcp -v | --version"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// kmcp.ini is optional: a program without one beside it runs silently.
TEST(FrontEnd, AbsentKmcpIniIsNoError) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"bin/", "src/", {"src/a", "1"}}));
  const std::string prog = t / "bin/kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  KmcpOptions o;
  o.program = prog;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(t / "dst/a"), "1");
}

// flag=file_ops names an entry once per run: a new or rewritten file
// brings its attributes along without a line of their own, and a change of
// attributes alone is one line with its own letter.
TEST(FrontEnd, AnEntryWithAttributesIsTracedOnce) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}}));
  const std::string f = t / "src/f";
  const auto set = [&](const char *name, const char *value) {
    return setxattr(f.c_str(), name, value, strlen(value), 0) == 0;
  };
  ASSERT_TRUE(set("user.a", "1") && set("user.b", "2"));
  const struct {
    const char *what;
    std::function<bool()> change;
    const char *letter;
  } cases[] = {
      {"new file with two attributes", [] { return true; }, "+"},
      {"data and an attribute changed", [&] { WriteFile(f, "data, longer"); return set("user.a", "12"); }, "L"},
      {"an attribute's size changed", [&] { return set("user.a", "123"); }, "X"},
      {"two attributes added", [&] { return set("user.c", "3") && set("user.d", "4"); }, "X"},
      {"an attribute removed", [&] { return removexattr(f.c_str(), "user.b") == 0; }, "X"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.change());
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr,file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.letter) + " " + (t / "dst/f") + "\n");
  }
}

// What the README tells an rsync user, each as a run: the destination is
// always the root (a trailing slash changes nothing), the modes that
// remove, filters and their case, the temporaries' names.
TEST(FrontEnd, AnswersToAnRsyncUserHold) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *what;
    std::vector<std::string> args;  // SRC and DST stand for the trees
    std::vector<std::string> present, absent;  // below DST
  } cases[] = {
      {"contents of the source into the destination", {"if=SRC", "of=DST"}, {"x", "sub/y", "old"}, {"src"}},
      {"a trailing slash changes nothing", {"if=SRC/", "of=DST/"}, {"x", "sub/y", "old"}, {"src"}},
      {"sync removes what the source lacks", {"mode=sync", "if=SRC", "of=DST"}, {"x", "sub/y"}, {"old"}},
      {"copy_newer removes too", {"mode=copy_newer", "if=SRC", "of=DST"}, {"x"}, {"old"}},
      {"copy_diff_size_date removes too", {"mode=copy_diff_size_date", "if=SRC", "of=DST"}, {"x"}, {"old"}},
      {"copy_no_overwrite removes nothing", {"mode=copy_no_overwrite", "if=SRC", "of=DST"}, {"x", "old"}, {}},
      {"filters ignore case, a file pattern leaves directories",
       {"if=SRC", "of=DST", "filter=-*.tmp"},
       {"x", "keep.tmp/z"},
       {"x.TMP"}},
      {"a single file is copied as cp does", {"if=SRC/x", "of=DST/"}, {"x", "old"}, {"sub"}},
      {"a run's temporary name is never copied", {"if=SRC", "of=DST"}, {"x"}, {".kmcp~0123456789ab~"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/x", "1"}, {"src/x.TMP", "2"}, "src/sub/", {"src/sub/y", "3"},
                                    "src/keep.tmp/", {"src/keep.tmp/z", "4"}, {"src/.kmcp~0123456789ab~", "5"},
                                    "dst/", {"dst/old", "6"}}));
    std::vector<std::string> args;
    for (std::string a : c.args) {
      for (const auto &[word, path] : {std::pair<std::string, std::string>{"SRC", t / "src"}, {"DST", t / "dst"}})
        if (size_t at = a.find(word); at != std::string::npos) a.replace(at, word.size(), path);
      args.push_back(a);
    }
    KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &p : c.present) EXPECT_TRUE(PathExists(t / ("dst/" + p))) << p;
    for (const std::string &p : c.absent) EXPECT_FALSE(PathExists(t / ("dst/" + p))) << p;
  }
}

}  // namespace front_end_urls
