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
#include <stdio.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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


// ---- A user who owns a directory of the destination races a root run ----

// True when buf holds root-only bytes.
bool HoldsSecret(const char *buf, ssize_t n) { return n > 0 && memmem(buf, static_cast<size_t>(n), "SECRET", 6) != nullptr; }

// True when the user reads root-only bytes in an entry of the directory
// open at fd (its own directory, whatever name it has by now).
bool DirReadsSecret(int fd) {
  const int dup_fd = dup(fd);
  DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (d == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    return false;
  }
  rewinddir(d);
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int f = openat(fd, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (f < 0) continue;
    char buf[256];
    found = HoldsSecret(buf, pread(f, buf, sizeof buf, 0)) || found;
    close(f);
  }
  closedir(d);
  return found;
}

// The user's side of the race, in home (the user's directory of the
// destination): a directory of its own at each name a root-only file is
// copied to, swapped over and over (RENAME_EXCHANGE) with a file of its own
// that it keeps open; the run's root-only directory "vault" swapped with a
// directory of its own (kept open too) and with a link to a root-only
// directory outside. After every round of swaps it reads its open files and
// whatever its directory holds. Ends once stop exists: 1 when it read a byte
// of root-only data, 0 when it never did, 3 when it could not set up.
struct Racer {
  std::string home;
  std::string stop;
  std::string outside;
  std::vector<std::string> names;
};

int race(void *arg) {
  const Racer *r = static_cast<const Racer *>(arg);
  umask(0);
  auto at = [r](const std::string &n) { return r->home + "/" + n; };
  std::vector<std::string> names;
  std::vector<std::string> baits;
  std::vector<int> held;
  for (size_t i = 0; i < r->names.size(); i++) {
    names.push_back(at(r->names[i]));
    baits.push_back(at(".bait" + std::to_string(i)));
    if (mkdir(names[i].c_str(), 0777) != 0) return 3;
    held.push_back(open(baits[i].c_str(), O_CREAT | O_RDWR, 0666));
    if (held.back() < 0) return 3;
  }
  const std::string vault = at("vault");
  const std::string mine = at("mine");
  const std::string lnk = at("lnk");
  if (mkdir(mine.c_str(), 0777) != 0 || symlink(r->outside.c_str(), lnk.c_str()) != 0) return 3;
  const int mine_fd = open(mine.c_str(), O_RDONLY | O_DIRECTORY);
  if (mine_fd < 0) return 3;
  bool leak = false;
  for (unsigned round = 0; access(r->stop.c_str(), F_OK) != 0; round++) {
    for (size_t i = 0; i < names.size(); i++)
      renameat2(AT_FDCWD, names[i].c_str(), AT_FDCWD, baits[i].c_str(), RENAME_EXCHANGE);
    renameat2(AT_FDCWD, vault.c_str(), AT_FDCWD, (round % 8 == 7 ? lnk : mine).c_str(), RENAME_EXCHANGE);
    char buf[256];
    for (const int fd : held) leak = HoldsSecret(buf, pread(fd, buf, sizeof buf, 0)) || leak;
    leak = DirReadsSecret(mine_fd) || leak;
  }
  return leak ? 1 : 0;
}

// Directories below dir held by the user (dir itself aside) that hold an
// entry of someone else: what the run wrote into a directory the user could
// read.
void ForeignEntriesInUserDirs(const std::string &dir, bool top, std::string *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const bool users = !top && Lstat(dir).st_uid == kUser;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (users && st.st_uid != kUser) *out += dir + "/" + n + "\n";
    if (S_ISDIR(st.st_mode)) ForeignEntriesInUserDirs(dir + "/" + n, false, out);
  }
  closedir(d);
}

// What every file the user owns below dir holds.
std::string UsersData(const std::string &dir) {
  std::string all;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return all;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == kUser) all += ReadFile(p) + "\n";
    if (S_ISDIR(st.st_mode)) all += UsersData(p);
  }
  closedir(d);
  return all;
}

// The user's home in a backup of /home: the run copies root-only files
// (0600 in the home, 0644 in a 0700 directory) while the user swaps names
// in its home. Whatever the run answers, the user never reads a byte of
// them, nothing outside moves and no directory of the user's receives them.
TEST_F(HostileTree, AUserRacingInTheirDestinationDirectoryNeverReadsRootOnlyData) {
  // A few fresh rounds of each: a race is won or lost by chance.
  for (const char *mode : {"cp", "sync", "cp", "sync", "cp", "sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/home/", "src/home/vault/", "dst/", "dst/home/"}));
    std::vector<std::string> src_files;
    Racer racer;
    for (int i = 0; i < 40; i++) {
      const std::string v = t / ("src/home/vault/s" + std::to_string(i));
      WriteFile(v, "SECRET vault " + std::to_string(i) + std::string(3000, 'v'), 0644);
      src_files.push_back(v);
    }
    for (int i = 0; i < 24; i++) {
      const std::string name = "f" + std::to_string(i);
      WriteFile(t / ("src/home/" + name), "SECRET home " + std::to_string(i) + std::string(3000, 'h'), 0600);
      src_files.push_back(t / ("src/home/" + name));
      racer.names.push_back(name);
    }
    ASSERT_EQ(chmod((t / "src/home/vault").c_str(), 0700), 0);
    // The user's own entries are in the source too, so a sync keeps them.
    MakeDir(t / "src/home/mine", 0777);
    ASSERT_EQ(symlink(out_.c_str(), (t / "src/home/lnk").c_str()), 0);
    for (size_t i = 0; i < racer.names.size(); i++) WriteFile(t / ("src/home/.bait" + std::to_string(i)), "", 0666);
    ChownTree(t / "src/home", kUser);
    for (const std::string &f : src_files) ASSERT_EQ(lchown(f.c_str(), 0, 0), 0);
    ASSERT_EQ(lchown((t / "src/home/vault").c_str(), 0, 0), 0);
    ASSERT_EQ(lchown((t / "dst/home").c_str(), kUser, kUser), 0);
    racer.home = t / "dst/home";
    racer.stop = t / "stop";
    racer.outside = out_;
    const std::string before = Sentinels(out_);
    int ended = -1;
    std::string errs;
    std::thread th([&] { ended = RunAsNobody(race, &racer); });
    for (int i = 0; i < 500 && !PathExists(t / "dst/home/lnk"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    errs += RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst")}).err;
    WriteFile(t / "stop", "");
    th.join();
    EXPECT_EQ(ended, 0) << "1: the user read root-only data; 3: the race could not be set up";
    EXPECT_EQ(Sentinels(out_), before);
    std::string foreign;
    ForeignEntriesInUserDirs(t / "dst/home", true, &foreign);
    EXPECT_EQ(foreign, "") << errs;
    EXPECT_EQ(UsersData(t / "dst").find("SECRET"), std::string::npos) << "the user's own files hold root-only data";
  }
}

// No race: the user has put a directory of its own (0777) where the run
// copies a root-only 0700 directory. The run never writes into it while the
// user holds it, and the copy ends as the source's.
TEST_F(HostileTree, AUsersDirectoryAtARootOnlyDirectorysNameIsTakenOverBeforeAnyWrite) {
  for (const char *mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/home/", "src/home/vault/", {"src/home/vault/s", "SECRET s"},
                                    {"src/home/vault/big", "SECRET " + std::string(3 << 20, 'b')}, "dst/",
                                    "dst/home/", "dst/home/vault/"}));
    ASSERT_EQ(chmod((t / "src/home/vault").c_str(), 0700), 0);
    ASSERT_EQ(chmod((t / "dst/home/vault").c_str(), 0777), 0);
    ASSERT_EQ(lchown((t / "src/home").c_str(), kUser, kUser), 0);
    for (const char *d : {"dst/home", "dst/home/vault"}) ASSERT_EQ(lchown((t / d).c_str(), kUser, kUser), 0);
    // Watches the directory while the run fills it.
    std::atomic<bool> done{false};
    std::string seen;
    std::thread watch([&] {
      while (!done) {
        std::string here;
        ForeignEntriesInUserDirs(t / "dst/home", true, &here);
        if (!here.empty()) seen = here;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"),
                            "param=max_rate=3M"});
    done = true;
    watch.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen, "") << "written while the user held the directory";
    const struct stat st = Lstat(t / "dst/home/vault");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(t / "dst/home/vault/s"), "SECRET s");
  }
}

// No race: the copy of a root-only 0700 directory already stands as root's
// but open to everyone (0777). The run closes it before it writes into it,
// not only at its done step.
TEST_F(HostileTree, ARootDirectoryOpenToAllIsClosedBeforeAnyWrite) {
  for (const char *mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/vault/", {"src/vault/s", "SECRET s"},
                                    {"src/vault/big", "SECRET " + std::string(1 << 20, 'b')}, "dst/", "dst/vault/"}));
    ASSERT_EQ(chmod((t / "src/vault").c_str(), 0700), 0);
    ASSERT_EQ(chmod((t / "dst/vault").c_str(), 0777), 0);
    std::atomic<bool> done{false};
    mode_t seen = 0;
    std::thread watch([&] {
      while (!done) {
        // A file of the run in it while it is open to others.
        const struct stat st = Lstat(t / "dst/vault");
        if (PathExists(t / "dst/vault/s") && (st.st_mode & 077) != 0) seen = st.st_mode & 07777;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"),
                            "param=max_rate=3M"});
    done = true;
    watch.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen, 0u) << "written while the directory was open to others";
    EXPECT_EQ(Lstat(t / "dst/vault").st_mode & 07777, 0700u);
  }
}

// flag=hardlinks: once the first name of a group is written, the user puts
// a file of its own at that name (its directory is the user's) while the
// run still copies the directory of the further name: the link made there
// is never the user's file.
TEST_F(HostileTree, AHardLinkNeverJoinsAUsersFileToTheGroup) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/home/", {"src/home/h1", "SECRET h"}, "src/home/vault/",
                                  {"src/home/vault/big", std::string(4 << 20, 'b')}, "dst/", "dst/home/",
                                  {"dst/home/.mine", "users own"}}));
  ASSERT_EQ(chmod((t / "src/home/h1").c_str(), 0600), 0);
  ASSERT_EQ(link((t / "src/home/h1").c_str(), (t / "src/home/vault/h2").c_str()), 0);
  ASSERT_EQ(chmod((t / "src/home/vault").c_str(), 0700), 0);
  ASSERT_EQ(lchown((t / "src/home").c_str(), kUser, kUser), 0);
  for (const char *p : {"dst/home", "dst/home/.mine"}) ASSERT_EQ(lchown((t / p).c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod((t / "dst/home/.mine").c_str(), 0666), 0);
  const ino_t mine = Lstat(t / "dst/home/.mine").st_ino;
  Attack a;
  a.trigger = t / "dst/home/vault/big";
  a.swaps = {{Swap::kRename, t / "dst/home/.mine", t / "dst/home/h1"}};
  KmcpResult r;
  {
    Attacker at(&a);
    r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=hardlinks", "param=max_rate=2M"});
  }
  ASSERT_TRUE(a.started) << "the run never copied the slow file: " << r.err;
  ASSERT_EQ(a.failed, 0);
  if (PathExists(t / "dst/home/vault/h2")) {
    EXPECT_NE(Lstat(t / "dst/home/vault/h2").st_ino, mine);
    EXPECT_EQ(ReadFile(t / "dst/home/vault/h2"), "SECRET h");
  }
}

}  // namespace
}  // namespace hostile_tree_e2e
