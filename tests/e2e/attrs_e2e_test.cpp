// Attributes and special entries on local trees: a source root given as a
// symbolic link, the owner and mode of the directories a run makes and of
// an existing destination root, changes of permission bits or owner alone
// (set-ID bits kept), extended attribute values and POSIX ACLs, files
// written to while they are copied, FIFOs, sockets, devices and sparse
// files.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tree_snapshot.h"

namespace attrs_e2e {
namespace {

constexpr uid_t kNobody = 65534;

bool IsRoot() { return geteuid() == 0; }

// A directory that uid 65534 may write into, for runs as that user.
std::string NobodyDir(const TempDir &t, const std::string &name) {
  EXPECT_EQ(chmod(t.path().c_str(), 0755), 0);
  MakeDir(t / name, 0755);
  EXPECT_EQ(chown((t / name).c_str(), kNobody, kNobody), 0);
  return t / name;
}

// ---- Source root given as a symbolic link -----------------------------------------

TEST(RootLink, FileRootIsItsTarget) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  WriteFile(t / "big", data, 0640);
  SetMtime(t / "big", 1000000000);
  ASSERT_EQ(symlink("big", (t / "biglink").c_str()), 0);
  for (const char *mode : {"cp", "sync"}) {
    const std::string out = t / (std::string("out-") + mode);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "biglink"), "of=" + out});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_TRUE(ReadFile(out) == data) << mode;
    EXPECT_EQ(Lstat(out).st_mode & 07777, 0640u) << mode;
    EXPECT_EQ(Lstat(out).st_mtime, 1000000000) << mode;
  }
}

TEST(RootLink, DirectoryRootIsItsTargetAndOverlapSeesThroughIt) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"home/", "home/sub/", {"home/sub/f", "x"}, {"home/g", "y"}, "homelink -> home"}));
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "homelink"), "of=" + (t / "copy")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SnapshotTree(t / "copy"), SnapshotTree(t / "home"));
  const std::string before = SnapshotTree(t / "home");
  for (const char *mode : {"cp", "sync"}) {
    r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "homelink"), "of=" + (t / "home/x")});
    EXPECT_NE(r.status, 0) << mode;
    EXPECT_NE(r.err.find("inside the source"), std::string::npos) << mode << r.err;
    EXPECT_EQ(SnapshotTree(t / "home"), before) << mode;
  }
}

// A destination named through a link to a directory writes into that
// directory (the link stays); one that leads into the source is refused.
TEST(RootLink, DestinationLinkToADirectoryIsThatDirectory) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "x"}, "src/d/", {"src/d/g", "y"}, "mnt/", "out -> mnt",
                                  "back -> src/d"}));
  for (const char *mode : {"cp", "sync"}) {
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "out")});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(SnapshotTree(t / "mnt"), SnapshotTree(t / "src")) << mode;
    EXPECT_TRUE(S_ISLNK(Lstat(t / "out").st_mode)) << mode;
  }
  const std::string before = SnapshotTree(t / "src");
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "back")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("inside the source"), std::string::npos) << r.err;
  EXPECT_EQ(SnapshotTree(t / "src"), before);
}

// A run stopped while it writes below directories it made still gives
// them, and the root it made, the source's modes and times (they would
// otherwise stay private, and a later copy leaves existing directories as
// they are).
TEST(DirAttrs, StoppedRunStillFinishesTheDirectoriesItMade) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  MakeDir(t / "src", 0755);
  MakeDir(t / "src/sub", 0750);
  MakeDir(t / "src/sub/deep", 0755);
  WriteFile(t / "src/sub/deep/big", std::string(16 << 20, 'b'));
  for (const char *d : {"src/sub/deep", "src/sub", "src"}) SetMtime(t / d, 1000000000);
  KmcpOptions o;
  o.signal_after_ms = 1500;
  o.signal_to_send = SIGINT;
  // Stopped while the big file is written (8 s at the rate), once its
  // directory is there, however long a loaded machine took to get there.
  o.signal_when = [&] { return PathExists(t / "dst/sub/deep"); };
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), "param=max_rate=2M"}, o);
  EXPECT_EQ(r.status, 7) << r.err;
  ASSERT_TRUE(PathExists(t / "dst/sub/deep")) << "the run ended before making the directories";
  for (const char *d : {"", "/sub", "/sub/deep"}) {
    EXPECT_EQ(Lstat(t / "dst" + d).st_mode & 07777, Lstat(t / "src" + d).st_mode & 07777) << d;
    EXPECT_EQ(Lstat(t / "dst" + d).st_mtime, 1000000000) << d;
  }
}

// ---- Directories the run makes -----------------------------------------------------

// Private directories at depth 1 and 3, owned by another user, and a source
// root of its own mode: every directory made ends as the source has it.
TEST(DirAttrs, MadeDirectoriesTakeTheSourceOwnerAndMode) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to give entries another owner";
  struct Case {
    const char *name;
    const char *mode;
    bool dst_exists;  // the destination root is there (a sync then makes level 1 itself)
  };
  const Case cases[] = {{"copy into a new root", "cp", false},
                        {"sync into a new root", "sync", false},
                        {"sync into an existing root", "sync", true},
                        {"copy_diff into an existing root", "copy_diff_size_date", true}};
  for (const Case &c : cases) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", "src/priv/", {"src/priv/f", "1"}, "src/a/", "src/a/b/", "src/a/b/c/",
                                    {"src/a/b/c/f", "2"}, "src/a/open/"}));
    const std::string s = t / "src";
    ASSERT_EQ(chmod(s.c_str(), 0750), 0);
    for (const char *d : {"/priv", "/a/b/c"}) {
      ASSERT_EQ(chmod((s + d).c_str(), 0700), 0);
      ASSERT_EQ(chown((s + d).c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod((s + "/a/open").c_str(), 0775), 0);
    if (c.dst_exists) MakeDir(t / "dst", 0750);
    KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + s, "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    for (const char *d : {"", "/priv", "/a", "/a/b", "/a/b/c", "/a/open"}) {
      const struct stat want = Lstat(s + d);
      const struct stat got = Lstat(t / "dst" + d);
      EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777) << c.name << " " << d;
      EXPECT_EQ(got.st_uid, want.st_uid) << c.name << " " << d;
      EXPECT_EQ(got.st_gid, want.st_gid) << c.name << " " << d;
      if (d[0] != '\0') {
        EXPECT_EQ(got.st_mtime, want.st_mtime) << c.name << " " << d;
      }
    }
    if (!c.dst_exists) {
      EXPECT_EQ(Lstat(t / "dst").st_mtime, Lstat(s).st_mtime) << c.name;
    }
  }
}

// ---- Permission bits or owner alone ------------------------------------------------

// The destination holds other bytes of the same size and time: only a copy
// of the data would change them, so they show that none took place.
// A single file synchronised onto its copy, or into a directory holding
// it: equal data with another mode takes the mode alone.
TEST(AttrOnly, SingleFileTakesItsModeWithoutACopy) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {{"f", "source"}, {"copy", "mirror"}, "into/", {"into/f", "mirror"}}));
  for (const char *e : {"f", "copy", "into/f"}) {
    ASSERT_EQ(chmod((t / e).c_str(), 0644), 0);
    SetMtime(t / e, 1000000000);
  }
  ASSERT_EQ(chmod((t / "f").c_str(), 0600), 0);
  for (const char *target : {"copy", "into"}) {
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "f"), "of=" + (t / target), "flag=file_ops"});
    const std::string written = std::string(target) == "copy" ? t / "copy" : t / "into/f";
    EXPECT_EQ(r.status, 0) << target << r.err;
    EXPECT_EQ(r.out, "A " + written + "\n") << target;
    EXPECT_EQ(ReadFile(written), "mirror") << target;
    EXPECT_EQ(Lstat(written).st_mode & 07777, 0600u) << target;
  }
}

TEST(AttrOnly, EqualDataTakesModeAndOwnerWithoutACopy) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to give entries another owner";
  struct Case {
    const char *name;
    const char *mode;
    bool chown_file;
    mode_t file_mode;
    mode_t dir_mode;
    const char *trace;  // with "D" for the destination root
  };
  const Case cases[] = {
      {"sync, file made private", "sync", false, 0600, 0755, "A D/f\n"},
      {"sync, owner changed", "sync", true, 0644, 0755, "A D/f\n"},
      {"sync, directory made private", "sync", false, 0644, 0700, "A D/d/\n"},
      {"copy_diff, file made private", "copy_diff_size_date", false, 0600, 0755, "A D/f\n"},
  };
  for (const Case &c : cases) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "source"}, "src/d/", "dst/", {"dst/f", "mirror"}, "dst/d/"}));
    for (const char *side : {"src", "dst"}) {
      const std::string root = t / side;
      ASSERT_EQ(chmod((root + "/f").c_str(), 0644), 0);
      SetMtime(root + "/f", 1000000000);
      SetMtime(root + "/d", 1000000000);
    }
    ASSERT_EQ(chmod((t / "src/f").c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod((t / "src/d").c_str(), c.dir_mode), 0);
    if (c.chown_file) {
      ASSERT_EQ(chown((t / "src/f").c_str(), kNobody, kNobody), 0);
    }
    const std::string d = t / "dst";
    KmcpResult r = RunKmcp({std::string("mode=") + c.mode, "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    std::string want = c.trace;
    want.replace(want.find('D'), 1, d);
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(ReadFile(d + "/f"), "mirror") << c.name;
    EXPECT_EQ(Lstat(d + "/f").st_mtime, 1000000000) << c.name;
    for (const char *e : {"/f", "/d"}) {
      EXPECT_EQ(Lstat(d + e).st_mode & 07777, Lstat(t / "src" + e).st_mode & 07777) << c.name << e;
      EXPECT_EQ(Lstat(d + e).st_uid, Lstat(t / "src" + e).st_uid) << c.name << e;
    }
    r = RunKmcp({std::string("mode=") + c.mode, "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.out, "") << c.name << " second run";
  }
}

// A run that may not set owners neither compares them nor fails on them.
TEST(AttrOnly, UnprivilegedRunIgnoresOwners) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to set up trees of two owners";
  TempDir t;
  const std::string out = NobodyDir(t, "out");
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "1"}, {"src/empty", ""}, "src/l -> f", "src/d/"}));
  KmcpOptions nobody;
  nobody.as_nobody = true;
  ASSERT_EQ(RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + out + "/dst"}, nobody).status, 0);
  for (const char *e : {"/f", "/empty", "/l", "/d"}) ASSERT_EQ(Lstat(out + "/dst" + e).st_uid, kNobody) << e;
  KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + out + "/dst", "flag=file_ops"}, nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---- Destination root ------------------------------------------------------------------

// An existing destination root is a directory like any other: it ends with
// the source root's mode, owner and times, and a second sync finds nothing
// to do.
TEST(DstRoot, ExistingRootTakesTheSourceRootsModeOwnerAndTimes) {
  SKIP_WITHOUT_KMCP();
  for (const char *mode : {"sync", "cp", "copy_diff_size_date"}) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "x"}, "dst/"}));
    const std::string s = t / "src";
    const std::string d = t / "dst";
    ASSERT_EQ(chmod(s.c_str(), 0700), 0);
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    if (IsRoot()) {
      ASSERT_EQ(chown(s.c_str(), kNobody, kNobody), 0);
    }
    SetMtime(s + "/f", 1000000000);
    SetMtime(s, 1000000000);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + s, "of=" + d});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(Lstat(d).st_mode & 07777, 0700u) << mode;
    EXPECT_EQ(Lstat(d).st_uid, Lstat(s).st_uid) << mode;
    EXPECT_EQ(Lstat(d).st_gid, Lstat(s).st_gid) << mode;
    EXPECT_EQ(Lstat(d).st_mtime, 1000000000) << mode;
    r = RunKmcp({"mode=sync", "if=" + s, "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(r.out, "") << mode;
  }
}

// ---- Set-ID bits -------------------------------------------------------------------------

// A change of owner clears the set-ID bits: they must be set again after
// it, whether the data goes too or only the owner changes.
TEST(SetId, BitsSurviveAChangeOfOwner) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to give entries another owner";
  struct Case {
    const char *name;
    mode_t mode;
    const char *dst_data;  // what the destination holds before the run
  };
  const Case cases[] = {{"set-user-ID, owner alone", 04755, "12345"},
                        {"set-group-ID, owner alone", 02755, "12345"},
                        {"both, owner alone", 06750, "12345"},
                        {"set-user-ID, data too", 04755, "other data"}};
  for (const Case &c : cases) {
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "12345"}, "dst/", {"dst/f", c.dst_data}}));
    for (const char *side : {"src", "dst"}) {
      const std::string f = t / side + "/f";
      ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
      SetMtime(f, 1000000000);
    }
    ASSERT_EQ(chown((t / "src/f").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod((t / "src/f").c_str(), c.mode), 0);  // chown cleared them
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst")});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(ReadFile(t / "dst/f"), "12345") << c.name;
    EXPECT_EQ(Lstat(t / "dst/f").st_uid, kNobody) << c.name;
    EXPECT_EQ(Lstat(t / "dst/f").st_mode & 07777, c.mode) << c.name;
  }
}

// ---- Extended attribute values and ACLs -----------------------------------------------

// A value rewritten with as many bytes changes neither the size the listing
// shows nor the entry's time: the next sync still brings it, and the one
// after finds nothing to do.
TEST(XattrValue, ChangeOfTheSameSizeArrivesByTheNextSync) {
  SKIP_WITHOUT_KMCP();
  struct Case {
    const char *name;
    const char *entry;  // whose attribute changes
    size_t size;        // over 1 KiB takes the listing's second read
  };
  const Case cases[] = {{"small value of a file", "f", 5},
                        {"value over 1 KiB", "f", 3000},
                        {"value of a directory", "d", 5}};
  for (const Case &c : cases) {
    TempDir t;
    if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "src/d/"}));
    const std::string s = t / "src" + "/" + c.entry;
    const std::string d = t / "dst" + "/" + c.entry;
    ASSERT_TRUE(SetX(s, "user.k", std::string(c.size, 'a')));
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr"});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    ASSERT_EQ(GetX(d, "user.k"), std::string(c.size, 'a')) << c.name;
    ASSERT_TRUE(SetX(s, "user.k", std::string(c.size, 'b')));
    r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr,file_ops"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "V " + d + "\n") << c.name;
    EXPECT_EQ(GetX(d, "user.k"), std::string(c.size, 'b')) << c.name;
    r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr,file_ops"});
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A file whose copy shares its data with another name of the destination
// gets a new file when only its owner or mode changes (the shared one would
// change under the other name too): the new file takes the source's
// attributes, as any new file does, not none of them.
TEST(AttrOnly, ANewOwnerOnAFileWhoseCopyHasFurtherNamesKeepsItsAttributes) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to give entries another owner";
  for (const char *mode : {"sync", "copy_diff_size_date"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes on " << t.path();
    ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, {"src/g", "data"}, "dst/"}));
    ASSERT_TRUE(SetX(t / "src/f", "user.k", "kept"));
    SetMtime(t / "src/f", 1000000000);
    SetMtime(t / "src/g", 1000000000);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The destination's g becomes a second name of its f.
    ASSERT_EQ(unlink((t / "dst/g").c_str()), 0);
    ASSERT_EQ(link((t / "dst/f").c_str(), (t / "dst/g").c_str()), 0);
    ASSERT_EQ(chown((t / "src/f").c_str(), kNobody, kNobody), 0);
    r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + (t / "dst"), "flag=xattr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lstat(t / "dst/f").st_uid, kNobody);
    EXPECT_EQ(GetX(t / "dst/f", "user.k"), "kept");
    EXPECT_EQ(ReadFile(t / "dst/g"), "data");
  }
}

// flag=acl carries the POSIX ACLs alone: a file's access ACL and a
// directory's default ACL arrive, a changed one (same size) is updated, one
// the source lacks is removed, and other attributes stay behind.
TEST(Acl, AclFlagCarriesAccessAndDefaultAcls) {
  SKIP_WITHOUT_KMCP();
  TempDir t;
  if (!PosixAclsWork(t)) GTEST_SKIP() << "no POSIX ACLs on " << t.path();
  const bool user_x = UserXattrsWork(t);
  ASSERT_TRUE(MakeTree(t.path(), {"src/", {"src/f", "data"}, "src/d/", {"src/g", "g"}}));
  const std::string read_acl = PosixAclValue(kNobody, 4);
  ASSERT_TRUE(SetX(t / "src/f", "system.posix_acl_access", read_acl));
  ASSERT_TRUE(SetX(t / "src/d", "system.posix_acl_default", read_acl));
  if (user_x) {
    ASSERT_TRUE(SetX(t / "src/f", "user.other", "o"));
  }
  const std::string d = t / "dst";
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d, "flag=acl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GetX(d + "/f", "system.posix_acl_access"), read_acl);
  EXPECT_EQ(GetX(d + "/d", "system.posix_acl_default"), read_acl);
  EXPECT_EQ(GetX(d + "/f", "user.other"), "<none>");

  const std::string write_acl = PosixAclValue(kNobody, 6);
  ASSERT_EQ(write_acl.size(), read_acl.size());
  ASSERT_TRUE(SetX(t / "src/f", "system.posix_acl_access", write_acl));
  ASSERT_TRUE(SetX(d + "/g", "system.posix_acl_access", read_acl));
  r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=acl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GetX(d + "/f", "system.posix_acl_access"), write_acl);
  EXPECT_EQ(GetX(d + "/g", "system.posix_acl_access"), "<none>");
  EXPECT_EQ(GetX(d + "/d", "system.posix_acl_default"), read_acl);
  EXPECT_EQ(Lstat(d + "/f").st_mode & 07777, Lstat(t / "src/f").st_mode & 07777);
}

// ---- Files written to while they are copied -----------------------------------------

TEST(ChangedSource, CopyOfAChangingFileIsNotStampedAndTheNextSyncRedoesIt) {
  SKIP_WITHOUT_KMCP();
  struct Case {
    const char *name;
    void (*change)(const std::string &path);
  };
  const Case cases[] = {
      {"grown", [](const std::string &p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "tail", 4), 4);
         close(fd);
       }},
      {"shrunk", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 4096), 0); }},
  };
  for (const Case &c : cases) {
    TempDir t;
    MakeDir(t / "src");
    const std::string f = t / "src/f";
    WriteFile(f, std::string(3 << 20, 'a'));
    SetMtime(f, 1000000000);
    const std::string d = t / "dst";
    // Three MiB at one MiB a second: the change lands in the middle, once
    // the copy's file is there (a loaded machine may take long to start).
    std::thread changer([&] {
      std::error_code ec;
      for (int i = 0; i < 200 && (!std::filesystem::is_directory(d, ec) || std::filesystem::is_empty(d, ec)); i++)
        usleep(50 * 1000);
      usleep(500 * 1000);
      c.change(f);
    });
    KmcpResult r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "param=max_rate=1M"});
    changer.join();
    // Written without the listed times, or (a source that shrank: the copy
    // failed) not at all.
    struct stat st;
    EXPECT_FALSE(lstat((d + "/f").c_str(), &st) == 0 && st.st_mtime == 1000000000) << c.name;
    r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    ASSERT_GE(r.out.size(), 2u) << c.name << ": the second sync found nothing to redo";
    EXPECT_EQ(r.out.substr(2), d + "/f\n") << c.name;
    EXPECT_TRUE(ReadFile(d + "/f") == ReadFile(f)) << c.name;
  }
}

// ---- Special files ---------------------------------------------------------------------

bool MakeSocket(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST(Special, FifoSocketAndDeviceAreRecreatedAsThemselves) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a device node";
  TempDir t;
  MakeDir(t / "src");
  ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0640), 0);
  ASSERT_EQ(mknod((t / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_TRUE(MakeSocket(t / "src/sock"));
  for (const char *e : {"/fifo", "/null", "/sock"}) SetMtime(t / "src" + e, 1000000000);
  for (const char *mode : {"cp", "sync"}) {
    const std::string d = t / (std::string("dst-") + mode);
    KmcpResult r = RunKmcp({std::string("mode=") + mode, "if=" + (t / "src"), "of=" + d});
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(SnapshotTree(d), SnapshotTree(t / "src")) << mode;
    EXPECT_EQ(Lstat(d + "/null").st_rdev, makedev(1, 3)) << mode;
    r = RunKmcp({"mode=sync", "if=" + (t / "src"), "of=" + d, "flag=file_ops"});
    EXPECT_EQ(r.out, "") << mode << " equal special files are left alone";
  }
}

// The refusal is counted as a failed entry (the engine tests see the count).
TEST(Special, DeviceRefusedToAnUnprivilegedRunIsNotFaked) {
  SKIP_WITHOUT_KMCP();
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a device node";
  TempDir t;
  const std::string out = NobodyDir(t, "out");
  MakeDir(t / "src");
  ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mknod((t / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  KmcpOptions nobody;
  nobody.as_nobody = true;
  const std::string d = out + "/dst";
  KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + d}, nobody);
  EXPECT_FALSE(PathExists(d + "/null"));
  EXPECT_TRUE(S_ISFIFO(Lstat(d + "/fifo").st_mode));
}

// ---- Sparse files ------------------------------------------------------------------------

// Up to n bytes of path at off.
std::string ReadAt(const std::string &path, off_t off, size_t n) {
  std::string buf(n, 'Z');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  const ssize_t r = pread(fd, buf.data(), n, off);
  close(fd);
  buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return buf;
}

TEST(Sparse, HolesStayHoles) {
  SKIP_WITHOUT_KMCP();
  struct Case {
    const char *name;
    const char *extra;  // a rate limit takes the read-and-write path
  };
  const Case cases[] = {{"kernel copy", "flag=file_ops"}, {"read and write", "param=max_rate=1G"}};
  for (const Case &c : cases) {
    TempDir t;
    MakeDir(t / "src");
    const std::string f = t / "src/sparse";
    constexpr off_t kSize = 300ll << 20;
    {
      int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
      ASSERT_EQ(pwrite(fd, "middle", 6, 100ll << 20), 6);
      ASSERT_EQ(ftruncate(fd, kSize), 0);
      close(fd);
    }
    if (Lstat(f).st_blocks * 512 >= kSize / 2) GTEST_SKIP() << "the file system keeps no holes";
    KmcpResult r = RunKmcp({"mode=cp", "if=" + (t / "src"), "of=" + (t / "dst"), c.extra});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    const struct stat got = Lstat(t / "dst/sparse");
    EXPECT_EQ(got.st_size, kSize) << c.name;
    EXPECT_LE(got.st_blocks, Lstat(f).st_blocks + 64) << c.name;
    EXPECT_EQ(ReadAt(t / "dst/sparse", 0, 8), std::string("head\0\0\0\0", 8)) << c.name;
    EXPECT_EQ(ReadAt(t / "dst/sparse", (100ll << 20) - 2, 10), std::string("\0\0middle\0\0", 10)) << c.name;
    EXPECT_EQ(ReadAt(t / "dst/sparse", kSize - 4, 8), std::string(4, '\0')) << c.name;
  }
}

}  // namespace
}  // namespace attrs_e2e
