// How a sync updates a changed file block by block, locally and on a
// daemon: the new version is built beside the old one and renamed over it
// only once whole, so a run killed or stopped at any moment leaves every
// file old or new; the owner of a read-only file can have it updated; the
// rate limit paces the update; and a disk without room for the second copy
// fails the file with the disk-full class, keeping the old one.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_replace.h"
#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace block_update_e2e {
namespace {

using namespace remote_e2e;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr long long kOld = 1000000000;
constexpr long long kNew = 1100000000;
constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// new with one byte in every step bytes changed, cut or extended to size.
std::string Edited(const std::string &base, size_t step, size_t size, unsigned seed) {
  std::string s = base;
  for (size_t i = seed % step; i < s.size(); i += step) s[i] = static_cast<char>(~s[i]);
  s.resize(size, static_cast<char>('a' + seed % 26));
  return s;
}

// Names of temporaries, and of anything else, in dir.
size_t Temporaries(const std::string &dir) {
  size_t n = 0;
  for (const std::string &name : DirNames(dir)) n += os_replace_is_tmp(name.c_str()) ? 1 : 0;
  return n;
}

// The old and new versions of a changed tree: big files whose blocks
// mostly stay (longer, shorter, same size) and small ones.
struct Versions {
  std::map<std::string, std::string> old_data, new_data;

  Versions() {
    const std::string a = Pattern(1536 * kKiB, 1);
    const std::string b = Pattern(1 * kMiB, 2);
    old_data["grows"] = a.substr(0, 300 * kKiB);
    new_data["grows"] = Edited(a, 100 * kKiB, a.size(), 3);
    old_data["same"] = b;
    new_data["same"] = Edited(b, 300 * kKiB, b.size(), 4);
    old_data["shrinks"] = Edited(a, 200 * kKiB, 900 * kKiB, 5);
    new_data["shrinks"] = a.substr(0, 600 * kKiB);
    for (int i = 0; i < 4; i++) {
      const std::string n = "small" + std::to_string(i);
      old_data[n] = Pattern(3 * kKiB + 1000 * i, 10 + i);
      new_data[n] = Edited(old_data[n], 777, old_data[n].size() + 50 * i, 20 + i);
    }
  }

  // src holds the new versions, dst the old ones (distinct times, so every
  // file is updated).
  void Make(const std::string &src, const std::string &dst) const {
    for (const auto &[name, data] : new_data) {
      WriteFile(src + "/" + name, data);
      SetMtime(src + "/" + name, kNew);
    }
    for (const auto &[name, data] : old_data) {
      WriteFile(dst + "/" + name, data);
      SetMtime(dst + "/" + name, kOld);
    }
  }

  // Every file of dst is its old or its new version; no other entry but
  // temporaries.
  void ExpectOldOrNew(const std::string &dst, size_t *updated) const {
    *updated = 0;
    for (const std::string &name : DirNames(dst)) {
      if (os_replace_is_tmp(name.c_str())) continue;
      const auto o = old_data.find(name);
      ASSERT_NE(o, old_data.end()) << "stray entry " << name;
      const std::string now = ReadFile(dst + "/" + name);
      const bool is_new = now == new_data.at(name);
      EXPECT_TRUE(now == o->second || is_new) << name << " is neither old nor new (" << now.size() << " bytes)";
      *updated += is_new ? 1 : 0;
    }
  }
};

enum class Kill { kClientKill, kClientTerm, kDaemonKill };

// The destination tree of a case: t/dst, or for a remote destination the
// tree of a daemon started here (*d). *skip says why a daemon case cannot
// run here; a daemon that does not start is a fatal failure (the caller
// checks HasFatalFailure).
void StartDestination(Combo combo, const TempDir &t, std::unique_ptr<Daemon> *d, std::string *dst,
                      std::string *skip) {
  *dst = t / "dst";
  if (!DstRemote(combo)) return;
  *skip = RemoteUnavailable(false);
  if (!skip->empty()) return;
  DaemonOptions o;
  o.users = UserTable();
  *d = std::make_unique<Daemon>(o);
  ASSERT_TRUE((*d)->Start()) << (*d)->Log();
  *dst = (*d)->root() + "/tree";
}

// A sync of a changed tree, slowed by the rate limit, is interrupted at a
// few moments: the client killed or stopped, or the destination daemon
// killed. Afterwards every destination file is old or new (never a mix),
// a stopped local run leaves no temporary, and the next sync makes the tree
// the source's (temporaries gone).
TEST(BlockUpdate, AnInterruptedSyncLeavesEveryFileOldOrNewAndTheNextSyncFinishes) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *name;
    Combo combo;
    Kill kill;
    int after_ms;
    const char *rate;  // the run lasts a second at least (up to twice the rate passes unpaced)
  } cases[] = {
      {"local, client SIGKILL early", Combo::kLL, Kill::kClientKill, 250, "2M"},
      {"local, client SIGKILL later", Combo::kLL, Kill::kClientKill, 600, "2M"},
      {"local, client SIGTERM", Combo::kLL, Kill::kClientTerm, 450, "2M"},
      // The daemon copies the old data itself: only the new blocks are paced.
      {"to a daemon, client SIGKILL", Combo::kLR, Kill::kClientKill, 450, "1M"},
      {"to a daemon, client SIGTERM", Combo::kLR, Kill::kClientTerm, 600, "1M"},
      {"to a daemon, daemon SIGKILL", Combo::kLR, Kill::kDaemonKill, 450, "1M"},
  };
  const Versions v;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::unique_ptr<Daemon> d;
    std::string dst, skip;
    StartDestination(c.combo, t, &d, &dst, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_FALSE(HasFatalFailure());
    MakeDir(t / "src");
    MakeDir(dst);
    v.Make(t / "src", dst);
    auto url = [&] { return d ? DaemonUrl(*d, false, "tree", "pack=lz4") : dst; };

    KmcpOptions o;
    o.signal_to_send = c.kill == Kill::kClientTerm ? SIGTERM : SIGKILL;
    // With the daemon gone the client is killed a little later, whatever it
    // is doing then.
    o.signal_after_ms = c.kill == Kill::kDaemonKill ? c.after_ms + 1500 : c.after_ms;
    // The client is stopped inside an update (its temporary is there), not
    // in a start-up that a loaded machine made long.
    if (c.kill != Kill::kDaemonKill) o.signal_when = [&] { return Temporaries(dst) > 0; };
    std::thread killer;
    if (c.kill == Kill::kDaemonKill) {
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
        d->Stop(SIGKILL);
      });
    }
    // Small blocks: the paced writes come in many steps, and files above
    // half a block take the block-update path on a daemon too.
    KmcpResult r =
        RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + url(), std::string("param=max_rate=") + c.rate, "bs=128k"}, o);
    if (killer.joinable()) killer.join();
    EXPECT_NE(r.status, 0) << "the run ended before the interruption";
    size_t updated = 0;
    v.ExpectOldOrNew(dst, &updated);
    if (c.kill == Kill::kClientTerm) {
      EXPECT_EQ(r.signal, 0) << "a stop is a clean end";
      // A daemon keeps a write whose drop did not reach it (a stop cuts the
      // network waits) with the parked context, for a while; the next
      // run's listing removes it.
      if (!d) {
        EXPECT_EQ(Temporaries(dst), 0u);
      }
    }
    if (c.kill == Kill::kDaemonKill) {
      ASSERT_TRUE(d->Start()) << d->Log();
    }
    r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + url()});
    EXPECT_EQ(r.status, 0) << r.err << (d ? d->Log() : "");
    EXPECT_EQ(SnapshotTree(dst), SnapshotTree(t / "src"));
  }
}

// A plain user's read-only file (0444) that changed is updated: the new
// version is written beside it and renamed over it, which takes the
// directory's permission only. Locally as uid 65534, and on a daemon for a
// user without owners=1 (acting as uid 65534).
TEST(BlockUpdate, APlainUsersReadOnlyFileIsUpdated) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  for (const Combo combo : {Combo::kLL, Combo::kLR}) {
    SCOPED_TRACE(ComboName(combo));
    TempDir t;
    std::unique_ptr<Daemon> d;
    std::string dst = t / "dst";
    std::string to = dst;
    if (DstRemote(combo)) {
      const std::string why = RemoteUnavailable(false);
      if (!why.empty()) GTEST_SKIP() << why;
      DaemonOptions o;
      o.users = "[plain]\npwd=plain-pw\nuid=65534\ngid=65534\n";
      d = std::make_unique<Daemon>(o);
      ASSERT_TRUE(d->Start()) << d->Log();
      dst = d->root() + "/tree";
      to = "kmp://plain:plain-pw@127.0.0.1:" + std::to_string(d->port()) + "/tree";
    }
    MakeDir(t / "src");
    MakeDir(dst);
    // Big enough for the file-data path on a daemon.
    const std::string old = Pattern(3 * kMiB, 7);
    const std::string now = Edited(old, 100 * kKiB, old.size(), 8);
    WriteFile(t / "src/ro", now, 0444);
    SetMtime(t / "src/ro", kNew);
    WriteFile(dst + "/ro", old, 0444);
    SetMtime(dst + "/ro", kOld);
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    ASSERT_EQ(system(("chown -R 65534:65534 " + t.path() + " " + dst).c_str()), 0);
    KmcpOptions o;
    o.as_nobody = !d;
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + to}, o);
    EXPECT_EQ(r.status, 0) << r.err << (d ? d->Log() : "");
    EXPECT_EQ(r.err.find("Access denied"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(dst + "/ro") == now);
    EXPECT_EQ(Lstat(dst + "/ro").st_mode & 07777, 0444u);
    EXPECT_EQ(Lstat(dst + "/ro").st_uid, 65534u);
    EXPECT_EQ(Temporaries(dst), 0u);
  }
}

// param=max_rate paces every byte a block update writes: the changed
// blocks (2 MiB, every block changed, at 2 MiB/s) and the unchanged data
// the new version starts from (2 MiB with one block changed, at 4 MiB/s:
// a daemon copies the old data itself, once a block differs), each
// taking most of its time at the rate at least, locally and to a daemon.
TEST(BlockUpdate, TheRateLimitPacesTheChangedBlocksAndTheCopyOfTheUnchangedData) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *what;
    unsigned seed;
    bool every_block;  // else one byte in the middle changes
    const char *rate;
    long min_ms;
  } cases[] = {
      {"2 MiB at 2 MiB/s", 9, true, "2M", 700},
      {"2 MiB at 4 MiB/s", 11, false, "4M", 450},
  };
  for (const auto &c : cases) {
    for (const Combo combo : {Combo::kLL, Combo::kLR}) {
      SCOPED_TRACE(std::string(c.what) + " " + ComboName(combo));
      TempDir t;
      std::unique_ptr<Daemon> d;
      std::string dst, skip;
      StartDestination(combo, t, &d, &dst, &skip);
      if (!skip.empty()) GTEST_SKIP() << skip;
      ASSERT_FALSE(HasFatalFailure());
      const std::string to = d ? DaemonUrl(*d, false, "tree", "pack=none") : dst;
      MakeDir(t / "src");
      MakeDir(dst);
      const std::string old = Pattern(2 * kMiB, c.seed);
      std::string now = old;
      if (c.every_block) now = Edited(old, 4 * kKiB, old.size(), 10);
      else now[kMiB] = static_cast<char>(~now[kMiB]);
      WriteFile(t / "src/f", now);
      SetMtime(t / "src/f", kNew);
      WriteFile(dst + "/f", old);
      SetMtime(dst + "/f", kOld);
      const auto start = std::chrono::steady_clock::now();
      const KmcpResult r =
          RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + to, std::string("param=max_rate=") + c.rate});
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFile(dst + "/f") == now);
      EXPECT_GE(ms, c.min_ms) << c.what;
    }
  }
}

// A hash sync of an unchanged file moves only block lists: with max_rate
// it is not held back by the size of the file, while one changed block
// still has the whole new version paced, locally and to a daemon (which
// copies the old data once a block differs). Judged against each other in
// the same run: 8 MiB at 2 MiB/s take 4 s of waiting when paced (2.8 s at
// least, however loaded the machine), on top of the hashing both runs do;
// the unchanged file saves most of those seconds, whatever the hashing
// costs on the machine.
TEST(BlockUpdate, AnUnchangedFileIsNotPacedByItsSizeAndAChangedOneIs) {
  SKIP_WITHOUT_KMCP();
  const struct {
    const char *what;
    bool change;
  } cases[] = {
      {"8 MiB, one block changed, at 2 MiB/s", true},
      {"8 MiB unchanged at 2 MiB/s", false},
  };
  for (const Combo combo : {Combo::kLL, Combo::kLR}) {
    long paced_ms = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + ComboName(combo));
      TempDir t;
      std::unique_ptr<Daemon> d;
      std::string dst, skip;
      StartDestination(combo, t, &d, &dst, &skip);
      if (!skip.empty()) GTEST_SKIP() << skip;
      ASSERT_FALSE(HasFatalFailure());
      const std::string to = d ? DaemonUrl(*d, false, "tree", "pack=none") : dst;
      MakeDir(t / "src");
      MakeDir(dst);
      const std::string old = Pattern(8 * kMiB, 13);
      std::string now = old;
      if (c.change) now[5 * kMiB] = static_cast<char>(~now[5 * kMiB]);
      WriteFile(t / "src/f", now);
      SetMtime(t / "src/f", kNew);
      WriteFile(dst + "/f", old);
      SetMtime(dst + "/f", kNew);
      const auto start = std::chrono::steady_clock::now();
      const KmcpResult r =
          RunKmcp({"mode=sync_diff_size_date_hash", "if=" + (t / "src"), "of=" + to, "param=max_rate=2M"});
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFile(dst + "/f") == now);
      if (c.change) {
        paced_ms = ms;
        EXPECT_GE(ms, 2800) << c.what;
      } else {
        EXPECT_GE(paced_ms - ms, 2000) << c.what << ": " << ms << " ms against " << paced_ms << " ms paced";
      }
    }
  }
}

// A destination without room for the update's second copy: the file fails
// with the disk-full class (exit 5) and the old copy stays byte for byte,
// with no temporary left; locally and on a daemon. Needs a small file
// system of its own (a tmpfs in a mount namespace of a child, which starts
// the daemon too).
TEST(BlockUpdate, NoRoomForTheNewVersionFailsTheFileAndKeepsTheOld) {
  SKIP_WITHOUT_KMCP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  for (const Combo combo : {Combo::kLL, Combo::kLR}) {
    SCOPED_TRACE(ComboName(combo));
    if (DstRemote(combo)) {
      const std::string why = RemoteUnavailable(false);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    TempDir t;
    MakeDir(t / "src");
    const std::string old = Pattern(3 * kMiB, 11);
    const std::string now = Edited(old, 1 * kMiB, old.size(), 12);
    WriteFile(t / "src/f", now);
    SetMtime(t / "src/f", kNew);
    // The child's exit codes.
    enum { kOk = 0, kStatus = 1, kOldChanged = 2, kLeftovers = 3, kNoDaemon = 4, kNoMount = 10 };
    const ChildEnd end = RunInChild([&]() -> int {
      DaemonOptions o;
      o.users = UserTable();
      std::unique_ptr<Daemon> d = DstRemote(combo) ? std::make_unique<Daemon>(o) : nullptr;
      const std::string dst = d ? d->root() + "/tree" : t / "dst";
      MakeDir(dst);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=4m") != 0)
        return kNoMount;
      WriteFile(dst + "/f", old);
      SetMtime(dst + "/f", kOld);
      int rc = kOk;
      if (d && !d->Start()) rc = kNoDaemon;
      const std::string to = d ? DaemonUrl(*d, false, "tree", "pack=lz4") : dst;
      const KmcpResult r = rc == kOk ? RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + to}) : KmcpResult{};
      if (rc == kOk && (r.status != 5 || r.err.find("/f]") == std::string::npos)) {
        fprintf(stderr, "status %d: %s\n", r.status, r.err.c_str());
        rc = kStatus;
      }
      if (rc == kOk && ReadFile(dst + "/f") != old) rc = kOldChanged;
      if (rc == kOk && DirNames(dst) != std::vector<std::string>{"f"}) rc = kLeftovers;
      if (d) d->Stop(SIGKILL);
      umount2(dst.c_str(), MNT_DETACH);
      return rc;
    });
    if (end == ChildEnd::Exited(kNoMount)) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_EQ(end, ChildEnd::Exited(kOk))
        << "1: exit status or message, 2: old copy changed, 3: leftovers, 4: daemon did not start";
  }
}


// A file whose blocks all compare equal is not rebuilt: a hash sync of an
// unchanged file, and a sync of a file whose time alone changed, keep its
// inode and set its times; a file with one block changed is rebuilt
// beside it and takes the source's data. In every direction; no temporary
// stays.
TEST(BlockUpdate, AFileWhoseBlocksAllCompareEqualKeepsItsInodeAndTakesOnlyItsTimes) {
  SKIP_WITHOUT_KMCP();
  const std::string why = RemoteUnavailable(false);
  const std::string data = Pattern(3 * kMiB, 31);
  const struct {
    const char *name;
    const char *mode;
    long long src_time;        // the source's time (the destination's is kOld)
    bool edit;                 // one block of the source differs
    bool same_inode;
  } cases[] = {
      {"hash sync, unchanged", "sync_diff_size_date_hash", kOld, false, true},
      {"hash sync, time changed", "sync_diff_size_date_hash", kNew, false, true},
      {"sync, time changed", "sync", kNew, false, true},
      {"sync, one block changed", "sync", kNew, true, false},
  };
  for (const Combo combo : {Combo::kLL, Combo::kLR, Combo::kRL, Combo::kRR}) {
    if (combo != Combo::kLL && !why.empty()) {
      GTEST_SKIP() << why;
    }
    std::string daemons_why;
    Daemons *ds = combo != Combo::kLL ? Daemons::Get(false, &daemons_why) : nullptr;
    if (combo != Combo::kLL) {
      ASSERT_NE(ds, nullptr) << daemons_why;
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(ComboName(combo)) + ": " + c.name);
      TempDir t;
      Side src{t / "src", t / "src", {}}, dst{t / "dst", t / "dst", {}};
      if (ds != nullptr) ds->Layout(combo, kKmpLz4, "", &src, &dst);
      MakeDir(src.local);
      MakeDir(dst.local);
      WriteFile(src.local + "/f", c.edit ? Edited(data, 2 * kMiB, data.size(), 32) : data);
      SetMtime(src.local + "/f", c.src_time);
      WriteFile(dst.local + "/f", data);
      SetMtime(dst.local + "/f", kOld);
      const ino_t was = Lstat(dst.local + "/f").st_ino;
      const KmcpResult r = RunKmcp({"mode=" + std::string(c.mode), "if=" + src.arg, "of=" + dst.arg});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFile(dst.local + "/f") == ReadFile(src.local + "/f"));
      EXPECT_EQ(Lstat(dst.local + "/f").st_mtime, c.src_time);
      if (c.same_inode) {
        EXPECT_EQ(Lstat(dst.local + "/f").st_ino, was) << "the unchanged file was rebuilt";
      }
      EXPECT_EQ(DirNames(dst.local), std::vector<std::string>{"f"});
    }
  }
}

}  // namespace
}  // namespace block_update_e2e
