/*
 * Puts the hash dictionary and the AVL tree behind the map interface through the same tests, with
 * the type as the test parameter, and adds single tests for what depends on one type or on the
 * flags. Keys and values are either integers cast to pointers or C strings; the flags given at
 * creation decide whether keys are compared as text and whether the map copies or frees what it is
 * given. Every map that gets created is closed with pl_map_exit, which also releases what it owns.
 * Walks start with pl_map_first and are over when the iterator's key is null.
 */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_map.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace map_test {
namespace {

// The result is only compared, never dereferenced. 0 would become a null key, which maps refuse,
// so the loops over integer keys start at 1.
void *ikey(uintptr_t k) { return reinterpret_cast<void *>(k); }

// Fields not set here stay zero. A nonzero lock asks for a map with its own lock.
pl_map_t *new_map(int32_t type, uint32_t flags, int32_t lock = 0) {
  pl_map_param_t p = {};
  p.type = type;
  p.flags = flags;
  p.lock = lock;
  return pl_map_new(&p);
}

struct MapType {
  int32_t type;
  const char *name;
};

class MapBothTypes : public ::testing::TestWithParam<MapType> {};

}  // namespace

// The name becomes the end of the test's name, as in Map/MapBothTypes.SetGetDeleteCount/avl, so it
// has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Map, MapBothTypes,
                         ::testing::Values(MapType{PL_MAP_TYPE_DEFAULT, "dict"}, MapType{PL_MAP_TYPE_AVL, "avl"}),
                         [](const ::testing::TestParamInfo<MapType> &i) { return std::string(i.param.name); });

TEST_P(MapBothTypes, SetGetDeleteCount) {
  pl_map_t *m = new_map(GetParam().type, 0);
  ASSERT_NE(m, nullptr);
  // The default type is resolved at creation: the map reports the hash type.
  EXPECT_EQ(m->type, GetParam().type == PL_MAP_TYPE_AVL ? PL_MAP_TYPE_AVL : PL_MAP_TYPE_HASH);
  for (uintptr_t k = 1; k <= 100; k++) ASSERT_EQ(pl_map_set(m, ikey(k), ikey(k * 2)), 0);
  EXPECT_EQ(pl_map_count(m), 100);
  EXPECT_EQ(pl_map_set(m, ikey(5), ikey(55)), 0);  // a replace is a success
  EXPECT_EQ(pl_map_count(m), 100);
  EXPECT_EQ(pl_map_get(m, ikey(5)), ikey(55));
  EXPECT_EQ(pl_map_get_imp(m, ikey(6)), ikey(12));
  EXPECT_EQ(pl_map_del(m, ikey(5)), 0);
  EXPECT_EQ(pl_map_del(m, ikey(5)), -1);
  EXPECT_EQ(pl_map_get(m, ikey(5)), nullptr);
  EXPECT_EQ(pl_map_count(m), 99);
  pl_map_exit(m);
}

TEST_P(MapBothTypes, GetDefCoversAbsentKeysAndStoredNull) {
  pl_map_t *m = new_map(GetParam().type, PL_MAP_KEY_DUP);
  // Left unset because only its address matters, as a pointer no map entry can hold.
  int def;
  pl_map_set(m, (void *)"null", nullptr);
  pl_map_set(m, (void *)"one", ikey(1));
  EXPECT_EQ(pl_map_get_def(m, "absent", &def), &def);
  // A stored null counts as absent here, so this call cannot tell the two apart.
  EXPECT_EQ(pl_map_get_def(m, "null", &def), &def);
  EXPECT_EQ(pl_map_get_def(m, "one", &def), ikey(1));
  pl_map_exit(m);
}

TEST_P(MapBothTypes, ReplacingACopiedValueKeepsTheCount) {
  pl_map_t *m = new_map(GetParam().type, PL_MAP_KEY_DUP | PL_MAP_VAL_DUP);
  ASSERT_EQ(pl_map_set(m, (void *)"k", (void *)"old"), 0);
  ASSERT_EQ(pl_map_set(m, (void *)"k", (void *)"new"), 0);
  EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "k")), "new");
  EXPECT_EQ(pl_map_count(m), 1);
  pl_map_exit(m);
}

TEST_P(MapBothTypes, WalksVisitEveryEntryOnce) {
  pl_map_t *m = new_map(GetParam().type, 0);
  pl_map_iter_t it;
  pl_map_first(m, &it, 0);
  EXPECT_EQ(it.key, nullptr);
  int calls = 0;
  // A lambda without captures converts to a plain function pointer, so the counter has to travel
  // through the user argument.
  EXPECT_EQ(pl_map_foreach(m, [](void *user, void *, void *) { ++*static_cast<int *>(user); }, &calls), 0);
  EXPECT_EQ(calls, 0);

  for (uintptr_t k = 1; k <= 64; k++) pl_map_set(m, ikey(k), ikey(k + 100));
  std::vector<uintptr_t> walked;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) {
    // The fixed distance of 100 ties each value to its key, so a mixed-up pair would show.
    EXPECT_EQ((uintptr_t)it.value, (uintptr_t)it.key + 100);
    walked.push_back((uintptr_t)it.key);
  }
  pl_map_next(m, &it);  // past the end stays at the end
  EXPECT_EQ(it.key, nullptr);
  // 64 distinct keys in a walk of 64 steps: none missed, none repeated.
  EXPECT_EQ(std::set<uintptr_t>(walked.begin(), walked.end()).size(), 64u);
  ASSERT_EQ(walked.size(), 64u);

  std::vector<uintptr_t> each;
  pl_map_foreach(
      m, [](void *user, void *key, void *) { static_cast<std::vector<uintptr_t> *>(user)->push_back((uintptr_t)key); },
      &each);
  // The callback walk, the iterator and the access by position below must agree on one order,
  // whatever that order is for the type.
  EXPECT_EQ(each, walked);

  for (int i : {0, 17, 63}) {
    void *key = nullptr, *value = nullptr;
    EXPECT_EQ(pl_map_get_at(m, i, &key, &value), 0);
    EXPECT_EQ((uintptr_t)key, walked[(size_t)i]);
    EXPECT_EQ((uintptr_t)value, walked[(size_t)i] + 100);
  }
  // Preset so that the checks below can tell whether a refused position wrote to the outputs.
  // Valid positions are 0 to 63.
  void *key = ikey(9), *value = ikey(9);
  EXPECT_EQ(pl_map_get_at(m, 64, &key, &value), -1);
  EXPECT_EQ(pl_map_get_at(m, -1, &key, &value), -1);
  EXPECT_EQ(key, ikey(9));
  EXPECT_EQ(value, ikey(9));
  pl_map_exit(m);
}

TEST_P(MapBothTypes, LockedMapTakesWritesFromManyThreads) {
  // The key string dies at the end of each loop pass, so the map needs its own copy; the
  // duplicated value is handed over and freed by the map.
  pl_map_t *m = new_map(GetParam().type, PL_MAP_KEY_DUP | PL_MAP_VAL_FREE, 1);
  ASSERT_NE(m->lock, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([m, t] {
      for (int i = 0; i < 500; i++) {
        std::string k = std::to_string(t) + "/" + std::to_string(i);
        ASSERT_EQ(pl_map_set(m, k.data(), os_strdup(k.c_str())), 0);
        // Drops 0, 5, ... 495, which is 100 of each thread's 500 keys, so 400 per thread remain.
        // Keys start with the thread number, so threads never touch each other's entries.
        if (i % 5 == 0) {
          ASSERT_EQ(pl_map_del(m, k.c_str()), 0);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(pl_map_count(m), 4 * 400);
  EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "3/499")), "3/499");
  pl_map_exit(m);
}

// A walker holding the lock of a shared map sees it unchanged: writers on
// other threads wait until it lets go.
TEST_P(MapBothTypes, HeldLockKeepsWritersOutOfAWalk) {
  pl_map_t *m = new_map(GetParam().type, 0, 1);
  for (uintptr_t k = 1; k <= 10; k++) pl_map_set(m, ikey(k), ikey(k));
  std::atomic<bool> done{false};
  // Taken before the writer exists, so its set cannot slip in ahead of the walk.
  pl_map_lock(m);
  std::thread writer([m, &done] {
    EXPECT_EQ(pl_map_set(m, ikey(11), ikey(11)), 0);
    done = true;
  });
  // Gives the writer time to reach the lock. On a slow machine the test could miss a broken lock,
  // but it would not fail a working one.
  os_msleep(200);
  int walked = 0;
  pl_map_iter_t it;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) walked++;
  EXPECT_EQ(walked, 10);
  EXPECT_FALSE(done);
  pl_map_unlock(m);
  // The writer can finish only after the unlock, so joining it any earlier would hang.
  writer.join();
  EXPECT_EQ(pl_map_count(m), 11);
  pl_map_exit(m);
}

// Each allocation of a creation may fail: the result is NULL and nothing is
// left behind (the sanitizer build reports leaks).
TEST_P(MapBothTypes, CreationWithoutMemoryGivesNull) {
  pl_map_param_t p = {};
  p.type = GetParam().type;
  p.lock = 1;
  unsigned allocs;
  {
    // A trial creation counts the allocations. The block ends the counting before the loop below
    // makes them fail one by one.
    CountAllocs count;
    pl_map_t *m = pl_map_new(&p);
    allocs = count.mallocs();
    ASSERT_NE(m, nullptr);
    pl_map_exit(m);
  }
  // Without a minimum, a count of 0 would let the loop pass without testing anything.
  ASSERT_GE(allocs, 3u);
  for (unsigned nth = 1; nth <= allocs; nth++) {
    LogCapture cap;
    FailNthAlloc fail((int)nth);
    EXPECT_EQ(pl_map_new(&p), nullptr) << nth;
  }
}

TEST(Map, TreeWalksBackwardsOnRequest) {
  pl_map_t *m = new_map(PL_MAP_TYPE_AVL, PL_MAP_KEY_DUP);
  for (const char *k : {"delta", "alpha", "charlie", "bravo"}) pl_map_set(m, (void *)k, nullptr);
  std::vector<std::string> up, down;
  pl_map_iter_t it;
  for (pl_map_first(m, &it, 0); it.key != nullptr; pl_map_next(m, &it)) up.push_back(static_cast<char *>(it.key));
  // The direction is given only here; pl_map_next takes none and follows what the iterator
  // recorded. Null values do no harm, since the end is marked by the key.
  for (pl_map_first(m, &it, 1); it.key != nullptr; pl_map_next(m, &it)) down.push_back(static_cast<char *>(it.key));
  EXPECT_EQ(up, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  EXPECT_EQ(down, (std::vector<std::string>{"delta", "charlie", "bravo", "alpha"}));
  pl_map_exit(m);
}

TEST(Map, UnknownTypeGivesNull) {
  EXPECT_EQ(new_map(3, 0), nullptr);
  EXPECT_EQ(new_map(-1, 0), nullptr);
}

// Flags 0 make a dictionary of integer keys: distinct pointers to equal text
// are distinct keys.
TEST(Map, FlagsZeroKeysAreIntegers) {
  pl_map_t *m = pl_map_new_flags(0);
  char a[] = "same", b[] = "same";
  pl_map_set(m, a, ikey(1));
  pl_map_set(m, b, ikey(2));
  EXPECT_EQ(pl_map_count(m), 2);
  EXPECT_EQ(pl_map_get(m, a), ikey(1));
  EXPECT_EQ(pl_map_get(m, b), ikey(2));
  pl_map_exit(m);

  m = pl_map_new_flags(PL_MAP_KEY_STR);
  pl_map_set(m, a, ikey(1));
  pl_map_set(m, b, ikey(2));
  // Compared as text, the two arrays are one key, so the second set replaced the first value.
  EXPECT_EQ(pl_map_count(m), 1);
  EXPECT_EQ(pl_map_get(m, "same"), ikey(2));
  pl_map_exit(m);
}

// The locked maps of the engine and the daemon: string keys copied and
// owned, values released through the value procedure on replace and delete.
TEST(Map, OwningDictionaryReleasesEverythingItHolds) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_FREE;
  p.lock = 1;
  pl_map_t *m = pl_map_new(&p);
  // One buffer serves all 100 keys, which works only because the map copies each key.
  char key[16];
  for (int i = 0; i < 100; i++) {
    snprintf(key, sizeof key, "k%d", i);
    ASSERT_EQ(pl_map_set(m, key, os_strdup(key)), 0);
  }
  ASSERT_EQ(pl_map_set(m, (void *)"k1", os_strdup("again")), 0);
  ASSERT_EQ(pl_map_del(m, "k2"), 0);
  EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "k1")), "again");
  // The replace of k1 leaves the count at 100 and the delete of k2 takes one off.
  EXPECT_EQ(pl_map_count(m), 99);
  pl_map_exit(m);  // the sanitizer build reports anything left behind
}

TEST(Map, NullKeysAreRefusedByBothBackEnds) {
  for (int32_t type : {PL_MAP_TYPE_HASH, PL_MAP_TYPE_AVL}) {
    pl_map_t *m = new_map(type, 0);
    // A null key marks the end of a walk, so an entry stored under it would cut walks short.
    EXPECT_EQ(pl_map_set(m, nullptr, ikey(1)), -1) << type;
    EXPECT_EQ(pl_map_count(m), 0) << type;
    EXPECT_EQ(pl_map_get(m, nullptr), nullptr) << type;
    pl_map_exit(m);
  }
}
}  // namespace map_test
