// A run, or its daemon, killed at the moments between a file's data, its
// extended attributes and ACLs, and its mode and name leaves every entry in
// its old or its new state, attributes included; an existing directory the
// run writes into keeps its mode, owner and set-ID bits the while. The run
// is held at each moment by a test hook (kmcp's KMCP_TEST_HOLD, the
// daemon's hold_request), killed there, and run again to the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "libkmsd/kmsd_proto.h"
#include "support/kmcp_run.h"

namespace killed_run_e2e {
namespace {

using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr const char *kUsers = "[full]\npwd=full-pw\nowners=1\n";

// An access ACL with a named user: owner rw-, user 1234 rw-, group r--,
// mask r--, other r-- (the kernel's little-endian form).
std::string AclValue() {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } e[] = {{0x01, 6, 0xffffffffu}, {0x02, 6, 1234}, {0x04, 4, 0xffffffffu}, {0x10, 4, 0xffffffffu}, {0x20, 4, 0xffffffffu}};
  std::string v("\x02\x00\x00\x00", 4);
  for (const auto &x : e) {
    const unsigned char b[8] = {(unsigned char)x.tag, (unsigned char)(x.tag >> 8), (unsigned char)x.perm,
                                (unsigned char)(x.perm >> 8), (unsigned char)x.id, (unsigned char)(x.id >> 8),
                                (unsigned char)(x.id >> 16), (unsigned char)(x.id >> 24)};
    v.append(reinterpret_cast<const char *>(b), 8);
  }
  return v;
}

std::string GetX(const std::string &path, const char *name) {
  char buf[512];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

bool SetX(const std::string &path, const char *name, const std::string &v) {
  return lsetxattr(path.c_str(), name, v.data(), v.size(), 0) == 0;
}

// Where a run is held, and what is killed there.
struct Hold {
  const char *kmcp;   // KMCP_TEST_HOLD moment, or nullptr
  int daemon_req;     // hold_request code, or 0
  unsigned daemon_sub;
  int daemon_nth;
};

enum class Kill { kKmcp, kDaemon };
enum class Dir { kLL, kLR, kRL, kRR };

class KilledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built";
    if (geteuid() != 0) GTEST_SKIP() << "owners and ACLs of other users need root";
    TempDir probe;
    WriteFile(probe / "f", "x");
    if (!SetX(probe / "f", "user.probe", "v") || !SetX(probe / "f", "system.posix_acl_access", AclValue()))
      GTEST_SKIP() << "this file system keeps no user attributes or ACLs";
  }

  // Starts a daemon with hold's [test] lines; nullptr after a failure.
  std::unique_ptr<Daemon> StartDaemon(const Hold &h) {
    DaemonOptions o;
    o.users = kUsers;
    if (h.daemon_req != 0)
      o.test = "hold_request=" + std::to_string(h.daemon_req) + "\nhold_sub=" + std::to_string(h.daemon_sub) +
               "\nhold_nth=" + std::to_string(h.daemon_nth);
    auto d = std::make_unique<Daemon>(o);
    chmod(d->dir().c_str(), 0755);
    if (!d->Start()) {
      ADD_FAILURE() << d->StartFailure();
      return nullptr;
    }
    return d;
  }

  std::string Url(const Daemon &d, const std::string &rel) const {
    return "kmp://full:full-pw@127.0.0.1:" + std::to_string(d.port()) + "/" + rel;
  }

  // Runs kmcp with args, held as h says, and kills it (and the daemon, when
  // asked, first) once it is held; a run that is never held ends by itself.
  KmcpResult RunKilled(const std::vector<std::string> &args, const Hold &h, Kill kill, Daemon *d,
                       const std::function<void()> &while_held = nullptr) {
    TempDir marks;
    const std::string mark = marks / "held";
    KmcpOptions opt;
    if (h.kmcp != nullptr) opt.env = {std::string("KMCP_TEST_HOLD=") + h.kmcp, "KMCP_TEST_HOLD_MARK=" + mark};
    opt.signal_after_ms = 0;
    opt.signal_to_send = SIGKILL;
    opt.signal_when = [&] {
      const bool held = h.kmcp != nullptr ? PathExists(mark)
                                          : d != nullptr && d->Log().find("test hook holds request") != std::string::npos;
      if (!held) return false;
      if (while_held) while_held();
      if (kill == Kill::kDaemon && d != nullptr) d->Stop(SIGKILL);
      return true;
    };
    const KmcpResult r = RunKmcp(args, opt);
    // A daemon that still holds a request would carry it out when it stops.
    if (d != nullptr && h.daemon_req != 0) d->Stop(SIGKILL);
    return r;
  }
};

// A file with a user attribute and an ACL over an older one, copied in
// every direction and killed at each moment: the name holds the old file
// with its old attribute, or the new one with all of its own.
TEST_F(KilledRun, AReplacedFileIsItsOldOrItsNewStateWithAttributesAtEveryMoment) {
  struct Case {
    const char *what;
    Dir dir;
    Hold hold;
    Kill kill;
  } cases[] = {
      {"local, data written", Dir::kLL, {"data", 0, 0, 0}, Kill::kKmcp},
      {"local, attributes on the new file", Dir::kLL, {"attrs", 0, 0, 0}, Kill::kKmcp},
      {"local, attributes by name", Dir::kLL, {"attr_item", 0, 0, 0}, Kill::kKmcp},
      {"download, attributes by name", Dir::kRL, {"attr_item", 0, 0, 0}, Kill::kKmcp},
      {"upload, data written, kmcp killed", Dir::kLR, {"data", 0, 0, 0}, Kill::kKmcp},
      {"upload, attributes on the new file, daemon killed", Dir::kLR, {"attrs", 0, 0, 0}, Kill::kDaemon},
      {"upload, attributes on the new file, kmcp killed", Dir::kLR, {"attrs", 0, 0, 0}, Kill::kKmcp},
      // The second batch of writes: where attributes went by name once the
      // small files' batch had named them.
      {"upload, batched attributes, daemon killed", Dir::kLR,
       {nullptr, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, 2}, Kill::kDaemon},
      {"daemon to daemon, batched attributes, daemon killed", Dir::kRR,
       {nullptr, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, 2}, Kill::kDaemon},
  };
  const std::string big(2 << 20, 'n');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Daemon> d = StartDaemon(c.hold);
    ASSERT_NE(nullptr, d);
    const std::string src = d->root() + "/src", dst = d->root() + "/dst";
    MakeDir(src);
    MakeDir(dst);
    for (const char *f : {"big", "small"}) {
      WriteFile(src + "/" + f, f == std::string("big") ? big : "new small data", 0644);
      ASSERT_TRUE(SetX(src + "/" + f, "user.k", "new"));
      ASSERT_TRUE(SetX(src + "/" + f, "system.posix_acl_access", AclValue()));
      WriteFile(dst + "/" + f, "old", 0644);
      ASSERT_TRUE(SetX(dst + "/" + f, "user.k", "old"));
    }
    const bool sr = c.dir == Dir::kRL || c.dir == Dir::kRR, dr = c.dir == Dir::kLR || c.dir == Dir::kRR;
    const std::vector<std::string> args = {"mode=cp", "if=" + (sr ? Url(*d, "src") : src),
                                           "of=" + (dr ? Url(*d, "dst") : dst), "flag=xattr", "level=err"};
    RunKilled(args, c.hold, c.kill, d.get());
    const std::string acl = GetX(src + "/big", "system.posix_acl_access");
    for (const char *f : {"big", "small"}) {
      SCOPED_TRACE(f);
      const std::string p = dst + "/" + f;
      if (ReadFile(p) == "old") {
        EXPECT_EQ("old", GetX(p, "user.k"));
        EXPECT_EQ("<none>", GetX(p, "system.posix_acl_access"));
      } else {
        EXPECT_EQ(ReadFile(src + "/" + f), ReadFile(p));
        EXPECT_EQ("new", GetX(p, "user.k")) << "named without its attribute";
        EXPECT_EQ(acl, GetX(p, "system.posix_acl_access")) << "named without its ACL";
        EXPECT_EQ(Lstat(src + "/" + f).st_mode, Lstat(p).st_mode);
      }
    }
    // The next run finishes what the killed one left.
    ASSERT_TRUE(d->Restart(""));
    const KmcpResult again = RunKmcp(args);
    EXPECT_EQ(0, again.status) << again.out << again.err;
    for (const char *f : {"big", "small"}) {
      EXPECT_EQ(ReadFile(src + "/" + f), ReadFile(dst + "/" + f)) << f;
      EXPECT_EQ("new", GetX(dst + "/" + f, "user.k")) << f;
      EXPECT_EQ(acl, GetX(dst + "/" + f, "system.posix_acl_access")) << f;
    }
  }
}

// A shared set-group-ID directory the destination already holds keeps its
// mode and owner while a cp writes into it, and after a kill at any of its
// writes: only a directory the run makes is private until its done step.
TEST_F(KilledRun, AnExistingSharedDirectoryKeepsItsModeAndOwnerWhileWrittenAndWhenKilled) {
  struct Case {
    const char *what;
    Dir dir;
    bool big;
    Hold hold;
    Kill kill;
  } cases[] = {
      {"local, a file's data written", Dir::kLL, true, {"data", 0, 0, 0}, Kill::kKmcp},
      {"upload, a file's data written, kmcp killed", Dir::kLR, true, {"data", 0, 0, 0}, Kill::kKmcp},
      {"upload, a file's data written, daemon killed", Dir::kLR, true, {"data", 0, 0, 0}, Kill::kDaemon},
      {"upload, small files batched, daemon killed", Dir::kLR, false,
       {nullptr, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, 1}, Kill::kDaemon},
      {"upload, small files batched, kmcp killed", Dir::kLR, false,
       {nullptr, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, 1}, Kill::kKmcp},
      {"daemon to daemon, small files batched, daemon killed", Dir::kRR, false,
       {nullptr, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, 1}, Kill::kDaemon},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Daemon> d = StartDaemon(c.hold);
    ASSERT_NE(nullptr, d);
    const std::string src = d->root() + "/src", dst = d->root() + "/dst";
    for (const std::string &root : {src, dst}) {
      MakeDir(root);
      MakeDir(root + "/shared");
      ASSERT_EQ(0, chown((root + "/shared").c_str(), 1000, 100));
      ASSERT_EQ(0, chmod((root + "/shared").c_str(), 02775));
    }
    WriteFile(src + "/shared/f", c.big ? std::string(2 << 20, 'd') : "small");
    const bool sr = c.dir == Dir::kRL || c.dir == Dir::kRR, dr = c.dir == Dir::kLR || c.dir == Dir::kRR;
    const std::vector<std::string> args = {"mode=cp", "if=" + (sr ? Url(*d, "src") : src),
                                           "of=" + (dr ? Url(*d, "dst") : dst), "level=err"};
    auto expect_kept = [&](const char *when) {
      const struct stat st = Lstat(dst + "/shared");
      EXPECT_EQ(02775u, st.st_mode & 07777) << when;
      EXPECT_EQ(1000u, st.st_uid) << when;
      EXPECT_EQ(100u, st.st_gid) << when;
    };
    RunKilled(args, c.hold, c.kill, d.get(), [&] { expect_kept("while held"); });
    expect_kept("after the kill");
  }
}

}  // namespace
}  // namespace killed_run_e2e
