// Throughput of block-wise file hashing over a 256 MiB file in the page
// cache, hashed the way the sync path hashes: ranges of 16 MiB in blocks of
// 1 MiB (and 64 KiB for the per-block xxh3).
// Whole-range algorithms run in the reader mode (the caller reads, "hash_cal"
// hashes); the per-block xxh3 alone runs on a thread pool.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/rt/hash/file_hash.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_pf_flags.h"

namespace {

constexpr int64_t kFileSize = 256ll << 20;
constexpr int kBlock = 1 << 20;  // of the test file's writes
constexpr int kRange = 16 << 20;

std::string g_path;

void RemoveFile() {
  if (!g_path.empty()) unlink(g_path.c_str());
}

const std::string &TestFile() {
  if (!g_path.empty()) return g_path;
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") + "/file_hash_bench.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return g_path;
  std::vector<uint8_t> piece(kBlock);
  uint32_t x = 1;
  for (int64_t at = 0; at < kFileSize; at += kBlock) {
    for (auto &b : piece) {
      x = x * 1664525u + 1013904223u;
      b = (uint8_t)(x >> 24);
    }
    if (write(fd, piece.data(), piece.size()) != (ssize_t)piece.size()) break;
  }
  close(fd);
  g_path = name.data();
  atexit(RemoveFile);
  return g_path;
}

void BM_FileHash(benchmark::State &state) {
  const uint32_t flags = (uint32_t)state.range(0);
  const int block = (int)state.range(1);
  const std::string &path = TestFile();
  os_file_t *f = path.empty() ? NULL : os_file_open_posix(path.c_str(), PL_O_RDONLY, 0);
  if (f == NULL) {
    state.SkipWithError("test file");
    return;
  }
  for (auto _ : state) {
    vperror_t err{};
    file_hash_param_t p{};
    p.flags = flags;
    p.handle = f;
    p.size_limit = kFileSize;
    p.block_size = block;
    p.block_count = kRange / block;
    p.threaded = (flags & FILE_HASH_WHOLE) == 0;
    file_hash_t *h = file_hash_open(&p, &err);
    bool ok = h != NULL;
    for (int64_t at = 0; ok && at < kFileSize; at += kRange) {
      ok = file_hash_cal(h, (uint64_t)at, kRange) == 0;
      if (ok && (flags & FILE_HASH_PER_BLOCK) != 0) file_hash_get_block_list(h, NULL, 0);
    }
    uint8_t out[64];
    if (ok) ok = file_hash_get_digest(h, flags, out, sizeof out) == 0;
    file_hash_close(h);
    if (!ok) {
      state.SkipWithError(vperror_str(&err));
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  os_file_close(f);
  state.SetLabel(file_hash_flags_to_str(flags));
  state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

}  // namespace

BENCHMARK(BM_FileHash)
    ->Args({FILE_HASH_XXH3, 1 << 20})
    ->Args({FILE_HASH_MD5, 1 << 20})
    ->Args({FILE_HASH_MD5 | FILE_HASH_PMD5, 1 << 20})
    ->Args({FILE_HASH_PXXH3, 1 << 20})
    ->Args({FILE_HASH_PXXH3, 64 << 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
