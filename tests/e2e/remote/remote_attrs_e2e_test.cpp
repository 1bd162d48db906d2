// Attributes with one side on a kmsd, uploads (lr) and downloads (rl): an
// extended attribute rewritten with as many bytes, an existing destination
// root (a directory below the daemon's root, and the daemon's root itself),
// set-ID bits across a change of owner, and POSIX ACLs under flag=acl.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
}  // namespace remote_attrs_e2e
