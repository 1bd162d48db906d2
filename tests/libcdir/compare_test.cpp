#include <gtest/gtest.h>

#include <string>

#include "libcdir/cdir_imp.h"
#include "libcdir/libcdir.h"
#include "libpal/os/os_stat.h"

namespace {

mstat_item_t Item(uint32_t type, uint64_t size, int64_t mtime, const char *link = nullptr, uint16_t flags = 0,
                  uint32_t mtime_ns = 0) {
  mstat_item_t it = {};
  it.type = type;
  it.size = size;
  it.mtime = mtime;
  it.mtime_ns = mtime_ns;
  it.link = const_cast<char *>(link);
  it.flags = flags;
  return it;
}

// An attribute item of equal size and time, with the value digest its
// listing gave (0: none).
mstat_item_t Attr(uint64_t digest) {
  mstat_item_t it = Item(OS_FILE_TYPE_REG, 5, 36000);
  it.digest = digest;
  return it;
}

constexpr uint32_t kReg = OS_FILE_TYPE_REG;
constexpr uint32_t kDir = OS_FILE_TYPE_DIR;
constexpr uint32_t kLnk = OS_FILE_TYPE_REG | OS_FILE_FLAG_LINK;
constexpr uint32_t kSpecial = OS_FILE_TYPE_SPECIAL;
constexpr int64_t kT = 36000;  // 10:00:00

struct RuleCase {
  const char *what;
  uint32_t sub_mode;
  mstat_item_t src;
  mstat_item_t dst;
  int copy;
  uint32_t state;
  uint32_t step = CDIR_TIME_EXACT;  // of the sides' times
};

mstat_item_t At(int64_t sec, uint32_t ns) { return Item(kReg, 5, sec, nullptr, 0, ns); }

constexpr uint32_t kSecond = OS_NSEC_PER_SEC;

const RuleCase kRuleCases[] = {
    {"equal size and time", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT), Item(kReg, 5, kT), 0, 0},
    // A side with 2-second times (FAT) keeps the slack of three seconds.
    {"coarse side: two seconds apart is equal", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT + 2),
     Item(kReg, 5, kT), 0, 0, CDIR_TIME_COARSE},
    {"coarse side: destination two seconds newer is equal", CDIR_SUB_COPY_DIFF_SIZE_DATE, Item(kReg, 5, kT),
     Item(kReg, 5, kT + 2), 0, 0, CDIR_TIME_COARSE},
    {"coarse side: three seconds apart differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT + 3),
     Item(kReg, 5, kT), 1, CDIR_STATE_TIME, CDIR_TIME_COARSE},
    {"coarse side: destination three seconds newer differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT),
     Item(kReg, 5, kT + 3), 1, CDIR_STATE_TIME, CDIR_TIME_COARSE},
    {"coarse side: parts of a second do not count", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 900000000), At(kT + 2, 1), 0,
     0, CDIR_TIME_COARSE},
    {"coarse side: far dates do not overflow", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, INT64_MAX),
     Item(kReg, 5, INT64_MIN), 1, CDIR_STATE_TIME, CDIR_TIME_COARSE},
    // Elsewhere an edit right after the last copy is an edit.
    {"one second apart differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT + 1), Item(kReg, 5, kT), 1,
     CDIR_STATE_TIME},
    {"two seconds apart differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 5, kT + 2), Item(kReg, 5, kT), 1,
     CDIR_STATE_TIME},
    {"half a second apart differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 500000000), At(kT, 0), 1, CDIR_STATE_TIME},
    {"one nanosecond apart differs", CDIR_SUB_COPY_DIFF_SIZE_DATE, At(kT, 7), At(kT, 8), 1, CDIR_STATE_TIME},
    {"same nanosecond is equal", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 123456789), At(kT, 123456789), 0, 0},
    // A side keeping whole seconds (or a tenth of a microsecond) holds
    // the source's time cut to that step.
    {"whole-second side: same second is equal", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 123456789), At(kT, 0), 0, 0,
     kSecond},
    {"whole-second side: next second differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 999999999), At(kT + 1, 0), 1,
     CDIR_STATE_TIME, kSecond},
    {"100 ns side: the cut time is equal", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 123456789), At(kT, 123456700), 0, 0,
     100},
    {"100 ns side: a later tenth of a microsecond differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, At(kT, 123456889),
     At(kT, 123456700), 1, CDIR_STATE_TIME, 100},
    {"size differs", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 6, kT), Item(kReg, 5, kT), 1, CDIR_STATE_SIZE},
    {"sizes above 4 GiB compared whole", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 0x100000005ull, kT),
     Item(kReg, 5, kT), 1, CDIR_STATE_SIZE},
    {"file against directory", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 0, kT), Item(kDir, 0, kT), 1,
     CDIR_STATE_TYPE},
    {"file against fifo", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 0, kT), Item(kSpecial, 0, kT), 1,
     CDIR_STATE_TYPE},
    // A special file and a link at the same time and size are two kinds,
    // whichever side holds which; a link's target kind does not make it one.
    {"link against fifo", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kLnk, 0, kT, "x"), Item(kSpecial, 0, kT), 1,
     CDIR_STATE_TYPE},
    {"link to special against fifo", CDIR_SUB_COPY_DIFF_SIZE_DATE, Item(kSpecial | OS_FILE_FLAG_LINK, 0, kT, "x"),
     Item(kSpecial, 0, kT), 1, CDIR_STATE_TYPE},
    {"fifo against link", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kSpecial, 0, kT), Item(kLnk, 0, kT, "x"), 1,
     CDIR_STATE_TYPE},
    {"directory against link to directory", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kDir, 0, kT),
     Item(kDir | OS_FILE_FLAG_LINK, 0, kT, "x"), 1, CDIR_STATE_TYPE},
    {"links to other kinds with the same target", CDIR_SUB_SYNC_DIFF_SIZE_DATE,
     Item(kDir | OS_FILE_FLAG_LINK, 0, kT, "a"), Item(kLnk, 0, kT, "a"), 0, 0},
    {"file against link to file", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 0, kT), Item(kLnk, 0, kT, "x"), 1,
     CDIR_STATE_LINK},
    {"links with other targets", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kLnk, 0, kT, "a"), Item(kLnk, 0, kT, "b"), 1,
     CDIR_STATE_LINK},
    {"links with the same target", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kLnk, 0, kT, "a"), Item(kLnk, 0, kT, "a"), 0,
     0},
    // Link targets are bytes: case and backslashes count.
    {"link targets differing in case", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kLnk, 0, kT, "Target"),
     Item(kLnk, 0, kT, "target"), 1, CDIR_STATE_LINK},
    {"link targets differing in a backslash", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kLnk, 0, kT, "a\\b"),
     Item(kLnk, 0, kT, "a/b"), 1, CDIR_STATE_LINK},
    {"copy_newer always copies", CDIR_SUB_COPY_NEWER, Item(kReg, 5, kT), Item(kReg, 5, kT), 1, 0},
    {"overwrite always copies", CDIR_SUB_COPY_OVERWRITE, Item(kReg, 5, kT), Item(kReg, 5, kT), 1, 0},
    {"block-compare sync always goes", CDIR_SUB_SYNC_BIN, Item(kReg, 5, kT), Item(kReg, 5, kT), 1, 0},
    {"hard link to the same first link", CDIR_SUB_SYNC_DIFF_SIZE_DATE,
     Item(kReg, 0, kT, "d/a\\0\\0", MSTAT_ITEM_HARDLINK), Item(kReg, 0, kT, "d/a\\0\\0", MSTAT_ITEM_HARDLINK), 0, 0},
    {"hard link to another first link", CDIR_SUB_SYNC_DIFF_SIZE_DATE,
     Item(kReg, 0, kT, "d/a\\0\\0", MSTAT_ITEM_HARDLINK), Item(kReg, 0, kT, "d/b\\0\\0", MSTAT_ITEM_HARDLINK), 1, 0},
    {"hard link against a plain file", CDIR_SUB_SYNC_DIFF_SIZE_DATE,
     Item(kReg, 0, kT, "d/a\\0\\0", MSTAT_ITEM_HARDLINK), Item(kReg, 0, kT), 1, 0},
    {"plain file against a destination hard link", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Item(kReg, 0, kT),
     Item(kReg, 0, kT, "d/a\\0\\0", MSTAT_ITEM_HARDLINK), 1, 0},
    {"attribute values with other digests", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Attr(0x1111), Attr(0x2222), 1,
     CDIR_STATE_VALUE},
    {"attribute values with equal digests", CDIR_SUB_COPY_DIFF_SIZE_DATE, Attr(0x1111), Attr(0x1111), 0, 0},
    {"a listing without digests leaves size and time", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Attr(0x1111), Attr(0), 0, 0},
    {"a source listing without digests too", CDIR_SUB_SYNC_DIFF_SIZE_DATE, Attr(0), Attr(0x2222), 0, 0},
};

class CompareRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CompareRule, DecidesCopyAndReason) {
  const RuleCase &c = GetParam();
  const cdir_cmp_result_t r = cdir_cmp_rule(c.sub_mode, &c.src, &c.dst, c.step);
  EXPECT_EQ(r.copy, c.copy) << c.what;
  EXPECT_EQ(r.state, c.state) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareRule, ::testing::ValuesIn(kRuleCases));

TEST(CompareRuleDefault, ComparesTimesExactly) {
  const mstat_item_t a = At(kT, 250000000);
  const mstat_item_t b = At(kT, 750000000);
  EXPECT_EQ(cdir_cmp_rule(CDIR_SUB_SYNC_DIFF_SIZE_DATE, &a, &b).copy, 1);
}

os_stat_t RootAt(uint32_t ctime_ns, uint32_t mtime_ns, uint32_t atime_ns) {
  os_stat_t st = {};
  st.type = OS_FILE_TYPE_DIR;
  st.ctime = {kT, static_cast<int32_t>(ctime_ns)};
  st.mtime = {kT, static_cast<int32_t>(mtime_ns)};
  st.atime = {kT, static_cast<int32_t>(atime_ns)};
  return st;
}

TEST(SideTimeStep, FollowsTheFileSystemAndTheRootsTimes) {
  const os_stat_t fine = RootAt(123456789, 0, 0);
  const os_stat_t whole = RootAt(0, 0, 0);
  const os_stat_t tenth_us = RootAt(123456700, 500000000, 0);
  struct {
    const char *what;
    const char *fs;
    const os_stat_t *root;
    int times_ns;
    uint32_t step;
  } cases[] = {
      {"FAT is coarse", "MSDOS", &fine, 1, CDIR_TIME_COARSE},
      {"vfat is coarse", "vfat", &fine, 1, CDIR_TIME_COARSE},
      {"exFAT is coarse", "exfat", &fine, 1, CDIR_TIME_COARSE},
      {"coarse whatever the daemon lists", "vfat", &fine, 0, CDIR_TIME_COARSE},
      {"nanoseconds in the root: exact", "EXT4", &fine, 1, CDIR_TIME_EXACT},
      {"whole seconds in every root time: a second", "EXT4", &whole, 1, kSecond},
      {"tenths of a microsecond at best: 100 ns", "ntfs3", &tenth_us, 1, 100},
      {"a daemon listing whole seconds: a second", "EXT4", &fine, 0, kSecond},
      {"no root yet: exact", "tmpfs", nullptr, 1, CDIR_TIME_EXACT},
  };
  for (const auto &c : cases) EXPECT_EQ(cdir_side_time_step(c.fs, c.root, c.times_ns), c.step) << c.what;
}

TEST(CompareName, AttributeNamesHaveAKindPart) {
  struct {
    const char *name;
    int attr;
  } cases[] = {
      {"a\\0\\0", 0},
      {"a\\0X\\0user.k\\0\\0", 1},
      {"a\\\\0\\0\\0", 0},  // an escaped backslash followed by "0" is part of the name
      {"tab\\tname\\0\\0", 0},
      {"plain", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(cdir_name_is_attr(c.name), c.attr) << c.name;
}

// A message shows an entry's escaped name without the marks that close it.
TEST(CompareName, TheShownNameStopsAtItsEndMark) {
  struct {
    const char *name;
    const char *shown;
  } cases[] = {
      {"zzz\\0\\0", "zzz"},
      {"g\\0X\\0user.a\\0\\0", "g"},
      {"a\\\\0\\0\\0", "a\\\\0"},  // an escaped backslash followed by "0" is part of the name
      {"tab\\tname\\0\\0", "tab\\tname"},
      {"plain", "plain"},
      {"cut\\", "cut"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(std::string(c.name, static_cast<size_t>(cdir_ename_len(c.name))), c.shown) << c.name;
  EXPECT_EQ(cdir_ename_len(nullptr), 0);
}

}  // namespace
