#include <gtest/gtest.h>

#include "libpal/env/mutex_guard.h"

TEST(MutexGuard, HoldsTheMutexUntilTheScopeEnds) {
  pl_mutex_t *m = mutex_malloc();
  ASSERT_NE(m, nullptr);
  {
    MutexGuard g(m);
    EXPECT_EQ(mutex_trylock(m), 0);  // held by the guard
  }
  EXPECT_EQ(mutex_trylock(m), 1);  // released on the way out
  mutex_unlock(m);
  mutex_free(m);
}

TEST(MutexGuard, NullMutexIsNoLock) {
  MutexGuard outer(nullptr);
  MutexGuard inner(nullptr);  // would deadlock if NULL were a real lock
  SUCCEED();
}
