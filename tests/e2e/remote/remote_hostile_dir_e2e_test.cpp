// A root kmsd writing for an account that keeps owners (owners=1) into a
// tree where a user (uid 65534) holds a directory: the daemon must not put
// root-only data where that user can read it while the run fills the
// directory. A local tree is copied to the daemon (mode cp and sync); a
// slow file keeps the run in the directory while a watcher looks at it.
// Also: a daemon whose listing lies about a directory's type.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kmsd/kmsd_daemon.h"
#include "libpal/os/os_replace.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"

namespace remote_hostile_dir_e2e {
namespace {

constexpr uid_t kUser = 65534;
constexpr const char *kAccount = "alice:Dir-pw";

// What is wrong with dir while it holds entries of the run: "" when it is
// closed to the user (neither the user's nor open to it beyond want_mode).
std::string Exposed(const std::string &dir, mode_t want_mode) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return "";
  bool written = false;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    struct stat st;
    if (n == "." || n == ".." || lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    written = written || st.st_uid != kUser;
  }
  closedir(d);
  struct stat st;
  if (!written || lstat(dir.c_str(), &st) != 0) return "";
  if (st.st_uid == kUser) return "written while the user owns it";
  if ((st.st_mode & 077 & ~want_mode) != 0) return "written while its mode is " + std::to_string(st.st_mode & 07777);
  return "";
}

// true when dir holds a temporary of a file being written.
bool WritingInto(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (d != nullptr && !found)
    if (const struct dirent *e = readdir(d)) found = os_replace_is_tmp(e->d_name);
    else break;
  if (d != nullptr) closedir(d);
  return found;
}

// Runs act once, as soon as ready() holds, while the run goes on.
class Racer {
 public:
  Racer(std::function<bool()> ready, std::function<void()> act)
      : thread_([this, ready = std::move(ready), act = std::move(act)] {
          while (!done_) {
            if (ready()) {
              act();
              acted_ = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Stops looking; whether act ran.
  bool Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return acted_;
  }
  ~Racer() { Stop(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> acted_{false};
  std::thread thread_;
};

// The events of an inotify watch on a directory, in order: 'C' an entry
// put in it, 'A' a change of the directory's own owner or mode.
class DirEvents {
 public:
  explicit DirEvents(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
  }
  ~DirEvents() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Read() {
    std::string out;
    alignas(struct inotify_event) char buf[8192];
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto *e = reinterpret_cast<const struct inotify_event *>(buf + off);
        if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) out += std::string("C") + (e->len != 0 ? e->name : "") + " ";
        if ((e->mask & IN_ATTRIB) != 0 && e->len == 0) out += 'A';
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_;
};

class RemoteHostileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
    if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the daemon is root's, the user uid 65534";
    kmsd_e2e::DaemonOptions o;
    o.users = "[alice]\npwd=Dir-pw\nowners=1\n";
    d_ = std::make_unique<kmsd_e2e::Daemon>(o);
    ASSERT_TRUE(d_->Start()) << d_->Log();
  }

  std::unique_ptr<kmsd_e2e::Daemon> d_;
};

// The user's home (0755) holds the copy of a root-only directory "vault"
// (0700 in the source, a 0644 file and a slow one in it). The destination
// has at vault's name a directory that is the user's own, or root's but
// open to everyone, or none yet: either way the run must close it before
// it writes into it, and the copy ends as the source's.
TEST_F(RemoteHostileDir, ADirectoryTheUserCanReadIsClosedBeforeTheDaemonWritesIntoIt) {
  struct Case {
    const char *what;
    bool exists;
    uid_t vault_owner;
  } cases[] = {{"the user's own directory", true, kUser},
               {"root's directory open to all", true, 0},
               {"a directory the run makes", false, 0}};
  int n = 0;
  for (const Case &c : cases) {
    for (const char *mode : {"cp", "sync"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      TempDir src;
      const std::string dst = "d" + std::to_string(++n);
      const std::string home = d_->root() + "/" + dst + "/home";
      ASSERT_TRUE(MakeTree(src.path(), {"home/", "home/vault/", {"home/vault/s", "SECRET s"},
                                        {"home/vault/big", "SECRET " + std::string(1 << 20, 'b')}}));
      ASSERT_EQ(chmod((src / "home/vault").c_str(), 0700), 0);
      ASSERT_EQ(lchown((src / "home").c_str(), kUser, kUser), 0);
      MakeDir(d_->root() + "/" + dst);
      MakeDir(home);
      ASSERT_EQ(lchown(home.c_str(), kUser, kUser), 0);
      if (c.exists) {
        MakeDir(home + "/vault", 0777);
        ASSERT_EQ(chmod((home + "/vault").c_str(), 0777), 0);
        ASSERT_EQ(lchown((home + "/vault").c_str(), c.vault_owner, c.vault_owner), 0);
      }
      std::atomic<bool> done{false};
      std::string seen;
      std::thread watch([&] {
        while (!done) {
          const std::string now = Exposed(home + "/vault", 0700);
          if (!now.empty()) seen = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + src.path(),
                                    "of=" + d_->Url(kAccount) + dst, "param=max_rate=3M"});
      done = true;
      watch.join();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(seen, "");
      const struct stat st = Lstat(home + "/vault");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(Lstat(home).st_uid, kUser);
      EXPECT_EQ(ReadFile(home + "/vault/s"), "SECRET s");
    }
  }
}

// flag=hardlinks: a root-only directory "vault" (0700) in the user's home
// gets a hard link "t" while a slow file in it is written. The user acts
// meanwhile: it puts a directory of its own where vault stands (the link
// must not be made in it while it is the user's), or a file of its own at
// the name of the first link (which must not be linked into vault, where
// the user could change what root reads).
TEST_F(RemoteHostileDir, HardLinksAreMadeOnlyInAClosedDirectoryAndOnlyToTheFileTheRunWrote) {
  struct Case {
    const char *what;
    const char *first;  // the first link of t's file
    bool swap_dir;      // else the first link's name is swapped
  } cases[] = {{"the user's directory put where the links go", "a/s", true},
               {"the user's file put at the first link's name", "home/s", false}};
  int n = 0;
  for (const Case &c : cases) {
    for (const char *mode : {"cp", "sync"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      TempDir src;
      const std::string dst = "h" + std::to_string(++n);
      const std::string home = d_->root() + "/" + dst + "/home";
      ASSERT_TRUE(MakeTree(src.path(), {"a/", "home/", "home/vault/", {c.first, "SECRET s"},
                                        {"home/vault/big", "SECRET " + std::string(1 << 20, 'b')}}));
      ASSERT_EQ(link((src / c.first).c_str(), (src / "home/vault/t").c_str()), 0);
      ASSERT_EQ(chmod((src / "home/vault").c_str(), 0700), 0);
      ASSERT_EQ(chmod((src / c.first).c_str(), 0600), 0);
      ASSERT_EQ(lchown((src / "home").c_str(), kUser, kUser), 0);
      MakeDir(d_->root() + "/" + dst);
      MakeDir(home);
      ASSERT_EQ(lchown(home.c_str(), kUser, kUser), 0);
      // The user's directory or file, ready outside the tree (a sync would
      // remove it from there) on the same file system.
      const std::string mine = d_->root() + "/mine" + std::to_string(n);
      if (c.swap_dir) {
        MakeDir(mine, 0777);
        ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
      } else {
        WriteFile(mine, "the user's", 0666);
      }
      ASSERT_EQ(lchown(mine.c_str(), kUser, kUser), 0);
      DirEvents events(mine);
      const std::string first = d_->root() + "/" + dst + "/" + c.first;
      Racer racer(
          [&] {
            struct stat st;
            return WritingInto(home + "/vault") && lstat(first.c_str(), &st) == 0 && st.st_uid == 0;
          },
          [&] {
            if (c.swap_dir) rename((home + "/vault").c_str(), (home + "/old").c_str());
            rename(mine.c_str(), c.swap_dir ? (home + "/vault").c_str() : first.c_str());
          });
      const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + src.path(), "of=" + d_->Url(kAccount) + dst,
                                    "flag=hardlinks", "param=max_rate=3M"});
      ASSERT_TRUE(racer.Stop()) << "the run ended before the user could act: " << r.err;
      if (c.swap_dir) {
        // Taken from the user ('A') before anything is put in it ('C').
        const std::string seen = events.Read();
        EXPECT_EQ(seen.find('C') == std::string::npos || seen.find('A') < seen.find('C'), true) << seen;
      } else {
        struct stat st;
        const bool linked = lstat((home + "/vault/t").c_str(), &st) == 0;
        EXPECT_FALSE(linked && st.st_uid == kUser) << "the user's file is linked into the vault";
        EXPECT_EQ(r.status, 2) << r.err;
      }
      EXPECT_EQ(Lstat(home + "/vault").st_uid, 0u);
      EXPECT_EQ(Lstat(home + "/vault").st_mode & 07777, 0700u);
    }
  }
}

// A daemon destination whose recursive listing (flag a_rdir) names "a"
// twice, as a directory and as a link to a directory outside its tree,
// where a directory "a" holds an older copy of the source's file. The run
// cannot put the source's directory in the link's place: in every mode
// that lists the destination, that failure is printed and counted in the exit status, and
// nothing is written through the link.
TEST(RemoteHostileListing, ADirectoryListedAlsoAsALinkFailsTheRunInEveryMode) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  TempDir t;
  MakeDir(t / "outside");
  MakeDir(t / "src");
  // Stat lines: name, link, type, mode, mode_alt, size, ctime, mtime,
  // atime, uid, gid, nlink, reserved, inode, device, attributes.
  const std::string dir_line = "D a\\t\\t1\\t41ed\\t0\\t0\\t0\\t3e8\\t0\\t0\\t0\\t2\\t0\\t9\\t1\\t\\n";
  const std::string link_line = "F a\\t" + (t / "outside") + "\\t101\\ta1ff\\t0\\t0\\t0\\t3e8\\t0\\t0\\t0\\t1\\t0\\ta\\t1\\t\\n";
  kmsd_e2e::DaemonOptions o;
  // The whole stream: the root's block, a's (empty), the count, the end.
  o.test = "rdir_prefix=O /\\n" + dir_line + link_line + "E 0\\rO /a\\nE 0\\rX 0\\r\\r";
  kmsd_e2e::Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(MakeTree(t / "src", {"a/", {"a/y", "new data"}}));
  int n = 0;
  // (cp lists no destination: the lie does not reach it.)
  for (const char *mode : {"copy_diff_size_date", "copy_newer", "sync"}) {
    SCOPED_TRACE(mode);
    const std::string dst = "up" + std::to_string(n++);
    MakeDir(d.root() + "/" + dst);
    ASSERT_TRUE(MakeTree(d.root() + "/" + dst, {"a/", {"a/y", "old"}}));
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d.root() + "/" + dst + "/a/y").c_str(), old_times, 0), 0);
    const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + d.Url() + dst,
                                  "flag=a_rdir", "level=err"});
    EXPECT_NE(r.err.find(" error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(PathExists(t / "outside/y"), false);
    EXPECT_TRUE(S_ISDIR(Lstat(d.root() + "/" + dst + "/a").st_mode));
  }
}

// A daemon that lists a file at 100,000 bytes and serves it whole at
// 3,000,000 (as a file growing on it during the run would): in every mode
// the file is "changed during the copy", nothing of it is written, and the
// run exits 2. Its listing says the file's own time and inode.
TEST(RemoteHostileListing, AFileServedAtAnotherSizeThanListedIsChangedInEveryMode) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  if (!kmsd_e2e::Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  TempDir t;
  // Made first, for its time and inode; moved into the daemon's root.
  const std::string big = t / "big";
  WriteFile(big, std::string(3000000, 'b'));
  const struct stat st = Lstat(big);
  char line[256];
  snprintf(line, sizeof line, "F big\\t\\t2\\t81a4\\t0\\t100000\\t0\\t%llx\\t0\\t0\\t0\\t1\\t0\\t%llx\\t1\\t\\n",
           (unsigned long long)st.st_mtime, (unsigned long long)st.st_ino);
  kmsd_e2e::DaemonOptions o;
  o.test = std::string("rdir_prefix=O /\\n") + line + "E 0\\rX 0\\r\\r";
  kmsd_e2e::Daemon d(o);
  ASSERT_EQ(0, rename(big.c_str(), (d.root() + "/big").c_str()));
  ASSERT_TRUE(d.Start()) << d.Log();
  int n = 0;
  for (const char *mode : {"cp", "copy_diff_size_date", "copy_newer", "sync"}) {
    SCOPED_TRACE(mode);
    const std::string dst = t / ("d" + std::to_string(n++));
    const KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + d.Url(), "of=" + dst, "flag=i_rdir"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("i_read [/big] error: changed during the copy")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("last_errno=2")) << r.err;
    EXPECT_FALSE(PathExists(dst + "/big"));
  }
}

}  // namespace
}  // namespace remote_hostile_dir_e2e
