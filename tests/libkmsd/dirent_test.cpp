/*
 * Checks the text form of a directory entry, one line of tab-separated fields, in both directions.
 * The first tests feed hand-written lines to cli_dirent_parse and look at what it fills and what
 * it leaves alone; the later ones format an entry, parse the line back and compare. Formatter and
 * parser must be given the same extended flag, since nothing in the line tells the forms apart:
 * eight numbers in the short one, seventeen in the long one, then name and link.
 */
#include <algorithm>
#include <memory>

#include "kmsd_fixture.h"

namespace {

// Holds one entry preset with marker values, so a test can tell a field the parser set from one it
// left alone: an nlink still 9 was not touched.
struct EntryFixture : ::testing::Test {
  void SetUp() override {
    e = (os_dirent_t *)calloc(1, sizeof(*e));
    ASSERT_NE(nullptr, e);
    strcpy(e->name, "keep");
    strcpy(e->link, "keeplink");
    e->st.atime.nsec = 5;
    e->st.nlink = 9;
  }
  void TearDown() override { free(e); }
  void Parse(std::string line, int extended) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    cli_dirent_parse(e, extended, buf.data());
  }
  os_dirent_t *e = nullptr;
};

TEST_F(EntryFixture, ShortLine) {
  Parse("1\t493\t0\t0\t100\t101\t102\t512\tdir\t", 0);
  EXPECT_EQ(1u, e->st.type);
  EXPECT_EQ(493u, e->st.mode);
  EXPECT_EQ(100, e->st.atime.sec);
  EXPECT_EQ(101, e->st.mtime.sec);
  EXPECT_EQ(102, e->st.ctime.sec);
  EXPECT_EQ(512, e->st.size);
  EXPECT_STREQ("dir", e->name);
  EXPECT_STREQ("", e->link);
  EXPECT_EQ(5, e->st.atime.nsec);  // the short line does not clear them
  EXPECT_EQ(9u, e->st.nlink);
}

// The long form expects nine more numbers after the size. The name lands in the first and reads as
// 0, the empty field after it does the same, and the line ends there, so nlink and the texts keep
// their old values.
TEST_F(EntryFixture, ShortLineReadAsLongTakesNoName) {
  Parse("1\t493\t0\t0\t100\t101\t102\t512\tdir\t", 1);
  EXPECT_EQ(512, e->st.size);
  EXPECT_EQ(0, e->st.atime.nsec);  // "dir" is no number
  EXPECT_EQ(0, e->st.mtime.nsec);
  EXPECT_STREQ("keep", e->name);
  EXPECT_STREQ("keeplink", e->link);
  EXPECT_EQ(9u, e->st.nlink);
}

TEST_F(EntryFixture, LongLineFillsEveryField) {
  Parse("258\t41471\t1000\t100\t1\t2\t3\t4096\t7\t8\t9\t1\t2049\t0\t123456789012\t4096\t8\tlnk\t../t a", 1);
  EXPECT_EQ(258u, e->st.type);
  EXPECT_EQ(41471u, e->st.mode);
  EXPECT_EQ(1000u, e->st.uid);
  EXPECT_EQ(100u, e->st.gid);
  EXPECT_EQ(4096, e->st.size);
  EXPECT_EQ(7, e->st.atime.nsec);
  EXPECT_EQ(8, e->st.mtime.nsec);
  EXPECT_EQ(9, e->st.ctime.nsec);
  EXPECT_EQ(1u, e->st.nlink);
  EXPECT_EQ(2049u, e->st.dev);
  EXPECT_EQ(123456789012ull, e->st.ino);
  EXPECT_EQ(4096, e->st.blksize);
  EXPECT_EQ(8u, e->st.blocks);
  EXPECT_STREQ("lnk", e->name);
  EXPECT_STREQ("../t a", e->link);
}

// A 600-character name does not fit and becomes empty, not a shortened name that could belong to
// another file. The parser still steps over all of it to reach the link.
TEST_F(EntryFixture, OverlongNameIsEmptiedAndLinkStillFilled) {
  Parse("2\t420\t0\t0\t1\t2\t3\t4\t0\t0\t0\t1\t1\t0\t5\t4096\t0\t" + std::string(600, 'n') + "\ttarget", 1);
  EXPECT_STREQ("", e->name);
  EXPECT_STREQ("target", e->link);
  EXPECT_EQ(5u, e->st.ino);
}

TEST_F(EntryFixture, TruncatedLineKeepsWhatItLacks) {
  Parse("2\t420\t5", 0);
  EXPECT_EQ(2u, e->st.type);
  EXPECT_EQ(5u, e->st.uid);
  EXPECT_STREQ("keep", e->name);
  EXPECT_STREQ("keeplink", e->link);
}

}  // namespace

namespace {

TEST(KmsdDirentLine, WrittenEntryParsesBackInBothForms) {
  auto src = std::make_unique<os_dirent_t>();
  memset(src.get(), 0, sizeof(os_dirent_t));
  src->st.type = 2;
  src->st.mode = 0120777;
  src->st.uid = 1;
  src->st.gid = 2;
  src->st.size = 11;
  src->st.atime = {100, 7};
  src->st.mtime = {-5, 8};
  src->st.ctime = {102, 9};
  src->st.nlink = 1;
  src->st.dev = 3;
  src->st.rdev = 4;
  src->st.ino = 5;
  src->st.blksize = 4096;
  src->st.blocks = 6;
  strcpy(src->name, "a link");
  strcpy(src->link, "../target");
  for (const int ext : {0, 1}) {
    SCOPED_TRACE(ext);
    char line[1024];
    const int n = kmsd_dirent_fmt(line, sizeof(line), src.get(), ext);
    ASSERT_GT(n, 0);
    EXPECT_EQ('\n', line[n - 1]);
    line[n - 1] = '\0';
    auto got = std::make_unique<os_dirent_t>();
    memset(got.get(), 0, sizeof(os_dirent_t));
    cli_dirent_parse(got.get(), ext, line);
    EXPECT_STREQ(src->name, got->name);
    EXPECT_STREQ(src->link, got->link);
    os_stat_t want = src->st;
    // The short line has no nanoseconds and no numbers after the size, so these stay at the zeros
    // got was cleared to.
    if (!ext) {
      want.atime.nsec = want.mtime.nsec = want.ctime.nsec = 0;
      want.nlink = want.dev = want.rdev = want.ino = want.blocks = 0;
      want.blksize = 0;
    }
    ExpectSameStat(want, got->st);
  }
}

TEST(KmsdDirentLine, NamesThatWouldSplitTheLineAndShortBuffersAreRefused) {
  auto e = std::make_unique<os_dirent_t>();
  memset(e.get(), 0, sizeof(os_dirent_t));
  char line[256] = "x";
  for (const char *name : {"tab\there", "line\nend"}) {
    strcpy(e->name, name);
    EXPECT_EQ(-1, kmsd_dirent_fmt(line, sizeof(line), e.get(), 1)) << name;
    EXPECT_STREQ("", line);
  }
  strcpy(e->name, "ok");
  strcpy(e->link, "to\tx");
  EXPECT_EQ(-1, kmsd_dirent_fmt(line, sizeof(line), e.get(), 0));
  e->link[0] = '\0';
  // This entry needs eight times a 0 and a tab, then ok, a tab and the newline: 20 characters, so
  // 10 cannot hold it.
  EXPECT_EQ(-1, kmsd_dirent_fmt(line, 10, e.get(), 0));
  EXPECT_GT(kmsd_dirent_fmt(line, sizeof(line), e.get(), 0), 0);
}

}  // namespace

namespace {

// The single-entry line carries every name and link target: they travel
// tab-escaped, so the line keeps its 19 fields, and come back byte for byte.
TEST(KmsdLdirentLine, EveryNameAndTargetTravelsAndComesBackExactly) {
  auto src = std::make_unique<os_dirent_t>();
  memset(src.get(), 0, sizeof(os_dirent_t));
  src->st.type = 2;
  src->st.mode = 0120777;
  src->st.ino = 5;
  src->st.mtime = {-5, 8};
  std::vector<std::string> names = {"tab\there", "line\nend", "cr\rx", "back\\slash", "\\0X\\0user.k",
                                    "\x7f\x80\xff", std::string(255, '\t')};
  // Starts at 1 because a zero byte would end the C string; 1 to 31 covers the other control
  // characters below the space.
  for (int c = 1; c < 0x20; c++) names.push_back(std::string("c") + (char)c);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    snprintf(src->name, sizeof(src->name), "%s", name.c_str());
    snprintf(src->link, sizeof(src->link), "../%s", name.c_str());
    char line[2048];
    const int n = kmsd_ldirent_fmt(line, sizeof(line), src.get());
    ASSERT_GT(n, 0);
    const std::string text(line, (size_t)n);
    // Seventeen numbers and two texts need 18 separators; a raw tab from a name would raise the
    // count.
    EXPECT_EQ(18, std::count(text.begin(), text.end(), '\t'));
    EXPECT_EQ(text.find('\n'), (size_t)n - 1);
    line[n - 1] = '\0';
    auto got = std::make_unique<os_dirent_t>();
    memset(got.get(), 0, sizeof(os_dirent_t));
    ASSERT_EQ(0, cli_ldirent_parse(got.get(), line));
    EXPECT_EQ(name, got->name);
    EXPECT_EQ("../" + name, got->link);
    ExpectSameStat(src->st, got->st);
  }
}

TEST(KmsdLdirentLine, TextsThatDoNotDecodeMakeTheLineMalformed) {
  const std::string nums = "1\t493\t0\t0\t1\t2\t3\t4096\t0\t0\t0\t2\t1\t0\t77\t4096\t8\t";
  // The first row holds a valid escape; the others fail on \x, a lone backslash at the end and \0.
  // As \0 does not decode, the name \0X\0user.k in the test above survives only if its backslashes
  // are escaped too.
  struct Case {
    std::string texts;
    int rc;
  } cases[] = {{"sub\tl\\tk", 0}, {"s\\x41\tl", -1}, {"sub\tend\\", -1}, {"s\\0b\tl", -1}};
  for (const Case &c : cases) {
    std::string line = nums + c.texts;
    auto e = std::make_unique<os_dirent_t>();
    memset(e.get(), 0, sizeof(os_dirent_t));
    EXPECT_EQ(c.rc, cli_ldirent_parse(e.get(), &line[0])) << c.texts;
  }
}

}  // namespace
