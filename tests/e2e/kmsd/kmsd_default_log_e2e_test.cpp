// The daemon's log on standard error when that is a file, as under a
// service manager: info records by default, each session's peer, login and
// closing line with the tree, the entries and the bytes; plain text without
// colour codes; debug records only when the [log] section asks for them.
#include <string>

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

}  // namespace
}  // namespace kmsd_default_log_e2e
