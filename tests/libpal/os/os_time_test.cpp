/*
 * Checks how the time library prints, parses and computes dates, using one fixed instant with
 * hand-written texts and, for the calls that read the clock, the current time. Local-time results
 * are compared with UTC texts and dates, so the tests expect UTC as the local zone; the one test
 * that needs another zone sets it through a guard. Where a call must leave its output alone, the
 * buffer or struct holds a marker value first.
 */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/pl_alloc.h"
#include "libpal/os/os_time.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace {

// 2024-03-05 07:08:09 UTC.
constexpr int64_t kSample = 1709622489;

// Sets TZ for the guard's life and makes the library read it again.
class TzGuard {
 public:
  explicit TzGuard(const char *tz) : env_("TZ", tz) { tzset(); }
  ~TzGuard() {
    // The old value is put back by hand because env_ is destroyed only after this body, too late
    // for the tzset below to read it.
    env_.set(env_.old());
    tzset();
  }

 private:
  EnvGuard env_;
};

// The UTC date of `sec` as the date layouts print it.
std::string UtcDate(int64_t sec) {
  time_t t = (time_t)sec;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

TEST(OsTimeText, EveryLayoutPrintsTheSampleExactly) {
  const os_timespec_t ts = {kSample, 123456789};
  // The position in this table is the layout number, 0 to 8. A larger OS_TIME_TYPE_MAX needs a
  // text added here, or the loop reads past the end. Fractions are cut, not rounded: 123456789 ns
  // gives .123456 at six digits, where rounding would give .123457.
  const char *want[] = {
      "2024-03-05 07:08:09",
      "2024-03-05 07:08:09.123",
      "2024-03-05 07:08:09.123456",
      "2024-03-05 07:08:09.123456789",
      "07:08:09",
      "07:08:09.123",
      "20240305070809",
      "20240305070809123",
      "20240305070809123456",
  };
  for (int type = 0; type <= OS_TIME_TYPE_MAX; type++) {
    char local[64] = "x", utc[64] = "x";
    EXPECT_STREQ(os_get_time_type(&ts, type, local, (int)sizeof local), want[type]) << type;
    EXPECT_STREQ(os_get_time_type_utc(&ts, type, utc, (int)sizeof utc), want[type]) << type;
    EXPECT_STREQ(os_get_time_type_static(&ts, type), want[type]) << type;
  }
}

TEST(OsTimeText, SmallFractionsArePaddedWithZeros) {
  const os_timespec_t ts = {kSample, 1002003};
  char out[64];
  EXPECT_STREQ(os_get_time_type(&ts, 1, out, (int)sizeof out), "2024-03-05 07:08:09.001");
  EXPECT_STREQ(os_get_time_type(&ts, 2, out, (int)sizeof out), "2024-03-05 07:08:09.001002");
  EXPECT_STREQ(os_get_time_type(&ts, 3, out, (int)sizeof out), "2024-03-05 07:08:09.001002003");
}

TEST(OsTimeText, LocalAndUtcFormsFollowTheirZones) {
  // The offset in a TZ string is what is added to local time to reach UTC, hence the minus sign
  // for a zone to the east.
  TzGuard tz("XYZ-2");  // two hours east of UTC
  const os_timespec_t ts = {kSample, 0};
  char out[64];
  EXPECT_STREQ(os_get_time_type(&ts, 0, out, (int)sizeof out), "2024-03-05 09:08:09");
  EXPECT_STREQ(os_get_time_type_utc(&ts, 0, out, (int)sizeof out), "2024-03-05 07:08:09");
  EXPECT_EQ(os_str_to_time_default("2024-03-05 09:08:09"), kSample);
  EXPECT_EQ(os_str_to_time_utc("2024-03-05 07:08:09", 0), kSample);
}

TEST(OsTimeText, InvalidLayoutLogsAndLeavesTheTextAlone) {
  struct tm tm = {};
  for (int type : {9, -1, 100}) {
    LogCapture cap;
    char out[64] = "keep";
    EXPECT_STREQ(os_get_time_type2(&tm, nullptr, type, out, (int)sizeof out), "keep");
    EXPECT_TRUE(cap.contains("invalid type=" + std::to_string(type))) << cap.text();
  }
  // The timespec form empties the text before it formats.
  const os_timespec_t ts = {kSample, 0};
  char out[64] = "keep";
  EXPECT_STREQ(os_get_time_type(&ts, 9, out, (int)sizeof out), "");
}

TEST(OsTimeText, TextThatDoesNotFitLeavesAnEmptyBuffer) {
  LogCapture cap;
  const os_timespec_t ts = {kSample, 0};
  // Layout 0 needs 19 characters and a terminator, so this buffer is one byte short; layout 4
  // needs only 9 bytes. Filled with x it has no terminator, so an empty result proves that the
  // call wrote one.
  char out[19];
  memset(out, 'x', sizeof out);
  EXPECT_STREQ(os_get_time_type(&ts, 0, out, (int)sizeof out), "");
  EXPECT_STREQ(os_get_time_type(&ts, 4, out, (int)sizeof out), "07:08:09");
}

TEST(OsTimeText, UnconvertibleSecondsGiveTheFixedZeroTexts) {
  // This many seconds is about 292 billion years, which the int tm_year cannot hold, so the
  // conversion to a calendar date fails.
  const int64_t huge = INT64_MAX;
  char out[64] = "keep";
  EXPECT_STREQ(os_get_time_str(huge, out, (int)sizeof out), "0000-00-00 00:00:00");
  EXPECT_STREQ(os_get_time_str_static(huge), "0000-00-00 00:00:00");
  const os_timespec_t ts = {huge, 0};
  EXPECT_STREQ(os_get_time_type(&ts, 0, out, (int)sizeof out), "");
  EXPECT_STREQ(os_get_time_type_utc(&ts, 0, out, (int)sizeof out), "");
  EXPECT_EQ(os_localtime(huge), nullptr);
}

TEST(OsTimeText, TimeStrPrintsLayoutZero) {
  char out[64];
  EXPECT_STREQ(os_get_time_str(kSample, out, (int)sizeof out), "2024-03-05 07:08:09");
  EXPECT_STREQ(os_get_time_str(0, out, (int)sizeof out), "1970-01-01 00:00:00");
  EXPECT_STREQ(os_get_time_str_static(-1), "1969-12-31 23:59:59");
}

TEST(OsTimeText, NowFormsPrintTodaysDate) {
  for (int attempt = 0; attempt < 3; attempt++) {
    const int64_t before = time(nullptr);
    char out[64];
    os_get_now_time_type(0, out, (int)sizeof out);
    std::string stat = os_get_now_time_type_static(6);
    // If the date changed between the two clock readings, neither text can be judged, so the round
    // is repeated, up to three in all.
    if (UtcDate(time(nullptr)) != UtcDate(before)) continue;  // midnight passed
    EXPECT_EQ(std::string(out).substr(0, 10), UtcDate(before));
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << out;
    EXPECT_TRUE(std::regex_match(stat, std::regex(R"(\d{14})"))) << stat;
    return;
  }
  FAIL() << "the date kept changing";
}

TEST(OsTimeParse, BothTextTypesGiveTheSameSeconds) {
  EXPECT_EQ(os_str_to_time_default("2024-03-05 07:08:09"), kSample);
  EXPECT_EQ(os_str_to_time("20240305070809", 6), kSample);
  EXPECT_EQ(os_str_to_time_utc("20240305070809", 6), kSample);
  // Trailing characters past the fourteen digits are not read.
  EXPECT_EQ(os_str_to_time("20240305070809999", 6), kSample);
}

TEST(OsTimeParse, UnsupportedTypeGivesZeroAndLeavesTmAlone) {
  // Types 1 and 3 print but do not parse. The 0 given on failure is also the time 1970-01-01
  // 00:00:00, so a caller that must tell the two apart needs the -1 of os_str_to_tm.
  EXPECT_EQ(os_str_to_time("2024-03-05 07:08:09", 3), 0);
  EXPECT_EQ(os_str_to_time_utc("2024-03-05 07:08:09", 1), 0);
  struct tm tm = {};
  tm.tm_year = 77;
  EXPECT_EQ(os_str_to_tm("2024-03-05 07:08:09", 3, &tm), -1);
  EXPECT_EQ(tm.tm_year, 77);
  EXPECT_EQ(os_str_to_tm(nullptr, 0, &tm), -1);
}

TEST(OsTimeParse, FieldsThatDoNotScanKeepTheirValues) {
  struct tm tm = {};
  // A date alone is accepted, and the time of day then stays what the struct held; a caller that
  // wants midnight must clear it first.
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  ASSERT_EQ(os_str_to_tm("2024-03-05", 0, &tm), 0);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 5);
  EXPECT_EQ(tm.tm_hour, 5);
  EXPECT_EQ(tm.tm_min, 6);
  EXPECT_EQ(tm.tm_sec, 7);
  EXPECT_EQ(tm.tm_isdst, -1);
}

// Garbage must not read as the year 0 (a time far before 1970).
TEST(OsTimeParse, TextWithoutAWholeDateFailsAndLeavesTmAlone) {
  // Some cases miss narrowly: thirteen digits are one short for type 6, and a leading blank is
  // refused although a scanf number would skip it. The last is a good type 0 date under the wrong
  // type.
  const struct {
    const char *text;
    int type;
  } cases[] = {
      {"", 0},          {"garbage", 0},          {"2024", 0},           {"2024-03", 0},  {"2024-03-x5", 0},
      {"", 6},          {"2024030507080", 6},    {"2024030507080x", 6}, {"garbage", 6},  {" 20240305070809", 6},
      {"2024-03-05", 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
    struct tm tm = {};
    tm.tm_year = 77;
    tm.tm_mon = 4;
    EXPECT_EQ(os_str_to_tm(c.text, c.type, &tm), -1);
    EXPECT_EQ(tm.tm_year, 77);
    EXPECT_EQ(tm.tm_mon, 4);
    EXPECT_EQ(os_str_to_time(c.text, c.type), 0);
    EXPECT_EQ(os_str_to_time_utc(c.text, c.type), 0);
  }
}

TEST(OsTimeCalendar, MktimeAndTimegmRoundTripThroughLocaltime) {
  struct tm *tm = os_localtime(kSample);
  ASSERT_NE(tm, nullptr);
  struct tm copy = *tm;
  EXPECT_EQ(copy.tm_year, 124);
  EXPECT_EQ(copy.tm_mon, 2);
  EXPECT_EQ(copy.tm_mday, 5);
  EXPECT_EQ(copy.tm_wday, 2);  // a Tuesday
  EXPECT_EQ(os_timegm(&copy), kSample);
  // Taken afresh, because a conversion may normalise the struct it is given and the second one
  // should start from untouched fields.
  copy = *os_localtime(kSample);
  EXPECT_EQ(os_mktime(&copy), kSample);
}

TEST(OsTimeCalendar, RelativeDatesCountBackFromToday) {
  // The steps are fixed counts of 7, 30 and 365 days, not calendar months or years: last_mon on 31
  // March is 1 March, and last_year on 1 January 2025 is 2 January 2024.
  struct Case {
    const char *word;
    int64_t seconds;
  } cases[] = {{"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
  for (const Case &c : cases) {
    char out[16] = "keep";
    const int64_t before = time(nullptr);
    os_get_relative_date(c.word, out, (int)sizeof out);
    const int64_t after = time(nullptr);
    EXPECT_TRUE(out == UtcDate(before - c.seconds) || out == UtcDate(after - c.seconds))
        << c.word << ": " << out;
  }
  for (const char *word : {"yesterday", "", "Today"}) {
    char out[16] = "keep";
    EXPECT_STREQ(os_get_relative_date(word, out, (int)sizeof out), "keep") << word;
  }
}

TEST(OsTimeCalendar, ElapsedTextCountsSecondsAndMicroseconds) {
  char out[32];
  // The pattern leaves the last five digits open, so up to 0.1 s may pass before the text is made.
  os_elapsed_str(os_monotonic_us() - 1500000, out, (int)sizeof out);
  // The call itself takes a little time; a loaded machine may add more.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(1\.5\d{5})"))) << out;
  os_elapsed_str(os_monotonic_us() - 62000001, out, (int)sizeof out);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(62\.0\d{5})"))) << out;
  // A start in the future is no elapsed time, not a wrapped count.
  EXPECT_STREQ(os_elapsed_str(os_monotonic_us() + 10000000, out, (int)sizeof out), "0.000000");
}

TEST(OsTimeCalendar, DateCodeAndCalendarRecordDescribeToday) {
  for (int attempt = 0; attempt < 3; attempt++) {
    const time_t before = time(nullptr);
    const uint32_t code = os_get_date_code();
    os_systime_t st;
    os_get_local_systime(&st);
    const time_t after = time(nullptr);
    struct tm a, b;
    gmtime_r(&before, &a);
    gmtime_r(&after, &b);
    if (a.tm_mday != b.tm_mday) continue;  // midnight passed
    // The code packs the raw tm fields, year from 1900 and month from 0: 2024-03-05 is 124, 2 and
    // 5, or 0x7C0205. The calendar record below has the full year and months from 1.
    EXPECT_EQ(code, (uint32_t)a.tm_year << 16 | (uint32_t)a.tm_mon << 8 | (uint32_t)a.tm_mday);
    EXPECT_EQ(st.year, a.tm_year + 1900);
    EXPECT_EQ(st.month, a.tm_mon + 1);
    EXPECT_EQ(st.day, a.tm_mday);
    EXPECT_EQ(st.day_of_week, a.tm_wday);
    EXPECT_LT(st.millisecond, 1000);
    EXPECT_TRUE(st.hour == a.tm_hour || st.hour == b.tm_hour);
    return;
  }
  FAIL() << "the date kept changing";
}
