// A download of a file of many chunks, each read by the daemon straight
// into its reply: the data lands whole and in order whatever the codec,
// and a local write that fails at any chunk fails the file, whose old
// copy stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace remote_download_e2e {
namespace {

using namespace remote_e2e;

// size bytes that differ from chunk to chunk and within each, so that a
// chunk written twice, late or at the wrong offset shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Chunks of 256 KiB, which go as they are when they do not compress: the
// file takes many, and its last one is short.
constexpr size_t kSize = (3u << 20) + 12345;

TEST(RemoteDownload, ManyChunksLandWholeOverAnOlderCopy) {
  const std::string why = RemoteUnavailable(false);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string failed;
  Daemons *ds = Daemons::Get(false, &failed);
  ASSERT_NE(ds, nullptr) << failed;
  for (const Transport *tp : {&kKmpLz4, &kKmpNone}) {
    SCOPED_TRACE(tp->name);
    Side s, d;
    ds->Layout(Combo::kRL, *tp, "", &s, &d);
    MakeDir(s.local);
    MakeDir(d.local);
    WriteFile(s.local + "/f", Pattern(kSize, 1));
    WriteFile(d.local + "/f", Pattern(kSize / 3, 2));
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + s.arg, "of=" + d.arg, "bs=256K"});
    EXPECT_EQ(r.status, 0) << r.err << ds->src.Log();
    EXPECT_TRUE(ReadFile(d.local + "/f") == ReadFile(s.local + "/f")) << "the data differs";
  }
}

// The file size limit of the run (set on it once started, its signal
// ignored as the run inherits) makes a write past 300 KiB fail: the run
// says which file could not be written, exits 2, and the older copy at the
// name is the one that was there.
TEST(RemoteDownload, AFailedWriteFailsTheFileAndKeepsTheOldCopy) {
  const std::string why = RemoteUnavailable(false);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string failed;
  Daemons *ds = Daemons::Get(false, &failed);
  ASSERT_NE(ds, nullptr) << failed;
  Side s, d;
  ds->Layout(Combo::kRL, kKmpLz4, "", &s, &d);
  MakeDir(s.local);
  MakeDir(d.local);
  WriteFile(s.local + "/f", Pattern(kSize, 3));
  const std::string old = Pattern(1000, 4);
  WriteFile(d.local + "/f", old);
  KmcpOptions opt;
  opt.on_start = [](pid_t pid) {
    const struct rlimit lim = {300u << 10, 300u << 10};
    prlimit(pid, RLIMIT_FSIZE, &lim, nullptr);
  };
  struct sigaction ign = {}, saved = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &saved), 0);
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + s.arg, "of=" + d.arg, "bs=256K"}, opt);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFile(d.local + "/f") == old) << "the old copy was replaced";
}

}  // namespace
}  // namespace remote_download_e2e
