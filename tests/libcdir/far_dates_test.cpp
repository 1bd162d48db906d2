// Files dated far from now (late 1901, just inside what file systems keep,
// and after 2038-01-19, outside the 32-bit time range) copy and re-sync like
// any other, on every target: a 32-bit build without 64-bit time_t cannot
// stat the later ones and used to leave them out with a run that ended 0.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "libcdir/libcdir.h"
#include "support/fixtures.h"

namespace {

struct FarDate {
  const char *name;
  int64_t sec;
};

constexpr FarDate kDates[] = {
    {"y1901", -2147480000LL},  // 1901-12-13 21:46:40: the oldest time ext4 keeps is 20:45:52
    {"y2039", 2177452800LL},                // 2039-01-01
    {"y2100", 4102444800LL},                // 2100-01-01
};

bool SetMtime(const std::string &path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs the engine in this process: mode word, source, destination. The run's
// exit class (0 clean).
int RunEngine(const char *mode, const std::string &in, const std::string &out) {
  libcdir_param_t p;
  libcdir_param_init(&p);
  if (libcdir_set_param_mode(&p, mode) < 0) return -100;
  std::string i = in, o = out;
  p.i_url = i.data();
  p.o_url = o.data();
  libcdir_ctx_t *ctx = libcdir_open(&p);
  if (ctx == nullptr) return -101;
  const int rc = libcdir_wait_stop(ctx);
  libcdir_close(ctx);
  return rc;
}

TEST(FarDates, FilesBefore1902AndAfter2038CopyAndResyncWithTheirTimes) {
  static_assert(sizeof(time_t) == 8, "every build must have 64-bit time_t");
  TempDir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  MakeDir(src);
  for (const FarDate &d : kDates) {
    WriteFile(src + "/" + d.name, std::string("data of ") + d.name);
    ASSERT_TRUE(SetMtime(src + "/" + d.name, d.sec)) << d.name << ": " << strerror(errno);
  }
  ASSERT_EQ(libcdir_init(), 0);
  ASSERT_EQ(RunEngine("cp", src, dst), 0);
  for (const FarDate &d : kDates) {
    EXPECT_EQ(ReadFile(dst + "/" + d.name), std::string("data of ") + d.name) << d.name;
    EXPECT_EQ(static_cast<int64_t>(Lstat(dst + "/" + d.name).st_mtime), d.sec) << d.name;
  }
  // A changed source under a far date goes again; the others stay equal.
  WriteFile(src + "/y2100", "changed data of y2100");
  ASSERT_TRUE(SetMtime(src + "/y2100", kDates[2].sec + 86400));
  ASSERT_EQ(RunEngine("sync", src, dst), 0);
  EXPECT_EQ(ReadFile(dst + "/y2100"), "changed data of y2100");
  EXPECT_EQ(static_cast<int64_t>(Lstat(dst + "/y2100").st_mtime), kDates[2].sec + 86400);
  for (const FarDate &d : kDates) {
    if (std::string(d.name) == "y2100") continue;
    EXPECT_EQ(static_cast<int64_t>(Lstat(dst + "/" + d.name).st_mtime), d.sec) << d.name;
  }
}

}  // namespace
