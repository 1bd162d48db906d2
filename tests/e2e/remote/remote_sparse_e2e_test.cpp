// Sparse files keep their holes whichever sides are on a daemon: a whole
// copy of a big file (file-data path) and of a small one (batch lists),
// and a block update that turns old data into holes and grows the file by
// a hole. The data always arrives byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace remote_sparse_e2e {
namespace {

using namespace remote_e2e;

// Above half the block size a file goes through the file-data path; at
// most half of it, through the batch service's lists.
constexpr off_t kBig = 4 << 20;
constexpr off_t kSmall = 1 << 20;

// size bytes, all holes but one byte at a quarter and one at the end.
void MakeSparse(const std::string &path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, "q", 1, size / 4), 1);
  ASSERT_EQ(pwrite(fd, "e", 1, size - 1), 1);
  ASSERT_EQ(close(fd), 0);
}

// An old copy for a block update: shorter than the source, data in every
// block, so each of its blocks must become a hole or take the new data.
std::string OldCopy(off_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

struct Case {
  Combo combo;
  const char *name;
  const char *mode;
  off_t size;
  bool old;  // the destination holds an older, fully allocated copy
};

TEST(RemoteSparse, HolesStayHolesInEveryDirection) {
  const std::string why = RemoteUnavailable(false);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string failed;
  Daemons *ds = Daemons::Get(false, &failed);
  ASSERT_NE(ds, nullptr) << failed;
  const Case cases[] = {
      {Combo::kLR, "copy", "mode=cp", kBig, false},    {Combo::kRL, "copy", "mode=cp", kBig, false},
      {Combo::kRR, "copy", "mode=cp", kBig, false},    {Combo::kLR, "batch", "mode=cp", kSmall, false},
      {Combo::kRL, "batch", "mode=cp", kSmall, false}, {Combo::kRR, "batch", "mode=cp", kSmall, false},
      {Combo::kLL, "update", "mode=sync", kBig, true}, {Combo::kLR, "update", "mode=sync", kBig, true},
      {Combo::kRL, "update", "mode=sync", kBig, true}, {Combo::kRR, "update", "mode=sync", kBig, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(ComboName(c.combo)) + " " + c.name);
    Side s, d;
    ds->Layout(c.combo, kKmpLz4, "", &s, &d);
    MakeDir(s.local);
    MakeSparse(s.local + "/f", c.size);
    const struct stat src = Lstat(s.local + "/f");
    if (src.st_blocks * 512 >= c.size / 2) GTEST_SKIP() << "the file system under " << s.local << " keeps no holes";
    if (c.old) {
      MakeDir(d.local);
      WriteFile(d.local + "/f", OldCopy(c.size * 3 / 8));
    }
    const KmcpResult r = RunKmcp({c.mode, "if=" + s.arg, "of=" + d.arg});
    EXPECT_EQ(r.status, 0) << r.err << ds->src.Log() << ds->dst.Log();
    const struct stat got = Lstat(d.local + "/f");
    EXPECT_EQ(got.st_size, c.size);
    EXPECT_TRUE(ReadFile(d.local + "/f") == ReadFile(s.local + "/f")) << "the data differs";
    // Zeros are found in pieces of 64 KiB: at most one such piece around
    // each of the two data bytes, and a little for the file system's own
    // records (a full copy takes size / 512).
    EXPECT_LE(got.st_blocks, src.st_blocks + 2 * (65536 / 512) + 64) << "source blocks " << src.st_blocks;
  }
}

}  // namespace
}  // namespace remote_sparse_e2e
