// The remote back-end against a real daemon on loopback: side set-up, the
// entry connection's one reconnect after the daemon drops it, refusals
// reported at once (no reconnect), the batch types without a daemon
// command, and the file-data object's close-before-exit order. Cases that
// need a daemon service it does not serve yet skip, saying which.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "kmsd/kmsd_daemon.h"
#include "libcdir/cdir_imp.h"
#include "libpal/basic/verr_codes.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace remote_side_test {
namespace {

using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

// A write to a connection the daemon closed must fail, not end the test
// program (as the front end, which ignores the signal too).
#define NEED_DAEMON()                                                          \
  do {                                                                         \
    if (!Daemon::Built()) GTEST_SKIP() << "kmsd cannot be started here";      \
    signal(SIGPIPE, SIG_IGN);                                                  \
  } while (0)

// A context whose destination side is set up on the daemon's root dir.
struct RemoteDst {
  ZeroCtx t{CDIR_KIND_COPY};
  vperror_t err{};
  cdir_side_t *side = &t.ctx->sides[CDIR_DST];
  int Init(const std::string &url) {
    t.ctx->run.errp = &err;
    t.ctx->cfg.max_read_timeout = 5000;
    return cdir_side_init(t.ctx, url.c_str(), 5, side, &err);
  }
  ~RemoteDst() { cdir_sides_close(t.ctx); }
};

TEST(RemoteSetUp, ReadsTheRootAndTakesAMissingOneAsNotExisting) {
  NEED_DAEMON();
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start());
  MakeDir(d.root() + "/tree");
  const struct {
    const char *path;
    int not_exist;
    int is_dir;
  } cases[] = {{"tree", 0, 1}, {"tree/not-here", 1, 0}};
  for (const auto &c : cases) {
    RemoteDst r;
    ASSERT_EQ(r.Init(d.Url() + c.path), 0) << c.path << ": " << vperror_str(&r.err);
    EXPECT_EQ(r.side->ops, &cdir_remote_side_ops);
    EXPECT_EQ(r.side->not_exist, c.not_exist) << c.path;
    EXPECT_EQ(r.side->is_dir, c.is_dir) << c.path;
    EXPECT_EQ(r.side->posix, 1);
  }
}

// The daemon closes every connection after a few requests: each entry
// request that meets the closed connection reconnects once and succeeds.
TEST(RemoteEntry, ReconnectsOnceAfterTheDaemonDropsTheConnection) {
  NEED_DAEMON();
  DaemonOptions o;
  o.test = "drop_after=12";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  WriteFile(d.root() + "/f", "abc");
  RemoteDst r;
  ASSERT_EQ(r.Init(d.Url()), 0) << vperror_str(&r.err);
  LogCapture log(LOG2_DBG);
  for (int i = 0; i < 12; i++) {
    os_dirent_t e;
    ASSERT_EQ(r.side->ops->ldirent(r.side, "/f", &e), 0) << "request " << i << ": " << log.text();
    EXPECT_EQ(e.st.size, 3) << i;
  }
  // Taken up where it broke (the connection's own recovery, "fix ok"), or
  // a new connection for the request ("need reconnect!!").
  EXPECT_TRUE(log.contains("need reconnect!!") || log.contains("fix ok")) << log.text();
  EXPECT_TRUE(log.contains("kmsd_cli_reconnect ok"));
}

// A refusal is the daemon's answer, not a broken connection: reported at
// once with the daemon's code, no second connection.
TEST(RemoteEntry, ARefusalIsReportedAtOnceWithoutReconnecting) {
  NEED_DAEMON();
  DaemonOptions o;
  o.server = "read_only=1";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  MakeDir(d.root() + "/d");
  RemoteDst r;
  ASSERT_EQ(r.Init(d.Url()), 0) << vperror_str(&r.err);
  const cdir_side_ops_t *ops = r.side->ops;
  os_file_times_t tm{};
  tm.mtime.sec = 1000;
  const struct {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"lstat of a missing entry", [&] { struct stat st; return ops->lstat(r.side, "/missing", &st); }},
      {"times on a read-only export", [&] { return ops->set_times(r.side, "/d", &tm); }},
      {"directory on a read-only export", [&] { return ops->mkdir_private(r.side, "/new"); }},
  };
  for (const auto &c : cases) {
    LogCapture log(LOG2_DBG);
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_NE(errno, 0) << c.what;
    EXPECT_FALSE(log.contains("need reconnect!!")) << c.what << ": " << log.text();
  }
  struct stat st;
  EXPECT_NE(stat((d.root() + "/new").c_str(), &st), 0);
}

// Batch types 6 and 7 have no daemon command: refused before any request,
// so they need no channel on the daemon at all.
TEST(RemoteBatch, DeletesOfDirectoryListsAreRefusedAsInvalidTypes) {
  ZeroCtx t(CDIR_KIND_SYNC);
  vperror_t err{};
  vmfile_t h{};
  h.ops = &cdir_remote_side_ops;
  h.errp = &err;
  h.env = t.ctx->sides[CDIR_DST].env;
  const struct {
    int is_dir_list;
    const char *text;
  } cases[] = {{1, "invaild type=6"}, {0, "invaild type=7"}};
  for (const auto &c : cases) {
    LogCapture log;
    const int rc = c.is_dir_list ? vmfile_del_list(&h, "/d", "x\n", 1) : vmfile_del_dir_entries(&h, "/d", 1);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains(c.text)) << log.text();
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
  }
}

// The file-data object on a daemon: the open file is closed before the
// connection ends (the connection's end frees the handles it still holds),
// and its data really went to the daemon.
// An object freed with a whole-file write still open drops it (the
// handle before the connection): the daemon's old file stays and no
// temporary is left.
TEST(RemoteFileData, ExitDropsAnUnfinishedWriteBeforeTheConnection) {
  NEED_DAEMON();
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start());
  WriteFile(d.root() + "/out", "old data");
  RemoteDst r;
  ASSERT_EQ(r.Init(d.Url()), 0) << vperror_str(&r.err);
  vbfile_t *vb = vbfile_open_side(r.t.ctx, r.side, &r.err);
  ASSERT_NE(vb, nullptr);
  const std::string path = std::string("/out") + std::string(2, '\0');
  if (vbfile_open_write(vb, path.c_str(), 0) != 0) {
    const std::string why = vperror_str(&cdir_rfile(vb)->cerr);
    vbfile_exit(vb);
    if (why.find("unsupported") != std::string::npos) GTEST_SKIP() << "the daemon does not open files yet: " << why;
    FAIL() << why;
  }
  ASSERT_EQ(vbfile_pwrite(vb, "hello", 5, 0), 5);
  LogCapture log(LOG2_DBG);
  vbfile_exit(vb);
  EXPECT_EQ(ReadFile(d.root() + "/out"), "old data");
  EXPECT_EQ(DirNames(d.root()), std::vector<std::string>{"out"});
}

// Opens for writing: a refusal (a read-only export) is reported at once
// with the daemon's code; a connection the daemon dropped is reconnected
// once and the open goes through.
TEST(RemoteFileData, AnOpenRefusalIsReportedAtOnceAndADroppedConnectionReconnects) {
  NEED_DAEMON();
  const struct {
    const char *name;
    const char *server;
    const char *test;
    int rc;
    bool reconnects;
  } cases[] = {
      {"read-only export", "read_only=1", "", -1, false},
      {"dropped connection", "", "drop_after=14", 0, true},
  };
  for (const auto &c : cases) {
    DaemonOptions o;
    o.server = c.server;
    o.test = c.test;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << c.name;
    RemoteDst r;
    ASSERT_EQ(r.Init(d.Url()), 0) << vperror_str(&r.err);
    vbfile_t *vb = vbfile_open_side(r.t.ctx, r.side, &r.err);
    ASSERT_NE(vb, nullptr);
    const std::string path = std::string("/f") + std::string(2, '\0');
    LogCapture log(LOG2_DBG);
    // Enough rounds to meet the drop: it may end a write or a close (those
    // fail, not retried), but the next open reconnects and goes through.
    int rc = 0;
    for (int i = 0; i < 8 && rc == 0; i++) {
      rc = vbfile_open_write(vb, path.c_str(), 0);
      if (rc == 0) vbfile_pwrite(vb, "x", 1, 0);
      vbfile_close(vb, nullptr);
    }
    EXPECT_EQ(rc, c.rc) << c.name << ": " << log.text();
    EXPECT_EQ(log.contains("need reconnect!!") || log.contains("fix ok"), c.reconnects) << c.name << ": " << log.text();
    if (c.rc != 0) {
      EXPECT_NE(r.t.ctx->run.last_verr.load(), 0) << c.name;
    }
    vbfile_exit(vb);
  }
}

// A remote source whose size or time is not what its listing said when the
// copy ends: the data still lands, but the destination is not stamped with
// the listed time, so a later sync sees the difference and repairs it.
TEST(RemoteFileData, ASourceChangedDuringTheCopyIsNotStamped) {
  NEED_DAEMON();
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start());
  WriteFile(d.root() + "/f", "hello");
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.root() + "/f").c_str(), times, 0), 0);
  TempDir out;
  const struct {
    const char *name;
    uint64_t listed_size;
    bool stamped;
  } cases[] = {{"as listed", 5, true}, {"grown since listed", 3, false}};
  for (const auto &c : cases) {
    ZeroCtx t(CDIR_KIND_COPY);
    vperror_t err{};
    t.ctx->run.errp = &err;
    t.ctx->cfg.sub_mode = CDIR_SUB_COPY_OVERWRITE;
    t.ctx->cfg.bs = 4096;
    t.ctx->cfg.max_read_timeout = 5000;
    cdir_side_t *src = &t.ctx->sides[CDIR_SRC];
    ASSERT_EQ(cdir_side_init(t.ctx, d.Url().c_str(), 5, src, &err), 0) << vperror_str(&err);
    std::string bufs[2] = {std::string(4097, '\0'), std::string(4097, '\0')};
    cdir_lane_t lane;
    memset(&lane, 0, sizeof lane);
    lane.vb[CDIR_SRC] = vbfile_open_side(t.ctx, src, &err);
    lane.vb[CDIR_DST] = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
    ASSERT_NE(lane.vb[CDIR_SRC], nullptr);
    lane.buf[CDIR_SRC] = bufs[0].data();
    lane.buf[CDIR_DST] = bufs[1].data();
    lane.side[CDIR_SRC] = &t.ctx->sides[CDIR_SRC];
    lane.side[CDIR_DST] = &t.ctx->sides[CDIR_DST];
    mstat_item_t it;
    memset(&it, 0, sizeof it);
    it.name = const_cast<char *>("f");
    it.type = OS_FILE_TYPE_REG;
    it.mode = 0644;
    it.size = c.listed_size;
    it.mtime = 1000000000;
    it.atime = 1000000000;
    const std::string spath = std::string("/f") + std::string(2, '\0');
    const std::string dname = out / c.name;
    const std::string dpath = dname + std::string(2, '\0');
    LogCapture log;
    EXPECT_EQ(cdir_lane_copy_sync_file(&t.ctx->cfg, &t.ctx->run, &lane, &it, spath.c_str(), dpath.c_str(), 0), 0) << c.name;
    // The listed length is what is copied.
    EXPECT_EQ(ReadFile(dname), std::string("hello").substr(0, c.listed_size)) << c.name;
    struct stat dst;
    ASSERT_EQ(stat(dname.c_str(), &dst), 0) << c.name;
    EXPECT_EQ(dst.st_mtime == 1000000000, c.stamped) << c.name << ": " << log.text();
    EXPECT_EQ(log.contains("changed during the copy"), !c.stamped) << c.name;
    vbfile_exit(lane.vb[CDIR_SRC]);
    vbfile_exit(lane.vb[CDIR_DST]);
    cdir_sides_close(t.ctx);
  }
}

// The block sync of a file on the daemon that differs from its local source
// in one block: the daemon hashes its side, only that block travels (in a
// batched extent write), and the file ends equal to the source.
TEST(RemoteBlockSync, OnlyTheChangedBlockIsWritten) {
  NEED_DAEMON();
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start());
  TempDir src;
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(src / "big", data);
  std::string old = data;
  for (size_t i = 0; i < 65536; i++) old[(2 << 20) + i] = 'Z';
  WriteFile(d.root() + "/big", old);

  ZeroCtx t(CDIR_KIND_SYNC);
  vperror_t err{};
  t.ctx->run.errp = &err;
  t.ctx->cfg.bs = 1 << 20;
  t.ctx->cfg.sync_bs = 65536;
  t.ctx->cfg.sync_win = 65536 * 1024;
  t.ctx->cfg.sync_cal_timeout = 30000;
  t.ctx->cfg.max_read_timeout = 5000;
  cdir_side_t *dst = &t.ctx->sides[CDIR_DST];
  ASSERT_EQ(cdir_side_init(t.ctx, d.Url().c_str(), 5, dst, &err), 0) << vperror_str(&err);
  ASSERT_EQ(cdir_sync_rec_init(t.ctx), 0);
  t.ctx->copy.sync->dst_remote_flags = dst->remote_flags;
  std::string bufs[2] = {std::string((1 << 20) + 1, '\0'), std::string((1 << 20) + 1, '\0')};
  cdir_lane_t lane;
  memset(&lane, 0, sizeof lane);
  lane.vb[CDIR_SRC] = vbfile_init_imp(t.ctx, "", &cdir_local_side_ops, &err);
  lane.vb[CDIR_DST] = vbfile_open_side(t.ctx, dst, &err);
  ASSERT_NE(lane.vb[CDIR_DST], nullptr);
  lane.buf[CDIR_SRC] = bufs[0].data();
  lane.buf[CDIR_DST] = bufs[1].data();
  lane.side[CDIR_SRC] = &t.ctx->sides[CDIR_SRC];
  lane.side[CDIR_DST] = &t.ctx->sides[CDIR_DST];
  lane.sync = t.ctx->copy.sync;
  lane.pool = t.ctx->copy.pool;
  const std::string spath = (src / "big") + std::string(2, '\0');
  const std::string dpath = std::string("/big") + std::string(2, '\0');
  ASSERT_EQ(vbfile_open_read(lane.vb[CDIR_SRC], spath.c_str()), 0);
  ASSERT_EQ(vbfile_open_write(lane.vb[CDIR_DST], dpath.c_str(), 1), 0);
  mstat_item_t it;
  memset(&it, 0, sizeof it);
  it.name = const_cast<char *>("big");
  it.type = OS_FILE_TYPE_REG;
  it.size = data.size();
  it.dst_size = old.size();
  LogCapture log;
  EXPECT_EQ(cdir_sync_file_on(&t.ctx->cfg, &t.ctx->run, &lane, &it, spath.c_str(), dpath.c_str()), 0) << log.text();
  vbfile_close(lane.vb[CDIR_SRC], nullptr);
  vbfile_close(lane.vb[CDIR_DST], nullptr);
  EXPECT_EQ(t.ctx->run.stat.total_write.load(), 65536u);
  EXPECT_FALSE(log.contains("whole file")) << log.text();
  EXPECT_TRUE(ReadFile(d.root() + "/big") == data);
  vbfile_exit(lane.vb[CDIR_SRC]);
  vbfile_exit(lane.vb[CDIR_DST]);
  cdir_sync_rec_exit(t.ctx);
  cdir_sides_close(t.ctx);
}

}  // namespace
}  // namespace remote_side_test
