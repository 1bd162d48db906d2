/*
 * Checks that file operations given a root descriptor and a relative path stay below that root
 * when symbolic links in the tree lead out of it. A parameterised fixture builds a root directory
 * beside an outside one and runs the tests once per resolution mode. Operations aimed through such
 * links must fail with ELOOP, and snapshots of the outside entries taken before and after must be
 * equal. Other tests cover the splitting of paths, ordinary use below the root and the attributes
 * of links themselves. Setting the owner to 65534 normally needs a privileged run.
 */
#include "libpal/os/os_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_file_xattr.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace os_beneath_test {
namespace {

// What a sentinel outside the tree looks like: compared before and after.
struct Look {
  // When this is false the other fields keep their defaults, so two absent entries compare equal
  // and a newly created one differs.
  bool exists = false;
  std::string data;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtime = 0;
  // Reveals a hard link made to the entry, which changes neither its data nor its mode.
  nlink_t nlink = 0;
  bool operator==(const Look &) const = default;
};

Look LookAt(const std::string &path) {
  Look l;
  struct stat st;
  // lstat looks at the entry itself, so a sentinel replaced by a link is noticed through its mode.
  if (lstat(path.c_str(), &st) != 0) return l;
  l.exists = true;
  // Directories and special files are not read. Access time is not among the compared fields, so
  // this read does not disturb a later comparison.
  l.data = S_ISREG(st.st_mode) ? ReadFile(path) : "";
  l.mode = st.st_mode;
  l.uid = st.st_uid;
  l.gid = st.st_gid;
  // Kept in nanoseconds, so a change within the same second still shows: 2 s and 5 ns give
  // 2000000005. The time of a directory also moves when an entry in it is added or removed.
  l.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  l.nlink = st.st_nlink;
  return l;
}

// Both resolution modes: openat2 (where the kernel has it) and the walk.
class Beneath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before anything is built. googletest still runs TearDown, which then
    // works with the members' initial values.
    if (GetParam() == OS_BENEATH_AUTO && !os_beneath_has_openat2())
      GTEST_SKIP() << "kernel without openat2: the walk case covers resolution";
    // The mode is set without naming a root, so it would outlast this test; the previous one is
    // kept for TearDown.
    prev_ = os_beneath_set_mode(GetParam());
    root_path_ = dir_ / "root";
    out_ = dir_ / "outside";
    // A name ending in a slash is a directory and a pair is a file with its content. The two trees
    // are siblings, so "../outside" taken from the root names the second.
    ASSERT_TRUE(MakeTree(dir_.path(), {"root/", "root/a/", "root/a/b/", {"root/a/b/f", "inside"}, "outside/",
                                      {"outside/secret", "secret"}, "outside/sub/", {"outside/sub/x", "x"}}));
    root_ = os_beneath_root_open(root_path_.c_str());
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    // -1 means that no root was opened, as after a skip.
    if (root_ >= 0) close(root_);
    os_beneath_set_mode(prev_);
  }

  // The two names ending in "new" do not exist at the start. They are watched so that a create,
  // link or rename that got out would show as a change.
  std::vector<std::string> Outside() const {
    return {out_, out_ + "/secret", out_ + "/sub", out_ + "/sub/x", out_ + "/new", out_ + "/sub/new"};
  }
  std::vector<Look> Snapshot() const {
    std::vector<Look> v;
    for (const std::string &p : Outside()) v.push_back(LookAt(p));
    return v;
  }

  TempDir dir_;
  std::string root_path_;
  std::string out_;
  int root_ = -1;
  int prev_ = OS_BENEATH_AUTO;
};

// One operation aimed at "<via>/..." where via names a link out of the tree.
struct Op {
  const char *name;
  // Returns -1 on refusal, with errno as the operation left it, because the caller checks both.
  std::function<int(int root, const std::string &via)> run;
};

// Built on the first call and then reused. Existing outside names serve for reading, changing and
// removing, while "/new" is the target for operations that create a name.
const std::vector<Op> &Ops() {
  static const std::vector<Op> ops = {
      {"open_read", [](int r, const std::string &v) { return os_beneath_open(r, (v + "/secret").c_str(), O_RDONLY, 0); }},
      {"open_trunc",
       [](int r, const std::string &v) { return os_beneath_open(r, (v + "/secret").c_str(), O_WRONLY | O_TRUNC, 0); }},
      {"open_create",
       [](int r, const std::string &v) { return os_beneath_open(r, (v + "/new").c_str(), O_WRONLY | O_CREAT, 0600); }},
      {"file_open",
       [](int r, const std::string &v) {
         // Turns the file handle into the int result used by the table. The close runs after
         // success alone, so it cannot disturb the errno of a refused open.
         os_file_t *f = os_beneath_file_open(r, (v + "/secret").c_str(), OS_PF_WO | OS_PF_TRUNC, "x");
         if (f != nullptr) os_file_close(f);
         return f != nullptr ? 0 : -1;
       }},
      {"open_dir", [](int r, const std::string &v) { return os_beneath_open_dir(r, (v + "/sub").c_str(), O_RDONLY); }},
      {"mkdir", [](int r, const std::string &v) { return os_beneath_mkdir(r, (v + "/new").c_str(), 0777); }},
      {"mknod", [](int r, const std::string &v) { return os_beneath_mknod(r, (v + "/new").c_str(), S_IFIFO | 0666, 0); }},
      {"symlink", [](int r, const std::string &v) { return os_beneath_symlink(r, "/etc", (v + "/new").c_str()); }},
      {"link_from", [](int r, const std::string &v) { return os_beneath_link(r, (v + "/secret").c_str(), "a/l"); }},
      {"link_to", [](int r, const std::string &v) { return os_beneath_link(r, "a/b/f", (v + "/new").c_str()); }},
      {"rename_out", [](int r, const std::string &v) { return os_beneath_rename(r, "a/b/f", (v + "/new").c_str()); }},
      {"rename_in", [](int r, const std::string &v) { return os_beneath_rename(r, (v + "/secret").c_str(), "a/g"); }},
      {"unlink", [](int r, const std::string &v) { return os_beneath_unlink(r, (v + "/secret").c_str(), 0); }},
      {"rmtree", [](int r, const std::string &v) { return os_beneath_rmtree(r, (v + "/sub").c_str()); }},
      {"chown", [](int r, const std::string &v) { return os_beneath_chown(r, (v + "/secret").c_str(), 65534, 65534); }},
      {"chmod", [](int r, const std::string &v) { return os_beneath_chmod(r, (v + "/secret").c_str(), 0777); }},
      {"utimes",
       [](int r, const std::string &v) {
         os_file_times_t t = {};
         return os_beneath_utimes(r, (v + "/secret").c_str(), &t);
       }},
      {"set_lstat",
       [](int r, const std::string &v) {
         os_file_lstat_t a = {};
         a.uid = a.gid = 65534;
         a.mode = 0777;
         return os_beneath_set_lstat(r, (v + "/secret").c_str(), &a);
       }},
      {"lstat",
       [](int r, const std::string &v) {
         struct stat st;
         return os_beneath_lstat(r, (v + "/secret").c_str(), &st);
       }},
      {"readlink",
       [](int r, const std::string &v) {
         char buf[64];
         return os_beneath_readlink(r, (v + "/secret").c_str(), buf, sizeof buf);
       }},
      {"lgetxattr",
       [](int r, const std::string &v) {
         char buf[64];
         return os_beneath_lgetxattr(r, (v + "/secret").c_str(), "user.k", buf, sizeof buf);
       }},
      {"lsetxattr",
       [](int r, const std::string &v) {
         return os_beneath_lsetxattr(r, (v + "/secret").c_str(), "user.k", "v", 1, PL_XATTR_CREATE_OR_REPLACE);
       }},
  };
  return ops;
}

// The attack: a directory the run listed has become a link to a directory
// outside (the middle of the path, so a refusal of the last component alone
// would not help). Every operation is refused with ELOOP and nothing outside
// changes.
TEST_P(Beneath, MiddleComponentSwappedForLinkIsRefusedAndOutsideUntouched) {
  // The real directory moves aside and a link takes over its name. The file stays reachable under
  // a/b.old for the last check of the test.
  ASSERT_EQ(rename((root_path_ + "/a/b").c_str(), (root_path_ + "/a/b.old").c_str()), 0);
  ASSERT_EQ(symlink(out_.c_str(), (root_path_ + "/a/b").c_str()), 0);
  // And one at the first level, with a relative target.
  ASSERT_EQ(symlink("../outside", (root_path_ + "/up").c_str()), 0);
  const std::vector<Look> before = Snapshot();
  // The link sits at different depths: it is the second component of "a/b/secret" and the first of
  // "up/secret".
  for (const char *via : {"a/b", "up"}) {
    for (const Op &op : Ops()) {
      SCOPED_TRACE(std::string(op.name) + " via " + via);
      // Reset for each operation, so that the ELOOP of the previous one cannot pass for this one.
      errno = 0;
      const int rc = op.run(root_, via);
      if (rc >= 0 && rc != 0) close(rc);
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(os_verr_get(errno), VERR_LINK_LOOP);
    }
  }
  // Compared once after all operations, so a difference here does not name the operation that
  // caused it.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(ReadFile(root_path_ + "/a/b.old/f"), "inside");
}

// A link as the last component is the object itself: never opened through,
// its attributes and removal apply to the link, its target stays.
TEST_P(Beneath, LinkAsLastComponentIsNeverFollowed) {
  const std::string link = root_path_ + "/a/ln";
  ASSERT_EQ(symlink((out_ + "/secret").c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(out_.c_str(), (root_path_ + "/a/dl").c_str()), 0);
  const std::vector<Look> before = Snapshot();

  errno = 0;
  EXPECT_EQ(os_beneath_open(root_, "a/ln", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  // If the link were followed, O_TRUNC would empty the outside file, which the snapshot at the end
  // would show.
  EXPECT_EQ(os_beneath_open(root_, "a/ln", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_EQ(os_beneath_open_dir(root_, "a/dl", O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(os_beneath_file_open(root_, "a/ln", OS_PF_RO, "a/ln"), nullptr);

  struct stat st;
  ASSERT_EQ(os_beneath_lstat(root_, "a/ln", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[256];
  // The result is the length of the target: the outside path plus the 7 characters of "/secret".
  EXPECT_EQ(os_beneath_readlink(root_, "a/ln", target, sizeof target), static_cast<int>(out_.size() + 7));
  // The string is built from a bare char pointer, so the text must come back terminated, which the
  // readlink system call does not do.
  EXPECT_EQ(std::string(target), out_ + "/secret");

  os_file_lstat_t a = {};
  a.uid = a.gid = 65534;
  a.mode = 0777;
  a.mtime = 1000000;
  // Permission bits of a link are not used on Linux, so the checks look at owner and time, and the
  // 0777 must not make the call fail.
  EXPECT_EQ(os_beneath_set_lstat(root_, "a/ln", &a), 0);
  EXPECT_EQ(Lstat(link).st_uid, 65534u);
  EXPECT_EQ(Lstat(link).st_mtime, 1000000);

  // A hard link to a link links the link.
  ASSERT_EQ(os_beneath_link(root_, "a/ln", "a/ln2"), 0);
  EXPECT_TRUE(S_ISLNK(Lstat(root_path_ + "/a/ln2").st_mode));

  // Removes the link to the directory without going into it; descending would delete the outside
  // files that the snapshot covers.
  EXPECT_EQ(os_beneath_rmtree(root_, "a/dl"), 0);
  EXPECT_EQ(os_beneath_unlink(root_, "a/ln", 0), 0);
  EXPECT_FALSE(PathExists(link));
  EXPECT_FALSE(PathExists(root_path_ + "/a/dl"));
  EXPECT_EQ(Snapshot(), before);
}

// An entry opened by its single name in a directory held below the root
// is the entry itself: its data is read, a link there is refused as the
// path open refuses it (ELOOP, the target untouched), and a name that is
// not one entry of that directory is refused before any open.
TEST_P(Beneath, EntryOpenedInAHeldDirectoryIsThatEntryAndNeverALink) {
  ASSERT_EQ(symlink((out_ + "/secret").c_str(), (root_path_ + "/a/b/ln").c_str()), 0);
  const std::vector<Look> before = Snapshot();
  // O_PATH gives a descriptor that serves as the starting point of a lookup but cannot itself be
  // read.
  const int dir = os_beneath_open_dir(root_, "a/b", O_PATH);
  ASSERT_GE(dir, 0);
  os_file_t *f = os_beneath_file_open_in(dir, "f", OS_PF_RO, "a/b/f");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Asks for 16 bytes and gets the 6 in the file; the zeroed rest of the buffer ends the string
  // for the next check.
  EXPECT_EQ(os_file_pread(f, buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "inside");
  os_file_close(f);
  // A leaf that is not one plain name gives EINVAL, even "../b/f", which would lead back to the
  // real file. "missing" is well formed, so it reaches the open and gives ENOENT.
  const struct {
    const char *leaf;
    int err;
  } cases[] = {
      {"ln", ELOOP}, {"missing", ENOENT}, {"", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"../b/f", EINVAL},
      {"x/f", EINVAL}, {nullptr, EINVAL},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.leaf != nullptr ? k.leaf : "(null)");
    errno = 0;
    EXPECT_EQ(os_beneath_file_open_in(dir, k.leaf, OS_PF_RO, "shown"), nullptr);
    EXPECT_EQ(errno, k.err);
  }
  // One character more than the longest name allowed.
  const std::string long_name(OS_BENEATH_NAME_MAX + 1, 'n');
  errno = 0;
  EXPECT_EQ(os_beneath_file_open_in(dir, long_name.c_str(), OS_PF_RO, "shown"), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  close(dir);
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(Beneath, PathsAreBytesSplitAtSlashOnly) {
  struct Case {
    const char *rel;
    int err;  // 0: created below the root as name
    // Null for the refused paths, so the loop has to move on before using it.
    const char *name;
  };
  const Case cases[] = {
      {"a\\b", 0, "a\\b"},
      {"\\..", 0, "\\.."},
      {"..\\..\\outside\\new", 0, "..\\..\\outside\\new"},
      {"a//b/./g", 0, "a/b/g"},
      {"/a/h", 0, "a/h"},  // a leading "/" is the root, never the system's
      {"../outside/new", EXDEV, nullptr},
      {"a/../../outside/new", EXDEV, nullptr},
      {"", EINVAL, nullptr},
      {"/", EINVAL, nullptr},
  };
  const std::vector<Look> before = Snapshot();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rel);
    errno = 0;
    // O_EXCL makes each accepted path prove that it created a new file. Empty and "." components
    // drop out, so "a//b/./g" makes a/b/g, while "a/../../outside/new" climbs one level above the
    // root and gives EXDEV. Backslashes are ordinary bytes, so a path made of them and dots is one
    // file name directly in the root.
    const int fd = os_beneath_open(root_, c.rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(S_ISREG(Lstat(root_path_ + "/" + c.name).st_mode));
  }
  EXPECT_EQ(Snapshot(), before);
  std::string long_name(OS_BENEATH_NAME_MAX + 1, 'n');
  errno = 0;
  EXPECT_EQ(os_beneath_mkdir(root_, long_name.c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_P(Beneath, EntryOperationsWorkBelowTheRoot) {
  ASSERT_EQ(os_beneath_mkdir(root_, "a/d", 0700), 0);
  ASSERT_EQ(os_beneath_mkdir(root_, "a/d/e", 0700), 0);
  // The last argument is the name that the handle reports and need not match the path opened, as
  // the check below shows.
  os_file_t *f = os_beneath_file_open(root_, "a/d/e/file", OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC, "shown");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(os_file_get_name(f), "shown");
  EXPECT_EQ(os_file_pwrit(f, "data", 4, 0), 4);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(ReadFile(root_path_ + "/a/d/e/file"), "data");
  ASSERT_EQ(os_beneath_mknod(root_, "a/d/fifo", S_IFIFO | 0640, 0), 0);
  EXPECT_TRUE(S_ISFIFO(Lstat(root_path_ + "/a/d/fifo").st_mode));
  ASSERT_EQ(os_beneath_symlink(root_, "../../../outside", "a/d/e/out"), 0);
  ASSERT_EQ(os_beneath_link(root_, "a/d/e/file", "a/d/hard"), 0);
  // A count of 2 shows that both names share one inode. The rename then moves the second name out
  // of the directory that is removed later.
  EXPECT_EQ(Lstat(root_path_ + "/a/d/hard").st_nlink, 2u);
  ASSERT_EQ(os_beneath_rename(root_, "a/d/hard", "a/hard"), 0);

  os_file_lstat_t a = {};
  a.uid = 65534;
  a.gid = 65534;
  // 0750 plus the set-user-ID and set-group-ID bits, which must still be there after the same call
  // has set the owner. The mask 07777 below drops the file type bits.
  a.mode = 06750;
  a.atime = 1000;
  a.mtime = 2000;
  ASSERT_EQ(os_beneath_set_lstat(root_, "a/d", &a), 0);
  const struct stat st = Lstat(root_path_ + "/a/d");
  EXPECT_EQ(st.st_mode & 07777, 06750u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mtime, 2000);

  const int dfd = os_beneath_open_dir(root_, "a/d", O_RDONLY);
  ASSERT_GE(dfd, 0);
  struct stat ds;
  EXPECT_EQ(fstat(dfd, &ds), 0);
  // Equal inode numbers show that the descriptor refers to a/d itself.
  EXPECT_EQ(ds.st_ino, st.st_ino);
  close(dfd);
  char leaf[OS_BENEATH_NAME_MAX + 1];
  // Gives a descriptor for the directory above the last component and copies that component to
  // leaf, which has room for the longest name and its terminator.
  const int pfd = os_beneath_open_parent(root_, "a/d/e/file", leaf);
  ASSERT_GE(pfd, 0);
  EXPECT_STREQ(leaf, "file");
  close(pfd);

  // The tree goes whole, the link inside it as a link.
  const std::vector<Look> before = Snapshot();
  ASSERT_EQ(os_beneath_rmtree(root_, "a/d"), 0);
  EXPECT_FALSE(PathExists(root_path_ + "/a/d"));
  // This name shares the inode of the removed a/d/e/file, so the data lives on after the other
  // name is gone.
  EXPECT_EQ(ReadFile(root_path_ + "/a/hard"), "data");
  EXPECT_EQ(Snapshot(), before);
  errno = 0;
  // Removing a tree that is already gone is an error and not a quiet success.
  EXPECT_EQ(os_beneath_rmtree(root_, "a/d"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Extended attributes of an entry below the root, its own and not its
// target's when it is a link.
TEST_P(Beneath, ExtendedAttributesOfTheEntryItself) {
  if (!UserXattrsWork(dir_)) GTEST_SKIP() << "no user extended attributes on this file system: " << strerror(errno);
  ASSERT_EQ(os_beneath_lsetxattr(root_, "a/b/f", "user.k", "value", 5, PL_XATTR_CREATE_OR_REPLACE), 0);
  char buf[16] = {};
  EXPECT_EQ(os_beneath_lgetxattr(root_, "a/b/f", "user.k", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "value");
  // Read again through the system call and the full path, so that a set and a get agreeing on a
  // wrong file would be noticed.
  EXPECT_EQ(lgetxattr((root_path_ + "/a/b/f").c_str(), "user.k", buf, sizeof buf), 5);
  // A link named last is not followed: user attributes on a link are
  // refused by the kernel, and the target keeps nothing new.
  ASSERT_EQ(symlink((out_ + "/secret").c_str(), (root_path_ + "/a/ln").c_str()), 0);
  EXPECT_EQ(os_beneath_lsetxattr(root_, "a/ln", "user.k", "x", 1, PL_XATTR_CREATE_OR_REPLACE), -1);
  EXPECT_EQ(getxattr((out_ + "/secret").c_str(), "user.k", buf, sizeof buf), -1);
}

// The lambda supplies the readable suffix of each test name. The automatic mode is shown as
// "Openat2" because SetUp skips it on a kernel without that call.
INSTANTIATE_TEST_SUITE_P(Modes, Beneath, ::testing::Values(OS_BENEATH_AUTO, OS_BENEATH_WALK),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param == OS_BENEATH_WALK ? "Walk" : "Openat2");
                         });

}  // namespace
}  // namespace os_beneath_test
