#include "libpal/os/os_data_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_file_check.h"
#include "support/fixtures.h"

namespace os_data_copy_test {
namespace {

constexpr off_t kMiB = 1 << 20;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// A file of `size` bytes with data only at the offsets given (1 MiB each):
// the rest is holes where the file system keeps them.
void MakeSparse(const std::string &path, off_t size, std::initializer_list<off_t> data_at) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  unsigned seed = 1;
  for (off_t at : data_at) {
    const std::string d = Pattern(static_cast<size_t>(kMiB), seed++);
    ASSERT_EQ(pwrite(fd, d.data(), d.size(), at), static_cast<ssize_t>(d.size()));
  }
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

struct Counted {
  uint64_t bytes = 0;
  uint64_t done_to = 0;  // the last report
  bool backwards = false;
  int calls = 0;
  int stop_at = 0;  // the call that asks to stop, 0: none
  uint64_t most = 0;  // the largest step reported
};

int CountingPace(void *user, uint64_t bytes, uint64_t done_to) {
  Counted *c = static_cast<Counted *>(user);
  c->bytes += bytes;
  c->most = std::max(c->most, bytes);
  c->backwards = c->backwards || done_to < c->done_to + bytes;
  c->done_to = done_to;
  return ++c->calls == c->stop_at ? 1 : 0;
}

// Equal bytes and size, whatever the file system does with the blocks; on
// one that keeps holes and does not share blocks, the copy holds no more
// blocks than its source, and every written byte went through pace.
TEST(OsDataCopy, CopiesTheDataAndKeepsTheHoles) {
  TempDir dir;
  const struct {
    const char *name;
    off_t size;
    std::initializer_list<off_t> data_at;
  } cases[] = {
      {"empty", 0, {}},
      {"all data", 3 * kMiB, {0, kMiB, 2 * kMiB}},
      {"holes between and after", 12 * kMiB, {0, 5 * kMiB}},
      {"a hole first", 6 * kMiB, {4 * kMiB}},
      {"only a hole", 4 * kMiB, {}},
  };
  const bool holes = os_file_can_sparse(dir.path().c_str()) == 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    MakeSparse(src, c.size, c.data_at);
    const int in = open(src.c_str(), O_RDONLY);
    const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Counted n;
    int how = 0;
    EXPECT_EQ(os_fd_copy_data(in, out, CountingPace, &n, &how), 0) << strerror(errno);
    close(in);
    close(out);
    EXPECT_TRUE(ReadFile(dst) == ReadFile(src));
    EXPECT_EQ(Lstat(dst).st_size, c.size);
    if (how != OS_DATA_COPY_CLONED) {
      EXPECT_EQ(n.bytes, static_cast<uint64_t>(c.data_at.size()) * kMiB) << "only data runs are written";
      EXPECT_FALSE(n.backwards) << "the copied prefix only grows";
      if (c.data_at.size() != 0) {
        EXPECT_EQ(n.done_to, *std::max_element(c.data_at.begin(), c.data_at.end()) + static_cast<uint64_t>(kMiB));
      }
      if (holes) {
        EXPECT_LE(Lstat(dst).st_blocks, Lstat(src).st_blocks);
      }
    }
  }
}

// A pace that asks to stop ends the copy with ECANCELED; a source that is
// no regular file is refused.
TEST(OsDataCopy, StopsWhenThePaceSaysSoAndRefusesANonFile) {
  TempDir dir;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(20 * kMiB), 3));
  const int in = open((dir / "src").c_str(), O_RDONLY);
  const int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Counted n;
  n.stop_at = 1;
  int how = 0;
  const int rc = os_fd_copy_data(in, out, CountingPace, &n, &how);
  if (how != OS_DATA_COPY_CLONED) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(n.calls, 1);
  }
  const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(os_fd_copy_data(d, out, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  close(d);
  close(in);
  close(out);
}

// Steps asked for bound every piece between two pace calls, so that a
// limiter sees the copy in steps as small as it needs; 0 is the copy's own.
TEST(OsDataCopy, StepsAskedForBoundEachPiece) {
  TempDir dir;
  WriteFile(dir / "src", Pattern(static_cast<size_t>(3 * kMiB), 5));
  for (const uint64_t piece : {uint64_t{64 * 1024}, uint64_t{0}}) {
    SCOPED_TRACE(piece);
    const int in = open((dir / "src").c_str(), O_RDONLY);
    const int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Counted n;
    int how = 0;
    EXPECT_EQ(os_fd_copy_data_steps(in, out, piece, CountingPace, &n, &how), 0) << strerror(errno);
    close(in);
    close(out);
    EXPECT_TRUE(ReadFile(dir / "dst") == ReadFile(dir / "src"));
    if (how != OS_DATA_COPY_CLONED) {
      EXPECT_EQ(n.bytes, static_cast<uint64_t>(3 * kMiB));
      EXPECT_LE(n.most, piece != 0 ? piece : uint64_t{8} << 20);
      if (piece != 0) {
        EXPECT_GE(n.calls, 48);
      }
    }
  }
}

}  // namespace
}  // namespace os_data_copy_test
