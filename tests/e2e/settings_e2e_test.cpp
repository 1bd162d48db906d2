// Settings that must act or be refused, on local trees: a refused word is
// one line naming it and what is allowed (no usage text after it), statfs
// of a path that is not there fails as ls does, filter= judges a
// single-file source, a key inside param= given twice is named, a log file
// the user cannot open is a warning, and a log kept at info shows every run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace {

// The lines of text, each without its line end.
std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// A word a key does not take ends the run before any work, in one line that
// says "error:", names the word and lists what the key takes.
TEST(Settings, RefusedWordIsOneLineNamingTheWordsAllowed) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}}));
  const std::string levels = "verb, dbg, info, noti, warn, err, crit";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"mode=synk"},
       "error: invalid mode [synk]: the modes are ls, statfs, cp, copy_overwrite, copy_no_overwrite, "
       "copy_diff_size_date, copy_newer, sync, sync_diff_size_date, sync_diff_size_date_bin, "
       "sync_diff_size_date_hash, sync_diff_size_date_rsync, sync_diff_size_date_auto_hash_rsync"},
      {{"flag=dryrun"},
       "error: invalid flag [dryrun]: no such flag word; flag= takes acl, hardlinks, alt_stream, xattr, i_rdir, "
       "o_rdir, a_rdir, sync_reason, file_ops, dry_run, debug, del_directly"},
      {{"param=file_mode=999"}, "error: invalid value [file_mode=999]: file_mode takes an octal mode from 0 to 7777"},
      {{"param=max_rate=fast"},
       "error: invalid value [max_rate=fast]: max_rate takes bytes per second, a number with an optional unit (512K, "
       "20M; 0: no limit)"},
      {{"level=debug"}, "error: invalid level [debug]: the levels are " + levels},
      // The start of copy_newer, a mode ls_mode does not list: refused as a
      // typo rather than an empty list.
      {{"ls_mode=copy_n"},
       "error: invalid ls_mode [copy_n]: ls_mode= takes cp, sync or the start of a listed mode's name "
       "(copy_overwrite, copy_diff_size_date, sync_diff_size_date)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"if=" + (t / "src"), "of=" + (t / "dst")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(PathExists(t / "dst"));
  }
}

// statfs of a path that is not there is refused as ls refuses it, never
// the report of the nearest directory above it.
TEST(Settings, StatfsOfAPathThatIsNotThereFailsAsLsDoes) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string typo = t / "typo/deeper";
  for (const char *mode : {"mode=ls", "mode=statfs"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r = RunKmcp({mode, "if=" + typo});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: source [" + typo + "] does not exist\n");
    EXPECT_EQ(r.out, "");
  }
  const KmcpResult r = RunKmcp({"mode=statfs", "if=" + t.path(), "level=err"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, "");
}

// filter= means the same whether the source is a file or its directory: a
// file the filter leaves out is not copied, in any mode that copies; one it
// keeps is.
TEST(Settings, FilterJudgesASingleFileSourceAsItsNameInATree) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/x.tmp", "scratch"}, {"src/keep.txt", "kept"}, "dst/"}));
  const struct {
    const char *file;
    const char *filter;
    bool copied;
  } cases[] = {
      {"x.tmp", "-*.tmp", false},    {"x.tmp", "-*.TMP", false},  {"x.tmp", "*.txt", false},
      {"keep.txt", "-*.tmp", true},  {"keep.txt", "*.txt", true}, {"keep.txt", "-/keep.txt", false},
  };
  for (const auto &c : cases) {
    for (const char *mode : {"mode=cp", "mode=sync"}) {
      SCOPED_TRACE(std::string(c.file) + " " + c.filter + " " + mode);
      unlink((t / (std::string("dst/") + c.file)).c_str());
      const KmcpResult r = RunKmcp({mode, "if=" + (t / (std::string("src/") + c.file)), "of=" + (t / "dst") + "/",
                                    std::string("filter=") + c.filter, "flag=file_ops"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(PathExists(t / (std::string("dst/") + c.file)), c.copied);
      EXPECT_EQ(r.out, c.copied ? "+ " + (t / (std::string("dst/") + c.file)) + "\n" : "");
    }
  }
}

// A key inside param= given again takes its last value, and a dropped value
// that differs is named, as for any key given twice.
TEST(Settings, ParamKeyGivenTwiceNamesTheDroppedValue) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}}));
  const struct {
    std::vector<std::string> params;
    std::string err;
  } cases[] = {
      {{"param=max_rate=1M", "param=max_rate=3M"},
       "warning: param= max_rate= given twice: [1M] is dropped, the last one [3M] is used\n"},
      {{"param=max_rate=1M&max_rate=2M"},
       "warning: param= max_rate= given twice: [1M] is dropped, the last one [2M] is used\n"},
      {{"param=max_rate=1M", "param=max_rate=1M"}, ""},
      // Two keys are no key given twice (the mode is named as unused here).
      {{"param=max_rate=1M", "param=dir_mode=755"},
       "warning: param dir_mode not used: between local trees entries keep the source's owner and mode\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params[0]);
    std::vector<std::string> args = {"if=" + (t / "src"), "of=" + (t / ("d" + std::to_string(n++)))};
    args.insert(args.end(), c.params.begin(), c.params.end());
    const KmcpResult r = RunKmcp(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// A kmcp.ini beside an installed program names a log file that root's run
// made 0600: another user's run says so in one warning and does its work.
TEST(Settings, LogFileTheUserCannotOpenIsAWarningAndTheRunGoesOn) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"bin/", "logs/", "src/", {"src/a", "1"}, "out/"}));
  ASSERT_EQ(chmod((t / "src").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "src/a").c_str(), 0644), 0);
  ASSERT_EQ(chown((t / "out").c_str(), 65534, 65534), 0);
  const std::string prog = t / "bin/kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  WriteFile(t / "bin/kmcp.ini", "[log]\nlevel=info\nfile_dir=" + (t / "logs") + "\nfile=kmcp.log\nfile_mode=a\n");
  KmcpOptions o;
  o.program = prog;
  // Root's run makes the file, for itself alone.
  KmcpResult r = RunKmcp({"if=" + (t / "src"), "of=" + (t / "out/root")}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Stat(t / "logs/kmcp.log").st_mode & 0777, 0600u);
  o.as_nobody = true;
  r = RunKmcp({"if=" + (t / "src"), "of=" + (t / "out/nobody")}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: fopen [" + (t / "logs/kmcp.log") +
                       "] failed: the log file cannot be written: Permission denied (going on without it)\n");
  EXPECT_EQ(ReadFile(t / "out/nobody/a"), "1");
}

// At level=info a run that went through leaves one start line and one end
// line in the log file; standard error stays quiet.
TEST(Settings, LogAtInfoHoldsOneStartAndOneEndLinePerRun) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"bin/", "src/", {"src/a", "12345"}, "src/d/", {"src/d/b", "1"}}));
  const std::string prog = t / "bin/kmcp";
  WriteFile(prog, ReadFile(KmcpPath()), 0755);
  WriteFile(t / "bin/kmcp.ini", "[log]\nlevel=info\nflags=\nfile_dir=" + t.path() + "\nfile=kmcp.log\nfile_mode=a\n");
  KmcpOptions o;
  o.program = prog;
  for (int run = 1; run <= 2; run++) {
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  const std::vector<std::string> lines = LinesOf(ReadFile(t / "kmcp.log"));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(t / "kmcp.log");
  const std::string start = "kmcp 1.0.8.0 starts: " + prog + " mode=sync if=" + (t / "src") + " of=" + (t / "dst");
  EXPECT_NE(lines[0].find(start), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("run ends with exit status 0 (done): 2 files and 1 directories listed, 2 files "
                          "written (6 bytes), 0 removed, 0 failed, in "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(start), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("run ends with exit status 0 (done): 2 files and 1 directories listed, 0 files "
                          "written (0 bytes), 0 removed, 0 failed, in "),
            std::string::npos)
      << lines[3];
}

// pin= and ca= check a TLS certificate: on a plain kmp:// URL they are
// refused before any connection, never ignored by a run that then goes
// unencrypted.
TEST(Settings, TrustKeysOnAPlainDaemonUrlAreRefused) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}}));
  const std::string pin = "sha256:" + std::string(64, 'a');
  for (const std::string &query : {"pin=" + pin, std::string("ca=/etc/ssl/certs/ca.pem")}) {
    const std::string key = query.substr(0, query.find('='));
    for (const char *side : {"if", "of"}) {
      SCOPED_TRACE(query + " " + side);
      const std::string url = "kmp://alice:pw@127.0.0.1:1/x?read_timeout=5&" + query;
      const std::string local = std::string(side) == "if" ? "of=" + (t / "dst") : "if=" + (t / "src");
      const KmcpResult r = RunKmcp({std::string(side) + "=" + url, local});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "error: " + std::string(side) + "=[kmp://alice@127.0.0.1:1/x?read_timeout=5&" + query +
                           "]: URL query key [" + key +
                           "] checks the certificate of a TLS connection: write kmps:// (a kmp:// connection is "
                           "not encrypted)\n");
    }
  }
}

// A proxy URL of a scheme no proxy speaks is one line naming it and the
// schemes that work: no inner function's name, no blank line.
TEST(Settings, ProxyOfAnUnknownSchemeIsOneLine) {
  SKIP_WITHOUT_KMCP();
  const KmcpResult r = RunKmcp({"mode=ls", "if=kmp://127.0.0.1:1/?proxy_url=https://127.0.0.1:2", "olist=none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: kmp://127.0.0.1:1: proxy protocol [https] Unsupported: a proxy is http, socks4 or socks5\n");
}

// flag=file_ops names each entry once per run, however the lanes order the
// work: a new or rewritten file brings its attributes without a line of
// their own (the entries of a directory are done before their attributes,
// so the lines of several files are not next to each other), attributes
// changed alone are one line, and a run that changes nothing prints only
// what its mode always prints (+ for the files the hash modes compare; no
// line for a directory's unchanged ACL).
TEST(Settings, FileOpsNamesEachEntryOnceAmongSeveralFilesWithAttributes) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/sub/", {"src/sub/g", "g"}}));
  // A directory's ACL: an attribute item whose entry has no line of its own
  // on a run that changes nothing.
  if (!SetX(t / "src/sub", "system.posix_acl_access", PosixAclValue(65534, 7)))
    GTEST_SKIP() << "no POSIX ACLs on " << t.path();
  const std::vector<std::string> names = {"f1", "f2", "f3", "f4", "f5"};
  // Sets attr on every file; with data, rewrites the files' data first.
  const auto fill = [&](const std::string &data, const char *attr, const std::string &value) {
    for (const std::string &n : names) {
      if (!data.empty()) WriteFile(t / ("src/" + n), data + n);
      if (!SetX(t / ("src/" + n), attr, value + n)) return false;
    }
    return SetX(t / "src/sub/g", attr, value);
  };
  // The lines of a run that names every file, in list order: f1..f5 with
  // letter, sub/g (whose data never changes) with g_letter.
  const auto every = [&](const char *letter, bool with_dir, const char *g_letter = nullptr) {
    std::string out = with_dir ? "+ " + (t / "dst/sub") + "/\n" : "";
    for (const std::string &n : names) out += std::string(letter) + " " + (t / ("dst/" + n)) + "\n";
    return out + (g_letter != nullptr ? g_letter : letter) + " " + (t / "dst/sub/g") + "\n";
  };
  const struct {
    const char *what;
    const char *mode;
    std::function<bool()> change;
    std::string out;
  } cases[] = {
      {"new files, cp", "mode=cp", [&] { return fill("a", "user.a", "1"); }, every("+", true)},
      {"cp again", "mode=cp", [] { return true; }, every("+", true)},
      {"sync of new and rewritten data", "mode=sync", [&] { return fill("longer ", "user.a", "22"); },
       every("L", false, "X")},
      {"attributes alone", "mode=sync", [&] { return fill("", "user.b", "3"); }, every("X", false)},
      {"sync, nothing changed", "mode=sync", [] { return true; }, ""},
      {"hash mode, nothing changed", "mode=sync_diff_size_date_hash", [] { return true; }, every("+", false)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.change());
    const KmcpResult r = RunKmcp({c.mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr,file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
