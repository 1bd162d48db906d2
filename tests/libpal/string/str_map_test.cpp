/*
 * Checks a string-keyed map whose flags decide whether key and value text live inside the entry or
 * are only pointed to. The tests change a map through add, set, delete and sort, then compare
 * lookups with the raw len, cap, slots and flags fields, so they pin down storage layout as well
 * as results. Order matters throughout: an unsorted map keeps insertion order, and sorting changes
 * how later sets place their keys. Failure tests capture the log, because a soft assertion reports
 * there and lets the call return.
 */
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/env/pl_alloc.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// A map released at scope end.
struct Map {
  explicit Map(uint32_t flags) : m(str_map_new(flags)) {}
  ~Map() { str_map_free(m); }
  // Owned by this wrapper, which has no copy handling, so keep Map a plain local: a copy would
  // release the same pointer a second time.
  str_map_t *m;
};

// Reads positions 0 to len - 1 in stored order, so a comparison checks order as well as content.
// The keys are copied out and stay valid when the map changes.
std::vector<std::string> Keys(const str_map_t *m) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < m->len; i++) keys.emplace_back(str_map_key_at(m, i));
  return keys;
}

// Lets EXPECT_STREQ compare text instead of addresses; use it only where the stored value is a
// NUL-terminated string.
const char *Text(void *v) { return static_cast<const char *>(v); }

TEST(StrMap, InitAddsKeyPointerCompareModeOnlyWhenLowBitsAreClear) {
  Map plain(0);
  EXPECT_EQ(plain.m->flags, STR_MAP_CMP_KEYPTR);
  // No slot array exists until the first entry is added, unless a capacity was set before init.
  EXPECT_EQ(plain.m->slots, nullptr);
  Map inl(STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL);
  // This is the 0x10001 that later tests pass as a literal: inline key plus inline value.
  EXPECT_EQ(inl.m->flags, 0x10001u);
  Map vals(STR_MAP_INLINE_VAL);
  EXPECT_EQ(vals.m->flags, STR_MAP_INLINE_VAL | STR_MAP_CMP_KEYPTR);
}

// Every entry form stores and returns key and value; the inline-key form
// with a pointer value puts that pointer at odd offsets.
TEST(StrMap, EachEntryFormRoundTripsKeysAndValues) {
  static int a = 1, b = 2;
  // The four combinations of inline or pointed-to key with inline or pointed-to value.
  for (uint32_t flags : {0x10001u, 0x1u, 0x10000u, 0x0u}) {
    SCOPED_TRACE(flags);
    Map map(flags);
    const bool inline_val = (flags & STR_MAP_INLINE_VAL) != 0;
    const void *va = inline_val ? static_cast<const void *>("va") : &a;
    const void *vb = inline_val ? static_cast<const void *>("value-b") : &b;
    ASSERT_EQ(str_map_add(map.m, "k", va), 0);
    ASSERT_EQ(str_map_add(map.m, "key12", vb), 0);
    // A null value reads back as empty text in the inline form and as a null pointer otherwise.
    ASSERT_EQ(str_map_add(map.m, "ab", nullptr), 0);
    EXPECT_EQ(str_map_find(map.m, "key12"), 1);
    // "key1" is a prefix of the stored "key12" and "K" differs from "k" in case only, so a match
    // needs the whole key in the same case.
    EXPECT_EQ(str_map_find(map.m, "key1"), -1);
    EXPECT_EQ(str_map_find(map.m, "K"), -1);
    if (inline_val) {
      EXPECT_STREQ(Text(str_map_get(map.m, "k")), "va");
      EXPECT_STREQ(Text(str_map_get(map.m, "key12")), "value-b");
      EXPECT_STREQ(Text(str_map_get(map.m, "ab")), "");
    } else {
      EXPECT_EQ(str_map_get(map.m, "k"), &a);
      EXPECT_EQ(str_map_get(map.m, "key12"), &b);
      EXPECT_EQ(str_map_get(map.m, "ab"), nullptr);
    }
    EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"k", "key12", "ab"}));
    // Index 3 equals len, the first position out of range, and must give null.
    EXPECT_EQ(str_map_key_at(map.m, 3), nullptr);
    EXPECT_EQ(str_map_val_at(map.m, 3), nullptr);
  }
}

TEST(StrMap, KeyPointerFormKeepsTheCallersKeyText) {
  Map map(STR_MAP_INLINE_VAL);
  // The map keeps only this address, so the text has to outlive it.
  static const char key[] = "name";
  ASSERT_EQ(str_map_add(map.m, key, "v"), 0);
  // Compares addresses, not characters.
  EXPECT_EQ(str_map_key_at(map.m, 0), key);
  Map copied(STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL);
  ASSERT_EQ(str_map_add(copied.m, key, "v"), 0);
  EXPECT_NE(str_map_key_at(copied.m, 0), key);
}

TEST(StrMap, AddDoesNotLookForAnExistingKeyButSetReplaces) {
  Map map(0x10001);
  ASSERT_EQ(str_map_add(map.m, "k", "1"), 0);
  ASSERT_EQ(str_map_add(map.m, "k", "2"), 0);
  EXPECT_EQ(map.m->len, 2u);
  // With duplicates, lookup returns the first entry, and set below replaces that one alone.
  EXPECT_STREQ(Text(str_map_get(map.m, "k")), "1");
  ASSERT_EQ(str_map_set(map.m, "k", "3"), 0);
  EXPECT_EQ(map.m->len, 2u);
  EXPECT_STREQ(Text(str_map_val_at(map.m, 0)), "3");
  EXPECT_STREQ(Text(str_map_val_at(map.m, 1)), "2");
}

TEST(StrMap, LongerInlineValueGetsANewBlockShorterOneIsWrittenInPlace) {
  Map map(0x10001);
  ASSERT_EQ(str_map_set(map.m, "a", "1"), 0);
  ASSERT_EQ(str_map_set(map.m, "k", "v"), 0);
  ASSERT_EQ(str_map_set(map.m, "k", "longer"), 0);
  EXPECT_STREQ(Text(str_map_get(map.m, "k")), "longer");
  // "a" took slot 0, so "k" is in slot 1. The block now has room for "longer", so writing "x" must
  // leave this pointer unchanged.
  void *grown = map.m->slots[1];
  ASSERT_EQ(str_map_set(map.m, "k", "x"), 0);
  EXPECT_EQ(map.m->slots[1], grown);
  EXPECT_STREQ(Text(str_map_get(map.m, "k")), "x");
  EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"a", "k"}));
}

TEST(StrMap, SortedMapStaysSortedUnderSetButNotUnderAdd) {
  for (uint32_t flags : {0x10001u, 0x10000u}) {
    SCOPED_TRACE(flags);
    Map map(flags);
    // Sorting an empty map still sets the sorted flag, which makes each later set insert in key
    // order.
    str_map_sort(map.m);
    EXPECT_NE(map.m->flags & STR_MAP_SORTED, 0u);
    for (const char *k : {"b", "a", "c"}) ASSERT_EQ(str_map_set(map.m, k, k), 0);
    EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(str_map_find(map.m, "c"), 2);
    EXPECT_STREQ(Text(str_map_get(map.m, "b")), "b");
    // Add appends even to a sorted map: "0" belongs before "a" but lands last until the next sort.
    ASSERT_EQ(str_map_add(map.m, "0", "zero"), 0);
    EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"a", "b", "c", "0"}));
    str_map_sort(map.m);
    EXPECT_EQ(str_map_find(map.m, "0"), 0);
  }
}

// Each appending set must leave the whole map in key order, also when an
// earlier str_map_add left an entry out of place.
TEST(StrMap, SortedMapSetKeepsEveryEntryInOrder) {
  for (uint32_t flags : {0x10001u, 0x10000u}) {
    SCOPED_TRACE(flags);
    Map map(flags);
    str_map_sort(map.m);
    std::vector<std::string> keys;
    // 211 is prime and does not divide 7919, so the 200 keys are distinct and arrive scrambled: 0,
    // 112, 13 and so on.
    for (int i = 0; i < 200; i++) keys.push_back(std::to_string((i * 7919) % 211));
    for (const auto &k : keys) ASSERT_EQ(str_map_set(map.m, k.c_str(), k.c_str()), 0);
    std::vector<std::string> want = keys;
    // Order is by text, not by number, so "112" comes before "13".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(map.m), want);
    for (const auto &k : keys) EXPECT_STREQ(Text(str_map_get(map.m, k.c_str())), k.c_str());

    // "!" sorts before the digits but is appended at the end. The following set of "zz" has to
    // move it to the front as well as place its own key.
    ASSERT_EQ(str_map_add(map.m, "!", "x"), 0);
    ASSERT_EQ(str_map_set(map.m, "zz", "y"), 0);
    want.insert(want.begin(), "!");
    want.push_back("zz");
    EXPECT_EQ(Keys(map.m), want);
    EXPECT_EQ(str_map_find(map.m, "!"), 0);
  }
}

TEST(StrMap, SortRefusesCompareModesTheEntriesDoNotHold) {
  LogCapture cap;
  str_map_t map = {};
  ASSERT_EQ(str_map_init(&map, 0x20), 0);
  ASSERT_EQ(str_map_add(&map, "b", "1"), 0);
  str_map_sort(&map);
  // The refusal leaves the sorted flag clear.
  EXPECT_EQ(map.flags & STR_MAP_SORTED, 0u);
  EXPECT_TRUE(cap.contains("chk_assert failed")) << cap.text();
  // The struct is on the stack, so its contents are released with exit, not with str_map_free.
  str_map_exit(&map);
}

TEST(StrMap, DelClosesTheGapKeepingOrder) {
  Map map(0x10001);
  for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(str_map_add(map.m, k, k), 0);
  EXPECT_EQ(str_map_del(map.m, "b"), 0);
  EXPECT_EQ(str_map_del(map.m, "b"), -1);
  EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"a", "c", "d"}));
  // Later entries move down one place and the vacated last slot is cleared.
  EXPECT_EQ(map.m->slots[3], nullptr);
  EXPECT_EQ(str_map_del(map.m, "d"), 0);
  EXPECT_EQ(Keys(map.m), (std::vector<std::string>{"a", "c"}));
}

// Leaks and double frees of owned values show under the sanitizer.
TEST(StrMap, OwnedValuesAreFreedOnReplaceDeleteAndClear) {
  Map map(STR_MAP_INLINE_KEY | STR_MAP_OWN_VAL);
  ASSERT_EQ(str_map_set(map.m, "a", os_strdup("1")), 0);
  ASSERT_EQ(str_map_set(map.m, "a", os_strdup("2")), 0);
  char *same = os_strdup("3");
  ASSERT_EQ(str_map_set(map.m, "b", same), 0);
  // Setting the pointer already stored must not free it, or the read below would touch released
  // memory.
  ASSERT_EQ(str_map_set(map.m, "b", same), 0);
  EXPECT_STREQ(Text(str_map_get(map.m, "b")), "3");
  ASSERT_EQ(str_map_set(map.m, "c", os_strdup("4")), 0);
  EXPECT_EQ(str_map_del(map.m, "a"), 0);
  // Releases the remaining "3" and "4" but keeps the slot array for reuse.
  str_map_clear(map.m);
  EXPECT_EQ(map.m->len, 0u);
  EXPECT_NE(map.m->slots, nullptr);
}

TEST(StrMap, OwnValueIsIgnoredForInlineValues) {
  // The values below are string literals copied into the entries, so honouring the ownership flag
  // would free memory that was never allocated on its own.
  Map map(STR_MAP_INLINE_KEY | STR_MAP_INLINE_VAL | STR_MAP_OWN_VAL);
  ASSERT_EQ(str_map_set(map.m, "a", "1"), 0);
  ASSERT_EQ(str_map_set(map.m, "a", "22"), 0);
  EXPECT_EQ(str_map_del(map.m, "a"), 0);
}

TEST(StrMap, SlotsStartAtSixteenAndGrowFourfold) {
  Map map(0x10001);
  char key[16];
  for (int i = 0; i < 65; i++) {
    snprintf(key, sizeof key, "k%d", i);
    ASSERT_EQ(str_map_add(map.m, key, "v"), 0);
    if (i == 0) {
      // The steps are 16, 64 and 256: the 17th entry (i = 16) and the 65th (i = 64) each find the
      // array full.
      EXPECT_EQ(map.m->cap, 16u);
    } else if (i == 16) {
      EXPECT_EQ(map.m->cap, 64u);
    }
  }
  EXPECT_EQ(map.m->cap, 256u);
  EXPECT_EQ(str_map_find(map.m, "k64"), 64);
  EXPECT_EQ(map.m->slots[65], nullptr);
}

// From 64001 slots on the array only doubles: 16384 grows to 65536, which
// grows to 131072, not 262144.
TEST(StrMap, LargeSlotArraysGrowTwofold) {
  Map map(STR_MAP_INLINE_KEY);
  char key[16];
  for (uint32_t i = 0; i <= 65536; i++) {
    snprintf(key, sizeof key, "%u", i);
    ASSERT_EQ(str_map_add(map.m, key, nullptr), 0);
    if (i == 16384) {
      EXPECT_EQ(map.m->cap, 65536u);
    }
  }
  EXPECT_EQ(map.m->cap, 131072u);
  EXPECT_EQ(map.m->len, 65537u);
  EXPECT_STREQ(str_map_key_at(map.m, 65536), "65536");
}

TEST(StrMap, EmbeddedMapWithPresetCapacityAndExit) {
  str_map_t map = {};
  // A nonzero capacity makes init allocate the slots at once. The fifth entry then grows 4 to 16.
  // The struct must otherwise be zeroed first.
  map.cap = 4;
  ASSERT_EQ(str_map_init(&map, 0x10001), 0);
  ASSERT_NE(map.slots, nullptr);
  for (const char *k : {"a", "b", "c", "d", "e"}) ASSERT_EQ(str_map_add(&map, k, k), 0);
  EXPECT_EQ(map.cap, 16u);
  EXPECT_EQ(str_map_exit(&map), 0);
  EXPECT_EQ(map.slots, nullptr);
  EXPECT_EQ(map.len, 0u);
  // Exit may be repeated on a map that is already empty.
  EXPECT_EQ(str_map_exit(&map), 0);
}

TEST(StrMap, FailedEntryAllocationIsASoftAssertionAndLeavesTheMapUsable) {
  Map map(0x10001);
  // This first entry also creates the slot array, so the allocation that fails in the next add is
  // the entry itself.
  ASSERT_EQ(str_map_add(map.m, "k", "v"), 0);
  LogCapture cap;
  {
    // The inner scope ends the injected failure, so later calls can allocate again.
    FailNthAlloc fail(1);
    EXPECT_EQ(str_map_add(map.m, "x", "1"), -1);
  }
  {
    FailNthAlloc fail(1);
    // "much longer" does not fit where "v" is stored, so a new block is needed. When that fails,
    // the old entry must survive.
    EXPECT_EQ(str_map_set(map.m, "k", "much longer"), -1);
  }
  EXPECT_TRUE(cap.contains("expr[p]: chk_assert failed\n")) << cap.text();
  EXPECT_TRUE(cap.contains("expr[nval]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(map.m->len, 1u);
  EXPECT_STREQ(Text(str_map_get(map.m, "k")), "v");
  EXPECT_EQ(str_map_set(map.m, "k", "much longer"), 0);
}

}  // namespace
