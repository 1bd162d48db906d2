/*
 * Tests a balanced tree map with integer and string keys. Structural tests change a tree, call its
 * self-check and compare a full walk with the expected key order. The others follow who owns keys
 * and values when entries are replaced, deleted or left until the tree is destroyed, and what
 * remains after a forced allocation failure. Comparators for 64-bit integers and doubles are
 * checked on their own at the end.
 */
#include <math.h>
#include <stdint.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/avl.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Stores a number directly in the key pointer. Tests that walk the tree must avoid 0, because a
// null key marks the end of the iteration.
void *ikey(uintptr_t k) { return reinterpret_cast<void *>(k); }

// Collects the keys in order, ascending for direction 0 and descending for direction 1.
std::vector<uintptr_t> walk(avl_t *t, int dir) {
  std::vector<uintptr_t> keys;
  pl_map_iter_t it = {};
  for (avl_first(&it, t, dir); it.key != nullptr; avl_next(&it)) keys.push_back((uintptr_t)it.key);
  return keys;
}

// Collects released values in order. The vector is shared and its address doubles as the user
// argument, so the callback can check that the argument is passed through. A test has to clear it
// before relying on its contents.
std::vector<void *> g_released;
void record_release(void *user, void *p) {
  EXPECT_EQ(user, &g_released);
  g_released.push_back(p);
}

}  // namespace

TEST(Avl, AscendingInsertionsAndDeletionsStayBalanced) {
  avl_t *t = avl_new(nullptr);
  ASSERT_NE(t, nullptr);
  // Ascending keys are the worst case for an unbalanced tree, which would become a chain of 1000
  // nodes. Values are k + 1 so that a lookup returning the key instead would show.
  for (uintptr_t k = 1; k <= 1000; k++) {
    ASSERT_EQ(avl_insert(t, ikey(k), ikey(k + 1)), 1);
    ASSERT_EQ(avl_check(t), 1) << k;
  }
  EXPECT_EQ(avl_count(t), 1000u);
  std::vector<uintptr_t> up = walk(t, 0), down = walk(t, 1);
  ASSERT_EQ(up.size(), 1000u);
  for (size_t i = 0; i < up.size(); i++) {
    EXPECT_EQ(up[i], i + 1);
    EXPECT_EQ(down[i], 1000 - i);
  }
  // Removes 1, 4, 7 and so on up to 1000, 334 keys in all, which are exactly those with k % 3 == 1
  // in the lookup below.
  for (uintptr_t k = 1; k <= 1000; k += 3) {
    ASSERT_EQ(avl_del(t, ikey(k)), 1);
    ASSERT_EQ(avl_check(t), 1) << k;
  }
  EXPECT_EQ(avl_del(t, ikey(1)), 0);
  for (uintptr_t k = 1; k <= 1000; k++) EXPECT_EQ(avl_get(t, ikey(k)), k % 3 == 1 ? nullptr : ikey(k + 1));
  avl_exit(t);
}

// A random mix of inserts and deletes, each followed by the self-check and a
// comparison of the walk with a reference set.
TEST(Avl, RandomOperationsMatchAReferenceSet) {
  avl_t *t = avl_new(nullptr);
  std::set<uintptr_t> ref;
  std::mt19937 rng(12345);
  for (int i = 0; i < 4000; i++) {
    // With 500 possible keys over 4000 steps, many inserts meet an existing key and many deletes
    // miss. Those return 0, just as the reference set reports no change.
    const uintptr_t k = 1 + rng() % 500;
    if (rng() % 3 == 0) {
      EXPECT_EQ(avl_del(t, ikey(k)), (int)ref.erase(k));
    } else {
      EXPECT_EQ(avl_insert(t, ikey(k), ikey(k)), ref.insert(k).second ? 1 : 0);
    }
    ASSERT_EQ(avl_check(t), 1) << i;
  }
  EXPECT_EQ(walk(t, 0), std::vector<uintptr_t>(ref.begin(), ref.end()));
  avl_exit(t);
}

// Each node deleted from a full tree of 15 has two children except the
// leaves; order and balance hold after every single removal.
TEST(Avl, DeletingInnerNodesKeepsOrderAndBalance) {
  for (uintptr_t victim = 1; victim <= 15; victim++) {
    avl_t *t = avl_new(nullptr);
    // Inserting level by level from the root 8 builds the full tree without any rotation, so each
    // victim is removed from the same known shape.
    for (uintptr_t k : {8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}) avl_insert(t, ikey(k), nullptr);
    ASSERT_EQ(avl_del(t, ikey(victim)), 1);
    EXPECT_EQ(avl_check(t), 1) << victim;
    std::vector<uintptr_t> want;
    for (uintptr_t k = 1; k <= 15; k++)
      if (k != victim) want.push_back(k);
    EXPECT_EQ(walk(t, 0), want) << victim;
    avl_exit(t);
  }
}

TEST(Avl, IntegerKeysOrderAsUnsignedValues) {
  avl_t *t = avl_new(nullptr);
  // This key has just the top bit set. As a signed number it would be the smallest, but it must
  // come last.
  const uintptr_t big = (uintptr_t)1 << (sizeof(void *) * 8 - 1);
  avl_insert(t, ikey(big), nullptr);
  avl_insert(t, ikey(big - 1), nullptr);
  avl_insert(t, ikey(1), nullptr);
  EXPECT_EQ(walk(t, 0), (std::vector<uintptr_t>{1, big - 1, big}));
  avl_exit(t);
}

TEST(Avl, CopiedStringsLiveInThePool) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_DUP;
  avl_t *t = avl_new(&p);
  char key[8] = "m", value[8] = "one";
  ASSERT_EQ(avl_insert(t, key, value), 1);
  // The caller's buffers change after the insert, so the lookup under "m" succeeds only if the
  // tree holds its own copies.
  key[0] = 'z';
  value[0] = 'X';
  EXPECT_STREQ(static_cast<char *>(avl_get(t, "m")), "one");
  // A result of 0 means that the key already existed; the value is still replaced.
  EXPECT_EQ(avl_insert(t, (void *)"m", (void *)"two"), 0);
  EXPECT_STREQ(static_cast<char *>(avl_get(t, "m")), "two");
  avl_insert(t, (void *)"a", nullptr);
  avl_insert(t, (void *)"q", (void *)"v");
  pl_map_iter_t it;
  std::vector<std::string> keys;
  for (avl_first(&it, t, 0); it.key != nullptr; avl_next(&it)) keys.push_back(static_cast<char *>(it.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "q"}));
  EXPECT_EQ(avl_del(t, "m"), 1);
  EXPECT_EQ(avl_count(t), 2u);
  avl_exit(t);
}

TEST(Avl, ValueProcedureReleasesReplacedDeletedAndRemainingValues) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_VAL_FREE_PROC;
  p.value_free_proc = record_release;
  p.value_free_user = &g_released;
  avl_t *t = avl_new(&p);
  // The callback only records addresses, so these variables serve as distinct pointers and are
  // never read.
  int a, b, c;
  g_released.clear();
  avl_insert(t, ikey(1), &a);
  avl_insert(t, ikey(1), &a);  // the held value stays
  EXPECT_TRUE(g_released.empty());
  // Storing a different pointer under key 1 releases the old one, whereas storing the same pointer
  // again must not, or the tree would keep a released value.
  avl_insert(t, ikey(1), &b);
  EXPECT_EQ(g_released, std::vector<void *>{&a});
  avl_insert(t, ikey(2), &c);
  avl_insert(t, ikey(3), &a);
  avl_del(t, ikey(3));
  EXPECT_EQ(g_released, (std::vector<void *>{&a, &a}));
  g_released.clear();
  avl_exit(t);
  // Destroying the tree releases what is left, &b under key 1 and &c under key 2, in that order.
  EXPECT_EQ(g_released, (std::vector<void *>{&b, &c}));
}

TEST(Avl, OsFreeFlagOwnsTheValues) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_VAL_FREE;
  avl_t *t = avl_new(&p);
  // The flag hands each string to the tree, which must free all four: "a" when replaced, "c" when
  // deleted, "b" and "d" at the end. The caller must not free them.
  avl_insert(t, ikey(1), os_strdup("a"));
  avl_insert(t, ikey(1), os_strdup("b"));
  avl_insert(t, ikey(2), os_strdup("c"));
  avl_del(t, ikey(2));
  avl_insert(t, ikey(3), os_strdup("d"));
  EXPECT_STREQ(static_cast<char *>(avl_get(t, ikey(1))), "b");
  avl_exit(t);  // the sanitizer build reports anything left behind
}

TEST(Avl, NodeAllocationFailureIsLoggedAndAddsNothing) {
  avl_t *t = avl_new(nullptr);
  avl_insert(t, ikey(1), nullptr);
  LogCapture cap;
  {
    FailNthAlloc fail(1);
    // A result of 0 also means a replaced value, so the count and the lookup below are needed to
    // show that nothing was added.
    EXPECT_EQ(avl_insert(t, ikey(2), nullptr), 0);
  }
  EXPECT_TRUE(cap.contains("expr[node != NULL]: chk_assert failed\n")) << cap.text();
  EXPECT_EQ(avl_count(t), 1u);
  EXPECT_EQ(avl_find(t, ikey(2)), nullptr);
  EXPECT_EQ(avl_check(t), 1);
  avl_exit(t);
}

TEST(Avl, CreationFailuresAreSoftAssertions) {
  struct Case {
    int nth;
    const char *text;
  };
  // Allocation order: the tree record, the slab manager's record and its
  // pool, then the pool manager's record.
  for (const Case &c : {Case{1, "expr[avl != NULL]: chk_assert failed\n"},
                        Case{2, "expr[avl->hslab != NULL]: chk_assert failed\n"},
                        Case{3, "expr[avl->hslab != NULL]: chk_assert failed\n"},
                        Case{4, "expr[avl->hpool != NULL]: chk_assert failed\n"}}) {
    LogCapture cap;
    {
      FailNthAlloc fail(c.nth);
      EXPECT_EQ(avl_new(nullptr), nullptr);
    }
    EXPECT_TRUE(cap.contains(c.text)) << c.text << cap.text();
  }
}

TEST(Avl, ReplacingAStringKeyWithoutMemoryKeepsTheEntry) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_KEY_DUP;
  avl_t *t = avl_new(&p);
  avl_insert(t, (void *)"k", ikey(1));
  {
    LogCapture cap;
    FailNthAlloc fail(1);
    // Copying the key needs memory even for an existing entry. When that fails, the old key and
    // value must both survive, and a later call must work normally.
    EXPECT_EQ(avl_set(t, (void *)"k", ikey(2)), -1);
  }
  EXPECT_EQ(avl_get(t, "k"), ikey(1));
  EXPECT_EQ(avl_set(t, (void *)"k", ikey(3)), 0);
  EXPECT_EQ(avl_get(t, "k"), ikey(3));
  avl_exit(t);
}

TEST(Avl, ValueComparators) {
  EXPECT_EQ(cmp_i64_asc(-1, 0), -1);
  // Subtracting these two would overflow and could give the wrong sign, so the comparator has to
  // compare.
  EXPECT_EQ(cmp_i64_asc(INT64_MAX, INT64_MIN), 1);
  EXPECT_EQ(cmp_i64_asc(7, 7), 0);
  EXPECT_EQ(cmp_i64_desc(-1, 0), 1);
  // High words decide first (signed), then low words (unsigned).
  EXPECT_EQ(cmp_i64_asc(0x100000000LL, 0xFFFFFFFFLL), 1);
  const int64_t a = -5, b = 3;
  EXPECT_EQ(cmp_i64_ptr_asc(&a, &b), -1);
  EXPECT_EQ(cmp_i64_ptr_desc(&a, &b), 1);
  EXPECT_EQ(cmp_i64_ptr_asc(&a, &a), 0);
  EXPECT_EQ(cmp_double_asc(1.5, 1.5), 0);
  EXPECT_EQ(cmp_double_asc(2.0, 1.0), 1);
  EXPECT_EQ(cmp_double_asc(1.0, 2.0), -1);
  // NaN gives -1 on either side, so swapping the arguments does not flip the sign and NaN has no
  // fixed place in an order.
  EXPECT_EQ(cmp_double_asc(NAN, 1.0), -1);
  EXPECT_EQ(cmp_double_asc(1.0, NAN), -1);
}
