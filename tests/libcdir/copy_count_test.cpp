// What the opened-files counter (total_open) counts when one file is copied:
// only files whose data was written through an open descriptor; an empty
// file and a link are created, never opened.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "libcdir/cdir_imp.h"
#include "support/fixtures.h"
#include "support/zero_ctx.h"

namespace copy_count_test {
namespace {

// path as the file layer opens it: closed by two NULs.
std::string Zz(const std::string &path) { return path + std::string(2, '\0'); }

TEST(CopyOpenCount, OnlyFilesWhoseDataWasWrittenCountAsOpened) {
  TempDir dir;
  MakeDir(dir.path() + "/s");
  MakeDir(dir.path() + "/d");
  WriteFile(dir.path() + "/s/f", "abc");
  // The listed time: a source whose time differs after its copy counts as
  // changed during the copy.
  const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((dir.path() + "/s/f").c_str(), tv), 0);

  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->cfg.sub_mode = CDIR_SUB_COPY_OVERWRITE;
  t.ctx->cfg.bs = 4096;
  t.ctx->cfg.default_uid = -1;
  t.ctx->cfg.default_gid = -1;
  // Made by this run: nothing at the destination needs clearing first.
  t.ctx->sides[CDIR_DST].not_exist = 1;
  vperror_t err;
  memset(&err, 0, sizeof err);
  std::string bufs[2] = {std::string(4097, '\0'), std::string(4097, '\0')};
  cdir_lane_t lane;
  memset(&lane, 0, sizeof lane);
  lane.vb[CDIR_SRC] = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
  lane.vb[CDIR_DST] = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
  lane.buf[CDIR_SRC] = bufs[0].data();
  lane.buf[CDIR_DST] = bufs[1].data();
  lane.side[CDIR_SRC] = &t.ctx->sides[CDIR_SRC];
  lane.side[CDIR_DST] = &t.ctx->sides[CDIR_DST];

  struct {
    const char *name;
    uint32_t type;
    uint64_t size;
    const char *link;
  } items[] = {
      {"f", OS_FILE_TYPE_REG, 3, nullptr},
      {"e", OS_FILE_TYPE_REG, 0, nullptr},
      {"l", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0, "f"},
  };
  for (const auto &c : items) {
    mstat_item_t it;
    memset(&it, 0, sizeof it);
    it.name = const_cast<char *>(c.name);
    it.link = const_cast<char *>(c.link);
    it.type = c.type;
    it.mode = 0644;
    it.size = c.size;
    it.mtime = 1700000000;
    const std::string src = Zz(dir.path() + "/s/" + c.name);
    const std::string dst = Zz(dir.path() + "/d/" + c.name);
    EXPECT_EQ(cdir_lane_copy_sync_file(&t.ctx->cfg, &t.ctx->run, &lane, &it, src.c_str(), dst.c_str(), 0), 0) << c.name;
  }
  vbfile_exit(lane.vb[CDIR_SRC]);
  vbfile_exit(lane.vb[CDIR_DST]);

  EXPECT_EQ(ReadFile(dir.path() + "/d/f"), "abc");
  EXPECT_TRUE(S_ISREG(Lstat(dir.path() + "/d/e").st_mode));
  EXPECT_TRUE(S_ISLNK(Lstat(dir.path() + "/d/l").st_mode));
  EXPECT_EQ(t.ctx->run.stat.group[CDIR_GROUP_FILE].open.load(), 1u);
  EXPECT_EQ(t.ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.load(), 0u);
}

}  // namespace
}  // namespace copy_count_test
