// Files written whole by the local side: the data goes to a new file that
// takes the old one's place only once complete, so a failed or stopped copy
// leaves the old file as it was, whoever holds the old file open keeps
// reading the old data, and no temporary stays behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libcdir/cdir_imp.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/zero_ctx.h"

namespace replace_test {
namespace {

std::string Zz(const std::string &p) { return p + std::string(2, '\0'); }

std::string Pread(int fd) {
  std::string out(64, '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A copy lane of two local file-data objects on ctx, with buffers of bs
// and ctx's block record.
struct Lane {
  explicit Lane(libcdir_ctx_t *ctx) : bufs{std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0'),
                                          std::string(static_cast<size_t>(ctx->cfg.bs) + 1, '\0')} {
    memset(&lane, 0, sizeof lane);
    lane.vb[CDIR_SRC] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
    lane.vb[CDIR_DST] = vbfile_init_imp(ctx, "", &cdir_local_side_ops, &err);
    lane.buf[CDIR_SRC] = bufs[0].data();
    lane.buf[CDIR_DST] = bufs[1].data();
    lane.side[CDIR_SRC] = &ctx->sides[CDIR_SRC];
    lane.side[CDIR_DST] = &ctx->sides[CDIR_DST];
    lane.sync = ctx->copy.sync;
    lane.pool = ctx->copy.pool;
  }
  ~Lane() {
    vbfile_exit(lane.vb[CDIR_SRC]);
    vbfile_exit(lane.vb[CDIR_DST]);
  }
  vperror_t err = {};
  std::string bufs[2];
  cdir_lane_t lane;
};

class WholeFileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTree(t_.path(), {"src/", "dst/"}));
    z_.ctx->cfg.kind = CDIR_KIND_COPY;
    z_.ctx->cfg.bs = 64 * 1024;
  }
  void TearDown() override { cdir_sides_close(z_.ctx); }

  // Roots for both sides: paths below them resolve from the root's
  // descriptor; without, they are used as given (a single-file run).
  void SetRoots() {
    for (int s : {CDIR_SRC, CDIR_DST}) {
      cdir_side_t &side = z_.ctx->sides[s];
      const std::string root = t_ / (s == CDIR_SRC ? "src" : "dst");
      side.is_dir = 1;
      snprintf(side.path, sizeof side.path, "%s", root.c_str());
      side.path_len = static_cast<uint32_t>(root.size());
    }
  }

  // The listing's item of src, listed at its time (set to `when`).
  mstat_item_t Item(const std::string &src, uint64_t size, time_t when = 1000000000) {
    const struct timespec ts[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, src.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    const struct stat st = Lstat(src);
    mstat_item_t it = {};
    it.name = const_cast<char *>("f");
    it.type = OS_FILE_TYPE_REG;
    it.mode = 0640;
    it.uid = st.st_uid;
    it.gid = st.st_gid;
    it.size = size;
    it.mtime = when;
    it.atime = when;
    return it;
  }

  TempDir t_;
  ZeroCtx z_;
};

// Old file held open during the copy; the copy succeeds or is stopped
// midway, below a root or by a path as given.
TEST_F(WholeFileWrite, OldFileStaysForItsHolderAndUntilTheCopyIsComplete) {
  const struct {
    const char *name;
    bool rooted;
    size_t size;   // of the new data
    bool stopped;  // a stop request comes while the data is written
  } cases[] = {
      {"small file below the root", true, 5, false},
      {"big file below the root", true, 3 << 20, false},
      {"small file as given", false, 5, false},
      {"stopped copy below the root", true, 200 * 1024, true},
      {"stopped copy as given", false, 200 * 1024, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rooted) SetRoots();
    const std::string src = t_ / "src/f";
    const std::string dst = t_ / "dst/f";
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
    WriteFile(src, data);
    WriteFile(dst, "old data");
    const int holder = open(dst.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    mstat_item_t it = Item(src, c.size);
    z_.ctx->run.user_stop = c.stopped ? 1 : 0;
    {
      Lane l(z_.ctx);
      LogCapture log(LOG2_ERR);
      const int rc = cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0);
      EXPECT_EQ(rc, c.stopped ? -1 : 0) << log.text();
    }
    z_.ctx->run.user_stop = 0;
    EXPECT_EQ(Pread(holder), "old data");
    close(holder);
    if (!c.stopped) {
      EXPECT_TRUE(ReadFile(dst) == data);
      EXPECT_EQ(Lstat(dst).st_mode & 07777, 0640u);
      EXPECT_EQ(Lstat(dst).st_mtime, 1000000000);
    } else {
      EXPECT_TRUE(ReadFile(dst) == "old data");
    }
    EXPECT_EQ(DirNames(t_ / "dst"), std::vector<std::string>{"f"});
    cdir_sides_close(z_.ctx);
    memset(&z_.ctx->sides[CDIR_SRC].path, 0, sizeof z_.ctx->sides[CDIR_SRC].path);
    memset(&z_.ctx->sides[CDIR_DST].path, 0, sizeof z_.ctx->sides[CDIR_DST].path);
    z_.ctx->sides[CDIR_SRC].path_len = z_.ctx->sides[CDIR_DST].path_len = 0;
  }
}

// Where nothing stood, a file that does not complete is removed again: the
// directory is as it was.
TEST_F(WholeFileWrite, NewFileWithoutOldCopyIsDroppedWhenItDoesNotComplete) {
  const struct {
    const char *name;
    bool rooted;
    bool stopped;
  } cases[] = {
      {"complete below the root", true, false},
      {"stopped below the root", true, true},
      {"stopped as given", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rooted) SetRoots();
    const std::string src = t_ / "src/f";
    const std::string dst = t_ / "dst/f";
    WriteFile(src, std::string(300 * 1024, 'n'));
    unlink(dst.c_str());
    mstat_item_t it = Item(src, 300 * 1024);
    z_.ctx->run.user_stop = c.stopped ? 1 : 0;
    {
      Lane l(z_.ctx);
      LogCapture log(LOG2_ERR);
      EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0),
                c.stopped ? -1 : 0);
    }
    z_.ctx->run.user_stop = 0;
    EXPECT_EQ(DirNames(t_ / "dst"), c.stopped ? std::vector<std::string>{} : std::vector<std::string>{"f"});
    cdir_sides_close(z_.ctx);
    z_.ctx->sides[CDIR_SRC].path_len = z_.ctx->sides[CDIR_DST].path_len = 0;
    z_.ctx->sides[CDIR_SRC].path[0] = z_.ctx->sides[CDIR_DST].path[0] = '\0';
  }
}

// What the new file looks like when its first data is written, whether
// anything stands at the watched name then, and the entries of its
// directory.
struct FirstWrite {
  bool seen = false;
  struct stat st = {};
  bool name_taken = false;
  std::vector<std::string> dir;
};
FirstWrite g_first;
std::string g_watch;
// Run once the first data is written, when set.
void (*g_after_first)(const std::string &watched) = nullptr;
int64_t RecordingCopy(int in, int out, uint64_t off, uint64_t len) {
  const bool first = !g_first.seen;
  if (first) {
    g_first.seen = true;
    fstat(out, &g_first.st);
    struct stat at;
    g_first.name_taken = !g_watch.empty() && lstat(g_watch.c_str(), &at) == 0;
    if (!g_watch.empty()) g_first.dir = DirNames(g_watch.substr(0, g_watch.rfind('/')));
  }
  std::string buf(static_cast<size_t>(len), '\0');
  const ssize_t r = pread(in, buf.data(), buf.size(), static_cast<off_t>(off));
  if (r <= 0) return r;
  const ssize_t w = pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(off));
  if (first && g_after_first != nullptr) g_after_first(g_watch);
  return w;
}

// A run as root gives the new file its owner and permission bits before the
// first byte: the data is never readable under the running user's name.
TEST_F(WholeFileWrite, NewFileHasItsOwnerAndModeBeforeItsData) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  SetRoots();
  z_.ctx->cfg.may_chown = 1;
  const std::string src = t_ / "src/f";
  WriteFile(src, std::string(100000, 's'));
  mstat_item_t it = Item(src, 100000);
  it.uid = 65534;
  it.gid = 65534;
  it.mode = 0604;
  g_first = FirstWrite{};
  const cdir_range_copy_proc_t saved = cdir_range_copy;
  cdir_range_copy = RecordingCopy;
  {
    Lane l(z_.ctx);
    EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(t_ / "dst/f").c_str(), 0), 0);
  }
  cdir_range_copy = saved;
  ASSERT_TRUE(g_first.seen);
  EXPECT_EQ(g_first.st.st_uid, 65534u);
  EXPECT_EQ(g_first.st.st_gid, 65534u);
  EXPECT_EQ(g_first.st.st_mode & 07777, 0604u);
  EXPECT_EQ(g_first.st.st_size, 0);
  EXPECT_EQ(Lstat(t_ / "dst/f").st_uid, 65534u);
}

// A new file is written under a temporary name too: a run killed midway
// leaves no part of it under its own name, below a root or as given.
TEST_F(WholeFileWrite, NewFileTakesItsNameOnlyWhenComplete) {
  for (const bool rooted : {true, false}) {
    SCOPED_TRACE(rooted ? "below the root" : "as given");
    if (rooted) SetRoots();
    const std::string src = t_ / "src/f";
    const std::string dst = t_ / "dst/f";
    WriteFile(src, std::string(300 * 1024, 'n'));
    unlink(dst.c_str());
    mstat_item_t it = Item(src, 300 * 1024);
    g_first = FirstWrite{};
    g_watch = dst;
    const cdir_range_copy_proc_t saved = cdir_range_copy;
    cdir_range_copy = RecordingCopy;
    {
      Lane l(z_.ctx);
      EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0), 0);
    }
    cdir_range_copy = saved;
    g_watch.clear();
    ASSERT_TRUE(g_first.seen);
    EXPECT_FALSE(g_first.name_taken);
    EXPECT_TRUE(ReadFile(dst) == std::string(300 * 1024, 'n'));
    EXPECT_EQ(DirNames(t_ / "dst"), std::vector<std::string>{"f"});
    cdir_sides_close(z_.ctx);
    z_.ctx->sides[CDIR_SRC].path_len = z_.ctx->sides[CDIR_DST].path_len = 0;
    z_.ctx->sides[CDIR_SRC].path[0] = z_.ctx->sides[CDIR_DST].path[0] = '\0';
  }
}

bool HasUnnamedFiles(const std::string &dir) {
#ifdef O_TMPFILE
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
#else
  (void)dir;
  return false;
#endif
}

// Where the file system has unnamed files, a new file has no entry at all
// while its data is written, so a run killed then leaves nothing behind. A
// file that appears at the name meanwhile is replaced by the finished one;
// a directory refuses it and stays, with nothing beside it.
TEST_F(WholeFileWrite, UnnamedNewFileLeavesNothingUntilItIsNamed) {
  SetRoots();
  if (!HasUnnamedFiles(t_ / "dst")) GTEST_SKIP() << "no unnamed files (O_TMPFILE) on this file system";
  const struct {
    const char *name;
    void (*meanwhile)(const std::string &);
    bool killed;
    int rc;
    std::vector<std::string> after;
  } cases[] = {
      {"nothing appears", nullptr, false, 0, {"f"}},
      {"a file appears", [](const std::string &p) { WriteFile(p, "theirs"); }, false, 0, {"f"}},
      {"a directory appears", [](const std::string &p) { mkdir(p.c_str(), 0700); }, false, -1, {"f"}},
      {"killed midway", [](const std::string &) { raise(SIGKILL); }, true, 0, {}},
  };
  const std::string src = t_ / "src/f";
  const std::string dst = t_ / "dst/f";
  const std::string data(300 * 1024, 'u');
  WriteFile(src, data);
  mstat_item_t it = Item(src, data.size());
  const cdir_range_copy_proc_t saved = cdir_range_copy;
  cdir_range_copy = RecordingCopy;
  auto copy = [&](const std::string &to) {
    Lane l(z_.ctx);
    return cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(to).c_str(), 0);
  };
  // The run's first new file tells it whether it may name unnamed files.
  ASSERT_EQ(copy(t_ / "dst/first"), 0);
  unlink((t_ / "dst/first").c_str());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rmdir(dst.c_str());
    unlink(dst.c_str());
    g_first = FirstWrite{};
    g_watch = dst;
    g_after_first = c.meanwhile;
    LogCapture log(LOG2_ERR);
    if (c.killed) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        copy(dst);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_EQ(copy(dst), c.rc) << log.text();
      ASSERT_TRUE(g_first.seen);
      EXPECT_EQ(g_first.dir, std::vector<std::string>{});
    }
    EXPECT_EQ(DirNames(t_ / "dst"), c.after);
    if (c.rc == 0 && !c.killed) {
      EXPECT_TRUE(ReadFile(dst) == data);
    }
    if (c.rc != 0) {
      EXPECT_TRUE(S_ISDIR(Lstat(dst).st_mode));
      EXPECT_NE(log.text().find("Is a directory"), std::string::npos) << log.text();
    }
  }
  g_after_first = nullptr;
  g_watch.clear();
  cdir_range_copy = saved;
}

// A new file ends with the listed mode and owner whatever the system gave it
// at its making: bits the umask took away, the group of a set-group-ID
// directory, set-ID bits (which only the close may give).
TEST_F(WholeFileWrite, NewFileEndsWithTheListedModeAndOwnerWhateverItWasMadeWith) {
  SetRoots();
  const uint32_t me = static_cast<uint32_t>(geteuid());
  const uint32_t my_gid = static_cast<uint32_t>(getegid());
  const struct {
    const char *name;
    mode_t umask;
    uint32_t mode;
    bool setgid_dir;  // the destination directory gives its group (root only)
  } cases[] = {
      {"plain", 022, 0644, false},
      {"umask takes bits the listing has", 077, 0664, false},
      {"set-user-ID bit", 0, 04755, false},
      {"group of a set-group-ID directory", 022, 0644, true},
  };
  const std::string src = t_ / "src/f";
  const std::string dst = t_ / "dst/f";
  WriteFile(src, "data");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setgid_dir && me != 0) continue;  // another group needs root
    unlink(dst.c_str());
    const std::string dir = t_ / "dst";
    ASSERT_EQ(chown(dir.c_str(), me, c.setgid_dir ? 65534 : my_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.setgid_dir ? 02755 : 0755), 0);
    mstat_item_t it = Item(src, 4);
    it.mode = c.mode;
    it.uid = me;
    it.gid = my_gid;
    {
      UmaskGuard um(c.umask);
      Lane l(z_.ctx);
      EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0), 0);
    }
    const struct stat st = Lstat(dst);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, me);
    EXPECT_EQ(st.st_gid, my_gid);
    EXPECT_EQ(ReadFile(dst), "data");
  }
  chmod((t_ / "dst").c_str(), 0755);
}

// A new file whose data cannot all be ended under a file-size limit (a
// write past it, or the extension of a sparse file's last hole past it,
// which only its close makes) fails with the reason and never takes its
// name: the directory is as it was.
TEST_F(WholeFileWrite, NewFileThatCannotBeWrittenWholeIsNeverNamed) {
  SetRoots();
  constexpr rlim_t kLimit = 16 * 1024;
  const std::string src = t_ / "src/f";
  const std::string dst = t_ / "dst/f";
  WriteFile(src, std::string(4 * kLimit, 'w'));
  mstat_item_t it = Item(src, 4 * kLimit);
  // 0 when the copy failed, 1 when it claimed success.
  auto copy = [&]() -> int {
    Lane l(z_.ctx);
    return cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0) ==
                   -1
               ? 0
               : 1;
  };
  // Data within the limit, then a hole past it: the writes pass, the close
  // cannot make the file its size.
  auto sparse_tail = [&]() -> int {
    vperror_t err = {};
    vbfile_t *vb = vbfile_init_imp(z_.ctx, "", &cdir_local_side_ops, &err);
    if (vb == nullptr) return 2;
    os_file_lstat_t st = {};
    st.type = OS_FILE_TYPE_REG;
    st.mode = 0644;
    st.uid = static_cast<uint32_t>(geteuid());
    st.gid = static_cast<uint32_t>(getegid());
    st.mtime = st.atime = 1000000000;
    vb->sparse = 1;
    if (vbfile_open_new(vb, Zz(dst).c_str(), &st) != 0) return 3;
    const std::string data(4096, 'd');
    const std::string zeros(4 * kLimit, '\0');
    if (vbfile_pwrite(vb, data.data(), static_cast<int>(data.size()), 0) != static_cast<int>(data.size())) return 4;
    if (vbfile_pwrite(vb, zeros.data(), static_cast<int>(zeros.size()), data.size()) != static_cast<int>(zeros.size()))
      return 5;
    const int rc = vbfile_close(vb, &st);
    vbfile_exit(vb);
    return rc == -1 ? 0 : 1;
  };
  const struct {
    const char *name;
    bool sparse;
  } cases[] = {{"a write past the limit", false}, {"a sparse tail past the limit", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = RunInChild([&]() -> int {
      // The run learns from its first new file how to name the others.
      WriteFile(t_ / "src/first", "x");
      mstat_item_t first = Item(t_ / "src/first", 1);
      {
        Lane l(z_.ctx);
        if (cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &first, Zz(t_ / "src/first").c_str(),
                                     Zz(t_ / "dst/first").c_str(), 0) != 0)
          return 6;
      }
      if (unlink((t_ / "dst/first").c_str()) != 0) return 7;
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit lim = {kLimit, kLimit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 8;
      LogCapture log(LOG2_ERR);
      const int rc = c.sparse ? sparse_tail() : copy();
      if (rc != 0) return 10 + rc;
      return log.text().find("File too large") != std::string::npos ? 0 : 9;
    });
    EXPECT_EQ(end, ChildEnd::Exited(0));
    EXPECT_EQ(DirNames(t_ / "dst"), std::vector<std::string>{});
  }
}

// An empty file is made whole as well: the old file's holder keeps its data.
TEST_F(WholeFileWrite, EmptyFileReplacesTheOldOneWhole) {
  SetRoots();
  const std::string dst = t_ / "dst/f";
  WriteFile(t_ / "src/f");
  WriteFile(dst, "old data");
  const int holder = open(dst.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  mstat_item_t it = Item(t_ / "src/f", 0);
  EXPECT_EQ(cdir_create_entry(&z_.ctx->cfg, &z_.ctx->sides[CDIR_DST], &it, Zz(dst).c_str()), 0);
  EXPECT_EQ(Pread(holder), "old data");
  close(holder);
  EXPECT_EQ(ReadFile(dst), "");
  EXPECT_EQ(Lstat(dst).st_mode & 07777, 0640u);
  EXPECT_EQ(DirNames(t_ / "dst"), std::vector<std::string>{"f"});
}

// A target the user named that is no regular file takes the data itself:
// no temporary is made beside it.
TEST_F(WholeFileWrite, DeviceTargetIsWrittenInPlace) {
  const std::string src = t_ / "src/f";
  WriteFile(src, "data");
  mstat_item_t it = Item(src, 4);
  const std::vector<std::string> before = DirNames("/dev");
  {
    Lane l(z_.ctx);
    EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz("/dev/null").c_str(), 1), 0);
  }
  EXPECT_TRUE((Lstat("/dev/null").st_mode & S_IFMT) == S_IFCHR);
  EXPECT_EQ(DirNames("/dev"), before);
}

// A block update stopped after its first window: whatever the sizes, the
// file must not look up to date (the source's size and time) until the
// update is complete, even for a source written in the same second as the
// update's writes; the old file stays byte for byte, with no temporary
// beside it; the next update completes it.
TEST_F(WholeFileWrite, AStoppedBlockUpdateNeverLooksUpToDate) {
  const struct {
    const char *name;
    size_t dst_size;
  } cases[] = {{"same size", 3 << 20}, {"shorter", (2 << 20) + 100}, {"longer", (4 << 20) + 5}};
  z_.ctx->cfg.kind = CDIR_KIND_SYNC;
  z_.ctx->cfg.sync_bs = 65536;
  z_.ctx->cfg.sync_win = 1 << 20;
  z_.ctx->cfg.sync_cal_timeout = 30000;
  ASSERT_EQ(cdir_sync_rec_init(z_.ctx), 0);
  const std::string src = t_ / "src/f";
  const std::string dst = t_ / "dst/f";
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(src, data);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = data;
    old.resize(c.dst_size, 'x');
    for (size_t i = 0; i < old.size(); i += 100000) old[i] = static_cast<char>(~old[i]);
    WriteFile(dst, old, 0640);
    const time_t now = time(nullptr);
    // The old copy is dated before the source, as a copy that needs the
    // update is.
    const struct timespec was[2] = {{now - 100, 0}, {now - 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), was, AT_SYMLINK_NOFOLLOW), 0);
    for (int stop : {1, 0}) {
      mstat_item_t it = Item(src, data.size(), now);
      it.dst_size = static_cast<uint64_t>(Lstat(dst).st_size);
      z_.ctx->run.user_stop = stop;
      {
        Lane l(z_.ctx);
        LogCapture log(LOG2_ERR);
        EXPECT_EQ(cdir_lane_copy_sync_file(&z_.ctx->cfg, &z_.ctx->run, &l.lane, &it, Zz(src).c_str(), Zz(dst).c_str(), 0),
                  stop ? -1 : 0)
            << log.text();
      }
      const struct stat st = Lstat(dst);
      if (stop && st.st_size == static_cast<off_t>(data.size()) && st.st_mtime == now) {
        EXPECT_TRUE(ReadFile(dst) == data) << "looks up to date and is not";
      }
      if (stop) {
        EXPECT_TRUE(ReadFile(dst) == old) << "the old file changed";
        EXPECT_EQ(st.st_mtime, now - 100);
        EXPECT_EQ(DirNames(t_ / "dst"), std::vector<std::string>{"f"});
      }
    }
    z_.ctx->run.user_stop = 0;
    EXPECT_TRUE(ReadFile(dst) == data);
    EXPECT_EQ(Lstat(dst).st_mtime, now);
  }
  cdir_sync_rec_exit(z_.ctx);
}

}  // namespace
}  // namespace replace_test
