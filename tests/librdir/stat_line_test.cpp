/*
 * Checks that a directory entry survives being written as a tab-separated stat line or as a binary
 * record and being read back into an mstat_t array. Entry fills one shared static entry, Line and
 * Rec turn it into text or bytes, Read and ReadRec parse a private copy of those, and Items copies
 * out the resulting item structs for comparison. Because the entry is shared, it has to be
 * serialised or copied before Entry is called again. Many cases skip the writer and feed hand-made
 * text, to pin down which input is refused, what is logged and which items remain. The hard link
 * tests also share a table across reads, which carries the first path seen for an inode from one
 * listing to the next.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "librdir/rdir.h"
#include "libpal/string/str_escape.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace stat_line_test {
namespace {

struct MstatDel {
  // Runs when a MstatPtr goes out of scope, so a test that stops early at a failed ASSERT still
  // releases its array.
  void operator()(mstat_t *m) const { mstat_free(m); }
};
using MstatPtr = std::unique_ptr<mstat_t, MstatDel>;
MstatPtr NewArray() { return MstatPtr(mstat_new(nullptr)); }

struct TabDel {
  void operator()(hardlink_tab_t *t) const { hardlink_tab_free(t); }
};

// The copy is shallow: name and link are the same pointers the array's items hold. The array has
// to stay alive while they are read, and a test that needs the text for longer must copy it into
// strings first.
std::vector<mstat_item_t> Items(mstat_t *m) {
  uint32_t n = 0;
  mstat_item_t *it = mstat_get_item(m, &n);
  return std::vector<mstat_item_t>(it, it + n);
}

// The bytes an escaped name decodes to.
std::string Decoded(const char *escaped) {
  // An escape sequence of several characters stands for one byte, so the decoded text is no longer
  // than its input; the extra bytes leave room for the terminator.
  std::vector<char> buf(strlen(escaped) + 8);
  uint32_t olen = 0;
  str_unescape_cstr_buf(escaped, buf.data(), static_cast<uint32_t>(buf.size()), &olen);
  // olen counts the closing NUL, hence the minus one. Building the string by length keeps NUL
  // bytes inside the name, which the two-NUL end and the attribute names need.
  return std::string(buf.data(), olen - 1);
}

// The same static object is wiped and handed out on each call, so an earlier pointer then shows
// the new entry. The wipe also supplies the NUL after name, which memcpy does not copy, and resets
// link and extra.
os_dirent_t *Entry(const std::string &name, uint32_t type) {
  static os_dirent_t e;
  memset(&e, 0, sizeof e);
  memcpy(e.name, name.data(), name.size());
  e.st.type = type;
  // The comparison is exact: a directory type with a flag added, such as OS_FILE_FLAG_HAS_SUBDIR,
  // gets the regular file mode here. A test that cares about the mode sets it afterwards.
  e.st.mode = type == OS_FILE_TYPE_DIR ? 040755 : 0100644;
  return &e;
}

// With with_kind set, the line starts with "F " or "D " before the name. The text is taken by
// length, and an empty builder gives an empty string without its data pointer being used.
std::string Line(const os_dirent_t *e, int with_kind = 0) {
  str_builder_t *sb = str_builder_new();
  EXPECT_EQ(stat_2_str(e, with_kind, sb), 0);
  std::string s = sb->len ? std::string(sb->data, sb->len) : "";
  str_builder_free(sb);
  return s;
}

// Taking text by value gives the reader a writable buffer of its own, so callers can parse one
// string several times. Items are inspected after this copy is gone, so they must not point into
// it.
int Read(std::string text, const stat_drop_ctx_t *ctx, mstat_t *m) {
  return str_2_stat(text.data(), ctx, m);
}

// Pins the order and base of the fields. Size, uid, gid and nlink are decimal; type, modes, times,
// reserved, ino, dev and the nanoseconds are hex. So ctime -1 becomes sixteen f digits, while gid
// 4294967295 stays decimal.
TEST(StatLine, WriterPutsEveryFieldInItsTextForm) {
  os_dirent_t *e = Entry("a\tb", OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT);
  strcpy(e->link, "t\\x");
  e->st.size = 12345;
  e->st.ctime.sec = -1;
  e->st.mtime.sec = 0x5f5e100;
  e->st.atime.sec = 1;
  e->st.mtime.nsec = 500000000;
  e->st.atime.nsec = 1;
  e->st.uid = 1000;
  e->st.gid = 4294967295u;
  e->st.nlink = 2;
  e->st.reserved = 0xab;
  e->st.ino = 0x1234;
  e->st.dev = 0x801;
  // The attribute list has tabs and a newline of its own. The writer escapes them, so the list
  // remains a single field, the sixteenth, and the entry remains a single line.
  char attrs[] = "user.x\tX\t3\n";
  e->extra = attrs;
  EXPECT_EQ(Line(e),
            "a\\tb\tt\\\\x\t802\t81a4\t1a4\t12345\tffffffffffffffff\t5f5e100\t1\t1000\t4294967295\t2\tab\t1234\t801\t"
            "user.x\\tX\\t3\\n\t1dcd6500\t1\n");
  e->extra = nullptr;
  EXPECT_EQ(Line(e, 1).substr(0, 6), "F a\\tb");
  // Type 1 without the mode-alt flag gives 80 in the fifth field, and mode 040755 is 41ed in hex.
  // The empty link and attribute fields still keep their tabs, so the field count does not change.
  EXPECT_EQ(Line(Entry("d", OS_FILE_TYPE_DIR), 1), "D d\t\t1\t41ed\t80\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\t0\t0\n");
}

// Without the mode-alt flag the result is 0x80 whatever the type. With it, a plain directory gives
// 0755, and a file or a link to a directory gives 0644.
TEST(StatLine, ModeAltFollowsTheFlagAndTheType) {
  struct Case {
    uint32_t type, want;
  } cases[] = {{OS_FILE_TYPE_REG, 0x80},
               {OS_FILE_TYPE_DIR, 0x80},
               {OS_FILE_TYPE_DIR | OS_FILE_FLAG_MODE_ALT, 0755},
               {OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT, 0644},
               {OS_FILE_TYPE_DIR | OS_FILE_FLAG_LINK | OS_FILE_FLAG_MODE_ALT, 0644}};
  for (const Case &c : cases) EXPECT_EQ(stat_mode_alt(c.type), c.want) << std::hex << c.type;
}

// Names with awkward bytes come back as the same escaped name, which decodes
// to the original bytes and the zz end.
TEST(StatLine, AwkwardNamesAndExtremeValuesRoundTrip) {
  // The name made of backslash, 0, backslash, 0 looks like the end mark that the reader appends.
  // It stays distinct only because its backslashes are doubled when written. The run of 255
  // letters is the longest name taken.
  const std::string names[] = {"plain",        "tab\there",   "new\nline",     "back\\slash", "cr\rx",
                               "\x01\x1f\x7f", "trail ",      " lead",         "\\0\\0",      "\xe4\xb8\xad\xff",
                               "F D x",        "\\",          std::string(255, 'n'), "a\b\f\v"};
  for (const std::string &name : names) {
    os_dirent_t *e = Entry(name, OS_FILE_TYPE_REG);
    e->st.size = 0;
    e->st.ctime.sec = -86400;
    // Times travel as the 64-bit pattern in hex, so the lowest value is written as
    // 8000000000000000 and has to come back negative.
    e->st.mtime.sec = INT64_MIN;
    e->st.atime.sec = INT64_MAX;
    e->st.uid = UINT32_MAX;
    // The writer prints nlink as a signed decimal, so the largest signed value is the highest
    // count that can make the round trip.
    e->st.nlink = UINT64_MAX >> 1;
    e->st.ino = UINT64_MAX;
    e->st.dev = 0;
    strcpy(e->link, name.c_str());
    MstatPtr m = NewArray();
    ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0) << name;
    std::vector<mstat_item_t> items = Items(m.get());
    ASSERT_EQ(items.size(), 1u) << name;
    const mstat_item_t &it = items[0];
    char esc[2048];
    // The stored name keeps its escaped form and gains the four characters \0\0 as text, which
    // decode to two NUL bytes. A link target read from a line gets no such end, as the check on
    // it.link below shows.
    EXPECT_EQ(std::string(it.name), std::string(str_escape_tab_buf(name.c_str(), esc, sizeof esc)) + "\\0\\0");
    EXPECT_EQ(Decoded(it.name), name + std::string("\0\0", 2)) << name;
    ASSERT_NE(it.link, nullptr);
    EXPECT_EQ(Decoded(it.link), name);
    EXPECT_EQ(it.flags, 0);
    EXPECT_EQ(it.type, OS_FILE_TYPE_REG);
    EXPECT_EQ(it.mode, 0100644u);
    EXPECT_EQ(it.mode_alt, 0x80u);
    EXPECT_EQ(it.size, 0u);
    EXPECT_EQ(it.ctime, -86400);
    EXPECT_EQ(it.mtime, INT64_MIN);
    EXPECT_EQ(it.atime, INT64_MAX);
    EXPECT_EQ(it.uid, UINT32_MAX);
    EXPECT_EQ(it.nlink, UINT64_MAX >> 1);
    EXPECT_EQ(it.ino, UINT64_MAX);
    EXPECT_EQ(it.dev, 0u);
  }
}

TEST(StatLine, BlankLinesAndTheFinalNewlineReadTheSame) {
  const std::string a = "a\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t";
  const std::string b = "b\t\t2\t0\t80\t2\t0\t0\t0\t0\t0\t1\t0\t0\t0\t";
  // The three texts differ only in empty lines: no closing newline, one closing newline, and
  // newlines before, between and after. Each must give exactly the items a and b.
  for (const std::string &text : {a + "\n" + b, a + "\n" + b + "\n", "\n\n" + a + "\n\n\n" + b + "\n\n"}) {
    MstatPtr m = NewArray();
    ASSERT_EQ(Read(text, nullptr, m.get()), 0);
    std::vector<mstat_item_t> items = Items(m.get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_STREQ(items[0].name, "a\\0\\0");
    EXPECT_STREQ(items[1].name, "b\\0\\0");
    EXPECT_EQ(items[1].size, 2u);
    // An empty second field is read as a null link, not as an empty string, so code using items
    // has to test the pointer.
    EXPECT_EQ(items[0].link, nullptr);
  }
  MstatPtr m = NewArray();
  // Text without any entry is a success that adds nothing, so an empty listing is not mistaken for
  // a failed one.
  EXPECT_EQ(Read("", nullptr, m.get()), 0);
  EXPECT_EQ(Read("\n\n", nullptr, m.get()), 0);
  EXPECT_EQ(Items(m.get()).size(), 0u);
}

// Fields 17 and 18 carry the nanoseconds of mtime and atime; a line from a
// writer that has only sixteen fields, or puts something else after them,
// reads as whole seconds.
TEST(StatLine, SubSecondTimesRoundTripAndOtherLinesReadAsWholeSeconds) {
  os_dirent_t *e = Entry("f", OS_FILE_TYPE_REG);
  e->st.mtime = {0x65000000, 123456789};
  // A time before the epoch keeps its negative seconds and carries the nanoseconds separately as a
  // positive part.
  e->st.atime = {-1, 999999999};
  MstatPtr m = NewArray();
  ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0);
  ASSERT_EQ(Items(m.get()).size(), 1u);
  EXPECT_EQ(Items(m.get())[0].mtime, 0x65000000);
  EXPECT_EQ(Items(m.get())[0].mtime_ns, 123456789u);
  EXPECT_EQ(Items(m.get())[0].atime, -1);
  EXPECT_EQ(Items(m.get())[0].atime_ns, 999999999u);

  // Ends with the tab that opens an empty sixteenth field, so each tail below starts directly at
  // field 17.
  const std::string head = "n\t\t2\t0\t80\t7\t0\t65000000\t5\t0\t0\t1\t0\t0\t0\t";
  // The two parts stand or fall together when both are sent: 1 followed by -2 gives 0 for both,
  // although the first is valid. 3b9aca00 is 1000000000, just past the largest part of a second.
  // None of these tails makes the line itself fail.
  struct {
    const char *tail;
    uint32_t mtime_ns, atime_ns;
  } cases[] = {
      {"", 0, 0},                          // sixteen fields
      {"\t1dcd6500", 500000000, 0},        // mtime's part alone
      {"\t1dcd6500\t3", 500000000, 3},     // both
      {"\t1\t2\textra", 1, 2},             // a field past them is ignored
      {"\t3b9aca00\t0", 0, 0},             // a whole second is no part of one
      {"\textra\tmore", 0, 0},             // another writer's fields
      {"\t1\t-2", 0, 0},
  };
  for (const auto &c : cases) {
    MstatPtr mc = NewArray();
    ASSERT_EQ(Read(head + c.tail + "\n", nullptr, mc.get()), 0) << c.tail;
    // The item is copied because the vector from Items is a temporary that ends with this
    // statement. at(0) throws if the line gave no item, where plain indexing would read out of
    // bounds.
    const mstat_item_t it = Items(mc.get()).at(0);
    EXPECT_EQ(it.mtime, 0x65000000) << c.tail;
    EXPECT_EQ(it.atime, 5) << c.tail;
    EXPECT_EQ(it.mtime_ns, c.mtime_ns) << c.tail;
    EXPECT_EQ(it.atime_ns, c.atime_ns) << c.tail;
  }
}

TEST(StatLine, FieldsBeyondTheSixteenthAreAccepted) {
  MstatPtr m = NewArray();
  ASSERT_EQ(Read("n\t\t2\t0\t80\t7\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\textra\tmore\n", nullptr, m.get()), 0);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_STREQ(items[0].name, "n\\0\\0");
  EXPECT_EQ(items[0].size, 7u);
}

// A peer's entry name is joined to local directories: one naming the
// directory itself, its parent or a deeper path fails the text.
TEST(StatLine, NamesThatLeaveTheirDirectoryAreRefused) {
  const std::string tail = "\t\t1\t0\t80\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n";
  const std::string good = "ok" + tail;
  // The check has to work on decoded bytes: \x2e\x2e is ".." and a\x2f is "a/" once unescaped. The
  // last name decodes to one with NUL bytes inside, the form the reader itself builds for an
  // attribute item.
  for (const char *name : {"", ".", "..", "a/b", "/", "\\x2e\\x2e", "a\\x2f", "a\\0X\\0user.k"}) {
    MstatPtr m = NewArray();
    LogCapture cap;
    // The bad line sits between two good ones. One remaining item shows that the first was kept
    // and that reading stopped before the third.
    EXPECT_EQ(Read(good + name + tail + good, nullptr, m.get()), -1) << name;
    EXPECT_TRUE(cap.contains("error: invalid entry name")) << name << "\n" << cap.text();
    EXPECT_EQ(Items(m.get()).size(), 1u) << name;
  }
  // A backslash is an ordinary name character.
  for (const char *name : {"\\\\", "\\\\..", "a\\\\b", "...", ".x"}) {
    MstatPtr m = NewArray();
    EXPECT_EQ(Read(name + tail, nullptr, m.get()), 0) << name;
    EXPECT_EQ(Items(m.get()).size(), 1u) << name;
  }
}

// A malformed line fails the text at that line; items of earlier lines stay.
TEST(StatLine, MalformedLinesAreRefusedWithTheirReason) {
  const std::string good = "ok\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n";
  // Fields are counted from 1. The first line has 15 because its last tab is missing. Number
  // limits follow the field's width: 4294967296 is 2^32, one too many for uid,
  // 18446744073709551616 is 2^64, too large for size, and the type 100000000 in hex is 2^32 again.
  // Signs, a 0x prefix, a trailing space and a carriage return are refused, not skipped.
  struct Case {
    const char *line;
    const char *log;
  } cases[] = {
      {"x\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0", "ret=15 error: ret!=16"},
      {"x", "ret=1 error: ret!=16"},
      {"x\t\tz2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=3 [z2] error: not a number"},
      {"x\t\t2\t0\t80\t-1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=6 [-1] error: not a number"},
      {"x\t\t2\t0\t80\t\t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=6 [] error: not a number"},
      {"x\t\t2\t0\t80\t1\t0\t0\t0\t4294967296\t0\t1\t0\t0\t0\t", "field=10 [4294967296] error: not a number"},
      {"x\t\t2\t0\t80\t18446744073709551616\t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=6"},
      {"x\t\t2\t0\t80\t1\t0\t10000000000000000\t0\t0\t0\t1\t0\t0\t0\t", "field=8"},
      {"x\t\t100000000\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=3"},
      {"x\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0x1\t", "field=15"},
      {"x\t\t2\t0\t80\t1 \t0\t0\t0\t0\t0\t1\t0\t0\t0\t", "field=6"},
      {"x\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\r\t", "field=15"},
  };
  for (const Case &c : cases) {
    MstatPtr m = NewArray();
    LogCapture cap;
    EXPECT_EQ(Read(good + c.line + "\n" + good, nullptr, m.get()), -1) << c.line;
    EXPECT_TRUE(cap.contains(c.log)) << c.line << "\n" << cap.text();
    EXPECT_EQ(Items(m.get()).size(), 1u) << c.line;
  }
  // Leading zeros and either case of hex digits are numbers.
  MstatPtr m = NewArray();
  // The bound is on the value, not on the number of digits: the size has three leading zeros
  // before 2^64 - 1 and is still taken. Sixteen f digits in atime read as -1.
  ASSERT_EQ(Read("x\t\t02\t0\tAbC\t00018446744073709551615\t0\t0\tffffffffffffffff\t0\t0\t1\t0\t0\t0\t\n", nullptr,
                 m.get()),
            0);
  EXPECT_EQ(Items(m.get())[0].size, UINT64_MAX);
  EXPECT_EQ(Items(m.get())[0].atime, -1);
}

// A name is bounded twice: its escaped form by the name buffer, its bytes
// by the longest name a file system holds (255). An escaped name longer
// than 255 characters is taken while it decodes to 255 bytes or fewer.
TEST(StatLine, NameTooLongForTheNameBufferOrAFileSystemIsRefused) {
  const std::string rest = "\t\t2\t0\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n";
  std::string tabs;
  for (int i = 0; i < 255; i++) tabs += "\\t";
  // Builds 510 characters that decode to 255 tab bytes, so a limit applied to the escaped length
  // would wrongly refuse this name. One more letter makes 256 bytes and is over the limit.
  struct Case {
    std::string name;
    const char *log;  // nullptr: taken
  } cases[] = {
      {std::string(8188, 'n'), "error: name too long"},
      {std::string(8187, 'n'), "len=8187 error: name longer than 255 bytes"},
      {std::string(256, 'n'), "len=256 error: name longer than 255 bytes"},
      {std::string(255, 'n'), nullptr},
      {tabs, nullptr},
      {tabs + "n", "len=256 error: name longer than 255 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size());
    MstatPtr m = NewArray();
    LogCapture cap;
    EXPECT_EQ(Read(c.name + rest, nullptr, m.get()), c.log != nullptr ? -1 : 0);
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(c.log)) << cap.text();
      EXPECT_EQ(Items(m.get()).size(), 0u);
    } else {
      ASSERT_EQ(Items(m.get()).size(), 1u);
      // The four extra characters are the escaped end \0\0; the length compared is that of the
      // escaped name.
      EXPECT_EQ(strlen(Items(m.get())[0].name), c.name.size() + 4);
    }
  }
}

struct HardlinkFixture : ::testing::Test {
  // Declared before ctx and kept for the whole test, so several reads in one test see the same
  // table of first paths.
  std::unique_ptr<hardlink_tab_t, TabDel> tab{hardlink_tab_new()};
  uint64_t drop_files = 0, drop_dirs = 0;
  // The first value is the Windows switch, off here, and the second turns hard link detection on.
  // The counters are declared above because ctx takes their addresses; the table pointer is filled
  // in by SetUp.
  stat_drop_ctx_t ctx{0, 1, &drop_files, &drop_dirs, "sub", nullptr};
  void SetUp() override { ctx.tab = tab.get(); }
  // name goes into the line as it stands, so callers pass it already escaped. Mode and size are
  // fixed, the size at 10, which lets a test see when the reader sets it to 0.
  static std::string FileLine(const char *name, uint32_t type, int nlink, uint64_t ino, uint64_t dev,
                              uint64_t id = 0) {
    char buf[256];
    // id is the last parameter but is written before ino and dev, since it fills field 13, the
    // reserved value.
    snprintf(buf, sizeof buf, "%s\t\t%x\t81a4\t80\t10\t0\t0\t0\t0\t0\t%d\t%llx\t%llx\t%llx\t\n", name, type, nlink,
             (unsigned long long)id, (unsigned long long)ino, (unsigned long long)dev);
    return buf;
  }
};

TEST_F(HardlinkFixture, SecondFileOfOneInodeBecomesAHardLinkToTheFirst) {
  MstatPtr m = NewArray();
  // Only b matches a in inode 7, device 1 and id 0. d differs in device and e in id; dir and dir2
  // share an inode but are directories, and z and z2 share one with a link count of 0.
  ASSERT_EQ(Read(FileLine("a\\tx", 2, 2, 7, 1) + FileLine("b", 2, 2, 7, 1) + FileLine("c", 2, 1, 8, 1) +
                     FileLine("d", 2, 2, 7, 2) + FileLine("e", 2, 2, 7, 1, 5) + FileLine("dir", 1, 2, 9, 1) +
                     FileLine("dir2", 1, 2, 9, 1) + FileLine("z", 2, 0, 10, 1) + FileLine("z2", 2, 0, 10, 1),
                 &ctx, m.get()),
            0);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].flags, 0);
  EXPECT_EQ(items[0].size, 10u);
  EXPECT_EQ(items[1].flags, MSTAT_ITEM_HARDLINK);
  EXPECT_EQ(items[1].size, 0u);
  // The link is the listed directory, a slash and the first file's escaped name with the usual
  // end. The hard link item itself has size 0.
  EXPECT_STREQ(items[1].link, "sub/a\\tx\\0\\0");
  // Other device, other file id, directories and a zero link count: no hard link.
  for (int i : {2, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(items[i].flags, 0) << i;
  EXPECT_EQ(mstat_get_hardlink_count(m.get()), 1u);
  // A file met once is remembered for later listings of the run.
  const hardlink_key_t key{1, 8, 0, 0};
  EXPECT_STREQ(hardlink_tab_find(tab.get(), &key), "sub/c\\0\\0");
  // An empty directory stands for the root of the listing, and a first path recorded there starts
  // with a slash, as "/r" below. The link for c2 still names sub, because the path was fixed when
  // c was read.
  ctx.dir = "";
  MstatPtr later = NewArray();
  ASSERT_EQ(Read(FileLine("c2", 2, 2, 8, 1), &ctx, later.get()), 0);
  EXPECT_STREQ(Items(later.get())[0].link, "sub/c\\0\\0");
  ASSERT_EQ(Read(FileLine("r", 2, 2, 11, 1), &ctx, later.get()), 0);
  const hardlink_key_t root_key{1, 11, 0, 0};
  EXPECT_STREQ(hardlink_tab_find(tab.get(), &root_key), "/r\\0\\0");
}

// The listed directory comes raw; in the first-link path it is escaped like
// the name, so a directory whose name holds the text "\0X\0" decodes to
// itself and never to an attribute item of its parent.
TEST_F(HardlinkFixture, FirstLinkPathEscapesTheDirectory) {
  ctx.dir = "/..\\0X\\0user.k/t\tab";
  MstatPtr m = NewArray();
  ASSERT_EQ(Read(FileLine("a", 2, 2, 7, 1) + FileLine("b", 2, 2, 7, 1), &ctx, m.get()), 0);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(items[1].link, "/..\\\\0X\\\\0user.k/t\\tab/a\\0\\0");
  // The explicit length is needed because the literal holds NUL bytes: 21 bytes of path plus the
  // two of the end. Without it the string would stop at the first NUL and the end would go
  // unchecked.
  EXPECT_EQ(Decoded(items[1].link), std::string("/..\\0X\\0user.k/t\tab/a\0\0", 23));
}

TEST_F(HardlinkFixture, DetectionNeedsTheFlagAndAContext) {
  // The same pair of lines is read twice into one array, first with the flag off and then without
  // a context. All items must be ordinary files, including those that repeat an inode.
  const std::string text = FileLine("a", 2, 2, 7, 1) + FileLine("b", 2, 2, 7, 1);
  ctx.hardlinks = 0;
  MstatPtr m = NewArray();
  ASSERT_EQ(Read(text, &ctx, m.get()), 0);
  ASSERT_EQ(Read(text, nullptr, m.get()), 0);
  for (const mstat_item_t &it : Items(m.get())) EXPECT_EQ(it.flags, 0);
}

// An attribute item is named by the entry's name, \0, the kind, \0 and the attribute's name,
// followed by the usual end. Its size is that of the value. The entry's own item comes after its
// attributes.
TEST(StatLineAttrs, EachAttributeGivesAnItemBeforeItsEntry) {
  os_dirent_t *e = Entry("f\tile", OS_FILE_TYPE_REG);
  e->st.size = 99;
  // The second attribute name holds a backslash and the text \0. These must be escaped again in
  // the item's name, or they would decode to a NUL and cut the name short.
  char attrs[] = "user.one\tX\t5\nuser.t\\w\\0\tX\t0\n";
  e->extra = attrs;
  MstatPtr m = NewArray();
  ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_STREQ(items[0].name, "f\\tile\\0X\\0user.one\\0\\0");
  EXPECT_EQ(items[0].size, 5u);
  EXPECT_STREQ(items[1].name, "f\\tile\\0X\\0user.t\\\\w\\\\0\\0\\0");
  EXPECT_EQ(Decoded(items[1].name), std::string("f\tile\0X\0user.t\\w\\0\0\0", 20));
  EXPECT_EQ(items[1].size, 0u);
  EXPECT_STREQ(items[2].name, "f\\tile\\0\\0");
  EXPECT_EQ(items[2].size, 99u);
  for (const mstat_item_t &it : items) EXPECT_EQ(it.type, OS_FILE_TYPE_REG);
}

TEST(StatLineAttrs, DirectoryAttributesBecomeFilesAndModeAltLinksHaveNone) {
  char attrs[] = "user.a\tX\t1\n";
  os_dirent_t *e = Entry("d", OS_FILE_TYPE_DIR | OS_FILE_FLAG_HAS_SUBDIR);
  e->extra = attrs;
  MstatPtr m = NewArray();
  ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 2u);
  // The attribute of a directory is an item of regular file type, while the directory keeps its
  // own type and flags.
  EXPECT_EQ(items[0].type, OS_FILE_TYPE_REG);
  EXPECT_EQ(items[1].type, OS_FILE_TYPE_DIR | OS_FILE_FLAG_HAS_SUBDIR);

  for (uint32_t type : {OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK | OS_FILE_FLAG_MODE_ALT,
                        OS_FILE_TYPE_DIR | OS_FILE_FLAG_JUNCTION | OS_FILE_FLAG_MODE_ALT}) {
    // Entry wipes the shared object, extra included, so the attributes have to be attached again
    // after each call.
    e = Entry("l", type);
    e->extra = attrs;
    MstatPtr links = NewArray();
    ASSERT_EQ(Read(Line(e), nullptr, links.get()), 0);
    // With the mode-alt flag set, a link or junction gives only its own item and the attributes
    // are passed over without failing the line.
    EXPECT_EQ(Items(links.get()).size(), 1u) << type;
  }
  // A link without the mode-alt flag keeps its attributes.
  e = Entry("l", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK);
  e->extra = attrs;
  MstatPtr plain = NewArray();
  ASSERT_EQ(Read(Line(e), nullptr, plain.get()), 0);
  EXPECT_EQ(Items(plain.get()).size(), 2u);
}

TEST(StatLineAttrs, MalformedAttributeLineIsLeftOutAndTheEntryKept) {
  os_dirent_t *e = Entry("f", OS_FILE_TYPE_REG);
  // The first line has two fields, the second is blank and the third has a word for its size. Only
  // user.c gives an item, and the read still returns 0, unlike an unknown kind or an oversize
  // value.
  char attrs[] = "user.a\tX\n\nuser.b\tX\tnine\nuser.c\tX\t3\n";
  e->extra = attrs;
  MstatPtr m = NewArray();
  LogCapture cap;
  ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0);
  EXPECT_TRUE(cap.contains("[f] attr=[user.a\tX] ret=2 error: invalid attribute line")) << cap.text();
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(items[0].name, "f\\0X\\0user.c\\0\\0");
  EXPECT_STREQ(items[1].name, "f\\0\\0");
}

// An attribute of a kind no side writes, or whose value is larger than a
// file system stores (64 KiB), makes its entry's line fail: a peer's size
// is what is later read and made room for. At the bound it is taken.
TEST(StatLineAttrs, UnknownKindOrOversizeValueFailsTheLine) {
  struct Case {
    const char *attrs;
    const char *log;  // nullptr: taken
  } cases[] = {
      {"user.a\tQ\t3\n", "[f] attr=[user.a] kind=[Q] error: unknown attribute kind"},
      {"user.a\t\t3\n", "kind=[] error: unknown attribute kind"},
      {"user.a\tX\t65537\n", "[f] attr=[user.a] size=65537 error: attribute value larger than 65536 bytes"},
      {"user.a\tX\t4000000000\n", "size=4000000000 error: attribute value larger than 65536 bytes"},
      {"user.a\tX\t65536\nuser.b\tA\t1\nuser.c\tS\t0\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attrs);
    os_dirent_t *e = Entry("f", OS_FILE_TYPE_REG);
    // extra needs writable memory, so the literal is copied into a string that lives until the
    // line has been built.
    std::string attrs = c.attrs;
    e->extra = attrs.data();
    const std::string line = Line(e);
    MstatPtr m = NewArray();
    LogCapture cap;
    EXPECT_EQ(Read(line, nullptr, m.get()), c.log != nullptr ? -1 : 0);
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(c.log)) << cap.text();
      EXPECT_EQ(Items(m.get()).size(), 0u);
    } else {
      EXPECT_EQ(Items(m.get()).size(), 4u);
    }
  }
}

// The value digest is a fourth field that older peers do not send: an
// attribute line with three fields reads with digest 0, one whose digest is
// no hex number is left out.
TEST(StatLineAttrs, DigestFieldIsReadWhereThePeerSendsIt) {
  os_dirent_t *e = Entry("f", OS_FILE_TYPE_REG);
  // user.a has a digest and user.b has none. user.c is left out because its digest is no hex
  // number. user.d shows that a fifth field is ignored and that an explicit digest of 0 is
  // accepted.
  char attrs[] = "user.a\tX\t5\t26c7827d889f6da3\nuser.b\tX\t1\nuser.c\tX\t2\tnothex\nuser.d\tX\t0\t0\textra\n";
  e->extra = attrs;
  MstatPtr m = NewArray();
  LogCapture cap;
  ASSERT_EQ(Read(Line(e), nullptr, m.get()), 0);
  EXPECT_TRUE(cap.contains("attr=[user.c\tX\t2\tnothex] ret=4 error: invalid attribute line")) << cap.text();
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_STREQ(items[0].name, "f\\0X\\0user.a\\0\\0");
  EXPECT_EQ(items[0].digest, 0x26c7827d889f6da3ull);
  EXPECT_STREQ(items[1].name, "f\\0X\\0user.b\\0\\0");
  EXPECT_EQ(items[1].digest, 0u);
  EXPECT_EQ(items[1].size, 1u);
  EXPECT_STREQ(items[2].name, "f\\0X\\0user.d\\0\\0");
  EXPECT_EQ(items[2].digest, 0u);
  EXPECT_STREQ(items[3].name, "f\\0\\0");
  EXPECT_EQ(items[3].digest, 0u);
}

TEST(StatLineDrop, WindowsTargetDropsBackslashNamesAndSpecialFiles) {
  uint64_t drop_files = 0, drop_dirs = 0;
  const stat_drop_ctx_t ctx{1, 0, &drop_files, &drop_dirs, "", nullptr};
  // The first name is a real backslash, the third only an escaped tab. Both are dropped, since the
  // test for a backslash is made on the escaped name; the third is a directory and counts in
  // drop_dirs. The link of type 102 is kept.
  const std::string text = std::string("a\\\\b\t\t2\t81a4\t80\t1\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n") +
                           "fifo\t\t3\t11a4\t80\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n" +
                           "t\\tdir\t\t1\t41ed\t80\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n" +
                           "ok\t\t2\t81a4\t80\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n" +
                           "lnk\t\t102\t81a4\t80\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\n";
  MstatPtr m = NewArray();
  LogCapture cap;
  ASSERT_EQ(Read(text, &ctx, m.get()), 0);
  EXPECT_TRUE(cap.contains("[a\\\\b] Containing '\\' is not supported")) << cap.text();
  EXPECT_TRUE(cap.contains("[fifo] mode=0 4516ev-type are not supported on Windows.")) << cap.text();
  EXPECT_EQ(drop_files, 2u);
  EXPECT_EQ(drop_dirs, 1u);
  std::vector<mstat_item_t> items = Items(m.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(items[0].name, "ok\\0\\0");
  EXPECT_STREQ(items[1].name, "lnk\\0\\0");

  // Without a context nothing is filtered, so the same text gives all five entries.
  MstatPtr all = NewArray();
  ASSERT_EQ(Read(text, nullptr, all.get()), 0);
  EXPECT_EQ(Items(all.get()).size(), 5u);
}

}  // namespace

// The writer's numbers read as printf would write them, at the ends of
// every field's range.
TEST(StatLine, WriterNumbersMatchPrintfFormsAtTheEndsOfTheirRanges) {
  struct Case {
    uint32_t u32;
    int64_t s64;
    uint64_t u64;
  };
  const Case cases[] = {{0, 0, 0},
                        {1, 1, 1},
                        {0xffffffffu, -1, 0xffffffffffffffffull},
                        {0x80000000u, INT64_MIN, 0x8000000000000000ull},
                        {0x7fffffffu, INT64_MAX, 0x7fffffffffffffffull},
                        {10, -10, 0xabcdef0123456789ull}};
  // Only the text is compared here, because some of it cannot be read back: a size of -1 is
  // written as "-1", which the reader refuses.
  for (const Case &c : cases) {
    os_dirent_t *e = Entry("n", OS_FILE_TYPE_REG);
    e->st.mode = c.u32;
    e->st.size = c.s64;
    e->st.ctime.sec = c.s64;
    e->st.mtime.sec = static_cast<int64_t>(c.u64);
    e->st.atime.sec = 0;
    e->st.uid = c.u32;
    // Flipping the lowest bit keeps gid different from uid, so swapped fields would show. The
    // shifts below do the same for ino and dev with the large values.
    e->st.gid = c.u32 ^ 1u;
    e->st.nlink = c.u64;
    e->st.reserved = c.u64;
    e->st.ino = c.u64 >> 1;
    e->st.dev = c.u64 >> 3;
    char want[1024];
    snprintf(want, sizeof want, "n\t\t%x\t%x\t%x\t%lld\t%llx\t%llx\t%llx\t%u\t%u\t%lld\t%llx\t%llx\t%llx\t\t0\t0\n",
             e->st.type, e->st.mode, stat_mode_alt(e->st.type), static_cast<long long>(e->st.size),
             static_cast<unsigned long long>(e->st.ctime.sec), static_cast<unsigned long long>(e->st.mtime.sec),
             static_cast<unsigned long long>(e->st.atime.sec), e->st.uid, e->st.gid,
             static_cast<long long>(e->st.nlink), static_cast<unsigned long long>(e->st.reserved),
             static_cast<unsigned long long>(e->st.ino), static_cast<unsigned long long>(e->st.dev));
    EXPECT_EQ(Line(e), want) << c.u32;
  }
}

namespace {

// A record is binary and can hold NUL bytes, so it is copied by length, and its size has to travel
// with it.
std::string Rec(const os_dirent_t *e) {
  str_builder_t *sb = str_builder_new();
  EXPECT_EQ(stat_2_rec(e, sb), 0);
  std::string s = sb->len ? std::string(sb->data, sb->len) : "";
  str_builder_free(sb);
  return s;
}

int ReadRec(std::string rec, const stat_drop_ctx_t *ctx, mstat_t *m) {
  return rec_2_stat(rec.data(), static_cast<uint32_t>(rec.size()), ctx, m);
}

// What a reader made of a run of entries: the items, the drop counters and
// the first-link paths it remembered.
struct ReadOut {
  // ReadAll frees its array before returning, so name and link in these items must not be followed
  // afterwards. The strings in names and links are the copies to use.
  std::vector<mstat_item_t> items;
  std::vector<std::string> names, links;
  uint64_t drop_files = 0, drop_dirs = 0;
};

ReadOut ReadAll(const std::vector<os_dirent_t> &entries, bool binary, uint8_t windows) {
  ReadOut out;
  // A fresh table for each run lets the text and binary readers start from the same state; a
  // shared one would turn the second run's first files into hard links.
  std::unique_ptr<hardlink_tab_t, TabDel> tab{hardlink_tab_new()};
  const stat_drop_ctx_t ctx{windows, 1, &out.drop_files, &out.drop_dirs, "d/x", tab.get()};
  MstatPtr m = NewArray();
  for (const os_dirent_t &e : entries)
    EXPECT_EQ(binary ? ReadRec(Rec(&e), &ctx, m.get()) : Read(Line(&e), &ctx, m.get()), 0) << e.name;
  out.items = Items(m.get());
  for (const mstat_item_t &it : out.items) {
    out.names.push_back(it.name);
    out.links.push_back(it.link != nullptr ? it.link : "(null)");
  }
  return out;
}

// The binary record stands in for the stat line where both ends are in one
// process: every entry must become the very item its line becomes.
TEST(StatRec, EveryEntryReadsAsTheItemOfItsLine) {
  std::vector<os_dirent_t> entries;
  // The returned reference is good only until the next add, since push_back may move the vector's
  // storage. Each entry is therefore completed before another is added. The copy is needed because
  // Entry reuses one object.
  auto add = [&entries](const std::string &name, uint32_t type, uint32_t mode) -> os_dirent_t & {
    entries.push_back(*Entry(name, type));
    entries.back().st.mode = mode;
    return entries.back();
  };
  os_dirent_t &big = add("big\tname\\", OS_FILE_TYPE_REG | OS_FILE_FLAG_MODE_ALT, 0100600);
  big.st.size = INT64_MAX;
  big.st.uid = 0xffffffffu;
  big.st.gid = 7;
  big.st.ctime.sec = -5;
  big.st.mtime.sec = INT64_MAX;
  big.st.atime.sec = 1700000000;
  big.st.mtime.nsec = 999999999;
  big.st.atime.nsec = 1;
  big.st.nlink = 1;
  big.st.reserved = 0xabcdef0123456789ull;
  big.st.ino = 42;
  big.st.dev = 0xffffffffffffffffull;
  os_dirent_t &lnk = add("l", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK, 0120777);
  strcpy(lnk.link, "../t\targ\et\\x");
  os_dirent_t &alt = add("la", OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK | OS_FILE_FLAG_MODE_ALT, 0120777);
  strcpy(alt.link, "t");
  static char file_attrs[] = "user.one\tX\t5\nuser.t\\w\tX\t0\n";
  static char dir_attrs[] = "user.d\tX\t3\n";
  add("withattr", OS_FILE_TYPE_REG, 0100644).extra = file_attrs;
  add("dir", OS_FILE_TYPE_DIR | OS_FILE_FLAG_HAS_SUBDIR, 040755).extra = dir_attrs;
  for (const char *n : {"h1", "h2"}) {
    os_dirent_t &h = add(n, OS_FILE_TYPE_REG, 0100644);
    h.st.nlink = 2;
    h.st.ino = 99;
    h.st.dev = 3;
    h.st.size = 10;
  }
  add("back\\slash", OS_FILE_TYPE_REG, 0100644);
  add("fifo", OS_FILE_TYPE_SPECIAL, 010644);
  // The name is written after the entry is made; the byte behind it is already 0 from the wipe in
  // Entry.
  add("", OS_FILE_TYPE_REG, 0100644).name[0] = '\n';  // a name of one line break

  for (uint8_t windows : {0, 1}) {
    const ReadOut text = ReadAll(entries, false, windows);
    const ReadOut bin = ReadAll(entries, true, windows);
    ASSERT_EQ(bin.items.size(), text.items.size()) << int(windows);
    EXPECT_EQ(bin.names, text.names);
    EXPECT_EQ(bin.links, text.links);
    EXPECT_EQ(bin.drop_files, text.drop_files);
    EXPECT_EQ(bin.drop_dirs, text.drop_dirs);
    for (size_t i = 0; i < text.items.size(); i++) {
      mstat_item_t a = text.items[i], b = bin.items[i];
      // The pointers come from two arrays and would differ even for equal text, which was compared
      // as strings above. With them cleared, memcmp covers the remaining fields at once, including
      // any added to the struct later.
      a.name = b.name = nullptr;
      a.link = b.link = nullptr;
      EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << text.names[i];
    }
  }
  // The cases the table means to cover are there.
  const ReadOut all = ReadAll(entries, true, 0);
  // The three extra items are two attributes of withattr and one of dir. Counting them puts h1 at
  // index 8 and h2 at 9, so index 9 is the one that must be a hard link.
  ASSERT_EQ(all.items.size(), entries.size() + 3);
  EXPECT_EQ(all.items[9].flags, MSTAT_ITEM_HARDLINK);
  EXPECT_EQ(all.links[9], "d/x/h1\\0\\0");
  // Escaped, the big name and the line break hold a backslash too.
  EXPECT_EQ(ReadAll(entries, true, 1).drop_files, 4u);
}

TEST(StatRec, RecordsThatAreNotOneWholeRecordAreRefused) {
  os_dirent_t *e = Entry("name", OS_FILE_TYPE_REG);
  strcpy(e->link, "tg");
  const std::string rec = Rec(e);
  MstatPtr m = NewArray();
  LogCapture cap;
  // Every shorter piece, and one byte more.
  for (size_t n = 0; n < rec.size(); n++) EXPECT_EQ(ReadRec(rec.substr(0, n), nullptr, m.get()), -1) << n;
  EXPECT_EQ(ReadRec(rec + '\0', nullptr, m.get()), -1);
  std::string cr = rec;
  cr[0] = '\r';
  EXPECT_EQ(ReadRec(cr, nullptr, m.get()), -1);
  // A length that points past a part's own NUL.
  std::string shifted = rec;
  shifted[rec.size() - 2] = 'x';
  EXPECT_EQ(ReadRec(shifted, nullptr, m.get()), -1);
  // Numbers past their width: a type over 32 bits, a size over 64.
  EXPECT_EQ(ReadRec(std::string("B\x80\x80\x80\x80\x10") + rec.substr(2), nullptr, m.get()), -1);
  EXPECT_EQ(ReadRec(std::string("B") + std::string(10, '\xff') + '\x01' + rec.substr(2), nullptr, m.get()), -1);
  EXPECT_EQ(Items(m.get()).size(), 0u);
  EXPECT_TRUE(cap.contains("malformed stat record")) << cap.text();
  // A name that leaves its directory is refused as in a line.
  EXPECT_EQ(ReadRec(Rec(Entry("..", OS_FILE_TYPE_DIR)), nullptr, m.get()), -1);
  // The array that saw all the refused records still takes a good one. Its item is at index 0, as
  // none of the failures left anything behind.
  EXPECT_EQ(ReadRec(rec, nullptr, m.get()), 0);
  EXPECT_STREQ(Items(m.get())[0].link, "tg");
}

}  // namespace
}  // namespace stat_line_test
