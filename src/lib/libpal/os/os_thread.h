// Named threads. Every thread of the program starts here, so that it is
// registered in the thread-name registry for as long as its function runs.
//
// Handle ownership: the creator (or whoever it hands the handle to) owns the
// handle and is the only caller of wait, kill and exit on it. The handle is
// freed exactly once, by the second of two parties to let go of it: the
// owner through os_thread_exit, or the thread when its function returns.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

typedef int (*os_thread_fn_t)(void *arg);

typedef struct os_thread_s {
  pthread_t tid;
  uint32_t detached;  // joined or detached: the library's handle is spent
  uint32_t finished;  // the thread's function has returned (or it was cancelled)
  uint32_t hand;      // OS_THREAD_HAND_* bits: who has let go of this record
} os_thread_t;

// Bits of `hand`, each set once by one atomic or; the party whose or finds
// the other bit already set frees the record.
#define OS_THREAD_HAND_OWNER 0x1u
#define OS_THREAD_HAND_THREAD 0x2u

typedef struct os_thread_start_s {
  char name[256];
  uint8_t mask[8];  // copy of the creator's 8-byte mask; not acted on
  os_thread_fn_t fn;
  void *arg;
  os_thread_t *handle;
} os_thread_start_t;

// Stack size of threads created without one, and without
// KM_THREAD_STACK_SIZE in the environment.
#define OS_THREAD_STACK_DEFAULT 0x40000u

// Starts `fn(arg)` on a new joinable thread registered as `name`; returns its
// handle, or NULL. `name` and `fn` must not be NULL (hard assertion).
// stack_size 0 takes KM_THREAD_STACK_SIZE (a size text) when it is set and
// not 0, else 256 KiB. `mask` is NULL or 8 bytes handed to the thread.
os_thread_t *os_thread_init2(const char *name, os_thread_fn_t fn, void *arg, uint32_t stack_size,
                             const void *mask);
os_thread_t *os_thread_init(const char *name, os_thread_fn_t fn, void *arg, uint32_t stack_size);

// A stack for os_thread_init_on: size bytes (rounded up to whole pages)
// above a guard page that faults on an overflow; NULL when it cannot be
// mapped. Freed with os_thread_stack_free(stack, size), with the same size,
// once no thread runs on it. Any thread.
void *os_thread_stack_new(size_t size);
void os_thread_stack_free(void *stack, size_t size);
// os_thread_init on the caller's stack (from os_thread_stack_new, size
// bytes), which must stay mapped until the thread is joined. The C library
// gives a stack of its own back to the system page by page as the thread
// ends; a caller's stack stays as it is, with the pages the thread used, for
// the next thread the caller starts on it. NULL when the thread does not
// start (the stack stays the caller's); a NULL stack or size 0 is a soft
// assertion.
os_thread_t *os_thread_init_on(const char *name, os_thread_fn_t fn, void *arg, void *stack, size_t size);

// Joins the thread once it has ended: 0 with fn's result in *ret (when ret is
// not NULL), -2 when ms passed first (nothing changes), -1 when the join
// failed (the thread is then detached). ms negative waits without a limit.
// On a handle already joined or detached: 0 at once, *ret = 0.
int os_thread_wait(os_thread_t *t, int ms, int *ret);

// Releases the handle: 0 when it was freed here, -1 when the thread still
// runs and frees it itself when it ends. The caller must not touch t again.
int os_thread_exit(os_thread_t *t);

// Asks the library to cancel the thread: 0 or -1. A cancelled thread still
// unregisters its name and takes part in the release of its handle.
int os_thread_kill(os_thread_t *t);

// How long os_thread_wait_kill_exit waits for a thread it has cancelled.
#define OS_THREAD_CANCEL_WAIT_MS 1000

// The stop of last resort: os_thread_wait for ms; a thread still running
// then is cancelled (logged) and waited for up to OS_THREAD_CANCEL_WAIT_MS
// more. A cancel acts only at a cancellation point outside every platform
// mutex (see mutex_lock), so it never leaves one held. The handle is
// released in every case. Returns 0 when the thread ended in time (fn's
// result in *ret), -2 when it ended only after the cancel, -1 when the join
// failed, -3 when the cancelled thread still runs (busy outside any
// cancellation point, or inside a section that cannot be cancelled): it
// frees its handle itself when it ends. After -1 or -3 (see
// os_thread_may_run) the thread may still use what it was given: the caller
// must leave that allocated. ms negative waits without a limit and never
// cancels.
int os_thread_wait_kill_exit(os_thread_t *t, int ms, int *ret);

// True for a result of os_thread_wait_kill_exit after which the thread may
// still run.
static inline int os_thread_may_run(int r) { return r == -1 || r == -3; }

// First routine of every new thread (not called by users); owns and frees
// the start block.
void *os_thread_proc(void *start);
