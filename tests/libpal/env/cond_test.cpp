/*
 * Tests the event type pcond_t: a signal stays pending until one wait takes it or a reset drops
 * it, and a wait returns 0 for a signal and -2 for a timeout. Tests with threads sleep briefly so
 * that the waiters are likely to be blocked before the signal comes.
 */
#include <stdint.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/env/cond.h"
#include "libpal/env/pl_alloc.h"

namespace {

// Frees the event even when a failed ASSERT leaves the test early.
struct EventGuard {
  pcond_t *c = pcond_malloc();
  ~EventGuard() { pcond_free(c); }
};

}  // namespace

TEST(Pcond, PendingSignalIsTakenWithoutWaitingAndOnlyOnce) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  EXPECT_EQ(pcond_signal(e.c), 0);
  EXPECT_EQ(pcond_signal(e.c), 0);  // a second signal before the wait counts as one
  EXPECT_EQ(pcond_wait(e.c, 0), 0);
  EXPECT_EQ(pcond_wait(e.c, 0), -2);
}

TEST(Pcond, ResetDropsThePendingSignal) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  pcond_signal(e.c);
  EXPECT_EQ(pcond_reset(e.c), 0);
  EXPECT_EQ(pcond_wait(e.c, 0), -2);
}

TEST(Pcond, NonBlockingTimeoutsReturnAtOnce) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  // Negative values other than -1 behave like 0: one look at the event, no waiting.
  for (int ms : {0, -2, -1000}) {
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(pcond_wait(e.c, ms), -2) << ms;
    EXPECT_LT(os_monotonic_ms() - t0, 1000u) << ms;
  }
  pcond_signal(e.c);
  EXPECT_EQ(pcond_wait(e.c, -7), 0);
}

TEST(Pcond, TimedWaitLastsAboutItsTimeout) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(pcond_wait(e.c, 50), -2);
  uint64_t took = os_monotonic_ms() - t0;
  EXPECT_GE(took, 49u);
  EXPECT_LT(took, 5000u);
}

TEST(Pcond, UnlimitedWaitEndsWithTheSignal) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  // Starts at 1, which differs from both results seen in these tests.
  std::atomic<int> result{1};
  std::thread waiter([&] { result = pcond_wait(e.c, -1); });
  os_msleep(30);
  pcond_signal(e.c);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(pcond_wait(e.c, 0), -2);
}

TEST(Pcond, OneSignalReleasesExactlyOneOfTwoWaiters) {
  EventGuard e;
  ASSERT_NE(e.c, nullptr);
  std::atomic<int> taken{0}, timed_out{0};
  auto wait = [&] {
    // The time limit lets the waiter that gets no signal finish, so both joins return.
    int r = pcond_wait(e.c, 1500);
    if (r == 0) taken++;
    if (r == -2) timed_out++;
  };
  std::thread a(wait), b(wait);
  os_msleep(50);
  pcond_signal(e.c);
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(Pcond, BootTimeLiesBeforeNow) {
  int64_t boot = os_get_boot_time();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, os_time_sec());
}
