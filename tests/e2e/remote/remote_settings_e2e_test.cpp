// The per-entry settings on every path data takes: max_rate paces small
// files that travel in batches as it paces big ones, and the owner and mode
// parameters reach every entry a run with a daemon writes, whichever way
// the entry goes (whole, in a batch, by blocks, its attributes alone).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_settings_e2e {
namespace {

using namespace remote_e2e;

// size bytes that do not compress, different for each seed.
std::string Noise(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

Daemons *TheDaemons() {
  std::string why = RemoteUnavailable(false);
  if (!why.empty()) return nullptr;
  return Daemons::Get(false, &why);
}

// 4 MiB in 512 files of 8 KiB, which go to and from a daemon in batches,
// at 1 MiB/s: about four seconds on every path, up, down, between two
// daemons and locally (unpaced, a batch moves them in a fraction of one).
// The bound is only a floor: a loaded machine is slower, never faster.
TEST(RemoteSettings, MaxRatePacesSmallFilesOnEveryPath) {
  Daemons *ds = TheDaemons();
  if (ds == nullptr) GTEST_SKIP() << RemoteUnavailable(false);
  for (const Combo c : {Combo::kLR, Combo::kRL, Combo::kRR, Combo::kLL}) {
    SCOPED_TRACE(ComboName(c));
    Side s, d;
    ds->Layout(c, kKmpLz4, "", &s, &d);
    MakeDir(s.local);
    for (unsigned i = 0; i < 512; i++) WriteFile(s.local + "/f" + std::to_string(i), Noise(8 * 1024, i));
    const auto start = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + s.arg, "of=" + d.arg, "param=max_rate=1M"});
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SnapshotTree(d.local), SnapshotTree(s.local));
    EXPECT_GE(ms, 3000) << "4 MiB at 1 MiB/s";
  }
}

// Mode and owner of every entry below root (itself included), one line
// each, in the snapshot's order.
std::string OwnersAndModes(const std::string &root) {
  SnapshotOptions o;
  o.owners = true;
  o.file_mtime = false;
  std::string lines;
  const std::string snap = SnapshotTree(root, o);
  struct stat st = Lstat(root);
  char top[64];
  snprintf(top, sizeof top, "d %04o %u:%u ./\n", st.st_mode & 07777, st.st_uid, st.st_gid);
  lines = top;
  // Keep the kind, mode, owner and path of each line.
  for (size_t pos = 0; pos < snap.size();) {
    const size_t nl = snap.find('\n', pos);
    const std::string line = snap.substr(pos, nl - pos);
    pos = nl == std::string::npos ? snap.size() : nl + 1;
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    const size_t c = line.find(' ', b + 1);
    lines += line.substr(0, c) + " " + line.substr(line.rfind(' ') + 1) + "\n";
  }
  return lines;
}

// The tree of the owner cases: small files (batched when new), a big one
// (copied whole, then updated by blocks), in the root and a subdirectory.
void MakeOwnerSource(const std::string &src) {
  MakeDir(src);
  MakeDir(src + "/sub");
  WriteFile(src + "/top", "top level, small");
  WriteFile(src + "/sub/small", "inside, small");
  WriteFile(src + "/bu", Noise(300 * 1024, 1));
  WriteFile(src + "/sub/big", Noise(200 * 1024, 2));
  SetMtime(src + "/bu", 1600000000);
}

// user_name, group_name, file_mode and dir_mode give every entry the run
// writes its owner and mode, up, down and between two daemons: new files
// in batches and whole, in the root and below, directories (the root
// included); then, with other values, a file rewritten, a file updated by
// blocks, a new file in a batch and unchanged entries alike; and a third,
// identical run finds nothing to do.
TEST(RemoteSettings, OwnerAndModeReachEveryEntryOnEveryPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries other owners";
  Daemons *ds = TheDaemons();
  if (ds == nullptr) GTEST_SKIP() << RemoteUnavailable(false);
  const std::string first = "param=user_name=nobody&group_name=nogroup&file_mode=600&dir_mode=700";
  const std::string second = "param=user_name=daemon&group_name=bin&file_mode=640&dir_mode=750";
  for (const Combo c : {Combo::kLR, Combo::kRL, Combo::kRR}) {
    SCOPED_TRACE(ComboName(c));
    Side s, d;
    ds->Layout(c, kKmpLz4, "", &s, &d);
    MakeOwnerSource(s.local);
    // Small blocks: files above 32 KiB go whole and are updated by blocks.
    KmcpResult r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "bs=64K", first});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(OwnersAndModes(d.local),
              "d 0700 65534:65534 ./\n"
              "f 0600 65534:65534 bu\n"
              "d 0700 65534:65534 sub/\n"
              "f 0600 65534:65534 sub/big\n"
              "f 0600 65534:65534 sub/small\n"
              "f 0600 65534:65534 top\n");

    std::string bu = Noise(300 * 1024, 1);
    bu[150 * 1024] = static_cast<char>(~bu[150 * 1024]);
    WriteFile(s.local + "/bu", bu);
    WriteFile(s.local + "/top", "top level, small, and longer now");
    WriteFile(s.local + "/sub/new", "a new small file");
    r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "bs=64K", second});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(OwnersAndModes(d.local),
              "d 0750 1:2 ./\n"
              "f 0640 1:2 bu\n"
              "d 0750 1:2 sub/\n"
              "f 0640 1:2 sub/big\n"
              "f 0640 1:2 sub/new\n"
              "f 0640 1:2 sub/small\n"
              "f 0640 1:2 top\n");
    EXPECT_TRUE(ReadFile(d.local + "/bu") == bu);

    r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "bs=64K", second, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a run with nothing to change changes nothing";
  }
}

}  // namespace
}  // namespace remote_settings_e2e
