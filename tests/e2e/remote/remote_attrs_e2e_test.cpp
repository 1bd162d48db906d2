// Attributes with one side on a kmsd, uploads (lr) and downloads (rl): an
// extended attribute rewritten with as many bytes, an existing destination
// root (a directory below the daemon's root, and the daemon's root itself),
// set-ID bits across a change of owner, and POSIX ACLs under flag=acl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace remote_attrs_e2e {
namespace {

using namespace remote_e2e;

constexpr uid_t kNobody = 65534;
constexpr long long kT0 = 1000000000;
constexpr Combo kCombos[] = {Combo::kLR, Combo::kRL};

// The shared daemons of the remote suites (kmp, lz4; an owners=1 user).
class RemoteAttrs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string failed;
    d_ = Daemons::Get(false, &failed);
    ASSERT_NE(d_, nullptr) << failed;
  }
  // Fresh sides of combination c; both directories made.
  void Sides(Combo c, Side *s, Side *d) {
    d_->Layout(c, kKmpLz4, "", s, d);
    MakeDir(s->local);
    MakeDir(d->local);
  }
  Daemons *d_ = nullptr;
};

TEST_F(RemoteAttrs, SameSizeXattrChangeArrivesByTheNextSync) {
  for (Combo c : kCombos) {
    Side s, d;
    Sides(c, &s, &d);
    if (!SetX(s.local, "user.probe", "1")) GTEST_SKIP() << "no user extended attributes on " << s.local;
    ASSERT_EQ(lremovexattr(s.local.c_str(), "user.probe"), 0);
    ASSERT_TRUE(MakeTree(s.local, {{"f", "data"}, "sub/"}));
    ASSERT_TRUE(SetX(s.local + "/f", "user.k", "aaaaa"));
    ASSERT_TRUE(SetX(s.local + "/sub", "user.big", std::string(3000, 'a')));
    KmcpResult r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "flag=xattr"});
    ASSERT_EQ(r.status, 0) << ComboName(c) << r.err;
    ASSERT_EQ(GetX(d.local + "/f", "user.k"), "aaaaa") << ComboName(c);
    ASSERT_TRUE(SetX(s.local + "/f", "user.k", "bbbbb"));
    ASSERT_TRUE(SetX(s.local + "/sub", "user.big", std::string(3000, 'b')));
    r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "flag=xattr,file_ops"});
    EXPECT_EQ(r.status, 0) << ComboName(c) << r.err;
    EXPECT_EQ(Normalise(r.out, s, d), "V DST/f\nV DST/sub\n") << ComboName(c);
    EXPECT_EQ(GetX(d.local + "/f", "user.k"), "bbbbb") << ComboName(c);
    EXPECT_EQ(GetX(d.local + "/sub", "user.big"), std::string(3000, 'b')) << ComboName(c);
  }
}

TEST_F(RemoteAttrs, ExistingRootTakesTheSourceRootsModeAndTimes) {
  for (Combo c : kCombos) {
    Side s, d;
    Sides(c, &s, &d);
    ASSERT_TRUE(MakeTree(s.local, {{"f", "x"}}));
    ASSERT_EQ(chmod(s.local.c_str(), 0700), 0);
    ASSERT_EQ(chmod(d.local.c_str(), 0755), 0);
    SetMtime(s.local + "/f", kT0);
    SetMtime(s.local, kT0);
    KmcpResult r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg});
    EXPECT_EQ(r.status, 0) << ComboName(c) << r.err;
    EXPECT_EQ(Lstat(d.local).st_mode & 07777, 0700u) << ComboName(c);
    EXPECT_EQ(Lstat(d.local).st_mtime, kT0) << ComboName(c);
    r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "flag=file_ops"});
    EXPECT_EQ(r.out, "") << ComboName(c);
  }
}

// The destination is the daemon's own root (a daemon without a user table,
// which acts as itself and keeps owners).
TEST_F(RemoteAttrs, DaemonRootItselfTakesTheSourceRootsMode) {
  kmsd_e2e::DaemonOptions o;
  kmsd_e2e::Daemon daemon(o);
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  TempDir t;
  MakeDir(t / "src", 0700);
  ASSERT_TRUE(MakeTree(t / "src", {{"f", "x"}}));
  SetMtime(t / "src/f", kT0);
  SetMtime(t / "src", kT0);
  ASSERT_EQ(chmod(daemon.root().c_str(), 0755), 0);
  const std::string url = "kmp://127.0.0.1:" + std::to_string(daemon.port()) + "/";
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lstat(daemon.root()).st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(daemon.root()).st_mtime, kT0);
  EXPECT_EQ(ReadFile(daemon.root() + "/f"), "x");
}

TEST_F(RemoteAttrs, SetIdBitsSurviveAChangeOfOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries another owner";
  for (Combo c : kCombos) {
    Side s, d;
    Sides(c, &s, &d);
    ASSERT_TRUE(MakeTree(s.local, {{"f", "12345"}}));
    ASSERT_TRUE(MakeTree(d.local, {{"f", "12345"}}));
    ASSERT_EQ(chown((s.local + "/f").c_str(), kNobody, kNobody), 0);
    for (const Side *side : {&s, &d}) {
      ASSERT_EQ(chmod((side->local + "/f").c_str(), 04755), 0);
      SetMtime(side->local + "/f", kT0);
    }
    KmcpResult r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg});
    EXPECT_EQ(r.status, 0) << ComboName(c) << r.err;
    EXPECT_EQ(Lstat(d.local + "/f").st_uid, kNobody) << ComboName(c);
    EXPECT_EQ(Lstat(d.local + "/f").st_mode & 07777, 04755u) << ComboName(c);
  }
}

TEST_F(RemoteAttrs, AclFlagCarriesAccessAndDefaultAcls) {
  for (Combo c : kCombos) {
    Side s, d;
    Sides(c, &s, &d);
    const std::string acl = PosixAclValue(kNobody, 4);
    ASSERT_TRUE(MakeTree(s.local, {{"f", "data"}, "d/"}));
    if (!SetX(s.local + "/f", "system.posix_acl_access", acl)) GTEST_SKIP() << "no POSIX ACLs on " << s.local;
    ASSERT_TRUE(SetX(s.local + "/d", "system.posix_acl_default", acl));
    KmcpResult r = RunKmcp({"mode=sync", "if=" + s.arg, "of=" + d.arg, "flag=acl"});
    EXPECT_EQ(r.status, 0) << ComboName(c) << r.err;
    EXPECT_EQ(GetX(d.local + "/f", "system.posix_acl_access"), acl) << ComboName(c);
    EXPECT_EQ(GetX(d.local + "/d", "system.posix_acl_default"), acl) << ComboName(c);
  }
}

// Entries a run that copies ACLs makes on a daemon, inside a directory
// whose default ACL would hand them one, end with exactly the source's ACLs
// (none, or their own): small and large files, an empty one, a FIFO, a
// directory and what goes in it; in sync and cp, up and between daemons. A
// daemon that makes its entries without what they inherit is sent no
// removal per entry; one without that request (as before it) gets the
// removals and ends the same.
TEST_F(RemoteAttrs, NewEntriesUnderADefaultAclEndWithTheSourcesAclsWithoutARemovalPerEntry) {
  struct Case {
    const char *what;
    const char *mode;
    bool rr;        // the source on the daemon too, else local
    bool older;     // the daemon answers the drop request as unsupported
  } cases[] = {{"lr sync", "sync", false, false},
               {"rr cp", "cp", true, false},
               {"lr cp, older daemon", "cp", false, true}};
  const std::string acl = PosixAclValue(kNobody, 4);
  const std::string big(1536 * 1024, 'b');  // above the batched size: written through a file handle
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kmsd_e2e::DaemonOptions o;
    o.users = UserTable();
    o.log = "level=dbg";
    if (c.older) o.test = "unsupported_ioctl=10045";
    kmsd_e2e::Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    TempDir t;
    const std::string src = c.rr ? d.root() + "/src" : t / "src";
    const std::string dst = d.root() + "/dst";
    MakeDir(src);
    MakeDir(dst);
    ASSERT_TRUE(MakeTree(src, {"in/", {"in/f", "x"}, {"in/e", ""}, {"in/own", "o"}, "in/d/", {"in/d/g", "y"}}));
    WriteFile(src + "/in/big", big);
    ASSERT_EQ(mkfifo((src + "/in/p").c_str(), 0640), 0);
    ASSERT_TRUE(MakeTree(dst, {"in/"}));
    // The source's entries are made first: only own has an ACL of its own.
    if (!SetX(dst + "/in", "system.posix_acl_default", acl)) GTEST_SKIP() << "no POSIX ACLs on " << dst;
    ASSERT_TRUE(SetX(src + "/in", "system.posix_acl_default", acl));
    ASSERT_TRUE(SetX(src + "/in/own", "system.posix_acl_access", acl));
    const std::string in = c.rr ? DaemonUrl(d, false, "src", "pack=lz4") : src;
    const KmcpResult r =
        RunKmcp({"mode=" + std::string(c.mode), "if=" + in, "of=" + DaemonUrl(d, false, "dst", "pack=lz4"), "flag=acl"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"in/f", "in/e", "in/own", "in/big", "in/p", "in/d", "in/d/g"})
      EXPECT_EQ(GetX(dst + "/" + name, "system.posix_acl_access"), GetX(src + "/" + name, "system.posix_acl_access"))
          << name;
    for (const char *name : {"in", "in/d"})
      EXPECT_EQ(GetX(dst + "/" + name, "system.posix_acl_default"), GetX(src + "/" + name, "system.posix_acl_default"))
          << name;
    EXPECT_EQ(ReadFile(dst + "/in/big"), big);
    const std::string log = d.Log();
    size_t removals = 0;
    for (size_t at = log.find("removexattr ["); at != std::string::npos; at = log.find("removexattr [", at + 1))
      removals++;
    EXPECT_EQ(removals > 0, c.older) << removals << " removal requests\n" << log;
  }
}

}  // namespace
}  // namespace remote_attrs_e2e
