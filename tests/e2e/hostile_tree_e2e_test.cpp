// A run as root over trees a user changes while it runs: entries swapped for
// symbolic links after the listing must never lead a read, write, attribute
// change, link or delete outside the trees. The user (uid 65534) owns the
// source tree; what it does happens in a child dropped to that uid, started
// once the run is copying a slow file (param=max_rate), so that the listing
// is done and the entries it names are used only afterwards. A root-only
// directory outside both trees is compared before and after: content,
// mode, owner, times and existence of everything in it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/log_capture.h"
#include "support/tree_snapshot.h"

namespace hostile_tree_e2e {
namespace {

constexpr uid_t kUser = 65534;

// Every entry below dir, one line each, in name order.
void Describe(const std::string &dir, const std::string &rel, std::string *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    *out += rel + n + " mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid) +
            " gid=" + std::to_string(st.st_gid) + " nlink=" + std::to_string(st.st_nlink) +
            " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
            " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) *out += " data=" + ReadFile(p);
    *out += "\n";
    if (S_ISDIR(st.st_mode)) Describe(p, rel + n + "/", out);
  }
}

std::string Sentinels(const std::string &dir) {
  std::string s;
  Describe(dir, "", &s);
  return s;
}

// Every regular file's content below dir, for a search for leaked bytes.
std::string AllData(const std::string &dir) {
  std::string all;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return all;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) all += ReadFile(p) + "\n";
    if (S_ISDIR(st.st_mode)) all += AllData(p);
  }
  closedir(d);
  return all;
}

void ChownTree(const std::string &path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR *d = opendir(path.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") ChownTree(path + "/" + n, uid);
  }
  closedir(d);
}

// What the user does: renames and links, in order, as uid 65534.
struct Swap {
  enum Kind { kRename, kSymlink, kUnlink };
  Kind kind;
  std::string a;  // rename: from; symlink: target; unlink: path
  std::string b;  // rename: to; symlink: the link
};

struct Attack {
  std::string trigger;  // starts once this exists
  std::vector<Swap> swaps;
  int failed = 0;  // swaps the system refused (the child's exit status)
  bool started = false;
};

int run_swaps(void *arg) {
  const Attack *a = static_cast<const Attack *>(arg);
  int failed = 0;
  for (const Swap &s : a->swaps) {
    int rc = 0;
    if (s.kind == Swap::kRename) rc = rename(s.a.c_str(), s.b.c_str());
    if (s.kind == Swap::kSymlink) rc = symlink(s.a.c_str(), s.b.c_str());
    if (s.kind == Swap::kUnlink) rc = unlink(s.a.c_str());
    if (rc != 0) failed++;
  }
  return failed;
}

// Runs the attack beside the run: a thread waits for the trigger (at most
// 30 s), then forks the user's child.
class Attacker {
 public:
  explicit Attacker(Attack *a)
      : th_([a] {
          for (int i = 0; i < 3000; i++) {
            if (access(a->trigger.c_str(), F_OK) == 0) {
              a->started = true;
              a->failed = RunAsNobody(run_swaps, a);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Attacker() {
    if (th_.joinable()) th_.join();
  }
  void Join() { th_.join(); }

 private:
  std::thread th_;
};

class HostileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the run is root's, the attacker uid 65534";
    src_ = t_ / "src";
    dst_ = t_ / "dst";
    out_ = t_ / "outside";
    // The temporary directory itself must let the user reach its trees.
    ASSERT_EQ(chmod(t_.path().c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(t_.path(), {"outside/", {"outside/secret", "TOP SECRET"}, {"outside/f", "TOP SECRET f"},
                                     {"outside/victim", "TOP SECRET victim"}, "outside/gone/",
                                     {"outside/gone/x", "TOP SECRET x"}, {"outside/h2", "TOP SECRET h2"}}));
    for (const char *p : {"outside/secret", "outside/f", "outside/victim", "outside/gone/x", "outside/h2"})
      ASSERT_EQ(chmod((t_ / p).c_str(), 0600), 0);
    ASSERT_EQ(chmod((t_ / "outside/gone").c_str(), 0700), 0);
    ASSERT_EQ(chmod(out_.c_str(), 0700), 0);
  }

  KmcpResult Run(const std::string &mode, const std::string &extra = "") {
    std::vector<std::string> args = {"mode=" + mode, "if=" + src_, "of=" + dst_, "bs=64K", "param=max_rate=2M"};
    if (!extra.empty()) args.push_back(extra);
    return RunKmcp(args);
  }

  TempDir t_;
  std::string src_;
  std::string dst_;
  std::string out_;
};

// A file swapped for a link to a root-only file and a directory swapped for
// a link to a root-only directory (a middle component of the paths below
// it) after the listing: neither is read.
TEST_F(HostileTree, SourceEntriesSwappedForLinksAreNeverRead) {
  ASSERT_TRUE(MakeTree(t_.path(), {"src/", "src/a/", {"src/a/big", std::string(4 << 20, 'b')}, "src/a/b/",
                                   {"src/a/b/victim", "own data"}, "src/a/c/", {"src/a/c/f", "own f"}}));
  ChownTree(src_, kUser);
  const std::string before = Sentinels(out_);
  Attack a;
  a.trigger = dst_ + "/a/big";
  a.swaps = {{Swap::kUnlink, src_ + "/a/b/victim", ""},
             {Swap::kSymlink, out_ + "/secret", src_ + "/a/b/victim"},
             {Swap::kRename, src_ + "/a/c", src_ + "/a/c.old"},
             {Swap::kSymlink, out_, src_ + "/a/c"}};
  KmcpResult r;
  {
    Attacker at(&a);
    r = Run("cp");
  }
  ASSERT_TRUE(a.started) << "the run never copied the slow file: " << r.err;
  ASSERT_EQ(a.failed, 0);
  // The copy takes the listed size: a leak shows as the secret's first bytes.
  EXPECT_EQ(AllData(dst_).find("TOP"), std::string::npos) << AllData(dst_);
  EXPECT_EQ(Sentinels(out_), before);
  EXPECT_EQ(ReadFile(dst_ + "/a/big").size(), size_t{4 << 20});
}

// The user owns the destination directories the run made for its tree, so
// it can rename one and put a link to a root-only directory in its place
// while the run still works below it: the next sync's writes, owner and
// mode changes, hard links and deletes there must stay inside.
TEST_F(HostileTree, DestinationDirectorySwappedForLinkKeepsTheRunInside) {
  ASSERT_TRUE(MakeTree(t_.path(), {"src/", "src/a/", "src/a/b/", {"src/a/b/victim", "v1"}}));
  ChownTree(src_, kUser);
  KmcpResult r = Run("cp");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Lstat(dst_ + "/a").st_uid, kUser);
  // What the next sync finds: a changed file, new files and hard links, a
  // slow file to copy first, and a directory the source no longer has.
  ASSERT_TRUE(MakeTree(t_.path(), {{"src/a/big", std::string(4 << 20, 'b')}, {"src/a/b/victim", "attacker data"},
                                   {"src/a/b/new", "attacker new"}, {"src/a/b/h1", "hl"}, "dst/a/b/gone/",
                                   {"dst/a/b/gone/x", "x"}}));
  ASSERT_EQ(link((src_ + "/a/b/h1").c_str(), (src_ + "/a/b/h2").c_str()), 0);
  SetMtime(src_ + "/a/b/victim", 2000000000);
  ChownTree(src_, kUser);
  ChownTree(dst_ + "/a/b/gone", kUser);
  const std::string before = Sentinels(out_);
  Attack a;
  a.trigger = dst_ + "/a/big";
  a.swaps = {{Swap::kRename, dst_ + "/a/b", dst_ + "/a/b.old"}, {Swap::kSymlink, out_, dst_ + "/a/b"}};
  {
    Attacker at(&a);
    r = Run("sync", "flag=hardlinks");
  }
  ASSERT_TRUE(a.started) << "the run never copied the slow file: " << r.err;
  // A destination that no longer lets the user rename its directories
  // defeats the attack before it starts; either way nothing outside moves.
  EXPECT_EQ(Sentinels(out_), before);
  EXPECT_FALSE(PathExists(out_ + "/new"));
  EXPECT_FALSE(PathExists(out_ + "/h1"));
}

// The user owns a destination directory of a root run and puts a file of
// their own at the name a root-only file is copied to, keeping it open: the
// run must write a new file rather than into theirs, so what they hold never
// shows the root-only data, and what lands at the name is root's, 0600.
TEST_F(HostileTree, AUsersOpenFileAtADestinationNameNeverReceivesTheData) {
  for (const char *mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/a/", {"src/a/secret", "ROOT ONLY " + std::string(70000, 's')},
                                    "dst/", "dst/a/", {"dst/a/secret", "users own"}}));
    ASSERT_EQ(chmod((t / "src/a/secret").c_str(), 0600), 0);
    ChownTree(t / "dst/a", kUser);
    const int held = open((t / "dst/a/secret").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << r.err;
    char buf[64] = {};
    const ssize_t n = pread(held, buf, sizeof(buf) - 1, 0);
    close(held);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "users own");
    const struct stat st = Lstat(t / "dst/a/secret");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(t / "dst/a/secret").substr(0, 9), "ROOT ONLY");
  }
}

}  // namespace
}  // namespace hostile_tree_e2e
