// What a user writes names exactly that: a path argument the run would
// trim, unquote or turn into another path is refused before any change; a
// filter pattern matches the names it spells, with an escape for every byte
// a name may hold; a listing line of a file never reads as a link's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace written_names_e2e {
namespace {

int Lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A sync whose destination text would be trimmed or turned into another
// path must not run in that other path: it deleted keep/precious before.
TEST(WrittenPaths, PathTextsTheRunWouldChangeAreRefusedBeforeAnyChange) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "new"}, "keep/", {"keep/precious", "P"}, "a/", "a/b/",
                                  {"a/b/precious", "P"}}));
  const std::string long_path(4200, 'x');
  const struct {
    std::string of;
    std::string line;  // the whole of standard error
  } cases[] = {
      {"keep ", "error: of=[keep ]: a blank or line break at the end would be dropped; a path names what it holds\n"},
      {" keep", "error: of=[ keep]: a blank or line break at the start would be dropped; a path names what it holds\n"},
      {"keep\t", "error: of=[keep\\t]: a blank or line break at the end would be dropped; a path names what it holds\n"},
      {"keep\n", "error: of=[keep\\n]: a blank or line break at the end would be dropped; a path names what it holds\n"},
      {"\"keep\"", "error: of=[\"keep\"]: the quotes around the text would be dropped; give it without them\n"},
      {"a\\b",
       "error: of=[a\\\\b]: a backslash would be read as \"/\"; directories are separated by \"/\", and an entry "
       "whose name holds a backslash is reached through its directory\n"},
      {"~proj",
       "error: of=[~proj]: a leading \"~\" is the home directory only as ~ or ~/...; a name that starts with \"~\" "
       "is written ./~proj\n"},
      {long_path, "error: of=[" + long_path.substr(0, 96) + "...]: a path of 4200 bytes; a path holds at most 4095\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.of);
    KmcpOptions o;
    o.cwd = t.path();
    const KmcpResult r = RunKmcp({"mode=sync", "if=src", "of=" + c.of}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(ReadFile(t / "keep/precious"), "P");
    EXPECT_EQ(ReadFile(t / "a/b/precious"), "P");
  }
  // Over 4096 bytes the source is refused as cleanly.
  KmcpOptions o;
  o.cwd = t.path();
  const KmcpResult r = RunKmcp({"mode=ls", "if=/" + long_path}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("a path of 4201 bytes; a path holds at most 4095"), std::string::npos) << r.err;
}

// The characters a URL reads specially are plain name bytes in a local
// path, and blanks inside a name are kept.
TEST(WrittenPaths, LocalPathsCarryUrlCharactersAsNameBytes) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "new"}, "proj/", {"proj/precious", "P"}}));
  for (const std::string name : {"proj#2", "proj?x=1", "proj%232", "pro j", "p~roj", "proj@h"}) {
    SCOPED_TRACE(name);
    KmcpOptions o;
    o.cwd = t.path();
    const KmcpResult r = RunKmcp({"mode=sync", "if=src", "of=" + name}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(t / name + "/f"), "new");
    EXPECT_EQ(ReadFile(t / "proj/precious"), "P");
  }
}

// Each pattern excludes exactly the names it spells, as rsync's --exclude
// does; a pattern that cannot be read, or would match every entry by
// accident, refuses the run.
TEST(WrittenFilters, PatternsMatchExactlyWhatTheySpell) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::vector<std::string> names = {"a,b", "a", "b", "\\", "*", "a\\b", "ab", "trail ", "trail", "x|y", "x",
                                          "-d", "c"};
  MakeDir(t / "src");
  for (const std::string &n : names) WriteFile(t / ("src/" + n), n);
  const struct {
    const char *filter;
    std::vector<std::string> excluded;
  } cases[] = {
      {"-a\\,b", {"a,b"}},      {"-\\\\", {"\\"}},         {"-\\*", {"*"}},        {"-a\\\\b", {"a\\b"}},
      {"-trail ", {"trail "}},  {"-x\\|y", {"x|y"}},       {"-\\-d", {"-d"}},      {"-a,-b", {"a", "b"}},
      {"-a\\,b,-c", {"a,b", "c"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string dst = t / "dst";
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + dst, std::string("filter=") + c.filter});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &n : names) {
      const bool out = std::find(c.excluded.begin(), c.excluded.end(), n) != c.excluded.end();
      EXPECT_EQ(PathExists(dst + "/" + n), !out) << "[" << n << "]";
    }
    ASSERT_EQ(system(("rm -rf '" + dst + "'").c_str()), 0);
  }
  const struct {
    const char *filter;
    const char *why;
  } refused[] = {
      {"-\\", "a \"\\\" stands before the end of a pattern"},
      {"-a\\b", "a \"\\\" stands before another byte"},
      {"-a\tb", "a pattern holds the control byte 0x09"},
      {"-a,,-b", "[] is an empty pattern"},
      {"-a,", "[] is an empty pattern"},
      {"-", "[-] is an empty pattern"},
      {"-/", "[-/] would match every entry"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.filter);
    const KmcpResult r =
        RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), std::string("filter=") + c.filter});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid filter ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(t / "dst"));
  }
}

// A regular file named like a link's listing line lists apart from the
// link it imitates; ordinary names and links list as before.
TEST(WrittenListing, AFileNamedLikeALinkLineListsApartFromTheLink) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/plain", "p"}}));
  WriteFile(t / "src/evil -> shadow [link]", "f");
  ASSERT_EQ(symlink("shadow", (t / "src/evil").c_str()), 0);
  const KmcpResult r = RunKmcp({"mode=ls", "if=" + (t / "src"), "olist=" + (t / "list")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string list = ReadFile(t / "list");
  const std::string root = t / "src";
  EXPECT_NE(list.find(root + "/evil -> shadow [link]\n"), std::string::npos) << list;
  EXPECT_NE(list.find(root + "/evil \\#055> shadow [link]\n"), std::string::npos) << list;
  EXPECT_NE(list.find(root + "/plain\n"), std::string::npos) << list;
  EXPECT_EQ(Lines(list), 3) << list;
}

}  // namespace
}  // namespace written_names_e2e
