// Thread-name registry.
#include "libpal/env/tid_name.h"

#include <sched.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "libpal/basic/pl_map.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

enum : int { kNotCreated = 0, kFailed = 1, kReady = 2, kCreating = 3 };

std::atomic<int> g_state{kNotCreated};
pl_mutex_t *g_lock = nullptr;
pl_map_t *g_map = nullptr;

// Set while this thread holds the registry mutex: a log record written from
// inside (an allocation failure, say) asks for this thread's name again and
// must not wait for the mutex it already holds.
thread_local bool t_holding = false;

// Set on the thread that is creating the registry: a log record written
// during creation must not wait for the creation it is part of.
thread_local bool t_creating = false;

class RegistryGuard {
 public:
  RegistryGuard() {
    mutex_lock(g_lock);
    t_holding = true;
  }
  ~RegistryGuard() {
    t_holding = false;
    mutex_unlock(g_lock);
  }
  RegistryGuard(const RegistryGuard &) = delete;
  RegistryGuard &operator=(const RegistryGuard &) = delete;
};

inline void *tid_key(int tid) { return reinterpret_cast<void *>((uintptr_t)(uint32_t)tid); }

bool registry_usable() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kNotCreated) {
    os_thread_name_init();
    state = g_state.load(std::memory_order_acquire);
  }
  // Another thread is creating it: creation is a few allocations, so wait
  // for it rather than run this thread unnamed.
  while (state == kCreating && !t_creating) {
    sched_yield();
    state = g_state.load(std::memory_order_acquire);
  }
  // Whether the map is still there is for the caller to see under the lock.
  return state == kReady;
}

// CRC-16 of the instant as 16 bytes: sec (8, little-endian), nsec (4,
// little-endian), 4 zero bytes.
uint16_t instant_crc(void) {
  os_timespec_t now = {};
  os_time_now(&now);
  uint8_t bytes[16] = {};
  const uint64_t sec = (uint64_t)now.sec;
  const uint32_t nsec = (uint32_t)now.nsec;
  for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(sec >> (8 * i));
  for (int i = 0; i < 4; i++) bytes[8 + i] = (uint8_t)(nsec >> (8 * i));
  return hash_crc16(bytes, (int)sizeof bytes, 0);
}

}  // namespace

int os_thread_name_init(void) {
  int expected = kNotCreated;
  if (!g_state.compare_exchange_strong(expected, kCreating)) return 0;
  t_creating = true;
  pl_mutex_t *lock = mutex_malloc();
  if (lock == nullptr) {
    t_creating = false;
    g_state.store(kFailed, std::memory_order_release);
    PAL_LOG(LOG2_ERR, "mutex_malloc filed\n");
    return -1;
  }
  pl_map_param_t p = {};
  p.type = PL_MAP_TYPE_DEFAULT;
  p.flags = 0x10020;  // of these bits only PL_MAP_VAL_DUP acts on a dictionary
  pl_map_t *map = pl_map_new(&p);
  if (map == nullptr) {
    mutex_free(lock);
    t_creating = false;
    g_state.store(kFailed, std::memory_order_release);
    PAL_LOG(LOG2_ERR, "pl_map_new filed\n");
    return -1;
  }
  g_lock = lock;
  g_map = map;
  t_creating = false;
  g_state.store(kReady, std::memory_order_release);
  return 0;
}

void os_thread_name_exit(void) {
  if (g_state.load(std::memory_order_acquire) != kReady) return;
  pl_map_t *map;
  {
    RegistryGuard guard;
    map = g_map;
    g_map = nullptr;
  }
  // The mutex stays: a detached thread (one cancelled, or let go of while it
  // ran) runs its end steps whenever it ends, pl_exit or not, and takes the
  // lock to find the map gone.
  if (map != nullptr) pl_map_exit(map);
}

int os_thread_name_set(const char *name) {
  const int tid = os_gettid();
  if (!registry_usable()) return -1;
  char text[64];
  str_sprintf_s(text, sizeof text, "%s_%04x", name != nullptr ? name : "", instant_crc());
  RegistryGuard guard;
  if (g_map == nullptr) return -1;
  return pl_map_set(g_map, tid_key(tid), text) == 0 ? 0 : -1;
}

char *os_thread_name_get(char *buf, int size) {
  if (buf == nullptr || size <= 0) return buf;
  const unsigned long long tid = (unsigned long long)(uint32_t)os_gettid();
  // Stored names are shorter than 64 bytes. The caller's buffer is filled
  // after the mutex is released: an overflow logs, and the log asks for names.
  char name[64];
  bool named = false;
  if (registry_usable() && !t_holding) {
    RegistryGuard guard;
    const char *stored = g_map != nullptr ? static_cast<const char *>(pl_map_get(g_map, tid_key((int)tid))) : nullptr;
    if (stored != nullptr) named = str_safecopy2(name, sizeof name, stored) == 0;
  }
  if (named)
    str_sprintf_s(buf, (unsigned)size, "%s_%llu", name, tid);
  else
    str_sprintf_s(buf, (unsigned)size, "%llu", tid);
  return buf;
}

int os_thread_name_del(void) {
  const int tid = os_gettid();
  if (g_state.load(std::memory_order_acquire) != kReady) return 0;
  RegistryGuard guard;
  if (g_map != nullptr) pl_map_del(g_map, tid_key(tid));
  return 0;
}
