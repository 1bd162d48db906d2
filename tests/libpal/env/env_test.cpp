/*
 * Checks the environment wrappers by writing a variable through them and reading it back as text,
 * as an int or as a byte size. The tests change the real environment of the process, so each one
 * works on a variable name of its own and unsets it at the end.
 */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_env.h"
#include "support/log_capture.h"

TEST(Env, TypedGettersReadNumbersAndSizes) {
  struct Case {
    const char *value;
    int as_int;
    uint64_t as_size;
  };
  // "256K" is 256 * 1024 = 262144 as a size, but 0 as an int: the suffix spoils the whole number,
  // the leading 256 is not kept. A negative text gives 0 as a size.
  const Case cases[] = {
      {"42", 42, 42},
      {"256K", 0, 262144},
      {"1M", 0, 1048576},
      {"-7", -7, 0},
  };
  LogCapture cap;  // str_atoi logs the texts it refuses
  for (const Case &c : cases) {
    ASSERT_EQ(os_setenv("KMCP_ENV_TEST_TYPED", c.value, 1), 0);
    EXPECT_EQ(os_getenv_int("KMCP_ENV_TEST_TYPED"), c.as_int) << c.value;
    EXPECT_EQ(os_getenv_size("KMCP_ENV_TEST_TYPED"), c.as_size) << c.value;
  }
  ASSERT_EQ(os_unsetenv("KMCP_ENV_TEST_TYPED"), 0);
  // Once unset, the text getter gives null, while the typed getters give 0, the same as for a text
  // they refuse.
  EXPECT_EQ(os_getenv("KMCP_ENV_TEST_TYPED"), nullptr);
  EXPECT_EQ(os_getenv_int("KMCP_ENV_TEST_TYPED"), 0);
  EXPECT_EQ(os_getenv_size("KMCP_ENV_TEST_TYPED"), 0u);
}

TEST(Env, SetenvHonoursOverwrite) {
  ASSERT_EQ(os_setenv("KMCP_ENV_TEST_OW", "first", 1), 0);
  ASSERT_EQ(os_setenv("KMCP_ENV_TEST_OW", "second", 0), 0);
  EXPECT_STREQ(os_getenv("KMCP_ENV_TEST_OW"), "first");
  EXPECT_EQ(os_setenv(nullptr, "x", 1), -1);
  os_unsetenv("KMCP_ENV_TEST_OW");
}

TEST(Env, SetenvFmtFormatsAndOverwrites) {
  ASSERT_EQ(os_setenv("KMCP_ENV_TEST_FMT", "old", 1), 0);
  EXPECT_EQ(os_setenv_fmt("KMCP_ENV_TEST_FMT", "%d-%s", 1234, "x"), 0);
  EXPECT_STREQ(os_getenv("KMCP_ENV_TEST_FMT"), "1234-x");
  os_unsetenv("KMCP_ENV_TEST_FMT");
}

// A text of 256 bytes or more is not set: the variable keeps its value.
TEST(Env, SetenvFmtOverflowFailsAndKeepsTheVariable) {
  ASSERT_EQ(os_setenv("KMCP_ENV_TEST_LONG", "kept", 1), 0);
  LogCapture cap;
  // 255 characters and the ending NUL make 256 bytes, the longest text that still goes through.
  EXPECT_EQ(os_setenv_fmt("KMCP_ENV_TEST_LONG", "%s", std::string(255, 'a').c_str()), 0);
  EXPECT_EQ(std::string(os_getenv("KMCP_ENV_TEST_LONG")), std::string(255, 'a'));
  // Put the short value back, so that the check after the refused call cannot be met by the 255
  // letters.
  ASSERT_EQ(os_setenv("KMCP_ENV_TEST_LONG", "kept", 1), 0);
  EXPECT_EQ(os_setenv_fmt("KMCP_ENV_TEST_LONG", "%s", std::string(256, 'a').c_str()), -1);
  EXPECT_STREQ(os_getenv("KMCP_ENV_TEST_LONG"), "kept");
  EXPECT_FALSE(cap.lines().empty());
  os_unsetenv("KMCP_ENV_TEST_LONG");
}
