/*
 * Runs the user table from start-up to exit: adding, changing and deleting users, the data
 * attached to them, and both ways to log in. One way hands over a password; the other has the
 * server issue a cert and an expected key, the client build its own key from the cert, and
 * libpwd_check_key compare the two. Both feed the same failure counts in ctx->hipchk, so a lock
 * earned one way also stops the other. Tests on the PwdTable fixture call Open first and share
 * g_freed, which Open clears, to see what the table released.
 */
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpwd/ipchk.h"
#include "libpwd/libpwd.h"
#include "support/log_capture.h"

// Named so that this file's helpers stay its own when it is compiled in one
// unit with other test files.
namespace pwd_users_test {
namespace {

constexpr const char *kSecretForm = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";  // "secret"
constexpr const char *kIp = "10.0.0.7";

// Counts what the table hands back to the free routine.
std::vector<std::string> g_freed;
// The text has to be copied before os_free ends its life. That also means data attached in these
// tests must be a NUL-terminated text from the os_ allocator, such as os_strdup returns.
void RecordFree(void *data) {
  g_freed.push_back(static_cast<const char *>(data));
  os_free(data);
}

// Gives the live lock-out record of one user at one address, or null if there is none. Tests use
// it both to read counts and to move the end of a lock.
ipcheck_ip_t *UserRec(libpwd_t *ctx, const char *ip, const char *user) {
  char key[IPCHECK_USER_KEY_SIZE];
  ipcheck_user_key(ip, user, key, sizeof(key));
  return static_cast<ipcheck_ip_t *>(pl_map_get(ctx->hipchk->users, key));
}

// Opening is left to each test because the failure limit and the start-up user differ. A test that
// closes the table itself must set ctx_ to null, or TearDown would close it a second time.
class PwdTable : public ::testing::Test {
 protected:
  // A fail_count of 0 leaves the lock-out off. The ASSERT at the end returns only from this
  // helper, not from the test that called it.
  void Open(int fail_count = 0, const char *user = "alice", const char *pwd = "secret") {
    g_freed.clear();
    libpwd_param_t p = {};
    p.user = user;
    p.pwd = pwd;
    p.login_fail_count = fail_count;
    p.free_proc = RecordFree;
    ctx_ = libpwd_init(&p);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { libpwd_exit(ctx_); }

  libpwd_t *ctx_ = nullptr;
  // Shared by all calls of a test, so a message stays until it is overwritten; tests that compare
  // the text clear the first byte beforehand.
  char err_[LIBPWD_ERR_SIZE] = "";
};

TEST_F(PwdTable, StartUpUserStoresItsShaForm) {
  Open();
  EXPECT_NE(libpwd_user_exists(ctx_, "alice"), 0);
  EXPECT_EQ(libpwd_user_exists(ctx_, "bob"), 0);
  // Either form logs in: the stored "{SHA}" text itself or the plain password it was made from.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", kSecretForm, err_), 0);
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);
}

TEST_F(PwdTable, RefusedStartUpUserIsLoggedAndTheTableStillOpens) {
  LogCapture cap;
  // The capture is already in place because the refusal is logged during libpwd_init, not returned
  // to the caller.
  Open(0, "al ice", "x");
  EXPECT_TRUE(cap.contains("err: user is invalid, Cannot use [;/\\\"'?:@# ]")) << cap.text();
  EXPECT_EQ(libpwd_user_exists(ctx_, "al ice"), 0);
  EXPECT_EQ(libpwd_user_add(ctx_, "bob", "pw", nullptr, err_), 0);
}

TEST_F(PwdTable, NullStartUpUserIsTheEmptyName) {
  Open(0, nullptr, nullptr);
  // Null and "" name the same user, in the lookup as well as in the logins below.
  EXPECT_NE(libpwd_user_exists(ctx_, ""), 0);
  EXPECT_NE(libpwd_user_exists(ctx_, nullptr), 0);
  // No password: only the empty one is accepted.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, nullptr, nullptr, err_), 0);
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "", "", err_), 0);
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "", "x", err_), 1);
}

TEST_F(PwdTable, RefusalsOfAddAndModify) {
  Open();
  struct Case {
    bool add;
    const char *user;
    const char *pwd;
    const char *msg;
  };
  // The name ":" is refused for its character, so no user can be added under the name the probe
  // test logs in with. The other rows separate a name clash, an unknown user and a bad password,
  // each with its own message.
  const Case cases[] = {
      {true, "alice", "x", "User [alice] already exists"},
      {true, "bo b", "x", "user is invalid, Cannot use [;/\\\"'?:@# ]"},
      {true, ":", "", "user is invalid, Cannot use [;/\\\"'?:@# ]"},
      {true, "bob", "a/b", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
      {false, "bob", "x", "User [bob] not exists"},
      {false, "alice", "p@ss", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
  };
  for (const Case &k : cases) {
    err_[0] = '\0';
    const int rc = k.add ? libpwd_user_add(ctx_, k.user, k.pwd, nullptr, err_)
                         : libpwd_user_modify(ctx_, k.user, k.pwd, err_);
    EXPECT_EQ(rc, -1) << k.user;
    EXPECT_STREQ(err_, k.msg) << k.user;
  }
  // Nothing changed: alice keeps her password and no user was added.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);
  EXPECT_EQ(libpwd_user_exists(ctx_, "bob"), 0);
}

TEST_F(PwdTable, ModifyChangesThePasswordAndKeepsTheData) {
  Open();
  // The table takes over the copy; it is released through RecordFree when the table closes.
  ASSERT_EQ(libpwd_user_set_data(ctx_, "alice", os_strdup("d1")), 0);
  ASSERT_EQ(libpwd_user_modify(ctx_, "alice", "newpw", err_), 0);
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 1);
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "newpw", err_), 0);
  EXPECT_STREQ(static_cast<const char *>(libpwd_user_get_data(ctx_, "alice")), "d1");
  // Had the change been made by deleting and adding the user, d1 would have been handed to the
  // free routine.
  EXPECT_TRUE(g_freed.empty());
}

TEST_F(PwdTable, DataIsReleasedOnDeleteAndExitButNotOnSetData) {
  Open();
  // The pointer is kept because replacing the data does not free the old text; without it the test
  // could not release the text later.
  char *old = os_strdup("old");
  ASSERT_EQ(libpwd_user_add(ctx_, "bob", "pw", os_strdup("bob-data"), err_), 0);
  ASSERT_EQ(libpwd_user_add(ctx_, "carol", nullptr, old, err_), 0);
  EXPECT_EQ(libpwd_user_set_data(ctx_, "carol", os_strdup("new")), 0);
  EXPECT_TRUE(g_freed.empty());
  os_free(old);  // set_data hands the old data back to its owner

  // For an unknown user, setting data and deleting fail with -1 and reading gives null; none of
  // them creates the user.
  EXPECT_EQ(libpwd_user_set_data(ctx_, "dave", nullptr), -1);
  EXPECT_EQ(libpwd_user_get_data(ctx_, "dave"), nullptr);
  EXPECT_EQ(libpwd_user_del(ctx_, "dave"), -1);
  ASSERT_EQ(libpwd_user_del(ctx_, "bob"), 0);
  EXPECT_EQ(g_freed, std::vector<std::string>{"bob-data"});
  EXPECT_EQ(libpwd_user_exists(ctx_, "bob"), 0);

  // Closed here rather than in TearDown so that the list can still be examined afterwards.
  libpwd_exit(ctx_);
  ctx_ = nullptr;
  // Carol's entry is the replacement, not the text released by hand above. Alice has no data and
  // so adds nothing.
  EXPECT_EQ(g_freed, (std::vector<std::string>{"bob-data", "new"}));
}

TEST_F(PwdTable, ForeachVisitsEveryUser) {
  Open();
  ASSERT_EQ(libpwd_user_add(ctx_, "bob", "pw", os_strdup("b"), err_), 0);
  ASSERT_EQ(libpwd_user_add(ctx_, "carol", "pw", nullptr, err_), 0);
  std::map<std::string, std::string> seen;
  // The callback captures nothing and so converts to a plain function pointer; the map reaches it
  // through the arg pointer. Null data is stored as "-" to tell it from an empty text.
  libpwd_user_foreach(
      ctx_,
      [](void *arg, const char *user, void *data) {
        (*static_cast<std::map<std::string, std::string> *>(arg))[user] = data ? static_cast<char *>(data) : "-";
      },
      &seen);
  // Comparing maps makes the check independent of the order in which the table is walked.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"alice", "-"}, {"bob", "b"}, {"carol", "-"}}));
  for (const auto &u : seen) EXPECT_NE(libpwd_user_exists(ctx_, u.first.c_str()), 0) << u.first;
}

TEST_F(PwdTable, PasswordLoginRefusalsSayTheSameAndLogTheCause) {
  Open();
  struct Case {
    const char *user;
    const char *passwd;
    const char *log;
  };
  // The second row is the stored form without its final "=", which shows that a near match is not
  // enough. The last uses alice's password under an unknown name.
  const Case cases[] = {
      {"alice", "wrong", "ip=[10.0.0.7] user=[alice] err: wrong pwd"},
      {"alice", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ", "ip=[10.0.0.7] user=[alice] err: wrong pwd"},
      {"alice", nullptr, "ip=[10.0.0.7] user=[alice] err: wrong pwd"},
      {"bob", "secret", "ip=[10.0.0.7] user=[bob] err: user does not exist"},
  };
  for (const Case &k : cases) {
    LogCapture cap;
    err_[0] = '\0';
    EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, k.user, k.passwd, err_), 1) << k.log;
    // The caller gets the same words whether the user or the password was wrong; only the log
    // tells them apart.
    EXPECT_STREQ(err_, "Wrong user or password");
    EXPECT_TRUE(cap.contains(k.log)) << cap.text();
    EXPECT_FALSE(cap.contains("secret")) << cap.text();
  }
  LogCapture cap;
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);
  EXPECT_TRUE(cap.contains("ip=[10.0.0.7] user=[alice] login_ok")) << cap.text();
}

TEST_F(PwdTable, ProbeUserIsRefusedSilentlyAndNotCounted) {
  Open(1);
  LogCapture cap;
  // With a limit of 1, a counted first probe would lock its name, and the second round would
  // answer 2 instead of 1.
  for (int i = 0; i < 3; i++) {
    err_[0] = '\0';
    EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, ":", "", err_), 1);
    EXPECT_STREQ(err_, "Wrong user or password");
  }
  EXPECT_TRUE(cap.lines().empty()) << cap.text();
  // A limit of one failure has not been reached.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);
}

TEST_F(PwdTable, FailedLoginsLockTheAddressUntilASuccessResets) {
  Open(3);
  // Two failures, a success, two more: the count started over.
  for (const char *pw : {"a", "b", "secret", "c", "d"}) libpwd_check_user_pwd(ctx_, kIp, "alice", pw, err_);
  // The count went 1, 2, back to 0 on the good password, then 1, 2, which stays below 3. This
  // success clears it again, so the next loop needs three failures of its own.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);

  for (const char *pw : {"a", "b", "c"}) EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", pw, err_), 1);
  LogCapture cap;
  // The right password is refused as well: while the lock runs, the answer is 2 and the password
  // no longer matters.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 2);
  const std::string msg = err_;
  const std::string whom = " minutes. This user is locked out at your address after too many failed logins.";
  // The second text allows for the moment that passes between the last failure and this check.
  EXPECT_TRUE(msg == "Login failed 3 times, Please try again in 60.00" + whom ||
              msg == "Login failed 3 times, Please try again in 59.99" + whom)
      << msg;
  EXPECT_TRUE(cap.contains("ip=[10.0.0.7] user=[alice] err: " + msg)) << cap.text();
  // Other addresses are not affected.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, "10.0.0.8", "alice", "secret", err_), 0);

  // Once the lock has run out, the user starts over at 0.
  ipcheck_ip_t *rec = UserRec(ctx_, kIp, "alice");
  ASSERT_NE(rec, nullptr);
  // One millisecond in the past is enough for the lock to count as over, with no waiting.
  rec->lock_until_ms = os_monotonic_ms() - 1;
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "wrong", err_), 1);
  // The check found the expired lock and reset the count before this failure was added, so it is 1
  // and not 4. The pointer is read again without a new lookup, which relies on the record being
  // reset in place.
  EXPECT_EQ(rec->fail_count, 1);
}

TEST_F(PwdTable, CertsAreFreshHexAndKeysMatchTheClientsKey) {
  Open();
  char cert[LIBPWD_CERT_SIZE];
  char cert2[LIBPWD_CERT_SIZE];
  char key[LIBPWD_KEY_SIZE];
  char client[LIBPWD_KEY_SIZE];
  libpwd_user_t *rec = nullptr;
  // Besides the cert, the call hands out the user's record, from which a server could read the
  // stored form.
  ASSERT_EQ(libpwd_user_get_cert_comm(ctx_, kIp, "alice", cert, sizeof(cert), &rec, err_), 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->pwd, kSecretForm);
  EXPECT_EQ(strlen(cert), 256u);
  EXPECT_EQ(strspn(cert, "0123456789abcdef"), 256u);

  // Server over the password itself: the client's key from the plain password.
  ASSERT_EQ(libpwd_user_get_cert_key2(ctx_, kIp, "alice", "secret", cert2, sizeof(cert2), key, sizeof(key), err_), 0);
  EXPECT_STRNE(cert, cert2);
  libpwd_build_key("alice", "secret", cert2, client, sizeof(client));
  EXPECT_STREQ(key, client);
  // The client's answer comes first, the server's expected key second.
  EXPECT_EQ(libpwd_check_key(ctx_, kIp, "alice", client, key, err_), 0);

  // Over the table's own record: the key is the one the client builds from
  // the plain password, not one over the stored "{SHA}" text.
  ASSERT_EQ(libpwd_user_get_cert_key(ctx_, kIp, "alice", cert, sizeof(cert), key, sizeof(key), err_), 0);
  libpwd_build_key("alice", "secret", cert, client, sizeof(client));
  EXPECT_STREQ(key, client);
  // A changed password changes the key.
  ASSERT_EQ(libpwd_user_modify(ctx_, "alice", "other", err_), 0);
  // The key covers both the cert and the password, so the comparison needs a fresh pair after the
  // change.
  ASSERT_EQ(libpwd_user_get_cert_key(ctx_, kIp, "alice", cert, sizeof(cert), key, sizeof(key), err_), 0);
  libpwd_build_key("alice", "other", cert, client, sizeof(client));
  EXPECT_STREQ(key, client);
}

TEST_F(PwdTable, CertsHandedOutBackToBackNeverRepeat) {
  Open();
  // A repeated cert would let a recorded key answer be replayed; these are
  // drawn well within one millisecond of each other.
  std::set<std::string> certs;
  // The set drops duplicates, so a size of 64 at the end means that no two certs were equal.
  for (int i = 0; i < 64; i++) {
    char cert[LIBPWD_CERT_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_comm(ctx_, kIp, "alice", cert, sizeof(cert), nullptr, err_), 0);
    EXPECT_TRUE(libpwd_cert_valid(cert)) << cert;
    certs.insert(cert);
  }
  EXPECT_EQ(certs.size(), 64u);
}

TEST_F(PwdTable, MissingUserGetsACertLikeAnyUserAndAKeyNoAnswerMatches) {
  Open();
  LogCapture cap;
  char cert[LIBPWD_CERT_SIZE] = "";
  char key[LIBPWD_KEY_SIZE] = "";
  char client[LIBPWD_KEY_SIZE] = "";
  // Starts as a non-null dummy that is never dereferenced, so the null expected below must have
  // been written by the call.
  libpwd_user_t *rec = reinterpret_cast<libpwd_user_t *>(&cert);
  // The cert is filled in although the result is 1, so this return code does not mean that the
  // buffer is empty.
  EXPECT_EQ(libpwd_user_get_cert_comm(ctx_, kIp, "bob", cert, sizeof(cert), &rec, err_), 1);
  EXPECT_EQ(rec, nullptr);
  EXPECT_TRUE(libpwd_cert_valid(cert)) << cert;
  EXPECT_TRUE(cap.contains("ip=[10.0.0.7] wrong user [bob]")) << cap.text();
  // The routines a server answers with: a cert and a well-formed key, as
  // for a user of the table; no password guess matches it.
  ASSERT_EQ(libpwd_user_get_cert_key(ctx_, kIp, "bob", cert, sizeof(cert), key, sizeof(key), err_), 0);
  EXPECT_TRUE(libpwd_cert_valid(cert)) << cert;
  EXPECT_TRUE(libpwd_key_valid(key)) << key;
  for (const char *guess : {"", "secret", "bob"}) {
    libpwd_build_key("bob", guess, cert, client, sizeof(client));
    EXPECT_STRNE(key, client) << guess;
  }
  char key2[LIBPWD_KEY_SIZE] = "";
  // The caller's own password does not help: for an unknown user the key differs even from the one
  // built with that same "x".
  ASSERT_EQ(libpwd_user_get_cert_key2(ctx_, kIp, "bob", "x", cert, sizeof(cert), key2, sizeof(key2), err_), 0);
  libpwd_build_key("bob", "x", cert, client, sizeof(client));
  EXPECT_TRUE(libpwd_key_valid(key2)) << key2;
  EXPECT_STRNE(key2, client);
}

TEST_F(PwdTable, AMissingUserIsAnsweredAndLockedAsAWrongPassword) {
  // The same attempts for a user of the table and one that does not exist:
  // every answer (code and text) is the same, the lock included, in both
  // login forms.
  struct Form {
    const char *what;
    // Gives both login forms one signature, so a single loop can run them and record code and text
    // in the same way.
    int (*attempt)(libpwd_t *, const char *user, char *err);
  };
  const Form forms[] = {
      {"password login", [](libpwd_t *c, const char *user, char *err) {
         return libpwd_check_user_pwd(c, kIp, user, "guess", err);
       }},
      {"key login", [](libpwd_t *c, const char *user, char *err) {
         char cert[LIBPWD_CERT_SIZE] = "";
         char key[LIBPWD_KEY_SIZE] = "";
         const int rc = libpwd_user_get_cert_key(c, kIp, user, cert, sizeof(cert), key, sizeof(key), err);
         // A lock met at the cert step comes out as 102, while libpwd_check_key itself could only
         // give 1 or 2 here. That shows at which step the login was stopped.
         if (rc != 0) return 100 + rc;  // the cert step's answer, told apart
         char answer[LIBPWD_KEY_SIZE];
         libpwd_build_key(user, "guess", cert, answer, sizeof(answer));
         return libpwd_check_key(c, kIp, user, answer, key, err);
       }},
  };
  for (const Form &f : forms) {
    SCOPED_TRACE(f.what);
    std::vector<std::pair<int, std::string>> seen[2];
    const char *users[2] = {"alice", "nobody"};
    for (int u = 0; u < 2; u++) {
      // A new table for each user: failures left over from alice would otherwise add to the
      // address count during the second run.
      Open(3);
      for (int i = 0; i < 5; i++) {
        err_[0] = '\0';
        const int rc = f.attempt(ctx_, users[u], err_);
        // The minutes left may differ by a hundredth between the two runs.
        std::string text = err_;
        // Cuts the message before the time left, which also drops the sentence on who is locked.
        // "Wrong user or password" has no such part and is kept whole.
        const size_t in = text.find(" in ");
        if (in != std::string::npos) text = text.substr(0, in);
        seen[u].push_back({rc, text});
      }
      libpwd_exit(ctx_);
      // Leaves nothing for TearDown to close; the next Open sets the pointer again.
      ctx_ = nullptr;
    }
    EXPECT_EQ(seen[0], seen[1]);
    ASSERT_EQ(seen[0].size(), 5u);
    EXPECT_EQ(seen[0][0], (std::pair<int, std::string>{1, "Wrong user or password"}));
    // With a limit of 3, attempts 0 to 2 are refused and index 3 is the first to meet the lock.
    // The password form reports it as 2, the key form already at the cert step as 102.
    EXPECT_EQ(seen[0][3].first, f.attempt == forms[0].attempt ? 2 : 102);
    EXPECT_EQ(seen[0][3].second, "Login failed 3 times, Please try again");
  }
}

TEST_F(PwdTable, KeyLoginRefusalsAreCountedAndNeverLogTheKey) {
  // High enough that none of the refusals below leads to a lock, which would hide the comparison
  // being tested.
  Open(100);
  const char *expected = "77dadb63f2f68d769772d2a1fb52cf21c157bd82";
  const char *bad[] = {
      "77dadb63f2f68d769772d2a1fb52cf21c157bd83",   // one digit off
      "77DADB63F2F68D769772D2A1FB52CF21C157BD82",   // not the lowercase form
      "77dadb63f2f68d769772d2a1fb52cf21c157bd8",    // short
      "77dadb63f2f68d769772d2a1fb52cf21c157bd82\n", // trailing byte
      "",
      nullptr,
  };
  int counted = 0;
  // Six ways to miss the expected key, null included. Each must give the same answer to the
  // caller, a log line without the key, and one more failure on the address.
  for (const char *k : bad) {
    LogCapture cap;
    err_[0] = '\0';
    EXPECT_EQ(libpwd_check_key(ctx_, kIp, "alice", k, expected, err_), 1) << (k ? k : "(null)");
    EXPECT_STREQ(err_, "Wrong user or password");
    EXPECT_TRUE(cap.contains("ip=[10.0.0.7] wrong key [***]")) << cap.text();
    auto *rec = static_cast<ipcheck_ip_t *>(pl_map_get(ctx_->hipchk->ips, kIp));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->fail_count, ++counted);
  }
  // An unset expected key accepts nothing, not even an equal text.
  EXPECT_EQ(libpwd_check_key(ctx_, kIp, "alice", "", "", err_), 1);
  LogCapture cap;
  EXPECT_EQ(libpwd_check_key(ctx_, kIp, "alice", expected, expected, err_), 0);
  EXPECT_TRUE(cap.contains("ip=[10.0.0.7] key=[***] login_ok")) << cap.text();
  EXPECT_FALSE(cap.contains(expected)) << cap.text();
  // The key login cleared the user's count, not the address's.
  EXPECT_EQ(UserRec(ctx_, kIp, "alice"), nullptr);
  auto *addr = static_cast<ipcheck_ip_t *>(pl_map_get(ctx_->hipchk->ips, kIp));
  ASSERT_NE(addr, nullptr);
  // The loop's six refusals plus the one for the empty expected key: seven, untouched by the
  // success.
  EXPECT_EQ(addr->fail_count, counted + 1);
}

TEST_F(PwdTable, LockedAddressGetsNeitherACertNorAKeyCompare) {
  Open(2);
  const char *expected = "77dadb63f2f68d769772d2a1fb52cf21c157bd82";
  // Failures of either login form add up: a wrong password, a wrong key.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "wrong", err_), 1);
  // The second failure reaches the limit of 2 for alice at this address. The address itself would
  // lock only at 4 * 2 = 8.
  EXPECT_EQ(libpwd_check_key(ctx_, kIp, "alice", "00dadb63f2f68d769772d2a1fb52cf21c157bd82", expected, err_), 1);

  char cert[LIBPWD_CERT_SIZE] = "";
  char key[LIBPWD_KEY_SIZE] = "";
  // Non-null on purpose, so that the null checked after the loop proves the locked call wrote it.
  libpwd_user_t *rec = reinterpret_cast<libpwd_user_t *>(&cert);
  // Brings four calls with different parameters under one signature; each wrapper ignores the
  // buffers its call does not use.
  struct Step {
    const char *what;
    int (*run)(libpwd_t *, char *, char *, libpwd_user_t **, char *);
  };
  const Step steps[] = {
      {"cert", [](libpwd_t *c, char *ce, char *, libpwd_user_t **r, char *e) {
         return libpwd_user_get_cert_comm(c, kIp, "alice", ce, LIBPWD_CERT_SIZE, r, e);
       }},
      {"cert+key", [](libpwd_t *c, char *ce, char *k, libpwd_user_t **, char *e) {
         return libpwd_user_get_cert_key(c, kIp, "alice", ce, LIBPWD_CERT_SIZE, k, LIBPWD_KEY_SIZE, e);
       }},
      {"cert+key2", [](libpwd_t *c, char *ce, char *k, libpwd_user_t **, char *e) {
         return libpwd_user_get_cert_key2(c, kIp, "alice", "secret", ce, LIBPWD_CERT_SIZE, k, LIBPWD_KEY_SIZE, e);
       }},
      {"key", [](libpwd_t *c, char *, char *, libpwd_user_t **, char *e) {
         return libpwd_check_key(c, kIp, "alice", "77dadb63f2f68d769772d2a1fb52cf21c157bd82",
                                 "77dadb63f2f68d769772d2a1fb52cf21c157bd82", e);
       }},
  };
  for (const Step &s : steps) {
    LogCapture cap;
    err_[0] = '\0';
    // The last step passes two equal keys and is still answered with 2, so the lock is tested
    // before the keys are compared.
    EXPECT_EQ(s.run(ctx_, cert, key, &rec, err_), 2) << s.what;
    // The number stays at 2 through all four steps: attempts during a lock are refused without
    // being counted.
    EXPECT_NE(std::string(err_).find("Login failed 2 times"), std::string::npos) << s.what << ": " << err_;
    EXPECT_TRUE(cap.contains("ip=[10.0.0.7] user=[alice] err: Login failed 2 times")) << cap.text();
  }
  // Both buffers started empty and were offered to several calls, so a cert or key issued despite
  // the lock would show here.
  EXPECT_STREQ(cert, "");
  EXPECT_STREQ(key, "");
  EXPECT_EQ(rec, nullptr);
  // Another address is not affected.
  EXPECT_EQ(libpwd_user_get_cert_comm(ctx_, "10.0.0.8", "alice", cert, sizeof(cert), nullptr, err_), 0);
}

TEST_F(PwdTable, CertRequestsAreNotCountedButEveryRefusedKeyIs) {
  Open(3);
  char cert[LIBPWD_CERT_SIZE] = "";
  char key[LIBPWD_KEY_SIZE] = "";
  // Twenty requests, ten for each name, go past the user limit of 3 and the address limit of 4 * 3
  // = 12. If requests were counted, later ones would answer 2.
  for (int i = 0; i < 10; i++)
    for (const char *u : {"alice", "bob"})
      EXPECT_EQ(libpwd_user_get_cert_key(ctx_, kIp, u, cert, sizeof(cert), key, sizeof(key), err_), 0) << u;
  const char *wrong = "00dadb63f2f68d769772d2a1fb52cf21c157bd82";
  // Bob is not in the table, yet failures are held against his name just as for a real user. The
  // expected key is the one from his last request above.
  for (int i = 0; i < 3; i++) EXPECT_EQ(libpwd_check_key(ctx_, kIp, "bob", wrong, key, err_), 1);
  // The lock also ends the supply of certs, the very call that answered 0 ten times for bob.
  EXPECT_EQ(libpwd_user_get_cert_key(ctx_, kIp, "bob", cert, sizeof(cert), key, sizeof(key), err_), 2);
  // Bob's lock is his own: alice still logs in from the same address.
  EXPECT_EQ(libpwd_check_user_pwd(ctx_, kIp, "alice", "secret", err_), 0);
}

TEST(PwdTableDeathTest, CertBufferBelow257BytesEndsTheProcess) {
  libpwd_param_t p = {};
  p.user = "alice";
  // Opened without the fixture, because this test belongs to a separate death test suite and has
  // to release the context itself.
  libpwd_t *ctx = libpwd_init(&p);
  // Room for the 256 digits but not for the NUL.
  char cert[LIBPWD_CERT_SIZE - 1];
  char err[LIBPWD_ERR_SIZE];
  // The call runs and aborts in a child process, so the context in this process is still open and
  // is released on the last line.
  EXPECT_DEATH(libpwd_user_get_cert_comm(ctx, kIp, "alice", cert, sizeof(cert), nullptr, err),
               "expr\\[ret != FALSE\\]: assert failed");
  libpwd_exit(ctx);
}

}  // namespace
}  // namespace pwd_users_test
