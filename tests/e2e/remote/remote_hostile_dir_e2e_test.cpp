// A root kmsd writing for an account that keeps owners (owners=1) into a
// tree where a user (uid 65534) holds a directory: the daemon must not put
// root-only data where that user can read it while the run fills the
// directory. A local tree is copied to the daemon (mode cp and sync); a
// slow file keeps the run in the directory while a watcher looks at it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kmsd/kmsd_daemon.h"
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

}  // namespace
}  // namespace remote_hostile_dir_e2e
