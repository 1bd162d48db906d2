// Names are bytes, on a daemon as on a local tree: entries and link targets
// holding any control byte, DEL, a backslash or bytes that are no UTF-8 are
// copied, updated (new data, a new link target) and removed by sync in
// every direction, nested directories of such names included, and the
// result is the source byte for byte. A clean run says nothing on standard
// error.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_names_e2e {
namespace {

using namespace remote_e2e;

constexpr long long kT0 = 1000000000;

// One byte (or run) per name: every control byte, DEL, a backslash, a lone
// continuation byte, a lead byte without its continuation, and two bytes
// that never occur in UTF-8.
std::vector<std::string> OddBytes() {
  std::vector<std::string> v;
  for (int c = 0x01; c <= 0x1f; c++) v.push_back(std::string(1, static_cast<char>(c)));
  for (const char *s : {"\x7f", "\\", "\x80", "\xc3", "\xff\xfe"}) v.push_back(s);
  return v;
}

void Link(const std::string &target, const std::string &path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

// Per odd byte b: a file "f<b>x", a link "l<b>k" to "t<b>g" and a directory
// "d<b>" holding "in<b>"; and a chain of directories named with a tab, a
// line feed, ESC, 0x01 and DEL, a backslash and a byte of no UTF-8.
void MakeOddTree(const std::string &src) {
  MakeDir(src);
  for (const std::string &b : OddBytes()) {
    WriteFile(src + "/f" + b + "x", "data of f" + b + "x");
    SetMtime(src + "/f" + b + "x", kT0);
    Link("t" + b + "g", src + "/l" + b + "k");
    MakeDir(src + "/d" + b);
    WriteFile(src + "/d" + b + "/in" + b, "in " + b);
    SetMtime(src + "/d" + b + "/in" + b, kT0);
  }
  const std::string nested = src + "/n\t1/\n2\x1b/\x01\x7f\\/\xff";
  for (const std::string &d : {src + "/n\t1", src + "/n\t1/\n2\x1b", src + "/n\t1/\n2\x1b/\x01\x7f\\", nested})
    MakeDir(d);
  WriteFile(nested + "/deep\n", "deep");
  SetMtime(nested + "/deep\n", kT0);
  Link("../\t\x1b", nested + "/up\x02");
}

// New data for every file, a new target for every link, and entries gone:
// the files of two odd bytes, one directory with its file, and the deepest
// directory of the chain.
void ChangeOddTree(const std::string &src) {
  for (const std::string &b : OddBytes()) {
    const std::string f = src + "/f" + b + "x";
    if (b == "\x05" || b == "\\") {
      ASSERT_EQ(unlink(f.c_str()), 0) << f;
      continue;
    }
    WriteFile(f, "changed f" + b + "x");
    SetMtime(f, kT0 + 100);
    const std::string l = src + "/l" + b + "k";
    ASSERT_EQ(unlink(l.c_str()), 0) << l;
    Link("new\t" + b, l);
  }
  ASSERT_EQ(unlink((src + "/d\n/in\n").c_str()), 0);
  ASSERT_EQ(rmdir((src + "/d\n").c_str()), 0);
  const std::string nested = src + "/n\t1/\n2\x1b/\x01\x7f\\/\xff";
  ASSERT_EQ(unlink((nested + "/deep\n").c_str()), 0);
  ASSERT_EQ(unlink((nested + "/up\x02").c_str()), 0);
  ASSERT_EQ(rmdir(nested.c_str()), 0);
  WriteFile(src + "/n\t1/\n2\x1b/new\r", "new");
  SetMtime(src + "/n\t1/\n2\x1b/new\r", kT0);
}

class RemoteNames : public ::testing::TestWithParam<Combo> {
 protected:
  void SetUp() override {
    if (GetParam() == Combo::kLL) {
      if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
      return;
    }
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// The whole life of a tree of odd names: a copy, a sync after changes, and
// a sync with nothing to do; each exits 0, prints nothing on standard
// error and leaves the destination equal to the source.
TEST_P(RemoteNames, OddNamesAreCopiedUpdatedAndRemovedExactly) {
  Side src, dst;
  std::unique_ptr<TempDir> local;
  if (GetParam() == Combo::kLL) {
    local = std::make_unique<TempDir>();
    src = {*local / "src", *local / "src", {}};
    dst = {*local / "dst", *local / "dst", {}};
  } else {
    std::string why;
    Daemons::Get(false, &why)->Layout(GetParam(), kKmpLz4, "", &src, &dst);
  }
  MakeOddTree(src.local);
  ASSERT_FALSE(HasFatalFailure());
  SnapshotOptions o;
  o.modes = false;

  struct Step {
    const char *what;
    const char *mode;
    void (*change)(const std::string &src);
  } steps[] = {
      {"first copy", "mode=cp", nullptr},
      {"sync of changes and removals", "mode=sync", ChangeOddTree},
      {"sync with nothing to do", "mode=sync", nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.change != nullptr) {
      s.change(src.local);
      ASSERT_FALSE(HasFatalFailure());
    }
    const KmcpResult r = RunKmcp({s.mode, "if=" + src.arg, "of=" + dst.arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SnapshotTree(dst.local, o), SnapshotTree(src.local, o));
  }
}

// Link targets as long as the file system takes (4,095 bytes, beside a
// name of 255) are copied and replaced by a sync in every direction, as
// are shorter ones next to them whose target holds escaped bytes.
TEST_P(RemoteNames, LinkTargetsOfEveryLengthTheFileSystemTakesAreCopied) {
  Side src, dst;
  std::unique_ptr<TempDir> local;
  if (GetParam() == Combo::kLL) {
    local = std::make_unique<TempDir>();
    src = {*local / "src", *local / "src", {}};
    dst = {*local / "dst", *local / "dst", {}};
  } else {
    std::string why;
    Daemons::Get(false, &why)->Layout(GetParam(), kKmpLz4, "", &src, &dst);
  }
  MakeDir(src.local);
  const std::string name(255, 'l');
  const auto target = [](char c, size_t n) { return "/" + std::string(n - 1, c); };
  Link(target('a', 4095), src.local + "/" + name);
  Link(target('b', 4000) + "\t	", src.local + "/odd");
  ASSERT_FALSE(HasFatalFailure());
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    if (std::string(mode) == "mode=sync") {
      ASSERT_EQ(unlink((src.local + "/" + name).c_str()), 0);
      Link(target('c', 4095), src.local + "/" + name);
    }
    const KmcpResult r = RunKmcp({mode, "if=" + src.arg, "of=" + dst.arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SnapshotTree(dst.local), SnapshotTree(src.local));
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, RemoteNames,
                         ::testing::Values(Combo::kLL, Combo::kLR, Combo::kRL, Combo::kRR),
                         [](const ::testing::TestParamInfo<Combo> &i) { return std::string(ComboName(i.param)); });

}  // namespace
}  // namespace remote_names_e2e
