// The stable sort against std::stable_sort on 8-byte records {key, position}
// ordered by key alone, so that stability matters. Each iteration sorts a
// fresh copy of the same input; the copy is part of every case's time.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libpal/basic/pl_sort.h"

namespace {

struct Rec {
  int32_t key;
  uint32_t pos;
};

enum Shape { kRandom, kSorted, kFewKeys, kPartlySorted };

std::vector<Rec> make_input(Shape shape, size_t n) {
  std::mt19937 rng(12345);
  std::vector<Rec> v(n);
  for (size_t i = 0; i < n; i++) {
    int32_t key = 0;
    switch (shape) {
      case kRandom: key = (int32_t)rng(); break;
      case kSorted: key = (int32_t)i; break;
      case kFewKeys: key = (int32_t)(rng() % 16); break;
      case kPartlySorted: key = (int32_t)(i % 1000 == 0 ? rng() : i); break;  // sorted with a few strays
    }
    v[i] = Rec{key, (uint32_t)i};
  }
  return v;
}

int cmp_key(const void *a, const void *b, void *) {
  int32_t x = static_cast<const Rec *>(a)->key, y = static_cast<const Rec *>(b)->key;
  return (x > y) - (x < y);
}

template <typename SortFn>
void run(benchmark::State &state, SortFn sort) {
  const std::vector<Rec> input = make_input((Shape)state.range(1), (size_t)state.range(0));
  std::vector<Rec> v(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), v.begin());
    sort(v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_timsort_r(benchmark::State &state) {
  run(state, [](std::vector<Rec> &v) { timsort_r(v.data(), (uint32_t)v.size(), sizeof(Rec), cmp_key, nullptr); });
}

// The generic kernel on the same records, for the cost of runtime widths.
void BM_timsort_any(benchmark::State &state) {
  run(state, [](std::vector<Rec> &v) { timsort_any(v.data(), (uint32_t)v.size(), sizeof(Rec), cmp_key, nullptr); });
}

// Through the same out-of-line comparator, so only the algorithm differs.
void BM_std_stable_sort(benchmark::State &state) {
  run(state, [](std::vector<Rec> &v) {
    int (*volatile cmp)(const void *, const void *, void *) = cmp_key;
    std::stable_sort(v.begin(), v.end(), [cmp](const Rec &a, const Rec &b) { return cmp(&a, &b, nullptr) < 0; });
  });
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "shape"});
  for (int64_t n : {100000, 1000000})
    for (int64_t shape : {kRandom, kSorted, kFewKeys, kPartlySorted}) b->Args({n, shape});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_timsort_r)->Apply(args);
BENCHMARK(BM_timsort_any)->Apply(args);
BENCHMARK(BM_std_stable_sort)->Apply(args);
