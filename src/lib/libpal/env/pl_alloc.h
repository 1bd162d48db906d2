// Process basics: the replaceable allocator, aligned blocks, mutexes, clocks
// and deadlines, sleeps, thread and process ids.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <time.h>

// ---- Allocation ---------------------------------------------------------
// Every allocation of the system goes through these three hooks, so a block
// from os_malloc is released with os_free and never with the system free.
typedef void (*pl_free_proc_t)(void *p);
typedef void *(*pl_realloc_proc_t)(void *p, unsigned size);
typedef void *(*pl_malloc_proc_t)(unsigned size);

typedef struct pl_malloc_hooks_s {
  pl_free_proc_t free;
  pl_realloc_proc_t realloc;
  pl_malloc_proc_t malloc;
} pl_malloc_hooks_t;

extern pl_malloc_hooks_t g_pl_malloc_hooks;

// Installs all three hooks; each must be non-NULL (hard assertion). Any
// thread, also while others allocate: each hook is swapped atomically, and a
// call already under way finishes through the hook it started with (so a
// block must be freed by a hook that can take it). Read the hooks with
// __atomic_load_n, write them only through this call.
void pl_malloc_init(pl_malloc_proc_t m, pl_realloc_proc_t r, pl_free_proc_t f);

// The default hooks: the system allocator, logging (and dumping the stack)
// when it returns NULL.
void *_malloc(unsigned size);
void *_realloc(void *p, unsigned size);
void _free(void *p);

void *os_malloc(unsigned size);
void *os_realloc(void *p, unsigned size);
void os_free(void *p);

// Has the system allocator keep freed blocks of megabytes for the next
// request instead of handing them back to the system at once: a program
// that moves data through fresh megabyte buffers otherwise pays a page fault
// per page of each one. Once, at start-up; nothing where the C library has
// no such setting.
void pl_malloc_keep_big_blocks(void);
void *os_malloc0(unsigned size);
// n * size zero-filled bytes; NULL when the product does not fit 32 bits.
void *os_calloc(unsigned n, unsigned size);
// Logs that it cannot clear the extension, then reallocates.
void *os_realloc0(void *p, unsigned size);
// Reallocates and zero-fills the bytes from old_size up to new_size.
void *os_realloc_zero(void *p, unsigned old_size, unsigned new_size);
void *os_memdup(const void *src, unsigned len);
char *os_strdup(const char *s);
char *os_strdup_empty(void);
unsigned os_strnlen(const char *s, unsigned max);
char *os_strndup(const char *s, unsigned max);
int os_vsnprintf(char *buf, unsigned size, const char *fmt, va_list ap);

typedef void *(*os_alloc_proc_t)(unsigned size);
typedef void *(*os_alloc_ctx_proc_t)(void *ctx, unsigned size);
// Formats into a new block from `alloc` (called as alloc(ctx, size) when ctx
// is not NULL, else as alloc(size)); returns the length or -1.
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *alloc, void *alloc_ctx);
int os_vasprintf(char **out, const char *fmt, va_list ap);
int os_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Aligned blocks: align is a power of two (another value is a soft
// assertion and gives NULL).
// Release only with os_free_align.
void *os_malloc_align(unsigned size, unsigned align);
void *os_malloc0_align(unsigned size, unsigned align);
void os_free_align(void *p);

// ---- Mutexes --------------------------------------------------------------
// A NULL handle means "no locking wanted": lock and unlock of NULL do nothing.
//
// A thread holding one of these mutexes cannot be cancelled: its first lock
// turns cancellation off and its last unlock restores the state it had, so a
// cancel that comes meanwhile acts at the first cancellation point after the
// thread has let go of every lock (a lock left held by a cancelled thread
// would stop every later user of it for ever). Lock and unlock on the same
// thread; an unlock on a thread that holds none changes no state.
typedef pthread_mutex_t pl_mutex_t;

pl_mutex_t *mutex_malloc(void);
void mutex_free(pl_mutex_t *m);
int mutex_lock(pl_mutex_t *m);     // 1 locked; 0 NULL or failure
int mutex_unlock(pl_mutex_t *m);   // 1 unlocked; 0 NULL or failure
int mutex_trylock(pl_mutex_t *m);  // 1 taken; 0 busy, failure or NULL
int mutex_init(pl_mutex_t *m);
void mutex_destroy(pl_mutex_t *m);

// ---- Clocks and deadlines -------------------------------------------------
typedef struct os_timespec_s {
  int64_t sec;
  int32_t nsec;
} os_timespec_t;

typedef struct os_timeval_s {
  int64_t sec;
  int32_t usec;
} os_timeval_t;

#define OS_CLOCK_REALTIME 0
#define OS_CLOCK_MONOTONIC 1

void os_clock_gettime(int clock_id, os_timespec_t *out);
void os_time_now(os_timespec_t *out);
int64_t os_time_sec(void);
int os_gettimeofday(os_timeval_t *out);
// Adds ms (>= 0, or -1 for "no limit"); returns the new seconds.
int64_t os_timespec_add_ms(os_timespec_t *t, int64_t ms);
// Absolute real-time deadline now + ms for timed waits; -1 is the farthest
// instant the record can hold.
void os_timespec_after_ms(struct timespec *out, int ms);
uint64_t os_monotonic_ns(void);
uint64_t os_monotonic_ms(void);
uint64_t os_monotonic_us(void);
uint64_t os_uptime_ms(void);

// ---- Sleeps, ids and signals ------------------------------------------------
void os_msleep(unsigned ms);  // (unsigned)-1 sleeps for ever
void os_sleep(int sec);       // -1 sleeps for ever
void os_sleep_f(double sec);
void os_usleep(unsigned us);
void os_sched_yield(void);
// Kernel id of the calling thread: one system call per thread, cached after
// (a forked child asks again). Any thread.
int os_gettid(void);
int os_getpid(void);
int os_socket_init_env(void);  // SIGPIPE ignored; returns 1
int pl_log_exit(void);         // closes the default log context; returns 1
