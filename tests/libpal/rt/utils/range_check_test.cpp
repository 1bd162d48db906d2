/*
 * Runs var_int_check over a table of values, ranges and fallbacks, and compares both the returned
 * number and the captured log, which holds either one exact line or nothing.
 */
#include "libpal/rt/utils/range_check.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

struct RangeCase {
  int value;
  const char *name;
  int min;
  int max;
  int fix;
  int want;
  const char *log;  // the warning, or "" for none
};

class VarIntCheck : public ::testing::TestWithParam<RangeCase> {};

TEST_P(VarIntCheck, ReplacesAValueOutsideTheRangeByTheFixWithAWarning) {
  const RangeCase p = GetParam();
  LogCapture cap;
  EXPECT_EQ(var_int_check(p.value, p.name, p.min, p.max, p.fix), p.want);
  if (*p.log == '\0') {
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
  } else {
    ASSERT_EQ(cap.lines().size(), 1u) << cap.text();
    EXPECT_EQ(cap.lines()[0], std::string(p.log) + "\n");
  }
}

// Both bounds belong to the range: 1 and 600 pass. With max 0 the value 700 passes too, so there
// is no upper bound. A null name still gets the fix, but no warning: -5 becomes 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarIntCheck,
    ::testing::Values(RangeCase{0, "read_timeout", 1, 600, 15, 15, "[read_timeout]=0 < min=1 fix=15"},
                      RangeCase{700, "read_timeout", 1, 600, 15, 15, "[read_timeout]=700 > max=600 fix=15"},
                      RangeCase{700, "read_timeout", 1, 0, 15, 700, ""},
                      RangeCase{1, "connect_timeout", 1, 600, 6, 1, ""},
                      RangeCase{600, "write_timeout", 1, 600, 8, 600, ""},
                      RangeCase{-5, nullptr, 1, 600, 6, 6, ""}, RangeCase{601, nullptr, 1, 600, 8, 8, ""}));
