#include "libpal/env/pl_alloc.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "libpal/os/os_assert.h"

// ---- Allocation ---------------------------------------------------------

void *_malloc(unsigned size) {
  void *p = malloc(size);
  if (p == NULL) {
    pl_log_printf(LOG2_ERR, "pal", __FILE__, __LINE__, "_malloc", "size=%u malloc failed\n", size);
    pl_dump_stack();
  }
  return p;
}

void *_realloc(void *p, unsigned size) {
  // The system realloc frees the block for size 0 and returns NULL, which
  // callers would take for a failure that left the old block valid.
  void *n = realloc(p, size != 0 ? size : 1);
  if (n == NULL) {
    PAL_LOG(LOG2_ERR, "ptr=%p size=%u realloc failed\n", p, size);
    pl_dump_stack();
  }
  return n;
}

void _free(void *p) { free(p); }

pl_malloc_hooks_t g_pl_malloc_hooks = {_free, _realloc, _malloc};

namespace {

// Each hook is one pointer read and written atomically: hooks may be swapped
// while other threads allocate, and each call then goes through either the
// old or the new one.
template <typename Proc>
Proc hook(Proc *slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

}  // namespace

void pl_malloc_init(pl_malloc_proc_t m, pl_realloc_proc_t r, pl_free_proc_t f) {
  PL_ASSERT_TXT(m != NULL, "m!=NULL");
  PL_ASSERT_TXT(r != NULL, "r!=NULL");
  PL_ASSERT_TXT(f != NULL, "f!=NULL");
  __atomic_store_n(&g_pl_malloc_hooks.malloc, m, __ATOMIC_RELEASE);
  __atomic_store_n(&g_pl_malloc_hooks.realloc, r, __ATOMIC_RELEASE);
  __atomic_store_n(&g_pl_malloc_hooks.free, f, __ATOMIC_RELEASE);
}

void *os_malloc(unsigned size) { return hook(&g_pl_malloc_hooks.malloc)(size); }
void *os_realloc(void *p, unsigned size) { return hook(&g_pl_malloc_hooks.realloc)(p, size); }
void os_free(void *p) { hook(&g_pl_malloc_hooks.free)(p); }

void *os_malloc0(unsigned size) {
  // With the system allocator, calloc hands out fresh pages untouched: a
  // large zeroed buffer then costs no resident memory until it is used.
  if (hook(&g_pl_malloc_hooks.malloc) == _malloc) {
    void *p = calloc(1, size != 0 ? size : 1);
    if (p == NULL) {
      pl_log_printf(LOG2_ERR, "pal", __FILE__, __LINE__, "_malloc", "size=%u malloc failed\n", size);
      pl_dump_stack();
    }
    return p;
  }
  void *p = os_malloc(size);
  if (p != NULL) memset(p, 0, size);
  return p;
}

void *os_calloc(unsigned n, unsigned size) {
  // A product that wraps 32 bits would hand out a block smaller than asked.
  if (size != 0 && n > UINT_MAX / size) {
    PAL_LOG(LOG2_ERR, "n=%u size=%u calloc overflow\n", n, size);
    return NULL;
  }
  return os_malloc0(n * size);
}

void *os_realloc0(void *p, unsigned size) {
  PAL_LOG(LOG2_ERR, "_realloc not support extend mem clear 0");
  return hook(&g_pl_malloc_hooks.realloc)(p, size);
}

void *os_realloc_zero(void *p, unsigned old_size, unsigned new_size) {
  char *n = static_cast<char *>(hook(&g_pl_malloc_hooks.realloc)(p, new_size));
  if (n != NULL && old_size < new_size) memset(n + old_size, 0, new_size - old_size);
  return n;
}

void *os_memdup(const void *src, unsigned len) {
  void *p = os_malloc(len);
  if (p != NULL && len != 0) memcpy(p, src, len);
  return p;
}

char *os_strdup(const char *s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  if (n >= 0x2000000) {
    PAL_LOG(LOG2_ERR, "len=%d, str is too long, may invalid", (int)n);
    pl_dump_stack();
  }
  char *p = static_cast<char *>(os_malloc((unsigned)n));
  if (p != NULL) memcpy(p, s, n);
  return p;
}

char *os_strdup_empty(void) { return os_strdup(""); }

unsigned os_strnlen(const char *s, unsigned max) { return (unsigned)strnlen(s, max); }

char *os_strndup(const char *s, unsigned max) {
  unsigned n = os_strnlen(s, max);
  char *p = static_cast<char *>(os_malloc(n + 1));
  if (p != NULL) {
    memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

int os_vsnprintf(char *buf, unsigned size, const char *fmt, va_list ap) {
  return vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *alloc, void *alloc_ctx) {
  *out = NULL;
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(NULL, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) {
    PAL_LOG(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  char *p;
  if (alloc_ctx != NULL)
    p = static_cast<char *>(reinterpret_cast<os_alloc_ctx_proc_t>(alloc)(alloc_ctx, (unsigned)n + 1));
  else
    p = static_cast<char *>(reinterpret_cast<os_alloc_proc_t>(alloc)((unsigned)n + 1));
  if (p == NULL) return -1;
  va_copy(ap2, ap);
  int m = vsnprintf(p, (size_t)n + 1, fmt, ap2);
  va_end(ap2);
  if (m < 0) {
    PAL_LOG(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    // A block of a caller's pool stays in that pool until the pool is
    // cleared; only a plain os_malloc block would be lost here.
    if (alloc_ctx == NULL && alloc == reinterpret_cast<void *>(&os_malloc)) os_free(p);
    return -1;
  }
  *out = p;
  return m;
}

int os_vasprintf(char **out, const char *fmt, va_list ap) {
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void *>(&os_malloc), NULL);
}

int os_asprintf(char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}

void *os_malloc_align(unsigned size, unsigned align) {
  // A zero or non-power-of-two alignment would make the mask below point
  // outside the raw block.
  PL_CHK_ASSERT(align!=0 && (align & (align - 1))==0, NULL);
  const uintptr_t extra = align + sizeof(void *) - 1;
  if (size > UINT_MAX - extra) return NULL;
  char *raw = static_cast<char *>(os_malloc((unsigned)(size + extra)));
  if (raw == NULL) return NULL;
  uintptr_t a = ((uintptr_t)raw + extra) & ~(uintptr_t)(align - 1);
  memcpy(reinterpret_cast<char *>(a) - sizeof(void *), &raw, sizeof(void *));
  return reinterpret_cast<void *>(a);
}

void *os_malloc0_align(unsigned size, unsigned align) {
  void *p = os_malloc_align(size, align);
  if (p != NULL) memset(p, 0, size);
  return p;
}

void os_free_align(void *p) {
  if (p == NULL) return;
  void *raw;
  memcpy(&raw, static_cast<char *>(p) - sizeof(void *), sizeof(void *));
  os_free(raw);
}

// ---- Mutexes --------------------------------------------------------------

pl_mutex_t *mutex_malloc(void) {
  pl_mutex_t *m = static_cast<pl_mutex_t *>(os_malloc_align(sizeof(pl_mutex_t), sizeof(void *) < 4 ? 4 : sizeof(void *)));
  if (m != NULL) pthread_mutex_init(m, NULL);
  return m;
}

void mutex_free(pl_mutex_t *m) {
  if (m == NULL) return;
  pthread_mutex_destroy(m);
  os_free_align(m);
}

namespace {

// Locks this thread holds, and its cancellation state before the first.
thread_local int t_held = 0;
thread_local int t_cancel_before = PTHREAD_CANCEL_ENABLE;

// Turned off before the lock is asked for: a cancel acting between the take
// and the count would leave the lock held.
void held_add(void) {
  if (t_held++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_cancel_before);
}

void held_drop(void) {
  if (t_held > 0 && --t_held == 0) pthread_setcancelstate(t_cancel_before, NULL);
}

}  // namespace

int mutex_lock(pl_mutex_t *m) {
  if (m == NULL) return 0;
  held_add();
  if (pthread_mutex_lock(m) == 0) return 1;
  held_drop();
  return 0;
}

int mutex_unlock(pl_mutex_t *m) {
  if (m == NULL || pthread_mutex_unlock(m) != 0) return 0;
  held_drop();
  return 1;
}

int mutex_trylock(pl_mutex_t *m) {
  if (m == NULL) return 0;
  held_add();
  if (pthread_mutex_trylock(m) == 0) return 1;
  held_drop();
  return 0;
}
int mutex_init(pl_mutex_t *m) {
  pthread_mutex_init(m, NULL);
  return 0;
}
void mutex_destroy(pl_mutex_t *m) { pthread_mutex_destroy(m); }

// ---- Clocks and deadlines -------------------------------------------------

void os_clock_gettime(int clock_id, os_timespec_t *out) {
  struct timespec ts;
  clock_gettime(clock_id == OS_CLOCK_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  out->sec = (int64_t)ts.tv_sec;
  out->nsec = (int32_t)ts.tv_nsec;
}

void os_time_now(os_timespec_t *out) { os_clock_gettime(OS_CLOCK_REALTIME, out); }

int64_t os_time_sec(void) {
  os_timespec_t t;
  os_time_now(&t);
  return t.sec;
}

int os_gettimeofday(os_timeval_t *out) {
  os_timespec_t t;
  os_time_now(&t);
  out->sec = t.sec;
  out->usec = t.nsec / 1000;
  return 1;
}

int64_t os_timespec_add_ms(os_timespec_t *t, int64_t ms) {
  if (ms == -1) {
    t->sec = INT64_MAX;
    t->nsec = 0;
    return t->sec;
  }
  uint32_t ns = (uint32_t)((ms % 1000) * 1000000 + t->nsec);
  if (ns >= 1000000000u) {
    t->nsec = (int32_t)(ns - 1000000000u);
    t->sec += 1;
  } else {
    t->nsec = (int32_t)ns;
  }
  t->sec += ms / 1000;
  return t->sec;
}

void os_timespec_after_ms(struct timespec *out, int ms) {
  if (ms == -1) {
    // The farthest instant time_t can hold: the wait is never cut short.
    out->tv_sec = (time_t)(((uint64_t)1 << (sizeof(time_t) * 8 - 1)) - 1);
    out->tv_nsec = 0;
    return;
  }
  os_timespec_t t;
  os_time_now(&t);
  os_timespec_add_ms(&t, (int64_t)ms);
  out->tv_sec = (time_t)t.sec;
  out->tv_nsec = t.nsec;
}

uint64_t os_monotonic_ns(void) {
  os_timespec_t t;
  os_clock_gettime(OS_CLOCK_MONOTONIC, &t);
  return (uint64_t)t.sec * 1000000000ull + (uint64_t)t.nsec;
}

uint64_t os_monotonic_ms(void) { return (uint64_t)((double)os_monotonic_ns() / 1000000.0); }
uint64_t os_monotonic_us(void) { return (uint64_t)((double)os_monotonic_ns() / 1000.0); }

uint64_t os_uptime_ms(void) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  // 64-bit product: a 32-bit one would wrap after 49.7 days of uptime.
  return (uint64_t)si.uptime * 1000ull;
}

// ---- Sleeps, ids and signals ------------------------------------------------

void os_msleep(unsigned ms) {
  if (ms == (unsigned)-1) {
    for (;;) pause();
  }
  if (ms >= 1000) sleep(ms / 1000);
  usleep((ms % 1000) * 1000);
}

void os_sleep(int sec) {
  if (sec == -1) os_msleep((unsigned)-1);
  os_msleep((unsigned)sec * 1000u);
}

void os_sleep_f(double sec) {
  int s = (int)sec;
  int ms = (int)((sec - s) * 1000.0);
  if (s != 0) os_sleep(s);
  os_msleep((unsigned)ms);
}

void os_usleep(unsigned us) { usleep(us); }
void os_sched_yield(void) { sched_yield(); }
namespace {

// Kernel id of the calling thread, asked once per thread. A forked child
// runs on a thread of its own id but inherits the cached one, so fork
// clears it.
thread_local int t_tid = 0;
void forget_tid_in_child() { t_tid = 0; }

}  // namespace

int os_gettid(void) {
  static const bool at_fork = pthread_atfork(nullptr, nullptr, forget_tid_in_child) == 0;
  (void)at_fork;
  if (t_tid == 0) t_tid = (int)syscall(SYS_gettid);
  return t_tid;
}
int os_getpid(void) { return (int)getpid(); }

int os_socket_init_env(void) {
  signal(SIGPIPE, SIG_IGN);
  return 1;
}

int pl_log_exit(void) {
  pl_log_close();
  return 1;
}

void pl_malloc_keep_big_blocks(void) {
#ifdef __GLIBC__
  // Blocks below the mapping threshold come from the heap and are reused;
  // the heap's top is given back only past the trim threshold.
  mallopt(M_MMAP_THRESHOLD, (int)(4u * 1024 * 1024 * sizeof(long)));
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}
