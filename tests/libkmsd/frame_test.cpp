/*
 * Pins down the frame layout byte by byte and the status each kind of failure turns into. Most
 * tests queue hand-made bytes with Feed, call the client's send or receive function on c_, and
 * then check the status, the counters and flags in c_, and the bytes that Sent takes off the
 * stream. Sent also returns reply bytes left unread, so it serves both as a check and to clear the
 * stream before the next step. The later tests turn to the receiver's side and to parsers that
 * need no connection: the request fields and the pieces of a listing reply.
 */
#include <errno.h>

#include <functional>

#include "kmsd_fixture.h"
#include "libpal/basic/verr.h"

namespace {

TEST_F(KmsdCliTest, RequestGoesOutAsHeaderWithMessageWordThenRest) {
  // The message is its own 4-byte word plus one attribute of 4 + 4 bytes, 12 in all.
  ASSERT_EQ(0, blob_buf_start(&c_->req, BLOBMSG_TYPE_TABLE));
  const uint8_t v[4] = {0xde, 0xad, 0xbe, 0xef};
  ASSERT_NE(nullptr, blob_append(&c_->req, BLOBMSG_TYPE_INT32, v, 4));
  ASSERT_EQ(12u, blob_attr_pad_len(c_->req.head));

  EXPECT_EQ(0, kmsd_send_request(c_, 0x1A5, c_->req.head, 12));
  // Four bytes of frame header and the 12 of the message. Only the low byte of code 0x1A5 travels,
  // as 0xA5, while last_code keeps the full value. The attribute's bytes go out in the order they
  // were appended.
  const Bytes want = {'K', 'M', 1, 0xA5, 0x02, 0, 0, 12, 0x06, 0, 0, 8, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(want, Sent());
  EXPECT_EQ(1u, c_->sent_count);
  EXPECT_EQ(0x1A5, c_->last_code);
}

TEST_F(KmsdCliTest, RequestShorterThanAWordSendsNothing) {
  uint8_t msg[4] = {2, 0, 0, 4};
  // The frame header goes out together with the message's first word, which 3 bytes cannot fill.
  // The call still returns 0 and counts the request.
  EXPECT_EQ(0, kmsd_send_request(c_, 6, (const blob_attr_t *)msg, 3));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(1u, c_->sent_count);
}

TEST_F(KmsdCliTest, ReplayingRequestIsNotCountedAndTestStateTwoIsNotSent) {
  uint8_t msg[4] = {2, 0, 0, 4};
  // A replayed request does reach the wire, 4 header bytes and 4 of message, but leaves sent_count
  // alone, as it was counted when first sent.
  c_->replaying = 1;
  EXPECT_EQ(0, kmsd_send_request(c_, 7, (const blob_attr_t *)msg, 4));
  EXPECT_EQ(0u, c_->sent_count);
  EXPECT_EQ(8u, Sent().size());
  c_->replaying = 0;
  // State 2 drops the bytes but keeps the bookkeeping: the request is counted and last_code moves
  // to 9. The read after it fails at once with a net error instead of a time-out.
  kmsd_cli_set_test_state(c_, 2);
  EXPECT_EQ(0, kmsd_send_request(c_, 9, (const blob_attr_t *)msg, 4));
  EXPECT_EQ(1u, c_->sent_count);
  EXPECT_EQ(9, c_->last_code);
  EXPECT_TRUE(Sent().empty());
  int len = 0;
  EXPECT_EQ(KMSD_CLI_NET_ERROR, client_recv_response(c_, &len));
}

// One crafted reply and what the client should make of it; len is compared only when status is
// KMSD_CLI_OK.
struct FrameCase {
  const char *what;
  Bytes frame;
  int status;
  int len;  // padded length on success
};

TEST_F(KmsdCliTest, CraftedReplyFrames) {
  // Bytes 4 to 7 are the message's word: a type byte, then a 24-bit big-endian total that counts
  // the word itself. A total of 13 is padded to 16, so 12 bytes are read after the word; 4 means
  // no body, and less than 4 is refused.
  const FrameCase cases[] = {
      {"whole message", {'K', 'M', 1, 0, 0x02, 0, 0, 8, 1, 2, 3, 4}, KMSD_CLI_OK, 8},
      {"total 13 reads 12 more", Bytes{'K', 'M', 1, 0, 0x02, 0, 0, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0},
       KMSD_CLI_OK, 16},
      {"bare header word", {'K', 'M', 1, 0, 0x02, 0, 0, 4}, KMSD_CLI_OK, 4},
      {"first magic wrong", {'X', 'M', 1, 0, 0x02, 0, 0, 4}, KMSD_CLI_NET_DATA_ERROR, 0},
      {"second magic wrong", {'K', 'N', 1, 0, 0x02, 0, 0, 4}, KMSD_CLI_NET_DATA_ERROR, 0},
      {"nothing arrives", {}, KMSD_CLI_TIMEOUT, 0},
      {"half a header", {'K', 'M', 1, 0, 0x02}, KMSD_CLI_DATA_LEN, 0},
      {"total below a word", {'K', 'M', 1, 0, 0x02, 0, 0, 3}, KMSD_CLI_NET_DATA_ERROR, 0},
      {"total zero", {'K', 'M', 1, 0, 0x82, 0, 0, 0}, KMSD_CLI_NET_DATA_ERROR, 0},
      // A body that stops coming while the peer stays is a daemon that does
      // not answer: the read time-out, no recovery.
      {"body cut short", {'K', 'M', 1, 0, 0x02, 0, 0, 16, 1, 2, 3, 4}, KMSD_CLI_TIMEOUT, 0},
      {"body claims 16 MiB", {'K', 'M', 1, 0, 0x02, 0xff, 0xff, 0xff, 1, 2}, KMSD_CLI_TIMEOUT, 0},
  };
  for (const FrameCase &fc : cases) {
    SCOPED_TRACE(fc.what);
    Feed(fc.frame);
    int len = -1;
    ASSERT_EQ(fc.status, client_recv_response(c_, &len));
    Sent();  // drain what a failed read left behind
    if (fc.status == KMSD_CLI_TIMEOUT) {
      // A late reply leaves the stream out of step: the connection is
      // given up, and every later read fails at once.
      EXPECT_EQ(KMSD_CLI_TIMEOUT, client_recv_response(c_, &len));
      // Cleared by hand because all rows share one connection; otherwise the rows after a time-out
      // would fail before reading their frame.
      c_->given_up = 0;
    }
    if (fc.status != KMSD_CLI_OK) continue;
    EXPECT_EQ(fc.len, len);
    ASSERT_GE(c_->reply_cap, len);
    const uint8_t *r = (const uint8_t *)c_->reply;
    // The reply buffer starts at the message's word, so it is compared from frame byte 4 on,
    // padding included.
    EXPECT_EQ(0, memcmp(r, fc.frame.data() + 4, (size_t)len));
  }
}

TEST_F(KmsdCliTest, ProtocolByteIsTakenFromTheFirstReplyOnly) {
  Feed({'K', 'M', 3, 0, 0x02, 0, 0, 4});
  int len = 0;
  ASSERT_EQ(0, client_recv_response(c_, &len));
  EXPECT_EQ(3, c_->proto);
  // A different protocol byte later on is neither an error nor a change: 3 stays.
  Feed({'K', 'M', 5, 0, 0x02, 0, 0, 4});
  ASSERT_EQ(0, client_recv_response(c_, &len));
  EXPECT_EQ(3, c_->proto);
}

TEST_F(KmsdCliTest, ReplyBufferGrowsForALargerReply) {
  Bytes big = {'K', 'M', 1, 0, 0x02, 0, 0x10, 0x00};
  // The total of 0x1000 includes the word already in the 8 header bytes, so 4092 body bytes follow
  // and the frame is 4100 long.
  big.resize(8 + 0x1000 - 4, 0x5a);
  Feed({'K', 'M', 1, 0, 0x02, 0, 0, 8, 1, 2, 3, 4});
  int len = 0;
  ASSERT_EQ(0, client_recv_response(c_, &len));
  const int small_cap = c_->reply_cap;
  Feed(big);
  ASSERT_EQ(0, client_recv_response(c_, &len));
  EXPECT_EQ(0x1000, len);
  EXPECT_GT(c_->reply_cap, small_cap);
  // The buffer has to keep at least 4 bytes of room beyond the message.
  EXPECT_GE(c_->reply_cap, 0x1000 + 4);
  EXPECT_EQ(0x5a, ((const uint8_t *)c_->reply)[0x1000 - 1]);
}

TEST_F(KmsdCliTest, FailedRecoveryEndsTheConnectionWithoutTouchingTheNetwork) {
  c_->reconnect = 1;
  // The wrong second magic byte would be a data error; with recovery on, the failed recovery turns
  // it into a time-out and sets replay_failed.
  Feed({'K', 'X', 1, 0, 0x02, 0, 0, 4});
  int len = 0;
  EXPECT_EQ(KMSD_CLI_TIMEOUT, client_recv_response(c_, &len));
  EXPECT_EQ(1, c_->replay_failed);
  Sent();

  uint8_t msg[4] = {2, 0, 0, 4};
  EXPECT_EQ(KMSD_CLI_TIMEOUT, kmsd_send_request(c_, 6, (const blob_attr_t *)msg, 4));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(0u, c_->sent_count);
  // A well-formed reply, to show that the refusal comes from replay_failed and not from the data.
  const Bytes good = {'K', 'M', 1, 0, 0x02, 0, 0, 4};
  Feed(good);
  EXPECT_EQ(KMSD_CLI_TIMEOUT, client_recv_response(c_, &len));
  EXPECT_EQ(good, Sent());  // the reply was left unread
}

TEST_F(KmsdCliTest, WithoutRecoveryAFailedReadKeepsItsStatus) {
  // The same bad frame as in the test above, with reconnect left off: the data error comes through
  // unchanged.
  Feed({'K', 'X', 1, 0, 0x02, 0, 0, 4});
  int len = 0;
  EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, client_recv_response(c_, &len));
  EXPECT_EQ(0, c_->replay_failed);
  // In state 1 even a well-formed reply is reported as a net error.
  kmsd_cli_set_test_state(c_, 1);
  Feed({'K', 'M', 1, 0, 0x02, 0, 0, 4});
  EXPECT_EQ(KMSD_CLI_NET_ERROR, client_recv_response(c_, &len));
}

// Status 9, 10 and -1 share the fallback text. The strings are compared letter for letter, so
// rewording one in the client fails here.
TEST(KmsdStatus, Texts) {
  const struct {
    int status;
    const char *text;
  } rows[] = {{0, "ok"},           {1, "net error"},         {2, "net data error"},
              {3, "timeout error"}, {4, "kmsd srv error"},   {5, "memory error"},
              {6, "user stop error"}, {7, "unpack data error"}, {8, "data len error"},
              {9, "unkown error"},  {10, "unkown error"},    {-1, "unkown error"}};
  for (const auto &r : rows) EXPECT_STREQ(r.text, kmsd_cli_status_str(r.status)) << r.status;
}

TEST_F(KmsdCliTest, StatusIntoErrorRecord) {
  // Only status 4, the server's own refusal, takes its code and text from these two fields; the
  // other rows would show if they leaked in.
  c_->last_error = 2;
  strcpy(c_->errno_str, "No such file or directory");
  const struct {
    int status;
    int code;
    std::string msg;
  } rows[] = {
      {0, VERR_OK, ""},
      {1, VERR_NET_UNKNOWN, "read data net error"},
      {2, VERR_PROTOCOL, "read data content error"},
      {8, VERR_PROTOCOL, "read data content error"},
      {3, VERR_TIMEOUT, "read data timeout"},
      {4, 2, "No such file or directory"},
      {5, VERR_NO_MEMORY, "memory allocation failed"},
      {10, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED)},
      {6, VERR_CANCELLED, "cancelled"},  // the connection was stopped
      {7, VERR_PROTOCOL, "reply data longer than asked for or not unpacked"},
      {9, VERR_INVALID_PARAM, "empty path list"},
      {11, VERR_GENERAL, "unkown error=11: a failure of the daemon client without a reason"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.status);
    // Status 1 prefers the text of errno when one is set, as checked below the loop, so a leftover
    // value would spoil its row.
    errno = 0;
    kmsd_cli_set_last_error(c_, r.status);
    EXPECT_EQ(r.code, err_.code);
    EXPECT_EQ(r.msg, err_.msg);
    EXPECT_NE(nullptr, strstr(err_.file, "kmsd_reply"));
  }
  errno = ENOENT;
  kmsd_cli_set_last_error(c_, 1);
  char text[256];
  EXPECT_EQ(os_verr_get(ENOENT), err_.code);
  EXPECT_STREQ(os_errno2str_r(ENOENT, text, sizeof(text)), err_.msg);
  // A peer that closed the connection says so, whatever errno holds.
  c_->net.closed = 1;
  kmsd_cli_set_last_error(c_, 1);
  EXPECT_EQ(VERR_NET_RESET, err_.code);
  EXPECT_STREQ("connection closed by the server", err_.msg);
  c_->net.closed = 0;
}

TEST_F(KmsdCliTest, ZeroByteHeaderReadIsATimeoutInTheErrorRecord) {
  int len = 0;
  // Nothing was fed, so the header read gets no byte. The status goes on to the error record as
  // returned, which ties the read to the mapping that the table above checks by number.
  const int st = client_recv_response(c_, &len);
  ASSERT_EQ(KMSD_CLI_TIMEOUT, st);
  kmsd_cli_set_last_error(c_, st);
  EXPECT_EQ(VERR_TIMEOUT, err_.code);
  EXPECT_STREQ("read data timeout", err_.msg);
}

}  // namespace

namespace {

// The daemon's side of a frame: a bound on the message before anything is
// allocated, and the request parse against the kind's fields.
TEST_F(KmsdCliTest, FrameOverTheReceiversBoundIsRefusedBeforeAllocation) {
  // The word claims 0x1000 bytes against a bound of 64. The refusal has to leave buf, cap and len
  // as they were, so a peer's claimed length alone costs no memory.
  Feed({'K', 'M', 1, KMSD_REQ_OPEN, 0x02, 0, 0x10, 0x00, 1, 2, 3, 4});
  kmsd_frame_hdr_t hdr;
  void *buf = nullptr;
  int32_t cap = 0;
  int len = -1;
  EXPECT_EQ(KMSD_FRAME_BAD, kmsd_frame_recv(&c_->net, &hdr, &buf, &cap, 64, &len));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0, cap);
  EXPECT_EQ(-1, len);
  Sent();
  // A total of 8 is within the bound. The buffer now belongs to the caller, who frees it.
  Feed({'K', 'M', 1, KMSD_REQ_CLOSE, 0x02, 0, 0, 8, 1, 2, 3, 4});
  EXPECT_EQ(KMSD_FRAME_OK, kmsd_frame_recv(&c_->net, &hdr, &buf, &cap, 64, &len));
  EXPECT_EQ(8, len);
  EXPECT_EQ(KMSD_REQ_CLOSE, hdr.code);
  os_free(buf);
}

// Types are matched strictly: an int32 is not widened for a 64-bit field, and a string has to hold
// its NUL within its own length.
TEST(KmsdRequestParse, RequestsMissingOrMistypingAFieldAreRefused) {
  const kmsd_req_desc_t *open = kmsd_req_desc(KMSD_REQ_OPEN);
  ASSERT_NE(nullptr, open);
  struct Case {
    const char *what;
    std::function<void(Msg &)> fill;
    int want;
  } cases[] = {
      {"complete", [](Msg &m) { m.Str("path", "/f").I64("mode", 0); }, 0},
      {"field missing", [](Msg &m) { m.Str("path", "/f"); }, -1},
      {"mode as int32", [](Msg &m) { m.Str("path", "/f").I32("mode", 0); }, -1},
      {"path without its NUL", [](Msg &m) { m.Raw(BLOBMSG_TYPE_STRING, "path", "/f", 2).I64("mode", 0); }, -1},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    Msg m;
    cs.fill(m);
    const Bytes body = m.Body();
    blob_attr_t *tb[2];
    // The parser takes the fields only, so the message's 4-byte word is skipped. tb needs a slot
    // for each field of the request, here path and mode.
    EXPECT_EQ(cs.want, kmsd_req_parse(open, body.data() + 4, (int)body.size() - 4, tb));
  }
  // The exit request has no fields at all.
  EXPECT_EQ(0, kmsd_req_parse(kmsd_req_desc(KMSD_REQ_EXIT), nullptr, 0, nullptr));
  // A null descriptor is refused, not followed.
  EXPECT_EQ(-1, kmsd_req_parse(nullptr, nullptr, 0, nullptr));
}

}  // namespace

namespace {

// Pieces of a listing reply: each behind its big-endian length; a reply cut
// inside a length or a piece, an empty piece, one longer than the reader
// takes or one of no stream stops the reading there.
TEST(KmsdRdirListReply, PiecesAreReadWithinTheirLengthsAndBounds) {
  // The length counts the piece alone: "Fa\n\r0" is stored as 5 behind its header. With a max of
  // 4, that first piece already ends the reading.
  auto framed = [](const std::string &piece) {
    std::string s(KMSD_RDIR_LIST_HDR, '\0');
    kmsd_rdir_list_put_len(&s[0], (uint32_t)piece.size());
    return s + piece;
  };
  const std::string two = framed("Fa\n\r0") + framed("D\r0");
  struct Case {
    const char *what;
    std::string reply;
    uint32_t max;
    std::vector<std::string> pieces;  // read before the end
    int end;                          // 0 a clean end, -1 malformed
  } cases[] = {
      {"two pieces", two, 64, {"Fa\n\r0", "D\r0"}, 0},
      {"empty reply", "", 64, {}, 0},
      {"length cut short", two + std::string(3, '\0'), 64, {"Fa\n\r0", "D\r0"}, -1},
      {"piece cut short", two.substr(0, two.size() - 1), 64, {"Fa\n\r0"}, -1},
      {"empty piece", framed(""), 64, {}, -1},
      {"longer than the reader takes", two, 4, {}, -1},
      {"no stream's piece", framed("X 1\r"), 64, {}, -1},
      {"length past 4 GiB of text", std::string("\xff\xff\xff\xff", 4) + "F", 64, {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The caller holds the reading position, starting at 0. A length of 0xffffffff added to
    // position 4 would wrap to 3 in 32 bits, so the last row fails if the bound is checked on such
    // a sum alone.
    uint32_t pos = 0;
    std::vector<std::string> got;
    const char *piece = nullptr;
    uint32_t len = 0;
    int r;
    // 1 hands out a piece, 0 is the end exactly behind the last one, -1 a malformed rest. Pieces
    // read before the fault still count, as the rows cut short expect.
    while ((r = kmsd_rdir_list_next(c.reply.data(), (uint32_t)c.reply.size(), &pos, c.max, &piece, &len)) == 1)
      got.emplace_back(piece, len);
    EXPECT_EQ(c.pieces, got);
    EXPECT_EQ(c.end, r);
  }
}

}  // namespace
