// Hard-link groups with one or both sides on a kmsd: the runs of the local
// group cases (hardlink_group.h) leave the same destination when the daemon
// is the source, the destination, or both, where further names are linked
// through the daemon's batch channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardlink_group.h"
#include "remote/remote_fixture.h"

namespace remote_hardlink_e2e {
namespace {

using namespace remote_e2e;

struct GroupRun {
  const char *mode;
  Combo combo;
};

void PrintTo(const GroupRun &p, std::ostream *os) { *os << p.mode << " " << ComboName(p.combo); }

class RemoteHardlinkGroup : public ::testing::TestWithParam<GroupRun> {};

TEST_P(RemoteHardlinkGroup, EveryNameFollowsTheGroupRunAfterRun) {
  const std::string why = RemoteUnavailable(false);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string w;
  Daemons *d = Daemons::Get(false, &w);
  ASSERT_NE(d, nullptr) << w;
  Side src, dst;
  d->Layout(GetParam().combo, kKmpLz4, "", &src, &dst);
  hardlink_group::CheckGroupSteps(src.local, dst.local,
                                  {std::string("mode=") + GetParam().mode, "if=" + src.arg, "of=" + dst.arg,
                                   "flag=hardlinks", "bs=64K", "level=err"});
}

INSTANTIATE_TEST_SUITE_P(Runs, RemoteHardlinkGroup,
                         ::testing::Values(GroupRun{"sync", Combo::kLR}, GroupRun{"sync", Combo::kRL},
                                           GroupRun{"sync", Combo::kRR},
                                           GroupRun{"copy_diff_size_date", Combo::kLR}),
                         [](const ::testing::TestParamInfo<GroupRun> &i) {
                           return std::string(i.param.mode) + "_" + ComboName(i.param.combo);
                         });

}  // namespace
}  // namespace remote_hardlink_e2e
