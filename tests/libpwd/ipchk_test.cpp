/*
 * Drives the ipcheck routines through logins and checks, then reads and rewrites the records they
 * keep, to prove when a lock starts, whom it covers and when it ends. A test builds its own
 * context from a zeroed parameter block and frees it with ipcheck_exit, so no counts pass between
 * tests. Two tables carry the state: ips holds a record per address, users a record per address
 * and user name, and a lock in either makes ipcheck_check answer 2 instead of 0. No test waits for
 * time to pass; they move last_fail_ms or lock_until_ms instead.
 */
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpwd/ipchk.h"

namespace {

// Hands out the live record, or null if the address has none. A write through the pointer changes
// what the next ipcheck call sees, which is how the tests fake elapsed time.
ipcheck_ip_t *Rec(ipcheck_t *ic, const char *ip) { return static_cast<ipcheck_ip_t *>(pl_map_get(ic->ips, ip)); }
// The key comes from ipcheck_user_key, the same routine that defines it for the users table, so
// the tests do not depend on how address and name are combined.
ipcheck_ip_t *UserRec(ipcheck_t *ic, const char *ip, const char *user) {
  char key[IPCHECK_USER_KEY_SIZE];
  ipcheck_user_key(ip, user, key, sizeof(key));
  return static_cast<ipcheck_ip_t *>(pl_map_get(ic->users, key));
}

// A login_fail_count of 0 switches the lock-out off: neither table nor the mutex is created, yet
// the context itself exists and every call on it must still answer 0.
TEST(IpCheck, OffWithoutAFailureLimit) {
  libpwd_param_t p = {};
  ipcheck_t *ic = ipcheck_init(&p);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->ips, nullptr);
  EXPECT_EQ(ic->users, nullptr);
  EXPECT_EQ(ic->lock, nullptr);
  char err[LIBPWD_ERR_SIZE] = "";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ipcheck_check(ic, "1.2.3.4", "u", err), 0);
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
  // Both fields were left 0 in the parameters, so these are the defaults that ipcheck_init puts in
  // their place.
  EXPECT_EQ(ic->lock_minutes, 60);
  EXPECT_EQ(ic->max_ips, 10000);
  // No check ran for this address: its failures still count and lock it.
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  ASSERT_NE(Rec(ic, "1.2.3.4"), nullptr);
  EXPECT_EQ(Rec(ic, "1.2.3.4")->fail_count, 1);
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  char err[LIBPWD_ERR_SIZE] = "";
  // The lock is the user's: two failures reach the limit of 2, while the address would need 4 * 2
  // = 8.
  EXPECT_EQ(ipcheck_check(ic, "1.2.3.4", "u", err), 2);
  // Every further failure restarts the full lock time.
  ipcheck_ip_t *r = UserRec(ic, "1.2.3.4", "u");
  ASSERT_NE(r, nullptr);
  // Puts the end of the lock in the past. No check runs before the next failure, so the count is
  // not started over: it goes from 2 to 3, which is still at or over the limit and locks again.
  r->lock_until_ms = 1;
  ipcheck_login_fail(ic, "1.2.3.4", "u");
  // One minute less than the default 60 leaves room for the time between the failure and this
  // line.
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
  // Read before the failure, so the lock cannot end earlier than this time plus the full 40000
  // minutes.
  const uint64_t before = os_monotonic_ms();
  ipcheck_login_fail(ic, "a", "u");
  // The ull suffixes make the expected product 64 bits wide too; in a 32-bit int, 40000 * 60000
  // would overflow.
  EXPECT_GE(UserRec(ic, "a", "u")->lock_until_ms, before + 40000ull * 60000ull);
  char err[LIBPWD_ERR_SIZE] = "";
  EXPECT_EQ(ipcheck_check(ic, "a", "u", err), 2);
  const std::string msg = err;
  const std::string whom = " minutes. " IPCHECK_USER_LOCKED_TEXT;
  // The text gives the time left to a hundredth of a minute, or 600 ms. A few milliseconds between
  // the failure and the check can already turn 40000.00 into 39999.99, so both are accepted.
  EXPECT_TRUE(msg == "Login failed 1 times, Please try again in 40000.00" + whom ||
              msg == "Login failed 1 times, Please try again in 39999.99" + whom)
      << msg;
  ipcheck_exit(ic);
}

TEST(IpCheck, FullTableEvictsTheOldestFailuresFirst) {
  libpwd_param_t p = {};
  p.login_fail_count = 5;
  p.max_ips = 2;
  ipcheck_t *ic = ipcheck_init(&p);
  char err[LIBPWD_ERR_SIZE] = "";
  // A check alone is enough to create the address record; the Rec lookups below depend on that.
  ipcheck_check(ic, "a", "u", err);
  ipcheck_check(ic, "b", "u", err);
  // The failure times run against the order of insertion: b came in later but failed longer ago.
  // If eviction went by insertion, a would be lost instead of b.
  Rec(ic, "a")->last_fail_ms = 200;
  Rec(ic, "b")->last_fail_ms = 100;
  ipcheck_check(ic, "c", "u", err);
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
    ipcheck_check(ic, "a", "u", err);
    ipcheck_check(ic, "c", "u", err);
    const char *clean = zero_first ? "a" : "c";
    const char *failed = zero_first ? "c" : "a";
    // Only this record gets a failure time; the other keeps what the check gave it and so is the
    // one that has to make room for d.
    Rec(ic, failed)->last_fail_ms = 200;
    ipcheck_check(ic, "d", "u", err);
    EXPECT_EQ(Rec(ic, clean), nullptr) << clean;
    EXPECT_NE(Rec(ic, failed), nullptr) << failed;
    EXPECT_NE(Rec(ic, "d"), nullptr);
    // Two records out of three addresses: one was evicted for d, and no more than one.
    EXPECT_EQ(pl_map_count(ic->ips), 2);
    ipcheck_exit(ic);
  }
}

// One step of a login history: a failure, a success, or a check whose
// answer is expected.
struct Step {
  enum { kFail, kOk, kCheck } op;
  const char *ip;
  const char *user;
  int want;  // kCheck only: 0 go ahead, 2 locked
};

// A login history played from its first step in a fresh context, so a case cannot inherit counts
// from the one before it.
struct History {
  const char *what;
  int fail_count;  // login_fail_count; the address limit is 4 times as many
  std::vector<Step> steps;
};

Step Fail(const char *ip, const char *user) { return {Step::kFail, ip, user, 0}; }
Step Ok(const char *ip, const char *user) { return {Step::kOk, ip, user, 0}; }
Step Check(const char *ip, const char *user, int want) { return {Step::kCheck, ip, user, want}; }

std::vector<Step> Repeat(int n, Step s) { return std::vector<Step>((size_t)n, s); }
// Concatenates the parts in the order given, which matters because a step's answer depends on all
// the steps before it.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IpCheck, CountsPerUserAndAddressAndASuccessClearsOnlyItsOwnCount) {
  const char *a = "10.0.0.1";
  const char *b = "10.0.0.2";
  // The address cases are worked to the exact limit. With fail_count 2 the address locks at 8:
  // seven names with one failure each still let u8 through, and the eighth failure locks out
  // alice, who never failed. In the next case alice's failure is the seventh and her success
  // follows; u7 then makes eight. Had the success lowered the address count, it would stand at 7
  // and the last check would answer 0.
  const History cases[] = {
      {"a success of alice leaves bob's count at the same address",
       3,
       {Fail(a, "bob"), Fail(a, "bob"), Ok(a, "alice"), Fail(a, "bob"),
        Check(a, "bob", 2), Check(a, "alice", 0)}},
      {"guesses at bob interleaved with alice's logins lock bob",
       3,
       Join({Repeat(3, Fail(a, "bob")), Repeat(1, Ok(a, "alice")),
             Repeat(1, Check(a, "bob", 2)), Repeat(1, Check(a, "alice", 0))})},
      {"a success clears the user's own count",
       3,
       {Fail(a, "alice"), Fail(a, "alice"), Ok(a, "alice"), Fail(a, "alice"),
        Fail(a, "alice"), Check(a, "alice", 0)}},
      {"a locked user at one address is free at another",
       2,
       {Fail(a, "bob"), Fail(a, "bob"), Check(a, "bob", 2), Check(b, "bob", 0)}},
      {"guesses spread over user names lock the address at 4 times the limit",
       2,
       {Fail(a, "u1"), Fail(a, "u2"), Fail(a, "u3"), Fail(a, "u4"),
        Fail(a, "u5"), Fail(a, "u6"), Fail(a, "u7"), Check(a, "u8", 0),
        Fail(a, "u8"), Check(a, "alice", 2), Check(b, "alice", 0)}},
      {"a success never lowers the address count",
       2,
       {Fail(a, "u1"), Fail(a, "u2"), Fail(a, "u3"), Fail(a, "u4"),
        Fail(a, "u5"), Fail(a, "u6"), Fail(a, "alice"), Ok(a, "alice"),
        Fail(a, "u7"), Check(a, "alice", 2)}},
      {"a user name is not cut short: long names that share a prefix count apart",
       2,
       {Fail(a, "alice-with-a-name-longer-than-any-key-would-hold-if-it-were-stored-as-text-x"),
        Fail(a, "alice-with-a-name-longer-than-any-key-would-hold-if-it-were-stored-as-text-x"),
        Check(a, "alice-with-a-name-longer-than-any-key-would-hold-if-it-were-stored-as-text-y", 0)}},
  };
  for (const History &h : cases) {
    SCOPED_TRACE(h.what);
    libpwd_param_t p = {};
    p.login_fail_count = h.fail_count;
    ipcheck_t *ic = ipcheck_init(&p);
    ASSERT_NE(ic, nullptr);
    for (size_t i = 0; i < h.steps.size(); i++) {
      const Step &s = h.steps[i];
      char err[LIBPWD_ERR_SIZE] = "";
      if (s.op == Step::kFail) {
        ipcheck_login_fail(ic, s.ip, s.user);
      } else if (s.op == Step::kOk) {
        ipcheck_login_ok(ic, s.ip, s.user);
      } else {
        // Only checks are judged. The step index, together with the traced name of the history,
        // tells which answer was wrong.
        EXPECT_EQ(ipcheck_check(ic, s.ip, s.user, err), s.want) << "step " << i;
      }
    }
    ipcheck_exit(ic);
  }
}

TEST(IpCheck, AnAddressLockNamesTheAddressCount) {
  libpwd_param_t p = {};
  p.login_fail_count = 1;
  ipcheck_t *ic = ipcheck_init(&p);
  EXPECT_EQ(ic->ip_fail_count, 4);
  // One failure each locks the four users and also brings the address to 4 * 1 = 4. The name
  // checked next has no failures of its own, so only the address lock can answer.
  for (const char *u : {"u1", "u2", "u3", "u4"}) ipcheck_login_fail(ic, "a", u);
  char err[LIBPWD_ERR_SIZE] = "";
  EXPECT_EQ(ipcheck_check(ic, "a", "someone", err), 2);
  const std::string msg = err;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The minutes that follow are left out because they depend on timing.
  EXPECT_EQ(msg.rfind("Login failed 4 times, Please try again in ", 0), 0u) << msg;
  // Someone who never failed learns that the address is locked, not they.
  const std::string whom = " minutes. Your address is locked out for every user after too many failed logins from it.";
  // The size comparison must come first: with a shorter message the unsigned subtraction would
  // wrap around.
  EXPECT_TRUE(msg.size() > whom.size() && msg.compare(msg.size() - whom.size(), whom.size(), whom) == 0) << msg;
  ipcheck_exit(ic);
}

TEST(IpCheck, FailuresOlderThanTheLockTimeAreForgotten) {
  libpwd_param_t p = {};
  p.login_fail_count = 2;
  p.lock_minutes = 10;
  ipcheck_t *ic = ipcheck_init(&p);
  // Seven failures spread over users: one short of the address limit (8).
  for (const char *u : {"u1", "u2", "u3", "u4", "u5", "u6", "bob"}) ipcheck_login_fail(ic, "a", u);
  // Eleven minutes pass without a failure.
  const uint64_t past = os_monotonic_ms() - 11 * 60000ull;
  // The address and the user keep separate failure times, so both have to be aged for both counts
  // to be forgotten.
  Rec(ic, "a")->last_fail_ms = past;
  UserRec(ic, "a", "bob")->last_fail_ms = past;
  // Were the old failures still held, this would be the eighth for the address and the second for
  // bob, both at their limits. Instead each count starts again at 1.
  ipcheck_login_fail(ic, "a", "bob");
  char err[LIBPWD_ERR_SIZE] = "";
  EXPECT_EQ(ipcheck_check(ic, "a", "bob", err), 0) << err;
  EXPECT_EQ(Rec(ic, "a")->fail_count, 1);
  EXPECT_EQ(UserRec(ic, "a", "bob")->fail_count, 1);
  ipcheck_exit(ic);
}

TEST(IpCheck, NamesAndAddressesCycledByAPeerDoNotGrowTheTables) {
  libpwd_param_t p = {};
  // So high that 2000 failures lock nobody; the size of the tables is then held down by max_ips
  // alone.
  p.login_fail_count = 1000000;
  p.max_ips = 16;
  ipcheck_t *ic = ipcheck_init(&p);
  char err[LIBPWD_ERR_SIZE] = "";
  for (int i = 0; i < 2000; i++) {
    // Addresses repeat after 300 rounds while the user names never do, so both tables see far more
    // keys than the 16 they may hold.
    const std::string ip = "10.1." + std::to_string(i % 300) + ".1";
    const std::string user = std::string(200, 'x') + std::to_string(i);
    ipcheck_check(ic, ip.c_str(), user.c_str(), err);
    ipcheck_login_fail(ic, ip.c_str(), user.c_str());
    ASSERT_LE(pl_map_count(ic->ips), 16);
    ASSERT_LE(pl_map_count(ic->users), 16);
  }
  // The newest record is the one kept.
  EXPECT_NE(UserRec(ic, "10.1.199.1", (std::string(200, 'x') + "1999").c_str()), nullptr);
  ipcheck_exit(ic);
}

TEST(IpCheck, ClearingLiftsUserAndAddressLocksAndCounts) {
  libpwd_param_t p = {};
  p.login_fail_count = 2;
  ipcheck_t *ic = ipcheck_init(&p);
  ASSERT_NE(ic, nullptr);
  // bob locked at one address; eight made-up names lock another address.
  for (int i = 0; i < 2; i++) ipcheck_login_fail(ic, "1.2.3.4", "bob");
  // Eight different names with one failure each: no user reaches 2, but the address reaches 4 * 2
  // = 8.
  for (int i = 0; i < 8; i++) ipcheck_login_fail(ic, "5.6.7.8", ("name" + std::to_string(i)).c_str());
  ipcheck_login_fail(ic, "9.9.9.9", "carol");  // counting, not locked
  char err[LIBPWD_ERR_SIZE] = "";
  ASSERT_EQ(ipcheck_check(ic, "1.2.3.4", "bob", err), 2);
  ASSERT_EQ(ipcheck_check(ic, "5.6.7.8", "alice", err), 2);
  // The result counts locks, not records: bob's and the one on 5.6.7.8. Carol's single failure is
  // dropped as well but does not add to it.
  EXPECT_EQ(ipcheck_clear(ic), 2);
  for (const char *ip : {"1.2.3.4", "5.6.7.8", "9.9.9.9"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(ipcheck_check(ic, ip, "bob", err), 0);
  }
  EXPECT_EQ(UserRec(ic, "9.9.9.9", "carol"), nullptr);
  // The lock-out still works after it.
  for (int i = 0; i < 2; i++) ipcheck_login_fail(ic, "1.2.3.4", "bob");
  EXPECT_EQ(ipcheck_check(ic, "1.2.3.4", "bob", err), 2);
  EXPECT_EQ(ipcheck_clear(nullptr), 0);
  ipcheck_exit(ic);
}

}  // namespace
