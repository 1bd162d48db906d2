#include <string>

#include <gtest/gtest.h>

#include "libpwd/ipchk.h"

namespace {

ipcheck_ip_t *Rec(ipcheck_t *ic, const char *ip) { return static_cast<ipcheck_ip_t *>(pl_map_get(ic->ips, ip)); }

TEST(IpCheck, OffWithoutAFailureLimit) {
  libpwd_param_t p = {};
  ipcheck_t *ic = ipcheck_init(&p);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->ips, nullptr);
  EXPECT_EQ(ic->lock, nullptr);
  char err[LIBPWD_ERR_SIZE] = "";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ipcheck_check(ic, "1.2.3.4", err), 0);
    EXPECT_EQ(ipcheck_login_fail(ic, "1.2.3.4", "u"), 0);
  }
  EXPECT_EQ(ipcheck_login_ok(ic, "1.2.3.4", "u"), 0);
  ipcheck_exit(ic);
}

TEST(IpCheck, FailuresOfAnAddressNeverCheckedAreCounted) {
  libpwd_param_t p = {};
  p.login_fail_count = 2;
  ipcheck_t *ic = ipcheck_init(&p);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->lock_minutes, 60);
  EXPECT_EQ(ic->max_ips, 10000);
  // No check ran for this address: its failures still count and lock it.
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  ASSERT_NE(Rec(ic, "1.2.3.4"), nullptr);
  EXPECT_EQ(Rec(ic, "1.2.3.4")->fail_count, 1);
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  char err[LIBPWD_ERR_SIZE] = "";
  EXPECT_EQ(ipcheck_check(ic, "1.2.3.4", err), 2);
  // Every further failure restarts the full lock time.
  ipcheck_ip_t *r = Rec(ic, "1.2.3.4");
  r->lock_until_ms = 1;
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  EXPECT_GE(r->lock_until_ms, os_monotonic_ms() + 59 * 60000ull);
  EXPECT_EQ(r->fail_count, 3);
  ipcheck_exit(ic);
}

TEST(IpCheck, LongLocksDoNotWrapAround) {
  // 40000 minutes are 2.4e9 ms, past the signed 32-bit range.
  libpwd_param_t p = {};
  p.login_fail_count = 1;
  p.lock_minutes = 40000;
  ipcheck_t *ic = ipcheck_init(&p);
  ASSERT_NE(ic, nullptr);
  const uint64_t before = os_monotonic_ms();
  ipcheck_login_fail(ic, "a", "u");
  EXPECT_GE(Rec(ic, "a")->lock_until_ms, before + 40000ull * 60000ull);
  char err[LIBPWD_ERR_SIZE] = "";
  EXPECT_EQ(ipcheck_check(ic, "a", err), 2);
  const std::string msg = err;
  EXPECT_TRUE(msg == "Login failed 1 times, Please try again in 40000.00 minutes" ||
              msg == "Login failed 1 times, Please try again in 39999.99 minutes")
      << msg;
  ipcheck_exit(ic);
}

TEST(IpCheck, FullTableEvictsTheOldestFailuresFirst) {
  libpwd_param_t p = {};
  p.login_fail_count = 5;
  p.max_ips = 2;
  ipcheck_t *ic = ipcheck_init(&p);
  char err[LIBPWD_ERR_SIZE] = "";
  ipcheck_check(ic, "a", err);
  ipcheck_check(ic, "b", err);
  Rec(ic, "a")->last_fail_ms = 200;
  Rec(ic, "b")->last_fail_ms = 100;
  ipcheck_check(ic, "c", err);
  EXPECT_NE(Rec(ic, "a"), nullptr);
  EXPECT_EQ(Rec(ic, "b"), nullptr);
  EXPECT_NE(Rec(ic, "c"), nullptr);
  ipcheck_exit(ic);
}

TEST(IpCheck, RecordsWithoutFailuresGoFirstWhateverTheWalkOrder) {
  // Both assignments: one of them puts the failure-free record first in the
  // table's walk order.
  for (int zero_first : {0, 1}) {
    libpwd_param_t p = {};
    p.login_fail_count = 5;
    p.max_ips = 2;
    ipcheck_t *ic = ipcheck_init(&p);
    char err[LIBPWD_ERR_SIZE] = "";
    ipcheck_check(ic, "a", err);
    ipcheck_check(ic, "c", err);
    const char *clean = zero_first ? "a" : "c";
    const char *failed = zero_first ? "c" : "a";
    Rec(ic, failed)->last_fail_ms = 200;
    ipcheck_check(ic, "d", err);
    EXPECT_EQ(Rec(ic, clean), nullptr) << clean;
    EXPECT_NE(Rec(ic, failed), nullptr) << failed;
    EXPECT_NE(Rec(ic, "d"), nullptr);
    EXPECT_EQ(pl_map_count(ic->ips), 2);
    ipcheck_exit(ic);
  }
}

}  // namespace
