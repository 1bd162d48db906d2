// One user cannot starve the others: a real kmsd with small budgets, driven
// past them by one user while another (or a new login) is still served.
// Handles per user across contexts, the process's descriptor budget,
// connections that never log in, queued batch bytes (and the daemon's
// memory during and after), parked contexts and sessions per user.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/os/os_pf_flags.h"

namespace kmsd_budget_e2e {

using namespace kmsd_e2e;

const char *const kBudgetUsers = "[alice]\npwd=alice-pw\n[bob]\npwd=bob-pw\n";
const char *const kAlice = "alice:alice-pw";
const char *const kBob = "bob:bob-pw";

// Why the sanitizer builds do not measure the daemon's memory: AddressSanitizer
// keeps freed memory in quarantine, and the race detector's allocator keeps
// per-thread caches and its shadow of every access grows with the data
// touched, so the resident figures say nothing of the daemon's own.
[[maybe_unused]] constexpr const char *kSanitizerMemory =
    "the sanitizer's allocator keeps freed memory (a quarantine, or the race detector's caches and shadow)";

// The daemon's resident memory in KiB; -1 when it cannot be read.
long VmRssKiB(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// The daemon's resident memory once it fell below below_kib, or as it
// stands after about fifteen seconds of waiting for that: memory handed
// back to the system shows up a moment after the session's end (on a
// loaded machine, after its threads were given the processor; five seconds
// were seen to fall short).
long VmRssKiBSettled(pid_t pid, long below_kib) {
  long kib = -1;
  for (int i = 0; i < 150; i++) {
    kib = VmRssKiB(pid);
    if (kib < below_kib) break;
    usleep(100000);
  }
  return kib;
}

class KmsdBudgets : public ClientSuite {
 protected:
  void TearDown() override {
    for (kmsd_cli_ctx_t *c : conns_) kmsd_cli_exit(c);
  }
  // A logged-in connection, closed by the fixture; NULL with err_ set.
  kmsd_cli_ctx_t *Connect(const Daemon &d, const char *userinfo) {
    memset(&err_, 0, sizeof(err_));
    kmsd_cli_ctx_t *c = kmsd_cli_connect(d.Url(userinfo).c_str(), &err_);
    if (c != nullptr) conns_.push_back(c);
    return c;
  }
  // Ends c without a word to the daemon: a registered context is parked.
  void Drop(kmsd_cli_ctx_t *c) {
    conns_.erase(std::find(conns_.begin(), conns_.end(), c));
    kmsd_cli_free(c);
  }
  void Exit(kmsd_cli_ctx_t *c) {
    conns_.erase(std::find(conns_.begin(), conns_.end(), c));
    kmsd_cli_exit(c);
  }
  static int Open(kmsd_cli_ctx_t *c, uint64_t *fd) { return cli_open(c, "/f", OS_PF_RO, fd); }
  static int Ioctl(kmsd_cli_ctx_t *c, uint32_t cmd, const std::string &text) {
    char out[256];
    int n = 0;
    return cli_ioctl2(c, 0, cmd, text.c_str(), (int)text.size() + 1, out, sizeof(out), &n);
  }
  static std::string ErrText(const kmsd_cli_ctx_t *c) { return c->errno_str; }

  std::vector<kmsd_cli_ctx_t *> conns_;
  vperror_t err_{};
};

TEST_F(KmsdBudgets, UserPastItsHandleBudgetIsRefusedWhileAnotherUserStillOpens) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "max_handles_per_user=4";
  Daemon d(o);
  ASSERT_TRUE(MakeTree(d.root(), {"f"}));
  ASSERT_TRUE(d.Start()) << d.Log();
  // Three handles in a context that is then parked for a reconnect: they
  // still count.
  kmsd_cli_ctx_t *parked = Connect(d, kAlice);
  ASSERT_NE(nullptr, parked) << err_.msg;
  ASSERT_EQ(0, kmsd_cli_reconnect_enable(parked));
  uint64_t fd = 0;
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, Open(parked, &fd)) << ErrText(parked);
  Drop(parked);
  usleep(300000);  // the daemon has parked it
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  uint64_t last = 0;
  ASSERT_EQ(0, Open(alice, &last)) << ErrText(alice);
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, Open(alice, &fd));
  EXPECT_EQ(VERR_TOO_MANY_OPEN_FILES, alice->last_error);
  EXPECT_EQ("too many open handles: user [alice] holds 4", ErrText(alice));
  // The other user's budget is untouched.
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  for (int i = 0; i < 4; i++) EXPECT_EQ(0, Open(bob, &fd)) << ErrText(bob);
  // A handle closed gives its place back.
  ASSERT_EQ(0, cli_close(alice, last));
  EXPECT_EQ(0, Open(alice, &fd)) << ErrText(alice);
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, DescriptorBudgetRefusesOpensButNotNewLogins) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  // 128 descriptors less 32 for the daemon and 8 for each of 4 connections.
  o.nofile = 128;
  o.server = "max_conn=4\nmax_handles_per_user=1000";
  Daemon d(o);
  ASSERT_TRUE(MakeTree(d.root(), {"f"}));
  ASSERT_TRUE(d.Start()) << d.Log();
  EXPECT_NE(std::string::npos, d.Log().find("descriptor limit 128, 64 for open handles and services")) << d.Log();
  // One user holds at most half of them, so another is still served.
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  std::vector<uint64_t> fds;
  uint64_t fd = 0;
  while (fds.size() < 200 && Open(alice, &fd) == 0) fds.push_back(fd);
  EXPECT_EQ(32u, fds.size());
  EXPECT_EQ(VERR_TOO_MANY_OPEN_FILES, alice->last_error);
  EXPECT_EQ("too many open files: user [alice] holds half of the server's 64 descriptors", ErrText(alice));
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  int bobs = 0;
  while (bobs < 200 && Open(bob, &fd) == 0) bobs++;
  EXPECT_EQ(32, bobs);
  EXPECT_EQ(VERR_TOO_MANY_OPEN_FILES, bob->last_error);
  // The reserve still takes a new login and its requests once all are held.
  kmsd_cli_ctx_t *again = Connect(d, kAlice);
  ASSERT_NE(nullptr, again) << err_.msg;
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(again, "/f", &st));
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, Open(again, &fd));
  EXPECT_EQ(VERR_TOO_MANY_OPEN_FILES, again->last_error);
  ASSERT_EQ(0, cli_close(alice, fds.back()));
  EXPECT_EQ(0, Open(again, &fd)) << ErrText(again);
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, FloodOfConnectionsThatNeverLogInStillLetsAValidLoginIn) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  // Two places for connections not logged in; they would hold them 30 s.
  o.server = "max_conn=4\nmax_conn_per_ip=64\nlogin_timeout=30";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  usleep(300000);  // the start-up probe's connection is gone
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 6; i++) {
    flood.push_back(std::make_unique<Raw>(d.port()));
    ASSERT_TRUE(flood.back()->ok());
    usleep(20000);  // accepted in this order
  }
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.code << " " << err_.msg;
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(alice, "/", &st));
  // Each newcomer took the place of the oldest: all but the last of the
  // flood were answered as over the cap.
  for (size_t i = 0; i + 1 < flood.size(); i++) {
    SCOPED_TRACE(i);
    const Reply r = flood[i]->Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(VERR_TOO_MANY_CONNECTIONS, r.err);
    EXPECT_EQ("too many connections (4), try again later", r.text);
    EXPECT_TRUE(flood[i]->ClosedByPeer(2000));
  }
  EXPECT_FALSE(flood.back()->ClosedByPeer(300));
  // A logged-in session holds no pre-login place: more of the flood does
  // not push it out.
  for (int i = 0; i < 3; i++) flood.push_back(std::make_unique<Raw>(d.port()));
  usleep(300000);
  EXPECT_EQ(0, cli_stat(alice, "/", &st));
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, StrangersAtAnAddressNeverShutOutALoginFromIt) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  // Four places for the address; the strangers would hold them 30 s.
  o.server = "max_conn_per_ip=4\nlogin_timeout=30";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  usleep(300000);  // the start-up probe's connection is gone
  std::vector<std::unique_ptr<Raw>> strangers;
  for (int i = 0; i < 4; i++) {
    strangers.push_back(std::make_unique<Raw>(d.port()));
    ASSERT_TRUE(strangers.back()->ok());
    usleep(20000);  // accepted in this order
  }
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.code << " " << err_.msg;
  // The oldest stranger made room, told why.
  const Reply r = strangers[0]->Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(VERR_TOO_MANY_CONNECTIONS, r.err);
  EXPECT_EQ("too many connections from 127.0.0.1 (4), try again later", r.text);
  EXPECT_FALSE(strangers.back()->ClosedByPeer(300));
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(alice, "/", &st));
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, OneUsersSessionsLeaveRoomAtTheirAddressForAnother) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "max_conn_per_ip=4";  // three of them for one user
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  for (int i = 0; i < 3; i++) ASSERT_NE(nullptr, Connect(d, kAlice)) << err_.msg;
  EXPECT_EQ(nullptr, Connect(d, kAlice));
  EXPECT_EQ(VERR_TOO_MANY_CONNECTIONS, err_.code);
  EXPECT_NE(std::string::npos,
            std::string(err_.msg).find("too many connections: user [alice] has 3 sessions from 127.0.0.1"))
      << err_.msg;
  // The refused connection counts at the address until it has closed.
  kmsd_cli_ctx_t *bob = nullptr;
  for (int i = 0; i < 50 && bob == nullptr; i++) {
    bob = Connect(d, kBob);
    if (bob == nullptr) usleep(50000);
  }
  ASSERT_NE(nullptr, bob) << err_.msg;
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(bob, "/", &st));
  EXPECT_EQ(0, d.Stop());
}

// An ioctl2 request of n bytes no handler serves: the daemon reads it whole
// into its request buffer and answers with a short refusal.
int LargeRequest(kmsd_cli_ctx_t *c, size_t n) {
  const std::string data(n, 'x');
  char out[256];
  int got = 0;
  return cli_ioctl2(c, 0, 99999, data.data(), (int)data.size(), out, sizeof(out), &got);
}

// Many sessions of one user, each idle after an 8 MiB request and a 2 MiB
// read, hold small buffers only: the large ones go back to the system.
TEST_F(KmsdBudgets, IdleSessionsAfterLargeRequestsHoldLittleMemory) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  Daemon d(o);
  ASSERT_TRUE(MakeTree(d.root(), {}));
  WriteFile(d.root() + "/big", std::string(2 << 20, 'b'));
  ASSERT_TRUE(d.Start()) << d.Log();
  constexpr int kSessions = 8;
  std::vector<kmsd_cli_ctx_t *> cs;
  for (int i = 0; i < kSessions; i++) {
    cs.push_back(Connect(d, kAlice));
    ASSERT_NE(nullptr, cs.back()) << err_.msg;
  }
  const long rss0 = VmRssKiB(d.child().pid());
  ASSERT_GT(rss0, 0);
  std::string data(2 << 20, '\0');
  for (kmsd_cli_ctx_t *c : cs) {
    ASSERT_EQ(KMSD_CLI_SRV_ERROR, LargeRequest(c, 8 << 20));
    uint64_t fd = 0;
    ASSERT_EQ(0, cli_open(c, "/big", OS_PF_RO, &fd)) << ErrText(c);
    int got = 0;
    ASSERT_EQ(0, cli_read(c, fd, &data[0], (int)data.size(), &got)) << ErrText(c);
    ASSERT_EQ(0, cli_close(c, fd));
  }
#if defined(KMCP_ASAN) || defined(KMCP_TSAN)
  printf("kmsd memory not measured: %s\n", kSanitizerMemory);
#else
  // 8 MiB a session if the request buffers stayed, 12 with the reads'.
  const long rss = VmRssKiBSettled(d.child().pid(), rss0 + 16 * 1024);
  printf("kmsd resident: %ld KiB with %d sessions, %ld KiB once each was idle after 10 MiB\n", rss0, kSessions, rss);
  EXPECT_LT(rss, rss0 + 16 * 1024) << "start " << rss0 << " KiB";
#endif
  // The sessions are still served.
  os_stat_t st{};
  for (kmsd_cli_ctx_t *c : cs) EXPECT_EQ(0, cli_stat(c, "/", &st)) << ErrText(c);
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, RequestOverTheUsersMemoryBudgetIsRefusedWhileAnotherUsersPasses) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "mem_mib_per_user=26";  // the least budget
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  // Three of alice's sessions each hold an 8 MiB request buffer while the
  // rest of their requests is on its way.
  std::vector<std::unique_ptr<Raw>> slow;
  Req big;
  big.I64("fd", 0).I32("cmd", 99999).Bin("data", std::string(8 << 20, 'x'));
  const std::string frame = big.Frame(KMSD_REQ_IOCTL2);
  for (int i = 0; i < 3; i++) {
    slow.push_back(std::make_unique<Raw>(d.port()));
    Req login;
    login.Str("user", "alice").Str("passwd", "alice-pw");
    ASSERT_TRUE(slow.back()->Send(login.Frame(KMSD_REQ_INIT1)));
    ASSERT_EQ(0, slow.back()->Read().err);
    ASSERT_TRUE(slow.back()->Send(frame.substr(0, 4096)));
  }
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  // Until the daemon has begun to read all three bodies, the request passes (and
  // is answered "unsupported"); a loaded machine may take a while to get there.
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, LargeRequest(alice, 8 << 20));
    if (alice->last_error == VERR_NO_MEMORY) break;
    usleep(100000);
  }
  EXPECT_EQ(VERR_NO_MEMORY, alice->last_error);
  EXPECT_EQ(0u, ErrText(alice).rfind("out of memory: user [alice] holds 24 MiB of request and reply buffers", 0))
      << ErrText(alice);
  // The refused session goes on; another user is not held to alice's budget.
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(alice, "/", &st)) << ErrText(alice);
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, LargeRequest(bob, 8 << 20));
  EXPECT_EQ("unsupported ioctl2 99999", ErrText(bob));
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, BatchReplyBuffersOfManySessionsCountAgainstTheUsersMemoryBudget) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "mem_mib_per_user=26";  // the least budget
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  // Each batch service of 8 MiB files holds a reply buffer of that size for
  // its life: three of alice's fit her budget, a fourth does not.
  const std::string opts = "8388608\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  kmsd_cli_ctx_t *alice[4];
  for (kmsd_cli_ctx_t *&c : alice) {
    c = Connect(d, kAlice);
    ASSERT_NE(nullptr, c) << err_.msg;
  }
  ASSERT_EQ(0, Ioctl(alice[0], KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(alice[0]);
  ASSERT_EQ(0, Ioctl(alice[1], KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(alice[1]);
  ASSERT_EQ(0, Ioctl(alice[3], KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(alice[3]);
  EXPECT_NE(0, Ioctl(alice[2], KMSD_IOCTL2_MFILE_OPEN, opts));
  EXPECT_EQ(VERR_NO_MEMORY, alice[2]->last_error);
  EXPECT_EQ(0u, ErrText(alice[2]).rfind("out of memory: user [alice] holds 24 MiB of request and reply buffers", 0))
      << ErrText(alice[2]);
  // A session that opens its service anew trades the old buffer for the new.
  EXPECT_EQ(0, Ioctl(alice[1], KMSD_IOCTL2_MFILE_OPEN, opts)) << alice[1]->errno_str;
  // Another user is not held to alice's budget.
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  EXPECT_EQ(0, Ioctl(bob, KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(bob);
  // A closed service gives its buffer back: the refused session then opens
  // (once the closing session has counted what it holds after its reply).
  ASSERT_EQ(0, Ioctl(alice[0], KMSD_IOCTL2_MFILE_CLOSE, "")) << ErrText(alice[0]);
  int rc = -1;
  for (int i = 0; i < 50 && rc != 0; i++) {
    rc = Ioctl(alice[2], KMSD_IOCTL2_MFILE_OPEN, opts);
    if (rc != 0) usleep(20000);
  }
  EXPECT_EQ(0, rc) << ErrText(alice[2]);
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, BatchPosterPastItsBudgetWaitsThenIsRefusedAndMemoryComesBack) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  // A wait long enough that another user's 4 MiB request, slow on a loaded
  // machine, is still told apart from one held up behind it.
  o.server = "batch_mib_per_user=16\nbatch_wait=3";
  o.test = "batch_hold=1";  // posted requests stay queued until the service closes
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string opts = "1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  ASSERT_EQ(0, Ioctl(alice, 10130, opts)) << ErrText(alice);
  const long rss0 = VmRssKiB(d.child().pid());
  ASSERT_GT(rss0, 0);
  // Read lists of 4 MiB each (one line no file has: each is answered cheaply
  // once it runs).
  const std::string list = "\t" + std::string(4 << 20, 'x');
  int taken = 0;
  uint64_t waited_ms = 0;
  for (int i = 0; i < 8; i++) {
    const uint64_t t0 = os_monotonic_ms();
    if (Ioctl(alice, 10133, list) != 0) {
      waited_ms = os_monotonic_ms() - t0;
      break;
    }
    taken++;
  }
  EXPECT_EQ(3, taken);
  EXPECT_EQ(VERR_TOO_MANY_REQUESTS, alice->last_error);
  EXPECT_EQ(0u, ErrText(alice).rfind("too many batch requests queued: user [alice] has ", 0)) << ErrText(alice);
  EXPECT_GE(waited_ms, 2900u);
  EXPECT_LT(waited_ms, 10000u);
  const long rss_full = VmRssKiB(d.child().pid());
  // Another user's requests are not held up by alice's.
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  ASSERT_EQ(0, Ioctl(bob, 10130, opts)) << ErrText(bob);
  const uint64_t t0 = os_monotonic_ms();
  EXPECT_EQ(0, Ioctl(bob, 10133, list)) << ErrText(bob);
  EXPECT_LT(os_monotonic_ms() - t0, 2500u);
  Exit(alice);
  Exit(bob);
#if defined(KMCP_ASAN) || defined(KMCP_TSAN)
  (void)rss_full;
  printf("kmsd memory not measured: %s\n", kSanitizerMemory);
#else
  // The three requests queued (12 MiB), within the budget (16 MiB), and the
  // session's own buffers for one request (frame, unpacked data).
  EXPECT_GT(rss_full - rss0, 12 * 1024);
  EXPECT_LT(rss_full - rss0, 40 * 1024);
  // Everything the sessions queued is freed and given back.
  const long rss_end = VmRssKiBSettled(d.child().pid(), rss0 + 4 * 1024);
  EXPECT_LT(rss_end, rss0 + 4 * 1024) << "start " << rss0 << " KiB, queued " << rss_full << " KiB";
#endif
  EXPECT_EQ(0, d.Stop());
}

// Another session that stays connected (idle, as a client between runs)
// must not keep the memory of one that ended: the daemon gives it back
// while it still serves the other.
TEST_F(KmsdBudgets, MemoryOfAnEndedSessionComesBackWhileAnotherStaysConnected) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  ASSERT_EQ(0, Ioctl(alice, 10130, "1048576\t5000\t1\tffffffff\tffffffff\t1a4\t1ed")) << ErrText(alice);
  const long rss0 = VmRssKiB(d.child().pid());
  ASSERT_GT(rss0, 0);
  // Read lists of 4 MiB (one line no file has), run as they come.
  const std::string list = "\t" + std::string(4 << 20, 'x');
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, Ioctl(alice, 10133, list)) << ErrText(alice);
  const long rss_busy = VmRssKiB(d.child().pid());
  Exit(alice);
#if defined(KMCP_ASAN) || defined(KMCP_TSAN)
  (void)rss_busy;
  printf("kmsd memory not measured: %s\n", kSanitizerMemory);
#else
  EXPECT_GT(rss_busy - rss0, 4 * 1024);  // the session's frame of the request at least
  const long rss_end = VmRssKiBSettled(d.child().pid(), rss0 + 4 * 1024);
  EXPECT_LT(rss_end, rss0 + 4 * 1024) << "start " << rss0 << " KiB, busy " << rss_busy << " KiB";
#endif
  // The session that stayed is still served.
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(bob, "/", &st)) << ErrText(bob);
  EXPECT_EQ(0, d.Stop());
}

// A read list whose results are many times its size, posted again and
// again and never fetched: the results wait within the user's memory
// budget, the service runs no further meanwhile, and the requests behind
// them fill the batch budget, after which the next one waits and is
// refused with the reason. Fetching lets the poster on; another user is
// not held up; the memory comes back once the session ends.
TEST_F(KmsdBudgets, ResultsNobodyFetchesStayWithinTheUsersBudgets) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "mem_mib_per_user=26\nbatch_mib_per_user=2\nbatch_wait=2";
  Daemon d(o);
  ASSERT_TRUE(MakeTree(d.root(), {}));
  WriteFile(d.root() + "/f", std::string(1024, 'f'));
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string opts = "65536\t5000\t1\tffffffff\tffffffff\t1a4\t1ed";
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  ASSERT_EQ(0, Ioctl(alice, KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(alice);
  const long rss0 = VmRssKiB(d.child().pid());
  ASSERT_GT(rss0, 0);
  // 256 KiB of lines, 40 MiB of results each.
  std::string lines;
  while (lines.size() < (256u << 10)) lines += "f\t1024\n";
  const std::string list = "/\t" + lines;
  constexpr int kPosts = 12;
  int taken = 0;
  for (int i = 0; i < kPosts; i++) {
    if (Ioctl(alice, KMSD_IOCTL2_MFILE_READ_FILE_LIST, list) != 0) break;
    taken++;
    printf("kmsd resident after %d posted: %ld KiB\n", taken, VmRssKiB(d.child().pid()));
  }
  const long rss_full = VmRssKiB(d.child().pid());
  ASSERT_LT(taken, kPosts) << "every request was taken; resident " << rss_full << " KiB";
  EXPECT_EQ(VERR_TOO_MANY_REQUESTS, alice->last_error);
  EXPECT_EQ(0u, ErrText(alice).rfind("too many batch requests queued: user [alice] has ", 0)) << ErrText(alice);
  EXPECT_NE(std::string::npos, ErrText(alice).find(" MiB of results not fetched")) << ErrText(alice);
  // The results held count against her memory budget: a large request is
  // refused meanwhile, at the latest once the service has run up to the
  // bound (a slow build may still be filling it when the post is refused).
  int large = 0;
  for (int i = 0; i < 100; i++) {
    large = LargeRequest(alice, 8 << 20);
    if (large == KMSD_CLI_SRV_ERROR && alice->last_error == VERR_NO_MEMORY) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, large);
  EXPECT_EQ(VERR_NO_MEMORY, alice->last_error) << ErrText(alice);
#if !defined(KMCP_ASAN) && !defined(KMCP_TSAN)
  // The results (26 MiB at most), the requests behind them (2 MiB) and the
  // session's buffers.
  printf("kmsd resident: %ld KiB at the start, %ld KiB with %d requests posted and no result fetched\n", rss0,
         rss_full, taken);
  EXPECT_LT(rss_full - rss0, 48 * 1024) << "start " << rss0 << " KiB";
#endif
  // Another user's batch is served meanwhile.
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  ASSERT_EQ(0, Ioctl(bob, KMSD_IOCTL2_MFILE_OPEN, opts)) << ErrText(bob);
  ASSERT_EQ(0, Ioctl(bob, KMSD_IOCTL2_MFILE_READ_FILE_LIST, "/\tf\t1024\n")) << ErrText(bob);
  std::string out(1 << 20, '\0');
  int n = 0;
  ASSERT_EQ(0, cli_ioctl2(bob, 0, KMSD_IOCTL2_MFILE_LIST_RET, "", 1, &out[0], (int)out.size(), &n)) << ErrText(bob);
  EXPECT_EQ(1028, n);
  // Fetching lets alice's service run on: a request is taken again.
  uint64_t fetched = 0;
  for (int i = 0; i < 1000 && fetched < (48ull << 20); i++) {
    n = 0;
    ASSERT_EQ(0, cli_ioctl2(alice, 0, KMSD_IOCTL2_MFILE_LIST_RET, "", 1, &out[0], (int)out.size(), &n))
        << ErrText(alice);
    fetched += (uint64_t)n;
  }
  EXPECT_GE(fetched, 48ull << 20);
  EXPECT_EQ(0, Ioctl(alice, KMSD_IOCTL2_MFILE_READ_FILE_LIST, list)) << ErrText(alice);
  // The session ends with results and requests unread: all of it goes.
  Exit(alice);
  Exit(bob);
#if !defined(KMCP_ASAN) && !defined(KMCP_TSAN)
  const long rss_end = VmRssKiBSettled(d.child().pid(), rss0 + 4 * 1024);
  printf("kmsd resident once the sessions ended: %ld KiB\n", rss_end);
  EXPECT_LT(rss_end, rss0 + 4 * 1024) << "start " << rss0 << " KiB, full " << rss_full << " KiB";
#endif
  EXPECT_EQ(0, d.Stop());
}

// Sessions that queue large reads and never read a reply, then go: what
// they held (replies not sent, the threads' data buffers) goes back to the
// system within a few seconds of the last one's end.
TEST_F(KmsdBudgets, UnreadRepliesOfEndedSessionsGoBackToTheSystem) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  Daemon d(o);
  ASSERT_TRUE(MakeTree(d.root(), {}));
  WriteFile(d.root() + "/big", std::string(2 << 20, 'b'));
  ASSERT_TRUE(d.Start()) << d.Log();
  const long rss0 = VmRssKiB(d.child().pid());
  ASSERT_GT(rss0, 0);
  constexpr int kSessions = 32;
  constexpr int kReads = 16;
  Req login;
  login.Str("user", "alice").Str("passwd", "alice-pw");
  Req open;
  open.Str("path", "/big").I64("mode", OS_PF_RO);
  Req pread;
  pread.I64("fd", 1).I32("len", 2 << 20).I64("offset", 0);
  std::string reads;
  for (int i = 0; i < kReads; i++) reads += pread.Frame(KMSD_REQ_PREAD);
  std::vector<std::unique_ptr<Raw>> raws;
  for (int i = 0; i < kSessions; i++) {
    raws.push_back(std::make_unique<Raw>(d.port()));
    Raw &r = *raws.back();
    ASSERT_TRUE(r.Send(login.Frame(KMSD_REQ_INIT1)));
    ASSERT_EQ(0, r.Read().err);
    ASSERT_TRUE(r.Send(open.Frame(KMSD_REQ_OPEN)));
    const Reply opened = r.Read();
    ASSERT_TRUE(opened.ok);
    ASSERT_EQ(0, opened.err) << opened.text;
    ASSERT_TRUE(r.Send(reads));
  }
  // Every session is stuck on a reply nobody reads.
  long rss_busy = 0;
  for (int i = 0; i < 30; i++) {
    usleep(100000);
    rss_busy = std::max(rss_busy, VmRssKiB(d.child().pid()));
  }
  raws.clear();
  const uint64_t t0 = os_monotonic_ms();
  std::string curve;
  long rss_end = 0;
  for (int i = 0; i <= 20; i++) {
    rss_end = VmRssKiB(d.child().pid());
    curve += " " + std::to_string(os_monotonic_ms() - t0) + "ms:" + std::to_string(rss_end / 1024) + "MiB";
    usleep(250000);
  }
  printf("kmsd resident: %ld KiB at the start, %ld KiB with %d sessions stuck; after their end:%s\n", rss0, rss_busy,
         kSessions, curve.c_str());
  // All of them ended, and the daemon serves on.
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, bob) << err_.msg;
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(bob, "/big", &st)) << ErrText(bob);
#if defined(KMCP_ASAN) || defined(KMCP_TSAN)
  printf("kmsd memory not measured: %s\n", kSanitizerMemory);
#else
  EXPECT_GT(rss_busy - rss0, kSessions * 2 * 1024);
  EXPECT_LT(rss_end, rss0 + 8 * 1024) << "start " << rss0 << " KiB, busy " << rss_busy << " KiB";
#endif
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, ParkedContextsAreCappedPerUser) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "max_parked_per_user=2";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  struct Parked {
    const char *userinfo;
    uint64_t id;
  };
  std::vector<Parked> parked;
  for (const char *who : {kBob, kAlice, kAlice, kAlice, kAlice}) {
    kmsd_cli_ctx_t *c = Connect(d, who);
    ASSERT_NE(nullptr, c) << err_.msg;
    ASSERT_EQ(0, kmsd_cli_reconnect_enable(c));
    parked.push_back({who, c->server_ctx});
    Drop(c);
    usleep(200000);  // parked in this order
  }
  // Alice's two oldest went; bob's, parked before all of them, stays.
  const bool kept[] = {true, false, false, true, true};
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  kmsd_cli_ctx_t *bob = Connect(d, kBob);
  ASSERT_NE(nullptr, alice);
  ASSERT_NE(nullptr, bob);
  for (size_t i = 0; i < parked.size(); i++) {
    SCOPED_TRACE(i);
    kmsd_cli_ctx_t *c = parked[i].userinfo == kAlice ? alice : bob;
    const int rc = Ioctl(c, KMSD_IOCTL2_GET_LAST_CMD_IDX, std::to_string((unsigned long long)parked[i].id));
    EXPECT_EQ(kept[i] ? 0 : KMSD_CLI_SRV_ERROR, rc) << ErrText(c);
    if (!kept[i]) {
      EXPECT_EQ(VERR_NOT_FOUND, c->last_error);
    }
  }
  // Parked contexts still held at the stop are freed (a sanitizer build
  // reports a leak in the status).
  EXPECT_EQ(0, d.Stop());
}

TEST_F(KmsdBudgets, SessionsAreCappedPerUser) {
  const struct {
    const char *server;
    int cap;
  } cases[] = {
      {"max_sessions_per_user=2", 2},
      // max_conn below the user's budget: the user still leaves a quarter
      // of it to the others.
      {"max_conn=4", 3},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.server);
    DaemonOptions o;
    o.users = kBudgetUsers;
    o.server = cs.server;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    kmsd_cli_ctx_t *first = Connect(d, kAlice);
    ASSERT_NE(nullptr, first) << err_.msg;
    for (int i = 1; i < cs.cap; i++) ASSERT_NE(nullptr, Connect(d, kAlice)) << err_.msg;
    EXPECT_EQ(nullptr, Connect(d, kAlice));
    EXPECT_EQ(VERR_TOO_MANY_CONNECTIONS, err_.code);
    EXPECT_NE(std::string::npos, std::string(err_.msg).find("too many connections: user [alice] has " +
                                                            std::to_string(cs.cap) + " sessions"))
        << err_.msg;
    // The refused connection counts against max_conn until it has closed.
    kmsd_cli_ctx_t *bob = nullptr;
    for (int i = 0; i < 50 && bob == nullptr; i++) {
      bob = Connect(d, kBob);
      if (bob == nullptr) usleep(50000);
    }
    ASSERT_NE(nullptr, bob) << err_.msg;
    Exit(bob);
    // A session that ends gives its place back.
    Exit(first);
    kmsd_cli_ctx_t *again = nullptr;
    for (int i = 0; i < 50 && again == nullptr; i++) {
      again = Connect(d, kAlice);
      if (again == nullptr) usleep(50000);
    }
    EXPECT_NE(nullptr, again) << err_.msg;
    EXPECT_EQ(0, d.Stop());
  }
}

TEST_F(KmsdBudgets, BudgetSettingsOutOfRangeStopTheStart) {
  const char *const cases[] = {"max_sessions_per_user=0", "max_handles_per_user=0", "max_parked_per_user=33",
                               "batch_mib_per_user=0",    "batch_wait=0",           "mem_mib_per_user=0",
                               "max_user_conn_per_ip=-1", "park_timeout=0"};
  TempDir t;
  for (const char *arg : cases) {
    SCOPED_TRACE(arg);
    Child ch;
    ASSERT_TRUE(ch.Start({KMSD_BIN, "root=/tmp", "port=1", arg}, t / "out"));
    EXPECT_EQ(2, ch.Wait());
    EXPECT_NE(std::string::npos, ReadFile(t / "out").find("must be a number in")) << ReadFile(t / "out");
  }
}

// A memory budget below the least one a session needs (one that was enough
// before the TLS buffers counted) still starts the daemon, with the least,
// and says so.
TEST_F(KmsdBudgets, MemoryBudgetBelowTheLeastIsRaisedWithAWarning) {
  DaemonOptions o;
  o.users = kBudgetUsers;
  o.server = "mem_mib_per_user=18";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  kmsd_cli_ctx_t *alice = Connect(d, kAlice);
  ASSERT_NE(nullptr, alice) << err_.msg;
  EXPECT_NE(std::string::npos, d.Log().find("mem_mib_per_user=18 is below the least budget a session needs: 26 is used"))
      << d.Log();
  // A lone session's largest request fits.
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, LargeRequest(alice, 8 << 20));
  EXPECT_EQ("unsupported ioctl2 99999", ErrText(alice));
  EXPECT_EQ(0, d.Stop());
}

}  // namespace kmsd_budget_e2e
