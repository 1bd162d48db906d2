/*
 * Checks the reference-counted array of stat items and the hard-link table from librdir/rdir.h
 * through their C functions. The array tests build borrowed items with one helper, copy them in
 * through mstat_cp_alloc, and read them back through mstat_get_item or a list of names. They then
 * clear, split or free the array and look at the counts left behind. The table tests check the
 * bucket number by itself, then adding, finding and freeing with whole keys.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "librdir/rdir.h"
#include "support/log_capture.h"

namespace {

// The item only borrows name and link, so the caller's text must outlive its use. The const_casts
// fit the struct's non-const fields. The negative mtime shows whether a time before 1970 keeps its
// sign when stored.
mstat_item_t Item(const char *name, const char *link = nullptr, uint16_t flags = 0, uint64_t size = 1) {
  mstat_item_t it{};
  it.flags = flags;
  it.name = const_cast<char *>(name);
  it.link = const_cast<char *>(link);
  it.type = OS_FILE_TYPE_REG;
  it.size = size;
  it.mtime = -5;
  return it;
}

// Copies each name into a std::string, so the result stays valid after the array is changed or
// freed.
std::vector<std::string> Names(mstat_t *m) {
  uint32_t n = 0;
  mstat_item_t *it = mstat_get_item(m, &n);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; i++) out.push_back(it[i].name);
  return out;
}

TEST(Mstat, StoredItemsOwnTheirTextAndEmptyLinksBecomeNull) {
  mstat_t *m = mstat_new(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->item_size, sizeof(mstat_item_t));
  // The doubled backslashes make this the five characters a, \, 0, \, 0 and no real NUL inside the
  // text. The array must give it back still escaped.
  char name[] = "a\\0\\0";
  char link[] = "target";
  mstat_item_t *a = mstat_cp_alloc(m, &(const mstat_item_t &)Item(name, link));
  ASSERT_NE(a, nullptr);
  mstat_item_t b_src = Item("b\\0\\0", "");
  ASSERT_NE(mstat_cp_alloc(m, &b_src), nullptr);
  // Overwriting the sources proves the copy: an array that kept the pointers would now show
  // "xarget" as the link of item 0.
  name[0] = 'x';
  link[0] = 'x';
  // Growth past the first capacity keeps every item and its order.
  for (int i = 0; i < 40; i++) {
    // The string dies at the end of each pass, so a later read of its name works only from the
    // array's own copy.
    std::string n = "n" + std::to_string(i);
    mstat_item_t it = Item(n.c_str());
    ASSERT_NE(mstat_cp_alloc(m, &it), nullptr);
  }
  uint32_t count = 0;
  mstat_item_t *items = mstat_get_item(m, &count);
  // Two items plus the 40 of the loop give 42, so the last one, n39, sits at index 41.
  ASSERT_EQ(count, 42u);
  EXPECT_STREQ(items[0].name, "a\\0\\0");
  EXPECT_STREQ(items[0].link, "target");
  EXPECT_EQ(items[0].mtime, -5);
  EXPECT_EQ(items[1].link, nullptr);
  EXPECT_STREQ(items[41].name, "n39");
  EXPECT_EQ(mstat_get_fail_count(m), 0u);
  mstat_clear(m);
  mstat_get_item(m, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(mstat_free(m), 0);
  EXPECT_EQ(mstat_free(nullptr), -1);
}

TEST(Mstat, OnlyTheLastHolderFrees) {
  mstat_t *m = mstat_new(nullptr);
  mstat_ref_add(m);
  mstat_ref_add(m);
  EXPECT_EQ(mstat_free(m), 0);
  EXPECT_EQ(mstat_free(m), 0);
  // Still usable: one holder is left (ASan reports a use after free otherwise).
  mstat_item_t it = Item("x");
  EXPECT_NE(mstat_cp_alloc(m, &it), nullptr);
  // ref counts the holders beyond the first: two adds raise it to 2, two frees bring it back to 0,
  // and the next free releases the array.
  EXPECT_EQ(m->ref, 0);
  EXPECT_EQ(mstat_free(m), 0);
}

TEST(Mstat, NullArrayIsAHardAssertion) {
  LogCapture cap;
  for (int which = 0; which < 3; which++) {
    // The assertion ends the process, so each call runs in a child. Reaching return 0 would mean
    // the null array was accepted.
    ChildEnd end = RunInChild([which] {
      uint32_t n;
      mstat_item_t it{};
      if (which == 0) mstat_ref_add(nullptr);
      if (which == 1) mstat_cp_alloc(nullptr, &it);
      if (which == 2) mstat_get_item(nullptr, &n);
      return 0;
    });
    EXPECT_NE(end, ChildEnd::Exited(0)) << which;
  }
}

TEST(Mstat, PoolTypeOtherThanZeroIsRefused) {
  const mstat_pool_conf_t conf{"cdir", 1, nullptr};
  EXPECT_EQ(mstat_new(&conf), nullptr);
  const mstat_pool_conf_t ok{"cdir", 0, nullptr};
  mstat_t *m = mstat_new(&ok);
  ASSERT_NE(m, nullptr);
  mstat_free(m);
}

// Arrays made with a count of bytes held add their items' room and name
// blocks to it as they grow, and take them off as they are cleared and
// freed: the count a run bounds its listings by comes back to zero.
TEST(Mstat, HeldBytesFollowEveryArrayOfTheConfigurationBackToZero) {
  // Both arrays update this one counter through the pointer in conf, so it has to outlive them.
  uint64_t held = 0;
  mstat_pool_conf_t conf{"t", 0, &held};
  mstat_t *a = mstat_new(&conf);
  mstat_t *b = mstat_new(&conf);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string longname = std::string(200, 'x') + "\\0\\0";
  for (int i = 0; i < 1000; i++) {
    mstat_item_t it = Item(longname.c_str());
    // Odd passes fill a and even passes fill b, 500 items each, so both grow side by side on the
    // same counter.
    ASSERT_NE(mstat_cp_alloc(i % 2 ? a : b, &it), nullptr);
  }
  // At least what the items and names take, at most their room's doubling.
  EXPECT_GE(held, 1000 * (sizeof(mstat_item_t) + longname.size()));
  EXPECT_LE(held, 2 * 1000 * (sizeof(mstat_item_t) + longname.size()) + 64 * 1024);
  const uint64_t before_clear = held;
  mstat_clear(a);
  EXPECT_LT(held, before_clear);
  // The 500 items of b are untouched by clearing a, so their room must still be counted.
  EXPECT_GE(held, 500 * sizeof(mstat_item_t));
  mstat_free(a);
  mstat_ref_add(b);
  mstat_free(b);
  EXPECT_GT(held, 0u);  // b still has a holder
  mstat_free(b);
  EXPECT_EQ(held, 0u);
}

TEST(Mstat, SplitMovesHardLinksIntoAMapAndKeepsTheOrderOfTheRest) {
  mstat_t *m = mstat_new(nullptr);
  const mstat_item_t items[] = {Item("a"), Item("h1", "/a\\0\\0", MSTAT_ITEM_HARDLINK, 0), Item("b"),
                                Item("h2", "/b\\0\\0", MSTAT_ITEM_HARDLINK, 0), Item("c")};
  for (const mstat_item_t &it : items) ASSERT_NE(mstat_cp_alloc(m, &it), nullptr);
  EXPECT_EQ(mstat_get_hardlink_count(m), 2u);
  pl_map_t *map = mstat_split_hardlinks(m);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(pl_map_count(map), 2);
  EXPECT_STREQ(static_cast<const char *>(pl_map_get(map, "h1")), "/a\\0\\0");
  EXPECT_STREQ(static_cast<const char *>(pl_map_get(map, "h2")), "/b\\0\\0");
  EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b", "c"}));
  // The count is not lowered by the split: it still says 2 although the array now holds only
  // ordinary items.
  EXPECT_EQ(mstat_get_hardlink_count(m), 2u);
  pl_map_exit(map);
  mstat_free(m);
}

TEST(Mstat, SplitWithoutHardLinksGivesAnEmptyMap) {
  mstat_t *m = mstat_new(nullptr);
  for (const char *n : {"a", "b"}) {
    mstat_item_t it = Item(n);
    mstat_cp_alloc(m, &it);
  }
  pl_map_t *map = mstat_split_hardlinks(m);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(pl_map_count(map), 0);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b"}));
  pl_map_exit(map);
  mstat_free(m);
}

// The hard-link count survives mstat_clear; a later split must still keep
// every ordinary item of the refilled array.
TEST(Mstat, SplitAfterClearKeepsEveryOrdinaryItem) {
  mstat_t *m = mstat_new(nullptr);
  mstat_item_t h = Item("h", "/a\\0\\0", MSTAT_ITEM_HARDLINK, 0);
  mstat_cp_alloc(m, &h);
  mstat_clear(m);
  for (const char *n : {"a", "b"}) {
    mstat_item_t it = Item(n);
    mstat_cp_alloc(m, &it);
  }
  // One hard link was added before the clear, so the count is 1 while the array holds just a and
  // b. A split that sized the remainder as items minus this count would lose one.
  EXPECT_EQ(mstat_get_hardlink_count(m), 1u);
  pl_map_t *map = mstat_split_hardlinks(m);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b"}));
  pl_map_exit(map);
  mstat_free(m);
}

// The expected values fit an exclusive or of the first two words, as 5 ^ 3 = 6, with the third
// shifted left by 16 bits, as 1 gives 65536, before the remainder by 311.
TEST(HardlinkTab, BucketMixesTheLowWordsModulo311) {
  struct Case {
    hardlink_key_t key;
    uint32_t bucket;
  } cases[] = {
      {{0, 0, 0, 0}, 0},
      {{311, 0, 0, 0}, 0},
      {{5, 3, 0, 0}, 6},
      {{0x100000005ull, 3, 0, 0}, 6},  // only the low 32 bits count
      {{0, 0, 1, 0}, 65536 % 311},
      {{0xffffffffull, 0, 0, 0}, 0xffffffffu % 311},  // unsigned, not negative
  };
  for (const Case &c : cases) EXPECT_EQ(hardlink_tab_bucket(&c.key), c.bucket);
}

TEST(HardlinkTab, FindsByTheWholeKeyNewestFirst) {
  hardlink_tab_t *t = hardlink_tab_new();
  ASSERT_NE(t, nullptr);
  const hardlink_key_t k{1, 2, 3, 0};
  EXPECT_EQ(hardlink_tab_find(t, &k), nullptr);
  hardlink_tab_add(t, &k, "first");
  // Same bucket, different key.
  const hardlink_key_t other{1 ^ 311, 2, 3, 0};
  hardlink_tab_add(t, &other, nullptr);
  EXPECT_STREQ(hardlink_tab_find(t, &k), "first");
  // A null link reads back as empty text, which keeps a null result free to mean that the key is
  // absent.
  EXPECT_STREQ(hardlink_tab_find(t, &other), "");
  // Each key is a near miss of k: another last word, another third word, and the first two
  // swapped. The swap leaves 1 ^ 2 unchanged, so only comparing the words themselves can tell it
  // apart.
  for (const hardlink_key_t &miss : {hardlink_key_t{1, 2, 3, 1}, hardlink_key_t{1, 2, 4, 0}, hardlink_key_t{2, 1, 3, 0}})
    EXPECT_EQ(hardlink_tab_find(t, &miss), nullptr);
  hardlink_tab_add(t, &k, "second");
  EXPECT_STREQ(hardlink_tab_find(t, &k), "second");
  EXPECT_EQ(hardlink_tab_find(nullptr, &k), nullptr);
  // Adding with a null table or a null key must simply return.
  hardlink_tab_add(nullptr, &k, "x");
  hardlink_tab_add(t, nullptr, "x");
  hardlink_tab_free(t);
  hardlink_tab_free(nullptr);
}

}  // namespace
