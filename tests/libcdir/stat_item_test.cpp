// Comparators, conversions and the display form of zz paths.
#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <string>

#include "libcdir/cdir_imp.h"
#include "libpal/basic/pl_sort.h"
#include "support/zero_ctx.h"

namespace {

TEST(StatItem, NamesSortByBytesAndSizesByAllSixtyFourBits) {
  mstat_item_t v[3];
  memset(v, 0, sizeof(v));
  v[0].name = const_cast<char *>("a");
  v[1].name = const_cast<char *>("B");
  v[2].name = const_cast<char *>("_");
  pl_qsort(v, 3, sizeof(mstat_item_t), cdir_rstat_cmp_name);
  EXPECT_STREQ(v[0].name, "B");
  EXPECT_STREQ(v[1].name, "_");
  EXPECT_STREQ(v[2].name, "a");
  EXPECT_EQ(pl_bsearch("_", v, 3, sizeof(mstat_item_t), cdir_rstat_cmp_key_name), 1);
  mstat_item_t big, small;
  memset(&big, 0, sizeof(big));
  memset(&small, 0, sizeof(small));
  big.size = 4ull << 30;
  small.size = 3ull << 30;
  EXPECT_GT(cdir_rstat_cmp_size(&big, &small), 0);
  EXPECT_LT(cdir_rstat_cmp_size(&small, &big), 0);
}

TEST(StatItem, NewItemsTakeTheDefaultModeAndOwnerOnlyWhenAsked) {
  ZeroCtx t;
  t.ctx->cfg.need_posix_mode = 1;
  t.ctx->cfg.need_posix_id = 1;
  t.ctx->cfg.file_mode = 0644;
  t.ctx->cfg.dir_mode = 0755;
  t.ctx->cfg.default_uid = 7;
  t.ctx->cfg.default_gid = -1;
  mstat_item_t dir;
  memset(&dir, 0, sizeof(dir));
  dir.type = OS_FILE_TYPE_DIR | OS_FILE_FLAG_MODE_ALT;
  dir.mode = 0700;
  dir.uid = 1;
  dir.gid = 2;
  dir.flags = CDIR_STATE_NEW;
  os_file_lstat_t a;
  cdir_rstat_to_new_lstat(t.ctx, &dir, &a);
  EXPECT_EQ(a.mode, 0755u);
  EXPECT_EQ(a.mode_alt, 0755u);
  EXPECT_EQ(a.type & OS_FILE_FLAG_MODE_ALT, 0u);
  EXPECT_EQ(a.uid, 7u);
  EXPECT_EQ(a.gid, 2u);  // -1 keeps the item's own
  dir.flags = CDIR_STATE_SIZE;
  cdir_rstat_to_new_lstat(t.ctx, &dir, &a);
  EXPECT_EQ(a.mode, 0700u);
  EXPECT_EQ(a.uid, 1u);
}

TEST(StatItem, DisplayFormOfAttributePaths) {
  ZeroCtx t;
  t.ctx->cfg.i_rdir_flags = RDIR_FLAG_ON | RDIR_FLAG_XATTR;
  struct Case {
    std::string zz;
    const char *shown;
  } cases[] = {
      {std::string("/d/f.txt\0S\0:ads:$DATA\0\0", 24), "/d/f.txt:ads:$DATA"},
      {std::string("/d/f.txt\0A\0\0", 13), "/d/f.txt:$ACL"},
      {std::string("/d/f.txt\0X\0user.k\0\0", 20), "/d/f.txt"},
      {std::string("/d/plain\0\0", 10), "/d/plain"},
  };
  for (const Case &c : cases) {
    char out[CDIR_PATH_SIZE];
    EXPECT_STREQ(cdir_pathzz_real(t.ctx, c.zz.data(), out), c.shown);
  }
  ZeroCtx plain;
  char out[CDIR_PATH_SIZE];
  EXPECT_STREQ(cdir_pathzz_real(plain.ctx, cases[0].zz.data(), out), "/d/f.txt");
}

}  // namespace
