#include <gtest/gtest.h>

#include <string>

#include "libpal/env/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"
#include "support/log_capture.h"

TEST(StrZz, SplitPointsAtEachStringAndMeasuresTheList) {
  const char zz[] = "a\0bc\0";  // the literal adds the closing NUL
  char *arr[4] = {};
  uint32_t size = 0;
  ASSERT_EQ(str_split_zz(zz, arr, 4, &size), 2);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(arr[0], zz);
  EXPECT_EQ(arr[1], zz + 2);
  EXPECT_STREQ(arr[1], "bc");

  size = 0;
  EXPECT_EQ(str_split_zz(zz, nullptr, 4, &size), 2);
  EXPECT_EQ(size, 6u);

  size = 0;
  EXPECT_EQ(str_split_zz("", arr, 4, &size), 0);
  EXPECT_EQ(size, 1u);
}

TEST(StrZz, MoreStringsThanMaxIsRefusedAndLogged) {
  LogCapture cap;
  const char zz[] = "a\0bc\0";
  char *arr[1] = {};
  EXPECT_EQ(str_split_zz(zz, arr, 1, nullptr), -1);
  EXPECT_TRUE(cap.contains("[a] error: more '0' sep, max_sep=1\n")) << cap.text();
  EXPECT_EQ(str_zz_dup(zz, 1), nullptr);
}

TEST(StrZz, DupCopiesTheWholeList) {
  const char zz[] = "x\0yz\0";
  char *d = str_zz_dup(zz, 8);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d, 6), std::string(zz, 6));
  EXPECT_EQ(str_zz_index(d, "yz"), 1);
  EXPECT_EQ(str_zz_index(d, "y"), -1);
  os_free(d);
}

TEST(StrZz, EndFindsTheDoubleNulWithinTheBound) {
  const char zz[] = {'a', 0, 'b', 0, 0};
  EXPECT_EQ(str_zz_end(zz, sizeof zz), 3);
  EXPECT_EQ(str_zz_end(zz, 4), -1);  // the second NUL lies outside
  const char none[] = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(str_zz_end(none, sizeof none), -1);
}

TEST(StrZzDeathTest, NullListIsAHardAssertion) {
  EXPECT_DEATH(str_split_zz(nullptr, nullptr, 1, nullptr), "expr\\[str!=NULL\\]: assert failed");
}

TEST(StrZz, SpaceAndQuoteClasses) {
  for (int c : {32, 9, 10, 11, 12, 13}) EXPECT_EQ(str_is_space(c), 1) << c;
  for (int c : {0, 8, 14, 97, 0xA0}) EXPECT_EQ(str_is_space(c), 0) << c;
  EXPECT_EQ(str_is_quote('\''), 1);
  EXPECT_EQ(str_is_quote('"'), 1);
  EXPECT_EQ(str_is_quote('`'), 0);
}
