/*
 * Checks the soft assertion, which logs and makes the calling function return a given value, and
 * the hard one, which ends the process. Log lines are captured as text, or a raw hook collects the
 * tag and function of each record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

namespace {

struct Site {
  std::string tag, func;
};
std::vector<Site> g_sites;

// Copies both strings, so the checks do not depend on their life after the hook returns; a null
// function becomes an empty string.
void record_site(int, const char *tag, const char *, int, const char *func, int, const char *, va_list) {
  g_sites.push_back({tag, func != nullptr ? func : ""});
}

void report_from_here() { pl_chk_assert_report("bsv", __FILE__, __LINE__, __func__, "x != 0"); }

}  // namespace

// The report is shared by every library: each record must carry the tag and
// site of the failed check, not those of the helper.
TEST(Assert, SoftAssertionReportCarriesTheCallersTagAndSite) {
  g_sites.clear();
  ASSERT_EQ(log2_set_raw_hook(nullptr, record_site), 0);
  report_from_here();
  // Removed before the checks, so a failing ASSERT cannot leave the hook installed for later
  // tests.
  log2_set_raw_hook(nullptr, nullptr);
  ASSERT_FALSE(g_sites.empty());
  EXPECT_EQ(g_sites[0].tag, "bsv");
  EXPECT_EQ(g_sites[0].func, "report_from_here");
}

TEST(Assert, PanicFamilyEntriesTakeNoAction) {
  EXPECT_EQ(os_panic_noop(), 0);
  EXPECT_EQ(os_panic_identity(5), 5);
}

TEST(AssertDeathTest, HardAssertionNeverReturns) {
  EXPECT_DEATH({ PL_ASSERT_TXT(1 == 2, "one==two"); }, "expr\\[one==two\\]: assert failed");
}
