/*
 * Runs tables of numbers through the rate and count formatters and compares the text they hand
 * back with the exact string expected. A last test checks what the caller's buffer holds when the
 * text is too long for it.
 */
#include "libpal/string/str_utf.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

struct RateCase {
  double rate;
  const char *text;
};

class StrFmtRate : public ::testing::TestWithParam<RateCase> {};

// A unit gives way only above its power of 1024, so 1024 stays "1024B/S" while 2048 becomes
// "2.0KB/S". The decimals grow from none for B to three for GB.
TEST_P(StrFmtRate, PicksTheBinaryUnitAboveEachPowerOf1024) {
  char buf[32];
  EXPECT_STREQ(str_fmt_rate(GetParam().rate, buf, sizeof(buf)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrFmtRate,
                         ::testing::Values(RateCase{0, "0B/S"}, RateCase{1024, "1024B/S"}, RateCase{2048, "2.0KB/S"},
                                           RateCase{1048576, "1024.0KB/S"}, RateCase{1572864, "1.50MB/S"},
                                           RateCase{1073741824.0, "1024.00MB/S"},
                                           RateCase{3221225472.0, "3.000GB/S"}));

struct CountCase {
  uint64_t n;
  const char *text;
};

class StrFmtCount : public ::testing::TestWithParam<CountCase> {};

// The unit is picked before rounding: 9999 / 1000 = 9.999 prints as "10.00 Q", not as a W value.
TEST_P(StrFmtCount, UsesThousandsTensOfThousandsAndHundredsOfMillions) {
  char buf[32];
  EXPECT_STREQ(str_fmt_count(GetParam().n, buf, sizeof(buf)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrFmtCount,
                         ::testing::Values(CountCase{0, "0 B"}, CountCase{999, "999 B"}, CountCase{1000, "1.00 Q"},
                                           CountCase{9999, "10.00 Q"}, CountCase{12500, "1.25 W"},
                                           CountCase{99999999, "10000.00 W"}, CountCase{250000000, "2.50 Y"}));

// "3.000GB/S" needs 10 bytes and "2.50 Y" needs 7, so neither fits in 5.
TEST(StrFmtRate, TextThatDoesNotFitLeavesTheBufferEmpty) {
  LogCapture cap;
  char buf[5] = "xxxx";
  EXPECT_STREQ(str_fmt_rate(3221225472.0, buf, sizeof(buf)), "");
  EXPECT_STREQ(str_fmt_count(250000000, buf, sizeof(buf)), "");
}
