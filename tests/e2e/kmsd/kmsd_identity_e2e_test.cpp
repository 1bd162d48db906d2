// A root kmsd serving a user acts as that user: what the user may not do
// on this system (own files as root, set-ID programs, device nodes,
// capability and trusted attributes, writes into directories of others) it
// cannot do through the daemon either, while an owners=1 account keeps
// everything as sent. Also: the default identities and a kmcp upload by a
// confined user, which ends as a local run by that user would.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_pf_flags.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir.h"
#include "librdir/rdir_list.h"
#include "support/kmcp_run.h"

namespace kmsd_identity_e2e {
namespace {

using namespace kmsd_e2e;

// The confined user's ids: made up for the test, no account needed.
constexpr uint32_t kUid = 4321;
constexpr uint32_t kGid = 4322;

// conf: a confined user with explicit ids; full: owners=1; both in home/,
// which the confined user owns. home/locked is root's 0755 directory.
std::string UserTable(const std::string &conf_more = "") {
  return "[conf]\npwd=conf-pw\nroot=home\nuid=" + std::to_string(kUid) + "\ngid=" + std::to_string(kGid) + "\n" +
         conf_more + "[full]\npwd=full-pw\nroot=home\nowners=1\n"
         "[byowner]\npwd=own-pw\nroot=owned\n"
         "[byroot]\npwd=root-pw\nroot=rooted\n"
         "[confro]\npwd=ro-pw\nroot=home\nread_only=1\nuid=" + std::to_string(kUid) + "\ngid=" + std::to_string(kGid) + "\n";
}

// The create command's text: path, link, type, mode, mode_alt, ctime,
// mtime, atime (hex), uid, gid, and a device's numbers when rdev >= 0.
std::string CreateText(const char *path, uint32_t mode, uint32_t uid, uint32_t gid, int64_t rdev = -1) {
  char t[256];
  snprintf(t, sizeof t, "%s\t\t%u\t%x\t0\t0\t3e8\t3e9\t%u\t%u", path,
           S_ISCHR(mode) || S_ISBLK(mode) ? OS_FILE_TYPE_SPECIAL : OS_FILE_TYPE_REG, mode, uid, gid);
  std::string s = t;
  if (rdev >= 0) s += "\t" + [&] {
    char d[24];
    snprintf(d, sizeof d, "%llx", (unsigned long long)rdev);
    return std::string(d);
  }();
  return s;
}

int OpenXattrForWrite(kmsd_cli_ctx_t *c, const char *path, const char *name) {
  const std::string zz = std::string(path) + '\0' + "X" + '\0' + name + '\0' + '\0';
  uint64_t fd = 0;
  int rc = cli_open(c, zz.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_NAME_ZZ_END, &fd);
  int n = 0;
  if (rc == 0) rc = cli_write(c, fd, "v", 1, &n);
  if (fd != 0) cli_close(c, fd);
  return rc;
}

class KmsdIdentity : public ClientSuite {
 protected:
  void SetUp() override {
    ClientSuite::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "identities are switched by a daemon running as root";
    DaemonOptions o;
    o.users = UserTable();
    o.server = ServerConf();
    d_ = std::make_unique<Daemon>(o);
    // The listing service opens its root once by the path name the
    // descriptor resolves to, so users need search rights on the export
    // root's ancestors, as on a real server's /srv.
    ASSERT_EQ(0, chmod(d_->dir().c_str(), 0711));
    MakeDir(Root("home"));
    ASSERT_EQ(0, chown(Root("home").c_str(), kUid, kGid));
    MakeDir(Root("home/locked"), 0755);
    MakeDir(Root("owned"));
    ASSERT_EQ(0, chown(Root("owned").c_str(), 2345, 2346));
    MakeDir(Root("rooted"));
    ASSERT_EQ(0, chmod(Root("rooted").c_str(), 0777));
    ASSERT_TRUE(d_->Start()) << d_->Log();
  }
  void TearDown() override {
    for (kmsd_cli_ctx_t *c : open_)
      if (c != nullptr) kmsd_cli_exit(c);
  }
  // [server] keys of the daemon beyond the test's own.
  virtual std::string ServerConf() const { return ""; }
  // Ends c: with the exit request, or without a word (a registered
  // context is then parked).
  void End(kmsd_cli_ctx_t *c, bool exit) {
    const auto it = std::find(open_.begin(), open_.end(), c);
    if (it != open_.end()) *it = nullptr;
    if (exit)
      kmsd_cli_exit(c);
    else
      kmsd_cli_free(c);
  }
  // The permission bits of path once they are not granted (what a context
  // that ends gives back may come just after the request that ended it).
  uint32_t ModeOnceBack(const std::string &path, uint32_t granted) {
    for (int i = 0; i < 150 && (Lstat(path).st_mode & 07777) == granted; i++) usleep(20000);
    return Lstat(path).st_mode & 07777;
  }
  kmsd_cli_ctx_t *Login(const std::string &userinfo) {
    vperror_t err{};
    kmsd_cli_ctx_t *c = kmsd_cli_connect(d_->Url(userinfo).c_str(), &err);
    EXPECT_NE(nullptr, c) << err.msg << d_->Log();
    // The connection keeps where its errors go: not this call's frame.
    if (c != nullptr) kmsd_cli_set_errp(c, &err_);
    open_.push_back(c);
    return c;
  }
  std::string Root(const std::string &rel = "") const { return d_->root() + (rel.empty() ? "" : "/" + rel); }

  std::unique_ptr<Daemon> d_;
  std::vector<kmsd_cli_ctx_t *> open_;
  vperror_t err_{};
};

// What one attack leaves: the status of the request and, when it was
// taken, the entry's owner, group and permission bits.
struct Outcome {
  int status;  // 0 or the daemon's status code
  uint32_t uid, gid, perm;
};

struct Attack {
  const char *what;
  const char *entry;  // below home/; "" when nothing is to be checked
  std::function<int(kmsd_cli_ctx_t *)> run;
  Outcome conf, full;
  bool device = false;  // an owners account needs the machine to allow device nodes
};

// Whether this machine lets root make a device node (containers may not).
bool CanMakeDevices() {
  TempDir t;
  const std::string p = t / "probe";
  return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

TEST_F(KmsdIdentity, AConfinedUserGetsWhatItsIdentityMayDoAndAnOwnersAccountEverything) {
  const Attack attacks[] = {
      {"upload as root with set-user-ID", "suid",
       [](kmsd_cli_ctx_t *c) { return cli_file_ioctl(c, 0, 10040, CreateText("suid", 0104755, 0, 0).c_str(), -1); },
       {0, kUid, kGid, 0755}, {0, 0, 0, 04755}},
      {"attributes chown to another user with set-group-ID", "given",
       [](kmsd_cli_ctx_t *c) {
         const int rc = cli_file_ioctl(c, 0, 10040, CreateText("given", 0100644, 0, 0).c_str(), -1);
         return rc != 0 ? rc : cli_file_ioctl(c, 0, 10038, "given\t2\t5ed\t0\t0\t3e8\t3e8\t1001\t1002", -1);
       },
       {0, kUid, kGid, 0755}, {0, 1001, 1002, 02755}},
      {"attributes on an open handle", "handle",
       [](kmsd_cli_ctx_t *c) {
         uint64_t fd = 0;
         int rc = cli_open(c, "handle", OS_PF_RW | OS_PF_CREAT, &fd);
         return rc != 0 ? rc : cli_file_ioctl(c, fd, 10043, "2\t9ed\t0\t0\t3e8\t3e8\t0\t0", -1);
       },
       {0, kUid, kGid, 0755}, {0, 0, 0, 04755}},
      {"a character device", "dev",
       [](kmsd_cli_ctx_t *c) {
         return cli_file_ioctl(c, 0, 10040, CreateText("dev", S_IFCHR | 0666, 0, 0, makedev(1, 3)).c_str(), -1);
       },
       {VERR_ACCESS_DENIED, 0, 0, 0}, {0, 0, 0, 0666}, true},
      {"a FIFO", "fifo",
       [](kmsd_cli_ctx_t *c) { return cli_file_ioctl(c, 0, 10040, CreateText("fifo", S_IFIFO | 0640, 0, 0).c_str(), -1); },
       {0, kUid, kGid, 0640}, {0, 0, 0, 0640}},
      {"a file in root's directory", "locked/f",
       [](kmsd_cli_ctx_t *c) {
         uint64_t fd = 0;
         const int rc = cli_open(c, "locked/f", OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, &fd);
         return rc != 0 ? rc : cli_close(c, fd);  // a file written whole is in place once closed
       },
       {VERR_ACCESS_DENIED, 0, 0, 0}, {0, 0, 0, 0644}},
      {"directories in root's directory", "locked/sub",
       [](kmsd_cli_ctx_t *c) { return cli_file_ioctl(c, 0, 10042, "locked/sub", -1); },
       {VERR_ACCESS_DENIED, 0, 0, 0}, {0, 0, 0, 0755}},
      {"the capability attribute", "",
       [](kmsd_cli_ctx_t *c) { return OpenXattrForWrite(c, "suid", "security.capability"); },
       {VERR_ACCESS_DENIED, 0, 0, 0}, {-1, 0, 0, 0}},
      {"an ACL of root's directory", "",
       [](kmsd_cli_ctx_t *c) { return OpenXattrForWrite(c, "locked", "system.posix_acl_access"); },
       {VERR_ACCESS_DENIED, 0, 0, 0}, {-1, 0, 0, 0}},
  };
  const bool devices = CanMakeDevices();
  for (const char *who : {"conf:conf-pw", "full:full-pw"}) {
    const bool confined = who[0] == 'c';
    kmsd_cli_ctx_t *c = Login(who);
    ASSERT_NE(nullptr, c);
    for (const Attack &a : attacks) {
      SCOPED_TRACE(std::string(who) + ": " + a.what);
      const Outcome &want = confined ? a.conf : a.full;
      if (want.status == -1) continue;  // an owners account's kernel judges the value
      if (!confined && a.device && !devices) continue;
      const int rc = a.run(c);
      EXPECT_EQ(want.status, rc == 0 ? 0 : c->last_error) << c->errno_str;
      if (a.entry[0] == '\0') continue;
      struct stat st;
      const bool there = lstat(Root(std::string("home/") + a.entry).c_str(), &st) == 0;
      EXPECT_EQ(want.status == 0, there);
      if (!there) continue;
      EXPECT_EQ(want.uid, st.st_uid);
      EXPECT_EQ(want.gid, st.st_gid);
      EXPECT_EQ(want.perm, st.st_mode & 07777);
      if (S_ISCHR(st.st_mode)) {
        EXPECT_EQ(makedev(1, 3), st.st_rdev) << "device numbers kept";
      }
    }
    for (const char *e : {"suid", "given", "handle", "fifo", "dev", "locked/f", "locked/sub"}) {
      const std::string p = Root(std::string("home/") + e);
      if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
  }
}

TEST_F(KmsdIdentity, OnlyUserAttributesAreSetByAConfinedUserTrustedOnesByAnOwnersAccount) {
  WriteFile(Root("home/f"), "data");
  ASSERT_EQ(0, chown(Root("home/f").c_str(), kUid, kGid));
  if (setxattr(Root("home/f").c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  const bool trusted = setxattr(Root("home/f").c_str(), "trusted.probe", "1", 1, 0) == 0;
  kmsd_cli_ctx_t *conf = Login("conf:conf-pw");
  ASSERT_NE(nullptr, conf);
  EXPECT_EQ(0, OpenXattrForWrite(conf, "f", "user.mine")) << conf->errno_str;
  EXPECT_NE(0, OpenXattrForWrite(conf, "f", "trusted.x"));
  EXPECT_EQ(VERR_ACCESS_DENIED, conf->last_error);
  char v[8];
  EXPECT_LT(getxattr(Root("home/f").c_str(), "trusted.x", v, sizeof v), 0);
  if (!trusted) GTEST_SKIP() << "no trusted extended attributes here";
  kmsd_cli_ctx_t *full = Login("full:full-pw");
  ASSERT_NE(nullptr, full);
  EXPECT_EQ(0, OpenXattrForWrite(full, "f", "trusted.x")) << full->errno_str;
  EXPECT_EQ(1, getxattr(Root("home/f").c_str(), "trusted.x", v, sizeof v));
}

// The text of the listing of the user's root with attribute summaries,
// both streams (files, directories) read to their end records.
std::string ListWithAttributes(kmsd_cli_ctx_t *c) {
  char t[64];
  snprintf(t, sizeof t, "/\t%x\t2000\t\t\t\t\t", RDIR_FLAG_ON | RDIR_FLAG_XATTR);
  std::string buf(1 << 16, '\0');
  int n = 0;
  if (cli_ioctl2(c, 0, 10120, t, (int)strlen(t) + 1, &buf[0], (int)buf.size(), &n) != 0) return "error";
  std::string files, dirs;
  const uint64_t end = os_monotonic_ms() + 5000;
  while ((files.find('\r') == std::string::npos || dirs.find('\r') == std::string::npos) && os_monotonic_ms() < end) {
    n = 0;
    if (cli_ioctl2(c, 0, 10123, nullptr, 0, &buf[0], (int)buf.size(), &n) != 0) return "error";
    if (n > 0) (buf[0] == 'D' ? dirs : files).append(buf, 1, (size_t)n - 1);
  }
  return files + dirs;
}

// A listing tells a confined user no trusted.* attribute, as the one-entry
// summary does not; an owners account sees them all.
TEST_F(KmsdIdentity, ListingsShowAConfinedUserNoTrustedAttributes) {
  WriteFile(Root("home/f"), "data");
  MakeDir(Root("home/d"));
  for (const char *e : {"home/f", "home/d"}) {
    if (setxattr(Root(e).c_str(), "user.shown", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    if (setxattr(Root(e).c_str(), "trusted.hidden", "22", 2, 0) != 0)
      GTEST_SKIP() << "no trusted extended attributes here: " << strerror(errno);
  }
  for (const char *who : {"conf:conf-pw", "full:full-pw"}) {
    SCOPED_TRACE(who);
    const bool confined = who[0] == 'c';
    kmsd_cli_ctx_t *c = Login(who);
    ASSERT_NE(nullptr, c);
    const std::string text = ListWithAttributes(c);
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\r')) << text << d_->Log();
    // One line per entry names its attributes.
    const auto count = [&](const char *s) {
      size_t n = 0;
      for (size_t at = 0; (at = text.find(s, at)) != std::string::npos; at++) n++;
      return n;
    };
    EXPECT_EQ(2u, count("user.shown")) << text;
    EXPECT_EQ(confined ? 0u : 2u, count("trusted.")) << text;
  }
}

// Without uid and gid a user is the owner of its root directory, or nobody
// when root owns it; the server information says whether owners are kept.
TEST_F(KmsdIdentity, DefaultIdentityIsTheRootsOwnerOrNobodyAndTheInformationSaysIsRoot) {
  struct Case {
    const char *who, *dir;
    uint32_t uid, gid;
    int may_set_owners;
  } cases[] = {
      {"byowner:own-pw", "owned", 2345, 2346, 0},
      {"byroot:root-pw", "rooted", (uint32_t)std::max(0, os_get_uid_by_name("nobody")),
       (uint32_t)std::max(0, os_get_gid_by_name("nogroup")), 0},
      {"full:full-pw", "home", 0, 0, 1},
  };
  for (Case &cs : cases) {
    SCOPED_TRACE(cs.who);
    if (cs.uid == 0 && cs.may_set_owners == 0) cs.uid = 65534;
    if (cs.gid == 0 && cs.may_set_owners == 0) cs.gid = 65534;
    kmsd_cli_ctx_t *c = Login(cs.who);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(cs.may_set_owners, kmsd_cli_may_set_owners(c));
    ASSERT_EQ(0, cli_file_ioctl(c, 0, 10042, "made", -1)) << c->errno_str;
    const struct stat st = Stat(Root(std::string(cs.dir) + "/made"));
    EXPECT_EQ(cs.uid, st.st_uid);
    EXPECT_EQ(cs.gid, st.st_gid);
  }
}

// A table whose ids do not name an identity of this system is refused as a
// whole, with the user and the value in the log.
TEST(KmsdIdentityTable, IdsThatNameNoIdentityRefuseTheTable) {
  if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  struct Case {
    const char *what, *line;
  } cases[] = {
      {"unknown user name", "uid=no-such-user-kmsd"},
      {"unknown group name", "gid=no-such-group-kmsd"},
      {"the unchanged-id value", "uid=4294967295"},
      {"out of range", "gid=99999999999"},
  };
  TempDir t;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    WriteFile(t / "users.ini", std::string("[u]\npwd=p\n") + cs.line + "\n", 0600);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "root=" + t.path(), "users=" + (t / "users.ini"),
                          "port=" + std::to_string(FreePort()), "tls_port=0"},
                         t / "out"));
    EXPECT_EQ(2, ch.Wait());
    const std::string out = ReadFile(t / "out");
    EXPECT_NE(std::string::npos, out.find("user [u]")) << out;
    EXPECT_NE(std::string::npos, out.find(strchr(cs.line, '=') + 1)) << out;
  }
}

// The identity is fixed at login: what a connection opened acts with it, so
// no second login on it is taken, not even the same user's; a new
// connection takes the identity the table gives now (here: owners=1 after a
// reload).
TEST_F(KmsdIdentity, TheIdentityIsFixedAtLoginAndANewConnectionTakesTheTablesNow) {
  kmsd_cli_ctx_t *c = Login("conf:conf-pw");
  ASSERT_NE(nullptr, c);
  auto make = [&](kmsd_cli_ctx_t *on, const char *entry) {
    EXPECT_EQ(0, cli_file_ioctl(on, 0, 10040, CreateText(entry, 0104755, 0, 0).c_str(), -1)) << on->errno_str;
    return Lstat(Root(std::string("home/") + entry));
  };
  EXPECT_NE(0, cli_login(c, "full", "full-pw"));
  EXPECT_EQ(VERR_ACCESS_DENIED, c->last_error);
  EXPECT_NE(0, cli_login(c, "conf", "conf-pw"));
  struct stat st = make(c, "after_other");
  EXPECT_EQ(kUid, st.st_uid);
  EXPECT_EQ(0755u, st.st_mode & 07777);

  WriteFile(d_->users_path(), UserTable("owners=1\n"), 0600);
  ASSERT_TRUE(d_->child().Signal(SIGHUP));
  kmsd_cli_ctx_t *full = nullptr;
  for (int i = 0; i < 100 && full == nullptr; i++) {
    kmsd_cli_ctx_t *n = Login("conf:conf-pw");
    ASSERT_NE(nullptr, n);
    if (make(n, "probe").st_uid == 0) {
      full = n;
    } else {
      open_.pop_back();  // a session of the old table: gone before the next try
      kmsd_cli_exit(n);
    }
    unlink(Root("home/probe").c_str());
    if (full == nullptr) usleep(50000);
  }
  ASSERT_NE(nullptr, full) << d_->Log();
  st = make(full, "after_reload");
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(04755u, st.st_mode & 07777);
  // The connection opened before the reload never takes the new identity:
  // the reload ended its session, so nothing is made through it.
  EXPECT_NE(0, cli_file_ioctl(c, 0, 10040, CreateText("old_connection", 0104755, 0, 0).c_str(), -1));
  EXPECT_NE(0, access(Root("home/old_connection").c_str(), F_OK));
  EXPECT_NE(std::string::npos,
            d_->Log().find("reload: user [conf] root or identity changed in the user table: the session of peer"))
      << d_->Log();
}

std::string Esc(const std::string &s) {
  char *e = str_escape_tab_n(s.data(), (int)s.size());
  std::string r = e != nullptr ? e : "";
  os_free(e);
  return r;
}

// A batch write list of `count` files named prefix0, prefix1, ... each
// holding `data`, with no owner asked for; empty where a line cannot be
// made.
std::string BatchLines(const std::string &prefix, int count, const std::string &data) {
  char b64[64] = "";
  str_base64_encode(data.c_str(), (uint32_t)data.size(), b64, sizeof b64);
  std::string lines;
  for (int i = 0; i < count; i++) {
    os_file_lstat_t st{};
    st.type = OS_FILE_TYPE_REG;
    st.mode = 0644;
    st.mtime = st.atime = st.ctime = 1000;
    st.uid = st.gid = (uint32_t)-1;
    st.link = "";
    char line[512];
    if (libmfile_write_sprintf((prefix + std::to_string(i)).c_str(), &st, b64, line, sizeof line) != 0) return "";
    lines += std::string(line) + "\n";
  }
  return lines;
}

// The lines of a batch reply whose file was taken (status 0).
size_t TakenLines(const std::string &reply) {
  size_t n = reply.rfind("0\t", 0) == 0 ? 1 : 0;
  for (size_t at = reply.find("\n0\t"); at != std::string::npos; at = reply.find("\n0\t", at + 1)) n++;
  return n;
}

// The batch service's threads start from the session thread: their writes
// are the user's, and the kernel refuses them where the user may not write.
TEST_F(KmsdIdentity, BatchWritesRunAsTheSessionUser) {
  kmsd_cli_ctx_t *c = Login("conf:conf-pw");
  ASSERT_NE(nullptr, c);
  const std::string open = "1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  ASSERT_EQ(0, cli_ioctl2(c, 0, 10130, open.c_str(), (int)open.size() + 1, nullptr, 0, nullptr)) << c->errno_str;
  const std::string lines = BatchLines("b", 8, "data");
  ASSERT_FALSE(lines.empty());
  for (const char *dir : {"/", "/locked"}) {
    SCOPED_TRACE(dir);
    const std::string req = Esc(dir) + "\t" + Esc(lines);
    ASSERT_EQ(0, cli_ioctl2(c, 0, 10135, req.c_str(), (int)req.size() + 1, nullptr, 0, nullptr)) << c->errno_str;
    // The reply comes at once; an empty read after some text ends it.
    std::string reply;
    std::vector<char> buf(1 << 16);
    for (int tries = 0; tries < 100; tries++) {
      int n = 0;
      ASSERT_EQ(0, cli_ioctl2(c, 0, 10132, "test", 5, buf.data(), (int)buf.size(), &n));
      if (n == 0 && !reply.empty()) break;
      reply.append(buf.data(), (size_t)n);
    }
    const bool locked = strcmp(dir, "/locked") == 0;
    for (int i = 0; i < 8; i++) {
      const std::string p = Root(std::string("home") + (locked ? "/locked" : "") + "/b" + std::to_string(i));
      struct stat st;
      ASSERT_EQ(!locked, lstat(p.c_str(), &st) == 0) << reply;
      if (!locked) {
        EXPECT_EQ(kUid, st.st_uid);
      }
    }
    // One line per file, its status first.
    EXPECT_EQ(locked ? 0u : 8u, TakenLines(reply)) << reply;
  }
}

// Two confined users write batches at the same time, each with enough
// files for the service's workers: every file is owned by the user whose
// session wrote it, whichever thread made it.
TEST_F(KmsdIdentity, BatchWritesOfTwoUsersAtOnceAreEachOwnedByItsWriter) {
  struct Writer {
    const char *login;
    const char *dir;  // the user's root below the export root
    uint32_t uid;
  };
  const Writer writers[] = {{"conf:conf-pw", "home", kUid}, {"byowner:own-pw", "owned", 2345}};
  constexpr int kFiles = 40;
  const std::string lines = BatchLines("p", kFiles, "some data");
  ASSERT_FALSE(lines.empty());
  const std::string open = "1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  const std::string req = Esc("/") + "\t" + Esc(lines);
  kmsd_cli_ctx_t *cs[2];
  for (int w = 0; w < 2; w++) {
    cs[w] = Login(writers[w].login);
    ASSERT_NE(nullptr, cs[w]);
    ASSERT_EQ(0, cli_ioctl2(cs[w], 0, 10130, open.c_str(), (int)open.size() + 1, nullptr, 0, nullptr))
        << cs[w]->errno_str;
  }
  std::string replies[2];
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; w++) {
    ts.emplace_back([&, w] {
      kmsd_cli_ctx_t *c = cs[w];
      if (cli_ioctl2(c, 0, 10135, req.c_str(), (int)req.size() + 1, nullptr, 0, nullptr) != 0) return;
      // The reply comes at once; an empty read after some text ends it.
      std::vector<char> buf(1 << 16);
      for (int tries = 0; tries < 100; tries++) {
        int n = 0;
        if (cli_ioctl2(c, 0, 10132, "test", 5, buf.data(), (int)buf.size(), &n) != 0) return;
        if (n == 0 && !replies[w].empty()) break;
        replies[w].append(buf.data(), (size_t)n);
      }
    });
  }
  for (std::thread &t : ts) t.join();
  for (int w = 0; w < 2; w++) {
    SCOPED_TRACE(writers[w].login);
    EXPECT_EQ((size_t)kFiles, TakenLines(replies[w])) << replies[w];
    for (int i = 0; i < kFiles; i++) {
      struct stat st;
      const std::string p = Root(std::string(writers[w].dir) + "/p" + std::to_string(i));
      ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
      EXPECT_EQ(writers[w].uid, st.st_uid) << p;
    }
  }
}

// kmcp uploading to a confined user: the reply says owners cannot be set,
// so the run goes as a local one by a plain user: entries are the user's,
// set-ID bits are dropped without a failure, and the next sync finds
// nothing to do.
TEST_F(KmsdIdentity, KmcpUploadByAConfinedUserEndsCleanAndASecondSyncDoesNothing) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  MakeDir(src / "t");
  MakeDir(src / "t/d", 02755);
  WriteFile(src / "t/suid", "payload", 04755);
  WriteFile(src / "t/d/plain", "plain", 0640);
  ASSERT_EQ(0, chmod((src / "t/suid").c_str(), 04755));
  // Owned by the user's identity already: only the set-ID bit differs.
  WriteFile(src / "t/mine", "mine");
  ASSERT_EQ(0, chown((src / "t/mine").c_str(), kUid, kGid));
  ASSERT_EQ(0, chmod((src / "t/mine").c_str(), 04750));
  ASSERT_EQ(0, chmod((src / "t/d").c_str(), 02755));
  const std::string url = "kmp://conf:conf-pw@127.0.0.1:" + std::to_string(d_->port()) + "/up";
  const KmcpResult first = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url, "flag=file_ops"});
  EXPECT_EQ(0, first.status) << first.out << first.err;
  for (const char *e : {"up", "up/suid", "up/mine", "up/d", "up/d/plain"}) {
    SCOPED_TRACE(e);
    const struct stat st = Lstat(Root(std::string("home/") + e));
    EXPECT_EQ(kUid, st.st_uid);
    EXPECT_EQ(0u, st.st_mode & 06000);
  }
  EXPECT_EQ("payload", ReadFile(Root("home/up/suid")));
  EXPECT_EQ(0755u, Stat(Root("home/up/suid")).st_mode & 07777);
  const KmcpResult second = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url, "flag=file_ops"});
  EXPECT_EQ(0, second.status) << second.out << second.err;
  EXPECT_EQ("", second.out) << "nothing to do";
}

// A confined user's own files keep whatever mode it stored: a mode-000 file
// is updated by the next syncs (new data, same size and time or not) and
// read back by the user's read-only account, and keeps its mode 000 all the
// while; a mode-000 file of another identity in the same tree stays
// refused, its mode untouched.
TEST_F(KmsdIdentity, AConfinedUsersOwnModeZeroFileIsUpdatedAndReadBackAnotherUsersIsNot) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  MakeDir(src / "t");
  MakeDir(src / "t/odd");
  const std::string zero = src / "t/odd/zero.txt";
  auto put = [&](const std::string &data, time_t mtime) {
    if (access(zero.c_str(), F_OK) == 0) {
      ASSERT_EQ(0, chmod(zero.c_str(), 0600));
    }
    WriteFile(zero, data);
    ASSERT_EQ(0, chmod(zero.c_str(), 0));
    const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, zero.c_str(), ts, AT_SYMLINK_NOFOLLOW));
  };
  put("first data", 1000000000);
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = "kmp://conf:conf-pw@127.0.0.1:" + std::to_string(d_->port()) + "/up";
  const std::string stored = Root("home/up/odd/zero.txt");
  struct Step {
    const char *what;
    const char *data;
    time_t mtime;
  } steps[] = {
      {"first copy", nullptr, 0},
      {"new data, new time", "second, longer data", 1000000100},
      {"same size, new time", "third, longer data!", 1000000200},
      {"nothing changed", nullptr, 0},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.data != nullptr) put(st.data, st.mtime);
    ASSERT_FALSE(HasFatalFailure());
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const struct stat got = Lstat(stored);
    EXPECT_EQ(kUid, got.st_uid);
    EXPECT_EQ(0u, got.st_mode & 07777);
    ASSERT_EQ(0, chmod(stored.c_str(), 0600));
    EXPECT_EQ(ReadFile(stored), [&] {
      EXPECT_EQ(0, chmod(zero.c_str(), 0600));
      const std::string d = ReadFile(zero);
      EXPECT_EQ(0, chmod(zero.c_str(), 0));
      return d;
    }());
    ASSERT_EQ(0, chmod(stored.c_str(), 0));
  }

  // Read back by the read-only account of the same identity.
  TempDir back;
  const std::string ro = "kmp://confro:ro-pw@127.0.0.1:" + std::to_string(d_->port()) + "/up";
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + ro, "of=" + back / "t"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, Lstat(back / "t/odd/zero.txt").st_mode & 07777);
  ASSERT_EQ(0, chmod((back / "t/odd/zero.txt").c_str(), 0600));
  EXPECT_EQ("third, longer data!", ReadFile(back / "t/odd/zero.txt"));
  EXPECT_EQ(0u, Lstat(stored).st_mode & 07777);

  // Another identity's mode-000 file in the user's tree is not the user's.
  const std::string foreign = Root("home/up/odd/foreign.txt");
  WriteFile(foreign, "not yours", 0);
  ASSERT_EQ(0, chown(foreign.c_str(), 2345, 2346));
  ASSERT_EQ(0, chmod(foreign.c_str(), 0));
  TempDir other;
  const KmcpResult denied = RunKmcp({"mode=cp", "if=" + ro + "/odd/foreign.txt", "of=" + other / "f"});
  EXPECT_NE(0, denied.status);
  EXPECT_NE(denied.err.find("Access denied"), std::string::npos) << denied.err;
  const struct stat f = Lstat(foreign);
  EXPECT_EQ(0u, f.st_mode & 07777);
  EXPECT_EQ(2345u, f.st_uid);
}

// A confined user's own mode-000 directory is listed, updated and read
// back like any other of its directories and keeps its mode 000; another
// identity's mode-000 directory in the same tree stays refused, its mode
// untouched.
TEST_F(KmsdIdentity, AConfinedUsersOwnModeZeroDirectoryIsUpdatedAndReadBackAnotherUsersIsNot) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  MakeDir(src / "t");
  MakeDir(src / "t/secret");
  const std::string dir = src / "t/secret";
  auto put = [&](const std::string &data, time_t mtime) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));
    WriteFile(dir + "/f.txt", data);
    const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/f.txt").c_str(), ts, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, chmod(dir.c_str(), 0));
  };
  put("first data", 1000000000);
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = "kmp://conf:conf-pw@127.0.0.1:" + std::to_string(d_->port()) + "/up";
  const std::string stored = Root("home/up/secret");
  // The daemon gives the directory its mode back when the client's session
  // ends, which may be just after the client exits.
  auto mode_when_done = [&] {
    for (int i = 0; i < 100 && (Lstat(stored).st_mode & 07777) != 0; i++) usleep(20000);
    return Lstat(stored).st_mode & 07777;
  };
  struct Step {
    const char *what;
    const char *data;
    time_t mtime;
  } steps[] = {
      {"first copy", "first data", 0},
      {"new data, new time", "second, longer data", 1000000100},
      {"nothing changed", "second, longer data", 0},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.mtime != 0) put(st.data, st.mtime);
    ASSERT_FALSE(HasFatalFailure());
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0u, mode_when_done());
    EXPECT_EQ(kUid, Lstat(stored).st_uid);
    EXPECT_EQ(st.data, ReadFile(stored + "/f.txt"));
  }

  // Read back by the read-only account of the same identity.
  TempDir back;
  const std::string ro = "kmp://confro:ro-pw@127.0.0.1:" + std::to_string(d_->port()) + "/up";
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + ro, "of=" + back / "t"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, Lstat(back / "t/secret").st_mode & 07777);
  EXPECT_EQ("second, longer data", ReadFile(back / "t/secret/f.txt"));
  EXPECT_EQ(0u, mode_when_done());

  // Another identity's mode-000 directory in the user's tree is not the
  // user's.
  const std::string foreign = Root("home/up/alien");
  MakeDir(foreign);
  WriteFile(foreign + "/g.txt", "not yours");
  ASSERT_EQ(0, chown(foreign.c_str(), 2345, 2346));
  ASSERT_EQ(0, chmod(foreign.c_str(), 0));
  TempDir other;
  const KmcpResult denied = RunKmcp({"mode=sync", "if=" + ro + "/alien", "of=" + other / "a"});
  EXPECT_NE(0, denied.status);
  EXPECT_NE(denied.err.find("Access denied"), std::string::npos) << denied.err;
  const struct stat f = Lstat(foreign);
  EXPECT_EQ(0u, f.st_mode & 07777);
  EXPECT_EQ(2345u, f.st_uid);
}

// Mode-000 directories of the user's own nested in each other, reached
// every way a run reaches a tree: a first upload (which closes them only
// at its end) and its updates, listed per directory or by one recursive
// walk on the daemon (o_rdir, i_rdir, a_rdir), read back whole by the
// read-only account, copied between two trees of the daemon, and one file
// below them read and written alone. Each run ends clean, the data is
// the source's, and the stored directories keep mode 000; another
// identity's mode-000 directory beside them stays refused and untouched.
TEST_F(KmsdIdentity, AConfinedUsersNestedModeZeroDirectoriesAreReachedByEveryKindOfRun) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  const std::string t = src / "t";
  MakeDir(t);
  MakeDir(t + "/secret");
  MakeDir(t + "/secret/inner");
  // Writes the source's file with text, its directories closed again.
  auto put = [&](const std::string &text, time_t mtime) {
    ASSERT_EQ(0, chmod((t + "/secret").c_str(), 0700));
    ASSERT_EQ(0, chmod((t + "/secret/inner").c_str(), 0700));
    WriteFile(t + "/secret/inner/g.txt", text);
    const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (t + "/secret/inner/g.txt").c_str(), ts, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, chmod((t + "/secret/inner").c_str(), 0));
    ASSERT_EQ(0, chmod((t + "/secret").c_str(), 0));
  };
  const std::string port = std::to_string(d_->port());
  const std::string rw = "kmp://conf:conf-pw@127.0.0.1:" + port + "/";
  const std::string ro = "kmp://confro:ro-pw@127.0.0.1:" + port + "/";
  TempDir out;
  WriteFile(out / "one", "written alone");
  // The file a tree of the daemon holds below its two closed directories,
  // read as root; the directories must be closed again (the daemon gives
  // them their mode back when the client's session ends, which may be just
  // after the client exits).
  auto stored = [&](const std::string &tree) {
    const std::string a = Root("home/" + tree + "/secret"), b = a + "/inner";
    for (int i = 0; i < 100 && ((Lstat(a).st_mode | Lstat(b).st_mode) & 07777) != 0; i++) usleep(20000);
    EXPECT_EQ(0u, Lstat(a).st_mode & 07777) << tree;
    EXPECT_EQ(0u, Lstat(b).st_mode & 07777) << tree;
    EXPECT_EQ(kUid, Lstat(b).st_uid) << tree;
    return ReadFile(b + "/g.txt");
  };
  struct Step {
    const char *what;
    const char *text;  // new source data first, or nullptr
    std::vector<std::string> args;
    std::string got;   // the copy to read ("up" etc.: a tree of the daemon)
    const char *want;  // its data
  } steps[] = {
      {"first upload", "first", {"mode=sync", "if=" + t, "of=" + rw + "up"}, "up", "first"},
      {"update, listed per directory", "second", {"mode=sync", "if=" + t, "of=" + rw + "up"}, "up", "second"},
      {"update, recursive listing", "third!", {"mode=sync", "if=" + t, "of=" + rw + "up", "flag=o_rdir"}, "up",
       "third!"},
      {"read back, recursive listing", nullptr, {"mode=sync", "if=" + ro + "up", "of=" + out / "back", "flag=i_rdir"},
       out / "back/secret/inner/g.txt", "third!"},
      {"between trees, both recursive", nullptr, {"mode=sync", "if=" + ro + "up", "of=" + rw + "copy", "flag=a_rdir"},
       "copy", "third!"},
      {"one file below, read", nullptr, {"mode=cp", "if=" + ro + "up/secret/inner/g.txt", "of=" + out / "g"},
       out / "g", "third!"},
      {"one file below, written", nullptr, {"mode=cp", "if=" + out / "one", "of=" + rw + "up/secret/inner/g.txt"},
       "up", "written alone"},
  };
  time_t mtime = 1000000000;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.text != nullptr) put(st.text, mtime += 100);
    ASSERT_FALSE(HasFatalFailure());
    const KmcpResult r = RunKmcp(st.args);
    EXPECT_EQ(0, r.status) << r.err << d_->Log();
    EXPECT_EQ("", r.err);
    if (st.got[0] == '/') {
      if (chmod((out / "back/secret").c_str(), 0700) == 0) chmod((out / "back/secret/inner").c_str(), 0700);
      EXPECT_EQ(st.want, ReadFile(st.got));
      EXPECT_EQ("third!", stored("up"));
    } else {
      EXPECT_EQ(st.want, stored(st.got));
    }
  }

  // Another identity's mode-000 directory in the user's tree, listed by a
  // recursive walk or reached below for one file, is not the user's.
  const std::string foreign = Root("home/up/alien");
  MakeDir(foreign);
  WriteFile(foreign + "/g.txt", "not yours");
  ASSERT_EQ(0, chown(foreign.c_str(), 2345, 2346));
  ASSERT_EQ(0, chmod(foreign.c_str(), 0));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"mode=sync", "if=" + ro + "up/alien", "of=" + out / "a", "flag=i_rdir"},
        std::vector<std::string>{"mode=sync", "if=" + ro + "up", "of=" + out / "b", "flag=i_rdir"},
        std::vector<std::string>{"mode=cp", "if=" + ro + "up/alien/g.txt", "of=" + out / "c"},
        std::vector<std::string>{"mode=cp", "if=" + out / "one", "of=" + rw + "up/alien/g.txt"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const KmcpResult r = RunKmcp(args);
    EXPECT_NE(0, r.status);
    EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
    const struct stat f = Lstat(foreign);
    EXPECT_EQ(0u, f.st_mode & 07777);
    EXPECT_EQ(2345u, f.st_uid);
    EXPECT_EQ("not yours", ReadFile(foreign + "/g.txt"));
  }
}

// A read-only account's own closed directory is opened for reading and
// search only, whether or not its client registered a context: the daemon
// never gives a directory a write bit for an account that may not write.
TEST_F(KmsdIdentity, AReadOnlyAccountsOwnClosedDirectoryIsOpenedForReadingOnly) {
  const std::string dir = Root("home/closed");
  MakeDir(dir);
  WriteFile(dir + "/f", "data");
  ASSERT_EQ(0, chown((dir + "/f").c_str(), kUid, kGid));
  ASSERT_EQ(0, chown(dir.c_str(), kUid, kGid));
  ASSERT_EQ(0, chmod(dir.c_str(), 0));
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "context registered" : "no context registered");
    kmsd_cli_ctx_t *c = Login("confro:ro-pw");
    ASSERT_NE(nullptr, c);
    if (registered) {
      ASSERT_EQ(0, kmsd_cli_reconnect_enable(c));
    }
    os_stat_t st{};
    EXPECT_EQ(0, cli_stat(c, "/closed/f", &st)) << c->errno_str;
    EXPECT_EQ(0500u, Lstat(dir).st_mode & 07777);
    End(c, true);
    EXPECT_EQ(0u, ModeOnceBack(dir, 0500));
  }
}

// A closed set-group-ID directory or file of the user's own: opened up and
// closed again with its bit where its group is the user's; left as it is
// where it is not, since any mode change by the user would drop the bit for
// good.
TEST_F(KmsdIdentity, AConfinedUsersOwnClosedSetGroupIdEntryKeepsItsBit) {
  const struct {
    const char *what;
    bool dir;
    uint32_t gid;
    bool reached;
  } cases[] = {{"directory of the user's group", true, kGid, true},
               {"directory of a group the user is not in", true, 2346, false},
               {"file of the user's group", false, kGid, true},
               {"file of a group the user is not in", false, 2346, false}};
  int n = 0;
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string name = "sg" + std::to_string(n++);
    const std::string path = Root("home/" + name);
    if (cs.dir) {
      MakeDir(path);
      WriteFile(path + "/f", "data");
      ASSERT_EQ(0, chown((path + "/f").c_str(), kUid, kGid));
    } else {
      WriteFile(path, "data");
    }
    ASSERT_EQ(0, chown(path.c_str(), kUid, cs.gid));
    ASSERT_EQ(0, chmod(path.c_str(), 02000));
    kmsd_cli_ctx_t *c = Login("conf:conf-pw");
    ASSERT_NE(nullptr, c);
    int rc;
    if (cs.dir) {
      os_stat_t st{};
      rc = cli_stat(c, ("/" + name + "/f").c_str(), &st);
    } else {
      uint64_t fd = 0;
      rc = cli_open(c, ("/" + name).c_str(), OS_PF_RO, &fd);
      if (rc == 0) cli_close(c, fd);
    }
    EXPECT_EQ(cs.reached, rc == 0) << c->errno_str;
    End(c, true);
    EXPECT_EQ(02000u, ModeOnceBack(path, cs.dir ? 02700 : 02400));
  }
}

// The daemon's cap on parked contexts, all users together.
constexpr int kParkedMax = 32;

class KmsdIdentityParked : public KmsdIdentity {
 protected:
  std::string ServerConf() const override { return "max_parked_per_user=" + std::to_string(kParkedMax); }
};

// A confined user's parked context holds a grant of its own closed
// directory, and ends without its client: pushed out by another identity's
// parked contexts (the session that frees it then acts as that other
// identity), or dropped by a reload that removes its user. Either way the
// directory gets its mode back, at once.
TEST_F(KmsdIdentityParked, AParkedContextsGrantIsGivenBackHoweverItEnds) {
  const struct {
    const char *what;
    std::function<void()> end;
  } cases[] = {
      {"pushed out by another identity's parked contexts",
       [&] {
         // As many as may be parked: the oldest of all goes when the last
         // is parked.
         for (int i = 0; i < kParkedMax; i++) {
           kmsd_cli_ctx_t *o = Login("byroot:root-pw");
           ASSERT_NE(nullptr, o);
           ASSERT_EQ(0, kmsd_cli_reconnect_enable(o));
           End(o, false);
         }
       }},
      {"its user removed by a reload",
       [&] {
         WriteFile(d_->users_path(), "[full]\npwd=full-pw\nroot=home\nowners=1\n", 0600);
         ASSERT_TRUE(d_->child().Signal(SIGHUP));
       }},
  };
  int n = 0;
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string name = "closed" + std::to_string(n++);
    const std::string dir = Root("home/" + name);
    MakeDir(dir);
    WriteFile(dir + "/f", "data");
    ASSERT_EQ(0, chown((dir + "/f").c_str(), kUid, kGid));
    ASSERT_EQ(0, chown(dir.c_str(), kUid, kGid));
    ASSERT_EQ(0, chmod(dir.c_str(), 0));
    kmsd_cli_ctx_t *c = Login("conf:conf-pw");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, kmsd_cli_reconnect_enable(c));
    os_stat_t st{};
    ASSERT_EQ(0, cli_stat(c, ("/" + name + "/f").c_str(), &st)) << c->errno_str;
    ASSERT_EQ(0700u, Lstat(dir).st_mode & 07777);
    End(c, false);
    usleep(200000);  // parked, its grant held for a reconnect
    EXPECT_EQ(0700u, Lstat(dir).st_mode & 07777);
    cs.end();
    ASSERT_FALSE(HasFatalFailure());
    // (A parked context waits a minute for its client.)
    EXPECT_EQ(0u, ModeOnceBack(dir, 0700)) << d_->Log();
  }
}

// How long a parked context waits for its client, for the case below.
constexpr int kParkSeconds = 2;

class KmsdIdentityParkTime : public KmsdIdentity {
 protected:
  std::string ServerConf() const override { return "park_timeout=" + std::to_string(kParkSeconds); }
};

// Descriptors of process pid open on path.
int OpenCount(pid_t pid, const std::string &path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      char target[PATH_MAX];
      const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, (size_t)len) == path) n++;
    }
    closedir(d);
  }
  return n;
}

// A confined user's client is killed with a file open in the user's own
// closed directory: its parked context keeps the grant and the file for
// its time, then, on an otherwise idle daemon, ends by itself: the
// directory gets its mode back and the daemon closes the file.
TEST_F(KmsdIdentityParkTime, AParkedContextEndsWhenItsTimeIsUpOnAnIdleDaemon) {
  const std::string dir = Root("home/closed");
  MakeDir(dir);
  WriteFile(dir + "/f", "data");
  // As the daemon's descriptor names it.
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath((dir + "/f").c_str(), real));
  const std::string file = real;
  ASSERT_EQ(0, chown(file.c_str(), kUid, kGid));
  ASSERT_EQ(0, chown(dir.c_str(), kUid, kGid));
  ASSERT_EQ(0, chmod(dir.c_str(), 0));
  kmsd_cli_ctx_t *c = Login("conf:conf-pw");
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(0, kmsd_cli_reconnect_enable(c));
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(c, "/closed/f", OS_PF_RO, &fd)) << c->errno_str;
  ASSERT_EQ(0700u, Lstat(dir).st_mode & 07777);
  const pid_t pid = d_->child().pid();
  ASSERT_EQ(1, OpenCount(pid, file));
  End(c, false);
  const uint64_t parked = os_monotonic_ms();
  // Kept for a reconnect while its time runs.
  usleep(kParkSeconds * 1000000 / 2);
  if (os_monotonic_ms() - parked < (uint64_t)kParkSeconds * 1000u) {
    EXPECT_EQ(0700u, Lstat(dir).st_mode & 07777);
    EXPECT_EQ(1, OpenCount(pid, file));
  }
  EXPECT_EQ(0u, ModeOnceBack(dir, 0700)) << d_->Log();
  for (int i = 0; i < 150 && OpenCount(pid, file) != 0; i++) usleep(20000);
  EXPECT_EQ(0, OpenCount(pid, file)) << d_->Log();
  EXPECT_NE(std::string::npos, d_->Log().find("of user [conf] not continued within " + std::to_string(kParkSeconds) +
                                              " s: it ends"))
      << d_->Log();
}

// flag=xattr up to a confined user: a trusted.* attribute the user may not
// set is one failure line naming the file and the attribute; the file is
// still made with its data and its user.* attributes, as a local copy by a
// plain user keeps what it may set.
TEST_F(KmsdIdentity, KmcpUploadByAConfinedUserNamesARefusedAttributeAndKeepsTheFile) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  MakeDir(src / "t");
  WriteFile(src / "t/f", "data");
  WriteFile(src / "t/g", "other");
  const std::string f = src / "t/f";
  if (setxattr(f.c_str(), "user.keep", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  if (setxattr(f.c_str(), "trusted.nope", "2", 1, 0) != 0) GTEST_SKIP() << "no trusted extended attributes here";
  const std::string url = "kmp://conf:conf-pw@127.0.0.1:" + std::to_string(d_->port()) + "/xa";
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url, "flag=xattr"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("xa/f] attribute [trusted.nope] error: Access denied.")) << r.err;
  size_t failures = 0;
  for (size_t at = r.err.find(" error: "); at != std::string::npos; at = r.err.find(" error: ", at + 1)) failures++;
  EXPECT_EQ(1u, failures) << r.err;
  EXPECT_EQ("data", ReadFile(Root("home/xa/f")));
  EXPECT_EQ("other", ReadFile(Root("home/xa/g")));
  char v[8];
  EXPECT_EQ(1, getxattr(Root("home/xa/f").c_str(), "user.keep", v, sizeof v));
  EXPECT_LT(getxattr(Root("home/xa/f").c_str(), "trusted.nope", v, sizeof v), 0);
}

// The same with a hard-link group: the group's one file is named once for
// the attribute, whichever of its names comes first, and every name is
// still made on that file with its data and user.* attributes.
TEST_F(KmsdIdentity, KmcpUploadByAConfinedUserNamesARefusedAttributeOfAHardLinkGroupOnce) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  TempDir src;
  MakeDir(src / "t");
  MakeDir(src / "t/d");
  WriteFile(src / "t/a", "group");
  const std::string a = src / "t/a";
  if (setxattr(a.c_str(), "user.keep", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  if (setxattr(a.c_str(), "trusted.nope", "2", 1, 0) != 0) GTEST_SKIP() << "no trusted extended attributes here";
  ASSERT_EQ(0, link(a.c_str(), (src / "t/b").c_str()));
  ASSERT_EQ(0, link(a.c_str(), (src / "t/d/c").c_str()));
  const std::string url = "kmp://conf:conf-pw@127.0.0.1:" + std::to_string(d_->port()) + "/hx";
  for (const char *mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    const KmcpResult r = RunKmcp({mode, "if=" + src / "t", "of=" + url, "flag=hardlinks,xattr"});
    EXPECT_EQ(2, r.status) << r.err;
    size_t failures = 0;
    for (size_t at = r.err.find(" error: "); at != std::string::npos; at = r.err.find(" error: ", at + 1)) failures++;
    EXPECT_EQ(1u, failures) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("] attribute [trusted.nope] error: Access denied.")) << r.err;
    const struct stat first = Lstat(Root("home/hx/a"));
    for (const char *e : {"home/hx/b", "home/hx/d/c"}) EXPECT_EQ(first.st_ino, Lstat(Root(e)).st_ino) << e;
    EXPECT_EQ("group", ReadFile(Root("home/hx/d/c")));
    char v[8];
    EXPECT_EQ(1, getxattr(Root("home/hx/b").c_str(), "user.keep", v, sizeof v));
  }
}

// A full-system backup to an owners account: device nodes arrive with
// their numbers, owners and set-ID bits as they were.
TEST_F(KmsdIdentity, KmcpUploadToAnOwnersAccountKeepsDevicesOwnersAndSetIdBits) {
  if (!KmcpBuilt()) GTEST_SKIP() << "kmcp is not built";
  if (!CanMakeDevices()) GTEST_SKIP() << "this machine makes no device nodes";
  TempDir src;
  MakeDir(src / "t");
  ASSERT_EQ(0, mknod((src / "t/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, mknod((src / "t/blk").c_str(), S_IFBLK | 0660, makedev(7, 200)));
  WriteFile(src / "t/suid", "x");
  ASSERT_EQ(0, chown((src / "t/suid").c_str(), 1001, 1002));
  ASSERT_EQ(0, chmod((src / "t/suid").c_str(), 04755));
  const std::string url = "kmp://full:full-pw@127.0.0.1:" + std::to_string(d_->port()) + "/full";
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + src / "t", "of=" + url});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(makedev(1, 3), Lstat(Root("home/full/null")).st_rdev);
  EXPECT_TRUE(S_ISCHR(Lstat(Root("home/full/null")).st_mode));
  EXPECT_EQ(makedev(7, 200), Lstat(Root("home/full/blk")).st_rdev);
  EXPECT_TRUE(S_ISBLK(Lstat(Root("home/full/blk")).st_mode));
  const struct stat st = Lstat(Root("home/full/suid"));
  EXPECT_EQ(1001u, st.st_uid);
  EXPECT_EQ(04755u, st.st_mode & 07777);
}

}  // namespace
}  // namespace kmsd_identity_e2e
