#include "libpal/os/os_data_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_beneath.h"
#include "libpal/os/os_file_check.h"
#include "libpal/os/os_replace.h"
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
  int calls = 0;
  int stop_at = 0;  // the call that asks to stop, 0: none
};

int CountingPace(void *user, uint64_t bytes) {
  Counted *c = static_cast<Counted *>(user);
  c->bytes += bytes;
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

// The update's new file: a temporary beside the old one holding its data,
// the old file untouched; a failed copy leaves no temporary.
TEST(OsDataCopy, TemporaryCopyStartsAsTheOldDataAndFailsClean) {
  TempDir dir;
  const std::string old = Pattern(static_cast<size_t>(2 * kMiB + 5), 4);
  WriteFile(dir / "f", old);
  const int dfd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  const int in = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  ASSERT_GE(in, 0);
  char tmp[OS_REPLACE_TMP_SIZE];
  os_file_t *f = os_beneath_tmp_file_copy(dfd, in, 0600, OS_PF_RW, "f", tmp, nullptr, nullptr);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(os_file_pwrit(f, "NEW", 3, 10), 3);
  os_file_close(f);
  std::string want = old;
  want.replace(10, 3, "NEW");
  EXPECT_TRUE(ReadFile(dir / tmp) == want);
  EXPECT_TRUE(ReadFile(dir / "f") == old);
  EXPECT_EQ(Lstat(dir / tmp).st_mode & 0777, 0600u);
  ASSERT_EQ(os_replace_commit(dfd, tmp, "f"), 0);
  EXPECT_TRUE(ReadFile(dir / "f") == want);

  Counted stop;
  stop.stop_at = 1;
  const int in2 = open((dir / "f").c_str(), O_RDONLY);
  f = os_beneath_tmp_file_copy(dfd, in2, 0600, OS_PF_RW, "f", tmp, CountingPace, &stop);
  if (f != nullptr) {  // shared blocks: nothing written, nothing to stop
    os_file_close(f);
    os_replace_abort(dfd, tmp);
  }
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"f"});
  close(in2);
  close(in);
  close(dfd);
}

}  // namespace
}  // namespace os_data_copy_test
