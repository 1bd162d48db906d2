// The lz4 codec through the codec context, as the daemon connection uses it:
// 4 MiB of text-like or random data packed and unpacked in blocks of the
// sizes a connection picks (64 KiB, 2 MiB) and in one 4 MiB block. Bytes per
// second count the unpacked size; "ratio" is packed / unpacked.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libpack/pack.h"

namespace {

constexpr size_t kTotal = 4u << 20;

enum Kind { kText, kRandom };

// Log-like lines: a small vocabulary with numbers and paths mixed in.
std::vector<uint8_t> make_text() {
  static const char *kWords[] = {"copy",  "sync",   "directory", "file",  "block", "hash",   "size",
                                 "mtime", "remote", "local",     "error", "done",  "skipped", "bytes"};
  std::mt19937 rng(2026);
  std::string s;
  s.reserve(kTotal + 256);
  while (s.size() < kTotal) {
    s += "2026-12-12 14:" + std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60) + " ";
    int words = 4 + (int)(rng() % 8);
    for (int i = 0; i < words; i++) {
      s += kWords[rng() % 14];
      s += ' ';
      if (rng() % 3 == 0) s += "/data/dir" + std::to_string(rng() % 1000) + "/f" + std::to_string(rng()) + " ";
    }
    s += "n=" + std::to_string(rng() % 100000) + "\n";
  }
  return std::vector<uint8_t>(s.begin(), s.begin() + kTotal);
}

std::vector<uint8_t> make_random() {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(kTotal);
  for (size_t i = 0; i < kTotal; i += 4) {
    uint32_t x = rng();
    memcpy(&v[i], &x, 4);
  }
  return v;
}

const std::vector<uint8_t> &input(Kind k) {
  static const std::vector<uint8_t> text = make_text();
  static const std::vector<uint8_t> random = make_random();
  return k == kText ? text : random;
}

struct Lz4 {
  zcomp_ctx_t c{};
  Lz4() {
    strcpy(c.name, "lz4");
    zcomp_ctx_reopen(&c);
  }
  ~Lz4() { zcomp_ctx_close(&c); }
};

// Packs every block of the input; returns the packed blocks and their sizes.
size_t pack_all(Lz4 &z, const std::vector<uint8_t> &in, size_t block, std::vector<uint8_t> &out,
                std::vector<int> &sizes) {
  size_t bound = zcomp_bound((uint32_t)block);
  out.resize((kTotal / block) * bound);
  sizes.clear();
  size_t packed = 0;
  for (size_t off = 0; off < kTotal; off += block) {
    int r = zcomp_pack(&z.c, &in[off], (int)block, &out[(off / block) * bound], (int)bound);
    sizes.push_back(r);
    packed += (size_t)r;
  }
  return packed;
}

void BM_Lz4Pack(benchmark::State &state) {
  const std::vector<uint8_t> &in = input((Kind)state.range(0));
  size_t block = (size_t)state.range(1);
  Lz4 z;
  std::vector<uint8_t> out;
  std::vector<int> sizes;
  size_t packed = 0;
  for (auto _ : state) {
    packed = pack_all(z, in, block, out, sizes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
  state.counters["ratio"] = (double)packed / (double)kTotal;
}

void BM_Lz4Unpack(benchmark::State &state) {
  const std::vector<uint8_t> &in = input((Kind)state.range(0));
  size_t block = (size_t)state.range(1);
  Lz4 z;
  std::vector<uint8_t> packed;
  std::vector<int> sizes;
  pack_all(z, in, block, packed, sizes);
  size_t bound = zcomp_bound((uint32_t)block);
  std::vector<uint8_t> out(kTotal);
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); i++) {
      int r = zcomp_unpack(&z.c, &packed[i * bound], sizes[i], &out[i * block], (int)block);
      if (r != (int)block) state.SkipWithError("unpack failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (memcmp(out.data(), in.data(), kTotal) != 0) state.SkipWithError("round trip differs");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void Args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"random", "block"});
  for (int kind : {kText, kRandom})
    for (int64_t block : {64 << 10, 2 << 20, 4 << 20}) b->Args({kind, block});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Lz4Pack)->Apply(Args);
BENCHMARK(BM_Lz4Unpack)->Apply(Args);
