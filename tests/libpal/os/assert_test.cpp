#include <gtest/gtest.h>

#include "libpal/os/os_assert.h"
#include "support/log_capture.h"

static int checked(const char *name) {
  PL_CHK_ASSERT(name != NULL, -1);
  return 0;
}

TEST(Assert, SoftAssertionLogsTheExpressionAndTheStackThenReturns) {
  LogCapture cap;
  EXPECT_EQ(checked(nullptr), -1);
  ASSERT_EQ(cap.lines().size(), 2u) << cap.text();
  EXPECT_EQ(cap.lines()[0], "expr[name != NULL]: chk_assert failed\n");
  EXPECT_EQ(cap.lines()[1], "[release no stack info]\n");
  EXPECT_EQ(checked("x"), 0);
}

TEST(Assert, PanicFamilyEntriesTakeNoAction) {
  EXPECT_EQ(os_panic_noop(), 0);
  EXPECT_EQ(os_panic_identity(5), 5);
}

TEST(AssertDeathTest, HardAssertionNeverReturns) {
  EXPECT_DEATH({ PL_ASSERT_TXT(1 == 2, "one==two"); }, "expr\\[one==two\\]: assert failed");
}
