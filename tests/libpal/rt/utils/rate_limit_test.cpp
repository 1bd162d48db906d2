#include "libpal/rt/utils/rate_limit.h"

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"

namespace {

// Milliseconds one speed_limit call takes, with the last call `ago_ms` back.
uint64_t TimeCall(uint64_t limit, uint64_t ago_ms, int bytes) {
  speed_limit_t sl{};
  sl.limit = limit;
  speed_limit_init(&sl);
  sl.last -= ago_ms;
  uint64_t t0 = os_monotonic_ms();
  speed_limit(&sl, bytes);
  uint64_t t1 = os_monotonic_ms();
  // Re-armed at the end of the call, after any sleep: `last` lies between
  // the start and the return, and no earlier than the sleep's end.
  EXPECT_LE(sl.last, t1);
  EXPECT_GE(sl.last, t0);
  EXPECT_LE(t1 - sl.last, (t1 - t0) / 2 + 50);
  return t1 - t0;
}

}  // namespace

// The sleep is (rate / limit - 1) x elapsed with a truncated quotient: only a
// rate of twice the limit or more sleeps. Bounds are generous on purpose: a
// loaded machine (or an emulator) stretches the 200 ms between setting `last`
// and the call, which lowers the quotient. 1000 bytes against 1000 B/s sleep
// (floor(1 / e) - 1) x e for an elapsed e, at least 333 ms for any e up to
// half a second (a quotient of exactly 3 would drop to 2 x 0.2 s at 201 ms).
TEST(SpeedLimit, SleepsWholeMultiplesOfTheElapsedTimeOnly) {
  // 5000 B/s against 1000: (5 - 1) x 0.2 s.
  uint64_t slept = TimeCall(1000, 200, 1000);
  EXPECT_GE(slept, 300u);
  EXPECT_LT(slept, 3000u);
  // 1500 B/s against 1000: quotient 1, no sleep (an exact limiter would take 500 ms).
  EXPECT_LT(TimeCall(1000, 1000, 1500), 250u);
  // Below the limit.
  EXPECT_LT(TimeCall(1000, 1000, 10), 250u);
}

TEST(SpeedLimit, ZeroLimitNeverSleeps) {
  EXPECT_LT(TimeCall(0, 0, 1 << 30), 250u);
  EXPECT_LT(TimeCall(0, 1, 1 << 30), 250u);
}

// Chunks that arrive within the same clock millisecond still pay for their
// bytes, so a loop of fast chunks cannot outrun the limit.
TEST(SpeedLimit, ChunksFasterThanTheClockAreStillLimited) {
  speed_limit_t sl{};
  sl.limit = 100000;  // 1000 bytes are worth 10 ms
  speed_limit_init(&sl);
  uint64_t t0 = os_monotonic_ms();
  for (int i = 0; i < 20; i++) speed_limit(&sl, 1000);
  uint64_t took = os_monotonic_ms() - t0;
  EXPECT_GE(took, 150u);
  EXPECT_LT(took, 5000u);
}

// Bytes written elsewhere at once are worth bytes / limit, less what has
// passed since the last call; a stop request cuts the wait short.
TEST(SpeedLimitWait, SleepsWhatTheBytesAreWorthAtTheLimit) {
  struct Case {
    const char *what;
    uint64_t limit;
    uint64_t ago_ms;
    uint64_t bytes;
    bool stop;
    uint64_t min_ms;
    uint64_t max_ms;
    int result;
  } cases[] = {
      {"worth 300 ms", 1000000, 0, 300000, false, 280, 2000, 0},
      {"worth 300 ms, 200 ms of them passed", 1000000, 200, 300000, false, 80, 1500, 0},
      {"worth less than has passed", 1000000, 500, 300000, false, 0, 100, 0},
      {"no limit", 0, 0, 1u << 30, false, 0, 100, 0},
      {"no bytes", 1000, 0, 0, false, 0, 100, 0},
      {"stopped", 1000, 0, 1u << 30, true, 0, 500, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    speed_limit_t sl{};
    sl.limit = c.limit;
    speed_limit_init(&sl);
    sl.last -= c.ago_ms;
    int asked = 0;
    auto stop = [](void *user) { return ++*static_cast<int *>(user) > 1 ? 1 : 0; };
    const uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(speed_limit_wait(&sl, c.bytes, c.stop ? +stop : nullptr, &asked), c.result);
    const uint64_t took = os_monotonic_ms() - t0;
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    EXPECT_GE(sl.last, t0 + c.min_ms);
  }
}
