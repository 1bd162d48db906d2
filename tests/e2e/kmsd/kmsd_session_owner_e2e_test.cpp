// Sessions belong to who logged in: a login or cert request after the login
// changes nothing, a parked context answers only its own user (continued
// only in the same read-only state) and looks like an unknown id to anyone
// else, and the failed-login lock-out of one user is not cleared by
// another's logins.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "libpal/os/os_pf_flags.h"
#include "libpwd/libpwd.h"

namespace kmsd_owner_e2e {
namespace {

using namespace kmsd_e2e;

// Both act as root on the root-owned test tree: what is tested is whose
// contexts they reach, not their identities.
constexpr const char *kUsers =
    "[alice]\npwd=alice-pw\nowners=1\n"
    "[bob]\npwd=bob-pw\nroot=sub\nowners=1\n";

// One reply of a control command as the client saw it.
struct Answer {
  int st = 0;
  int32_t err = 0;
  std::string text;  // the error text, or the data of a success
  bool operator==(const Answer &o) const { return st == o.st && err == o.err && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
  return os << "{st " << a.st << ", errno " << a.err << ", \"" << a.text << "\"}";
}

// A refusal's text without the minutes left, which move on between tries.
std::string Head(const char *msg) {
  const std::string m = Refusal(msg);
  return m.substr(0, m.find(" in "));
}

Answer Ioctl2(kmsd_cli_ctx_t *c, uint32_t cmd, const std::string &arg) {
  char out[128] = "";
  int n = 0;
  Answer a;
  a.st = cli_ioctl2(c, 0, cmd, arg.c_str(), -1, out, sizeof(out) - 1, &n);
  if (a.st == 0 && cmd == KMSD_IOCTL2_ATTACH_CTX_REPLY) {
    // The client only sends this one: its answer is the context's stored
    // reply, or a refusal, read here as an ioctl2 reply.
    const kmsd_req_desc_t *d = kmsd_req_desc(KMSD_REQ_IOCTL2);
    blob_attr_t *tb[16] = {};
    a.st = kmsd_cli_recv_parse(c, d->reply, d->reply_n, tb);
  }
  a.err = c->last_error;
  a.text = a.st != 0 ? std::string(c->errno_str) : std::string(out, n > 0 && out[n - 1] == '\0' ? (size_t)n - 1 : (size_t)n);
  return a;
}

class KmsdOwner : public ClientSuite {
 protected:
  void SetUp() override {
    ClientSuite::SetUp();
    memset(&err_, 0, sizeof(err_));
  }
  bool Start(const std::string &server = "") {
    DaemonOptions o;
    o.users = kUsers;
    o.server = "max_conn_per_ip=64\n" + server;
    d_ = std::make_unique<Daemon>(o);
    MakeDir(d_->root() + "/sub");
    return d_->Start();
  }
  kmsd_cli_ctx_t *Connect(const std::string &userinfo) {
    return kmsd_cli_connect(d_->Url(userinfo).c_str(), &err_);
  }
  // A context registered by userinfo with a file "name" open for writing
  // (its handle in *fd), then parked by breaking the connection. Its id.
  std::string ParkWithWritableHandle(const std::string &userinfo, const std::string &name, uint64_t *fd) {
    kmsd_cli_ctx_t *c = Connect(userinfo);
    EXPECT_NE(nullptr, c) << err_.msg;
    if (c == nullptr) return "";
    EXPECT_EQ(Answer{}, Ioctl2(c, 101, "0"));
    const Answer id = Ioctl2(c, 102, "");
    EXPECT_EQ(0, id.st);
    EXPECT_EQ(0, cli_open(c, name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, fd)) << c->errno_str;
    const size_t broken = BrokenOff();
    kmsd_cli_free(c);  // no exit request: the context is parked
    // Parked once the daemon saw the session break off: a reload before
    // that would meet a live session, which it ends with its context.
    for (int i = 0; i < 500 && BrokenOff() == broken; i++) usleep(10000);
    EXPECT_GT(BrokenOff(), broken) << d_->Log();
    return id.text;
  }
  // Sessions the daemon's log says broke off so far.
  size_t BrokenOff() const {
    const std::string log = d_->Log();
    size_t n = 0;
    for (size_t at = log.find("(broken off)"); at != std::string::npos; at = log.find("(broken off)", at + 1)) n++;
    return n;
  }

  // Installs the user table users, reloads it and returns a session of
  // alice once it is in the read_only state asked for (NULL when that never
  // happens); a session begun before the reload would still be in the old one.
  kmsd_cli_ctx_t *AfterReload(const std::string &users, bool read_only) {
    WriteFile(d_->users_path(), users, 0600);
    if (!d_->child().Signal(SIGHUP)) return nullptr;
    for (int i = 0; i < 100; i++) {
      kmsd_cli_ctx_t *c = Connect("alice:alice-pw");
      if (c == nullptr) return nullptr;
      uint64_t probe = 0;
      const bool writable = cli_open(c, "probe", OS_PF_RW | OS_PF_CREAT, &probe) == 0;
      if (writable) cli_close(c, probe);
      unlink((d_->root() + "/probe").c_str());
      if (writable != read_only) return c;
      kmsd_cli_exit(c);
      usleep(50000);
    }
    return nullptr;
  }

  std::unique_ptr<Daemon> d_;
  vperror_t err_;
};

TEST_F(KmsdOwner, LoginAndCertRequestsAfterTheLoginAreRefusedAndChangeNothing) {
  for (int proto : {1, 2}) {
    SCOPED_TRACE(proto);
    ASSERT_TRUE(Start("proto=" + std::to_string(proto))) << d_->Log();
    kmsd_cli_ctx_t *c = Connect("alice:alice-pw");
    ASSERT_NE(nullptr, c) << err_.msg;
    struct Step {
      const char *what;
      int (*run)(kmsd_cli_ctx_t *);
    } steps[] = {
        {"password login as bob", [](kmsd_cli_ctx_t *x) { return cli_init1(x, "bob", "bob-pw"); }},
        {"cert request for bob", [](kmsd_cli_ctx_t *x) { return cli_init2(x, "bob", "bob-pw"); }},
        {"login key", [](kmsd_cli_ctx_t *x) { return cli_init3(x, std::string(40, 'a').c_str()); }},
        {"password login as alice again", [](kmsd_cli_ctx_t *x) { return cli_init1(x, "alice", "alice-pw"); }},
    };
    for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(KMSD_CLI_SRV_ERROR, s.run(c));
      EXPECT_EQ(VERR_ACCESS_DENIED, c->last_error);
      EXPECT_STREQ("already logged in", c->errno_str);
    }
    // Still alice's session: her root (the export root), not bob's sub-tree,
    // and a context it registers is hers, not bob's.
    os_stat_t st{};
    ASSERT_EQ(0, cli_stat(c, "/", &st));
    EXPECT_EQ((uint64_t)Stat(d_->root()).st_ino, st.ino);
    EXPECT_EQ(0, Ioctl2(c, 101, "0").st);
    const std::string id = Ioctl2(c, 102, "").text;
    kmsd_cli_ctx_t *bob = Connect("bob:bob-pw");
    ASSERT_NE(nullptr, bob) << err_.msg;
    EXPECT_EQ(VERR_NOT_FOUND, Ioctl2(bob, 106, id).err);
    kmsd_cli_exit(bob);
    kmsd_cli_exit(c);
    const std::string log = d_->Log();
    EXPECT_NE(std::string::npos, log.find("peer 127.0.0.1: request 1 after the login of user [alice] refused")) << log;
    EXPECT_NE(std::string::npos, log.find("peer 127.0.0.1: request 90 after the login of user [alice] refused")) << log;
    EXPECT_EQ(0, d_->Stop()) << d_->Log();
  }
}

TEST_F(KmsdOwner, AnotherUsersContextIsAnsweredAsAnUnknownIdAndLeftAlone) {
  ASSERT_TRUE(Start()) << d_->Log();
  uint64_t fd = 0;
  const std::string id = ParkWithWritableHandle("bob:bob-pw", "f", &fd);
  ASSERT_FALSE(id.empty());
  kmsd_cli_ctx_t *alice = Connect("alice:alice-pw");
  ASSERT_NE(nullptr, alice) << err_.msg;
  // A cert request naming bob first: it must not make the session his.
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, cli_init2(alice, "bob", "anything"));
  // Every command that names a context: bob's id gets the very answer of
  // an id nobody registered.
  std::string unknown = "1";
  while (unknown == id) unknown += "1";
  for (uint32_t cmd : {103u, 106u, 107u, 104u, 105u}) {
    SCOPED_TRACE(cmd);
    const Answer none = Ioctl2(alice, cmd, unknown);
    EXPECT_NE(0, none.st);
    EXPECT_EQ(VERR_NOT_FOUND, none.err);
    EXPECT_EQ(none, Ioctl2(alice, cmd, id));
  }
  // Alice's session is not on bob's context: handle fd is no handle of hers.
  int n = 0;
  EXPECT_NE(0, cli_write(alice, fd, "alice", 5, &n));
  kmsd_cli_exit(alice);
  // Bob takes his context back and writes through his handle.
  kmsd_cli_ctx_t *bob = Connect("bob:bob-pw");
  ASSERT_NE(nullptr, bob) << err_.msg;
  EXPECT_EQ("0", Ioctl2(bob, 106, id).text);
  ASSERT_EQ(0, Ioctl2(bob, 104, id).st) << bob->errno_str;
  ASSERT_EQ(0, cli_write(bob, fd, "bob", 3, &n)) << bob->errno_str;
  // A file written whole is in place once its handle is closed.
  ASSERT_EQ(0, cli_close(bob, fd)) << bob->errno_str;
  kmsd_cli_exit(bob);
  EXPECT_EQ("bob", ReadFile(d_->root() + "/sub/f"));
  EXPECT_EQ(0, d_->Stop()) << d_->Log();
}

TEST_F(KmsdOwner, AReadOnlySessionCannotTakeOverAWritableContext) {
  ASSERT_TRUE(Start()) << d_->Log();
  uint64_t fd = 0;
  const std::string id = ParkWithWritableHandle("alice:alice-pw", "f", &fd);
  ASSERT_FALSE(id.empty());
  // Alice becomes read-only, nothing else of her changes (a changed
  // identity would take her context's handles); it still holds a writable
  // handle.
  kmsd_cli_ctx_t *c = AfterReload("[alice]\npwd=alice-pw\nowners=1\nread_only=1\n", true);
  ASSERT_NE(nullptr, c) << "the reload never made alice read-only\n" << d_->Log();
  EXPECT_EQ(VERR_NOT_FOUND, Ioctl2(c, 103, id).err);
  // Continuing it is refused with the reason: she may know her own id.
  for (uint32_t cmd : {104u, 105u}) {
    SCOPED_TRACE(cmd);
    const Answer a = Ioctl2(c, cmd, id);
    EXPECT_EQ(VERR_ACCESS_DENIED, a.err) << a;
    EXPECT_EQ("context not continued: made read-only in the user table", a.text);
  }
  int n = 0;
  EXPECT_NE(0, cli_write(c, fd, "x", 1, &n));
  kmsd_cli_exit(c);
  // Her file is still being written: nothing at its name yet.
  EXPECT_EQ("<missing>", ReadFile(d_->root() + "/f"));
  // Writable again, she continues the context and its handle.
  c = AfterReload(kUsers, false);
  ASSERT_NE(nullptr, c) << "the reload never made alice writable\n" << d_->Log();
  ASSERT_EQ(0, Ioctl2(c, 104, id).st) << c->errno_str;
  ASSERT_EQ(0, cli_write(c, fd, "x", 1, &n)) << c->errno_str;
  ASSERT_EQ(0, cli_close(c, fd)) << c->errno_str;
  kmsd_cli_exit(c);
  EXPECT_EQ("x", ReadFile(d_->root() + "/f"));
  EXPECT_EQ(0, d_->Stop()) << d_->Log();
}

TEST_F(KmsdOwner, AnotherUsersLoginsDoNotResetTheGuessingAtBob) {
  for (int proto : {1, 2}) {
    SCOPED_TRACE(proto);
    ASSERT_TRUE(Start("proto=" + std::to_string(proto) + "\nlogin_fail_count=3")) << d_->Log();
    std::vector<std::string> bob_answers;
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(nullptr, Connect("bob:guess" + std::to_string(i)));
      EXPECT_EQ(VERR_AUTHENTICATION_FAILED, err_.code);
      bob_answers.push_back(Head(err_.msg));
      kmsd_cli_ctx_t *alice = Connect("alice:alice-pw");
      ASSERT_NE(nullptr, alice) << i << ": " << err_.msg;
      kmsd_cli_exit(alice);
    }
    const std::string refused = LIBPWD_LOGIN_REFUSED;
    const std::string locked = "Login failed 3 times, Please try again";
    EXPECT_EQ((std::vector<std::string>{refused, refused, refused, locked, locked, locked}), bob_answers);
    // Bob's right password is refused as well until the lock runs out.
    EXPECT_EQ(nullptr, Connect("bob:bob-pw"));
    EXPECT_EQ(0, Refusal(err_.msg).rfind("Login failed 3 times", 0)) << err_.msg;
    // A user not in the table is answered as bob was.
    std::vector<std::string> nobody_answers;
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(nullptr, Connect("nobody:guess"));
      EXPECT_EQ(VERR_AUTHENTICATION_FAILED, err_.code);
      nobody_answers.push_back(Head(err_.msg));
    }
    EXPECT_EQ(bob_answers, nobody_answers);
    EXPECT_EQ(0, d_->Stop()) << d_->Log();
  }
}

}  // namespace
}  // namespace kmsd_owner_e2e
