#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "libcdir/cdir_imp.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace attrs_test {
namespace {

// ---- Permission bits and owner -------------------------------------------------------

struct DiffCase {
  const char *what;
  uint32_t type;      // of the wanted entry
  uint32_t mode;      // wanted
  uint32_t mode_alt;  // wanted, with OS_FILE_FLAG_MODE_ALT
  uint32_t cur_mode;
  uint32_t cur_uid;
  int is_link;
  int may_chown;
  int expect;
};

const DiffCase kDiffCases[] = {
    {"same", OS_FILE_TYPE_REG, 0100644, 0, 0100644, 0, 0, 1, 0},
    {"other bits", OS_FILE_TYPE_REG, 0100600, 0, 0100644, 0, 0, 1, 1},
    {"set-ID bit only", OS_FILE_TYPE_DIR, 042755, 0, 040755, 0, 0, 0, 1},
    {"file-type bits alone do not count", OS_FILE_TYPE_REG, 0644, 0, 0100644, 0, 0, 1, 0},
    {"the alternative mode is the one wanted", OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT, 0100644, 0600, 0100644, 0,
     0, 1, 1},
    {"a link's bits mean nothing", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0120777, 0, 0120700, 0, 1, 1, 0},
    {"other owner, may chown", OS_FILE_TYPE_REG, 0100644, 0, 0100644, 65534, 0, 1, 1},
    {"other owner of a link, may chown", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0120777, 0, 0120777, 65534, 1, 1, 1},
    {"other owner, may not chown", OS_FILE_TYPE_REG, 0100644, 0, 0100644, 65534, 0, 0, 0},
    {"set-ID bits an entry of another owner cannot have", OS_FILE_TYPE_REG, 0104755, 0, 0100755, 65534, 0, 0, 0},
    {"set-ID bits an own entry lacks, may not chown", OS_FILE_TYPE_REG, 0104755, 0, 0100755, 0, 0, 0, 1},
    {"other bits of an entry of another owner", OS_FILE_TYPE_REG, 0104755, 0, 0100700, 65534, 0, 0, 1},
};

class AttrDiffers : public ::testing::TestWithParam<DiffCase> {};

TEST_P(AttrDiffers, ComparesBitsAlwaysAndOwnersWhenTheyCanBeSet) {
  const DiffCase &c = GetParam();
  os_file_lstat_t want = {};
  want.type = c.type;
  want.mode = c.mode;
  want.mode_alt = c.mode_alt;
  EXPECT_EQ(cdir_attr_differs(&want, c.cur_mode, c.cur_uid, 0, c.is_link, c.may_chown), c.expect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttrDiffers, ::testing::ValuesIn(kDiffCases));

mstat_item_t Special(uint32_t mode) {
  mstat_item_t it = {};
  it.type = OS_FILE_TYPE_SPECIAL;
  it.mode = mode;
  it.mtime = 36000;
  return it;
}

TEST(CompareSpecial, KindsOfSpecialFileDifferAndEqualOnesStay) {
  const mstat_item_t fifo = Special(S_IFIFO | 0644);
  const mstat_item_t chr = Special(S_IFCHR | 0644);
  const mstat_item_t sock = Special(S_IFSOCK | 0755);
  EXPECT_EQ(cdir_cmp_rule(CDIR_SUB_SYNC_DIFF_SIZE_DATE, &fifo, &fifo).copy, 0);
  for (const mstat_item_t *other : {&chr, &sock}) {
    const cdir_cmp_result_t r = cdir_cmp_rule(CDIR_SUB_SYNC_DIFF_SIZE_DATE, &fifo, other);
    EXPECT_EQ(r.copy, 1);
    EXPECT_EQ(r.state, static_cast<uint32_t>(CDIR_STATE_TYPE));
  }
}

// ---- Directories the run makes -----------------------------------------------------

// A directory the run makes is the running user's with mode 0700 while the
// run writes there; the source's owner, mode and time come when it is done.
TEST(MadeDirectory, PrivateWhileWrittenThenTheSourceAttributes) {
  TempDir t;
  ZeroCtx z(CDIR_KIND_SYNC);
  libcdir_ctx_t *ctx = z.ctx;
  ctx->cfg.may_chown = geteuid() == 0 ? 1 : 0;
  const uint32_t owner = ctx->cfg.may_chown ? 65534u : static_cast<uint32_t>(geteuid());
  snprintf(ctx->sides[CDIR_DST].path, sizeof ctx->sides[CDIR_DST].path, "%s", t.path().c_str());
  ctx->sides[CDIR_DST].path_len = static_cast<uint32_t>(t.path().size());
  const std::string dir = t / "d";

  mstat_item_t it = {};
  it.name = const_cast<char *>("d");
  it.type = OS_FILE_TYPE_DIR;
  it.mode = S_IFDIR | 02750;
  it.uid = owner;
  it.gid = owner;
  it.mtime = 1000000000;
  it.atime = 1000000000;
  ASSERT_EQ(cdir_make_dir_entry(ctx, &it, dir.c_str()), 0);
  struct stat st = Lstat(dir);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  cdir_node_t node = {};
  cdir_rstat_to_lstat(&it, &node.attr);
  ASSERT_EQ(cdir_dir_finish(ctx, &node, dir.c_str()), 0);
  st = Lstat(dir);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.load(), 0u);
}

// A side whose every call is a round trip gives a directory it made its
// attributes in one call at its done step, without a look; something else
// put at the name since is refused by that call and reported by the look
// that follows, as any side reports it.
int g_lstats;
int g_set_attrs;
int CountingLstat(cdir_side_t *side, const char *path, struct stat *st) {
  g_lstats++;
  return cdir_local_side_ops.lstat(side, path, st);
}
int CountingSetAttrs(cdir_side_t *side, const char *path, const os_file_lstat_t *a) {
  g_set_attrs++;
  return cdir_local_side_ops.set_attrs(side, path, a);
}
const cdir_side_ops_t &AtOnceOps() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.dir_attrs_at_once = 1;
    o.lstat = CountingLstat;
    o.set_attrs = CountingSetAttrs;
    return o;
  }();
  return t;
}

TEST(MadeDirectory, DoneInOneCallWhereALookCostsARoundTripAndALinkPutThereIsRefused) {
  const struct {
    const char *what;
    bool link;  // a link to another directory replaced the one made
  } cases[] = {{"made", false}, {"a link stands there", true}};
  for (const auto &c : cases) {
    TempDir t;
    ZeroCtx z(CDIR_KIND_COPY);
    libcdir_ctx_t *ctx = z.ctx;
    cdir_side_bind(ctx, CDIR_DST, &AtOnceOps());
    ctx->cfg.may_chown = geteuid() == 0 ? 1 : 0;
    snprintf(ctx->sides[CDIR_DST].path, sizeof ctx->sides[CDIR_DST].path, "%s", t.path().c_str());
    ctx->sides[CDIR_DST].path_len = static_cast<uint32_t>(t.path().size());
    const std::string dir = t / "d";
    MakeDir(dir, 0700);
    MakeDir(t / "other", 0700);
    if (c.link) {
      ASSERT_EQ(rmdir(dir.c_str()), 0);
      ASSERT_EQ(symlink("other", dir.c_str()), 0);
    }
    mstat_item_t it = {};
    it.name = const_cast<char *>("d");
    it.type = OS_FILE_TYPE_DIR;
    it.mode = S_IFDIR | 0750;
    it.uid = geteuid();
    it.gid = getegid();
    it.mtime = 1000000000;
    it.atime = 1000000000;
    cdir_node_t node = {};
    cdir_rstat_to_lstat(&it, &node.attr);
    node.dst_exist = 0;  // made by the run
    g_lstats = g_set_attrs = 0;
    LogCapture log(LOG2_ERR);
    EXPECT_EQ(cdir_dir_finish(ctx, &node, dir.c_str()), c.link ? -1 : 0) << c.what;
    const bool at_once = ctx->cfg.may_chown != 0;
    EXPECT_EQ(g_set_attrs, at_once ? 1 : 0) << c.what;
    EXPECT_EQ(g_lstats, at_once && !c.link ? 0 : 1) << c.what;
    if (!c.link) {
      const struct stat st = Lstat(dir);
      EXPECT_EQ(st.st_mode & 07777, 0750u) << c.what;
      EXPECT_EQ(st.st_mtime, 1000000000) << c.what;
    } else {
      EXPECT_TRUE(log.contains("lstat [" + dir + "]")) << c.what;
      EXPECT_EQ(Lstat(t / "other").st_mode & 07777, 0700u) << c.what;
      EXPECT_EQ(ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.load(), 1u) << c.what;
    }
  }
}

// ---- Files written to while they are copied ------------------------------------------

void SetMtimeTo(const std::string &path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The stand-in kernel copy changes the source on its first call (as a
// writer racing the copy would), then moves bytes as asked.
std::string g_src_path;
int g_change;  // 0 none, 1 append, 2 truncate
int64_t ChangingCopy(int in, int out, uint64_t off, uint64_t len) {
  if (g_change == 1) {
    int fd = open(g_src_path.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0 && write(fd, "more", 4) == 4) close(fd);
  } else if (g_change == 2) {
    if (truncate(g_src_path.c_str(), 100) != 0) return -1;
  }
  g_change = 0;
  std::string buf(static_cast<size_t>(len), '\0');
  const ssize_t r = pread(in, buf.data(), buf.size(), static_cast<off_t>(off));
  if (r <= 0) return r;
  return pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(off));
}

struct ChangeCase {
  const char *what;
  int change;
  bool reported;
  int result;  // a source that shrinks is a short read: the copy failed
};

class ChangedSource : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void TearDown() override { cdir_range_copy = saved_; }
  cdir_range_copy_proc_t saved_ = cdir_range_copy;
};

TEST_P(ChangedSource, ListedTimesMarkOnlyAnUnchangedCopy) {
  const ChangeCase &c = GetParam();
  TempDir t;
  const std::string data(200 * 1024, 'q');
  g_src_path = t / "src";
  WriteFile(g_src_path, data);
  SetMtimeTo(g_src_path, 1000000000);
  struct stat ss = Lstat(g_src_path);
  const std::string src = g_src_path + std::string(2, '\0');
  const std::string dst = (t / "dst") + std::string(2, '\0');
  g_change = c.change;
  cdir_range_copy = ChangingCopy;

  ZeroCtx z(CDIR_KIND_COPY);
  libcdir_ctx_t *ctx = z.ctx;
  ctx->cfg.bs = 64 * 1024;
  vperror_t err = {};
  std::string bufs[2] = {std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0'),
                         std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0')};
  cdir_lane_t lane = {};
  lane.vb[CDIR_SRC] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
  lane.vb[CDIR_DST] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
  lane.buf[CDIR_SRC] = bufs[0].data();
  lane.buf[CDIR_DST] = bufs[1].data();
  lane.side[CDIR_SRC] = &ctx->sides[CDIR_SRC];
  lane.side[CDIR_DST] = &ctx->sides[CDIR_DST];
  mstat_item_t it = {};
  it.name = const_cast<char *>("src");
  it.type = OS_FILE_TYPE_REG;
  it.mode = ss.st_mode;
  it.uid = ss.st_uid;
  it.gid = ss.st_gid;
  it.size = data.size();
  // Listed a while ago: a stamped copy carries this time.
  it.mtime = 1000000000;
  it.atime = 1000000000;

  LogCapture log(LOG2_ERR);
  EXPECT_EQ(cdir_lane_copy_sync_file(&ctx->cfg, &ctx->run, &lane, &it, src.c_str(), dst.c_str(), 0), c.result);
  vbfile_exit(lane.vb[CDIR_SRC]);
  vbfile_exit(lane.vb[CDIR_DST]);
  // A failed copy leaves what stood there before (here nothing); a copy
  // of a source that grew is written, without the listed times.
  struct stat ds;
  const bool exists = lstat((t / "dst").c_str(), &ds) == 0;
  EXPECT_EQ(exists, c.result == 0) << c.what;
  if (exists) {
    EXPECT_EQ(ds.st_mtime == 1000000000, !c.reported) << c.what;
  }
  EXPECT_EQ(ctx->run.stat.group[CDIR_GROUP_FILE].i_fail.load(), c.reported ? 1u : 0u) << c.what;
  EXPECT_EQ(log.contains("i_read [" + g_src_path + "] error: changed during the copy"), c.reported)
      << c.what << log.text();
}

const ChangeCase kChangeCases[] = {
    {"unchanged", 0, false, 0},
    {"grown", 1, true, 0},
    {"shrunk", 2, true, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangedSource, ::testing::ValuesIn(kChangeCases),
                         [](const auto &info) { return std::string(info.param.what); });

// ---- Attributes of an entry no listing names -------------------------------------------

int NoSummary(cdir_side_t *, const char *, uint32_t, char **out) {
  *out = nullptr;
  errno = EOPNOTSUPP;
  return -1;
}

int NoRemoval(cdir_side_t *, const char *, const char *) {
  errno = EOPNOTSUPP;
  return -1;
}

// A side on a daemon too old to tell one entry's attributes or remove one.
const cdir_side_ops_t &OldDaemonOps() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.local_files = 0;
    o.xattr_summary = NoSummary;
    o.xattr_remove = NoRemoval;
    return o;
  }();
  return t;
}

struct OldDaemonCase {
  const char *what;
  bool old_src;
  bool old_dst;
  bool k_copied;  // the source's user.k reaches the copy
  bool old_kept;  // the copy's own user.old stays
};

class EntryAttrs : public ::testing::TestWithParam<OldDaemonCase> {};

// A side that cannot tell its attributes changes nothing it does not know
// of and fails nothing: the run goes on with the ACLs, warned.
TEST_P(EntryAttrs, ASideThatTellsNoSummaryKeepsWhatItCannotKnowWithAWarning) {
  const OldDaemonCase &c = GetParam();
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "the file system keeps no user attributes here";
  const std::string src = t / "src", dst = t / "dst";
  WriteFile(src, "x");
  WriteFile(dst, "x");
  ASSERT_EQ(setxattr(src.c_str(), "user.k", "v1", 2, 0), 0);
  ASSERT_EQ(setxattr(dst.c_str(), "user.old", "o", 1, 0), 0);
  // An empty access ACL removes none where there is none: a file system
  // without ACLs refuses it.
  if (setxattr(dst.c_str(), "system.posix_acl_access", "", 0, 0) != 0 && errno != ENODATA)
    GTEST_SKIP() << "the file system keeps no POSIX ACLs here";
  ZeroCtx z(CDIR_KIND_SYNC);
  libcdir_ctx_t *ctx = z.ctx;
  ctx->cfg.i_rdir_flags = RDIR_FLAG_XATTR | RDIR_FLAG_ACL;
  if (c.old_src) cdir_side_bind(ctx, CDIR_SRC, &OldDaemonOps());
  if (c.old_dst) cdir_side_bind(ctx, CDIR_DST, &OldDaemonOps());
  snprintf(ctx->sides[CDIR_SRC].path, CDIR_PATH_SIZE, "%s", src.c_str());
  snprintf(ctx->sides[CDIR_DST].path, CDIR_PATH_SIZE, "%s", dst.c_str());

  LogCapture log;
  EXPECT_EQ(cdir_copy_entry_attrs(ctx, src.c_str(), dst.c_str(), false), 0) << log.text();
  char v[8];
  EXPECT_EQ(getxattr(dst.c_str(), "user.k", v, sizeof v) == 2, c.k_copied);
  EXPECT_EQ(getxattr(dst.c_str(), "user.old", v, sizeof v) == 1, c.old_kept);
  EXPECT_EQ(log.contains("only the ACLs are copied: the daemon tells no attribute summary"), c.old_src || c.old_dst)
      << log.text();
  EXPECT_EQ(ctx->run.stat.group[CDIR_GROUP_FILE].o_fail.load(), 0u);
}

const OldDaemonCase kOldDaemonCases[] = {
    {"both_tell", false, false, true, false},
    {"old_source", true, false, false, true},
    {"old_destination", false, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EntryAttrs, ::testing::ValuesIn(kOldDaemonCases),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace attrs_test
