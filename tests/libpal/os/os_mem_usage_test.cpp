/*
 * Checks the memory-usage throttle from its arithmetic up to calls that really sleep. The percent,
 * throttle and meminfo functions are fed tables of numbers and texts, while
 * os_mem_check_usage_sleep runs against a fake measurement installed through
 * os_mem_set_usage_proc. The fake returns g_usage and counts its calls in g_measured; its guard
 * sets both, so a test builds the guard before its first check. The last test asks the real
 * machine instead.
 */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_mem_usage.h"
#include "libpal/string/str_size.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

struct ThrottleCase {
  int usage;
  int threshold;
  int ms;
};

// The expected sleeps fit 200 ms plus twice the square of the excess, held at 2000: 109 against 80
// is 29 over, so 200 + 2 * 841 = 1882, and 30 over gives exactly 2000. INT32_MAX against 1 must
// also end at the cap, although the square of that excess does not fit in an int.
TEST(OsMemUsage, ThrottleSleepGrowsWithTheSquareOfTheExcess) {
  const ThrottleCase cases[] = {
      {79, 80, 0},     {80, 80, 200},   {90, 80, 400},   {100, 80, 1000}, {109, 80, 1882},
      {110, 80, 2000}, {150, 80, 2000}, {0, 1, 0},       {1, 1, 200},     {INT32_MAX, 1, 2000},
  };
  for (const ThrottleCase &c : cases)
    EXPECT_EQ(os_mem_throttle_ms(c.usage, c.threshold), c.ms) << c.usage << " vs " << c.threshold;
}

int g_usage = 0;
int g_measured = 0;
int FakeUsage() {
  g_measured++;
  return g_usage;
}

// Puts the real measurement back when a test ends.
struct FakeUsageGuard {
  explicit FakeUsageGuard(int usage) {
    g_usage = usage;
    g_measured = 0;
    os_mem_set_usage_proc(FakeUsage);
  }
  ~FakeUsageGuard() { os_mem_set_usage_proc(nullptr); }
};

// Zero and negative settings are replaced in the caller's own record, which also carries the time
// of the last check from one call to the next. Usage 10 is under the default threshold of 80, so
// no call here sleeps.
TEST(OsMemUsage, ZeroRecordGetsDefaultsAndMeasuresOncePerInterval) {
  FakeUsageGuard fake(10);
  os_mem_usage_cfg_t cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.reserved = 77;
  os_mem_check_usage_sleep(&cfg);
  EXPECT_EQ(cfg.threshold_pct, 80);
  EXPECT_EQ(cfg.check_ms, 500);
  EXPECT_EQ(cfg.log_ms, 15000);
  EXPECT_EQ(cfg.reserved, 77);
  EXPECT_EQ(g_measured, 1);
  EXPECT_NE(cfg.last_check_ms, 0u);
  os_mem_check_usage_sleep(&cfg);
  EXPECT_EQ(g_measured, 1);  // within 500 ms of the first

  cfg.last_check_ms -= 500;  // the interval has passed
  os_mem_check_usage_sleep(&cfg);
  EXPECT_EQ(g_measured, 2);

  os_mem_usage_cfg_t negative = {-5, -1, 0, 0, 0, 0};
  os_mem_check_usage_sleep(&negative);
  EXPECT_EQ(negative.threshold_pct, 80);
  EXPECT_EQ(negative.check_ms, 500);
  EXPECT_EQ(negative.log_ms, 15000);
}

TEST(OsMemUsage, ThrottleSleepsAtTheThresholdAndLogsOncePerLogInterval) {
  FakeUsageGuard fake(30);
  LogCapture cap(LOG2_DBG);
  // With check_ms at 1, the 200 ms sleep of the first call outlasts the interval, so the second
  // call measures again. A log_ms of 0 becomes 15000, which keeps that second sleep out of the
  // log.
  os_mem_usage_cfg_t cfg = {30, 1, 0, 0, 0, 0};
  uint64_t t0 = os_monotonic_ms();
  os_mem_check_usage_sleep(&cfg);
  // The bound is 5 ms under the nominal 200 to allow for timer rounding.
  EXPECT_GE(os_monotonic_ms() - t0, 195u);
  EXPECT_TRUE(cap.contains("mem_usage=30% sleep 200 ms ...")) << cap.text();
  EXPECT_NE(cfg.last_log_ms, 0u);
  cap.clear();
  g_usage = 31;
  t0 = os_monotonic_ms();
  os_mem_check_usage_sleep(&cfg);
  EXPECT_GE(os_monotonic_ms() - t0, 195u);
  EXPECT_EQ(g_measured, 2);
  EXPECT_TRUE(cap.lines().empty()) << cap.text();  // within 15 s of the last record
}

struct PctCase {
  uint64_t total;
  uint64_t avail;
  int pct;
};

// The percentage is cut, not rounded: 2 of 3 used is 66. A total of 0 gives 0 instead of a
// division by zero, more available than total counts as nothing used, and the UINT64_MAX rows
// would overflow a plain used * 100.
TEST(OsMemUsage, UsagePercentOfTotalAndAvailable) {
  const PctCase cases[] = {
      {0, 0, 0},     {0, 5, 0},      {100, 100, 0}, {100, 150, 0},
      {100, 25, 75}, {100, 0, 100},  {3, 1, 66},    {UINT64_MAX, 0, 100},
      {UINT64_MAX, UINT64_MAX / 2, 50},
  };
  for (const PctCase &c : cases) EXPECT_EQ(os_mem_usage_pct(c.total, c.avail), c.pct) << c.total << " " << c.avail;
}

struct MeminfoCase {
  const char *name;
  const char *text;  // nullptr: no file
  uint64_t bytes;
};

// Values are in kB and come back as bytes, with 0 for anything unreadable. 18014398509481985 is
// 2^54 + 1, so shifting it left by 10 would wrap to 1024; the reader must answer 0 instead.
TEST(OsMemUsage, AvailableMemoryFromMeminfo) {
  const MeminfoCase cases[] = {
      {"usual", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    123456 kB\n", 123456ull << 10},
      {"no line", "MemTotal:       16000000 kB\nMemFree:  100 kB\n", 0},
      {"not a number", "MemAvailable:   lots kB\n", 0},
      {"truncated", "MemTotal: 1 kB\nMemAvailable:", 0},
      {"no unit, no newline", "MemAvailable: 7", 7ull << 10},
      {"value past 64 bits", "MemAvailable: 99999999999999999999999 kB\n", 0},
      {"value that would wrap", "MemAvailable: 18014398509481985 kB\n", 0},
      {"empty file", "", 0},
      {"no file", nullptr, 0},
  };
  for (const MeminfoCase &c : cases) {
    TempDir dir;
    if (c.text) WriteFile(dir / "meminfo", c.text);
    EXPECT_EQ(os_mem_get_avail_at((dir / "meminfo").c_str()), c.bytes) << c.name;
  }
  // A line longer than the 256-byte reader buffer does not hide the key.
  TempDir dir;
  WriteFile(dir / "meminfo", "Junk: " + std::string(600, 'x') + "\nMemAvailable: 5 kB\n");
  EXPECT_EQ(os_mem_get_avail_at((dir / "meminfo").c_str()), 5ull << 10);
  // Nor does a piece of a long line that happens to start with the key.
  std::string tricky(255, 'y');
  // A 256-byte buffer takes 255 characters and a terminator, so the second piece of this line
  // begins exactly at the key.
  tricky += "MemAvailable: 9 kB\nMemAvailable: 6 kB\n";
  WriteFile(dir / "meminfo", tricky);
  EXPECT_EQ(os_mem_get_avail_at((dir / "meminfo").c_str()), 6ull << 10);
}

// The percentage is the drop from the base, taken before the base is lowered: 50 against 100 gives
// 50.0 and leaves a base of 50. A value above the base gives 0 and keeps it, and a base of 0 gives
// 0.
TEST(OsMemUsage, PercentSinceBaseLowersAStaleBase) {
  os_pct_base_t r = {50, 0};
  EXPECT_EQ(os_pct_since_base(&r), 0.0);
  r = {50, 100};
  EXPECT_DOUBLE_EQ(os_pct_since_base(&r), 50.0);
  EXPECT_EQ(r.base, 50u);
  r = {150, 100};
  EXPECT_DOUBLE_EQ(os_pct_since_base(&r), 0.0);
  EXPECT_EQ(r.base, 100u);
  r = {0, 3};
  EXPECT_DOUBLE_EQ(os_pct_since_base(&r), 100.0);
}

TEST(OsMemUsage, RealMachineAnswers) {
  mem_init();
  const uint64_t total = os_mem_get_total();
  EXPECT_GT(total, 0u);
  EXPECT_EQ(total, mem_phys_bytes);
  const uint64_t avail = os_mem_get_avail();
  EXPECT_GT(avail, 0u);
  const int usage = os_mem_get_usage();
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  const std::string want = std::string(str_fmt_size_static(mem_phys_bytes, 0)) + " PS=" +
                           std::to_string(mem_pagesize);
  EXPECT_EQ(std::string(os_mem_info_str()), want);
}

}  // namespace
