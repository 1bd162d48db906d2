// The default sort, with a caller's comparator and with the platform's int
// comparator, against std::sort (and the C library's qsort for reference) on
// 32-bit ints. Each iteration sorts a fresh copy of the same
// input; the copy is part of every case's time.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_sort.h"

namespace {

enum Shape { kRandom, kSorted, kFewKeys };

std::vector<int32_t> make_input(Shape shape, size_t n) {
  std::mt19937 rng(12345);
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; i++) {
    switch (shape) {
      case kRandom:
        v[i] = (int32_t)rng();
        break;
      case kSorted:
        v[i] = (int32_t)i;
        break;
      case kFewKeys:
        v[i] = (int32_t)(rng() % 16);  // many duplicates
        break;
    }
  }
  return v;
}

int cmp_int(const void *a, const void *b) {
  int32_t x = *static_cast<const int32_t *>(a), y = *static_cast<const int32_t *>(b);
  return (x > y) - (x < y);
}

template <typename SortFn>
void run(benchmark::State &state, SortFn sort) {
  const std::vector<int32_t> input = make_input((Shape)state.range(1), (size_t)state.range(0));
  std::vector<int32_t> v(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), v.begin());
    sort(v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_pl_qsort(benchmark::State &state) {
  run(state, [](std::vector<int32_t> &v) { pl_qsort(v.data(), (uint32_t)v.size(), sizeof(int32_t), cmp_int); });
}

// The platform's own int comparator, which the typed arrays sort with.
void BM_pl_qsort_cmp_int_asc(benchmark::State &state) {
  run(state, [](std::vector<int32_t> &v) { pl_qsort(v.data(), (uint32_t)v.size(), sizeof(int32_t), cmp_int_asc); });
}

void BM_std_sort(benchmark::State &state) {
  run(state, [](std::vector<int32_t> &v) { std::sort(v.begin(), v.end()); });
}

void BM_libc_qsort(benchmark::State &state) {
  run(state, [](std::vector<int32_t> &v) { qsort(v.data(), v.size(), sizeof(int32_t), cmp_int); });
}

void args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "shape"});
  for (int64_t n : {100000, 1000000})
    for (int64_t shape : {kRandom, kSorted, kFewKeys}) b->Args({n, shape});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_pl_qsort)->Apply(args);
BENCHMARK(BM_pl_qsort_cmp_int_asc)->Apply(args);
BENCHMARK(BM_std_sort)->Apply(args);
BENCHMARK(BM_libc_qsort)->Apply(args);
