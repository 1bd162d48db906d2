// The daemon's log on standard error when that is a file, as under a
// service manager: info records by default, each session's peer, login and
// closing line with the tree, the entries and the bytes; plain text without
// colour codes; debug records only when the [log] section asks for them. A
// session whose client sent the exit request ends as ended by the client,
// even when the daemon's stop comes before it read that request.
#include <signal.h>

#include <string>

#include "kmsd/kmsd_client_suite.h"
#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace kmsd_default_log_e2e {
namespace {

using namespace kmsd_e2e;

TEST(KmsdDefaultLog, InfoRecordsInPlainTextAndDebugOnlyWhenAsked) {
  SKIP_WITHOUT_KMCP();
  if (!Daemon::Built()) GTEST_SKIP() << "kmsd is not built for this target";
  struct Case {
    const char *what;
    std::string log;  // the [log] lines
    bool debug;       // debug records expected
  } cases[] = {{"no [log] section", "", false}, {"level=info", "level=info", false}, {"level=dbg", "level=dbg", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DaemonOptions o;
    o.users = "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n";
    o.log = c.log;
    Daemon d(o);
    ASSERT_TRUE(d.Start());
    TempDir src;
    WriteFile(src.path() + "/a.txt", "data\n");
    WriteFile(src.path() + "/b.txt", "more\n");
    KmcpResult r = RunKmcp({"mode=cp", "if=" + src.path(), "of=" + d.Url("alice:s3cret-pw") + "backup/daily"});
    ASSERT_EQ(0, r.status) << r.err;
    TempDir back;
    r = RunKmcp({"mode=cp", "if=" + d.Url("alice:s3cret-pw") + "backup/daily", "of=" + back.path()});
    ASSERT_EQ(0, r.status) << r.err;
    d.Stop();
    const std::string log = d.Log();
    EXPECT_EQ(std::string::npos, log.find('\033')) << log;
    EXPECT_NE(std::string::npos, log.find("serving [" + d.root() + "]")) << log;
    EXPECT_NE(std::string::npos, log.find("peer 127.0.0.1 connected")) << log;
    EXPECT_NE(std::string::npos, log.find("peer 127.0.0.1: user [alice] logged in")) << log;
    // The session that wrote the files and the one that read them back.
    EXPECT_NE(std::string::npos,
              log.find("(ended by the client): user [alice] tree [" + d.root() + "/backup/daily], 0 entries read, 2 written"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("(ended by the client): user [alice] tree [" + d.root() + "/backup/daily], 2 entries read, 0 written"))
        << log;
    EXPECT_EQ(c.debug, log.find("listing of [") != std::string::npos) << log;
    EXPECT_EQ(std::string::npos, log.find("s3cret-pw")) << log;
  }
}

class KmsdSessionEnd : public ClientSuite {};

// The client's last requests, a statfs the daemon holds (the hold_request
// hook) and the exit request, go out back to back; the stop comes while
// the statfs is held, so the exit request waits in the connection (or the
// TLS reader) when the session next looks for a request. Under load a
// client's exit request meets a stop so whenever the run just ended.
TEST_F(KmsdSessionEnd, ExitRequestThatCameBeforeTheStopEndsTheSessionAsEndedByTheClient) {
  if (!Daemon::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "kmps" : "kmp");
    DaemonOptions o;
    o.users = "[alice]\npwd=s3cret-pw\nuid=0\ngid=0\n";
    o.tls = tls;
    o.log = "level=info";
    o.test = "hold_request=" + std::to_string(KMSD_REQ_STATFS) + "\nhold_nth=1";
    Daemon d(o);
    ASSERT_TRUE(d.Start()) << d.Log();
    vperror_t err{};
    kmsd_cli_ctx_t *c = kmsd_cli_connect(d.Url("alice:s3cret-pw", tls).c_str(), &err);
    ASSERT_NE(nullptr, c) << err.msg;
    Req statfs;
    statfs.Str("path", "/");
    Req exit_req;
    const std::string frames = statfs.Frame(KMSD_REQ_STATFS) + exit_req.Frame(KMSD_REQ_EXIT);
    ASSERT_EQ((int)frames.size(), net_write(&c->net, frames.data(), (int)frames.size()));
    const std::string held = "test hook holds request " + std::to_string(KMSD_REQ_STATFS);
    bool holding = false;
    for (int i = 0; i < 500 && !holding; i++) {
      holding = d.Log().find(held) != std::string::npos;
      if (!holding) usleep(10000);
    }
    ASSERT_TRUE(holding) << d.Log();
    EXPECT_EQ(0, d.Stop()) << d.Log();
    const std::string log = d.Log();
    EXPECT_NE(std::string::npos, log.find("requests (ended by the client): user [alice]")) << log;
    EXPECT_EQ(std::string::npos, log.find("(broken off)")) << log;
    kmsd_cli_free(c);
  }
}

}  // namespace
}  // namespace kmsd_default_log_e2e
