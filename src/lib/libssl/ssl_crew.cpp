// Helper threads of one direction's records: a fork and join per batch.
#include "libssl/ssl_crew.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "libpal/os/os_sysinfo.h"

struct ssl_crew_s {
  const ssl_keys_t *keys = nullptr;
  int out = 0;
  uint32_t width = 1;    // threads asked for, the owner included
  uint32_t started = 0;  // helpers running
  bool tried = false;    // the helpers were started (or failed to)
  std::mutex mu;
  std::condition_variable go;    // a batch is there, or stop
  std::condition_variable done;  // the last helper left a batch
  uint64_t round = 0;            // batches handed out so far
  uint32_t busy = 0;             // helpers still in the current batch
  bool stop = false;
  bool solo = false;  // the batch started runs on the owner alone, in the finish
  ssl_crew_fn fn = nullptr;
  void *job = nullptr;
  uint32_t n = 0;
  std::atomic<uint32_t> next{0};  // the next record of the batch to take
  ssl_aead_t aead[SSL_CREW_MAX];  // [0] is the owner's
  std::thread threads[SSL_CREW_MAX - 1];
};

namespace {

void take_records(ssl_crew_t *crew, ssl_aead_t *a) {
  for (;;) {
    const uint32_t i = crew->next.fetch_add(1);
    if (i >= crew->n) return;
    crew->fn(crew->job, a, i);
  }
}

void helper_main(ssl_crew_t *crew, uint32_t slot) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(crew->mu);
  for (;;) {
    crew->go.wait(lk, [&] { return crew->stop || crew->round != seen; });
    if (crew->stop) return;
    seen = crew->round;
    lk.unlock();
    take_records(crew, &crew->aead[slot]);
    lk.lock();
    if (--crew->busy == 0) crew->done.notify_one();
  }
}

// Each helper's cipher state is set up before its thread starts; a helper
// that cannot start leaves the crew smaller.
void start_helpers(ssl_crew_t *crew) {
  crew->tried = true;
  for (uint32_t h = 1; h < crew->width; h++) {
    if (ssl_aead_init(&crew->aead[h], crew->keys, crew->out) != 0) {
      ssl_aead_free(&crew->aead[h]);
      return;
    }
    try {
      crew->threads[h - 1] = std::thread(helper_main, crew, h);
    } catch (...) {
      ssl_aead_free(&crew->aead[h]);
      return;
    }
    crew->started++;
  }
}

}  // namespace

namespace {
std::atomic<uint32_t> g_width{0};
}  // namespace

void ssl_crew_set_width(uint32_t width) { g_width.store(width > SSL_CREW_MAX ? SSL_CREW_MAX : width); }

uint32_t ssl_crew_width(void) {
  const uint32_t set = g_width.load();
  if (set != 0) return set;
  const int usable = os_get_cpu_usable();
  const uint32_t w = usable > 1 ? (uint32_t)(usable - 1) : 1;
  return w < SSL_CREW_MAX ? w : SSL_CREW_MAX;
}

ssl_crew_t *ssl_crew_new(const ssl_keys_t *keys, int out, uint32_t width) {
  if (keys == nullptr || width == 0) return nullptr;
  ssl_crew_t *crew = new (std::nothrow) ssl_crew_t;
  if (crew == nullptr) return nullptr;
  crew->keys = keys;
  crew->out = out;
  crew->width = width < SSL_CREW_MAX ? width : SSL_CREW_MAX;
  if (ssl_aead_init(&crew->aead[0], keys, out) != 0) {
    ssl_aead_free(&crew->aead[0]);
    delete crew;
    return nullptr;
  }
  return crew;
}

void ssl_crew_free(ssl_crew_t *crew) {
  if (crew == nullptr) return;
  {
    std::lock_guard<std::mutex> g(crew->mu);
    crew->stop = true;
    crew->go.notify_all();
  }
  for (uint32_t h = 0; h < crew->started; h++) {
    crew->threads[h].join();
    ssl_aead_free(&crew->aead[h + 1]);
  }
  ssl_aead_free(&crew->aead[0]);
  delete crew;
}

uint32_t ssl_crew_threads(const ssl_crew_t *crew) { return 1 + crew->started; }

ssl_aead_t *ssl_crew_own(ssl_crew_t *crew) { return &crew->aead[0]; }

void ssl_crew_start(ssl_crew_t *crew, uint32_t n, ssl_crew_fn fn, void *job) {
  if (n > 1 && !crew->tried) start_helpers(crew);
  crew->solo = n <= 1 || crew->started == 0;
  if (crew->solo) {
    // Only the owner reads these until the finish.
    crew->fn = fn;
    crew->job = job;
    crew->n = n;
    return;
  }
  std::lock_guard<std::mutex> g(crew->mu);
  crew->fn = fn;
  crew->job = job;
  crew->n = n;
  crew->next.store(0);
  crew->busy = crew->started;
  crew->round++;
  crew->go.notify_all();
}

void ssl_crew_finish(ssl_crew_t *crew) {
  if (crew->solo) {
    for (uint32_t i = 0; i < crew->n; i++) crew->fn(crew->job, &crew->aead[0], i);
    crew->n = 0;
    return;
  }
  take_records(crew, &crew->aead[0]);
  std::unique_lock<std::mutex> lk(crew->mu);
  crew->done.wait(lk, [crew] { return crew->busy == 0; });
}

void ssl_crew_run(ssl_crew_t *crew, uint32_t n, ssl_crew_fn fn, void *job) {
  ssl_crew_start(crew, n, fn, job);
  ssl_crew_finish(crew);
}
