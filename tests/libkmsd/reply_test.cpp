#include "kmsd_fixture.h"

namespace {

const blobmsg_policy_t kPolicy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};

// tb points into the returned copy, kept in `keep` until the next parse.
Bytes keep;
int Parse(const Msg &m, blob_attr_t **tb) {
  keep = m.Body();
  Bytes &b = keep;
  return cli_blobmsg_parse(kPolicy, 3, tb, b.data() + 4, blob_attr_raw_len((blob_attr_t *)b.data()) - 4);
}

TEST(KmsdReplyParse, PolicyTable) {
  blob_attr_t *tb[3];
  {
    Msg m;
    m.Errno(0).I64("fd", 7);
    EXPECT_EQ(0, Parse(m, tb));
    EXPECT_EQ(7u, blobmsg_get_u64(tb[2]));
  }
  {
    Msg m;  // no error, but a reply field is missing
    m.Errno(0);
    EXPECT_EQ(-1, Parse(m, tb));
  }
  {
    Msg m;  // a server error needs no other field
    m.Errno(2, "gone");
    EXPECT_EQ(2, Parse(m, tb));
  }
  {
    Msg m;  // negative server numbers come back as they are
    m.Errno(0xFFFFFFFEu, "x").I64("fd", 1);
    EXPECT_EQ(-2, Parse(m, tb));
  }
  {
    Msg m;  // the field of the wrong type is no field
    m.Errno(0).I32("fd", 7);
    EXPECT_EQ(-1, Parse(m, tb));
  }
  {
    Msg m;
    m.I32("errno", 0).I64("fd", 7);
    EXPECT_EQ(-1, Parse(m, tb));
  }
  {
    Msg m;
    m.Str("errno_str", "").I64("fd", 7);
    EXPECT_EQ(-1, Parse(m, tb));
  }
}

TEST_F(KmsdCliTest, ServerErrorIsKeptOnTheConnection) {
  Msg m;
  m.Errno(2, "No such file or directory");
  Feed(m.Frame());
  blob_attr_t *tb[3];
  ASSERT_EQ(KMSD_CLI_SRV_ERROR, kmsd_cli_recv_parse(c_, kPolicy, 3, tb));
  EXPECT_EQ(2, c_->last_error);
  EXPECT_STREQ("No such file or directory", c_->errno_str);
  kmsd_cli_set_last_error(c_, KMSD_CLI_SRV_ERROR);
  EXPECT_EQ(2, err_.code);
  EXPECT_STREQ("No such file or directory", err_.msg);

  Msg ok;
  ok.Errno(0).I64("fd", 3);
  Feed(ok.Frame());
  ASSERT_EQ(KMSD_CLI_OK, kmsd_cli_recv_parse(c_, kPolicy, 3, tb));
  EXPECT_EQ(0, c_->last_error);
  EXPECT_EQ(3u, blobmsg_get_u64(tb[2]));
}

TEST_F(KmsdCliTest, MalformedRepliesAreDataErrors) {
  Msg missing;
  missing.Errno(0);
  // A field whose length runs past the message, and an int32 field of 8 bytes.
  Bytes overrun = {'K', 'M', 1, 0, 0x02, 0, 0, 12, 0x86, 0, 0, 0x40, 0, 2, 'f', 0};
  Bytes bad_int = {'K', 'M', 1, 0, 0x02, 0, 0, 24, 0x86, 0, 0, 20, 0, 5, 'e', 'r', 'r', 'n', 'o', 0,
                   0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes frames[] = {missing.Frame(), overrun, bad_int};
  for (const Bytes &f : frames) {
    Feed(f);
    blob_attr_t *tb[3];
    EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, kmsd_cli_recv_parse(c_, kPolicy, 3, tb));
    Sent();
  }
}

TEST_F(KmsdCliTest, ReplyPayloadMustFitWhatWasRead) {
  void *data = nullptr;
  int dlen = 0;
  EXPECT_EQ(-1, kmsd_cli_reply_payload(c_, 8, &data, &dlen));  // no reply yet
  Feed({'K', 'M', 1, 0, 0x02, 0, 0, 10, 1, 2, 3, 4, 5, 6, 0, 0});
  int len = 0;
  ASSERT_EQ(0, client_recv_response(c_, &len));
  ASSERT_EQ(0, kmsd_cli_reply_payload(c_, len, &data, &dlen));
  EXPECT_EQ(6, dlen);
  EXPECT_EQ((uint8_t *)c_->reply + 4, data);
  EXPECT_EQ(-1, kmsd_cli_reply_payload(c_, 8, &data, &dlen));  // total 10 > 8
  EXPECT_EQ(-1, kmsd_cli_reply_payload(c_, c_->reply_cap + 4, &data, &dlen));
}

}  // namespace
