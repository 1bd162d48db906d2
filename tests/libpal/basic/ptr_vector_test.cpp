/*
 * Covers the growing pointer array: creation, growth, failed growth, truncation, removal of
 * repeated neighbours, sorting and splitting text into pieces. The flags given at creation decide
 * whether the vector keeps its own string copies and how it compares items. Most checks read the
 * count, capacity and items fields directly, since the layout itself is part of what is tested.
 * The helpers build a string-owning vector and turn its contents into std::strings for comparison.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/ptr_vector.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Only for vectors of C strings: each item up to count is read as text, so null items or cast
// integers must not be in there.
std::vector<std::string> texts(const ptr_vector_t *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < v->count; i++) out.emplace_back(static_cast<const char *>(v->items[i]));
  return out;
}

// Literals can be passed because the vector stores copies and frees only those. Eight items fill
// the capacity exactly.
ptr_vector_t *owning(std::initializer_list<const char *> items) {
  ptr_vector_t *v = ptr_vector_new(8, PTR_VECTOR_OWN_STR);
  for (const char *s : items) ptr_vector_push_back(v, (void *)s);
  return v;
}

}  // namespace

TEST(PtrVector, NewVectorHasOneZeroedSlotBeyondItsCapacity) {
  ptr_vector_t *v = ptr_vector_new(8, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->cap, 8u);
  EXPECT_EQ(v->count, 0u);
  EXPECT_EQ(v->flags, 0x20u);  // no mode: pointer order
  // Nine slots are read for a capacity of 8; the last is the spare one.
  for (int i = 0; i <= 8; i++) EXPECT_EQ(v->items[i], nullptr);
  ptr_vector_free(v);
  v = ptr_vector_new(8, 0x41);
  // Only flags of 0 are replaced by the default; other values are kept as given.
  EXPECT_EQ(v->flags, 0x41u);
  ptr_vector_free(v);
}

// Capacity 0 must not make the first growth a zero-slot array.
TEST(PtrVector, ZeroCapacityGrowsOnTheFirstPush) {
  ptr_vector_t *v = ptr_vector_new(0, 0);
  ASSERT_NE(v, nullptr);
  for (uintptr_t i = 1; i <= 40; i++) ASSERT_EQ(ptr_vector_push_back(v, reinterpret_cast<void *>(i)), 0);
  EXPECT_EQ(v->count, 40u);
  EXPECT_GE(v->cap, 40u);
  for (uintptr_t i = 1; i <= 40; i++) EXPECT_EQ(v->items[i - 1], reinterpret_cast<void *>(i));
  ptr_vector_free(v);
}

TEST(PtrVector, GrowthFactorIsFourUpTo64000ItemsThenTwo) {
  struct Case {
    uint32_t cap;
    uint32_t grown;
  };
  // Both sides of the limit: 64000 * 4 = 256000, but 64001 * 2 = 128002.
  for (const Case &c : {Case{64000, 256000}, Case{64001, 128002}, Case{8, 32}}) {
    ptr_vector_t *v = ptr_vector_new(c.cap, 0);
    // Filling up to the capacity must not grow the array yet; only the push after it does. The
    // vector's own address merely serves as a non-null item.
    for (uint32_t i = 0; i < c.cap; i++) ptr_vector_push_back(v, v);
    EXPECT_EQ(v->cap, c.cap);
    ASSERT_EQ(ptr_vector_push_back(v, v), 0);
    EXPECT_EQ(v->cap, c.grown) << c.cap;
    ptr_vector_free(v);
  }
}

TEST(PtrVector, FailedGrowthLeavesTheVectorAsItWas) {
  ptr_vector_t *v = owning({"a", "b", "c", "d", "e", "f", "g", "h"});
  void **items = v->items;
  {
    // The vector is full, so the ninth push has to reallocate, and that call fails. Once the block
    // ends, the same push succeeds.
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_EQ(ptr_vector_push_back(v, (void *)"i"), -1);
  }
  EXPECT_EQ(v->items, items);
  EXPECT_EQ(v->count, 8u);
  EXPECT_EQ(v->cap, 8u);
  EXPECT_EQ(ptr_vector_push_back(v, (void *)"i"), 0);
  EXPECT_EQ(texts(v).back(), "i");
  ptr_vector_free(v);
}

TEST(PtrVector, OwningVectorStoresCopies) {
  char text[] = "abc";
  ptr_vector_t *v = ptr_vector_new(8, PTR_VECTOR_OWN_STR);
  ptr_vector_push_back(v, text);
  text[0] = 'X';
  EXPECT_NE(v->items[0], text);
  EXPECT_STREQ(static_cast<char *>(v->items[0]), "abc");
  ptr_vector_free(v);
}

TEST(PtrVector, TruncateDropsOnlyTheTail) {
  ptr_vector_t *v = owning({"a", "b", "c", "d"});
  ptr_vector_truncate(v, 4);
  // A length at or above the count changes nothing; it never extends the vector.
  ptr_vector_truncate(v, 9);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c", "d"}));
  ptr_vector_truncate(v, 1);  // the sanitizer build sees any dropped copy kept
  EXPECT_EQ(texts(v), std::vector<std::string>{"a"});
  // Dropped slots are set back to null, so no pointer to a released copy stays behind.
  EXPECT_EQ(v->items[1], nullptr);
  EXPECT_EQ(v->items[3], nullptr);
  ptr_vector_free(v);
}

TEST(PtrVector, UniqKeepsTheFirstOfEachRunOfNeighbours) {
  struct Case {
    std::vector<const char *> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a", "a", "b", "a"}, {"a", "b", "a"}},
      {{"x", "x", "x"}, {"x"}},
  };
  for (const Case &c : cases) {
    ptr_vector_t *v = ptr_vector_new(8, PTR_VECTOR_OWN_STR);
    for (const char *s : c.in) ptr_vector_push_back(v, (void *)s);
    EXPECT_EQ(ptr_vector_uniq(v), 0);
    EXPECT_EQ(texts(v), c.out);
    ptr_vector_free(v);
  }
}

TEST(PtrVector, SortFollowsTheCompareMode) {
  ptr_vector_t *v = owning({"pear", "apple", "fig", "apple"});
  ptr_vector_sort(v);
  // Sorting has put the two "apple" copies side by side, which is what lets uniq remove one.
  ptr_vector_uniq(v);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"apple", "fig", "pear"}));
  ptr_vector_free(v);

  ptr_vector_t *p = ptr_vector_new(4, 0);
  // With no compare mode the addresses themselves are ordered, so these numbers are never followed
  // as pointers.
  for (uintptr_t x : {30, 10, 20}) ptr_vector_push_back(p, reinterpret_cast<void *>(x));
  ptr_vector_sort(p);
  EXPECT_EQ(p->items[0], reinterpret_cast<void *>(10));
  EXPECT_EQ(p->items[2], reinterpret_cast<void *>(30));
  ptr_vector_free(p);
}

TEST(PtrVector, SplitKeepsEmptyPieces) {
  struct Case {
    const char *text;
    const char *delims;
    std::vector<std::string> pieces;
  };
  // Each character of delims separates on its own, and n separators give n + 1 pieces: "," yields
  // two empty ones and an empty text yields one.
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {"a b;c", " ;", {"a", "b", "c"}},
      {",", ",", {"", ""}},
      {"plain", ",", {"plain"}},
  };
  for (const Case &c : cases) {
    ptr_vector_t *v = ptr_vector_split(c.text, c.delims);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags, PTR_VECTOR_OWN_STR);
    EXPECT_EQ(texts(v), c.pieces) << c.text;
    ptr_vector_free(v);
  }
  // A null text gives a valid vector without pieces, unlike the empty text, so the caller still
  // has to free it.
  ptr_vector_t *v = ptr_vector_split(nullptr, ",");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->count, 0u);
  ptr_vector_free(v);
}
