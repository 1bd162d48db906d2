// A crafted client against the built kmsd: garbage, short and oversize
// frames, malformed and unknown requests, requests before login (their
// size cap and time limit) and paths that try to leave the root. Each is refused, and the daemon goes on
// serving the next client.
#include <string.h>
#include <unistd.h>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"

namespace {

using namespace kmsd_e2e;

class KmsdHostile : public ClientSuite {
 protected:
  // The next client still gets a whole session.
  static void ExpectServed(const Daemon &d, const std::string &userinfo = "") {
    vperror_t err{};
    kmsd_cli_ctx_t *c = kmsd_cli_connect(d.Url(userinfo).c_str(), &err);
    ASSERT_NE(nullptr, c) << err.code << " " << err.msg;
    os_stat_t st{};
    EXPECT_EQ(0, cli_stat(c, "/", &st));
    kmsd_cli_exit(c);
  }
  // Hostile input left nothing behind: the stop is graceful (status 0,
  // which a sanitizer build turns non-zero on a leak) and no check fired.
  static void ExpectCleanStop(Daemon *d) {
    EXPECT_EQ(0, d->Stop());
    const std::string log = d->Log();
    EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
  }
};

std::string StatFrame(const std::string &path, int code = KMSD_REQ_STAT) {
  Req r;
  r.Str("path", path);
  return r.Frame(code);
}

std::string LdirentFrame(const std::string &path) {
  Req r;
  r.I64("fd", 0).I32("cmd", 10006).Bin("data", path + "\t1" + std::string(1, '\0')).I32("olen", 4096);
  return r.Frame(KMSD_REQ_IOCTL2);
}

TEST_F(KmsdHostile, BrokenFramesEndOnlyTheirOwnConnection) {
  DaemonOptions o;
  o.server = "idle_timeout=1";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string whole = StatFrame("/");
  std::string oversize = {'K', 'M', 1, KMSD_REQ_STAT, 0x02, (char)0xFF, (char)0xFF, (char)0xFC};
  std::string undersize = {'K', 'M', 1, KMSD_REQ_STAT, 0x02, 0, 0, 2};
  struct Case {
    const char *what;
    std::string bytes;
    bool refusal_reply;  // a reply explains the refusal before the close
  } cases[] = {
      {"silent client", "", false},
      {"garbage", "GET / HTTP/1.0\r\n\r\n", false},
      {"bad magic", "XM" + whole.substr(2), false},
      {"short frame", whole.substr(0, whole.size() - 3), false},
      {"oversize length", oversize, true},
      {"length below the header word", undersize, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    Raw r(d.port());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.Send(cs.bytes));
    if (cs.refusal_reply) {
      const Reply rep = r.Read();
      EXPECT_TRUE(rep.ok);
      EXPECT_EQ(VERR_INVALID_DATA, rep.err);
    }
    // The silent client waits out the idle time-out (1 s), the short frame
    // the read time-out (2 s).
    EXPECT_TRUE(r.ClosedByPeer(8000));
    ExpectServed(d);
  }
  EXPECT_NE(std::string::npos, d.Log().find("peer 127.0.0.1")) << d.Log();
  ExpectCleanStop(&d);
}

TEST_F(KmsdHostile, MalformedAndUnknownRequestsAreRefused) {
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start()) << d.Log();
  {
    // A code no client sends: refused, the session goes on.
    Raw r(d.port());
    Req empty;
    ASSERT_TRUE(r.Send(empty.Frame(77)));
    Reply rep = r.Read();
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(VERR_NOT_SUPPORTED, rep.err);
    EXPECT_NE(std::string::npos, rep.text.find("unsupported")) << rep.text;
    // A known kind the daemon does not serve answers the same way.
    Req pwritex;
    pwritex.I64("fd", 1).I32("mode", 0).I32("len", 0).I64("offset", 0);
    ASSERT_TRUE(r.Send(pwritex.Frame(KMSD_REQ_PWRITEX)));
    rep = r.Read();
    EXPECT_EQ(VERR_NOT_SUPPORTED, rep.err);
    EXPECT_NE(std::string::npos, rep.text.find("unsupported")) << rep.text;
    // Dropping the write of a handle that does not exist.
    Req op14;
    op14.I64("fd", 1);
    ASSERT_TRUE(r.Send(op14.Frame(KMSD_REQ_FD_OP14)));
    rep = r.Read();
    EXPECT_EQ(VERR_INVALID_HANDLE, rep.err);
    ASSERT_TRUE(r.Send(StatFrame("/")));
    EXPECT_EQ(0, r.Read().err);
  }
  {
    // A field missing or of the wrong type: refused and closed.
    Raw r(d.port());
    Req wrong;
    wrong.I32("path", 1);
    ASSERT_TRUE(r.Send(wrong.Frame(KMSD_REQ_STAT)));
    EXPECT_EQ(VERR_INVALID_DATA, r.Read().err);
    EXPECT_TRUE(r.ClosedByPeer());
  }
  ExpectServed(d);
  ExpectCleanStop(&d);
}

TEST_F(KmsdHostile, RequestsBeforeLoginAreRefused) {
  DaemonOptions o;
  o.users = "[alice]\npwd=pw\nowners=1\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  Raw r(d.port());
  for (const std::string &frame : {StatFrame("/"), LdirentFrame("/")}) {
    ASSERT_TRUE(r.Send(frame));
    const Reply rep = r.Read();
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(VERR_ACCESS_DENIED, rep.err);
  }
  // A key without a cert handed out never logs in.
  Req key;
  key.Str("lkey", std::string(40, 'a'));
  ASSERT_TRUE(r.Send(key.Frame(KMSD_REQ_INIT3)));
  EXPECT_EQ(VERR_ACCESS_DENIED, r.Read().err);
  ASSERT_TRUE(r.Send(StatFrame("/")));
  EXPECT_EQ(VERR_ACCESS_DENIED, r.Read().err);
  ExpectServed(d, "alice:pw");
  ExpectCleanStop(&d);
}

// A stat request padded (with a field no request reads) to a message of
// exactly total bytes, a multiple of 4.
std::string PaddedStatFrame(int total) {
  Req probe;
  probe.Str("path", "/").Bin("pad", std::string(4, 'p'));
  const int base = (int)probe.Frame(KMSD_REQ_STAT).size() - 4;
  Req r;
  r.Str("path", "/").Bin("pad", std::string((size_t)(total - base + 4), 'p'));
  return r.Frame(KMSD_REQ_STAT);
}

// The header of a frame whose message claims total bytes; no body follows.
std::string BareHeader(uint32_t total) {
  return {'K', 'M', 1, KMSD_REQ_STAT, 0x02, (char)(total >> 16), (char)(total >> 8), (char)total};
}

TEST_F(KmsdHostile, FramesBeforeLoginAreCappedAt64KiB) {
  DaemonOptions o;
  o.users = "[alice]\npwd=pw\nowners=1\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  {
    // At the cap the request is read (and refused for want of a login).
    const std::string at_cap = PaddedStatFrame(64 * 1024);
    ASSERT_EQ(64u * 1024 + 4, at_cap.size());
    Raw r(d.port());
    ASSERT_TRUE(r.Send(at_cap));
    const Reply rep = r.Read();
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(VERR_ACCESS_DENIED, rep.err);
  }
  // Above it the header alone is refused at once: nothing is allocated for
  // a body, and no body is waited for.
  for (const uint32_t total : {64u * 1024 + 4, 1u << 20, 4u << 20}) {
    SCOPED_TRACE(total);
    Raw r(d.port());
    ASSERT_TRUE(r.Send(BareHeader(total)));
    const Reply rep = r.Read();
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(VERR_INVALID_DATA, rep.err);
    EXPECT_EQ("request length refused", rep.text);
    EXPECT_TRUE(r.ClosedByPeer(1000));
  }
  ExpectServed(d, "alice:pw");
  ExpectCleanStop(&d);
}

TEST_F(KmsdHostile, LoggedInSessionsStillTakeFramesUpTo4MiB) {
  // Without a user table a session is logged in from its start.
  Daemon d(DaemonOptions{});
  ASSERT_TRUE(d.Start()) << d.Log();
  Raw r(d.port());
  ASSERT_TRUE(r.Send(PaddedStatFrame(1 << 20)));
  const Reply rep = r.Read();
  ASSERT_TRUE(rep.ok);
  EXPECT_EQ(0, rep.err) << rep.text;
  ExpectCleanStop(&d);
}

TEST_F(KmsdHostile, PeerThatDoesNotLogInInTimeIsDropped) {
  DaemonOptions o;
  o.users = "[alice]\npwd=pw\nowners=1\n";
  o.server = "login_timeout=1";  // the idle time-out stays 300 s
  Daemon d(o);
  ASSERT_TRUE(d.Start()) << d.Log();
  {
    SCOPED_TRACE("silent peer");
    Raw r(d.port());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.ClosedByPeer(6000));
  }
  {
    SCOPED_TRACE("peer that keeps asking without logging in");
    Raw r(d.port());
    bool closed = false;
    for (int i = 0; i < 30 && !closed; i++) {
      closed = !r.Send(StatFrame("/")) || !r.Read().ok;
      if (!closed) usleep(200000);
    }
    EXPECT_TRUE(closed);
  }
  EXPECT_NE(std::string::npos, d.Log().find("peer 127.0.0.1 did not log in within 1 s, closing")) << d.Log();
  // A logged-in session is not bound by it.
  vperror_t err{};
  kmsd_cli_ctx_t *c = kmsd_cli_connect(d.Url("alice:pw").c_str(), &err);
  ASSERT_NE(nullptr, c) << err.msg;
  usleep(1500000);
  os_stat_t st{};
  EXPECT_EQ(0, cli_stat(c, "/", &st));
  kmsd_cli_exit(c);
  ExpectCleanStop(&d);
}

TEST_F(KmsdHostile, PathsOutsideTheRootAreNotFound) {
  // Both resolvers: the kernel's (openat2) and the component walk of older
  // kernels, which follows no link at all.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "component walk" : "kernel resolver");
    DaemonOptions o;
    if (walk) o.test = "resolve_walk=1";
    Daemon d(o);
    ASSERT_TRUE(MakeTree(d.root(), {"sub/", "sub/f", "abs -> /etc", "up -> ..", "inside -> sub"}));
    ASSERT_TRUE(d.Start()) << d.Log();
    struct Case {
      const char *what;
      std::string path;
      int err;
    } cases[] = {
        {"parent of the root", "..", VERR_FILE_NOT_FOUND},
        {"absolute parent", "/../etc", VERR_FILE_NOT_FOUND},
        {"back out through a subdirectory", "sub/../../etc", VERR_FILE_NOT_FOUND},
        {"through an absolute link", "abs/passwd", VERR_FILE_NOT_FOUND},
        {"through a relative link that leads out", "up/kmsd.ini", VERR_FILE_NOT_FOUND},
        {"NUL inside the name", std::string("sub\0/../..", 10), VERR_FILE_NOT_FOUND},
        {"inside the tree", "/sub/f", 0},
        {"through a link inside the tree", "inside/f", walk ? VERR_FILE_NOT_FOUND : 0},
    };
    Raw r(d.port());
    ASSERT_TRUE(r.ok());
    for (const Case &cs : cases) {
      SCOPED_TRACE(cs.what);
      for (const std::string &frame :
           {StatFrame(cs.path), StatFrame(cs.path, KMSD_REQ_STATFS), LdirentFrame(cs.path)}) {
        ASSERT_TRUE(r.Send(frame));
        const Reply rep = r.Read();
        ASSERT_TRUE(rep.ok);
        EXPECT_EQ(cs.err, rep.err) << rep.text;
      }
    }
    // A link that leads out is still an entry of the tree: listed as a link.
    ASSERT_TRUE(r.Send(LdirentFrame("up")));
    EXPECT_EQ(0, r.Read().err);
    EXPECT_NE(std::string::npos, d.Log().find("peer 127.0.0.1: path outside the root refused")) << d.Log();
    ExpectServed(d);
    ExpectCleanStop(&d);
  }
}

}  // namespace
