#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <new>
#include <string>

#include "libcdir/cdir_imp.h"
#include "support/fixtures.h"

namespace {

// What stands at the destination path before a file is written there, and
// whether it must be removed first (1) or written in place (0).
struct PrepareCase {
  const char *what;
  int is_dir;
  int expect;
  bool gone;  // the entry no longer exists afterwards
};

class DstPrepare : public ::testing::TestWithParam<PrepareCase> {};

// Builds the entry named by the case at dir/x; outside/t is a file the
// entry may point at, which must never change.
void Build(const std::string &dir, const std::string &what) {
  WriteFile(dir + "/outside_t", "keep");
  const std::string x = dir + "/x";
  if (what == "missing") return;
  if (what == "plain file") WriteFile(x, "old");
  if (what == "link to file") {
    ASSERT_EQ(symlink((dir + "/outside_t").c_str(), x.c_str()), 0);
  }
  if (what == "dangling link") {
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), x.c_str()), 0);
  }
  if (what == "fifo") {
    ASSERT_EQ(mkfifo(x.c_str(), 0644), 0);
  }
  if (what == "hard-linked file") {
    WriteFile(x, "shared");
    ASSERT_EQ(link(x.c_str(), (dir + "/sibling").c_str()), 0);
  }
  if (what == "directory") MakeDir(x);
  if (what == "non-empty directory") {
    MakeDir(x);
    WriteFile(x + "/keep", "k");
  }
  if (what == "link to directory") {
    MakeDir(dir + "/outside_d");
    ASSERT_EQ(symlink((dir + "/outside_d").c_str(), x.c_str()), 0);
  }
}

TEST_P(DstPrepare, RemovesWhatWouldLeadTheWriteElsewhere) {
  const PrepareCase &c = GetParam();
  TempDir dir;
  Build(dir.path(), c.what);
  const std::string x = dir.path() + "/x";
  const int got = cdir_dst_prepare(x.c_str(), c.is_dir);
  const int e = errno;
  EXPECT_EQ(got, c.expect) << c.what;
  if (c.expect < 0) {
    EXPECT_EQ(e, ENOTEMPTY) << c.what;
  }
  EXPECT_EQ(!PathExists(x), c.gone) << c.what;
  EXPECT_EQ(ReadFile(dir.path() + "/outside_t"), "keep");
  if (std::string(c.what) == "hard-linked file") {
    EXPECT_EQ(ReadFile(dir.path() + "/sibling"), "shared");
  }
}

const PrepareCase kPrepareCases[] = {
    {"missing", 0, 0, true},
    {"plain file", 0, 0, false},
    {"link to file", 0, 1, true},
    {"dangling link", 0, 1, true},
    {"fifo", 0, 1, true},
    {"hard-linked file", 0, 1, true},
    // The source's type wins at a name: an empty directory makes way, one
    // that holds entries is refused (ENOTEMPTY).
    {"directory", CDIR_NEW_FILE, 1, true},
    {"non-empty directory", CDIR_NEW_FILE, -1, false},
    {"plain file", CDIR_NEW_DIR, 1, true},
    {"link to directory", CDIR_NEW_DIR, 1, true},
    {"directory", CDIR_NEW_DIR, 0, false},
    {"plain file", CDIR_NEW_OTHER, 1, true},
    {"directory", CDIR_NEW_OTHER, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DstPrepare, ::testing::ValuesIn(kPrepareCases));

}  // namespace

namespace {

// Item paths keep every part of a zz name, so the file layer opens the
// attribute and not the entry, and nothing past the closing NULs is read.
TEST(PathBuildZz, DecodesEveryPartAndClosesWithTwoNuls) {
  struct {
    const char *dir;
    const char *ename;
    std::string want;  // "" when refused
  } cases[] = {
      {"/d", "f\\0\\0", std::string("/d/f\0\0", 6)},
      {"/d/", "f\\0\\0", std::string("/d/f\0\0", 6)},
      // A path below the root (a hard link's first name) brings its slash.
      {"/d/", "/sub/f\\0\\0", std::string("/d/sub/f\0\0", 10)},
      {"/d", "/f\\0\\0", std::string("/d/f\0\0", 6)},
      {"/d", "f\\0X\\0user.k\\0\\0", std::string("/d/f\0X\0user.k\0\0", 15)},
      {"/d", "tab\\there\\0\\0", std::string("/d/tab\there\0\0", 13)},
      {"/d", "back\\\\0\\0\\0", std::string("/d/back\\0\0\0", 11)},
      {"/d", "plain", std::string("/d/plain\0\0", 10)},
      {"/d", "", ""},
  };
  for (const auto &c : cases) {
    char out[64];
    memset(out, 'Z', sizeof out);
    cdir_path_build_zz(out, sizeof out, c.dir, c.ename);
    const std::string got = out[0] == '\0' ? std::string() : std::string(out, c.want.size());
    EXPECT_EQ(got, c.want) << c.ename;
  }
  char small[12];
  cdir_path_build_zz(small, sizeof small, "/dir", "long-name\\0\\0");
  EXPECT_STREQ(small, "");
}

}  // namespace

namespace {

// Stand-ins for the kernel range copy: each moves real data (or none) and
// answers the way some file system or kernel does.
int64_t MoveBytes(int in, int out, uint64_t off, uint64_t len) {
  std::string buf(static_cast<size_t>(len), '\0');
  const ssize_t r = pread(in, buf.data(), buf.size(), static_cast<off_t>(off));
  if (r <= 0) return r;
  return pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(off));
}
int64_t Refused(int, int, uint64_t, uint64_t) {
  errno = EXDEV;
  return -1;
}
int64_t Short(int in, int out, uint64_t off, uint64_t len) { return MoveBytes(in, out, off, len < 1000 ? len : 1000); }
int64_t EndsEarly(int in, int out, uint64_t off, uint64_t len) {
  if (off >= 4096) return 0;
  return MoveBytes(in, out, off, len < 4096 - off ? len : 4096 - off);
}
int64_t FailsMidway(int in, int out, uint64_t off, uint64_t len) {
  if (off >= 8192) {
    errno = EIO;
    return -1;
  }
  return MoveBytes(in, out, off, len < 8192 - off ? len : 8192 - off);
}

struct RangeCopyCase {
  const char *name;
  cdir_range_copy_proc_t proc;  // NULL: the kernel's own
};

class LocalDataCopy : public ::testing::TestWithParam<RangeCopyCase> {
 protected:
  void TearDown() override { cdir_range_copy = saved_; }
  cdir_range_copy_proc_t saved_ = cdir_range_copy;
};

// Whatever the in-kernel copy does, the destination ends up with every byte
// of the source at its place, and the counters say so.
TEST_P(LocalDataCopy, EveryByteArrivesWhateverTheKernelCopyAnswers) {
  const RangeCopyCase &c = GetParam();
  if (c.proc != nullptr) cdir_range_copy = c.proc;
  TempDir dir;
  std::string data(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  WriteFile(dir.path() + "/src", data);
  const std::string src = dir.path() + "/src" + std::string(2, '\0');
  const std::string dst = dir.path() + "/dst" + std::string(2, '\0');

  alignas(libcdir_ctx_t) unsigned char mem[sizeof(libcdir_ctx_t)];
  memset(mem, 0, sizeof(mem));
  libcdir_ctx_t *ctx = new (mem) libcdir_ctx_t{};
  ctx->cfg.bs = 64 * 1024;
  vperror_t err;
  memset(&err, 0, sizeof err);
  std::string bufs[2] = {std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0'),
                         std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0')};
  cdir_lane_t lane;
  memset(&lane, 0, sizeof lane);
  lane.vb[CDIR_SRC] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
  lane.vb[CDIR_DST] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
  lane.buf[CDIR_SRC] = bufs[0].data();
  lane.buf[CDIR_DST] = bufs[1].data();
  lane.side[CDIR_SRC] = &ctx->sides[CDIR_SRC];
  lane.side[CDIR_DST] = &ctx->sides[CDIR_DST];
  ASSERT_EQ(vbfile_open_read(lane.vb[CDIR_SRC], src.c_str()), 0);
  ASSERT_EQ(vbfile_open_write(lane.vb[CDIR_DST], dst.c_str(), 0), 0);

  uint64_t copied = 0;
  EXPECT_EQ(cdir_lane_copy_data(&ctx->cfg, &ctx->run, &lane, src.c_str(), dst.c_str(), 0, data.size(), &copied), 0) << c.name;
  EXPECT_EQ(copied, data.size()) << c.name;
  EXPECT_EQ(ctx->run.stat.total_read, data.size()) << c.name;
  EXPECT_EQ(ctx->run.stat.total_write, data.size()) << c.name;
  EXPECT_EQ(vbfile_close(lane.vb[CDIR_DST], nullptr), 0) << c.name;
  vbfile_exit(lane.vb[CDIR_SRC]);
  vbfile_exit(lane.vb[CDIR_DST]);
  EXPECT_TRUE(ReadFile(dir.path() + "/dst") == data) << c.name;
  ctx->~libcdir_ctx_s();
}

const RangeCopyCase kRangeCopyCases[] = {
    {"kernel", nullptr},
    {"refused", Refused},
    {"short pieces", Short},
    {"reports the end too early", EndsEarly},
    {"fails midway", FailsMidway},
};

INSTANTIATE_TEST_SUITE_P(Answers, LocalDataCopy, ::testing::ValuesIn(kRangeCopyCases),
                         [](const auto &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; p++) n += isalnum(*p) ? *p : '_';
                           return n;
                         });

}  // namespace
