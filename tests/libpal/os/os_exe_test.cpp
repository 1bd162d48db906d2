/*
 * Exercises finding the running program's path, joining and resolving command lines, reading
 * symbolic links and searching PATH. Tests that need files build a scratch tree in a TempDir, call
 * the function with an explicit buffer size, then compare the return value and text and, in
 * places, errno or the captured log. The working directory and PATH belong to the whole process,
 * so a test that changes either holds a ProcessState first. Where the code under test resolves
 * links, expected paths start from the resolved temporary directory, which may itself lie behind a
 * link.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_exe.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Gives an empty string when the path cannot be resolved, so a comparison with a real path fails
// instead of reading an unset buffer.
std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Restores the working directory and PATH on scope exit.
struct ProcessState {
  CwdGuard cwd;
  EnvGuard path{"PATH"};
};

}  // namespace

TEST(OsExe, NameIsTheRunningProgramAndDirEndsWithSlash) {
  char name[4096], dir[4096];
  ASSERT_EQ(os_exe_get_name(name, sizeof name), 0);
  // program_invocation_name is argv[0] as given and may be relative, so resolving it depends on
  // the working directory still being the one the program started in.
  EXPECT_EQ(std::string(name), real(program_invocation_name));
  ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
  std::string n(name);
  // The + 1 keeps the slash: "/a/b/tool" gives "/a/b/".
  EXPECT_EQ(std::string(dir), n.substr(0, n.rfind('/') + 1));
}

// A link text that exactly fills the buffer may be cut, so it is refused;
// one byte more room gives the whole text. Nothing is written past size.
TEST(OsExe, LinkTextFillingTheBufferFailsWithoutOverrun) {
  TempDir t;
  std::string target = "/opt/some/tool";  // 14 characters
  std::string link = t / "exe";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Never created, so the command-line fallback cannot supply a name and hide the refusal of the
  // size 15 case.
  std::string none = t / "no-cmdline";
  // A read of at most size - 1 bytes returns 14 for size 15, whether or not more text follows.
  // Size 16 allows 15 bytes, so getting 14 back proves that the end was reached.
  struct Case {
    int size;
    int ret;
    const char *out;
  } cases[] = {{15, -1, ""}, {16, 0, "/opt/some/tool"}, {64, 0, "/opt/some/tool"}};
  for (const Case &c : cases) {
    char buf[80];
    // The filler marks bytes that were not written. The buffer is larger than the largest size,
    // 64, so each case leaves at least 16 marked bytes to check.
    memset(buf, 'G', sizeof buf);
    errno = 0;
    EXPECT_EQ(os_exe_get_name_from(link.c_str(), none.c_str(), buf, c.size), c.ret) << c.size;
    EXPECT_STREQ(buf, c.out) << c.size;
    if (c.ret != 0) {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
    for (size_t i = c.size; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'G') << "overrun at " << i;
  }
}

// Without a readable link the first argument is made absolute against the
// working directory, its directory part resolved (here through a link).
TEST(OsExe, FallbackResolvesTheRelativeFirstArgument) {
  TempDir t;
  ProcessState saved;
  std::string base = real(t.path());
  ASSERT_TRUE(MakeTree(base, {"opt/", "opt/bin/", "cur -> opt"}));
  std::string cmdline = base + "/cmdline";
  // The explicit length is needed because the text holds zero bytes: 8 + 1 + 6 + 1 = 16. Built
  // from the literal alone, the string would end at the first of them and lose the separator.
  WriteFile(cmdline, std::string("bin/tool\0--flag\0", 16));
  std::string abs_cmdline = base + "/cmdline_abs";
  WriteFile(abs_cmdline, std::string("/usr/local/bin/tool\0x\0", 22));
  std::string missing = base + "/no-such-link";

  // Entering through the link makes the difference visible: "bin/tool" must come out under opt,
  // not cur. The tool itself does not exist, so only its directory can be resolved.
  ASSERT_EQ(chdir((base + "/cur").c_str()), 0);
  LogCapture cap;
  char out[4096];
  ASSERT_EQ(os_exe_get_name_from(missing.c_str(), cmdline.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), base + "/opt/bin/tool");
  EXPECT_TRUE(cap.contains("readlink " + missing + " error: ")) << cap.text();

  // An absolute first argument ignores the working directory, which is still cur here.
  ASSERT_EQ(os_exe_get_name_from(missing.c_str(), abs_cmdline.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "/usr/local/bin/tool");

  // The directory part must exist for realpath.
  WriteFile(cmdline, std::string("nodir/tool\0", 11));
  cap.clear();
  // The logged path shows the order of steps: the relative directory is joined to the working
  // directory first, and only then resolved.
  EXPECT_EQ(os_exe_get_name_from(missing.c_str(), cmdline.c_str(), out, sizeof out), -1);
  EXPECT_TRUE(cap.contains("realpath [" + base + "/opt/nodir] error:")) << cap.text();

  cap.clear();
  EXPECT_EQ(os_exe_get_name_from(missing.c_str(), (base + "/none").c_str(), out, sizeof out), -1);
  EXPECT_TRUE(cap.contains("os_cat " + base + "/none error: ")) << cap.text();
}

TEST(OsExe, ArgsJoinQuotingWordsWithBlanks) {
  const char *argv[] = {"kmcp", "a b", "-x", nullptr};
  char out[64];
  // The blank after the last word is part of the expected result, as each word is followed by one.
  // Quotes go only around the word that contains a blank.
  EXPECT_STREQ(os_args_to_cmdline(3, const_cast<char **>(argv), out, sizeof out), "kmcp \"a b\" -x ");
}

// The joined text is for display: a long argument (a filter list) is cut
// where the buffer ends, and that is no error to report.
TEST(OsExe, ArgsLongerThanTheBufferAreCutQuietly) {
  const std::string word(5000, 'x');
  const char *argv[] = {"kmcp", word.c_str(), nullptr};
  std::vector<char> out(4096);
  LogCapture cap;
  os_args_to_cmdline(2, const_cast<char **>(argv), out.data(), static_cast<int>(out.size()));
  // Six bytes are not available to the long word: five for "kmcp " and one for the terminator.
  // That leaves 4090 of its 5000 characters.
  EXPECT_EQ(std::string(out.data()), "kmcp " + word.substr(0, out.size() - 6));
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(OsReadlink, ReadsAtMostSizeMinusOneBytes) {
  TempDir t;
  std::string link = t / "l";
  ASSERT_EQ(symlink("abcdefgh", link.c_str()), 0);
  char buf[16];
  memset(buf, 'G', sizeof buf);
  // Size 5 leaves room for four characters and the terminator in buf[4], so buf[5] must keep its
  // filler. The return value leaves the terminator out.
  EXPECT_EQ(os_readlink(link.c_str(), buf, 5), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], 'G');
  EXPECT_EQ(os_readlink(link.c_str(), buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "abcdefgh");
  EXPECT_EQ(os_readlink((t / "none").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsReadlink, AbsTargetJoinsRelativeTargetToTheLinksDirectory) {
  TempDir t;
  ProcessState saved;
  ASSERT_TRUE(MakeTree(t.path(), {"d/", "d/abs -> /etc/hosts", "d/rel -> ../x/y", "d/bare -> sib"}));
  char out[4096];
  ASSERT_EQ(os_readlink_abs((t / "d/abs").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "/etc/hosts");
  ASSERT_EQ(os_readlink_abs((t / "d/rel").c_str(), out, sizeof out), 0);
  // The target is appended as text: ".." is not folded away, and x/y need not exist.
  EXPECT_EQ(std::string(out), t / "d/../x/y");
  // A link named without a directory: its target stays relative to the same
  // working directory instead of being rooted at "/".
  ASSERT_EQ(chdir((t / "d").c_str()), 0);
  ASSERT_EQ(os_readlink_abs("bare", out, sizeof out), 0);
  EXPECT_STREQ(out, "sib");
  EXPECT_EQ(os_readlink_abs("missing", out, sizeof out), -1);
}

TEST(OsWhich, SearchesPathInOrderForAnExecutable) {
  TempDir t;
  ProcessState saved;
  std::string base = real(t.path());
  ASSERT_TRUE(MakeTree(base, {"a/", "b/", "c/"}));
  WriteFile(base + "/a/tool", "#!/bin/sh\n", 0644);  // not executable
  WriteFile(base + "/b/tool", "#!/bin/sh\n", 0755);
  WriteFile(base + "/c/tool", "#!/bin/sh\n", 0755);
  setenv("PATH", (base + "/a:" + base + "/b:" + base + "/c").c_str(), 1);
  char out[4096];
  ASSERT_EQ(os_which("tool", out, sizeof out), 0);
  // The file in a comes first but lacks execute permission, so it is passed over. Both b and c
  // hold a usable one, and the earlier entry wins.
  EXPECT_EQ(std::string(out), base + "/b/tool");

  // An empty entry is the working directory, never the root.
  ASSERT_EQ(chdir((base + "/c").c_str()), 0);
  // The empty entry is written in its three forms: trailing, leading and doubled colon. In the
  // last, it stands before b, so the working directory's tool must win over b/tool.
  for (const std::string &path : {base + "/a:", ":" + base + "/a", base + "/a::" + base + "/b"}) {
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(os_which("tool", out, sizeof out), 0) << path;
    EXPECT_EQ(std::string(out), base + "/c/tool") << path;
  }
}

TEST(OsWhich, MissingProgramFailsAndLeavesTheName) {
  TempDir t;
  ProcessState saved;
  std::string base = real(t.path());
  setenv("PATH", base.c_str(), 1);
  struct Case {
    std::string name;
  } cases[] = {{"no-such-tool"}, {base + "/no-such-tool"}};
  for (const Case &c : cases) {
    // The old content shows that even a failed search overwrites the buffer, leaving the name as
    // it was asked for.
    char out[4096] = "junk";
    EXPECT_EQ(os_which(c.name.c_str(), out, sizeof out), -1) << c.name;
    EXPECT_EQ(std::string(out), c.name);
  }
  // With no PATH at all the search fails rather than trying a built-in list of directories, even
  // for a program as common as sh.
  unsetenv("PATH");
  char out[4096];
  EXPECT_EQ(os_which("sh", out, sizeof out), -1);
}

TEST(OsWhich, AbsoluteNameIsResolved) {
  TempDir t;
  std::string base = real(t.path());
  WriteFile(base + "/tool", "", 0755);
  ASSERT_EQ(symlink("tool", (base + "/alias").c_str()), 0);
  char out[4096];
  ASSERT_EQ(os_which((base + "/alias").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), base + "/tool");
}

TEST(OsCmdlineResolve, ReplacesTheProgramWordAndKeepsTheRest) {
  TempDir t;
  ProcessState saved;
  std::string base = real(t.path());
  ASSERT_EQ(mkdir((base + "/my bin").c_str(), 0755), 0);
  WriteFile(base + "/tool", "", 0755);
  WriteFile(base + "/my bin/spaced", "", 0755);
  setenv("PATH", (base + ":" + base + "/my bin").c_str(), 1);
  // An absolute program word passes unchanged, even though /abs/prog does not exist. A bare name
  // is replaced by its full path, and quotes follow the result rather than the input: "spaced"
  // gains them because its directory has a blank, while the quoted "tool" loses them.
  struct Case {
    std::string line;
    int ret;
    std::string out;
  } cases[] = {
      {"/abs/prog -a \"b c\"", 0, "/abs/prog -a \"b c\""},
      {"tool -x y", 0, base + "/tool -x y"},
      {"tool", 0, base + "/tool"},
      {"spaced --go", 0, "\"" + base + "/my bin/spaced\" --go"},
      {"\"tool\" arg", 0, base + "/tool arg"},
      {"\"" + base + "/my bin/spaced\" q", 0, "\"" + base + "/my bin/spaced\" q"},
      {"missing -x", -1, ""},
  };
  for (const Case &c : cases) {
    char out[4096] = "";
    EXPECT_EQ(os_cmdline_resolve(c.line.c_str(), out, sizeof out), c.ret) << c.line;
    if (c.ret == 0) {
      EXPECT_EQ(std::string(out), c.out) << c.line;
    }
  }
}

// A size below one byte would turn into a huge unsigned bound.
TEST(OsReadlink, NoRoomIsRefusedWithoutWriting) {
  TempDir t;
  std::string link = t / "l";
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  char out[8];
  for (int size : {0, -1}) {
    memset(out, 'G', sizeof out);
    EXPECT_EQ(os_readlink_abs(link.c_str(), out, size), -1) << size;
    const char *argv[] = {"kmcp", nullptr};
    // There is no error code here: the caller gets its own buffer back even when nothing could be
    // written. The single check of out[0] below covers both calls, since the filler is set before
    // them.
    EXPECT_EQ(os_args_to_cmdline(1, const_cast<char **>(argv), out, size), out);
    EXPECT_EQ(out[0], 'G') << size;
  }
}
