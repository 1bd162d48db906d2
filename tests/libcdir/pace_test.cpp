// The run's rate limit: one clock that every thread moving data books its
// bytes on, a stop that cuts a wait short, and the step a paced path moves
// between two bookings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "libcdir/cdir_run.h"

namespace {

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Threads that each book their own bytes share the one rate: three threads
// of 100 KiB each at 300 KiB/s take about a second together, where three
// limiters of their own would let them through in a third of it.
TEST(Pace, ThreadsShareOneRate) {
  cdir_run_state_t run{};
  run.pace_limit = 300 * 1024;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) EXPECT_EQ(cdir_pace(&run, 4096), 0);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_GE(MsSince(start), 900) << "300 KiB at 300 KiB/s";
}

// Time spent without data earns no more than a 64th of a second of credit:
// bytes booked after a pause wait nearly their full worth, so a burst after
// an idle spell stays at the rate.
TEST(Pace, AnIdleSpellEarnsNoCredit) {
  cdir_run_state_t run{};
  run.pace_limit = 1024 * 1024;
  EXPECT_EQ(cdir_pace(&run, 64 * 1024), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cdir_pace(&run, 512 * 1024), 0);
  EXPECT_GE(MsSince(start), 450) << "512 KiB at 1 MiB/s after a pause";
}

// A stop asked for while a booking waits ends the wait within a slice of
// it, with -1; a run without a limit, or nothing booked, waits for nothing.
TEST(Pace, AStopCutsTheWaitShortAndNoLimitNeverWaits) {
  cdir_run_state_t run{};
  run.pace_limit = 1024;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.user_stop.store(1);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cdir_pace(&run, 1024 * 1024), -1) << "a stopped wait says so";
  EXPECT_LT(MsSince(start), 5000) << "1 MiB at 1 KiB/s would take 17 minutes";
  stopper.join();

  cdir_run_state_t free_run{};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(cdir_pace(&free_run, 1ull << 40), 0);
  free_run.pace_limit = 1024;
  EXPECT_EQ(cdir_pace(&free_run, 0), 0);
  EXPECT_LT(MsSince(start), 250);
}

TEST(Pace, StepIsASixtyFourthOfASecondAtTheLimit) {
  const struct {
    uint64_t limit;
    uint32_t want;
    uint32_t step;
  } cases[] = {
      {0, 2u << 20, 2u << 20},           // no limit: what the path asks
      {1u << 20, 2u << 20, 16u << 10},   // 1 MiB/s: 16 KiB
      {1000, 2u << 20, 4096},            // never below 4 KiB
      {200u << 20, 2u << 20, 2u << 20},  // never above what is asked
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    cdir_run_state_t run{};
    run.pace_limit = c.limit;
    EXPECT_EQ(cdir_pace_step(&run, c.want), c.step);
  }
}

}  // namespace
