// The block-compare sub-modes on a tree of many small files: a run that
// finds nothing changed leaves every destination file as it is (same
// inode, same change time: nothing opened for writing, no times or
// attributes set again) and still traces each compared file with "+"; a
// file whose data changed at equal size and time is found and updated,
// locally, up, down and between two daemons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace block_compare_e2e {
namespace {

using namespace remote_e2e;

constexpr long long kTime = 1100000000;
constexpr int kSmall = 120;  // small files per directory

std::string Data(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// Relative path -> data: two directories of small files of varied sizes, and
// one file far over the batch limit (compared on the per-file way).
std::map<std::string, std::string> Tree() {
  std::map<std::string, std::string> t;
  for (const char *dir : {"a", "a/b"})
    for (int i = 0; i < kSmall; i++)
      t[std::string(dir) + "/f" + std::to_string(i)] = Data(1 + (static_cast<size_t>(i) * 97) % 9000, i);
  t["big"] = Data(3u << 20, 7);
  return t;
}

void Make(const std::string &root, const std::map<std::string, std::string> &t) {
  MakeDir(root + "/a");
  MakeDir(root + "/a/b");
  for (const auto &[rel, data] : t) {
    WriteFile(root + "/" + rel, data);
    SetMtime(root + "/" + rel, kTime);
  }
}

struct Seen {
  ino_t ino;
  long long ctime_ns;
};

std::map<std::string, Seen> Look(const std::string &root, const std::map<std::string, std::string> &t) {
  std::map<std::string, Seen> m;
  for (const auto &[rel, data] : t) {
    const struct stat st = Lstat(root + "/" + rel);
    m[rel] = {st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  }
  return m;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct Case {
  Combo combo;
  const char *mode;
};

class BlockCompareSmall : public ::testing::TestWithParam<Case> {};

TEST_P(BlockCompareSmall, NoChangeTouchesNothingAndAChangedFileIsUpdated) {
  SKIP_WITHOUT_KMCP();
  const Case &c = GetParam();
  Side s, d;
  TempDir t;
  if (c.combo == Combo::kLL) {
    s = {t / "src", t / "src", {t / "src"}};
    d = {t / "dst", t / "dst", {t / "dst"}};
  } else {
    const std::string skip = RemoteUnavailable(false);
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string why;
    Daemons::Get(false, &why)->Layout(c.combo, kKmpLz4, "", &s, &d);
  }
  MakeDir(s.local);
  MakeDir(d.local);
  const std::map<std::string, std::string> tree = Tree();
  Make(s.local, tree);
  const std::vector<std::string> args = {std::string("mode=") + c.mode, "if=" + s.arg, "of=" + d.arg,
                                         "flag=file_ops"};
  KmcpResult r = RunKmcp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &[rel, data] : tree) ASSERT_TRUE(ReadFile(d.local + "/" + rel) == data) << rel;

  // Nothing changed: every file compared and traced, none touched.
  const std::map<std::string, Seen> before = Look(d.local, tree);
  usleep(20 * 1000);
  r = RunKmcp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = Normalise(r.out, s, d);
  EXPECT_EQ(Count(out, "\n"), tree.size()) << out;
  for (const auto &[rel, data] : tree) {
    EXPECT_EQ(Count(out, "+ DST/" + rel + "\n"), 1u) << rel << " not traced once:\n" << out;
  }
  const std::map<std::string, Seen> after = Look(d.local, tree);
  for (const auto &[rel, seen] : before) {
    EXPECT_EQ(after.at(rel).ino, seen.ino) << rel << " replaced";
    EXPECT_EQ(after.at(rel).ctime_ns, seen.ctime_ns) << rel << " changed (its change time moved)";
  }

  // One small file in each directory and the big one change their data,
  // not their size or time: found and updated, the others still untouched.
  const std::vector<std::string> edited = {"a/f17", "a/b/f90", "big"};
  std::map<std::string, std::string> now = tree;
  for (const std::string &rel : edited) {
    std::string &data = now[rel];
    data[data.size() / 2] = static_cast<char>(~data[data.size() / 2]);
    WriteFile(s.local + "/" + rel, data);
    SetMtime(s.local + "/" + rel, kTime);
  }
  usleep(20 * 1000);
  r = RunKmcp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::map<std::string, Seen> third = Look(d.local, tree);
  for (const auto &[rel, data] : now) {
    EXPECT_TRUE(ReadFile(d.local + "/" + rel) == data) << rel << " not updated";
    EXPECT_EQ(Lstat(d.local + "/" + rel).st_mtime, kTime) << rel;
    const bool was_edited = std::find(edited.begin(), edited.end(), rel) != edited.end();
    if (!was_edited) {
      EXPECT_EQ(third.at(rel).ctime_ns, after.at(rel).ctime_ns) << rel << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockCompareSmall,
                         ::testing::Values(Case{Combo::kLL, "sync_diff_size_date_hash"},
                                           Case{Combo::kLR, "sync_diff_size_date_bin"},
                                           Case{Combo::kRL, "sync_diff_size_date_rsync"},
                                           Case{Combo::kRR, "sync_diff_size_date_auto_hash_rsync"}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(ComboName(i.param.combo)) + "_" +
                                  std::string(i.param.mode).substr(strlen("sync_diff_size_date_"));
                         });

}  // namespace
}  // namespace block_compare_e2e

namespace block_compare_e2e {
namespace {

// Directories of small files compared by digest, with stale entries to
// prune in some of them: the compares of the directories run ahead of one
// another, yet the trace still follows the walk, every directory's lines
// together and in order, its pruning ahead of its files.
class BlockComparePrune : public ::testing::TestWithParam<Combo> {};

TEST_P(BlockComparePrune, TracesFollowTheWalkWithPrunedDirectoriesBetween) {
  SKIP_WITHOUT_KMCP();
  const std::string skip = RemoteUnavailable(false);
  if (!skip.empty()) GTEST_SKIP() << skip;
  Side s, d;
  TempDir t;
  std::string why;
  Daemons::Get(false, &why)->Layout(GetParam(), kKmpLz4, "", &s, &d);
  MakeDir(s.local);
  MakeDir(d.local);
  constexpr int kDirs = 6;
  constexpr int kFiles = 40;
  for (const std::string &root : {s.local, d.local}) {
    for (int k = 0; k < kDirs; k++) {
      const std::string dir = root + "/d" + std::to_string(k);
      MakeDir(dir);
      for (int i = 0; i < kFiles; i++) {
        const std::string f = dir + "/f" + std::to_string(100 + i);
        WriteFile(f, Data(1 + static_cast<size_t>(i) * 53, static_cast<unsigned>(k * kFiles + i)));
        SetMtime(f, kTime);
      }
    }
  }
  // Stale entries in d2 and d4; a changed file (same size and time) in d1
  // and d4.
  WriteFile(d.local + "/d2/stale", "x");
  MakeDir(d.local + "/d4/old");
  WriteFile(d.local + "/d4/old/y", "y");
  for (const char *rel : {"d1/f117", "d4/f133"}) {
    std::string data = ReadFile(s.local + "/" + rel);
    data[0] = static_cast<char>(~data[0]);
    WriteFile(s.local + "/" + rel, data);
    SetMtime(s.local + "/" + rel, kTime);
  }
  const KmcpResult r =
      RunKmcp({"mode=sync_diff_size_date_hash", "if=" + s.arg, "of=" + d.arg, "flag=file_ops"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(d.local), SnapshotTree(s.local));
  const std::string out = Normalise(r.out, s, d);
  // Each line names an entry of one directory dK; K never goes back, and
  // a directory's removals come before its files.
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kDirs * kFiles + 2)) << out;
  int last_dir = -1;
  bool files_begun = false;
  for (const std::string &l : lines) {
    const size_t at = l.find("DST/d");
    ASSERT_NE(at, std::string::npos) << l;
    const int k = l[at + 5] - '0';
    ASSERT_GE(k, last_dir) << "out of the walk's order:\n" << out;
    if (k != last_dir) files_begun = false;
    const bool removal = l.find("/stale") != std::string::npos || l.find("/old") != std::string::npos;
    if (removal) EXPECT_FALSE(files_begun) << "a removal after its directory's files:\n" << out;
    else files_begun = true;
    last_dir = k;
  }
  EXPECT_EQ(last_dir, kDirs - 1);
}

INSTANTIATE_TEST_SUITE_P(Remote, BlockComparePrune, ::testing::Values(Combo::kLR, Combo::kRL),
                         [](const ::testing::TestParamInfo<Combo> &i) { return std::string(ComboName(i.param)); });

}  // namespace
}  // namespace block_compare_e2e
