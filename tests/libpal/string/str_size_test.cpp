/*
 * Checks the parsing of size texts into byte counts and the formatting of sizes and durations into
 * text. Parsing multiplies a leading number by the factors of its unit letters and answers refused
 * input with 0. The formatters write into a buffer passed with its size, apart from one form that
 * uses storage belonging to the calling thread. Tables of input and expected text cover the unit
 * boundaries, rounding and the largest 64-bit value.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/string/str_size.h"
#include "support/log_capture.h"

// A bare unit letter is a power of 1024, and a following B or D makes it a power of 1000, while B
// alone is 512. Repeated units multiply: "2kk" is 2 * 1024 * 1024. Fractions of a byte are
// dropped, so 0.3 * 1024 = 307.2 gives 307. A blank after the unit disables it, leaving 1 for "1K
// ". 20000P exceeds 64 bits and is held at UINT64_MAX.
TEST(StrParseSize, AcceptedTexts) {
  struct Case {
    const char *text;
    uint64_t want;
  };
  const Case cases[] = {
      {"4096", 4096},       {"1.5K", 1536},       {"1k", 1024},         {"1KB", 1000},
      {"1kb", 1000},        {"1kB", 1000},        {"2M", 2097152},      {"2m", 2097152},
      {"2MB", 2000000},     {"1B", 512},          {"1b", 512},          {"3w", 6},
      {"7c", 7},            {"0.3k", 307},        {"1e3", 1000},        {"10 K", 10240},
      {"1K ", 1},           {"2kk", 2097152},     {"1G", 1ULL << 30},   {"1gd", 1000000000},
      {"1T", 1ULL << 40},   {"1TB", 1000000000000ULL},                  {"1P", 1ULL << 50},
      {"20000P", UINT64_MAX},                     {"0x10", 16},         {".5K", 512},
      {"0", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(str_parse_size(c.text), c.want) << c.text;
}

// A refused text and a real "0" give the same result, so a caller that must tell them apart has to
// check the text itself.
TEST(StrParseSize, RefusedTextsGiveZero) {
  const char *cases[] = {"1x", "1KiB", "-1", "+1", " 1", "\t1", "K", "KB", "", "1TD", "1PD", "abc1k", "1 kib"};
  for (const char *c : cases) EXPECT_EQ(str_parse_size(c), 0u) << c;
  EXPECT_EQ(str_parse_size(nullptr), 0u);
}

// The unit letters are cut off before the number is read: "0x1fK" would
// otherwise read as hexadecimal 0x1f.
TEST(StrParseSize, UnitLettersNeverFeedTheNumber) {
  EXPECT_EQ(str_parse_size("0x1fK"), 0u);
  EXPECT_EQ(str_parse_size("1eK"), 0u);
}

// 255 zeros and a 1 make 256 characters, the longest text accepted. One more leading zero would
// not change the value, so the second result depends on length alone.
TEST(StrParseSize, TextsLongerThan256CharactersGiveZero) {
  std::string t(255, '0');
  t += "1";
  EXPECT_EQ(str_parse_size(t.c_str()), 1u);
  t = "0" + t;
  EXPECT_EQ(str_parse_size(t.c_str()), 0u);
}

// The lookup stops at the row with the empty name, so a table must end with one, and "y" behind it
// is not found. "2xx" gives 2 * 3 * 3 = 18.
TEST(StrParseSize, OwnTableEndsAtTheEmptyRow) {
  const str_size_unit_t tab[] = {{"x", 3}, {"", 0}, {"y", 5}};
  EXPECT_EQ(str_parse_size_tab("2x", tab), 6u);
  EXPECT_EQ(str_parse_size_tab("2xx", tab), 18u);
  EXPECT_EQ(str_parse_size_tab("2y", tab), 0u);
}

// Unit 0 picks a binary unit by itself; another unit divides and rounds to the nearest whole
// number, so 1500 / 1000 gives 2. The binary unit is chosen before rounding, which is why 1048575
// prints as "1024.0K" and not "1.0M".
TEST(StrFmtSize, HumanForm) {
  struct Case {
    uint64_t value;
    uint32_t unit;
    const char *want;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {1023, 0, "1023"},
      {1024, 0, "1.0K"},
      {1536, 0, "1.5K"},
      {1048575, 0, "1024.0K"},
      {1048576, 0, "1.0M"},
      {1500000, 0, "1.4M"},
      {UINT64_MAX, 0, "16.0E"},
      {1500, 1000, "2"},
      {1499, 1000, "1"},
      {0, 1000, "0"},
      // Rounding must not wrap near 2^64.
      {UINT64_MAX, 2, "9223372036854775808"},
      {UINT64_MAX, 1, "18446744073709551615"},
  };
  char buf[32];
  for (const Case &c : cases) EXPECT_STREQ(str_fmt_size(c.value, c.unit, buf, sizeof buf), c.want) << c.value;
}

// "1.5K" needs 5 bytes with its NUL, one more than the buffer has.
TEST(StrFmtSize, TooSmallBufferIsLeftEmptyAndLogged) {
  LogCapture cap;
  char buf[4] = "zzz";
  EXPECT_STREQ(str_fmt_size(1536, 0, buf, sizeof buf), "");
  EXPECT_FALSE(cap.lines().empty());
}

TEST(StrFmtSize, StaticBufferBelongsToTheCallingThread) {
  const char *mine = str_fmt_size_static(1024, 0);
  const char *theirs = nullptr;
  std::string their_text;
  // The text is copied inside the thread because its buffer ends with the thread. Afterwards the
  // pointer is only compared, not read.
  std::thread([&] {
    theirs = str_fmt_size_static(2048, 0);
    their_text = theirs;
  }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "1.0K");
  EXPECT_EQ(their_text, "2.0K");
  EXPECT_STREQ(str_fmt_size_static(UINT64_MAX, 1), "18446744073709551615");
}

// UINT64_MAX stands for no value and prints "N/A". Below 1000 the base unit is printed without
// decimals, and larger units carry three.
TEST(StrFmtDuration, NanosecondsAndMilliseconds) {
  char buf[32];
  EXPECT_STREQ(str_fmt_ns(999, buf, sizeof buf), "999 ns");
  EXPECT_STREQ(str_fmt_ns(1000, buf, sizeof buf), "1.000 us");
  EXPECT_STREQ(str_fmt_ns(1500000, buf, sizeof buf), "1.500 ms");
  EXPECT_STREQ(str_fmt_ns(2500000000ULL, buf, sizeof buf), "2.500 s");
  EXPECT_STREQ(str_fmt_ns(UINT64_MAX, buf, sizeof buf), "N/A");
  EXPECT_STREQ(str_fmt_ms(999, buf, sizeof buf), "999 ms");
  EXPECT_STREQ(str_fmt_ms(1000, buf, sizeof buf), "1.000 s");
  EXPECT_STREQ(str_fmt_ms(UINT64_MAX, buf, sizeof buf), "N/A");
}

// Seconds appear in these rows only where the minutes are zero: 3725 = 3600 + 2 * 60 + 5 loses its
// 5 seconds, but 3600 ends in "0.000 second". The plural depends on the value being above 1, so
// negative values stay singular.
TEST(StrFmtDuration, SecondsInWords) {
  struct Case {
    double s;
    const char *want;
  };
  const Case cases[] = {
      {3725, "1 hour 2 minutes"},
      {90061.5, "1 day 1 hour 1 minute"},
      {59.25, "59.250 seconds"},
      {1.0, "1.000 second"},
      {3600, "1 hour 0.000 second"},
      {172800, "2 days 0.000 second"},
      {-0.5, "-0.500 second"},
      {-5.5, "-5.500 second"},
  };
  char buf[64];
  for (const Case &c : cases) EXPECT_STREQ(str_fmt_seconds(c.s, buf, sizeof buf), c.want) << c.s;
}

// Hours are left out below one hour, and days stand before an underscore: 90061.5 = 86400 + 3600 +
// 60 + 1.5. A negative time is shown as "00:00" without milliseconds, which keeps it distinct from
// zero.
TEST(StrFmtDuration, ClockForm) {
  struct Case {
    double s;
    const char *want;
  };
  const Case cases[] = {
      {3725.25, "01:02:05.250"}, {90061.5, "1_01:01:01.500"}, {5, "00:05.000"}, {-5, "00:00"}, {0, "00:00.000"},
  };
  char buf[64];
  for (const Case &c : cases) EXPECT_STREQ(str_fmt_clock(c.s, buf, sizeof buf), c.want) << c.s;
}

// A year counts 365 days and a month 30: 9000 = 8760 + 10 * 24, and 17520 + 1440 is two years and
// two months. Larger parts that are zero are omitted, but the hour is printed even at 0. The
// trailing blank belongs to the text.
TEST(StrFmtDuration, HoursInWords) {
  struct Case {
    uint64_t h;
    const char *want;
  };
  const Case cases[] = {
      {25, "1 day 1 hour "},
      {9000, "1 year 10 days 0 hour "},
      {1, "1 hour "},
      {0, "0 hour "},
      {17520 + 1440 + 48 + 2, "2 years 2 months 2 days 2 hours "},
  };
  char buf[64];
  for (const Case &c : cases) EXPECT_STREQ(str_fmt_hours(c.h, buf, sizeof buf), c.want) << c.h;
}
