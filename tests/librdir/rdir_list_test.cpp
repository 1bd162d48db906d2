// Listing service: per-directory and recursive streams of fixture trees,
// filters, unreadable and vanishing directories, end records and the reader.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "librdir/rdir_list.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace rdir_list_test {
namespace {

// Options with their pattern texts kept alive.
struct Options {
  std::string include, exclude, dir_include, dir_exclude;
  vperror_t err = {};
  librdir_param_t p = {};

  explicit Options(uint32_t flags = RDIR_FLAG_ON, int timeout = 2000) {
    p.flags = flags;
    p.timeout = timeout;
    p.errp = &err;
  }
  const librdir_param_t *get() {
    p.include = include.empty() ? nullptr : include.data();
    p.exclude = exclude.empty() ? nullptr : exclude.data();
    p.dir_include = dir_include.empty() ? nullptr : dir_include.data();
    p.dir_exclude = dir_exclude.empty() ? nullptr : dir_exclude.data();
    return &p;
  }
};

// The stat line the service must write for path, from an lstat taken by the
// test: escaped name and link, type with the sparse bit of an entry stored in
// fewer blocks than its size, mode_alt 0x80, reserved 0, no attributes, and
// the nanoseconds of mtime and atime.
std::string ExpectedLine(const std::string &path, const std::string &esc_name, uint32_t type,
                         const std::string &esc_link = "") {
  struct stat s = Lstat(path);
  const bool is_dir = S_ISDIR(s.st_mode);
  if (!is_dir && (long long)s.st_blocks * 512 < (long long)s.st_size) type |= OS_FILE_FLAG_SPARSE;
  // A link is listed with size 0.
  const long long size = S_ISLNK(s.st_mode) ? 0 : (long long)s.st_size;
  char buf[1024];
  snprintf(buf, sizeof buf, "%s\t%s\t%x\t%x\t80\t%lld\t%llx\t%llx\t%llx\t%u\t%u\t%lld\t0\t%llx\t%llx\t\t%lx\t%lx\n",
           esc_name.c_str(), esc_link.c_str(), type, (unsigned)s.st_mode, size, (unsigned long long)s.st_ctime,
           (unsigned long long)s.st_mtime, (unsigned long long)s.st_atime, (unsigned)s.st_uid, (unsigned)s.st_gid,
           (long long)s.st_nlink, (unsigned long long)s.st_ino, (unsigned long long)s.st_dev,
           (long)s.st_mtim.tv_nsec, (long)s.st_atim.tv_nsec);
  return buf;
}

struct DirStreams {
  std::string files;               // records of the file stream, end record included
  std::string dirs;
  std::vector<std::string> order;  // chunk prefixes in the order received
};

// Reads one directory's two streams up to both end records.
DirStreams ReadDir(librdir_ctx_t *ctx, int cap = 1 << 16) {
  DirStreams out;
  std::vector<char> buf(cap);
  int ends = 0;
  for (int i = 0; i < 10000 && ends < 2; i++) {
    int n = librdir_read_item_list(ctx, buf.data(), cap);
    if (n <= 0) break;
    std::string chunk(buf.data() + 1, n - 1);
    out.order.push_back(std::string(1, buf[0]));
    (buf[0] == 'F' ? out.files : out.dirs) += chunk;
    if (chunk.find('\r') != std::string::npos) ends++;
  }
  return out;
}

// Reads the recursive stream up to its last record.
std::string ReadAll(librdir_ctx_t *ctx, int cap = 1 << 16) {
  std::string all;
  std::vector<char> buf(cap);
  for (int i = 0; i < 100000; i++) {
    int n = librdir_read_item_list(ctx, buf.data(), cap);
    if (n <= 0) break;
    all.append(buf.data(), n);
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0) break;
  }
  return all;
}

std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size() - 1;
    v.push_back(text.substr(p, nl - p + 1));
    p = nl + 1;
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::string Code(int eno) { return std::to_string(os_verr_get(eno)); }

struct Service {
  librdir_ctx_t *ctx;
  explicit Service(librdir_ctx_t *c) : ctx(c) {}
  ~Service() { librdir_close(ctx); }
};

}  // namespace

TEST(RdirList, PerDirectoryStreamsHoldEscapedStatLinesThenEndRecords) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"sub/", "sub/inner", {"plain", "hello"}, "tab\there", "back\\slash",
                                  "new\nline", "cr\rname", "caf\xc3\xa9", "ln -> plain"}));
  WriteFile(t / "big", std::string(5000, 'x'));
  ASSERT_EQ(symlink("big", (t / "to_big").c_str()), 0);
  // Lines are taken before listing: reading a directory may touch its atime.
  std::vector<std::string> want_files = {
      ExpectedLine(t / "plain", "plain", 2),
      ExpectedLine(t / "tab\there", "tab\\there", 2),
      ExpectedLine(t / "back\\slash", "back\\\\slash", 2),
      ExpectedLine(t / "new\nline", "new\\nline", 2),
      ExpectedLine(t / "cr\rname", "cr\\rname", 2),
      ExpectedLine(t / "caf\xc3\xa9", "caf\xc3\xa9", 2),
      ExpectedLine(t / "ln", "ln", OS_FILE_FLAG_LINK | 2, "plain"),
      ExpectedLine(t / "big", "big", 2),
      ExpectedLine(t / "to_big", "to_big", OS_FILE_FLAG_LINK | 2, "big"),
      "\r0",
  };
  std::vector<std::string> want_dirs = {ExpectedLine(t / "sub", "sub", 1), "\r0"};
  std::sort(want_files.begin(), want_files.end());
  std::sort(want_dirs.begin(), want_dirs.end());

  Options o;
  Service s(librdir_open((t.path() + "/").c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr) << vperror_str(&o.err);
  EXPECT_EQ(std::string(s.ctx->root), t.path());
  DirStreams d = ReadDir(s.ctx);
  EXPECT_EQ(SortedLines(d.files), want_files);
  EXPECT_EQ(SortedLines(d.dirs), want_dirs);
  // The end record closes each stream; every file chunk comes before the
  // first directory chunk once the listing has finished.
  ASSERT_GE(d.files.size(), 3u);
  EXPECT_EQ(d.files.substr(d.files.size() - 3), "\n\r0");
  EXPECT_EQ(d.dirs.substr(d.dirs.size() - 3), "\n\r0");
  EXPECT_EQ(d.order.back(), "D");

  // The next directory: its own streams, the flags reset by the first read.
  std::string want_inner = ExpectedLine(t / "sub/inner", "inner", 2) + "\r0";
  ASSERT_EQ(librdir_enum_dir(s.ctx, (t / "sub").c_str()), 0);
  d = ReadDir(s.ctx);
  EXPECT_EQ(d.files, want_inner);
  EXPECT_EQ(d.dirs, "\r0");
}

namespace {

struct Arrays {
  mstat_t *files = mstat_new(nullptr);
  mstat_t *dirs = mstat_new(nullptr);
  ~Arrays() {
    mstat_free(files);
    mstat_free(dirs);
  }
  static std::vector<std::string> Names(mstat_t *m) {
    uint32_t n = 0;
    mstat_item_t *it = mstat_get_item(m, &n);
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n; i++) v.push_back(std::string(it[i].name) + "|" + (it[i].link ? it[i].link : ""));
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Reads one directory's binary records; the end status, or -100 when the
// reader failed or never saw both ends.
int ReadItems(librdir_ctx_t *ctx, Arrays *a) {
  int32_t status = 0;
  for (int i = 0; i < 1000; i++) {
    uint8_t done = 0;
    const int n = librdir_read_items(ctx, a->files, a->dirs, nullptr, &status, &done);
    if (n < 0) return -100;
    if (done) return status;
  }
  return -100;
}

}  // namespace

// A reader in the process takes binary records: the same entries, in the
// same two arrays, with the same end status as the stat lines of the text
// listing, directory after directory.
TEST(RdirList, BinaryListingGivesTheItemsOfTheTextListing) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"sub/", "sub/inner", "sub2/", {"plain", "hello"}, "tab\there", "new\nline",
                                  "ln -> plain"}));
  Options o;
  Service text(librdir_open(t.path().c_str(), o.get()));
  Service bin(librdir_open_items(t.path().c_str(), o.get(), 1));
  ASSERT_NE(text.ctx, nullptr);
  ASSERT_NE(bin.ctx, nullptr);
  const std::string gone = t / "gone";
  for (const std::string &dir : {t.path(), t / "sub", gone}) {
    if (dir != t.path()) {
      ASSERT_EQ(librdir_enum_dir(text.ctx, dir.c_str()), 0);
      ASSERT_EQ(librdir_enum_dir(bin.ctx, dir.c_str()), 0);
    }
    DirStreams d = ReadDir(text.ctx);
    Arrays want, got;
    const size_t fe = d.files.rfind('\r'), de = d.dirs.rfind('\r');
    ASSERT_NE(fe, std::string::npos);
    ASSERT_NE(de, std::string::npos);
    std::string ftext = d.files.substr(0, fe), dtext = d.dirs.substr(0, de);
    ASSERT_EQ(str_2_stat(ftext.data(), nullptr, want.files), 0);
    ASSERT_EQ(str_2_stat(dtext.data(), nullptr, want.dirs), 0);
    EXPECT_EQ(ReadItems(bin.ctx, &got), atoi(d.files.c_str() + fe + 1)) << dir;
    EXPECT_EQ(Arrays::Names(got.files), Arrays::Names(want.files)) << dir;
    EXPECT_EQ(Arrays::Names(got.dirs), Arrays::Names(want.dirs)) << dir;
  }
  // A text listing has no binary records to give.
  Arrays a;
  int32_t status = 0;
  uint8_t done = 0;
  EXPECT_EQ(librdir_read_items(text.ctx, a.files, a.dirs, nullptr, &status, &done), -1);
}

TEST(RdirList, EmptyDirectoryGivesTheFileEndRecordThenTheDirectoryEndRecord) {
  TempDir t;
  Options o;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  char buf[64];
  int n = librdir_read_item_list(s.ctx, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "F\r0");
  n = librdir_read_item_list(s.ctx, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "D\r0");
}

TEST(RdirList, RecursiveStreamOfASmallTreeIsExactAndBreadthFirst) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"b/", "a/", "a/c/", "b/d/", "b/d/deep", "a/f\tx", {"z", "zz"}, "y -> z",
                                  "a/c/dir\\name/"}));
  const std::string want =
      "O /\n"
      "D " + ExpectedLine(t / "a", "a", 1) +
      "D " + ExpectedLine(t / "b", "b", 1) +
      "F " + ExpectedLine(t / "y", "y", OS_FILE_FLAG_LINK | 2, "z") +
      "F " + ExpectedLine(t / "z", "z", 2) +
      "E 0\r"
      "O /a\n"
      "D " + ExpectedLine(t / "a/c", "c", 1) +
      "F " + ExpectedLine(t / "a/f\tx", "f\\tx", 2) +
      "E 0\r"
      "O /b\n"
      "D " + ExpectedLine(t / "b/d", "d", 1) +
      "E 0\r"
      "O /a/c\n"
      "D " + ExpectedLine(t / "a/c/dir\\name", "dir\\\\name", 1) +
      "E 0\r"
      "O /b/d\n"
      "F " + ExpectedLine(t / "b/d/deep", "deep", 2) +
      "E 0\r"
      // The path of the "O" line is written as it stands.
      "O /a/c/dir\\name\n"
      "E 0\r"
      "X 0\r"
      "\r";
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr) << vperror_str(&o.err);
  EXPECT_EQ(ReadAll(s.ctx), want);
  // Nothing follows the last record.
  char buf[16];
  s.ctx->read_timeout = 20;
  EXPECT_EQ(librdir_read_item_list(s.ctx, buf, sizeof buf), 0);
}

// The hook a daemon sets for a session that may open up its own
// directories: the walk hands it, pinned, each subdirectory whose owner
// bits lack any of read, search and write, before it enters it (so a hook
// that opens it up has it listed), and only those; the stream keeps the
// mode it found.
TEST(RdirList, RecursiveWalkHandsEachClosedSubdirectoryToTheHookBeforeEnteringIt) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"open/", "zero/", "zero/inner/", "zero/inner/f", "ro/"}));
  ASSERT_EQ(chmod((t / "ro").c_str(), 0500), 0);
  ASSERT_EQ(chmod((t / "zero/inner").c_str(), 0), 0);
  ASSERT_EQ(chmod((t / "zero").c_str(), 0), 0);
  struct Seen {
    std::vector<ino_t> pinned;
  } seen;
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  o.p.closed_dir = [](void *user, int pin) {
    struct stat st;
    if (fstat(pin, &st) == 0) static_cast<Seen *>(user)->pinned.push_back(st.st_ino);
    // Opened up as a daemon does for the directory's owner.
    const std::string proc = "/proc/self/fd/" + std::to_string(pin);
    EXPECT_EQ(chmod(proc.c_str(), 0700), 0);
    close(pin);
  };
  o.p.closed_dir_user = &seen;
  std::string all;
  {
    Service s(librdir_open(t.path().c_str(), o.get()));
    ASSERT_NE(s.ctx, nullptr) << vperror_str(&o.err);
    all = ReadAll(s.ctx);
  }
  std::vector<ino_t> want = {Lstat(t / "ro").st_ino, Lstat(t / "zero").st_ino, Lstat(t / "zero/inner").st_ino};
  std::sort(want.begin(), want.end());
  std::sort(seen.pinned.begin(), seen.pinned.end());
  EXPECT_EQ(seen.pinned, want);
  EXPECT_NE(all.find("D zero\t\t1\t4000\t"), std::string::npos) << all;  // mode 000 as found
  EXPECT_NE(all.find("O /zero/inner\nF f\t"), std::string::npos) << all;
  ASSERT_EQ(chmod((t / "zero").c_str(), 0700), 0);
  ASSERT_EQ(chmod((t / "zero/inner").c_str(), 0700), 0);
}

TEST(RdirList, RecursiveStreamOfAnEmptyRootEndsWithTheCountAndTheLastRecord) {
  TempDir t;
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  EXPECT_EQ(ReadAll(s.ctx), "O /\nE 0\rX 0\r\r");
}

TEST(RdirList, OpenFailsForAMissingRootWithItsStatusAndText) {
  TempDir t;
  Options o;
  EXPECT_EQ(librdir_open((t / "none").c_str(), o.get()), nullptr);
  EXPECT_EQ(o.err.code, os_verr_get(ENOENT));
  EXPECT_STREQ(o.err.msg, os_errno2str(ENOENT));
}

TEST(RdirList, SubdirectoryThatVanishedBeforeItsTurnGivesTheMissingPathInBothEndRecords) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"gone/", "gone/f", "kept"}));
  Options o;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  DirStreams d = ReadDir(s.ctx);
  ASSERT_NE(d.dirs.find("gone\t"), std::string::npos);
  ASSERT_EQ(os_rmdir2((t / "gone").c_str()), 0);
  ASSERT_EQ(librdir_enum_dir(s.ctx, (t / "gone").c_str()), 0);
  d = ReadDir(s.ctx);
  EXPECT_EQ(d.files, "\r" + Code(ENOENT));
  EXPECT_EQ(d.dirs, "\r" + Code(ENOENT));
  EXPECT_EQ(d.order, (std::vector<std::string>{"F", "D"}));
}

namespace {

// Removes a directory from inside the walk: the log line of the filter drop
// is written on the service thread after the root was read and its
// subdirectories queued, before any of them is opened.
std::string g_remove_on_drop;

void remove_on_drop(int, const char *, const char *line, int len) {
  if (!g_remove_on_drop.empty() && std::string(line, len).find("filter_drop") != std::string::npos) {
    os_rmdir2(g_remove_on_drop.c_str());
    g_remove_on_drop.clear();
  }
}

}  // namespace

TEST(RdirList, DirectoryRemovedDuringTheWalkGivesAnOpenErrorBlockAndTheWalkGoesOn) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"b/", "c/", "c/f", "d/", "d/g", "a.skip"}));
  LogCapture cap(LOG2_DBG);
  log2_get_ctx(NULL)->hook_hi = remove_on_drop;
  g_remove_on_drop = t / "c";
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  o.exclude = "*.skip";
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  std::string all = ReadAll(s.ctx);
  EXPECT_NE(all.find("E 0\rO /b\nE 0\rO /c\nR " + Code(ENOENT) + "\rO /d\nF g\t"), std::string::npos) << all;
  EXPECT_EQ(all.find("a.skip"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 6), "\rX 0\r\r");
}

namespace {

struct NobodyCase {
  std::string root;
  std::string code;
};

// Exit codes: 0 pass; 1 per-directory streams wrong; 2 recursive block wrong;
// 3 open failed.
int list_as_nobody(void *arg) {
  NobodyCase *c = static_cast<NobodyCase *>(arg);
  Options o;
  librdir_ctx_t *ctx = librdir_open(c->root.c_str(), o.get());
  if (ctx == nullptr) return 3;
  ReadDir(ctx);
  librdir_enum_dir(ctx, (c->root + "/locked").c_str());
  DirStreams d = ReadDir(ctx);
  librdir_close(ctx);
  if (d.files != "\r" + c->code || d.dirs != "\r" + c->code) return 1;

  Options r(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  ctx = librdir_open(c->root.c_str(), r.get());
  if (ctx == nullptr) return 3;
  std::string all = ReadAll(ctx);
  librdir_close(ctx);
  if (all.find("O /locked\nR " + c->code + "\rO /open\nF f\t") == std::string::npos) return 2;
  return 0;
}

}  // namespace

TEST(RdirList, UnreadableDirectoryGivesItsStatusInTheEndRecordsAndTheWalkGoesOn) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(MakeTree(t.path(), {"locked/", "locked/secret", "open/", "open/f"}));
  ASSERT_EQ(chmod((t / "locked").c_str(), 0700), 0);
  NobodyCase c{t.path(), Code(EACCES)};
  LogCapture cap;
  EXPECT_EQ(RunAsNobody(list_as_nobody, &c), 0);
}

// ---- Filters ------------------------------------------------------------------------

namespace {

struct FilterCase {
  const char *name;
  const char *include, *exclude, *dir_include, *dir_exclude;
  std::vector<std::string> listed;  // filter paths of the entries listed, in stream order
};

// Filter paths of the recursive stream's entries: "<O path>/<name>" plus "/"
// for a directory.
std::vector<std::string> ListedPaths(const std::string &all) {
  std::vector<std::string> out;
  std::string dir;
  size_t p = 0;
  while (p < all.size()) {
    size_t end = all.find_first_of("\n\r", p);
    if (end == std::string::npos) break;
    std::string line = all.substr(p, end - p);
    if (line.rfind("O ", 0) == 0) dir = line.substr(2) == "/" ? "" : line.substr(2);
    if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0)
      out.push_back(dir + "/" + line.substr(2, line.find('\t') - 2) + (line[0] == 'D' ? "/" : ""));
    p = end + 1;
  }
  return out;
}

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class RdirFilterTable : public ::testing::TestWithParam<FilterCase> {};

}  // namespace

TEST_P(RdirFilterTable, RecursiveStreamListsExactlyTheKeptEntries) {
  const FilterCase &fc = GetParam();
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"a/", "a/b/", "a/b/x.txt", "a/y.TXT", "c/", "c/z.txt", "top.txt", "top.log"}));
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  o.include = fc.include;
  o.exclude = fc.exclude;
  o.dir_include = fc.dir_include;
  o.dir_exclude = fc.dir_exclude;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  EXPECT_EQ(ListedPaths(ReadAll(s.ctx)), fc.listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdirFilterTable,
    ::testing::Values(
        FilterCase{"None", "", "", "", "",
                   {"/a/", "/c/", "/top.log", "/top.txt", "/a/b/", "/a/y.TXT", "/c/z.txt", "/a/b/x.txt"}},
        // Subdirectories stay listed: the directory group is empty. Case is ignored.
        FilterCase{"FileIncludeOnly", "*/*.txt", "", "", "",
                   {"/a/", "/c/", "/top.txt", "/a/b/", "/a/y.TXT", "/c/z.txt", "/a/b/x.txt"}},
        FilterCase{"CapitalPatternKeepsSmallLetters", "*/*.TXT\t", "", "", "",
                   {"/a/", "/c/", "/top.txt", "/a/b/", "/a/y.TXT", "/c/z.txt", "/a/b/x.txt"}},
        // /a/ is reached because the pattern begins with it; /c/ is not.
        FilterCase{"DirectoryIncludeReachesDeeperDirectories", "", "", "/a/b/*", "", {"/a/", "/a/b/", "/a/b/x.txt"}},
        FilterCase{"FileExclude", "", "*.log", "", "",
                   {"/a/", "/c/", "/top.txt", "/a/b/", "/a/y.TXT", "/c/z.txt", "/a/b/x.txt"}},
        // Matching both: left out. Matching no include: left out.
        FilterCase{"ExcludeWinsOverInclude", "*.txt", "*/top*", "", "",
                   {"/a/", "/c/", "/a/b/", "/a/y.TXT", "/c/z.txt", "/a/b/x.txt"}},
        // A left-out directory is not walked.
        FilterCase{"DirectoryExcludeIsNotWalked", "", "", "", "*/b/*",
                   {"/a/", "/c/", "/top.log", "/top.txt", "/a/y.TXT", "/c/z.txt"}},
        FilterCase{"AlternativesAndDuplicates", "*.log|*/x.txt\t*.log|*/x.txt\t", "", "", "",
                   {"/a/", "/c/", "/top.log", "/a/b/", "/a/b/x.txt"}}),
    [](const ::testing::TestParamInfo<FilterCase> &i) { return std::string(i.param.name); });

TEST(RdirFilter, PatternListsAreSplitAtTabsWithoutEmptyOrDuplicatePatterns) {
  rdir_filter_t *f = rdir_filter_new("*.a\t*.b\t*.a\t", NULL, "", "/x/*");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->file.include->count, 2u);
  EXPECT_STREQ(f->file.include->items[1], "*.b");
  EXPECT_EQ(f->file.mode, RDIR_FILTER_INCLUDE);
  EXPECT_EQ(f->dir.mode, RDIR_FILTER_EXCLUDE);
  // A file below an excluded directory is left out by the directory group.
  EXPECT_EQ(rdir_filter_check(f, "/x/1.a", 0), 0);
  EXPECT_EQ(rdir_filter_check(f, "/y/1.a", 0), 1);
  EXPECT_EQ(rdir_filter_check(f, "/y/1.c", 0), 0);
  // "*" also matches nothing: the directory itself is excluded too.
  EXPECT_EQ(rdir_filter_check(f, "/x/", 1), 0);
  EXPECT_EQ(rdir_filter_check(f, "/xy/", 1), 1);
  rdir_filter_free(f);
}

TEST(RdirList, FilterAppliesToPerDirectoryStreams) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"a/", "c/", "top.txt", "top.log"}));
  Options o;
  o.include = "*/*.txt";
  o.dir_exclude = "/c/*";
  LogCapture cap(LOG2_DBG);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  DirStreams d = ReadDir(s.ctx);
  std::vector<std::string> files = SortedLines(d.files), dirs = SortedLines(d.dirs);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "\r0");
  EXPECT_EQ(files[1].substr(0, 8), "top.txt\t");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1].substr(0, 2), "a\t");
  EXPECT_TRUE(cap.contains("filter_drop [/top.log]")) << cap.text();
  EXPECT_TRUE(cap.contains("filter_drop [/c/]")) << cap.text();
}

// ---- Reader -----------------------------------------------------------------------

TEST(RdirList, SmallBufferTakesWholeRecordsOnlyAndKeepsTheRestQueued) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"f1", "f2", "f3", "d1/", "d2/"}));
  Options big_o;
  Service big(librdir_open(t.path().c_str(), big_o.get()));
  ASSERT_NE(big.ctx, nullptr);
  DirStreams whole = ReadDir(big.ctx);
  size_t longest = 0;
  for (const std::string &l : SortedLines(whole.files + whole.dirs)) longest = std::max(longest, l.size());

  Options o;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  // Room for one line and the prefix, never for two lines.
  const int cap = (int)longest + 1;
  std::vector<char> buf(cap);
  std::string files, dirs;
  int reads = 0;
  for (int ends = 0; ends < 2 && reads < 20; reads++) {
    int n = librdir_read_item_list(s.ctx, buf.data(), cap);
    ASSERT_GT(n, 1);
    std::string rec(buf.data() + 1, n - 1);
    // At most one line, and only whole records: an end record may follow it.
    EXPECT_LE(std::count(rec.begin(), rec.end(), '\n'), 1) << rec;
    EXPECT_TRUE(rec.back() == '\n' || rec.find("\r0") == rec.size() - 2) << rec;
    (buf[0] == 'F' ? files : dirs) += rec;
    if (rec.find('\r') != std::string::npos) ends++;
  }
  EXPECT_GE(reads, 5);  // five lines
  EXPECT_EQ(SortedLines(files), SortedLines(whole.files));
  EXPECT_EQ(SortedLines(dirs), SortedLines(whole.dirs));
}

// A large buffer is filled only so far per read, in whole records, and the
// directory's listing still arrives complete.
TEST(RdirList, LargeBufferTakesAboutSixtyFourKibibytesPerRead) {
  TempDir t;
  for (int i = 0; i < 3000; i++) WriteFile(t.path() + "/file_with_a_longish_name_" + std::to_string(i), "");
  Options o;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  const int cap = 4 << 20;
  std::vector<char> buf(cap);
  std::string files;
  int reads = 0;
  for (int ends = 0; ends < 2 && reads < 1000; reads++) {
    int n = librdir_read_item_list(s.ctx, buf.data(), cap);
    ASSERT_GT(n, 1);
    // One record more than 64 KiB at most.
    EXPECT_LT(n, 64 * 1024 + 4096);
    std::string rec(buf.data() + 1, n - 1);
    if (buf[0] == 'F') files += rec;
    if (rec.find('\r') != std::string::npos) ends++;
  }
  EXPECT_EQ((int)std::count(files.begin(), files.end(), '\n'), 3000);
  EXPECT_GT(reads, 3);
}

TEST(RdirList, ReadGivesZeroAfterTheTimeoutWhenNothingIsQueued) {
  TempDir t;
  Options o(RDIR_FLAG_ON, 60);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  ReadDir(s.ctx);
  LogCapture cap(LOG2_DBG);
  char buf[64];
  const uint64_t start = os_monotonic_ms();
  EXPECT_EQ(librdir_read_item_list(s.ctx, buf, sizeof buf), 0);
  EXPECT_GE(os_monotonic_ms() - start, 60u);
  EXPECT_TRUE(cap.contains("readdir data timeout=60")) << cap.text();
  EXPECT_EQ(librdir_read_item_list(s.ctx, buf, 1), -1);
}

// Records reach the reader in batches: one queued record (and one wake-up of
// the reader) per batch, not per entry, and nothing else per entry.
TEST(RdirList, ListedEntriesAreQueuedInBatchesAndCostNothingEach) {
  TempDir t;
  MakeDir(t / "small");
  MakeDir(t / "large");
  for (int i = 0; i < 10; i++) WriteFile(t / ("small/f" + std::to_string(i)));
  for (int i = 0; i < 210; i++) WriteFile(t / ("large/f" + std::to_string(i)));
  for (int i = 0; i < 10; i++) MakeDir(t / ("large/d" + std::to_string(i)));
  Options o;
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  ReadDir(s.ctx);
  auto count = [&](const std::string &dir) {
    CountAllocs c;
    EXPECT_EQ(librdir_enum_dir(s.ctx, dir.c_str()), 0);
    ReadDir(s.ctx);
    return c.mallocs() + c.reallocs();
  };
  count(t / "small");  // warms up whatever grows once
  const unsigned small = count(t / "small");
  const unsigned large = count(t / "large");
  EXPECT_LE(large - small, 10u);
}

// ---- Sound behaviour ----------------------------------------------------------------

TEST(RdirList, DirectoryNameWithALineBreakIsLeftOutOfTheRecursiveStreamAndCounted) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"ok/", "bad\rdir/", "bad\rdir/f", "new\nline/", "file\rname"}));
  LogCapture cap;
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  std::string all = ReadAll(s.ctx);
  EXPECT_EQ(ListedPaths(all), (std::vector<std::string>{"/ok/", "/file\\rname"}));
  EXPECT_EQ(all.substr(all.size() - 5), "X 2\r\r");
  EXPECT_TRUE(cap.contains("line break in a directory name")) << cap.text();
}

// Directories named "\", "\.." and "a\b" are listed as themselves: never as
// the directory holding them or its parent.
TEST(RdirList, BackslashNamesAreListedAsTheirOwnDirectories) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"\\/", "\\../", "a\\b/", "\\/in1", "\\../in2", "a\\b/in3"}));
  Options o(RDIR_FLAG_ON | RDIR_FLAG_RECURSIVE);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  const std::string all = ReadAll(s.ctx);
  EXPECT_EQ(ListedPaths(all), (std::vector<std::string>{"/\\\\/", "/\\\\../", "/a\\\\b/", "/\\/in1",
                                                         "/\\../in2", "/a\\b/in3"}));
  EXPECT_EQ(all.substr(all.size() - 5), "X 0\r\r");

  // Per directory, asked for by path.
  Options po;
  Service ps(librdir_open((t / "\\..").c_str(), po.get()));
  ASSERT_NE(ps.ctx, nullptr);
  DirStreams d = ReadDir(ps.ctx);
  EXPECT_EQ(d.files, ExpectedLine(t / "\\../in2", "in2", 2) + "\r0");
  EXPECT_EQ(d.dirs, "\r0");
}

// A trailing backslash is part of the root's name; only a trailing "/" goes.
TEST(RdirList, RootWithATrailingBackslashIsThatDirectory) {
  TempDir t;
  ASSERT_TRUE(MakeTree(t.path(), {"x/", "x/plain", "x\\/", "x\\/mine"}));
  for (const std::string &root : {t / "x\\", t / "x\\/"}) {
    Options o;
    Service s(librdir_open(root.c_str(), o.get()));
    ASSERT_NE(s.ctx, nullptr);
    EXPECT_STREQ(s.ctx->root, (t / "x\\").c_str());
    DirStreams d = ReadDir(s.ctx);
    EXPECT_EQ(d.files, ExpectedLine(t / "x\\/mine", "mine", 2) + "\r0");
  }
}

TEST(RdirList, FileSystemRootIsListedWithFilterPathsFromTheRoot) {
  TempDir t;
  if (t.path().rfind("/tmp/", 0) != 0 || (Lstat("/tmp").st_mode & S_IFMT) != S_IFDIR)
    GTEST_SKIP() << "the temp dir is not below a real /tmp";
  const std::string base = t.path().substr(5);
  Options o;
  o.dir_include = "/tmp/*";
  Service s(librdir_open("/", o.get()));
  ASSERT_NE(s.ctx, nullptr) << vperror_str(&o.err);
  EXPECT_EQ(s.ctx->root_len, 0u);
  DirStreams d = ReadDir(s.ctx);
  EXPECT_EQ(d.files, "\r0");
  ASSERT_EQ(SortedLines(d.dirs).size(), 2u);
  EXPECT_EQ(SortedLines(d.dirs)[1].substr(0, 4), "tmp\t");
  ASSERT_EQ(librdir_enum_dir(s.ctx, "/tmp"), 0);
  d = ReadDir(s.ctx);
  EXPECT_NE(("\n" + d.dirs).find("\n" + base + "\t"), std::string::npos);
}

TEST(RdirList, ListingFlagsSelectTheEnumerationFlags) {
  TempDir t;
  const struct {
    uint32_t flags;
    uint32_t dir_flags;
  } cases[] = {{0, 0x1}, {RDIR_FLAG_ON, 0x1}, {RDIR_FLAG_XATTR, OS_DIR_XATTR}, {RDIR_FLAG_ON | RDIR_FLAG_XATTR, 0x5},
               {RDIR_FLAG_ACL, 0x8}, {RDIR_FLAG_HARDLINK, 0x10}, {0x20f, 0x1d},
               {RDIR_FLAG_ON | RDIR_FLAG_CLEAN_TMP, 0x1 | OS_DIR_CLEAN_TMP}};
  for (const auto &c : cases) {
    Options o(c.flags);
    Service s(librdir_open(t.path().c_str(), o.get()));
    ASSERT_NE(s.ctx, nullptr);
    // Every listing leaves the temporaries of unfinished writes out.
    EXPECT_EQ(s.ctx->dir_flags, c.dir_flags | OS_DIR_NO_TMP) << std::hex << c.flags;
  }
}

TEST(RdirList, AttributeFlagPutsTheAttributeListIntoTheLastField) {
  TempDir t;
  if (!UserXattrsWork(t)) GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  WriteFile(t / "f", "x");
  ASSERT_EQ(setxattr((t / "f").c_str(), "user.k", "abc", 3, 0), 0);
  Options o(RDIR_FLAG_ON | RDIR_FLAG_XATTR);
  Service s(librdir_open(t.path().c_str(), o.get()));
  ASSERT_NE(s.ctx, nullptr);
  DirStreams d = ReadDir(s.ctx);
  // The attribute line (name, kind, size, value digest) is tab-escaped
  // inside the field.
  EXPECT_NE(d.files.find("\tuser.k\\tX\\t3\\t44bc2cf5ad770999\\n\t"), std::string::npos) << d.files;
}
}  // namespace rdir_list_test
