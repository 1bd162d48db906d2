// Replies the encoders must refuse or bound: missing and mistyped fields,
// texts without their terminator, lengths that overrun the message, data
// larger than the caller's buffer, and the server's own errors. A refused
// reply never touches the caller's outputs.
#include <functional>

#include "kmsd_fixture.h"
#include "libpal/string/str_safe.h"
#include "support/log_capture.h"

namespace {

class KmsdDecoderTest : public KmsdCliTest {
 protected:
  void SetUp() override {
    KmsdCliTest::SetUp();
    str_safecopy(c_->codec.name, sizeof(c_->codec.name), "none");
    ASSERT_EQ(0, zcomp_ctx_reopen(&c_->codec));
  }
  // Feeds the reply, runs the call and drains the request.
  int Run(const Bytes &reply, const std::function<int()> &call) {
    Feed(reply);
    const int st = call();
    Sent();
    return st;
  }
};

Bytes Frame(const std::function<void(Msg &)> &fill) {
  Msg m;
  fill(m);
  return m.Frame();
}

// A reply whose last field's length claims 64 bytes more than the message has.
Bytes Overrun(const std::function<void(Msg &)> &fill) {
  Bytes f = Frame(fill);
  // The last field starts after the fields before it; find it by walking
  // the body from the head's payload.
  size_t pos = 8, last = 8;
  while (pos < f.size()) {
    last = pos;
    const uint32_t raw = (uint32_t)f[pos + 1] << 16 | (uint32_t)f[pos + 2] << 8 | f[pos + 3];
    pos += (raw + 3) & ~3u;
  }
  uint32_t raw = (uint32_t)f[last + 1] << 16 | (uint32_t)f[last + 2] << 8 | f[last + 3];
  raw += 64;
  f[last + 1] = (uint8_t)(raw >> 16);
  f[last + 2] = (uint8_t)(raw >> 8);
  f[last + 3] = (uint8_t)raw;
  return f;
}

TEST_F(KmsdDecoderTest, OpenRepliesThatDoNotCarryAHandle) {
  struct Case {
    const char *what;
    Bytes reply;
    int status;
  } cases[] = {
      {"handle missing", Frame([](Msg &m) { m.Errno(0); }), KMSD_CLI_NET_DATA_ERROR},
      {"handle of the wrong type", Frame([](Msg &m) { m.Errno(0).I32("fd", 5); }), KMSD_CLI_NET_DATA_ERROR},
      {"errno missing", Frame([](Msg &m) { m.Str("errno_str", "").I64("fd", 5); }), KMSD_CLI_NET_DATA_ERROR},
      {"handle overruns the message", Overrun([](Msg &m) { m.Errno(0).I64("fd", 5); }), KMSD_CLI_NET_DATA_ERROR},
      {"bad magic", Bytes{'K', 'X', 1, 10, 2, 0, 0, 4}, KMSD_CLI_NET_DATA_ERROR},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    c_->last_error = 99;
    uint64_t fd = 1234;
    EXPECT_EQ(cs.status, Run(cs.reply, [&] { return cli_open(c_, "/f", 0, &fd); }));
    EXPECT_EQ(1234u, fd);
    EXPECT_EQ(99, c_->last_error);  // only a server error replaces it
  }
}

TEST_F(KmsdDecoderTest, ServerErrorKeepsItsNumberAndText) {
  // Positive system error numbers and negative status codes alike, -1
  // included: a refusal is never mistaken for a malformed reply.
  for (const int32_t e : {(int32_t)2, (int32_t)VERR_ACCESS_DENIED, (int32_t)VERR_GENERAL}) {
    SCOPED_TRACE(e);
    uint64_t fd = 1234;
    const Bytes r = Frame([&](Msg &m) { m.Errno((uint32_t)e, "refused"); });
    EXPECT_EQ(KMSD_CLI_SRV_ERROR, Run(r, [&] { return cli_open(c_, "/f", 0, &fd); }));
    EXPECT_EQ(1234u, fd);
    EXPECT_EQ(e, c_->last_error);
    EXPECT_STREQ("refused", c_->errno_str);
    kmsd_cli_set_last_error(c_, KMSD_CLI_SRV_ERROR);
    EXPECT_EQ(e, err_.code);
    EXPECT_STREQ("refused", err_.msg);
  }
}

TEST_F(KmsdDecoderTest, TextWithoutItsTerminatorIsRefused) {
  // "info" is a string field whose last byte is not 0.
  Msg m;
  m.Errno(0);
  m.Raw(BLOBMSG_TYPE_STRING, "info", "abcd", 4);
  char buf[32] = "untouched";
  EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, Run(m.Frame(), [&] { return cli_info(c_, buf, sizeof(buf)); }));
  EXPECT_STREQ("untouched", buf);
}

TEST_F(KmsdDecoderTest, InformationTextLongerThanTheBufferLeavesItEmpty) {
  char buf[8] = "old";
  const Bytes r = Frame([](Msg &m) { m.Errno(0).Str("info", "ver=[1.8.5]"); });
  EXPECT_EQ(KMSD_CLI_OK, Run(r, [&] { return cli_info(c_, buf, sizeof(buf)); }));
  EXPECT_STREQ("", buf);
}

TEST_F(KmsdDecoderTest, ReadDataIsBoundedByTheRequestedLength) {
  const Bytes ten(10, 'x');
  const Bytes r = Frame([&](Msg &m) { m.Errno(0).I32("len", 4).I32("flags", 0).Bin("data", ten); });
  char buf[16];
  memset(buf, '-', sizeof(buf));
  int n = -1;
  LogCapture cap(LOG2_DBG);
  EXPECT_EQ(KMSD_CLI_UNPACK_ERROR, Run(r, [&] { return cli_read(c_, 3, buf, 4, &n); }));
  EXPECT_EQ(-1, n);
  EXPECT_EQ('-', buf[4]);  // never written past the requested length
  EXPECT_TRUE(cap.contains("sdcomp_unpack pack_len=10 buf_len=4 ret=")) << cap.text();

  // The same data fits a request of 10 bytes.
  EXPECT_EQ(KMSD_CLI_OK, Run(r, [&] { return cli_read(c_, 3, buf, 10, &n); }));
  EXPECT_EQ(10, n);
  EXPECT_EQ(0, memcmp(buf, ten.data(), 10));
}

TEST_F(KmsdDecoderTest, RawReadTakesAtMostTwiceTheRequestedLength) {
  char buf[16];
  for (const int packed : {8, 9}) {
    SCOPED_TRACE(packed);
    const Bytes r = Frame([&](Msg &m) { m.Errno(0).I32("len", 4).I32("flags", 0).Bin("data", Bytes(packed, 'p')); });
    int n = -1, pn = -1;
    const int st = Run(r, [&] { return cli_read_raw(c_, 3, buf, 4, &n, &pn); });
    if (packed == 8) {
      EXPECT_EQ(KMSD_CLI_OK, st);
      EXPECT_EQ(4, n);
      EXPECT_EQ(8, pn);
    } else {
      EXPECT_EQ(KMSD_CLI_UNPACK_ERROR, st);
      EXPECT_EQ(-1, n);
    }
  }
}

TEST_F(KmsdDecoderTest, ReaddirDataIsBoundedByTheCapacity) {
  const Bytes r = Frame([](Msg &m) { m.Errno(0).I32("len", 0).Bin("data", Bytes(65, 'e')); });
  char buf[64];
  int n = -1;
  EXPECT_EQ(KMSD_CLI_UNPACK_ERROR, Run(r, [&] { return cli_readdir(c_, 4, buf, sizeof(buf), &n); }));
  EXPECT_EQ(-1, n);
}

TEST_F(KmsdDecoderTest, ConnectionIoctlReportsAtMostTheCapacity) {
  for (const int have : {3, 10}) {
    SCOPED_TRACE(have);
    const Bytes r = Frame([&](Msg &m) { m.Errno(0).Bin("data", Bytes(have, 'd')); });
    char out[16];
    memset(out, '-', sizeof(out));
    int n = -1;
    EXPECT_EQ(KMSD_CLI_OK, Run(r, [&] { return cli_ioctl2(c_, 0, 10103, "x", -1, out, 5, &n); }));
    EXPECT_EQ(have < 5 ? have : 5, n);
    EXPECT_EQ('-', out[n]);
    // The pointer form hands out the same bytes inside the reply buffer.
    const void *p = nullptr;
    EXPECT_EQ(KMSD_CLI_OK, Run(r, [&] { return cli_ioctl2_ptr(c_, 0, 10103, "x", -1, &p, 5, &n); }));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, memcmp(p, Bytes(n, 'd').data(), (size_t)n));
  }
}

TEST_F(KmsdDecoderTest, StatFormsOfAReplyWithoutItsLastField) {
  os_stat_t st;
  memset(&st, 0x55, sizeof(st));
  const os_stat_t before = st;
  c_->ge_1_5_3 = 1;
  const Bytes r = Frame([](Msg &m) {
    m.Errno(0).I32("type", 1).I32("attrib_mode", 0).I32("uid", 0).I32("gid", 0).I64("len", 1);
    m.I64("time_access", 0).I64("time_write", 0).I64("time_create", 0);
  });
  EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, Run(r, [&] { return cli_fstat(c_, 3, &st); }));
  EXPECT_EQ(0, memcmp(&st, &before, sizeof(st)));
}

TEST_F(KmsdDecoderTest, ProbeRefusalStoresThePlatformKindWhenItIsThere) {
  c_->os_type = 7;
  const Bytes without = Frame([](Msg &m) { m.Errno(1, "need login"); });
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, Run(without, [&] { return cli_init1(c_, ":", ""); }));
  EXPECT_EQ(7, c_->os_type);
  EXPECT_EQ(1, c_->last_error);
  const Bytes with = Frame([](Msg &m) { m.Errno(1, "need login").I32("os_type", 2); });
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, Run(with, [&] { return cli_init1(c_, ":", ""); }));
  EXPECT_EQ(2, c_->os_type);
}

TEST_F(KmsdDecoderTest, CodecChoiceReopensTheCodecByTheNameSent) {
  const Bytes ok = Frame([](Msg &m) { m.Errno(0); });
  EXPECT_EQ(KMSD_CLI_OK, Run(ok, [&] { return cli_file_ioctl(c_, 0, KMSD_IOCTL_SET_PACK, "lz4", -1); }));
  EXPECT_STREQ("lz4", c_->codec.name);
  EXPECT_EQ(ZCOMP_ID_LZ4, c_->codec.id);
  // A name no codec has fails the choice instead of keeping the old codec.
  EXPECT_EQ(-1, Run(ok, [&] { return cli_file_ioctl(c_, 0, KMSD_IOCTL_SET_PACK, "zip", -1); }));
  EXPECT_EQ(-1, Run(ok, [&] { return cli_file_ioctl(c_, 0, KMSD_IOCTL_SET_PACK, "a-very-long-codec-name", -1); }));
  // A refused choice leaves the codec as it was.
  str_safecopy(c_->codec.name, sizeof(c_->codec.name), "none");
  ASSERT_EQ(0, zcomp_ctx_reopen(&c_->codec));
  const Bytes no = Frame([](Msg &m) { m.Errno(22, "bad codec"); });
  EXPECT_EQ(KMSD_CLI_SRV_ERROR, Run(no, [&] { return cli_file_ioctl(c_, 0, KMSD_IOCTL_SET_PACK, "lz4", -1); }));
  EXPECT_EQ(ZCOMP_ID_NONE, c_->codec.id);
}

TEST_F(KmsdDecoderTest, CertOfTheWrongShapeBuildsNoKey) {
  std::vector<std::string> certs(3, std::string(255, 'a'));
  certs[1] += "aa";  // 257 digits
  certs[2] += "g";   // 256, one not a hex digit
  for (const std::string &cert : certs) {
    SCOPED_TRACE(cert.size());
    const Bytes r = Frame([&](Msg &m) { m.Errno(0).I32("ver", 1).Str("cert", cert); });
    EXPECT_EQ(KMSD_CLI_NET_DATA_ERROR, Run(r, [&] { return cli_init2(c_, "alice", "secret"); }));
    EXPECT_STREQ("", c_->lkey);
  }
}

}  // namespace
