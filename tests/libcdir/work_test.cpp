// The walk of the work thread on real trees, with both listing readers (one
// listing per directory, one recursive stream per side): the order in which
// directories reach the command server, which destination listing each
// source directory is paired with, and a walk whose listing cannot be read
// ending as failed.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libcdir/cdir_imp.h"
#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/zero_ctx.h"

namespace work_test {
namespace {

// The entry names of a stat array, in its order; the escaped "\0\0" that
// ends the zz name of a plain entry is left out.
std::string Names(mstat_t *m) {
  std::string out = "[";
  uint32_t count = 0;
  mstat_item_t *items = m != nullptr ? mstat_get_item(m, &count) : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    if (i > 0) out += ",";
    std::string name = items[i].name;
    const std::string end = "\\0\\0";
    if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
      name.erase(name.size() - end.size());
    out += name;
  }
  return out + "]";
}

struct ListCase {
  const char *name;
  uint32_t flags;  // listing flags of both sides
};

constexpr ListCase kListCases[] = {{"per_directory", RDIR_FLAG_ON}, {"recursive", RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE}};

// A sync walk between src and dst below a fresh directory, its messages
// recorded as text lines instead of being handled.
class WalkRig {
 public:
  WalkRig() : t_(CDIR_KIND_SYNC) {
    memset(&err_, 0, sizeof err_);
    src_ = dir_.path() + "/src";
    dst_ = dir_.path() + "/dst";
    MakeDir(src_);
    MakeDir(dst_);
    libcdir_ctx_t *ctx = t_.ctx;
    ctx->run.errp = &err_;
    ctx->cfg.bs = 64 * 1024;
    ctx->cfg.half_bs = ctx->cfg.bs / 2;
    ctx->cfg.max_read_timeout = 20000;
    ctx->cfg.need_dst_list = 1;
    ctx->copy.lane_count = 1;
    ctx->cfg.default_uid = -1;
    ctx->cfg.default_gid = -1;
    ctx->cfg.mstat_conf.name = "work_test";
    for (int s = 0; s < 2; s++) {
      bufs_[s].assign(static_cast<size_t>(ctx->cfg.bs) + 16, '\0');
      ctx->walk.list_buf[s] = bufs_[s].data();
    }
  }
  ~WalkRig() {
    libcdir_ctx_t *ctx = t_.ctx;
    for (int s = 0; s < 2; s++) {
      cdir_reader_close(ctx->walk.reader[s]);
      ctx->walk.reader[s] = nullptr;
    }
    if (ctx->walk.cmder != nullptr) cmder_exit(ctx->walk.cmder);
    for (int s = 0; s < 2; s++) vrdir_close(ctx->sides[s].lister);
    if (ctx->walk.dir_queue != nullptr) queue_close(ctx->walk.dir_queue);
  }
  WalkRig(const WalkRig &) = delete;
  WalkRig &operator=(const WalkRig &) = delete;

  // Both sides' roots, listers with flags, the directory queue and a
  // recording command server.
  ::testing::AssertionResult Open(uint32_t flags) {
    libcdir_ctx_t *ctx = t_.ctx;
    for (int s = 0; s < 2; s++) {
      cdir_side_t &u = ctx->sides[s];
      const std::string &root = s == CDIR_SRC ? src_ : dst_;
      strcpy(u.url, root.c_str());
      strcpy(u.path, root.c_str());
      u.path_len = static_cast<uint32_t>(root.size());
      u.posix = 1;
      u.is_dir = 1;
      opts_[s].flags = flags;
      opts_[s].timeout = 5000;
      opts_[s].errp = &err_;
      vrdir_t *h = vrdir_open(ctx, &u, s == CDIR_DST ? 1 : 0, &opts_[s]);
      if (h == nullptr) return ::testing::AssertionFailure() << "lister of " << root << ": " << err_.msg;
      if (ctx->sides[s].lister != h) ctx->sides[s].lister = h;  // a recursive open's reader reads it already
    }
    return StartServer();
  }

  // Like Open with one-listing-per-directory readers, but side's lister
  // sends the recursive stream: a listing the walk cannot read.
  ::testing::AssertionResult OpenUnreadable(int side) {
    ::testing::AssertionResult r = Open(RDIR_FLAG_ON);
    if (!r) return r;
    libcdir_ctx_t *ctx = t_.ctx;
    vrdir_close(ctx->sides[side].lister);
    vrdir_t *h = static_cast<vrdir_t *>(os_malloc0(sizeof(vrdir_t)));
    ctx->sides[side].lister = h;
    if (h == nullptr) return ::testing::AssertionFailure() << "no memory";
    h->ops = &cdir_local_side_ops;
    h->errp = &err_;
    h->env = ctx->sides[side].env;
    opts_[side].flags = RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE;
    h->local = librdir_open(ctx->sides[side].path, &opts_[side]);
    if (h->local == nullptr) return ::testing::AssertionFailure() << "lister: " << err_.msg;
    return ::testing::AssertionSuccess();
  }

  // Runs the walk on this thread and waits until every message it posted
  // was recorded. The walk's result.
  int Walk() {
    const int r = cdir_worker(&t_.ctx->walk.env);
    for (int i = 0; i < 60 && cmder_wait_idle(t_.ctx->walk.cmder, 1000) != 0; i++) {
    }
    return r;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

  // Where each flush message came: the number of lines recorded before it.
  std::vector<size_t> Flushes() {
    std::lock_guard<std::mutex> g(lock_);
    return flushes_;
  }

  libcdir_ctx_t *ctx() { return t_.ctx; }
  const std::string &src() const { return src_; }
  const std::string &dst() const { return dst_; }

 private:
  ::testing::AssertionResult StartServer() {
    libcdir_ctx_t *ctx = t_.ctx;
    queue_param_t qp;
    memset(&qp, 0, sizeof qp);
    qp.free_proc = cdir_node_release;
    ctx->walk.dir_queue = queue_open(&qp);
    cmder_param_t cp;
    memset(&cp, 0, sizeof cp);
    cp.user = this;
    cp.name = "work_test";
    cp.msg_proc = Record;
    cp.msg_done = cdir_node_release;
    ctx->walk.cmder = cmder_init(&cp);
    if (ctx->walk.dir_queue == nullptr || ctx->walk.cmder == nullptr) return ::testing::AssertionFailure() << "set-up";
    return ::testing::AssertionSuccess();
  }

  std::string Rel(const char *path, const std::string &root) const {
    if (path == nullptr) return "-";
    std::string p = path;
    if (p.compare(0, root.size(), root) != 0) return "?" + p;
    p.erase(0, root.size());
    return p.empty() ? "." : p.substr(1);
  }

  static int Record(int id, void *data, cmder_proc_ctx_t *pctx) {
    (void)data;
    WalkRig *rig = static_cast<WalkRig *>(pctx->user);
    const cdir_node_t *n = static_cast<const cdir_node_t *>(pctx->arg);
    std::string line;
    if (id == CDIR_MSG_FLUSH) {
      std::lock_guard<std::mutex> g(rig->lock_);
      rig->flushes_.push_back(rig->lines_.size());
      return 0;
    }
    switch (id) {
      case CDIR_MSG_DIFF:
        line = "diff " + rig->Rel(n->src_path, rig->src_) + " " + Names(n->hstat_file) + Names(n->hstat_dir) +
               " | " + rig->Rel(n->dst_path, rig->dst_) + " " + Names(n->dst_hstat_file) + Names(n->dst_hstat_dir);
        break;
      case CDIR_MSG_FILES:
        line = "files " + rig->Rel(n->src_path, rig->src_) + " " + Names(n->hstat_file) + " | " +
               rig->Rel(n->dst_path, rig->dst_) + (n->dst_exist ? " " + Names(n->dst_hstat_file) : " none");
        break;
      case CDIR_MSG_NEW_DIRS:
        line = "new_dirs " + rig->Rel(n->src_path, rig->src_) + " " + Names(n->hstat_dir);
        break;
      default:
        line = "message " + std::to_string(id);
        break;
    }
    std::lock_guard<std::mutex> g(rig->lock_);
    rig->lines_.push_back(line);
    return 0;
  }

  TempDir dir_;
  ZeroCtx t_;
  vperror_t err_;
  std::string src_, dst_;
  std::string bufs_[2];
  librdir_param_t opts_[2] = {};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<size_t> flushes_;
};

class Walk : public ::testing::TestWithParam<ListCase> {};

// Breadth-first, each level in name order; a directory with a destination
// twin is compared with that twin's listing (never a neighbour's, though
// the listings of several directories are under way at once), one without
// gets its subdirectories made and its files with no destination list.
TEST_P(Walk, DirectoriesGoBreadthFirstInNameOrderEachPairedWithItsOwnTwin) {
  WalkRig rig;
  ASSERT_TRUE(MakeTree(rig.src(), {"top", "a/", "a/a1", "a/x/", "a/x/deep", "b/", "b/b1", "b/y/", "b/y/h", "c/",
                                   "c/c1", "c/c2", "d/", "d/d1"}));
  ASSERT_TRUE(MakeTree(rig.dst(), {"a/", "a/old_a", "a/x/", "c/", "c/old_c", "z/", "z/zz"}));
  ASSERT_TRUE(rig.Open(GetParam().flags));

  EXPECT_EQ(rig.Walk(), 0);
  const std::vector<std::string> want = {
      "diff . [top][a,b,c,d] | . [][a,c,z]",
      "files . [top] | . []",
      "message 7",
      "diff a [a1][x] | a [old_a][x]",
      "files a [a1] | a [old_a]",
      "message 7",
      "new_dirs b [y]",
      "files b [b1] | b none",
      "message 7",
      "diff c [c1,c2][] | c [old_c][]",
      "files c [c1,c2] | c [old_c]",
      "message 7",
      "files d [d1] | d none",
      "message 7",
      "diff a/x [deep][] | a/x [][]",
      "files a/x [deep] | a/x []",
      "message 7",
      "files b/y [h] | b/y none",
      "message 7",
  };
  EXPECT_EQ(rig.Lines(), want);
  // One flush, after everything else: the copies still under way end
  // before the server goes idle.
  EXPECT_EQ(rig.Flushes(), std::vector<size_t>{want.size()});
  EXPECT_EQ(rig.ctx()->run.walk_failed.load(), 0);
  EXPECT_EQ(rig.ctx()->run.stat.enum_dir_count.load(), 6u);
}

// A backslash is a byte of a directory's name (the listing shows it
// escaped): the directory is listed and paired under that name, never read
// as a separator.
TEST_P(Walk, BackslashInADirectoryNameIsPartOfTheName) {
  WalkRig rig;
  ASSERT_TRUE(MakeTree(rig.src(), {"a/", "a/f", "a\\b/", "a\\b/g"}));
  ASSERT_TRUE(MakeTree(rig.dst(), {"a\\b/", "a\\b/old"}));
  ASSERT_TRUE(rig.Open(GetParam().flags));

  EXPECT_EQ(rig.Walk(), 0);
  const std::vector<std::string> want = {
      "diff . [][a,a\\\\b] | . [][a\\\\b]",
      "message 7",
      "files a [f] | a none",
      "message 7",
      "diff a\\b [g][] | a\\b [old][]",
      "files a\\b [g] | a\\b [old]",
      "message 7",
  };
  EXPECT_EQ(rig.Lines(), want);
  EXPECT_EQ(rig.ctx()->run.walk_failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Listings, Walk, ::testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct UnreadableCase {
  const char *name;
  int side;
  int result;     // of the walk
  int root_failed;
};

// A listing that cannot be read ends the walk before anything of its
// directory is posted, and marks it failed (the source root's as a root
// failure); no stop was asked for, so it is not taken for one.
TEST(WalkUnreadable, ListingThatCannotBeReadEndsTheWalkAsFailed) {
  const UnreadableCase cases[] = {{"source", CDIR_SRC, -1, 1}, {"destination", CDIR_DST, 0, 0}};
  for (const UnreadableCase &c : cases) {
    WalkRig rig;
    ASSERT_TRUE(MakeTree(rig.src(), {"f", "a/", "a/g"}));
    ASSERT_TRUE(MakeTree(rig.dst(), {"a/"}));
    ASSERT_TRUE(rig.OpenUnreadable(c.side));
    EXPECT_EQ(rig.Walk(), c.result) << c.name;
    EXPECT_EQ(rig.ctx()->run.walk_failed.load(), 1) << c.name;
    EXPECT_EQ(rig.ctx()->run.root_failed.load(), c.root_failed) << c.name;
    EXPECT_EQ(cdir_need_exit(&rig.ctx()->run), 0) << c.name;
    EXPECT_EQ(rig.ctx()->run.last_verr.load(), VERR_INVALID_DATA) << c.name;
    EXPECT_TRUE(rig.Lines().empty()) << c.name;
  }
}

}  // namespace
}  // namespace work_test
