// Map insert and lookup: the hash dictionary and the AVL tree against the
// standard containers, with integer and string keys, 1e5 and 1e6 entries.
// Keys are inserted in one shuffled order and looked up in another, so that
// no container gains from meeting its nodes in allocation order.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "libpal/basic/pl_map.h"

namespace {

// Times filling and searching each map type under equal conditions. Key sets are generated once
// per size, shuffled with fixed seeds and cached, so every container of a given size meets the
// same keys in the same order. Insert cases build a new map per iteration and destroy it with the
// clock stopped; lookup cases build one map before the timed loop and search it in a second order.
// The registrations pair each platform map with its standard counterpart: hash with unordered_map,
// AVL with map.
const std::vector<uintptr_t> &int_keys(size_t n) {
  static std::map<size_t, std::vector<uintptr_t>> cache;
  // Adding another size to a std::map does not move existing elements, so references returned for
  // earlier sizes stay valid.
  auto &v = cache[n];
  if (v.empty()) {
    // With a 64-bit uintptr_t the product cannot overflow at these sizes. The modulus is prime and
    // does not divide the multiplier, so different k give different keys, and the final + 1 keeps
    // keys off zero, which would become a null pointer. For k = 1 the remainder is 506952114 and
    // the key 506952115.
    for (uintptr_t k = 1; k <= n; k++) v.push_back(k * 2654435761u % 0x7FFFFFFF + 1);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
  }
  return v;
}

// The same keys in a different order.
template <typename T>
std::vector<T> reshuffled(const std::vector<T> &keys) {
  // Shuffles a copy, because the cached keys must keep the insertion order for the other
  // benchmarks.
  std::vector<T> v(keys);
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}

const std::vector<std::string> &str_keys(size_t n) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto &v = cache[n];
  if (v.empty()) {
    char buf[32];
    for (size_t i = 0; i < n; i++) {
      // Multiples of 7919 keep the strings distinct while they share a prefix. The longest, at a
      // million keys, has 19 characters and fits the buffer.
      snprintf(buf, sizeof buf, "dir/%zu/file", i * 7919);
      v.emplace_back(buf);
    }
    std::shuffle(v.begin(), v.end(), std::mt19937(43));
  }
  return v;
}

pl_map_t *new_map(int32_t type, uint32_t flags) {
  // Fields other than type and flags stay zero.
  pl_map_param_t p = {};
  p.type = type;
  p.flags = flags;
  return pl_map_new(&p);
}

void *as_ptr(uintptr_t k) { return reinterpret_cast<void *>(k); }

template <int32_t Type>
void BM_PlMapInsertInt(benchmark::State &state) {
  const auto &keys = int_keys((size_t)state.range(0));
  for (auto _ : state) {
    pl_map_t *m = new_map(Type, 0);
    // The integer itself travels as the key pointer and is never dereferenced here; it also serves
    // as the value.
    for (uintptr_t k : keys) pl_map_set(m, as_ptr(k), as_ptr(k));
    state.PauseTiming();
    // Teardown is left out of the insert time, while creating the map is counted.
    pl_map_exit(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <int32_t Type>
void BM_PlMapLookupInt(benchmark::State &state) {
  const auto &keys = int_keys((size_t)state.range(0));
  pl_map_t *m = new_map(Type, 0);
  for (uintptr_t k : keys) pl_map_set(m, as_ptr(k), as_ptr(k));
  const auto order = reshuffled(keys);
  for (auto _ : state) {
    // Handing each result to DoNotOptimize keeps the compiler from dropping lookups whose results
    // are otherwise unused.
    for (uintptr_t k : order) benchmark::DoNotOptimize(pl_map_get_imp(m, as_ptr(k)));
  }
  pl_map_exit(m);
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

// String keys copied by the map, as std containers copy theirs.
template <int32_t Type>
void BM_PlMapInsertStr(benchmark::State &state) {
  const auto &keys = str_keys((size_t)state.range(0));
  for (auto _ : state) {
    pl_map_t *m = new_map(Type, PL_MAP_KEY_DUP);
    for (const auto &k : keys) pl_map_set(m, (void *)k.c_str(), nullptr);
    state.PauseTiming();
    pl_map_exit(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <int32_t Type>
void BM_PlMapLookupStr(benchmark::State &state) {
  const auto &keys = str_keys((size_t)state.range(0));
  pl_map_t *m = new_map(Type, PL_MAP_KEY_DUP);
  // The values point into the cached key strings, which are static and outlive the map.
  for (const auto &k : keys) pl_map_set(m, (void *)k.c_str(), (void *)k.c_str());
  // The reordered strings are separate copies, so a lookup pointer differs from the one used at
  // insertion and a hit depends on the characters.
  const auto order = reshuffled(keys);
  for (auto _ : state) {
    for (const auto &k : order) benchmark::DoNotOptimize(pl_map_get_imp(m, k.c_str()));
  }
  pl_map_exit(m);
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <typename M>
void BM_StdInsertInt(benchmark::State &state) {
  const auto &keys = int_keys((size_t)state.range(0));
  for (auto _ : state) {
    // Allocated on the heap so that the delete can fall inside the paused section; a local map
    // would be destroyed at the end of the iteration with the clock running.
    auto *m = new M;
    for (uintptr_t k : keys) (*m)[k] = as_ptr(k);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <typename M>
void BM_StdLookupInt(benchmark::State &state) {
  const auto &keys = int_keys((size_t)state.range(0));
  M m;
  for (uintptr_t k : keys) m[k] = as_ptr(k);
  const auto order = reshuffled(keys);
  for (auto _ : state) {
    for (uintptr_t k : order) {
      auto it = m.find(k);
      // A miss yields null instead of dereferencing the end iterator.
      benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <typename M>
void BM_StdInsertStr(benchmark::State &state) {
  const auto &keys = str_keys((size_t)state.range(0));
  for (auto _ : state) {
    auto *m = new M;
    for (const auto &k : keys) (*m)[k] = nullptr;
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

template <typename M>
void BM_StdLookupStr(benchmark::State &state) {
  const auto &keys = str_keys((size_t)state.range(0));
  M m;
  for (const auto &k : keys) m[k] = k.c_str();
  const auto order = reshuffled(keys);
  for (auto _ : state) {
    for (const auto &k : order) {
      auto it = m.find(k);
      benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

using StdHashInt = std::unordered_map<uintptr_t, void *>;
using StdTreeInt = std::map<uintptr_t, void *>;
using StdHashStr = std::unordered_map<std::string, const void *>;
using StdTreeStr = std::map<std::string, const void *>;

}  // namespace

// Expands to two sizes, 100000 and 1000000. It begins with the arrow, so it must directly follow a
// BENCHMARK registration, and each use supplies its own semicolon.
#define MAP_SIZES ->RangeMultiplier(10)->Range(100000, 1000000)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_PlMapInsertInt<PL_MAP_TYPE_HASH>) MAP_SIZES;
BENCHMARK(BM_StdInsertInt<StdHashInt>) MAP_SIZES;
BENCHMARK(BM_PlMapLookupInt<PL_MAP_TYPE_HASH>) MAP_SIZES;
BENCHMARK(BM_StdLookupInt<StdHashInt>) MAP_SIZES;
BENCHMARK(BM_PlMapInsertStr<PL_MAP_TYPE_HASH>) MAP_SIZES;
BENCHMARK(BM_StdInsertStr<StdHashStr>) MAP_SIZES;
BENCHMARK(BM_PlMapLookupStr<PL_MAP_TYPE_HASH>) MAP_SIZES;
BENCHMARK(BM_StdLookupStr<StdHashStr>) MAP_SIZES;

BENCHMARK(BM_PlMapInsertInt<PL_MAP_TYPE_AVL>) MAP_SIZES;
BENCHMARK(BM_StdInsertInt<StdTreeInt>) MAP_SIZES;
BENCHMARK(BM_PlMapLookupInt<PL_MAP_TYPE_AVL>) MAP_SIZES;
BENCHMARK(BM_StdLookupInt<StdTreeInt>) MAP_SIZES;
BENCHMARK(BM_PlMapInsertStr<PL_MAP_TYPE_AVL>) MAP_SIZES;
BENCHMARK(BM_StdInsertStr<StdTreeStr>) MAP_SIZES;
BENCHMARK(BM_PlMapLookupStr<PL_MAP_TYPE_AVL>) MAP_SIZES;
BENCHMARK(BM_StdLookupStr<StdTreeStr>) MAP_SIZES;
