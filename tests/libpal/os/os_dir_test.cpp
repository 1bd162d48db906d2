/*
 * Exercises the directory reader against real temporary trees. A test builds entries of known
 * kinds, opens the directory by one of the open calls, drains os_readdir and compares the type
 * word, link text, attribute text and position with the layout or with lstat. The type word holds
 * 1 for a directory, 2 for a regular file or 3 for another kind in its low bits, with flags such
 * as 0x100 for a link above them. The last tests query single paths without a handle. Cases that
 * need privileges or a file system feature either skip, fail or run as another user.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_dir.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Access times in the future are not touched by reading (relatime), so the
// records and a later lstat agree on them.
void freeze_atimes(const std::string &dir) {
  // ts[0] is the access time and ts[1] the modification time, which UTIME_OMIT leaves alone.
  // Setting a time moves ctime to now, and relatime refreshes an atime that is not later than
  // mtime and ctime; one hour ahead stays above both.
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += 3600;
  ts[1].tv_nsec = UTIME_OMIT;
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  // The directory was stamped first, so reading it here does not move its atime again. The loop
  // also meets "." and "..", so the parent is stamped too, and a link is stamped itself rather
  // than its target.
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *de = readdir(d))
    utimensat(dirfd(d), de->d_name, ts, AT_SYMLINK_NOFOLLOW);
  closedir(d);
}

// Offers path() and "/" like TempDir for a directory inside one. It holds just the string: nothing
// is created or removed on disk.
struct SubDir {
  std::string dir;
  const std::string &path() const { return dir; }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

// Copies of the two fields the tests compare, taken while the handle is open so that they outlive
// os_closedir.
struct Entry {
  uint32_t type;
  std::string link;
};

// name -> (type, link) of every entry os_readdir gives.
std::map<std::string, Entry> read_all(const std::string &dir, const char *pattern, uint32_t flags) {
  std::map<std::string, Entry> out;
  os_dir_t *d = os_opendir_ex(dir.c_str(), pattern, flags);
  EXPECT_NE(d, nullptr) << dir;
  if (d == nullptr) return out;
  while (os_dirent_t *e = os_readdir(d)) out[e->name] = {e->st.type, e->link};
  // The loop ends on a null record; errno of 0 at that point marks a normal end rather than a
  // failed read.
  EXPECT_EQ(errno, 0);
  os_closedir(d);
  return out;
}

}  // namespace

TEST(OsDir, EntriesCarryTheirTypeAndExactStat) {
  // One level down, so that ".." is a directory of the test's own.
  TempDir top;
  ASSERT_EQ(mkdir((top / "w").c_str(), 0755), 0);
  SubDir t{top / "w"};
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0750), 0);
  WriteFile(t / "file", "hello");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  // Making a device node needs CAP_MKNOD, and the assertion makes the test fail, not skip, where
  // that is missing.
  ASSERT_EQ(mknod((t / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::string sock = t / "sock";
  // Strictly less, because the memcpy below also copies the terminating NUL: a path as long as
  // sun_path would be one byte too many.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof sa), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"l_dir -> sub", "l_file -> file", "l_fifo -> fifo", "l_broken -> missing",
                                  "l_abs -> /etc"}));

  // For a link the low bits come from its target: l_dir is 0x100 + 1 = 0x101 and l_fifo 0x100 + 3
  // = 0x103. A missing target counts as a regular file, so l_broken is 0x102. The table must name
  // each entry of the directory, "." and ".." included.
  struct Case {
    const char *name;
    uint32_t type;  // sparse flag ignored: it depends on the file system for links
    const char *link;
  } cases[] = {
      {".", 1, ""},          {"..", 1, ""},        {"sub", 1, ""},        {"file", 2, ""},
      {"fifo", 3, ""},       {"chr", 3, ""},       {"sock", 3, ""},       {"l_dir", 0x101, "sub"},
      {"l_file", 0x102, "file"}, {"l_fifo", 0x103, "fifo"}, {"l_broken", 0x102, "missing"},
      {"l_abs", 0x101, "/etc"},
  };
  // Both levels are stamped after the last entry is made and before the listing starts; ".." is
  // compared with lstat as well, so the parent needs it too.
  freeze_atimes(top.path());
  freeze_atimes(t.path());
  os_dir_t *d = os_opendir(t.path().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(os_dir_get_path(d)), t.path());
  std::set<std::string> seen;
  while (os_dirent_t *e = os_readdir(d)) {
    seen.insert(e->name);
    const Case *c = nullptr;
    for (const Case &k : cases)
      if (strcmp(k.name, e->name) == 0) c = &k;
    ASSERT_NE(c, nullptr) << e->name;
    EXPECT_EQ(e->st.type & ~OS_FILE_FLAG_SPARSE, c->type) << e->name;
    EXPECT_STREQ(e->link, c->link) << e->name;
    EXPECT_EQ(e->extra, nullptr);
    EXPECT_TRUE(StatMatchesLstat(e->st, t / e->name));
  }
  EXPECT_EQ(errno, 0);
  // Names outside the table have already failed above, so equal counts mean that all 12 cases were
  // met. The set drops repeats while os_telldir counts records, so the next check also fails if a
  // name came twice.
  EXPECT_EQ(seen.size(), sizeof cases / sizeof cases[0]);
  EXPECT_EQ(os_telldir(d), seen.size());
  os_closedir(d);
  close(s);
}

TEST(OsDir, FlagsJoinLinksMarkSubdirsAndAddAttributes) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"has/", "has/inner/", "hasnot/", "hasnot/f", "hasnot/link_to_dir -> ../has",
                                  "rel -> has/inner", "abs -> /abs/x"}));

  // Indexing the map with a name that was not listed adds an Entry of type 0, so a lost entry
  // shows up as a failed type check.
  auto plain = read_all(t.path(), nullptr, 0);
  EXPECT_EQ(plain["has"].type, 1u);
  EXPECT_EQ(plain["rel"].link, "has/inner");

  auto e = read_all(t.path(), nullptr, OS_DIR_LINK_REL | OS_DIR_HAS_SUBDIR);
  EXPECT_EQ(e["has"].type, 1u | OS_FILE_FLAG_HAS_SUBDIR);
  EXPECT_EQ(e["hasnot"].type, 1u);  // a link to a directory does not count
  // A relative target is joined to the path of the opened directory; an absolute one, checked
  // next, stays as it is.
  EXPECT_EQ(e["rel"].link, t / "has/inner");
  EXPECT_EQ(e["abs"].link, "/abs/x");
  EXPECT_EQ(e["rel"].type & ~OS_FILE_FLAG_SPARSE, 0x101u);
}

TEST(OsDir, XattrFlagFillsTheAttributeText) {
  TempDir t;
  WriteFile(t / "a");
  WriteFile(t / "b");
  if (lsetxattr((t / "a").c_str(), "user.k", "vvv", 3, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  os_dir_t *d = os_opendir_ex(t.path().c_str(), "a|b", OS_DIR_XATTR);
  ASSERT_NE(d, nullptr);
  // A null extra is stored as "(null)", which keeps an entry without attributes apart from one
  // with an empty text.
  std::map<std::string, std::string> extra;
  while (os_dirent_t *e = os_readdir(d)) extra[e->name] = e->extra ? e->extra : "(null)";
  os_closedir(d);
  // Tab-separated fields: attribute name, X, length of the value in bytes (3 for "vvv") and 16 hex
  // digits, closed by a newline.
  EXPECT_EQ(extra["a"], "user.k\tX\t3\td9904b1f95578c99\n");
  EXPECT_EQ(extra["b"], "(null)");
}

// The summary is read in the directory that was opened: one swapped for a
// link to another tree after the open (as a writer inside a served tree
// may do between the listing's readdir and its attribute reads) never
// lends its entries' attributes. NO_TRUSTED leaves out trusted.* names.
TEST(OsDir, AttributeSummaryIsReadInTheOpenedDirectoryEvenAfterItsPathWasSwappedForALink) {
  struct Case {
    const char *what;
    bool beneath;
    uint32_t flags;
  } cases[] = {
      {"by path", false, OS_DIR_XATTR},
      {"below a root", true, OS_DIR_XATTR},
      {"below a root, no trusted", true, OS_DIR_XATTR | OS_DIR_NO_TRUSTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_TRUE(MakeTree(t.path(), {"in/", {"in/f", "i"}, "out/", {"out/f", "o"}}));
    if (lsetxattr((t / "in/f").c_str(), "user.k", "inside", 6, 0) != 0)
      GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    // The two values differ in length, 6 bytes inside and 14 outside, so the length field alone
    // tells which file was read.
    ASSERT_EQ(0, lsetxattr((t / "out/f").c_str(), "user.k", "outside secret", 14, 0));
    // Setting a trusted.* name takes privilege. A refusal is no failure here; it is remembered,
    // and the last check then expects the name to be absent.
    const bool trusted = lsetxattr((t / "in/f").c_str(), "trusted.t", "x", 1, 0) == 0;
    const int root = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    os_dir_t *d = c.beneath ? os_opendir_beneath(root, "in", (t / "in").c_str(), nullptr, c.flags)
                            : os_opendir_ex((t / "in").c_str(), nullptr, c.flags);
    ASSERT_NE(d, nullptr);
    // The swap must come after the open and before the first read: from here on the path "in"
    // leads to "out", while the handle still stands for the renamed directory.
    ASSERT_EQ(0, rename((t / "in").c_str(), (t / "in.old").c_str()));
    ASSERT_EQ(0, symlink("out", (t / "in").c_str()));
    std::string extra = "(none)";
    while (os_dirent_t *e = os_readdir(d))
      if (strcmp(e->name, "f") == 0) extra = e->extra != nullptr ? e->extra : "(null)";
    os_closedir(d);
    close(root);
    EXPECT_NE(extra.find("user.k\tX\t6\t"), std::string::npos) << extra;
    EXPECT_EQ(extra.find("\t14\t"), std::string::npos) << extra;
    // Both sides must agree: the trusted name appears exactly when it could be set and the flags
    // do not exclude it. In the third case the left side is false even for a privileged run.
    EXPECT_EQ(trusted && !(c.flags & OS_DIR_NO_TRUSTED), extra.find("trusted.t\tX\t1\t") != std::string::npos)
        << extra;
  }
}

TEST(OsDir, PatternFiltersNamesButIndexCountsAll) {
  TempDir t;
  for (const char *n : {"a.txt", "b.log", "c.txt", "alpha"}) WriteFile(t / n);
  // Alternatives are separated by "|". Here a.txt fits both, alpha just the second, and b.log
  // neither.
  os_dir_t *d = os_opendir_match(t.path().c_str(), "*.txt|a*");
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  while (os_dirent_t *e = os_readdir(d)) names.insert(e->name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "alpha", "c.txt"}));
  EXPECT_EQ(os_telldir(d), 6u);  // four files, "." and ".."
  os_closedir(d);
}

TEST(OsDir, SparseFlagFollowsAllocatedBlocks) {
  TempDir t;
  int fd = open((t / "big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Growing a file by ftruncate writes no data, so it has a size of 1 GiB with next to no blocks
  // behind it.
  ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
  close(fd);
  WriteFile(t / "empty");
  WriteFile(t / "full", std::string(8192, 'x'));
  auto e = read_all(t.path(), "big|empty|full", 0);
  EXPECT_EQ(e["big"].type, 2u | OS_FILE_FLAG_SPARSE);
  // An empty file has no data blocks either, but a size of 0 needs none, so the flag stays off.
  EXPECT_EQ(e["empty"].type, 2u);
  EXPECT_EQ(e["full"].type, 2u);
}

TEST(OsDir, OpeningALinkOpensItsTargetAndFailuresGiveNull) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"real/", "real/inside", "via -> real"}));
  os_dir_t *d = os_opendir((t / "via").c_str());
  ASSERT_NE(d, nullptr);
  // The handle reports the resolved path, not the link it was opened by.
  EXPECT_EQ(std::string(os_dir_get_path(d)), t / "real");
  os_closedir(d);
  EXPECT_EQ(read_all(t / "via", "inside", OS_DIR_LINK_REL).count("inside"), 1u);

  WriteFile(t / "file");
  struct Case {
    std::string path;
    int eno;
  } cases[] = {{t / "missing", ENOENT}, {t / "file", ENOTDIR}, {std::string(5000, 'x'), ENAMETOOLONG}};
  LogCapture cap;
  for (const Case &c : cases) {
    // Cleared for each case, so that the code left by the case before cannot satisfy the check.
    // The 5000-character path is beyond the system's limit of 4096.
    errno = 0;
    EXPECT_EQ(os_opendir(c.path.c_str()), nullptr);
    EXPECT_EQ(errno, c.eno) << c.path.substr(0, 60);
  }
}

TEST(OsDir, SeekForwardReadsAndBackwardReopensThePath) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"d/", "d/1", "d/2", "d/3"}));
  os_dir_t *d = os_opendir((t / "d").c_str());
  ASSERT_NE(d, nullptr);
  // Five records: three files, "." and "..". Their order is up to the file system, so it is
  // recorded once and the seeks are checked against it.
  std::string order[5];
  for (int i = 0; i < 5; i++) order[i] = os_readdir(d)->name;
  EXPECT_EQ(os_readdir(d), nullptr);

  EXPECT_EQ(os_seekdir(d, 2), 0);
  EXPECT_EQ(os_telldir(d), 2u);
  EXPECT_EQ(os_readdir(d)->name, order[2]);
  // The read above moved the position from 2 to 3, so this seek goes forward and passes over one
  // record.
  EXPECT_EQ(os_seekdir(d, 4), 0);
  EXPECT_EQ(os_readdir(d)->name, order[4]);
  EXPECT_EQ(os_seekdir(d, 9), 0);  // past the end: stops there
  // The position asked for is kept, although the directory has just 5 records.
  EXPECT_EQ(os_telldir(d), 9u);
  EXPECT_EQ(os_readdir(d), nullptr);

  // Going back reopens by path: with the directory moved away that fails,
  // while seeking to where the handle already is reads nothing.
  ASSERT_EQ(rename((t / "d").c_str(), (t / "moved").c_str()), 0);
  EXPECT_EQ(os_seekdir(d, 9), 0);
  EXPECT_EQ(os_seekdir(d, 0), -1);
  ASSERT_EQ(rename((t / "moved").c_str(), (t / "d").c_str()), 0);
  // The failed seek leaves the handle usable: once the path is back, the same call works.
  EXPECT_EQ(os_seekdir(d, 0), 0);
  EXPECT_EQ(os_readdir(d)->name, order[0]);
  os_closedir(d);
}

namespace {

// Searchable but not readable for others: names are listed, but lstat of
// the entries needs search permission on "locked/inner".
int readdir_without_search_permission(void *arg) {
  const std::string &dir = *static_cast<std::string *>(arg);
  os_dir_t *d = os_opendir(dir.c_str());
  // The result is a code, not a gtest check: 10 the open failed, 3 "f" was not seen exactly once,
  // 1 its record was wrong, 2 the listing ended with an error, 0 pass.
  if (d == nullptr) return 10;
  int bad = 0;
  int seen = 0;
  while (os_dirent_t *e = os_readdir(d)) {
    if (strcmp(e->name, "f") != 0) continue;
    seen++;
    // A failed stat does not end the listing: the record comes with its name, type 0 and inode 0,
    // and errno says why. At the end of the loop errno has to be 0 again.
    if (e->st.type != 0 || errno != EACCES || e->st.ino != 0) bad = 1;
  }
  if (errno != 0) bad = 2;
  os_closedir(d);
  return seen == 1 ? bad : 3;
}

}  // namespace

TEST(OsDir, EntryThatCannotBeStatedKeepsOnlyItsName) {
  TempDir t;
  // Others need search permission on the temporary directory to get as far as "locked".
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  std::string dir = t / "locked";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/f");
  ASSERT_EQ(chmod(dir.c_str(), 0744), 0);  // read without search for others
  EXPECT_EQ(RunAsNobody(readdir_without_search_permission, &dir), 0);
}

TEST(OsDir, UnknownModeIsLoggedAndCountsAsRegular) {
  TempDir t;
  WriteFile(t / "f");
  os_dir_t *d = os_opendir_match(t.path().c_str(), "f");
  ASSERT_NE(d, nullptr);
  // Reads one record first, because the log message names the current item of the handle.
  ASSERT_NE(os_readdir(d), nullptr);
  LogCapture cap;
  // All the file type bits are set, which matches no known type. The FIFO mode below is known and
  // must add no second log line.
  EXPECT_EQ(get_file_type(d, 0170000), 2u);
  EXPECT_EQ(get_file_type(d, S_IFIFO | 0644), 3u);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "dir=[" + t.path() + "] item=[f] unrecognized mode 0xf000\n");
  os_closedir(d);
}

TEST(OsLdirent, DescribesOneObjectWithoutFollowingIt) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"d/", "d/sub/", "l -> d"}));
  freeze_atimes(t.path());
  os_dirent_t e;
  // The fill makes a field that the call leaves unset visible in the comparisons. extra starts
  // null and has to stay so, since no call here asks for attributes.
  memset(&e, 0x55, sizeof e);
  e.extra = nullptr;

  ASSERT_EQ(os_ldirent((t / "d/").c_str(), OS_DIR_HAS_SUBDIR, &e), 0);
  // The trailing "/" of the path is not part of the name.
  EXPECT_STREQ(e.name, "d");
  EXPECT_EQ(e.st.type, 1u | OS_FILE_FLAG_HAS_SUBDIR);
  EXPECT_STREQ(e.link, "");
  EXPECT_TRUE(StatMatchesLstat(e.st, t / "d"));

  ASSERT_EQ(os_ldirent((t / "d/sub").c_str(), OS_DIR_HAS_SUBDIR, &e), 0);
  EXPECT_EQ(e.st.type, 1u);

  ASSERT_EQ(os_ldirent((t / "l").c_str(), 0, &e), 0);
  // os_readdir gives 0x101 for such a link to a directory; here the low bits stay at 2.
  EXPECT_EQ(e.st.type, 0x102u);  // the target is not examined
  EXPECT_STREQ(e.link, "d");
  ASSERT_EQ(os_ldirent((t / "l").c_str(), OS_DIR_LINK_REL, &e), 0);
  EXPECT_EQ(std::string(e.link), t / "d");
  EXPECT_EQ(e.extra, nullptr);

  EXPECT_EQ(os_ldirent((t / "none").c_str(), 0, &e), -1);
  EXPECT_EQ(errno, ENOENT);

  // A trailing backslash is part of the name: "d\" is its own entry.
  WriteFile(t / "d\\", "xy");
  ASSERT_EQ(os_ldirent((t / "d\\").c_str(), 0, &e), 0);
  EXPECT_STREQ(e.name, "d\\");
  EXPECT_EQ(e.st.type, 2u);
  EXPECT_TRUE(StatMatchesLstat(e.st, t / "d\\"));
  // Asked before the file exists: the call must fail for this very name, then succeed once it is
  // made.
  ASSERT_EQ(os_ldirent((t / "d/a\\b").c_str(), 0, &e), -1);
  WriteFile(t / "d/a\\b", "z");
  ASSERT_EQ(os_ldirent((t / "d/a\\b").c_str(), 0, &e), 0);
  EXPECT_STREQ(e.name, "a\\b");
}

// Three answers: 1 with at least one real subdirectory, 0 without, -1 when the path is missing or
// is no directory. The link c/l to a directory leaves "c" at 0.
TEST(OsDirIsHasSubdir, CountsOnlyRealSubdirectories) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"a/", "a/b/", "c/", "c/f", "c/l -> ../a"}));
  EXPECT_EQ(os_dir_is_has_subdir((t / "a").c_str()), 1);
  EXPECT_EQ(os_dir_is_has_subdir((t / "c").c_str()), 0);
  EXPECT_EQ(os_dir_is_has_subdir((t / "a/b").c_str()), 0);
  EXPECT_EQ(os_dir_is_has_subdir((t / "none").c_str()), -1);
  EXPECT_EQ(os_dir_is_has_subdir((t / "c/f").c_str()), -1);
}

TEST(OsIsDir, FollowsLinks) {
  TempDir t;
  WriteFile(t / "f");
  // The link leads to the directory that holds it, so it is answered with 1 like that directory.
  ASSERT_EQ(symlink(".", (t / "l").c_str()), 0);
  struct Case {
    std::string path;
    int ret;
  } cases[] = {{t.path(), 1}, {t / "l", 1}, {t / "f", 0}, {t / "none", -1}};
  for (const Case &c : cases) EXPECT_EQ(os_is_dir(c.path.c_str()), c.ret) << c.path;
}
