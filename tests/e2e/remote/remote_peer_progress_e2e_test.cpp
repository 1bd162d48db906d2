// A daemon that stops making progress, or answers what was not asked: a
// stopped daemon process, a listing whose end never comes while every
// request is answered, batch results cut short, repeated or followed by
// junk. The run ends with the time-out class about read_timeout after the
// daemon's last progress (never a hang, never exit 2 for it), and a reply
// that does not match its request fails the files it stands for with a
// non-zero exit; no file is left with data that is not its source's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace remote_peer_progress_e2e {
namespace {

using namespace remote_e2e;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr int kTimeoutClass = 8;
constexpr int kWarnings = 2;

DaemonOptions Opts(const std::string &test = "") {
  DaemonOptions o;
  o.users = UserTable();
  o.test = test;
  return o;
}

int MsSince(std::chrono::steady_clock::time_point t) {
  return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Two directories of small files of distinct sizes (they travel in
// batches), a with more files than b.
void MakeSmallTree(const std::string &root) {
  MakeDir(root);
  MakeDir(root + "/a");
  MakeDir(root + "/b");
  for (int i = 0; i < 24; i++) WriteFile(root + "/a/f" + std::to_string(i), std::string(900 + 31 * i, (char)('a' + i % 26)));
  for (int i = 0; i < 9; i++) WriteFile(root + "/b/g" + std::to_string(i), std::string(2500 + 17 * i, (char)('A' + i)));
}

// Every regular file below dst holds its source twin's data: a file the run
// failed may be missing, never wrong.
void ExpectNoWrongFile(const std::string &src, const std::string &dst, const std::string &rel = "") {
  DIR *d = opendir((dst + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    const std::string r = rel + "/" + n;
    struct stat st;
    if (lstat((dst + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ExpectNoWrongFile(src, dst, r);
    } else if (S_ISREG(st.st_mode)) {
      EXPECT_TRUE(ReadFile(src + r) == ReadFile(dst + r)) << r << " is not its source's";
    }
  }
}

class PeerProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir t;
};

// The daemon answers every listing request with nothing: each mode that
// lists it, up and down, ends with the time-out class within a few
// read time-outs, naming the daemon once.
TEST_F(PeerProgress, AListingWithoutEndEndsWithTheTimeoutClassInEveryMode) {
  Daemon d(Opts("rdir_endless=1"));
  ASSERT_TRUE(d.Start()) << d.Log();
  MakeSmallTree(d.root() + "/tree");
  MakeSmallTree(t / "src");
  const std::string url = DaemonUrl(d, false, "tree", "read_timeout=2");
  const std::string up = DaemonUrl(d, false, "up", "read_timeout=2");
  MakeDir(d.root() + "/up");
  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"ls", {"mode=ls", "if=" + url, "olist=none"}},
      {"ls, recursive listing", {"mode=ls", "if=" + url, "olist=none", "flag=i_rdir"}},
      {"cp down", {"mode=cp", "if=" + url, "of=" + (t / "cp")}},
      {"sync down", {"mode=sync", "if=" + url, "of=" + (t / "sync")}},
      {"hash mode down", {"mode=sync_diff_size_date_hash", "if=" + url, "of=" + (t / "hash")}},
      {"sync up", {"mode=sync", "if=" + (t / "src"), "of=" + up}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.args.push_back("level=err");
    KmcpOptions o;
    o.timeout_ms = 60000;
    const auto start = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp(c.args, o);
    const int ms = MsSince(start);
    EXPECT_EQ(r.signal, 0) << "the run did not end:\n" << r.err;
    EXPECT_EQ(r.status, kTimeoutClass) << r.err;
    EXPECT_LT(ms, 20000) << r.err;
    EXPECT_NE(r.err.find("lost: no answer within the read time-out (2 s)"), std::string::npos) << r.err;
  }
}

// A daemon stopped (SIGSTOP) while data flows, one big file or several,
// down and up: the run ends with the time-out class about read_timeout
// (4 s) after the stop, not after several of them (a recovery, reconnects
// and goodbyes each waiting one out, as before).
TEST_F(PeerProgress, AStoppedDaemonEndsTheRunAboutTheReadTimeoutAfterItsLastProgress) {
  constexpr int kReadTimeoutS = 4;
  struct Case {
    const char *what;
    bool up;
    int files;  // of 6 MB each, paced at 2 MB/s
  } cases[] = {{"one big file down", false, 1}, {"several files down", false, 3}, {"one big file up", true, 1}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(Opts());
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string tree = "t" + std::to_string(n++);
    const std::string local = t / tree;
    const std::string src = c.up ? local : d.root() + "/" + tree;
    const std::string dst = c.up ? d.root() + "/" + tree : local;
    MakeDir(src);
    for (int k = 0; k < c.files; k++) WriteFile(src + "/f" + std::to_string(k), std::string(6 << 20, (char)('k' + k)));
    const std::string url = DaemonUrl(d, false, tree, "read_timeout=" + std::to_string(kReadTimeoutS));
    // The stop comes a second into the data (the run makes its destination
    // root first): a loaded machine's slow start is not taken for it.
    std::atomic<long long> stopped_at{0};
    std::atomic<bool> done{false};
    const auto now_ms = [] {
      return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    std::thread stopper([&] {
      while (!done && !PathExists(dst)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (done) return;
      d.child().Signal(SIGSTOP);
      stopped_at = now_ms();
    });
    KmcpOptions o;
    o.timeout_ms = 90000;
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (c.up ? src : url), "of=" + (c.up ? url : dst),
                                  "param=max_rate=2M", "level=err"},
                                 o);
    const long long end = now_ms();
    done = true;
    stopper.join();
    d.child().Signal(SIGCONT);
    ASSERT_NE(stopped_at.load(), 0) << "the run ended before the daemon was stopped:\n" << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, kTimeoutClass) << r.err;
    // One read time-out and what a loaded machine adds; before, the same
    // runs took three to five of them.
    EXPECT_LT(end - stopped_at.load(), 2500LL * kReadTimeoutS) << r.err;
    EXPECT_EQ(r.err.find("not a kmsd daemon"), std::string::npos) << r.err;
  }
}

// A daemon that goes away for good (killed) in the middle of a tree of many
// directories, down and up: one line names it as lost, the run ends with
// the I/O class (6), and no line follows per directory (opendir ...
// Connection refused) or in the client's inner words.
TEST_F(PeerProgress, ADaemonGoneForGoodIsOneLineAndTheIoClass) {
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "up" : "down");
    Daemon d(Opts());
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string tree = up ? "up" : "down";
    const std::string local = t / tree;
    const std::string src = up ? local : d.root() + "/" + tree;
    const std::string dst = up ? d.root() + "/" + tree : local;
    MakeDir(src);
    for (int k = 0; k < 24; k++) {
      MakeDir(src + "/d" + std::to_string(k));
      WriteFile(src + "/d" + std::to_string(k) + "/big", std::string(300 << 10, (char)('a' + k)));
      WriteFile(src + "/d" + std::to_string(k) + "/small", "s");
    }
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      while (!done && !PathExists(dst)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (done) return;
      d.Stop(SIGKILL);
      killed = true;
    });
    const std::string url = DaemonUrl(d, false, tree, "read_timeout=10");
    KmcpOptions o;
    o.timeout_ms = 90000;
    // Blocks of 64 KiB: the files go one by one, at the rate asked.
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (up ? src : url), "of=" + (up ? url : dst), "bs=64K",
                                  "param=max_rate=1M", "level=err"},
                                 o);
    done = true;
    killer.join();
    ASSERT_TRUE(killed.load()) << "the run ended before the daemon was killed:\n" << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 6) << r.err;
    size_t lost = 0;
    for (size_t at = r.err.find("] lost: "); at != std::string::npos; at = r.err.find("] lost: ", at + 1)) lost++;
    EXPECT_EQ(lost, 1u) << r.err;
    for (const char *inner : {"opendir [", "vrdir_read_item_list", "KMSD_IOCTL2", "read data content error",
                              "walk ended early", "parse data error"})
      EXPECT_EQ(r.err.find(inner), std::string::npos) << inner << " in:\n" << r.err;
  }
}

// Batch results that are not what the request asked for. Cut short (the
// rest never comes, though every poll is answered): the files fail with
// the time-out class, soon. Followed by junk, or a reply given again as the
// next request's: the files it stands for fail with a non-zero exit (it
// was exit 0 with a line for junk), and no file takes another's data.
TEST_F(PeerProgress, BatchResultsCutRepeatedOrWithJunkFailTheirFiles) {
  struct Case {
    const char *hook;
    bool up;
    int want;  // exit status; 0: any failure class
  } cases[] = {{"batch_cut=1", true, kTimeoutClass},   {"batch_cut=2", false, 0},
               {"batch_junk=1", false, kWarnings},     {"batch_junk=2", true, kWarnings},
               {"batch_junk=3", true, kWarnings},      {"batch_repeat=1", false, kWarnings},
               {"batch_repeat=2", true, kWarnings}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.hook) + (c.up ? " up" : " down"));
    Daemon d(Opts(c.hook));
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string tree = "t" + std::to_string(n++);
    const std::string local = t / tree;
    const std::string src = c.up ? local : d.root() + "/" + tree;
    const std::string dst = c.up ? d.root() + "/" + tree : local;
    MakeSmallTree(src);
    const std::string url = DaemonUrl(d, false, tree, "read_timeout=2");
    KmcpOptions o;
    o.timeout_ms = 60000;
    const auto start = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (c.up ? src : url), "of=" + (c.up ? url : dst), "level=err"}, o);
    const int ms = MsSince(start);
    EXPECT_EQ(r.signal, 0) << r.err;
    if (c.want != 0) {
      EXPECT_EQ(r.status, c.want) << r.err;
    } else {
      EXPECT_TRUE(r.status == kWarnings || r.status == kTimeoutClass) << r.status << "\n" << r.err;
    }
    EXPECT_LT(ms, 20000) << r.err;
    EXPECT_TRUE(r.err.find(" error: ") != std::string::npos || r.err.find("] lost: ") != std::string::npos) << r.err;
    ExpectNoWrongFile(src, dst);
  }
}

// A daemon's directory whose listing is more than the run may hold
// (param=list_mem=1M; 4,000 names of 200 bytes take about 1.4 MiB): the
// listing fails, named with the daemon and the setting that raises the
// budget, with a non-zero exit, and nothing of the directory is copied,
// listed per directory or as one recursive stream. With the default
// budget the same runs go through.
TEST_F(PeerProgress, AListingPastTheMemoryBudgetFailsItsDirectoryNamed) {
  Daemon d(Opts());
  ASSERT_TRUE(d.Start()) << d.Log();
  MakeDir(d.root() + "/tree");
  MakeDir(d.root() + "/tree/flood");
  WriteFile(d.root() + "/tree/small", "s");
  for (int i = 0; i < 4000; i++) WriteFile(d.root() + "/tree/flood/" + std::string(190, 'n') + std::to_string(i), "");
  const std::string url = DaemonUrl(d, false, "tree", "");
  struct Case {
    const char *what;
    const char *mode;
    const char *flags;
  } cases[] = {{"ls", "ls", ""}, {"cp", "cp", ""}, {"cp, recursive listing", "cp", "flag=i_rdir"}};
  int n = 0;
  for (const Case &c : cases) {
    for (bool bounded : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (bounded ? ", 1M budget" : ", default budget"));
      const std::string dst = t / ("d" + std::to_string(n++));
      std::vector<std::string> args = {std::string("mode=") + c.mode, "if=" + url, "level=err"};
      args.push_back(std::string(c.mode) == "ls" ? "olist=none" : "of=" + dst);
      if (c.flags[0] != '\0') args.push_back(c.flags);
      if (bounded) args.push_back("param=list_mem=1M");
      const KmcpResult r = RunKmcp(args);
      EXPECT_EQ(r.signal, 0) << r.err;
      if (!bounded) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("not done: the listings held would take more than 1 MiB (param=list_mem=SIZE allows more), "
                           "listed by [kmp://"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(PathExists(dst + "/flood/" + std::string(190, 'n') + "0"));
    }
  }
}

}  // namespace
}  // namespace remote_peer_progress_e2e
