// Locked pointer vector.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_vector.h"
#include "support/fixtures.h"

namespace {

// Gives a distinct made-up pointer for each number. The multiple of 16 can be divided out again,
// as the thread test does.
void *P(uintptr_t i) { return reinterpret_cast<void *>(i * 16); }

// Supplies an unlocked vector of default capacity. The member is zeroed before init, so no flag or
// lock request is set unless a test does it.
class MemVector : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mem_vector_init(&v_, 0), 0); }
  void TearDown() override { mem_vector_exit(&v_); }
  std::vector<void *> items() const { return std::vector<void *>(v_.items, v_.items + v_.len); }
  // Numbering starts at P(1) on each call, so filling twice stores the same pointers twice.
  void fill(uintptr_t n) {
    for (uintptr_t i = 1; i <= n; i++) mem_vector_push(&v_, P(i));
  }
  mem_vector_t v_{};
};

TEST_F(MemVector, InitTakesSixteenForZeroAndZeroesTheItems) {
  EXPECT_EQ(v_.cap, 16u);
  EXPECT_EQ(v_.len, 0u);
  EXPECT_EQ(v_.lock, nullptr);
  // The loop includes items[cap]: the array has one slot more than its capacity, and that one is
  // null too.
  for (uint32_t i = 0; i <= v_.cap; i++) EXPECT_EQ(v_.items[i], nullptr);
}

TEST_F(MemVector, PushGrowsAndReportsTheIndex) {
  int index = -5;
  for (uintptr_t i = 1; i <= 40; i++) {
    ASSERT_EQ(mem_vector_push_index(&v_, P(i), &index), 0);
    EXPECT_EQ(index, (int)i - 1);
  }
  EXPECT_EQ(v_.len, 40u);
  EXPECT_GE(v_.cap, 40u);
  EXPECT_EQ(mem_vector_get(&v_, 39), P(40));
  EXPECT_EQ(mem_vector_get(&v_, 40), nullptr);
}

TEST_F(MemVector, UniqueVectorHoldsAPointerOnce) {
  v_.flags = MEM_VECTOR_UNIQUE;
  int index = -5;
  EXPECT_EQ(mem_vector_push_index(&v_, P(1), &index), 0);
  EXPECT_EQ(index, 0);
  index = -5;
  // A duplicate push succeeds without adding anything and leaves index untouched. A caller can
  // notice it by presetting index to a value no push returns.
  EXPECT_EQ(mem_vector_push_index(&v_, P(1), &index), 0);
  EXPECT_EQ(index, -5);
  EXPECT_EQ(items(), std::vector<void *>{P(1)});
  // The flag is consulted at each push, so clearing it allows duplicates from then on.
  v_.flags = 0;
  mem_vector_push(&v_, P(1));
  EXPECT_EQ(v_.len, 2u);
}

TEST_F(MemVector, DeletionsMoveLaterItemsDown) {
  fill(6);
  void *out = nullptr;
  EXPECT_EQ(mem_vector_del_at_get(&v_, 1, &out), 0);
  EXPECT_EQ(out, P(2));
  // Five items remain after the first deletion, so index 5 is now out of range.
  EXPECT_EQ(mem_vector_del_at_get(&v_, 5, &out), -1);
  // Deleting by pointer returns the index the item had. P(4) moved from 3 to 2 when P(2) went.
  EXPECT_EQ(mem_vector_del(&v_, P(4)), 2);
  EXPECT_EQ(mem_vector_del(&v_, P(4)), -1);
  EXPECT_EQ(items(), (std::vector<void *>{P(1), P(3), P(5), P(6)}));
  EXPECT_EQ(mem_vector_del_head(&v_, 2), 0);
  EXPECT_EQ(items(), (std::vector<void *>{P(5), P(6)}));
  // Slots vacated by the move are set to null, not left with stale pointers.
  EXPECT_EQ(v_.items[2], nullptr);
  EXPECT_EQ(v_.items[3], nullptr);
  // A count of -1 removes everything. Below, a count above the length does the same, and an empty
  // vector is no error.
  EXPECT_EQ(mem_vector_del_head(&v_, -1), 0);
  EXPECT_EQ(v_.len, 0u);
  EXPECT_EQ(mem_vector_del_head(&v_, 3), 0);
  EXPECT_EQ(mem_vector_del_at_get(&v_, 0, &out), -1);
  fill(3);
  EXPECT_EQ(mem_vector_del_head(&v_, 10), 0);
  EXPECT_EQ(v_.len, 0u);
}

TEST_F(MemVector, SetFindAndClear) {
  fill(3);
  EXPECT_EQ(mem_vector_set(&v_, 1, P(9)), 0);
  // Index 3 equals the length, and setting cannot append.
  EXPECT_EQ(mem_vector_set(&v_, 3, P(9)), -1);
  EXPECT_EQ(mem_vector_find(&v_, P(9)), 1);
  EXPECT_EQ(mem_vector_find(&v_, P(2)), -1);
  EXPECT_EQ(mem_vector_clear(&v_), 0);
  EXPECT_EQ(v_.len, 0u);
  EXPECT_EQ(v_.items[0], nullptr);
  // Clearing keeps the allocation, unlike a reset, which goes back to the default capacity.
  EXPECT_EQ(v_.cap, 16u);
}

TEST_F(MemVector, ReserveOnlyGrows) {
  fill(3);
  EXPECT_EQ(mem_vector_reserve(&v_, 16), -1);
  EXPECT_EQ(mem_vector_reserve(&v_, 5), -1);
  EXPECT_EQ(v_.cap, 16u);
  EXPECT_EQ(mem_vector_reserve(&v_, 100), 0);
  EXPECT_EQ(v_.cap, 100u);
  EXPECT_EQ(items(), (std::vector<void *>{P(1), P(2), P(3)}));
  // The bound is inclusive because the extra slot past the capacity must be null after growth as
  // well.
  for (uint32_t i = 3; i <= 100; i++) EXPECT_EQ(v_.items[i], nullptr);
  fill(100);  // grows on from the reserved capacity
  EXPECT_EQ(v_.len, 103u);
}

TEST_F(MemVector, FailedGrowthKeepsTheItems) {
  // Sixteen items fill the default capacity exactly, so the next push has to reallocate.
  fill(16);
  {
    FailNthAlloc fail(1, FailNthAlloc::kRealloc);
    int index = -5;
    EXPECT_EQ(mem_vector_push_index(&v_, P(17), &index), -1);
    EXPECT_EQ(index, -5);
    EXPECT_EQ(mem_vector_reserve(&v_, 64), 0) << "the one failure is used up";
  }
  EXPECT_EQ(v_.len, 16u);
  EXPECT_EQ(mem_vector_get(&v_, 15), P(16));
}

TEST(MemVectorInit, FailsWhenMemoryIsShort) {
  mem_vector_t v{};
  v.locked = 1;
  {
    FailNthAlloc fail(1);
    EXPECT_EQ(mem_vector_init(&v, 4), -1);
  }
  {
    // The items were already allocated when the mutex fails, so init must give them back and leave
    // both pointers null.
    FailNthAlloc fail(2);  // the mutex
    EXPECT_EQ(mem_vector_init(&v, 4), -1);
  }
  EXPECT_EQ(v.items, nullptr);
  EXPECT_EQ(v.lock, nullptr);
}

TEST(MemVectorReset, StartsOverWithDefaultCapacity) {
  mem_vector_t v{};
  ASSERT_EQ(mem_vector_init(&v, 100), 0);
  mem_vector_push(&v, P(1));
  mem_vector_reset(&v);
  EXPECT_EQ(v.len, 0u);
  // The capacity of 100 asked for at init is not remembered.
  EXPECT_EQ(v.cap, 16u);
  mem_vector_exit(&v);
  EXPECT_EQ(v.items, nullptr);
}

TEST(MemVectorLocked, ConcurrentPushesAndDeletesLoseNothing) {
  mem_vector_t v{};
  v.locked = 1;
  ASSERT_EQ(mem_vector_init(&v, 0), 0);
  ASSERT_NE(v.lock, nullptr);
  constexpr uintptr_t kPerThread = 2000;
  std::vector<std::thread> threads;
  for (uintptr_t t = 0; t < 4; t++)
    threads.emplace_back([&v, t] {
      for (uintptr_t i = 1; i <= kPerThread; i++) {
        // Each thread has its own range of numbers, so no two push the same pointer. For t = 1 it
        // is 2001 to 4000.
        mem_vector_push(&v, P(t * kPerThread + i));
        // Deletion goes by pointer, since other threads shift the indexes all the time.
        if (i % 2 == 0) mem_vector_del(&v, P(t * kPerThread + i));
      }
    });
  // The fields are read without the lock below, which is sound only once the threads have ended.
  for (auto &th : threads) th.join();
  // Each thread deletes its 1000 even numbers, leaving 4 * 1000 items. As kPerThread is even,
  // adding t * kPerThread keeps odd numbers odd, which the next check uses.
  EXPECT_EQ(v.len, 4 * kPerThread / 2);
  for (uint32_t i = 0; i < v.len; i++) EXPECT_EQ((reinterpret_cast<uintptr_t>(v.items[i]) / 16) % 2, 1u);
  mem_vector_exit(&v);
  EXPECT_EQ(v.lock, nullptr);
}

}  // namespace
