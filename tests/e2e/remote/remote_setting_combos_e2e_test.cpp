// Settings across the side combinations: filter= judges a single-file
// source in every direction, and flag=file_ops names each entry once when
// its attributes travel with it.
#include <string>
#include <vector>

#include "remote/remote_fixture.h"

namespace remote_setting_combos_e2e {
namespace {

using namespace remote_e2e;

class RemoteSettingCombos : public ::testing::TestWithParam<Combo> {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string failed;
    d_ = Daemons::Get(false, &failed);
    ASSERT_NE(d_, nullptr) << failed;
  }
  KmcpResult Run(std::vector<std::string> args) {
    args.push_back("level=err");
    return RunKmcp(args);
  }
  Daemons *d_ = nullptr;
};

// A single-file source the filter leaves out is not copied, one it keeps
// is, whichever sides are on a daemon.
TEST_P(RemoteSettingCombos, FilterJudgesASingleFileSource) {
  Side src, dst;
  d_->Layout(GetParam(), kKmpLz4, "", &src, &dst);
  MakeDir(src.local);
  MakeDir(dst.local);
  WriteFile(src.local + "/x.tmp", "scratch");
  WriteFile(src.local + "/keep.txt", "kept");
  const struct {
    const char *file;
    const char *filter;
    bool copied;
  } cases[] = {
      {"x.tmp", "-*.tmp", false},
      {"keep.txt", "-*.tmp", true},
      {"x.tmp", "*.txt", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.filter);
    // The file's URL: its name before the query.
    const size_t q = src.arg.find('?');
    const std::string from = q == std::string::npos ? src.arg + "/" + c.file
                                                    : src.arg.substr(0, q) + "/" + c.file + src.arg.substr(q);
    const KmcpResult r = Run({"mode=cp", "if=" + from, "of=" + dst.arg, std::string("filter=") + c.filter});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.copied, PathExists(dst.local + "/" + c.file));
  }
}

// Several new files with attributes, then attributes changed alone: one
// line per entry, in every direction.
TEST_P(RemoteSettingCombos, FileOpsNamesEachEntryOnce) {
  Side src, dst;
  d_->Layout(GetParam(), kKmpLz4, "", &src, &dst);
  TempDir probe;
  if (!UserXattrsWork(probe)) GTEST_SKIP() << "no user extended attributes";
  MakeDir(src.local);
  const std::vector<std::string> names = {"f1", "f2", "f3", "f4"};
  for (const std::string &n : names) {
    WriteFile(src.local + "/" + n, "data " + n);
    ASSERT_TRUE(SetX(src.local + "/" + n, "user.a", n));
  }
  const auto every = [&](char letter) {
    std::string out;
    for (const std::string &n : names) out += std::string(1, letter) + " DST/" + n + "\n";
    return out;
  };
  const std::vector<std::string> args = {"mode=sync", "if=" + src.arg, "of=" + dst.arg, "flag=xattr,file_ops"};
  KmcpResult r = Run(args);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(every('+'), Normalise(r.out, src, dst));
  for (const std::string &n : names) ASSERT_TRUE(SetX(src.local + "/" + n, "user.b", "new"));
  r = Run(args);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(every('X'), Normalise(r.out, src, dst));
  r = Run(args);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
}

INSTANTIATE_TEST_SUITE_P(Combos, RemoteSettingCombos, ::testing::Values(Combo::kLL, Combo::kLR, Combo::kRL, Combo::kRR),
                         [](const ::testing::TestParamInfo<Combo> &i) { return std::string(ComboName(i.param)); });

}  // namespace
}  // namespace remote_setting_combos_e2e
