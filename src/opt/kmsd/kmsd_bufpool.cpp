// Request buffers shared by the whole daemon: the frames sessions read and
// the batch lists the services run. A buffer given back is kept for the
// next taker of about its size, so that a new session, or the next request
// of one, reads into pages already mapped instead of faulting fresh ones
// in (the many sessions of a busy daemon each needed their own before).
// Bounded in bytes; all of it goes once the daemon idles.
#include <string.h>

#include <mutex>
#include <vector>

#include "kmsd.h"
#include "libpal/env/pl_alloc.h"

namespace {

// Bytes kept in all, and buffers: a few per busy session.
constexpr size_t kKeptMax = 32u << 20;
constexpr size_t kKeptCountMax = 96;
// New buffers are made in these steps, so that the sizes of like requests
// meet; a kept one is taken for a need it does not pass by more than
// kSlack plus the need itself (a small request does not pin a large one).
constexpr size_t kSmallStep = 4096;
constexpr size_t kBigStep = 64 * 1024;
constexpr size_t kSlack = 64 * 1024;
// Each buffer starts with its size; the taker sees what follows.
constexpr size_t kHdr = 16;
constexpr size_t kNeedMax = (size_t)INT32_MAX - kBigStep - kHdr;

struct Pool {
  std::mutex mu;
  std::vector<char *> kept;  // blocks, each holding its size at its start
  size_t bytes = 0;
};

Pool &pool() {
  static Pool *p = new Pool();  // never destroyed: services may give back during exit
  return *p;
}

size_t block_size(const char *block) {
  size_t n;
  memcpy(&n, block, sizeof(n));
  return n;
}

}  // namespace

char *kmsd_buf_take(size_t need) {
  if (need > kNeedMax) return nullptr;
  {
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    size_t best = p.kept.size();
    for (size_t i = 0; i < p.kept.size(); i++) {
      const size_t n = block_size(p.kept[i]);
      if (n >= need && n - need <= need + kSlack && (best == p.kept.size() || n < block_size(p.kept[best])))
        best = i;
    }
    if (best < p.kept.size()) {
      char *b = p.kept[best];
      p.bytes -= block_size(b);
      p.kept[best] = p.kept.back();
      p.kept.pop_back();
      return b + kHdr;
    }
  }
  const size_t step = need <= kBigStep ? kSmallStep : kBigStep;
  const size_t size = need == 0 ? step : (need + step - 1) / step * step;
  char *block = static_cast<char *>(os_malloc((unsigned)(size + kHdr)));
  if (block == nullptr) return nullptr;
  memcpy(block, &size, sizeof(size));
  return block + kHdr;
}

size_t kmsd_buf_size(const char *buf) { return buf != nullptr ? block_size(buf - kHdr) : 0; }

void kmsd_buf_give(char *buf) {
  if (buf == nullptr) return;
  char *block = buf - kHdr;
  const size_t n = block_size(block);
  {
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.kept.size() < kKeptCountMax && p.bytes + n <= kKeptMax) {
      p.kept.push_back(block);
      p.bytes += n;
      return;
    }
  }
  os_free(block);
}

size_t kmsd_buf_pool_drop() {
  std::vector<char *> kept;
  {
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    kept.swap(p.kept);
    p.bytes = 0;
  }
  size_t n = 0;
  for (char *b : kept) {
    n += block_size(b);
    os_free(b);
  }
  return n;
}
