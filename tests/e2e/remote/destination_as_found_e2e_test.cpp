// What a run finds at its destination, crossed with the mode, the side
// combination and the account: a confined account (a daemon user with its
// own uid, or a local run by that uid) updates, replaces and removes every
// entry the system lets its identity change, as a root-equivalent account
// does, and every run removes the temporaries an interrupted run left in
// the directories it writes into, whatever their mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace destination_as_found_e2e {
namespace {

using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

// The confined identity: the one a local run as nobody has too.
constexpr uint32_t kUid = 65534;
constexpr uint32_t kGid = 65534;
// Another user, owner of a file in the account's own directory.
constexpr uint32_t kOther = 2345;

constexpr const char *kStale[] = {"top/.kmcp~000000000a01~", "top/.kmcp~000000000a02~", "top/sub/.kmcp~000000000a03~",
                                  "top/sub/.kmcp~000000000a04~"};

enum class Dir { kLL, kLR, kRL, kRR };
const char *DirName(Dir d) {
  switch (d) {
    case Dir::kLL: return "ll";
    case Dir::kLR: return "lr";
    case Dir::kRL: return "rl";
    case Dir::kRR: return "rr";
  }
  return "?";
}
bool DstRemote(Dir d) { return d == Dir::kLR || d == Dir::kRR; }
bool SrcRemote(Dir d) { return d == Dir::kRL || d == Dir::kRR; }

void SetTimes(const std::string &path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

void Own(const std::string &path, uint32_t uid, uint32_t gid) {
  ASSERT_EQ(0, lchown(path.c_str(), uid, gid)) << path;
}

struct Case {
  const char *mode;
  bool removes;  // entries the source lacks go
};

// Every mode replaces what differs (copy_no_overwrite is cp's other name).
const Case kModes[] = {
    {"cp", false}, {"copy_no_overwrite", false}, {"copy_newer", true}, {"sync", true}, {"sync_diff_size_date_hash", true},
};

// One daemon serves the source trees (user "full") and the destination
// trees (users "full", owners=1, and "conf", confined to kUid); a local
// side lies in the same export, so that one tree serves every combination.
class DestinationAsFound : public ::testing::TestWithParam<std::tuple<Case, Dir, bool>> {
 protected:
  static void SetUpTestSuite() {
    if (!KmcpBuilt() || !Daemon::Built() || geteuid() != 0) return;
    DaemonOptions o;
    o.users = "[full]\npwd=full-pw\nowners=1\n[conf]\npwd=conf-pw\nroot=conf\nuid=" + std::to_string(kUid) +
              "\ngid=" + std::to_string(kGid) + "\n";
    d_ = new Daemon(o);
    // Every user reaches the export (a local run as nobody, the listing
    // service by path).
    chmod(d_->dir().c_str(), 0755);
    chmod(d_->root().c_str(), 0755);
    MakeDir(d_->root() + "/conf");
    Own(d_->root() + "/conf", kUid, kGid);
    if (!d_->Start()) {
      why_ = d_->StartFailure();
      delete d_;
      d_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built";
    if (geteuid() != 0) GTEST_SKIP() << "a confined account needs a daemon running as root";
    ASSERT_NE(nullptr, d_) << why_;
  }
  std::string Url(const std::string &user, const std::string &rel) const {
    return "kmp://" + user + ":" + user + "-pw@127.0.0.1:" + std::to_string(d_->port()) + "/" + rel;
  }

  static Daemon *d_;
  static std::string why_;
};

Daemon *DestinationAsFound::d_ = nullptr;
std::string DestinationAsFound::why_;

TEST_P(DestinationAsFound, EveryEntryTheAccountMayChangeIsUpdatedAndStaleTemporariesGo) {
  const auto [mc, dir, confined] = GetParam();
  static int n = 0;
  const std::string name = "k" + std::to_string(++n);
  // The destination lies below conf/ (the confined user's root) either way.
  const std::string src = d_->root() + "/" + name + "-src";
  const std::string dst = d_->root() + "/conf/" + name;
  const uint32_t uid = confined ? kUid : 0, gid = confined ? kGid : 0;
  const time_t old_t = 1500000000, new_t = 1600000000;

  MakeDir(src);
  MakeDir(src + "/top");
  MakeDir(src + "/top/sub");
  WriteFile(src + "/top/empty444", "", 0644);
  WriteFile(src + "/top/foreign", "NEWDATA-foreign!", 0644);
  WriteFile(src + "/top/newfile", "new");
  WriteFile(src + "/top/sub/new.txt", "new in sub");
  for (const char *f : {"top/empty444", "top/foreign", "top/newfile", "top/sub/new.txt"}) SetTimes(src + "/" + f, new_t);

  MakeDir(dst);
  MakeDir(dst + "/top");
  MakeDir(dst + "/top/sub");
  WriteFile(dst + "/top/empty444", "", 0444);
  WriteFile(dst + "/top/foreign", "olddata-foreign!", 0644);
  MakeDir(dst + "/top/gone000");
  MakeDir(dst + "/top/gonefull000");
  MakeDir(dst + "/top/gonefull000/inner");
  WriteFile(dst + "/top/gonefull000/inner/f", "x");
  WriteFile(dst + "/top/gonefull000/f", "x");
  for (size_t i = 0; i < 4; i++) WriteFile(dst + "/" + kStale[i], "partial", i % 2 == 0 ? 0644 : 0);
  for (const char *e : {"", "/top", "/top/sub", "/top/empty444", "/top/gone000", "/top/gonefull000",
                        "/top/gonefull000/inner", "/top/gonefull000/inner/f", "/top/gonefull000/f"})
    Own(dst + e, uid, gid);
  for (const char *s : kStale) Own(dst + "/" + s, uid, gid);
  Own(dst + "/top/foreign", kOther, kOther);
  SetTimes(dst + "/top/empty444", old_t);
  SetTimes(dst + "/top/foreign", old_t);
  ASSERT_EQ(0, chmod((dst + "/top/gonefull000/inner").c_str(), 0));
  ASSERT_EQ(0, chmod((dst + "/top/gonefull000").c_str(), 0));
  ASSERT_EQ(0, chmod((dst + "/top/gone000").c_str(), 0));

  KmcpOptions opt;
  opt.as_nobody = confined && !DstRemote(dir);
  const std::string user = confined ? "conf" : "full";
  const std::string in = SrcRemote(dir) ? Url("full", name + "-src/top") : src + "/top";
  const std::string out = DstRemote(dir) ? (confined ? Url(user, name + "/top") : Url(user, "conf/" + name + "/top"))
                                         : dst + "/top";
  const KmcpResult r = RunKmcp({std::string("mode=") + mc.mode, "if=" + in, "of=" + out, "level=err"}, opt);
  const std::string why = r.out + r.err + "\n--- kmsd:\n" + (r.status != 0 ? d_->Log() : "");
  EXPECT_EQ(0, r.status) << why;

  for (const char *s : kStale) EXPECT_FALSE(PathExists(dst + "/" + s)) << s << " stays\n" << why;
  EXPECT_EQ("new", ReadFile(dst + "/top/newfile"));
  EXPECT_EQ("new in sub", ReadFile(dst + "/top/sub/new.txt"));
  const struct stat e = Lstat(dst + "/top/empty444");
  const struct stat f = Lstat(dst + "/top/foreign");
  // The account's empty read-only file, and another user's file in the
  // account's directory, are replaced as the account could by hand.
  EXPECT_EQ(0644u, e.st_mode & 07777) << why;
  EXPECT_EQ(new_t, e.st_mtime) << why;
  EXPECT_EQ("NEWDATA-foreign!", ReadFile(dst + "/top/foreign")) << why;
  EXPECT_EQ(new_t, f.st_mtime) << why;
  EXPECT_EQ(!mc.removes, PathExists(dst + "/top/gone000")) << why;
  EXPECT_EQ(!mc.removes, PathExists(dst + "/top/gonefull000")) << why;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, Dir, bool>> &i) {
  return std::string(std::get<0>(i.param).mode) + "_" + DirName(std::get<1>(i.param)) +
         (std::get<2>(i.param) ? "_confined" : "_owners");
}

INSTANTIATE_TEST_SUITE_P(ModesSidesAccounts, DestinationAsFound,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::Values(Dir::kLL, Dir::kLR, Dir::kRL, Dir::kRR),
                                            ::testing::Bool()),
                         CaseName);

}  // namespace
}  // namespace destination_as_found_e2e
