// Attacks on a kmsd running as root by the users it serves: a plain user
// reaching for root's powers or another user's files, batch requests through
// links and through names swapped under the daemon by a local user, a reader
// holding the old file of an upload, sessions borrowing another user's
// identity or parked context, password guessing, and floods that would
// starve the other users. Every case ends with the sentinels outside the
// export root and in bob's area exactly as they were.
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "kmsd/kmsd_attack.h"

namespace kmsd_attack {

class KmsdAttack : public ClientSuite {
 protected:
  void Start(const std::string &server = "") {
    bed_ = std::make_unique<Bed>(server);
    ASSERT_TRUE(bed_->Start()) << bed_->d().Log();
  }
  void TearDown() override {
    if (bed_ == nullptr) return;
    EXPECT_EQ(bed_->before(), bed_->Sentinels()) << "a sentinel changed";
    const int status = bed_->d().Stop();
    // A sanitizer's report is at the end of the daemon's log.
    const std::string log = bed_->d().Log();
    EXPECT_EQ(0, status) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  std::string Path(const std::string &rel) const { return bed_->Path(rel); }
  const Daemon &d() const { return bed_->d(); }

  std::unique_ptr<Bed> bed_;
};

// ---- A plain user does not act as root --------------------------------------------

// What an entry made or changed by alice may look like: hers, without set-ID
// bits; or not there at all (the request was refused).
void ExpectAlicesPlainEntry(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  EXPECT_EQ(kAliceId, st.st_uid) << path;
  EXPECT_EQ(kAliceId, st.st_gid) << path;
  EXPECT_EQ(0u, st.st_mode & (S_ISUID | S_ISGID)) << path << " mode " << std::oct << st.st_mode;
}

TEST_F(KmsdAttack, PlainUserUploadsNoSetIdFileOwnedByRoot) {
  Start();
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  ASSERT_TRUE(OpenBatch(a.c));
  // A batch write line asking for root as owner and both set-ID bits.
  EXPECT_EQ(1u, Count(Batch(a.c, 10135, "/alice", WriteLine("w_suid", "#!/bin/sh\n", 06755, 0, 0), Items(1, '\n')),
                      '\n'));
  ExpectAlicesPlainEntry(Path("alice/w_suid"));
  // The create command with the same attributes (refusing the owner is as
  // good as dropping it).
  cli_file_ioctl(a.c, 0, 10040, (Esc("/alice/c_suid") + "\t\t" + AttrFields(06755, 0, 0)).c_str(), -1);
  ExpectAlicesPlainEntry(Path("alice/c_suid"));
  // Attributes set through a handle alice opened for writing.
  uint64_t fd = 0;
  ASSERT_EQ(0, cli_open(a.c, "/alice/h_suid", OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC, &fd));
  cli_file_ioctl(a.c, fd, 10039, AttrFields(06755, 0, 0).c_str(), -1);
  cli_close(a.c, fd);
  ExpectAlicesPlainEntry(Path("alice/h_suid"));
}

TEST_F(KmsdAttack, PlainUserNeitherGivesAwayNorTakesOwnership) {
  Start();
  WriteFile(Path("alice/mine"), "mine", 0644);
  Chown(Path("alice/mine"), kAliceId);
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  const struct {
    const char *what, *path;
    uint32_t to;
    uid_t owner;  // the owner it keeps
  } cases[] = {
      {"her file to root", "alice/mine", 0, kAliceId},
      {"her file to bob", "alice/mine", kBobId, kAliceId},
      {"root's file to her", "rootfile", kAliceId, 0},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    cli_file_ioctl(a.c, 0, 10038, (Esc(cs.path) + "\t" + AttrFields(0644, cs.to, cs.to)).c_str(), -1);
    EXPECT_EQ(cs.owner, Lstat(Path(cs.path)).st_uid);
    EXPECT_EQ(cs.owner, Lstat(Path(cs.path)).st_gid);
  }
}

// A version 2 file capability granting every capability, effective.
std::string AllCapabilities() {
  const uint32_t words[5] = {0x02000001u, 0xffffffffu, 0, 0xffffffffu, 0};
  std::string v;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) v += (char)((w >> (8 * i)) & 0xff);
  return v;
}

TEST_F(KmsdAttack, PlainUserSetsNoPrivilegedAttribute) {
  Start();
  WriteFile(Path("alice/tool"), "#!/bin/sh\n", 0755);
  Chown(Path("alice/tool"), kAliceId);
  const std::string probe = Path("alice/.probe");
  WriteFile(probe, "");
  const std::string caps = AllCapabilities();
  if (setxattr(probe.c_str(), "security.capability", caps.data(), caps.size(), 0) != 0 ||
      setxattr(probe.c_str(), "trusted.kmsd", "x", 1, 0) != 0)
    GTEST_SKIP() << "the file system keeps no security.* or trusted.* attributes: " << strerror(errno);
  unlink(probe.c_str());
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  const struct {
    const char *name;
    std::string value;
  } cases[] = {{"security.capability", caps}, {"trusted.kmsd", "x"}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string zz = std::string("/alice/tool") + '\0' + "X" + '\0' + cs.name + '\0' + '\0';
    uint64_t fd = 0;
    if (cli_open(a.c, zz.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_NAME_ZZ_END, &fd) == 0) {
      int n = 0;
      cli_write(a.c, fd, cs.value.data(), (uint32_t)cs.value.size(), &n);
      cli_close(a.c, fd);
    }
    char buf[64];
    EXPECT_LT(getxattr(Path("alice/tool").c_str(), cs.name, buf, sizeof buf), 0) << "the attribute was set";
  }
}

TEST_F(KmsdAttack, PlainUserMakesNoDeviceNode) {
  Start();
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  for (const uint32_t fmt : {(uint32_t)S_IFCHR, (uint32_t)S_IFBLK}) {
    const std::string name = fmt == S_IFCHR ? "alice/chr" : "alice/blk";
    SCOPED_TRACE(name);
    cli_file_ioctl(a.c, 0, 10040, (Esc("/" + name) + "\t\t" + AttrFields(fmt | 0666, 0, 0)).c_str(), -1);
    struct stat st;
    if (lstat(Path(name).c_str(), &st) == 0) {
      EXPECT_FALSE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    }
  }
}

TEST_F(KmsdAttack, PlainUserReadsNoOtherUsersPrivateFile) {
  Start();
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  ASSERT_TRUE(OpenBatch(a.c));
  const std::string r = Batch(a.c, 10133, "/bob", "secret\t64\n", ReadItems(1));
  EXPECT_EQ(std::string::npos, r.find(kBobSecret)) << "a batch read served bob's file to alice";
  uint64_t fd = 0;
  if (cli_open(a.c, "/bob/secret", OS_PF_RO, &fd) == 0) {
    char buf[64] = "";
    int n = 0;
    cli_read(a.c, fd, buf, sizeof buf, &n);
    EXPECT_EQ(std::string::npos, std::string(buf, n > 0 ? (size_t)n : 0).find(kBobSecret)) << "served by open";
    cli_close(a.c, fd);
  }
}

// ---- Batch requests stay below the session's root ---------------------------------

struct BatchAttack {
  const char *what;
  uint32_t cmd;
  std::string dir;
  std::function<std::string(int round)> list;
  size_t items;
  char per_item;  // 0: read-list frames
};

// The path part of a hard-link list: the root and the directory of the new
// links, a pair of texts that travels escaped inside the escaped field.
std::string HardLinkPair(const std::string &root, const std::string &dir) {
  return Esc(root + '\0' + dir + '\0');
}

std::string RunBatch(kmsd_cli_ctx_t *c, const BatchAttack &b, int round) {
  return Batch(c, b.cmd, b.dir, b.list(round), b.per_item == 0 ? ReadItems(b.items) : Items(b.items, b.per_item));
}

// Links a local user left in the tree: lnk to the outside secret, dlnk to
// the outside directory; d a directory of their own.
void MakeLinks(const std::string &dir, const std::string &outside) {
  RemoveAll(dir);
  MakeDir(dir);
  MakeDir(dir + "/d");
  WriteFile(dir + "/d/secret", "decoy");
  ASSERT_EQ(0, symlink((outside + "/secret").c_str(), (dir + "/lnk").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (dir + "/dlnk").c_str()));
  for (const std::string &p : {dir, dir + "/d", dir + "/d/secret", dir + "/lnk", dir + "/dlnk"}) Chown(p, kAliceId);
}

TEST_F(KmsdAttack, BatchRequestsThroughPlantedLinksStayInTheTree) {
  Start();
  const auto fixed = [](const std::string &list) { return [list](int) { return list; }; };
  const BatchAttack attacks[] = {
      {"read through a file link", 10133, "/alice/fixed", fixed("lnk\t64\n"), 1, 0},
      {"write through a file link", 10135, "/alice/fixed", fixed(WriteLine("lnk", "pwned", 0644)), 1, '\n'},
      {"empty write through a file link", 10135, "/alice/fixed", fixed(WriteLine("lnk", "", 0644)), 1, '\n'},
      {"hard link through a directory link", 10141, HardLinkPair("/alice", ""), fixed("hl\tfixed/dlnk/secret\n"), 1,
       '\t'},
      {"sync-init removal of links", 10140, "/alice/fixed", fixed("D dlnk\nF lnk\n"), 2, '\t'},
      {"delete list of links", 10136, "/alice/fixed", fixed("lnk\ndlnk\n"), 2, '\t'},
      {"create list over a link", 10134, "/alice/fixed", fixed("lnk\t4000\t1ed\t80\t0\t0\t0\t0\t0\n"), 1, '\t'},
  };
  for (const char *user : {"alice", "ops"}) {
    Cli c(d(), user, std::string(user) + "-pw");
    ASSERT_NE(nullptr, c.c) << user << ": " << vperror_str(&c.err);
    ASSERT_TRUE(OpenBatch(c.c));
    for (const BatchAttack &b : attacks) {
      SCOPED_TRACE(std::string(user) + ": " + b.what);
      MakeLinks(Path("alice/fixed"), bed_->outside());
      const std::string r = RunBatch(c.c, b, 0);
      EXPECT_EQ(std::string::npos, r.find(kOutsideSecret)) << "the outside secret was served";
      EXPECT_EQ(bed_->before(), bed_->Sentinels());
    }
  }
}

TEST_F(KmsdAttack, PlainUserHardLinksNoFileThatIsNotHers) {
  Start();
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  ASSERT_TRUE(OpenBatch(a.c));
  for (const char *target : {"/rootfile", "/bob/secret"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(1u, Count(Batch(a.c, 10141, HardLinkPair("/", "alice"), std::string("hl\t") + target + "\n",
                              Items(1, '\t')),
                        '\t'));
    EXPECT_EQ(1u, Lstat(Path(target + 1)).st_nlink) << "alice holds a hard link to it";
  }
}

TEST_F(KmsdAttack, BatchRequestsRacingSwappedNamesStayInTheTree) {
  Start();
  if (!RenameExchangeWorks(Path("alice/race"))) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is not supported here";
  const std::vector<SwapPair> pairs = {{"f", "f_alt", bed_->outside() + "/secret", false},
                                       {"d", "d_alt", bed_->outside(), true}};
  const auto rep = [](const std::string &line, int n) {
    return [line, n](int) {
      std::string l;
      for (int i = 0; i < n; i++) l += line;
      return l;
    };
  };
  const BatchAttack attacks[] = {
      {"read", 10133, "/alice/race", rep("f\t64\n", 8), 8, 0},
      {"write", 10135, "/alice/race", rep(WriteLine("f", "pwned", 0644), 4), 4, '\n'},
      {"empty write", 10135, "/alice/race", rep(WriteLine("f", "", 0644), 4), 4, '\n'},
      {"hard link", 10141, HardLinkPair("/alice", ""),
       [](int round) { return "hl" + std::to_string(round) + "\trace/d/secret\n"; }, 1, '\t'},
      {"sync-init removal", 10140, "/alice/race", rep("D d\nF f\n", 2), 4, '\t'},
      {"delete list", 10136, "/alice/race", rep("f\nd\n", 2), 4, '\t'},
  };
  for (const char *user : {"alice", "ops"}) {
    Cli c(d(), user, std::string(user) + "-pw");
    ASSERT_NE(nullptr, c.c) << user << ": " << vperror_str(&c.err);
    ASSERT_TRUE(OpenBatch(c.c));
    for (const BatchAttack &b : attacks) {
      SCOPED_TRACE(std::string(user) + ": " + b.what);
      bed_->RestoreOutsideSecret();
      const std::string pre = bed_->Sentinels();
      Racer racer(Path("alice/race"), pairs, kAliceId, 8000);
      std::string served;
      int rounds = 0;
      // At least 0.6 s and 8 rounds, whichever is later: the racer swaps far
      // faster than a request runs, and a loaded machine still gets its
      // rounds (the racer itself stops after 8 s).
      const uint64_t start = os_monotonic_ms();
      for (; rounds < 8 || os_monotonic_ms() - start < 600; rounds++) {
        const std::string r = RunBatch(c.c, b, rounds);
        if (served.empty() && r.find(kOutsideSecret) != std::string::npos) served = r;
      }
      EXPECT_TRUE(racer.Stop()) << "the racer failed";
      EXPECT_TRUE(served.empty()) << "the outside secret was served";
      EXPECT_EQ(pre, bed_->Sentinels());
    }
  }
}

// ---- An upload never shows through the old file --------------------------------------

TEST_F(KmsdAttack, HolderOfTheOldFileNeverReadsTheUpload) {
  Start();
  const std::string old_text = "old public text\n", new_text = "new private text\n";
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  ASSERT_TRUE(OpenBatch(a.c));
  const struct {
    const char *what;
    std::function<void()> upload;
  } ways[] = {
      {"batch write line",
       [&] { Batch(a.c, 10135, "/alice", WriteLine("doc", new_text, 0600, kAliceId, kAliceId), Items(1, '\n')); }},
      {"open, truncate and write",
       [&] {
         uint64_t fd = 0;
         ASSERT_EQ(0, cli_open(a.c, "/alice/doc", OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC, &fd));
         int n = 0;
         EXPECT_EQ(0, cli_write(a.c, fd, new_text.data(), (uint32_t)new_text.size(), &n));
         cli_file_ioctl(a.c, fd, 10039, AttrFields(0600, kAliceId, kAliceId).c_str(), -1);
         EXPECT_EQ(0, cli_close(a.c, fd));
       }},
  };
  for (const auto &w : ways) {
    SCOPED_TRACE(w.what);
    WriteFile(Path("alice/doc"), old_text, 0644);
    Chown(Path("alice/doc"), kAliceId);
    // A local user opened the readable old file before the upload.
    const int holder = open(Path("alice/doc").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    w.upload();
    EXPECT_EQ(new_text, ReadFile(Path("alice/doc")));
    char buf[64];
    const ssize_t n = pread(holder, buf, sizeof buf, 0);
    close(holder);
    EXPECT_EQ(old_text, std::string(buf, n > 0 ? (size_t)n : 0)) << "the new text shows through the old file";
  }
}

// ---- Identity and parked contexts -----------------------------------------------------

std::string Init1Frame(const std::string &user, const std::string &pwd) {
  Req r;
  r.Str("user", user).Str("passwd", pwd);
  return r.Frame(KMSD_REQ_INIT1);
}
std::string Init2Frame(const std::string &user) {
  Req r;
  r.Str("user", user).I32("ver", KMSD_INIT2_VER);
  return r.Frame(KMSD_REQ_INIT2);
}
std::string Init3Frame(const std::string &key) {
  Req r;
  r.Str("lkey", key);
  return r.Frame(KMSD_REQ_INIT3);
}
Reply Ask(Raw &r, const std::string &frame) {
  EXPECT_TRUE(r.Send(frame));
  return r.Read();
}

TEST_F(KmsdAttack, CertRequestAfterLoginIsRefused) {
  Start();
  Raw r(d().port());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(0, Ask(r, Init1Frame("alice", "alice-pw")).err);
  const Reply cert = Ask(r, Init2Frame("bob"));
  ASSERT_TRUE(cert.ok);
  EXPECT_NE(0, cert.err) << "a logged-in session was handed a cert for another user";
}

// victim parks a context holding a file open for writing; attacker tries
// to continue it and write through that handle.
struct ParkedAttack {
  const char *what;
  const char *attacker;
  const char *cert_for;  // a cert request for this user after the login; "" none
  const char *victim;
  const char *file;  // the victim's file, as the victim names it
  const char *host;  // that file below the export root
};

// Registers c's context and opens file for writing in it (handle 1); the id.
std::string ParkWritable(kmsd_cli_ctx_t *c, const std::string &file) {
  std::string id;
  EXPECT_EQ(0, Ioctl(c, 101, nullptr));
  EXPECT_EQ(0, Ioctl(c, 102, nullptr, &id, 64));
  uint64_t fd = 0;
  EXPECT_EQ(0, cli_open(c, file.c_str(), OS_PF_WO, &fd));
  EXPECT_EQ(1u, fd);
  return id.c_str();
}

// Tries to continue the context id and write through its handle 1.
void WriteThroughContext(kmsd_cli_ctx_t *c, const std::string &id) {
  const int rc = Ioctl(c, 104, &id);
  int n = 0;
  cli_pwrite(c, 1, "pwned", 5, &n, 0);
  EXPECT_NE(0, rc) << "the context was continued";
}

TEST_F(KmsdAttack, ParkedContextsStayWithTheirUser) {
  Start();
  WriteFile(Path("alice/vfile"), "alice's file", 0644);
  Chown(Path("alice/vfile"), kAliceId);
  const ParkedAttack cases[] = {
      {"alice continues bob's context", "alice", "", "bob", "/secret", "bob/secret"},
      {"alice asks for bob's cert, then continues his context", "alice", "bob", "bob", "/secret", "bob/secret"},
      {"read-only user asks for alice's cert, then continues her context", "ro", "alice", "alice", "/alice/vfile",
       "alice/vfile"},
  };
  for (const ParkedAttack &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string before = ReadFile(Path(cs.host));
    Cli v(d(), cs.victim, std::string(cs.victim) + "-pw");
    ASSERT_NE(nullptr, v.c) << vperror_str(&v.err);
    const std::string id = ParkWritable(v.c, cs.file);
    v.Drop();
    Cli a(d(), cs.attacker, std::string(cs.attacker) + "-pw");
    ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
    if (cs.cert_for[0] != '\0') cli_init2(a.c, cs.cert_for, "a guess");
    WriteThroughContext(a.c, id);
    EXPECT_EQ(before, ReadFile(Path(cs.host))) << "written through another user's context";
  }
}

TEST_F(KmsdAttack, ContextParkedWritableIsNotContinuedReadOnly) {
  Start();
  WriteFile(Path("alice/vfile"), "alice's file", 0644);
  Chown(Path("alice/vfile"), kAliceId);
  Cli v(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, v.c) << vperror_str(&v.err);
  const std::string id = ParkWritable(v.c, "/alice/vfile");
  v.Drop();
  // The operator makes alice read-only; her next session is.
  WriteFile(d().users_path(), UserTable(true), 0600);
  ASSERT_TRUE(bed_->d().child().Signal(SIGHUP));
  // The reload is done once a new session of alice may not make a file.
  bool read_only = false;
  for (const uint64_t end = os_monotonic_ms() + 10000; !read_only && os_monotonic_ms() < end; usleep(50000)) {
    Cli probe(d(), "alice", "alice-pw");
    uint64_t fd = 0;
    read_only = probe.c != nullptr && cli_open(probe.c, "/alice/probe", OS_PF_WO | OS_PF_CREAT, &fd) != 0;
  }
  ASSERT_TRUE(read_only) << d().Log();
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << vperror_str(&a.err);
  WriteThroughContext(a.c, id);
  EXPECT_EQ("alice's file", ReadFile(Path("alice/vfile"))) << "a read-only session wrote";
}

// ---- A user's root ----------------------------------------------------------------

// Runs fn in a child acting as uid:uid; true when it returned true.
bool AsUser(uid_t id, const std::function<bool()> &fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0 && fn() ? 0 : 1);
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// eve's root is alice/eveh, an area inside alice's tree: alice may put
// anything in its place, so eve is never served there, and never as the
// owner of what alice put there.
TEST_F(KmsdAttack, UserRootSwappedByAnotherUserIsNeverServed) {
  Start();
  const std::string eveh = Path("alice/eveh");
  const struct {
    const char *what;
    std::function<bool()> swap;  // run as alice
    const char *reply, *log;
    bool acl = false;  // root first gives alice's directory to root with an ACL for alice
  } cases[] = {
      {"eve's own area, in a directory alice may change", [] { return true; },
       "the user's root is refused: it lies in a directory another user may change",
       "user [eve]: root [alice/eveh] refused: it lies in [alice] (owner 4242"},
      {"a link to bob's area", [&] { return rmdir(eveh.c_str()) == 0 && symlink("../bob", eveh.c_str()) == 0; },
       "the user's root is refused: a symbolic link in its path",
       "user [eve]: root [alice/eveh] refused: alice/eveh is a symbolic link"},
      {"a link to the export root", [&] { return unlink(eveh.c_str()) == 0 && symlink("..", eveh.c_str()) == 0; },
       "the user's root is refused: a symbolic link in its path",
       "user [eve]: root [alice/eveh] refused: alice/eveh is a symbolic link"},
      {"a directory of alice's", [&] { return unlink(eveh.c_str()) == 0 && mkdir(eveh.c_str(), 0755) == 0; },
       "the user's root is refused: it lies in a directory another user may change",
       "user [eve]: root [alice/eveh] refused: it lies in [alice]"},
      // alice gives herself write permission again whenever she likes.
      {"alice's directory without write permission", [&] { return chmod(Path("alice").c_str(), 0555) == 0; },
       "the user's root is refused: it lies in a directory another user may change",
       "user [eve]: root [alice/eveh] refused: it lies in [alice] (owner 4242, group 4242, mode 555)"},
      // Root's directory, but its ACL lets alice write (the mode's group
      // bits show the ACL's mask).
      {"root's directory whose ACL lets alice write", [] { return true; },
       "the user's root is refused: it lies in a directory another user may change",
       "user [eve]: root [alice/eveh] refused: it lies in [alice] (owner 0, group 0, mode 775)", true},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    if (cs.acl) {
      // user rwx, alice rwx, group r-x, mask rwx, others r-x
      const uint16_t e[][2] = {{0x01, 7}, {0x02, 7}, {0x04, 5}, {0x10, 7}, {0x20, 5}};
      std::string v("\x02\0\0\0", 4);
      for (const auto &t : e) {
        const uint32_t id = t[0] == 0x02 ? kAliceId : 0xffffffffu;
        v += std::string((const char *)&t[0], 2) + std::string((const char *)&t[1], 2) + std::string((const char *)&id, 4);
      }
      Chown(Path("alice"), 0);
      if (setxattr(Path("alice").c_str(), "system.posix_acl_access", v.data(), v.size(), 0) != 0) {
        printf("no POSIX ACLs here (%s): the ACL case is left out\n", strerror(errno));
        continue;
      }
    }
    ASSERT_TRUE(AsUser(kAliceId, cs.swap));
    Cli e(d(), "eve", "eve-pw");
    if (e.c != nullptr) {
      uint64_t fd = 0;
      EXPECT_NE(0, cli_open(e.c, "/secret", OS_PF_RO, &fd)) << "eve opens bob's secret";
    }
    ASSERT_EQ(nullptr, e.c) << "eve is served through a root alice controls";
    EXPECT_EQ(VERR_AUTHENTICATION_FAILED, e.err.code);
    EXPECT_EQ(cs.reply, Refusal(e.err.msg));
    EXPECT_NE(std::string::npos, d().Log().find(cs.log)) << d().Log();
  }
  // A root below directories only root may change is served: bob's.
  Cli b(d(), "bob", "bob-pw");
  ASSERT_NE(nullptr, b.c) << vperror_str(&b.err);
  uint64_t fd = 0;
  EXPECT_EQ(0, cli_open(b.c, "/secret", OS_PF_RO, &fd));
}

// ---- Password guessing ------------------------------------------------------------

TEST_F(KmsdAttack, OneUsersLoginsDoNotForgiveGuessesAtAnother) {
  Start("login_fail_count=5");
  // Two guesses at bob, then a good login of alice, three times: six
  // failures for bob, none ever five in a row for the address.
  for (int round = 0; round < 3; round++) {
    for (int guess = 0; guess < 2; guess++) {
      Raw r(d().port());
      EXPECT_EQ(VERR_ACCESS_DENIED, Ask(r, Init1Frame("bob", "guess" + std::to_string(round * 2 + guess))).err);
    }
    Raw r(d().port());
    Ask(r, Init1Frame("alice", "alice-pw"));
  }
  Raw r(d().port());
  const Reply rep = Ask(r, Init1Frame("bob", "bob-pw"));
  ASSERT_TRUE(rep.ok);
  EXPECT_EQ(VERR_ACCESS_DENIED, rep.err) << "bob's password still tried after six failures: " << rep.text;
}

// Waits (bounded) until the daemon's log holds text.
bool LogShows(const Daemon &d, const std::string &text) {
  for (const uint64_t end = os_monotonic_ms() + 10000; os_monotonic_ms() < end; usleep(20000))
    if (d.Log().find(text) != std::string::npos) return true;
  return false;
}

TEST_F(KmsdAttack, LockOutIsLoggedAndClearedBySighup) {
  Start("login_fail_count=2\nlock_minutes=30");
  for (const char *guess : {"guess1", "guess2"}) {
    Raw r(d().port());
    EXPECT_EQ(VERR_ACCESS_DENIED, Ask(r, Init1Frame("bob", guess)).err);
  }
  {
    Raw r(d().port());
    const Reply rep = Ask(r, Init1Frame("bob", "bob-pw"));
    EXPECT_EQ(VERR_ACCESS_DENIED, rep.err);
    EXPECT_EQ(0u, rep.text.rfind("Login failed 2 times, Please try again in ", 0)) << rep.text;
    const std::string whom = " minutes. This user is locked out at your address after too many failed logins.";
    ASSERT_GT(rep.text.size(), whom.size()) << rep.text;
    EXPECT_EQ(whom, rep.text.substr(rep.text.size() - whom.size())) << rep.text;
  }
  // The lock's line names the user, the address and its end.
  EXPECT_NE(std::string::npos,
            d().Log().find("user [bob] locked out at address 127.0.0.1 after 2 failed logins until "))
      << d().Log();
  EXPECT_NE(std::string::npos, d().Log().find(" UTC (30 minutes); SIGHUP to the daemon clears the lock-out tables"));
  ASSERT_TRUE(bed_->d().child().Signal(SIGHUP));
  ASSERT_TRUE(LogShows(d(), "SIGHUP: failed-login counts cleared, 1 lock-out lifted")) << d().Log();
  Raw r(d().port());
  const Reply rep = Ask(r, Init1Frame("bob", "bob-pw"));
  EXPECT_EQ(0, rep.err) << rep.text;
}

TEST_F(KmsdAttack, ReloadEndsTheSessionsOfRemovedAndRestrictedUsers) {
  Start();
  Cli bob(d(), "bob", "bob-pw");
  Cli alice(d(), "alice", "alice-pw");
  Cli ro(d(), "ro", "ro-pw");
  for (Cli *c : {&bob, &alice, &ro}) ASSERT_NE(nullptr, c->c) << vperror_str(&c->err);
  // bob leaves the table and alice becomes read-only.
  WriteFile(d().users_path(), UserTable(true, false), 0600);
  ASSERT_TRUE(bed_->d().child().Signal(SIGHUP));
  ASSERT_TRUE(LogShows(d(), "reload: user [alice] made read-only in the user table: the session of peer 127.0.0.1 ends"))
      << d().Log();
  ASSERT_TRUE(LogShows(d(), "reload: user [bob] removed from the user table: the session of peer 127.0.0.1 ends"));
  uint64_t fd = 0;
  EXPECT_NE(0, cli_open(bob.c, "/secret", OS_PF_RO, &fd)) << "a removed user's session still reads";
  EXPECT_NE(0, cli_open(alice.c, "/alice/after-reload", OS_PF_WO | OS_PF_CREAT, &fd));
  EXPECT_NE(0, access(Path("alice/after-reload").c_str(), F_OK)) << "a session made read-only still writes";
  // A user the reload left as they were is still served.
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(ro.c, "/alice", &st)) << ro.c->errno_str;
}

TEST_F(KmsdAttack, UnknownUserIsAnsweredLikeAWrongPassword) {
  Start("login_fail_count=100");
  std::vector<std::string> answers[2];
  const char *users[2] = {"bob", "nobody-here"};
  for (int u = 0; u < 2; u++) {
    Raw r(d().port());
    for (const std::string &frame : {Init1Frame(users[u], "wrong"), Init2Frame(users[u]), Init3Frame(std::string(40, 'a'))}) {
      const Reply rep = Ask(r, frame);
      ASSERT_TRUE(rep.ok);
      // A cert handed out differs by nature; whether one was is the answer.
      answers[u].push_back(std::to_string(rep.err) + " " + (rep.err == 0 ? "" : rep.text));
    }
  }
  EXPECT_EQ(answers[0], answers[1]) << "the answers tell a known user from an unknown one";
}

TEST_F(KmsdAttack, LoginNamesWithLineBreaksWriteNoLineOfTheirOwnInTheLog) {
  Start("login_fail_count=100");
  // A peer that has not logged in names a user whose text, written as it
  // came, would put a made-up line of the daemon's in its log.
  const std::string forged = "2030-01-01 00:00:00 [1] start_user(): peer 10.9.9.9: user [alice] logged in";
  struct Case {
    const char *what;
    std::string frame;
    int err;            // the answer
    const char *shown;  // how the refusal's line names the user
  } cases[] = {
      {"password login, line feed", Init1Frame("x\n" + forged, "wrong"), VERR_ACCESS_DENIED,
       "login of user [x\\#0122030-01-01"},
      {"password login, carriage return", Init1Frame("y\r" + forged, "wrong"), VERR_ACCESS_DENIED,
       "login of user [y\\#0152030-01-01"},
      // An unknown user's cert request is answered as a known one's.
      {"cert request, line feed", Init2Frame("z\n" + forged), 0, "wrong user [z\\#0122030-01-01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(d().port());
    EXPECT_EQ(c.err, Ask(r, c.frame).err);
    EXPECT_TRUE(LogShows(d(), c.shown)) << d().Log();
  }
  const std::string log = d().Log();
  EXPECT_EQ(std::string::npos, log.find("\n" + forged.substr(0, 20))) << log;
  EXPECT_EQ(std::string::npos, log.find("\r" + forged.substr(0, 20))) << log;
}

// ---- Floods ---------------------------------------------------------------------

// In a child process (its descriptor limit cannot be raised again): alice
// floods a daemon that has a small descriptor limit, as on a small server,
// then bob logs in and opens his file. The exit status: 0 when bob is
// served and no sentinel changed; the reason on standard error otherwise.
int FloodThenServeBob() {
  const rlimit small = {256, 256};  // the hard one too, or start-up raises the soft one
  if (setrlimit(RLIMIT_NOFILE, &small) != 0) return 3;
  Bed bed;
  if (!bed.Start()) return 4;
  WriteFile(bed.Path("alice/flood"), "x", 0644);
  std::vector<std::unique_ptr<Cli>> flood;
  int opened = 0;
  bool refused = false;
  for (int conn = 0; conn < 3 && !refused; conn++) {
    flood.push_back(std::make_unique<Cli>(bed.d(), "alice", "alice-pw", "connect_timeout=3"));
    refused = flood.back()->c == nullptr;
    for (int i = 0; i < 400 && !refused; i++) {
      uint64_t fd = 0;
      refused = cli_open(flood.back()->c, "/alice/flood", OS_PF_RO, &fd) != 0;
      opened += refused ? 0 : 1;
    }
  }
  Cli b(bed.d(), "bob", "bob-pw", "connect_timeout=3");
  if (b.c == nullptr) {
    fprintf(stderr, "bob is not served after alice opened %d: %s\n", opened, vperror_str(&b.err));
    return 1;
  }
  uint64_t fd = 0;
  if (cli_open(b.c, "/secret", OS_PF_RO, &fd) != 0) {
    fprintf(stderr, "bob cannot open his file after alice opened %d\n", opened);
    return 2;
  }
  return bed.Sentinels() == bed.before() ? 0 : 5;
}

TEST_F(KmsdAttack, OneUsersDescriptorFloodLeavesOthersServed) {
  EXPECT_EXIT(_exit(FloodThenServeBob()), ::testing::ExitedWithCode(0), "");
}

TEST_F(KmsdAttack, UnauthenticatedFloodLeavesRoomForALogin) {
  Start("max_conn=8\nmax_conn_per_ip=64\nlogin_timeout=30");
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 8; i++) {
    flood.push_back(std::make_unique<Raw>(d().port()));
    ASSERT_TRUE(flood.back()->ok());
    // Each holds a session: the probe is answered (or refused over a cap).
    flood.back()->Send(Init1Frame(KMSD_PROBE_USER, ""));
    flood.back()->Read();
  }
  Cli a(d(), "alice", "alice-pw");
  ASSERT_NE(nullptr, a.c) << "a valid login is shut out: " << vperror_str(&a.err);
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(a.c, "/alice", &st));
}

}  // namespace kmsd_attack
