#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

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
  EXPECT_EQ(cdir_dst_prepare(x.c_str(), c.is_dir), c.expect) << c.what;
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
    {"directory", 0, 0, false},
    {"plain file", 1, 1, true},
    {"link to directory", 1, 1, true},
    {"directory", 1, 0, false},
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
