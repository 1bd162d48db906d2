// The block-compare sub-modes on a tree of many small files: a run that
// finds nothing changed leaves every destination file as it is (same
// inode, same change time: nothing opened for writing, no times or
// attributes set again) and still traces each compared file with "+"; a
// file whose data changed at equal size and time is found and updated,
// locally, up, down and between two daemons. With extended attributes and
// ACLs, a run that finds them equal sets none of them again, and one that
// changed is carried over alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// The two sides of a run in combo: trees below t, or a test daemon's
// (skipped where none can run here).
void LayOut(Combo combo, const TempDir &t, Side *s, Side *d) {
  if (combo == Combo::kLL) {
    *s = {t / "src", t / "src", {t / "src"}};
    *d = {t / "dst", t / "dst", {t / "dst"}};
    return;
  }
  const std::string skip = RemoteUnavailable(false);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string why;
  Daemons *daemons = Daemons::Get(false, &why);
  ASSERT_NE(daemons, nullptr) << why;
  daemons->Layout(combo, kKmpLz4, "", s, d);
}

class BlockCompareSmall : public ::testing::TestWithParam<Case> {};

TEST_P(BlockCompareSmall, NoChangeTouchesNothingAndAChangedFileIsUpdated) {
  SKIP_WITHOUT_KMCP();
  const Case &c = GetParam();
  Side s, d;
  TempDir t;
  LayOut(c.combo, t, &s, &d);
  if (IsSkipped() || HasFatalFailure()) return;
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

// ---- Attributes ------------------------------------------------------------

// Sets or clears the immutable flag of path (a file or directory): while it
// is set, every write, time, mode, owner or attribute call on the entry
// fails, and the entry cannot be removed or replaced, whoever asks. errno
// is the failure's.
bool SetImmutable(const std::string &path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// Clears what it marked immutable when the test ends, however it ends: the
// temporary trees must stay removable.
class Immutables {
 public:
  ~Immutables() {
    for (const std::string &p : marked_) SetImmutable(p, false);
  }
  bool Mark(const std::string &path) {
    if (!SetImmutable(path, true)) return false;
    marked_.push_back(path);
    return true;
  }
  void Clear(const std::string &path) { SetImmutable(path, false); }

 private:
  std::vector<std::string> marked_;
};

struct AttrCase {
  Combo combo;
  const char *mode;
  const char *flags;  // flag= words: xattr carries every attribute, acl the ACLs alone
};

class BlockCompareAttrs : public ::testing::TestWithParam<AttrCase> {};

// Every destination entry but links made immutable: a run that set anything
// on one (an attribute, a time, a mode) or opened one for writing would fail
// and say so. Links keep their change time instead.
TEST_P(BlockCompareAttrs, NoChangeSetsNoAttributeAndAChangedOneIsCarriedAlone) {
  SKIP_WITHOUT_KMCP();
  const AttrCase &c = GetParam();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
  if (!PosixAclsWork(t)) GTEST_SKIP() << "no POSIX ACLs on " << t.path();
  WriteFile(t / "probe", "x");
  if (!SetImmutable(t / "probe", true)) GTEST_SKIP() << "no immutable flag on " << t.path() << ": " << strerror(errno);
  SetImmutable(t / "probe", false);
  Side s, d;
  LayOut(c.combo, t, &s, &d);
  if (IsSkipped() || HasFatalFailure()) return;
  MakeDir(s.local);
  MakeDir(d.local);
  ASSERT_TRUE(MakeTree(s.local, {"a/", "a/b/", {"a/f0", Data(100, 1)}, {"a/f1", Data(5000, 2)}, {"a/f2", Data(7, 3)},
                                 {"a/b/g", Data(900, 4)}, "a/e", "a/l -> f0", {"big", Data(3u << 20, 5)}}));
  const std::string acl = PosixAclValue(65534, 4);
  ASSERT_TRUE(SetX(s.local + "/a/f1", "user.k", "aaaa"));
  ASSERT_TRUE(SetX(s.local + "/a/e", "user.k", "e"));
  ASSERT_TRUE(SetX(s.local + "/big", "user.k", "big"));
  ASSERT_TRUE(SetX(s.local + "/a/b", "user.d", "dir"));
  ASSERT_TRUE(SetX(s.local + "/a/f2", "system.posix_acl_access", acl));
  ASSERT_TRUE(SetX(s.local + "/a/b", "system.posix_acl_access", acl));
  for (const char *rel : {"a/f0", "a/f1", "a/f2", "a/b/g", "a/e", "big"}) SetMtime(s.local + "/" + rel, kTime);
  const bool xattrs = strstr(c.flags, "xattr") != nullptr;
  const std::vector<std::string> args = {std::string("mode=") + c.mode, "if=" + s.arg, "of=" + d.arg,
                                         std::string("flag=") + c.flags};
  KmcpResult r = RunKmcp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(GetX(d.local + "/a/f2", "system.posix_acl_access"), acl);
  ASSERT_EQ(GetX(d.local + "/a/f1", "user.k"), xattrs ? "aaaa" : "<none>");

  // A daemon asks whether its user may write in a directory before the run
  // goes there, which an immutable one fails: a daemon's directories keep
  // their change time instead.
  const bool local_dst = c.combo == Combo::kLL || c.combo == Combo::kRL;
  std::vector<std::string> frozen_entries = {"/a/f0", "/a/f1", "/a/f2", "/a/b/g", "/a/e", "/big"};
  std::vector<std::string> timed_entries = {"/a/l"};
  for (const char *dir : {"", "/a", "/a/b"}) (local_dst ? frozen_entries : timed_entries).push_back(dir);
  Immutables frozen;
  for (const std::string &rel : frozen_entries)
    ASSERT_TRUE(frozen.Mark(d.local + rel)) << rel << ": " << strerror(errno);
  const auto ctime_of = [](const std::string &path) {
    const struct stat st = Lstat(path);
    return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  };
  std::map<std::string, long long> ctimes;
  for (const std::string &rel : timed_entries) ctimes[rel] = ctime_of(d.local + rel);
  const ino_t link_ino = Lstat(d.local + "/a/l").st_ino;
  usleep(20 * 1000);
  r = RunKmcp(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lstat(d.local + "/a/l").st_ino, link_ino) << "the link was made again";
  for (const auto &[rel, ctime] : ctimes) EXPECT_EQ(ctime_of(d.local + rel), ctime) << rel << " changed";

  // A user attribute of a file and the ACLs of a file and a directory change
  // (the value at the same size): each is set on its entry, which keeps its
  // file; everything else stays immutable, so it was not touched.
  ASSERT_TRUE(SetX(s.local + "/a/f1", "user.k", "bbbb"));
  const std::string acl2 = PosixAclValue(65534, 6);
  ASSERT_TRUE(SetX(s.local + "/a/f2", "system.posix_acl_access", acl2));
  ASSERT_TRUE(SetX(s.local + "/a/b", "system.posix_acl_access", acl2));
  for (const char *rel : {"/a/f1", "/a/f2", "/a/b"}) frozen.Clear(d.local + rel);
  for (const char *rel : {"", "/a"}) frozen.Clear(d.local + rel);
  const ino_t f1 = Lstat(d.local + "/a/f1").st_ino;
  const ino_t f2 = Lstat(d.local + "/a/f2").st_ino;
  r = RunKmcp(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(GetX(d.local + "/a/f1", "user.k"), xattrs ? "bbbb" : "<none>");
  EXPECT_EQ(GetX(d.local + "/a/f2", "system.posix_acl_access"), acl2);
  EXPECT_EQ(GetX(d.local + "/a/b", "system.posix_acl_access"), acl2);
  EXPECT_EQ(Lstat(d.local + "/a/f1").st_ino, f1);
  EXPECT_EQ(Lstat(d.local + "/a/f2").st_ino, f2);
  EXPECT_TRUE(ReadFile(d.local + "/a/f1") == Data(5000, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BlockCompareAttrs,
    ::testing::Values(AttrCase{Combo::kLL, "sync_diff_size_date_hash", "xattr"},
                      AttrCase{Combo::kLL, "sync_diff_size_date_bin", "acl"},
                      AttrCase{Combo::kLL, "sync", "xattr,acl"},
                      AttrCase{Combo::kLR, "sync_diff_size_date_hash", "xattr,acl"},
                      AttrCase{Combo::kLR, "sync", "xattr"},
                      AttrCase{Combo::kRL, "sync_diff_size_date_rsync", "xattr"},
                      AttrCase{Combo::kRL, "sync", "acl"},
                      AttrCase{Combo::kRR, "sync_diff_size_date_auto_hash_rsync", "xattr,acl"}),
    [](const ::testing::TestParamInfo<AttrCase> &i) {
      std::string mode = i.param.mode;
      if (mode.rfind("sync_diff_size_date_", 0) == 0) mode = mode.substr(strlen("sync_diff_size_date_"));
      std::string flags = i.param.flags;
      std::replace(flags.begin(), flags.end(), ',', '_');
      return std::string(ComboName(i.param.combo)) + "_" + mode + "_" + flags;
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
