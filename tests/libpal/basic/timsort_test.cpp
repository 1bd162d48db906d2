// Stable sort and the sort dispatcher.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_sort.h"
#include "support/fixtures.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace timsort_test {
namespace {

// A record of W bytes: the sort key, the input position, and filler bytes
// that must travel with the record.
template <size_t W>
struct Rec {
  // key and seq take 8 bytes, and a smaller W would make the unsigned W - 8 wrap to a huge bound.
  // W = 8 leaves a zero-length array, which GCC and Clang accept as an extension.
  static_assert(W >= 8);
  uint32_t key;
  uint32_t seq;
  uint8_t fill[W - 8];
};

// 4-byte records carry the key in the high half and the position in the low.
struct Rec4 {
  // Key 3 at position 5 is stored as 0x00030005, so both parts are limited to 16 bits.
  uint32_t v;
};

template <typename R>
uint32_t key_of(const R &r) {
  // The choice must be made at compile time, since Rec4 has no member called key.
  if constexpr (sizeof(R) == 4)
    return r.v >> 16;
  else
    return r.key;
}

template <typename R>
R make(uint32_t key, uint32_t seq) {
  R r;
  memset(&r, 0, sizeof r);
  if constexpr (sizeof(R) == 4) {
    r.v = (key << 16) | (seq & 0xFFFF);
  } else {
    r.key = key;
    r.seq = seq;
    // The filler starts at the position and wraps at 256, so records from neighbouring positions
    // have different bytes, and a half-moved record shows in the byte comparison.
    for (size_t i = 0; i < sizeof r.fill; i++) r.fill[i] = static_cast<uint8_t>(seq + i);
  }
  return r;
}

struct Counter {
  unsigned calls = 0;
};

// Looks at the key alone, so records with equal keys compare as equal and only their seq shows
// whether the sort kept their order. A null argument turns counting off.
template <typename R>
int by_key(const void *a, const void *b, void *arg) {
  if (arg != nullptr) static_cast<Counter *>(arg)->calls++;
  uint32_t x = key_of(*static_cast<const R *>(a)), y = key_of(*static_cast<const R *>(b));
  return (x > y) - (x < y);
}

enum Shape { kRandomFewKeys, kRandomManyKeys, kAscending, kDescending, kAllEqual, kSawtooth, kDescendingPairs };

template <typename R>
std::vector<R> input(Shape shape, uint32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<R> v;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t key = 0;
    switch (shape) {
      case kRandomFewKeys: key = gen() % 8; break;
      case kRandomManyKeys: key = gen() % 5000; break;
      case kAscending: key = i; break;
      case kDescending: key = n - i; break;
      case kAllEqual: key = 3; break;
      // Gives short rising runs: 0, 7, up to 91, then 98 % 97 = 1 starts the next one.
      case kSawtooth: key = (i * 7) % 97; break;
      // For n = 6 the keys are 3, 2, 2, 1, 1, 0. Reversing that as one falling run would swap the
      // equal pairs and break stability.
      case kDescendingPairs: key = (n - i) / 2; break;  // equal neighbours inside a falling run
    }
    // The mask keeps the key inside the upper half of a Rec4.
    v.push_back(make<R>(key & 0x7FFF, i));
  }
  return v;
}

template <typename R>
bool same_bytes(const std::vector<R> &a, const std::vector<R> &b) {
  // An empty vector may return a null data pointer, which memcmp must not be given.
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(R)) == 0);
}

template <typename R>
void check_stable(Shape shape, uint32_t n, uint32_t seed) {
  std::vector<R> v = input<R>(shape, n, seed);
  std::vector<R> want = v;
  // A stable order is unique for a given input, so the result can be compared byte for byte.
  std::stable_sort(want.begin(), want.end(),
                   [](const R &a, const R &b) { return key_of(a) < key_of(b); });
  ASSERT_EQ(timsort_r(v.data(), n, sizeof(R), by_key<R>, nullptr), 0);
  EXPECT_TRUE(same_bytes(v, want)) << "width " << sizeof(R) << " shape " << shape << " n " << n;
}

template <typename R>
void check_all_shapes() {
  // The sizes sit on both sides of 32 and 64, where the minimum run length changes, and include
  // the empty and single-element arrays.
  for (Shape shape : {kRandomFewKeys, kRandomManyKeys, kAscending, kDescending, kAllEqual, kSawtooth,
                      kDescendingPairs})
    for (uint32_t n : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 64u, 65u, 257u, 1000u, 4099u})
      for (uint32_t seed : {1u, 2u}) check_stable<R>(shape, n, seed);
}

TEST(Timsort, MatchesStableSortForEveryKernel) {
  check_all_shapes<Rec4>();      // timsort_w4
  check_all_shapes<Rec<8>>();    // timsort_w8
  check_all_shapes<Rec<12>>();   // timsort_any
  check_all_shapes<Rec<16>>();   // timsort_w16
  check_all_shapes<Rec<24>>();   // timsort_any
}

TEST(Timsort, LargeRandomInputWithManyEqualKeysStaysStable) {
  // Long merges gallop and grow the scratch past its first 256 elements.
  check_stable<Rec<8>>(kRandomFewKeys, 60000, 7);
  check_stable<Rec<12>>(kRandomManyKeys, 60000, 8);
}

TEST(Timsort, ElementsWiderThanTheStackSpareSortStably) {
  for (uint32_t n : {20u, 31u, 700u}) check_stable<Rec<300>>(kRandomFewKeys, n, 9);
  // Twenty elements are too few for merge scratch, so the failing allocation can only be the
  // spare. A falling input would show at once if the sort had begun to move records.
  std::vector<Rec<300>> v = input<Rec<300>>(kDescending, 20, 1);
  const std::vector<Rec<300>> before = v;
  FailNthAlloc fail(1);  // the spare element of an outsized width
  EXPECT_EQ(timsort_r(v.data(), 20, sizeof(Rec<300>), by_key<Rec<300>>, nullptr), -1);
  EXPECT_TRUE(same_bytes(v, before));
}

TEST(Timsort, SpecialisedAndGenericKernelsGiveTheSameOrder) {
  std::vector<Rec<8>> a = input<Rec<8>>(kRandomFewKeys, 3000, 5);
  std::vector<Rec<8>> b = a;
  // Calling the kernels directly bypasses the choice by width, so the generic one also gets 8-byte
  // records, for which a special kernel exists.
  ASSERT_EQ(timsort_w8(a.data(), 3000, 8, by_key<Rec<8>>, nullptr), 0);
  ASSERT_EQ(timsort_any(b.data(), 3000, 8, by_key<Rec<8>>, nullptr), 0);
  EXPECT_TRUE(same_bytes(a, b));
}

TEST(Timsort, SpecialisedKernelGivenAnotherWidthSortsByThatWidth) {
  std::vector<Rec<12>> v = input<Rec<12>>(kRandomFewKeys, 500, 3);
  std::vector<Rec<12>> want = v;
  ASSERT_EQ(timsort_any(want.data(), 500, 12, by_key<Rec<12>>, nullptr), 0);
  ASSERT_EQ(timsort_w4(v.data(), 500, 12, by_key<Rec<12>>, nullptr), 0);
  EXPECT_TRUE(same_bytes(v, want));
}

TEST(Timsort, PresortedRunsTakeNMinusOneComparisons) {
  for (Shape shape : {kAscending, kDescending, kAllEqual}) {
    for (uint32_t n : {2u, 31u, 32u, 1000u, 10000u}) {
      std::vector<Rec<8>> v = input<Rec<8>>(shape, n, 1);
      Counter c;
      ASSERT_EQ(timsort_r(v.data(), n, 8, by_key<Rec<8>>, &c), 0);
      // One pass over the neighbours finds a single run that covers the array, and nothing is left
      // to insert or merge. The keys of kDescending fall strictly, so that run can be reversed
      // without further comparisons.
      EXPECT_EQ(c.calls, n - 1) << "shape " << shape << " n " << n;
    }
  }
}

TEST(Timsort, ZeroOneElementsOrWidthZeroTouchNothing) {
  Counter c;
  Rec<8> one = make<Rec<8>>(9, 0);
  CountAllocs allocs;
  EXPECT_EQ(timsort_r(nullptr, 0, 8, by_key<Rec<8>>, &c), 0);
  EXPECT_EQ(timsort_r(&one, 1, 8, by_key<Rec<8>>, &c), 0);
  // The count of 5 is more than the one record that exists, so width 0 has to return before any
  // element is read.
  EXPECT_EQ(timsort_r(&one, 5, 0, by_key<Rec<8>>, &c), 0);
  EXPECT_EQ(c.calls, 0u);
  EXPECT_EQ(allocs.mallocs(), 0u);
}

TEST(Timsort, MinrunFollowsTheBitsShiftedOut) {
  // n is halved until it is below 32, and 1 is added if a set bit was shifted out. 65 goes to 32
  // and 16 and loses a 1, giving 17; 1000 ends at 31 and loses a 1, giving 32.
  const struct {
    uint32_t n, minrun;
  } cases[] = {{5, 5}, {31, 31}, {32, 16}, {33, 17}, {64, 16}, {65, 17}, {1000, 32}, {UINT32_MAX, 32}};
  for (const auto &c : cases) EXPECT_EQ(timsort_minrun(c.n), c.minrun) << c.n;
}

// Records the size of every malloc while installed.
std::vector<unsigned> *g_sizes;
pl_malloc_hooks_t g_saved;
// The hook takes no user argument, so it reaches the list and the real malloc through globals.
// Both must be set before it is installed.
void *recording_malloc(unsigned size) {
  g_sizes->push_back(size);
  return g_saved.malloc(size);
}

TEST(Timsort, ScratchStartsAtHalfTheArrayUpTo256Elements) {
  const struct {
    uint32_t n;
    std::vector<unsigned> first_alloc;  // empty: none at all
  } cases[] = {{31, {}}, {32, {16 * 8}}, {600, {256 * 8}}};
  // 32 elements ask for 16 * 8 = 128 bytes. Half of 600 would be 300, which is capped at 256
  // elements, or 2048 bytes. Ascending input needs no merge, so these requests are made before it
  // is known whether scratch will be used.
  for (const auto &c : cases) {
    std::vector<Rec<8>> v = input<Rec<8>>(kAscending, c.n, 1);
    std::vector<unsigned> sizes;
    g_sizes = &sizes;
    g_saved = g_pl_malloc_hooks;
    pl_malloc_init(recording_malloc, g_saved.realloc, g_saved.free);
    int rc = timsort_r(v.data(), c.n, 8, by_key<Rec<8>>, nullptr);
    // The hooks must be restored before sizes goes out of scope, or g_sizes would dangle while
    // still in use.
    pl_malloc_init(g_saved.malloc, g_saved.realloc, g_saved.free);
    EXPECT_EQ(rc, 0);
    if (c.first_alloc.empty())
      EXPECT_TRUE(sizes.empty()) << c.n;
    else
      EXPECT_EQ(std::vector<unsigned>(sizes.begin(), sizes.begin() + std::min<size_t>(1, sizes.size())),
                c.first_alloc)
          << c.n;
  }
}

// seq identifies a record, so a result of 0 to n - 1 proves that none was lost or duplicated.
template <typename R>
std::vector<uint32_t> sorted_seqs(const std::vector<R> &v) {
  std::vector<uint32_t> s;
  for (const R &r : v) s.push_back(r.seq);
  std::sort(s.begin(), s.end());
  return s;
}

// The scratch is requested before the first element moves, so this failure can still leave the
// input as it was.
TEST(Timsort, FirstAllocationFailureLeavesTheArrayUntouched) {
  std::vector<Rec<8>> v = input<Rec<8>>(kRandomFewKeys, 100, 4);
  const std::vector<Rec<8>> before = v;
  FailNthAlloc fail(1);
  EXPECT_EQ(timsort_r(v.data(), 100, 8, by_key<Rec<8>>, nullptr), -1);
  EXPECT_TRUE(same_bytes(v, before));
}

TEST(Timsort, ScratchGrowthFailureKeepsEveryElementOnce) {
  // Two ascending runs of 2000: their merge needs more than the first 256.
  const uint32_t n = 4000;
  std::vector<Rec<8>> v;
  // The first run holds the odd keys 1 to 3999 and the second the even keys 0 to 3998. They
  // interleave completely, so hardly anything can be skipped at either end and the merge has to
  // hold close to 2000 elements.
  for (uint32_t i = 0; i < n; i++) v.push_back(make<Rec<8>>(i < 2000 ? 2 * i + 1 : 2 * (i - 2000), i));
  FailNthAlloc fail(2);
  EXPECT_EQ(timsort_r(v.data(), n, 8, by_key<Rec<8>>, nullptr), -1);
  std::vector<uint32_t> all(n);
  for (uint32_t i = 0; i < n; i++) all[i] = i;
  // After this failure the order is left open; what counts is that records parked in the scratch
  // were put back.
  EXPECT_EQ(sorted_seqs(v), all);
}

// Answers -1, 0 or 1 at random without looking at the elements, so its answers may contradict each
// other.
int coin(const void *, const void *, void *arg) {
  auto *gen = static_cast<std::mt19937 *>(arg);
  return static_cast<int>((*gen)() % 3) - 1;
}

TEST(Timsort, InconsistentComparatorStaysInsideAndKeepsEveryElement) {
  // Under ASan a read or write outside the array fails the test.
  int einval = 0;
  for (uint32_t seed = 0; seed < 40; seed++) {
    std::mt19937 gen(seed);
    const uint32_t n = 200 + seed * 37;
    std::vector<Rec<8>> v = input<Rec<8>>(kRandomFewKeys, n, seed);
    // Cleared in each round, so that an EINVAL from an earlier seed cannot satisfy the check
    // below.
    errno = 0;
    const int rc = timsort_r(v.data(), n, 8, coin, &gen);
    // Both outcomes are accepted: the sort may notice a contradiction and give up, or finish
    // without meeting one. Either way the records must still be complete.
    if (rc == -1) {
      EXPECT_EQ(errno, EINVAL);
      einval++;
    } else {
      EXPECT_EQ(rc, 0);
    }
    std::vector<uint32_t> all(n);
    for (uint32_t i = 0; i < n; i++) all[i] = i;
    EXPECT_EQ(sorted_seqs(v), all) << seed;
  }
  // Goes into the test report only; no particular number of failures is required.
  RecordProperty("einval", einval);
}

int int_cmp(const void *a, const void *b, void *) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return (x > y) - (x < y);
}

TEST(SortDispatcher, TypesSelectTheirKernels) {
  const std::vector<int> input_v = {5, 3, 9, 1, 1, 7, 0, 4, 8, 2, 6, 3, 12, 11, 10};
  std::vector<int> sorted = input_v;
  std::sort(sorted.begin(), sorted.end());
  const struct {
    int type;
    bool sorts;
  } cases[] = {{PL_SORT_NONE, false}, {PL_SORT_QUICK3, true}, {PL_SORT_QUICK, true}, {PL_SORT_TIM, true}};
  for (const auto &c : cases) {
    std::vector<int> v = input_v;
    // PL_SORT_NONE also returns 0, so only the unchanged array tells it apart from a sort.
    EXPECT_EQ(pl_qsort_r(c.type, v.data(), (uint32_t)v.size(), sizeof(int), int_cmp, nullptr), 0);
    EXPECT_EQ(v, c.sorts ? sorted : input_v) << c.type;
  }
}

TEST(SortDispatcher, TimsortFailureIsPassedOn) {
  // The equal elements are already in order, but 100 of them are enough for scratch to be
  // requested, so the failure is still reached.
  std::vector<int> v(100, 1);
  FailNthAlloc fail(1);
  EXPECT_EQ(pl_qsort_r(PL_SORT_TIM, v.data(), 100, sizeof(int), int_cmp, nullptr), -1);
}

TEST(SortDispatcherDeathTest, UnknownTypeEndsTheProcessWithACritRecord) {
  int v[3] = {3, 2, 1};
  // The call runs in a child process, so the exit does not end the test program. The child must
  // leave with status 1, not by a signal, and its stderr must contain the message.
  EXPECT_EXIT(pl_qsort_r(5, v, 3, sizeof(int), int_cmp, nullptr), testing::ExitedWithCode(1),
              "type=5 invalid type");
}

}  // namespace
}  // namespace timsort_test
