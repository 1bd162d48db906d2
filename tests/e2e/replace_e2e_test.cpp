// How runs replace destination files: a file written whole lands on a new
// inode put in place only once complete, so whoever holds the old file
// keeps reading the old data and a run stopped or killed midway leaves the
// old file byte for byte; what a killed run left is removed by the next run
// and never listed; a block update stopped midway is redone by the next
// sync.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/os/os_replace.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace replace_e2e {
namespace {

constexpr long long kT0 = 1000000000;
constexpr const char *kStale = ".kmcp~0123456789ab~";

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// The temporaries of unfinished writes in dir.
std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> out;
  for (const std::string &n : DirNames(dir)) {
    if (os_replace_is_tmp(n.c_str())) out.push_back(n);
  }
  return out;
}

std::string Pread(int fd, size_t n) {
  std::string out(n, '\0');
  const ssize_t got = pread(fd, out.data(), out.size(), 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

TEST(Replace, AHolderOfTheOldFileKeepsReadingTheOldData) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *name;
    size_t size;
  } cases[] = {{"small file", 5}, {"big file", 5 << 20}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    MakeDir(t / "src");
    MakeDir(t / "dst");
    const std::string data = Pattern(c.size, 1);
    const std::string old = Pattern(4096, 2);
    WriteFile(t / "src/f", data);
    WriteFile(t / "dst/f", old);
    const int holder = open((t / "dst/f").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Pread(holder, 8192) == old);
    close(holder);
    EXPECT_TRUE(ReadFile(t / "dst/f") == data);
    EXPECT_EQ(DirNames(t / "dst"), std::vector<std::string>{"f"});
  }
}

// A copy of a big file stopped midway (SIGINT) or killed (SIGKILL): the old
// file stays byte for byte; a killed run's temporary is removed by the next
// run of any mode, which completes the copy.
TEST(Replace, AStoppedOrKilledRunLeavesTheOldFileAndTheNextRunCompletesIt) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *name;
    int sig;
    const char *next_mode;
  } cases[] = {{"SIGINT, then a copy", SIGINT, "cp"},
               {"SIGKILL, then a sync", SIGKILL, "sync"},
               {"SIGKILL, then a copy", SIGKILL, "cp"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    MakeDir(t / "src");
    MakeDir(t / "dst");
    const std::string data = Pattern(64 << 20, 3);
    const std::string old = Pattern(3 << 20, 4);
    WriteFile(t / "src/big", data);
    SetMtime(t / "src/big", kT0);
    WriteFile(t / "dst/big", old);
    KmcpOptions o;
    o.signal_after_ms = 1500;
    o.signal_to_send = c.sig;
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=8M"}, o);
    EXPECT_NE(r.status, 0) << "the run ended before the signal";
    EXPECT_TRUE(ReadFile(t / "dst/big") == old);
    // A stopped run cleans up after itself; a killed one cannot.
    EXPECT_EQ(Temporaries(t / "dst").size(), c.sig == SIGKILL ? 1u : 0u);
    r = RunKmcp({std::string("mode=") + c.next_mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(t / "dst/big"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(t / "dst/big") == data);
    EXPECT_EQ(Lstat(t / "dst/big").st_mtime, kT0);
    EXPECT_EQ(DirNames(t / "dst"), std::vector<std::string>{"big"});
  }
}

// Temporaries left in a destination (and one in a source): no listing shows
// them, no run copies, deletes or traces them, and the next sync removes
// those of its destination.
TEST(Replace, StaleTemporariesAreNeverListedAndTheNextSyncRemovesThem) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "alpha"}, "src/d/", {"src/d/b", "beta"}, "dst/", "dst/d/"}));
  for (const char *dir : {"src/", "dst/", "dst/d/"}) WriteFile(t / dir + kStale, "half");
  KmcpResult r = RunKmcp({"mode=ls", "if=" + (t / "dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".kmcp~"), std::string::npos) << r.out;
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".kmcp~"), std::string::npos) << r.out;
  EXPECT_EQ(DirNames(t / "dst"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(DirNames(t / "dst/d"), std::vector<std::string>{"b"});
  EXPECT_TRUE(PathExists(t / "src" + "/" + kStale)) << "a run changes nothing in its source";
}

// Every mode that writes into a destination directory removes what a
// killed run left there (a temporary nobody holds), in the root and below
// it, whether or not it lists the destination; the temporary of a writer
// still at work (another run: here this test) stays, and nothing of either
// is listed, copied or deleted.
TEST(Replace, EveryModeRemovesAKilledRunsTemporaryAndKeepsALiveOne) {
  SKIP_WITHOUT_KMCP();
  for (const char *mode : {"cp", "copy_no_overwrite", "copy_newer", "copy_diff_size_date", "sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "alpha"}, "src/d/", {"src/d/f", "phi"}, "src/d/e/",
                                    {"src/d/e/b", "beta"}, "src/n/", {"src/n/c", "gamma"}, "dst/", "dst/d/",
                                    "dst/d/e/"}));
    for (const char *dir : {"dst/", "dst/d/", "dst/d/e/"}) WriteFile(t / dir + kStale, "half");
    const int dfd = open((t / "dst/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    char live[OS_REPLACE_TMP_SIZE];
    const int wfd = os_replace_open_tmp(dfd, 0600, 0, live);
    ASSERT_GE(wfd, 0);
    const KmcpResult r =
        RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(".kmcp~"), std::string::npos) << r.out;
    EXPECT_EQ(DirNames(t / "dst"), (std::vector<std::string>{"a", "d", "n"}));
    EXPECT_EQ(DirNames(t / "dst/d"), (std::vector<std::string>{live, "e", "f"}));
    EXPECT_EQ(DirNames(t / "dst/d/e"), std::vector<std::string>{"b"});
    EXPECT_EQ(DirNames(t / "dst/n"), std::vector<std::string>{"c"});
    close(wfd);
    close(dfd);
  }
}

// A run of an unprivileged user killed while it writes a file its owner
// may not read (mode 0044: others read it) leaves a temporary that the
// user's next run still tells from a live writer's and removes; the file
// gets its mode.
TEST(Replace, AKilledUnprivilegedRunsTemporaryGoesWhateverTheFilesMode) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  MakeDir(t / "src");
  MakeDir(t / "dst");
  const std::string data = Pattern(64 << 20, 6);
  WriteFile(t / "src/big", data);
  SetMtime(t / "src/big", kT0);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "src").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "src/big").c_str(), 0044), 0);
  ASSERT_EQ(chown((t / "dst").c_str(), 65534, 65534), 0);
  KmcpOptions o;
  o.as_nobody = true;
  o.signal_after_ms = 1500;
  o.signal_to_send = SIGKILL;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=8M"}, o);
  EXPECT_EQ(r.signal, SIGKILL) << "the run ended before the kill";
  EXPECT_FALSE(PathExists(t / "dst/big"));
  KmcpOptions again;
  again.as_nobody = true;
  r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")}, again);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DirNames(t / "dst"), std::vector<std::string>{"big"});
  EXPECT_EQ(Lstat(t / "dst/big").st_mode & 07777, 0044u);
  EXPECT_EQ(Lstat(t / "dst/big").st_size, static_cast<off_t>(data.size()));
}

// A sync that updates a file in place and is killed midway leaves a file
// that does not look up to date: the next sync takes it up again.
TEST(Replace, AnInterruptedBlockUpdateIsRedoneByTheNextSync) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  MakeDir(t / "dst");
  const std::string data = Pattern(64 << 20, 5);
  WriteFile(t / "src/big", data);
  SetMtime(t / "src/big", kT0);
  // The first MiB differs and the rest is missing: the block update writes
  // the first part, the paced copy of the rest is where the kill lands.
  std::string old = data.substr(0, 1 << 20);
  for (size_t i = 0; i < old.size(); i += 4096) old[i] = static_cast<char>(~old[i]);
  WriteFile(t / "dst/big", old);
  SetMtime(t / "dst/big", kT0 - 100);
  KmcpOptions o;
  o.signal_after_ms = 1500;
  o.signal_to_send = SIGKILL;
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=8M"}, o);
  EXPECT_EQ(r.signal, SIGKILL) << "the run ended before the kill";
  const struct stat st = Lstat(t / "dst/big");
  EXPECT_FALSE(st.st_size == static_cast<off_t>(data.size()) && st.st_mtime == kT0) << "looks up to date";
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(t / "dst/big"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(t / "dst/big") == data);
  EXPECT_EQ(Lstat(t / "dst/big").st_mtime, kT0);
}

}  // namespace
}  // namespace replace_e2e
