/*
 * Checks directory changes that are kept in a caller's buffer as well as those of the process
 * itself. realpath_mt joins and normalises text, so its paths need not exist, while os_chdir_mt
 * also requires the target to be present in the file tree built by the fixture. The working
 * directory is read before and after the calls that must leave it unchanged.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>

#include "libpal/basic/verr.h"
#include "libpal/os/os_chdir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_misc.h"
#include "support/fixtures.h"

TEST(RealpathMt, EntersDirectoriesWithoutTouchingTheProcess) {
  struct Case {
    const char *cwd;
    const char *dir;
    const char *want;
  };
  // The ending of a result depends on the step taken: ".." leaves a trailing slash, "." keeps the
  // ending it was given, and a named directory gets none, so "/a/" and "c" make "/a/c". An
  // absolute dir replaces cwd. Backslashes count as separators, and a drive such as "C:" becomes
  // the component "C_".
  const Case cases[] = {
      {"/a/b/", "..", "/a/"},     {"/a/b", "..", "/a/"},        {"/", "..", "/"},
      {"/a/b/", ".", "/a/b/"},    {"/a//b", ".", "/a/b"},        {"/a/", "c", "/a/c"},
      {"/a/b/", "../c", "/a/c"},  {"/a/b/", "/x/./y", "/x/y"},   {"\\a\\b\\", "..", "/a/"},
      {"/a/", "C:\\x", "/C_/x"},
  };
  char before[4096];
  ASSERT_NE(os_getcwd(before, sizeof before), nullptr);
  for (const Case &c : cases) {
    char out[4096];
    ASSERT_EQ(realpath_mt(c.cwd, c.dir, out, sizeof out), out) << c.cwd << " + " << c.dir;
    EXPECT_STREQ(out, c.want) << c.cwd << " + " << c.dir;
  }
  char after[4096];
  ASSERT_NE(os_getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST(RealpathMt, ResultThatDoesNotFitFails) {
  // Four bytes hold three characters, but even the shortest result, "/abc/" from "..", needs six
  // bytes with its terminator.
  char out[4];
  EXPECT_EQ(realpath_mt("/abc/def/", ".", out, sizeof out), nullptr);
  EXPECT_EQ(realpath_mt("/abc/def/", "..", out, sizeof out), nullptr);
  EXPECT_EQ(realpath_mt("/abc/", "defgh", out, sizeof out), nullptr);
  const std::string huge(5000, 'a');
  char big[4096];
  EXPECT_EQ(realpath_mt(("/" + huge).c_str(), ".", big, sizeof big), nullptr);
}

class OsChdirMt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeTree(dir_.path(), {"a/", "a/b/", {"a/f", "x"}})); }
  // Plain concatenation, so rel has to bring its own leading slash.
  std::string At(const std::string &rel) { return dir_.path() + rel; }
  TempDir dir_;
};

TEST_F(OsChdirMt, MovesTheVirtualDirectory) {
  struct Case {
    const char *start;  // below the temp dir, or "/" for the root itself
    const char *dir;
    const char *want;
  };
  // Unlike realpath_mt, a successful change ends in a slash even for a named directory: "b" gives
  // "/a/b/". That keeps the buffer ready for the next relative step.
  const Case cases[] = {
      {"/a/b/", "..", "/a/"}, {"/a/b/", ".", "/a/b/"}, {"/a/", "b", "/a/b/"},
      {"/a/", "f", "/a/"},  // a file: its directory
      {"/a/b/", "../f", "/a/"},
  };
  for (const Case &c : cases) {
    char cwd[4096];
    snprintf(cwd, sizeof cwd, "%s", At(c.start).c_str());
    ASSERT_EQ(os_chdir_mt(cwd, sizeof cwd, c.dir), 0) << c.start << " + " << c.dir;
    EXPECT_EQ(std::string(cwd), At(c.want)) << c.start << " + " << c.dir;
  }
  char root[8] = "/";
  ASSERT_EQ(os_chdir_mt(root, sizeof root, ".."), 0);
  EXPECT_STREQ(root, "/");
}

TEST_F(OsChdirMt, MissingTargetFailsAndKeepsTheDirectory) {
  char cwd[4096];
  snprintf(cwd, sizeof cwd, "%s", At("/a/b/").c_str());
  const std::string before = cwd;
  // Cleared first, so that an old error code cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(os_chdir_mt(cwd, sizeof cwd, "missing"), -1);
  EXPECT_EQ(errno, verr_2_posix(VERR_PATH_NOT_FOUND));  // "Path not found."
  EXPECT_EQ(before, cwd);
}

TEST_F(OsChdirMt, ResultWithoutRoomForItsSeparatorKeepsTheDirectory) {
  const std::string start = At("/a/");
  std::string buf = start;
  // Room for start/b but not for the "/" after it.
  const int size = (int)start.size() + 2;
  // If start were "/t/a/", size would be 7: "/t/a/b" and its terminator just fit, while "/t/a/b/"
  // would need 8. The added bytes are zero, so c_str() below still ends at the old path.
  buf.resize((size_t)size);
  EXPECT_EQ(os_chdir_mt(buf.data(), size, "b"), -1);
  EXPECT_EQ(std::string(buf.c_str()), start);
}

TEST_F(OsChdirMt, RealpathInDirResolvesFromThatDirectoryAndComesBack) {
  char before[4096];
  ASSERT_NE(os_getcwd(before, sizeof before), nullptr);
  char out[4096] = "untouched";
  // Three outcomes are told apart: a found target gives its full path, a missing target in an
  // existing directory gives an empty string, and a directory that cannot be entered leaves out as
  // it was. This is why out is filled again before the last call.
  EXPECT_EQ(os_realpath_in_dir("../f", At("/a/b").c_str(), out, sizeof out), out);
  EXPECT_EQ(std::string(out), At("/a/f"));
  EXPECT_STREQ(os_realpath_in_dir("nope", At("/a").c_str(), out, sizeof out), "");
  snprintf(out, sizeof out, "untouched");
  EXPECT_STREQ(os_realpath_in_dir("f", At("/missing").c_str(), out, sizeof out), "untouched");
  char after[4096];
  ASSERT_NE(os_getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST(OsChdirExeDir, ChangesIntoTheExecutablesDirectory) {
  // os_chdir_exe_dir moves the whole process, so a guard is held for the length of the test.
  CwdGuard guard;
  char exe_dir[4096];
  ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof exe_dir), 0);
  ASSERT_EQ(os_chdir_exe_dir(), 0);
  char now[4096];
  ASSERT_NE(os_getcwd(now, sizeof now), nullptr);
  // The executable's directory comes with a trailing slash and getcwd gives none here, so one is
  // added before comparing.
  EXPECT_EQ(std::string(now) + "/", exe_dir);
}
