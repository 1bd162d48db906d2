// Times in every side combination: a copy keeps the source's times to the
// nanosecond on every kind of entry, and an edit that keeps the size and
// comes a second or less after a sync is taken by the next sync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace {

using namespace remote_e2e;

class RemoteTimes : public ::testing::TestWithParam<Combo> {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string failed;
    Daemons::Get(false, &failed)->Layout(GetParam(), kKmpLz4, "", &src_, &dst_);
  }

  KmcpResult Sync(const char *flag = nullptr) {
    std::vector<std::string> args = {"mode=sync", "if=" + src_.arg, "of=" + dst_.arg};
    if (flag != nullptr) args.push_back(std::string("flag=") + flag);
    return RunKmcp(args);
  }

  Side src_, dst_;
};

// Sets the entry's own times (never a link's target's).
void SetTimes(const std::string &path, timespec mtime, timespec atime) {
  const timespec ts[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Shown(const timespec &t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

TEST_P(RemoteTimes, SubSecondTimesAreKeptOnEveryEntry) {
  const std::string s = src_.local;
  MakeDir(s);
  MakeDir(s + "/d");
  WriteFile(s + "/f", "data");
  WriteFile(s + "/d/g", "g");
  ASSERT_EQ(symlink("f", (s + "/l").c_str()), 0);
  ASSERT_EQ(mkfifo((s + "/p").c_str(), 0644), 0);
  struct {
    const char *name;
    timespec mtime;
  } entries[] = {
      {"f", {1000000000, 123456789}},
      {"d/g", {1000000050, 1}},
      {"d", {1000000100, 500000000}},
      {"l", {1000000200, 7}},
      {"p", {1000000300, 999999999}},
  };
  const timespec atime = {1100000000, 250000000};
  for (const auto &e : entries) SetTimes(s + "/" + e.name, e.mtime, atime);

  const KmcpResult r = Sync();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &e : entries) {
    const struct stat st = Lstat(dst_.local + "/" + e.name);
    EXPECT_EQ(Shown(st.st_mtim), Shown(e.mtime)) << e.name;
  }
  EXPECT_EQ(Shown(Lstat(dst_.local + "/f").st_atim), Shown(atime));
  EXPECT_EQ(Shown(Lstat(dst_.local + "/l").st_atim), Shown(atime));
}

TEST_P(RemoteTimes, SameSizeEditRightAfterASyncIsCopied) {
  const std::string f = src_.local + "/f";
  MakeDir(src_.local);
  WriteFile(f, "aaaa");
  SetTimes(f, {1000000000, 100000000}, {1000000000, 0});
  KmcpResult r = Sync();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ReadFile(dst_.local + "/f"), "aaaa");
  struct {
    const char *data;
    timespec mtime;
  } edits[] = {
      {"bbbb", {1000000000, 600000000}},  // half a second later
      {"cccc", {1000000001, 600000000}},  // one second later
  };
  for (const auto &e : edits) {
    WriteFile(f, e.data);
    SetTimes(f, e.mtime, {1000000000, 0});
    r = Sync();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dst_.local + "/f"), e.data);
  }
  // And once copied, it is up to date.
  r = Sync("file_ops");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A sync that finds nothing to copy leaves a directory alone only while it
// still has the source's mode and times: one whose attributes differ, or
// whose entries the sync changes (which moves its time after the listing
// saw it right), ends with the source's.
TEST_P(RemoteTimes, SyncFixesADirectoryWhoseAttributesOrEntriesDiffer) {
  const timespec dir_mtime = {1000000400, 123000000};
  const timespec atime = {1100000000, 0};
  struct Case {
    const char *name;
    void (*change)(const std::string &src_dir, const std::string &dst_dir);
  } cases[] = {
      {"time moved", [](const std::string &, const std::string &d) { SetTimes(d, {1200000000, 0}, {1200000000, 0}); }},
      {"mode changed", [](const std::string &, const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0700), 0); }},
      {"file new at the source", [](const std::string &s, const std::string &) { WriteFile(s + "/new", "n"); }},
      {"file only at the destination",
       [](const std::string &, const std::string &d) {
         WriteFile(d + "/extra", "x");
         // As listed, the directory still has the time it should.
         SetTimes(d, {1000000400, 123000000}, {1100000000, 0});
       }},
      {"subdirectory new at the source", [](const std::string &s, const std::string &) { MakeDir(s + "/sub"); }},
  };
  // One directory per case, all changed between the same two syncs.
  const std::string s = src_.local;
  MakeDir(s);
  const size_t n = sizeof cases / sizeof cases[0];
  auto src_dir = [&](size_t i) { return s + "/d" + std::to_string(i); };
  auto dst_dir = [&](size_t i) { return dst_.local + "/d" + std::to_string(i); };
  for (size_t i = 0; i < n; i++) {
    MakeDir(src_dir(i));
    WriteFile(src_dir(i) + "/f", "f");
    ASSERT_EQ(chmod(src_dir(i).c_str(), 0751), 0);
    SetTimes(src_dir(i), dir_mtime, atime);
  }
  KmcpResult r = Sync();
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(Shown(Lstat(dst_dir(i)).st_mtim), Shown(dir_mtime)) << cases[i].name;
    cases[i].change(src_dir(i), dst_dir(i));
    // The source directory keeps the time the destination's listing shows.
    SetTimes(src_dir(i), dir_mtime, atime);
  }
  r = Sync();
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < n; i++) {
    const struct stat st = Lstat(dst_dir(i));
    EXPECT_EQ(Shown(st.st_mtim), Shown(dir_mtime)) << cases[i].name;
    EXPECT_EQ(st.st_mode & 07777u, 0751u) << cases[i].name;
    EXPECT_EQ(access((dst_dir(i) + "/extra").c_str(), F_OK), -1) << cases[i].name;
  }
}

// The requests the sessions of d that began after the first from bytes of
// its log made, once every one of them has ended.
long long RequestsSince(const kmsd_e2e::Daemon &d, size_t from) {
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string ends = "session ends after ";
  std::string log;
  for (int waited = 0; waited < 5000; waited += 20) {
    log = d.Log().substr(from);
    if (count(log, ends) >= count(log, " connected\n")) break;
    usleep(20000);
  }
  long long sum = 0;
  for (size_t at = log.find(ends); at != std::string::npos; at = log.find(ends, at + 1))
    sum += std::stoll(log.substr(at + ends.size()));
  return sum;
}

// A sync up that finds a tree as it should be asks nothing of the daemon
// per directory: a tree of many directories costs about what one of a
// single directory does. A file changed, and one to remove, deep in such
// a tree are still dealt with, and their directories end with the
// source's times.
TEST(RemoteSyncCost, AnUnchangedTreeCostsNoRequestPerDirectoryAndADeepChangeIsStillMade) {
  const std::string why = RemoteUnavailable(false);
  if (!why.empty()) GTEST_SKIP() << why;
  kmsd_e2e::DaemonOptions o;
  o.users = UserTable();
  kmsd_e2e::Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  TempDir t;
  const timespec atime = {1100000000, 0};
  struct Tree {
    const char *name;
    int dirs;  // each with a subdirectory e
    long long requests = 0;
  } trees[] = {{"one", 1}, {"many", 24}};
  for (Tree &tr : trees) {
    const std::string src = t / tr.name;
    MakeDir(src);
    for (int i = 0; i < tr.dirs; i++) {
      const std::string dir = src + "/d" + std::to_string(i);
      MakeDir(dir);
      MakeDir(dir + "/e");
      WriteFile(dir + "/e/f", "f" + std::to_string(i));
      SetTimes(dir + "/e/f", {1000000000, 0}, atime);
      SetTimes(dir + "/e", {1000000100, 500}, atime);
      SetTimes(dir, {1000000200, 0}, atime);
    }
    const std::vector<std::string> args = {"mode=sync", "flag=file_ops", "if=" + src,
                                           "of=" + DaemonUrl(d, false, tr.name, "pack=lz4")};
    KmcpResult r = RunKmcp(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t from = d.Log().size();
    r = RunKmcp(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << tr.name;
    tr.requests = RequestsSince(d, from);
  }
  // 48 directories more: a request for each would be 48 more. How the
  // listing's requests group depends on when its answers arrive (a loaded
  // machine has seen 19 more), so the bound is half of one per directory.
  EXPECT_LT(trees[1].requests - trees[0].requests, 24) << trees[0].requests << " " << trees[1].requests;

  const std::string src = t / "many";
  const std::string dst = d.root() + "/many";
  WriteFile(src + "/d9/e/f", "f9 changed");
  SetTimes(src + "/d9/e/f", {1000000300, 0}, atime);
  SetTimes(src + "/d9/e", {1000000100, 500}, atime);
  WriteFile(dst + "/d3/e/extra", "x");
  SetTimes(dst + "/d3/e", {1000000100, 500}, atime);
  const KmcpResult r =
      RunKmcp({"mode=sync", "if=" + src, "of=" + DaemonUrl(d, false, "many", "pack=lz4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dst + "/d9/e/f"), "f9 changed");
  EXPECT_EQ(access((dst + "/d3/e/extra").c_str(), F_OK), -1);
  for (const char *dir : {"d9/e", "d3/e"}) EXPECT_EQ(Shown(Lstat(dst + "/" + dir).st_mtim), "1000000100.500") << dir;
}

INSTANTIATE_TEST_SUITE_P(Combos, RemoteTimes, ::testing::Values(Combo::kLL, Combo::kLR, Combo::kRL, Combo::kRR),
                         [](const ::testing::TestParamInfo<Combo> &i) { return std::string(ComboName(i.param)); });

}  // namespace
