// How uploads replace files on a daemon: a file written whole lands on a
// new inode that the daemon puts in place at the close, so whoever holds
// the old file keeps reading the old data and an upload stopped or killed
// midway leaves the old file byte for byte; what a killed upload left is
// removed by the next run's listing and never listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/os/os_replace.h"
#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_replace_e2e {
namespace {

using namespace remote_e2e;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr long long kT0 = 1000000000;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

size_t Temporaries(const std::string &dir) {
  size_t n = 0;
  for (const std::string &name : DirNames(dir)) n += os_replace_is_tmp(name.c_str()) ? 1 : 0;
  return n;
}

class RemoteReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
    DaemonOptions o;
    o.users = UserTable();
    d_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(d_->Start()) << d_->Log();
    MakeDir(t_ / "src");
    MakeDir(d_->root() + "/tree");
  }
  std::string Url() const { return DaemonUrl(*d_, false, "tree", "pack=lz4"); }
  std::string Dst() const { return d_->root() + "/tree"; }

  TempDir t_;
  std::unique_ptr<Daemon> d_;
};

// Files above half the block size go through the file-data path (small
// ones travel in the batch service's write lists).
TEST_F(RemoteReplace, AHolderOfTheOldFileKeepsReadingTheOldData) {
  const struct {
    const char *name;
    size_t size;
  } cases[] = {{"one block", 3 << 20}, {"several blocks", 9 << 20}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, 1);
    const std::string old = Pattern(4096, 2);
    WriteFile(t_ / "src/f", data);
    WriteFile(Dst() + "/f", old);
    const int holder = open((Dst() + "/f").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (t_ / "src"), "of=" + Url()});
    EXPECT_EQ(r.status, 0) << r.err << d_->Log();
    std::string seen(8192, '\0');
    const ssize_t n = pread(holder, seen.data(), seen.size(), 0);
    seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(holder);
    EXPECT_TRUE(seen == old);
    EXPECT_TRUE(ReadFile(Dst() + "/f") == data);
    EXPECT_EQ(DirNames(Dst()), std::vector<std::string>{"f"});
  }
}

// An upload of a big file stopped (SIGINT) or killed (SIGKILL) midway: the
// daemon keeps the old file byte for byte; the next run (a sync or a copy)
// completes it and nothing of the broken upload stays, whenever the
// stopped client's session lets go of its write (the file put in place
// supersedes a write parked with that session).
TEST_F(RemoteReplace, AStoppedOrKilledUploadLeavesTheOldFileAndTheNextSyncCompletesIt) {
  const struct {
    int sig;
    const char *next_mode;
  } cases[] = {{SIGINT, "sync"}, {SIGKILL, "sync"}, {SIGKILL, "cp"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.sig == SIGINT ? "SIGINT" : "SIGKILL") + ", then " + c.next_mode);
    const std::string data = Pattern(64 << 20, 3);
    const std::string old = Pattern(3 << 20, 4);
    WriteFile(t_ / "src/big", data);
    SetMtime(t_ / "src/big", kT0);
    WriteFile(Dst() + "/big", old);
    KmcpOptions o;
    o.signal_after_ms = 2000;
    o.signal_to_send = c.sig;
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t_ / "src"), "of=" + Url(), "param=max_rate=8M"}, o);
    EXPECT_NE(r.status, 0) << "the run ended before the signal";
    EXPECT_TRUE(ReadFile(Dst() + "/big") == old);
    // A stopped run drops its upload; a killed one leaves it to the daemon,
    // which keeps it with the parked context for a while.
    if (c.sig == SIGINT) {
      EXPECT_EQ(Temporaries(Dst()), 0u);
    }
    r = RunKmcp({std::string("mode=") + c.next_mode, "if=" + (t_ / "src"), "of=" + Url(), "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err << d_->Log();
    EXPECT_TRUE(ReadFile(Dst() + "/big") == data);
    EXPECT_EQ(Lstat(Dst() + "/big").st_mtime, kT0);
    // The killed client's session may still be taking in what the client
    // sent before it died while the next run finishes: its write stays its
    // own until it lets go of it (superseded by the file put in place), on
    // a loaded machine some moments after the next run's end.
    for (int i = 0; i < 500 && Temporaries(Dst()) != 0; i++) usleep(20000);
    EXPECT_EQ(DirNames(Dst()), std::vector<std::string>{"big"});
  }
}

// Temporaries on the daemon: its listings never show them and the next
// sync's listing of its destination removes them.
TEST_F(RemoteReplace, StaleTemporariesAreNeverListedAndTheNextSyncRemovesThem) {
  const char *stale = ".kmcp~0123456789ab~";
  WriteFile(t_ / "src/a", "alpha");
  MakeDir(t_ / "src/d");
  MakeDir(Dst() + "/d");
  WriteFile(Dst() + "/" + stale, "half");
  WriteFile(Dst() + "/d/" + stale, "half");
  KmcpResult r = RunKmcp({"mode=ls", "if=" + Url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".kmcp~"), std::string::npos) << r.out;
  r = RunKmcp({"mode=sync", "if=" + (t_ / "src"), "of=" + Url(), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err << d_->Log();
  EXPECT_EQ(r.out.find(".kmcp~"), std::string::npos) << r.out;
  EXPECT_EQ(DirNames(Dst()), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(DirNames(Dst() + "/d"), std::vector<std::string>{});
}

}  // namespace
}  // namespace remote_replace_e2e
