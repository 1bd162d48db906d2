// Local file operations below a side's root: the state a change of the tree
// between the listing and the use leaves behind, made directly (the run has
// no hook between the two), and what each operation then does.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libcdir/cdir_imp.h"
#include "support/fixtures.h"
#include "support/zero_ctx.h"

namespace local_at_test {
namespace {

class LocalAt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTree(t_.path(), {"src/", "src/d/", {"src/d/f", "listed"}, {"src/other", "other"}, "dst/",
                                     "dst/d/", "outside/", {"outside/f", "secret"}, "outside/d/",
                                     {"outside/d/f", "secret"}}));
    SetSide(CDIR_SRC, t_ / "src");
    SetSide(CDIR_DST, t_ / "dst");
  }
  void TearDown() override { cdir_sides_close(z_.ctx); }

  // What the back-end's calls resolve against: the run's two sides.
  const cdir_side_env_t *Env() const { return &z_.ctx->sides[CDIR_DST].env; }

  void SetSide(int s, const std::string &root) {
    cdir_side_t &side = z_.ctx->sides[s];
    side.is_dir = 1;
    snprintf(side.path, sizeof side.path, "%s", root.c_str());
    side.path_len = static_cast<uint32_t>(root.size());
  }

  // The listing's item of path as it is now.
  mstat_item_t Listed(const std::string &path) {
    const struct stat st = Lstat(path);
    mstat_item_t it = {};
    it.type = S_ISDIR(st.st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_REG;
    it.ino = st.st_ino;
    it.dev = st.st_dev;
    it.size = static_cast<uint64_t>(st.st_size);
    return it;
  }

  // A zz path as the engine builds them.
  static std::string Zz(const std::string &p) { return p + std::string(2, '\0'); }

  TempDir t_;
  ZeroCtx z_;
};

TEST_F(LocalAt, ReadOfAFileReplacedSinceTheListingIsReportedAsChanged) {
  const std::string f = t_ / "src/d/f";
  const mstat_item_t item = Listed(f);
  const os_pf_flags_t flags = OS_PF_RO | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;

  os_file_t *h = cdir_local_file_open(Env(), Zz(f).c_str(), flags);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cdir_local_check_listed(Env(), h, &item, f.c_str(), nullptr), 0);
  os_file_close(h);
  EXPECT_EQ(z_.ctx->run.last_verr.load(), 0);

  // Another file renamed over the listed one: a regular file still, but not
  // the one the listing named.
  ASSERT_EQ(rename((t_ / "src/other").c_str(), f.c_str()), 0);
  h = cdir_local_file_open(Env(), Zz(f).c_str(), flags);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cdir_local_check_listed(Env(), h, &item, f.c_str(), nullptr), -1);
  os_file_close(h);
  EXPECT_EQ(z_.ctx->run.last_verr.load(), VERR_FILE_CHANGED);
}

// The listed directory d swapped for a link to a directory outside that has
// the same names: every operation below it is refused on both sides.
TEST_F(LocalAt, OperationsBelowADirectorySwappedForALinkStayInside) {
  for (const char *side : {"src", "dst"}) {
    const std::string d = t_ / (std::string(side) + "/d");
    ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
    ASSERT_EQ(symlink((t_ / "outside/d").c_str(), d.c_str()), 0);
  }
  const struct stat before = Lstat(t_ / "outside/d/f");
  const std::string src_f = t_ / "src/d/f";
  const std::string dst_f = t_ / "dst/d/f";

  errno = 0;
  EXPECT_EQ(cdir_local_file_open(Env(), Zz(src_f).c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(cdir_local_file_open(Env(), Zz(dst_f).c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_NAME_ZZ_END),
            nullptr);
  os_file_lstat_t a = {};
  a.uid = a.gid = 65534;
  a.mode = 0777;
  EXPECT_EQ(cdir_local_set_lstat(Env(), dst_f.c_str(), &a), -1);
  os_file_times_t tm = {};
  EXPECT_EQ(cdir_local_lutime(Env(), dst_f.c_str(), &tm), -1);
  a.type = OS_FILE_TYPE_REG;
  EXPECT_EQ(cdir_local_create(Env(), Zz(dst_f).c_str(), &a), -1);
  EXPECT_EQ(cdir_local_dst_prepare(Env(), Zz(dst_f).c_str(), 1), -1);
  EXPECT_EQ(cdir_local_remove(Env(), Zz(dst_f).c_str(), 0), -1);
  EXPECT_EQ(cdir_local_mkdir2(Env(), Zz(t_ / "dst/d/new").c_str(), 0755, 0, 0), -1);
  EXPECT_EQ(cdir_local_rmtree(Env(), Zz(t_ / "dst/d/f").c_str()), -1);
  EXPECT_EQ(cdir_local_link(Env(), Zz(t_ / "dst/x").c_str(), Zz(t_ / "dst/d/l").c_str(), UINT32_MAX), -1);
  // A hard link never joins the destination to a file outside it.
  errno = 0;
  EXPECT_EQ(cdir_local_link(Env(), Zz(t_ / "outside/f").c_str(), Zz(t_ / "dst/l").c_str(), UINT32_MAX), -1);
  EXPECT_EQ(errno, EXDEV);

  const struct stat after = Lstat(t_ / "outside/d/f");
  EXPECT_EQ(ReadFile(t_ / "outside/d/f"), "secret");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_FALSE(PathExists(t_ / "outside/d/new"));
  EXPECT_FALSE(PathExists(t_ / "outside/d/l"));
  EXPECT_FALSE(PathExists(t_ / "dst/l"));
}

// Reads through a held directory: each open gives the entry its path
// names, moving the hold as the directory changes; a link put at a file's
// name is refused by that name (the target untouched), and a directory
// swapped for a link to outside since the hold moved away is refused as a
// link in the path (one swapped while held is still read by its inode,
// never through the link); a file right below the root goes by its path.
TEST_F(LocalAt, ReadsThroughAHeldDirectoryOpenEachEntryNamedAndNeverALink) {
  ASSERT_TRUE(MakeTree(t_.path(), {"src/e/", {"src/e/g", "in e"}, {"src/d/h", "h"}}));
  ASSERT_EQ(symlink((t_ / "outside/f").c_str(), (t_ / "src/d/ln").c_str()), 0);
  const os_pf_flags_t flags = OS_PF_RO | OS_PF_NAME_ZZ_END | OS_PF_NAME_NO_FMT;
  cdir_local_dir_held_t held;
  held.fd = -1;
  struct Step {
    const char *path;    // below src
    const char *data;    // nullptr: refused
    int err;
  } steps[] = {
      {"d/f", "listed", 0}, {"d/h", "h", 0}, {"d/ln", nullptr, ELOOP}, {"e/g", "in e", 0},
      {"other", "other", 0}, {"d/missing", nullptr, ENOENT},
  };
  for (const Step &k : steps) {
    SCOPED_TRACE(k.path);
    errno = 0;
    os_file_t *h = cdir_local_file_open_held(Env(), Zz(t_ / (std::string("src/") + k.path)).c_str(), flags, &held);
    if (k.data == nullptr) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(errno, k.err);
      continue;
    }
    ASSERT_NE(h, nullptr);
    char buf[16] = {};
    EXPECT_EQ(os_file_pread(h, buf, sizeof buf - 1, 0), static_cast<int>(strlen(k.data)));
    EXPECT_STREQ(buf, k.data);
    os_file_close(h);
  }
  // d swapped for a link to outside while it is held: its entries are
  // still read from the directory held (the one listed, by its inode),
  // never through the link.
  ASSERT_EQ(rename((t_ / "src/d").c_str(), (t_ / "src/d.old").c_str()), 0);
  ASSERT_EQ(symlink((t_ / "outside/d").c_str(), (t_ / "src/d").c_str()), 0);
  os_file_t *h = cdir_local_file_open_held(Env(), Zz(t_ / "src/d/f").c_str(), flags, &held);
  ASSERT_NE(h, nullptr);
  char buf[16] = {};
  EXPECT_EQ(os_file_pread(h, buf, sizeof buf - 1, 0), 6);
  EXPECT_STREQ(buf, "listed");
  os_file_close(h);
  // Once the hold moved to e, d is looked up again and refused as a link.
  h = cdir_local_file_open_held(Env(), Zz(t_ / "src/e/g").c_str(), flags, &held);
  ASSERT_NE(h, nullptr);
  os_file_close(h);
  errno = 0;
  EXPECT_EQ(cdir_local_file_open_held(Env(), Zz(t_ / "src/d/f").c_str(), flags, &held), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadFile(t_ / "outside/d/f"), "secret");
  cdir_local_dir_held_close(&held);
  EXPECT_EQ(held.fd, -1);
}

TEST_F(LocalAt, OperationsBelowTheRootWork) {
  os_file_lstat_t dir = {};
  dir.type = OS_FILE_TYPE_DIR;
  dir.mode = 0750;
  dir.mtime = 1000000000;
  ASSERT_EQ(cdir_local_create(Env(), Zz(t_ / "dst/n").c_str(), &dir), 0);
  EXPECT_EQ(Lstat(t_ / "dst/n").st_mode & 07777, 0750u);
  os_file_t *h = cdir_local_file_open(Env(), Zz(t_ / "dst/n/f").c_str(),
                                      OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_NAME_ZZ_END);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os_file_pwrit(h, "data", 4, 0), 4);
  os_file_close(h);
  ASSERT_EQ(cdir_local_link(Env(), Zz(t_ / "dst/n/f").c_str(), Zz(t_ / "dst/n/g").c_str(), UINT32_MAX), 0);
  EXPECT_EQ(Lstat(t_ / "dst/n/g").st_nlink, 2u);
  // A link standing where a file goes is removed, never written through.
  ASSERT_EQ(symlink((t_ / "outside/f").c_str(), (t_ / "dst/n/ln").c_str()), 0);
  EXPECT_EQ(cdir_local_dst_prepare(Env(), Zz(t_ / "dst/n/ln").c_str(), 0), 1);
  EXPECT_FALSE(PathExists(t_ / "dst/n/ln"));
  os_file_times_t tm = {};
  tm.mtime.sec = 1000000000;
  EXPECT_EQ(cdir_local_lutime(Env(), (t_ / "dst/n").c_str(), &tm), 0);
  EXPECT_EQ(Lstat(t_ / "dst/n").st_mtime, 1000000000);
  ASSERT_EQ(cdir_local_rmtree(Env(), Zz(t_ / "dst/n").c_str()), 0);
  EXPECT_FALSE(PathExists(t_ / "dst/n"));
  EXPECT_EQ(ReadFile(t_ / "outside/f"), "secret");
}

}  // namespace
}  // namespace local_at_test
