/*
 * Checks the array helpers: sorting kernels, searching, counting, order classification and
 * duplicate removal. The kernels share one signature, so a single parameterized suite feeds them
 * the same inputs and compares the results with std::sort. Comparators that take an argument use
 * it to count calls or, in the adversarial test, to invent the element values while the sort is
 * running. That test runs on a thread with a small stack, so that deep recursion would show as a
 * crash.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_sort.h"

namespace {

// Compares instead of subtracting, because the random inputs span the whole int32_t range and a
// difference such as INT32_MIN - 1 would overflow. The last expression gives 1 or 0, so equal
// values return 0.
int cmp_i32(const void *a, const void *b) {
  int32_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y;
}

// The argument must point to a live int, since it is incremented without a null check.
int cmp_i32_arg(const void *a, const void *b, void *arg) {
  ++*static_cast<int *>(arg);
  return cmp_i32(a, b);
}

// Odd-width records ordered by their key only, so that equal keys with
// different payloads show whether whole elements travel together.
struct Rec {
  int32_t key;
  char payload[7];
};
// The fields take 4 + 7 = 11 bytes, and the alignment of int32_t pads the record to 12.
static_assert(sizeof(Rec) == 12);

// Ignores its argument, so callers may pass nullptr, which cmp_i32_arg could not take.
int cmp_rec(const void *a, const void *b, void *) {
  return cmp_i32(&static_cast<const Rec *>(a)->key, &static_cast<const Rec *>(b)->key);
}

using Kernel = void (*)(void *, uint32_t, uint32_t, cmp_arg_proc_t, void *);

// The name becomes part of the generated test names, so it must be unique within the table.
struct KernelCase {
  const char *name;
  Kernel run;
};

void run_pl_qsort(void *base, uint32_t n, uint32_t width, cmp_arg_proc_t cmp, void *arg) {
  // pl_qsort has no argument: only the plain int comparator can go through it.
  (void)arg;
  ASSERT_TRUE(cmp == cmp_i32_arg);
  pl_qsort(base, n, width, cmp_i32);
}

const KernelCase kKernels[] = {
    {"pl_qsort", run_pl_qsort},
    {"pl_qsort_arg", pl_qsort_arg},
    {"quicksort3_r", quicksort3_r},
    {"quicksort_r", quicksort_r},
};

// The generator is seeded from n and the length of the shape name, so a failing case gets the same
// input on the next run. A name that matches no branch leaves the vector zero-filled. With n = 5,
// "organpipe" gives 0, 1, 2, 2, 1, and "fewkeys" draws from -1, 0 and 1.
std::vector<int32_t> make_input(const std::string &shape, uint32_t n) {
  std::mt19937 rng(n * 7919u + (uint32_t)shape.size());
  std::vector<int32_t> v(n);
  for (uint32_t i = 0; i < n; i++) {
    if (shape == "random")
      v[i] = (int32_t)rng();
    else if (shape == "ascending")
      v[i] = (int32_t)i;
    else if (shape == "descending")
      v[i] = (int32_t)(n - i);
    else if (shape == "equal")
      v[i] = 42;
    else if (shape == "fewkeys")
      v[i] = (int32_t)(rng() % 3) - 1;
    else if (shape == "organpipe")
      v[i] = (int32_t)std::min(i, n - i);
  }
  return v;
}

class SortKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SortKernel, SortsEveryShapeAndSizeLikeTheStandardSort) {
  const char *shapes[] = {"random", "ascending", "descending", "equal", "fewkeys", "organpipe"};
  const uint32_t sizes[] = {0, 1, 2, 3, 5, 6, 9, 10, 11, 31, 100, 1000, 5000};
  for (const char *shape : shapes) {
    for (uint32_t n : sizes) {
      std::vector<int32_t> v = make_input(shape, n), want = v;
      std::sort(want.begin(), want.end());
      // Guard elements catch any write outside the array.
      std::vector<int32_t> buf(n + 2, 0x5a5a5a5a);
      // The data starts at index 1, between the two guards, so the kernel gets a pointer to the
      // second element. For n = 0 the guards are adjacent and must both survive.
      std::copy(v.begin(), v.end(), buf.begin() + 1);
      int calls = 0;
      GetParam().run(buf.data() + 1, n, sizeof(int32_t), cmp_i32_arg, &calls);
      EXPECT_EQ(std::vector<int32_t>(buf.begin() + 1, buf.end() - 1), want) << shape << " n=" << n;
      EXPECT_EQ(buf.front(), 0x5a5a5a5a);
      EXPECT_EQ(buf.back(), 0x5a5a5a5a);
    }
  }
}

TEST_P(SortKernel, MovesOddWidthElementsWhole) {
  if (GetParam().run == run_pl_qsort) GTEST_SKIP() << "covered through pl_qsort_arg";
  std::mt19937 rng(5);
  std::vector<Rec> v(777);
  for (Rec &r : v) {
    // The payload is derived from the key, so a record whose parts were separated can be
    // recognised after the sort. Key 7 gives "k00007": six characters and a NUL, which fill the 7
    // bytes exactly.
    r.key = (int32_t)(rng() % 50);
    snprintf(r.payload, sizeof r.payload, "k%05d", r.key);
  }
  GetParam().run(v.data(), (uint32_t)v.size(), sizeof(Rec), cmp_rec, nullptr);
  for (size_t i = 0; i < v.size(); i++) {
    char want[sizeof v[i].payload];
    snprintf(want, sizeof want, "k%05d", v[i].key);
    ASSERT_STREQ(v[i].payload, want) << i;
    if (i > 0) {
      ASSERT_LE(v[i - 1].key, v[i].key) << i;
    }
  }
}

TEST_P(SortKernel, NarrowOneByteElements) {
  std::vector<int8_t> v = {5, -3, 0, 127, -128, 5, 1, 2, 9, 9, 9, -1, 40};
  std::vector<int8_t> want = v;
  std::sort(want.begin(), want.end());
  auto cmp8 = [](const void *a, const void *b, void *) {
    // Both operands are promoted to int, so the widest difference, 127 - (-128) = 255, cannot
    // overflow.
    return *static_cast<const int8_t *>(a) - *static_cast<const int8_t *>(b);
  };
  // The wrapper accepts only cmp_i32_arg, so pl_qsort is called directly here with a two-argument
  // lambda.
  if (GetParam().run == run_pl_qsort) {
    pl_qsort(v.data(), (uint32_t)v.size(), 1,
             [](const void *a, const void *b) { return *(const int8_t *)a - *(const int8_t *)b; });
  } else {
    GetParam().run(v.data(), (uint32_t)v.size(), 1, cmp8, nullptr);
  }
  EXPECT_EQ(v, want);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SortKernel, ::testing::ValuesIn(kKernels),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SortThreeWay, AllEqualElementsTakeOnePartitionPass) {
  std::vector<int32_t> v(100, 7);
  int calls = 0;
  quicksort3_r(v.data(), 100, sizeof(int32_t), cmp_i32_arg, &calls);
  // Two comparisons choose the pivot, then one per element but the pivot;
  // both parts left over are empty.
  EXPECT_EQ(calls, 2 + 99);
}

template <typename T>
void expect_sorts_like_std(cmp_proc_t cmp, bool desc) {
  for (const char *shape : {"random", "fewkeys", "descending"}) {
    for (uint32_t n : {2u, 9u, 10u, 1000u}) {
      std::vector<int32_t> src = make_input(shape, n);
      std::vector<T> v(src.size());
      // Going through int64_t sign-extends, so the -1 of "fewkeys" becomes the largest uint64_t. A
      // comparator that cut a 64-bit difference down to int would misplace such values.
      for (size_t i = 0; i < src.size(); i++) v[i] = (T)(int64_t)src[i];
      std::vector<T> want = v;
      std::sort(want.begin(), want.end());
      // Reversing is enough for the descending order because equal numbers cannot be told apart.
      if (desc) std::reverse(want.begin(), want.end());
      pl_qsort(v.data(), n, sizeof(T), cmp);
      EXPECT_EQ(v, want) << shape << " n=" << n;
    }
  }
}

TEST(SortPlatformComparators, NumericComparatorsSortAsTheirOrderSays) {
  expect_sorts_like_std<int32_t>(cmp_int_asc, false);
  expect_sorts_like_std<int32_t>(cmp_int_desc, true);
  expect_sorts_like_std<uint64_t>(cmp_u64_asc, false);
  expect_sorts_like_std<uint64_t>(cmp_u64_desc, true);
  expect_sorts_like_std<uintptr_t>(cmp_ptr_asc, false);
  expect_sorts_like_std<uintptr_t>(cmp_ptr_desc, true);
}

// An adversary that decides element values only as the sort compares them
// (values start as "gas", lower than every decided value) and always makes
// the pivot candidate the largest value decided so far. Against a quicksort
// that always recursed into the lower part this gives a recursion as deep as
// the array is long.
struct Adversary {
  // Indexed by the number stored in an array element, not by its position: the sort moves indices
  // around while the values stay here.
  std::vector<int32_t> val;
  // Counts down from n. An index is decided at most once, so the lowest value handed out is 1,
  // still above kGas.
  int32_t next_solid;
  // -1 equals no index, so the first comparison of two undecided elements decides y.
  int32_t candidate = -1;
  static constexpr int32_t kGas = INT32_MIN;

  explicit Adversary(uint32_t n) : val(n, kGas), next_solid((int32_t)n) {}

  static int cmp(const void *a, const void *b, void *arg) {
    Adversary *s = static_cast<Adversary *>(arg);
    int32_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // Two undecided elements must not compare as equal, so one of them gets a value, preferably
    // the candidate. With n = 6000, comparing 0 with 1 sets val[1] = 6000 and makes 0 the
    // candidate. Comparing 0 with 2 then sets val[0] = 5999 and makes 2 the candidate. Answers
    // already given stay true, because a decided value is never changed and a later one is lower
    // than those before it.
    if (s->val[x] == kGas && s->val[y] == kGas) s->val[x == s->candidate ? x : y] = s->next_solid--;
    if (s->val[x] == kGas)
      s->candidate = x;
    else if (s->val[y] == kGas)
      s->candidate = y;
    return s->val[x] < s->val[y] ? -1 : s->val[x] > s->val[y];
  }
};

// Carries the input to the thread and the outcome back. The test reads sorted only after
// pthread_join, so the field needs no lock.
struct SmallStackRun {
  Kernel kernel;
  uint32_t n;
  bool sorted = false;
};

void *sort_adversarial(void *p) {
  SmallStackRun *run = static_cast<SmallStackRun *>(p);
  // The vectors keep their elements on the heap, which leaves the small stack to the sort itself.
  Adversary adv(run->n);
  std::vector<int32_t> idx(run->n);
  // The elements must start as 0 to n - 1, because the comparator uses them as subscripts into
  // val.
  for (uint32_t i = 0; i < run->n; i++) idx[i] = (int32_t)i;
  run->kernel(idx.data(), run->n, sizeof(int32_t), Adversary::cmp, &adv);
  run->sorted = true;
  // The order is judged by the values as they stand after the sort, when no more of them are being
  // decided.
  for (uint32_t i = 1; i < run->n; i++)
    if (adv.val[idx[i - 1]] > adv.val[idx[i]]) run->sorted = false;
  return nullptr;
}

TEST(SortDepth, AdversarialInputSortsOnA256KiBThreadStack) {
  // pl_qsort is absent because it cannot pass the Adversary to the comparator.
  const Kernel kernels[] = {quicksort3_r, quicksort_r};
  for (Kernel k : kernels) {
    SmallStackRun run{k, 6000};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // With one level of recursion per element, 262144 bytes over 6000 levels would leave about 43
    // bytes for each frame, so such a sort would overflow the stack.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, sort_adversarial, &run), 0);
    // Destroying the attributes does not affect a thread that has already been created.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(run.sorted);
  }
}

// The key is the number itself cast to a pointer, so it must not be dereferenced. It has to arrive
// as the first argument; only the second is an address.
int cmp_key_vs_int(const void *key, const void *elem) {
  // The key travels in the pointer-size key slot.
  int32_t k = (int32_t)(intptr_t)key, e;
  memcpy(&e, elem, sizeof e);
  return k < e ? -1 : k > e;
}

TEST(SortSearch, BisectionFindsPresentKeysAndMissesAbsentOnes) {
  const int32_t a[] = {1, 3, 5, 7};
  struct {
    int32_t key;
    int want;
  } cases[] = {{1, 0}, {3, 1}, {5, 2}, {7, 3}, {4, -1}, {0, -1}, {8, -1}};
  // The result is an index, so 0 is a hit and -1 means absent. The absent keys fall between two
  // elements (4), below the first (0) and above the last (8).
  for (auto c : cases)
    EXPECT_EQ(pl_bsearch((void *)(intptr_t)c.key, a, 4, sizeof a[0], cmp_key_vs_int), c.want) << c.key;
  EXPECT_EQ(pl_bsearch((void *)(intptr_t)1, a, 0, sizeof a[0], cmp_key_vs_int), -1);
}

TEST(SortSearch, BisectionPassesTheArgumentThrough) {
  const int32_t a[] = {2, 4, 6, 8, 10, 12};
  int calls = 0;
  int32_t key = 10;
  // Here the key is passed by address, because cmp_i32_arg reads both sides from memory.
  EXPECT_EQ(pl_bsearch_arg(&key, a, 6, sizeof a[0], cmp_i32_arg, &calls), 4);
  EXPECT_GT(calls, 0);
  EXPECT_LE(calls, 3);  // at most ceil(log2(6 + 1)) probes
}

TEST(SortSearch, FindReturnsFirstMatchAndCountCountsAll) {
  const int32_t a[] = {4, 2, 7, 2, 9, 2};
  // The array is unsorted and holds 2 at indices 1, 3 and 5, so the search has to go from the
  // front to return 1.
  EXPECT_EQ(pl_find((void *)(intptr_t)2, a, 6, sizeof a[0], cmp_key_vs_int), 1);
  EXPECT_EQ(pl_find((void *)(intptr_t)9, a, 6, sizeof a[0], cmp_key_vs_int), 4);
  EXPECT_EQ(pl_find((void *)(intptr_t)5, a, 6, sizeof a[0], cmp_key_vs_int), -1);
  EXPECT_EQ(pl_count((void *)(intptr_t)2, a, 6, sizeof a[0], cmp_key_vs_int), 3);
  EXPECT_EQ(pl_count((void *)(intptr_t)5, a, 6, sizeof a[0], cmp_key_vs_int), 0);
  int calls = 0;
  int32_t key = 7;
  EXPECT_EQ(pl_find_arg(&key, a, 6, sizeof a[0], cmp_i32_arg, &calls), 2);
  // The search stops at the match: indices 0, 1 and 2 cost three calls, whereas the count below
  // has to visit all six elements.
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(pl_count_arg(&key, a, 6, sizeof a[0], cmp_i32_arg, &calls), 1);
  EXPECT_EQ(calls, 6);
}

TEST(SortOrder, SortedClassifiesTheOrder) {
  struct {
    std::vector<int32_t> v;
    // 1 means that no neighbours differ, which includes empty and single-element arrays. 2 means
    // rising and 3 falling, with equal neighbours allowed in both, and 0 means neither.
    int want;
  } cases[] = {{{}, 1},        {{9}, 1},       {{5, 5, 5}, 1}, {{1, 1, 2}, 2},
               {{2, 2, 1}, 3}, {{1, 3, 2}, 0}, {{3, 1, 2}, 0}, {{1, 2, 3, 4}, 2}};
  for (auto &c : cases)
    EXPECT_EQ(pl_sorted(c.v.data(), (uint32_t)c.v.size(), sizeof(int32_t), cmp_i32), c.want)
        << ::testing::PrintToString(c.v);
}

TEST(SortUniq, KeepsEachRunOnceAndLeavesAPermutation) {
  struct {
    std::vector<int32_t> in;
    std::vector<int32_t> kept;
  } cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{1, 1, 2, 2, 2, 3}, {1, 2, 3}},
      {{1, 2, 1}, {1, 2, 1}},
      {{4, 4, 4, 4}, {4}},
  };
  for (auto &c : cases) {
    std::vector<int32_t> v = c.in;
    uint32_t got = pl_uniq(v.data(), (uint32_t)v.size(), sizeof(int32_t), cmp_i32);
    ASSERT_EQ(got, c.kept.size()) << ::testing::PrintToString(c.in);
    // Only neighbours count as duplicates, so {1, 2, 1} keeps its three elements.
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + got), c.kept);
    // The dropped duplicates must still be in the array behind the kept part, in whatever order,
    // so both sides are sorted before comparing.
    std::vector<int32_t> a = v, b = c.in;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "not a permutation of the input";
  }
}

TEST(SortUniq, OddWidthElementsKeepTheirPayload) {
  Rec v[] = {{1, "a1"}, {1, "b1"}, {2, "a2"}, {3, "a3"}, {3, "b3"}};
  EXPECT_EQ(pl_uniq(v, 5, sizeof(Rec),
                    [](const void *a, const void *b) { return cmp_rec(a, b, nullptr); }),
            3u);
  // The first record of a run is the one kept: "a1" stays in front and "b1" does not.
  EXPECT_STREQ(v[0].payload, "a1");
  EXPECT_STREQ(v[1].payload, "a2");
  EXPECT_STREQ(v[2].payload, "a3");
}

TEST(SortDistinct, ReportsDuplicatesWithoutChangingTheArray) {
  struct {
    std::vector<int32_t> v;
    int want;
  } cases[] = {{{}, 1}, {{3}, 1}, {{3, 1, 2}, 1}, {{3, 1, 3}, 0}, {{5, 5}, 0}};
  for (auto &c : cases) {
    std::vector<int32_t> v = c.v;
    EXPECT_EQ(pl_all_distinct(v.data(), (uint32_t)v.size(), sizeof(int32_t), cmp_i32), c.want);
    // The answer for {3, 1, 3} depends on elements that are not neighbours, yet the caller's order
    // has to survive the check.
    EXPECT_EQ(v, c.v);
  }
}

TEST(SortAdapter, CallsTheArgumentAsAPlainComparator) {
  int32_t a = 1, b = 2;
  // The comparator itself travels in the argument slot as a void pointer, a conversion that POSIX
  // platforms support.
  EXPECT_EQ(pl_sort_cmp_adapter(&a, &b, reinterpret_cast<void *>(cmp_i32)), -1);
  EXPECT_EQ(pl_sort_cmp_adapter(&b, &a, reinterpret_cast<void *>(cmp_i32)), 1);
}

}  // namespace
