// The batched forms of the copy engine (rl, lr, rr small files, hard links
// through command 9, directories through commands 2 and 8), driven with the
// local batch service behind the channels: the routines cannot tell which
// back-end answers them. Requests are counted through a table that wraps
// the local one.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libcdir/cdir_imp.h"
#include "libcdir/cdir_local.h"
#include "libpal/basic/pl_map.h"
#include "libpal/os/os_sysinfo.h"
#include "support/fixtures.h"
#include "support/zero_ctx.h"

namespace batch_file_list_test {
namespace {

constexpr int kBs = 4096;

int g_calls[10];
// What the channels saw, in order: "C" a file request, "R" a result read.
std::string g_seen;
// The file request (commands 1 and 3, counted from 1) that fails unsent,
// and the result read that fails; 0 for none.
int g_fail_call;
int g_fail_result;
int g_file_calls;
int g_results;
// Requests sent while the run's pipe held nothing: each follows a wait for
// every result before it.
libcdir_ctx_t *g_run;
int g_idle_sends;

int counting_call(vmfile_t *h, int cmd, const char *path, const char *list) {
  if (cmd > 0 && cmd < 10) g_calls[cmd]++;
  if (g_run != nullptr && !cdir_batch_busy(g_run)) g_idle_sends++;
  if (cmd == MFILE_CMD_READ_FILE_LIST || cmd == MFILE_CMD_WRITE_FILE_LIST) {
    g_seen += 'C';
    if (++g_file_calls == g_fail_call) return -1;
  }
  return cdir_local_side_ops.batch_call(h, cmd, path, list);
}

int counting_result(vmfile_t *h, char *buf, int blen, const char *name) {
  g_seen += 'R';
  if (++g_results == g_fail_result) return -1;
  return cdir_local_side_ops.batch_result(h, buf, blen, name);
}

const cdir_side_ops_t &counting_ops() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.batch_call = counting_call;
    o.batch_result = counting_result;
    return o;
  }();
  return t;
}

// The local table with its directory steps batched, as a remote one has.
const cdir_side_ops_t &batched_dir_ops() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.batched_dirs = 1;
    return o;
  }();
  return t;
}

// The local table as one whose open files are not this process's (a
// daemon's are not).
const cdir_side_ops_t &foreign_files_ops() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.local_files = 0;
    // Nor does it hold a directory of this process's while writing there.
    o.dir_enter = nullptr;
    o.dir_leave = nullptr;
    return o;
  }();
  return t;
}

// An engine context with both sides local, two batch channels and a
// source and destination directory under a fresh temp dir.
struct BatchRun {
  TempDir dir;
  ZeroCtx t;
  vperror_t err;
  std::string bufs[2] = {std::string(kBs + 1, '\0'), std::string(kBs + 1, '\0')};
  std::string src, dst;
  mstat_t *files = nullptr;
  mstat_t *dirs = nullptr;
  mstat_t *dst_files = nullptr;
  mstat_t *dst_dirs = nullptr;
  cdir_node_t node;

  explicit BatchRun(int side, uint32_t flags = 0) : t(CDIR_KIND_COPY, flags) {
    memset(&err, 0, sizeof err);
    memset(g_calls, 0, sizeof g_calls);
    g_seen.clear();
    g_fail_call = g_fail_result = g_file_calls = g_results = g_idle_sends = 0;
    g_run = nullptr;
    memset(&node, 0, sizeof node);
    src = dir.path() + "/s";
    dst = dir.path() + "/d";
    MakeDir(src);
    MakeDir(dst);
    libcdir_ctx_t *c = t.ctx;
    c->run.errp = &err;
    c->cfg.side = side;
    c->cfg.bs = kBs;
    c->cfg.batch_bs = kBs;
    c->cfg.half_bs = kBs / 2;
    c->cfg.max_read_timeout = 3000;
    c->cfg.default_uid = -1;
    c->cfg.default_gid = -1;
    snprintf(c->sides[CDIR_SRC].path, CDIR_PATH_SIZE, "%s", src.c_str());
    snprintf(c->sides[CDIR_DST].path, CDIR_PATH_SIZE, "%s", dst.c_str());
    c->sides[CDIR_SRC].file = vbfile_init_imp(c, "", &cdir_local_side_ops, &err);
    c->sides[CDIR_DST].file = vbfile_init_imp(c, "", &cdir_local_side_ops, &err);
    c->copy.data_buf[CDIR_SRC] = bufs[0].data();
    c->copy.data_buf[CDIR_DST] = bufs[1].data();
    libmfile_param_t p;
    memset(&p, 0, sizeof p);
    p.max_mfile_size = kBs / 2 + 4;
    p.timeout = 500;
    p.del_flag = 1;
    p.uid = -1;
    p.gid = -1;
    p.dir_mode = 0755;
    p.errp = &err;
    for (int s = 0; s < 2; s++) {
      c->sides[s].batch = vmfile_open(&c->sides[s], &p);
      if (c->sides[s].batch != nullptr) c->sides[s].batch->ops = &counting_ops();
    }
    files = mstat_new(nullptr);
    dirs = mstat_new(nullptr);
    node.src_path = const_cast<char *>(src.c_str());
    node.dst_path = const_cast<char *>(dst.c_str());
    node.hstat_file = files;
    node.hstat_dir = dirs;
    // Made by this run unless a case says otherwise: written in place.
    node.dst_exist = 0;
  }
  ~BatchRun() {
    libcdir_ctx_t *c = t.ctx;
    g_run = nullptr;
    // The pipe outlives a list, as in a run: the engine's end frees it.
    cdir_batch_pipe_free(c);
    for (int s = 0; s < 2; s++) {
      vmfile_close(c->sides[s].batch);
      vbfile_exit(c->sides[s].file);
      // Directories a local side entered, as its close would.
      cdir_local_held_free(&c->sides[s]);
    }
    cdir_hardlink_map_free(&node);
    for (mstat_t *m : {files, dirs, dst_files, dst_dirs})
      if (m != nullptr) mstat_free(m);
    cdir_pending_free(c);
  }
  libcdir_ctx_t *ctx() { return t.ctx; }

  // Adds the listing item of an entry as the lister would (the escaped zz
  // name of a plain name is the name and "\0\0").
  static void add(mstat_t *m, const std::string &name, uint32_t type, uint64_t size, uint32_t mode = 0644) {
    mstat_item_t it;
    memset(&it, 0, sizeof it);
    const std::string zz = name + "\\0\\0";
    it.name = const_cast<char *>(zz.c_str());
    it.type = type;
    it.mode = mode | ((type & OS_FILE_TYPE_MASK) == OS_FILE_TYPE_DIR ? S_IFDIR : S_IFREG);
    it.size = size;
    it.mtime = 1700000000;
    it.atime = 1700000000;
    it.nlink = 1;
    ASSERT_NE(mstat_cp_alloc(m, &it), nullptr);
  }
  // A source file of size bytes, listed.
  void file(const std::string &name, size_t size) {
    WriteFile(src + "/" + name, std::string(size, static_cast<char>('a' + size % 26)));
    // The listed time: a source whose time differs counts as changed.
    const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes((src + "/" + name).c_str(), tv), 0);
    add(files, name, OS_FILE_TYPE_REG, size);
  }
  uint64_t opened() { return ctx()->run.stat.group[CDIR_GROUP_FILE].open.load(); }
  uint64_t i_fail() { return ctx()->run.stat.group[CDIR_GROUP_FILE].i_fail.load(); }
  uint64_t o_fail() { return ctx()->run.stat.group[CDIR_GROUP_FILE].o_fail.load(); }
};

std::string Body(size_t size) { return std::string(size, static_cast<char>('a' + size % 26)); }

TEST(BatchFileList, EmptyFilesGoWithoutARequestSmallOnesInOneAndTheBigOneAlone) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_LR, CDIR_SIDE_RR}) {
    BatchRun r(side);
    for (const char *e : {"e1", "e2", "e3"}) r.file(e, 0);
    r.file("s1", 1000);
    r.file("s2", 1500);
    r.file("big", 3000);
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0) << side;
    EXPECT_EQ(g_calls[MFILE_CMD_READ_FILE_LIST], side == CDIR_SIDE_LR ? 0 : 1) << side;
    EXPECT_EQ(g_calls[MFILE_CMD_WRITE_FILE_LIST], side == CDIR_SIDE_RL ? 0 : 1) << side;
    for (const char *e : {"e1", "e2", "e3"}) EXPECT_EQ(ReadFile(r.dst + "/" + e), "") << side << e;
    EXPECT_EQ(ReadFile(r.dst + "/s1"), Body(1000)) << side;
    EXPECT_EQ(ReadFile(r.dst + "/s2"), Body(1500)) << side;
    EXPECT_EQ(ReadFile(r.dst + "/big"), Body(3000)) << side;
    EXPECT_EQ(Lstat(r.dst + "/s1").st_mtime, 1700000000) << side;
    EXPECT_EQ(Lstat(r.dst + "/s1").st_mode & 07777, 0644u) << side;
    EXPECT_EQ(r.opened(), 3u) << side;  // empty files are created, never opened
    EXPECT_EQ(r.ctx()->run.stat.total_write.load(), 5500u) << side;
  }
}

// Files of one size with contents of their own: a result matched to the
// wrong file shows.
void SameSizeFiles(BatchRun &r, int count) {
  for (int i = 0; i < count; i++) {
    const std::string name = "f" + std::to_string(10 + i);
    WriteFile(r.src + "/" + name, std::string(1500, static_cast<char>('A' + i)));
    const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes((r.src + "/" + name).c_str(), tv), 0);
    BatchRun::add(r.files, name, OS_FILE_TYPE_REG, 1500);
  }
}

// One 1500-byte file per request at this block size: several requests of a
// channel go out before the first result is read, and every result lands on
// the file it was asked for.
TEST(BatchFileList, RequestsGoAheadOfTheirResultsWhichLandOnTheirOwnFiles) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_LR, CDIR_SIDE_RR}) {
    BatchRun r(side);
    SameSizeFiles(r, 8);
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0) << side;
    EXPECT_EQ(g_seen.substr(0, 2), "CC") << side << " " << g_seen;
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(ReadFile(r.dst + "/f" + std::to_string(10 + i)), std::string(1500, static_cast<char>('A' + i)))
          << side << " " << i;
    EXPECT_EQ(r.opened(), 8u) << side;
    EXPECT_EQ(r.i_fail() + r.o_fail(), 0u) << side;
  }
}

// A failure inside the window: the chunks sent before it still finish, the
// failed ones count as failed, nothing is sent after it, and the list ends
// as failed.
TEST(BatchFileList, AFailureInTheWindowEndsTheListAfterWhatWasAlreadySent) {
  const struct {
    int side;
    int fail_call;
    int fail_result;
    uint64_t done;    // files written and counted as opened
    uint64_t failed;  // files counted as failed
    int requests;     // file requests made
  } cases[] = {
      // The second request is not sent: the first finishes.
      {CDIR_SIDE_RL, 2, 0, 1, 1, 2},
      {CDIR_SIDE_LR, 2, 0, 1, 1, 2},
      // The first result read fails: the seven requests of the window behind
      // it cannot be matched to their results any more and fail unread; the
      // two files beyond the window are never asked for.
      {CDIR_SIDE_RL, 0, 1, 0, 8, 8},
      {CDIR_SIDE_LR, 0, 1, 0, 8, 8},
  };
  for (const auto &c : cases) {
    BatchRun r(c.side);
    SameSizeFiles(r, 10);
    g_fail_call = c.fail_call;
    g_fail_result = c.fail_result;
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), -1) << c.side << " " << g_seen;
    EXPECT_EQ(g_file_calls, c.requests) << c.side << " " << g_seen;
    EXPECT_EQ(r.opened(), c.done) << c.side;
    EXPECT_EQ(r.i_fail() + r.o_fail(), c.failed) << c.side;
    if (c.done == 1) {
      EXPECT_EQ(ReadFile(r.dst + "/f10"), std::string(1500, 'A')) << c.side;
    }
    for (int i = c.requests; i < 10; i++)
      EXPECT_NE(access((r.dst + "/f" + std::to_string(10 + i)).c_str(), F_OK), 0) << c.side << " " << i;
  }
}

// Results left queued by a collection given up (the first read fails,
// three requests were out) belong to no later request: the next list gets
// its own files' data, never theirs.
TEST(BatchFileList, ResultsOfAGivenUpCollectionNeverReachTheNextList) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_LR}) {
    BatchRun r(side);
    SameSizeFiles(r, 4);
    g_fail_result = 1;
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), -1) << side;
    g_fail_result = 0;
    mstat_t *next = mstat_new(nullptr);
    for (int i = 0; i < 4; i++) {
      const std::string name = "g" + std::to_string(10 + i);
      WriteFile(r.src + "/" + name, std::string(1500, static_cast<char>('a' + i)));
      const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
      ASSERT_EQ(utimes((r.src + "/" + name).c_str(), tv), 0);
      BatchRun::add(next, name, OS_FILE_TYPE_REG, 1500);
    }
    mstat_t *first = r.files;
    r.node.hstat_file = next;
    r.files = next;
    mstat_free(first);
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0) << side << " " << g_seen;
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(ReadFile(r.dst + "/g" + std::to_string(10 + i)), std::string(1500, static_cast<char>('a' + i)))
          << side << " " << i;
  }
}

TEST(BatchFileList, HalfTheBlockSizeIsSmallOneByteMoreIsBig) {
  const struct {
    size_t size;
    int requests;
  } cases[] = {{kBs / 2, 1}, {kBs / 2 + 1, 0}};
  for (const auto &c : cases) {
    BatchRun r(CDIR_SIDE_RR);
    r.file("f", c.size);
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
    EXPECT_EQ(g_calls[MFILE_CMD_READ_FILE_LIST], c.requests) << c.size;
    EXPECT_EQ(g_calls[MFILE_CMD_WRITE_FILE_LIST], c.requests) << c.size;
    EXPECT_EQ(ReadFile(r.dst + "/f"), Body(c.size)) << c.size;
    EXPECT_EQ(r.i_fail() + r.o_fail(), 0u);
  }
}

TEST(BatchFileList, ASmallFileWhoseReadFailsGetsNoWriteLineAndTheDestinationKeepsIt) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_RR}) {
    BatchRun r(side);
    r.file("ok", 10);
    // Listed, gone before its read: an open-failure frame.
    BatchRun::add(r.files, "gone", OS_FILE_TYPE_REG, 20);
    WriteFile(r.dst + "/gone", "kept");
    // The destination was listed: its plain file may be written in place.
    r.node.dst_exist = 1;
    r.dst_files = mstat_new(nullptr);
    BatchRun::add(r.dst_files, "gone", OS_FILE_TYPE_REG, 4);
    r.node.dst_hstat_file = r.dst_files;
    r.t.ctx->cfg.sub_mode = CDIR_SUB_COPY_OVERWRITE;
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
    EXPECT_EQ(ReadFile(r.dst + "/gone"), "kept") << side;
    EXPECT_EQ(ReadFile(r.dst + "/ok"), Body(10)) << side;
    EXPECT_EQ(r.i_fail(), 1u) << side;
    EXPECT_EQ(r.opened(), 1u) << side;
    EXPECT_EQ(g_calls[MFILE_CMD_WRITE_FILE_LIST], side == CDIR_SIDE_RR ? 1 : 0) << side;
    r.node.dst_hstat_file = nullptr;
  }
}

// An upload reads its small files itself: one that is not the entry listed
// (another file at its name since) or whose size or time moved on since it
// was listed is named, counted as failed and not written; its neighbours
// go as usual.
TEST(BatchFileList, AnUploadNamesAndKeepsBackAFileChangedOrSwappedSinceItsListing) {
  BatchRun r(CDIR_SIDE_LR);
  cdir_side_bind(r.ctx(), CDIR_DST, &foreign_files_ops());
  r.file("same", 10);
  r.file("touched", 11);
  r.file("grown", 12);
  r.file("swapped", 13);
  r.file("other", 14);
  const struct timeval later[2] = {{1700000100, 0}, {1700000100, 0}};
  ASSERT_EQ(utimes((r.src + "/touched").c_str(), later), 0);
  // Grown since its listing, its time put back as listed.
  WriteFile(r.src + "/grown", Body(12) + "++");
  const struct timeval listed[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((r.src + "/grown").c_str(), listed), 0);
  // The listing saw "other" at the name "swapped".
  const struct stat other = Lstat(r.src + "/other");
  uint32_t n = 0;
  mstat_item_t *items = mstat_get_item(r.files, &n);
  for (uint32_t i = 0; i < n; i++) {
    const struct stat st = Lstat(r.src + "/" + std::string(items[i].name).substr(0, strcspn(items[i].name, "\\")));
    const struct stat &id = strncmp(items[i].name, "swapped", 7) == 0 ? other : st;
    items[i].ino = id.st_ino;
    items[i].dev = id.st_dev;
  }
  LogCapture log(LOG2_ERR);
  EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
  EXPECT_EQ(ReadFile(r.dst + "/same"), Body(10));
  EXPECT_EQ(ReadFile(r.dst + "/other"), Body(14));
  for (const char *name : {"touched", "grown", "swapped"}) {
    struct stat st;
    EXPECT_NE(lstat((r.dst + "/" + name).c_str(), &st), 0) << name;
  }
  EXPECT_TRUE(log.contains("i_read [" + r.src + "/touched] error: changed during the copy")) << log.text();
  EXPECT_TRUE(log.contains("i_read [" + r.src + "/grown] error: changed during the copy")) << log.text();
  EXPECT_TRUE(log.contains("i_open [" + r.src + "/swapped] error: changed during the run, not the entry listed"))
      << log.text();
  EXPECT_EQ(r.i_fail(), 3u);
  EXPECT_EQ(r.opened(), 2u);
}

// A FIFO or socket put where a listed small file stood: never waited on,
// and its line says what changed, not a bare "Not supported".
TEST(BatchFileList, ASmallFileThatIsNoLongerARegularFileIsNamedAsChanged) {
  for (const bool fifo : {true, false}) {
    BatchRun r(CDIR_SIDE_RL);
    BatchRun::add(r.files, "swapped", OS_FILE_TYPE_REG, 20);
    const std::string at = r.src + "/swapped";
    if (fifo) {
      ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    } else {
      const int sk = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(sk, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      ASSERT_LT(at.size(), sizeof(a.sun_path));
      memcpy(a.sun_path, at.c_str(), at.size());
      ASSERT_EQ(bind(sk, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
      close(sk);
    }
    LogCapture cap;
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
    EXPECT_TRUE(cap.contains("i_open [" + at + "] error: changed during the copy (no longer a regular file)"))
        << cap.text();
    EXPECT_EQ(r.i_fail(), 1u);
    EXPECT_FALSE(PathExists(r.dst + "/swapped"));
    // A big file's whole-file open of a socket fails as no regular file
    // (a FIFO opens, and is judged against the listing), and the run goes
    // on.
    if (fifo) continue;
    // The open takes a name list: the name, then an empty one.
    const std::string zz = at + std::string(2, '\0');
    EXPECT_EQ(vbfile_open_read(r.ctx()->sides[CDIR_SRC].file, zz.c_str()), -1);
    EXPECT_EQ(r.ctx()->run.last_verr.load(), VERR_NOT_SUPPORTED);
    EXPECT_EQ(r.ctx()->run.err_stop.load(), 0);
  }
}

TEST(BatchFileList, DryRunSendsNothingAndChangesNothing) {
  BatchRun r(CDIR_SIDE_RR, CDIR_FLAG_DRY_RUN);
  r.file("e", 0);
  r.file("s", 100);
  r.file("big", 3000);
  EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
  for (int cmd = 1; cmd < 10; cmd++) EXPECT_EQ(g_calls[cmd], 0) << cmd;
  for (const char *f : {"e", "s", "big"}) EXPECT_NE(access((r.dst + "/" + f).c_str(), F_OK), 0) << f;
}

TEST(BatchFileList, NamesThatAreNotOneEntryAreRefusedAndReachNoPath) {
  BatchRun r(CDIR_SIDE_RR);
  r.file("ok", 5);
  WriteFile(r.dir.path() + "/outside", "secret");
  for (const char *bad : {"..", ".", "../outside", "a/b"}) BatchRun::add(r.files, bad, OS_FILE_TYPE_REG, 6);
  // A backslash is an ordinary byte of a name.
  WriteFile(r.src + "/x\\y", "bs");
  const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((r.src + "/x\\y").c_str(), tv), 0);
  BatchRun::add(r.files, "x\\\\y", OS_FILE_TYPE_REG, 2);
  EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
  EXPECT_EQ(ReadFile(r.dst + "/ok"), Body(5));
  EXPECT_EQ(ReadFile(r.dst + "/x\\y"), "bs");
  EXPECT_EQ(ReadFile(r.dir.path() + "/outside"), "secret");
  EXPECT_EQ(r.i_fail(), 4u);
}

// A user attribute set on path; false where the file system keeps none.
bool SetX(const std::string &path, const char *name, const std::string &value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The value of a user attribute, or "<none>".
std::string GetX(const std::string &path, const char *name) {
  std::string v(8192, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, &v[0], v.size());
  return n < 0 ? "<none>" : v.substr(0, static_cast<size_t>(n));
}

// Attribute items go in the batches with their file: each value is stored
// whole, the write is no failure (nor a full disk) and the file keeps its
// own data.
TEST(BatchFileList, AttributeItemsArriveWholeOnEverySideCombination) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_LR, CDIR_SIDE_RR}) {
    BatchRun r(side);
    r.ctx()->cfg.i_rdir_flags |= RDIR_FLAG_XATTR;
    r.file("f", 10);
    if (!SetX(r.src + "/f", "user.small", "s")) GTEST_SKIP() << "no user extended attributes in the temp directory";
    ASSERT_TRUE(SetX(r.src + "/f", "user.big", std::string(1500, 'v')));
    BatchRun::add(r.files, "f\\0X\\0user.small", OS_FILE_TYPE_REG, 1);
    BatchRun::add(r.files, "f\\0X\\0user.big", OS_FILE_TYPE_REG, 1500);
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0) << side;
    EXPECT_EQ(GetX(r.dst + "/f", "user.small"), "s") << side;
    EXPECT_EQ(GetX(r.dst + "/f", "user.big"), std::string(1500, 'v')) << side;
    EXPECT_EQ(ReadFile(r.dst + "/f"), Body(10)) << side;
    EXPECT_EQ(r.i_fail() + r.o_fail() + r.ctx()->run.stat.group[CDIR_GROUP_STREAM].o_fail.load(), 0u) << side;
    EXPECT_EQ(r.ctx()->run.result.load(), 0) << side;
    EXPECT_EQ(r.ctx()->run.stat.total_write.load(), 1511u) << side;
  }
}

// With one local side, the files of a batch are read (upload) or written
// (download) on helper threads: every file arrives whole with its
// attributes, each entry's attribute item after its data, and the counts
// are those of one thread. Without a second processor the helpers are
// missing and the same holds on one thread.
TEST(BatchFileList, HelperThreadsReadAndWriteEveryFileWholeWithItsAttributes) {
  for (int side : {CDIR_SIDE_RL, CDIR_SIDE_LR}) {
    SCOPED_TRACE(side);
    BatchRun r(side);
    // The other side stands for a daemon: its files are no files of this
    // process, which is what makes the one local side's readers worth it.
    cdir_side_bind(r.ctx(), side == CDIR_SIDE_LR ? CDIR_DST : CDIR_SRC, &foreign_files_ops());
    r.ctx()->cfg.i_rdir_flags |= RDIR_FLAG_XATTR;
    constexpr int kFiles = 60;
    bool xattrs = true;
    uint64_t bytes = 0;
    for (int i = 0; i < kFiles; i++) {
      char name[16];
      snprintf(name, sizeof name, "f%02d", i);
      r.file(name, 10 + static_cast<size_t>(i));
      bytes += 10 + static_cast<uint64_t>(i);
      if (xattrs && SetX(r.src + "/" + name, "user.tag", name)) {
        BatchRun::add(r.files, std::string(name) + "\\0X\\0user.tag", OS_FILE_TYPE_REG, 3);
        bytes += 3;
      } else {
        xattrs = false;  // no user attributes here: the files alone
      }
    }
    EXPECT_EQ(cdir_file_list_run(r.ctx(), &r.node), 0);
    for (int i = 0; i < kFiles; i++) {
      char name[16];
      snprintf(name, sizeof name, "f%02d", i);
      EXPECT_EQ(ReadFile(r.dst + "/" + name), Body(10 + static_cast<size_t>(i))) << name;
      EXPECT_EQ(Lstat(r.dst + "/" + name).st_mtime, 1700000000) << name;
      if (xattrs) {
        EXPECT_EQ(GetX(r.dst + "/" + name, "user.tag"), name);
      }
    }
    EXPECT_EQ(r.opened(), static_cast<uint64_t>(kFiles));
    EXPECT_EQ(r.i_fail() + r.o_fail(), 0u);
    EXPECT_EQ(r.ctx()->run.stat.total_write.load(), bytes);
    if (os_get_cpu_usable() > 1) {
      EXPECT_GT(cdir_readers_count(cdir_readers_of(r.ctx())), 0u);
    }
    cdir_readers_exit(r.ctx());
  }
}

// A helper's object records into the helper's own record: what a job
// recorded reaches the run's record only when the command server waits for
// the job, in the order it waits, never from the helper's thread. Job 0
// records last in time (with two helpers), job 1 first in time and last in
// the order of the waits.
struct RecordingRead {
  int delay_ms;
  const char *text;
  std::atomic<int> ran{0};
};

void RecordOnTheHelpersObject(const cdir_side_env_t *env, vbfile_t *vb, void *arg) {
  (void)env;
  RecordingRead &j = *static_cast<RecordingRead *>(arg);
  std::this_thread::sleep_for(std::chrono::milliseconds(j.delay_ms));
  VPERROR_SET(vb->errp, VERR_IO, "%s", j.text);
  j.ran.store(1);
}

TEST(BatchReaders, WhatAJobRecordedReachesTheRunsRecordWhenItIsWaitedFor) {
  if (os_get_cpu_usable() < 2) GTEST_SKIP() << "one processor: the run has no helpers";
  BatchRun r(CDIR_SIDE_LR);
  cdir_side_bind(r.ctx(), CDIR_DST, &foreign_files_ops());
  VPERROR_SET(&r.err, VERR_GENERAL, "before the jobs");
  cdir_readers_t *readers = cdir_readers_of(r.ctx());
  ASSERT_NE(readers, nullptr);
  RecordingRead jobs[2];
  jobs[0].delay_ms = 100;
  jobs[0].text = "job 0 failed";
  jobs[1].delay_ms = 0;
  jobs[1].text = "job 1 failed";
  cdir_read_ticket_t tickets[2];
  for (int i = 0; i < 2; i++) ASSERT_EQ(cdir_readers_post(readers, RecordOnTheHelpersObject, &jobs[i], &tickets[i]), 0);
  for (int spin = 0; spin < 500 && jobs[1].ran.load() == 0; spin++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(jobs[1].ran.load(), 1);
  EXPECT_STREQ(r.err.msg, "before the jobs") << "a helper wrote the run's record itself";
  cdir_readers_wait(readers, &tickets[0]);
  EXPECT_STREQ(r.err.msg, "job 0 failed");
  cdir_readers_wait(readers, &tickets[1]);
  EXPECT_EQ(r.err.code, VERR_IO);
  EXPECT_STREQ(r.err.msg, "job 1 failed");
  cdir_readers_exit(r.ctx());
}

TEST(BatchHardLinks, OneRequestPerPieceOneCodePerLine) {
  BatchRun r(CDIR_SIDE_LR);
  cdir_side_bind(r.ctx(), CDIR_DST, &batched_dir_ops());
  WriteFile(r.dst + "/first", "data");
  r.node.hardlinks = pl_map_new_flags(PL_MAP_KEY_STR);
  ASSERT_NE(r.node.hardlinks, nullptr);
  pl_map_set(r.node.hardlinks, const_cast<char *>("l1\\0\\0"), const_cast<char *>("first\\0\\0"));
  pl_map_set(r.node.hardlinks, const_cast<char *>("l2\\0\\0"), const_cast<char *>("missing\\0\\0"));
  pl_map_set(r.node.hardlinks, const_cast<char *>("l3\\0\\0"), const_cast<char *>("first\\0\\0"));
  WriteFile(r.dst + "/l3", "old");  // replaced by the link
  EXPECT_EQ(cdir_hardlink_make_all(r.ctx(), &r.node), 0);
  EXPECT_EQ(g_calls[MFILE_CMD_CREATE_HARDLINK_LIST], 1);
  EXPECT_EQ(Lstat(r.dst + "/l1").st_ino, Lstat(r.dst + "/first").st_ino);
  EXPECT_EQ(Lstat(r.dst + "/l3").st_ino, Lstat(r.dst + "/first").st_ino);
  // l2's first name is no file here: l2 is copied in its place, and the
  // source lacks it too.
  EXPECT_NE(access((r.dst + "/l2").c_str(), F_OK), 0);
  EXPECT_EQ(r.i_fail(), 1u);
  EXPECT_EQ(r.o_fail(), 0u);
  EXPECT_EQ(r.node.hardlinks, nullptr);
}

// The result read of a request the daemon refused as a whole (cerr set by
// the channel), or one that met no reply (code 0 or a time-out): -1.
int g_refusal;
int refusing_result(vmfile_t *h, char *, int, const char *) {
  if (g_refusal != 0 && g_refusal != VERR_TIMEOUT) VPERROR_SET(&h->cerr, g_refusal, "%s", "refused by the daemon");
  return -1;
}

const cdir_side_ops_t &refusing_ops() {
  static cdir_side_ops_t t = [] {
    cdir_side_ops_t o = cdir_local_side_ops;
    o.batch_result = refusing_result;
    return o;
  }();
  return t;
}

// A request refused as a whole fails each of its lines with the refusal's
// own code; one that met no reply leaves the lines as they were (the
// caller counts them as unanswered), and so does a refusal met on a
// session that was replaced meanwhile (the lines go again).
TEST(BatchCodes, ARequestRefusedAsAWholeGivesEachLineTheRefusal) {
  const struct {
    const char *what;
    int refusal;
    bool renewed;
    int32_t want;
  } cases[] = {
      {"read-only user", VERR_ACCESS_DENIED, false, VERR_ACCESS_DENIED},
      {"budget", VERR_TOO_MANY_REQUESTS, false, VERR_TOO_MANY_REQUESTS},
      {"no reply", VERR_TIMEOUT, false, INT32_MIN},
      {"session replaced", VERR_ACCESS_DENIED, true, INT32_MIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    BatchRun r(CDIR_SIDE_LR);
    vmfile_t *h = r.ctx()->sides[CDIR_DST].batch;
    ASSERT_NE(h, nullptr);
    h->ops = &refusing_ops();
    g_refusal = c.refusal;
    int32_t codes[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    const uint32_t before = h->reconnects;
    if (c.renewed) {
      // The refusal comes on the new session the channel took meanwhile.
      struct Bump {
        static int result(vmfile_t *hh, char *b, int n, const char *name) {
          hh->reconnects++;
          return refusing_result(hh, b, n, name);
        }
      };
      static cdir_side_ops_t bump = refusing_ops();
      bump.batch_result = Bump::result;
      h->ops = &bump;
    }
    const int got = cdir_batch_codes(r.ctx(), h, "init_sync_list [d]", codes, 3);
    EXPECT_EQ(got, c.renewed ? 0 : -1);
    for (int32_t code : codes) EXPECT_EQ(code, c.want);
    h->reconnects = before;
    h->ops = &counting_ops();
    g_refusal = 0;
  }
}

TEST(BatchDirs, CreateAndSyncPreparationGoAsOneRequestEach) {
  BatchRun r(CDIR_SIDE_LR);
  cdir_side_bind(r.ctx(), CDIR_DST, &batched_dir_ops());
  ASSERT_EQ(cdir_pending_init(r.ctx()), 0);
  BatchRun::add(r.dirs, "new1", OS_FILE_TYPE_DIR, 0, 0750);
  BatchRun::add(r.dirs, "new2", OS_FILE_TYPE_DIR, 0, 0755);
  EXPECT_EQ(cdir_make_new_dirs(r.ctx(), &r.node), 0);
  EXPECT_EQ(g_calls[MFILE_CMD_CREATE_DIR_LIST], 1);
  EXPECT_TRUE(S_ISDIR(Lstat(r.dst + "/new1").st_mode));
  EXPECT_TRUE(S_ISDIR(Lstat(r.dst + "/new2").st_mode));

  // Sync: the destination holds a tree and a file the source lacks, and
  // lacks a directory the source has; a file named as a source directory
  // goes by the file pass and comes back as a directory.
  MakeDir(r.dst + "/old");
  WriteFile(r.dst + "/old/f", "x");
  WriteFile(r.dst + "/stale", "x");
  WriteFile(r.dst + "/new3", "x");
  BatchRun::add(r.dirs, "new3", OS_FILE_TYPE_DIR, 0, 0755);
  r.dst_files = mstat_new(nullptr);
  r.dst_dirs = mstat_new(nullptr);
  BatchRun::add(r.dst_dirs, "new1", OS_FILE_TYPE_DIR, 0);
  BatchRun::add(r.dst_dirs, "new2", OS_FILE_TYPE_DIR, 0);
  BatchRun::add(r.dst_dirs, "old", OS_FILE_TYPE_DIR, 0);
  BatchRun::add(r.dst_files, "new3", OS_FILE_TYPE_REG, 1);
  BatchRun::add(r.dst_files, "stale", OS_FILE_TYPE_REG, 1);
  // Listings are sorted by name, as the reader gives them.
  for (mstat_t *m : {r.dirs, r.dst_dirs, r.dst_files}) {
    uint32_t n = 0;
    mstat_item_t *v = mstat_get_item(m, &n);
    qsort(v, n, sizeof *v, cdir_rstat_cmp_name);
  }
  r.node.dst_hstat_file = r.dst_files;
  r.node.dst_hstat_dir = r.dst_dirs;
  EXPECT_EQ(cdir_sync_prune_dir(r.ctx(), &r.node), 0);
  EXPECT_EQ(g_calls[MFILE_CMD_INIT_SYNC_LIST], 1);
  EXPECT_NE(access((r.dst + "/old").c_str(), F_OK), 0);
  EXPECT_NE(access((r.dst + "/stale").c_str(), F_OK), 0);
  EXPECT_TRUE(S_ISDIR(Lstat(r.dst + "/new3").st_mode));
  EXPECT_EQ(r.ctx()->run.stat.group[CDIR_GROUP_FILE].del.load(), 3u);
  EXPECT_EQ(r.o_fail() + r.ctx()->run.stat.group[CDIR_GROUP_FILE].del_fail.load(), 0u);
  r.node.dst_hstat_file = nullptr;
  r.node.dst_hstat_dir = nullptr;
}

// The sync preparation takes a stale attribute of a kept file away by its
// whole three-part path: the attribute goes, the file stays, and the
// removal counts as an attribute's.
TEST(BatchDirs, AStaleAttributeGoesAloneAndCountsAsAnAttribute) {
  BatchRun r(CDIR_SIDE_LR);
  cdir_side_bind(r.ctx(), CDIR_DST, &batched_dir_ops());
  r.ctx()->cfg.i_rdir_flags |= RDIR_FLAG_XATTR;
  r.file("g", 1);
  WriteFile(r.dst + "/g", Body(1));
  if (!SetX(r.dst + "/g", "user.stale", "y")) GTEST_SKIP() << "no user extended attributes in the temp directory";
  r.dst_files = mstat_new(nullptr);
  r.dst_dirs = mstat_new(nullptr);
  BatchRun::add(r.dst_files, "g", OS_FILE_TYPE_REG, 1);
  BatchRun::add(r.dst_files, "g\\0X\\0user.stale", OS_FILE_TYPE_REG, 1);
  uint32_t n = 0;
  mstat_item_t *v = mstat_get_item(r.dst_files, &n);
  qsort(v, n, sizeof *v, cdir_rstat_cmp_name);
  r.node.dst_hstat_file = r.dst_files;
  r.node.dst_hstat_dir = r.dst_dirs;
  EXPECT_EQ(cdir_sync_prune_dir(r.ctx(), &r.node), 0);
  EXPECT_EQ(g_calls[MFILE_CMD_INIT_SYNC_LIST], 1);
  EXPECT_EQ(GetX(r.dst + "/g", "user.stale"), "<none>");
  EXPECT_EQ(ReadFile(r.dst + "/g"), Body(1));
  EXPECT_EQ(r.ctx()->run.stat.group[CDIR_GROUP_STREAM].del.load(), 1u);
  EXPECT_EQ(r.ctx()->run.stat.group[CDIR_GROUP_FILE].del.load(), 0u);
  r.node.dst_hstat_file = nullptr;
  r.node.dst_hstat_dir = nullptr;
}

// A tree whose every directory below the top has files and subdirectories,
// as the command server gets it level by level (each directory's new
// subdirectories, its files, its end): the next directory's requests go
// out while the last ones' results are still to come, the pipe never runs
// empty between directories. Where the ACLs of what a step makes must be
// reset first, each directory step waits for the pipe instead; a side
// that makes them without what they inherit keeps it full. Every file
// lands whole and every directory ends with its mode and time.
TEST(BatchDirs, ATreeWithSubdirectoriesKeepsThePipeFullFromDirectoryToDirectory) {
  const struct {
    bool acls;
    bool dropped;    // the side's new entries take no inherited ACL
    int idle_sends;  // requests sent after the pipe ran empty
  } cases[] = {{false, false, 0}, {true, false, 7}, {true, true, 0}};
  for (const auto &c : cases) {
    BatchRun r(CDIR_SIDE_LR);
    cdir_side_bind(r.ctx(), CDIR_DST, &batched_dir_ops());
    ASSERT_EQ(cdir_pending_init(r.ctx()), 0);
    libcdir_ctx_t *ctx = r.ctx();
    ctx->sides[CDIR_DST].not_exist = 1;  // made by the run: nothing stands in it
    if (c.acls) ctx->cfg.i_rdir_flags |= RDIR_FLAG_ACL;
    ctx->sides[CDIR_DST].acl_drop.store(c.dropped ? CDIR_ACL_DROP_YES : CDIR_ACL_DROP_UNKNOWN);
    ASSERT_EQ(cdir_has_attr_items(&ctx->cfg) != 0, c.acls);
    cmder_proc_ctx_t pctx;
    memset(&pctx, 0, sizeof pctx);
    pctx.user = ctx;
    // Two files and (above the last level) two subdirectories each, three
    // levels: seven directories with subdirectories, fifteen in all.
    std::vector<std::string> level = {""};
    g_run = ctx;
    int dirs = 0;
    for (int depth = 0; depth < 4; depth++) {
      std::vector<std::string> next;
      for (const std::string &rel : level) {
        if (!rel.empty()) MakeDir(r.src + rel);
        for (const char *f : {"f1", "f2"}) {
          WriteFile(r.src + rel + "/" + f, Body(1000 + depth));
          const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
          ASSERT_EQ(utimes((r.src + rel + "/" + f).c_str(), tv), 0);
        }
        if (depth < 3)
          for (const char *d : {"a", "b"}) next.push_back(rel + "/" + d);
        // Each message gets a node of its own, as the walk posts them; the
        // server frees the one it posted.
        auto post = [&](int id) {
          cdir_node_t *node = static_cast<cdir_node_t *>(os_malloc0(sizeof(cdir_node_t)));
          ASSERT_NE(node, nullptr);
          node->src_path = os_strdup((r.src + rel).c_str());
          node->dst_path = os_strdup((r.dst + rel).c_str());
          node->hstat_file = mstat_new(nullptr);
          node->hstat_dir = mstat_new(nullptr);
          node->attr.type = OS_FILE_TYPE_DIR;
          node->attr.mode = S_IFDIR | (rel.empty() ? 0755 : 0750);
          node->attr.mtime = node->attr.atime = 1700000000 + depth;
          if (id == CDIR_MSG_FILES)
            for (const char *f : {"f1", "f2"}) BatchRun::add(node->hstat_file, f, OS_FILE_TYPE_REG, 1000 + depth);
          if (id == CDIR_MSG_NEW_DIRS)
            for (const char *d : {"a", "b"}) BatchRun::add(node->hstat_dir, d, OS_FILE_TYPE_DIR, 0, 0750);
          pctx.arg = node;
          cdir_work_msg_proc(id, nullptr, &pctx);
          cdir_node_free(node);
        };
        if (depth < 3) post(CDIR_MSG_NEW_DIRS);
        post(CDIR_MSG_FILES);
        post(CDIR_MSG_DIR_DONE);
        dirs++;
      }
      level = next;
    }
    cdir_batch_drain(ctx);
    g_run = nullptr;
    EXPECT_EQ(dirs, 15);
    EXPECT_EQ(g_calls[MFILE_CMD_CREATE_DIR_LIST], 7) << c.acls;
    EXPECT_EQ(g_idle_sends, c.idle_sends) << c.acls << " " << g_seen;
    for (const char *rel : {"", "/a", "/b/a", "/a/b/b"}) {
      const int depth = static_cast<int>(std::count(rel, rel + strlen(rel), '/'));
      for (const char *f : {"f1", "f2"})
        EXPECT_EQ(ReadFile(r.dst + rel + "/" + f), Body(1000 + depth)) << c.acls << rel << f;
      if (depth == 0) continue;
      const struct stat st = Lstat(r.dst + rel);
      EXPECT_EQ(st.st_mode & 07777, 0750u) << c.acls << rel;
      EXPECT_EQ(st.st_mtime, 1700000000 + depth) << c.acls << rel;
    }
    EXPECT_EQ(r.o_fail() + r.i_fail(), 0u) << c.acls;
  }
}

}  // namespace
}  // namespace batch_file_list_test
