// Scope guard over a platform mutex, for code that must hold a lock until
// the end of a block whatever way the block is left.
#pragma once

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
