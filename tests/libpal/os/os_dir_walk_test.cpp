/*
 * Drives the directory walks, the tree removal and the cleanup of old files over real trees. For
 * the walks, a callback turns events into text, and a test compares the list with the expected
 * one. The sorted walk goes level by level and closes with an END event carrying the number of
 * dropped directories; the unsorted one sends no END, and its item order is left to the system.
 * Parts that need another user or a private mount run through helpers that report an integer code,
 * because their checks cannot use gtest assertions directly.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Records the events of a walk as text, dir paths relative to the root.
struct Recorder {
  // Must be the same string that is handed to the walk, since rel() cuts it off the front of each
  // directory path.
  std::string root;
  std::vector<std::string> events;
  std::set<std::string> skip;  // ITEM names answered with -3
  // Starts at the largest value, so a 0 read later proves that an END event delivered it.
  uint64_t dropped = ~0ull;
  int ends = 0;
  bool check_stat = false;
  int stat_mismatch = 0;
  std::vector<std::string> extras;

  // Expects dir to begin with root: with root "/t/x", the path "/t/x/a" becomes "root/a".
  std::string rel(const char *dir) const {
    std::string d(dir);
    return d == root ? "root" : "root" + d.substr(root.size());
  }

  // The callback given to the walks, with the Recorder as user. What entry points to depends on
  // the event: a directory record for ITEM, a 64-bit count for END. Returning 0 goes on, and
  // OS_LSDIR_SKIP for an ITEM keeps that directory from being entered.
  static int fn(const char *dir, int event, int verr, const void *entry, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    const os_dirent_t *e = static_cast<const os_dirent_t *>(entry);
    switch (event) {
      case OS_LSDIR_ENTER: r->events.push_back("ENTER " + r->rel(dir)); break;
      case OS_LSDIR_OPEN_ERR: r->events.push_back("OPEN_ERR " + r->rel(dir) + " " + std::to_string(verr)); break;
      // The error is added when it is not 0, so a failed LEAVE differs from the plain text the
      // tests expect.
      case OS_LSDIR_LEAVE: r->events.push_back("LEAVE " + r->rel(dir) + (verr ? " " + std::to_string(verr) : "")); break;
      case OS_LSDIR_END:
        r->ends++;
        r->dropped = *static_cast<const uint64_t *>(entry);
        // END belongs to no directory. A path given with it adds a line that no expected list has.
        if (dir != nullptr) r->events.push_back("END with dir");
        break;
      case OS_LSDIR_ITEM: {
        r->events.push_back("ITEM " + std::string(e->name));
        if (e->extra) r->extras.push_back(std::string(e->name) + ":" + e->extra);
        // Meant for trees of plain files and directories: a link, an attribute text or a flag bit
        // in the type counts as a mismatch.
        if (r->check_stat) {
          // The type is checked after the mode matched lstat's.
          if (!StatMatchesLstat(e->st, std::string(dir) + "/" + e->name) ||
              e->st.type != (S_ISDIR(e->st.mode) ? 1u : 2u) || e->link[0] != '\0' || e->extra != nullptr)
            r->stat_mismatch++;
        }
        // Answered after the event is recorded, so a skipped directory still has its ITEM line.
        if (r->skip.count(e->name)) return OS_LSDIR_SKIP;
        break;
      }
    }
    return 0;
  }
};

// The tree of the documented example.
::testing::AssertionResult example_tree(const std::string &root) {
  // A trailing "/" makes a directory, and a pair gives a file with its content. The creation order
  // b, a, z.txt, c.txt differs from the sorted order.
  return MakeTree(root, {"b/", "a/", {"z.txt", "zz"}, "c.txt", "a/x"});
}

}  // namespace

TEST(OsLsdirSort, VisitsLevelByLevelSubdirsFirstEachSortedByName) {
  TempDir t;
  ASSERT_TRUE(example_tree(t.path()));
  Recorder r;
  r.root = t.path();
  r.check_stat = true;
  EXPECT_EQ(os_lsdir_iterative_sort(t.path().c_str(), 0, Recorder::fn, &r), 0);
  // All items of a directory come between its ENTER and LEAVE, directories before the rest; "a" is
  // entered after the root has been left, so "x" follows z.txt.
  std::vector<std::string> want = {"ENTER root", "ITEM a",     "ITEM b",       "ITEM c.txt",
                                   "ITEM z.txt", "LEAVE root", "ENTER root/a", "ITEM x",
                                   "LEAVE root/a", "ENTER root/b", "LEAVE root/b"};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(r.stat_mismatch, 0);
}

// Flag bits above the type must not change which entries are walked into:
// a directory marked as holding subdirectories is still one, a link to a
// directory and a sparse file are other entries.
TEST(OsLsdirSort, FlaggedEntriesKeepTheirPlaceInTheWalk) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"p/", "p/q/", "l -> p"}));
  int fd = open((t / "s").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  struct Seen {
    std::string root;
    std::vector<std::string> events;
  } seen;
  seen.root = t.path();
  // The lambda captures nothing, as it has to convert to a plain function pointer; its state
  // travels through user. Events other than ITEM and END are written as their number, 0 for
  // entering and 3 for leaving.
  auto fn = [](const char *dir, int event, int, const void *entry, void *user) -> int {
    Seen *s = static_cast<Seen *>(user);
    const os_dirent_t *e = static_cast<const os_dirent_t *>(entry);
    std::string line;
    if (event == OS_LSDIR_ITEM) {
      // Whether a short link holds data blocks depends on the file system.
      uint32_t t = e->link[0] != '\0' ? e->st.type & ~OS_FILE_FLAG_SPARSE : e->st.type;
      char type[16];
      snprintf(type, sizeof type, "0x%x", t);
      line = std::string("ITEM ") + e->name + " " + type + " [" + e->link + "]";
    } else if (event == OS_LSDIR_END) {
      line = "END " + std::to_string(*static_cast<const uint64_t *>(entry));
    } else {
      line = std::to_string(event) + " " + std::string(dir).substr(s->root.size());
    }
    s->events.push_back(line);
    return 0;
  };
  os_lsdir_iterative_sort(t.path().c_str(), OS_DIR_HAS_SUBDIR | OS_DIR_LINK_REL, fn, &seen);
  // p is 1 with 0x1000 for holding q; l is 1 with 0x100 for a link; s is 2 with 0x400 for being
  // sparse; q is empty and stays 1. Just p and q are entered, although l points to a directory and
  // p's type is not a bare 1.
  std::vector<std::string> want = {"0 ",
                                   "ITEM p 0x1001 []",
                                   "ITEM l 0x101 [" + t.path() + "/p]",
                                   "ITEM s 0x402 []",
                                   "3 ",
                                   "0 /p",
                                   "ITEM q 0x1 []",
                                   "3 /p",
                                   "0 /p/q",
                                   "3 /p/q",
                                   "END 0"};
  EXPECT_EQ(seen.events, want);
}

TEST(OsLsdirSort, OrderIsByteOrderAcrossLevels) {
  TempDir t;
  // Upper case sorts before lower case; "a b" before "a-b" before "a.b".
  ASSERT_TRUE(MakeTree(t.path(), {"p/", "B/", "a/", "p/2/", "p/10/", "B/q/", "a/Z/", "a.b", "a-b", "a b", "A"}));
  Recorder r;
  r.root = t.path();
  os_lsdir_iterative_sort(t.path().c_str(), 0, Recorder::fn, &r);
  // Directories come first, so "p" precedes "A". Names compare byte by byte, which puts "10"
  // before "2". The next level follows the order of the parents: B/q, a/Z, then p/10 and p/2.
  std::vector<std::string> want = {
      "ENTER root",   "ITEM B",       "ITEM a",       "ITEM p",       "ITEM A",       "ITEM a b",
      "ITEM a-b",     "ITEM a.b",     "LEAVE root",   "ENTER root/B", "ITEM q",       "LEAVE root/B",
      "ENTER root/a", "ITEM Z",       "LEAVE root/a", "ENTER root/p", "ITEM 10",      "ITEM 2",
      "LEAVE root/p", "ENTER root/B/q", "LEAVE root/B/q", "ENTER root/a/Z", "LEAVE root/a/Z",
      "ENTER root/p/10", "LEAVE root/p/10", "ENTER root/p/2", "LEAVE root/p/2"};
  EXPECT_EQ(r.events, want);
}

TEST(OsLsdirSort, SkipAnswerKeepsTheDirectoryOutButItsItemIsDelivered) {
  TempDir t;
  ASSERT_TRUE(example_tree(t.path()));
  Recorder r;
  r.root = t.path();
  r.skip = {"a", "c.txt"};  // -3 for a file means nothing
  os_lsdir_iterative_sort(t.path().c_str(), 0, Recorder::fn, &r);
  // No line for "x": leaving out "a" leaves out what is below it, while "b" is entered as usual.
  std::vector<std::string> want = {"ENTER root",   "ITEM a", "ITEM b", "ITEM c.txt", "ITEM z.txt", "LEAVE root",
                                   "ENTER root/b", "LEAVE root/b"};
  EXPECT_EQ(r.events, want);
}

TEST(OsLsdirSort, LinksAreOtherEntriesAndNeverEntered) {
  TempDir outside;
  WriteFile(outside / "secret");
  TempDir t;
  // d/ext leads out of the tree and d/up back to its root, so a walk that followed links would
  // list the outside file or go round in circles.
  ASSERT_TRUE(MakeTree(t.path(), {"d/", "d/ext -> " + outside.path(), "d/up -> .."}));
  struct Seen {
    uint32_t ext_type = 0;
    std::string ext_link;
    int items = 0;
  } seen;
  auto fn = [](const char *, int event, int, const void *entry, void *user) -> int {
    Seen *s = static_cast<Seen *>(user);
    const os_dirent_t *e = static_cast<const os_dirent_t *>(entry);
    if (event != OS_LSDIR_ITEM) return 0;
    s->items++;
    if (strcmp(e->name, "ext") == 0) {
      s->ext_type = e->st.type & ~OS_FILE_FLAG_SPARSE;
      s->ext_link = e->link;
    }
    return 0;
  };
  os_lsdir_iterative_sort(t.path().c_str(), 0, fn, &seen);
  EXPECT_EQ(seen.ext_type, 0x101u);
  EXPECT_EQ(seen.ext_link, outside.path());
  EXPECT_EQ(seen.items, 3);  // d, ext, up: "secret" is never reached
}

TEST(OsLsdirSort, RootThatIsALinkIsWalkedThroughIt) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"real/", "real/f", "via -> real"}));
  Recorder r;
  // The walk reports directories under the path it was given: "ENTER root" is recorded just when
  // dir equals this link path, not the path of its target.
  r.root = t / "via";
  os_lsdir_iterative_sort(r.root.c_str(), 0, Recorder::fn, &r);
  EXPECT_EQ(r.events, (std::vector<std::string>{"ENTER root", "ITEM f", "LEAVE root"}));
}

TEST(OsLsdirSort, AttributeTextsReachTheCallback) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"f", "d/"}));
  if (lsetxattr((t / "f").c_str(), "user.a", "12", 2, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  // An empty value is still an attribute: its line is expected with length 0.
  ASSERT_EQ(lsetxattr((t / "d").c_str(), "user.b", "", 0, 0), 0);
  Recorder r;
  r.root = t.path();
  os_lsdir_iterative_sort(t.path().c_str(), OS_DIR_XATTR, Recorder::fn, &r);
  EXPECT_EQ(r.extras, (std::vector<std::string>{"d:user.b\tX\t0\tef46db3751d8e999\n", "f:user.a\tX\t2\t5460f49adbe7aba2\n"}));
}

namespace {

// Makes `depth` nested directories named by 250 'n's below root, without
// ever passing a path longer than the system accepts.
void make_deep(const std::string &root, int depth) {
  // A name may have up to 255 bytes, so 250 is valid by itself; just the sum of the levels gets
  // too long.
  std::string name(250, 'n');
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // Closed before the result is checked, so one descriptor is held at a time whatever the depth,
    // also when the openat failed.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

// Removes a tree made of directories alone, going from descriptor to descriptor so that the length
// of the full path does not matter. Children go first, as a directory must be empty before
// unlinkat with AT_REMOVEDIR takes it.
void remove_deep(int parent, const char *name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // A name that is missing, is a link or is no directory is left alone.
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  // Names are collected before anything is removed, so the listing is not read while it changes.
  std::vector<std::string> children;
  while (struct dirent *de = readdir(d))
    if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) children.push_back(de->d_name);
  // Has to run before closedir: fdopendir took over fd, and closing the stream closes it.
  for (const std::string &c : children) remove_deep(fd, c.c_str());
  closedir(d);
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

TEST(OsLsdirSort, SubdirectoryWithTooLongPathIsDroppedAndCounted) {
  TempDir t;
  // root + 16 * 251 characters: the 16th level passes 4095.
  make_deep(t.path(), 17);
  std::string deepest_ok = t.path();
  int levels_ok = 0;
  // Each level adds 251 characters, a "/" and the name. With a root of 20 characters, 20 + 16 *
  // 251 = 4036 fits and one level more, 4287, does not, so 16 levels are counted.
  while (deepest_ok.size() + 251 <= 4095) {
    deepest_ok += "/" + std::string(250, 'n');
    levels_ok++;
  }
  Recorder r;
  r.root = t.path();
  LogCapture cap;
  os_lsdir_iterative_sort(t.path().c_str(), 0, Recorder::fn, &r);
  // One, even if more levels lie below: what is under a dropped directory is not reached and so
  // not counted.
  EXPECT_EQ(r.dropped, 1u);
  int enters = 0;
  // rfind with position 0 looks at the start of the string alone, which makes it a test for a
  // prefix. The sum below has one more for the root itself.
  for (const std::string &e : r.events) enters += e.rfind("ENTER", 0) == 0;
  EXPECT_EQ(enters, levels_ok + 1);
  EXPECT_TRUE(cap.contains("drop_long_dir=[" + deepest_ok + "/" + std::string(250, 'n') + "]")) << cap.text();
  int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Removed here by descriptors, as the lowest levels cannot be named by one full path.
  remove_deep(fd, std::string(250, 'n').c_str());
  close(fd);
}

namespace {

// What walk_as_nobody needs, packed behind the single pointer that RunAsNobody hands over.
struct NobodyWalk {
  std::string root;
  std::vector<std::string> want;
};

// Returns 0 when the events match and 1 otherwise. The code alone would not show what differed, so
// the events received go to stderr.
int walk_as_nobody(void *arg) {
  NobodyWalk *w = static_cast<NobodyWalk *>(arg);
  Recorder r;
  r.root = w->root;
  os_lsdir_iterative_sort(w->root.c_str(), 0, Recorder::fn, &r);
  if (r.events == w->want) return 0;
  for (const std::string &e : r.events) fprintf(stderr, "got: %s\n", e.c_str());
  return 1;
}

}  // namespace

TEST(OsLsdirSort, UnreadableDirectoryGivesOpenErrorAndTheWalkGoesOn) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"a/", "b/", "b/f", "a/hidden"}));
  // Mode 0700 shuts out other users, while the root at 0755 can still be listed and searched. "a"
  // therefore appears as an item but cannot be opened.
  ASSERT_EQ(chmod((t / "a").c_str(), 0700), 0);
  NobodyWalk w;
  w.root = t.path();
  // The callback receives a verr code rather than the errno value, so the expected text is built
  // from the converted number.
  int eacces = os_verr_get(EACCES);
  // A directory that fails to open has ENTER and OPEN_ERR but no LEAVE, and its sibling "b" is
  // walked as usual.
  w.want = {"ENTER root", "ITEM a", "ITEM b", "LEAVE root", "ENTER root/a",
            "OPEN_ERR root/a " + std::to_string(eacces), "ENTER root/b", "ITEM f", "LEAVE root/b"};
  LogCapture cap;
  EXPECT_EQ(RunAsNobody(walk_as_nobody, &w), 0);
}

namespace {

// In a private mount namespace, a tmpfs mounted below the root: with
// OS_DIR_ONE_FS it is a link to "." and is not entered. Exit codes: 0 pass,
// 77 no mount possible here, others fail.
int one_fs_child(const std::string &root) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  // A new namespace can start with shared propagation, which would carry the tmpfs back to the
  // system's own mounts. Making everything below "/" private has to come before the mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  std::string mnt = root + "/mnt";
  if (mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  FILE *f = fopen((mnt + "/inside").c_str(), "w");
  if (f == nullptr) return 2;
  fclose(f);
  struct Seen {
    uint32_t type = 0;
    std::string link;
    int inside = 0;
  } seen;
  auto fn = [](const char *, int event, int, const void *entry, void *user) -> int {
    Seen *s = static_cast<Seen *>(user);
    const os_dirent_t *e = static_cast<const os_dirent_t *>(entry);
    if (event != OS_LSDIR_ITEM) return 0;
    if (strcmp(e->name, "mnt") == 0) {
      s->type = e->st.type;
      s->link = e->link;
    }
    if (strcmp(e->name, "inside") == 0) s->inside++;
    return 0;
  };
  os_lsdir_iterative_sort(root.c_str(), OS_DIR_ONE_FS, fn, &seen);
  if (seen.type != (OS_FILE_TYPE_DIR | OS_FILE_FLAG_LINK) || seen.link != "." || seen.inside != 0) return 3;
  // Cleared because the second walk uses the same record. Without the flag the mount point must be
  // a plain directory with its file listed once, which shows that the first result came from the
  // flag.
  seen = Seen();
  os_lsdir_iterative_sort(root.c_str(), 0, fn, &seen);
  if (seen.type != OS_FILE_TYPE_DIR || seen.link != "" || seen.inside != 1) return 4;
  umount(mnt.c_str());
  return 0;
}

}  // namespace

TEST(OsLsdirSort, OneFileSystemReportsAMountPointAsLinkToDot) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"mnt/", "f"}));
  // The namespace is changed in a child process, so the test process keeps its own view of the
  // mounts.
  ChildEnd end = RunInChild([&] { return one_fs_child(t.path()); });
  if (end == ChildEnd::Exited(77)) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
  EXPECT_EQ(end, ChildEnd::Exited(0));
}

TEST(OsLsdir, DepthFirstUnsortedVisitsEveryDirectoryOnce) {
  TempDir t;
  ASSERT_TRUE(example_tree(t.path()));
  ASSERT_TRUE(MakeTree(t.path(), {"a/deep/", "a/deep/y"}));
  Recorder r;
  r.root = t.path();
  r.skip = {"b"};
  EXPECT_EQ(os_lsdir_iterative(t.path().c_str(), Recorder::fn, &r), 0);
  // The sorted walk ends with one END event; this one must send none.
  EXPECT_EQ(r.ends, 0);
  // Every directory's items come between its ENTER and LEAVE; order within
  // a directory is the system's.
  std::vector<std::string> dirs;
  std::multiset<std::string> items;
  // The directory now entered, empty between a LEAVE and the next ENTER. Visits must not nest: a
  // parent is left before its child is entered.
  std::string open_dir;
  for (const std::string &e : r.events) {
    if (e.rfind("ENTER ", 0) == 0) {
      EXPECT_EQ(open_dir, "") << e;
      open_dir = e.substr(6);
      dirs.push_back(open_dir);
    } else if (e.rfind("LEAVE ", 0) == 0) {
      EXPECT_EQ(e.substr(6), open_dir);
      open_dir.clear();
    } else {
      // Drops the 5 characters of "ITEM ". An unexpected event such as OPEN_ERR also lands here
      // and spoils the comparison of items.
      items.insert(open_dir + ":" + e.substr(5));
    }
  }
  // The order can be fixed although the walk is unsorted: "b" is skipped, so each directory has at
  // most one subdirectory to enter.
  EXPECT_EQ(dirs, (std::vector<std::string>{"root", "root/a", "root/a/deep"}));
  EXPECT_EQ(items, (std::multiset<std::string>{"root:a", "root:b", "root:c.txt", "root:z.txt", "root/a:x",
                                               "root/a:deep", "root/a/deep:y"}));
}

namespace {

// A backslash is an ordinary name character: the directories named "\"
// and "\.." are directories of their own, never the directory itself or its
// parent. root is made first.
::testing::AssertionResult backslash_tree(const std::string &root) {
  // An existing directory is fine, as the removal test below adds these entries to trees it has
  // already made.
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return ::testing::AssertionFailure() << "mkdir " << root;
  return MakeTree(root, {"\\/", "\\../", "a\\b/", {"\\/in1", "1"}, {"\\../in2", "2"}, {"a\\b/in3", "3"}});
}

// Ends a walk that keeps entering directories (the walk of a child path that
// is its directory or that directory's parent would never end).
struct BoundedRecorder : Recorder {
  int enters = 0;
  // Beyond 20 entered directories each ITEM is answered with a skip, so nothing new is entered and
  // the walk runs out. The tree here needs 4, so the limit does not touch a correct walk. Events
  // are recorded either way, and a runaway walk then fails the comparison.
  static int fn(const char *dir, int event, int verr, const void *entry, void *user) {
    BoundedRecorder *r = static_cast<BoundedRecorder *>(user);
    if (event == OS_LSDIR_ENTER) r->enters++;
    const int ret = Recorder::fn(dir, event, verr, entry, user);
    return event == OS_LSDIR_ITEM && r->enters > 20 ? OS_LSDIR_SKIP : ret;
  }
};

}  // namespace

TEST(OsLsdirSort, BackslashNamesAreEnteredAsTheirOwnDirectories) {
  TempDir t;
  std::string root = t / "root";
  ASSERT_TRUE(backslash_tree(root));
  BoundedRecorder r;
  r.root = root;
  EXPECT_EQ(os_lsdir_iterative_sort(root.c_str(), 0, BoundedRecorder::fn, &r), 0);
  // The backslash is byte 0x5c and sorts before "a", 0x61; of two names where one begins the
  // other, the shorter comes first.
  std::vector<std::string> want = {"ENTER root",        "ITEM \\",          "ITEM \\..",      "ITEM a\\b",
                                   "LEAVE root",        "ENTER root/\\",    "ITEM in1",       "LEAVE root/\\",
                                   "ENTER root/\\..", "ITEM in2",         "LEAVE root/\\..", "ENTER root/a\\b",
                                   "ITEM in3",          "LEAVE root/a\\b"};
  EXPECT_EQ(r.events, want);
}

TEST(OsLsdir, BackslashNamesAreEnteredAsTheirOwnDirectories) {
  TempDir t;
  std::string root = t / "root";
  ASSERT_TRUE(backslash_tree(root));
  BoundedRecorder r;
  r.root = root;
  EXPECT_EQ(os_lsdir_iterative(root.c_str(), BoundedRecorder::fn, &r), 0);
  // Compared without order, as this walk does not sort; a multiset still notices an event that
  // comes twice.
  std::multiset<std::string> got(r.events.begin(), r.events.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"ENTER root", "ITEM \\", "ITEM \\..", "ITEM a\\b", "LEAVE root",
                                             "ENTER root/\\", "ITEM in1", "LEAVE root/\\", "ENTER root/\\..",
                                             "ITEM in2", "LEAVE root/\\..", "ENTER root/a\\b", "ITEM in3",
                                             "LEAVE root/a\\b"}));
}

// The attribute text of an entry is read from the entry, not from the
// directory or its parent that a dropped backslash would name.
TEST(OsLsdirSort, AttributeTextOfABackslashNameIsItsOwn) {
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  std::string root = t.path();
  // Both names exist but just the one with the backslash gets an attribute, so reading "x" in its
  // place would leave extras empty.
  ASSERT_TRUE(MakeTree(root, {"\\x", "x"}));
  ASSERT_EQ(setxattr((root + "/\\x").c_str(), "user.k", "v", 1, 0), 0);
  Recorder r;
  r.root = root;
  EXPECT_EQ(os_lsdir_iterative_sort(root.c_str(), OS_DIR_XATTR, Recorder::fn, &r), 0);
  ASSERT_EQ(r.extras.size(), 1u);
  EXPECT_EQ(r.extras[0].rfind("\\x:", 0), 0u) << r.extras[0];
}

// ---- Tree removal ----------------------------------------------------------

TEST(OsRmdir2, RemovesTheWholeTreeButNeverFollowsLinks) {
  TempDir outside;
  ASSERT_TRUE(MakeTree(outside.path(), {"keep", "sub/", "sub/keep2"}));
  TempDir t;
  std::string root = t / "tree";
  ASSERT_TRUE(MakeTree(t.path(), {"tree/", "tree/a/", "tree/a/b/", {"tree/a/b/f", "x"}, "tree/g",
                                  "tree/a/ext -> " + outside.path(), "tree/file_link -> " + outside / "keep"}));
  ASSERT_EQ(mkfifo((root + "/a/fifo").c_str(), 0600), 0);
  EXPECT_EQ(os_rmdir2(root.c_str()), 0);
  EXPECT_FALSE(PathExists(root));
  // The links inside the tree are gone with it, while the file and the directory they led to keep
  // their content.
  EXPECT_TRUE(PathExists(outside / "keep"));
  EXPECT_TRUE(PathExists(outside / "sub/keep2"));
}

// With the child path of "\\.." built as the parent's parent, the removal
// would empty the tree's parent; with "\\" it would never end.
TEST(OsRmdir2, BackslashNamesAreRemovedAsTheirOwnDirectories) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"keep", "tree/", "tree/x/", "tree/x/y/", "tree/x/y/f"}));
  ASSERT_TRUE(backslash_tree(t / "tree"));
  // The same names again three levels down, so they are met in the tree's root and in a nested
  // directory. "keep" lies beside the tree and shows whether the removal climbed above it.
  ASSERT_TRUE(backslash_tree(t / "tree/x/y"));
  EXPECT_EQ(os_rmdir2((t / "tree").c_str()), 0);
  EXPECT_FALSE(PathExists(t / "tree"));
  EXPECT_TRUE(PathExists(t / "keep"));
}

TEST(OsRmdir2, RootLinkIsRemovedAsALink) {
  TempDir outside;
  WriteFile(outside / "keep");
  TempDir t;
  // Two links to the same directory, one for each spelling of the path tried below.
  for (const std::string &name : {t / "link", t / "slash"}) {
    ASSERT_EQ(symlink(outside.path().c_str(), name.c_str()), 0);
  }
  EXPECT_EQ(os_rmdir2((t / "link").c_str()), 0);
  EXPECT_EQ(os_rmdir2((t / "slash/").c_str()), 0);  // a trailing "/" must not resolve it
  EXPECT_FALSE(PathExists(t / "link"));
  EXPECT_FALSE(PathExists(t / "slash"));
  EXPECT_TRUE(PathExists(outside / "keep"));
}

TEST(OsRmdir2, FailuresReturnMinusOne) {
  TempDir t;
  WriteFile(t / "file");
  EXPECT_EQ(os_rmdir2((t / "none").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_rmdir2((t / "file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // A path that is no directory is refused and stays in place.
  EXPECT_TRUE(PathExists(t / "file"));
}

namespace {

int rmdir2_as_nobody(void *arg) {
  // errno is compared here, in the function that made the call, since just the returned code gets
  // back to the test.
  return os_rmdir2(static_cast<std::string *>(arg)->c_str()) == -1 && errno == EACCES ? 0 : 1;
}

}  // namespace

TEST(OsRmdir2, StopsAtTheFirstFailureLeavingTheRest) {
  TempDir t;
  // Deleting "tree" takes write permission on its parent, so the parent is opened to all users and
  // the tree itself handed over below. What stops the removal is then "locked" alone.
  ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
  std::string root = t / "tree";
  ASSERT_TRUE(MakeTree(t.path(), {"tree/", "tree/locked/", "tree/locked/f"}));
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  // The subdirectory belongs to root and is not writable for nobody.
  EXPECT_EQ(RunAsNobody(rmdir2_as_nobody, &root), 0);
  EXPECT_TRUE(PathExists(root + "/locked/f"));
  EXPECT_TRUE(PathExists(root));
}

TEST(OsDirCleanOld, KeepsTheNewestMatchingFiles) {
  TempDir t;
  std::vector<std::string> names;
  for (int i = 1; i <= 12; i++) {
    char n[32];
    // Two digits for the month make name order equal date order. The files are also created in
    // that order, so the first two are the oldest by either measure.
    snprintf(n, sizeof n, "2024%02d01-x.core", i);
    names.push_back(n);
  }
  for (size_t i = 0; i < names.size(); i++) {
    if (i == 5) {
      ASSERT_EQ(symlink(names[0].c_str(), (t / names[i]).c_str()), 0);  // link to a file counts
    } else {
      WriteFile(t / names[i]);
    }
  }
  // Both names sort before the dated ones. One does not match the pattern; the other matches but
  // is a directory. If it counted, there would be 13 matches and names[2] would go as well.
  ASSERT_TRUE(MakeTree(t.path(), {"000-other.txt", "000-dir.core/"}));
  EXPECT_EQ(os_dir_clean_old(t.path().c_str(), "*.core", 10), 0);
  // 12 matches, the link included, with 10 to keep: the first two go.
  EXPECT_FALSE(PathExists(t / names[0]));
  EXPECT_FALSE(PathExists(t / names[1]));
  // names[5] now points to the removed names[0], so the check has to find the link itself, not its
  // target.
  for (size_t i = 2; i < names.size(); i++) EXPECT_TRUE(PathExists(t / names[i])) << names[i];
  EXPECT_TRUE(PathExists(t / "000-other.txt"));
  EXPECT_TRUE(PathExists(t / "000-dir.core"));

  EXPECT_EQ(os_dir_clean_old(t.path().c_str(), "*.core", 10), 0);  // 10 left: nothing to do
  EXPECT_TRUE(PathExists(t / names[2]));
  EXPECT_EQ(os_dir_clean_old((t / "none").c_str(), "*", 1), -1);
}
