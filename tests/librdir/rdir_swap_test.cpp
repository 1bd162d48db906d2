// Listing service against a tree changed under it: a directory listed as a
// directory and swapped for a link to elsewhere before its own listing is
// refused with the link status, never listed through.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "liblog/log2.h"
#include "librdir/rdir_list.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace rdir_swap_test {
namespace {

struct Service {
  librdir_ctx_t *ctx;
  explicit Service(librdir_ctx_t *c) : ctx(c) {}
  ~Service() { librdir_close(ctx); }
};

// Records of the service up to the wanted number of end records ('\r').
std::string Read(librdir_ctx_t *ctx, int ends_wanted) {
  std::string all;
  std::vector<char> buf(1 << 16);
  int ends = 0;
  for (int i = 0; i < 1000 && ends < ends_wanted; i++) {
    const int n = librdir_read_item_list(ctx, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    for (int k = 0; k < n; k++) ends += buf[k] == '\r';
    all.append(buf.data(), n);
    // The recursive stream's last record follows an end record.
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0) break;
  }
  return all;
}

std::string LoopCode() { return std::to_string(VERR_LINK_LOOP); }

// Replaces the directory path by a link to target (the old one is kept
// aside, so the swap loses nothing).
void SwapForLink(const std::string &path, const std::string &target) {
  ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}

class RdirSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_ / "root";
    out_ = t_ / "outside";
    ASSERT_TRUE(MakeTree(t_.path(), {"root/", "root/a/", "root/a/b/", "root/a/b/f", "root/a/x.skip", "root/c/",
                                     "root/c/g", "outside/", {"outside/secret", "s"}, "outside/b/",
                                     {"outside/b/secret2", "s"}}));
  }
  TempDir t_;
  std::string root_;
  std::string out_;
};

TEST_F(RdirSwap, PerDirectoryListingOfASwappedDirectoryEndsWithTheLinkStatus) {
  librdir_param_t p = {};
  vperror_t err = {};
  p.flags = RDIR_FLAG_ON;
  p.timeout = 2000;
  p.errp = &err;
  Service s(librdir_open(root_.c_str(), &p));
  ASSERT_NE(s.ctx, nullptr);
  std::string root_list = Read(s.ctx, 2);
  ASSERT_NE(root_list.find("c\t"), std::string::npos);

  // The last component, and a middle one (a listed, then a/b asked for
  // after a became a link to a directory that has a b).
  SwapForLink(root_ + "/c", out_);
  SwapForLink(root_ + "/a", out_);
  for (const char *dir : {"/c", "/a/b"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(librdir_enum_dir(s.ctx, (root_ + dir).c_str()), 0);
    const std::string got = Read(s.ctx, 2);
    EXPECT_EQ(got, "F\r" + LoopCode() + "D\r" + LoopCode());
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
  // A path outside the root is no directory of this listing.
  ASSERT_EQ(librdir_enum_dir(s.ctx, out_.c_str()), 0);
  EXPECT_EQ(Read(s.ctx, 2), "F\r" + std::to_string(VERR_NOT_SAME_DEVICE) + "D\r" + std::to_string(VERR_NOT_SAME_DEVICE));
}

// The recursive walk: the swaps happen while the walk is inside the tree,
// after the directories were listed as directories (the filter's drop line
// is written while "a" is read; "c" and "a/b" are opened later).
std::string g_swap_root;
std::string g_swap_out;

void swap_on_drop(int, const char *, const char *line, int len) {
  if (g_swap_root.empty() || std::string(line, len).find("filter_drop") == std::string::npos) return;
  const std::string root = g_swap_root;
  g_swap_root.clear();
  for (const char *d : {"/c", "/a"}) {
    rename((root + d).c_str(), (root + d + ".old").c_str());
    if (symlink(g_swap_out.c_str(), (root + d).c_str()) != 0) perror("symlink");
  }
}

TEST_F(RdirSwap, RecursiveWalkRefusesDirectoriesSwappedAfterTheyWereListed) {
  LogCapture cap(LOG2_DBG);
  log2_get_ctx(NULL)->hook_hi = swap_on_drop;
  g_swap_root = root_;
  g_swap_out = out_;
  librdir_param_t p = {};
  vperror_t err = {};
  p.flags = RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE;
  p.timeout = 2000;
  p.errp = &err;
  std::string excl = "*.skip\t";
  p.exclude = excl.data();
  std::string all;
  {
    Service s(librdir_open(root_.c_str(), &p));
    ASSERT_NE(s.ctx, nullptr);
    all = Read(s.ctx, 1000);
  }
  log2_get_ctx(NULL)->hook_hi = nullptr;
  EXPECT_TRUE(g_swap_root.empty()) << "the walk never dropped x.skip";
  EXPECT_NE(all.find("O /c\nR " + LoopCode() + "\r"), std::string::npos) << all;
  EXPECT_NE(all.find("O /a/b\nR " + LoopCode() + "\r"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

}  // namespace
}  // namespace rdir_swap_test
