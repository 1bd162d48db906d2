// Remote runs through proxies and across network faults: a daemon killed
// mid-run, one that stops answering, a stop request while kmcp waits on the
// daemon, connections the daemon drops and replies it corrupts. A run may
// fail, but it must end with its class, name the daemon without the
// password, never crash, and never leave a destination file that claims
// (size and time of the source) to be complete when it is not: a later
// size-and-date run repairs the tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_faults_e2e {
namespace {

using namespace remote_e2e;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

// The lines of a run's standard error that hold needle.
std::vector<std::string> ErrLinesNaming(const std::string &err, const char *needle) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; at < err.size(); at = nl + 1) {
    nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(at, nl - at);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

constexpr long long kT0 = 1000000000;

// Exit classes (the exit status of kmcp).
constexpr int kGeneral = 1;
constexpr int kWarnings = 2;
constexpr int kIoError = 6;
constexpr int kCancel = 7;
constexpr int kTimeout = 8;

DaemonOptions Opts(const std::string &test = "") {
  DaemonOptions o;
  o.users = UserTable();
  o.test = test;
  return o;
}

// A tree with one file big enough to be cut off and small ones around it.
void MakeSource(const std::string &src, size_t big) {
  MakeDir(src);
  MakeDir(src + "/d");
  MakeDir(src + "/d/e");
  for (int i = 0; i < 12; i++) {
    const std::string f = src + (i % 3 == 0 ? "/d/f" : i % 3 == 1 ? "/d/e/f" : "/f") + std::to_string(i);
    WriteFile(f, std::string(1000 + 37 * i, static_cast<char>('a' + i)));
    SetMtime(f, kT0 + i);
  }
  std::string data(big, '\0');
  for (size_t i = 0; i < big; i++) data[i] = static_cast<char>((i * 7919) >> 3);
  WriteFile(src + "/d/big", data);
  SetMtime(src + "/d/big", kT0);
}

// Files of dst that carry the size and time of their source twin must hold
// its data: nothing claims to be complete when it is not.
void ExpectNoFalselyCompleteFile(const std::string &src, const std::string &dst, const std::string &rel = "") {
  const std::string sd = rel.empty() ? src : src + "/" + rel;
  DIR *d = opendir(sd.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat s, t;
    if (lstat((src + "/" + r).c_str(), &s) != 0 || lstat((dst + "/" + r).c_str(), &t) != 0) continue;
    if (S_ISDIR(s.st_mode)) {
      ExpectNoFalselyCompleteFile(src, dst, r);
    } else if (S_ISREG(s.st_mode) && S_ISREG(t.st_mode) && s.st_size == t.st_size && s.st_mtime == t.st_mtime) {
      EXPECT_TRUE(ReadFile(src + "/" + r) == ReadFile(dst + "/" + r)) << r << " has the source's size and time";
    }
  }
}

// After a faulty run: a size-and-date copy between the two trees (run
// locally, the daemon's root lies on this machine) must make them equal.
void ExpectRepairable(const std::string &src, const std::string &dst) {
  ExpectNoFalselyCompleteFile(src, dst);
  const KmcpResult r = RunKmcp({"mode=sync_diff_size_date", "if=" + src, "of=" + dst, "level=err"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src));
}

class RemoteFault : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  static int Ms(std::chrono::steady_clock::time_point since) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
  }

  TempDir t;
};

TEST_F(RemoteFault, ThroughHttpConnectAndSocks5Proxies) {
  struct Case {
    const char *proxy;
    const char *scheme;
    const char *mode;
    bool dst_remote;  // lr, else rl
  } cases[] = {{"tinyproxy", "http", "cp", true}, {"microsocks", "socks5", "sync", false}};
  int ran = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.proxy);
    const std::string prog = kmsd_e2e::FindProgram(c.proxy);
    if (prog.empty()) {
      std::cout << "[ NOTE     ] " << c.proxy << " is not installed; its case is skipped\n";
      continue;
    }
    Daemon d(Opts());
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_e2e::Child proxy;
    std::string out;
    const std::string query = kmsd_e2e::StartProxy(proxy, c.proxy, prog, c.scheme, d.dir(), &out);
    ASSERT_FALSE(query.empty()) << ReadFile(out);
    const std::string local = t / (std::string(c.proxy) + "-local");
    const std::string src = c.dst_remote ? local : d.root() + "/tree";
    const std::string dst = c.dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, 600 * 1024);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&" + query);
    const KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + (c.dst_remote ? src : url),
                                  "of=" + (c.dst_remote ? url : dst), "level=err"});
    EXPECT_EQ(r.status, 0) << r.err << d.Log();
    EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src));
    // The proxy saw the connection: the run did not go around it.
    proxy.Stop(SIGTERM);
    if (std::string(c.proxy) == "tinyproxy") {
      EXPECT_NE(ReadFile(out).find("CONNECT"), std::string::npos) << ReadFile(out);
    }
    ran++;
  }
  if (ran == 0) GTEST_SKIP() << "neither tinyproxy nor microsocks is installed";
}

// The daemon killed mid-run: the run ends (no hang, no crash) with a
// failure class, names the daemon without the password, and what it left
// is repairable. The Parts give the network codes no class of their own:
// a run that counts them ends with warnings; one that stops on them ends as
// an io error.
TEST_F(RemoteFault, KilledDaemonEndsTheRunAndALaterRunRepairs) {
  for (bool dst_remote : {true, false}) {
    SCOPED_TRACE(dst_remote ? "lr" : "rl");
    Daemon d(Opts());
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string local = t / (dst_remote ? "lr" : "rl");
    const std::string src = dst_remote ? local : d.root() + "/tree";
    const std::string dst = dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, 8 * 1024 * 1024);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=5");
    std::thread killer([&d, &dst] {
      // Killed while the big file's directory is being filled (4 s at the
      // rate), not before a loaded machine got the run to the daemon.
      for (int i = 0; i < 1000 && !PathExists(dst + "/d"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      d.Stop(SIGKILL);
    });
    KmcpOptions opt;
    opt.timeout_ms = 40000;
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (dst_remote ? src : url), "of=" + (dst_remote ? url : dst),
                                  "bs=64K", "param=max_rate=2M"},
                                 opt);
    killer.join();
    EXPECT_EQ(r.signal, 0) << r.err;
    // A loaded machine may still be setting the run up when the daemon
    // dies: that is a run that could not start (1), said on one line.
    const bool at_set_up = r.status == 1 && r.err.rfind("error: kmsd [", 0) == 0 && r.err.find('\n') + 1 == r.err.size();
    EXPECT_TRUE(r.status == kWarnings || r.status == kIoError || at_set_up) << r.status << "\n" << r.err;
    std::cout << "[ NOTE     ] exit status after the daemon was killed: " << r.status << "\n";
    EXPECT_NE(r.err.find(std::string(kUser) + "@127.0.0.1:" + std::to_string(d.port())), std::string::npos)
        << "no message names the daemon:\n" << r.err;
    EXPECT_EQ(r.err.find(kPwd), std::string::npos) << r.err;
    ExpectRepairable(src, dst);
  }
}

// A daemon that stops answering: the run ends with the time-out class
// within a bound set by the URL's read_timeout (2 s; one reconnect may wait
// as long again), far below the default of 300 s.
TEST_F(RemoteFault, StoppedDaemonEndsTheRunWithTheTimeoutClass) {
  for (bool dst_remote : {true, false}) {
    SCOPED_TRACE(dst_remote ? "lr" : "rl");
    Daemon d(Opts());
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string local = t / (dst_remote ? "lr" : "rl");
    const std::string src = dst_remote ? local : d.root() + "/tree";
    const std::string dst = dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, 8 * 1024 * 1024);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=2");
    std::thread stopper([&d] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      d.child().Signal(SIGSTOP);
    });
    KmcpOptions opt;
    opt.timeout_ms = 30000;
    const auto start = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (dst_remote ? src : url), "of=" + (dst_remote ? url : dst),
                                  "bs=64K", "param=max_rate=2M", "level=err"},
                                 opt);
    const int ms = Ms(start);
    stopper.join();
    d.child().Signal(SIGCONT);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, kTimeout) << r.err;
    EXPECT_LT(ms, 25000) << "the time-outs of 2 s did not end the run";
    // The stopped daemon's session still holds its unfinished upload (kept
    // for a client that comes back), and no run may take that away: the
    // repair comes once the daemon is gone, whose write then counts as
    // left by a writer that is gone.
    d.Stop(SIGKILL);
    ExpectRepairable(src, dst);
  }
}

// SIGINT while kmcp waits on a daemon that does not answer ends the run as
// a user cancel at once, not after the read time-out.
TEST_F(RemoteFault, SigintWhileWaitingOnTheDaemonEndsTheRunAtOnce) {
  Daemon d(Opts());
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string src = d.root() + "/tree";
  MakeSource(src, 8 * 1024 * 1024);
  const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=60");
  std::thread stopper([&d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    d.child().Signal(SIGSTOP);
  });
  KmcpOptions opt;
  opt.signal_after_ms = 2500;
  opt.signal_to_send = SIGINT;
  opt.timeout_ms = 30000;
  const auto start = std::chrono::steady_clock::now();
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + url, "of=" + (t / "dst"), "bs=64K",
                                "param=max_rate=2M", "level=err"},
                               opt);
  const int ms = Ms(start);
  stopper.join();
  d.child().Signal(SIGCONT);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kCancel) << r.err;
  // Within a second of the signal, with room for a loaded machine.
  EXPECT_LT(ms, 2500 + 3000) << "the stop did not break the wait on the daemon";
  ExpectNoFalselyCompleteFile(src, t / "dst");
}

// Connections the daemon drops after a number of requests: the engine
// reconnects once on the network codes, so the run either completes with
// an equal tree or ends with a failure class (a failure while the sides
// are set up has none of its own: general error); never a crash, a hang or
// a tree that a later run cannot repair. Replies the daemon corrupts end
// the run with an error the same way.
TEST_F(RemoteFault, DroppedConnectionsAndCorruptRepliesEndCleanly) {
  struct Case {
    const char *hook;
    bool dst_remote;
  } cases[] = {{"drop_after=4", true},  {"drop_after=4", false}, {"drop_after=15", true}, {"drop_after=15", false},
               {"drop_after=60", true}, {"drop_after=60", false}, {"bad_reply=3", true},  {"bad_reply=3", false},
               {"bad_reply=9", true},   {"bad_reply=9", false}};
  std::string seen;
  for (const Case &c : cases) {
    const std::string what = std::string(c.hook) + (c.dst_remote ? " lr" : " rl");
    SCOPED_TRACE(what);
    Daemon d(Opts(c.hook));
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string local = t / ("t" + std::to_string(seen.size()));
    const std::string src = c.dst_remote ? local : d.root() + "/tree";
    const std::string dst = c.dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, 300 * 1024);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=3");
    KmcpOptions opt;
    opt.timeout_ms = 60000;  // a hang ends as SIGKILL, which fails the case
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (c.dst_remote ? src : url), "of=" + (c.dst_remote ? url : dst),
                                  "level=err"},
                                 opt);
    EXPECT_EQ(r.signal, 0) << r.err;
    // Sanitizer builds report memory and undefined-behaviour faults here.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == kGeneral || r.status == kWarnings || r.status == kIoError ||
                r.status == kTimeout)
        << r.status << "\n" << r.err;
    if (r.status == 0) {
      EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src)) << "a completed run left another tree";
    }
    seen += " " + what + "=" + std::to_string(r.status);
    ExpectRepairable(src, dst);
  }
  std::cout << "[ NOTE     ] exit status per hook:" << seen << "\n";
}

// What the trace lines of a run name below the destination's "/tree/".
std::vector<std::string> TracedBelow(const std::string &out) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const size_t name = line.find("/tree/");
    if (name != std::string::npos) v.push_back(line.substr(name + 6));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return v;
}

// Small files go to the daemon in batches that the next directories' follow
// before their results are in. A file the daemon refuses in one of the
// directories (root's file in a sticky directory of root's, replaced by a
// user who is not root) fails by its own name, and only it and its
// directory's own attributes fail: the files of every directory, those
// after it included, arrive whole and are traced in list order.
TEST_F(RemoteFault, AFileRefusedInOneDirectoryFailsByNameWhileTheNextDirectoriesGoOn) {
  constexpr uid_t kId = 4242;
  DaemonOptions o;
  o.users = std::string("[") + kUser + "]\npwd=" + kPwd + "\nuid=4242\ngid=4242\n";
  Daemon d(o);
  const std::string dst = d.root() + "/tree";
  MakeDir(dst);
  ASSERT_EQ(chown(dst.c_str(), kId, kId), 0);
  MakeDir(dst + "/d1");
  ASSERT_EQ(chmod((dst + "/d1").c_str(), 01777), 0);
  WriteFile(dst + "/d1/f3", "root's", 0644);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string src = t / "src";
  MakeDir(src);
  std::vector<std::string> files;
  for (const char *dir : {"d0", "d1", "d2", "d3"}) {
    MakeDir(src + "/" + dir);
    for (int i = 0; i < 8; i++) {
      const std::string rel = std::string(dir) + "/f" + std::to_string(i);
      WriteFile(src + "/" + rel, std::string(300 + 11 * i, static_cast<char>('a' + i)));
      SetMtime(src + "/" + rel, kT0 + i);
      files.push_back(rel);
    }
  }
  const KmcpResult r =
      RunKmcp({"mode=cp", "flag=file_ops", "if=" + src, "of=" + DaemonUrl(d, false, "tree", "pack=lz4"), "level=err"});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kWarnings) << r.err;
  EXPECT_NE(r.err.find("/tree/d1/f3] error: "), std::string::npos) << r.err;
  // The failures' lines, up to the blank line before the run's counts.
  for (size_t at = 0, nl; at < r.err.size(); at = nl + 1) {
    nl = r.err.find('\n', at);
    if (nl == std::string::npos) nl = r.err.size();
    const std::string line = r.err.substr(at, nl - at);
    if (line.empty()) break;
    EXPECT_NE(line.find("/tree/d1"), std::string::npos) << "a failure outside d1: " << line;
  }
  EXPECT_EQ(ReadFile(dst + "/d1/f3"), "root's");
  std::vector<std::string> want;
  for (const std::string &rel : files) {
    if (rel == "d1/f3") continue;
    EXPECT_EQ(ReadFile(dst + "/" + rel), ReadFile(src + "/" + rel)) << rel;
    want.push_back(rel);
  }
  std::vector<std::string> traced;
  for (const std::string &line : TracedBelow(r.out))
    if (line.find("/f") != std::string::npos) traced.push_back(line);
  EXPECT_EQ(traced, want) << r.out;
}

// A directory the daemon's plain user may not enter (another identity's,
// mode 000) on either side is one failure: said once with its path and
// reason, counted once.
// (A file bound for it fails by its own name.)
TEST_F(RemoteFault, AnUnenterableDirectoryOnTheDaemonIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  DaemonOptions o;
  o.users = std::string("[") + kUser + "]\npwd=" + kPwd + "\nuid=65534\ngid=65534\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  struct Case {
    bool dst_remote;    // lr, else rl
    const char *count;  // the summary's count of the failure
  } cases[] = {{true, "o_dir_fail_count=1"}, {false, "o_dir_fail_count=0"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dst_remote ? "lr" : "rl");
    const std::string tree = d.root() + "/tree";
    const std::string side = c.dst_remote ? "src" : "dst";
    const std::string local = t / side;
    ASSERT_TRUE(MakeTree(d.root(), {"tree/", "tree/secret/", {"tree/secret/old", "2"}}));
    ASSERT_TRUE(MakeTree(t.path(), {side + "/", side + "/secret/", {(side + "/secret/f").c_str(), "1"}}));
    ASSERT_EQ(system(("chown -R 65534:65534 " + tree).c_str()), 0);
    // Another identity's: the user's own it could open up.
    ASSERT_EQ(chown((tree + "/secret").c_str(), 2345, 2345), 0);
    ASSERT_EQ(chmod((tree + "/secret").c_str(), 0), 0);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4");
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (c.dst_remote ? local : url),
                                  "of=" + (c.dst_remote ? url : local)});
    EXPECT_EQ(r.status, kWarnings) << r.err;
    const std::vector<std::string> naming = ErrLinesNaming(r.err, "/tree/secret]");
    EXPECT_EQ(naming.size(), 1u) << r.err;
    for (const std::string &line : naming) EXPECT_NE(line.find("Access denied"), std::string::npos) << line;
    EXPECT_NE(r.err.find(std::string("\n") + c.count + "\n"), std::string::npos) << r.err;
    ASSERT_EQ(chmod((tree + "/secret").c_str(), 0755), 0);
    ASSERT_EQ(system(("rm -rf " + tree + " " + local).c_str()), 0);
  }
}

// A daemon whose recursive stream (flag a_rdir) brings a block for a
// directory the run never asked for, one outside the tree or one that no
// block listed, with a file that shares an inode with a real one (so that
// a taken block would feed the hard-link table): a broken listing, said
// with the directory and the daemon, in the run's class; nothing of the
// block is written. Down (the source lies) and up (the destination lies).
TEST_F(RemoteFault, AStreamBlockForADirectoryNotAskedForIsABrokenListing) {
  const char *kFile = "\\t\\t2\\t81a4\\t80\\t4\\t0\\t0\\t0\\t0\\t0\\t2\\t0\\t7\\t1\\t\\n";
  struct Case {
    const char *what;
    const char *dir;
    bool dst_remote;
  } cases[] = {{"a block outside the tree, down", "/../../outside", false},
               {"a block outside the tree, up", "/../../outside", true},
               {"a block no block listed, down", "/nowhere", false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(Opts(std::string("rdir_prefix=O ") + c.dir + "\\nF x" + kFile + "E 0\\r"));
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string local = t / ("s" + std::to_string(n++));
    const std::string tree = d.root() + "/tree";
    const std::string src = c.dst_remote ? local : tree;
    const std::string dst = c.dst_remote ? tree : local;
    MakeDir(src);
    MakeDir(dst);
    ASSERT_TRUE(MakeTree(src, {"a/", {"a/x", "data"}}));
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4");
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (c.dst_remote ? local : url),
                                  "of=" + (c.dst_remote ? url : local), "flag=a_rdir,hardlinks", "level=err"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("list [") + c.dir + "] not done: broken listing from [kmp://"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("a block for a directory not asked for"), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(local + "/x"));
    EXPECT_FALSE(PathExists(d.root() + "/outside"));
  }
}

// The recursive listings (flag=i_rdir, a_rdir) of a daemon's root: the
// stream names subdirectories from that root, as from any directory, in
// every mode, down from the root and up to it.
TEST_F(RemoteFault, RecursiveListingsWorkFromADaemonsRoot) {
  Daemon d(Opts());
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string tree = d.root();
  ASSERT_TRUE(MakeTree(tree, {"top", "sub/", {"sub/f", "data"}, "sub/deep/", {"sub/deep/g", "more"}}));
  const std::string want = SnapshotTree(tree);
  const std::string url = DaemonUrl(d, false, "", "pack=lz4");
  int n = 0;
  for (const char *mode : {"cp", "sync", "copy_diff_size_date", "copy_newer"}) {
    for (const char *flag : {"i_rdir", "a_rdir"}) {
      SCOPED_TRACE(std::string(mode) + " " + flag);
      const std::string local = t / ("d" + std::to_string(n++));
      const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + url, "of=" + local,
                                    std::string("flag=") + flag, "level=err"});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(want, SnapshotTree(local));
    }
  }
  // Up to the root: the destination's stream is read the same way.
  const std::string src = t / "up";
  MakeDir(src);
  ASSERT_TRUE(MakeTree(src, {"top", "sub/", {"sub/f", "new data"}, "sub/deep/", {"sub/deep/h", "other"}}));
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + src, "of=" + url, "flag=a_rdir", "level=err"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(SnapshotTree(src), SnapshotTree(tree));
}

// A sync with attribute flags onto a daemon's directory that is immutable
// (chattr +i): the directory cannot be entered, which is said, counted and
// gives exit 2 with its summary; the file in it is not updated and the one
// only it holds is not removed.
TEST_F(RemoteFault, AnImmutableDirectoryOnTheDaemonFailsTheRunWithItsSummary) {
  Daemon d(Opts());
  const std::string dir = d.root() + "/tree/d_immut";
  ASSERT_TRUE(MakeTree(d.root(), {"tree/", "tree/d_immut/", {"tree/d_immut/c", "old"}, {"tree/d_immut/x", "x"}}));
  if (system(("chattr +i " + dir + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system (or the chattr command is missing)";
  struct Unlock {
    std::string dir;
    ~Unlock() { (void)!system(("chattr -i " + dir).c_str()); }
  } unlock{dir};
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string src = t / "src";
  MakeDir(src);
  ASSERT_TRUE(MakeTree(src, {"s", "d_immut/", {"d_immut/c", "new data"}}));
  for (const char *mode : {"sync", "sync_diff_size_date_auto_hash_rsync"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + src, "of=" + DaemonUrl(d, false, "tree", ""),
                                  "flag=file_ops,xattr,acl,hardlinks"});
    EXPECT_EQ(kWarnings, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("d_immut] error: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nlast_errno=2 err: completed with warnings")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("invalid type")) << r.err;
    EXPECT_EQ("old", ReadFile(dir + "/c"));
    EXPECT_TRUE(PathExists(dir + "/x"));
  }
}

// A directory on the daemon that its user may not write into (held by
// root, which a user without owners cannot take over; or another
// identity's with mode 000, for a run that cannot ready it) is said once with its path and
// reason, as a local destination says it: its files are not tried one by
// one (no line of theirs, no "remove" line), and the run's other
// directories are written. Up and between daemons.
TEST_F(RemoteFault, ADirectoryTheDaemonsUserMayNotWriteIsSaidOnceAndItsFilesAreNotTried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  DaemonOptions o;
  o.users = std::string("[") + kUser + "]\npwd=" + kPwd + "\nuid=65534\ngid=65534\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  struct Case {
    const char *what;
    bool held_by_root;  // else another identity's, mode 000
    bool rr;            // the source on the daemon too, else local
    bool as_nobody;     // kmcp as uid 65534: no readying of the directory
  } cases[] = {{"held by root, lr", true, false, false},
               {"held by root, rr", true, true, false},
               {"mode 000, plain run, rr", false, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tree = d.root() + "/tree";
    const std::string src = c.rr ? d.root() + "/src" : t / "src";
    MakeDir(src);
    ASSERT_TRUE(MakeTree(src, {"secret/", {"secret/f1", "1"}, {"secret/f2", "2"}, "open/", {"open/g", "3"}}));
    ASSERT_TRUE(MakeTree(d.root(), {"tree/", "tree/secret/", {"tree/secret/old", "0"}, "tree/open/"}));
    ASSERT_EQ(system(("chown -R 65534:65534 " + tree + (c.rr ? " " + src : std::string())).c_str()), 0);
    ASSERT_EQ(chown((tree + "/secret").c_str(), c.held_by_root ? 0 : 2345, c.held_by_root ? 0 : 2345), 0);
    ASSERT_EQ(chmod((tree + "/secret").c_str(), c.held_by_root ? 0755 : 0), 0);
    KmcpOptions ko;
    ko.as_nobody = c.as_nobody;
    const std::string in = c.rr ? DaemonUrl(d, false, "src", "pack=lz4") : src;
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + in, "of=" + DaemonUrl(d, false, "tree", "pack=lz4")}, ko);
    EXPECT_EQ(r.status, kWarnings) << r.err;
    const std::vector<std::string> naming = ErrLinesNaming(r.err, "/tree/secret");
    ASSERT_EQ(naming.size(), 1u) << r.err;
    EXPECT_EQ(naming[0].find("/tree/secret/"), std::string::npos) << naming[0];
    EXPECT_TRUE(naming[0].find("denied") != std::string::npos || naming[0].find("not permitted") != std::string::npos)
        << naming[0];
    EXPECT_EQ(r.err.find("remove ["), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(tree + "/open/g"), "3");
    ASSERT_EQ(chmod((tree + "/secret").c_str(), 0755), 0);
    ASSERT_EQ(system(("rm -rf " + tree + " " + src).c_str()), 0);
  }
}

}  // namespace
}  // namespace remote_faults_e2e
