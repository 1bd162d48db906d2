// The block size of a connection: the round-trip probes behind it, the
// cache of what was measured lately per route, and the measurement aside
// (three probes 100 ms apart on a connection of their own, in a thread)
// whose result the connections of that route take up once it is in.
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libkmsd/kmsd_cli_imp.h"
#include "libkmsd/kmsd_log.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_thread.h"
#include "libpwd/libpwd.h"

namespace {

// Block sizes measured lately, by route. A run opens several connections
// per daemon side within a second: a path measured a moment ago is taken as
// it was, so each side pays for one measurement, not one per connection.
// Off until the process asks for it (kmsd_cli_rtt_cache): a program that
// counts the requests of each connect sees the same ones every time.
std::atomic<bool> g_cache_on{false};
// Measure aside instead of waiting for the three probes (kmsd_cli_rtt_aside).
std::atomic<bool> g_aside_on{false};
constexpr uint64_t kCacheMs = 60000;
constexpr int kSlots = 8;
constexpr int kGapMs = 100;
// How long the library's end lets a measurement aside finish the step it is
// in (its connect, a probe) so that its connection ends with the exit
// request; past it the step is cut off.
constexpr int kWindDownMs = 500;

struct Slot {
  std::string key;     // the route (sd_route_key)
  int bs = 0;          // the three probes' block size; 0: none yet (or they failed)
  int first_bs = 0;    // one probe's block size, while the three run aside
  uint64_t at = 0;     // monotonic ms bs was measured
  uint32_t gen = 0;    // number of the slot's measurement aside
  bool running = false;
  os_thread_t *thread = nullptr;  // the measurement aside, joined by the next user of the slot
  char *url = nullptr;            // its URL (with the password) until its thread takes it
  net_abort_hook_t stop{};        // cuts the measurement aside off mid-step (sd_rtt_stop_all)
  // Ends it between steps: no further probe or gap, the exit request sent.
  net_abort_hook_t wind_down{};
  pcond_t *wake = nullptr;        // the stop's event: the probes' gaps sleep on it; kept for the slot's next use
};

std::mutex g_mu;
Slot g_slots[kSlots];
uint32_t g_gen = 0;
// Measurements aside that ended; a connection waiting on one looks at the
// slots only when this moved.
std::atomic<uint32_t> g_ended{0};


bool fresh(const Slot &s, uint64_t now) { return s.bs > 0 && now - s.at < kCacheMs; }

// Joins a measurement aside that has ended. Under g_mu.
void reap(Slot &s) {
  if (s.thread == nullptr || s.running) return;
  os_thread_wait(s.thread, -1, NULL);
  os_thread_exit(s.thread);
  s.thread = nullptr;
}

void free_url(Slot &s) {
  if (s.url == nullptr) return;
  libpwd_wipe(s.url, strlen(s.url));
  os_free(s.url);
  s.url = nullptr;
}

// The slot for key: its own, else a free one, else the oldest not measuring.
// NULL when all are measuring. Under g_mu.
Slot *slot_for(const std::string &key) {
  Slot *pick = nullptr;
  for (Slot &s : g_slots) {
    if (s.key == key) return &s;
    if (s.running) continue;
    if (pick == nullptr || s.key.empty() || (!pick->key.empty() && s.at < pick->at)) pick = &s;
  }
  return pick;
}

void cache_put(const char *url, int bs) {
  const std::string key = sd_route_key(url);
  std::lock_guard<std::mutex> lock(g_mu);
  Slot *s = slot_for(key);
  if (s == nullptr || s->running) return;
  reap(*s);
  s->key = key;
  s->bs = bs;
  s->at = os_monotonic_ms();
}

// A probe of the measurement aside, none once it winds down.
struct AsideProbe {
  kmsd_cli_ctx_t *c;
  net_abort_hook_t *wind_down;
};

int aside_probe(void *arg) {
  const AsideProbe *p = static_cast<const AsideProbe *>(arg);
  if (net_abort_hook_fired(p->wind_down, 0)) return -1;
  return kmsd_cli_rtt_probe(p->c);
}

// The thread of a measurement aside: its own connection (login, codec,
// information; no probe of its own), the three probes, the result into
// the slot. The connection ends with the exit request unless a step was cut
// off: the daemon then logs a session that broke off only when one did.
int measure_aside(void *arg) {
  Slot *s = static_cast<Slot *>(arg);
  char *url = nullptr;
  uint32_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    url = s->url;
    s->url = nullptr;
    gen = s->gen;
  }
  vperror_t err;
  memset(&err, 0, sizeof(err));
  kmsd_cli_ctx_t *c = nullptr;
  if (url != nullptr) c = kmsd_cli_connect_imp(url, &s->stop, SD_CONNECT_LOGIN | SD_CONNECT_NO_PROBE, &err);
  if (url != nullptr) {
    libpwd_wipe(url, strlen(url));
    os_free(url);
  }
  double rtt_ms = 0;
  int bs = -1;
  if (c != nullptr) {
    AsideProbe probe{c, &s->wind_down};
    bs = net_measure_rtt_bs_hook(aside_probe, &probe, kGapMs, &s->wind_down, &rtt_ms);
    if (kmsd_cli_stopped(c))
      kmsd_cli_free(c);
    else
      kmsd_cli_exit(c);
  }
  if (bs > 0)
    SDCLI_LOG(LOG2_DBG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt_ms);
  else
    SDCLI_LOG(LOG2_DBG, "the round trip measured aside failed, the first probe's block size stays: %s\n",
              vperror_str(&err));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (s->gen == gen) {
      // A failed measurement leaves the first probe's size to the route
      // for the cache's time: no connection of the run tries again.
      s->bs = bs > 0 ? bs : s->first_bs;
      s->at = os_monotonic_ms();
    }
    s->running = false;
  }
  g_ended.fetch_add(1);
  return 0;
}

// Starts the measurement aside for c's route with first_bs as the
// provisional size, or joins the one already running. The measurement's
// number (0: none started) for c to wait on, and its slot.
uint32_t start_aside(kmsd_cli_ctx_t *c, int first_bs, int *slot) {
  const std::string key = sd_route_key(c->url);
  std::lock_guard<std::mutex> lock(g_mu);
  Slot *s = slot_for(key);
  if (s == nullptr) return 0;
  *slot = (int)(s - g_slots);
  if (s->running && s->key == key) return s->gen;
  if (s->running) return 0;
  reap(*s);
  s->url = os_strdup(c->url);
  if (s->url == nullptr) return 0;
  s->key = key;
  s->bs = 0;
  s->first_bs = first_bs;
  s->at = os_monotonic_ms();
  s->gen = ++g_gen == 0 ? ++g_gen : g_gen;
  if (s->wake == nullptr) s->wake = pcond_malloc();
  if (s->wake != nullptr) pcond_reset(s->wake);
  s->stop = net_abort_hook_t{};
  s->stop.wake = s->wake;
  s->wind_down = net_abort_hook_t{};
  s->wind_down.wake = s->wake;
  s->running = true;
  s->thread = os_thread_init("kmsd_rtt", measure_aside, s, 0);
  if (s->thread == nullptr) {
    s->running = false;
    free_url(*s);
    return 0;
  }
  return s->gen;
}

// Joins the running measurement for c's route: its number and its
// provisional size, or 0.
uint32_t running_aside(kmsd_cli_ctx_t *c, int *slot, int *first_bs) {
  const std::string key = sd_route_key(c->url);
  std::lock_guard<std::mutex> lock(g_mu);
  for (Slot &s : g_slots) {
    if (s.running && s.key == key) {
      *slot = (int)(&s - g_slots);
      *first_bs = s.first_bs;
      return s.gen;
    }
  }
  return 0;
}

int cached(const char *url) {
  const uint64_t now = os_monotonic_ms();
  const std::string key = sd_route_key(url);
  std::lock_guard<std::mutex> lock(g_mu);
  for (const Slot &s : g_slots)
    if (fresh(s, now) && s.key == key) return s.bs;
  return 0;
}

}  // namespace

void kmsd_cli_rtt_cache(int on) { g_cache_on.store(on != 0); }

void kmsd_cli_rtt_aside(int on) { g_aside_on.store(on != 0); }

int kmsd_cli_rtt_probe(void *arg) {
  kmsd_cli_ctx_t *c = (kmsd_cli_ctx_t *)arg;
  const int st = cli_file_ioctl(c, 0, KMSD_IOCTL_RTT, NULL, 0);
  kmsd_cli_set_last_error(c, st);
  if (st == KMSD_CLI_OK) return 0;
  // A server without the probe still answers at once: the timing stands.
  if (st == KMSD_CLI_SRV_ERROR && strstr(c->errno_str, "unsupported") != NULL) {
    kmsd_cli_set_last_error(c, KMSD_CLI_OK);
    return 0;
  }
  return -1;
}

int sd_rtt_connect(kmsd_cli_ctx_t *c) {
  const bool cache = g_cache_on.load(std::memory_order_relaxed);
  int bs = cache ? cached(c->url) : 0;
  if (bs > 0) {
    c->block_size = bs;
    SDCLI_LOG(LOG2_DBG, "net_measure_rtt_bs=%d (measured for this URL before)\n", bs);
    return 0;
  }
  double rtt_ms = 0;
  if (!g_aside_on.load(std::memory_order_relaxed)) {
    // Three probes 100 ms apart: a path measured over a moment is not
    // fooled by one burst.
    bs = net_measure_rtt_bs(kmsd_cli_rtt_probe, c, &rtt_ms);
    if (bs < 0) return -1;
    c->block_size = bs;
    if (cache) cache_put(c->url, bs);
    SDCLI_LOG(LOG2_DBG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt_ms);
    return 0;
  }
  // Aside: the connection starts with what one probe says and takes the
  // three probes' size once they are in. The first connection of a route
  // still sends its probe, so a daemon that refuses it is refused at
  // connect as before.
  int slot = 0;
  int first = 0;
  uint32_t gen = running_aside(c, &slot, &first);
  if (gen == 0) {
    const uint64_t t0 = os_monotonic_ms();
    if (kmsd_cli_rtt_probe(c) < 0) return -1;
    rtt_ms = (double)(os_monotonic_ms() - t0);
    first = net_rtt_block_size(rtt_ms);
    gen = start_aside(c, first, &slot);
    SDCLI_LOG(LOG2_DBG, "first probe: block size %d rtt_ms=%0.2f, three more aside\n", first, rtt_ms);
  }
  c->block_size = first;
  c->rtt_wait = gen;
  c->rtt_slot = (uint8_t)slot;
  // One look at the slot at the first chance, whatever ended meanwhile.
  c->rtt_seen = g_ended.load() - 1u;
  return 0;
}

void sd_rtt_adopt_imp(kmsd_cli_ctx_t *c) {
  const uint32_t ended = g_ended.load();
  if (ended == c->rtt_seen) return;
  c->rtt_seen = ended;
  std::lock_guard<std::mutex> lock(g_mu);
  const Slot &s = g_slots[c->rtt_slot % kSlots];
  if (s.gen != c->rtt_wait) {
    c->rtt_wait = 0;  // the slot went to another measurement: keep what we have
    return;
  }
  if (s.running) return;
  if (s.bs > 0 && s.bs != c->block_size) {
    SDCLI_LOG(LOG2_DBG, "block size %d -> %d (measured aside)\n", c->block_size, s.bs);
    c->block_size = s.bs;
  }
  c->rtt_wait = 0;
}

void sd_rtt_stop_all(void) {
  os_thread_t *threads[kSlots] = {};
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (int i = 0; i < kSlots; i++) {
      Slot &s = g_slots[i];
      if (s.running) {
        std::atomic_ref<int32_t>(s.wind_down.aborted).store(1, std::memory_order_relaxed);
        if (s.wake != nullptr) pcond_signal(s.wake);
      }
      threads[i] = s.thread;
      s.thread = nullptr;
    }
  }
  const uint64_t until = os_monotonic_ms() + kWindDownMs;
  for (int i = 0; i < kSlots; i++) {
    os_thread_t *t = threads[i];
    if (t == nullptr) continue;
    const uint64_t now = os_monotonic_ms();
    if (os_thread_wait(t, now < until ? (int)(until - now) : 0, NULL) == -2) {
      // A daemon that does not answer does not hold the end up.
      {
        std::lock_guard<std::mutex> lock(g_mu);
        std::atomic_ref<int32_t>(g_slots[i].stop.aborted).store(1, std::memory_order_relaxed);
        if (g_slots[i].wake != nullptr) pcond_signal(g_slots[i].wake);
      }
      os_thread_wait(t, -1, NULL);
    }
    os_thread_exit(t);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  for (Slot &s : g_slots) free_url(s);
}

std::string sd_route_key(const char *url) {
  std::string u(url);
  const size_t s = u.find("://");
  const size_t q = u.find('?');
  const size_t p = s == std::string::npos ? std::string::npos : u.find('/', s + 3);
  if (p != std::string::npos && (q == std::string::npos || p < q))
    u.erase(p, (q == std::string::npos ? u.size() : q) - p);
  return u;
}
