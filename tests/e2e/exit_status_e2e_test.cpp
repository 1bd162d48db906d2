// Exit classes of whole runs: an unreadable source root, a full device, a
// cancel by SIGTERM, and failures of single entries that do not stop a run
// (which then ends as completed with warnings).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace {

// A temp dir that uid 65534 can walk, with a destination it may write.
void OpenForNobody(const TempDir &t, const std::string &dst) {
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  MakeDir(dst, 0755);
  ASSERT_EQ(chown(dst.c_str(), 65534, 65534), 0);
}

TEST(ExitStatus, UnreadableSourceRootIsOpenDirError) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "x"}}));
  OpenForNobody(t, t / "dst");
  ASSERT_EQ(chmod((t / "src").c_str(), 0), 0);
  for (const char *flag : {"file_ops", "i_rdir"}) {
    KmcpOptions opt;
    opt.as_nobody = true;
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), std::string("flag=") + flag}, opt);
    EXPECT_EQ(r.status, 3) << flag << ": " << r.err;
    EXPECT_EQ(SnapshotTree(t / "dst"), "") << flag;
  }
}

TEST(ExitStatus, FullDeviceIsDiskFull) {
  SKIP_WITHOUT_KMCP();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  TempDir t;
  WriteFile(t / "f", std::string(256 * 1024, 'z'));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "f"), "of=/dev/full"});
  EXPECT_EQ(r.status, 5) << r.err;
}

TEST(ExitStatus, SigtermDuringASlowCopyIsUserCancel) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src");
  WriteFile(t / "src/big", std::string(8 * 1024 * 1024, 'b'));
  SetMtime(t / "src/big", 1000000000);
  KmcpOptions opt;
  opt.signal_after_ms = 1500;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "bs=64K", "param=max_rate=1M"}, opt);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.signal, 0);
  // The cut-off file never gets the source's time, so a later size-and-date
  // run does not take it for up to date.
  struct stat st;
  if (lstat((t / "dst/big").c_str(), &st) == 0) {
    EXPECT_LT(st.st_size, 8 * 1024 * 1024);
    EXPECT_NE(st.st_mtime, 1000000000);
  }
}

TEST(ExitStatus, UnreadableFileIsCountedAndTheRunCompletes) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/a", "1"}, {"src/secret", "2"}, {"src/z", "3"}}));
  ASSERT_EQ(chmod((t / "src/secret").c_str(), 0), 0);
  OpenForNobody(t, t / "dst");
  KmcpOptions opt;
  opt.as_nobody = true;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")}, opt);
  // Completed, with the file it could not read reported: class 2.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(ReadFile(t / "dst/a"), "1");
  EXPECT_EQ(ReadFile(t / "dst/z"), "3");
}

// A source directory that cannot be read says nothing about what the source
// lacks: its destination twin and everything in it stay.
TEST(ExitStatus, UnreadableSourceSubdirectoryKeepsItsDestinationTwin) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  for (const char *flag : {"file_ops", "i_rdir", "a_rdir"}) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/locked/", {"src/locked/keep", "k"}, {"src/top", "t"}, "src/zz/",
                                    {"src/zz/a", "a"}}));
    OpenForNobody(t, t / "dst");
    // zz comes after locked: its twin must be paired with its own listing,
    // so its stale entry goes.
    ASSERT_TRUE(MakeTree(t / "dst", {"locked/", {"locked/keep", "k"}, "locked/deep/", {"locked/deep/x", "x"}, "zz/",
                                     {"zz/a", "a"}, {"zz/stale", "s"}}));
    ASSERT_EQ(system(("chown -R 65534:65534 " + (t / "dst")).c_str()), 0);
    ASSERT_EQ(chmod((t / "src/locked").c_str(), 0), 0);
    const std::string before_locked = SnapshotTree(t / "dst/locked");
    KmcpOptions opt;
    opt.as_nobody = true;
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), std::string("flag=") + flag}, opt);
    EXPECT_EQ(r.status, 2) << flag << ": " << r.err;
    EXPECT_EQ(SnapshotTree(t / "dst/locked"), before_locked) << flag;
    EXPECT_EQ(ReadFile(t / "dst/top"), "t") << flag;
    EXPECT_FALSE(PathExists(t / "dst/zz/stale")) << flag;
    EXPECT_EQ(r.out.find("locked"), std::string::npos) << flag << ": " << r.out;
  }
}

}  // namespace
