/*
 * Feeds fixed texts to the path functions and compares the returned text or number and, for a
 * number of failures, the captured log. Functions that edit in place get a writable array or a
 * std::string copy, and many others write to a buffer whose size is chosen to sit right at the
 * limit. Each LogCapture is created before the calls whose messages it checks. The absolute-path
 * tests run with HOME set by their fixture, so that a tilde expands to a known directory.
 */
#include "libpal/string/path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Backslashes in the expected texts are single characters.

namespace {

struct InOut {
  const char *in;
  const char *want;
};

// The text is copied into a std::string before buf goes out of scope, so no caller holds a pointer
// into the dead array.
std::string Normalized(const char *in) {
  char buf[256];
  return path_normalize_buf(in, buf, sizeof(buf));
}

std::string NormalizedPosix(const char *in) {
  char buf[256];
  return path_normalize_posix_buf(in, buf, sizeof(buf));
}

TEST(PathNormalize, PlainForm) {
  for (const InOut &c : {InOut{"  \\srv\\share\\\\x  ", "/srv/share/x"},
                         InOut{"file:///etc/x", "/etc/x"}, InOut{"////", "/"},
                         InOut{"kmp://h/x", "kmp:/h/x"}, InOut{"C:\\a", "C:/a"}, InOut{"", ""}})
    EXPECT_EQ(Normalized(c.in), c.want) << c.in;
}

TEST(PathNormalize, PosixFormTurnsDriveIntoTopDirectory) {
  // The colon becomes an underscore and a slash is put in front unless one is there already. A
  // digit counts as a drive here, although path_is_absolute does not take 1:x for one. Without a
  // colon the text stays as it is.
  for (const InOut &c : {InOut{"C:\\Users\\a", "/C_/Users/a"}, InOut{"/d:/x", "/d_/x"},
                         InOut{"1:x", "/1_x"}, InOut{"a/b", "a/b"}, InOut{"C", "C"}})
    EXPECT_EQ(NormalizedPosix(c.in), c.want) << c.in;
}

TEST(PathNormalize, DriveRewriteThatDoesNotFitEmptiesBuffer) {
  LogCapture cap;
  // C:ab and its NUL fill the five bytes. The rewritten /C_ab would need six, because the leading
  // slash makes the text one longer.
  char buf[5] = "C:ab";
  EXPECT_STREQ(path_drive_to_dir(buf, sizeof(buf)), "");
  EXPECT_FALSE(cap.lines().empty());
}

TEST(PathConvSep, SqueezesTheChosenSeparator) {
  // A mixed pair counts as one run, so the backslash and slash after the a leave a single
  // separator.
  char a[] = "a\\/b//c";
  EXPECT_STREQ(path_conv_sep(a, '\\'), "a\\b\\c");
  char b[] = "a\\\\b/c";
  EXPECT_STREQ(path_conv_sep_posix(b), "a/b/c");
  uint32_t w[] = {'a', '/', '/', 'b', '\\', 'c', 0};
  path_wconv_sep_win(w);
  const uint32_t want[] = {'a', '\\', 'b', '\\', 'c', 0};
  // The result is one unit shorter than the input. Only the six units of want, terminator
  // included, are compared, not what is left behind them in w.
  EXPECT_EQ(0, memcmp(w, want, sizeof(want)));
}

TEST(PathQuestions, IsAbsolute) {
  // One letter and a colon are enough for a drive, as in c:x. A longer prefix is a scheme and
  // needs two separators after the colon, which is why ab: with a single backslash is in the list
  // below.
  for (const char *p : {"\\x", "/x", "c:x", "kmp://h", "ab:\\\\y"}) EXPECT_EQ(path_is_absolute(p), 1) << p;
  for (const char *p : {"x/y", "1:x", "~/x", "", "ab:\\y"}) EXPECT_EQ(path_is_absolute(p), 0) << p;
  // A null path is answered with 0 and a log line; the process goes on.
  LogCapture cap;
  EXPECT_EQ(path_is_absolute(nullptr), 0);
  EXPECT_TRUE(cap.contains("expr[path]: chk_assert failed")) << cap.text();
}

TEST(PathQuestions, IsRootAndDosPath) {
  // The text is judged as it stands, without normalising: one to three separators are a root, but
  // four are not, although path_normalize_buf turns them into one. The device prefixes with a dot
  // or a question mark count as roots too.
  for (const char *p : {"/", "//", "///", "//./", "\\\\?\\", "\\"}) EXPECT_EQ(path_is_root(p), 1) << p;
  for (const char *p : {"/a", "", "////", "//x/"}) EXPECT_EQ(path_is_root(p), 0) << p;
  EXPECT_EQ(path_is_dos_path("c:"), 1);
  EXPECT_EQ(path_is_dos_path("\\x"), 1);
  EXPECT_EQ(path_is_dos_path("/c:"), 0);
}

TEST(PathQuestions, SeparatorTests) {
  EXPECT_EQ(path_end_with_sep("a\\"), 1);
  EXPECT_EQ(path_end_with_sep(""), 0);
  EXPECT_EQ(path_begin_with_sep("\\a"), 1);
  EXPECT_EQ(path_begin_with_sep(""), 0);
  // Both kinds of separator count, also at the start and the end.
  EXPECT_EQ(path_count_sep("/a\\b/"), 3);
  EXPECT_EQ(path_is_name_only("a.b"), 1);
  EXPECT_EQ(path_is_name_only("a\\b"), 0);
}

TEST(PathCmp, ComparesNormalisedForms) {
  EXPECT_EQ(path_cmp("a\\\\b", " a/b"), 0);
  // Case decides here by byte value: B is 0x42 and b is 0x62, so the upper-case name sorts first.
  EXPECT_LT(path_cmp("a/B", "a/b"), 0);
  EXPECT_EQ(path_icmp("A\\B", "a//b"), 0);
  EXPECT_GT(path_icmp("a/c", "A/B"), 0);
  // Only the directory parts are compared, after normalising: both are /d, and the names x and y
  // play no part.
  EXPECT_EQ(path_same_dir("/d\\x", "//d/y"), 1);
  EXPECT_EQ(path_same_dir("/D/x", "/d/x"), 0);
}

TEST(PathCut, NamesAndDirectories) {
  EXPECT_STREQ(path_get_name("a/b\\c"), "c");
  EXPECT_STREQ(path_get_name("abc"), "abc");
  EXPECT_STREQ(path_get_name("a/"), "");

  // Without a separator path_dirname returns the whole text, where path_dirname_sep below returns
  // an empty one. A name directly under the root gives an empty text, not a slash.
  for (const InOut &c : {InOut{"a/b", "a"}, InOut{"/b", ""}, InOut{"a/", "a"}, InOut{"abc", "abc"}}) {
    // The cut is made in the text itself, so each case needs a writable copy of its literal.
    std::string s = c.in;
    EXPECT_STREQ(path_dirname(s.data()), c.want) << c.in;
  }
  for (const InOut &c : {InOut{"a/b", "a/"}, InOut{"a\\b\\c", "a\\b\\"}, InOut{"abc", ""}}) {
    std::string s = c.in;
    EXPECT_STREQ(path_dirname_sep(s.data()), c.want) << c.in;
  }
  // A literal cannot be cut in place, so this result has to come from storage other than the
  // argument.
  EXPECT_STREQ(path_dirname_sep_static("/x/y"), "/x/");

  // Only the last dot of the last component starts an extension: a.tar.gz loses .gz, and the dot
  // in a.b/c belongs to the directory. A leading dot counts as well, so .profile becomes empty.
  for (const InOut &c : {InOut{".profile", ""}, InOut{"a.tar.gz", "a.tar"}, InOut{"a.b/c", "a.b/c"},
                         InOut{"d/f.bin", "d/f"}}) {
    std::string s = c.in;
    EXPECT_STREQ(path_del_ext(s.data()), c.want) << c.in;
  }
  // One separator is taken off per call, and a lone slash stays, so the root never turns into an
  // empty path.
  for (const InOut &c : {InOut{"/", "/"}, InOut{"a//", "a/"}, InOut{"", ""}, InOut{"a\\", "a"}}) {
    std::string s = c.in;
    path_del_sep_exist_tail(s.data());
    EXPECT_STREQ(s.c_str(), c.want) << c.in;
  }
}

TEST(PathAddSep, AppendsWhenMissing) {
  char a[8] = "";
  EXPECT_STREQ(path_add_sep_not_exist_tail2(a, sizeof(a), '\\'), "\\");
  char b[8] = "ab";
  EXPECT_STREQ(path_add_sep_not_exist_tail(b, sizeof(b)), "ab/");
  char c[3] = "a\\";  // already ends with a separator: no room needed
  EXPECT_STREQ(path_add_sep_not_exist_tail(c, sizeof(c)), "a\\");
}

TEST(PathAddSep, FullBufferLeavesPathUnchangedAndReportsFailure) {
  LogCapture cap;
  char full[4] = "abc";
  // The separator and the NUL need two bytes beyond the length: 3 + 2 is more than 4, and for the
  // empty text below 0 + 2 is more than 1.
  EXPECT_EQ(path_add_sep_not_exist_tail(full, sizeof(full)), nullptr);
  EXPECT_STREQ(full, "abc");
  EXPECT_TRUE(cap.contains("expr[len+2<=olen]: chk_assert failed")) << cap.text();
  char empty[1] = "";
  EXPECT_EQ(path_add_sep_not_exist_tail(empty, sizeof(empty)), nullptr);
  EXPECT_STREQ(empty, "");
}

struct JoinCase {
  const char *dir;
  const char *name;
  const char *want;
};

TEST(PathJoin, JoinsWithOneSeparator) {
  // A separator at the start of the name is dropped, and one at the end of the directory is kept
  // in its own style, so a backslash there is not followed by a slash. An empty name still leaves
  // the separator at the end.
  for (const JoinCase &c : {JoinCase{"/d/", "/f", "/d/f"}, JoinCase{"", "f", "/f"},
                            JoinCase{"d", "\\f", "d/f"}, JoinCase{"d\\", "f", "d\\f"},
                            JoinCase{"d", "", "d/"}}) {
    char out[64];
    EXPECT_STREQ(path_join(out, sizeof(out), c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(PathJoin, OverflowGivesEmptyNeverHalfJoined) {
  LogCapture cap;
  char out[8];
  // The joined text would need 10 bytes with its NUL. In the next call the directory alone
  // overflows, with 8 characters and the NUL.
  EXPECT_STREQ(path_join(out, sizeof(out), "/dir", "name"), "");
  EXPECT_STREQ(path_join(out, sizeof(out), "/longdir", "n"), "");
  EXPECT_STREQ(path_join(out, sizeof(out), "/dirxy", "n"), "");  // "/" fits, the name does not
  EXPECT_EQ(cap.lines().empty(), false);
}

// The name is decoded exactly as the listing escapes it; an escape the
// listing never writes joins nothing (the old decoder took "\x2f" for a
// "/" and dropped it, naming another entry).
TEST(PathBuildUnescapeName, DecodesTheName) {
  // A backslash before a raw escape byte yields that byte, and an escaped 0 yields a NUL, which
  // ends the path after n. An empty name gives the directory without a separator, unlike
  // path_join. Hex escapes, unknown letters and a lone backslash at the end fail the whole join.
  const JoinCase cases[] = {
      {"/d", "a\\tb\\\x1b\\\\", "/d/a\tb\x1b\\"},
      {"/d", "n\\0X\\0user.k\\0\\0", "/d/n"},  // a zz name: the entry's part
      {"/d", "", "/d"},
      {"", "n", "/n"},
      {"/d", "a\\x41", ""},
      {"/d/", "\\x2fn", ""},
      {"/d", "\\a", ""},
      {"/d", "end\\", ""},
  };
  for (const JoinCase &c : cases) {
    char out[64];
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// Entry names are joined byte for byte: a backslash is part of the name.
TEST(PathBuildChild, KeepsEveryByteOfTheName) {
  // Only a slash counts as the directory's closing separator, so a directory ending in a backslash
  // still gets one. path_join would strip the leading backslash and turn the second name into the
  // parent directory.
  const JoinCase cases[] = {
      {"/d", "\\", "/d/\\"},     {"/d", "\\..", "/d/\\.."}, {"/d", "a\\b", "/d/a\\b"},
      {"/d/", "n", "/d/n"},        {"d\\", "n", "d\\/n"},      {"", "n", "/n"},
  };
  for (const JoinCase &c : cases) {
    char out[64];
    EXPECT_STREQ(path_build_child(out, sizeof(out), c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
  LogCapture cap;
  char small[8];
  // Seven characters and the NUL fill the 8 bytes exactly; one more character fails.
  EXPECT_STREQ(path_build_child(small, sizeof(small), "/d", "name"), "/d/name");
  EXPECT_STREQ(path_build_child(small, sizeof(small), "/d", "name1"), "");
  EXPECT_TRUE(cap.contains("error: path too long")) << cap.text();
}

TEST(PathBuildUnescapeName, ALeadingBackslashBelongsToTheName) {
  char out[64];
  EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "\\\\.."), "/d/\\..");
  EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d\\", "n"), "/d\\/n");
}

TEST(PathBuildUnescapeName, TooLongIsLoggedAndEmpty) {
  LogCapture cap;
  char out[8];
  // This join asks for a byte more than it fills: /d/abcd with its NUL is 8 bytes and is refused,
  // while path_build_child accepts a result of that size. With abc the 7 bytes pass.
  EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "abcd"), "");
  EXPECT_TRUE(cap.contains("path=[/d] escape_name=[abcd] error: too long!!")) << cap.text();
  EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "abc"), "/d/abc");
}

TEST(PathQuote, WrapsWhenNeeded) {
  // The quotes are added in place, so the array needs two bytes beyond the text.
  char p[16] = "a b";
  EXPECT_STREQ(path_add_quote_if_need(p, sizeof(p)), "\"a b\"");
  char q[16] = "ab";
  EXPECT_STREQ(path_add_quote_if_need(q, sizeof(q)), "ab");
  char out[16];
  EXPECT_STREQ(path_dquote_if_need("x;y", out, sizeof(out)), "\"x;y\"");
}

TEST(PathGuidName, ReplacesExtensionWithFreshGuid) {
  // The function is given no buffer size, so the arrays are far larger than the result.
  char a[4096];
  char b[4096];
  path_build_guid_name("/data/file.bin", a);
  path_build_guid_name("/data/file.bin", b);
  std::string s = a;
  // 38 is the two braces around a GUID of 32 hex digits and 4 hyphens. The .bin is gone, so the
  // length is 10 + 38 = 48.
  ASSERT_EQ(s.size(), strlen("/data/file") + 38) << s;
  EXPECT_EQ(s.substr(0, 11), "/data/file{");
  EXPECT_EQ(s.back(), '}');
  EXPECT_STRNE(a, b);
}

struct ResolveCase {
  const char *in;
  const char *want;
};

// Instantiation puts Path/ before this suite's name, which keeps these cases apart from the plain
// tests below that use PathResolveDots as their suite name.
class PathResolveDots : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(PathResolveDots, Resolves) {
  char out[64];
  EXPECT_STREQ(path_resolve_dots(out, sizeof(out), GetParam().in), GetParam().want);
}

// A parent step removes the component before it, is dropped at the root and is kept when a
// relative path has nothing left to remove. In ../a/../.. the second step removes a and the third
// has only the first before it, so ../../ remains. A result ending in a dot step closes with a
// slash.
INSTANTIATE_TEST_SUITE_P(
    Path, PathResolveDots,
    ::testing::Values(ResolveCase{"/a/./b/../c", "/a/c"}, ResolveCase{"/../x", "/x"},
                      ResolveCase{"a/../../b", "../b"}, ResolveCase{"a/b/", "a/b/"},
                      ResolveCase{"a/..", "./"}, ResolveCase{"//x//y", "/x/y"},
                      ResolveCase{"", "./"}, ResolveCase{"/", "/"}, ResolveCase{"../..", "../../"},
                      ResolveCase{"..x/.y", "..x/.y"}, ResolveCase{"../a/../..", "../../"}));

TEST(PathResolveDots, ResultThatDoesNotFitFailsWithinBuffer) {
  // Each input is as long as its buffer allows; the result would need more.
  struct {
    const char *in;
    // The size told to the function, smaller than the real array. For two dots the result is ../
    // and needs 4 bytes, one more than the 3 given.
    uint32_t size;
  } cases[] = {{"..", 3}, {"a/..", 2}, {"", 2}, {"a/b", 3}, {"/a", 2}};
  for (const auto &c : cases) {
    char out[8];
    // The fill shows a write past the stated size, which still lands inside the 8 bytes of out.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(path_resolve_dots(out, c.size, c.in), nullptr) << c.in;
    for (uint32_t i = c.size; i < sizeof(out); i++) EXPECT_EQ(out[i], 'Z') << c.in << " wrote at " << i;
  }
  char out[4];
  EXPECT_STREQ(path_resolve_dots(out, sizeof(out), "../"), "../");
}

TEST(PathResolveDots, TooManyComponentsFail) {
  std::string deep;
  for (int i = 0; i < 4096; i++) deep += "a/";
  // Room beyond the whole input, so that the failure can come only from the number of components.
  std::string out(deep.size() + 8, '\0');
  EXPECT_EQ(path_resolve_dots(out.data(), out.size(), deep.c_str()), nullptr);
  // Each component takes two characters, so this removes exactly one: 4095 pass where 4096 fail.
  deep.resize(4095 * 2);
  EXPECT_NE(path_resolve_dots(out.data(), out.size(), deep.c_str()), nullptr);
  char small[6];
  EXPECT_EQ(path_resolve_dots(small, 4, "a/b/c"), nullptr);  // 3 components need size > 3
}

// GoogleTest builds a new fixture object for each test, so a test that changes HOME does not pass
// the change on to the next.
class PathAbsolute : public ::testing::Test {
 protected:
  EnvGuard home_{"HOME", "/home/u"};
};

TEST_F(PathAbsolute, PlainAndPosixForms) {
  char out[256];
  EXPECT_STREQ(path_get_absolute("x/../y", "/base", out, sizeof(out)), "/base/y");
  EXPECT_STREQ(path_get_absolute("C:\\a\\..\\b", nullptr, out, sizeof(out)), "C:/b");
  EXPECT_STREQ(path_get_absolute_posix("C:\\a", nullptr, out, sizeof(out)), "/C_/a");
  EXPECT_STREQ(path_get_absolute("~/x/./y", nullptr, out, sizeof(out)), "/home/u/x/y");
  // Only the tilde is replaced; the x is not looked up as a user name but simply follows the home
  // directory.
  EXPECT_STREQ(path_get_absolute("~x", nullptr, out, sizeof(out)), "/home/ux");
  EXPECT_STREQ(path_get_absolute("/a/../../b", "/ignored", out, sizeof(out)), "/b");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string want = std::string(cwd) + "/rel";
  // With a null base a relative path starts from the working directory, which may be up to 251
  // characters long here for /rel and the NUL to fit in out.
  EXPECT_STREQ(path_get_absolute("./rel", nullptr, out, sizeof(out)), want.c_str());
}

TEST_F(PathAbsolute, ExpandHomeUsesHomeVariable) {
  char out[64];
  EXPECT_STREQ(path_expand_home("~/x", out, sizeof(out)), "/home/u/x");
  home_.set(nullptr);
  path_expand_home("~/x", out, sizeof(out));
  EXPECT_EQ(out[strlen(out) - 2], '/') << out;  // the password entry's directory, or ""
}

TEST_F(PathAbsolute, OverlongPathFailsInsteadOfResolvingToCurrentDirectory) {
  LogCapture cap;
  char out[256];
  std::string longname(5000, 'x');
  EXPECT_EQ(path_get_absolute(longname.c_str(), "/base", out, sizeof(out)), nullptr);
  // Failure shows twice, in the null return and in the emptied buffer.
  EXPECT_STREQ(out, "");
  std::string abs = "/" + longname;
  EXPECT_EQ(path_get_absolute_posix(abs.c_str(), nullptr, out, sizeof(out)), nullptr);
}

TEST_F(PathAbsolute, ResultThatDoesNotFitOutFails) {
  char out[6];
  EXPECT_EQ(path_get_absolute("/abc/def", nullptr, out, sizeof(out)), nullptr);
  EXPECT_EQ(path_get_absolute("C:/abcdef", nullptr, out, sizeof(out)), nullptr);
  // Six characters leave no place for the NUL; the five of C:/ab below fill the buffer exactly.
  EXPECT_EQ(path_get_absolute("C:/abc", nullptr, out, sizeof(out)), nullptr);
  EXPECT_STREQ(path_get_absolute("C:/ab", nullptr, out, sizeof(out)), "C:/ab");
}

TEST(PathRealpath, ResolvesIntoBufferOrNewString) {
  TempDir dir;
  char out[PATH_MAX];
  std::string dotted = dir.path() + "/./";
  ASSERT_NE(path_realpath(dotted.c_str(), out), nullptr);
  char *copy = path_realpath(dotted.c_str(), nullptr);
  ASSERT_NE(copy, nullptr);
  // The two results are compared with each other, not with dir.path(), which may itself contain a
  // symbolic link. With a null buffer the caller owns the new string and releases it with os_free.
  EXPECT_STREQ(copy, out);
  os_free(copy);
  EXPECT_EQ(path_realpath((dir.path() + "/missing").c_str(), out), nullptr);
}

}  // namespace
