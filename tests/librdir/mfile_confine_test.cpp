// Batch service against a tree others change under it and against a
// confined user's lines: a link or a directory swapped in at a name never
// lets a line reach outside the request's directory, a file written whole
// replaces the old one only once complete, and the MFILE_DENY_* flags hold
// for every command.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_replace.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace mfile_confine_test {
namespace {

constexpr uint32_t kMax = 4096;
constexpr uint32_t kOther = 4321;  // an owner that is not the test's

std::string Esc(const std::string &bytes) {
  char *e = str_escape_tab_n(bytes.data(), static_cast<int>(bytes.size()));
  std::string s(e);
  os_free(e);
  return s;
}

std::string Zz(const std::string &name) { return Esc(name + std::string("\0\0", 2)); }
std::string AttrItem(const std::string &name, const std::string &attr) {
  return Esc(name + std::string("\0X\0", 3) + attr + std::string("\0\0", 2));
}
std::string Code(int e) { return std::to_string(os_verr_get(e)); }

// A write line: type, mode (st_mode bits as listed), owner and data.
std::string WriteLine(const std::string &ename, uint32_t type, uint32_t mode, const std::string &data,
                      uint32_t uid = 0, uint32_t gid = 0, const std::string &link = "") {
  os_file_lstat_t st{};
  st.type = type;
  st.mode = mode;
  st.uid = uid;
  st.gid = gid;
  st.atime = st.mtime = st.ctime = 1600000000;
  st.link = link.c_str();
  std::string b64;
  if (!data.empty()) {
    char *e = str_base64_encode_dup(data.data(), static_cast<uint32_t>(data.size()));
    b64 = e;
    os_free(e);
  }
  std::vector<char> buf(b64.size() + 1024);
  EXPECT_EQ(libmfile_write_sprintf(ename.c_str(), &st, b64.c_str(), buf.data(), static_cast<int>(buf.size())), 0);
  return buf.data();
}

std::string DirLine(const std::string &ename, uint32_t type, uint32_t mode, uint32_t uid = 0, uint32_t gid = 0) {
  os_file_lstat_t st{};
  st.type = type;
  st.mode = mode;
  st.uid = uid;
  st.gid = gid;
  st.atime = st.mtime = st.ctime = 1600000000;
  char buf[1024];
  EXPECT_EQ(libmfile_dir_sprintf(ename.c_str(), &st, buf, sizeof buf), 0);
  return buf;
}

// The 8-byte failure frame of a read line.
std::string FailFrame(int type, int code) {
  char f[8];
  libmfile_read_set_data_len_err(f, 4, type);
  const uint32_t c = static_cast<uint32_t>(code);
  f[4] = static_cast<char>(c >> 24);
  f[5] = static_cast<char>(c >> 16);
  f[6] = static_cast<char>(c >> 8);
  f[7] = static_cast<char>(c);
  return std::string(f, 8);
}

// The request's directory path of a hard-link request: root and link dir.
std::string Pair(const std::string &root, const std::string &link_dir) {
  return Esc(root + std::string("\0", 1) + link_dir + std::string("\0", 1));
}

// Entry names of a directory (temporaries included), sorted.
std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool HasTemporary(const std::string &dir) {
  for (const std::string &n : Names(dir))
    if (os_replace_is_tmp(n.c_str())) return true;
  return false;
}

// A service of its own, closed at the end of the scope.
struct Service {
  libmfile_ctx_t *ctx = nullptr;
  explicit Service(uint32_t deny = 0, int workers = 1, int32_t link_uid = 0, int32_t uid = -1, int32_t gid = -1,
                   uint32_t dir_mode = 0700) {
    libmfile_param_t p{};
    p.max_mfile_size = kMax;
    p.timeout = 5000;
    p.del_flag = 1;
    p.uid = uid;
    p.gid = gid;
    p.file_mode = 0644;
    p.dir_mode = dir_mode;
    p.workers = workers;
    p.deny = deny;
    p.link_uid = link_uid;
    ctx = libmfile_open(&p);
  }
  ~Service() { libmfile_close(ctx); }

  // Posts one request and returns its whole reply, the end record excluded.
  std::string Run(int cmd, const std::string &path, const std::string &list) {
    EXPECT_EQ(libmfile_call_cmd(ctx, cmd, path.c_str(), list.c_str()), 0);
    return Read();
  }
  // The next whole reply, once the service is idle.
  std::string Read() {
    EXPECT_EQ(cmder_wait_idle(ctx->cmder, 5000), 0);
    std::string all;
    std::vector<char> buf(1 << 16);
    for (;;) {
      memset(buf.data(), 0x7f, buf.size());
      const int n = libmfile_get_list_ret(ctx, buf.data(), static_cast<int>(buf.size()) - 1, "test");
      if (n == 0 && buf[0] == 0x7f) {
        ADD_FAILURE() << "reply timed out";
        return all;
      }
      all.append(buf.data(), static_cast<size_t>(n));
      if (buf[static_cast<size_t>(n)] == '\0') return all;
    }
  }
};

// What must stay as it is outside the request's directory.
struct Sentinel {
  std::string content;
  struct stat st;
};

Sentinel Take(const std::string &path) { return {ReadFile(path), Lstat(path)}; }

void ExpectUnchanged(const Sentinel &before, const std::string &path) {
  const struct stat now = Lstat(path);
  EXPECT_EQ(ReadFile(path), before.content) << path;
  EXPECT_EQ(now.st_ino, before.st.st_ino) << path;
  EXPECT_EQ(now.st_mode, before.st.st_mode) << path;
  EXPECT_EQ(now.st_uid, before.st.st_uid) << path;
  EXPECT_EQ(now.st_gid, before.st.st_gid) << path;
  EXPECT_EQ(now.st_nlink, before.st.st_nlink) << path;
  EXPECT_EQ(now.st_mtime, before.st.st_mtime) << path;
}

class MfileConfine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the request's directory: a root-only file and a tree.
    ASSERT_TRUE(MakeTree(tmp_.path(), {"out/", {"out/secret", "keep"}, "out/tree/", {"out/tree/f", "tree"}}));
    ASSERT_EQ(chmod(Out("secret").c_str(), 0600), 0);
  }
  std::string Out(const std::string &name) const { return tmp_ / ("out/" + name); }

  TempDir tmp_;
};

// ---- Names swapped for links ------------------------------------------------------

// For every command, a name that is a link to a file or a tree outside the
// request's directory: the line fails (or removes the link itself) and
// nothing outside changes.
TEST_F(MfileConfine, LinksAtNamesNeverLeadAnyCommandOutside) {
  const uint32_t kReg = OS_FILE_TYPE_REG;
  const uint32_t kDir = OS_FILE_TYPE_DIR;
  const uint32_t kLink = OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK;
  const std::string loop = Code(ELOOP);
  struct Case {
    const char *what;
    int cmd;
    std::string link_dir;  // command 9 only
    std::string list;
    std::string reply;
    std::vector<std::string> left;  // entries of the directory afterwards
  } cases[] = {
      {"read a file link", MFILE_CMD_READ_FILE_LIST, "", Zz("lnk") + "\t8",
       FailFrame(MFILE_FRAME_OPEN_ERR, os_verr_get(ELOOP)), {"ldir", "lnk"}},
      {"write a file link", MFILE_CMD_WRITE_FILE_LIST, "", WriteLine(Zz("lnk"), kReg, 0100666, "evil"),
       "1\t" + loop + "\n", {"ldir", "lnk"}},
      {"write a line typed as a link, with data", MFILE_CMD_WRITE_FILE_LIST, "",
       WriteLine(Zz("lnk"), kLink, 0100666, "evil"), "1\t" + loop + "\n", {"ldir", "lnk"}},
      {"write a directory link", MFILE_CMD_WRITE_FILE_LIST, "", WriteLine(Zz("ldir"), kReg, 0100666, "evil"),
       "1\t" + loop + "\n", {"ldir", "lnk"}},
      {"write an empty file over a link", MFILE_CMD_WRITE_FILE_LIST, "", WriteLine(Zz("lnk"), kReg, 0100666, ""),
       "1\t" + loop + "\n", {"ldir", "lnk"}},
      {"write a directory line over a link", MFILE_CMD_WRITE_FILE_LIST, "",
       WriteLine(Zz("ldir"), kDir, 040777, ""), "1\t" + loop + "\n", {"ldir", "lnk"}},
      {"set an attribute of a link", MFILE_CMD_WRITE_FILE_LIST, "",
       WriteLine(AttrItem("lnk", "user.x"), kReg, 0100666, "v"), "2\t" + Code(EPERM) + "\n", {"ldir", "lnk"}},
      {"create a directory over a link", MFILE_CMD_CREATE_DIR_LIST, "", DirLine(Zz("ldir"), kDir, 040777),
       loop + "\t", {"ldir", "lnk"}},
      {"create a file over a link", MFILE_CMD_CREATE_DIR_LIST, "", DirLine(Zz("lnk"), kReg, 0100666),
       loop + "\t", {"ldir", "lnk"}},
      {"delete a file link", MFILE_CMD_DEL_FILE_LIST, "", Zz("lnk"), "0\t", {"ldir"}},
      {"delete a tree link", MFILE_CMD_DEL_DIR_LIST, "", Esc("ldir"), "0\t", {"lnk"}},
      {"sync: remove a tree link and a file link", MFILE_CMD_INIT_SYNC_LIST, "",
       "D " + Esc("ldir") + "\nF " + Zz("lnk") + "\n", "0\t0\t", {}},
      {"sync: make directories at links", MFILE_CMD_INIT_SYNC_LIST, "", "C " + Esc("ldir") + "\nC " + Esc("lnk"),
       Code(EACCES) + "\t" + Code(EACCES) + "\t", {"ldir", "lnk"}},
      {"delete the files of the directory", MFILE_CMD_DEL_DIR_FILES, "", "", "F\t0\t0\t$", {}},
      {"delete the directories of the directory", MFILE_CMD_DEL_DIR_DIRS, "", "", "F\t$", {"ldir", "lnk"}},
      {"hard link through a tree link", MFILE_CMD_CREATE_HARDLINK_LIST, "", Zz("h") + "\t" + Zz("ldir/f"),
       "-120\t", {"ldir", "lnk"}},
      {"hard link into a tree link", MFILE_CMD_CREATE_HARDLINK_LIST, "ldir", Zz("h") + "\t" + Zz("lnk"), "-120\t",
       {"ldir", "lnk"}},
      {"hard link to a file link links the link", MFILE_CMD_CREATE_HARDLINK_LIST, "", Zz("h") + "\t" + Zz("/lnk"),
       "0\t", {"h", "ldir", "lnk"}},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = tmp_ / ("r" + std::to_string(i++));
    MakeDir(root);
    ASSERT_EQ(symlink(Out("secret").c_str(), (root + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink(Out("tree").c_str(), (root + "/ldir").c_str()), 0);
    const Sentinel secret = Take(Out("secret"));
    const Sentinel inner = Take(Out("tree/f"));
    const struct stat tree = Lstat(Out("tree"));
    Service svc;
    ASSERT_NE(svc.ctx, nullptr);
    const std::string path = c.cmd == MFILE_CMD_CREATE_HARDLINK_LIST ? Pair(root, c.link_dir) : root;
    EXPECT_EQ(svc.Run(c.cmd, path, c.list), c.reply);
    EXPECT_EQ(Names(root), c.left);
    for (const std::string &n : c.left) EXPECT_TRUE(S_ISLNK(Lstat(root + "/" + n).st_mode)) << n;
    ExpectUnchanged(secret, Out("secret"));
    ExpectUnchanged(inner, Out("tree/f"));
    EXPECT_EQ(Lstat(Out("tree")).st_mode, tree.st_mode);
    EXPECT_EQ(Names(Out("")), (std::vector<std::string>{"secret", "tree"}));
    EXPECT_EQ(Names(Out("tree")), std::vector<std::string>{"f"});
    EXPECT_LT(lgetxattr(Out("secret").c_str(), "user.x", nullptr, 0), 0);
  }
}

// The request's directory is held open: swapped for a link once named, the
// requests that go on in it (an empty path part) still work in the
// directory they named, never where the link points.
TEST_F(MfileConfine, RequestDirectorySwappedForALinkKeepsItsRequestsInside) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  Service svc(0, 4);
  ASSERT_NE(svc.ctx, nullptr);
  EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, WriteLine(Zz("a"), OS_FILE_TYPE_REG, 0100644, "A")),
            "0\t1\n");
  ASSERT_EQ(rename(root.c_str(), (root + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(Out("tree").c_str(), root.c_str()), 0);
  EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, "", WriteLine(Zz("f"), OS_FILE_TYPE_REG, 0100644, "evil")), "0\t4\n");
  EXPECT_EQ(svc.Run(MFILE_CMD_INIT_SYNC_LIST, "", "F " + Zz("a") + "\n"), "0\t");
  EXPECT_EQ(ReadFile(root + ".moved/f"), "evil");
  EXPECT_FALSE(PathExists(root + ".moved/a"));
  EXPECT_EQ(ReadFile(Out("tree/f")), "tree");
}

// A directory named below a descriptor through /proc (as the daemon names
// those it opened) is resolved below it without following a link: a link
// made there by an earlier request of the same batch is refused, and a
// missing directory is made below the descriptor.
TEST_F(MfileConfine, PathBelowAProcDescriptorNeverFollowsALink) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  MakeDir(root + "/sub");
  WriteFile(root + "/sub/f", "in sub");
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string base = "/proc/self/fd/" + std::to_string(fd);
  Service svc;
  ASSERT_NE(svc.ctx, nullptr);
  // The first request makes "x" a link out; the second names a directory
  // through it, as a client would send both before either runs.
  ASSERT_EQ(libmfile_call_cmd(svc.ctx, MFILE_CMD_WRITE_FILE_LIST, base.c_str(),
                              WriteLine(Zz("x"), OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0120777, "", 0, 0,
                                        Esc(Out("tree")))
                                  .c_str()),
            0);
  ASSERT_EQ(libmfile_call_cmd(svc.ctx, MFILE_CMD_READ_FILE_LIST, (base + "/x").c_str(), (Zz("f") + "\t8").c_str()),
            0);
  EXPECT_EQ(svc.Read(), "0\t0\n");
  EXPECT_EQ(svc.Read(), FailFrame(MFILE_FRAME_OPEN_ERR, os_verr_get(ELOOP)));
  EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, base + "/x", WriteLine(Zz("f"), OS_FILE_TYPE_REG, 0100644, "evil")),
            "1\t" + Code(ELOOP) + "\n");
  EXPECT_EQ(svc.Run(MFILE_CMD_DEL_DIR_FILES, base + "/x", ""), "D\t" + Code(ELOOP) + "\t$");
  EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, base + "/sub", Zz("f") + "\t8"), std::string("\0\0\0\6in sub", 10));
  EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, base + "/new/deeper", WriteLine(Zz("g"), OS_FILE_TYPE_REG, 0100644, "g")),
            "0\t1\n");
  close(fd);
  EXPECT_EQ(ReadFile(root + "/new/deeper/g"), "g");
  EXPECT_TRUE(S_ISLNK(Lstat(root + "/x").st_mode));
  EXPECT_EQ(Names(Out("tree")), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFile(Out("tree/f")), "tree");
}

// A racer swaps a regular file and a link to the sentinel back and forth
// (renameat2 RENAME_EXCHANGE) while read and write lists name the file:
// each line either works on the file or fails, and the sentinel never
// changes or shows up in a read.
TEST_F(MfileConfine, ExchangeRacerNeverSteersALineOutside) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  WriteFile(root + "/victim", "mine");
  ASSERT_EQ(symlink(Out("secret").c_str(), (root + "/swap").c_str()), 0);
  if (renameat2(AT_FDCWD, (root + "/victim").c_str(), AT_FDCWD, (root + "/swap").c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "no RENAME_EXCHANGE here: " << strerror(errno);
  const Sentinel secret = Take(Out("secret"));
  std::atomic<bool> stop{false};
  const std::string victim = root + "/victim";
  const std::string swap = root + "/swap";
  std::thread racer([&] {
    while (!stop.load()) {
      renameat2(AT_FDCWD, victim.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      // A write that replaced the link at the name ends the race: put it back.
      struct stat a, b;
      if (lstat(victim.c_str(), &a) == 0 && lstat(swap.c_str(), &b) == 0 && !S_ISLNK(a.st_mode) &&
          !S_ISLNK(b.st_mode)) {
        unlink(swap.c_str());
        symlink(Out("secret").c_str(), swap.c_str());
      }
    }
  });
  {
    Service svc(0, 4);
    ASSERT_NE(svc.ctx, nullptr);
    std::string writes, reads;
    for (int i = 0; i < 16; ++i) {
      writes += WriteLine(Zz("victim"), OS_FILE_TYPE_REG, 0100666, "mine") + "\n";
      reads += Zz("victim") + "\t64\n";
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < until; ++round) {
      const std::string w = svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, writes);
      EXPECT_EQ(w.find("2\t"), std::string::npos) << w;
      EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, root, reads).find("keep"), std::string::npos);
      svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, WriteLine(AttrItem("victim", "user.x"), OS_FILE_TYPE_REG, 0, "v"));
    }
  }
  stop.store(true);
  racer.join();
  ExpectUnchanged(secret, Out("secret"));
  EXPECT_EQ(Names(Out("")), (std::vector<std::string>{"secret", "tree"}));
  EXPECT_FALSE(HasTemporary(root));
}

// ---- Reads ---------------------------------------------------------------------------

// Only regular files are read: a FIFO nobody writes to answers at once, a
// device is not read, a directory answers as before.
TEST_F(MfileConfine, ReadLineReadsRegularFilesOnly) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  ASSERT_TRUE(MakeTree(root, {{"f", "data"}, "sub/"}));
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0666), 0);
  const bool dev = mknod((root + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  Service svc;
  ASSERT_NE(svc.ctx, nullptr);
  struct Case {
    std::string name;
    std::string frame;
  } cases[] = {
      {"f", std::string("\0\0\0\4data", 8)},
      {"fifo", FailFrame(MFILE_FRAME_OPEN_ERR, os_verr_get(EOPNOTSUPP))},
      {"zero", FailFrame(MFILE_FRAME_OPEN_ERR, os_verr_get(EOPNOTSUPP))},
      {"sub", FailFrame(MFILE_FRAME_READ_ERR, os_verr_get(EISDIR))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "zero" && !dev) continue;  // no device nodes in this sandbox
    EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, root, Zz(c.name) + "\t4"), c.frame);
  }
}

// ---- Whole-file writes -----------------------------------------------------------

// The file written is a new one: whoever holds the old file open, and its
// other hard links, keep the old data; no temporary is left, on the
// service thread as on workers.
TEST_F(MfileConfine, WrittenFileReplacesTheOldOneWhole) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const std::string root = tmp_ / ("w" + std::to_string(workers));
    MakeDir(root);
    ASSERT_TRUE(MakeTree(root, {{"f", "old data"}}));
    ASSERT_EQ(link((root + "/f").c_str(), (root + "/other").c_str()), 0);
    const int held = open((root + "/f").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    Service svc(0, workers);
    ASSERT_NE(svc.ctx, nullptr);
    EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, WriteLine(Zz("f"), OS_FILE_TYPE_REG, 0100640, "new")),
              "0\t3\n");
    char buf[32] = {};
    EXPECT_EQ(pread(held, buf, sizeof buf - 1, 0), 8);
    EXPECT_STREQ(buf, "old data");
    close(held);
    EXPECT_EQ(ReadFile(root + "/f"), "new");
    EXPECT_EQ(ReadFile(root + "/other"), "old data");
    EXPECT_EQ(Lstat(root + "/f").st_mode & 07777, 0640u);
    EXPECT_EQ(Lstat(root + "/f").st_mtime, 1600000000);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"f", "other"}));
  }
}

// A write that fails (a file-size limit here) answers result 2 and leaves
// the old file as it was, with no temporary behind.
TEST_F(MfileConfine, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  ASSERT_TRUE(MakeTree(root, {{"f", "old"}}));
  ASSERT_EQ(chmod((root + "/f").c_str(), 0604), 0);
  const struct stat before = Lstat(root + "/f");
  const std::string want = "2\t" + Code(EFBIG) + "\n";
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const ChildEnd end = RunInChild([&]() -> int {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit lim = {16, 16};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
      Service svc(0, workers);
      if (svc.ctx == nullptr) return 11;
      const std::string r =
          svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, WriteLine(Zz("f"), OS_FILE_TYPE_REG, 0100644, std::string(64, 'x')));
      return r == want ? 0 : 12;
    });
    EXPECT_EQ(end, ChildEnd::Exited(0));
    EXPECT_EQ(ReadFile(root + "/f"), "old");
    EXPECT_EQ(Lstat(root + "/f").st_ino, before.st_ino);
    EXPECT_EQ(Lstat(root + "/f").st_mode, before.st_mode);
    EXPECT_EQ(Names(root), std::vector<std::string>{"f"});
  }
}

// ---- What a confined user's lines may not do ---------------------------------------

// Owners from lines and from the service's uid/gid are applied, and set-ID
// bits kept, only without MFILE_DENY_OWNERS; with it the entries are the
// caller's and every mode loses its set-ID bits, without a failed line.
TEST_F(MfileConfine, DenyOwnersKeepsTheCallersOwnerAndClearsSetIdBits) {
  const uint32_t me = static_cast<uint32_t>(geteuid());
  if (me != 0) GTEST_SKIP() << "setting another owner needs root";
  struct Case {
    uint32_t deny;
    uint32_t owner;
    uint32_t file_mode;
    uint32_t dir_mode;
  } cases[] = {
      {0, kOther, 06755, 02755},
      {MFILE_DENY_OWNERS, me, 0755, 0755},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.deny);
    const std::string root = tmp_ / ("d" + std::to_string(c.deny));
    MakeDir(root);
    Service svc(c.deny, 1, 0, static_cast<int32_t>(kOther), static_cast<int32_t>(kOther), 02755);
    ASSERT_NE(svc.ctx, nullptr);
    const std::string writes = WriteLine(Zz("f"), OS_FILE_TYPE_REG, 0106755, "x", kOther, kOther) + "\n" +
                               WriteLine(Zz("e"), OS_FILE_TYPE_REG, 0106755, "", kOther, kOther) + "\n" +
                               WriteLine(Zz("d"), OS_FILE_TYPE_DIR, 042755, "", kOther, kOther) + "\n" +
                               WriteLine(Zz("p"), OS_FILE_TYPE_REG, 0016755, "", kOther, kOther) + "\n";
    EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, writes), "0\t1\n0\t0\n0\t0\n0\t0\n");
    EXPECT_EQ(svc.Run(MFILE_CMD_CREATE_DIR_LIST, root, DirLine(Zz("cd"), OS_FILE_TYPE_DIR, 042755, kOther, kOther)),
              "0\t");
    EXPECT_EQ(svc.Run(MFILE_CMD_INIT_SYNC_LIST, root, "C " + Esc("sd")), "0\t");
    for (const char *n : {"f", "e", "p"}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Lstat(root + "/" + n).st_uid, c.owner);
      EXPECT_EQ(Lstat(root + "/" + n).st_gid, c.owner);
      EXPECT_EQ(Lstat(root + "/" + n).st_mode & 07777, c.file_mode);
    }
    EXPECT_TRUE(S_ISFIFO(Lstat(root + "/p").st_mode));
    for (const char *n : {"d", "cd"}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Lstat(root + "/" + n).st_uid, c.owner);
      EXPECT_EQ(Lstat(root + "/" + n).st_mode & 07777, c.dir_mode);
    }
    // mkdir itself never sets the set-group-ID bit from a mode.
    EXPECT_EQ(Lstat(root + "/sd").st_uid, c.owner);
    EXPECT_EQ(Lstat(root + "/sd").st_mode & 06000, 0u);
  }
}

// Device lines fail (access denied for a confined user; otherwise not
// supported, as lines carry no device numbers); FIFOs and sockets are made.
TEST_F(MfileConfine, DeviceLinesAreRefusedAndFifosAndSocketsMade) {
  struct Case {
    uint32_t deny;
    std::string device_reply;
  } cases[] = {
      {MFILE_DENY_DEVICES, "1\t" + std::to_string(VERR_ACCESS_DENIED) + "\n"},
      {0, "1\t" + std::to_string(VERR_NOT_SUPPORTED) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.deny);
    const std::string root = tmp_ / ("d" + std::to_string(c.deny));
    MakeDir(root);
    Service svc(c.deny);
    ASSERT_NE(svc.ctx, nullptr);
    const std::string list = WriteLine(Zz("chr"), OS_FILE_TYPE_REG, 020600, "") + "\n" +
                             WriteLine(Zz("blk"), OS_FILE_TYPE_REG, 060600, "") + "\n" +
                             WriteLine(Zz("fifo"), OS_FILE_TYPE_REG, 010640, "") + "\n" +
                             WriteLine(Zz("sock"), OS_FILE_TYPE_REG, 0140640, "") + "\n";
    EXPECT_EQ(svc.Run(MFILE_CMD_WRITE_FILE_LIST, root, list), c.device_reply + c.device_reply + "0\t0\n0\t0\n");
    EXPECT_EQ(svc.Run(MFILE_CMD_CREATE_DIR_LIST, root, DirLine(Zz("chr2"), OS_FILE_TYPE_REG, 020600)),
              c.device_reply.substr(2, c.device_reply.size() - 3) + "\t");
    EXPECT_EQ(Names(root), (std::vector<std::string>{"fifo", "sock"}));
    EXPECT_TRUE(S_ISFIFO(Lstat(root + "/fifo").st_mode));
    EXPECT_TRUE(S_ISSOCK(Lstat(root + "/sock").st_mode));
    EXPECT_EQ(Lstat(root + "/fifo").st_mode & 07777, 0640u);
  }
}

// With MFILE_DENY_XATTRS only "user." attributes are read, set and removed,
// and the POSIX ACLs of the caller's own entries.
TEST_F(MfileConfine, DenyXattrsLimitsAttributesToUserAndOwnAcls) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  ASSERT_TRUE(MakeTree(root, {{"mine", "m"}, {"theirs", "t"}}));
  ASSERT_EQ(chown((root + "/theirs").c_str(), kOther, kOther), 0);
  if (lsetxattr((root + "/mine").c_str(), "user.probe", "1", 1, 0) != 0 ||
      lsetxattr((root + "/mine").c_str(), "trusted.t", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user and trusted attributes in the temp directory";
  // A minimal access ACL: user::rw-, group::r--, other::r--.
  const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
                               4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
  const std::string acl_s(reinterpret_cast<const char *>(acl), sizeof acl);
  const bool acls = lsetxattr((root + "/mine").c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
  const std::string denied = std::to_string(VERR_ACCESS_DENIED);
  struct Case {
    std::string name;
    std::string attr;
    std::string confined;  // write reply with MFILE_DENY_XATTRS
  } cases[] = {
      {"mine", "user.a", "0\t1\n"},
      {"mine", "trusted.b", "1\t" + denied + "\n"},
      {"mine", "security.c", "1\t" + denied + "\n"},
      {"mine", "system.posix_acl_access", "0\t28\n"},
      {"theirs", "system.posix_acl_access", "1\t" + denied + "\n"},
      {"theirs", "user.a", "0\t1\n"},
  };
  Service confined(MFILE_DENY_XATTRS);
  ASSERT_NE(confined.ctx, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " " + c.attr);
    if (c.attr.rfind("system.", 0) == 0 && !acls) continue;  // no ACLs on this file system
    const std::string value = c.attr.rfind("system.", 0) == 0 ? acl_s : "v";
    EXPECT_EQ(confined.Run(MFILE_CMD_WRITE_FILE_LIST, root,
                           WriteLine(AttrItem(c.name, c.attr), OS_FILE_TYPE_REG, 0100644, value)),
              c.confined);
  }
  EXPECT_LT(lgetxattr((root + "/mine").c_str(), "trusted.b", nullptr, 0), 0);
  // Reading and removing a foreign namespace are refused as well.
  EXPECT_EQ(confined.Run(MFILE_CMD_READ_FILE_LIST, root, AttrItem("mine", "trusted.t") + "\t8"),
            FailFrame(MFILE_FRAME_OPEN_ERR, VERR_ACCESS_DENIED));
  EXPECT_EQ(confined.Run(MFILE_CMD_DEL_FILE_LIST, root, AttrItem("mine", "trusted.t")), denied + "\t");
  EXPECT_EQ(confined.Run(MFILE_CMD_READ_FILE_LIST, root, AttrItem("mine", "user.a") + "\t8"),
            std::string("\0\0\0\1v", 5));
  EXPECT_GT(lgetxattr((root + "/mine").c_str(), "trusted.t", nullptr, 0), 0);
  // Without the flag every namespace is served.
  Service full;
  ASSERT_NE(full.ctx, nullptr);
  EXPECT_EQ(full.Run(MFILE_CMD_WRITE_FILE_LIST, root,
                     WriteLine(AttrItem("mine", "trusted.b"), OS_FILE_TYPE_REG, 0100644, "v")),
            "0\t1\n");
  EXPECT_EQ(full.Run(MFILE_CMD_DEL_FILE_LIST, root, AttrItem("mine", "trusted.t")), "0\t");
}

// A read line of an attribute answers the first bytes of a value longer
// than its count, and the whole of a shorter one.
TEST_F(MfileConfine, AttributeReadGivesAtMostTheCount) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  WriteFile(root + "/f", "data");
  if (lsetxattr((root + "/f").c_str(), "user.v", "0123456789", 10, 0) != 0)
    GTEST_SKIP() << "no user extended attributes in the temp directory";
  Service svc;
  ASSERT_NE(svc.ctx, nullptr);
  EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, root, AttrItem("f", "user.v") + "\t4"), std::string("\0\0\0\4" "0123", 8));
  EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, root, AttrItem("f", "user.v") + "\t64"),
            std::string("\0\0\0\x0a" "0123456789", 14));
  EXPECT_EQ(svc.Run(MFILE_CMD_READ_FILE_LIST, root, AttrItem("f", "user.none") + "\t4"),
            FailFrame(MFILE_FRAME_OPEN_ERR, os_verr_get(ENODATA)));
}

// With MFILE_DENY_FOREIGN_LINKS a hard link is made only to a file that
// link_uid owns; nothing is left at the name for another's file.
TEST_F(MfileConfine, DenyForeignLinksLinksOwnFilesOnly) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  ASSERT_TRUE(MakeTree(root, {{"mine", "m"}, {"theirs", "t"}, "links/"}));
  ASSERT_EQ(chown((root + "/theirs").c_str(), kOther, kOther), 0);
  const uint32_t me = static_cast<uint32_t>(geteuid());
  struct Case {
    uint32_t deny;
    std::string reply;  // mine, theirs
    std::vector<std::string> links;
  } cases[] = {
      {MFILE_DENY_FOREIGN_LINKS, "0\t" + std::to_string(VERR_ACCESS_DENIED) + "\t", {"m"}},
      {0, "0\t0\t", {"m", "t"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.deny);
    Service svc(c.deny, 1, static_cast<int32_t>(me));
    ASSERT_NE(svc.ctx, nullptr);
    EXPECT_EQ(svc.Run(MFILE_CMD_CREATE_HARDLINK_LIST, Pair(root, "links"),
                      Zz("m") + "\t" + Zz("mine") + "\n" + Zz("t") + "\t" + Zz("/theirs") + "\n"),
              c.reply);
    EXPECT_EQ(Names(root + "/links"), c.links);
    EXPECT_EQ(Lstat(root + "/links/m").st_ino, Lstat(root + "/mine").st_ino);
    EXPECT_EQ(svc.Run(MFILE_CMD_DEL_FILE_LIST, root + "/links", Zz("m") + "\n" + Zz("t") + "\n").substr(0, 2), "0\t");
  }
  EXPECT_EQ(Lstat(root + "/theirs").st_nlink, 1u);
}

// A hard-link line whose new name is already that file changes nothing
// (removing the name first would lose the file).
TEST_F(MfileConfine, HardLinkToItselfKeepsTheFile) {
  const std::string root = tmp_ / "root";
  MakeDir(root);
  ASSERT_TRUE(MakeTree(root, {{"f", "data"}}));
  Service svc;
  ASSERT_NE(svc.ctx, nullptr);
  EXPECT_EQ(svc.Run(MFILE_CMD_CREATE_HARDLINK_LIST, Pair(root, ""), Zz("f") + "\t" + Zz("/f")), "0\t");
  EXPECT_EQ(ReadFile(root + "/f"), "data");
}

}  // namespace
}  // namespace mfile_confine_test
