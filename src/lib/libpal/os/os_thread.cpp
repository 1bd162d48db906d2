#include "libpal/os/os_thread.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr unsigned kHandleAlign = sizeof(void *) < 4 ? 4 : sizeof(void *);

void set_flag(uint32_t *flag) {
  uint32_t expected = 0;
  __atomic_compare_exchange_n(flag, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t read_flag(const uint32_t *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }

// Lets go of the record for one party; true when the other party had let go
// already, which makes the caller the one to free it.
bool let_go(os_thread_t *t, uint32_t mine) {
  uint32_t before = __atomic_fetch_or(&t->hand, mine, __ATOMIC_ACQ_REL);
  return (before & ~mine) != 0;
}

// End steps of a thread, also run when the thread is cancelled: unregister
// the name and hand the record over.
void thread_end(void *arg) {
  os_thread_t *t = static_cast<os_thread_t *>(arg);
  os_thread_name_del();
  set_flag(&t->finished);
  if (let_go(t, OS_THREAD_HAND_THREAD)) os_free_align(t);
}

size_t stack_size_for(uint32_t asked) {
  if (asked != 0) return asked;
  uint64_t env = os_getenv_size("KM_THREAD_STACK_SIZE");
  if (env == 0) return OS_THREAD_STACK_DEFAULT;
  PAL_LOG(LOG2_VERB, "KM_ENV_STACK_SIZE=%d", (int)env);
  // A size this platform cannot hold leaves the library's default stack.
  return env > SIZE_MAX ? 0 : (size_t)env;
}

}  // namespace

void *os_thread_proc(void *start) {
  os_thread_start_t *s = static_cast<os_thread_start_t *>(start);
  os_thread_fn_t fn = s->fn;
  void *arg = s->arg;
  os_thread_t *t = s->handle;
  char name[sizeof(s->name)];
  memcpy(name, s->name, sizeof(name));
  // Freed before the first cancellation point, and the end steps armed
  // before the name is registered, so a cancelled thread leaks neither.
  os_free(s);

  int result = 0;
  pthread_cleanup_push(thread_end, t);
  os_thread_name_set(name);
  result = fn(arg);
  pthread_cleanup_pop(1);
  return (void *)(intptr_t)result;
}

namespace {

// Starts fn(arg) with the attributes attr (stack set by the caller).
os_thread_t *start_thread(const char *name, os_thread_fn_t fn, void *arg, const void *mask, pthread_attr_t *attr) {
  PL_ASSERT(name!=NULL);
  PL_ASSERT_TXT(fn != NULL, "func!=NULL");

  os_thread_start_t *s = static_cast<os_thread_start_t *>(os_malloc0(sizeof(os_thread_start_t)));
  if (s == NULL) return NULL;
  str_safecopy(s->name, sizeof(s->name), name);
  s->fn = fn;
  s->arg = arg;
  if (mask != NULL) memcpy(s->mask, mask, sizeof(s->mask));

  os_thread_t *t = static_cast<os_thread_t *>(os_malloc0_align(sizeof(os_thread_t), kHandleAlign));
  if (t == NULL) {
    os_free(s);
    return NULL;
  }
  s->handle = t;

  int r = pthread_create(&t->tid, attr, os_thread_proc, s);
  if (r != 0) {
    errno = r;  // the library reports through its result, the log appends errno's text
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "pthread_create name:%s error: ", name);
    os_free_align(t);
    os_free(s);
    return NULL;
  }
  return t;
}

size_t page_size(void) {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? (size_t)page : 4096u;
}

}  // namespace

os_thread_t *os_thread_init2(const char *name, os_thread_fn_t fn, void *arg, uint32_t stack_size,
                             const void *mask) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = stack_size_for(stack_size);
  if (stack != 0) pthread_attr_setstacksize(&attr, stack);  // a refusal keeps the default stack
  os_thread_t *t = start_thread(name, fn, arg, mask, &attr);
  pthread_attr_destroy(&attr);
  return t;
}

os_thread_t *os_thread_init_on(const char *name, os_thread_fn_t fn, void *arg, void *stack, size_t size) {
  PL_CHK_ASSERT(stack != NULL && size != 0, NULL);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  os_thread_t *t = NULL;
  const int r = pthread_attr_setstack(&attr, stack, size);
  if (r == 0) {
    t = start_thread(name, fn, arg, NULL, &attr);
  } else {
    errno = r;
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "pthread_attr_setstack name:%s size:%u error: ", name, (unsigned)size);
  }
  pthread_attr_destroy(&attr);
  return t;
}

void *os_thread_stack_new(size_t size) {
  const size_t page = page_size();
  if (size == 0 || size > SIZE_MAX - 2 * page) return NULL;
  size = (size + page - 1) / page * page;
  void *map = mmap(NULL, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return NULL;
  // Stacks grow down: the page below faults on an overflow instead of
  // running into whatever lies there.
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, size + page);
    return NULL;
  }
  return static_cast<char *>(map) + page;
}

void os_thread_stack_free(void *stack, size_t size) {
  if (stack == NULL || size == 0) return;
  const size_t page = page_size();
  size = (size + page - 1) / page * page;
  munmap(static_cast<char *>(stack) - page, size + page);
}

os_thread_t *os_thread_init(const char *name, os_thread_fn_t fn, void *arg, uint32_t stack_size) {
  return os_thread_init2(name, fn, arg, stack_size, NULL);
}

int os_thread_wait(os_thread_t *t, int ms, int *ret) {
  if (read_flag(&t->detached)) {
    if (ret != NULL) *ret = 0;
    return 0;
  }
  // A blocking join: the caller resumes as soon as the thread has ended,
  // not at the next tick of a polling loop.
  void *result = NULL;
  int r;
  if (ms < 0) {
    r = pthread_join(t->tid, &result);
  } else {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    r = pthread_timedjoin_np(t->tid, &result, &until);
    // A thread past its function counts as finished while the system still
    // ends it: the join that remains is short, and a wait must not report a
    // finished thread as still running.
    if (r == ETIMEDOUT) {
      if (!read_flag(&t->finished)) return -2;
      r = pthread_join(t->tid, &result);
    }
  }
  if (r != 0) {
    PAL_LOG(LOG2_WARN, "pthread_join ret=%d failed", r);
    pthread_detach(t->tid);
    set_flag(&t->detached);
    return -1;
  }
  set_flag(&t->detached);
  if (ret != NULL) *ret = (int)(intptr_t)result;
  return 0;
}

int os_thread_exit(os_thread_t *t) {
  if (!read_flag(&t->detached)) {
    pthread_detach(t->tid);
    set_flag(&t->detached);
  }
  if (let_go(t, OS_THREAD_HAND_OWNER)) {
    os_free_align(t);
    return 0;
  }
  return -1;
}

int os_thread_kill(os_thread_t *t) {
  // Once joined, the library's id may already name another thread.
  if (read_flag(&t->detached) && read_flag(&t->finished)) return -1;
  return pthread_cancel(t->tid) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread_t *t, int ms, int *ret) {
  int r = os_thread_wait(t, ms, ret);
  if (r == -2) {
    PAL_LOG(LOG2_WARN | LOG2_NO_SHELL, "a thread still runs after %d ms: cancelled\n", ms);
    os_thread_kill(t);
    // Joined, the thread's end steps are over: nothing of it runs when the
    // caller frees what it used.
    if (os_thread_wait(t, OS_THREAD_CANCEL_WAIT_MS, NULL) == 0) {
      r = -2;
    } else {
      PAL_LOG(LOG2_ERR | LOG2_NO_SHELL, "a cancelled thread still runs after %d ms more: its data stays allocated\n",
              OS_THREAD_CANCEL_WAIT_MS);
      r = -3;
    }
  }
  os_thread_exit(t);
  return r;
}
