/*
 * Checks the speed display by counting into it and then looking at its fields, its texts or the
 * line it draws on standard error. Time is simulated by moving the display's stored timestamps
 * back instead of sleeping, so speeds are compared with some tolerance where the real clock has a
 * part in them. Display owns the object under test; a test that ends it early sets ss to null so
 * that it is not ended twice.
 */
#include "libpal/rt/utils/progress.h"

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// What fn writes to standard error.
std::string Stderr(const std::function<void()> &fn) {
  TempDir dir;
  std::string path = dir / "err";
  // Flushed before the switch so that earlier output stays out of the capture.
  fflush(stderr);
  // Redirects the descriptor and not just the stream, so output that bypasses stdio is captured
  // too. The duplicate is what brings the old target back.
  int saved = dup(2);
  FILE *f = fopen(path.c_str(), "w");
  dup2(fileno(f), 2);
  fn();
  // Must come before descriptor 2 is restored, otherwise text still buffered would go to the real
  // standard error.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(f);
  return ReadFile(path);
}

struct Display {
  speed_show_t *ss;
  explicit Display(int mode, uint64_t total = 0, const char *suffix = nullptr) {
    speed_show_param_t p{mode, total, suffix};
    ss = speed_show_init(&p);
    EXPECT_NE(ss, nullptr);
  }
  ~Display() {
    // Ending a display that has drawn a line prints once more, so the output is captured and
    // thrown away.
    if (ss != nullptr) Stderr([&] { speed_show_exit(ss); });
  }
  // Moves the last computation one second back, as if a second had passed.
  void Age(uint64_t ms = 1000) {
    ss->last_time -= ms;
    // The start moves along with the last computation, so the average sees the same extra second
    // as the current speed.
    ss->start -= ms;
  }
};

}  // namespace

TEST(SpeedShow, ModeZeroMeansBytesAndTheParametersAreKept) {
  const char *suffix = " tail";
  Display d(0, 77, suffix);
  EXPECT_EQ(d.ss->mode, SPEED_SHOW_BYTES);
  EXPECT_EQ(d.ss->total, 77u);
  // Compares pointers, not text: the suffix is not copied and has to outlive the display.
  EXPECT_EQ(d.ss->suffix, suffix);
  EXPECT_EQ(d.ss->done, 0u);
}

TEST(SpeedShow, LowestAndHighestFollowTheSpeedOfEachSecond) {
  Display d(SPEED_SHOW_BYTES);
  for (uint64_t n : {1000u, 3000u, 2000u}) {
    speed_show_count(d.ss, n);
    d.Age();
  }
  EXPECT_EQ(d.ss->done, 6000u);
  // The slack of about five percent absorbs the real milliseconds that pass between the calls on
  // top of each simulated second.
  EXPECT_NEAR(d.ss->min_speed, 1000, 50);
  EXPECT_NEAR(d.ss->max_speed, 3000, 150);
  EXPECT_NEAR(d.ss->now_speed, 2000, 100);
  EXPECT_NEAR(d.ss->avg_speed, 3000, 150);  // 6000 bytes, the last two seconds after the first count
}

TEST(SpeedShow, CountsWithinOneSecondKeepTheLastComputedSpeeds) {
  Display d(SPEED_SHOW_BYTES);
  speed_show_count(d.ss, 100);  // the first count computes
  // Raises the total to 300 but falls within the same second, so the speeds stay at the 100
  // computed by the first count.
  speed_show_count(d.ss, 200);
  EXPECT_EQ(d.ss->done, 300u);
  EXPECT_EQ(d.ss->now_speed, 100.0);
  EXPECT_STREQ(speed_show_summary(d.ss), "all=300bytes (300) avg=100B/S min=100B/S max=100B/S");
  EXPECT_STREQ(speed_show_now_text(d.ss), "100B/S");
  EXPECT_STREQ(speed_show_max_text(d.ss), "100B/S");
  EXPECT_STREQ(speed_show_avg_text(d.ss), "100B/S");
  // Once more than two seconds have passed without a computation, the current speed is shown as 0
  // and not as the stale 100.
  d.ss->last_time -= 2001;
  EXPECT_STREQ(speed_show_now_text(d.ss), "0");
}

TEST(SpeedShow, AbsoluteCountsIgnoreValuesGoingBack) {
  Display d(SPEED_SHOW_ABS);
  speed_show_count(d.ss, 10);
  speed_show_count(d.ss, 50);
  speed_show_count(d.ss, 30);  // stale
  EXPECT_EQ(d.ss->done, 50u);
  d.Age();
  speed_show_count(d.ss, 60);
  EXPECT_EQ(d.ss->done, 60u);
  // The difference is taken from the last computation, when the count was 10. The later 50 came
  // within the same second and did not move that baseline.
  EXPECT_NEAR(d.ss->now_speed, 50, 3);  // 10 -> 60 in one second
  EXPECT_STREQ(speed_show_summary(d.ss), "");
  EXPECT_STREQ(speed_show_max_text(d.ss), "");  // this mode leaves it alone
}

struct LineCase {
  const char *name;
  int mode;
  uint64_t total;
  uint64_t count;
  const char *line;
};

class SpeedShowLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SpeedShowLine, FlushDrawsTheModesLine) {
  const LineCase p = GetParam();
  Display d(p.mode, p.total);
  speed_show_count(d.ss, p.count);  // computes: the speed of this second is the count
  std::string out = Stderr([&] { speed_show_flush(d.ss); });
  EXPECT_EQ(out, p.line);
}

// Nothing is counted between the count and the flush, so the lines show a current speed of 0. In
// "bar", 500 of 1000 fills 25 of the 50 cells; without a total there is no percentage and the bar
// is drawn full.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedShowLine,
    ::testing::Values(
        LineCase{"bytes", SPEED_SHOW_BYTES, 1000, 512, "\r51.20% all=512bytes (512) avg=512B/S now=0B/S"},
        LineCase{"bytes_no_total", SPEED_SHOW_BYTES, 0, 2048, "\rall=2048bytes (2.0K) avg=2.0KB/S now=0B/S"},
        LineCase{"bytes_done", SPEED_SHOW_BYTES, 100, 100, "\r100% all=100bytes (100) avg=100B/S now=0B/S"},
        LineCase{"items", SPEED_SHOW_ITEMS, 0, 12500, "\rall=12500 (1.25 W) speed=0 B/S (0 B)"},
        LineCase{"bar", SPEED_SHOW_BAR, 1000, 500,
                 "\r1000 0B/S [=========================                         ] 50.00% "},
        LineCase{"bar_no_total", SPEED_SHOW_BAR, 0, 500,
                 "\r0 0B/S [==================================================] "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SpeedShow, UpdateDrawsOncePerSecondWithSuffixAndPadsShorterLines) {
  Display d(SPEED_SHOW_ITEMS, 0, " |");
  std::string out = Stderr([&] {
    speed_show_update(d.ss, 5);
    speed_show_update(d.ss, 5);  // same second: no line
  });
  EXPECT_EQ(out, "\rall=5 (5 B) speed=5 B/S (5 B) |");
  // Pretends the previous line was 60 characters long. The next, shorter line must be padded with
  // blanks to that length, or the tail of the old one would stay on the terminal.
  d.ss->line_len = 60;
  out = Stderr([&] { speed_show_flush(d.ss); });
  // The speed depends on the clock; the shape does not.
  ASSERT_EQ(out.size(), 60u) << out;
  EXPECT_EQ(out.rfind("\rall=10 (10 B) speed=", 0), 0u) << out;
  std::string trimmed = out.substr(0, out.find_last_not_of(' ') + 1);
  EXPECT_LT(trimmed.size(), 60u);
  EXPECT_EQ(trimmed.substr(trimmed.size() - 2), " |") << out;
  // Ending a drawn line redraws it and closes it with a newline.
  out = Stderr([&] { speed_show_exit(d.ss); });
  d.ss = nullptr;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.front(), '\r');
}

TEST(SpeedShow, ExitWithoutADrawnLineWritesNothing) {
  Display d(SPEED_SHOW_BYTES);
  speed_show_count(d.ss, 100);
  std::string out = Stderr([&] { speed_show_exit(d.ss); });
  d.ss = nullptr;
  EXPECT_EQ(out, "");
  speed_show_exit(nullptr);
}

TEST(SpeedShow, CountsFromSeveralThreadsAreAllKept) {
  Display d(SPEED_SHOW_BYTES);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) speed_show_count(d.ss, 3);
    });
  for (auto &t : threads) t.join();
  // 4 threads * 5000 counts * 3 = 60000. An unsynchronized addition could lose updates and end
  // lower.
  EXPECT_EQ(d.ss->done, 60000u);
}

TEST(SpeedShow, UnknownModeEndsTheProcessWhenDrawing) {
  speed_show_param_t p{9, 0, nullptr};
  speed_show_t *ss = speed_show_init(&p);
  ASSERT_NE(ss, nullptr);
  speed_show_count(ss, 1);  // counting alone is fine
  // The death check runs the statement in a child process, so ss is still alive here and must be
  // released. No line was drawn in this process, so ending it does not reach the drawing code.
  EXPECT_DEATH(speed_show_flush(ss), "");
  speed_show_exit(ss);
}
