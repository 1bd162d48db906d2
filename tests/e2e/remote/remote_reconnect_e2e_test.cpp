// Broken connections during a remote run: the daemon drops a connection
// right after running a request (its reply unsent), corrupts a reply, or
// dies for good. A connection that breaks is taken up again where it broke
// (the daemon keeps the session for it), so a run with one break completes
// with an equal tree and a clean standard error; a reply that cannot be
// recovered fails its file by name (exit 2); a daemon that is gone ends the
// run at once, with one line naming it. A relay between client and daemon
// that dies and comes back cuts every connection of a run at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libkmsd/kmsd_cli.h"
#include "libkmsd/kmsd_proto.h"
#include "remote/remote_fixture.h"
#include "support/fixtures.h"
#include "support/kmcp_run.h"
#include "support/tcp_relay.h"
#include "support/tree_snapshot.h"

namespace remote_reconnect_e2e {
namespace {

using namespace remote_e2e;
using kmsd_e2e::Daemon;
using kmsd_e2e::DaemonOptions;

constexpr long long kT0 = 1000000000;
constexpr int kWarnings = 2;
constexpr int kIoError = 6;


// A few directories of small files (they travel in batches) and one file
// of big size (it travels in blocks): bytes that pack well, or noise that
// does not pack at all.
void MakeSource(const std::string &src, size_t big, bool noise = false) {
  MakeDir(src);
  for (const char *d : {"/a", "/a/b", "/d", "/d/e"}) MakeDir(src + d);
  for (int i = 0; i < 10; i++) {
    for (const char *d : {"", "/a/b", "/d", "/d/e"}) {
      const std::string f = src + d + "/f" + std::to_string(i);
      WriteFile(f, std::string(200 + 61 * i, static_cast<char>('a' + i)));
      SetMtime(f, kT0 + i);
    }
  }
  std::string data(big, '\0');
  char *p = data.data();
  uint32_t r = 12345;
  for (size_t i = 0; i < big; i++) {
    r = r * 1664525u + 1013904223u;
    p[i] = static_cast<char>(noise ? r >> 24 : (i * 7919) >> 3);
  }
  WriteFile(src + "/d/big", data);
  SetMtime(src + "/d/big", kT0);
}

DaemonOptions Opts(const std::string &test) {
  DaemonOptions o;
  o.users = UserTable();
  o.test = test;
  return o;
}

// The daemon's log names each request its drop hook cut off: every
// connection breaks at its Nth request, so one run has a break on each of
// its connections that gets that far.
std::string Cut(int code, unsigned sub) {
  return "(request " + std::to_string(code) + "/" + std::to_string(sub) + ")";
}

class RemoteReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = RemoteUnavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  struct Run {
    std::shared_ptr<Daemon> d;  // kept: its root holds one of the trees
    KmcpResult r;
    std::string src, dst, log;
  };

  // One sync run against a daemon started with the test hook; dst_remote:
  // the destination is on the daemon, else the source.
  Run SyncWith(const std::string &hook, bool dst_remote, size_t big, const std::string &tag, bool noise = false,
               const std::string &bs = "") {
    Run out;
    out.d = std::make_shared<Daemon>(Opts(hook));
    Daemon &d = *out.d;
    EXPECT_TRUE(d.Start()) << d.Log();
    const std::string local = t / tag;
    out.src = dst_remote ? local : d.root() + "/tree";
    out.dst = dst_remote ? d.root() + "/tree" : local;
    MakeSource(out.src, big, noise);
    const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=5");
    KmcpOptions opt;
    opt.timeout_ms = 60000;
    std::vector<std::string> args = {"mode=sync", "if=" + (dst_remote ? out.src : url),
                                     "of=" + (dst_remote ? url : out.dst), "level=err"};
    if (!bs.empty()) args.push_back("bs=" + bs);
    out.r = RunKmcp(args, opt);
    out.log = d.Log();
    return out;
  }

  TempDir t;
};

// The daemon's URL of its tree reached through the relay.
std::string RelayUrl(const TcpRelay &relay, const std::string &query) {
  return std::string("kmp://") + kUser + ":" + kPwd + "@127.0.0.1:" + std::to_string(relay.port()) + "/tree?" + query;
}

// Everything a run has open to its daemon (the entry, listing, batch and
// file connections) is cut at once by a relay that dies and is back
// 0.3 s later on its port, while the big file moves: each connection
// takes up its session again or dials anew, the file goes on or is sent
// again whole, and the run ends 0 with the trees equal within a few
// seconds of the break.
TEST_F(RemoteReconnect, ARelayKilledAndBackSoonCostsTheRunNothing) {
  struct Case {
    const char *what;
    bool dst_remote;
  } cases[] = {{"upload", true}, {"download", false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(Opts(""));
    ASSERT_TRUE(d.Start()) << d.Log();
    TcpRelay relay(d.port());
    ASSERT_TRUE(relay.Start());
    const std::string local = t / ("k" + std::to_string(n++));
    const std::string src = c.dst_remote ? local : d.root() + "/tree";
    const std::string dst = c.dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, 4 * 1024 * 1024);
    const std::string url = RelayUrl(relay, "pack=lz4&read_timeout=30");
    std::atomic<bool> ran{false};
    std::thread breaker([&] {
      // 1.2 s after the daemon answered the run's first connection,
      // whatever the machine's load made of the start-up: a cut before
      // that answer is no daemon reached rather than a break.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (relay.answered() < 1 && !ran.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      relay.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      relay.Start(relay.port());
    });
    KmcpOptions opt;
    opt.timeout_ms = 60000;
    const auto began = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + (c.dst_remote ? src : url), "of=" + (c.dst_remote ? url : dst),
                                  "bs=64K", "param=max_rate=2M"},
                                 opt);
    const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               began).count();
    ran = true;
    breaker.join();
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src));
    // About 2 s of data at the rate: the break may cost seconds, not a
    // read time-out.
    EXPECT_LT(ms, 20000) << r.err;
    // The sessions were taken up again, not started afresh.
    EXPECT_NE(d.Log().find("continues context"), std::string::npos) << d.Log();
  }
}

// Over kmps, a cut that lands in the TLS handshake of a connection is a
// break like any other: the relay resets the first connections that come
// after a kill (each redial's handshake), or the next new connection of a
// run under way. Each is dialled again within the redial window, and the
// run ends 0 with the trees equal.
TEST_F(RemoteReconnect, ACutDuringATlsHandshakeIsDialledAgain) {
  if (!kmsd_e2e::Daemon::HaveOpenssl()) GTEST_SKIP() << "no openssl command to make the daemon's certificate";
  struct Case {
    const char *what;
    bool kill;  // the relay dies and comes back; else only new connections are cut
    int cuts;
  } cases[] = {{"replacement connections", true, 3}, {"a new connection", false, 1}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DaemonOptions o = Opts("");
    o.tls = true;
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    TcpRelay relay(d.tls_port());
    ASSERT_TRUE(relay.Start());
    const std::string src = t / ("tls" + std::to_string(n++));
    MakeSource(src, 4 * 1024 * 1024);
    const std::string url = std::string("kmps://") + kUser + ":" + kPwd + "@127.0.0.1:" +
                            std::to_string(relay.port()) + "/tree?pack=none&read_timeout=30";
    std::atomic<bool> ran{false};
    std::thread breaker([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Once the daemon has answered the run's first connection: a dial
      // before that is not yet known to reach a daemon.
      while ((c.kill ? relay.up_bytes() < 512 * 1024 : relay.answered() < 1) && !ran.load() &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      relay.CutFirstBytes(c.cuts);
      if (!c.kill) return;
      relay.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      relay.Start(relay.port());
    });
    KmcpOptions opt;
    opt.timeout_ms = 60000;
    const KmcpResult r = RunKmcp({"mode=sync", "if=" + src, "of=" + url, "bs=64K", "param=max_rate=2M"}, opt);
    ran = true;
    breaker.join();
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SnapshotTree(d.root() + "/tree"), SnapshotTree(src));
  }
}

// A relay killed for good: every connection's redial is refused, and the
// run ends as a lost daemon (the I/O class) within seconds, not after a
// read time-out.
TEST_F(RemoteReconnect, ARelayThatStaysAwayEndsTheRunPromptlyAsALostDaemon) {
  Daemon d(Opts(""));
  ASSERT_TRUE(d.Start()) << d.Log();
  TcpRelay relay(d.port());
  ASSERT_TRUE(relay.Start());
  const std::string src = t / "away";
  MakeSource(src, 4 * 1024 * 1024);
  std::chrono::steady_clock::time_point killed;
  std::atomic<bool> ran{false};
  std::thread breaker([&] {
    // Killed once a megabyte of the file went through (no codec: bytes on
    // the wire are the file's): a loaded machine can take over a second to
    // start the run, and a break before the daemon's first answer is a
    // refused dial, not a lost daemon.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relay.up_bytes() < 1024 * 1024 && !ran.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    killed = std::chrono::steady_clock::now();
    relay.Kill();
  });
  KmcpOptions opt;
  opt.timeout_ms = 60000;
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + src, "of=" + RelayUrl(relay, "pack=none&read_timeout=30"),
                                "bs=64K", "param=max_rate=2M"},
                               opt);
  const auto ended = std::chrono::steady_clock::now();
  ran = true;
  breaker.join();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kIoError) << r.err;
  const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count();
  EXPECT_LT(ms, 15000) << "the run went on after the daemon was gone\n" << r.err;
  EXPECT_NE(r.err.find("lost"), std::string::npos) << r.err;
}

// A daemon lost while the run is still set up (it answered the login, then
// the connection broke at the listing's opening and no redial gets
// through): the run ends with one line naming it and the I/O class, as a
// loss later in the run does; a daemon out of reach from the start is
// the general class.
TEST_F(RemoteReconnect, ADaemonLostDuringSetUpEndsTheRunAsALostDaemon) {
  Daemon d(Opts("hold_request=" + std::to_string(KMSD_REQ_IOCTL2) +
                "\nhold_sub=" + std::to_string(KMSD_IOCTL2_RDIR_OPEN) + "\nhold_nth=1"));
  ASSERT_TRUE(d.Start()) << d.Log();
  MakeDir(d.root() + "/tree");
  TcpRelay relay(d.port());
  ASSERT_TRUE(relay.Start());
  std::thread breaker([&] {
    for (int i = 0; i < 1000 && d.Log().find("test hook holds") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    relay.Kill();
  });
  KmcpOptions opt;
  opt.timeout_ms = 60000;
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + RelayUrl(relay, "read_timeout=30"), "of=" + (t / "setup")}, opt);
  breaker.join();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kIoError) << r.err;
  EXPECT_NE(r.err.find("] lost: "), std::string::npos) << r.err;
}

// A wide tree for the listing: several hundred entries over a dozen
// directories, so that the listing asked ahead has several directories in
// flight when one exchange is cut off.
void MakeWideTree(const std::string &root) {
  for (int d = 0; d < 12; d++) {
    const std::string dir = root + "/w" + std::to_string(d);
    MakeDir(dir);
    for (int i = 0; i < 40; i++) {
      const std::string f = dir + "/n" + std::to_string(i);
      WriteFile(f, std::string(20 + i, static_cast<char>('A' + d)));
      SetMtime(f, kT0 + i);
    }
  }
}

// The big file of the source changed in a few places since the tree was
// synced: its sync updates those blocks only.
void ChangeSomeBlocks(const std::string &path) {
  std::string data = ReadFile(path);
  for (size_t at : {size_t{1} << 20, data.size() / 2, data.size() - 5000})
    if (at + 4096 <= data.size()) data.replace(at, 4096, 4096, 'Z');
  WriteFile(path, data);
  SetMtime(path, kT0 + 7);
}

// A break in the first moments of a run (its first connection logging in,
// the others setting up their sessions) and a daemon restarted on its port
// while it holds a request of the run (a batch request, a block of the big
// file being written or read, the changed blocks of a block update, a
// listing exchange; all the old daemon held goes with it) are both
// survived: the run dials again, takes up or starts its sessions anew,
// redoes what a lost session held (the file whole or its update again, the
// directories whose listing was owed), and ends 0 with the trees equal
// within seconds, far below the read time-out of the batch results (300 s).
TEST_F(RemoteReconnect, AnEarlyBreakOrARestartedDaemonCostsTheRunSeconds) {
  constexpr size_t kSmall = 300 * 1024;
  constexpr size_t kBig = 16 * 1024 * 1024;
  const std::string list_hold = "hold_request=" + std::to_string(KMSD_REQ_IOCTL2) +
                                "\nhold_sub=" + std::to_string(KMSD_IOCTL2_RDIR_LIST) + "\nhold_nth=3";
  // The first batched extent of a block update, written or read.
  const auto extent_hold = [](unsigned sub) {
    return "hold_request=" + std::to_string(KMSD_REQ_IOCTL2) + "\nhold_sub=" + std::to_string(sub) + "\nhold_nth=1";
  };
  // What the destination holds before the run.
  enum Before { kNothing, kWideOlder, kBigOlder };
  struct Case {
    const char *what;
    bool dst_remote;
    int break_ms;      // relay killed this long after the daemon's first reply, back 300 ms later
    std::string hold;  // instead: the daemon's test hook, and the daemon is restarted once it holds
    size_t big;
    // kWideOlder: the tree is a wide one, already on the destination in an
    // older state; kBigOlder: the tree is there but for some blocks of the
    // big file.
    Before before;
  } cases[] = {
      {"break at the first login, upload", true, 0, "", kSmall, kNothing},
      {"break at the first sessions, download", false, 15, "", kSmall, kNothing},
      {"break while sessions are set up, upload", true, 80, "", kSmall, kNothing},
      {"daemon restarted mid-batch, upload", true, 0, "batch_hold=1", kSmall, kNothing},
      {"daemon restarted mid-batch, download", false, 0, "batch_hold=1", kSmall, kNothing},
      {"daemon restarted mid-file, upload", true, 0,
       "hold_request=" + std::to_string(KMSD_REQ_PWRITE) + "\nhold_nth=6", kBig, kNothing},
      {"daemon restarted mid-file, download", false, 0,
       "hold_request=" + std::to_string(KMSD_REQ_PREAD) + "\nhold_nth=6", kBig, kNothing},
      {"daemon restarted mid-listing, download", false, 0, list_hold, kSmall, kWideOlder},
      {"daemon restarted mid-listing of the destination, upload", true, 0, list_hold, kSmall, kWideOlder},
      {"daemon restarted while an update's changed blocks are written, upload", true, 0,
       extent_hold(KMSD_IOCTL2_CPWRITE), kBig, kBigOlder},
      {"daemon restarted while an update's changed blocks are read, download", false, 0,
       extent_hold(KMSD_IOCTL2_CPREAD), kBig, kBigOlder},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(Opts(c.hold));
    ASSERT_TRUE(d.Start()) << d.Log();
    TcpRelay relay(d.port());
    ASSERT_TRUE(relay.Start());
    const std::string local = t / ("e" + std::to_string(n++));
    const std::string src = c.dst_remote ? local : d.root() + "/tree";
    const std::string dst = c.dst_remote ? d.root() + "/tree" : local;
    MakeSource(src, c.big);
    if (c.before == kBigOlder) {
      MakeSource(dst, c.big);
      ChangeSomeBlocks(src + "/d/big");
    }
    if (c.before == kWideOlder) {
      MakeWideTree(src);
      // The destination holds the tree already, some of it out of date:
      // its own listing is read in full.
      MakeSource(dst, c.big);
      MakeWideTree(dst);
      for (int i = 0; i < 12; i += 3) SetMtime(src + "/w" + std::to_string(i) + "/n7", kT0 + 99);
    }
    const std::string url = RelayUrl(relay, "pack=lz4&read_timeout=30");
    std::string restarted;
    std::thread breaker([&] {
      if (!c.hold.empty()) {
        // Once the daemon holds a request of the run.
        const char *held = c.hold.rfind("batch_hold", 0) == 0 ? "readlist" : "test hook holds";
        for (int i = 0; i < 500 && d.Log().find(held) == std::string::npos; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        restarted = d.Log();
        if (restarted.find(held) == std::string::npos) restarted = "";
        if (!d.Restart("")) restarted = "restart failed";
        return;
      }
      // A first connect that finds no daemon fails the run at once (a wrong
      // port, a peer that is no daemon): the break comes once the daemon
      // was heard.
      for (int i = 0; i < 5000 && relay.answered() == 0; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.break_ms));
      relay.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      relay.Start(relay.port());
    });
    KmcpOptions opt;
    opt.timeout_ms = 60000;
    const auto began = std::chrono::steady_clock::now();
    const KmcpResult r = RunKmcp(
        {"mode=sync", "if=" + (c.dst_remote ? src : url), "of=" + (c.dst_remote ? url : dst), "level=err"}, opt);
    const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               began).count();
    breaker.join();
    if (!c.hold.empty()) {
      EXPECT_NE(restarted, "") << "no request held\n" << d.Log();
    }
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src));
    EXPECT_LT(ms, 10000) << r.err;
  }
}

// One directory whose listing spans several exchanges (small pieces: bs
// near the least piece), the daemon restarted while it holds the third
// exchange, once pieces of that directory were handed out: the directory
// is asked for again on the new session and the pieces already handed out
// are read again and checked. The same text goes on where it was cut (the
// tree is whole); a directory changed before the restart fails the listing
// with its own line, never a mix of the old and the new text.
TEST_F(RemoteReconnect, AListingCutInsideADirectoryGoesOnOnlyWithTheSameText) {
  const std::string list_hold = "hold_request=" + std::to_string(KMSD_REQ_IOCTL2) +
                                "\nhold_sub=" + std::to_string(KMSD_IOCTL2_RDIR_LIST) + "\nhold_nth=3";
  int n = 0;
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed before the restart" : "the same text again");
    Daemon d(Opts(list_hold));
    ASSERT_TRUE(d.Start()) << d.Log();
    const std::string src = d.root() + "/tree";
    const std::string dst = t / ("cut" + std::to_string(n++));
    MakeDir(src);
    MakeDir(src + "/wide");
    constexpr int kEntries = 1500;
    for (int i = 0; i < kEntries; i++) {
      const std::string f = src + "/wide/entry_with_a_longer_name_" + std::to_string(i);
      WriteFile(f, std::to_string(i));
      SetMtime(f, kT0 + i);
    }
    std::string restarted;
    std::thread breaker([&] {
      for (int i = 0; i < 500 && d.Log().find("test hook holds") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      restarted = d.Log();
      if (restarted.find("test hook holds") == std::string::npos) restarted = "";
      if (change)
        for (int i = 0; i < kEntries; i++) SetMtime(src + "/wide/entry_with_a_longer_name_" + std::to_string(i), kT0 + 7);
      if (!d.Restart("")) restarted = "restart failed";
    });
    KmcpOptions opt;
    opt.timeout_ms = 60000;
    const KmcpResult r = RunKmcp({"mode=cp", "if=" + DaemonUrl(d, false, "tree", "read_timeout=30"), "of=" + dst,
                                  "bs=16385", "level=err"},
                                 opt);
    breaker.join();
    EXPECT_NE(restarted, "") << "no listing exchange held\n" << d.Log();
    EXPECT_EQ(r.signal, 0) << r.err;
    if (!change) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(SnapshotTree(dst), SnapshotTree(src));
      continue;
    }
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("a directory's listing changed while it was read again on a new session"),
              std::string::npos)
        << r.err;
    // Whatever was copied is the source's own entry.
    for (int i = 0; i < kEntries; i++) {
      const std::string name = "/wide/entry_with_a_longer_name_" + std::to_string(i);
      if (PathExists(dst + name)) {
        EXPECT_EQ(ReadFile(dst + name), std::to_string(i)) << name;
      }
    }
  }
}

// A daemon killed for good while it holds a block of the big file being
// read: the file's connection finds no daemon within the redial window and
// the run ends with the network class a few seconds after the kill, not
// after a read time-out nor a window per connection.
TEST_F(RemoteReconnect, ADaemonGoneMidFileEndsTheRunAfterTheRedialWindow) {
  Daemon d(Opts("hold_request=" + std::to_string(KMSD_REQ_PREAD) + "\nhold_nth=6"));
  ASSERT_TRUE(d.Start()) << d.Log();
  MakeSource(d.root() + "/tree", 16 * 1024 * 1024);
  std::chrono::steady_clock::time_point killed;
  std::thread killer([&] {
    for (int i = 0; i < 500 && d.Log().find("test hook holds") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    killed = std::chrono::steady_clock::now();
    d.Stop(SIGKILL);
  });
  KmcpOptions opt;
  opt.timeout_ms = 60000;
  const KmcpResult r = RunKmcp({"mode=sync", "if=" + DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=30"),
                                "of=" + (t / "gone"), "level=err"},
                               opt);
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kIoError) << r.err;
  const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count();
  EXPECT_LT(ms, (long)KMSD_CLI_RECONNECT_WINDOW_MS + 3000) << r.err;
  EXPECT_NE(r.err.find("lost"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(t / "gone/d/big")) << "a file cut off was put in place";
}

// A break at each kind of request is taken up where it broke: the run ends
// 0 with nothing on standard error and the trees equal. Each case names
// a request the daemon cut off, so that a change in the exchange that
// moves the break elsewhere shows here.
TEST_F(RemoteReconnect, ABreakAtARequestIsRecoveredAndTheTreeIsComplete) {
  struct Case {
    const char *what;
    bool dst_remote;
    int drop_after;
    int code;
    unsigned sub;    // ioctl2 command, 0 for other requests
    bool may_fail;   // the file cut off may fail by name (exit 2) instead
  } cases[] = {
      {"listing exchange", false, 12, KMSD_REQ_IOCTL2, KMSD_IOCTL2_RDIR_LIST, false},
      {"later listing exchange", false, 14, KMSD_REQ_IOCTL2, KMSD_IOCTL2_RDIR_LIST, false},
      {"batch write", true, 17, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, false},
      // Two more directories' lists were sent behind it: they never reached
      // the daemon and go again, the one cut off does not.
      {"batch write with more behind it", true, 19, KMSD_REQ_IOCTL2, KMSD_IOCTL2_MFILE_WRITE_FILE_LIST, false},
      {"big-file transfer", true, 13, KMSD_REQ_FILE_IOCTL, 0, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Run run =
        SyncWith("drop_after=" + std::to_string(c.drop_after), c.dst_remote, 600 * 1024, "t" + std::to_string(n++));
    EXPECT_NE(run.log.find(Cut(c.code, c.sub)), std::string::npos) << run.log;
    EXPECT_EQ(run.r.signal, 0) << run.r.err;
    if (c.may_fail && run.r.status == kWarnings) {
      EXPECT_NE(run.r.err.find("big"), std::string::npos) << "the failed file is not named:\n" << run.r.err;
      continue;
    }
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    EXPECT_EQ(SnapshotTree(run.dst), SnapshotTree(run.src));
  }
}

// A big file of many blocks moves with requests in flight: a break in the
// middle of it, at a write sent behind the data while the next block is
// read from the local file (upload) or at a read sent ahead (download),
// loses no block and doubles none. The noise does not pack, so the daemon
// writes the blocks from the requests as they came.
TEST_F(RemoteReconnect, ABreakInsideABigFileMovedBlockByBlockLosesNothing) {
  struct Case {
    const char *what;
    bool dst_remote;
    int drop_after;
    int code;
  } cases[] = {
      {"upload, at a write", true, 30, KMSD_REQ_PWRITE},
      {"download, at a read", false, 30, KMSD_REQ_PREAD},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Run run = SyncWith("drop_after=" + std::to_string(c.drop_after), c.dst_remote, 3 * 1024 * 1024 + 4321,
                             "m" + std::to_string(n++), true, "64K");
    EXPECT_NE(run.log.find(Cut(c.code, 0)), std::string::npos) << run.log;
    EXPECT_EQ(run.r.signal, 0) << run.r.err;
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    EXPECT_EQ(SnapshotTree(run.dst), SnapshotTree(run.src));
  }
}

// A reply the daemon corrupts (bad magic, a frame cut short, an oversize
// length) is either fetched again intact, or fails its file by name: exit
// 0 only with an equal tree, never a file that claims to be complete.
TEST_F(RemoteReconnect, ACorruptReplyIsRecoveredOrFailsItsFileByName) {
  struct Case {
    const char *what;
    bool dst_remote;
    int nth;
  } cases[] = {
      {"bad magic, download", false, 16}, {"short frame, upload", true, 20}, {"oversize, download", false, 18},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Run run = SyncWith("bad_reply=" + std::to_string(c.nth), c.dst_remote, 300 * 1024, "b" + std::to_string(n++));
    EXPECT_NE(run.log.find("test hook breaks reply"), std::string::npos) << run.log;
    EXPECT_EQ(run.r.signal, 0) << run.r.err;
    EXPECT_TRUE(run.r.status == 0 || run.r.status == kWarnings) << run.r.status << "\n" << run.r.err;
    if (run.r.status == 0) {
      EXPECT_EQ(SnapshotTree(run.dst), SnapshotTree(run.src)) << "a completed run left another tree";
    } else {
      EXPECT_NE(run.r.err.find("tree/"), std::string::npos) << "no file named:\n" << run.r.err;
    }
  }
}

// A daemon killed for good mid-run: once the reconnect fails the run ends
// within seconds as an I/O failure, with at most a handful of lines, one
// of them naming the daemon without its password.
TEST_F(RemoteReconnect, ADaemonLostForGoodEndsTheRunPromptlyWithOneLine) {
  Daemon d(Opts(""));
  ASSERT_TRUE(d.Start()) << d.Log();
  const std::string src = t / "src";
  MakeSource(src, 8 * 1024 * 1024);
  const std::string url = DaemonUrl(d, false, "tree", "pack=lz4&read_timeout=30");
  std::chrono::steady_clock::time_point killed;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    killed = std::chrono::steady_clock::now();
    d.Stop(SIGKILL);
  });
  KmcpOptions opt;
  opt.timeout_ms = 40000;
  const KmcpResult r = RunKmcp({"mode=cp", "if=" + src, "of=" + url, "bs=64K", "param=max_rate=2M"}, opt);
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, kIoError) << r.err;
  const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count();
  EXPECT_LT(ms, 8000) << "the run went on after the daemon was gone\n" << r.err;
  // The summary block that closes every failed run is not counted.
  const std::string said = r.err.substr(0, r.err.find("total_open="));
  int lines = 0;
  for (char ch : said) lines += ch == '\n';
  EXPECT_LE(lines, 6) << r.err;
  EXPECT_NE(r.err.find(std::string("kmsd [kmp://") + kUser + "@127.0.0.1:" + std::to_string(d.port())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(kPwd), std::string::npos) << r.err;
}

}  // namespace
}  // namespace remote_reconnect_e2e
