/*
 * Tests a binary min-heap of pointers whose order comes from a comparator given at creation. The
 * items are integers packed into the pointers, so no memory stands behind them and V turns a
 * popped item back into its number. HeapPtr owns one heap per test, and drain empties it to show
 * the full order at the end. Some tests also read the item array directly to check the parent and
 * child order or to set up an exact layout.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libpal/basic/pl_heap.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// Items are small integers carried in the pointer itself.
void *P(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t V(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Comparing instead of subtracting avoids cutting a pointer-sized unsigned difference down to an
// int, which could lose its sign.
int cmp_val(const void *a, const void *b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y;
}

// The destructor frees the heap, so a copy of this object would free it twice.
struct HeapPtr {
  heap_t *hp = heap_new(cmp_val);
  ~HeapPtr() { heap_free(hp); }
  std::vector<uintptr_t> drain() {
    std::vector<uintptr_t> out;
    while (heap_count(hp) > 0) out.push_back(V(heap_pop(hp)));
    return out;
  }
  // Fills the array directly, without any sifting, so the values must already be in heap order.
  // Reserving first makes sure the array has room for them.
  void store(std::initializer_list<uintptr_t> vals) {
    ASSERT_EQ(heap_reserve(hp, (uint32_t)vals.size()), 0);
    hp->count = 0;
    for (uintptr_t v : vals) hp->items[hp->count++] = P(v);
  }
};

TEST(Heap, PopsInAscendingOrder) {
  HeapPtr h;
  ASSERT_NE(h.hp, nullptr);
  for (uintptr_t v : {5, 3, 8, 1}) ASSERT_EQ(heap_push(h.hp, P(v)), 0);
  EXPECT_EQ(V(heap_peek(h.hp)), 1u);
  EXPECT_EQ(h.drain(), (std::vector<uintptr_t>{1, 3, 5, 8}));
  // Null stands for an empty heap, so an item that is itself null could not be told apart from it.
  EXPECT_EQ(heap_pop(h.hp), nullptr);
  EXPECT_EQ(heap_peek(h.hp), nullptr);
}

TEST(Heap, RandomPushPopRemoveKeepsTheOrder) {
  HeapPtr h;
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  std::vector<uintptr_t> model;
  for (int i = 0; i < 3000; i++) {
    // Adding 1 keeps null out of the items.
    uintptr_t v = rng() % 500 + 1;
    // Two of the four cases push, so the heap tends to grow while pops and removals are mixed in.
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_EQ(heap_push(h.hp, P(v)), 0);
        model.push_back(v);
        break;
      case 2:
        if (!model.empty()) {
          auto it = std::min_element(model.begin(), model.end());
          ASSERT_EQ(V(heap_pop(h.hp)), *it);
          model.erase(it);
        }
        break;
      case 3:
        if (!model.empty()) {
          uint32_t at = rng() % heap_count(h.hp);
          uintptr_t got = V(heap_remove_at(h.hp, at));
          // Equal values are the same pointer, so erasing whichever copy is found first keeps the
          // model right.
          auto it = std::find(model.begin(), model.end(), got);
          ASSERT_NE(it, model.end());
          model.erase(it);
        }
        break;
    }
    ASSERT_EQ(heap_count(h.hp), model.size());
    // The parent of slot k is (k - 1) / 2, so slots 5 and 6 are both checked against slot 2.
    for (uint32_t k = 1; k < heap_count(h.hp); k++)
      ASSERT_GE(cmp_val(h.hp->items[k], h.hp->items[(k - 1) / 2]), 0) << "order broken at " << k;
  }
  std::sort(model.begin(), model.end());
  EXPECT_EQ(h.drain(), model);
}

TEST(Heap, CapacityDoublesThenGrowsBy1024) {
  HeapPtr h;
  struct {
    // Up to 1024 the capacity doubles. Push 1025 adds 1024, which is still a doubling to 2048, and
    // push 2049 adds 1024 again and gives 3072.
    uint32_t pushes, cap;
  } cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {1024, 1024}, {1025, 2048}, {2049, 3072}};
  uint32_t pushed = 0;
  for (auto c : cases) {
    while (pushed < c.pushes) ASSERT_EQ(heap_push(h.hp, P(++pushed)), 0);
    EXPECT_EQ(heap_capacity(h.hp), c.cap) << c.pushes;
  }
  // Clearing drops the items but keeps the array for reuse.
  heap_clear(h.hp);
  EXPECT_EQ(heap_count(h.hp), 0u);
  EXPECT_EQ(heap_capacity(h.hp), 3072u);
}

TEST(Heap, ReserveIsExactOnAFreshHeapAndBounded) {
  HeapPtr h;
  // The reserve gives exactly 5 and does not round up to 8, and a smaller request afterwards does
  // not shrink it.
  EXPECT_EQ(heap_reserve(h.hp, 5), 0);
  EXPECT_EQ(heap_capacity(h.hp), 5u);
  EXPECT_EQ(heap_reserve(h.hp, 3), 0);
  EXPECT_EQ(heap_capacity(h.hp), 5u);
  // The limit is 1 << 24 items inclusive. One more is refused and leaves the capacity as it was.
  EXPECT_EQ(heap_reserve(h.hp, (1u << 24) + 1), -1);
  EXPECT_EQ(heap_capacity(h.hp), 5u);
  HeapPtr fresh;
  EXPECT_EQ(heap_reserve(fresh.hp, 1u << 24), 0);
  EXPECT_EQ(heap_capacity(fresh.hp), 1u << 24);
}

TEST(Heap, PushPopReturnsTheItemWhenItWouldComeOutFirst) {
  HeapPtr h;
  EXPECT_EQ(V(heap_pushpop(h.hp, P(9))), 9u);  // empty heap
  EXPECT_EQ(heap_count(h.hp), 0u);
  for (uintptr_t v : {1, 4, 6}) heap_push(h.hp, P(v));
  EXPECT_EQ(V(heap_pushpop(h.hp, P(0))), 0u);
  EXPECT_EQ(V(heap_pushpop(h.hp, P(1))), 1u);  // equal to the top: the top stays
  // 2 is above the top, so 1 comes out and 2 takes its place among the items.
  EXPECT_EQ(V(heap_pushpop(h.hp, P(2))), 1u);
  EXPECT_EQ(h.drain(), (std::vector<uintptr_t>{2, 4, 6}));
}

TEST(Heap, ReplaceSwapsTheTopButNotOnAnEmptyHeap) {
  HeapPtr h;
  EXPECT_EQ(heap_replace(h.hp, P(3)), nullptr);
  EXPECT_EQ(heap_count(h.hp), 0u);
  for (uintptr_t v : {2, 5, 7}) heap_push(h.hp, P(v));
  // Unlike heap_pushpop, the old top always comes out, even though 9 is larger than everything in
  // the heap.
  EXPECT_EQ(V(heap_replace(h.hp, P(9))), 2u);
  EXPECT_EQ(h.drain(), (std::vector<uintptr_t>{5, 7, 9}));
}

TEST(Heap, RemovalFromTheMiddleMovesTheLastItemUp) {
  HeapPtr h;
  // As a tree, 1 has children 10 and 2, then 10 has 11 and 12, and 2 has 3 and 4.
  h.store({1, 10, 2, 11, 12, 3, 4});
  // Removing 12 frees slot 4, and the last item, 4, moves into it. Its new parent there is 10, so
  // it has to move up to slot 1; sifting only downwards would break the order.
  EXPECT_EQ(heap_remove(h.hp, P(12)), 0);
  EXPECT_EQ(V(h.hp->items[1]), 4u);
  EXPECT_EQ(h.drain(), (std::vector<uintptr_t>{1, 2, 3, 4, 10, 11}));
}

TEST(Heap, RemovalOfAbsentOrOutOfRangeItemsFails) {
  HeapPtr h;
  EXPECT_EQ(heap_remove_at(h.hp, 0), nullptr);
  for (uintptr_t v : {4, 2}) heap_push(h.hp, P(v));
  EXPECT_EQ(heap_remove(h.hp, P(7)), -1);
  // With two items, index 2 is the first one out of range.
  EXPECT_EQ(heap_remove_at(h.hp, 2), nullptr);
  EXPECT_EQ(V(heap_remove_at(h.hp, 1)), 4u);  // the last slot
  EXPECT_EQ(heap_count(h.hp), 1u);
  EXPECT_EQ(V(heap_peek(h.hp)), 2u);
}

// A push that cannot grow the array fails and leaves every item in place.
TEST(Heap, PushWithoutMemoryFailsAndKeepsTheHeap) {
  HeapPtr h;
  for (uintptr_t v : {6, 2, 9, 4}) ASSERT_EQ(heap_push(h.hp, P(v)), 0);
  // The array is full at four items, so the next push has to reallocate.
  ASSERT_EQ(heap_capacity(h.hp), 4u);
  {
    LogCapture cap;
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    EXPECT_EQ(heap_push(h.hp, P(1)), -1);
  }
  EXPECT_EQ(heap_capacity(h.hp), 4u);
  EXPECT_EQ(V(heap_peek(h.hp)), 2u);
  EXPECT_EQ(h.drain(), (std::vector<uintptr_t>{2, 4, 6, 9}));
}

TEST(Heap, FreeAcceptsNull) { heap_free(nullptr); }

}  // namespace
