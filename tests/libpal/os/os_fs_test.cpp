/*
 * Runs the path, directory, attribute, creation and removal calls on real files in a temporary
 * directory, then reads the result back with lstat so that links are seen as themselves. Many
 * tests give files to uid 65534 and expect new ones to belong to uid 0, so the suite has to run as
 * root. Where failing without privileges is the point, a helper function runs through RunAsNobody
 * and reports by its return value. The recurring rule is the order owner, mode, times, because a
 * change of owner can clear the set-ID bits.
 */
#include "libpal/os/os_fs.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_file.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Each part gets its own NUL and the list ends with one more: {"f", "X"} becomes f\0X\0\0. The
// calls taking such names find the end by that empty part, so the last NUL must stay.
std::string Zz(std::initializer_list<std::string> parts) {
  std::string zz;
  for (const auto &p : parts) zz += p + '\0';
  return zz + '\0';
}

// ---- Times ------------------------------------------------------------------

TEST(OsUtime, RelativePathResolvesAgainstTheCurrentDirectory) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  ASSERT_EQ(symlink("f", (dir / "lnk").c_str()), 0);
  CwdGuard cd(dir.path());
  os_file_times_t t = {};
  t.atime = {1000, 5};
  t.mtime = {0, 0};  // zero is applied like any other time
  // Follows the link, so the times land on f.
  ASSERT_EQ(os_utime("lnk", &t), 0);
  struct stat s = Lstat(dir / "f");
  EXPECT_EQ(s.st_atim.tv_sec, 1000);
  EXPECT_EQ(s.st_atim.tv_nsec, 5);
  EXPECT_EQ(s.st_mtim.tv_sec, 0);
  EXPECT_EQ(s.st_mtim.tv_nsec, 0);

  os_file_times_t lt = {};
  lt.atime = {2000, 0};
  lt.mtime = {3000, 7};
  // Changes the link itself; f must still have the zero mtime set above.
  ASSERT_EQ(os_lutime("lnk", &lt), 0);
  struct stat ls = Lstat(dir / "lnk");
  EXPECT_EQ(ls.st_mtim.tv_sec, 3000);
  EXPECT_EQ(ls.st_mtim.tv_nsec, 7);
  EXPECT_EQ(Lstat(dir / "f").st_mtim.tv_sec, 0) << "the target keeps its own times";
  errno = 0;
  EXPECT_EQ(os_utime("missing", &t), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- Wrappers ---------------------------------------------------------------

TEST(OsRenameEx, RefusesAnExistingNameUnlessOverwriting) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b", lnk = dir / "lnk";
  WriteFile(a, "A");
  WriteFile(b, "B");
  // The target does not exist, so an existence test that follows links would report this name as
  // free and the rename would replace the link.
  ASSERT_EQ(symlink("missing", lnk.c_str()), 0);
  errno = 0;
  EXPECT_EQ(os_rename_ex(a.c_str(), b.c_str(), 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(a), "A");
  EXPECT_EQ(ReadFile(b), "B");
  errno = 0;
  EXPECT_EQ(os_rename_ex(a.c_str(), lnk.c_str(), 0), -1) << "a dangling link is an existing name";
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(S_ISLNK(Lstat(lnk).st_mode));
  EXPECT_EQ(os_rename_ex(a.c_str(), b.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(b), "A");
  // Without the overwrite flag the rename still works when the new name is free.
  EXPECT_EQ(os_rename_ex(b.c_str(), (dir / "c").c_str(), 0), 0);
  EXPECT_EQ(ReadFile(dir / "c"), "A");
}

TEST(OsRemoveAny, RemovesFilesAndEmptyDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  WriteFile(dir / "full/x", "x");
  EXPECT_EQ(os_remove_any((dir / "f").c_str()), 0);
  EXPECT_EQ(os_remove_any((dir / "d").c_str()), 0);
  // A directory that still has an entry is refused, so the removal is not recursive.
  EXPECT_EQ(os_remove_any((dir / "full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(access((dir / "f").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "d").c_str(), F_OK), -1);
}

// The return value is the caller's buffer even on failure, so callers have to test for an empty
// string, not for null.
TEST(OsRealpath, ResolvesIntoTheCallersBufferOrLeavesItEmpty) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  ASSERT_EQ(symlink("f", (dir / "lnk").c_str()), 0);
  char want[4096];
  // The expected path is resolved as well, since the temporary directory may itself be reached
  // through a link.
  ASSERT_NE(realpath((dir / "f").c_str(), want), nullptr);
  char out[4096] = "junk";
  EXPECT_EQ(os_realpath_def((dir / "./lnk").c_str(), out), out);
  EXPECT_STREQ(out, want);
  strcpy(out, "junk");
  EXPECT_EQ(os_realpath((dir / "missing").c_str(), out, sizeof out), out);
  EXPECT_STREQ(out, "");
  // A buffer too small for the result stays empty instead of overflowing.
  char small[8] = "junk";
  errno = 0;
  EXPECT_EQ(os_realpath((dir / "f").c_str(), small, sizeof small), small);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// The target is joined to the link's directory as text, without resolving "..": d/rel pointing to
// ../t gives d/../t. Absolute targets are returned as they are, and a path that is no link or does
// not exist comes back unchanged.
TEST(OsLinkTargetOrPath, RelativeTargetsJoinTheLinksDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../t", (dir / "d/rel").c_str()), 0);
  ASSERT_EQ(symlink("/abs/t", (dir / "d/abs").c_str()), 0);
  WriteFile(dir / "d/plain", "");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{dir / "d/rel", dir / "d/../t"},
               {dir / "d/abs", "/abs/t"},
               {dir / "d/plain", dir / "d/plain"},
               {dir / "d/missing", dir / "d/missing"}};
  for (const auto &c : cases) {
    char out[4096];
    EXPECT_EQ(os_link_target_or_path(c.path.c_str(), out, sizeof out), out);
    EXPECT_EQ(std::string(out), c.want) << c.path;
  }
  CwdGuard cd(dir.path() + "/d");
  char out[4096];
  os_link_target_or_path("rel", out, sizeof out);
  EXPECT_STREQ(out, "../t") << "a link in the current directory keeps its relative target";
}

// ---- Directories ------------------------------------------------------------

TEST(OsMkdir2, ExistingDirectoryIsFineAndAnythingElseIsRefused) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  errno = 0;
  EXPECT_EQ(os_mkdir2((dir / "f").c_str(), 0755, -1, -1), -1);
  // A plain file in the way gives EACCES, not the EEXIST that mkdir itself would set.
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(os_mkdir2(dir.path().c_str(), 0700, 1, 1), 0);
  EXPECT_EQ(Lstat(dir.path()).st_uid, 0u) << "an existing directory is not changed";

  {
    // With the umask at 0, the modes read back below are exactly those requested.
    UmaskGuard mask(0);
    EXPECT_EQ(os_mkdir2((dir / "owned").c_str(), 0710, 65534, 65534), 0);
    EXPECT_EQ(os_mkdir((dir / "plain").c_str(), 0700), 0);
    EXPECT_EQ(os_mkdir_def((dir / "def").c_str()), 0);
    EXPECT_EQ(os_mkdir2((dir / "half").c_str(), 0700, 65534, -1), 0);
  }
  struct stat s = Lstat(dir / "owned");
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFDIR | 0710));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_gid, 65534u);
  EXPECT_EQ(Lstat(dir / "plain").st_mode, (mode_t)(S_IFDIR | 0700));
  EXPECT_EQ(Lstat(dir / "def").st_mode, (mode_t)(S_IFDIR | 0755));
  EXPECT_EQ(Lstat(dir / "half").st_uid, 0u) << "no chown unless both ids are given";
  EXPECT_EQ(os_rmdir((dir / "plain").c_str()), 0);
  EXPECT_EQ(access((dir / "plain").c_str(), F_OK), -1);
}

// Existing levels are accepted and repeated or trailing slashes are ignored, so t//u/ makes t/u. A
// file as the last component gives EACCES, while a file in the middle gives ENOTDIR.
TEST(OsMkdirs, CreatesEveryMissingLevel) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "tree/sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int rc;
    int err;
    const char *made;
  } cases[] = {
      {dir / "a/b/c", 0, 0, "a/b/c"},
      // A backslash is a name byte: one directory, nothing above or beside it.
      {dir / "x\\y\\z", 0, 0, "x\\y\\z"},
      {dir / "b/in/..\\..\\up", 0, 0, "b/in/..\\..\\up"},
      {dir / "d\\/e", 0, 0, "d\\/e"},
      {dir / "t//u/", 0, 0, "t/u"},
      {dir / "tree/sub", 0, 0, "tree/sub"},
      {dir / "file", -1, EACCES, nullptr},
      {dir / "file/b/c", -1, ENOTDIR, nullptr},
      {"/" + std::string(5000, 'n'), -1, ENAMETOOLONG, nullptr},
  };
  for (const auto &c : cases) {
    errno = 0;
    // The path is shortened in failure messages because one case is 5001 bytes long.
    EXPECT_EQ(os_mkdirs(c.path.c_str()), c.rc) << c.path.substr(0, 80);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err) << c.path.substr(0, 80);
    }
    if (c.made) {
      EXPECT_TRUE(S_ISDIR(Lstat(dir / c.made).st_mode)) << c.made;
    }
  }
  // Splitting at backslashes would have left x, d or up behind, so their absence shows that only
  // "/" separates levels.
  EXPECT_FALSE(PathExists(dir / "x")) << "no directory cut at a backslash";
  EXPECT_FALSE(PathExists(dir / "up"));
  EXPECT_FALSE(PathExists(dir / "d"));
}

// Everything before the last slash is created, and the last component never is. Without a slash
// there is no parent to make and the call returns -1, whereas "/name" has the root, which already
// exists.
TEST(OsMkdirsParent, CreatesTheDirectoriesAboveTheLastSeparator) {
  TempDir dir;
  EXPECT_EQ(os_mkdirs_parent((dir / "p/q/name").c_str()), 0);
  EXPECT_TRUE(S_ISDIR(Lstat(dir / "p/q").st_mode));
  EXPECT_EQ(access((dir / "p/q/name").c_str(), F_OK), -1);
  EXPECT_EQ(os_mkdirs_parent((dir / "r\\s/name").c_str()), 0);
  EXPECT_TRUE(S_ISDIR(Lstat(dir / "r\\s").st_mode));
  EXPECT_FALSE(PathExists(dir / "r"));
  EXPECT_EQ(os_mkdirs_parent("name"), -1);
  EXPECT_EQ(os_mkdirs_parent("r\\name"), -1) << "a backslash is not a separator";
  EXPECT_EQ(os_mkdirs_parent("/name"), 0) << "the parent of a top-level name is the root";
}

// ---- Attributes ---------------------------------------------------------------

os_file_lstat_t Attrs(uint32_t type, uint32_t mode, uint32_t uid, uint32_t gid, int64_t atime,
                      int64_t mtime) {
  // Fields not passed in, such as link and mode_alt, start as zero; a test that needs them sets
  // them afterwards.
  os_file_lstat_t a = {};
  a.type = type;
  a.mode = mode;
  a.uid = uid;
  a.gid = gid;
  a.atime = atime;
  a.mtime = mtime;
  return a;
}

TEST(OsSetFileLstat, AppliesOwnerModeAndTimesToTheObjectItself) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "x");
  // The owner changes along with a set-user-ID mode. Linux clears that bit on chown, so 04751
  // survives only if the mode is applied after the owner.
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 04751, 65534, 65534, 111, 222);
  LogCapture cap;
  ASSERT_EQ(os_set_file_lstat(f.c_str(), &a), 0) << cap.text();
  struct stat s = Lstat(f);
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 04751));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_gid, 65534u);
  EXPECT_EQ(s.st_atim.tv_sec, 111);
  EXPECT_EQ(s.st_atim.tv_nsec, 0);
  EXPECT_EQ(s.st_mtim.tv_sec, 222);

  // The flag makes mode_alt replace mode: the file ends as 0600 although mode still holds 04751.
  a.type |= OS_FILE_FLAG_MODE_ALT;
  a.mode_alt = 0600;
  ASSERT_EQ(os_set_file_lstat(f.c_str(), &a), 0);
  EXPECT_EQ(Lstat(f).st_mode, (mode_t)(S_IFREG | 0600));
}

struct NobodyCase {
  std::string path;
};

// Returns 0 on success, 1 if the call did not fail with -1, and 2 if the log is not exactly one
// lchown line. A single line also shows that the mode and time steps raised no errors of their
// own.
int SetForeignOwnerAsNobody(void *arg) {
  const NobodyCase *c = static_cast<const NobodyCase *>(arg);
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 06755, 0, 0, 444, 555);
  LogCapture cap;
  int rc = os_set_file_lstat(c->path.c_str(), &a);
  if (rc != -1) return 1;
  std::string want = "lchown [" + c->path + "] uid=0 gid=0 err: ";
  if (cap.lines().size() != 1 || cap.lines()[0].rfind(want, 0) != 0) return 2;
  return 0;
}

// A failed owner change does not stop the later steps, but 06755 is reduced to 0755. Keeping the
// set-ID bits would make the program run with the identity of an owner other than the one
// requested.
TEST(OsSetFileLstat, WithoutPrivilegesTheOwnerFailsAndSetIdBitsAreDropped) {
  TempDir dir;
  // Lets the unprivileged user reach the file inside the directory.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  NobodyCase c{dir / "f"};
  WriteFile(c.path, "x");
  // As owner, nobody may change the mode and times, so only the change to uid 0 fails.
  ASSERT_EQ(chown(c.path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunAsNobody(SetForeignOwnerAsNobody, &c), 0);
  struct stat s = Lstat(c.path);
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 0755));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_atim.tv_sec, 444);
  EXPECT_EQ(s.st_mtim.tv_sec, 555);
}

// Each step is tried even after the one before it failed, which gives three log lines in the order
// owner, mode, times.
TEST(OsSetFileLstat, MissingPathLogsEveryStepAndFails) {
  TempDir dir;
  std::string p = dir / "missing";
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 0644, 1, 2, 0, 0);
  LogCapture cap;
  EXPECT_EQ(os_set_file_lstat(p.c_str(), &a), -1);
  ASSERT_EQ(cap.lines().size(), 3u) << cap.text();
  EXPECT_EQ(cap.lines()[0].rfind("lchown [" + p + "] uid=1 gid=2 err: ", 0), 0u);
  EXPECT_EQ(cap.lines()[1].rfind("lchmod [" + p + "] mode=0644 err: ", 0), 0u);
  EXPECT_EQ(cap.lines()[2].rfind("lutime [" + p + "] err: ", 0), 0u);
}

// The same rule as for the path version, here through an open handle: with the mode set first, the
// owner change would strip 06755 down to 0755.
TEST(OsFileSetLstat, OwnerBeforeModeKeepsSetIdBits) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "x");
  os_file_t *h = os_file_open(f.c_str(), OS_PF_RW);
  ASSERT_NE(h, nullptr);
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 06755, 65534, 65534, 10, 20);
  EXPECT_EQ(os_file_set_lstat(h, &a), 0);
  os_file_close(h);
  struct stat s = Lstat(f);
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 06755));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_gid, 65534u);
  EXPECT_EQ(s.st_atim.tv_sec, 10);
  EXPECT_EQ(s.st_mtim.tv_sec, 20);
}

// A file whose mode is already the one wanted, set-ID bits included, and
// whose owner changes: the chown clears the bits, and they come back.
TEST(OsFileSetLstatOn, ANewOwnerKeepsTheSetIdBitsOfAnUnchangedMode) {
  // One mode has set-user-ID, one set-group-ID and one both. Those with set-group-ID also have
  // group execute, without which Linux need not clear that bit on chown.
  for (const uint32_t mode : {04755u, 02710u, 06311u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string f = dir / "f";
    WriteFile(f, "x");
    ASSERT_EQ(chmod(f.c_str(), (mode_t)mode), 0);
    os_file_t *h = os_file_open(f.c_str(), OS_PF_RW);
    ASSERT_NE(h, nullptr);
    // Taken before the call, so it already shows the wanted mode. Skipping the mode step on that
    // evidence alone would lose the bits, because the chown clears them after this snapshot.
    const struct stat now = Lstat(f);
    os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, mode, 65534, 65534, 10, 20);
    EXPECT_EQ(os_file_set_lstat_on(h, &a, &now), 0);
    os_file_close(h);
    struct stat s = Lstat(f);
    EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | mode));
    EXPECT_EQ(s.st_uid, 65534u);
    EXPECT_EQ(s.st_mtim.tv_sec, 20);
  }
}

// Returns 1 if the file cannot be opened and 2 if the owner change is not reported as -1.
int SetForeignOwnerThroughHandle(void *arg) {
  const NobodyCase *c = static_cast<const NobodyCase *>(arg);
  os_file_t *h = os_file_open(c->path.c_str(), OS_PF_RW);
  if (h == nullptr) return 1;
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 06755, 0, 0, 10, 20);
  LogCapture cap;
  int rc = os_file_set_lstat(h, &a);
  os_file_close(h);
  return rc == -1 ? 0 : 2;
}

TEST(OsFileSetLstat, ForeignOwnerFailsAndTheModeLosesSetIdBits) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  NobodyCase c{dir / "f"};
  WriteFile(c.path, "x");
  ASSERT_EQ(chown(c.path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunAsNobody(SetForeignOwnerThroughHandle, &c), 0);
  struct stat s = Lstat(c.path);
  // The handle version drops the set-ID bits as the path version does, and still applies the
  // times.
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 0755));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_mtim.tv_sec, 20);
}

// ---- Creation -----------------------------------------------------------------

TEST(OsCreateFileOrDir, MakesDirectoriesFilesAndLinks) {
  TempDir dir;
  os_file_lstat_t d = Attrs(OS_FILE_TYPE_DIR, 0750, 65534, 65534, 100, 200);
  // The parent "a" does not exist yet, so it has to be created along the way.
  ASSERT_EQ(os_create_file_or_dir((dir / "a/b").c_str(), &d), 0);
  struct stat s = Lstat(dir / "a/b");
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFDIR | 0750));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_mtim.tv_sec, 200);

  WriteFile(dir / "f", "old content");
  os_file_lstat_t f = Attrs(OS_FILE_TYPE_REG, 0604, 65534, 0, 300, 400);
  ASSERT_EQ(os_create_file_or_dir((dir / "f").c_str(), &f), 0);
  s = Lstat(dir / "f");
  EXPECT_EQ(s.st_size, 0) << "an existing file is truncated";
  EXPECT_EQ(s.st_mode, (mode_t)(S_IFREG | 0604));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_gid, 0u);
  EXPECT_EQ(s.st_atim.tv_sec, 300);
  EXPECT_EQ(s.st_mtim.tv_sec, 400);

  ASSERT_EQ(mkdir((dir / "was_dir").c_str(), 0755), 0);
  // The link flag decides the kind even though the type says regular file. The empty directory at
  // that path is replaced, and owner and times go to the link itself.
  os_file_lstat_t l = Attrs(OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0777, 65534, 65534, 500, 600);
  l.link = "target/x";
  LogCapture cap;
  ASSERT_EQ(os_create_file_or_dir((dir / "was_dir").c_str(), &l), 0);
  s = Lstat(dir / "was_dir");
  ASSERT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(s.st_uid, 65534u);
  EXPECT_EQ(s.st_mtim.tv_sec, 600);
  char buf[64] = {};
  // readlink writes no terminator, so the zeroed buffer and the spare byte supply it. "target/x"
  // is 8 bytes long.
  ASSERT_EQ(readlink((dir / "was_dir").c_str(), buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "target/x");
}

// The refusal has to come before anything at the path is removed; the directory is still there
// afterwards, unlike in the link case above.
TEST(OsCreateFileOrDir, JunctionIsRefusedAndLeavesThePathAlone) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  os_file_lstat_t j = Attrs(0x302, 0777, 0, 0, 0, 0);
  j.link = "t";
  LogCapture cap;
  errno = 0;
  EXPECT_EQ(os_create_file_or_dir((dir / "d").c_str(), &j), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "os_create_junction [" + (dir / "d") + "]->[t] error: not supported\n");
  EXPECT_TRUE(S_ISDIR(Lstat(dir / "d").st_mode));
}

// A name alone makes a file, and "X" plus a name makes an extended attribute. "S" is reported as
// unsupported, while "X" without a name, "A" and an empty list are invalid.
TEST(OsCreateFileOrDirZz, KindsDecideWhatIsCreated) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "x");
  os_file_lstat_t a = Attrs(OS_FILE_TYPE_REG, 0644, 0, 0, 0, 0);
  struct Case {
    std::string name;
    int rc;
    int err;
  } cases[] = {
      {Zz({f, "S", "s"}), -1, EOPNOTSUPP},
      {Zz({f, "X"}), -1, EINVAL},
      {Zz({f, "A", "s"}), -1, EINVAL},
      {std::string(2, '\0'), -1, EINVAL},
  };
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(os_create_file_or_dir_zz(c.name.data(), &a), c.rc);
    EXPECT_EQ(errno, c.err);
  }
  ASSERT_EQ(os_create_file_or_dir_zz(Zz({dir / "one"}).data(), &a), 0);
  EXPECT_TRUE(S_ISREG(Lstat(dir / "one").st_mode));

  // Placed after the checks that need no attributes, so those run on every file system.
  if (!UserXattrsWork(dir)) GTEST_SKIP() << "no user extended attributes under " << dir.path();
  ASSERT_EQ(setxattr(f.c_str(), "user.k", "old", 3, 0), 0);
  // Creating an attribute that exists empties it: "old" goes from 3 bytes to 0, which getxattr
  // reports when given size 0. The file's own content stays, whereas creating the file itself
  // would truncate it.
  ASSERT_EQ(os_create_file_or_dir_zz(Zz({f, "X", "user.k"}).data(), &a), 0);
  ASSERT_EQ(os_create_file_or_dir_zz(Zz({f, "X", "user.new"}).data(), &a), 0);
  EXPECT_EQ(getxattr(f.c_str(), "user.k", NULL, 0), 0);
  EXPECT_EQ(getxattr(f.c_str(), "user.new", NULL, 0), 0);
  EXPECT_EQ(ReadFile(f), "x");
}

TEST(OsRemoveZz, RemovesFilesOrAttributes) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "x");
  struct Case {
    std::string name;
    int err;
  } cases[] = {{std::string(2, '\0'), EINVAL}, {Zz({f, "S", "s"}), EOPNOTSUPP}};
  // Both removal calls have to reject these names with the same errno.
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(os_remove_zz(c.name.data()), -1);
    EXPECT_EQ(errno, c.err);
    errno = 0;
    EXPECT_EQ(os_remove2(c.name.data(), 1), -1);
    EXPECT_EQ(errno, c.err);
  }
  // A condition rather than a skip, so that the file and directory removals below still run
  // without attribute support.
  if (UserXattrsWork(dir)) {
    ASSERT_EQ(setxattr(f.c_str(), "user.k", "v", 1, 0), 0);
    EXPECT_EQ(os_remove2(Zz({f, "X", "user.k"}).data(), 0), 0);
    EXPECT_EQ(getxattr(f.c_str(), "user.k", NULL, 0), -1);
    // The attribute is already gone, so a second removal fails with ENODATA; the file itself is
    // untouched until the call that names it alone.
    EXPECT_EQ(os_remove_zz(Zz({f, "X", "user.k"}).data()), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  EXPECT_EQ(os_remove_zz(Zz({f}).data()), 0);
  EXPECT_EQ(access(f.c_str(), F_OK), -1);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  WriteFile(dir / "g", "");
  // The second argument is 1 for a directory and 0 for a file.
  EXPECT_EQ(os_remove2(Zz({dir / "d"}).data(), 1), 0);
  EXPECT_EQ(os_remove2(Zz({dir / "g"}).data(), 0), 0);
  EXPECT_EQ(access((dir / "d").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "g").c_str(), F_OK), -1);
}

}  // namespace
