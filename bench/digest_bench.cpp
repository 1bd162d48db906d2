// Throughput of each digest over 64 MiB, fed the way the sync path feeds it:
// pieces of 1 MiB into one context.
#include <benchmark/benchmark.h>

#include <vector>

#include "libpal/rt/hash/digest_imp.h"
#include "libpal/rt/hash/pl_digest.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 1u << 20;

const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kTotal);
    uint32_t x = 1;
    for (auto &b : d) {
      x = x * 1664525u + 1013904223u;
      b = (uint8_t)(x >> 24);
    }
    return d;
  }();
  return data;
}

// range(1) 0 keeps SHA-1 and SHA-256 on the portable code, as on CPUs
// without the SHA extensions.
void BM_Digest(benchmark::State &state) {
  const int alg = (int)state.range(0);
#if PL_DIGEST_X86
  pl_digest_imp::g_sha_ext_allowed = (int)state.range(1);
#endif
  const std::vector<uint8_t> &d = Data();
  uint8_t out[64];
  for (auto _ : state) {
    pl_digest_ctx_t ctx;
    if (pl_digest_init(&ctx, alg) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    for (size_t at = 0; at < d.size(); at += kPiece) pl_digest_update(&ctx, d.data() + at, kPiece);
    pl_digest_final(&ctx, out);
    benchmark::DoNotOptimize(out);
  }
#if PL_DIGEST_X86
  pl_digest_imp::g_sha_ext_allowed = 1;
#endif
  state.SetLabel(pl_digest_name(alg));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

}  // namespace

BENCHMARK(BM_Digest)
    ->ArgsProduct({benchmark::CreateDenseRange(0, PL_DIGEST_COUNT - 1, 1), {1}})
    ->Args({PL_DIGEST_SHA1, 0})
    ->Args({PL_DIGEST_SHA256, 0})
    ->Unit(benchmark::kMillisecond);
