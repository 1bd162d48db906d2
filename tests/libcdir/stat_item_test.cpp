// Comparators, conversions and the display form of zz paths.
#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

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

// A node's arrays are sorted by name with every item kept whole: the
// permutation that moves them is checked on sizes of no, one and many
// cycles, against the plain sort of the same items.
TEST(StatItem, NodeSortMovesWholeItemsIntoNameOrder) {
  for (uint32_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    cdir_node_t node;
    memset(&node, 0, sizeof node);
    node.hstat_file = mstat_new(nullptr);
    node.hstat_dir = mstat_new(nullptr);
    ASSERT_NE(node.hstat_file, nullptr);
    ASSERT_NE(node.hstat_dir, nullptr);
    uint32_t seed = n * 2654435761u + 1u;
    for (uint32_t i = 0; i < n; i++) {
      seed = seed * 1103515245u + 12345u;
      char name[32];
      snprintf(name, sizeof name, "%c%u\\0\\0", "aB_z~"[seed % 5], seed);
      mstat_item_t it;
      memset(&it, 0, sizeof it);
      it.name = name;
      it.size = seed;
      it.mtime = static_cast<int64_t>(seed) * 3;
      ASSERT_NE(mstat_cp_alloc(i % 3 == 2 ? node.hstat_dir : node.hstat_file, &it), nullptr);
    }
    std::vector<mstat_item_t> want[2];
    for (int a = 0; a < 2; a++) {
      uint32_t c = 0;
      mstat_item_t *items = mstat_get_item(a == 0 ? node.hstat_file : node.hstat_dir, &c);
      want[a].assign(items, items + c);
      if (c > 1) pl_qsort(want[a].data(), c, sizeof(mstat_item_t), cdir_rstat_cmp_name);
    }
    uint8_t has_files = 9, has_dirs = 9;
    cdir_sort_node(&node, &has_files, &has_dirs);
    EXPECT_EQ(has_files, want[0].empty() ? 0 : 1) << n;
    EXPECT_EQ(has_dirs, want[1].empty() ? 0 : 1) << n;
    for (int a = 0; a < 2; a++) {
      uint32_t c = 0;
      mstat_item_t *items = mstat_get_item(a == 0 ? node.hstat_file : node.hstat_dir, &c);
      ASSERT_EQ(c, want[a].size());
      for (uint32_t i = 0; i < c; i++) EXPECT_EQ(memcmp(&items[i], &want[a][i], sizeof(mstat_item_t)), 0) << n << " " << i;
    }
    mstat_free(node.hstat_file);
    mstat_free(node.hstat_dir);
  }
}

// Every item written takes them, new or replacing an older copy (a file
// rewritten with the source's owner would be given the parameter's again
// by the next run, and so on at every run).
TEST(StatItem, WrittenItemsTakeTheDefaultModeAndOwnerOnlyWhenAsked) {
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
  cdir_rstat_to_new_lstat(&t.ctx->cfg, &dir, &a);
  EXPECT_EQ(a.mode, 0755u);
  EXPECT_EQ(a.mode_alt, 0755u);
  EXPECT_EQ(a.type & OS_FILE_FLAG_MODE_ALT, 0u);
  EXPECT_EQ(a.uid, 7u);
  EXPECT_EQ(a.gid, 2u);  // -1 keeps the item's own
  dir.flags = CDIR_STATE_SIZE;
  cdir_rstat_to_new_lstat(&t.ctx->cfg, &dir, &a);
  EXPECT_EQ(a.mode, 0755u);
  EXPECT_EQ(a.uid, 7u);
  // Not asked for: the item's own.
  t.ctx->cfg.need_posix_mode = 0;
  t.ctx->cfg.need_posix_id = 0;
  cdir_rstat_to_new_lstat(&t.ctx->cfg, &dir, &a);
  EXPECT_EQ(a.mode, 0700u);
  EXPECT_EQ(a.uid, 1u);
  // A mode the user named, asked for without the other: files take
  // file_mode, the directory keeps its own.
  t.ctx->cfg.use_file_mode = 1;
  t.ctx->cfg.file_mode = 0600;
  cdir_rstat_to_new_lstat(&t.ctx->cfg, &dir, &a);
  EXPECT_EQ(a.mode, 0700u);
  mstat_item_t file = dir;
  file.type = OS_FILE_TYPE_REG;
  file.mode = 0644;
  cdir_rstat_to_new_lstat(&t.ctx->cfg, &file, &a);
  EXPECT_EQ(a.mode, 0600u);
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
    EXPECT_STREQ(cdir_pathzz_real(&t.ctx->cfg, c.zz.data(), out), c.shown);
  }
  ZeroCtx plain;
  char out[CDIR_PATH_SIZE];
  EXPECT_STREQ(cdir_pathzz_real(&plain.ctx->cfg, cases[0].zz.data(), out), "/d/f.txt");
}

// A failure line about one extended attribute names it after the path,
// which the display form shows alone; other paths get nothing.
TEST(StatItem, FailureLinesNameTheExtendedAttribute) {
  struct Case {
    std::string zz;
    const char *note;
  } cases[] = {
      {std::string("/d/f.txt\0X\0trusted.k\0\0", 23), " attribute [trusted.k]"},
      {std::string("/d/f.txt\0S\0:ads:$DATA\0\0", 24), ""},
      {std::string("/d/f.txt\0A\0\0", 13), ""},
      {std::string("/d/f.txt\0X\0\0", 13), ""},
      {std::string("/d/plain\0\0", 10), ""},
  };
  for (const Case &c : cases) {
    char note[CDIR_ATTR_NOTE_SIZE];
    EXPECT_STREQ(cdir_pathzz_attr_note(c.zz.data(), note), c.note);
  }
}

}  // namespace
