// A daemon tree ends as the local run leaves one: an entry whose type
// changed (file, directory, link) is replaced on the daemon as it is
// locally, a request the daemon refuses is named with its reason at once,
// a single file copied into a directory that does not exist yet makes it,
// and two sides that are one tree of one daemon (or one inside the other)
// are refused before anything changes, whatever host text, user or path
// form names them. One daemon serves the whole suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_same_tree_e2e {
namespace {

using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr const char *kPwd = "Same-tree-pw";
constexpr long long kT0 = 1000000000;

// alice and bob share the export root; carol's root is its qc/; dave may
// only read.
std::string Users() {
  std::string t;
  for (const char *u : {"alice", "bob"}) t += std::string("[") + u + "]\npwd=" + kPwd + "\nowners=1\n";
  t += std::string("[carol]\npwd=") + kPwd + "\nowners=1\nroot=qc\n";
  t += std::string("[dave]\npwd=") + kPwd + "\nread_only=1\n";
  return t;
}

class SameTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!KmcpBuilt() || !Daemon::Built()) return;
    DaemonOptions o;
    o.users = Users();
    daemon_ = new Daemon(o);
    MakeDir(daemon_->root() + "/qc");
    if (!daemon_->Start()) {
      start_failure_ = daemon_->StartFailure();
      delete daemon_;
      daemon_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!KmcpBuilt() || !Daemon::Built()) GTEST_SKIP() << "kmcp or kmsd is not built for this target";
    ASSERT_NE(daemon_, nullptr) << "the test daemon did not start: " << start_failure_;
  }
  // The URL of path (below the user's root) as user on host.
  static std::string Url(const std::string &path, const std::string &user = "alice",
                         const std::string &host = "127.0.0.1", const std::string &query = "pack=lz4") {
    return "kmp://" + user + ":" + kPwd + "@" + host + ":" + std::to_string(daemon_->port()) + "/" + path +
           (query.empty() ? "" : "?" + query);
  }
  // A fresh directory name below the daemon's root.
  static std::string Fresh(const char *stem) { return std::string(stem) + std::to_string(++cases_); }
  static std::string Root() { return daemon_->root(); }

  static Daemon *daemon_;
  static std::string start_failure_;
  static int cases_;
};

Daemon *SameTree::daemon_ = nullptr;
std::string SameTree::start_failure_;
int SameTree::cases_ = 0;

void Make(const std::string &root, const std::vector<TreeEntry> &entries) {
  MakeDir(root);
  for (const TreeEntry &e : entries) ASSERT_TRUE(MakeTree(root, {e}));
}

SnapshotOptions Snap() {
  SnapshotOptions o;
  o.file_mtime = false;  // a name replaced by the run is written now
  return o;
}

// ---- Type changes ---------------------------------------------------------------

struct TypeCase {
  const char *name;
  std::vector<TreeEntry> src;  // besides a and keep/ on both sides
  std::vector<TreeEntry> dst;
};

const TypeCase kTypeCases[] = {
    {"FileToDirectory", {"x/", {"x/f", "in x"}}, {{"x", "old file"}}},
    {"DirectoryToFile", {{"x", "new file"}}, {"x/", {"x/g", "old"}}},
    {"LinkToFile", {{"x", "new file"}}, {"x -> a"}},
    {"FileToLink", {"x -> a"}, {{"x", "old file"}}},
    {"LinkToDirectory", {"x/", {"x/f", "in x"}}, {"x -> keep"}},
    {"DirectoryToLink", {"x -> a"}, {"x/", {"x/g", "old"}}},
};

struct TypeRun {
  int status;
  std::string tree;
  std::string err;
};

// One run of c in mode from a fresh local source into dst_arg, whose files
// lie at dst_local.
void RunTypeCase(const TypeCase &c, const char *mode, const std::string &src, const std::string &dst_local,
                 const std::string &dst_arg, TypeRun *out) {
  Make(src, {{"a", "alpha"}, "keep/"});
  Make(dst_local, {{"a", "alpha"}, "keep/"});
  for (const TreeEntry &e : c.src) ASSERT_TRUE(MakeTree(src, {e}));
  for (const TreeEntry &e : c.dst) ASSERT_TRUE(MakeTree(dst_local, {e}));
  SetMtime(src + "/a", kT0);
  SetMtime(dst_local + "/a", kT0);
  const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + src, "of=" + dst_arg});
  out->status = r.status;
  out->tree = SnapshotTree(dst_local, Snap());
  out->err = r.err;
}

// Every type change ends on the daemon as it ends locally. Where the local
// run makes the copy equal to the source (every sync; a copy unless a
// directory would have to go), so does the daemon's, with exit 0 and at
// once; a copy keeps a directory in the way, named, as locally.
TEST_F(SameTree, TypeChangesEndAsTheyDoLocally) {
  for (const char *mode : {"cp", "sync"}) {
    for (const TypeCase &c : kTypeCases) {
      SCOPED_TRACE(std::string(mode) + " " + c.name);
      TempDir t;
      TypeRun local{-1, "", ""}, remote{-1, "", ""};
      RunTypeCase(c, mode, t / "src", t / "dst", t / "dst", &local);
      const std::string rel = Fresh("types");
      const auto start = std::chrono::steady_clock::now();
      RunTypeCase(c, mode, t / "src2", Root() + "/" + rel, Url(rel), &remote);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(remote.status, local.status) << remote.err << "\nlocally: " << local.err;
      EXPECT_EQ(remote.tree, local.tree);
      EXPECT_LT(took, std::chrono::seconds(30));
      EXPECT_EQ(remote.err.find("no reply"), std::string::npos) << remote.err;
      const bool dir_goes = std::string(c.name).rfind("Directory", 0) == 0;
      if (std::string(mode) == "sync" || !dir_goes) {
        EXPECT_EQ(remote.status, 0) << remote.err;
        EXPECT_EQ(remote.tree, SnapshotTree(t / "src2", Snap()));
      } else {
        EXPECT_EQ(remote.status, 2);
        EXPECT_NE(remote.err.find("/" + rel + "/x]"), std::string::npos) << remote.err;
      }
    }
  }
}

// A request the daemon refuses (a user who may only read) ends the run at
// once with the read-only class, as a local read-only file system does, the
// refusal named: no wait for a reply that never comes.
TEST_F(SameTree, ARefusedRequestIsNamedAndEndsTheRunAsReadOnly) {
  TempDir t;
  Make(t / "src", {{"a", "1"}, "sub/", {"sub/b", "2"}});
  const std::string rel = Fresh("ro");
  MakeDir(Root() + "/" + rel);
  const auto start = std::chrono::steady_clock::now();
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + Url(rel, "dave")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.find("no reply"), std::string::npos) << r.err;
  const size_t at = r.err.find("[/" + rel);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find("read-only"), std::string::npos) << r.err;
  EXPECT_EQ(DirNames(Root() + "/" + rel), std::vector<std::string>{});
}

// ---- A single file into a new directory -------------------------------------------

// of= as written below the case's directory ("" query: none), and where the
// file must land.
struct IntoCase {
  const char *name;
  const char *of;
  const char *query;
  const char *lands;
};

const IntoCase kIntoCases[] = {
    {"NewDirectory", "newdir/", "", "newdir/one"},
    {"NewDirectoryWithAQuery", "newdir/", "pack=lz4", "newdir/one"},
    {"NewDirectories", "a/b/", "pack=none", "a/b/one"},
    {"NewNameInANewDirectory", "a/b/copy", "pack=lz4", "a/b/copy"},
    {"NewName", "copy", "pack=lz4", "copy"},
};

TEST_F(SameTree, ASingleFileIntoANewDirectoryMakesItAsLocally) {
  for (const IntoCase &c : kIntoCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "one", "single file data", 0640);
    SetMtime(t / "one", kT0);
    MakeDir(t / "local");
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "one"), "of=" + (t / "local") + "/" + c.of});
    ASSERT_EQ(r.status, 0) << "locally: " << r.err;
    const std::string rel = Fresh("into");
    MakeDir(Root() + "/" + rel);
    r = RunKmcp({"mode=cp", "if=" + (t / "one"), "of=" + Url(rel + "/" + c.of, "alice", "127.0.0.1", c.query)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Root() + "/" + rel + "/" + c.lands), "single file data");
    EXPECT_EQ(SnapshotTree(Root() + "/" + rel), SnapshotTree(t / "local"));
  }
}

// ---- Overlapping sides on one daemon ----------------------------------------------------

struct OverlapCase {
  const char *name;
  const char *mode;
  // Below the case's directory d: "u@host path" names the side.
  const char *in_user;
  const char *in_host;
  const char *in;
  const char *out_user;
  const char *out_host;
  const char *out;
};

// carol's root is qc/: her paths lie below it (the case's directory is
// made there).
const OverlapCase kOverlapCases[] = {
    {"SameText", "sync", "alice", "127.0.0.1", "D", "alice", "127.0.0.1", "D"},
    {"DestinationInsideSourceByAnotherHostText", "cp", "alice", "127.0.0.1", "D", "alice", "localhost", "D/inner"},
    {"HostTextInCapitals", "sync", "alice", "LOCALHOST", "D", "alice", "127.0.0.1", "D/sub/new"},
    {"SourceInsideDestination", "sync", "alice", "127.0.0.1", "D/sub", "alice", "localhost", "D"},
    {"TrailingSlashesAndDots", "cp", "alice", "127.0.0.1", "D/", "alice", "127.0.0.1", "./D/./inner/"},
    {"AnotherUserWithTheSameRoot", "cp", "alice", "127.0.0.1", "D", "bob", "localhost", "D/inner"},
    {"AUserWhoseRootLiesInside", "cp", "alice", "127.0.0.1", "D", "carol", "127.0.0.1", "C/inner"},
    {"AUserWhoseRootLiesAbove", "sync", "carol", "localhost", "C/sub", "alice", "127.0.0.1", "D"},
    {"FileOntoItself", "cp", "alice", "127.0.0.1", "D/f", "bob", "localhost", "D/f"},
    {"FileIntoItsOwnDirectory", "sync", "alice", "127.0.0.1", "D/f", "bob", "127.0.0.1", "D/"},
};

// A side's path: D is the case's directory as alice and bob see it, C as
// carol does.
std::string SidePath(const char *form, const std::string &dir) {
  std::string p = form;
  for (const char *mark : {"D", "C"}) {
    const size_t at = p.find(mark);
    if (at != std::string::npos) p.replace(at, 1, mark[0] == 'D' ? "qc/" + dir : dir);
  }
  return p;
}

TEST_F(SameTree, OverlappingSidesOnOneDaemonAreRefusedBeforeAnyChange) {
  for (const OverlapCase &c : kOverlapCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Fresh("ov");
    Make(Root() + "/qc/" + dir, {{"f", "source data"}, "sub/", {"sub/g", "more"}});
    SetMtime(Root() + "/qc/" + dir + "/f", kT0);
    const std::string before = SnapshotTree(Root());
    const KmcpResult r =
        RunKmcp({std::string("mode=") + c.mode, "if=" + Url(SidePath(c.in, dir), c.in_user, c.in_host),
                 "of=" + Url(SidePath(c.out, dir), c.out_user, c.out_host), "flag=file_ops"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kPwd), std::string::npos) << r.err;
    EXPECT_EQ(SnapshotTree(Root()), before);
  }
}

// Sides that only share a prefix, or lie on two daemons, are no overlap.
TEST_F(SameTree, SiblingsAndOtherDaemonsAreNoOverlap) {
  const std::string dir = Fresh("sib");
  Make(Root() + "/qc/" + dir, {{"f", "x"}});
  KmcpResult r = RunKmcp({"mode=sync", "if=" + Url("qc/" + dir), "of=" + Url("qc/" + dir + "-copy", "bob", "localhost")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Root() + "/qc/" + dir + "-copy/f"), "x");
  DaemonOptions o;
  o.users = Users();
  Daemon other(o);
  MakeDir(other.root() + "/qc");
  ASSERT_TRUE(other.Start()) << other.Log();
  const std::string to = "kmp://alice:" + std::string(kPwd) + "@127.0.0.1:" + std::to_string(other.port()) + "/qc/" +
                         dir + "/inner";
  r = RunKmcp({"mode=cp", "if=" + Url("qc/" + dir), "of=" + to});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(other.root() + "/qc/" + dir + "/inner/f"), "x");
}

}  // namespace
}  // namespace remote_same_tree_e2e
