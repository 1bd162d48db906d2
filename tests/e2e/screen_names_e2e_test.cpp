// Names on screen: a trace or listing line is one operation or one entry,
// whatever bytes its name holds. Control bytes show as "\#" and three octal
// digits, a backslash before "#" as "\#134", every other byte as it is.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace screen_names_e2e {
namespace {

// Names that could pass for other lines or other names, with their forms.
void MakeHostileTree(const std::string &root) {
  MakeDir(root);
  WriteFile(root + "/evil\n- etc-passwd", "1");
  WriteFile(root + "/a\\#b", "22");
  WriteFile(root + "/t\tab\x7f", "333");
  MakeDir(root + "/d\nx");
  WriteFile(root + "/d\nx/in\rner", "4444");
}

TEST(ScreenNames, TraceShowsOneLinePerOperation) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeHostileTree(t / "src");
  const std::string d = t / "dst";
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d, "flag=dry_run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ " + d + "/d\\#012x/\n"
                   "+ " + d + "/evil\\#012- etc-passwd\n"
                   "+ " + d + "/a\\#134#b\n"
                   "+ " + d + "/t\\#011ab\\#177\n"
                   "+ " + d + "/d\\#012x/in\\#015ner\n");

  // Carried out, the copy traces the same lines (a name holding a
  // backslash is left to the dry run: its copy is the file driver's
  // business).
  ASSERT_EQ(unlink((t / "src/a\\#b").c_str()), 0);
  r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ " + d + "/d\\#012x/\n"
                   "+ " + d + "/evil\\#012- etc-passwd\n"
                   "+ " + d + "/t\\#011ab\\#177\n"
                   "+ " + d + "/d\\#012x/in\\#015ner\n");
  // The names themselves arrive as they are.
  EXPECT_EQ(ReadFile(d + "/evil\n- etc-passwd"), "1");
  EXPECT_EQ(ReadFile(d + "/d\nx/in\rner"), "4444");

  // A deletion shows the same form: no fake second line.
  ASSERT_EQ(unlink((t / "src/evil\n- etc-passwd").c_str()), 0);
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "- " + d + "/evil\\#012- etc-passwd\n");
}

TEST(ScreenNames, ListingShowsOneLinePerEntry) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  const std::string s = t / "src";
  MakeHostileTree(s);
  ASSERT_EQ(symlink("to\nwhere", (s + "/l\nk").c_str()), 0);
  KmcpResult r = RunKmcp({"mode=ls", "if=" + s});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, s + "/d\\#012x/\n" +
                   s + "/a\\#134#b\n" +
                   s + "/evil\\#012- etc-passwd\n" +
                   s + "/l\\#012k -> to\\#012where [link]\n" +
                   s + "/t\\#011ab\\#177\n" +
                   s + "/d\\#012x/in\\#015ner\n");
}

// The failure line on standard error is one line as well.
TEST(ScreenNames, FailureLineShowsTheNameOnOneLine) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  TempDir t;
  MakeDir(t / "src");
  WriteFile(t / "src/bad\nname", "x", 0);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(system(("chown -R 65534:65534 " + t.path()).c_str()), 0);
  KmcpOptions opt;
  opt.as_nobody = true;
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst")}, opt);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("i_open [" + (t / "src/bad\\#012name") + "] error: Access denied.\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace screen_names_e2e
