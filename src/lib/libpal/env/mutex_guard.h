// Scope guards for critical sections: a platform mutex held until the end of
// a block whatever way the block is left, and a block no cancel can cut.
#pragma once

#include <pthread.h>

#include "libpal/env/pl_alloc.h"

// Takes m with mutex_lock on construction and releases it with mutex_unlock
// when the scope ends. A NULL m is an object without a lock: both calls do
// nothing, so optional locks go through the same code. The guard owns
// nothing but the hold; the mutex must outlive it. Neither copied nor moved:
// one guard, one hold, on the thread that made it.
class MutexGuard {
 public:
  explicit MutexGuard(pl_mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~MutexGuard() { mutex_unlock(m_); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  pl_mutex_t *m_;
};

// Turns cancellation of the calling thread off for the scope and restores
// the state it had when the scope ends. For a section that holds a lock of
// another kind (a static pthread mutex, a library's own) across a call that
// could be a cancellation point: a thread cancelled there would leave the
// lock held. The platform's own mutexes do this by themselves.
class CancelOffGuard {
 public:
  CancelOffGuard() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
  ~CancelOffGuard() { pthread_setcancelstate(before_, nullptr); }
  CancelOffGuard(const CancelOffGuard &) = delete;
  CancelOffGuard &operator=(const CancelOffGuard &) = delete;

 private:
  int before_ = PTHREAD_CANCEL_ENABLE;
};
