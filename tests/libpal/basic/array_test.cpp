/*
 * Checks growable arrays against expected contents, first the typed arrays for six element types,
 * then a generic array whose element size is set at creation. The typed tests run from one source:
 * each family struct exposes its functions under common names, and the fixture creates an array,
 * compares it with a std::vector model and frees it. Separate tests cover what differs by type,
 * such as signed order and 64-bit values. Both halves also check that the slots after the last
 * element, including one past the capacity, read as zero, so an operation that shrinks an array
 * must wipe what it leaves behind.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libpal/basic/pl_array.h"

namespace {

// ---- Typed arrays: one suite over the six families --------------------------------

#define BIND(S, V)                                                      \
  struct Fam_##S {                                                      \
    using value = V;                                                    \
    using arr = pl_array_##S##_t;                                       \
    static constexpr auto new_ = pl_array_##S##_new;                    \
    static constexpr auto push = pl_array_##S##_push;                   \
    static constexpr auto insert = pl_array_##S##_insert;               \
    static constexpr auto del = pl_array_##S##_del;                     \
    static constexpr auto del_range = pl_array_##S##_del_range;         \
    static constexpr auto del_val = pl_array_##S##_del_val;             \
    static constexpr auto find = pl_array_##S##_find;                   \
    static constexpr auto count_val = pl_array_##S##_count_val;         \
    static constexpr auto free_ = pl_array_##S##_free;                  \
    static constexpr auto clear = pl_array_##S##_clear;                 \
    static constexpr auto sort = pl_array_##S##_sort;                   \
    static constexpr auto sorted = pl_array_##S##_sorted;               \
    static constexpr auto reverse = pl_array_##S##_reverse;             \
    static constexpr auto uniq = pl_array_##S##_uniq;                   \
    static constexpr auto bsearch = pl_array_##S##_bsearch;             \
    static constexpr auto get = pl_array_##S##_get;                     \
    static V val(int i) { return (V)(intptr_t)i; }                      \
  };
// Each expansion pastes the family name into the function names, so a test can write F::push for
// any element type. The cast through intptr_t in val lets the same expression produce an integer
// or a void pointer from a small int.
BIND(i8, int8_t)
BIND(i32, int32_t)
BIND(u16, uint16_t)
BIND(u32, uint32_t)
BIND(u64, uint64_t)
BIND(ptr, void *)
#undef BIND

template <typename F>
class TypedArray : public ::testing::Test {
 protected:
  using V = typename F::value;
  // Every test starts with its own empty array. Freeing it in the destructor also covers tests
  // that a failed ASSERT leaves early.
  typename F::arr *a = F::new_(0);
  ~TypedArray() override { F::free_(a); }

  // Contents match the model and every slot from count to cap reads as zero.
  void check(const std::vector<V> &model) {
    // The sizes must agree first, because the loop below indexes the model with the array's count.
    ASSERT_EQ(a->count, model.size());
    for (uint32_t i = 0; i < a->count; i++) ASSERT_EQ(a->data[i], model[i]) << i;
    // The bound is inclusive: an empty array of capacity 8 has nine slots checked, 0 to 8. The
    // buffer therefore has to hold cap + 1 elements.
    for (uint32_t i = a->count; i <= a->cap; i++) ASSERT_EQ(a->data[i], F::val(0)) << "slot " << i;
  }
  void fill(std::initializer_list<int> vals) {
    // A push returns 0 on success. An ASSERT here leaves only this helper, not the test that
    // called it.
    for (int v : vals) ASSERT_EQ(F::push(a, F::val(v)), 0);
  }
};

using Families = ::testing::Types<Fam_i8, Fam_i32, Fam_u16, Fam_u32, Fam_u64, Fam_ptr>;
class FamilyNames {
 public:
  template <typename T>
  static std::string GetName(int i) {
    // The index is the type's position in Families, so both lists must keep the same order or
    // results appear under the wrong name.
    static const char *names[] = {"i8", "i32", "u16", "u32", "u64", "ptr"};
    return names[i];
  }
};
TYPED_TEST_SUITE(TypedArray, Families, FamilyNames);

TYPED_TEST(TypedArray, CapacityZeroMeansEightAndTheNinthPushDoubles) {
  using F = TypeParam;
  ASSERT_NE(this->a, nullptr);
  EXPECT_EQ(this->a->cap, 8u);
  this->check({});
  std::vector<typename F::value> model;
  // Pushes 1 to 8 fit the starting capacity of 8, and the ninth finds the array full and doubles
  // it to 16.
  for (int i = 1; i <= 9; i++) {
    ASSERT_EQ(F::push(this->a, F::val(i)), 0);
    model.push_back(F::val(i));
    EXPECT_EQ(this->a->cap, i <= 8 ? 8u : 16u);
  }
  this->check(model);
}

TYPED_TEST(TypedArray, RandomOperationsKeepContentsAndTheZeroTail) {
  using F = TypeParam;
  using V = typename F::value;
  // The fixed seed replays the same sequence on every run, so a failing step can be reproduced.
  std::mt19937 rng(3);
  std::vector<V> model;
  for (int step = 0; step < 2000; step++) {
    // Values run from 1 to 20. Leaving out zero makes a stale element in the tail visible, and the
    // narrow range makes duplicates and successful deletions by value frequent.
    const V v = F::val((int)(rng() % 20) + 1);
    const uint32_t n = (uint32_t)model.size();
    switch (rng() % 9) {
      case 0:
      case 1:
        ASSERT_EQ(F::push(this->a, v), 0);
        model.push_back(v);
        break;
      case 2: {
        // The modulus n + 1 lets the index equal the count, which inserts at the end.
        uint32_t i = n ? rng() % (n + 1) : 0;
        ASSERT_EQ(F::insert(this->a, i, v), 0);
        model.insert(model.begin() + i, v);
        break;
      }
      case 3:
        if (n) {
          int i = (int)(rng() % n);
          ASSERT_EQ(F::del(this->a, i), 0);
          model.erase(model.begin() + i);
        }
        break;
      case 4:
        if (n) {
          uint32_t i = rng() % n;
          int k = (int)(rng() % 4);
          ASSERT_EQ(F::del_range(this->a, i, k), 0);
          // The range may run past the end, and the model clamps it as the array must. With n = 5,
          // i = 4 and k = 3, min(5, 7) is 5, so just the last element goes. A k of 0 succeeds and
          // removes nothing.
          model.erase(model.begin() + i, model.begin() + std::min<uint32_t>(n, i + k));
        }
        break;
      case 5: {
        auto it = std::find(model.begin(), model.end(), v);
        // Deleting by value removes the first match alone and returns the index it had, or -1 when
        // there is none.
        int want = it == model.end() ? -1 : (int)(it - model.begin());
        ASSERT_EQ(F::del_val(this->a, v), want);
        if (it != model.end()) model.erase(it);
        break;
      }
      case 6:
        F::reverse(this->a);
        std::reverse(model.begin(), model.end());
        break;
      case 7:
        F::uniq(this->a);
        // Like std::unique, uniq drops repeats that stand next to each other; equal values further
        // apart stay.
        model.erase(std::unique(model.begin(), model.end()), model.end());
        break;
      case 8:
        // The extra draw makes a clear happen in about one step of 72, which leaves the array time
        // to grow in between.
        if (rng() % 8 == 0) {
          F::clear(this->a);
          model.clear();
        }
        break;
    }
    this->check(model);
    // A failed ASSERT inside check returns from check alone. Without this test the loop would go
    // on with a model and an array that no longer agree.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TYPED_TEST(TypedArray, DeletionEdges) {
  using F = TypeParam;
  // On an empty array both calls succeed and do nothing, although index 0 is already equal to the
  // count. On a filled array, a start equal to the count is refused, as shown further down.
  EXPECT_EQ(F::del(this->a, -1), 0);  // empty
  EXPECT_EQ(F::del_range(this->a, 0, 3), 0);
  this->fill({1, 2, 3});
  // Index -1 stands for the last element, so 1, 2, 3 becomes 1, 2, and index 2 is then out of
  // range.
  EXPECT_EQ(F::del(this->a, -1), 0);
  this->check({F::val(1), F::val(2)});
  EXPECT_EQ(F::del(this->a, 2), -1);
  // A negative index or count other than -1 changes nothing.
  EXPECT_EQ(F::del(this->a, -2), -1);
  EXPECT_EQ(F::del_range(this->a, 0, -5), -1);
  this->check({F::val(1), F::val(2)});
  F::clear(this->a);
  this->fill({1, 2, 3, 4, 5});
  EXPECT_EQ(F::del_range(this->a, 5, 1), -1);
  // A count that is too large is clamped: starting at 1, it removes the four elements that are
  // left.
  EXPECT_EQ(F::del_range(this->a, 1, 10), 0);
  this->check({F::val(1)});
  this->fill({2, 3, 4, 5});
  // A count of -1 means everything from the start index to the end.
  EXPECT_EQ(F::del_range(this->a, 1, -1), 0);
  this->check({F::val(1)});
}

TYPED_TEST(TypedArray, InsertAtTheEndAppendsAndBeyondFails) {
  using F = TypeParam;
  this->fill({1, 2});
  EXPECT_EQ(F::insert(this->a, 2, F::val(3)), 0);
  // The array holds three elements here, so 3 would be the last valid index and 4 would leave a
  // gap.
  EXPECT_EQ(F::insert(this->a, 4, F::val(9)), -1);
  EXPECT_EQ(F::insert(this->a, 0, F::val(0)), 0);
  this->check({F::val(0), F::val(1), F::val(2), F::val(3)});
}

TYPED_TEST(TypedArray, LookupsAndGet) {
  using F = TypeParam;
  this->fill({4, 2, 4, 7});
  EXPECT_EQ(F::find(this->a, F::val(4)), 0);
  EXPECT_EQ(F::find(this->a, F::val(5)), -1);
  EXPECT_EQ(F::count_val(this->a, F::val(4)), 2);
  EXPECT_EQ(F::count_val(this->a, F::val(5)), 0);
  // The starting value 99 is not in the array, so reading 7 proves that get wrote it. The failed
  // get that follows must leave that 7 untouched.
  typename F::value out = F::val(99);
  EXPECT_EQ(F::get(this->a, 3, &out), 0);
  EXPECT_EQ(out, F::val(7));
  EXPECT_EQ(F::get(this->a, 4, &out), -1);
  EXPECT_EQ(out, F::val(7));
}

TYPED_TEST(TypedArray, SortBothWaysAndSearch) {
  using F = TypeParam;
  this->fill({5, 1, 4, 1, 3});
  // The return value of sorted tells three cases apart here: 0 for no order, 2 for ascending and 3
  // for descending. Equal neighbours, such as the two 1s, do not break either order.
  EXPECT_EQ(F::sorted(this->a), 0);
  F::sort(this->a, 1);
  this->check({F::val(5), F::val(4), F::val(3), F::val(1), F::val(1)});
  EXPECT_EQ(F::sorted(this->a), 3);
  F::sort(this->a, 0);
  this->check({F::val(1), F::val(1), F::val(3), F::val(4), F::val(5)});
  EXPECT_EQ(F::sorted(this->a), 2);
  // The search relies on the ascending sort just made. The misses cover a gap between elements (2)
  // and a value beyond the last one (6).
  EXPECT_EQ(F::bsearch(this->a, F::val(4)), 3);
  EXPECT_EQ(F::bsearch(this->a, F::val(2)), -1);
  EXPECT_EQ(F::bsearch(this->a, F::val(6)), -1);
  // After sorting, equal values are neighbours, so uniq leaves each value once.
  F::uniq(this->a);
  this->check({F::val(1), F::val(3), F::val(4), F::val(5)});
}

TYPED_TEST(TypedArray, ReverseOfShortArraysChangesNothing) {
  using F = TypeParam;
  // The empty array is the case where a last index computed as count - 1 would fall outside the
  // array.
  F::reverse(this->a);
  this->check({});
  this->fill({6});
  F::reverse(this->a);
  this->check({F::val(6)});
}

TEST(TypedArrayOrder, SignedAndUnsignedElementsOrderByTheirType) {
  pl_array_i8_t *i8 = pl_array_i8_new(0);
  // Compared as unsigned bytes, -1 would be 255 and land after 127, so the expected order holds
  // only for a signed comparison.
  for (int8_t v : {1, -1, -128, 127}) pl_array_i8_push(i8, v);
  pl_array_i8_sort(i8, 0);
  EXPECT_EQ(std::vector<int8_t>(i8->data, i8->data + 4), (std::vector<int8_t>{-128, -1, 1, 127}));
  EXPECT_EQ(pl_array_i8_bsearch(i8, -1), 1);
  pl_array_i8_free(i8);

  pl_array_u16_t *u16 = pl_array_u16_new(2);
  // Read as signed 16-bit numbers, 0x8000 and 0xFFFF would be negative and sort before 1. Three
  // pushes also exceed the requested capacity of 2.
  for (uint16_t v : {0xFFFF, 1, 0x8000}) pl_array_u16_push(u16, v);
  pl_array_u16_sort(u16, 0);
  EXPECT_EQ(std::vector<uint16_t>(u16->data, u16->data + 3), (std::vector<uint16_t>{1, 0x8000, 0xFFFF}));
  EXPECT_EQ(pl_array_u16_bsearch(u16, 0xFFFF), 2);
  pl_array_u16_free(u16);

  pl_array_u32_t *u32 = pl_array_u32_new(0);
  for (uint32_t v : {0x80000000u, 7u}) pl_array_u32_push(u32, v);
  pl_array_u32_sort(u32, 0);
  EXPECT_EQ(u32->data[0], 7u);
  pl_array_u32_free(u32);

  pl_array_ptr_t *p = pl_array_ptr_new(0);
  // The two addresses lie on either side of the top bit, where a signed comparison would reverse
  // them. They are plain numbers, so nothing may dereference them.
  pl_array_ptr_push(p, reinterpret_cast<void *>(uintptr_t{1} << (sizeof(void *) * 8 - 1)));
  pl_array_ptr_push(p, reinterpret_cast<void *>((uintptr_t{1} << (sizeof(void *) * 8 - 1)) - 1));
  pl_array_ptr_sort(p, 0);
  EXPECT_LT(reinterpret_cast<uintptr_t>(p->data[0]), reinterpret_cast<uintptr_t>(p->data[1]));
  // The comparator receives pointers to the slots, hence the double indirection. For a lower first
  // address it yields -1 + 0, for a higher one 0 + 1, and for equal ones 0.
  pl_array_ptr_sort_fn(p, [](const void *a, const void *b) {
    return -(int)(*(void *const *)a < *(void *const *)b) + (int)(*(void *const *)a > *(void *const *)b);
  });
  EXPECT_EQ(pl_array_ptr_sorted(p), 2);
  pl_array_ptr_free(p);
}

TEST(TypedArrayOrder, U64UsesTheWholeValue) {
  pl_array_u64_t *a = pl_array_u64_new(0);
  // The runs collapse to 7, 9, 7, since the last 7 is not next to the first. Slot 3 held a 9
  // before and must now be zero.
  for (uint64_t v : {7, 7, 9, 9, 9, 7}) pl_array_u64_push(a, v);
  pl_array_u64_uniq(a);
  EXPECT_EQ(std::vector<uint64_t>(a->data, a->data + a->count), (std::vector<uint64_t>{7, 9, 7}));
  EXPECT_EQ(a->data[3], 0u);
  pl_array_u64_clear(a);
  // The low 32 bits of these values are 1, 5 and 0. Code that cut them to 32 bits would find 5,
  // and its descending sort would not put 1 << 33 first.
  for (uint64_t v : {1ull, (1ull << 32) + 5, 1ull << 33}) pl_array_u64_push(a, v);
  EXPECT_EQ(pl_array_u64_bsearch(a, (1ull << 32) + 5), 1);
  EXPECT_EQ(pl_array_u64_bsearch(a, 5), -1);
  EXPECT_EQ(pl_array_u64_find(a, 5), -1);
  pl_array_u64_sort(a, 1);
  EXPECT_EQ(a->data[0], 1ull << 33);
  pl_array_u64_free(a);
}

TEST(TypedArrayUniq, ShortRuns) {
  struct {
    // Each pair is an input and its expected result: one run, no run, a single element and nothing
    // at all.
    std::vector<int32_t> in, out;
  } cases[] = {{{5, 5}, {5}}, {{5, 6}, {5, 6}}, {{5}, {5}}, {{}, {}}};
  for (auto &c : cases) {
    pl_array_i32_t *a = pl_array_i32_new(1);
    for (int32_t v : c.in) pl_array_i32_push(a, v);
    pl_array_i32_uniq(a);
    EXPECT_EQ(std::vector<int32_t>(a->data, a->data + a->count), c.out);
    pl_array_i32_free(a);
  }
}

TEST(IntArrayFind, FirstMatchInAPlainArray) {
  const int32_t v[] = {3, -1, 3};
  EXPECT_EQ(pl_int_array_find(v, 3, 3), 0);
  EXPECT_EQ(pl_int_array_find(v, 3, -1), 1);
  EXPECT_EQ(pl_int_array_find(v, 3, 4), -1);
  // With length 0 the result is -1 even though the first element would match, so the length is
  // tested before any read.
  EXPECT_EQ(pl_int_array_find(v, 0, 3), -1);
}

// ---- Generic array -------------------------------------------------------------------

struct Rec12 {
  int32_t a, b, c;
};
// Twelve bytes means no padding, so every byte of a record is set by its fields. The size is also
// not a power of two, which exercises the offset arithmetic.
static_assert(sizeof(Rec12) == 12);

std::vector<int32_t> keys(const pl_array_t *a) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < a->count; i++) out.push_back(static_cast<Rec12 *>(pl_array_get(a, i))->a);
  return out;
}

// Checks byte by byte from the end of the used elements through the extra slot after the capacity.
// For 2 elements of 12 bytes at capacity 6, that is bytes 24 to 83. The casts to size_t keep the
// products from wrapping at 32 bits.
bool tail_zero(const pl_array_t *a) {
  const unsigned char *d = static_cast<const unsigned char *>(a->data);
  for (size_t i = (size_t)a->count * a->elem_size; i < ((size_t)a->cap + 1) * a->elem_size; i++)
    if (d[i] != 0) return false;
  return true;
}

TEST(GenericArray, InsertDeleteAndDeleteByValueOn12ByteElements) {
  pl_array_t *a = pl_array_new(3, sizeof(Rec12));
  ASSERT_NE(a, nullptr);
  for (int32_t k : {1, 2, 3}) {
    Rec12 r{k, k * 10, k * 100};
    ASSERT_EQ(pl_array_add(a, &r), 0);
  }
  Rec12 x{-7, -70, -700};
  // The array is full at 3, so this insert has to double it to 6 and shift three records up.
  ASSERT_EQ(pl_array_insert(a, 0, &x), 0);
  EXPECT_EQ(a->cap, 6u);
  EXPECT_EQ(keys(a), (std::vector<int32_t>{-7, 1, 2, 3}));
  EXPECT_EQ(pl_array_del(a, 1), 0);
  EXPECT_EQ(keys(a), (std::vector<int32_t>{-7, 2, 3}));
  Rec12 two{2, 20, 200};
  EXPECT_EQ(pl_array_find(a, &two), 1);
  EXPECT_EQ(pl_array_count_val(a, &two), 1);
  EXPECT_EQ(pl_array_del_val(a, &two), 1);
  EXPECT_EQ(pl_array_del_val(a, &two), -1);
  EXPECT_EQ(keys(a), (std::vector<int32_t>{-7, 3}));
  EXPECT_TRUE(tail_zero(a));
  EXPECT_EQ(pl_array_get(a, 2), nullptr);
  EXPECT_EQ(pl_array_insert(a, 3, &x), -1);
  pl_array_free(a);
}

TEST(GenericArray, CapacityZeroGrowsToEightOnTheFirstPush) {
  pl_array_t *a = pl_array_new(0, sizeof(int32_t));
  ASSERT_NE(a, nullptr);
  // Unlike the typed arrays, a generic array created with 0 keeps that capacity until the first
  // push. Twenty elements then take it through 8 and 16 to 32.
  EXPECT_EQ(a->cap, 0u);
  int32_t first = 0;
  ASSERT_EQ(pl_array_add(a, &first), 0);
  EXPECT_EQ(a->cap, 8u);
  EXPECT_TRUE(tail_zero(a));
  for (int32_t v = 1; v < 20; v++) ASSERT_EQ(pl_array_add(a, &v), 0);
  EXPECT_EQ(a->cap, 32u);
  EXPECT_EQ(a->count, 20u);
  EXPECT_EQ(*static_cast<int32_t *>(pl_array_get(a, 19)), 19);
  EXPECT_TRUE(tail_zero(a));
  pl_array_free(a);
}

TEST(GenericArray, PushSlotIsZeroedAndTheNegativeCountsAreRefused) {
  pl_array_t *a = pl_array_new(1, sizeof(Rec12));
  Rec12 *s = static_cast<Rec12 *>(pl_array_push_slot(a));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->a | s->b | s->c, 0);
  // This write happens before the next call, because growth may move the buffer and leave s
  // dangling. It also puts a nonzero byte in the array for the later deletion to wipe.
  s->a = 5;
  ASSERT_NE(pl_array_push_slot(a), nullptr);  // grows
  EXPECT_EQ(a->count, 2u);
  EXPECT_EQ(pl_array_del(a, -3), -1);
  EXPECT_EQ(pl_array_del_range(a, 0, -2), -1);
  EXPECT_EQ(a->count, 2u);
  EXPECT_EQ(pl_array_del_range(a, 0, -1), 0);
  EXPECT_EQ(a->count, 0u);
  EXPECT_TRUE(tail_zero(a));
  pl_array_free(a);
}

TEST(GenericArray, AnElementOfTheArrayItselfCanBePushedOrInserted) {
  pl_array_t *a = pl_array_new(2, sizeof(int32_t));
  int32_t v = 1;
  pl_array_add(a, &v);
  v = 2;
  pl_array_add(a, &v);
  // Both calls grow the array, moving the element passed in.
  ASSERT_NE(pl_array_push(a, pl_array_get(a, 0)), nullptr);
  // The array is 1, 2, 1 here and the source is the 2 in slot 1. Shifting up for the insert puts a
  // 1 in that slot, so the value must be saved before the shift to get 2, 1, 2, 1.
  ASSERT_EQ(pl_array_insert(a, 0, pl_array_get(a, 1)), 0);
  std::vector<int32_t> got;
  for (uint32_t i = 0; i < a->count; i++) got.push_back(*static_cast<int32_t *>(pl_array_get(a, i)));
  EXPECT_EQ(got, (std::vector<int32_t>{2, 1, 2, 1}));
  pl_array_free(a);
}

TEST(GenericArray, SortReverseSearchAndClear) {
  pl_array_t *a = pl_array_new(4, sizeof(Rec12));
  for (int32_t k : {3, 1, 2}) {
    Rec12 r{k, 0, k};
    pl_array_add(a, &r);
  }
  auto by_a = [](const void *x, const void *y) {
    int32_t p = static_cast<const Rec12 *>(x)->a, q = static_cast<const Rec12 *>(y)->a;
    // Comparing instead of subtracting avoids overflow for keys that are far apart.
    return p < q ? -1 : p > q;
  };
  pl_array_sort(a, by_a);
  EXPECT_EQ(keys(a), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(static_cast<Rec12 *>(pl_array_get(a, 2))->c, 3);
  // Only the first field matches the stored record, whose c is 2, so the search must decide by the
  // comparator and not by the bytes.
  Rec12 key{2, 0, 0};
  EXPECT_EQ(pl_array_bsearch(a, &key, by_a), 1);
  pl_array_reverse(a);
  EXPECT_EQ(keys(a), (std::vector<int32_t>{3, 2, 1}));
  pl_array_clear(a);
  EXPECT_EQ(a->count, 0u);
  // Clearing empties and zeroes the buffer but keeps its capacity for reuse.
  EXPECT_EQ(a->cap, 4u);
  EXPECT_TRUE(tail_zero(a));
  pl_array_reverse(a);
  pl_array_free(a);
}

}  // namespace
