// Remote file handles: the chunked read and write loops, positions, the
// one-shot time-outs of a Windows server, truncation, and handles that do
// not resolve.
#include <functional>

#include "kmsd_wire.h"
#include "support/log_capture.h"

namespace {

// The loop's arithmetic at a small block size (2 MiB on a fast link).
constexpr uint32_t kBlk = 2048;

TEST_F(KmsdHandleTest, ReadIsCutIntoBlockSizedRequests) {
  struct Case {
    const char *what;
    const char *ver;
    uint32_t len;
    int64_t off;
    std::vector<uint32_t> replies;  // bytes each reply carries
    int want;
    std::vector<int> codes;         // requests sent, in order
    std::vector<uint32_t> asked;    // "len" of each read request
  } cases[] = {
      {"three full chunks", "1.8.5", 5000, 0, {kBlk, kBlk, 904}, 5000,
       {KMSD_REQ_PREAD, KMSD_REQ_PREAD, KMSD_REQ_PREAD}, {kBlk, kBlk, 904}},
      {"end of file in the second", "1.8.5", 5000, 0, {kBlk, 100}, 2148,
       {KMSD_REQ_PREAD, KMSD_REQ_PREAD}, {kBlk, kBlk}},
      {"current position", "1.8.5", 3000, -1, {kBlk, 952}, 3000,
       {KMSD_REQ_READ, KMSD_REQ_READ}, {kBlk, 952}},
      {"old server seeks once", "1.6.3", 3000, 4096, {kBlk, 952}, 3000,
       {KMSD_REQ_SEEK, KMSD_REQ_READ, KMSD_REQ_READ}, {kBlk, 952}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Server(k.ver);
    c_->block_size = (int)kBlk;
    kmsd_cli_file_t *f = Open();
    if (k.codes[0] == KMSD_REQ_SEEK) FeedOffset((uint64_t)k.off);
    for (uint32_t n : k.replies) FeedRead(Bytes(n, 'r'));
    std::vector<uint8_t> buf(k.len);
    EXPECT_EQ(k.want, kmsd_cli_pread(f, buf.data(), k.len, k.off));
    const std::vector<WireReq> reqs = Requests();
    std::vector<int> codes;
    std::vector<uint32_t> asked;
    for (const WireReq &r : reqs) {
      codes.push_back(r.code);
      if (r.code != KMSD_REQ_SEEK) asked.push_back((uint32_t)r.U("len"));
    }
    EXPECT_EQ(k.codes, codes);
    EXPECT_EQ(k.asked, asked);
    if (k.codes[0] == KMSD_REQ_PREAD) {
      // Each request carries the offset its chunk starts at.
      EXPECT_EQ(0u, reqs[0].U("offset"));
      EXPECT_EQ((uint64_t)kBlk, reqs[1].U("offset"));
    }
    if (k.codes[0] == KMSD_REQ_SEEK) {
      EXPECT_EQ((uint64_t)k.off, reqs[0].U("offset"));
    }
    if (k.off != -1) {
      EXPECT_EQ(k.off + k.want, f->pos);
    }
    FeedOk();
    EXPECT_EQ(0, kmsd_cli_close(f));
    Sent();
  }
}

TEST_F(KmsdHandleTest, WindowsServerGetsItsReadTimeoutBeforeTheFirstReadOnly) {
  c_->is_windows = 1;
  kmsd_cli_file_t *f = Open();
  ASSERT_EQ(1, f->set_read_timeout);
  char buf[8];
  FeedOk();
  FeedRead(Bytes(8, 'a'));
  EXPECT_EQ(8, kmsd_cli_pread(f, buf, 8, 0));
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(KMSD_REQ_FILE_IOCTL, reqs[0].code);
  EXPECT_EQ(10100u, reqs[0].U("cmd"));
  EXPECT_EQ("14000", reqs[0].Text());
  EXPECT_EQ(7u, reqs[0].U("fd"));
  FeedRead(Bytes(8, 'b'));
  EXPECT_EQ(8, kmsd_cli_pread(f, buf, 8, 8));
  reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(KMSD_REQ_PREAD, reqs[0].code);
}

TEST_F(KmsdHandleTest, WriteReplyClaimingMoreThanWasSentIsADataError) {
  kmsd_cli_file_t *f = Open();
  f->pos = 40;
  FeedLen(11);
  EXPECT_EQ(-1, kmsd_cli_pwrite(f, "0123456789", 10, -1));
  EXPECT_EQ(VERR_PROTOCOL, err_.code);
  EXPECT_EQ(40, f->pos);

  // A short count ends the loop and is what is reported.
  c_->block_size = 4;
  FeedLen(4);
  FeedLen(2);
  Sent();
  EXPECT_EQ(6, kmsd_cli_pwrite(f, "0123456789", 10, 100));
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("0123", reqs[0].B("data"));
  EXPECT_EQ(104u, reqs[1].U("offset"));
  EXPECT_EQ(106, f->pos);
}

// Writes in flight: every reply is read in order and checked; the first
// failure is the one reported, even when later writes went through, and
// the stream stays in step for the next request.
TEST_F(KmsdHandleTest, WritesBehindReportTheFirstFailedReplyOfTheWindow) {
  struct Case {
    const char *what;
    std::function<void()> replies;
    int want_flush;
    int want_code;
    const char *want_text;
  } cases[] = {
      {"all written", [this] { FeedLen(4); FeedLen(4); FeedLen(2); }, 0, 0, nullptr},
      {"refused in the middle", [this] { FeedLen(4); FeedErr(28, "No space left on device"); FeedLen(2); }, -1, 28,
       "No space left on device"},
      {"short in the middle", [this] { FeedLen(4); FeedLen(3); FeedLen(2); }, -1, VERR_DISK_FULL,
       "the server wrote 3 of 4 bytes"},
      {"more than sent in the middle", [this] { FeedLen(4); FeedLen(5); FeedLen(2); }, -1, VERR_PROTOCOL, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c_->block_size = 4;
    kmsd_cli_file_t *f = Open();
    k.replies();
    EXPECT_EQ(10, kmsd_cli_pwrite_behind(f, "0123456789", 10, 100, 3));
    EXPECT_EQ(110, f->pos);
    std::vector<WireReq> reqs = Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("0123", reqs[0].B("data"));
    EXPECT_EQ(104u, reqs[1].U("offset"));
    EXPECT_EQ("89", reqs[2].B("data"));
    EXPECT_EQ(k.want_flush, kmsd_cli_flush(f));
    EXPECT_EQ(k.want_code, err_.code);
    if (k.want_text != nullptr) {
      EXPECT_STREQ(k.want_text, vperror_str(&err_));
    }
    EXPECT_EQ(0, c_->wb_n);
    FeedOk();
    EXPECT_EQ(0, kmsd_cli_close(f));
    reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(KMSD_REQ_CLOSE, reqs[0].code);
  }
}

TEST_F(KmsdHandleTest, AFullWindowWaitsForItsOldestReplyAndStopsAtAFailure) {
  c_->block_size = 4;
  kmsd_cli_file_t *f = Open();
  FeedLen(4);
  FeedErr(5, "Input/output error");
  EXPECT_EQ(8, kmsd_cli_pwrite_behind(f, "01234567", 8, 0, 2));
  // The third write needs room: the first reply is read, the second stays.
  EXPECT_EQ(4, kmsd_cli_pwrite_behind(f, "89ab", 4, 8, 2));
  EXPECT_EQ(2, c_->wb_n);
  EXPECT_EQ(3u, Requests().size());
  // The failure comes out at the next write, which is not sent; the reply
  // behind it is read all the same.
  FeedLen(4);
  EXPECT_EQ(-1, kmsd_cli_pwrite_behind(f, "cdef", 4, 12, 2));
  EXPECT_EQ(5, err_.code);
  EXPECT_STREQ("Input/output error", vperror_str(&err_));
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(0u, Requests().size());
  FeedOk();
  EXPECT_EQ(0, kmsd_cli_close(f));
  Sent();
}

TEST_F(KmsdHandleTest, AnotherRequestReadsTheWritesInFlightFirst) {
  c_->block_size = 4;
  kmsd_cli_file_t *f = Open();
  EXPECT_EQ(8, kmsd_cli_pwrite_behind(f, "01234567", 8, 0, 4));
  // A failed write in flight: the attributes that would mark the copy as
  // complete are not sent.
  FeedLen(4);
  FeedErr(28, "No space left on device");
  os_file_lstat_t st;
  memset(&st, 0, sizeof(st));
  st.mode = 0644;
  EXPECT_EQ(-1, kmsd_cli_close_set_lstat(f, &st));
  EXPECT_EQ(28, err_.code);
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(KMSD_REQ_PWRITE, reqs[1].code);

  f = Open();
  EXPECT_EQ(4, kmsd_cli_pwrite_behind(f, "0123", 4, 0, 4));
  FeedLen(4);
  FeedOk();
  EXPECT_EQ(0, kmsd_cli_close(f));
  reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(KMSD_REQ_CLOSE, reqs[1].code);
}

// With recovery on, each write in flight keeps its request for a resend
// until its reply comes: big blocks leave fewer writes in flight, and the
// connection holds no more request buffers than writes unanswered and one
// spare, however many writes went before (the ring has 16 places).
TEST_F(KmsdHandleTest, WritesKeptForAResendHoldOneBufferPerUnansweredWrite) {
  struct Case {
    const char *what;
    int32_t block_size;
    int window;
    int in_flight;  // at most, after each call
  } cases[] = {
      {"small blocks keep the window", 4, 4, 4},
      {"2 MiB blocks keep two", 0x200000, 8, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c_->reconnect = 1;
    c_->block_size = k.block_size;
    kmsd_cli_file_t *f = Open();
    const auto held = [this] {
      int n = c_->wb_spare.buf != nullptr ? 1 : 0;
      for (const blob_buf_t &b : c_->wb_keep) n += b.buf != nullptr ? 1 : 0;
      return n;
    };
    int most = 0;
    for (int i = 0; i < 40; i++) {
      FeedLen(4);
      ASSERT_EQ(4, kmsd_cli_pwrite_behind(f, "0123", 4, 4 * i, k.window));
      Sent();
      most = std::max(most, (int)c_->wb_n);
      int kept = 0;
      for (uint8_t on : c_->wb_kept) kept += on;
      EXPECT_EQ((int)c_->wb_n, kept);
      EXPECT_LE(held(), c_->wb_n + 1);
    }
    EXPECT_EQ(k.in_flight, most);
    EXPECT_EQ(0, kmsd_cli_flush(f));
    EXPECT_LE(held(), 1);
    FeedOk();
    EXPECT_EQ(0, kmsd_cli_close(f));
    Sent();
    c_->reconnect = 0;
  }
}

TEST_F(KmsdHandleTest, WritesBehindWaitWhereTheyCannotBeKeptInFlight) {
  struct Case {
    const char *what;
    const char *ver;
    int window;
    int64_t off;
  } cases[] = {
      {"window of one", "1.8.5", 1, 0},
      {"no offset", "1.8.5", 4, -1},
      {"server without offsets", "1.6.3", 4, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Server(k.ver);
    c_->block_size = 0x200000;
    kmsd_cli_file_t *f = Open();
    if (std::string(k.ver) == "1.6.3") FeedOffset(0);
    FeedLen(4);
    EXPECT_EQ(4, kmsd_cli_pwrite_behind(f, "0123", 4, k.off, k.window));
    EXPECT_EQ(0, c_->wb_n);
    Sent();
    FeedOk();
    EXPECT_EQ(0, kmsd_cli_close(f));
    Sent();
  }
}

// Reads ahead: the chunks up to the end are asked for at once, each call
// takes its own from the oldest reply, and nothing past the end is asked.
TEST_F(KmsdHandleTest, ReadsAheadServeTheNextCallsAndStopAtTheEnd) {
  c_->block_size = 4;
  kmsd_cli_file_t *f = Open();
  FeedRead(Bytes{'a', 'b', 'c', 'd'});
  FeedRead(Bytes{'e', 'f', 'g', 'h'});
  FeedRead(Bytes{'i', 'j'});
  char buf[4];
  EXPECT_EQ(4, kmsd_cli_pread_ahead(f, buf, 4, 0, 10, 3));
  EXPECT_EQ("abcd", std::string(buf, 4));
  std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(4u, reqs[1].U("offset"));
  EXPECT_EQ(8u, reqs[2].U("offset"));
  EXPECT_EQ(2u, reqs[2].U("len"));
  EXPECT_EQ(4, kmsd_cli_pread_ahead(f, buf, 4, 4, 10, 3));
  EXPECT_EQ("efgh", std::string(buf, 4));
  EXPECT_EQ(2, kmsd_cli_pread_ahead(f, buf, 2, 8, 10, 3));
  EXPECT_EQ("ij", std::string(buf, 2));
  EXPECT_EQ(10, f->pos);
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(0u, Requests().size());
}

TEST_F(KmsdHandleTest, ReadsAheadNobodyWantsAreDroppedAndTheirFailureComesWithTheirData) {
  c_->block_size = 4;
  kmsd_cli_file_t *f = Open();
  char buf[4];
  // Another read elsewhere: the reads ahead are read off the stream first.
  FeedRead(Bytes{'a', 'b', 'c', 'd'});
  FeedErr(5, "Input/output error");
  FeedRead(Bytes{'i', 'j'});
  EXPECT_EQ(4, kmsd_cli_pread_ahead(f, buf, 4, 0, 10, 3));
  FeedRead(Bytes{'W', 'X', 'Y', 'Z'});
  EXPECT_EQ(4, kmsd_cli_pread(f, buf, 4, 0));
  EXPECT_EQ("WXYZ", std::string(buf, 4));
  EXPECT_EQ(0, c_->wb_n);
  EXPECT_EQ(4u, Requests().size());

  // The failed read is reported by the call that wants its data.
  FeedRead(Bytes{'a', 'b', 'c', 'd'});
  FeedErr(5, "Input/output error");
  FeedRead(Bytes{'i', 'j'});
  EXPECT_EQ(4, kmsd_cli_pread_ahead(f, buf, 4, 0, 10, 3));
  EXPECT_EQ(-1, kmsd_cli_pread_ahead(f, buf, 4, 4, 10, 3));
  EXPECT_EQ(5, err_.code);
  EXPECT_STREQ("Input/output error", vperror_str(&err_));
  EXPECT_EQ(0, c_->wb_n);
  Sent();
  FeedOk();
  EXPECT_EQ(0, kmsd_cli_close(f));
  EXPECT_EQ(1u, Requests().size());
}

TEST_F(KmsdHandleTest, TruncateRefreshesThePositionOrReportsTheServersError) {
  kmsd_cli_file_t *f = Open();
  FeedErr(28, "No space left on device");
  EXPECT_EQ(-1, kmsd_cli_ftruncate(f, 10));
  EXPECT_EQ(28, err_.code);
  EXPECT_STREQ("No space left on device", vperror_str(&err_));
  EXPECT_EQ(1u, Requests().size());

  FeedOk();
  FeedOffset(5);
  EXPECT_EQ(0, kmsd_cli_ftruncate(f, 10));
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(KMSD_REQ_FTRUNCATE, reqs[0].code);
  EXPECT_EQ(10u, reqs[0].U("len"));
  EXPECT_EQ(KMSD_REQ_SEEK, reqs[1].code);
  EXPECT_EQ(1u, reqs[1].U("mode"));
  EXPECT_EQ(5, f->pos);
}

TEST_F(KmsdHandleTest, CloseLeavesTheFilesListAndFailedOpenLeavesNothing) {
  kmsd_cli_file_t *a = Open(1);
  kmsd_cli_file_t *b = Open(2);
  ASSERT_EQ(2u, c_->files->count);
  FeedOk();
  EXPECT_EQ(0, kmsd_cli_close(a));
  ASSERT_EQ(1u, c_->files->count);
  EXPECT_EQ(b, c_->files->items[0]);
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(KMSD_REQ_CLOSE, reqs[0].code);
  EXPECT_EQ(1u, reqs[0].U("fd"));

  FeedErr(2, "No such file");
  EXPECT_EQ(nullptr, kmsd_cli_open(c_, "/missing", 0));
  EXPECT_EQ(1u, c_->files->count);
  Sent();

  // Flags the server is too old for are refused before any request.
  Server("1.6.6");
  EXPECT_EQ(nullptr, kmsd_cli_open(c_, "/x", 0x10000));
  EXPECT_EQ(VERR_NOT_IMPLEMENTED, err_.code);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(KmsdHandleTest, HandleOfAnUnknownKindIsRefusedEverywhere) {
  kmsd_cli_file_t bad{};
  bad.kind = 5;
  bad.conn = c_;
  kmsd_cli_dir_ctx_t bad_dir{};
  bad_dir.kind = 5;
  bad_dir.conn = c_;
  char buf[8];
  int n = 0;
  LogCapture cap(LOG2_ERR);
  const std::vector<std::pair<const char *, std::function<bool()>>> calls = {
      {"pread", [&] { return kmsd_cli_pread(&bad, buf, 8, 0) == -1; }},
      {"pwrite", [&] { return kmsd_cli_pwrite(&bad, buf, 8, 0) == -1; }},
      {"lseek", [&] { return kmsd_cli_lseek(&bad, 0, 0) == -1; }},
      {"close", [&] { return kmsd_cli_close(&bad) == -1; }},
      {"file_ioctl", [&] { return kmsd_cli_file_ioctl(&bad, 10042, buf, 0) == -1; }},
      {"ioctl2", [&] { return kmsd_cli_ioctl2(&bad, 10, nullptr, 0, buf, 8, &n) == -1; }},
      {"lutime", [&] { return kmsd_cli_lutime(&bad, "p", nullptr) == -1; }},
      {"ldirent", [&] { return kmsd_cli_ldirent(&bad, "p", 0, nullptr) == -1; }},
      {"readdir", [&] { return kmsd_cli_readdir(&bad_dir) == nullptr; }},
      {"closedir", [&] { return kmsd_cli_closedir(&bad_dir) == -1; }},
  };
  for (const auto &call : calls) {
    SCOPED_TRACE(call.first);
    EXPECT_TRUE(call.second());
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(cap.contains("invalid handle")) << cap.text();
}

TEST_F(KmsdHandleTest, LastErrorClassIsAnsweredWithoutTraffic) {
  kmsd_cli_file_t *f = Open();
  c_->os_type = 2;
  c_->last_error = 5;
  uint32_t v = 99;
  EXPECT_EQ(0, kmsd_cli_file_ioctl(f, OS_FILE_GET_LAST_ERROR, &v, 4));
  EXPECT_EQ((uint32_t)OS_FILE_ERR_IO, v);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(KmsdHandleTest, Ioctl2OnAFileCutsTheReplyToTheBuffer) {
  kmsd_cli_file_t *f = Open(9);
  FeedData(std::string(100, 'z'));
  char out[16];
  int n = 0;
  EXPECT_EQ(0, kmsd_cli_ioctl2(f, 10003, "q", -1, out, sizeof(out), &n));
  EXPECT_EQ(16, n);
  const std::vector<WireReq> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(9u, reqs[0].U("fd"));
  EXPECT_EQ(16u, reqs[0].U("olen"));

  // The attach-with-reply command returns once it is written.
  EXPECT_EQ(0, kmsd_cli_ioctl2(c_, KMSD_IOCTL2_ATTACH_CTX_REPLY, "1", -1, nullptr, 0, nullptr));
  EXPECT_EQ(1u, Requests().size());
}

}  // namespace
