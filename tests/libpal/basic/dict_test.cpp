/*
 * Drives the hash map through its calls and also reads its slot table directly, since growth,
 * reuse of deleted slots and probing cannot be seen from return values alone. A slot is empty when
 * its key is null, deleted when its key is DICT_KEY_DELETED, and live otherwise. The flags given
 * at creation decide whether keys are integers or strings and whether the map copies or releases
 * what it holds. Release order is observed through record_free, which appends to the shared
 * g_freed, so a test clears that list before the step it measures.
 */
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/dict.h"
#include "libpal/basic/pl_hash.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace dict_test {
namespace {

// The integer is the key word itself, not an address, so key 0 would be null and cannot be stored.
void *ikey(uintptr_t k) { return reinterpret_cast<void *>(k); }

// This list outlives each test, so leftovers from an earlier one would spoil a count unless it is
// cleared first.
std::vector<void *> g_freed;
void record_free(void *user, void *p) {
  (void)user;
  g_freed.push_back(p);
}

// Counting from the table itself gives a check that does not depend on the counter behind
// dict_count.
int live_slots(const dict_t *d) {
  int n = 0;
  for (int i = 0; i < d->size; i++)
    if (d->table[i].key != nullptr && d->table[i].key != DICT_KEY_DELETED) n++;
  return n;
}

// Deleted marks are not counted here. Only a null key ends an unsuccessful probe, so a table
// without one makes a miss visit every slot.
int empty_slots(const dict_t *d) {
  int n = 0;
  for (int i = 0; i < d->size; i++)
    if (d->table[i].key == nullptr) n++;
  return n;
}

}  // namespace

TEST(Dict, IntegerKeysAreFoundAndDeletedSlotsAreReused) {
  dict_t *d = dict_new_flags(0);
  ASSERT_NE(d, nullptr);
  for (uintptr_t k = 1; k <= 1000; k++) ASSERT_EQ(dict_set(d, ikey(k), ikey(k * 10)), 0);
  EXPECT_EQ(dict_count(d), 1000);
  for (uintptr_t k = 1; k <= 1000; k++) ASSERT_EQ(dict_get_value(d, ikey(k), nullptr), ikey(k * 10)) << k;

  // Deleting the even keys leaves marks in the probe paths of the odd ones, which must still be
  // found past them.
  for (uintptr_t k = 2; k <= 1000; k += 2) ASSERT_EQ(dict_del(d, ikey(k)), 0);
  EXPECT_EQ(dict_count(d), 500);
  EXPECT_EQ(dict_del(d, ikey(2)), -1);
  // The default ikey(1) cannot be mistaken for a stored value, because the stored values are
  // multiples of 10.
  for (uintptr_t k = 1; k <= 1000; k++)
    EXPECT_EQ(dict_get_value(d, ikey(k), ikey(1)), k % 2 ? ikey(k * 10) : ikey(1)) << k;

  // Looking up a missing key does not return null but the slot where an insert would put it, here
  // one with a deleted mark.
  dict_slot_t *slot = dict_lookup(d, ikey(500), nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->key, DICT_KEY_DELETED);
  const int32_t size = d->size;
  // The insert must fill that same slot. The slot pointer stays usable only because the table is
  // not resized, which the size check confirms.
  ASSERT_EQ(dict_set(d, ikey(500), ikey(7)), 0);
  EXPECT_EQ(slot->key, ikey(500));
  EXPECT_EQ(d->size, size);
  EXPECT_EQ(dict_get_value(d, ikey(500), nullptr), ikey(7));
  dict_exit(d);
}

// Integer keys hash their own 32-bit value as its 4 bytes in memory order;
// the fast path must give what hash_murmur2 gives for those bytes.
TEST(Dict, IntegerKeysHashTheirFourBytesWithMurmur2) {
  dict_t *d = dict_new_flags(0);
  for (uint32_t k : {1u, 2u, 0x7Fu, 0x80u, 0xFFFFu, 0x12345678u, 0x80000000u, 0xFFFFFFFEu}) {
    unsigned h = 0;
    // The table is empty, so the lookup finds nothing, but it still reports the hash through its
    // third argument.
    dict_lookup(d, ikey(k), &h);
    EXPECT_EQ(h, hash_murmur2(&k, (int)sizeof k)) << k;
  }
  // String keys hash their bytes without the NUL.
  dict_exit(d);
  d = dict_new_flags(PL_MAP_KEY_STR);
  unsigned h = 0;
  dict_lookup(d, "abcd", &h);
  EXPECT_EQ(h, hash_murmur2("abcd", 4));
  dict_exit(d);
}

TEST(Dict, EightSlotsGrowToThirtyTwoOnTheSixthKey) {
  dict_t *d = dict_new_flags(0);
  EXPECT_EQ(d->size, 8);
  // Five keys fit in eight slots. The sixth triggers the growth as part of its own insert.
  for (uintptr_t k = 1; k <= 5; k++) dict_set(d, ikey(k), nullptr);
  EXPECT_EQ(d->size, 8);
  dict_set(d, ikey(6), nullptr);
  EXPECT_EQ(d->size, 32);
  EXPECT_EQ(d->used, 6);
  // Nothing has been deleted, so fill and used agree.
  EXPECT_EQ(d->fill, 6);
  // The returned slot is never null here, so a key counts as found when the slot's key is not
  // null.
  for (uintptr_t k = 1; k <= 6; k++) EXPECT_NE(dict_lookup(d, ikey(k), nullptr)->key, nullptr);
  dict_exit(d);
}

// The entry is in the map once dict_set reports; a caller that frees key and
// value on -1 would otherwise free what the map holds.
TEST(Dict, FailedGrowthKeepsTheEntryAndReportsSuccess) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_VAL_FREE;
  p.value_free_proc = record_free;
  dict_t *d = dict_new(&p);
  // Only the addresses of these elements are used as values, so they need no initial contents.
  int values[7];
  for (int k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d, ikey(k), &values[k - 1]), 0);
  {
    LogCapture cap;
    // Integer keys and uncopied values need no memory of their own, so the first allocation in
    // this insert is the larger table.
    FailNthAlloc fail(1);
    EXPECT_EQ(dict_set(d, ikey(6), &values[5]), 0);
  }
  EXPECT_EQ(d->size, 8);
  EXPECT_EQ(dict_get_value(d, ikey(6), nullptr), &values[5]);
  // The growth is tried again by the next insert.
  ASSERT_EQ(dict_set(d, ikey(7), &values[6]), 0);
  EXPECT_EQ(d->size, 32);
  for (int k = 1; k <= 7; k++) EXPECT_EQ(dict_get_value(d, ikey(k), nullptr), &values[k - 1]);
  // Clearing just before the exit means the seven entries counted below are one release for each
  // value still held.
  g_freed.clear();
  dict_exit(d);
  EXPECT_EQ(g_freed.size(), 7u);
}

TEST(Dict, FailedKeyCopyStoresNothing) {
  dict_t *d = dict_new_flags(PL_MAP_KEY_DUP | PL_MAP_VAL_DUP);
  {
    LogCapture cap;
    // The first allocation is the copy of the key.
    FailNthAlloc fail(1);
    EXPECT_EQ(dict_set(d, (void *)"k", (void *)"v"), -1);
  }
  {
    LogCapture cap;
    FailNthAlloc fail(2);  // the value copy, after the key copy
    EXPECT_EQ(dict_set(d, (void *)"k", (void *)"v"), -1);
  }
  // Neither failed insert may leave a trace, in the counter or in the table.
  EXPECT_EQ(dict_count(d), 0);
  EXPECT_EQ(live_slots(d), 0);
  ASSERT_EQ(dict_set(d, (void *)"k", (void *)"v1"), 0);
  {
    LogCapture cap;
    // The new value has to be copied before the old one is released, so that a failed copy leaves
    // "v1" in place.
    FailNthAlloc fail(1);
    EXPECT_EQ(dict_set(d, (void *)"k", (void *)"v2"), -1);
  }
  EXPECT_STREQ(static_cast<char *>(dict_get_value(d, "k", nullptr)), "v1");
  dict_exit(d);
}

TEST(Dict, CopiedStringKeysAndValuesBelongToTheMap) {
  dict_t *d = dict_new_flags(PL_MAP_KEY_DUP | PL_MAP_VAL_DUP);
  char key[8] = "alpha";
  char value[8] = "one";
  ASSERT_EQ(dict_set(d, key, value), 0);
  // Overwriting the caller's buffers must not reach the map. If it had kept these pointers, "beta"
  // would now be found and "alpha" would not.
  strcpy(key, "beta");
  strcpy(value, "two");
  EXPECT_STREQ(static_cast<char *>(dict_get_value(d, "alpha", nullptr)), "one");
  EXPECT_EQ(dict_get_value(d, "beta", nullptr), nullptr);

  ASSERT_EQ(dict_set(d, (void *)"alpha", (void *)"uno"), 0);
  EXPECT_EQ(dict_count(d), 1);
  EXPECT_STREQ(static_cast<char *>(dict_get_value(d, "alpha", nullptr)), "uno");
  ASSERT_EQ(dict_set(d, (void *)"alpha", nullptr), 0);
  // The default is the map's own address, so a null result can only mean that the key is present
  // with a null value.
  EXPECT_EQ(dict_get_value(d, "alpha", d), nullptr);
  dict_exit(d);
}

TEST(Dict, ResettingTheHeldValueDoesNotReleaseIt) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_KEY_DUP | PL_MAP_VAL_FREE;
  dict_t *d = dict_new(&p);
  // No value_free_proc is set, so the map uses its default release, and the value has to come from
  // the matching os_ allocator.
  char *v = os_strdup("value");
  ASSERT_EQ(dict_set(d, (void *)"k", v), 0);
  // Storing the same pointer again must skip the release, or the map would be left holding freed
  // memory.
  ASSERT_EQ(dict_set(d, (void *)"k", v), 0);
  EXPECT_STREQ(static_cast<char *>(dict_get_value(d, "k", nullptr)), "value");
  char *w = os_strdup("other");
  ASSERT_EQ(dict_set(d, (void *)"k", w), 0);  // v is released here
  EXPECT_STREQ(static_cast<char *>(dict_get_value(d, "k", nullptr)), "other");
  dict_exit(d);
}

TEST(Dict, ReleaseProceduresSeeOnlyStoredNonNullWords) {
  pl_map_param_t p = {};
  // PL_MAP_KEY_STR compares keys as strings without copying them, so the map holds the pointers k1
  // and k2 themselves.
  p.flags = PL_MAP_KEY_FREE | PL_MAP_VAL_FREE | PL_MAP_KEY_STR;
  p.key_free_proc = record_free;
  p.value_free_proc = record_free;
  dict_t *d = dict_new(&p);
  char k1[] = "a", k2[] = "b";
  int v1, v2;
  g_freed.clear();
  ASSERT_EQ(dict_set(d, k1, nullptr), 0);
  // This replaces a null value, which must not be handed to the release procedure.
  ASSERT_EQ(dict_set(d, k1, &v1), 0);
  ASSERT_EQ(dict_set(d, k2, &v2), 0);
  EXPECT_TRUE(g_freed.empty());
  // Both keys now hold &v2, so it will be released twice. That does no harm here because
  // record_free only notes the pointer.
  ASSERT_EQ(dict_set(d, k1, &v2), 0);
  EXPECT_EQ(g_freed, std::vector<void *>{&v1});
  g_freed.clear();
  ASSERT_EQ(dict_del(d, "a"), 0);
  // The delete was given a literal, yet the released key is k1, the pointer that was stored. The
  // key is released before the value.
  EXPECT_EQ(g_freed, (std::vector<void *>{k1, &v2}));
  g_freed.clear();
  dict_exit(d);
  EXPECT_EQ(g_freed, (std::vector<void *>{k2, &v2}));
}

TEST(Dict, ReservedKeysAreRefused) {
  // Null and DICT_KEY_DELETED mark empty and deleted slots, so storing either as a key would make
  // its slot look unused.
  dict_t *d = dict_new_flags(0);
  EXPECT_EQ(dict_set(d, nullptr, ikey(1)), -1);
  EXPECT_EQ(dict_set(d, DICT_KEY_DELETED, ikey(1)), -1);
  EXPECT_EQ(dict_count(d), 0);
  EXPECT_EQ(dict_get_value(d, nullptr, ikey(9)), ikey(9));
  // A null map is accepted when reading a value and gives the default.
  EXPECT_EQ(dict_get_value(nullptr, ikey(1), ikey(9)), ikey(9));
  EXPECT_EQ(dict_del(d, nullptr), -1);
  dict_exit(d);
}

// Keys that share one hash probe through the whole table.
TEST(Dict, KeysSharingOneHashAreAllStoredAndFound) {
  pl_map_param_t p = {};
  p.flags = PL_MAP_KEY_DUP;
  // The procedure supplies the bytes to hash, here "sam" for every key, while equality still uses
  // the real key. All 300 keys therefore start at the same slot.
  p.hash_key_proc = [](const void *, int *len) -> const void * {
    *len = 3;
    return "same";
  };
  dict_t *d = dict_new(&p);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i++) keys.push_back("k" + std::to_string(i));
  for (auto &k : keys) ASSERT_EQ(dict_set(d, k.data(), nullptr), 0) << k;
  // Removing every other key punches holes in the single long probe path. Keys stored beyond a
  // hole must remain reachable.
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(dict_del(d, keys[i].c_str()), 0);
  for (size_t i = 0; i < keys.size(); i++) {
    dict_slot_t *s = dict_lookup(d, keys[i].c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    // Odd indexes were kept. For a removed key the lookup ends at a slot that is empty or marked
    // deleted.
    EXPECT_EQ(s->key != nullptr && s->key != DICT_KEY_DELETED, i % 2 == 1) << keys[i];
  }
  dict_exit(d);
}

// Churn with few live keys must not leave a table of deleted marks, where
// every miss would walk the whole table.
TEST(Dict, ChurnKeepsEmptySlotsAndTheTableSmall) {
  dict_t *d = dict_new_flags(0);
  dict_set(d, ikey(1), nullptr);
  // That makes 19998 pairs of insert and delete with never more than two live keys.
  for (uintptr_t k = 2; k < 20000; k++) {
    ASSERT_EQ(dict_set(d, ikey(k), nullptr), 0);
    ASSERT_EQ(dict_del(d, ikey(k)), 0);
  }
  EXPECT_EQ(dict_count(d), 1);
  EXPECT_LE(d->size, 32);
  EXPECT_GT(empty_slots(d), 0);
  // Key 1 was stored with a null value, so null means it survived, while ikey(5) would mean it was
  // lost.
  EXPECT_EQ(dict_get_value(d, ikey(1), ikey(5)), nullptr);
  dict_exit(d);
}

TEST(Dict, NextWalksLiveSlotsInTableOrder) {
  dict_t *d = dict_new_flags(0);
  // Both start as non-null so that clearing them can be seen.
  void *key = ikey(3), *value = ikey(3);
  EXPECT_EQ(dict_next(d, 0, &key, &value), -1);
  EXPECT_EQ(key, nullptr);
  std::set<uintptr_t> seen;
  for (uintptr_t k = 1; k <= 50; k++) dict_set(d, ikey(k), ikey(k + 1));
  dict_del(d, ikey(25));
  int pos = 0, last = -1;
  // The return value is the position to pass to the next call, and it is positive as long as an
  // entry was delivered.
  while ((pos = dict_next(d, pos, &key, &value)) > 0) {
    EXPECT_GT(pos, last);
    last = pos;
    EXPECT_EQ(value, ikey((uintptr_t)key + 1));
    seen.insert((uintptr_t)key);
  }
  EXPECT_EQ(seen.size(), 49u);
  EXPECT_EQ(seen.count(25), 0u);
  // A negative position is refused before the outputs are touched, unlike the end of a walk, which
  // clears the key.
  key = ikey(3);
  EXPECT_EQ(dict_next(d, -1, &key, &value), -1);
  EXPECT_EQ(key, ikey(3));
  dict_exit(d);
}

TEST(Dict, KeyListCopiesTheStringKeys) {
  dict_t *d = dict_new_flags(PL_MAP_KEY_DUP);
  std::set<std::string> want = {"x", "yy", "zzz"};
  for (const auto &k : want) dict_set(d, (void *)k.c_str(), nullptr);
  dict_key_list_t *list = nullptr;
  // The result is -1 here and also for the integer map below, so the list pointer, not the result,
  // tells whether keys came back.
  EXPECT_EQ(dict_get_key_list(d, &list), -1);
  std::set<std::string> got;
  while (list != nullptr) {
    // The caller owns each node and its key text. The link must be read before the node is freed.
    dict_key_list_t *next = list->next;
    got.insert(list->key);
    os_free(list->key);
    os_free(list);
    list = next;
  }
  EXPECT_EQ(got, want);
  dict_exit(d);

  d = dict_new_flags(0);
  dict_set(d, ikey(5), nullptr);
  // The pointer starts as non-null to show that a map without string keys resets it to null.
  list = reinterpret_cast<dict_key_list_t *>(d);
  EXPECT_EQ(dict_get_key_list(d, &list), -1);
  EXPECT_EQ(list, nullptr);
  dict_exit(d);
}

TEST(DictDeathTest, NullDictionaryIsAHardAssertion) {
  // The expected text is a regular expression, hence the escaped brackets. The abort happens in a
  // child process, so the test run goes on.
  EXPECT_DEATH(dict_exit(nullptr), "expr\\[d!=NULL\\]: assert failed");
  dict_key_list_t *list;
  EXPECT_DEATH(dict_get_key_list(nullptr, &list), "expr\\[d!=NULL\\]: assert failed");
}
}  // namespace dict_test
