// Remote directory handles: listing blocks read line by line within what
// was received, the end of a listing, and the version gate of the flag.
#include "kmsd_wire.h"
#include "support/log_capture.h"

namespace {

std::string EntryLine(const char *name) {
  return std::string("2\t420\t0\t0\t1\t2\t3\t4\t0\t0\t0\t1\t2\t0\t9\t4096\t8\t") + name + "\t\n";
}

class KmsdDirTest : public KmsdHandleTest {
 protected:
  kmsd_cli_dir_ctx_t *OpenDir() {
    FeedFd(3);
    kmsd_cli_dir_ctx_t *d = kmsd_cli_opendir(c_, "/d");
    EXPECT_NE(nullptr, d);
    Sent();
    return d;
  }
  void FeedBlock(const std::string &text) {
    Msg m;
    m.Errno(0).I32("len", (uint32_t)text.size()).Bin("data", Bytes(text.begin(), text.end()));
    Feed(m.Frame());
  }
};

TEST_F(KmsdDirTest, BlockOfTwoLinesYieldsTwoEntriesThenRefills) {
  kmsd_cli_dir_ctx_t *d = OpenDir();
  FeedBlock(EntryLine("a") + EntryLine("b") + std::string(1, '\0'));
  os_dirent_t *e = kmsd_cli_readdir(d);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("a", e->name);
  e = kmsd_cli_readdir(d);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("b", e->name);
  EXPECT_EQ(2u, kmsd_cli_dir_count(d));
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(KMSD_REQ_READDIR_EX, reqs[0].code);

  // The next read fetches a block; one that starts with an empty line ends
  // the listing without an error.
  FeedBlock(std::string("\n") + '\0');
  err_.code = -1;
  EXPECT_EQ(nullptr, kmsd_cli_readdir(d));
  EXPECT_EQ(0, err_.code);
  reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ((uint64_t)c_->block_size, reqs[0].U("len"));
}

TEST_F(KmsdDirTest, BlocksWithoutALineEndStayWithinWhatWasReceived) {
  struct Case {
    const char *what;
    std::string block;
    int entries;       // read before the failure
    const char *shown;  // the text the log line shows
  } cases[] = {
      {"full block, no NUL, no line end", std::string(16, 'q'), 0, "error: info=[qqqqqqqqqqqqqqqq]"},
      {"last line cut short", EntryLine("a") + "2\t4", 1, "error: info=[2\t4]"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c_->block_size = (int)k.block.size();
    kmsd_cli_dir_ctx_t *d = OpenDir();
    FeedBlock(k.block);
    LogCapture cap(LOG2_ERR);
    for (int i = 0; i < k.entries; i++) EXPECT_NE(nullptr, kmsd_cli_readdir(d));
    EXPECT_EQ(nullptr, kmsd_cli_readdir(d));
    EXPECT_EQ(VERR_PROTOCOL, err_.code);
    EXPECT_TRUE(cap.contains(k.shown)) << cap.text();
    FeedOk();
    EXPECT_EQ(0, kmsd_cli_closedir(d));
    Sent();
  }
}

TEST_F(KmsdDirTest, FailedRefillClosesTheConnection) {
  kmsd_cli_dir_ctx_t *d = OpenDir();
  FeedErr(5, "I/O error");
  EXPECT_EQ(nullptr, kmsd_cli_readdir(d));
  EXPECT_EQ(5, err_.code);
  EXPECT_EQ(nullptr, c_->net.transport);
  // Closing sends nothing now, and the handle still goes.
  EXPECT_EQ(0, kmsd_cli_closedir(d));
  EXPECT_EQ(0u, c_->dirs->count);
}

TEST_F(KmsdDirTest, FlagOnAServerBefore185FailsWithoutARequest) {
  Server("1.8.4");
  EXPECT_EQ(nullptr, kmsd_cli_opendir2(c_, "/d", nullptr, 1));
  EXPECT_EQ(VERR_NOT_SUPPORTED, err_.code);
  EXPECT_TRUE(Sent().empty());
  // Without a flag the older request is used.
  kmsd_cli_dir_ctx_t *d = OpenDir();
  ASSERT_NE(nullptr, d);
}

TEST_F(KmsdDirTest, SeekdirSetsTheCountAndRefillsNext) {
  kmsd_cli_dir_ctx_t *d = OpenDir();
  FeedData("");
  EXPECT_EQ(0, kmsd_cli_seekdir(d, 12345678901ull));
  EXPECT_EQ(12345678901ull, kmsd_cli_dir_count(d));
  EXPECT_EQ(-1, d->cursor);
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(10050u, reqs[0].U("cmd"));
  EXPECT_EQ(3u, reqs[0].U("fd"));
  EXPECT_EQ("12345678901", reqs[0].Text());
}

}  // namespace
