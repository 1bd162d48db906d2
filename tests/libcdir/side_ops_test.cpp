// The side back-end tables: the remote one does its work through the
// daemon, so with no daemon to reach every operation fails visibly (never a
// success without the work, never the password in a log line), and the
// copy path asks the destination's table, so a copy onto a remote side
// writes nothing locally.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "kmsd/kmsd_daemon.h"
#include "libcdir/cdir_imp.h"
#include "libpal/basic/verr_codes.h"
#include "libpal/os/os_file_xattr.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace side_ops_test {
namespace {

// A loopback port nobody listens on (a free one, bound and closed again):
// connects are refused at once.
std::string DeadUrl() { return "kmp://u:secret@127.0.0.1:" + std::to_string(kmsd_e2e::FreePort()) + "/data"; }

TEST(RemoteSideOps, EveryEntryFailsVisiblyWhenTheDaemonCannotBeReached) {
  ZeroCtx t(CDIR_KIND_COPY);
  const std::string url = DeadUrl();
  const char *kUrl = url.c_str();
  cdir_side_t *side = &t.ctx->sides[CDIR_DST];
  vperror_t err;
  memset(&err, 0, sizeof err);
  {
    LogCapture quiet;
    ASSERT_EQ(cdir_side_init(t.ctx, kUrl, 5, side, &err), -1);
  }
  ASSERT_EQ(side->ops, &cdir_remote_side_ops);
  vbfile_t *vb = vbfile_init_imp(t.ctx, kUrl, &cdir_remote_side_ops, &err);
  ASSERT_NE(vb, nullptr);
  const cdir_side_ops_t *o = side->ops;
  struct stat st;
  os_dirent_t de;
  os_file_lstat_t a;
  memset(&a, 0, sizeof a);
  os_file_times_t tm;
  memset(&tm, 0, sizeof tm);
  mstat_item_t item;
  memset(&item, 0, sizeof item);
  vbfile_hash_cfg_t cfg;
  memset(&cfg, 0, sizeof cfg);
  char buf[64];
  const std::function<int()> calls[] = {
      [&] { return o->lstat(side, "/data/f", &st); },
      [&] { return o->stat_follow(side, "/data/f", &st); },
      [&] { return o->ldirent(side, "/data/f", &de); },
      [&] { return o->create(side, "/data/f", &a); },
      [&] { return o->dst_prepare(side, "/data/f", 0); },
      [&] { return o->mkdir_private(side, "/data/d"); },
      [&] { return o->mknod(side, "/data/p", S_IFIFO | 0600, 0); },
      [&] { return o->set_owner(side, "/data/f", 0, 0); },
      [&] { return o->set_mode(side, "/data/f", 0644); },
      [&] { return o->set_times(side, "/data/f", &tm); },
      [&] { return o->set_attrs(side, "/data/f", &a); },
      [&] { return o->remove(side, "/data/f", 1); },
      [&] { return o->remove_tree(side, "/data/d"); },
      [&] { return o->hard_link(side, "/data/f", "/data/g", 0); },
      [&] { return o->xattr_get(side, "/data/f", "user.a", buf, sizeof buf); },
      [&] { return o->xattr_set(side, "/data/f", "user.a", buf, 1); },
      [&] { return vbfile_open_read(vb, "/data/f"); },
      [&] { return vbfile_open_write(vb, "/data/f", 0); },
      [&] { return vbfile_check_listed(vb, &item, "/data/f"); },
      [&] { return vbfile_changed(vb, &item); },
      [&] { return vbfile_pread(vb, buf, sizeof buf, 0); },
      [&] { return vbfile_pwrite(vb, buf, sizeof buf, 0); },
      [&] { return vbfile_ftruncate(vb, 0); },
      [&] { return vbfile_close(vb, &a); },
      [&] { return vbfile_hash_init(vb, &cfg); },
      [&] { return vbfile_hash_cal(vb, 0, 16, buf, sizeof buf) == VERR_NOT_SUPPORTED ? -1 : 0; },
      [&] { return vbfile_hash_get_block_list(vb, buf, sizeof buf); },
      [&] { return vbfile_cpread(vb, buf, 8, buf, sizeof buf); },
      [&] { return vbfile_cpwrite(vb, buf, 8, buf, sizeof buf); },
      [&] {
        librdir_param_t ro;
        memset(&ro, 0, sizeof ro);
        return vrdir_open(t.ctx, side, 1, &ro) == nullptr ? -1 : 0;
      },
      [&] {
        libmfile_param_t mo;
        memset(&mo, 0, sizeof mo);
        return vmfile_open(side, &mo) == nullptr ? -1 : 0;
      },
      [&] {
        char *text = nullptr;
        return o->xattr_summary(side, "/data/f", OS_XATTR_INFO_ALL, &text);
      },
      [&] { return o->xattr_remove(side, "/data/f", "user.a"); },
      [&] { return vbfile_read_check(vb, &item, "/data/f"); },
  };
  // With no file open, the file-data calls answer as the local table does:
  // nothing to check, compare or close (0), no hash (a status code), the
  // transfers -1; the opens before them failed visibly.
  const std::map<int, int> nothing_open = {{18, 0}, {19, 0}, {23, 0}, {25, 0}, {33, 0}};
  const std::set<int> quiet_fail = {20, 21, 22, 24, 26, 27, 28};
  int i = 0;
  for (const auto &call : calls) {
    LogCapture log;
    t.ctx->run.last_verr.store(0);
    errno = 0;
    const auto none = nothing_open.find(i);
    EXPECT_EQ(call(), none != nothing_open.end() ? none->second : -1) << "entry " << i;
    if (i == 13) {
      // The hard link has no daemon call: refused as such, at once.
      EXPECT_EQ(t.ctx->run.last_verr.load(), VERR_NOT_SUPPORTED) << "entry " << i;
      EXPECT_TRUE(log.contains("remote side not supported yet: kmp://u@127.0.0.1:")) << log.text();
    } else if (none == nothing_open.end() && quiet_fail.count(i) == 0) {
      EXPECT_TRUE(log.contains("kmp://u@127.0.0.1:")) << "entry " << i << ": " << log.text();
      EXPECT_NE(errno == 0 ? t.ctx->run.last_verr.load() : errno, 0) << "entry " << i;
    }
    EXPECT_FALSE(log.contains("secret")) << "entry " << i;
    i++;
  }
  vbfile_exit(vb);
  cdir_sides_close(t.ctx);
}

// The copy of a file onto a destination that holds the remote table is
// refused by that table: it fails, is counted, and leaves nothing at the
// path, which would be a local file had the copy path gone around it.
TEST(RemoteSideOps, CopyOntoARemoteDestinationFailsAndWritesNothing) {
  const std::string url = DeadUrl();
  const char *kUrl = url.c_str();
  TempDir dir;
  WriteFile(dir.path() + "/f", "abc");
  ZeroCtx t(CDIR_KIND_COPY);
  t.ctx->cfg.sub_mode = CDIR_SUB_COPY_OVERWRITE;
  t.ctx->cfg.bs = 4096;
  vperror_t err;
  memset(&err, 0, sizeof err);
  {
    LogCapture quiet;
    ASSERT_EQ(cdir_side_init(t.ctx, kUrl, 5, &t.ctx->sides[CDIR_DST], &err), -1);
  }
  std::string bufs[2] = {std::string(4097, '\0'), std::string(4097, '\0')};
  cdir_lane_t lane;
  memset(&lane, 0, sizeof lane);
  lane.vb[CDIR_SRC] = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
  lane.vb[CDIR_DST] = vbfile_init_imp(t.ctx, kUrl, &cdir_remote_side_ops, &err);
  lane.buf[CDIR_SRC] = bufs[0].data();
  lane.buf[CDIR_DST] = bufs[1].data();
  lane.side[CDIR_SRC] = &t.ctx->sides[CDIR_SRC];
  lane.side[CDIR_DST] = &t.ctx->sides[CDIR_DST];
  const struct {
    const char *name;
    uint64_t size;
  } cases[] = {{"f", 3}, {"e", 0}};
  for (const auto &c : cases) {
    mstat_item_t it;
    memset(&it, 0, sizeof it);
    it.name = const_cast<char *>(c.name);
    it.type = OS_FILE_TYPE_REG;
    it.mode = 0644;
    it.size = c.size;
    const std::string src = dir.path() + "/f" + std::string(2, '\0');
    const std::string dst = dir.path() + "/out-" + c.name + std::string(2, '\0');
    LogCapture log;
    EXPECT_EQ(cdir_lane_copy_sync_file(&t.ctx->cfg, &t.ctx->run, &lane, &it, src.c_str(), dst.c_str(), 0), -1) << c.name;
    EXPECT_TRUE(log.contains("kmp://u@127.0.0.1:")) << c.name << ": " << log.text();
    EXPECT_FALSE(log.contains("secret")) << c.name;
    EXPECT_FALSE(PathExists(dir.path() + "/out-" + c.name)) << c.name;
  }
  EXPECT_EQ(t.ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.load(), 2u);
  EXPECT_NE(t.ctx->run.last_verr.load(), 0);
  vbfile_exit(lane.vb[CDIR_SRC]);
  vbfile_exit(lane.vb[CDIR_DST]);
  cdir_sides_close(t.ctx);
}

}  // namespace
}  // namespace side_ops_test
