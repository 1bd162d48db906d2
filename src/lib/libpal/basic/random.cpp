#include "libpal/basic/pl_random.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "libpal/os/os_assert.h"

namespace {

constexpr uint32_t kFastInit = 0x811C9DC5u;

// Relaxed atomics keep concurrent draws free of data races without a lock;
// two threads may still read the same state and return the same value.
std::atomic<uint32_t> g_fast{kFastInit};

const char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kHex[] = "0123456789abcdef";

void fill_chars(char *buf, int size, const char *set, uint32_t count) {
  if (size < 2) return;
  for (int n = 0; n < size - 1; n++) buf[n] = set[pl_rand_fast() % count];
  buf[size - 1] = '\0';
}

}  // namespace

uint32_t pl_rand_fast(void) {
  uint32_t x = g_fast.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_fast.store(x, std::memory_order_relaxed);
  return x;
}

uint32_t pl_rand_fast_proc(void) { return pl_rand_fast(); }

void pl_rand_fast_seed(uint32_t seed) {
  uint32_t x = seed - 1;
  g_fast.store(x != 0 ? x : kFastInit, std::memory_order_relaxed);
}

uint32_t pl_rand32(void) {
  uint32_t hi = (uint32_t)rand();
  uint32_t lo = (uint32_t)rand();
  return (hi << 16) | (lo & 0xFFFF);
}

uint32_t pl_rand32_proc(void) { return pl_rand32(); }

int pl_rand_range(int lo, int hi) {
  if (hi <= lo) return lo;
  for (;;) {
    uint32_t r = pl_rand32();
    if (r >= (uint32_t)lo && r < (uint32_t)hi) return (int)r;
    int low = (int)(r & 0xFFFF);
    if (low >= lo && low < hi) return low;
  }
}

void pl_rand_str(char *buf, int size) { fill_chars(buf, size, kAlnum, sizeof kAlnum - 1); }

void pl_rand_hex_str(char *buf, int size) { fill_chars(buf, size, kHex, sizeof kHex - 1); }

// ---- GUIDs ------------------------------------------------------------------
//
// The system generator is no source for GUIDs: every process seeds it with
// the time in seconds, and other callers reseed it with the millisecond clock,
// which replays its sequence. GUIDs use a keyed counter instead: the key is
// taken once per process, each GUID takes the next counter value, and the
// splitmix64 finaliser (a bijection) turns (key + n * gamma) into 64 bits, so
// two GUIDs of one process differ in their first half. The process id is
// mixed in at every draw, so a forked child that inherits key and counter
// still draws a sequence of its own.

namespace {

constexpr uint64_t kGamma = UINT64_C(0x9E3779B97F4A7C15);

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

uint64_t guid_key(void) {
  static const uint64_t key = [] {
    struct timespec rt, mono;
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int local;
    uint64_t k = (uint64_t)rt.tv_sec * 1000000000u + (uint64_t)rt.tv_nsec;
    k = mix64(k ^ ((uint64_t)mono.tv_nsec << 20) ^ (uint64_t)mono.tv_sec);
    return mix64(k ^ (uint64_t)(uintptr_t)&local);
  }();
  return key;
}

std::atomic<uint64_t> g_guid_count{0};

void store_le64(uint8_t *p, uint64_t v) {
  for (int n = 0; n < 8; n++) p[n] = (uint8_t)(v >> (8 * n));
}

uint32_t load_le(const uint8_t *p, int bytes) {
  uint32_t v = 0;
  for (int n = bytes - 1; n >= 0; n--) v = (v << 8) | p[n];
  return v;
}

}  // namespace

void guid_get_buf(void *buf, int len) {
  PL_ASSERT(len==16);
  const uint64_t n = g_guid_count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t base = guid_key() ^ mix64((uint64_t)(uint32_t)getpid() << 1 | 1);
  uint8_t *p = (uint8_t *)buf;
  store_le64(p, mix64(base + (2 * n) * kGamma));
  store_le64(p + 8, mix64(base + (2 * n + 1) * kGamma));
}

char *guid_fmt_str(const void *guid, char *out, int len) {
  PL_ASSERT(len>=PL_GUID_MAX_STR);
  const uint8_t *g = (const uint8_t *)guid;
  snprintf(out, (size_t)len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", (unsigned)load_le(g, 4),
           (unsigned)load_le(g + 4, 2), (unsigned)load_le(g + 6, 2), (unsigned)load_le(g + 8, 2),
           (unsigned)load_le(g + 10, 2), (unsigned)load_le(g + 12, 2), (unsigned)load_le(g + 14, 2));
  return out;
}

char *guid_get_str(char *out, int len) {
  uint8_t guid[16];
  guid_get_buf(guid, sizeof guid);
  return guid_fmt_str(guid, out, len);
}

// ---- srandom()/random() work-alike --------------------------------------------

namespace {

struct Lfg {
  int32_t r[31];
  int f;  // index of the word that receives the sum
  int b;  // index of the word added to it
  bool seeded;
};

Lfg g_lfg;

}  // namespace

void pl_srandom(uint64_t seed) {
  uint64_t s = seed;
  for (int n = 0; n < 31; n++) {
    s = UINT64_C(6364136223846793005) * s + 1;
    g_lfg.r[n] = (int32_t)(uint32_t)(s >> 32);
  }
  // An all-even state would stay all-even; one odd word keeps the low bit alive.
  g_lfg.r[0] |= 1;
  g_lfg.f = 3;
  g_lfg.b = 0;
  g_lfg.seeded = true;
}

int32_t pl_random(void) {
  if (!g_lfg.seeded) pl_srandom(1);
  uint32_t sum = (uint32_t)g_lfg.r[g_lfg.f] + (uint32_t)g_lfg.r[g_lfg.b];
  g_lfg.r[g_lfg.f] = (int32_t)sum;
  g_lfg.f = (g_lfg.f + 1) % 31;
  g_lfg.b = (g_lfg.b + 1) % 31;
  return (int32_t)(sum >> 1);
}
