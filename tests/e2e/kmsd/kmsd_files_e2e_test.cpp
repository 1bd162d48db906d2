// The built kmsd serving files through the client's request encoders:
// handles and their data in both codecs, listings in blocks, attribute and
// creation commands, one entry's attribute summary, confinement to the
// root, bad handles and lengths, read-only sessions, and reattaching a
// context after a broken connection.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/rt/hash/file_hash.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_check.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/rt/utils/file_chain.h"

namespace kmsd_files_e2e {
namespace {

using namespace kmsd_e2e;

class KmsdFiles : public ClientSuite {
 protected:
  void SetUp() override {
    ClientSuite::SetUp();
    memset(&err_, 0, sizeof(err_));
  }
  void TearDown() override {
    if (c_ != nullptr) kmsd_cli_exit(c_);
  }
  bool Start(DaemonOptions o = DaemonOptions{}) {
    d_ = std::make_unique<Daemon>(std::move(o));
    return d_->Start();
  }
  kmsd_cli_ctx_t *Connect(const std::string &query = "", const std::string &userinfo = "") {
    return kmsd_cli_connect(d_->Url(userinfo, false, query).c_str(), &err_);
  }
  std::string Root(const std::string &rel = "") const { return d_->root() + (rel.empty() ? "" : "/" + rel); }
  int Errno() const { return c_->last_error; }

  std::unique_ptr<Daemon> d_;
  kmsd_cli_ctx_t *c_ = nullptr;
  vperror_t err_;
};

constexpr uint32_t kWrite = OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC;

TEST_F(KmsdFiles, FileDataRoundTripsInBothCodecs) {
  ASSERT_TRUE(Start()) << d_->Log();
  std::string data;
  for (int i = 0; i < 300000; i++) data += (char)(i % 7 == 0 ? 'a' + i % 26 : 'x');
  for (const char *pack : {"none", "lz4"}) {
    SCOPED_TRACE(pack);
    c_ = Connect(std::string("pack=") + pack);
    ASSERT_NE(nullptr, c_) << err_.msg;
    const std::string name = std::string("f_") + pack;
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c_, name.c_str(), kWrite, &fd));
    int n = 0;
    ASSERT_EQ(0, cli_write(c_, fd, data.data(), 100000, &n));
    EXPECT_EQ(100000, n);
    ASSERT_EQ(0, cli_pwrite(c_, fd, data.data() + 100000, (uint32_t)data.size() - 100000, &n, 100000));
    EXPECT_EQ((int)data.size() - 100000, n);
    int64_t pos = -1;
    ASSERT_EQ(0, cli_seek(c_, fd, 0, SEEK_END, &pos));
    EXPECT_EQ((int64_t)data.size(), pos);
    ASSERT_EQ(0, cli_ftruncate(c_, fd, 250000));
    ASSERT_EQ(0, cli_close(c_, fd));
    EXPECT_EQ(data.substr(0, 250000), ReadFile(Root(name)));

    ASSERT_EQ(0, cli_open(c_, name.c_str(), OS_PF_RO, &fd));
    std::string back(1000, '\0');
    ASSERT_EQ(0, cli_pread(c_, fd, &back[0], 1000, &n, 249500));
    EXPECT_EQ(500, n);
    EXPECT_EQ(data.substr(249500, 500), back.substr(0, 500));
    ASSERT_EQ(0, cli_read(c_, fd, &back[0], 1000, &n));
    EXPECT_EQ(data.substr(0, 1000), back);
    os_stat_t st{};
    ASSERT_EQ(0, cli_fstat(c_, fd, &st));
    EXPECT_EQ(250000u, st.size);
    // A read-only handle takes no data.
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_write(c_, fd, "x", 1, &n));
    EXPECT_EQ(VERR_ACCESS_DENIED, Errno());
    ASSERT_EQ(0, cli_close(c_, fd));
    kmsd_cli_exit(c_);
    c_ = nullptr;
  }
}

// Zeros written through a handle take no blocks (a sparse file's holes
// arrive as zeros), and never at the cost of data: zeros over old data
// are punched out, and an appending handle, whose writes land at the end
// whatever the offset, writes them as data.
TEST_F(KmsdFiles, WrittenZerosStayHolesWithoutTouchingOtherData) {
  ASSERT_TRUE(Start()) << d_->Log();
  if (os_file_can_sparse(Root().c_str()) != 1) GTEST_SKIP() << "the file system under " << Root() << " keeps no holes";
  c_ = Connect("pack=lz4");
  ASSERT_NE(nullptr, c_) << err_.msg;
  const std::string zeros(256 << 10, '\0');
  const struct {
    const char *name;
    std::string old;  // the file before the open ("" with TRUNC: none)
    uint32_t flags;
    std::string data;
    int64_t off;
    std::string want;
    long long max_blocks;  // -1: not checked
  } cases[] = {
      {"new file", "", kWrite, zeros + "x" + zeros, 0, zeros + "x" + zeros, 128 + 16},
      {"over old data", std::string(512 << 10, 'a'), OS_PF_RW, zeros, 0, zeros + std::string(256 << 10, 'a'),
       (256 << 10) / 512 + 16},
      {"appending", std::string(4096, 'a'), OS_PF_WO | OS_PF_APPEND, zeros, 0, std::string(4096, 'a') + zeros, -1},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "z" + std::to_string(i++);
    if (!c.old.empty()) WriteFile(Root(name), c.old);
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c_, name.c_str(), c.flags, &fd)) << Errno();
    int n = 0;
    ASSERT_EQ(0, cli_pwrite(c_, fd, c.data.data(), (uint32_t)c.data.size(), &n, c.off));
    EXPECT_EQ((int)c.data.size(), n);
    ASSERT_EQ(0, cli_close(c_, fd));
    EXPECT_TRUE(ReadFile(Root(name)) == c.want) << "the data differs";
    if (c.max_blocks >= 0) {
      EXPECT_LE((long long)Lstat(Root(name)).st_blocks, c.max_blocks);
    }
  }
}

TEST_F(KmsdFiles, ListingComesInBlocksWithinTheCapacityAndEndsWithAnEmptyLine) {
  ASSERT_TRUE(Start()) << d_->Log();
  std::set<std::string> want;
  for (int i = 0; i < 60; i++) {
    const std::string n = "entry_with_a_longish_name_" + std::to_string(i);
    WriteFile(Root(n), "x");
    want.insert(n);
  }
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  uint64_t dfd = 0;
  ASSERT_EQ(0, cli_opendir(c_, "/", nullptr, &dfd));
  std::set<std::string> got;
  bool ended = false;
  constexpr uint32_t kCap = 600;
  for (int blocks = 0; blocks < 200 && !ended; blocks++) {
    std::string buf(kCap, '\x7f');
    int n = 0;
    ASSERT_EQ(0, cli_readdir(c_, dfd, &buf[0], kCap, &n));
    ASSERT_GT(n, 0);
    ASSERT_LE(n, (int)kCap);
    ASSERT_EQ('\0', buf[(size_t)n - 1]) << "a block ends with its 0";
    std::string text = buf.substr(0, (size_t)n - 1);
    size_t at = 0;
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      ASSERT_NE(std::string::npos, nl) << "whole lines only";
      if (nl == at) {
        ended = true;
        break;
      }
      std::string line = text.substr(at, nl - at);
      os_dirent_t e{};
      cli_dirent_parse(&e, 1, &line[0]);
      got.insert(e.name);
      at = nl + 1;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(want, got);
  // seekdir: the listing starts again after n entries.
  ASSERT_EQ(0, cli_ioctl2(c_, dfd, 10050, "58", -1, nullptr, 0, nullptr)) << c_->errno_str;
  std::string rest(4096, '\0');
  int got_n = 0;
  ASSERT_EQ(0, cli_readdir(c_, dfd, &rest[0], 4096, &got_n));
  rest.resize((size_t)got_n);
  EXPECT_EQ(2, std::count(rest.begin(), rest.end(), '\n') - 1) << "two entries and the end mark";
  EXPECT_EQ(0, cli_closedir(c_, dfd));
  // A directory handle is gone once closed.
  int n = 0;
  char b[64];
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_readdir(c_, dfd, b, sizeof(b), &n));
  EXPECT_EQ(VERR_INVALID_HANDLE, Errno());
}

class KmsdFilesResolve : public KmsdFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(KmsdFilesResolve, PathsThatLeaveTheRootAreRefusedForReadAndWrite) {
  DaemonOptions o;
  if (GetParam()) o.test = "resolve_walk=1\n";  // as on a kernel without openat2
  ASSERT_TRUE(Start(o)) << d_->Log();
  const std::string outside = d_->root() + "/../outside";
  MakeDir(outside);
  WriteFile(outside + "/secret", "secret");
  MakeDir(Root("a"));
  WriteFile(Root("a/inside"), "inside");
  ASSERT_EQ(0, symlink("../outside", Root("to_out").c_str()));
  ASSERT_EQ(0, symlink("../outside/secret", Root("secret_link").c_str()));
  ASSERT_EQ(0, symlink("a/inside", Root("in_link").c_str()));
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  struct Case {
    const char *path;
    uint32_t flags;
  } cases[] = {
      {"../outside/secret", OS_PF_RO},      {"a/../../outside/secret", OS_PF_RO}, {"to_out/secret", OS_PF_RO},
      {"secret_link", OS_PF_RO},            {"../outside/new", kWrite},            {"to_out/secret", kWrite},
      {"secret_link", kWrite},              {"in_link", kWrite},                   {"/../outside/secret", OS_PF_RO},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(std::string(cs.path) + (cs.flags == kWrite ? " for write" : " for read"));
    uint64_t fd = 0;
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_open(c_, cs.path, cs.flags, &fd));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno());
  }
  // Creation and removal commands are confined alike.
  const char *to_out_create = "to_out/made\t\t2\t1a4\t0\t0\t0\t0\t0\t0";
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_file_ioctl(c_, 0, 10040, to_out_create, -1));
  EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno());
  // The link itself goes, never what it points at.
  EXPECT_EQ(0, cli_file_ioctl(c_, 0, 10036, "to_out/\t0", -1));
  EXPECT_NE(0, access(Root("to_out").c_str(), F_OK));
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_file_ioctl(c_, 0, 10037, "secret_link/x\t0", -1));
  EXPECT_EQ("secret", ReadFile(outside + "/secret"));
  EXPECT_NE(0, access((outside + "/made").c_str(), F_OK));
  EXPECT_NE(0, access((outside + "/new").c_str(), F_OK));
  EXPECT_NE(std::string::npos, d_->Log().find("outside the root refused")) << d_->Log();
  // One entry's stat resolves as the open and the listing of that path do
  // (a root given through a link inside the tree is stat'ed as it is
  // listed), its last component never followed, and never leaves the tree.
  ASSERT_EQ(0, symlink("a", Root("to_a").c_str()));
  os_dirent_t e;
  for (const char *path : {"to_out/secret", "../outside/secret", "a/../../outside"}) {
    SCOPED_TRACE(std::string("ldirent ") + path);
    EXPECT_EQ(-1, kmsd_cli_ldirent(c_, path, 1, &e));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno());
  }
  ASSERT_EQ(0, kmsd_cli_ldirent(c_, "secret_link", 1, &e)) << Errno();
  EXPECT_EQ(std::string(e.name), "secret_link");
  EXPECT_EQ(std::string(e.link), "../outside/secret");
  EXPECT_EQ(GetParam() ? -1 : 0, kmsd_cli_ldirent(c_, "to_a/inside", 1, &e));
  if (!GetParam()) {
    EXPECT_EQ(e.st.size, 6);
  }
  uint64_t fd = 0;
  if (GetParam()) {
    // The walk follows no link at all, inside ones included.
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_open(c_, "in_link", OS_PF_RO, &fd));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno());
    return;
  }
  // A link that stays inside is read through.
  ASSERT_EQ(0, cli_open(c_, "in_link", OS_PF_RO, &fd));
  char b[16] = "";
  int n = 0;
  ASSERT_EQ(0, cli_read(c_, fd, b, sizeof(b), &n));
  EXPECT_EQ("inside", std::string(b, (size_t)n));
  EXPECT_EQ(0, cli_close(c_, fd));
  EXPECT_EQ("inside", ReadFile(Root("a/inside")));
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, KmsdFilesResolve, ::testing::Bool());

TEST_F(KmsdFiles, BadHandlesLengthsAndOffsetsAreRefusedAndTheSessionGoesOn) {
  ASSERT_TRUE(Start()) << d_->Log();
  WriteFile(Root("f"), "0123456789");
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(c_, "f", OS_PF_RO, &fd));
  char b[16];
  int n = 0;
  struct Case {
    const char *what;
    uint64_t fd;
    uint32_t len;
    int64_t off;
    int err;
  } cases[] = {
      {"never opened", fd + 1000, 4, 0, VERR_INVALID_HANDLE},
      {"negative offset", fd, 4, -5, VERR_INVALID_PARAM},
      {"length over the request limit", fd, 64u * 1024 * 1024, 0, VERR_INVALID_PARAM},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_pread_raw(c_, cs.fd, b, cs.len, &n, &n, cs.off));
    EXPECT_EQ(cs.err, Errno());
  }
  int64_t pos = 0;
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_seek(c_, fd, -1, SEEK_SET, &pos));
  ASSERT_EQ(0, cli_close(c_, fd));
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_read(c_, fd, b, 4, &n));
  EXPECT_EQ(VERR_INVALID_HANDLE, Errno());
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_close(c_, fd));
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(c_, "f", &st));
}

// What a run's user may put where a listed file stood: a read open of it
// is refused as no regular file, never waited on, and never answered as an
// I/O error (which ends the client's run).
TEST_F(KmsdFiles, AReadOpenOfAnEntryThatIsNoRegularFileIsRefusedAsSuch) {
  ASSERT_TRUE(Start()) << d_->Log();
  ASSERT_EQ(0, mkfifo(Root("fifo").c_str(), 0644));
  const int sk = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sk, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string sock = Root("sock");
  ASSERT_LT(sock.size(), sizeof(a.sun_path));
  memcpy(a.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(0, bind(sk, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
  close(sk);
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  for (const char *name : {"fifo", "sock"}) {
    SCOPED_TRACE(name);
    uint64_t fd = 0;
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_open(c_, name, OS_PF_RO, &fd));
    EXPECT_EQ(VERR_NOT_SUPPORTED, Errno());
  }
}

TEST_F(KmsdFiles, CreatesFilesLinksDirectoriesAndFifosWithTheirAttributes) {
  ASSERT_TRUE(Start()) << d_->Log();
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  // path, link, type, mode, mode_alt, ctime, mtime, atime (hex), uid, gid
  struct Case {
    const char *text;
    const char *rel;
    mode_t fmt;
    mode_t perm;
  } cases[] = {
      {"file\t\t2\t1a0\t0\t0\t3e8\t3e9\t0\t0", "file", S_IFREG, 0640},
      {"dir\t\t1\t1ed\t0\t0\t3e8\t3e9\t0\t0", "dir", S_IFDIR, 0755},
      {"fifo\t\t2\t1180\t0\t0\t3e8\t3e9\t0\t0", "fifo", S_IFIFO, 0600},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.rel);
    ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10040, cs.text, -1)) << c_->errno_str;
    struct stat st;
    ASSERT_EQ(0, lstat(Root(cs.rel).c_str(), &st));
    EXPECT_EQ(cs.fmt, st.st_mode & S_IFMT);
    EXPECT_EQ(cs.perm, st.st_mode & 07777);
    EXPECT_EQ(1000, st.st_mtime);
    EXPECT_EQ(1001, st.st_atime);
  }
  // The list form: a one-name list, escaped twice on the way.
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10041, "zz\\\\0\\\\0\t\t2\t1a4\t0\t0\t3e8\t3e9\t0\t0", -1)) << c_->errno_str;
  EXPECT_TRUE(S_ISREG(Stat(Root("zz")).st_mode));
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10040, "lnk\tdir/t\\target\t258\t1ff\t0\t0\t3e8\t3e9\t0\t0", -1)) << c_->errno_str;
  char target[64] = "";
  ASSERT_GT(readlink(Root("lnk").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ("dir/t\target", target);  // "\\t" travels as a tab
  // Times of the entry itself, nanoseconds included; a link keeps its target's.
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10029, "file\t100\t200\t0\t5\t6\t0", -1)) << c_->errno_str;
  struct stat st = Stat(Root("file"));
  EXPECT_EQ(100, st.st_atim.tv_sec);
  EXPECT_EQ(200, st.st_mtim.tv_sec);
  EXPECT_EQ(6, st.st_mtim.tv_nsec);
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10042, "deep/er/still", -1));
  EXPECT_TRUE(S_ISDIR(Stat(Root("deep/er/still")).st_mode));
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10038, "file\t2\t180\t0\t0\t7d0\t7d0\t0\t0", -1));
  EXPECT_EQ(0600u, Stat(Root("file")).st_mode & 07777);
  EXPECT_EQ(2000, Stat(Root("file")).st_mtime);
  // Set attributes and close on a handle.
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(c_, "file", OS_PF_RW, &fd));
  ASSERT_EQ(0, cli_file_ioctl(c_, fd, 10043, "2\t1a4\t0\t0\tbb8\tbb8\t0\t0", -1));
  EXPECT_EQ(0644u, Stat(Root("file")).st_mode & 07777);
  EXPECT_EQ(3000, Stat(Root("file")).st_mtime);
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_close(c_, fd)) << "closed by 10043";
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10037, "fifo\t0", -1));
  ASSERT_EQ(0, cli_file_ioctl(c_, 0, 10036, "deep\t0", -1));
  EXPECT_NE(0, access(Root("deep").c_str(), F_OK));
  EXPECT_NE(0, access(Root("fifo").c_str(), F_OK));
  // A command the daemon does not serve says so.
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_file_ioctl(c_, 0, 10013, "x", -1));
  EXPECT_NE(nullptr, strstr(c_->errno_str, "unsupported")) << c_->errno_str;
}

TEST_F(KmsdFiles, AnExtendedAttributeOpensAsASmallFile) {
  ASSERT_TRUE(Start()) << d_->Log();
  WriteFile(Root("f"), "data");
  if (setxattr(Root("f").c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  static const char kName[] = "f\0X\0user.k\0";
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(c_, kName, OS_PF_WO | OS_PF_CREAT | OS_PF_NAME_ZZ_END, &fd)) << c_->errno_str;
  int n = 0;
  ASSERT_EQ(0, cli_write(c_, fd, "value-", 6, &n));
  ASSERT_EQ(0, cli_write(c_, fd, "two", 3, &n));
  ASSERT_EQ(0, cli_close(c_, fd));
  char v[32] = "";
  ASSERT_EQ(9, getxattr(Root("f").c_str(), "user.k", v, sizeof(v)));
  EXPECT_EQ("value-two", std::string(v, 9)) << "pieces are kept whole";
  ASSERT_EQ(0, cli_open(c_, kName, OS_PF_RO | OS_PF_NAME_ZZ_END, &fd));
  ASSERT_EQ(0, cli_read(c_, fd, v, sizeof(v), &n));
  EXPECT_EQ("value-two", std::string(v, (size_t)n));
  EXPECT_EQ(0, cli_close(c_, fd));
}

// A truncating open with no write leaves the attribute there and empty,
// whether it was new or held a value.
TEST_F(KmsdFiles, AnEmptyAttributeValueIsStoredByATruncatingOpen) {
  ASSERT_TRUE(Start()) << d_->Log();
  WriteFile(Root("f"), "data");
  if (setxattr(Root("f").c_str(), "user.old", "value", 5, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  for (const char *name : {"user.new", "user.old"}) {
    SCOPED_TRACE(name);
    const std::string zz = std::string("f") + '\0' + "X" + '\0' + name + '\0';
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c_, zz.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_NAME_ZZ_END, &fd))
        << c_->errno_str;
    ASSERT_EQ(0, cli_close(c_, fd));
    char v[8];
    EXPECT_EQ(0, getxattr(Root("f").c_str(), name, v, sizeof(v)));
  }
  EXPECT_EQ("data", ReadFile(Root("f")));
}

// One entry's own attributes, told and removed by name: never through a
// link, never outside the root.
TEST_F(KmsdFiles, OneEntrysAttributesAreToldAndRemovedBelowTheRootWithoutFollowingLinks) {
  ASSERT_TRUE(Start()) << d_->Log();
  WriteFile(Root("f"), "data");
  if (setxattr(Root("f").c_str(), "user.k", "v1", 2, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  MakeDir(Root("d"));
  WriteFile(Root("d/g"), "g");
  ASSERT_EQ(0, setxattr(Root("d/g").c_str(), "user.g", "gv", 2, 0));
  ASSERT_EQ(0, setxattr(Root("").c_str(), "user.root", "r", 1, 0));
  const std::string outside = d_->root() + "/../outside-attrs";
  MakeDir(outside);
  ASSERT_EQ(0, setxattr(outside.c_str(), "user.out", "o", 1, 0));
  ASSERT_EQ(0, symlink("f", Root("lnk").c_str()));
  ASSERT_EQ(0, symlink("d", Root("dl").c_str()));
  ASSERT_EQ(0, symlink("../outside-attrs", Root("out").c_str()));
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  struct Case {
    const char *path;
    const char *names;  // the names told, each behind a space, or nullptr for a refusal
  } cases[] = {
      {"f", " user.k"},        {"/d/g", " user.g"}, {"", " user.root"},     {"/", " user.root"},
      {"lnk", ""},  // the link's own, not its target's
      {"dl/g", nullptr},       {"out", ""},         {"out/x", nullptr},     {"../outside-attrs", nullptr},
      {"d/../f", nullptr},     {"none", nullptr},   {"d/none", nullptr},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.path);
    char *text = reinterpret_cast<char *>(1);
    const int rc = kmsd_cli_xattr_summary(c_, cs.path, OS_XATTR_INFO_ALL, &text);
    if (cs.names == nullptr) {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno()) << c_->errno_str;
      EXPECT_EQ(nullptr, text);
      continue;
    }
    ASSERT_EQ(0, rc) << c_->errno_str;
    std::string names;
    for (const char *p = text; p != nullptr && *p != '\0'; p = strchr(p, '\n') != nullptr ? strchr(p, '\n') + 1 : "") {
      const std::string line(p, strcspn(p, "\n"));
      // name, "X", the value's size, its digest
      EXPECT_EQ(4, std::count(line.begin(), line.end(), '\t') + 1) << line;
      if (line.rfind("user.", 0) == 0) names += " " + line.substr(0, line.find('\t'));
    }
    os_free(text);
    EXPECT_EQ(cs.names, names);
  }
  // The kinds asked must be some of the known ones.
  for (const char *arg : {"f\t0", "f\t4", "f\tzz", "f"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_ioctl2(c_, 0, KMSD_IOCTL2_XATTR_SUMMARY, arg, -1, nullptr, 4096, nullptr));
    EXPECT_EQ(VERR_INVALID_PARAM, Errno());
  }

  // Removal: the entry's own attribute goes; a link on the way or outside
  // the root is refused, and nothing there changes.
  for (const char *path : {"dl/g", "out/x", "../outside-attrs", "d/../d/g"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(-1, kmsd_cli_removexattr(c_, path, "user.g"));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, Errno()) << c_->errno_str;
  }
  EXPECT_EQ(-1, kmsd_cli_removexattr(c_, "out", "user.out"));
  char v[8];
  EXPECT_EQ(1, getxattr(outside.c_str(), "user.out", v, sizeof v));
  EXPECT_EQ(2, getxattr(Root("d/g").c_str(), "user.g", v, sizeof v));
  EXPECT_EQ(-1, kmsd_cli_removexattr(c_, "lnk", "user.k"));
  EXPECT_EQ(2, getxattr(Root("f").c_str(), "user.k", v, sizeof v)) << "the link's target keeps it";
  ASSERT_EQ(0, kmsd_cli_removexattr(c_, "f", "user.k")) << c_->errno_str;
  EXPECT_EQ(-1, getxattr(Root("f").c_str(), "user.k", v, sizeof v));
  EXPECT_EQ(-1, kmsd_cli_removexattr(c_, "f", "user.k")) << "no longer there";
  ASSERT_EQ(0, kmsd_cli_removexattr(c_, "/", "user.root")) << c_->errno_str;
  EXPECT_EQ(-1, getxattr(Root("").c_str(), "user.root", v, sizeof v));
  EXPECT_NE(std::string::npos, d_->Log().find("outside the root refused")) << d_->Log();
}

TEST_F(KmsdFiles, ReadOnlySessionsRefuseEveryChange) {
  struct Case {
    const char *what;
    const char *server;
    const char *users;
    const char *userinfo;
  } cases[] = {
      {"server-wide", "read_only=1\n", "", ""},
      {"per user", "", "[ro]\npwd=ro-pw\nread_only=1\nowners=1\n", "ro:ro-pw"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    DaemonOptions o;
    o.server = cs.server;
    o.users = cs.users;
    ASSERT_TRUE(Start(o)) << d_->Log();
    WriteFile(Root("f"), "keep");
    MakeDir(Root("d"));
    c_ = Connect("", cs.userinfo);
    ASSERT_NE(nullptr, c_) << err_.msg;
    // Every change is refused with the read-only status.
    uint64_t fd = 0;
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_open(c_, "f", OS_PF_RW, &fd));
    EXPECT_EQ(VERR_READ_ONLY_FS, Errno());
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_open(c_, "new", kWrite, &fd));
    EXPECT_EQ(VERR_READ_ONLY_FS, Errno());
    for (const char *cmd : {"10029\tf\t1\t2\t0\t0\t0\t0", "10036\td\t0", "10037\tf\t0", "10040\tn\t\t2\t1a4\t0\t0\t0\t0\t0\t0",
                            "10042\tx/y", "10038\tf\t2\t1ff\t0\t0\t0\t0\t0\t0", "10044\tf\tuser.k"}) {
      const std::string t = cmd;
      const uint32_t code = (uint32_t)atoi(t.c_str());
      EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_file_ioctl(c_, 0, code, t.substr(6).c_str(), -1)) << cmd;
      EXPECT_EQ(VERR_READ_ONLY_FS, Errno()) << cmd;
    }
    ASSERT_EQ(0, cli_open(c_, "f", OS_PF_RO, &fd));
    os_file_times_t t{};
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_futime(c_, fd, &t));
    EXPECT_EQ(VERR_READ_ONLY_FS, Errno());
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_file_ioctl(c_, fd, 10039, "2\t1ff\t0\t0\t0\t0\t0\t0", -1));
    EXPECT_EQ(VERR_READ_ONLY_FS, Errno());
    EXPECT_EQ(0, cli_close(c_, fd));
    EXPECT_EQ("keep", ReadFile(Root("f")));
    EXPECT_TRUE(S_ISDIR(Stat(Root("d")).st_mode));
    EXPECT_NE(0, access(Root("new").c_str(), F_OK));
    EXPECT_NE(0, access(Root("n").c_str(), F_OK));
    kmsd_cli_exit(c_);
    c_ = nullptr;
  }
}

// A text reply of an ioctl2 on a handle, read in pieces of cap bytes until
// a piece ends with the text's NUL.
std::string Text2(kmsd_cli_ctx_t *c, uint64_t fd, uint32_t cmd, const std::string &arg, int cap, int *pieces) {
  std::string all;
  *pieces = 0;
  for (int i = 0; i < 1000; i++) {
    std::vector<char> out((size_t)cap);
    int n = 0;
    if (cli_ioctl2(c, fd, cmd, arg.empty() ? nullptr : arg.c_str(), arg.empty() ? 0 : -1, out.data(), cap, &n) != 0)
      return "<failed: " + std::string(c->errno_str) + ">";
    (*pieces)++;
    all.append(out.data(), (size_t)n);
    if (n > 0 && out[(size_t)n - 1] == '\0') {
      all.pop_back();
      return all;
    }
  }
  return "<no end>";
}

int LocalPread(void *h, void *buf, int len, uint64_t off) { return (int)pread((int)(intptr_t)h, buf, (size_t)len, (off_t)off); }

TEST_F(KmsdFiles, HashAndExtentCommandsMatchTheLocalHasherAndChain) {
  ASSERT_TRUE(Start()) << d_->Log();
  std::string data;
  for (int i = 0; i < 10000; i++) data += (char)((i * 7919) % 251);
  WriteFile(Root("f"), data);
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(c_, "f", OS_PF_RW, &fd));
  const uint32_t flags = FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_PXXH3;
  char init[64];
  snprintf(init, sizeof(init), "%llx\t%u\t4096\t0\t", (unsigned long long)fd, flags);
  char none[8];
  int n = 0;
  ASSERT_EQ(0, cli_ioctl2(c_, fd, 10103, init, -1, none, sizeof(none), &n)) << c_->errno_str;
  int pieces = 0;
  const std::string state = Text2(c_, fd, 10104, "0\t10000", 1 << 20, &pieces);
  // A block list longer than the caller's buffer comes in pieces.
  const std::string blocks = Text2(c_, fd, 10113, "", 40, &pieces);
  EXPECT_GT(pieces, 2);
  const std::string md5 = Text2(c_, fd, 10105, std::to_string(FILE_HASH_MD5), 1 << 20, &pieces);

  os_file_t *lf = os_file_open(Root("f").c_str(), OS_PF_RO);
  ASSERT_NE(nullptr, lf);
  file_hash_param_t p{};
  p.flags = flags;
  p.handle = lf;
  p.size_limit = (int64_t)data.size();
  p.block_size = 4096;
  p.inline_only = 1;
  vperror_t e{};
  file_hash_t *fh = file_hash_open(&p, &e);
  ASSERT_NE(nullptr, fh) << e.msg;
  ASSERT_EQ(0, file_hash_cal(fh, 0, 10000));
  std::vector<char> text(1 << 16);
  ASSERT_EQ(0, file_hash_get_state(fh, text.data(), (int)text.size()));
  EXPECT_EQ(std::string(text.data()), state);
  ASSERT_EQ(0, file_hash_get_block_list(fh, text.data(), (int)text.size()));
  EXPECT_EQ(std::string(text.data()), blocks);
  EXPECT_EQ(3u, std::count(blocks.begin(), blocks.end(), '|') + 1u) << blocks;
  uint8_t d[16];
  ASSERT_EQ(0, file_hash_get_digest(fh, FILE_HASH_MD5, d, sizeof(d)));
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(std::string(hex), md5);
  file_hash_close(fh);
  os_file_close(lf);

  // Batched extent read: the same bytes as the chain's own executor gives.
  std::string req(8, '\0');
  const uint64_t base = 1000;
  memcpy(&req[0], &base, 8);  // little-endian host
  for (const int32_t v : {0, 300, 5000, 7000}) req.append((const char *)&v, 4);
  std::vector<char> out(8192), want(8192);
  ASSERT_EQ(0, cli_ioctl2(c_, fd, 10114, req.data(), (int)req.size(), out.data(), (int)out.size(), &n)) << c_->errno_str;
  const int lfd = open(Root("f").c_str(), O_RDONLY);
  file_chain_io_t io{};
  io.proc.pread = LocalPread;
  const int wn = file_chain_cpread_buf((void *)(intptr_t)lfd, &io, req.data(), (int)req.size(), want.data(), 8192, &e);
  close(lfd);
  ASSERT_EQ(wn, n);
  EXPECT_EQ(0, memcmp(want.data(), out.data(), (size_t)n));
  // A reply that would pass the caller's olen is refused, never cut mid-record.
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_ioctl2(c_, fd, 10114, req.data(), (int)req.size(), out.data(), 100, &n));

  // Batched extent write.
  std::string wreq(8, '\0');
  const uint64_t wbase = 20;
  memcpy(&wreq[0], &wbase, 8);
  const int32_t off = 0, len = 5;
  wreq.append((const char *)&off, 4).append((const char *)&len, 4).append("HELLO");
  ASSERT_EQ(0, cli_ioctl2(c_, fd, 10115, wreq.data(), (int)wreq.size(), out.data(), 64, &n)) << c_->errno_str;
  ASSERT_EQ(4, n);
  int32_t count = 0;
  memcpy(&count, out.data(), 4);
  EXPECT_EQ(5, count);
  // A record reaching past the request is refused whole.
  wreq.resize(wreq.size() - 2);
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_ioctl2(c_, fd, 10115, wreq.data(), (int)wreq.size(), out.data(), 64, &n));
  // The handle writes a new version of the file, put in place by the close.
  EXPECT_TRUE(ReadFile(Root("f")) == data);
  EXPECT_EQ(0, cli_close(c_, fd));
  EXPECT_EQ("HELLO", ReadFile(Root("f")).substr(20, 5));
  EXPECT_TRUE(ReadFile(Root("f")).substr(25) == data.substr(25));
}

// The raw control commands of reconnect and replay.
std::string Ioctl2(kmsd_cli_ctx_t *c, uint32_t cmd, const std::string &arg, int *st) {
  char out[128] = "";
  int n = 0;
  *st = cli_ioctl2(c, 0, cmd, arg.c_str(), -1, out, sizeof(out) - 1, &n);
  return std::string(out, n > 0 && out[n - 1] == '\0' ? (size_t)n - 1 : (size_t)n);
}

// What the file of handle fd holds so far: a file opened to be written
// whole shows its data at its name only once closed.
std::string HandleData(kmsd_cli_ctx_t *c, uint64_t fd) {
  char buf[64];
  int got = 0;
  if (cli_pread(c, fd, buf, sizeof(buf), &got, 0) != 0 || got < 0) return "<unreadable>";
  return std::string(buf, (size_t)got);
}

TEST_F(KmsdFiles, ABrokenConnectionsContextIsReattachedWithItsStoredReplyOrForAResend) {
  for (bool with_reply : {true, false}) {
    SCOPED_TRACE(with_reply ? "stored reply (105)" : "resend (104)");
    DaemonOptions o;
    // The connect exchange, 101, 102, an open and its write: the drop.
    o.test = with_reply ? "drop_after=20\n" : "";
    ASSERT_TRUE(Start(o)) << d_->Log();
    c_ = Connect();
    ASSERT_NE(nullptr, c_) << err_.msg;
    int st = 0;
    Ioctl2(c_, 101, "0", &st);
    ASSERT_EQ(0, st);
    const std::string id = Ioctl2(c_, 102, "", &st);
    ASSERT_EQ(0, st);
    ASSERT_FALSE(id.empty());
    const std::string before = Ioctl2(c_, 103, "0", &st);
    ASSERT_EQ(0, st);
    const uint64_t executed = strtoull(before.c_str(), nullptr, 10);
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c_, "f", kWrite, &fd));
    int n = 0;
    int last = 0;
    if (with_reply) {
      // Pad up to the request the hook drops after.
      for (uint64_t i = executed + 3; i <= 19; i++) {
        os_stat_t s{};
        ASSERT_EQ(0, cli_stat(c_, "/", &s));
      }
      last = cli_write(c_, fd, "hello", 5, &n);
      EXPECT_NE(0, last) << "its reply never came";
    }
    kmsd_cli_free(c_);
    c_ = Connect();
    ASSERT_NE(nullptr, c_) << err_.msg;
    EXPECT_EQ("0", Ioctl2(c_, 106, id, &st));
    const uint64_t idx = strtoull(Ioctl2(c_, 103, id, &st).c_str(), nullptr, 10);
    ASSERT_EQ(0, st);
    EXPECT_EQ(with_reply ? 20u : executed + 2, idx);
    if (with_reply) {
      ASSERT_EQ(0, cli_ioctl2(c_, 0, 105, id.c_str(), -1, nullptr, 0, nullptr));
      int len = 0;
      ASSERT_EQ(0, client_recv_response_imp(c_, &len));
      EXPECT_EQ("hello", HandleData(c_, fd));
    } else {
      Ioctl2(c_, 104, id, &st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, cli_write(c_, fd, "again", 5, &n)) << "the old handle lives on";
      EXPECT_EQ(5, n);
      EXPECT_EQ("again", HandleData(c_, fd));
    }
    // Another connection cannot take a context that is in use, nor an unknown one.
    kmsd_cli_ctx_t *other = Connect();
    ASSERT_NE(nullptr, other) << err_.msg;
    Ioctl2(other, 104, "12345", &st);
    EXPECT_NE(0, st);
    kmsd_cli_exit(other);
    kmsd_cli_exit(c_);
    c_ = nullptr;
  }
}

// The client's own recovery against the daemon: with reconnect enabled, a
// write whose reply the daemon drops (it ran) is answered by the stored
// reply on a new connection, and one the daemon never saw is sent again; the
// caller sees neither, and every byte lands once.
TEST_F(KmsdFiles, AClientWithReconnectEnabledGetsItsLostRepliesBack) {
  // The connect exchange is 6 requests, then 101, 102, the open: the second
  // write (request 11) runs and its reply is lost.
  DaemonOptions o;
  o.test = "drop_after=11\n";
  ASSERT_TRUE(Start(o)) << d_->Log();
  c_ = Connect();
  ASSERT_NE(nullptr, c_) << err_.msg;
  ASSERT_EQ(0, kmsd_cli_reconnect_enable(c_));
  kmsd_cli_file_t *f = kmsd_cli_open(c_, "f", kWrite);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(4, kmsd_cli_pwrite(f, "one ", 4, 0));
  EXPECT_EQ(4, kmsd_cli_pwrite(f, "two ", 4, 4)) << kmsd_cli_get_last_errstr(c_);
  // A request that never leaves (test state 2) is sent again.
  kmsd_cli_set_test_state(c_, 2);
  EXPECT_EQ(5, kmsd_cli_pwrite(f, "three", 5, 8)) << kmsd_cli_get_last_errstr(c_);
  EXPECT_EQ(0, kmsd_cli_close(f));
  EXPECT_EQ("one two three", ReadFile(Root("f")));
}

TEST_F(KmsdFiles, ABrokenReplyMakesTheClientFailCleanly) {
  for (int nth : {4, 5, 6}) {  // bad magic, short frame, oversize length
    SCOPED_TRACE(nth);
    DaemonOptions o;
    o.test = "bad_reply=" + std::to_string(nth) + "\n";
    ASSERT_TRUE(Start(o)) << d_->Log();
    kmsd_cli_ctx_t *c = nullptr;
    int failed = 0;
    for (int i = 0; i < 8 && failed == 0; i++) {
      if (c == nullptr) c = Connect();
      if (c == nullptr) {
        failed = 1;
        break;
      }
      os_stat_t s{};
      if (cli_stat(c, "/", &s) != 0) failed = 1;
    }
    EXPECT_EQ(1, failed);
    if (c != nullptr) kmsd_cli_exit(c);
    // The daemon goes on serving.
    EXPECT_TRUE(WaitPort(d_->port(), 2000));
  }
}

}  // namespace
}  // namespace kmsd_files_e2e
